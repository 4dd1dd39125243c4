// An ioctl interposer in a shared library, as the platform's device libraries are: it counts
// the calls that reach it and passes them on to the next ioctl, which it finds with
// dlsym(RTLD_NEXT, "ioctl"). It also looks names up for the tests, from inside a library, and,
// when asked, notes after every GPU command submission what the GPU device then records for the
// submission's context (the tests watch a replay with it, as the device sees it).

#include "inferd/ruvuve/tests/next_lib.h"

#include <dlfcn.h>
#include <sys/ioctl.h>

#include <cstdarg>
#include <vector>

#include "kgsl_emu.h"

namespace {

int calls = 0;
bool watching = false;
std::vector<NextLibSubmission> seen;

// The lookups store their result here after the call, so that the compiler cannot turn them into
// tail calls: dlsym must see this library as its caller.
void* volatile last = nullptr;

void* lookup(void* handle, const char* name) {
  void* p = dlsym(handle, name);
  last = p;
  return p;
}

using Fn = int (*)(int, unsigned long, ...);

Fn next_ioctl() {
  static Fn next = reinterpret_cast<Fn>(lookup(RTLD_NEXT, "ioctl"));
  return next;
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  ++calls;
  NextLibSubmission s = {};
  if (watching && request == IOCTL_KGSL_GPU_COMMAND && arg != nullptr) {
    s.asked = static_cast<kgsl_gpu_command*>(arg)->timestamp;
  }
  int ret = next_ioctl()(fd, request, arg);
  if (watching && request == IOCTL_KGSL_GPU_COMMAND && arg != nullptr && ret == 0) {
    auto* cmd = static_cast<kgsl_gpu_command*>(arg);
    s.given = cmd->timestamp;
    kgsl_emu_context_info info = {};
    info.context_id = cmd->context_id;
    if (next_ioctl()(fd, IOCTL_KGSL_EMU_CONTEXT_INFO, &info) == 0) {
      s.context_id = info.context_id;
      s.constraint_type = info.constraint_type;
      s.pwrlevel = info.pwrlevel;
    }
    seen.push_back(s);
  }
  return ret;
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

void next_lib_watch(bool on) {
  watching = on;
  if (on) seen.clear();
}

size_t next_lib_submissions(NextLibSubmission* out, size_t max) {
  for (size_t i = 0; i < seen.size() && i < max; i++) out[i] = seen[i];
  return seen.size();
}
}
