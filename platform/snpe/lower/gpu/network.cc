// Running a network of the GPU engine.

#include "lower/gpu/network.h"

#include <algorithm>
#include <cstring>

#include "common/clutil.h"
#include "error.h"

namespace zdl {
namespace internal {
namespace gpu {

// Builds a list of kernel launches over images and buffers, then replays it on the device's queue
// for each run. The add_ methods create the OpenCL objects and record them, and the destructor
// releases what was recorded, so callers hold handles and ids without owning them. Launches run in
// the order they were added, so a kernel that makes a value must be added before one that reads
// it. Arguments are stored as raw bytes by the helpers at the end, and execute binds the user
// buffers, writes the inputs, sets those bytes, enqueues, finishes, and reads the outputs.
GpuNetwork::~GpuNetwork() {
  for (Launch& l : launches_) clReleaseKernel(l.kernel);
  // An image whose creation failed stays in the list with a null handle beside a live buffer, so
  // the two are tested separately.
  for (Image& i : images_) {
    if (i.image) clReleaseMemObject(i.image);
    if (i.buffer) clReleaseMemObject(i.buffer);
  }
  for (cl_mem m : buffers_) clReleaseMemObject(m);
}

int GpuNetwork::add_image(const ImageDims& dims) {
  const size_t width = static_cast<size_t>(dims.width()), height = static_cast<size_t>(dims.height());
  // Width grows with channels as well as with w: 64 channels at w = 512 give 16 slices and 8192
  // texels, which is the number compared with the device's limit.
  if (width > device_->max_width || height > device_->max_height) {
    fail("build network", "a tensor of " + std::to_string(dims.n) + " x " + std::to_string(dims.c) + " x " +
                              std::to_string(dims.h) + " x " + std::to_string(dims.w) + " needs an image of " +
                              std::to_string(width) + " x " + std::to_string(height) + " texels, the device offers " +
                              std::to_string(device_->max_width) + " x " + std::to_string(device_->max_height));
    return -1;
  }
  // A texel is four halves, 8 bytes, and the row is rounded up to a multiple of pitch_align. With
  // width 10 and an alignment of 64, 80 bytes become 128, so row_texels reports 16. Kernels that
  // address the buffer directly must step by that figure and not by the width.
  const size_t pitch = (width * 8 + device_->pitch_align - 1) / device_->pitch_align * device_->pitch_align;
  Image img;
  img.dims = dims;
  img.pitch = pitch;
  cl_int err = CL_SUCCESS;
  img.buffer = clCreateBuffer(device_->context, CL_MEM_READ_WRITE, pitch * height, nullptr, &err);
  if (!img.buffer)
    return fail("build network", std::string("no GPU memory for a tensor: ") + cl_get_error_string(err)), -1;
  const cl_image_format format = {CL_RGBA, CL_HALF_FLOAT};
  cl_image_desc desc = {};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = width;
  desc.image_height = height;
  // The image must use the same pitch as the buffer was sized with, because some kernels reach the
  // same texels through the buffer and others through the image.
  desc.image_row_pitch = pitch;
  desc.buffer = img.buffer;
  img.image = clCreateImage(device_->context, CL_MEM_READ_WRITE, &format, &desc, nullptr, &err);
  images_.push_back(img);  // released with the network either way
  if (!img.image) return fail("build network", std::string("no image for a tensor: ") + cl_get_error_string(err)), -1;
  return static_cast<int>(images_.size()) - 1;
}

cl_mem GpuNetwork::add_constant(const std::vector<float>& data) {
  cl_int err = CL_SUCCESS;
  // The contents are copied during this call, so `data` may go away afterwards. The const_cast
  // only satisfies the C signature. Empty `data` asks for zero bytes, which OpenCL refuses, and so
  // ends in the failure below.
  cl_mem m = clCreateBuffer(device_->context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, data.size() * sizeof(float),
                            const_cast<float*>(data.data()), &err);
  if (!m)
    return fail("build network", std::string("no GPU memory for a constant: ") + cl_get_error_string(err)), nullptr;
  buffers_.push_back(m);
  return m;
}

cl_mem GpuNetwork::add_float_buffer(size_t bytes) {
  cl_int err = CL_SUCCESS;
  cl_mem m = clCreateBuffer(device_->context, CL_MEM_READ_WRITE, bytes, nullptr, &err);
  if (!m) return fail("build network", std::string("no GPU memory for a tensor: ") + cl_get_error_string(err)), nullptr;
  buffers_.push_back(m);
  return m;
}

bool GpuNetwork::add_launch(const char* kernel, std::vector<size_t> global, std::vector<Arg> args, PlanStep what,
                            std::vector<size_t> local) {
  cl_int err = CL_SUCCESS;
  Launch l;
  l.kernel = clCreateKernel(device_->program, kernel, &err);
  if (!l.kernel) return fail("build network", std::string("no kernel ") + kernel + ": " + cl_get_error_string(err));
  l.dims = static_cast<cl_uint>(global.size());
  for (size_t i = 0; i < global.size(); ++i) l.global[i] = global[i];
  // Without a requested shape, l.local keeps its zeros, which execute turns into a null pointer so
  // that the runtime chooses.
  if (!local.empty()) {
    size_t limit = device_->max_group;
    // The kernel's own limit can be lower than the device's. If the query fails or answers 0, the
    // device's limit stands alone.
    size_t kernel_limit = 0;
    if (clGetKernelWorkGroupInfo(l.kernel, device_->device, CL_KERNEL_WORK_GROUP_SIZE, sizeof(kernel_limit),
                                 &kernel_limit, nullptr) == CL_SUCCESS &&
        kernel_limit > 0)
      limit = std::min(limit, kernel_limit);
    // Each size at most the item limit and the work there is; the last dimensions give way first
    // when the group is too large.
    size_t items = 1;
    for (size_t i = 0; i < global.size(); ++i) {
      const size_t want = i < local.size() ? local[i] : 1;
      l.local[i] = std::max<size_t>(1, std::min({want, device_->max_items[i], global[i]}));
      items *= l.local[i];
    }
    // Sizes are halved, rounding up, until the product fits. A shape of 16 x 8 under a limit of 64
    // starts at 128 items; the second size drops to 4, the product is 64, and the 16 along the row
    // survives.
    for (size_t i = global.size(); i-- > 0 && items > limit;) {
      while (l.local[i] > 1 && items > limit) {
        items = items / l.local[i] * ((l.local[i] + 1) / 2);
        l.local[i] = (l.local[i] + 1) / 2;
      }
    }
    // The global size has to be a multiple of the group size: 100 items in groups of 16 become
    // 112, and the kernel has to skip the last 12.
    for (size_t i = 0; i < global.size(); ++i) l.global[i] = (global[i] + l.local[i] - 1) / l.local[i] * l.local[i];
  }
  l.args = std::move(args);
  launches_.push_back(std::move(l));
  what.kernel = kernel;
  // Each launch adds one plan step. A kernel that could not be created returned earlier, so
  // neither list has an entry for it.
  add_step(Step(), std::move(what));
  return true;
}

namespace {

// A group size along a dimension of `size` items, about `want`: a divisor of `size` when one is
// at least half of `want` (no items padded on), else `want` itself.
size_t group_size(size_t size, size_t want) {
  want = std::max<size_t>(1, std::min(size, want));
  // Counts down from `want` to half of it. For size 100 and want 16 it tries 16, 15 and so on, and
  // returns 10, the first divisor. A want of 1 ends at once, since 1 divides everything.
  for (size_t d = want; d * 2 >= want; --d)
    if (size % d == 0) return d;
  return want;
}

}  // namespace

std::vector<size_t> GpuNetwork::row_groups(const std::vector<size_t>& global) const {
  // Up to sixteen items along the row (the engine's kernels compute four pixels each), then rows
  // until there are about two groups for each compute unit: fewer groups leave units idle,
  // smaller ones pay the runtime's cost per group and share less of the input between neighbours.
  constexpr size_t kRowItems = 16, kGroupsPerUnit = 2;
  std::vector<size_t> local(global.size(), 1);
  local[0] = group_size(global[0], kRowItems);
  if (global.size() > 1) {
    size_t items = 1;
    for (size_t g : global) items *= g;
    // For a global of 64 x 60 on 4 units, the row size is 16 and the target is 8 groups, so 3840 /
    // 16 / 8 = 30 rows make a group. That cuts the work into 4 x 2 = 8 groups. When there is too
    // little work the quotient is 0, and group_size raises it to 1.
    const size_t groups = kGroupsPerUnit * std::max<cl_uint>(device_->compute_units, 1);
    local[1] = group_size(global[1], items / local[0] / groups);
  }
  return local;
}

bool GpuNetwork::execute(const DlSystem::UserBufferMap& input, const DlSystem::UserBufferMap& output) {
  if (!bind_all(input, output)) return false;
  const Device& d = *device_;
  const std::string what = "execute network";
  // The writes block, so the user's memory has been read by the time each call returns.
  for (const Edge& e : inputs_) {
    const cl_int err = clEnqueueWriteBuffer(d.queue, e.buffer, CL_TRUE, 0, e.bytes, ext(static_cast<int>(e.port)), 0,
                                            nullptr, nullptr);
    if (err != CL_SUCCESS) return fail(what, std::string("an input cannot be written: ") + cl_get_error_string(err));
  }
  for (const Launch& l : launches_) {
    for (size_t i = 0; i < l.args.size(); ++i) {
      const cl_int err = d.set_arg(l.kernel, static_cast<cl_uint>(i), l.args[i].size, l.args[i].bytes.data());
      if (err != CL_SUCCESS)
        return fail(what, std::string("a kernel argument is refused: ") + cl_get_error_string(err));
    }
    // A first local size of 0 means no shape was requested; add_launch stores at least 1
    // otherwise.
    const cl_int err =
        d.enqueue(d.queue, l.kernel, l.dims, nullptr, l.global, l.local[0] ? l.local : nullptr, 0, nullptr, nullptr);
    if (err != CL_SUCCESS) return fail(what, std::string("a kernel launch is refused: ") + cl_get_error_string(err));
  }
  cl_int err = d.finish(d.queue);
  if (err != CL_SUCCESS) return fail(what, std::string("the GPU run failed: ") + cl_get_error_string(err));
  for (const Edge& e : outputs_) {
    // External buffers are numbered with the inputs first, so with 2 inputs, output 0 is external
    // buffer 2.
    err = clEnqueueReadBuffer(d.queue, e.buffer, CL_TRUE, 0, e.bytes, ext(static_cast<int>(input_count() + e.port)), 0,
                              nullptr, nullptr);
    if (err != CL_SUCCESS) return fail(what, std::string("an output cannot be read: ") + cl_get_error_string(err));
  }
  return true;
}

Arg mem_arg(cl_mem m) {
  Arg a;
  a.size = sizeof(cl_mem);
  memcpy(a.bytes.data(), &m, sizeof m);
  return a;
}

Arg int_arg(int64_t v) {
  Arg a;
  // Kernels take 32-bit integers, so the value must fit in one; larger sizes would be cut here.
  const cl_int i = static_cast<cl_int>(v);
  a.size = sizeof i;
  memcpy(a.bytes.data(), &i, sizeof i);
  return a;
}

Arg float_arg(float v) {
  Arg a;
  a.size = sizeof v;
  memcpy(a.bytes.data(), &v, sizeof v);
  return a;
}

Arg int4_arg(const ImageDims& d) {
  Arg a;
  // Four 32-bit integers fill the 16 bytes of an Arg exactly. The order n, c, h, w is what the
  // kernel sees as components 0 to 3, and callers also use it to pass four unrelated numbers.
  const cl_int v[4] = {static_cast<cl_int>(d.n), static_cast<cl_int>(d.c), static_cast<cl_int>(d.h),
                       static_cast<cl_int>(d.w)};
  a.size = sizeof v;
  memcpy(a.bytes.data(), v, sizeof v);
  return a;
}

Arg buffer_arg(const GpuNetwork& net, int id) {
  return mem_arg(net.image_buffer(id));
}

Arg pitch_arg(const GpuNetwork& net, int id) {
  return int_arg(net.row_texels(id));
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
