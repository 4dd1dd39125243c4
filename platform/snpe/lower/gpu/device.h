#pragma once

// The GPU the engine runs on: one OpenCL device, context, in-order queue and built kernel
// program for the whole process, made on first use.
//
// Four entry points are looked up by name at run time (dlsym), as the device's SDK does, so that
// a command recorder in the process sees every program creation, argument and launch of the
// engine and the finish that ends a run; everything else is called directly.

#include <CL/cl.h>

#include <cstddef>
#include <string>

namespace zdl {
namespace internal {
namespace gpu {

struct Device {
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  size_t pitch_align = 1;  // bytes a row of an image over a buffer is aligned to
  size_t max_width = 0, max_height = 0;
  // Work-group limits: items per group, per dimension, and the compute units groups spread over.
  size_t max_group = 1, max_items[3] = {1, 1, 1};
  cl_uint compute_units = 1;

  cl_int (*set_arg)(cl_kernel, cl_uint, size_t, const void*) = nullptr;
  cl_int (*enqueue)(cl_command_queue, cl_kernel, cl_uint, const size_t*, const size_t*, const size_t*, cl_uint,
                    const cl_event*, cl_event*) = nullptr;
  cl_int (*finish)(cl_command_queue) = nullptr;
  cl_program (*create_program)(cl_context, cl_uint, const char**, const size_t*, cl_int*) = nullptr;
};

// The process's GPU, or null with `why` when there is none that the engine can use (no OpenCL
// platform or device, no half-float images, the kernels do not build). Asked again after a
// failure, it tries again.
const Device* device(std::string* why);

// The kernels' source text (kernels.cl).
extern const char* const kKernelSource;

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
