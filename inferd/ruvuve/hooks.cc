// The executable's own `ioctl` and `dlsym`: the recorder's interposers for every library of the
// process. They live in a library of their own (ruvuve_hooks) that only
// gazerd_export_interposers (top-level CMakeLists.txt) links and exports, so that a program that
// merely links the recorder, through the runners, carries no interposer. The `dlsym` entry is the
// trampoline of trampoline.cc; what it asks for every lookup is ruvuve_dlsym_route below. The
// work of the `ioctl` hook is ruvuve_ioctl (ruvuve.cc).

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

#include "inferd/ruvuve/real_dlsym.h"
#include "inferd/ruvuve/ruvuve.h"

namespace {

struct DlsymRoute {
  void* result;        // a substitute, returned to the caller; or null:
  const char* symbol;  // then this is looked up for real, for the caller
};

// The route runs before anything else is set up: the sanitizer runtimes look their own
// functions up through it while they start. It touches nothing but its arguments and
// ruvuve_real_dlsym, and is never instrumented.
RUVUVE_UNINSTRUMENTED bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

}  // namespace

extern "C" {
__attribute__((visibility("hidden"))) void* ruvuve_real_dlsym = nullptr;

__attribute__((visibility("hidden"))) RUVUVE_UNINSTRUMENTED DlsymRoute ruvuve_dlsym_route(const char* symbol) {
  if (__atomic_load_n(&ruvuve_real_dlsym, __ATOMIC_ACQUIRE) == nullptr) {
    void* real = ruvuve_find_real_dlsym();
    if (real == nullptr) {
      static const char msg[] = "dlsym hook: the C library's dlsym cannot be found\n";
      (void)!write(2, msg, sizeof(msg) - 1);
      abort();
    }
    __atomic_store_n(&ruvuve_real_dlsym, real, __ATOMIC_RELEASE);
  }
  if (symbol == nullptr) return {nullptr, symbol};
  const char* p = "REAL_";
  const char* s = symbol;
  while (*p != '\0' && *s == *p) ++p, ++s;
  if (*p == '\0') return {nullptr, s};
  if (same_text(symbol, "clFinish")) return {reinterpret_cast<void*>(&ruvuve_clFinish), nullptr};
  if (same_text(symbol, "clEnqueueNDRangeKernel")) {
    return {reinterpret_cast<void*>(&ruvuve_clEnqueueNDRangeKernel), nullptr};
  }
  if (same_text(symbol, "clSetKernelArg")) return {reinterpret_cast<void*>(&ruvuve_clSetKernelArg), nullptr};
  if (same_text(symbol, "clCreateProgramWithSource")) {
    return {reinterpret_cast<void*>(&ruvuve_clCreateProgramWithSource), nullptr};
  }
  return {nullptr, symbol};
}

// The two entries, for ruvuve_hooks_present (ruvuve.cc), which refers to this weakly: a program
// without this library has none.
__attribute__((visibility("hidden"))) void ruvuve_hook_entries(void** ioctl_entry, void** dlsym_entry) {
  *ioctl_entry = reinterpret_cast<void*>(&ioctl);
  *dlsym_entry = reinterpret_cast<void*>(&dlsym);
}
}

extern "C" int ioctl(int filedes, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* argp = va_arg(ap, void*);
  va_end(ap);
  return ruvuve_ioctl(filedes, request, argp);
}
