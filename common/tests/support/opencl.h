#pragma once

// OpenCL for tests: a fixture with the machine's first device, a context and an in-order queue
// (the test is skipped where there is none, or fails where prerequisites are required), and the text of a platform or
// device property. Header only, so that the test-support library itself needs no OpenCL.

#include <CL/cl.h>
#include <gtest/gtest.h>

#include <string>

#include "common/tests/support/prerequisite.h"

namespace testsupport {

class OpenClTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cl_uint n = 0;
    if (clGetPlatformIDs(1, &platform_, &n) != CL_SUCCESS || n == 0 ||
        clGetDeviceIDs(platform_, CL_DEVICE_TYPE_DEFAULT, 1, &device_, nullptr) != CL_SUCCESS) {
      GAZERD_MISSING_PREREQUISITE("no OpenCL platform (PoCL: package pocl-opencl-icd)");
    }
    cl_int err;
    ctx_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    q_ = clCreateCommandQueueWithProperties(ctx_, device_, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
  }
  void TearDown() override {
    if (q_) clReleaseCommandQueue(q_);
    if (ctx_) clReleaseContext(ctx_);
  }

  cl_platform_id platform_ = nullptr;
  cl_device_id device_ = nullptr;
  cl_context ctx_ = nullptr;
  cl_command_queue q_ = nullptr;
};

// A text property through clGetPlatformInfo or clGetDeviceInfo, without its terminating NUL.
template <typename Func, typename Id, typename Info>
std::string cl_info_text(Func get_info, Id id, Info name) {
  size_t size = 0;
  if (get_info(id, name, 0, nullptr, &size) != CL_SUCCESS) return std::string();
  std::string s(size, '\0');
  if (get_info(id, name, size, s.data(), nullptr) != CL_SUCCESS) return std::string();
  return std::string(s.c_str());
}

}  // namespace testsupport
