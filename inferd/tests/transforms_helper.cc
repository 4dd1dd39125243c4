// Prepares the GPU frame preparation in the working directory, as a program of its own for the
// tests of what ends the process: prints "ready" once ModelFrame is built.

#include <cstdio>

#include "common/clutil.h"
#include "inferd/models/commonmodel.h"

int main() {
  cl_device_id device = cl_get_device_id(CL_DEVICE_TYPE_DEFAULT);
  cl_context ctx = CL_CHECK_ERR(clCreateContext(NULL, 1, &device, NULL, NULL, &err));
  {
    ModelFrame frame(device, ctx);
    printf("ready\n");
  }
  CL_CHECK(clReleaseContext(ctx));
  return 0;
}
