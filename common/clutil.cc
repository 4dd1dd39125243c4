/*
 * Wraps the OpenCL start-up sequence: pick a device, turn source text or a binary into a built
 * program, and put names to status codes. Creation and building are separate steps: a public
 * function creates the program object, then hands it to one of two private finishers, one that
 * aborts through CHECK and one that returns null with a reason. Both take their build failure text
 * from the same helper, which has to run while the program object still exists. Nothing is
 * remembered between calls, so the device id and context are passed in for each build.
 */
#include "common/clutil.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "common/util.h"

namespace {

// One OpenCL text property. The driver's size counts the terminating NUL, which is dropped so
// that the result is the text itself.
template <typename Id, typename Info, typename Func>
std::string get_info(Func get_info_func, Id id, Info param_name) {
  // The property is queried twice, first without a buffer to learn its size, then into a string of
  // exactly that size. An answer of "GPU" gives size 4, so the string holds four bytes and shrinks
  // to three once the trailing NUL is dropped. A failure of either query ends the process.
  size_t size = 0;
  CL_CHECK(get_info_func(id, param_name, 0, NULL, &size));
  std::string info(size, '\0');
  CL_CHECK(get_info_func(id, param_name, size, info.data(), NULL));
  while (!info.empty() && info.back() == '\0') info.pop_back();
  return info;
}

// Passing the query function as an argument lets one template serve platforms and devices, whose
// queries differ in the types of the id and the property name.
std::string get_platform_info(cl_platform_id id, cl_platform_info name) {
  return get_info(&clGetPlatformInfo, id, name);
}

std::string get_device_info(cl_device_id id, cl_device_info name) {
  return get_info(&clGetDeviceInfo, id, name);
}

// The type is a bit field and the switch matches whole values, so a device that reports two bits
// at once, such as GPU with DEFAULT, comes out as "Other...". The caller prints the number beside
// the name, which keeps such a value readable.
const char* device_type_name(cl_device_type type) {
  switch (type) {
    case CL_DEVICE_TYPE_CPU:
      return "CL_DEVICE_TYPE_CPU";
    case CL_DEVICE_TYPE_GPU:
      return "CL_DEVICE_TYPE_GPU";
    case CL_DEVICE_TYPE_ACCELERATOR:
      return "CL_DEVICE_TYPE_ACCELERATOR";
    default:
      return "Other...";
  }
}

void cl_print_info(cl_platform_id platform, cl_device_id device) {
  size_t work_group_size = 0;
  cl_device_type device_type = 0;
  // Reported as far as the driver answers; a failed query leaves the zero.
  clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof(work_group_size), &work_group_size, NULL);
  clGetDeviceInfo(device, CL_DEVICE_TYPE, sizeof(device_type), &device_type, NULL);

  // Unlike the two numeric queries, the text queries go through get_info, so a platform or device
  // that cannot report one of these properties ends the process here.
  printf("vendor: %s\n", get_platform_info(platform, CL_PLATFORM_VENDOR).c_str());
  printf("platform version: %s\n", get_platform_info(platform, CL_PLATFORM_VERSION).c_str());
  printf("profile: %s\n", get_platform_info(platform, CL_PLATFORM_PROFILE).c_str());
  printf("extensions: %s\n", get_platform_info(platform, CL_PLATFORM_EXTENSIONS).c_str());
  printf("name :%s\n", get_device_info(device, CL_DEVICE_NAME).c_str());
  printf("device version :%s\n", get_device_info(device, CL_DEVICE_VERSION).c_str());
  printf("max work group size :%zu\n", work_group_size);
  // The cast makes the argument match PRIu64 whatever integer type the OpenCL header uses. A GPU
  // prints as "type = 4 = CL_DEVICE_TYPE_GPU".
  printf("type = %" PRIu64 " = %s\n", static_cast<uint64_t>(device_type), device_type_name(device_type));
}

// "build failed; status=S, log:" and the compiler's log of a program that did not build.
std::string build_errors(cl_program program, cl_device_id device) {
  // None of the queries here is checked, because a failure is already being reported. The starting
  // values stand in for missing answers: status 0 if the status query fails, an empty log if the
  // size query fails.
  cl_build_status status = 0;
  clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_STATUS, sizeof(status), &status, NULL);
  size_t log_size = 0;
  clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, NULL, &log_size);
  std::string log(log_size, '\0');
  clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, log_size, log.data(), NULL);
  // %s stops at the first NUL, so the terminator that log_size counts does not reach the message.
  return util::string_format("build failed; status=%d, log:\n%s", status, log.c_str());
}

cl_program cl_build(cl_program prg, cl_device_id device_id, const char* args) {
  // With no callback, clBuildProgram returns after the build has finished, so its result can be
  // tested at once. The program is built for this one device, even if the context holds more.
  if (clBuildProgram(prg, 1, &device_id, args, NULL, NULL) != CL_SUCCESS) {
    // The log has to be printed before the CHECK, which does not return and whose own message
    // shows just the condition `0`.
    printf("%s\n", build_errors(prg, device_id).c_str());
    CHECK(0);
  }
  return prg;
}

// The non-fatal counterpart of cl_build: null, and why, for a program that was not made or built.
cl_program try_build(cl_program prg, cl_int created, cl_device_id device_id, const char* args, std::string* why) {
  // Without a program object there is no build log to ask for, so the creation status is the sole
  // explanation. It is not looked at when an object exists.
  if (prg == NULL) {
    *why = util::string_format("the program cannot be created (%s)", cl_get_error_string(created));
    return NULL;
  }
  if (clBuildProgram(prg, 1, &device_id, args, NULL, NULL) != CL_SUCCESS) {
    *why = build_errors(prg, device_id);
    // Release comes after build_errors, which still queries the object. The caller receives null
    // and so has nothing to release.
    clReleaseProgram(prg);
    return NULL;
  }
  return prg;
}

}  // namespace

// The search stops at the first match: if platforms 1 and 2 both have a suitable device, the one
// on platform 1 is returned and platform 2 is not asked.
cl_device_id cl_get_device_id(cl_device_type device_type) {
  cl_uint num_platforms = 0;
  CL_CHECK(clGetPlatformIDs(0, NULL, &num_platforms));
  // At least one entry, so that the list's address is valid even when there is no platform.
  std::vector<cl_platform_id> platform_ids(num_platforms + 1);
  CL_CHECK(clGetPlatformIDs(num_platforms, &platform_ids[0], NULL));

  for (cl_uint i = 0; i < num_platforms; i++) {
    printf("platform[%u] CL_PLATFORM_NAME: %s\n", i, get_platform_info(platform_ids[i], CL_PLATFORM_NAME).c_str());
    cl_device_id device_id = NULL;
    // A platform without such a device answers with an error status. That is an ordinary result
    // here and moves the search on, so the call is not wrapped in CL_CHECK. One entry is
    // requested, so further devices on the platform are ignored.
    if (clGetDeviceIDs(platform_ids[i], device_type, 1, &device_id, NULL) == CL_SUCCESS && device_id != NULL) {
      cl_print_info(platform_ids[i], device_id);
      return device_id;
    }
  }
  printf("No valid openCL platform found\n");
  // CHECK(0) does not return, which is why no value is returned after the loop.
  CHECK(0);
}

cl_program cl_program_from_file(cl_context ctx, cl_device_id device_id, const char* path, const char* args) {
  const std::string src = util::read_file(path);
  // An empty source builds without complaint on some drivers, leaving a program without kernels
  // and the missing file unnamed: say which file it was.
  if (src.empty()) {
    printf("failed to read program %s: missing or empty\n", path);
    // Repeating the condition, which is already known to be false, makes the assertion message
    // show `!src.empty()` instead of a bare 0.
    CHECK(!src.empty());
  }
  return cl_program_from_source(ctx, device_id, src, args);
}

cl_program cl_program_from_source(cl_context ctx, cl_device_id device_id, const std::string& src, const char* args) {
  // No length is passed with this pointer, so OpenCL reads up to the terminating NUL. A NUL byte
  // inside `src` would end the program text early.
  const char* csrc = src.c_str();
  // `err` is the variable declared inside CL_CHECK_ERR, not one of this function's; the macro
  // expects the call to fill it.
  cl_program prg = CL_CHECK_ERR(clCreateProgramWithSource(ctx, 1, &csrc, NULL, &err));
  return cl_build(prg, device_id, args);
}

cl_program cl_program_from_binary(cl_context ctx, cl_device_id device_id, const uint8_t* binary, size_t length,
                                  const char* args) {
  // The call takes parallel arrays with one entry per device. With a single device, the addresses
  // of the parameters themselves serve as one-entry arrays.
  cl_program prg = CL_CHECK_ERR(clCreateProgramWithBinary(ctx, 1, &device_id, &length, &binary, NULL, &err));
  return cl_build(prg, device_id, args);
}

cl_program cl_program_try_source(cl_context ctx, cl_device_id device_id, const std::string& src, const char* args,
                                 std::string* why) {
  const char* csrc = src.c_str();
  cl_int err = CL_SUCCESS;
  // The status is kept in a local and passed on without a CHECK, so a refusal by the driver
  // becomes text in *why.
  cl_program prg = clCreateProgramWithSource(ctx, 1, &csrc, NULL, &err);
  return try_build(prg, err, device_id, args, why);
}

cl_program cl_program_try_binary(cl_context ctx, cl_device_id device_id, const uint8_t* binary, size_t length,
                                 const char* args, std::string* why) {
  cl_int err = CL_SUCCESS;
  cl_program prg = clCreateProgramWithBinary(ctx, 1, &device_id, &length, &binary, NULL, &err);
  // A binary refused at creation is reported by the name of its status code; one that is accepted
  // but does not build is reported with the build status and log.
  return try_build(prg, err, device_id, args, why);
}

const char* cl_get_error_string(int err) {
// The # operator takes the argument unexpanded, so CL_ERROR_NAME(CL_SUCCESS) returns "CL_SUCCESS"
// and not "0", while the case label uses the value. Two names with the same value would not
// compile, as duplicate cases.
#define CL_ERROR_NAME(code) \
  case code:                \
    return #code;
  switch (err) {
    CL_ERROR_NAME(CL_SUCCESS)
    CL_ERROR_NAME(CL_DEVICE_NOT_FOUND)
    CL_ERROR_NAME(CL_DEVICE_NOT_AVAILABLE)
    CL_ERROR_NAME(CL_COMPILER_NOT_AVAILABLE)
    CL_ERROR_NAME(CL_MEM_OBJECT_ALLOCATION_FAILURE)
    CL_ERROR_NAME(CL_OUT_OF_RESOURCES)
    CL_ERROR_NAME(CL_OUT_OF_HOST_MEMORY)
    CL_ERROR_NAME(CL_PROFILING_INFO_NOT_AVAILABLE)
    CL_ERROR_NAME(CL_MEM_COPY_OVERLAP)
    CL_ERROR_NAME(CL_IMAGE_FORMAT_MISMATCH)
    CL_ERROR_NAME(CL_IMAGE_FORMAT_NOT_SUPPORTED)
    CL_ERROR_NAME(CL_BUILD_PROGRAM_FAILURE)
    CL_ERROR_NAME(CL_MAP_FAILURE)
    CL_ERROR_NAME(CL_MISALIGNED_SUB_BUFFER_OFFSET)
    CL_ERROR_NAME(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST)
    CL_ERROR_NAME(CL_COMPILE_PROGRAM_FAILURE)
    CL_ERROR_NAME(CL_LINKER_NOT_AVAILABLE)
    CL_ERROR_NAME(CL_LINK_PROGRAM_FAILURE)
    CL_ERROR_NAME(CL_DEVICE_PARTITION_FAILED)
    CL_ERROR_NAME(CL_KERNEL_ARG_INFO_NOT_AVAILABLE)
    CL_ERROR_NAME(CL_INVALID_VALUE)
    CL_ERROR_NAME(CL_INVALID_DEVICE_TYPE)
    CL_ERROR_NAME(CL_INVALID_PLATFORM)
    CL_ERROR_NAME(CL_INVALID_DEVICE)
    CL_ERROR_NAME(CL_INVALID_CONTEXT)
    CL_ERROR_NAME(CL_INVALID_QUEUE_PROPERTIES)
    CL_ERROR_NAME(CL_INVALID_COMMAND_QUEUE)
    CL_ERROR_NAME(CL_INVALID_HOST_PTR)
    CL_ERROR_NAME(CL_INVALID_MEM_OBJECT)
    CL_ERROR_NAME(CL_INVALID_IMAGE_FORMAT_DESCRIPTOR)
    CL_ERROR_NAME(CL_INVALID_IMAGE_SIZE)
    CL_ERROR_NAME(CL_INVALID_SAMPLER)
    CL_ERROR_NAME(CL_INVALID_BINARY)
    CL_ERROR_NAME(CL_INVALID_BUILD_OPTIONS)
    CL_ERROR_NAME(CL_INVALID_PROGRAM)
    CL_ERROR_NAME(CL_INVALID_PROGRAM_EXECUTABLE)
    CL_ERROR_NAME(CL_INVALID_KERNEL_NAME)
    CL_ERROR_NAME(CL_INVALID_KERNEL_DEFINITION)
    CL_ERROR_NAME(CL_INVALID_KERNEL)
    CL_ERROR_NAME(CL_INVALID_ARG_INDEX)
    CL_ERROR_NAME(CL_INVALID_ARG_VALUE)
    CL_ERROR_NAME(CL_INVALID_ARG_SIZE)
    CL_ERROR_NAME(CL_INVALID_KERNEL_ARGS)
    CL_ERROR_NAME(CL_INVALID_WORK_DIMENSION)
    CL_ERROR_NAME(CL_INVALID_WORK_GROUP_SIZE)
    CL_ERROR_NAME(CL_INVALID_WORK_ITEM_SIZE)
    CL_ERROR_NAME(CL_INVALID_GLOBAL_OFFSET)
    CL_ERROR_NAME(CL_INVALID_EVENT_WAIT_LIST)
    CL_ERROR_NAME(CL_INVALID_EVENT)
    CL_ERROR_NAME(CL_INVALID_OPERATION)
    CL_ERROR_NAME(CL_INVALID_GL_OBJECT)
    CL_ERROR_NAME(CL_INVALID_BUFFER_SIZE)
    CL_ERROR_NAME(CL_INVALID_MIP_LEVEL)
    CL_ERROR_NAME(CL_INVALID_GLOBAL_WORK_SIZE)
    CL_ERROR_NAME(CL_INVALID_PROPERTY)
    CL_ERROR_NAME(CL_INVALID_IMAGE_DESCRIPTOR)
    CL_ERROR_NAME(CL_INVALID_COMPILER_OPTIONS)
    CL_ERROR_NAME(CL_INVALID_LINKER_OPTIONS)
    CL_ERROR_NAME(CL_INVALID_DEVICE_PARTITION_COUNT)
    CL_ERROR_NAME(CL_INVALID_PIPE_SIZE)
    CL_ERROR_NAME(CL_INVALID_DEVICE_QUEUE)
    CL_ERROR_NAME(CL_INVALID_SPEC_ID)
    CL_ERROR_NAME(CL_MAX_SIZE_RESTRICTION_EXCEEDED)
    default:
      // Codes the switch does not know go on to the table below.
      break;
  }
#undef CL_ERROR_NAME
  // Extension codes, by value: their headers (Direct3D, DX9 media) are not present everywhere.
  struct ExtensionError {
    int code;
    const char* name;
  };
  // Static storage and string literals let the returned name outlive the call.
  static constexpr ExtensionError extension_errors[] = {
      {-1000, "CL_INVALID_GL_SHAREGROUP_REFERENCE_KHR"},
      {-1001, "CL_PLATFORM_NOT_FOUND_KHR"},
      {-1002, "CL_INVALID_D3D10_DEVICE_KHR"},
      {-1003, "CL_INVALID_D3D10_RESOURCE_KHR"},
      {-1004, "CL_D3D10_RESOURCE_ALREADY_ACQUIRED_KHR"},
      {-1005, "CL_D3D10_RESOURCE_NOT_ACQUIRED_KHR"},
      {-1006, "CL_INVALID_D3D11_DEVICE_KHR"},
      {-1007, "CL_INVALID_D3D11_RESOURCE_KHR"},
      {-1008, "CL_D3D11_RESOURCE_ALREADY_ACQUIRED_KHR"},
      {-1009, "CL_D3D11_RESOURCE_NOT_ACQUIRED_KHR"},
      {-1010, "CL_INVALID_DX9_MEDIA_ADAPTER_KHR"},
      {-1011, "CL_INVALID_DX9_MEDIA_SURFACE_KHR"},
      {-1012, "CL_DX9_MEDIA_SURFACE_ALREADY_ACQUIRED_KHR"},
      {-1013, "CL_DX9_MEDIA_SURFACE_NOT_ACQUIRED_KHR"},
      {-1057, "CL_DEVICE_PARTITION_FAILED_EXT"},
      {-1058, "CL_INVALID_PARTITION_COUNT_EXT"},
      {-1059, "CL_INVALID_PARTITION_NAME_EXT"},
      {-1092, "CL_EGL_RESOURCE_NOT_ACQUIRED_KHR"},
      {-1093, "CL_INVALID_EGL_OBJECT_KHR"},
      {-1094, "CL_INVALID_ACCELERATOR_INTEL"},
      {-1095, "CL_INVALID_ACCELERATOR_TYPE_INTEL"},
      {-1096, "CL_INVALID_ACCELERATOR_DESCRIPTOR_INTEL"},
      {-1097, "CL_ACCELERATOR_TYPE_NOT_SUPPORTED_INTEL"},
      {-1098, "CL_INVALID_VA_API_MEDIA_ADAPTER_INTEL"},
      {-1099, "CL_INVALID_VA_API_MEDIA_SURFACE_INTEL"},
      {-1100, "CL_VA_API_MEDIA_SURFACE_ALREADY_ACQUIRED_INTEL"},
      {-1101, "CL_VA_API_MEDIA_SURFACE_NOT_ACQUIRED_INTEL"},
  };
  // For example, -1001 stops at the second entry, while -1050 matches none and ends as
  // "CL_UNKNOWN_ERROR".
  for (const auto& e : extension_errors) {
    if (e.code == err) return e.name;
  }
  return "CL_UNKNOWN_ERROR";
}
