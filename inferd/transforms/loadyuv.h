#pragma once

// The conversion of a warped YUV 4:2:0 image into network floats on the GPU ("loadys", "loaduv"
// and "copy" of transforms/loadyuv.cl, read from the working directory or the installed copy, built for one
// image size).
// The element order and values are those of the driver-monitoring preparation: the luma's four
// 2 x 2 phases, then U, then V, byte x becoming (x - 128) * 0.0078125. Kernels live from
// loadyuv_init to loadyuv_destroy. Used from one thread.

#include <CL/cl.h>

typedef struct {
  int width, height;
  cl_kernel loadys_krnl, loaduv_krnl, copy_krnl;
} LoadYUVState;

// `width` must be a multiple of 8, `height` even, and (width/2) x (height/2) a multiple of 8: the
// kernels fill eight elements per work item (another size fails to build).
void loadyuv_init(LoadYUVState* s, cl_context ctx, cl_device_id device_id, int width, int height);

// Enqueues the conversion of the planes `y_cl`, `u_cl`, `v_cl` into `out_cl`. Without `do_shift`
// the frame fills floats [0, N) of `out_cl` (N = width*height*3/2); with it `out_cl` holds two
// frames, 2N floats: the one at [N, 2N) first moves to [0, N) and the new one takes [N, 2N).
// Nothing waits: the caller finishes `q`.
void loadyuv_queue(LoadYUVState* s, cl_command_queue q, cl_mem y_cl, cl_mem u_cl, cl_mem v_cl, cl_mem out_cl,
                   bool do_shift);

void loadyuv_destroy(LoadYUVState* s);
