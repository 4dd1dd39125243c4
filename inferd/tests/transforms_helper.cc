// Builds the GPU frame preparation in the working directory, as a program of its own for the
// tests of what ends the process:
//   transforms_helper               prints "ready" once ModelFrame is built
//   transforms_helper short-frame   then prepares a 1928 x 1208 frame from a buffer one byte short
//   transforms_helper short-output  then prepares into an output buffer of one frame, not two

#include <cstdio>
#include <cstring>

#include "common/clutil.h"
#include "inferd/models/commonmodel.h"

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  cl_device_id device = cl_get_device_id(CL_DEVICE_TYPE_DEFAULT);
  cl_context ctx = CL_CHECK_ERR(clCreateContext(NULL, 1, &device, NULL, NULL, &err));
  {
    ModelFrame frame(device, ctx);
    printf("ready\n");
    fflush(stdout);
    const int w = 1928, h = 1208;
    const size_t frame_size = static_cast<size_t>(w) * h * 3 / 2;
    const mat3 identity = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    if (strcmp(mode, "short-frame") == 0) {
      cl_mem in = CL_CHECK_ERR(clCreateBuffer(ctx, CL_MEM_READ_WRITE, frame_size - 1, NULL, &err));
      frame.prepare(in, w, h, identity, NULL);
    } else if (strcmp(mode, "short-output") == 0) {
      cl_mem in = CL_CHECK_ERR(clCreateBuffer(ctx, CL_MEM_READ_WRITE, frame_size, NULL, &err));
      cl_mem out = CL_CHECK_ERR(
          clCreateBuffer(ctx, CL_MEM_READ_WRITE, ModelFrame::MODEL_FRAME_SIZE * sizeof(float), NULL, &err));
      frame.prepare(in, w, h, identity, &out);
    }
    printf("prepared\n");
  }
  CL_CHECK(clReleaseContext(ctx));
  return 0;
}
