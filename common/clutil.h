#pragma once

// OpenCL helpers shared by the GPU code: choosing a device, building programs, naming error
// codes. A failure on any of these paths is an installation or programming error: the helpers
// print what they can to standard output and end the process through CHECK; none returns an
// error. Programs returned are built and belong to the caller (clReleaseProgram).

#include <CL/cl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/check.h"

// Checks an OpenCL call that returns its status.
#define CL_CHECK(_expr) CHECK(CL_SUCCESS == (_expr))

// Checks an OpenCL creation: `_expr` names `err` as its error out-parameter, and must give a
// non-null object with CL_SUCCESS. Evaluates to the object.
// clang-format off
#define CL_CHECK_ERR(_expr)           \
  ({                                  \
    cl_int err = CL_INVALID_VALUE;    \
    __typeof__(_expr) _ret = _expr;   \
    CHECK(_ret&& err == CL_SUCCESS);  \
    _ret;                             \
  })
// clang-format on

// The first device of `device_type` on the first platform that has one, in platform order.
// Prints each platform it asks, then the chosen platform's and device's details.
cl_device_id cl_get_device_id(cl_device_type device_type);

// Builds the program whose source is the file at `path` (relative paths from the working
// directory) for `device_id` with the build options `args` (null: none). A missing or empty
// file ends the process, naming it.
cl_program cl_program_from_file(cl_context ctx, cl_device_id device_id, const char* path, const char* args);
// Builds `src` for `device_id`; a failed build prints its status and log.
cl_program cl_program_from_source(cl_context ctx, cl_device_id device_id, const std::string& src, const char* args);
// Builds a device binary of `length` bytes for `device_id`, through clBuildProgram with `args`.
cl_program cl_program_from_binary(cl_context ctx, cl_device_id device_id, const uint8_t* binary, size_t length,
                                  const char* args);

// For programs that come from outside the process (a recording file): as cl_program_from_source
// and cl_program_from_binary, but a program that cannot be created or built is released and null
// is returned, with what went wrong (the status and the compiler's log) in *why, instead of
// ending the process.
cl_program cl_program_try_source(cl_context ctx, cl_device_id device_id, const std::string& src, const char* args,
                                 std::string* why);
cl_program cl_program_try_binary(cl_context ctx, cl_device_id device_id, const uint8_t* binary, size_t length,
                                 const char* args, std::string* why);

// The symbolic name of an OpenCL status code ("CL_INVALID_VALUE"); "CL_UNKNOWN_ERROR" for
// values that are not one. The text is static.
const char* cl_get_error_string(int err);
