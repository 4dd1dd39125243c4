// Finding the GPU and building the engine's kernels once per process.

#include "lower/gpu/device.h"

#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/clutil.h"

namespace zdl {
namespace internal {
namespace gpu {

namespace {

// F is deduced from the Device member that receives the address, so one cast serves all four
// signatures. RTLD_DEFAULT searches the libraries loaded in the process in their load order, so
// the first one that defines the name supplies the entry point. The reason is written only when
// the lookup fails.
template <typename F>
bool find_entry(const char* name, F* f, std::string* why) {
  *f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
  if (!*f) *why = std::string("the OpenCL entry point ") + name + " cannot be found";
  return *f != nullptr;
}

// Asks twice, first for the number of formats and then for the list, because the vector needs its
// size before it can be filled. A failed query counts as no support.
bool half_images(cl_context context) {
  cl_uint count = 0;
  if (clGetSupportedImageFormats(context, CL_MEM_READ_WRITE, CL_MEM_OBJECT_IMAGE2D, 0, nullptr, &count) != CL_SUCCESS)
    return false;
  std::vector<cl_image_format> formats(count);
  if (clGetSupportedImageFormats(context, CL_MEM_READ_WRITE, CL_MEM_OBJECT_IMAGE2D, count, formats.data(), nullptr) !=
      CL_SUCCESS)
    return false;
  for (const cl_image_format& f : formats)
    if (f.image_channel_order == CL_RGBA && f.image_channel_data_type == CL_HALF_FLOAT) return true;
  return false;
}

bool open_device(Device* d, std::string* why) {
  if (!find_entry("clSetKernelArg", &d->set_arg, why) || !find_entry("clEnqueueNDRangeKernel", &d->enqueue, why) ||
      !find_entry("clFinish", &d->finish, why) || !find_entry("clCreateProgramWithSource", &d->create_program, why))
    return false;
  cl_uint platforms = 0;
  if (clGetPlatformIDs(0, nullptr, &platforms) != CL_SUCCESS || platforms == 0)
    return *why = "there is no OpenCL platform", false;
  std::vector<cl_platform_id> ids(platforms);
  if (clGetPlatformIDs(platforms, ids.data(), nullptr) != CL_SUCCESS)
    return *why = "there is no OpenCL platform", false;
  // The first platform with a default device wins and later ones are not asked. The handle goes
  // back to null after a miss, so the test after the loop can tell that no platform had one.
  for (cl_platform_id p : ids) {
    if (clGetDeviceIDs(p, CL_DEVICE_TYPE_DEFAULT, 1, &d->device, nullptr) == CL_SUCCESS) break;
    d->device = nullptr;
  }
  if (!d->device) return *why = "there is no OpenCL device", false;
  cl_int err = CL_SUCCESS;
  d->context = clCreateContext(nullptr, 1, &d->device, nullptr, nullptr, &err);
  if (!d->context)
    return *why = std::string("the OpenCL context cannot be created (") + cl_get_error_string(err) + ")", false;
  if (!half_images(d->context)) return *why = "the device has no half-float RGBA images", false;
  d->queue = clCreateCommandQueueWithProperties(d->context, d->device, nullptr, &err);
  if (!d->queue)
    return *why = std::string("the OpenCL queue cannot be created (") + cl_get_error_string(err) + ")", false;
  cl_uint align = 0;
  // OpenCL reports this alignment in pixels while pitch_align is in bytes: four halves take 8
  // bytes, so 16 pixels become 128. When the query fails or gives 0, the default of 1 stays and
  // the floor of 64 below decides.
  if (clGetDeviceInfo(d->device, CL_DEVICE_IMAGE_PITCH_ALIGNMENT, sizeof(align), &align, nullptr) == CL_SUCCESS &&
      align > 0)
    d->pitch_align = align * 8;  // in pixels of four halves
  d->pitch_align = std::max<size_t>(d->pitch_align, 64);
  clGetDeviceInfo(d->device, CL_DEVICE_IMAGE2D_MAX_WIDTH, sizeof(size_t), &d->max_width, nullptr);
  clGetDeviceInfo(d->device, CL_DEVICE_IMAGE2D_MAX_HEIGHT, sizeof(size_t), &d->max_height, nullptr);
  clGetDeviceInfo(d->device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof(size_t), &d->max_group, nullptr);
  clGetDeviceInfo(d->device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof(d->max_items), d->max_items, nullptr);
  clGetDeviceInfo(d->device, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof(cl_uint), &d->compute_units, nullptr);
  const char* src = kKernelSource;
  d->program = d->create_program(d->context, 1, &src, nullptr, &err);
  if (!d->program) return *why = std::string("the kernels cannot be created (") + cl_get_error_string(err) + ")", false;
  // Argument names are part of what a recorder keys on; the platform's compiler keeps them
  // only when asked.
  err = clBuildProgram(d->program, 1, &d->device, "-cl-kernel-arg-info", nullptr, nullptr);
  if (err != CL_SUCCESS) {
    size_t size = 0;
    clGetProgramBuildInfo(d->program, d->device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
    std::string log(size, '\0');
    clGetProgramBuildInfo(d->program, d->device, CL_PROGRAM_BUILD_LOG, size, &log[0], nullptr);
    return *why = std::string("the kernels do not build (") + cl_get_error_string(err) + "): " + log, false;
  }
  return true;
}

// Also takes a device that open_device left half made: handles it did not reach are still null and
// are skipped. Resetting the struct drops the released handles, so a later attempt starts from the
// defaults.
void close_device(Device* d) {
  if (d->program) clReleaseProgram(d->program);
  if (d->queue) clReleaseCommandQueue(d->queue);
  if (d->context) clReleaseContext(d->context);
  *d = Device();
}

}  // namespace

// The lock is held through the whole of open_device, so threads that ask at the same time wait for
// one attempt instead of each making a context. After a success d is not written again, so callers
// may keep the pointer and read through it without the lock; they do not own it.
const Device* device(std::string* why) {
  static std::mutex lock;
  static Device d;
  static bool ready = false;
  std::lock_guard<std::mutex> hold(lock);
  if (!ready) {
    ready = open_device(&d, why);
    if (!ready) close_device(&d);
  }
  return ready ? &d : nullptr;
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
