/*
 * Numeric helpers for model outputs, and the GPU path from a camera frame to network floats. A
 * prepare call queues the warp into the three plane buffers, then the conversion that reads them,
 * and waits for the queue. Without a caller's buffer the floats return through net_input_cl to the
 * host array; otherwise they stay on the GPU.
 */
#include "inferd/models/commonmodel.h"

#include <cmath>
#include <cstring>

#include "common/clutil.h"

void softmax(const float* input, float* output, size_t len) {
  if (len == 0) return;
  float max_val = input[0];
  for (size_t i = 1; i < len; i++) {
    if (input[i] > max_val) max_val = input[i];
  }
  float denominator = 0;
  for (size_t i = 0; i < len; i++) {
    // With finite inputs the exponent is at most 0, so expf cannot overflow, and the maximum adds
    // 1, keeping the sum above zero: {1000, 1000} gives 0.5 each instead of inf / inf.
    float const v = expf(input[i] - max_val);
    denominator += v;
    output[i] = v;
  }
  float const inv_denominator = 1.0f / denominator;
  for (size_t i = 0; i < len; i++) {
    output[i] *= inv_denominator;
  }
}

float sigmoid(float input) {
  return 1 / (1 + expf(-input));
}

float softplus(float input) {
  // log1pf keeps tiny results: at -20, 1 + exp(x) would round to 1 and give 0, not about 2e-9.
  return log1pf(expf(input));
}

mat3 transform_scale_buffer(const mat3& in, float s) {
  // Output pixels of the scaled plane to the centre of their pixels in the full plane...
  const mat3 transform_out = {{
      1.0f / s, 0.0f, 0.5f,  //
      0.0f, 1.0f / s, 0.5f,  //
      0.0f, 0.0f, 1.0f,      //
  }};
  // ...and positions of the full plane back to the scaled plane's pixel coordinates.
  const mat3 transform_in = {{
      s, 0.0f, -0.5f * s,  //
      0.0f, s, -0.5f * s,  //
      0.0f, 0.0f, 1.0f,    //
  }};
  // Applied right to left. With s = 0.5 and a shift of 10 luma pixels, chroma 3 becomes 6.5, then
  // 16.5, then 8: a shift of 5.
  return matmul3(transform_in, matmul3(in, transform_out));
}

ModelFrame::ModelFrame(cl_device_id device_id, cl_context context) {
  input_frames = std::make_unique<float[]>(buf_size);  // zeros: no previous frame yet

  q = CL_CHECK_ERR(clCreateCommandQueueWithProperties(context, device_id, NULL, &err));
  y_cl = CL_CHECK_ERR(clCreateBuffer(context, CL_MEM_READ_WRITE, MODEL_WIDTH * MODEL_HEIGHT, NULL, &err));
  u_cl = CL_CHECK_ERR(clCreateBuffer(context, CL_MEM_READ_WRITE, (MODEL_WIDTH / 2) * (MODEL_HEIGHT / 2), NULL, &err));
  v_cl = CL_CHECK_ERR(clCreateBuffer(context, CL_MEM_READ_WRITE, (MODEL_WIDTH / 2) * (MODEL_HEIGHT / 2), NULL, &err));
  net_input_cl = CL_CHECK_ERR(clCreateBuffer(context, CL_MEM_READ_WRITE, MODEL_FRAME_SIZE * sizeof(float), NULL, &err));

  transform_init(&transform, context, device_id);
  loadyuv_init(&loadyuv, context, device_id, MODEL_WIDTH, MODEL_HEIGHT);
}

float* ModelFrame::prepare(cl_mem yuv_cl, int frame_width, int frame_height, const mat3& projection, cl_mem* output) {
  // The queue is created without properties, so it runs in order and the conversion sees finished
  // planes.
  transform_queue(&transform, q, yuv_cl, frame_width, frame_height, y_cl, u_cl, v_cl, MODEL_WIDTH, MODEL_HEIGHT,
                  projection);

  if (output == NULL) {
    loadyuv_queue(&loadyuv, q, y_cl, u_cl, v_cl, net_input_cl, false);
    // The newest frame becomes the previous one while the GPU works on the next.
    memcpy(&input_frames[0], &input_frames[MODEL_FRAME_SIZE], sizeof(float) * MODEL_FRAME_SIZE);
    CL_CHECK(clEnqueueReadBuffer(q, net_input_cl, CL_TRUE, 0, MODEL_FRAME_SIZE * sizeof(float),
                                 &input_frames[MODEL_FRAME_SIZE], 0, NULL, NULL));
    CL_CHECK(clFinish(q));
    return &input_frames[0];
  }
  loadyuv_queue(&loadyuv, q, y_cl, u_cl, v_cl, *output, true);
  CL_CHECK(clFinish(q));
  return NULL;
}

// prepare drains the queue before returning, so no work it queued still uses these buffers.
ModelFrame::~ModelFrame() {
  transform_destroy(&transform);
  loadyuv_destroy(&loadyuv);
  CL_CHECK(clReleaseMemObject(net_input_cl));
  CL_CHECK(clReleaseMemObject(v_cl));
  CL_CHECK(clReleaseMemObject(u_cl));
  CL_CHECK(clReleaseMemObject(y_cl));
  CL_CHECK(clReleaseCommandQueue(q));
}
