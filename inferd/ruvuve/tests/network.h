#pragma once

// A small network in hand-written OpenCL, shaped like the ones the recorder serves: the input
// buffer goes into a half-float RGBA image (zero padded) through "zero_pad_image_float" with its
// argument "input"; a chain of 3 x 3 convolutions between images over buffers, each with arguments
// "weights" and "biases"; and "image2d_to_buffer_float" writes the result to the buffer "output".
// Like the neural-network runtime of the device, it reaches clSetKernelArg,
// clEnqueueNDRangeKernel, clFinish and clCreateProgramWithSource through dlsym by name, so that
// a recorder in the process captures it.

#include <CL/cl.h>

#include <cstddef>
#include <vector>

namespace ruvuvetest {

class Network {
 public:
  // An input of width x height RGBA float pixels, `layers` convolutions. Weights are seeded.
  Network(cl_context ctx, cl_device_id device, cl_command_queue q, int width, int height, int layers);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Writes `input` (input_floats() values), launches every kernel and finishes the queue, all
  // through the looked-up entry points. CL_SUCCESS or the first failure.
  cl_int run(const std::vector<float>& input);
  // Reads the output buffer (output_floats() values).
  std::vector<float> output();

  size_t input_floats() const { return static_cast<size_t>(w_) * h_ * 4; }
  size_t output_floats() const { return input_floats(); }
  int kernels_per_run() const { return layers_ + 2; }

 private:
  cl_mem image(cl_mem* backing);

  cl_context ctx_;
  cl_device_id device_;
  cl_command_queue q_;
  int w_, h_, layers_;
  cl_program program_ = nullptr;
  // One kernel object per launch, as a network runtime keeps them: a captured launch runs with
  // its kernel object's arguments as they are when the queue is flushed.
  cl_kernel pad_ = nullptr, unpad_ = nullptr;
  std::vector<cl_kernel> convs_;
  cl_mem input_ = nullptr, output_ = nullptr;
  cl_mem images_[2] = {nullptr, nullptr}, image_buffers_[2] = {nullptr, nullptr};
  std::vector<cl_mem> weights_, biases_;

  using SetArg = cl_int (*)(cl_kernel, cl_uint, size_t, const void*);
  using Enqueue = cl_int (*)(cl_command_queue, cl_kernel, cl_uint, const size_t*, const size_t*, const size_t*, cl_uint,
                             const cl_event*, cl_event*);
  using Finish = cl_int (*)(cl_command_queue);
  using CreateProgram = cl_program (*)(cl_context, cl_uint, const char**, const size_t*, cl_int*);
  SetArg set_arg_;
  Enqueue enqueue_;
  Finish finish_;
  CreateProgram create_program_;
};

// Input values of a run: a seeded pattern, different for each `seed`.
std::vector<float> network_input(size_t n, unsigned seed);

}  // namespace ruvuvetest
