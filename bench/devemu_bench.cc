// What the device emulation costs a program's ordinary ioctls (FIONREAD on a pipe, which is not
// a device), with an emulated device open in the process as in every program of the system.
//
// Interleaved in the same run: the process's ioctl (through devemu) and the C library's own
// ioctl, looked up in libc.so.6 itself (what the program would call without the emulation).
// Each iteration times a batch of each, in alternating order; reported per call, with the
// ratio devemu / libc.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "common/timing.h"

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);

void BM_OrdinaryIoctl(benchmark::State& state) {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  auto libc_ioctl = libc ? reinterpret_cast<IoctlFn>(dlsym(libc, "ioctl")) : nullptr;
  IoctlFn process_ioctl = ioctl;
  int device = open("/dev/ion", O_RDWR);
  int p[2];
  if (libc_ioctl == nullptr || libc_ioctl == process_ioctl || device < 0 || pipe(p) != 0) {
    state.SkipWithError("no C library ioctl or no emulated device");
    return;
  }
  constexpr int kBatch = 256;
  uint64_t emulated_ns = 0, kernel_ns = 0;
  int avail = 0;
  auto batch = [&](IoctlFn fn) {
    uint64_t t0 = nanos_since_boot();
    for (int i = 0; i < kBatch; i++) benchmark::DoNotOptimize(fn(p[0], FIONREAD, &avail));
    return nanos_since_boot() - t0;
  };
  bool emulated_first = true;  // alternated, so that neither side always runs second
  for (auto _ : state) {
    if (emulated_first) emulated_ns += batch(process_ioctl);
    kernel_ns += batch(libc_ioctl);
    if (!emulated_first) emulated_ns += batch(process_ioctl);
    emulated_first = !emulated_first;
  }
  double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["devemu_ns"] = static_cast<double>(emulated_ns) / calls;
  state.counters["libc_ns"] = static_cast<double>(kernel_ns) / calls;
  state.counters["ratio"] = static_cast<double>(emulated_ns) / static_cast<double>(kernel_ns);
  close(p[0]);
  close(p[1]);
  close(device);
}
BENCHMARK(BM_OrdinaryIoctl)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
