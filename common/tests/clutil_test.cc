// The OpenCL helpers on the machine's real OpenCL installation. What ends the process, and what
// depends on the set of platforms, runs in clutil_helper as a child process; the device search is
// shown platforms of the tests' own (clutil_test_icd) through a vendor file of its own.

#include "common/clutil.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "common/tests/support/opencl.h"
#include "common/tests/support/prerequisite.h"
#include "common/util.h"

namespace {

using testsupport::Child;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Outcome {
  int status = -1;
  std::vector<std::string> out;  // standard output, line by line
  std::string err;               // standard error
};

// Runs `helper` with `args` and `env` to its end.
Outcome RunHelper(const testsupport::ScratchDir& scratch, const std::vector<std::string>& args,
                  std::vector<std::string> env = {}, const std::string& helper = "clutil_helper") {
  Child::Options options(std::move(env));
  options.err_file = scratch / "stderr";
  Child child(testsupport::test_path(helper), args, options);
  EXPECT_TRUE(child.started());
  Outcome o;
  std::string out;
  o.status = child.finish(&out);
  o.out = Lines(out);
  o.err = util::read_file(options.err_file);
  return o;
}

bool EndedByAssertion(const Outcome& o, const std::string& condition) {
  return WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGABRT &&
         o.err.find("Assertion `" + condition + "' failed.") != std::string::npos;
}

// The machine's OpenCL device, for the building tests.
class ClProgram : public testsupport::OpenClTest {
 protected:
  // Runs kernel "fill" of `prg` over 4 items and returns what it wrote.
  std::vector<int> RunFill(cl_program prg) {
    cl_int err;
    cl_kernel k = clCreateKernel(prg, "fill", &err);
    EXPECT_EQ(err, CL_SUCCESS);
    if (err != CL_SUCCESS) return {};
    std::vector<int> out(4, -1);
    cl_mem buf = clCreateBuffer(ctx_, CL_MEM_READ_WRITE, out.size() * sizeof(int), nullptr, &err);
    EXPECT_EQ(clSetKernelArg(k, 0, sizeof(buf), &buf), CL_SUCCESS);
    const size_t global = out.size();
    EXPECT_EQ(clEnqueueNDRangeKernel(q_, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clEnqueueReadBuffer(q_, buf, CL_TRUE, 0, out.size() * sizeof(int), out.data(), 0, nullptr, nullptr),
              CL_SUCCESS);
    clReleaseMemObject(buf);
    clReleaseKernel(k);
    return out;
  }

  testsupport::ScratchDir scratch_{"gazerd_clutil_test"};
};

// The build options reach the compiler: VALUE comes from them.
constexpr const char* kFillSource =
    "__kernel void fill(__global int* out) { out[get_global_id(0)] = VALUE + (int)get_global_id(0); }\n";

TEST_F(ClProgram, SourceIsBuiltWithTheGivenOptions) {
  cl_program prg = cl_program_from_source(ctx_, device_, kFillSource, "-DVALUE=40");
  EXPECT_EQ(RunFill(prg), (std::vector<int>{40, 41, 42, 43}));
  clReleaseProgram(prg);

  // Null options: no options at all.
  prg = cl_program_from_source(ctx_, device_, "__kernel void fill(__global int* out) { out[get_global_id(0)] = 7; }",
                               nullptr);
  EXPECT_EQ(RunFill(prg), (std::vector<int>{7, 7, 7, 7}));
  clReleaseProgram(prg);
}

TEST_F(ClProgram, FileIsReadWhole) {
  const std::string path = scratch_ / "fill.cl";
  // Two lines, so that the whole file and not just its first line is the source.
  const std::string src = "#define OFFSET 2\n" + std::string(kFillSource);
  ASSERT_EQ(util::write_file(path.c_str(), src.data(), src.size()), 0);
  cl_program prg = cl_program_from_file(ctx_, device_, path.c_str(), "-DVALUE=OFFSET*10");
  EXPECT_EQ(RunFill(prg), (std::vector<int>{20, 21, 22, 23}));
  clReleaseProgram(prg);
}

TEST_F(ClProgram, DeviceBinaryOfABuiltProgramBuildsAgain) {
  cl_program from_source = cl_program_from_source(ctx_, device_, kFillSource, "-DVALUE=5");
  size_t size = 0;
  ASSERT_EQ(clGetProgramInfo(from_source, CL_PROGRAM_BINARY_SIZES, sizeof(size), &size, nullptr), CL_SUCCESS);
  ASSERT_GT(size, 0u);
  std::vector<uint8_t> binary(size);
  uint8_t* binaries[] = {binary.data()};
  ASSERT_EQ(clGetProgramInfo(from_source, CL_PROGRAM_BINARIES, sizeof(binaries), binaries, nullptr), CL_SUCCESS);
  clReleaseProgram(from_source);

  cl_program prg = cl_program_from_binary(ctx_, device_, binary.data(), binary.size(), nullptr);
  EXPECT_EQ(RunFill(prg), (std::vector<int>{5, 6, 7, 8}));
  clReleaseProgram(prg);
}

TEST_F(ClProgram, SyntaxErrorPrintsStatusAndLogThenEnds) {
  const std::string path = scratch_ / "broken.cl";
  const std::string src = "__kernel void fill(__global int* out) { out[0] = 1 }\n";  // no ';'
  ASSERT_EQ(util::write_file(path.c_str(), src.data(), src.size()), 0);
  const Outcome o = RunHelper(scratch_, {"file", path});
  EXPECT_TRUE(EndedByAssertion(o, "0")) << o.err;
  auto it = std::find(o.out.begin(), o.out.end(), "build failed; status=" + std::to_string(CL_BUILD_ERROR) + ", log:");
  ASSERT_NE(it, o.out.end()) << util::read_file(scratch_ / "stderr");
  // The compiler's log follows, and it names the fault.
  std::string log;
  for (++it; it != o.out.end(); ++it) log += *it + "\n";
  EXPECT_NE(log.find("expected ';'"), std::string::npos) << log;
  EXPECT_EQ(std::find(o.out.begin(), o.out.end(), "built"), o.out.end());
}

TEST_F(ClProgram, RejectedOptionsPrintTheLogThenEnd) {
  const std::string path = scratch_ / "fill.cl";
  ASSERT_EQ(util::write_file(path.c_str(), kFillSource, strlen(kFillSource)), 0);
  const Outcome o = RunHelper(scratch_, {"file", path, "-DVALUE=1 -cl-no-such-option"});
  EXPECT_TRUE(EndedByAssertion(o, "0")) << o.err;
  std::string out;
  for (const auto& l : o.out) out += l + "\n";
  EXPECT_NE(out.find("build failed; status="), std::string::npos) << out;
  EXPECT_NE(out.find("-cl-no-such-option"), std::string::npos) << out;
}

TEST_F(ClProgram, MissingOrEmptyFileIsNamedThenEnds) {
  const std::string empty = scratch_ / "empty.cl";
  ASSERT_EQ(util::write_file(empty.c_str(), "", 0), 0);
  for (const std::string& path : {scratch_ / "missing.cl", empty}) {
    const Outcome o = RunHelper(scratch_, {"file", path});
    EXPECT_TRUE(EndedByAssertion(o, "!src.empty()")) << o.err;
    EXPECT_NE(std::find(o.out.begin(), o.out.end(), "failed to read program " + path + ": missing or empty"),
              o.out.end());
  }
}

TEST_F(ClProgram, GarbageBinaryEndsAtCreation) {
  const std::string path = scratch_ / "garbage.bin";
  std::string garbage(256, '\0');
  for (size_t i = 0; i < garbage.size(); i++) garbage[i] = static_cast<char>(i * 37 + 11);
  ASSERT_EQ(util::write_file(path.c_str(), garbage.data(), garbage.size()), 0);
  const Outcome o = RunHelper(scratch_, {"binary", path});
  // The driver refuses the bytes either when the program is made or when it is built.
  const bool refused = EndedByAssertion(o, "_ret&& err == CL_SUCCESS") || EndedByAssertion(o, "0");
  EXPECT_TRUE(refused) << o.err;
  EXPECT_EQ(std::find(o.out.begin(), o.out.end(), "built"), o.out.end());
}

// ---- the device search

// Runs the search for `asked` on the platforms of the test ICD, one per entry of `platforms` (the
// type of its device, 0 for none), in that order. Only an ICD loader offers platforms of other
// libraries: the search runs in clutil_helper_icd, linked with the loader whatever the build links.
class DeviceSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    const Outcome loader = RunHelper(scratch_, {"loader"}, {}, kHelper);
    if (loader.out != std::vector<std::string>{"icd loader"}) {
      GAZERD_MISSING_PREREQUISITE(
          "no ICD loader here (package ocl-icd-libopencl1), so no test platform can be offered");
    }
    const std::string library = testsupport::test_path("libclutil_test_icd.so");
    // The loader takes the whole file as the library's name: no line end.
    ASSERT_EQ(util::write_file(vendor_file_.c_str(), library.data(), library.size()), 0);
  }

  Outcome Search(cl_device_type asked, const std::string& platforms, const std::string& vendors = "") {
    return RunHelper(scratch_, {"device", std::to_string(asked)},
                     {"OCL_ICD_VENDORS=" + (vendors.empty() ? vendor_file_ : vendors), "OCL_ICD_PLATFORM_SORT=none",
                      "CLUTIL_TEST_PLATFORMS=" + platforms},
                     kHelper);
  }

  // What the search prints when it asks platforms 0 to `chosen` and takes the device of `chosen`.
  static std::vector<std::string> Expected(int chosen, const std::string& type_line) {
    std::vector<std::string> lines;
    for (int i = 0; i <= chosen; i++) lines.push_back(PlatformLine(i));
    const std::string c = std::to_string(chosen);
    for (std::string line :
         {"vendor: clutil tests " + c, "platform version: OpenCL 1.2 test " + c,
          std::string("profile: EMBEDDED_PROFILE"), std::string("extensions: cl_khr_icd"),
          "name :clutil test device " + c, "device version :OpenCL 1.2 test device " + c,
          "max work group size :" + std::to_string(256 + chosen), type_line, std::string("chosen")}) {
      lines.push_back(line);
    }
    return lines;
  }
  static std::string PlatformLine(int i) {
    return "platform[" + std::to_string(i) + "] CL_PLATFORM_NAME: clutil test platform " + std::to_string(i);
  }

  static constexpr const char* kHelper = "clutil_helper_icd";
  testsupport::ScratchDir scratch_{"gazerd_clutil_vendors"};
  const std::string vendor_file_ = scratch_ / "clutil_test.icd";
};

struct SearchCase {
  const char* platforms;
  cl_device_type asked;
  int chosen;
  const char* type_line;
};

TEST_F(DeviceSearch, FirstPlatformWithTheDeviceIsChosenAndDescribed) {
  const SearchCase cases[] = {
      // Only the second platform has the device: both are named, the second is described.
      {"0,2", CL_DEVICE_TYPE_CPU, 1, "type = 2 = CL_DEVICE_TYPE_CPU"},
      {"2,4", CL_DEVICE_TYPE_GPU, 1, "type = 4 = CL_DEVICE_TYPE_GPU"},
      // The first platform has it: later platforms are neither printed nor asked.
      {"4,2", CL_DEVICE_TYPE_GPU, 0, "type = 4 = CL_DEVICE_TYPE_GPU"},
      {"4,2", CL_DEVICE_TYPE_DEFAULT, 0, "type = 4 = CL_DEVICE_TYPE_GPU"},
      {"8", CL_DEVICE_TYPE_ACCELERATOR, 0, "type = 8 = CL_DEVICE_TYPE_ACCELERATOR"},
      // Several type bits, or another one, have no name.
      {"0,0,6", CL_DEVICE_TYPE_GPU, 2, "type = 6 = Other..."},
      {"16", CL_DEVICE_TYPE_ALL, 0, "type = 16 = Other..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platforms) + " asked " + std::to_string(c.asked));
    const Outcome o = Search(c.asked, c.platforms);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, Expected(c.chosen, c.type_line));
  }
}

TEST_F(DeviceSearch, NoPlatformWithTheDeviceEnds) {
  const Outcome o = Search(CL_DEVICE_TYPE_GPU, "0,2");
  EXPECT_TRUE(EndedByAssertion(o, "0")) << o.err;
  EXPECT_EQ(o.out, (std::vector<std::string>{PlatformLine(0), PlatformLine(1), "No valid openCL platform found"}));
}

TEST_F(DeviceSearch, NoPlatformAtAllEnds) {
  ASSERT_TRUE(util::create_directories(scratch_ / "empty", 0755));
  const Outcome o = Search(CL_DEVICE_TYPE_DEFAULT, "0", scratch_ / "empty");
  EXPECT_TRUE(EndedByAssertion(o, "CL_SUCCESS == (clGetPlatformIDs(0, __null, &num_platforms))")) << o.err;
  EXPECT_TRUE(o.out.empty());
}

// The machine's own installation, as the process finds it.
TEST_F(ClProgram, MachinesPlatformIsDescribed) {
  auto platform_info = [&](cl_platform_info name) {
    return testsupport::cl_info_text(&clGetPlatformInfo, platform_, name);
  };
  auto device_info = [&](cl_device_info name) { return testsupport::cl_info_text(&clGetDeviceInfo, device_, name); };
  size_t work_group_size = 0;
  cl_device_type type = 0;
  clGetDeviceInfo(device_, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof(work_group_size), &work_group_size, nullptr);
  clGetDeviceInfo(device_, CL_DEVICE_TYPE, sizeof(type), &type, nullptr);

  const Outcome o = RunHelper(scratch_, {"device", std::to_string(CL_DEVICE_TYPE_DEFAULT)});
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(o.out.size(), 10u);
  EXPECT_EQ(o.out[0], "platform[0] CL_PLATFORM_NAME: " + platform_info(CL_PLATFORM_NAME));
  EXPECT_EQ(o.out[1], "vendor: " + platform_info(CL_PLATFORM_VENDOR));
  EXPECT_EQ(o.out[2], "platform version: " + platform_info(CL_PLATFORM_VERSION));
  EXPECT_EQ(o.out[3], "profile: " + platform_info(CL_PLATFORM_PROFILE));
  EXPECT_EQ(o.out[4], "extensions: " + platform_info(CL_PLATFORM_EXTENSIONS));
  EXPECT_EQ(o.out[5], "name :" + device_info(CL_DEVICE_NAME));
  EXPECT_EQ(o.out[6], "device version :" + device_info(CL_DEVICE_VERSION));
  EXPECT_EQ(o.out[7], "max work group size :" + std::to_string(work_group_size));
  EXPECT_EQ(o.out[8].rfind("type = " + std::to_string(type) + " = ", 0), 0u) << o.out[8];
  EXPECT_EQ(o.out[9], "chosen");
}

// ---- error names

TEST(ClErrorString, NamesEveryStatusCode) {
  const std::pair<int, const char*> named[] = {
      {0, "CL_SUCCESS"},
      {-1, "CL_DEVICE_NOT_FOUND"},
      {-5, "CL_OUT_OF_RESOURCES"},
      {-11, "CL_BUILD_PROGRAM_FAILURE"},
      {-19, "CL_KERNEL_ARG_INFO_NOT_AVAILABLE"},
      {-30, "CL_INVALID_VALUE"},
      {-46, "CL_INVALID_KERNEL_NAME"},
      {-59, "CL_INVALID_OPERATION"},
      {-72, "CL_MAX_SIZE_RESTRICTION_EXCEEDED"},
      {-1000, "CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR"},
      {-1001, "CL_PLATFORM_NOT_FOUND_KHR"},
      {-1013, "CL_DX9_MEDIA_SURFACE_NOT_ACQUIRED_KHR"},
      {-1057, "CL_DEVICE_PARTITION_FAILED_EXT"},
      {-1058, "CL_INVALID_PARTITION_COUNT_EXT"},
      {-1059, "CL_INVALID_PARTITION_NAME_EXT"},
      {-1092, "CL_EGL_RESOURCE_NOT_ACQUIRED_KHR"},
      {-1093, "CL_INVALID_EGL_OBJECT_KHR"},
      {-1094, "CL_INVALID_ACCELERATOR_INTEL"},
      {-1101, "CL_VA_API_MEDIA_SURFACE_NOT_ACQUIRED_INTEL"},
  };
  for (const auto& [code, name] : named) EXPECT_STREQ(cl_get_error_string(code), name) << code;

  // Every code of the named ranges has a name of its own; the gaps between them have none.
  std::vector<std::string> seen;
  for (int code = 1; code >= -1200; code--) {
    const bool in_range = (code <= 0 && code >= -19) || (code <= -30 && code >= -72) ||
                          (code <= -1000 && code >= -1013) || (code <= -1057 && code >= -1059) ||
                          (code <= -1092 && code >= -1101);
    const std::string name = cl_get_error_string(code);
    if (!in_range) {
      EXPECT_EQ(name, "CL_UNKNOWN_ERROR") << code;
      continue;
    }
    EXPECT_EQ(name.rfind("CL_", 0), 0u) << code;
    EXPECT_NE(name, "CL_UNKNOWN_ERROR") << code;
    EXPECT_EQ(std::find(seen.begin(), seen.end(), name), seen.end()) << code << " repeats " << name;
    seen.push_back(name);
  }
  EXPECT_STREQ(cl_get_error_string(-20), "CL_UNKNOWN_ERROR");
  EXPECT_STREQ(cl_get_error_string(1), "CL_UNKNOWN_ERROR");
  EXPECT_STREQ(cl_get_error_string(INT32_MIN), "CL_UNKNOWN_ERROR");
}

}  // namespace
