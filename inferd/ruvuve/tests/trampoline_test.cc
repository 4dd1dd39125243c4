// The dlsym trampoline (trampoline.cc) on its own, with what it calls replaced by stubs of this
// file: its route (ruvuve_dlsym_route) and the real dlsym (ruvuve_real_dlsym). Built natively and
// cross-built for AArch64 (run under an emulator), with no other part of the project, so it
// uses no test framework: it prints each failed check and exits 1.
//
// What the trampoline must do, whatever the architecture:
// - pass the lookup's symbol to the route and return the route's substitute when there is one;
// - otherwise enter the real dlsym with the caller's handle, the symbol the route chose (possibly
//   another pointer, possibly null) and the caller's return address, as a tail call (the real
//   dlsym resolves RTLD_NEXT for the object its return address lies in), and hand its result
//   back untouched;
// - keep the stack aligned for both calls and leave the caller's registers and stack as the
//   calling convention promises.
// Then the same with the C library's dlsym as the real one, found as the recorder finds it, and
// with a dynamic-linking library laid out as Android's is, where the real dlsym lies at a fixed
// distance before dlopen.

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "inferd/ruvuve/real_dlsym.h"

namespace {

int failures = 0;

void expect(bool ok, const char* what, int line) {
  if (ok) return;
  printf("trampoline_test.cc:%d: failed: %s\n", line, what);
  failures++;
}
#define EXPECT(cond) expect((cond), #cond, __LINE__)

struct Route {
  void* result;
  const char* symbol;
};

// What the stubs saw in the last lookup.
struct Seen {
  int route_calls = 0;
  const char* route_symbol = nullptr;
  bool route_aligned = false;
  void* route_return = nullptr;
  int real_calls = 0;
  void* real_handle = nullptr;
  const char* real_symbol = nullptr;
  bool real_aligned = false;
  void* real_return = nullptr;
};
Seen seen;

char substitute_marker;
char real_result_marker;
const char kShortened[] = "shortened";

bool frame_aligned(void* frame) {
  return (reinterpret_cast<uintptr_t>(frame) & 15u) == 0;
}

}  // namespace

// The stand-in for the real dlsym; extern "C" so that the assembly below can jump to it.
extern "C" __attribute__((noinline)) void* trampoline_test_fake_dlsym(void* handle, const char* symbol) {
  seen.real_calls++;
  seen.real_handle = handle;
  seen.real_symbol = symbol;
  seen.real_aligned = frame_aligned(__builtin_frame_address(0));
  seen.real_return = __builtin_return_address(0);
  return &real_result_marker;
}

namespace {

// Lookups of the stub phase: "sub:..." has a substitute, "short:..." is looked up as another
// string, "null" as a null symbol; every other name goes to the real dlsym as it is.
bool starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

}  // namespace

extern "C" {
void* ruvuve_real_dlsym = reinterpret_cast<void*>(&trampoline_test_fake_dlsym);

__attribute__((noinline)) Route ruvuve_dlsym_route(const char* symbol) {
  seen.route_calls++;
  seen.route_symbol = symbol;
  seen.route_aligned = frame_aligned(__builtin_frame_address(0));
  seen.route_return = __builtin_return_address(0);
  if (symbol == nullptr) return {nullptr, nullptr};
  if (starts_with(symbol, "sub:")) return {&substitute_marker, nullptr};
  if (starts_with(symbol, "short:")) return {nullptr, kShortened};
  if (strcmp(symbol, "null") == 0) return {nullptr, nullptr};
  if (starts_with(symbol, "REAL_")) return {nullptr, symbol + 5};
  return {nullptr, symbol};
}
}

namespace {

// Values the caller keeps in its callee-saved registers (or its frame) across the lookup.
volatile uint64_t kept[10] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888, 0x9999, 0xaaaa};
bool kept_intact = false;

__attribute__((noinline)) void* call_dlsym(void* handle, const char* symbol) {
  uint64_t k0 = kept[0], k1 = kept[1], k2 = kept[2], k3 = kept[3], k4 = kept[4];
  uint64_t k5 = kept[5], k6 = kept[6], k7 = kept[7], k8 = kept[8], k9 = kept[9];
  volatile char frame_bytes[48];
  for (int i = 0; i < 48; i++) frame_bytes[i] = static_cast<char>(i * 7);
  void* result = dlsym(handle, symbol);
  bool bytes_ok = true;
  for (int i = 0; i < 48; i++) bytes_ok = bytes_ok && frame_bytes[i] == static_cast<char>(i * 7);
  kept_intact = bytes_ok && k0 == kept[0] && k1 == kept[1] && k2 == kept[2] && k3 == kept[3] && k4 == kept[4] &&
                k5 == kept[5] && k6 == kept[6] && k7 == kept[7] && k8 == kept[8] && k9 == kept[9];
  return result;
}

// The return address the real dlsym saw lies in call_dlsym (the caller), not in the trampoline.
bool returns_into_caller(void* ra) {
  const char* p = static_cast<const char*>(ra);
  const char* caller = reinterpret_cast<const char*>(&call_dlsym);
  const char* trampoline = reinterpret_cast<const char*>(&dlsym);
  const bool in_trampoline = p >= trampoline && p < static_cast<const char*>(seen.route_return) + 64;
  return p > caller && p < caller + 1024 && !in_trampoline;
}

void stub_phase() {
  struct Case {
    void* handle;
    const char* symbol;
    bool substituted;
    const char* real_symbol;  // what the real dlsym must receive
  };
  static const char sub[] = "sub:clFinish";
  static const char plain[] = "ioctl";
  static const char real[] = "REAL_clFinish";
  static const char shortened[] = "short:x";
  static const char null_name[] = "null";
  const Case cases[] = {
      {RTLD_DEFAULT, sub, true, nullptr},
      {RTLD_NEXT, sub, true, nullptr},
      {reinterpret_cast<void*>(0x1234567890abcdefULL), plain, false, plain},
      {RTLD_NEXT, plain, false, plain},
      {reinterpret_cast<void*>(~static_cast<uintptr_t>(0)), real, false, real + 5},
      {RTLD_DEFAULT, shortened, false, kShortened},
      {RTLD_NEXT, null_name, false, nullptr},
      {RTLD_DEFAULT, nullptr, false, nullptr},
  };
  for (const Case& c : cases) {
    seen = Seen{};
    void* result = call_dlsym(c.handle, c.symbol);
    EXPECT(kept_intact);
    EXPECT(seen.route_calls == 1);
    EXPECT(seen.route_symbol == c.symbol);
    EXPECT(seen.route_aligned);
    if (c.substituted) {
      EXPECT(result == &substitute_marker);
      EXPECT(seen.real_calls == 0);
      continue;
    }
    EXPECT(result == &real_result_marker);
    EXPECT(seen.real_calls == 1);
    EXPECT(seen.real_handle == c.handle);
    EXPECT(seen.real_symbol == c.real_symbol);
    EXPECT(seen.real_aligned);
    EXPECT(returns_into_caller(seen.real_return));
  }
}

// The C library's dlsym behind the trampoline, taken by symbol version as the recorder does.
void libc_phase() {
  void* real = ruvuve_find_real_dlsym();
  EXPECT(real != nullptr);
  if (real == nullptr) return;
  ruvuve_real_dlsym = real;
  void* qsort_entry = reinterpret_cast<void*>(&qsort);
  EXPECT(call_dlsym(RTLD_DEFAULT, "qsort") == qsort_entry);
  EXPECT(kept_intact);
  EXPECT(call_dlsym(RTLD_NEXT, "qsort") == qsort_entry);
  EXPECT(call_dlsym(RTLD_DEFAULT, "REAL_qsort") == qsort_entry);
  EXPECT(call_dlsym(RTLD_DEFAULT, "sub:qsort") == &substitute_marker);
  dlerror();
  EXPECT(call_dlsym(RTLD_DEFAULT, "trampoline_test_no_such_symbol") == nullptr);
  EXPECT(dlerror() != nullptr);
  ruvuve_real_dlsym = reinterpret_cast<void*>(&trampoline_test_fake_dlsym);
}

}  // namespace

// A dynamic-linking library as Android's lays out its two entries: dlsym (here a jump to the
// stub real dlsym, keeping the caller's return address) and, 0x2D4 bytes further, dlopen.
extern "C" char trampoline_test_lib_dlsym[], trampoline_test_lib_dlopen[];
#if defined(__x86_64__)
asm(R"(
    .pushsection .text
    .p2align 4
    .globl trampoline_test_lib_dlsym, trampoline_test_lib_dlopen
    .hidden trampoline_test_lib_dlsym, trampoline_test_lib_dlopen
trampoline_test_lib_dlsym:
    endbr64
    jmp trampoline_test_fake_dlsym
    . = trampoline_test_lib_dlsym + 0x2D4
trampoline_test_lib_dlopen:
    ret
    .popsection
)");
#elif defined(__aarch64__)
asm(R"(
    .pushsection .text
    .p2align 4
    .globl trampoline_test_lib_dlsym, trampoline_test_lib_dlopen
    .hidden trampoline_test_lib_dlsym, trampoline_test_lib_dlopen
trampoline_test_lib_dlsym:
    hint #34
    b trampoline_test_fake_dlsym
    . = trampoline_test_lib_dlsym + 0x2D4
trampoline_test_lib_dlopen:
    ret
    .popsection
)");
#endif

// The lookup built for Android's C library (trampoline_bionic.cc), against this host's dlopen.
void* trampoline_test_bionic_lookup();

namespace {

void bionic_phase() {
  EXPECT(reinterpret_cast<uintptr_t>(trampoline_test_bionic_lookup()) ==
         reinterpret_cast<uintptr_t>(&dlopen) - kRuvuveDlsymBelowDlopen);
  void* real = ruvuve_dlsym_below(trampoline_test_lib_dlopen);
  EXPECT(real == trampoline_test_lib_dlsym);
  ruvuve_real_dlsym = real;
  static const char plain[] = "ioctl";
  seen = Seen{};
  EXPECT(call_dlsym(RTLD_NEXT, plain) == &real_result_marker);
  EXPECT(kept_intact);
  EXPECT(seen.real_calls == 1);
  EXPECT(seen.real_handle == RTLD_NEXT);
  EXPECT(seen.real_symbol == plain);
  EXPECT(returns_into_caller(seen.real_return));
  ruvuve_real_dlsym = reinterpret_cast<void*>(&trampoline_test_fake_dlsym);
}

}  // namespace

int main() {
  stub_phase();
  libc_phase();
  bionic_phase();
  if (failures != 0) {
    printf("trampoline_test: %d checks failed\n", failures);
    return 1;
  }
  printf("trampoline_test: every check passed\n");
  return 0;
}
