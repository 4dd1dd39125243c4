/*
 * Builds three OpenCL kernels for one image size, then enqueues them to lay the Y, U and V planes
 * one after another as floats in a single buffer. The state filled by the init call supplies each
 * queue call with its kernels and its size, and the destroy call releases the kernels. The
 * launches carry no events, so their order rests on `q` being an in-order queue.
 */
#include "inferd/transforms/loadyuv.h"

#include <cstdio>
#include <cstring>

#include "common/clutil.h"
#include "common/util.h"

void loadyuv_init(LoadYUVState* s, cl_context ctx, cl_device_id device_id, int width, int height) {
  memset(s, 0, sizeof(*s));
  s->width = width;
  s->height = height;

  char args[1024];
  // The size is compiled into the program, so another image size needs another state.
  snprintf(args, sizeof(args),
           "-cl-fast-relaxed-math -cl-denorms-are-zero "
           "-DTRANSFORMED_WIDTH=%d -DTRANSFORMED_HEIGHT=%d",
           width, height);
  cl_program prg = cl_program_from_file(ctx, device_id, util::find_data_file("transforms/loadyuv.cl").c_str(), args);

  s->loadys_krnl = CL_CHECK_ERR(clCreateKernel(prg, "loadys", &err));
  s->loaduv_krnl = CL_CHECK_ERR(clCreateKernel(prg, "loaduv", &err));
  s->copy_krnl = CL_CHECK_ERR(clCreateKernel(prg, "copy", &err));
  // The kernels keep what they need of the program.
  CL_CHECK(clReleaseProgram(prg));
}

void loadyuv_destroy(LoadYUVState* s) {
  CL_CHECK(clReleaseKernel(s->loadys_krnl));
  CL_CHECK(clReleaseKernel(s->loaduv_krnl));
  CL_CHECK(clReleaseKernel(s->copy_krnl));
}

namespace {

// Launches `krnl` (plane, out_cl, offset) over `work_items`.
void load_plane(cl_command_queue q, cl_kernel krnl, cl_mem in, cl_mem out_cl, cl_int out_offset, size_t work_items) {
  CL_CHECK(clSetKernelArg(krnl, 0, sizeof(cl_mem), &in));
  CL_CHECK(clSetKernelArg(krnl, 1, sizeof(cl_mem), &out_cl));
  CL_CHECK(clSetKernelArg(krnl, 2, sizeof(cl_int), &out_offset));
  CL_CHECK(clEnqueueNDRangeKernel(q, krnl, 1, NULL, &work_items, NULL, 0, 0, NULL));
}

}  // namespace

void loadyuv_queue(LoadYUVState* s, cl_command_queue q, cl_mem y_cl, cl_mem u_cl, cl_mem v_cl, cl_mem out_cl,
                   bool do_shift) {
  // For 512 x 256: 131072 luma floats, 32768 for each chroma plane, 196608 in the frame.
  const cl_int y_size = s->width * s->height;
  const cl_int uv_size = (s->width / 2) * (s->height / 2);
  const cl_int frame_size = y_size + 2 * uv_size;

  // The kernels write the whole frame (two with the shift): a shorter buffer would be written past
  // its end.
  size_t out_size = 0;
  CL_CHECK(clGetMemObjectInfo(out_cl, CL_MEM_SIZE, sizeof(out_size), &out_size, NULL));
  // At 512 x 256 this asks for 786432 bytes, or 1572864 with the shift. The cast makes the product
  // size_t.
  CHECK(out_size >= (do_shift ? 2 : 1) * static_cast<size_t>(frame_size) * sizeof(float));

  cl_int global_out_off = 0;
  if (do_shift) {
    // The previous frame moves to the front; the new one takes its place behind it.
    global_out_off += frame_size;
    CL_CHECK(clSetKernelArg(s->copy_krnl, 0, sizeof(cl_mem), &out_cl));
    CL_CHECK(clSetKernelArg(s->copy_krnl, 1, sizeof(cl_int), &frame_size));
    // Eight floats per work item: 196608 / 8 = 24576. This copy goes in ahead of the loads, which
    // overwrite the frame it reads.
    const size_t copy_work_size = frame_size / 8;
    CL_CHECK(clEnqueueNDRangeKernel(q, s->copy_krnl, 1, NULL, &copy_work_size, NULL, 0, 0, NULL));
  }

  // With the shift at 512 x 256, Y starts at float 196608, U at 327680 and V at 360448.
  load_plane(q, s->loadys_krnl, y_cl, out_cl, global_out_off, y_size / 8);
  global_out_off += y_size;
  load_plane(q, s->loaduv_krnl, u_cl, out_cl, global_out_off, uv_size / 8);
  global_out_off += uv_size;
  load_plane(q, s->loaduv_krnl, v_cl, out_cl, global_out_off, uv_size / 8);
}
