// The recorder's lookup of the real dlsym as it is built for Android's C library, compiled here
// against this host's dlopen, so that trampoline_test.cc can check its arithmetic.

#define RUVUVE_LIBC_BIONIC 1
#include "inferd/ruvuve/real_dlsym.h"

void* trampoline_test_bionic_lookup() {
  return ruvuve_find_real_dlsym();
}
