// Runs one OpenCL helper in a process of its own, for the tests of what ends the process or
// depends on the platforms the process sees:
//   clutil_helper device TYPE            cl_get_device_id(TYPE), then "chosen"
//   clutil_helper file PATH [ARGS]       builds PATH on the first device, then "built"
//   clutil_helper binary PATH            builds the bytes of PATH as a device binary, then "built"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/clutil.h"
#include "common/util.h"

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "device") == 0) {
    cl_get_device_id(strtoull(argv[2], nullptr, 10));
    printf("chosen\n");
    return 0;
  }
  if (argc >= 3 && (strcmp(argv[1], "file") == 0 || strcmp(argv[1], "binary") == 0)) {
    cl_device_id device = cl_get_device_id(CL_DEVICE_TYPE_DEFAULT);
    cl_context ctx = CL_CHECK_ERR(clCreateContext(NULL, 1, &device, NULL, NULL, &err));
    cl_program prg;
    if (strcmp(argv[1], "file") == 0) {
      prg = cl_program_from_file(ctx, device, argv[2], argc >= 4 ? argv[3] : nullptr);
    } else {
      const std::string binary = util::read_file(argv[2]);
      prg =
          cl_program_from_binary(ctx, device, reinterpret_cast<const uint8_t*>(binary.data()), binary.size(), nullptr);
    }
    printf("built\n");
    CL_CHECK(clReleaseProgram(prg));
    CL_CHECK(clReleaseContext(ctx));
    return 0;
  }
  fprintf(stderr, "usage: clutil_helper device TYPE | file PATH [ARGS] | binary PATH\n");
  return 2;
}
