// The OpenCL driver over the emulated GPU, driven through OpenCL as the system drives it. This
// executable exports its own ioctl, as the command recorder's programs do, and watches the kgsl
// requests the driver makes on the way to the device.

#include <CL/cl.h>
#include <CL/cl_ext.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kgsl_emu.h"

namespace {

// What the hook saw: every kgsl request, and a copy of each submission's command buffers taken
// before the device got it (as a recorder takes it).
struct Seen {
  std::mutex mu;
  int fd = -1;  // the descriptor of the last GPU object allocation
  int allocations = 0;
  std::vector<uint32_t> context_flags;  // as the device received them
  struct Submission {
    kgsl_gpu_command cmd;
    std::vector<uint8_t> commands;  // the command buffers' bytes, back to back
  };
  std::vector<Submission> submissions;
} seen;

using IoctlFn = int (*)(int, unsigned long, ...);

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  static IoctlFn next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  if (request == IOCTL_KGSL_DRAWCTXT_CREATE) {
    // Forced priority, as the recorder forces it.
    auto* c = static_cast<kgsl_drawctxt_create*>(arg);
    c->flags = (c->flags & ~KGSL_CONTEXT_PRIORITY_MASK) | (1u << KGSL_CONTEXT_PRIORITY_SHIFT);
    std::lock_guard<std::mutex> lk(seen.mu);
    seen.context_flags.push_back(c->flags);
  }
  int r = 0;
  if (request == IOCTL_KGSL_GPU_COMMAND) {
    Seen::Submission s;
    memcpy(&s.cmd, arg, sizeof(s.cmd));
    auto* list = reinterpret_cast<const kgsl_command_object*>(s.cmd.cmdlist);
    for (unsigned i = 0; i < s.cmd.numcmds; i++) {
      auto* p = reinterpret_cast<const uint8_t*>(list[i].gpuaddr);
      s.commands.insert(s.commands.end(), p, p + list[i].size);
    }
    r = next(fd, request, arg);
    s.cmd.timestamp = static_cast<kgsl_gpu_command*>(arg)->timestamp;
    std::lock_guard<std::mutex> lk(seen.mu);
    seen.submissions.push_back(std::move(s));
    return r;
  }
  r = next(fd, request, arg);
  if (request == IOCTL_KGSL_GPUOBJ_ALLOC && r == 0) {
    std::lock_guard<std::mutex> lk(seen.mu);
    seen.fd = fd;
    seen.allocations++;
  }
  return r;
}

namespace {

const char* kSource = R"(
__kernel void axpb(__global const float* a, __global const float* b, float k, __global float* out) {
  size_t i = get_global_id(0);
  out[i] = a[i] * k + b[i];
}
__kernel void image_to_buffer(__read_only image2d_t img, __global float4* out, int width) {
  int x = get_global_id(0), y = get_global_id(1);
  const sampler_t s = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_NONE | CLK_FILTER_NEAREST;
  out[y * width + x] = read_imagef(img, s, (int2)(x, y));
}
__kernel void image1d_to_buffer(__read_only image1d_t img, __global float4* out) {
  int x = get_global_id(0);
  out[x] = read_imagef(img, x);
}
)";

constexpr size_t kN = 1024;

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    cl_uint n = 0;
    ASSERT_EQ(clGetPlatformIDs(1, &platform_, &n), CL_SUCCESS);
    ASSERT_EQ(clGetDeviceIDs(platform_, CL_DEVICE_TYPE_GPU, 1, &device_, nullptr), CL_SUCCESS);
    cl_int err;
    ctx_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    queue_ = clCreateCommandQueueWithProperties(ctx_, device_, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    program_ = clCreateProgramWithSource(ctx_, 1, &kSource, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    ASSERT_EQ(clBuildProgram(program_, 1, &device_, nullptr, nullptr, nullptr), CL_SUCCESS);
  }
  void TearDown() override {
    for (cl_mem m : mems_) clReleaseMemObject(m);
    if (kernel_) clReleaseKernel(kernel_);
    if (program_) clReleaseProgram(program_);
    if (queue_) clReleaseCommandQueue(queue_);
    if (ctx_) clReleaseContext(ctx_);
  }

  cl_mem buffer(size_t bytes, cl_mem_flags flags = CL_MEM_READ_WRITE, void* host = nullptr) {
    cl_int err;
    cl_mem m = clCreateBuffer(ctx_, flags, bytes, host, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    mems_.push_back(m);
    return m;
  }
  void write(cl_mem m, const std::vector<float>& v) {
    ASSERT_EQ(clEnqueueWriteBuffer(queue_, m, CL_TRUE, 0, v.size() * 4, v.data(), 0, nullptr, nullptr), CL_SUCCESS);
  }
  std::vector<float> read(cl_mem m, size_t n) {
    std::vector<float> v(n);
    EXPECT_EQ(clEnqueueReadBuffer(queue_, m, CL_TRUE, 0, n * 4, v.data(), 0, nullptr, nullptr), CL_SUCCESS);
    return v;
  }
  // Sets up axpb over fresh buffers: out = a * k + b with a[i] = i and b[i] = 1.
  void axpb(float k) {
    cl_int err;
    kernel_ = clCreateKernel(program_, "axpb", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    a_ = buffer(kN * 4);
    b_ = buffer(kN * 4);
    out_ = buffer(kN * 4);
    std::vector<float> a(kN), b(kN, 1.0f);
    for (size_t i = 0; i < kN; i++) a[i] = static_cast<float>(i);
    write(a_, a);
    write(b_, b);
    ASSERT_EQ(clSetKernelArg(kernel_, 0, sizeof(cl_mem), &a_), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel_, 1, sizeof(cl_mem), &b_), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel_, 2, sizeof(float), &k), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel_, 3, sizeof(cl_mem), &out_), CL_SUCCESS);
  }
  cl_int launch() {
    size_t global = kN, local = 64;
    return clEnqueueNDRangeKernel(queue_, kernel_, 1, nullptr, &global, &local, 0, nullptr, nullptr);
  }
  size_t submissions() {
    std::lock_guard<std::mutex> lk(seen.mu);
    return seen.submissions.size();
  }

  cl_platform_id platform_ = nullptr;
  cl_device_id device_ = nullptr;
  cl_context ctx_ = nullptr;
  cl_command_queue queue_ = nullptr;
  cl_program program_ = nullptr;
  cl_kernel kernel_ = nullptr;
  cl_mem a_ = nullptr, b_ = nullptr, out_ = nullptr;
  std::vector<cl_mem> mems_;
};

TEST_F(Driver, AKernelReachesTheDeviceAsKgslSubmissions) {
  int allocations = seen.allocations;
  axpb(2.0f);
  EXPECT_GE(seen.allocations, allocations + 3);  // the buffers are GPU objects
  size_t before = submissions();
  for (float k : {2.0f, 3.0f, 4.0f}) {
    ASSERT_EQ(clSetKernelArg(kernel_, 2, sizeof(float), &k), CL_SUCCESS);
    ASSERT_EQ(launch(), CL_SUCCESS);
    ASSERT_EQ(clFlush(queue_), CL_SUCCESS);
  }
  ASSERT_EQ(clFinish(queue_), CL_SUCCESS);
  std::vector<float> out = read(out_, kN);
  for (size_t i = 0; i < kN; i++) ASSERT_EQ(out[i], i * 4.0f + 1.0f) << i;

  std::lock_guard<std::mutex> lk(seen.mu);
  ASSERT_EQ(seen.submissions.size(), before + 3);
  const auto& first = seen.submissions[before].cmd;
  for (size_t i = 0; i < 3; i++) {
    const auto& c = seen.submissions[before + i].cmd;
    EXPECT_EQ(c.context_id, first.context_id);
    EXPECT_EQ(c.timestamp, first.timestamp + i);
    EXPECT_EQ(c.numcmds, 1u);
    EXPECT_EQ(c.numsyncs, 0u);
  }
  // The context keeps the flags it was created with, the forced priority among them.
  kgsl_emu_context_info info = {};
  info.context_id = first.context_id;
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_EMU_CONTEXT_INFO, &info), 0);
  EXPECT_EQ(info.flags & KGSL_CONTEXT_PRIORITY_MASK, 1u << KGSL_CONTEXT_PRIORITY_SHIFT);
  EXPECT_EQ(info.retired, first.timestamp + 2);
  EXPECT_EQ(info.faults, 0u);
}

TEST_F(Driver, ACopyOfASubmissionInAGpuObjectRunsTheKernelAgain) {
  axpb(3.0f);
  size_t before = submissions();
  ASSERT_EQ(launch(), CL_SUCCESS);
  ASSERT_EQ(clFinish(queue_), CL_SUCCESS);
  ASSERT_EQ(submissions(), before + 1);
  Seen::Submission captured = seen.submissions[before];
  ASSERT_FALSE(captured.commands.empty());

  // The copy lives in a GPU object of our own, on the driver's descriptor.
  kgsl_gpuobj_alloc alloc = {};
  alloc.size = captured.commands.size();
  alloc.flags = 0x10000A00;
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPUOBJ_ALLOC, &alloc), 0);
  void* copy = mmap(nullptr, alloc.mmapsize, PROT_READ | PROT_WRITE, MAP_SHARED, seen.fd, alloc.id * 4096ll);
  ASSERT_NE(copy, MAP_FAILED);
  memcpy(copy, captured.commands.data(), captured.commands.size());

  std::vector<float> a(kN);
  for (size_t i = 0; i < kN; i++) a[i] = 100.0f - static_cast<float>(i);
  write(a_, a);
  kgsl_command_object co = {0, reinterpret_cast<uint64_t>(copy), captured.commands.size(), 0, alloc.id};
  kgsl_gpu_command cmd = captured.cmd;
  cmd.cmdlist = reinterpret_cast<uint64_t>(&co);
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPU_COMMAND, &cmd), 0);
  EXPECT_EQ(cmd.timestamp, captured.cmd.timestamp + 1);
  kgsl_device_waittimestamp_ctxtid w = {cmd.context_id, cmd.timestamp, 10000};
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID, &w), 0);
  std::vector<float> out = read(out_, kN);
  for (size_t i = 0; i < kN; i++) ASSERT_EQ(out[i], a[i] * 3.0f + 1.0f) << i;

  // The same bytes in ordinary memory are not the GPU's: an MMU fault.
  std::vector<uint8_t> heap = captured.commands;
  co.gpuaddr = reinterpret_cast<uint64_t>(heap.data());
  errno = 0;
  EXPECT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPU_COMMAND, &cmd), -1);
  EXPECT_EQ(errno, EFAULT);
  munmap(copy, alloc.mmapsize);
  kgsl_gpuobj_free f = {};
  f.id = alloc.id;
  EXPECT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPUOBJ_FREE, &f), 0);
}

}  // namespace
