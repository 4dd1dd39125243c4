// Where the C library's own `dlsym` is, once the executable's exported `dlsym` shadows it.
//
// Each C library needs its own way, chosen when the program is built for it:
// - Android's C library: its dynamic-linking library places `dlsym` at a fixed distance before
//   `dlopen` (0x2D4 bytes), and `dlopen` itself is not shadowed, so the real `dlsym` is
//   `dlopen`'s address less that distance. bionic has no symbol versions to ask for.
// - glibc: the real `dlsym` is taken by its symbol version, the current one first, then the one
//   of the architecture's first release.
//
// RUVUVE_LIBC_BIONIC selects the first; it follows the C library of the build unless a test sets
// it to build the other path here (the functions are local to each file that includes this, so
// that two files built for different C libraries never share one definition). Everything in this header runs before
// anything else is set up (the sanitizer runtimes look their own functions up through the hook while they start), so it
// calls nothing but the dynamic linker and is never instrumented.

#ifndef INFERD_RUVUVE_REAL_DLSYM_H_
#define INFERD_RUVUVE_REAL_DLSYM_H_

#include <dlfcn.h>

#include <cstdint>

#ifndef RUVUVE_LIBC_BIONIC
#if defined(__BIONIC__)
#define RUVUVE_LIBC_BIONIC 1
#else
#define RUVUVE_LIBC_BIONIC 0
#endif
#endif

#define RUVUVE_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined", "thread")))

// Distance from the real `dlsym` up to `dlopen` in Android's dynamic-linking library.
constexpr unsigned long kRuvuveDlsymBelowDlopen = 0x2D4;

// The real `dlsym` of Android's dynamic-linking library, given the address of its `dlopen`.
RUVUVE_UNINSTRUMENTED static inline void* ruvuve_dlsym_below(void* dlopen_entry) {
  // Integer arithmetic: the entry is code, not an object that a pointer may step within.
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(dlopen_entry) - kRuvuveDlsymBelowDlopen);
}

// The C library's `dlsym`, or null where it cannot be found.
RUVUVE_UNINSTRUMENTED static inline void* ruvuve_find_real_dlsym() {
#if RUVUVE_LIBC_BIONIC
  return ruvuve_dlsym_below(reinterpret_cast<void*>(&dlopen));
#else
  void* real = dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
  if (real == nullptr) real = dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");
  if (real == nullptr) real = dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.17");
  return real;
#endif
}

#endif  // INFERD_RUVUVE_REAL_DLSYM_H_
