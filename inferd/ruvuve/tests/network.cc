/*
 * Runs a small image network on an OpenCL queue and hands its result back as floats. Construction
 * compiles the kernels, creates the buffers and images and fills every layer with repeatable
 * weights, aborting on a failed step, so a finished object holds usable handles. A run uploads the
 * input, pads it into the first image, bounces it between two images through the convolutions and
 * unpacks the last one written into the output buffer. The output is read separately, after a run
 * has finished the queue.
 */
#include "inferd/ruvuve/tests/network.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace ruvuvetest {

namespace {

// Padding shifts the input by one pixel: input (0, 0) lands at image (1, 1), and the unpacking
// kernel reads (x + 1, y + 1) to undo that. Reads outside the image give zeros because the sampler
// clamps to the border colour. Each convolution takes 9 taps of 16 weights, four output channels
// by four input channels, so the centre tap starts at float 4 * 16 = 64. The kernel names and
// argument order here must match the constructor and run().
const char* kSource = R"(
__constant sampler_t smp = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST;

kernel void zero_pad_image_float(global const float* input, write_only image2d_t out, int width, int height) {
  const int x = get_global_id(0), y = get_global_id(1);
  float4 v = (float4)(0.0f);
  if (x > 0 && y > 0 && x <= width && y <= height) v = vload4((y - 1) * width + (x - 1), input);
  write_imagef(out, (int2)(x, y), v);
}

kernel void conv3x3(read_only image2d_t in, global const float* weights, global const float* biases,
                    write_only image2d_t out, float slope) {
  const int x = get_global_id(0), y = get_global_id(1);
  float4 acc = vload4(0, biases);
  for (int dy = -1; dy <= 1; dy++) {
    for (int dx = -1; dx <= 1; dx++) {
      const float4 p = read_imagef(in, smp, (int2)(x + dx, y + dy));
      global const float* w = weights + ((dy + 1) * 3 + (dx + 1)) * 16;
      acc += (float4)(dot(p, vload4(0, w)), dot(p, vload4(1, w)), dot(p, vload4(2, w)), dot(p, vload4(3, w)));
    }
  }
  write_imagef(out, (int2)(x, y), fmax(acc, acc * slope));
}

kernel void image2d_to_buffer_float(read_only image2d_t in, global float* output, int width, int height) {
  const int x = get_global_id(0), y = get_global_id(1);
  if (x < width && y < height) vstore4(read_imagef(in, smp, (int2)(x + 1, y + 1)), y * width + x, output);
}
)";

// Looks through the global symbol scope, so a hook exported by the executable is found ahead of
// the OpenCL library. F is not checked against the real signature; the caller must name the right
// pointer type.
template <typename F>
F lookup(const char* name) {
  F f = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
  if (f == nullptr) {
    fprintf(stderr, "network: %s cannot be found\n", name);
    abort();
  }
  return f;
}

// A deterministic pattern in [-1, 1).
float pattern(uint32_t* state) {
  *state = *state * 1664525u + 1013904223u;
  // The shift leaves 24 bits, which a float holds exactly: 0 gives -1, 1 << 23 gives 0, and the
  // largest value gives just under 1.
  return static_cast<float>(*state >> 8) / static_cast<float>(1 << 23) - 1.0f;
}

void need(cl_int err, const char* what) {
  if (err != CL_SUCCESS) {
    fprintf(stderr, "network: %s failed with %d\n", what, err);
    abort();
  }
}

}  // namespace

std::vector<float> network_input(size_t n, unsigned seed) {
  // XOR with a constant keeps different seeds apart, and a seed of 0 still starts from a nonzero
  // state.
  uint32_t state = 0x9E3779B9u ^ seed;
  std::vector<float> v(n);
  for (float& f : v) f = pattern(&state);
  return v;
}

Network::Network(cl_context ctx, cl_device_id device, cl_command_queue q, int width, int height, int layers)
    : ctx_(ctx),
      device_(device),
      q_(q),
      w_(width),
      h_(height),
      layers_(layers),
      set_arg_(lookup<SetArg>("clSetKernelArg")),
      enqueue_(lookup<Enqueue>("clEnqueueNDRangeKernel")),
      finish_(lookup<Finish>("clFinish")),
      create_program_(lookup<CreateProgram>("clCreateProgramWithSource")) {
  cl_int err;
  program_ = create_program_(ctx_, 1, &kSource, nullptr, &err);
  need(err, "program creation");
  // The option keeps argument names and types in the built program, so that clGetKernelArgInfo can
  // report them.
  need(clBuildProgram(program_, 1, &device_, "-cl-kernel-arg-info", nullptr, nullptr), "program build");
  pad_ = clCreateKernel(program_, "zero_pad_image_float", &err);
  need(err, "zero_pad_image_float");
  unpad_ = clCreateKernel(program_, "image2d_to_buffer_float", &err);
  need(err, "image2d_to_buffer_float");
  input_ = clCreateBuffer(ctx_, CL_MEM_READ_WRITE, input_floats() * sizeof(float), nullptr, &err);
  need(err, "input buffer");
  output_ = clCreateBuffer(ctx_, CL_MEM_READ_WRITE, output_floats() * sizeof(float), nullptr, &err);
  need(err, "output buffer");
  for (int i = 0; i < 2; i++) images_[i] = image(&image_buffers_[i]);
  // A fixed start makes the weights the same in every instance with the same number of layers, so
  // outputs of separate instances can be compared.
  uint32_t state = 12345;
  for (int l = 0; l < layers_; l++) {
    // 9 taps of 16 floats and one bias per output channel, the sizes conv3x3 indexes.
    // CL_MEM_COPY_HOST_PTR copies them at creation, so these vectors may go at the end of the
    // iteration.
    std::vector<float> w(9 * 16), b(4);
    for (float& f : w) f = pattern(&state) * 0.25f;
    for (float& f : b) f = pattern(&state) * 0.1f;
    weights_.push_back(
        clCreateBuffer(ctx_, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, w.size() * sizeof(float), w.data(), &err));
    need(err, "weights");
    biases_.push_back(
        clCreateBuffer(ctx_, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, b.size() * sizeof(float), b.data(), &err));
    need(err, "biases");
    convs_.push_back(clCreateKernel(program_, "conv3x3", &err));
    need(err, "conv3x3");
  }
}

// A half-float RGBA image over a buffer, with a border of one pixel around the input.
cl_mem Network::image(cl_mem* backing) {
  const size_t width = static_cast<size_t>(w_) + 2, height = static_cast<size_t>(h_) + 2;
  // A pixel is four half floats, 8 bytes, and rows are rounded up to 64 bytes. For an input 10
  // wide the image is 12 wide: 96 bytes become a pitch of 128.
  const size_t row_pitch = (width * 8 + 63) / 64 * 64;
  cl_int err;
  *backing = clCreateBuffer(ctx_, CL_MEM_READ_WRITE, row_pitch * height, nullptr, &err);
  need(err, "image buffer");
  const cl_image_format format = {CL_RGBA, CL_HALF_FLOAT};
  cl_image_desc desc = {};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = width;
  desc.image_height = height;
  desc.image_row_pitch = row_pitch;
  desc.buffer = *backing;
  cl_mem img = clCreateImage(ctx_, CL_MEM_READ_WRITE, &format, &desc, nullptr, &err);
  need(err, "image over a buffer");
  return img;
}

Network::~Network() {
  for (cl_mem m : weights_) clReleaseMemObject(m);
  for (cl_mem m : biases_) clReleaseMemObject(m);
  for (int i = 0; i < 2; i++) {
    // The image goes before the buffer that holds its pixels.
    clReleaseMemObject(images_[i]);
    clReleaseMemObject(image_buffers_[i]);
  }
  clReleaseMemObject(input_);
  clReleaseMemObject(output_);
  clReleaseKernel(pad_);
  for (cl_kernel k : convs_) clReleaseKernel(k);
  clReleaseKernel(unpad_);
  clReleaseProgram(program_);
}

// The input must hold at least input_floats() values, since that many are read from it whatever
// its length.
cl_int Network::run(const std::vector<float>& input) {
  cl_int err =
      clEnqueueWriteBuffer(q_, input_, CL_TRUE, 0, input_floats() * sizeof(float), input.data(), 0, nullptr, nullptr);
  if (err != CL_SUCCESS) return err;
  const size_t padded[2] = {static_cast<size_t>(w_) + 2, static_cast<size_t>(h_) + 2};
  const size_t plain[2] = {static_cast<size_t>(w_), static_cast<size_t>(h_)};
  // Global sizes must be multiples of the local size, so width and height have to be even; the
  // border adds 2 and keeps them so.
  const size_t local[2] = {2, 2};
  set_arg_(pad_, 0, sizeof(cl_mem), &input_);
  set_arg_(pad_, 1, sizeof(cl_mem), &images_[0]);
  set_arg_(pad_, 2, sizeof(int), &w_);
  set_arg_(pad_, 3, sizeof(int), &h_);
  if ((err = enqueue_(q_, pad_, 2, nullptr, padded, local, 0, nullptr, nullptr)) != CL_SUCCESS) return err;
  const float slope = 0.125f;
  for (int l = 0; l < layers_; l++) {
    cl_kernel conv = convs_[l];
    // Layers alternate between the two images, so none reads the image it writes. With three
    // layers the path is 0 to 1, 1 to 0, 0 to 1.
    set_arg_(conv, 0, sizeof(cl_mem), &images_[l % 2]);
    set_arg_(conv, 1, sizeof(cl_mem), &weights_[l]);
    set_arg_(conv, 2, sizeof(cl_mem), &biases_[l]);
    set_arg_(conv, 3, sizeof(cl_mem), &images_[(l + 1) % 2]);
    set_arg_(conv, 4, sizeof(float), &slope);
    if ((err = enqueue_(q_, conv, 2, nullptr, padded, local, 0, nullptr, nullptr)) != CL_SUCCESS) return err;
  }
  // The last image written has the parity of the layer count: 3 % 2 = 1. With no layers this is
  // image 0, straight from the padding.
  set_arg_(unpad_, 0, sizeof(cl_mem), &images_[layers_ % 2]);
  set_arg_(unpad_, 1, sizeof(cl_mem), &output_);
  set_arg_(unpad_, 2, sizeof(int), &w_);
  set_arg_(unpad_, 3, sizeof(int), &h_);
  if ((err = enqueue_(q_, unpad_, 2, nullptr, plain, local, 0, nullptr, nullptr)) != CL_SUCCESS) return err;
  return finish_(q_);
}

std::vector<float> Network::output() {
  std::vector<float> v(output_floats());
  // The read blocks, so the vector is filled before it is returned; a failed read aborts instead
  // of returning an error as run() does.
  need(clEnqueueReadBuffer(q_, output_, CL_TRUE, 0, v.size() * sizeof(float), v.data(), 0, nullptr, nullptr),
       "output read");
  return v;
}

}  // namespace ruvuvetest
