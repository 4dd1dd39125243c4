/*
 * Warps the three planes of a YUV frame with one OpenCL kernel, launched once per plane with its
 * own offset, size and matrix. The init call makes the kernel and two matrix buffers, which each
 * queue call refills before it launches the passes. Both chroma passes share one matrix buffer, as
 * U and V have the same geometry.
 */
#include "inferd/transforms/transform.h"

#include <cstring>

#include "common/clutil.h"
#include "common/util.h"
#include "inferd/models/commonmodel.h"

void transform_init(Transform* s, cl_context ctx, cl_device_id device_id) {
  memset(s, 0, sizeof(*s));

  // No size goes into the build options: sizes are kernel arguments, so one kernel serves luma and
  // chroma.
  cl_program prg = cl_program_from_file(ctx, device_id, util::find_data_file("transforms/transform.cl").c_str(), "");
  s->krnl = CL_CHECK_ERR(clCreateKernel(prg, "warpPerspective", &err));
  // The kernel keeps what it needs of the program.
  CL_CHECK(clReleaseProgram(prg));

  s->m_y_cl = CL_CHECK_ERR(clCreateBuffer(ctx, CL_MEM_READ_WRITE, sizeof(mat3), NULL, &err));
  s->m_uv_cl = CL_CHECK_ERR(clCreateBuffer(ctx, CL_MEM_READ_WRITE, sizeof(mat3), NULL, &err));
}

void transform_destroy(Transform* s) {
  CL_CHECK(clReleaseMemObject(s->m_y_cl));
  CL_CHECK(clReleaseMemObject(s->m_uv_cl));
  CL_CHECK(clReleaseKernel(s->krnl));
}

namespace {

// One pass of the warp: the plane at `in_offset` of `in` (in_width x in_height) into `out`.
void warp_plane(Transform* s, cl_command_queue q, cl_mem in, cl_int in_offset, cl_int in_width, cl_int in_height,
                cl_mem out, cl_int out_width, cl_int out_height, cl_mem m) {
  const cl_int zero = 0;
  CL_CHECK(clSetKernelArg(s->krnl, 0, sizeof(cl_mem), &in));
  // The width goes in twice, as arguments 1 and 4: in a tightly packed plane the row step equals
  // the column count. The output plane's width is doubled up in the same way.
  CL_CHECK(clSetKernelArg(s->krnl, 1, sizeof(cl_int), &in_width));
  CL_CHECK(clSetKernelArg(s->krnl, 2, sizeof(cl_int), &in_offset));
  CL_CHECK(clSetKernelArg(s->krnl, 3, sizeof(cl_int), &in_height));
  CL_CHECK(clSetKernelArg(s->krnl, 4, sizeof(cl_int), &in_width));
  CL_CHECK(clSetKernelArg(s->krnl, 5, sizeof(cl_mem), &out));
  CL_CHECK(clSetKernelArg(s->krnl, 6, sizeof(cl_int), &out_width));
  CL_CHECK(clSetKernelArg(s->krnl, 7, sizeof(cl_int), &zero));
  CL_CHECK(clSetKernelArg(s->krnl, 8, sizeof(cl_int), &out_height));
  CL_CHECK(clSetKernelArg(s->krnl, 9, sizeof(cl_int), &out_width));
  CL_CHECK(clSetKernelArg(s->krnl, 10, sizeof(cl_mem), &m));
  // One work item per output pixel, with x as dimension 0 and y as dimension 1.
  const size_t work_size[2] = {static_cast<size_t>(out_width), static_cast<size_t>(out_height)};
  CL_CHECK(clEnqueueNDRangeKernel(q, s->krnl, 2, NULL, work_size, NULL, 0, 0, NULL));
}

}  // namespace

void transform_queue(Transform* s, cl_command_queue q, cl_mem in_yuv, int in_width, int in_height, cl_mem out_y,
                     cl_mem out_u, cl_mem out_v, int out_width, int out_height, const mat3& projection) {
  // The kernels read the whole frame: a buffer shorter than the frame it is said to hold would
  // have them read past its end.
  size_t in_size = 0;
  CL_CHECK(clGetMemObjectInfo(in_yuv, CL_MEM_SIZE, sizeof(in_size), &in_size, NULL));
  // A 1928 x 1208 frame needs 3493536 bytes. Sizes above 1 keep the halved chroma sizes at 1 or
  // more.
  CHECK(in_width > 1 && in_height > 1 && in_size >= static_cast<size_t>(in_width) * in_height * 3 / 2);
  CHECK(out_width > 1 && out_height > 1);

  const mat3 projection_y = projection;
  const mat3 projection_uv = transform_scale_buffer(projection, 0.5);
  // The writes block because their source is a local matrix that is gone after the return. On an
  // in-order queue they also wait for passes queued earlier, which still read the former matrix.
  CL_CHECK(clEnqueueWriteBuffer(q, s->m_y_cl, CL_TRUE, 0, sizeof(mat3), projection_y.v, 0, NULL, NULL));
  CL_CHECK(clEnqueueWriteBuffer(q, s->m_uv_cl, CL_TRUE, 0, sizeof(mat3), projection_uv.v, 0, NULL, NULL));

  // For 1928 x 1208, U begins at byte 2329024 and V at 2329024 + 582256 = 2911280.
  const int in_y_size = in_width * in_height;
  const int in_uv_size = (in_width / 2) * (in_height / 2);
  warp_plane(s, q, in_yuv, 0, in_width, in_height, out_y, out_width, out_height, s->m_y_cl);
  warp_plane(s, q, in_yuv, in_y_size, in_width / 2, in_height / 2, out_u, out_width / 2, out_height / 2, s->m_uv_cl);
  warp_plane(s, q, in_yuv, in_y_size + in_uv_size, in_width / 2, in_height / 2, out_v, out_width / 2, out_height / 2,
             s->m_uv_cl);
}
