// GPU preparation of one 1928 x 1208 frame into the network's two-frame input (ModelFrame::prepare,
// host path and GPU-resident path) against the CPU reference of the same warp and conversion in
// single precision (inferd/tests/frameprep_reference.h) with the same shift of the previous frame.
// Each runs five times, the repetitions of the three interleaved in random order so that a change
// of the machine's load meets all of them; the summary prints the ratio of their median times from
// this one run, and how many compute units the OpenCL device has: on a host that device is PoCL on
// the CPU's cores, the reference uses one.
//
// The kernels are read from transforms/ beside the benchmark binary (the build puts them there).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/clutil.h"
#include "inferd/models/commonmodel.h"
#include "inferd/tests/frameprep_reference.h"

namespace {

constexpr int W = 1928, H = 1208;
constexpr size_t kN = ModelFrame::MODEL_FRAME_SIZE;
constexpr int kRepetitions = 5;

// Model pixels to frame pixels: the 512 x 256 image covers a slightly rotated window of the frame.
mat3 projection() {
  const float a = 5 * static_cast<float>(M_PI) / 180, c = std::cos(a) * 2.5f, s = std::sin(a) * 2.5f;
  return mat3{{c, -s, 964 - c * 256 + s * 128, s, c, 604 - s * 256 - c * 128, 0, 0, 1}};
}

struct Gpu {
  cl_device_id device = nullptr;
  cl_context ctx = nullptr;
  cl_mem frame = nullptr;
  cl_uint compute_units = 0;
};

Gpu& gpu() {
  static Gpu g = [] {
    Gpu g;
    g.device = cl_get_device_id(CL_DEVICE_TYPE_DEFAULT);
    g.ctx = CL_CHECK_ERR(clCreateContext(NULL, 1, &g.device, NULL, NULL, &err));
    auto f = frameprep_reference::random_frame(W, H, 42);
    g.frame = CL_CHECK_ERR(
        clCreateBuffer(g.ctx, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, f.data.size(), f.data.data(), &err));
    clGetDeviceInfo(g.device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof(g.compute_units), &g.compute_units, NULL);
    return g;
  }();
  return g;
}

// Host path: the two frames come back to the host every call.
void BM_GpuPrepare(benchmark::State& state) {
  Gpu& g = gpu();
  ModelFrame mf(g.device, g.ctx);
  const mat3 p = projection();
  for (auto _ : state) {
    float* input = mf.prepare(g.frame, W, H, p, nullptr);
    benchmark::DoNotOptimize(input);
  }
}
BENCHMARK(BM_GpuPrepare)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(kRepetitions);

// GPU-resident path: the two frames stay in a buffer of the caller's.
void BM_GpuPrepareOutput(benchmark::State& state) {
  Gpu& g = gpu();
  ModelFrame mf(g.device, g.ctx);
  cl_mem out = CL_CHECK_ERR(clCreateBuffer(g.ctx, CL_MEM_READ_WRITE, ModelFrame::buf_size * sizeof(float), NULL, &err));
  const mat3 p = projection();
  for (auto _ : state) {
    float* input = mf.prepare(g.frame, W, H, p, &out);
    benchmark::DoNotOptimize(input);
  }
  CL_CHECK(clReleaseMemObject(out));
}
BENCHMARK(BM_GpuPrepareOutput)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(kRepetitions);

// The same work on one CPU core.
void BM_CpuReference(benchmark::State& state) {
  const auto frame = frameprep_reference::random_frame(W, H, 42);
  const mat3 p = projection();
  std::vector<float> input(2 * kN);
  for (auto _ : state) {
    const auto warped = frameprep_reference::warp(frame, p.v, ModelFrame::MODEL_WIDTH, ModelFrame::MODEL_HEIGHT);
    memcpy(input.data(), input.data() + kN, kN * sizeof(float));
    frameprep_reference::to_floats(warped, input.data() + kN);
    benchmark::DoNotOptimize(input.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CpuReference)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(kRepetitions);

// Keeps the time per iteration of every repetition for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        us[r.run_name.function_name].push_back(r.real_accumulated_time / r.iterations * 1e6);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double median(const std::string& name) {
    std::vector<double> v = us[name];
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> us;
};

}  // namespace

int main(int argc, char** argv) {
  // The kernel files are found relative to the working directory: the binary's own folder.
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.rfind('/'));
    if (chdir(dir.c_str()) != 0) perror("chdir");
  }
  // Interleaved repetitions unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int args_count = static_cast<int>(args.size());
  benchmark::Initialize(&args_count, args.data());
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double cpu = reporter.median("BM_CpuReference");
  if (cpu > 0) {
    printf("\nsummary, medians (OpenCL device: %u compute units; CPU reference: one core)\n", gpu().compute_units);
    for (const char* name : {"BM_GpuPrepare", "BM_GpuPrepareOutput"}) {
      const double gpu_us = reporter.median(name);
      if (gpu_us <= 0) continue;
      printf("  %-20s %9.1f us per frame, CPU reference %9.1f us: %.2f times as fast\n", name, gpu_us, cpu,
             cpu / gpu_us);
    }
  }
  benchmark::Shutdown();
  return 0;
}
