// An ioctl interposer in a shared library, as the platform's device libraries are: it counts
// the calls that reach it and passes them on to the next ioctl, which it finds with
// dlsym(RTLD_NEXT, "ioctl"). It also looks names up for the tests, from inside a library.

#include <dlfcn.h>
#include <sys/ioctl.h>

#include <cstdarg>

namespace {
int calls = 0;
// The lookups store their result here after the call, so that the compiler cannot turn them into
// tail calls: dlsym must see this library as its caller.
void* volatile last = nullptr;

void* lookup(void* handle, const char* name) {
  void* p = dlsym(handle, name);
  last = p;
  return p;
}
}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  ++calls;
  using Fn = int (*)(int, unsigned long, ...);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ioctl"));
  return next(fd, request, arg);
}

void* next_lib_next_ioctl() {
  return lookup(RTLD_NEXT, "ioctl");
}
int next_lib_calls() {
  return calls;
}
void* next_lib_lookup(void* handle, const char* name) {
  return lookup(handle, name);
}
}
