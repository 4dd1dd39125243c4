// What the dlsym trampoline calls, as stubs, for the branch-protection test: linked with the
// trampoline into a shared library whose every object is built for branch-target
// identification, so that the loader guards its pages and a call that lands anywhere but on a
// landing pad faults. The route sends every lookup to the stub real dlsym.

struct Route {
  void* result;
  const char* symbol;
};

namespace {
char real_marker;
void* stub_real_dlsym(void*, const char*) {
  return &real_marker;
}
}  // namespace

extern "C" {
__attribute__((visibility("hidden"))) void* ruvuve_real_dlsym = reinterpret_cast<void*>(&stub_real_dlsym);
__attribute__((visibility("hidden"))) Route ruvuve_dlsym_route(const char* symbol) {
  return {nullptr, symbol};
}
void* bti_test_marker() {
  return &real_marker;
}
}
