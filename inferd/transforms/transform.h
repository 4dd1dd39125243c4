#pragma once

// The projective warp of a camera frame on the GPU ("warpPerspective" of transforms/transform.cl,
// read from the working directory or the installed copy). One Transform per context; its kernel and two matrix buffers
// live from transform_init to transform_destroy. Used from one thread.

#include <CL/cl.h>

#include "common/mat.h"

typedef struct {
  cl_kernel krnl;
  cl_mem m_y_cl;   // the luma projection, one mat3
  cl_mem m_uv_cl;  // the chroma projection, one mat3
} Transform;

void transform_init(Transform* s, cl_context ctx, cl_device_id device_id);

// Enqueues the warp of the tightly packed I420 frame `in_yuv` (in_width x in_height) into the
// planes `out_y` (out_width x out_height) and `out_u`, `out_v` (half that each way).
// `projection` maps homogeneous output luma pixel coordinates to input luma pixel coordinates;
// the chroma planes use its chroma form (transform_scale_buffer with 0.5). The matrices are
// written before it returns; the kernels are only enqueued: the caller finishes `q`.
void transform_queue(Transform* s, cl_command_queue q, cl_mem in_yuv, int in_width, int in_height, cl_mem out_y,
                     cl_mem out_u, cl_mem out_v, int out_width, int out_height, const mat3& projection);

void transform_destroy(Transform* s);
