#pragma once

#include <CL/cl.h>

#include <cstddef>
#include <memory>

#include "common/mat.h"
#include "inferd/transforms/loadyuv.h"
#include "inferd/transforms/transform.h"

// Small single-precision helpers shared by model code. Nothing is clamped: large inputs overflow the
// way expf does.

// output[i] = exp(input[i] - max) / sum, the maximum being the first largest input. Writes nothing
// when len is 0. `input` and `output` may be the same array.
void softmax(const float* input, float* output, size_t len);

// 1 / (1 + exp(-x)).
float sigmoid(float input);

// log(1 + exp(x)): near 0 for very negative x, infinity once exp(x) overflows.
float softplus(float input);

// The projection `in` (output pixel -> input pixel, homogeneous) for planes scaled by `s` in
// both directions: matmul3(Tin, matmul3(in, Tout)) with Tout = [[1/s, 0, 0.5], [0, 1/s, 0.5],
// [0, 0, 1]] and Tin = [[s, 0, -0.5 s], [0, s, -0.5 s], [0, 0, 1]]. With s = 0.5 it is the chroma
// form of a luma projection: a chroma pixel goes to the centre of its luma pixels, through `in`,
// and back to chroma coordinates.
mat3 transform_scale_buffer(const mat3& in, float s);

// A camera frame, held in an OpenCL buffer, prepared on the GPU as a network input: warped with a
// projection into a 512 x 256 YUV 4:2:0 image, then converted into MODEL_FRAME_SIZE floats (see
// loadyuv.h for their order). The two most recent prepared frames are kept side by side, the
// previous one first. Owns its queue, buffers, kernels and host array; needs the kernel files
// under transforms/ of the working directory, or their installed copies (missing or broken files
// end the process). Used from
// one thread; the device and context must outlive it.
class ModelFrame {
 public:
  static constexpr int MODEL_WIDTH = 512;
  static constexpr int MODEL_HEIGHT = 256;
  static constexpr int MODEL_FRAME_SIZE = MODEL_WIDTH * MODEL_HEIGHT * 3 / 2;  // floats per prepared frame
  static constexpr int buf_size = MODEL_FRAME_SIZE * 2;

  ModelFrame(cl_device_id device_id, cl_context context);
  ~ModelFrame();
  ModelFrame(const ModelFrame&) = delete;
  ModelFrame& operator=(const ModelFrame&) = delete;

  // Prepares the tightly packed I420 frame `yuv_cl` (frame_width x frame_height), `projection`
  // mapping model pixels to frame pixels, and waits for it.
  // Without `output` (null): returns the host array of buf_size floats, the previous prepared
  // frame followed by this one (zeros before the first), valid until the next call.
  // With `output`: *output must hold buf_size floats; its second frame moves to the front and
  // this one follows, all on the GPU; nothing is read back and the result is null.
  float* prepare(cl_mem yuv_cl, int frame_width, int frame_height, const mat3& projection, cl_mem* output);

 private:
  Transform transform;
  LoadYUVState loadyuv;
  cl_command_queue q;
  cl_mem y_cl, u_cl, v_cl, net_input_cl;
  std::unique_ptr<float[]> input_frames;
};
