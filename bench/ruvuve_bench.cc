// One replay of a recorded network against running the same kernels through OpenCL, on the GPU
// stand-in (the OpenCL driver over the emulated kgsl device, PoCL underneath).
//
// The network is network-shaped: an input copied into a half-float RGBA image, a chain of small
// 3 x 3 convolutions between images over buffers, the result copied out to a buffer; every kernel
// is small, so the cost per run is mostly the per-launch overhead the recorder exists to cut. Each
// iteration does one run of each kind, interleaved, with fresh inputs, and the counters give the
// time of each and their ratio from the same run (replay_vs_opencl below 1: the replay is faster),
// in wall time and in CPU time of the calling thread (what a run costs the thread that drives the
// network; the kernels themselves run on the device's worker and PoCL's threads either way).
// Both kinds end with the output in host memory.

#include <CL/cl.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "inferd/ruvuve/ruvuve.h"
#include "inferd/ruvuve/tests/network.h"

namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Setup {
  cl_context ctx = nullptr;
  cl_command_queue q = nullptr;
  cl_device_id device = nullptr;
  std::unique_ptr<ruvuvetest::Network> net;
  Ruvuve* recorder = nullptr;
};

bool make(Setup* s, int side, int layers) {
  cl_platform_id platform;
  cl_int err;
  if (clGetPlatformIDs(1, &platform, nullptr) != CL_SUCCESS ||
      clGetDeviceIDs(platform, CL_DEVICE_TYPE_DEFAULT, 1, &s->device, nullptr) != CL_SUCCESS) {
    return false;
  }
  s->ctx = clCreateContext(nullptr, 1, &s->device, nullptr, nullptr, &err);
  s->q = clCreateCommandQueueWithProperties(s->ctx, s->device, nullptr, &err);
  s->net = std::make_unique<ruvuvetest::Network>(s->ctx, s->device, s->q, side, side, layers);
  // The first run compiles the kernels; the second is captured.
  if (s->net->run(ruvuvetest::network_input(s->net->input_floats(), 0)) != CL_SUCCESS) return false;
  s->recorder = new Ruvuve(false);  // recorders live until the process ends
  if (s->net->run(ruvuvetest::network_input(s->net->input_floats(), 1)) != CL_SUCCESS) return false;
  s->recorder->stop();
  return s->recorder->failure.empty();
}

void BM_ReplayVsOpenCl(benchmark::State& state) {
  static Setup s;
  const int side = static_cast<int>(state.range(0)), layers = static_cast<int>(state.range(1));
  // Each configuration in a process of its own would be cleaner; here they share the driver, and
  // each builds its own network and recorder.
  s = Setup();
  fflush(stdout);
  if (!make(&s, side, layers)) {
    state.SkipWithError("the network cannot be captured on this machine's GPU stand-in");
    return;
  }
  std::vector<float> input = ruvuvetest::network_input(s.net->input_floats(), 2);
  std::vector<float> out(s.net->output_floats());
  double opencl_ns = 0, replay_ns = 0, opencl_cpu_ns = 0, replay_cpu_ns = 0;
  unsigned seed = 3;
  for (auto _ : state) {
    input[0] = static_cast<float>(seed++ % 7);
    const double c0 = thread_cpu_ns();
    auto t0 = Clock::now();
    s.net->run(input);
    std::vector<float> direct = s.net->output();
    auto t1 = Clock::now();
    const double c1 = thread_cpu_ns();
    float* inputs[1] = {input.data()};
    s.recorder->execute(inputs, out.data(), false);
    auto t2 = Clock::now();
    const double c2 = thread_cpu_ns();
    opencl_cpu_ns += c1 - c0;
    replay_cpu_ns += c2 - c1;
    benchmark::DoNotOptimize(direct.data());
    benchmark::DoNotOptimize(out.data());
    opencl_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    replay_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["kernels"] = s.net->kernels_per_run();
  state.counters["opencl_us"] = opencl_ns / n / 1e3;
  state.counters["replay_us"] = replay_ns / n / 1e3;
  state.counters["replay_vs_opencl"] = replay_ns / opencl_ns;
  state.counters["cpu_replay_vs_opencl"] = replay_cpu_ns / opencl_cpu_ns;
  s.net.reset();
}

BENCHMARK(BM_ReplayVsOpenCl)->Args({8, 64})->Args({16, 256})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
