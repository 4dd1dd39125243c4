// OpenCL platforms of the tests' own, offered to the ICD loader, so that the device search can be
// shown platforms in a known order, with or without the device asked for, and devices of any type.
//
//   CLUTIL_TEST_PLATFORMS  comma-separated device types (decimal), one per platform in order;
//                          0: that platform has no device. Unset: one platform without a device.
//
// Platform i is named "clutil test platform i" and its one device "clutil test device i"; a device
// answers every request that shares a bit with its type (and the default and all types). Only the
// queries the device search makes are answered.

#include <CL/cl.h>
#include <CL/cl_icd.h>

#include <cstdlib>
#include <cstring>
#include <string>

struct _cl_platform_id {
  cl_icd_dispatch* dispatch;
  int index;
};
struct _cl_device_id {
  cl_icd_dispatch* dispatch;
  int index;
};

namespace {

constexpr int kMaxPlatforms = 4;

cl_icd_dispatch dispatch;
_cl_platform_id platforms[kMaxPlatforms] = {{&dispatch, 0}, {&dispatch, 1}, {&dispatch, 2}, {&dispatch, 3}};
_cl_device_id devices[kMaxPlatforms] = {{&dispatch, 0}, {&dispatch, 1}, {&dispatch, 2}, {&dispatch, 3}};
cl_device_type device_types[kMaxPlatforms];
cl_uint platform_count = 0;

void read_configuration() {
  const char* env = getenv("CLUTIL_TEST_PLATFORMS");
  std::string list = env != nullptr ? env : "0";
  platform_count = 0;
  size_t pos = 0;
  while (platform_count < kMaxPlatforms && pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    device_types[platform_count++] = strtoull(list.substr(pos, end - pos).c_str(), nullptr, 10);
    pos = end + 1;
  }
}

cl_int answer(const void* value, size_t value_size, size_t size, void* out, size_t* size_ret) {
  if (out != nullptr) {
    if (size < value_size) return CL_INVALID_VALUE;
    memcpy(out, value, value_size);
  }
  if (size_ret != nullptr) *size_ret = value_size;
  return CL_SUCCESS;
}

cl_int answer_text(const std::string& text, size_t size, void* out, size_t* size_ret) {
  return answer(text.c_str(), text.size() + 1, size, out, size_ret);
}

cl_int CL_API_CALL get_platform_info(cl_platform_id p, cl_platform_info name, size_t size, void* out,
                                     size_t* size_ret) {
  const std::string i = std::to_string(p->index);
  switch (name) {
    case CL_PLATFORM_NAME:
      return answer_text("clutil test platform " + i, size, out, size_ret);
    case CL_PLATFORM_VENDOR:
      return answer_text("clutil tests " + i, size, out, size_ret);
    case CL_PLATFORM_VERSION:
      return answer_text("OpenCL 1.2 test " + i, size, out, size_ret);
    case CL_PLATFORM_PROFILE:
      return answer_text("EMBEDDED_PROFILE", size, out, size_ret);
    case CL_PLATFORM_EXTENSIONS:
      return answer_text("cl_khr_icd", size, out, size_ret);
    case CL_PLATFORM_ICD_SUFFIX_KHR:
      return answer_text("TEST", size, out, size_ret);
    default:
      return CL_INVALID_VALUE;
  }
}

cl_int CL_API_CALL get_device_ids(cl_platform_id p, cl_device_type asked, cl_uint num_entries, cl_device_id* out,
                                  cl_uint* num_devices) {
  const cl_device_type type = device_types[p->index];
  const bool matches = type != 0 && (asked & (type | CL_DEVICE_TYPE_DEFAULT)) != 0;
  if (!matches) {
    if (num_devices != nullptr) *num_devices = 0;
    return CL_DEVICE_NOT_FOUND;
  }
  if (out != nullptr && num_entries > 0) out[0] = &devices[p->index];
  if (num_devices != nullptr) *num_devices = 1;
  return CL_SUCCESS;
}

cl_int CL_API_CALL get_device_info(cl_device_id d, cl_device_info name, size_t size, void* out, size_t* size_ret) {
  const std::string i = std::to_string(d->index);
  const size_t work_group_size = 256 + d->index;
  switch (name) {
    case CL_DEVICE_NAME:
      return answer_text("clutil test device " + i, size, out, size_ret);
    case CL_DEVICE_VERSION:
      return answer_text("OpenCL 1.2 test device " + i, size, out, size_ret);
    case CL_DEVICE_TYPE:
      return answer(&device_types[d->index], sizeof(cl_device_type), size, out, size_ret);
    case CL_DEVICE_MAX_WORK_GROUP_SIZE:
      return answer(&work_group_size, sizeof(work_group_size), size, out, size_ret);
    default:
      return CL_INVALID_VALUE;
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) cl_int CL_API_CALL clIcdGetPlatformIDsKHR(cl_uint num_entries,
                                                                                 cl_platform_id* out,
                                                                                 cl_uint* num_platforms) {
  dispatch.clGetPlatformInfo = get_platform_info;
  dispatch.clGetDeviceIDs = get_device_ids;
  dispatch.clGetDeviceInfo = get_device_info;
  read_configuration();
  for (cl_uint i = 0; out != nullptr && i < num_entries && i < platform_count; i++) out[i] = &platforms[i];
  if (num_platforms != nullptr) *num_platforms = platform_count;
  return CL_SUCCESS;
}

// The loader also looks these up by name.
__attribute__((visibility("default"))) cl_int CL_API_CALL clGetPlatformInfo(cl_platform_id id, cl_platform_info name,
                                                                            size_t size, void* out, size_t* size_ret) {
  return get_platform_info(id, name, size, out, size_ret);
}

__attribute__((visibility("default"))) void* CL_API_CALL clGetExtensionFunctionAddress(const char* name) {
  if (strcmp(name, "clIcdGetPlatformIDsKHR") == 0) return reinterpret_cast<void*>(&clIcdGetPlatformIDsKHR);
  return nullptr;
}

}  // extern "C"
