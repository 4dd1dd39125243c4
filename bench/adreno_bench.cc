// What a kernel launch costs through the GPU stand-in (the OpenCL driver writes a packet, submits
// it to the kgsl device, whose worker hands it to the GPU's own process, kgsl-gpu, which runs it
// on PoCL) against the same launch made on PoCL directly, in the same process and run,
// interleaved batch by batch.
//
// Two shapes: each launch followed by clFinish (the latency of one launch), and 64 launches then
// one clFinish (what a network's run looks like: one submission for the batch). Two kernels: a
// trivial one (1024 work items adding two floats) and an empty one (one work item, no
// arguments), so the figures are the overhead of the path: the driver's packet and submission,
// the kgsl device's worker, the round trip to the GPU process and PoCL's scheduler; and a kernel
// of sixteen arguments (two buffers, twelve ints, two floats, as a convolution of the GPU engine
// has) whose arguments are all set again before every launch, as the engine sets them. Reported
// per launch, with the ratio driver / PoCL.

#include <CL/cl.h>
#include <CL/cl_icd.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>

#include "common/timing.h"

namespace {

const char* kSource =
    "__kernel void add(__global const float* a, __global float* b) {"
    "  size_t i = get_global_id(0); b[i] = a[i] + b[i]; }"
    "__kernel void empty() {}"
    "__kernel void wide(__global float* a, __global float* b, int i0, int i1, int i2, int i3, int i4, int i5,"
    "  int i6, int i7, int i8, int i9, int i10, int i11, float lo, float hi) {"
    "  size_t i = get_global_id(0); b[i] = clamp(a[i] + (float)(i0 + i11), lo, hi); }";
constexpr size_t kN = 1024;

enum class Kind { kAdd, kEmpty, kWide };

// One context, queue and kernel on a platform, reached either through the exported API (the
// driver) or through PoCL's dispatch table.
struct Setup {
  const cl_icd_dispatch* d = nullptr;  // null: the driver's exported functions
  cl_context ctx = nullptr;
  cl_command_queue q = nullptr;
  cl_program program = nullptr;
  cl_kernel kernel = nullptr, empty = nullptr, wide = nullptr;
  cl_mem a = nullptr, b = nullptr;
  bool ok = false;

  cl_int set_arg(cl_kernel k, cl_uint i, size_t size, const void* v) {
    return d ? d->clSetKernelArg(k, i, size, v) : clSetKernelArg(k, i, size, v);
  }
  // The sixteen arguments of `wide`.
  cl_int set_wide() {
    cl_int err = set_arg(wide, 0, sizeof(cl_mem), &a) | set_arg(wide, 1, sizeof(cl_mem), &b);
    for (cl_uint i = 0; i < 12; i++) err |= set_arg(wide, 2 + i, sizeof(cl_int), &i);
    const float lo = -1e9f, hi = 1e9f;
    return err | set_arg(wide, 14, sizeof(float), &lo) | set_arg(wide, 15, sizeof(float), &hi);
  }
  cl_int launch(Kind kind = Kind::kAdd) {
    size_t global = kind == Kind::kEmpty ? 1 : kN, local = kind == Kind::kEmpty ? 1 : 64;
    cl_kernel k = kind == Kind::kEmpty ? empty : kind == Kind::kWide ? wide : kernel;
    if (kind == Kind::kWide && set_wide() != CL_SUCCESS) return CL_INVALID_KERNEL_ARGS;
    return d ? d->clEnqueueNDRangeKernel(q, k, 1, nullptr, &global, &local, 0, nullptr, nullptr)
             : clEnqueueNDRangeKernel(q, k, 1, nullptr, &global, &local, 0, nullptr, nullptr);
  }
  cl_int finish() { return d ? d->clFinish(q) : clFinish(q); }
};

template <typename Api>
bool build(Setup* s, const Api& api, cl_platform_id platform) {
  cl_device_id device;
  cl_int err;
  if (api.clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) != CL_SUCCESS) return false;
  s->ctx = api.clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
  if (err != CL_SUCCESS) return false;
  s->q = api.clCreateCommandQueueWithProperties(s->ctx, device, nullptr, &err);
  s->program = api.clCreateProgramWithSource(s->ctx, 1, &kSource, nullptr, &err);
  if (err != CL_SUCCESS || api.clBuildProgram(s->program, 1, &device, nullptr, nullptr, nullptr) != CL_SUCCESS) {
    return false;
  }
  s->kernel = api.clCreateKernel(s->program, "add", &err);
  if (err != CL_SUCCESS) return false;
  s->empty = api.clCreateKernel(s->program, "empty", &err);
  if (err != CL_SUCCESS) return false;
  s->wide = api.clCreateKernel(s->program, "wide", &err);
  if (err != CL_SUCCESS) return false;
  s->a = api.clCreateBuffer(s->ctx, CL_MEM_READ_WRITE, kN * 4, nullptr, &err);
  s->b = api.clCreateBuffer(s->ctx, CL_MEM_READ_WRITE, kN * 4, nullptr, &err);
  if (err != CL_SUCCESS || api.clSetKernelArg(s->kernel, 0, sizeof(cl_mem), &s->a) != CL_SUCCESS ||
      api.clSetKernelArg(s->kernel, 1, sizeof(cl_mem), &s->b) != CL_SUCCESS) {
    return false;
  }
  // The first launch of a local size compiles it: keep that out of the figures.
  s->ok = s->launch() == CL_SUCCESS && s->launch(Kind::kEmpty) == CL_SUCCESS && s->launch(Kind::kWide) == CL_SUCCESS &&
          s->finish() == CL_SUCCESS;
  return s->ok;
}

// The exported API, with the members the template above calls.
struct Exported {
  decltype(&::clGetDeviceIDs) clGetDeviceIDs = ::clGetDeviceIDs;
  decltype(&::clCreateContext) clCreateContext = ::clCreateContext;
  decltype(&::clCreateCommandQueueWithProperties) clCreateCommandQueueWithProperties =
      ::clCreateCommandQueueWithProperties;
  decltype(&::clCreateProgramWithSource) clCreateProgramWithSource = ::clCreateProgramWithSource;
  decltype(&::clBuildProgram) clBuildProgram = ::clBuildProgram;
  decltype(&::clCreateKernel) clCreateKernel = ::clCreateKernel;
  decltype(&::clCreateBuffer) clCreateBuffer = ::clCreateBuffer;
  decltype(&::clSetKernelArg) clSetKernelArg = ::clSetKernelArg;
};

bool setups(Setup** driver, Setup** pocl) {
  static Setup drv, direct;
  static bool done = false, ok = false;
  if (!done) {
    done = true;
    cl_platform_id ours;
    cl_uint n = 0;
    void* lib = dlopen("libpocl.so.2", RTLD_NOW | RTLD_LOCAL);
    using GetAddress = void* (*)(const char*);
    using GetPlatforms = cl_int (*)(cl_uint, cl_platform_id*, cl_uint*);
    auto get_address = lib ? reinterpret_cast<GetAddress>(dlsym(lib, "clGetExtensionFunctionAddress")) : nullptr;
    auto get_platforms = get_address ? reinterpret_cast<GetPlatforms>(get_address("clIcdGetPlatformIDsKHR")) : nullptr;
    cl_platform_id theirs;
    if (clGetPlatformIDs(1, &ours, &n) == CL_SUCCESS && get_platforms && get_platforms(1, &theirs, &n) == CL_SUCCESS) {
      direct.d = *reinterpret_cast<const cl_icd_dispatch* const*>(theirs);
      ok = build(&drv, Exported{}, ours) && build(&direct, *direct.d, theirs);
    }
  }
  *driver = &drv;
  *pocl = &direct;
  return ok;
}

void run(benchmark::State& state, int per_finish, Kind kind = Kind::kAdd) {
  Setup *drv, *pocl;
  if (!setups(&drv, &pocl)) {
    state.SkipWithError("no OpenCL driver or no PoCL");
    return;
  }
  uint64_t drv_ns = 0, pocl_ns = 0;
  auto batch = [&](Setup* s) {
    uint64_t t0 = nanos_since_boot();
    for (int i = 0; i < 64; i++) {
      s->launch(kind);
      if ((i + 1) % per_finish == 0) s->finish();
    }
    return nanos_since_boot() - t0;
  };
  for (auto _ : state) {
    drv_ns += batch(drv);
    pocl_ns += batch(pocl);
  }
  double launches = static_cast<double>(state.iterations()) * 64;
  state.counters["driver_us"] = static_cast<double>(drv_ns) / launches / 1000;
  state.counters["pocl_us"] = static_cast<double>(pocl_ns) / launches / 1000;
  state.counters["ratio"] = static_cast<double>(drv_ns) / static_cast<double>(pocl_ns);
}

void BM_LaunchThenFinish(benchmark::State& state) {
  run(state, 1);
}
void BM_SixtyFourLaunchesThenFinish(benchmark::State& state) {
  run(state, 64);
}
void BM_EmptyKernelThenFinish(benchmark::State& state) {
  run(state, 1, Kind::kEmpty);
}
void BM_SixtyFourEmptyKernelsThenFinish(benchmark::State& state) {
  run(state, 64, Kind::kEmpty);
}
void BM_SixtyFourLaunchesOfSixteenArgumentsThenFinish(benchmark::State& state) {
  run(state, 64, Kind::kWide);
}
BENCHMARK(BM_LaunchThenFinish)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_SixtyFourLaunchesThenFinish)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_EmptyKernelThenFinish)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_SixtyFourEmptyKernelsThenFinish)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_SixtyFourLaunchesOfSixteenArgumentsThenFinish)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
