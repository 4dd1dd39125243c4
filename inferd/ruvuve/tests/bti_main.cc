// Calls the dlsym hook of a branch-protected shared library (bti_route.cc, trampoline.cc) the two
// ways a program reaches it: through the PLT and through a function pointer. Both are indirect
// branches into guarded pages; without a landing pad at the hook's entry the process faults.

#include <dlfcn.h>

#include <cstdio>

extern "C" void* bti_test_marker();

int main() {
  void* (*volatile through_pointer)(void*, const char*) = &dlsym;
  const bool by_pointer = through_pointer(RTLD_DEFAULT, "a") == bti_test_marker();
  const bool by_plt = dlsym(RTLD_NEXT, "b") == bti_test_marker();
  printf("bti_test: through a pointer %s, through the PLT %s\n", by_pointer ? "ok" : "wrong", by_plt ? "ok" : "wrong");
  return by_pointer && by_plt ? 0 : 1;
}
