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
#include <thread>
#include <vector>

#include "kgsl_emu.h"

namespace {

// What the hook saw: every kgsl request, and a copy of each submission's command buffers taken
// before the device got it (as a recorder takes it).
struct Seen {
  // The hook runs in whichever thread calls ioctl, so it takes this lock to change the fields
  // below. It is released before the request goes to the device or taken after the device answers,
  // so a slow request does not hold up the other threads. It is not recursive.
  std::mutex mu;
  // Stays -1 until an allocation succeeds, so a test makes a buffer before it sends requests of
  // its own here. Object ids belong to one open of the device, which is why the tests reuse the
  // driver's descriptor instead of opening another.
  int fd = -1;  // the descriptor of the last GPU object allocation
  // Counts successful allocations over the whole process and is not reset between tests, so a test
  // compares it with a value it took earlier.
  int allocations = 0;
  std::vector<uint32_t> context_flags;  // as the device received them
  // cmd is the request as the caller made it, with the timestamp added once the device has
  // answered. Its cmdlist still holds the caller's address, so a replay has to point it at a list
  // of its own.
  struct Submission {
    kgsl_gpu_command cmd;
    std::vector<uint8_t> commands;  // the command buffers' bytes, back to back
  };
  // Submissions are appended after the device returns, refused ones and the tests' own replays
  // included. The list is not cleared between tests: each test notes its size first and indexes
  // from there.
  std::vector<Submission> submissions;
} seen;

using IoctlFn = int (*)(int, unsigned long, ...);

}  // namespace

// Stands in front of the C library's ioctl for the tests and the driver alike. Three requests get
// special handling: context creation is changed on the way in, submissions are copied before and
// completed after the call, and successful allocations are counted. The rest pass through with
// their result untouched.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  // RTLD_NEXT finds the definition that follows this one in the lookup order; a plain call to
  // ioctl would come back here without end. The static is initialised once, even when several
  // threads arrive together.
  static IoctlFn next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  if (request == IOCTL_KGSL_DRAWCTXT_CREATE) {
    // Forced priority, as the recorder forces it.
    auto* c = static_cast<kgsl_drawctxt_create*>(arg);
    // Clears the whole priority field before writing 1 into it, so a priority the driver chose
    // cannot mix with the forced one; the other flag bits stay. The caller's own struct is
    // changed, which is how the device comes to see it.
    c->flags = (c->flags & ~KGSL_CONTEXT_PRIORITY_MASK) | (1u << KGSL_CONTEXT_PRIORITY_SHIFT);
    std::lock_guard<std::mutex> lk(seen.mu);
    seen.context_flags.push_back(c->flags);
  }
  int r = 0;
  if (request == IOCTL_KGSL_GPU_COMMAND) {
    Seen::Submission s;
    memcpy(&s.cmd, arg, sizeof(s.cmd));
    // The emulated GPU uses the process's own addresses, so cmdlist and each gpuaddr can be read
    // here as ordinary pointers. Whatever a test submits through this hook must therefore be
    // readable for its full size, even when the device is expected to refuse it.
    auto* list = reinterpret_cast<const kgsl_command_object*>(s.cmd.cmdlist);
    for (unsigned i = 0; i < s.cmd.numcmds; i++) {
      auto* p = reinterpret_cast<const uint8_t*>(list[i].gpuaddr);
      s.commands.insert(s.commands.end(), p, p + list[i].size);
    }
    r = next(fd, request, arg);
    // The copy in s was made before the call, when no timestamp had been assigned; the device
    // writes it into the caller's struct, so it is fetched from there.
    s.cmd.timestamp = static_cast<kgsl_gpu_command*>(arg)->timestamp;
    std::lock_guard<std::mutex> lk(seen.mu);
    seen.submissions.push_back(std::move(s));
    return r;
  }
  // Allocations are looked at only after the device has answered, because a failed one must
  // neither be counted nor replace the descriptor.
  r = next(fd, request, arg);
  if (request == IOCTL_KGSL_GPUOBJ_ALLOC && r == 0) {
    std::lock_guard<std::mutex> lk(seen.mu);
    seen.fd = fd;
    seen.allocations++;
  }
  return r;
}

namespace {

// The kernels the tests launch. scribble has no bounds check, so its stride decides how far
// outside the buffer it writes. spin ends only if flag reads 0; volatile makes it load the flag on
// each turn. typed takes one argument of each kind and passes v through local memory behind a
// barrier. negate_halves compares the buffer's texel with the image's and stores 0.5 where they
// differ, so a mismatch shows up in the result.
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
__kernel void halves_to_buffer(__global const half* texels, __global float4* out, int width, int pitch) {
  int x = get_global_id(0), y = get_global_id(1);
  out[y * width + x] = vload_half4(0, texels + y * pitch + 4 * x);
}
__kernel void scribble(__global float* out, int stride) {
  out[(size_t)get_global_id(0) * stride] = 1.0f;
}
__kernel void spin(__global volatile int* flag, __global int* out) {
  while (*flag) {
  }
  out[get_global_id(0)] = 1;
}
__kernel void typed(__global float* buf, __read_only image2d_t img, sampler_t s, __local float* scratch, float v) {
  int i = get_global_id(0);
  scratch[get_local_id(0)] = v;
  barrier(CLK_LOCAL_MEM_FENCE);
  buf[i] = read_imagef(img, s, (int2)(0, 0)).x + scratch[0];
}
__kernel void negate_halves(__read_only image2d_t img, __global const half* texels, __global half* dst, int pitch) {
  int x = get_global_id(0), y = get_global_id(1);
  const sampler_t s = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_NONE | CLK_FILTER_NEAREST;
  float4 v = vload_half4(0, texels + y * pitch + 4 * x);
  vstore_half4(v == read_imagef(img, s, (int2)(x, y)) ? -v : (float4)(0.5f), 0, dst + y * pitch + 4 * x);
}
)";

// The usual element count. As floats it is 4096 bytes, one page exactly, and with the group size
// of 64 used by launch() it makes 16 groups.
constexpr size_t kN = 1024;

// Gives each test a context, a queue and a freshly built program, and releases what is left in its
// fields afterwards. kernel_ holds the test's main kernel and mems_ the memory objects; any
// further kernel, event or mapping has to be released by the test that made it.
class Driver : public ::testing::Test {
 protected:
  // A failed step returns at once and leaves the later handles null, which TearDown allows for.
  void SetUp() override {
    cl_uint n = 0;
    ASSERT_EQ(clGetPlatformIDs(1, &platform_, &n), CL_SUCCESS);
    ASSERT_EQ(clGetDeviceIDs(platform_, CL_DEVICE_TYPE_GPU, 1, &device_, nullptr), CL_SUCCESS);
    cl_int err;
    ctx_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    // Null properties give an in-order queue. The tests depend on that: they enqueue a launch, a
    // copy and a read one after another without events between them.
    queue_ = clCreateCommandQueueWithProperties(ctx_, device_, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    // Null lengths mean the source is taken up to its terminating zero.
    program_ = clCreateProgramWithSource(ctx_, 1, &kSource, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    ASSERT_EQ(clBuildProgram(program_, 1, &device_, nullptr, nullptr, nullptr), CL_SUCCESS);
  }
  void TearDown() override {
    // Goes in order of creation, so a buffer's handle is released before that of an image or
    // sub-buffer made over it.
    for (cl_mem m : mems_) clReleaseMemObject(m);
    if (kernel_) clReleaseKernel(kernel_);
    if (program_) clReleaseProgram(program_);
    if (queue_) clReleaseCommandQueue(queue_);
    if (ctx_) clReleaseContext(ctx_);
  }

  // The buffer goes into mems_ and is released by TearDown, so callers must not release it
  // themselves. Failures use EXPECT because gtest's ASSERT works only in functions that return
  // void.
  cl_mem buffer(size_t bytes, cl_mem_flags flags = CL_MEM_READ_WRITE, void* host = nullptr) {
    cl_int err;
    cl_mem m = clCreateBuffer(ctx_, flags, bytes, host, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    mems_.push_back(m);
    return m;
  }
  // The write blocks, so v may go away as soon as this returns. A failed ASSERT leaves this helper
  // only, not the test that called it.
  void write(cl_mem m, const std::vector<float>& v) {
    ASSERT_EQ(clEnqueueWriteBuffer(queue_, m, CL_TRUE, 0, v.size() * 4, v.data(), 0, nullptr, nullptr), CL_SUCCESS);
  }
  // The blocking read also waits for everything enqueued before it on the in-order queue, so a
  // launch can be followed directly by read() without clFinish.
  std::vector<float> read(cl_mem m, size_t n) {
    std::vector<float> v(n);
    EXPECT_EQ(clEnqueueReadBuffer(queue_, m, CL_TRUE, 0, n * 4, v.data(), 0, nullptr, nullptr), CL_SUCCESS);
    return v;
  }
  // Sets up axpb over fresh buffers: out = a * k + b with a[i] = i and b[i] = 1.
  void axpb(float k) {
    cl_int err;
    // Call this while kernel_ is empty: the old handle is overwritten, and TearDown releases just
    // the one stored last. The kernel comes from whatever program_ holds at that moment.
    kernel_ = clCreateKernel(program_, "axpb", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    a_ = buffer(kN * 4);
    b_ = buffer(kN * 4);
    out_ = buffer(kN * 4);
    std::vector<float> a(kN), b(kN, 1.0f);
    // With these values a result is easy to work out by hand: for k = 2, out[5] is 5 * 2 + 1 = 11.
    for (size_t i = 0; i < kN; i++) a[i] = static_cast<float>(i);
    write(a_, a);
    write(b_, b);
    ASSERT_EQ(clSetKernelArg(kernel_, 0, sizeof(cl_mem), &a_), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel_, 1, sizeof(cl_mem), &b_), CL_SUCCESS);
    // clSetKernelArg copies the value, so passing the address of the parameter is enough, and the
    // tests can change k between launches by setting index 2 again.
    ASSERT_EQ(clSetKernelArg(kernel_, 2, sizeof(float), &k), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel_, 3, sizeof(cl_mem), &out_), CL_SUCCESS);
  }
  // A CL_RGBA CL_HALF_FLOAT image of `type` over `buf`, which answers as created over it.
  cl_mem half_image_over(cl_mem buf, cl_mem_object_type type, size_t width, size_t height, size_t pitch) {
    // Makes the image and at once checks that it reports the requested type and the buffer beneath
    // it. One RGBA half pixel takes 4 * 2 = 8 bytes; a pitch of 0 means rows without padding,
    // while a larger one leaves unused bytes after each row.
    cl_image_format format = {CL_RGBA, CL_HALF_FLOAT};
    cl_image_desc desc = {};
    desc.image_type = type;
    desc.image_width = width;
    desc.image_height = height;
    desc.image_row_pitch = pitch;
    desc.buffer = buf;
    cl_int err;
    cl_mem img = clCreateImage(ctx_, CL_MEM_READ_ONLY, &format, &desc, nullptr, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    // Null is not added to mems_. The caller tests the returned handle with an ASSERT of its own,
    // which can end the test where this function cannot.
    if (img == nullptr) return nullptr;
    mems_.push_back(img);
    cl_mem_object_type got = 0;
    EXPECT_EQ(clGetMemObjectInfo(img, CL_MEM_TYPE, sizeof(got), &got, nullptr), CL_SUCCESS);
    EXPECT_EQ(got, type);
    cl_mem backing = nullptr;
    EXPECT_EQ(clGetImageInfo(img, CL_IMAGE_BUFFER, sizeof(backing), &backing, nullptr), CL_SUCCESS);
    EXPECT_EQ(backing, buf);
    return img;
  }
  // Only enqueues: the result says whether the launch was accepted, not whether it ran. A caller
  // waits with clFinish or a blocking read. The group size of 64 must match the 64 floats of local
  // memory that TypedArgs sets for its kernel.
  cl_int launch() {
    size_t global = kN, local = 64;
    return clEnqueueNDRangeKernel(queue_, kernel_, 1, nullptr, &global, &local, 0, nullptr, nullptr);
  }
  // The index the next submission will have in seen.submissions, when taken before the launch.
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
  // At least three, because the count would also take in any other object allocated in the
  // meantime.
  EXPECT_GE(seen.allocations, allocations + 3);  // the buffers are GPU objects
  size_t before = submissions();
  // The flush after each launch is what makes three submissions; without it, commands enqueued
  // together can travel in one. Each launch keeps the k that was set when it was enqueued, and the
  // last, k = 4, is what stays in out_: out[10] is 10 * 4 + 1 = 41.
  for (float k : {2.0f, 3.0f, 4.0f}) {
    ASSERT_EQ(clSetKernelArg(kernel_, 2, sizeof(float), &k), CL_SUCCESS);
    ASSERT_EQ(launch(), CL_SUCCESS);
    ASSERT_EQ(clFlush(queue_), CL_SUCCESS);
  }
  ASSERT_EQ(clFinish(queue_), CL_SUCCESS);
  std::vector<float> out = read(out_, kN);
  for (size_t i = 0; i < kN; i++) ASSERT_EQ(out[i], i * 4.0f + 1.0f) << i;

  // Taken only after clFinish and the read. Both may enter the hook from this thread, which would
  // then wait for a lock this thread already holds.
  std::lock_guard<std::mutex> lk(seen.mu);
  // Exactly three more: finishing the queue and reading the buffer back added no submission.
  ASSERT_EQ(seen.submissions.size(), before + 3);
  const auto& first = seen.submissions[before].cmd;
  for (size_t i = 0; i < 3; i++) {
    const auto& c = seen.submissions[before + i].cmd;
    EXPECT_EQ(c.context_id, first.context_id);
    // Timestamps on one context follow each other without gaps, so the three launches carry t, t +
    // 1 and t + 2.
    EXPECT_EQ(c.timestamp, first.timestamp + i);
    EXPECT_EQ(c.numcmds, 1u);
    EXPECT_EQ(c.numsyncs, 0u);
  }
  // The context keeps the flags it was created with, the forced priority among them.
  kgsl_emu_context_info info = {};
  info.context_id = first.context_id;
  // seen.mu is held here, which works because the hook does not lock for this request. An
  // allocation, a submission or a context creation at this point would deadlock.
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_EMU_CONTEXT_INFO, &info), 0);
  EXPECT_EQ(info.flags & KGSL_CONTEXT_PRIORITY_MASK, 1u << KGSL_CONTEXT_PRIORITY_SHIFT);
  // clFinish has returned, so the device must have retired the last of the three timestamps.
  EXPECT_EQ(info.retired, first.timestamp + 2);
  EXPECT_EQ(info.faults, 0u);
}

// Shows that the captured bytes are complete on their own: placed in a new GPU object and
// submitted by hand, they launch the same kernel on the same buffers. The input is changed in
// between, so the result can only come from the second run.
TEST_F(Driver, ACopyOfASubmissionInAGpuObjectRunsTheKernelAgain) {
  axpb(3.0f);
  size_t before = submissions();
  ASSERT_EQ(launch(), CL_SUCCESS);
  ASSERT_EQ(clFinish(queue_), CL_SUCCESS);
  ASSERT_EQ(submissions(), before + 1);
  // A copy, not a reference: the submissions below are recorded too, and appending to the vector
  // may move its elements.
  Seen::Submission captured = seen.submissions[before];
  ASSERT_FALSE(captured.commands.empty());

  // The copy lives in a GPU object of our own, on the driver's descriptor.
  kgsl_gpuobj_alloc alloc = {};
  alloc.size = captured.commands.size();
  alloc.flags = 0x10000A00;
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPUOBJ_ALLOC, &alloc), 0);
  // The mapping offset is the object's id times the page size; the ll suffix keeps the product in
  // 64 bits.
  void* copy = mmap(nullptr, alloc.mmapsize, PROT_READ | PROT_WRITE, MAP_SHARED, seen.fd, alloc.id * 4096ll);
  ASSERT_NE(copy, MAP_FAILED);
  memcpy(copy, captured.commands.data(), captured.commands.size());

  std::vector<float> a(kN);
  // New input that the first launch did not see: out[10] was 31 and must now become 90 * 3 + 1 =
  // 271.
  for (size_t i = 0; i < kN; i++) a[i] = 100.0f - static_cast<float>(i);
  write(a_, a);
  kgsl_command_object co = {0, reinterpret_cast<uint64_t>(copy), captured.commands.size(), 0, alloc.id};
  // Keeps the driver's context id, so the replay runs on the queue's own context and gets the
  // timestamp after the captured one. Only cmdlist has to change, since the captured value is the
  // address of the driver's list.
  kgsl_gpu_command cmd = captured.cmd;
  cmd.cmdlist = reinterpret_cast<uint64_t>(&co);
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPU_COMMAND, &cmd), 0);
  EXPECT_EQ(cmd.timestamp, captured.cmd.timestamp + 1);
  // This submission is not a command of the OpenCL queue, so it is waited for by its timestamp,
  // for up to 10 seconds.
  kgsl_device_waittimestamp_ctxtid w = {cmd.context_id, cmd.timestamp, 10000};
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID, &w), 0);
  std::vector<float> out = read(out_, kN);
  for (size_t i = 0; i < kN; i++) ASSERT_EQ(out[i], a[i] * 3.0f + 1.0f) << i;

  // The same bytes in ordinary memory are not the GPU's: an MMU fault.
  std::vector<uint8_t> heap = captured.commands;
  // cmd still points at co, so changing the address there is enough to submit the heap copy. The
  // bytes are identical; only where they lie differs.
  co.gpuaddr = reinterpret_cast<uint64_t>(heap.data());
  errno = 0;
  EXPECT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPU_COMMAND, &cmd), -1);
  EXPECT_EQ(errno, EFAULT);
  munmap(copy, alloc.mmapsize);
  kgsl_gpuobj_free f = {};
  f.id = alloc.id;
  EXPECT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPUOBJ_FREE, &f), 0);
}

// Half floats as the images store them (exact for the small integers used here).
uint16_t to_half(float f) {
  // Zero has an exponent field of 0, which the rebiasing below would turn into a wrong value, so
  // it is handled first; -0.0 gives plain 0 as well.
  if (f == 0.0f) return 0;
  uint32_t bits;
  memcpy(&bits, &f, 4);
  uint32_t sign = bits >> 31, exp = (bits >> 23) & 0xFF, mant = bits & 0x7FFFFF;
  // Moves the exponent from a bias of 127 to one of 15 and keeps the top 10 mantissa bits. For -7
  // the float exponent is 129, giving 17 << 10 = 0x4400, the mantissa gives 0x300 and the sign
  // 0x8000: 0xC700 together. There is no rounding and no range check, so the value has to fit a
  // normal half.
  return static_cast<uint16_t>((sign << 15) | ((exp - 127 + 15) << 10) | (mant >> 13));
}

// Fills a padded buffer, reads it through an image laid over it, then changes two bytes of the
// buffer and reads again. The image must follow the given row pitch and share the buffer's memory
// instead of holding a copy.
TEST_F(Driver, HalfFloatImagesOverBuffersReadTheBuffersBytes) {
  constexpr size_t kW = 8, kH = 4, kPitch = 128;  // rows padded past 8 * 8 bytes
  cl_mem buf = buffer(kPitch * kH);
  // Counted in halves: 64 per row, of which the first 32 are 8 pixels of 4 channels. The padding
  // stays zero, so reading with the wrong pitch would give zeros where row 1 should start with
  // 100.
  std::vector<uint16_t> texels(kPitch / 2 * kH);
  for (size_t y = 0; y < kH; y++) {
    // x counts channels here, not pixels. The largest value is 3 * 100 + 31 = 331, which a half
    // holds exactly.
    for (size_t x = 0; x < kW * 4; x++) texels[y * kPitch / 2 + x] = to_half(static_cast<float>(y * 100 + x));
  }
  ASSERT_EQ(clEnqueueWriteBuffer(queue_, buf, CL_TRUE, 0, kPitch * kH, texels.data(), 0, nullptr, nullptr), CL_SUCCESS);
  cl_mem img = half_image_over(buf, CL_MEM_OBJECT_IMAGE2D, kW, kH, kPitch);
  ASSERT_NE(img, nullptr);

  // Answered as a driver that makes images over buffers answers.
  struct Query {
    cl_image_info param;
    size_t want;
  };
  for (const Query& q : {Query{CL_IMAGE_WIDTH, kW}, Query{CL_IMAGE_HEIGHT, kH}, Query{CL_IMAGE_ROW_PITCH, kPitch},
                         Query{CL_IMAGE_DEPTH, 0}, Query{CL_IMAGE_ARRAY_SIZE, 0}, Query{CL_IMAGE_SLICE_PITCH, 0},
                         Query{CL_IMAGE_ELEMENT_SIZE, 8}}) {
    // Starts at a value no query should give, so a call that succeeds without writing anything is
    // noticed even where 0 is expected.
    size_t v = 99;
    ASSERT_EQ(clGetImageInfo(img, q.param, sizeof(v), &v, nullptr), CL_SUCCESS) << q.param;
    EXPECT_EQ(v, q.want) << std::hex << q.param;
  }
  cl_image_format f = {};
  ASSERT_EQ(clGetImageInfo(img, CL_IMAGE_FORMAT, sizeof(f), &f, nullptr), CL_SUCCESS);
  EXPECT_EQ(f.image_channel_order, static_cast<cl_channel_order>(CL_RGBA));
  EXPECT_EQ(f.image_channel_data_type, static_cast<cl_channel_type>(CL_HALF_FLOAT));

  // Each pixel comes out as a float4 of 16 bytes, and the rows are packed without padding, so the
  // check below steps 32 floats per row while the texels step 64 halves.
  cl_mem out = buffer(kW * kH * 16);
  cl_int err;
  kernel_ = clCreateKernel(program_, "image_to_buffer", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  int width = kW;
  ASSERT_EQ(clSetKernelArg(kernel_, 0, sizeof(cl_mem), &img), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(kernel_, 1, sizeof(cl_mem), &out), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(kernel_, 2, sizeof(int), &width), CL_SUCCESS);
  size_t global[2] = {kW, kH};
  ASSERT_EQ(clEnqueueNDRangeKernel(queue_, kernel_, 2, nullptr, global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  std::vector<float> got = read(out, kW * kH * 4);
  for (size_t y = 0; y < kH; y++) {
    for (size_t x = 0; x < kW * 4; x++) ASSERT_EQ(got[y * kW * 4 + x], y * 100.0f + x) << x << "," << y;
  }

  // A later write to the buffer is what the image reads next.
  texels[0] = to_half(-7.0f);
  // Writes a single half, the first channel of pixel (0, 0). The kernel's arguments are not set
  // again, so the second launch reads through the same image object.
  ASSERT_EQ(clEnqueueWriteBuffer(queue_, buf, CL_TRUE, 0, 2, texels.data(), 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clEnqueueNDRangeKernel(queue_, kernel_, 2, nullptr, global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(read(out, 1)[0], -7.0f);
}

// A kernel may take the buffer under a half-float image as halves (vload_half4/vstore_half4),
// beside the image itself: both are the same bytes, and what one kernel stores through a buffer
// is what the next reads through the image over it.
TEST_F(Driver, BuffersUnderHalfImagesAreTheirTexelsAsHalves) {
  constexpr size_t kW = 8, kH = 4, kPitch = 128;  // rows padded past 8 * 8 bytes
  cl_mem src = buffer(kPitch * kH), dst = buffer(kPitch * kH);
  std::vector<uint16_t> texels(kPitch / 2 * kH);
  for (size_t y = 0; y < kH; y++) {
    // The padding halves stay zero, and the largest value, 331, is exact in a half.
    for (size_t x = 0; x < kW * 4; x++) texels[y * kPitch / 2 + x] = to_half(static_cast<float>(y * 100 + x));
  }
  ASSERT_EQ(clEnqueueWriteBuffer(queue_, src, CL_TRUE, 0, kPitch * kH, texels.data(), 0, nullptr, nullptr), CL_SUCCESS);
  cl_mem src_img = half_image_over(src, CL_MEM_OBJECT_IMAGE2D, kW, kH, kPitch);
  // The image over dst exists before anything is stored in dst, so reading the new texels through
  // it shows that it follows later writes to the buffer.
  cl_mem dst_img = half_image_over(dst, CL_MEM_OBJECT_IMAGE2D, kW, kH, kPitch);
  ASSERT_NE(src_img, nullptr);
  ASSERT_NE(dst_img, nullptr);
  cl_int err;
  cl_kernel negate = clCreateKernel(program_, "negate_halves", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  kernel_ = clCreateKernel(program_, "image_to_buffer", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_mem out = buffer(kW * kH * 16), direct = buffer(kW * kH * 16);
  // The kernels index a half pointer, so they get the pitch in halves: pixel (2, 1) starts at half
  // 1 * 64 + 4 * 2 = 72. The images were given the same pitch in bytes.
  int pitch = kPitch / 2, width = kW;
  ASSERT_EQ(clSetKernelArg(negate, 0, sizeof(cl_mem), &src_img), CL_SUCCESS);
  // The same bytes go in twice, as an image and as a buffer; the kernel compares the two views
  // texel by texel.
  ASSERT_EQ(clSetKernelArg(negate, 1, sizeof(cl_mem), &src), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(negate, 2, sizeof(cl_mem), &dst), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(negate, 3, sizeof(int), &pitch), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(kernel_, 0, sizeof(cl_mem), &dst_img), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(kernel_, 1, sizeof(cl_mem), &out), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(kernel_, 2, sizeof(int), &width), CL_SUCCESS);
  // Reads src as halves without any image, so a fault in the buffer path can be told from one in
  // the image path.
  cl_kernel halves = clCreateKernel(program_, "halves_to_buffer", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(halves, 0, sizeof(cl_mem), &src), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(halves, 1, sizeof(cl_mem), &direct), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(halves, 2, sizeof(int), &width), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(halves, 3, sizeof(int), &pitch), CL_SUCCESS);
  // In groups of 4 x 2, as the engine launches its convolutions.
  size_t global[2] = {kW, kH}, local[2] = {4, 2};
  ASSERT_EQ(clEnqueueNDRangeKernel(queue_, halves, 2, nullptr, global, local, 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clEnqueueNDRangeKernel(queue_, negate, 2, nullptr, global, local, 0, nullptr, nullptr), CL_SUCCESS);
  // Must come after negate, as it reads through dst_img what negate stored in dst. The in-order
  // queue ensures that without events.
  ASSERT_EQ(clEnqueueNDRangeKernel(queue_, kernel_, 2, nullptr, global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  std::vector<float> got = read(out, kW * kH * 4), plain = read(direct, kW * kH * 4);
  // Released before the checks, because a failing ASSERT would leave the test and skip the
  // release.
  clReleaseKernel(negate);
  clReleaseKernel(halves);
  for (size_t y = 0; y < kH; y++) {
    for (size_t x = 0; x < kW * 4; x++) {
      ASSERT_EQ(plain[y * kW * 4 + x], y * 100.0f + x) << x << "," << y;
      // Channel 0 of pixel (0, 0) comes back as -0, which compares equal to 0. A value of 0.5 here
      // means the image and the buffer disagreed inside negate_halves.
      ASSERT_EQ(got[y * kW * 4 + x], -(y * 100.0f + x)) << x << "," << y;
    }
  }
}

// The same sharing for a one-dimensional image: 64 pixels of 8 bytes over a 512-byte buffer, read
// without a sampler. The 256 channel values run from 0 to 255, so each position is told apart.
TEST_F(Driver, OneDimensionalImageBuffersReadTheBuffersBytes) {
  constexpr size_t kW = 64;
  cl_mem buf = buffer(kW * 8);
  std::vector<uint16_t> texels(kW * 4);
  for (size_t i = 0; i < texels.size(); i++) texels[i] = to_half(static_cast<float>(i));
  ASSERT_EQ(clEnqueueWriteBuffer(queue_, buf, CL_TRUE, 0, kW * 8, texels.data(), 0, nullptr, nullptr), CL_SUCCESS);
  cl_mem img = half_image_over(buf, CL_MEM_OBJECT_IMAGE1D_BUFFER, kW, 0, 0);
  ASSERT_NE(img, nullptr);
  // Not 0 to begin with, so the check below fails if the query leaves it unwritten.
  size_t height = 9;
  ASSERT_EQ(clGetImageInfo(img, CL_IMAGE_HEIGHT, sizeof(height), &height, nullptr), CL_SUCCESS);
  EXPECT_EQ(height, 0u);

  cl_mem out = buffer(kW * 16);
  cl_int err;
  kernel_ = clCreateKernel(program_, "image1d_to_buffer", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(kernel_, 0, sizeof(cl_mem), &img), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(kernel_, 1, sizeof(cl_mem), &out), CL_SUCCESS);
  size_t global = kW;
  ASSERT_EQ(clEnqueueNDRangeKernel(queue_, kernel_, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  std::vector<float> got = read(out, kW * 4);
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], static_cast<float>(i)) << i;
}

// The word at 0x50 of a memory object holds its flags; the host-access bits are enforced from
// there, so clearing CL_MEM_HOST_WRITE_ONLY (bit 7) there lets the host read the buffer back.
TEST_F(Driver, HostAccessFlagsLiveInTheObjectsFlagsWord) {
  float v[4] = {1, 2, 3, 4};
  // The contents are copied in at creation, so the buffer holds known values even though the host
  // may not read them yet.
  cl_mem m = buffer(sizeof(v), CL_MEM_READ_ONLY | CL_MEM_HOST_WRITE_ONLY | CL_MEM_COPY_HOST_PTR, v);
  float back[4] = {};
  EXPECT_EQ(clEnqueueReadBuffer(queue_, m, CL_TRUE, 0, sizeof(back), back, 0, nullptr, nullptr), CL_INVALID_OPERATION);
  cl_int err;
  // Mapping for reading is a host read as well and is refused for the same flag; a null pointer
  // comes back with the error.
  EXPECT_EQ(clEnqueueMapBuffer(queue_, m, CL_TRUE, CL_MAP_READ, 0, sizeof(back), 0, nullptr, nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_OPERATION);
  auto* word = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(m) + 0x50);
  EXPECT_EQ(*word & 0x80, 0x80u);
  *word &= ~0x80u;
  // The same call that failed above now succeeds and returns the original four floats, so the flag
  // word is consulted at each call and the refusals left the contents alone.
  ASSERT_EQ(clEnqueueReadBuffer(queue_, m, CL_TRUE, 0, sizeof(back), back, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(memcmp(back, v, sizeof(v)), 0);
  // The opposite flag: host reads are allowed here and a host write is what must fail.
  cl_mem ro = buffer(16, CL_MEM_HOST_READ_ONLY);
  EXPECT_EQ(clEnqueueWriteBuffer(queue_, ro, CL_TRUE, 0, 16, v, 0, nullptr, nullptr), CL_INVALID_OPERATION);
}

// Checks the answers a program relies on when it looks for the GPU: device type, platform, an
// extension name, kernel argument names and types, and the properties a context was made with.
TEST_F(Driver, PlatformAndDeviceAnswerAsTheGpu) {
  cl_device_type type = 0;
  ASSERT_EQ(clGetDeviceInfo(device_, CL_DEVICE_TYPE, sizeof(type), &type, nullptr), CL_SUCCESS);
  EXPECT_EQ(type, static_cast<cl_device_type>(CL_DEVICE_TYPE_GPU));
  cl_platform_id p = nullptr;
  ASSERT_EQ(clGetDeviceInfo(device_, CL_DEVICE_PLATFORM, sizeof(p), &p, nullptr), CL_SUCCESS);
  EXPECT_EQ(p, platform_);
  char ext[8192] = {};
  // One byte is held back from a zeroed array, so the text ends with a zero whatever length is
  // written.
  ASSERT_EQ(clGetDeviceInfo(device_, CL_DEVICE_EXTENSIONS, sizeof(ext) - 1, ext, nullptr), CL_SUCCESS);
  EXPECT_NE(std::string(ext).find("cl_qcom_ion_host_ptr"), std::string::npos);
  cl_device_id d;
  // The platform offers no CPU device, while asking for the default device must give the same
  // handle as asking for the GPU.
  EXPECT_EQ(clGetDeviceIDs(platform_, CL_DEVICE_TYPE_CPU, 1, &d, nullptr), CL_DEVICE_NOT_FOUND);
  EXPECT_EQ(clGetDeviceIDs(platform_, CL_DEVICE_TYPE_DEFAULT, 1, &d, nullptr), CL_SUCCESS);
  EXPECT_EQ(d, device_);
  // Built without options, the kernels still answer their argument names.
  cl_int err;
  kernel_ = clCreateKernel(program_, "axpb", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  char name[64] = {};
  ASSERT_EQ(clGetKernelArgInfo(kernel_, 3, CL_KERNEL_ARG_NAME, sizeof(name), name, nullptr), CL_SUCCESS);
  EXPECT_STREQ(name, "out");
  ASSERT_EQ(clGetKernelArgInfo(kernel_, 0, CL_KERNEL_ARG_TYPE_NAME, sizeof(name), name, nullptr), CL_SUCCESS);
  // The type name is the bare pointer type, without the address space or const that the kernel
  // source writes before it.
  EXPECT_STREQ(name, "float*");
  cl_kernel images = clCreateKernel(program_, "image_to_buffer", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  ASSERT_EQ(clGetKernelArgInfo(images, 0, CL_KERNEL_ARG_TYPE_NAME, sizeof(name), name, nullptr), CL_SUCCESS);
  EXPECT_STREQ(name, "image2d_t");
  clReleaseKernel(images);
  // A list of name and value pairs ended by 0. The context has to return it as given, so the
  // platform is found again in the second entry.
  cl_context_properties props[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform_), 0};
  cl_context c = clCreateContext(props, 1, &device_, nullptr, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_context_properties back[3] = {};
  ASSERT_EQ(clGetContextInfo(c, CL_CONTEXT_PROPERTIES, sizeof(back), back, nullptr), CL_SUCCESS);
  EXPECT_EQ(back[1], props[1]);
  clReleaseContext(c);
}

// Wrong use is an OpenCL error, never a crash, and leaves the queue usable.
TEST_F(Driver, BadUseGetsErrorCodes) {
  axpb(1.0f);
  cl_int err;
  int not_an_object = 0;
  // A non-null pointer to readable memory that was never an OpenCL object, so a null check alone
  // would not catch it.
  auto* bogus = reinterpret_cast<cl_mem>(&not_an_object);
  EXPECT_EQ(clSetKernelArg(kernel_, 0, sizeof(cl_mem), &bogus), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(clSetKernelArg(kernel_, 0, 4, &a_), CL_INVALID_ARG_SIZE);
  EXPECT_EQ(clSetKernelArg(kernel_, 9, sizeof(cl_mem), &a_), CL_INVALID_ARG_INDEX);
  // A live handle of the wrong kind: the call has to tell a queue from a kernel, not merely
  // whether the object exists.
  EXPECT_EQ(clSetKernelArg(reinterpret_cast<cl_kernel>(queue_), 0, sizeof(cl_mem), &a_), CL_INVALID_KERNEL);
  EXPECT_EQ(clReleaseMemObject(bogus), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(clFinish(reinterpret_cast<cl_command_queue>(a_)), CL_INVALID_COMMAND_QUEUE);
  // 48 does not divide 1024: 21 groups cover 1008 items and leave 16 over.
  size_t global = kN, local = 48, zero = 0;
  EXPECT_EQ(clEnqueueNDRangeKernel(queue_, kernel_, 1, nullptr, &global, &local, 0, nullptr, nullptr),
            CL_INVALID_WORK_GROUP_SIZE);
  // global holds a single size, so the dimension count has to be refused before sizes for four
  // dimensions are read.
  EXPECT_EQ(clEnqueueNDRangeKernel(queue_, kernel_, 4, nullptr, &global, nullptr, 0, nullptr, nullptr),
            CL_INVALID_WORK_DIMENSION);
  EXPECT_EQ(clEnqueueNDRangeKernel(queue_, kernel_, 1, nullptr, &zero, nullptr, 0, nullptr, nullptr),
            CL_INVALID_GLOBAL_WORK_SIZE);
  // A new kernel has no arguments set, unlike kernel_, whose arguments come from axpb().
  cl_kernel unset = clCreateKernel(program_, "axpb", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(clEnqueueNDRangeKernel(queue_, unset, 1, nullptr, &global, nullptr, 0, nullptr, nullptr),
            CL_INVALID_KERNEL_ARGS);
  clReleaseKernel(unset);
  EXPECT_EQ(clCreateKernel(program_, "no_such_kernel", &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_KERNEL_NAME);

  struct BufferCase {
    cl_mem_flags flags;
    size_t size;
    bool host;
    cl_int err;
  };
  float host[4];
  // Each case breaks one rule: size 0, two access modes at once, using and copying host memory
  // together, a host flag without a pointer, a pointer without a host flag, the extension flag
  // without CL_MEM_USE_HOST_PTR, and a flag bit that is not known.
  for (const BufferCase& c : {BufferCase{CL_MEM_READ_WRITE, 0, false, CL_INVALID_BUFFER_SIZE},
                              BufferCase{CL_MEM_READ_WRITE | CL_MEM_READ_ONLY, 16, false, CL_INVALID_VALUE},
                              BufferCase{CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR, 16, true, CL_INVALID_VALUE},
                              BufferCase{CL_MEM_USE_HOST_PTR, 16, false, CL_INVALID_HOST_PTR},
                              BufferCase{CL_MEM_READ_WRITE, 16, true, CL_INVALID_HOST_PTR},
                              BufferCase{CL_MEM_EXT_HOST_PTR_QCOM, 16, true, CL_INVALID_VALUE},
                              BufferCase{uint64_t{1} << 40, 16, false, CL_INVALID_VALUE}}) {
    EXPECT_EQ(clCreateBuffer(ctx_, c.flags, c.size, c.host ? host : nullptr, &err), nullptr) << c.flags;
    EXPECT_EQ(err, c.err) << std::hex << c.flags;
  }
  // The ION extension takes only ION allocations, and checks the descriptor.
  cl_mem_ion_host_ptr ion = {};
  ion.ext_host_ptr.allocation_type = 0x1234;
  ion.ion_hostptr = host;
  ion.ion_filedesc = -1;
  EXPECT_EQ(clCreateBuffer(ctx_, CL_MEM_USE_HOST_PTR | CL_MEM_EXT_HOST_PTR_QCOM, 16, &ion, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_VALUE);
  // With the allocation type now right, the descriptor of -1 is what the call has to object to.
  ion.ext_host_ptr.allocation_type = CL_MEM_ION_HOST_PTR_QCOM;
  EXPECT_EQ(clCreateBuffer(ctx_, CL_MEM_USE_HOST_PTR | CL_MEM_EXT_HOST_PTR_QCOM, 16, &ion, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_VALUE);

  cl_image_format format = {CL_RGBA, CL_HALF_FLOAT};
  cl_image_desc desc = {};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = kN;
  desc.image_height = 2;  // two rows of 8 KiB do not fit the 4 KiB buffer
  desc.buffer = a_;
  EXPECT_EQ(clCreateImage(ctx_, CL_MEM_READ_ONLY, &format, &desc, nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_IMAGE_SIZE);
  // The size is still too large as well, yet the error names the descriptor: the buffer handle has
  // to be checked before its size can be used.
  desc.buffer = bogus;
  EXPECT_EQ(clCreateImage(ctx_, CL_MEM_READ_ONLY, &format, &desc, nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_IMAGE_DESCRIPTOR);

  // Still working.
  ASSERT_EQ(launch(), CL_SUCCESS);
  // 10 * 1 + 1 = 11 shows that the refused clSetKernelArg calls left the arguments set by axpb()
  // in place.
  std::vector<float> out = read(out_, kN);
  EXPECT_EQ(out[10], 11.0f);
}

// First an event: once waited for, the launch's output can be read through a mapping. Then a
// sub-buffer over the second half of out_ takes the output of a shorter launch, and the first half
// must keep its old values.
TEST_F(Driver, EventsOfLaunchesAndSubBuffers) {
  axpb(2.0f);
  cl_event ev = nullptr;
  size_t global = kN;
  ASSERT_EQ(clEnqueueNDRangeKernel(queue_, kernel_, 1, nullptr, &global, nullptr, 0, nullptr, &ev), CL_SUCCESS);
  ASSERT_NE(ev, nullptr);
  // Waiting on the event also gets the launch submitted, so no flush or finish is needed before
  // it.
  ASSERT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
  cl_command_queue q = nullptr;
  ASSERT_EQ(clGetEventInfo(ev, CL_EVENT_COMMAND_QUEUE, sizeof(q), &q, nullptr), CL_SUCCESS);
  EXPECT_EQ(q, queue_);
  // The kernel has run once its event completed.
  float* p = static_cast<float*>(
      clEnqueueMapBuffer(queue_, out_, CL_TRUE, CL_MAP_READ, 0, kN * 4, 0, nullptr, nullptr, nullptr));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[5], 11.0f);
  // Unmapped before the next launch, because OpenCL leaves it undefined what happens when a kernel
  // writes to memory that is still mapped.
  clEnqueueUnmapMemObject(queue_, out_, p, 0, nullptr, nullptr);
  clReleaseEvent(ev);

  // A sub-buffer runs as a buffer of its own over the same memory.
  cl_buffer_region region = {kN * 2, kN * 2};
  cl_int err;
  cl_mem half = clCreateSubBuffer(out_, CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION, &region, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  mems_.push_back(half);
  cl_mem parent = nullptr;
  ASSERT_EQ(clGetMemObjectInfo(half, CL_MEM_ASSOCIATED_MEMOBJECT, sizeof(parent), &parent, nullptr), CL_SUCCESS);
  EXPECT_EQ(parent, out_);
  float k = 10.0f;
  ASSERT_EQ(clSetKernelArg(kernel_, 2, sizeof(k), &k), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(kernel_, 3, sizeof(cl_mem), &half), CL_SUCCESS);
  // Shortened to the 512 floats the sub-buffer holds. It starts at byte 2048, so item 3 writes
  // out_[515], while a and b are still read from their own beginnings.
  global = kN / 2;
  ASSERT_EQ(clEnqueueNDRangeKernel(queue_, kernel_, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  std::vector<float> out = read(out_, kN);
  EXPECT_EQ(out[0], 1.0f);            // the first half as before: a * 2 + 1
  EXPECT_EQ(out[kN / 2 + 3], 31.0f);  // the second: a[3] * 10 + 1
}

// Damaged copies of a real launch packet: each is refused whole with EINVAL (never run, never
// read past its end), and the device goes on running good ones.
TEST_F(Driver, DamagedPacketsAreRefused) {
  axpb(2.0f);
  size_t before = submissions();
  ASSERT_EQ(launch(), CL_SUCCESS);
  ASSERT_EQ(clFinish(queue_), CL_SUCCESS);
  Seen::Submission good = seen.submissions[before];
  // Packets are padded to multiples of 8 bytes; the damage cases below break that rule on purpose.
  ASSERT_EQ(good.commands.size() % 8, 0u);
  kgsl_gpuobj_alloc alloc = {};
  // More than the packet needs, so the submission with 4 trailing bytes still lies inside the
  // object and is refused for its content, not its address.
  alloc.size = 8192;
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPUOBJ_ALLOC, &alloc), 0);
  auto* gpu = static_cast<uint8_t*>(
      mmap(nullptr, alloc.mmapsize, PROT_READ | PROT_WRITE, MAP_SHARED, seen.fd, alloc.id * 4096ll));
  ASSERT_NE(gpu, MAP_FAILED);

  // Offsets in the packet: the run record, then one record per argument (a, b, k, out).
  constexpr size_t kArgs = sizeof(kgsl_emu_run_kernel);
  // Each argument record starts with a kind word and a length word, followed by its payload, which
  // makes 8 + 8 = 16 bytes for a buffer. The length word of k is therefore at kArgK + 4.
  constexpr size_t kArgK = kArgs + 2 * 16;  // a and b: record + 8-byte id payload each
  struct Damage {
    const char* what;
    size_t offset;
    uint32_t value;
  };
  // Each entry overwrites one 32-bit word. The sizes are 64 bits wide, so offset 4 in global_size
  // is the upper half of the first one: writing 1 there turns 1024 into 2^32 + 1024. Offset 8 is
  // the lower half of the second size, which a one-dimensional launch does not use.
  const Damage damages[] = {
      {"unknown kernel", offsetof(kgsl_emu_run_kernel, kernel), 9999},
      {"no dimensions", offsetof(kgsl_emu_run_kernel, work_dim), 0},
      {"four dimensions", offsetof(kgsl_emu_run_kernel, work_dim), 4},
      {"empty range", offsetof(kgsl_emu_run_kernel, global_size), 0},
      {"range past 32 bits", offsetof(kgsl_emu_run_kernel, global_size) + 4, 1},
      {"size in an unused dimension", offsetof(kgsl_emu_run_kernel, global_size) + 8, 5},
      {"group not dividing the range", offsetof(kgsl_emu_run_kernel, local_size), 48},
      {"group larger than the device's", offsetof(kgsl_emu_run_kernel, local_size), 1 << 20},
      {"argument count", offsetof(kgsl_emu_run_kernel, num_args), 3},
      {"reserved word", offsetof(kgsl_emu_run_kernel, reserved), 1},
      {"unknown argument kind", kArgs, 9},
      {"unknown memory object", kArgs + 8, 4242},
      {"float given as two bytes", kArgK + 4, 2},
      {"value larger than allowed", kArgK + 4, KGSL_EMU_MAX_ARG_SIZE + 8},
      {"packet length not a multiple of 8", offsetof(kgsl_emu_packet_header, length), 100},
      {"packet past the buffer", offsetof(kgsl_emu_packet_header, length), 4096},
      {"packet shorter than its arguments", offsetof(kgsl_emu_packet_header, length), kArgs + 8},
  };
  kgsl_command_object co = {0, reinterpret_cast<uint64_t>(gpu), good.commands.size(), 0, alloc.id};
  kgsl_gpu_command cmd = good.cmd;
  cmd.cmdlist = reinterpret_cast<uint64_t>(&co);
  for (const Damage& d : damages) {
    // Restores the intact packet each time, so exactly one word is wrong in every submission.
    memcpy(gpu, good.commands.data(), good.commands.size());
    memcpy(gpu + d.offset, &d.value, sizeof(d.value));
    errno = 0;
    EXPECT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPU_COMMAND, &cmd), -1) << d.what;
    EXPECT_EQ(errno, EINVAL) << d.what;
  }
  // Trailing bytes that are not a whole packet.
  memcpy(gpu, good.commands.data(), good.commands.size());
  // Four bytes cannot hold even a packet header, which has an opcode and a length.
  co.size = good.commands.size() + 4;
  EXPECT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPU_COMMAND, &cmd), -1);
  EXPECT_EQ(errno, EINVAL);

  // The intact copy still runs.
  co.size = good.commands.size();
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPU_COMMAND, &cmd), 0);
  kgsl_device_waittimestamp_ctxtid w = {cmd.context_id, cmd.timestamp, 10000};
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID, &w), 0);
  // The refused submissions used up no timestamps: the first accepted one directly follows the
  // driver's own launch.
  EXPECT_EQ(cmd.timestamp, good.cmd.timestamp + 1);
  munmap(gpu, alloc.mmapsize);

  // A kernel released by the program is gone from the device: its packets no longer run.
  clReleaseKernel(kernel_);
  // Cleared so that TearDown does not release the kernel a second time.
  kernel_ = nullptr;
  // The object was unmapped but not freed, so its id can be mapped again. The address may be a
  // different one, hence the update of gpuaddr below.
  gpu = static_cast<uint8_t*>(
      mmap(nullptr, alloc.mmapsize, PROT_READ | PROT_WRITE, MAP_SHARED, seen.fd, alloc.id * 4096ll));
  ASSERT_NE(gpu, MAP_FAILED);
  memcpy(gpu, good.commands.data(), good.commands.size());
  co.gpuaddr = reinterpret_cast<uint64_t>(gpu);
  errno = 0;
  EXPECT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPU_COMMAND, &cmd), -1);
  EXPECT_EQ(errno, EINVAL);
  munmap(gpu, alloc.mmapsize);
}

// A program made from the device binary of another keeps its kernels' argument names, and its
// kernels run through the device like any other.
TEST_F(Driver, ProgramsFromBinariesKeepArgumentNames) {
  // Two queries: the size first, then the bytes into a buffer of that size. CL_PROGRAM_BINARIES
  // takes an array with one pointer per device, so with one device the address of a single pointer
  // is passed.
  size_t size = 0;
  ASSERT_EQ(clGetProgramInfo(program_, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr), CL_SUCCESS);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> binary(size);
  unsigned char* bp = binary.data();
  ASSERT_EQ(clGetProgramInfo(program_, CL_PROGRAM_BINARIES, sizeof(bp), &bp, nullptr), CL_SUCCESS);
  cl_int err;
  const unsigned char* cbp = binary.data();
  cl_program from_binary = clCreateProgramWithBinary(ctx_, 1, &device_, &size, &cbp, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // A program made from a binary has to be built too before kernels can be created from it.
  ASSERT_EQ(clBuildProgram(from_binary, 1, &device_, nullptr, nullptr, nullptr), CL_SUCCESS);
  // The driver's binaries are data (the program's source and build options), and nothing else
  // is taken for one: no bytes of a binary ever reach PoCL as native code.
  const std::string text(binary.begin(), binary.end());
  EXPECT_EQ(text.substr(0, 8), "GZCLPRG1");
  EXPECT_NE(text.find("__kernel void axpb"), std::string::npos);
  // Three things that must be refused: an ELF header followed by zeros, a real binary missing its
  // last byte, and one whose leading tag ends in 2. The first literal is split because the E after
  // \x7f would be read as another hex digit; the count of 7 covers its bytes.
  for (std::string foreign : {std::string("\x7f"
                                          "ELF\x02\x01\x01",
                                          7) +
                                  std::string(200, '\0'),
                              text.substr(0, text.size() - 1), std::string("GZCLPRG2") + text.substr(8)}) {
    const unsigned char* fp = reinterpret_cast<const unsigned char*>(foreign.data());
    size_t flen = foreign.size();
    cl_int status = CL_SUCCESS;
    EXPECT_EQ(clCreateProgramWithBinary(ctx_, 1, &device_, &flen, &fp, &status, &err), nullptr);
    // The error is reported twice, for the whole call and for the one device in status.
    EXPECT_EQ(err, CL_INVALID_BINARY);
    EXPECT_EQ(status, CL_INVALID_BINARY);
  }
  clReleaseProgram(program_);
  // From here on axpb() and TearDown work with the program made from the binary. The first program
  // can go, as no kernel was made from it.
  program_ = from_binary;
  axpb(5.0f);
  char name[64] = {};
  ASSERT_EQ(clGetKernelArgInfo(kernel_, 0, CL_KERNEL_ARG_NAME, sizeof(name), name, nullptr), CL_SUCCESS);
  EXPECT_STREQ(name, "a");
  ASSERT_EQ(launch(), CL_SUCCESS);
  // 7 * 5 + 1 = 36.
  EXPECT_EQ(read(out_, kN)[7], 36.0f);
}

// Queues of several threads share the device: each thread's launches run in its own order, on
// its own buffers, while the others submit.
TEST_F(Driver, ThreadsWithQueuesOfTheirOwn) {
  constexpr int kThreads = 4, kRounds = 40;
  std::vector<std::thread> threads;
  // One counter per thread, written by that thread alone and read after the joins, so no lock is
  // needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      cl_int err;
      cl_command_queue q = clCreateCommandQueueWithProperties(ctx_, device_, nullptr, &err);
      // A kernel of its own for each thread: arguments are stored in the kernel object, so threads
      // sharing one would overwrite each other's between setting and launching.
      cl_kernel k = clCreateKernel(program_, "axpb", &err);
      cl_mem a = clCreateBuffer(ctx_, CL_MEM_READ_WRITE, kN * 4, nullptr, &err);
      cl_mem out = clCreateBuffer(ctx_, CL_MEM_READ_WRITE, kN * 4, nullptr, &err);
      std::vector<float> host(kN, static_cast<float>(t));
      clEnqueueWriteBuffer(q, a, CL_TRUE, 0, kN * 4, host.data(), 0, nullptr, nullptr);
      clSetKernelArg(k, 0, sizeof(cl_mem), &a);
      // The same buffer serves as both a and b, so the kernel computes a * f + a and each round
      // multiplies the values by f + 1.
      clSetKernelArg(k, 1, sizeof(cl_mem), &a);
      clSetKernelArg(k, 3, sizeof(cl_mem), &out);
      for (int r = 0; r < kRounds; r++) {
        // out = a * r + a, then a = out: each round depends on the one before.
        float f = static_cast<float>(r % 3);
        clSetKernelArg(k, 2, sizeof(f), &f);
        size_t global = kN;
        if (clEnqueueNDRangeKernel(q, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr) != CL_SUCCESS ||
            clEnqueueCopyBuffer(q, out, a, 0, 0, kN * 4, 0, nullptr, nullptr) != CL_SUCCESS) {
          failures[t]++;
        }
        // Flushing after rounds 0, 7, 14 and so on lets the threads hand over their work in
        // batches while the others do the same.
        if (r % 7 == 0) clFlush(q);
      }
      std::vector<float> got(kN);
      clEnqueueReadBuffer(q, a, CL_TRUE, 0, kN * 4, got.data(), 0, nullptr, nullptr);
      double want = t;
      // Three rounds multiply by 1, 2 and 3, so 40 rounds give t * 6^13. That is a power of two
      // times at most 3^14 = 4782969, which fits a float's 24-bit mantissa, so the comparison
      // below can be exact. Thread 0 stays at zero throughout.
      for (int r = 0; r < kRounds; r++) want = want * (r % 3) + want;
      for (size_t i = 0; i < kN; i++) failures[t] += got[i] != static_cast<float>(want);
      clReleaseMemObject(a);
      clReleaseMemObject(out);
      clReleaseKernel(k);
      clReleaseCommandQueue(q);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// The kernel `typed` with each of its arguments of the right kind: a buffer of kN floats, a
// 1 x 1 half-float image holding 2, a sampler, 64 floats of local memory, 3.
const cl_sampler_properties kSamplerProps[] = {CL_SAMPLER_NORMALIZED_COORDS,
                                               CL_FALSE,
                                               CL_SAMPLER_ADDRESSING_MODE,
                                               CL_ADDRESS_NONE,
                                               CL_SAMPLER_FILTER_MODE,
                                               CL_FILTER_NEAREST,
                                               0};

// Prepares the kernel typed with valid arguments, so that a test can spoil one at a time. Each
// item computes 2 from the image plus 3 from local memory, and the whole buffer reads 5 after a
// good launch.
class TypedArgs : public Driver {
 protected:
  void SetUp() override {
    Driver::SetUp();
    cl_int err;
    kernel_ = clCreateKernel(program_, "typed", &err);
    ASSERT_EQ(err, CL_SUCCESS);
    buf_ = buffer(kN * 4);
    // In a half, 0x4000 has the exponent field 16, which means 2^(16 - 15) = 2. The kernel uses
    // the first channel only.
    const uint16_t two[4] = {0x4000, 0x4000, 0x4000, 0x3C00};
    cl_image_format format = {CL_RGBA, CL_HALF_FLOAT};
    cl_image_desc desc = {};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = 1;
    desc.image_height = 1;
    img_ =
        clCreateImage(ctx_, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, &format, &desc, const_cast<uint16_t*>(two), &err);
    ASSERT_EQ(err, CL_SUCCESS);
    mems_.push_back(img_);
    sampler_ = clCreateSamplerWithProperties(ctx_, kSamplerProps, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    set_all();
  }
  void TearDown() override {
    // The sampler is not a memory object and so is not in mems_; it is released here before the
    // base class releases the context.
    if (sampler_) clReleaseSampler(sampler_);
    Driver::TearDown();
  }
  // Sets all five arguments, and is called again after a test has put something else in their
  // place. Local memory is given as a size with a null value: 64 floats, one for each item of the
  // group that launch() uses.
  void set_all() {
    float v = 3.0f;
    ASSERT_EQ(clSetKernelArg(kernel_, 0, sizeof(cl_mem), &buf_), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel_, 1, sizeof(cl_mem), &img_), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel_, 2, sizeof(cl_sampler), &sampler_), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel_, 3, 64 * sizeof(float), nullptr), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(kernel_, 4, sizeof(v), &v), CL_SUCCESS);
  }
  cl_mem buf_ = nullptr, img_ = nullptr;
  cl_sampler sampler_ = nullptr;
};

TEST_F(TypedArgs, MistypedArgumentsGetTheErrorsOpenClNames) {
  ASSERT_EQ(launch(), CL_SUCCESS);
  EXPECT_EQ(read(buf_, kN)[kN - 1], 5.0f) << "2 from the image and 3 through local memory";
  // The pointer handed to clSetKernelArg is valid here and the handle it points to is null, which
  // is a different case from passing no value at all.
  cl_sampler null_sampler = nullptr;
  cl_mem null_mem = nullptr;
  struct Case {
    const char* what;
    cl_uint index;
    size_t size;
    const void* value;
    cl_int expected;
  } cases[] = {
      {"a buffer for a sampler", 2, sizeof(cl_mem), &buf_, CL_INVALID_SAMPLER},
      {"an image for a sampler", 2, sizeof(cl_mem), &img_, CL_INVALID_SAMPLER},
      {"a null sampler", 2, sizeof(cl_sampler), &null_sampler, CL_INVALID_SAMPLER},
      {"no sampler value", 2, sizeof(cl_sampler), nullptr, CL_INVALID_SAMPLER},
      {"a buffer for an image", 1, sizeof(cl_mem), &buf_, CL_INVALID_MEM_OBJECT},
      {"a null image", 1, sizeof(cl_mem), &null_mem, CL_INVALID_MEM_OBJECT},
      {"a sampler for an image", 1, sizeof(cl_sampler), &sampler_, CL_INVALID_MEM_OBJECT},
      {"an image for a global float*", 0, sizeof(cl_mem), &img_, CL_INVALID_MEM_OBJECT},
      {"a sampler for a global float*", 0, sizeof(cl_sampler), &sampler_, CL_INVALID_MEM_OBJECT},
      {"a pointer of 4 bytes", 0, 4, &buf_, CL_INVALID_ARG_SIZE},
      {"16 MiB of local memory", 3, size_t{16} << 20, nullptr, CL_INVALID_ARG_SIZE},
      {"no local memory", 3, 0, nullptr, CL_INVALID_ARG_SIZE},
      {"a value for local memory", 3, 4, &buf_, CL_INVALID_ARG_VALUE},
      {"no value for a float", 4, sizeof(float), nullptr, CL_INVALID_ARG_VALUE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clSetKernelArg(kernel_, c.index, c.size, c.value), c.expected) << c.what;
  }
  // Nothing refused took the place of what was set before.
  ASSERT_EQ(launch(), CL_SUCCESS);
  EXPECT_EQ(read(buf_, kN)[0], 5.0f);

  // A sampler released before the launch: the launch is refused, nothing reads the freed object.
  cl_int err;
  cl_sampler gone = clCreateSamplerWithProperties(ctx_, kSamplerProps, &err);
  // Accepted, because the sampler is alive at this point; the launch has to check again whether it
  // still is.
  ASSERT_EQ(clSetKernelArg(kernel_, 2, sizeof(gone), &gone), CL_SUCCESS);
  ASSERT_EQ(clReleaseSampler(gone), CL_SUCCESS);
  EXPECT_EQ(launch(), CL_INVALID_KERNEL_ARGS);
  EXPECT_EQ(clReleaseSampler(gone), CL_INVALID_SAMPLER);
  EXPECT_EQ(clRetainSampler(reinterpret_cast<cl_sampler>(buf_)), CL_INVALID_SAMPLER);
  EXPECT_EQ(clSetKernelArg(kernel_, 2, sizeof(gone), &gone), CL_INVALID_SAMPLER);
  // Puts the live sampler back, so the kernel can be launched again after the refusal.
  set_all();
  ASSERT_EQ(launch(), CL_SUCCESS);
  ASSERT_EQ(clFinish(queue_), CL_SUCCESS);
}

// The same mistakes written into a submission's packet by hand: the device refuses each with
// EINVAL at submission, and nothing of it runs.
TEST_F(TypedArgs, MistypedArgumentRecordsAreRefusedBeforeAnythingRuns) {
  size_t before = submissions();
  ASSERT_EQ(launch(), CL_SUCCESS);
  ASSERT_EQ(clFinish(queue_), CL_SUCCESS);
  Seen::Submission good = seen.submissions[before];
  // The records: buf (object, 16 bytes), img (object, 16), s (object, 16), scratch (local, 8),
  // v (value, 16).
  constexpr size_t kBuf = sizeof(kgsl_emu_run_kernel), kImg = kBuf + 16, kSampler = kImg + 16, kLocal = kSampler + 16;
  // Local memory has no payload, just its 8-byte record with the size in the length word. If the
  // packet layout changes, this fails before the offsets below can hit the wrong words.
  ASSERT_EQ(good.commands.size(), kLocal + 8 + 16);
  // The object id follows the kind and length words, 8 bytes into the record.
  auto id_at = [&](size_t record) {
    uint32_t id;
    memcpy(&id, good.commands.data() + record + 8, sizeof(id));
    return id;
  };
  const uint32_t buf_id = id_at(kBuf), sampler_id = id_at(kSampler);
  // Several words may be changed together, because the first case has to alter both the kind and
  // the length of a record.
  struct Word {
    size_t offset;
    uint32_t value;
  };
  // Record lengths are kept consistent where the type is what should be refused: an 8-byte value
  // fills the same 16 bytes as an object record, so the records after it still line up.
  struct Damage {
    const char* what;
    std::vector<Word> words;
  } damages[] = {
      {"an 8-byte value for a pointer", {{kBuf, KGSL_EMU_ARG_VALUE}, {kBuf + 4, 8}}},
      {"a sampler object for a buffer", {{kBuf + 8, sampler_id}}},
      {"a buffer object for an image", {{kImg + 8, buf_id}}},
      {"a buffer object for a sampler", {{kSampler + 8, buf_id}}},
      {"object id 0 for a sampler", {{kSampler + 8, 0}}},
      {"object id 0 for an image", {{kImg + 8, 0}}},
      {"16 MiB of local memory", {{kLocal + 4, 16u << 20}}},
      {"local memory for a value", {{kLocal + 8, KGSL_EMU_ARG_LOCAL}}},
  };
  kgsl_gpuobj_alloc alloc = {};
  alloc.size = 4096;
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPUOBJ_ALLOC, &alloc), 0);
  auto* gpu = static_cast<uint8_t*>(
      mmap(nullptr, alloc.mmapsize, PROT_READ | PROT_WRITE, MAP_SHARED, seen.fd, alloc.id * 4096ll));
  ASSERT_NE(gpu, MAP_FAILED);
  kgsl_command_object co = {0, reinterpret_cast<uint64_t>(gpu), good.commands.size(), 0, alloc.id};
  kgsl_gpu_command cmd = good.cmd;
  cmd.cmdlist = reinterpret_cast<uint64_t>(&co);
  // The first field is the context to ask about, and the device fills in the others. The same
  // struct is used again for the second query.
  kgsl_emu_context_info info = {cmd.context_id, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_EMU_CONTEXT_INFO, &info), 0);
  const uint32_t issued = info.issued;
  std::vector<float> zeros(kN, 0.0f);
  // The launch above left 5 in the buffer. Cleared, it shows whether any damaged packet ran.
  write(buf_, zeros);
  for (const Damage& d : damages) {
    memcpy(gpu, good.commands.data(), good.commands.size());
    for (const Word& w : d.words) memcpy(gpu + w.offset, &w.value, sizeof(w.value));
    errno = 0;
    EXPECT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPU_COMMAND, &cmd), -1) << d.what;
    EXPECT_EQ(errno, EINVAL) << d.what;
  }
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_EMU_CONTEXT_INFO, &info), 0);
  EXPECT_EQ(info.issued, issued) << "no submission was accepted";
  EXPECT_EQ(read(buf_, kN), zeros) << "nothing ran";
  // The intact packet runs.
  memcpy(gpu, good.commands.data(), good.commands.size());
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPU_COMMAND, &cmd), 0);
  kgsl_device_waittimestamp_ctxtid w = {cmd.context_id, cmd.timestamp, 10000};
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID, &w), 0);
  EXPECT_EQ(read(buf_, kN)[3], 5.0f);
  munmap(gpu, alloc.mmapsize);
}

// The kgsl context of the queue's last submission, as the device reports it.
kgsl_emu_context_info last_context() {
  // Needs at least one submission on record, and the launch in question must already have been
  // submitted, so call it after clFinish or a read. The lock can stay held during the request
  // because the hook does not lock for it.
  std::lock_guard<std::mutex> lk(seen.mu);
  kgsl_emu_context_info info = {};
  info.context_id = seen.submissions.back().cmd.context_id;
  EXPECT_EQ(ioctl(seen.fd, IOCTL_KGSL_EMU_CONTEXT_INFO, &info), 0);
  return info;
}

// A kernel that writes far outside its buffer faults the GPU, not the process: its context is
// faulted (its finish, its waits and its next submissions fail), and a queue of its own (a new
// context) runs the next kernel.
TEST_F(Driver, AKernelWritingOutsideItsMemoryFaultsItsContextOnly) {
  cl_int err;
  cl_kernel scribble = clCreateKernel(program_, "scribble", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // Four floats: item 0 writes inside the buffer and item 1 already lands 64 MiB further on.
  cl_mem small = buffer(16);
  const cl_int stride = 1 << 24;  // 64 MiB apart: far beyond the 16 bytes, in nothing mapped
  ASSERT_EQ(clSetKernelArg(scribble, 0, sizeof(small), &small), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(scribble, 1, sizeof(stride), &stride), CL_SUCCESS);
  const size_t global = 1024;
  // Enqueueing succeeds because the fault happens only when the kernel runs; clFinish is where it
  // is reported.
  ASSERT_EQ(clEnqueueNDRangeKernel(queue_, scribble, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(clFinish(queue_), CL_OUT_OF_RESOURCES);
  kgsl_emu_context_info info = last_context();
  EXPECT_EQ(info.state, KGSL_EMU_CONTEXT_FAULTED);
  EXPECT_GE(info.faults, 1u);
  // Waits for a timestamp that was issued, so the EDEADLK comes from the state of the context and
  // not from a wrong timestamp.
  kgsl_device_waittimestamp_ctxtid w = {info.context_id, info.issued, 1000};
  errno = 0;
  EXPECT_EQ(ioctl(seen.fd, IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID, &w), -1);
  EXPECT_EQ(errno, EDEADLK);
  // Its later work fails too.
  ASSERT_EQ(clEnqueueNDRangeKernel(queue_, scribble, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_NE(clFinish(queue_), CL_SUCCESS);
  clReleaseKernel(scribble);

  // A new queue is a new context: it runs.
  clReleaseCommandQueue(queue_);
  // Replaces the member, so axpb(), launch() and read() all use the new queue from here on, and
  // TearDown releases it.
  queue_ = clCreateCommandQueueWithProperties(ctx_, device_, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  axpb(2.0f);
  ASSERT_EQ(launch(), CL_SUCCESS);
  EXPECT_EQ(read(out_, kN)[100], 201.0f);
  // The last submission is now the one from the new queue, so this looks at the new context, not
  // at the faulted one.
  EXPECT_EQ(last_context().state, 0u);
}

// A kernel that writes just past the end of its buffer (into the next page, where another
// buffer could lie) faults on the GPU's guard page: the other buffer keeps its contents.
TEST_F(Driver, AKernelWritingJustPastItsBufferFaultsOnAGuardPage) {
  cl_int err;
  cl_kernel scribble = clCreateKernel(program_, "scribble", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // Exactly a page, so the first byte past the buffer is the first byte of the next page, with no
  // slack at the end to absorb the write.
  cl_mem page = buffer(4096), neighbour = buffer(4096);
  const std::vector<float> sevens(1024, 7.0f);
  write(neighbour, sevens);
  // Item i writes float i, so items 0 to 1023 stay inside the page and item 1024 is the first to
  // leave it.
  const cl_int stride = 1;
  ASSERT_EQ(clSetKernelArg(scribble, 0, sizeof(page), &page), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(scribble, 1, sizeof(stride), &stride), CL_SUCCESS);
  const size_t global = 2048;  // the second half of the items is the next page
  ASSERT_EQ(clEnqueueNDRangeKernel(queue_, scribble, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(clFinish(queue_), CL_OUT_OF_RESOURCES);
  EXPECT_EQ(last_context().state, KGSL_EMU_CONTEXT_FAULTED);
  clReleaseKernel(scribble);
  clReleaseCommandQueue(queue_);
  // The old queue's context is faulted and its later work fails, so the neighbour is read back
  // through a new one.
  queue_ = clCreateCommandQueueWithProperties(ctx_, device_, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // scribble writes 1.0, so a single item reaching this buffer would show among the sevens.
  EXPECT_EQ(read(neighbour, 1024), sevens);
}

// With a watchdog of 1 s.
class Watchdog : public Driver {
 protected:
  void SetUp() override {
    // Read when the process first opens the device, in the driver's first call.
    setenv("KGSL_WATCHDOG_MS", "1000", 1);
    // Has to follow setenv, as this is where the driver's first call is made. The setting takes
    // effect only if no earlier test in the same process has opened the device.
    Driver::SetUp();
  }
};

// A kernel that never ends is ended by the watchdog: its context is faulted, and the GPU runs
// the next context's work.
TEST_F(Watchdog, AKernelThatNeverEndsIsEndedAndFaultsItsContext) {
  cl_int err;
  cl_kernel spin = clCreateKernel(program_, "spin", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_mem flag = buffer(sizeof(cl_int)), out = buffer(64 * sizeof(cl_int));
  ASSERT_EQ(clSetKernelArg(spin, 0, sizeof(flag), &flag), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(spin, 1, sizeof(out), &out), CL_SUCCESS);
  const size_t global = 64;
  // Once with the flag clear (the first launch compiles it), then set: it spins.
  for (cl_int f : {0, 1}) {
    ASSERT_EQ(clEnqueueWriteBuffer(queue_, flag, CL_TRUE, 0, sizeof(f), &f, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clEnqueueNDRangeKernel(queue_, spin, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clFinish(queue_), f ? CL_OUT_OF_RESOURCES : CL_SUCCESS) << "flag " << f;
  }
  EXPECT_EQ(last_context().state, KGSL_EMU_CONTEXT_FAULTED);
  clReleaseKernel(spin);
  clReleaseCommandQueue(queue_);
  // The faulted context stays with the old queue; a new one shows that the GPU itself is free for
  // other work again.
  queue_ = clCreateCommandQueueWithProperties(ctx_, device_, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  axpb(3.0f);
  ASSERT_EQ(launch(), CL_SUCCESS);
  EXPECT_EQ(read(out_, kN)[10], 31.0f);
}

// The opcodes of the packets in a submission's command buffers.
std::vector<uint32_t> opcodes(const Seen::Submission& s) {
  std::vector<uint32_t> ops;
  // Goes on only while a whole header is left, and moves by the packet's length, which includes
  // its header. A length of 0 would keep it on the same spot for ever, so it stops there.
  for (size_t pos = 0; pos + sizeof(kgsl_emu_packet_header) <= s.commands.size();) {
    kgsl_emu_packet_header h;
    memcpy(&h, s.commands.data() + pos, sizeof(h));
    ops.push_back(h.opcode);
    if (h.length == 0) break;
    pos += h.length;
  }
  return ops;
}

// Copies and fills between launches are GPU commands of the same submission, in order, and a
// copy of that submission replays them with the launches: a network-shaped sequence of launch,
// copy, launch, fill, launch, copy into an image and out of it again.
TEST_F(Driver, CopiesAndFillsAreGpuCommandsInOrderWithTheLaunches) {
  axpb(2.0f);  // out = a * 2 + b, a[i] = i, b[i] = 1
  cl_image_format format = {CL_RGBA, CL_FLOAT};
  cl_image_desc desc = {};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = kN / 16;  // kN floats as kN / 4 RGBA pixels, 4 rows
  desc.image_height = 4;
  cl_int err;
  cl_mem img = clCreateImage(ctx_, CL_MEM_READ_WRITE, &format, &desc, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  mems_.push_back(img);
  // The region is in pixels: 64 * 4 pixels of 16 bytes are 4096 bytes, the whole of out_.
  const size_t origin[3] = {0, 0, 0}, region[3] = {kN / 16, 4, 1};
  const float two = 2.0f;
  // Eight commands with no flush and no blocking call between them, so they can stay in one
  // submission. It is also order-sensitive: the fill must come after the second launch, which
  // still needs b = 1, and before the third, which needs b = 2.
  auto sequence = [&] {
    ASSERT_EQ(launch(), CL_SUCCESS);                                                                  // out = 2a + 1
    ASSERT_EQ(clEnqueueCopyBuffer(queue_, out_, a_, 0, 0, kN * 4, 0, nullptr, nullptr), CL_SUCCESS);  // a = out
    ASSERT_EQ(launch(), CL_SUCCESS);                                                                  // out = 2a + 1
    ASSERT_EQ(clEnqueueFillBuffer(queue_, b_, &two, sizeof(two), 0, kN * 4, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clEnqueueCopyBuffer(queue_, out_, a_, 0, 0, kN * 4, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(launch(), CL_SUCCESS);  // out = 2a + 2
    ASSERT_EQ(clEnqueueCopyBufferToImage(queue_, out_, img, 0, origin, region, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clEnqueueCopyImageToBuffer(queue_, img, a_, origin, region, 0, 0, nullptr, nullptr), CL_SUCCESS);
  };
  const size_t before = submissions();
  sequence();
  ASSERT_EQ(clFinish(queue_), CL_SUCCESS);
  // The three launches in a row. For a = 0 the steps are 1, 3 and 8; for a = 1023 they are 2047,
  // 4095 and 8192.
  auto expected = [](float a) { return ((a * 2 + 1) * 2 + 1) * 2 + 2; };
  std::vector<float> got = read(a_, kN);
  EXPECT_EQ(got[0], expected(0));
  EXPECT_EQ(got[kN - 1], expected(kN - 1));
  ASSERT_EQ(submissions(), before + 1) << "one submission for the whole sequence";
  // Copied out, because the replays below append to the same vector and may move its elements.
  Seen::Submission s = seen.submissions[before];
  // Buffer and image copies share one opcode, so the last two packets look like the first copy
  // here.
  EXPECT_EQ(opcodes(s),
            (std::vector<uint32_t>{KGSL_EMU_OP_RUN_KERNEL, KGSL_EMU_OP_COPY, KGSL_EMU_OP_RUN_KERNEL, KGSL_EMU_OP_FILL,
                                   KGSL_EMU_OP_COPY, KGSL_EMU_OP_RUN_KERNEL, KGSL_EMU_OP_COPY, KGSL_EMU_OP_COPY}));

  // The submission again, from a copy in a GPU object: the copies and the fill run again.
  std::vector<float> start(kN), ones(kN, 1.0f);
  for (size_t i = 0; i < kN; i++) start[i] = static_cast<float>(i);
  // The sequence overwrote both inputs, leaving its result in a_ and 2 in b_. Both are put back,
  // or the replay would compute something else.
  write(a_, start);
  write(b_, ones);
  kgsl_gpuobj_alloc alloc = {};
  alloc.size = s.commands.size();
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPUOBJ_ALLOC, &alloc), 0);
  auto* gpu = static_cast<uint8_t*>(
      mmap(nullptr, alloc.mmapsize, PROT_READ | PROT_WRITE, MAP_SHARED, seen.fd, alloc.id * 4096ll));
  ASSERT_NE(gpu, MAP_FAILED);
  memcpy(gpu, s.commands.data(), s.commands.size());
  kgsl_command_object co = {0, reinterpret_cast<uint64_t>(gpu), s.commands.size(), 0, alloc.id};
  kgsl_gpu_command cmd = s.cmd;
  cmd.cmdlist = reinterpret_cast<uint64_t>(&co);
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPU_COMMAND, &cmd), 0);
  kgsl_device_waittimestamp_ctxtid w = {cmd.context_id, cmd.timestamp, 10000};
  ASSERT_EQ(ioctl(seen.fd, IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID, &w), 0);
  EXPECT_EQ(read(a_, kN), got);

  // Damaged copies and fills are refused at submission.
  constexpr size_t kCopy = sizeof(kgsl_emu_run_kernel) + 4 * 16;  // after the first launch
  // The values are 64 bits wide because the origin and region fields are; object ids take 32, and
  // the loop below writes them separately.
  struct Damage {
    const char* what;
    size_t offset;
    uint64_t value;
  } damages[] = {
      {"copy past the source", kCopy + offsetof(kgsl_emu_copy, src_origin), 8},
      {"copy of no bytes", kCopy + offsetof(kgsl_emu_copy, region), 0},
      {"copy past the destination", kCopy + offsetof(kgsl_emu_copy, region), kN * 4 + 4},
      {"copy from an unknown object", kCopy + offsetof(kgsl_emu_copy, src), 4242},
      {"copy onto itself", kCopy + offsetof(kgsl_emu_copy, src), 0},  // src = dst, below
  };
  for (const Damage& d : damages) {
    memcpy(gpu, s.commands.data(), s.commands.size());
    uint64_t v = d.value;
    // The id of the destination is known only at run time, so it is read from the packet and
    // written over the source id.
    if (std::string(d.what) == "copy onto itself") {
      uint32_t dst;
      memcpy(&dst, gpu + kCopy + offsetof(kgsl_emu_copy, dst), 4);
      memcpy(gpu + d.offset, &dst, 4);
    } else if (d.offset == kCopy + offsetof(kgsl_emu_copy, src)) {
      // Writes 4 bytes only: 8 would also change the field after the id, and the packet would then
      // be wrong in two places.
      memcpy(gpu + d.offset, &v, 4);
    } else {
      memcpy(gpu + d.offset, &v, 8);
    }
    errno = 0;
    EXPECT_EQ(ioctl(seen.fd, IOCTL_KGSL_GPU_COMMAND, &cmd), -1) << d.what;
    EXPECT_EQ(errno, EINVAL) << d.what;
  }
  munmap(gpu, alloc.mmapsize);

  // Through the API, what OpenCL names.
  EXPECT_EQ(clEnqueueCopyBuffer(queue_, a_, b_, 8, 0, kN * 4, 0, nullptr, nullptr), CL_INVALID_VALUE);
  // Bytes 0 to 63 onto bytes 4 to 67 of the same buffer share 60 bytes.
  EXPECT_EQ(clEnqueueCopyBuffer(queue_, a_, a_, 0, 4, 64, 0, nullptr, nullptr), CL_MEM_COPY_OVERLAP);
  EXPECT_EQ(clEnqueueCopyBuffer(queue_, img, a_, 0, 0, 4, 0, nullptr, nullptr), CL_INVALID_MEM_OBJECT);
  // A pattern of 3 bytes is not a size OpenCL allows, though 12 is a multiple of it. In the next
  // call the pattern size is fine and the offset of 2 is not a multiple of 4.
  EXPECT_EQ(clEnqueueFillBuffer(queue_, a_, &two, 3, 0, 12, 0, nullptr, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clEnqueueFillBuffer(queue_, a_, &two, 4, 2, 8, 0, nullptr, nullptr), CL_INVALID_VALUE);
  // 65 pixels from a row that has 64.
  const size_t too_wide[3] = {kN / 16 + 1, 1, 1};
  EXPECT_EQ(clEnqueueCopyImageToBuffer(queue_, img, a_, origin, too_wide, 0, 0, nullptr, nullptr), CL_INVALID_VALUE);
}

}  // namespace
