// The GPU's OpenCL driver on a host: its platform, its one device and contexts, and the kgsl
// objects that hold GPU memory (opencl_driver.h says how the driver is laid out).

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "opencl_driver.h"

namespace adreno_cl {

namespace {

// The platform handle given to programs is the address of this object. Handles are compared by
// address, so its contents play no part.
struct Platform {
  const cl_icd_dispatch* dispatch;  // unused: the driver's own platform is answered here
} g_platform = {nullptr};

}  // namespace

// Differs from the PoCL platform in Driver; the two must be swapped wherever a platform handle
// crosses between the program and PoCL.
cl_platform_id our_platform() {
  return reinterpret_cast<cl_platform_id>(&g_platform);
}

// Loads PoCL, finds its platform and first device, and opens the GPU device node. It returns a
// Driver even when a step fails, and driver() then judges from device and kgsl whether it is
// usable.
Driver* load_driver() {
  auto* drv = new Driver;
  // RTLD_LOCAL keeps PoCL's symbols out of the global scope, where its cl* functions would share
  // names with those exported here.
  drv->lib = dlopen("libpocl.so.2", RTLD_NOW | RTLD_LOCAL);
  if (drv->lib == nullptr) return drv;
  using GetAddress = void* (*)(const char*);
  using GetPlatforms = cl_int (*)(cl_uint, cl_platform_id*, cl_uint*);
  // PoCL is entered the way an ICD loader does it: the extension lookup yields
  // clIcdGetPlatformIDsKHR, which yields the platform.
  auto get_address = reinterpret_cast<GetAddress>(dlsym(drv->lib, "clGetExtensionFunctionAddress"));
  auto get_platforms = get_address ? reinterpret_cast<GetPlatforms>(get_address("clIcdGetPlatformIDsKHR")) : nullptr;
  cl_uint n = 0;
  if (get_platforms == nullptr || get_platforms(1, &drv->platform, &n) != CL_SUCCESS || n == 0) return drv;
  // Under the ICD convention the first word of a platform object points to its dispatch table.
  // PoCL calls elsewhere go through this table.
  drv->d = *reinterpret_cast<const cl_icd_dispatch* const*>(drv->platform);
  if (drv->d->clGetDeviceIDs(drv->platform, CL_DEVICE_TYPE_ALL, 1, &drv->device, nullptr) != CL_SUCCESS) {
    drv->device = nullptr;
  }
  drv->kgsl = open("/dev/kgsl-3d0", O_RDWR | O_CLOEXEC);
  return drv;
}

// The process's driver; null when PoCL or the GPU device is missing. Never destroyed: other

Driver* driver() {
  // The static is initialised once, even with several threads calling, and a failed load is
  // remembered as well: later calls return null without trying again.
  static Driver* drv = load_driver();
  return drv->device != nullptr && drv->kgsl >= 0 ? drv : nullptr;
}
// Must be called only after driver() has been found non-null, as it dereferences the result. Entry
// points check that first, directly or through a handle check.
const cl_icd_dispatch* D() {
  return driver()->d;
}

// Returns the code as well as storing it, so that it fits in a comma expression; a null
// errcode_ret is allowed.
cl_int set_error(cl_int* errcode_ret, cl_int err) {
  if (errcode_ret) *errcode_ret = err;
  return err;
}

// Copies an answer of n bytes out the way every clGet*Info does.
cl_int answer(size_t size, void* value, size_t* size_ret, const void* data, size_t n) {
  // A null value asks only for the size. A buffer that is too small fails before anything is
  // written, size_ret included; a larger one is filled just as far as n.
  if (value != nullptr) {
    if (size < n) return CL_INVALID_VALUE;
    memcpy(value, data, n);
  }
  if (size_ret) *size_ret = n;
  return CL_SUCCESS;
}

// The terminating zero is part of the answer: "FULL_PROFILE" has 12 characters and reports 13
// bytes.
cl_int answer_string(size_t size, void* value, size_t* size_ret, const std::string& s) {
  return answer(size, value, size_ret, s.c_str(), s.size() + 1);
}

// Adds a handle to the set of live objects. The mutex is taken here, so a caller must not already
// hold it.
void track(const void* object) {
  std::lock_guard<std::mutex> lk(driver()->mu);
  driver()->objects.insert(object);
}

void untrack(const void* object) {
  std::lock_guard<std::mutex> lk(driver()->mu);
  driver()->objects.erase(object);
}
// There is one device, and its handle is PoCL's own, passed through unchanged. Also false when
// there is no driver, so a caller that gets true may use D().
bool known_device(cl_device_id device) {
  Driver* drv = driver();
  return drv != nullptr && device == drv->device;
}

// Returns the raw ioctl result: 0 is success here, and callers treat anything else as refusal.
int kgsl_request(unsigned long request, void* arg) {
  return ioctl(driver()->kgsl, request, arg);
}

// Allocates and maps a kgsl object of at least `size` bytes; null when the device refuses.
uint8_t* gpu_alloc(size_t size, uint32_t* id, size_t* mapped) {
  kgsl_gpuobj_alloc a = {};
  a.size = size;
  // Asks for an object that can be mapped into this process, which the mmap below relies on.
  a.flags = KGSL_MEMFLAGS_USE_CPU_MAP;
  // The request fills in the object's id and mmapsize, the length to map. The mapping offset is
  // the id in units of 4096 bytes, so id 3 is mapped at offset 12288.
  if (kgsl_request(IOCTL_KGSL_GPUOBJ_ALLOC, &a) != 0) return nullptr;
  void* p =
      mmap(nullptr, a.mmapsize, PROT_READ | PROT_WRITE, MAP_SHARED, driver()->kgsl, static_cast<off_t>(a.id) * 4096);
  kgsl_gpuobj_free f = {};
  f.id = a.id;
  // Without a mapping the object is of no use, so it is freed again. The outputs are untouched,
  // and the caller sees only null.
  if (p == MAP_FAILED) {
    kgsl_request(IOCTL_KGSL_GPUOBJ_FREE, &f);
    return nullptr;
  }
  *id = a.id;
  *mapped = a.mmapsize;
  return static_cast<uint8_t*>(p);
}

// The counterpart of gpu_alloc. It needs the mapped length gpu_alloc returned, not the size asked
// for, and unmaps before it frees the object.
void gpu_free(uint8_t* p, uint32_t id, size_t mapped) {
  munmap(p, mapped);
  kgsl_gpuobj_free f = {};
  f.id = id;
  kgsl_request(IOCTL_KGSL_GPUOBJ_FREE, &f);
}

// Announces a host handle to the device under a kind and returns the device's id for it. A refusal
// gives 0, which callers store as having no id.
uint32_t register_object(void* handle, uint32_t kind) {
  kgsl_emu_object_create o = {reinterpret_cast<uint64_t>(handle), kind, 0};
  return kgsl_request(IOCTL_KGSL_EMU_OBJECT_CREATE, &o) == 0 ? o.id : 0;
}

// Destroys a device object by id. The caller names the request, and the result is ignored because
// teardown could do nothing about a failure.
void unregister(unsigned long request, uint32_t id) {
  kgsl_emu_destroy d = {id};
  kgsl_request(request, &d);
}

// The version string and the numeric version state the same OpenCL version and must be changed
// together.
cl_int platform_info(cl_platform_info param, size_t size, void* value, size_t* size_ret) {
  switch (param) {
    case CL_PLATFORM_PROFILE:
      return answer_string(size, value, size_ret, "FULL_PROFILE");
    case CL_PLATFORM_VERSION:
      return answer_string(size, value, size_ret, "OpenCL 3.0 gazerd GPU stand-in");
    case CL_PLATFORM_NAME:
      return answer_string(size, value, size_ret, "gazerd GPU stand-in");
    case CL_PLATFORM_VENDOR:
      return answer_string(size, value, size_ret, "gazerd");
    case CL_PLATFORM_EXTENSIONS:
      return answer_string(size, value, size_ret, kExtensions);
    case CL_PLATFORM_HOST_TIMER_RESOLUTION:
      return answer_value<cl_ulong>(size, value, size_ret, 0);
    case CL_PLATFORM_NUMERIC_VERSION:
      return answer_value<cl_version>(size, value, size_ret, CL_MAKE_VERSION(3, 0, 0));
    default:
      return CL_INVALID_VALUE;
  }
}

// Reads a device string in two steps, first its length and then its bytes. A failed or empty first
// query gives an empty string.
std::string pocl_device_string(cl_device_id device, cl_device_info param) {
  size_t n = 0;
  if (D()->clGetDeviceInfo(device, param, 0, nullptr, &n) != CL_SUCCESS || n == 0) return "";
  std::string s(n, '\0');
  D()->clGetDeviceInfo(device, param, n, &s[0], nullptr);
  // PoCL's length counts the terminating zero. Cutting at it keeps a zero byte out of the middle
  // when callers append more text.
  s.resize(strlen(s.c_str()));
  return s;
}

}  // namespace adreno_cl

using namespace adreno_cl;

EXPORT cl_int clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms) {
  // Refuses an array with no room in it, and a call that asks for neither handles nor a count.
  if ((num_entries == 0 && platforms != nullptr) || (platforms == nullptr && num_platforms == nullptr)) {
    return CL_INVALID_VALUE;
  }
  // Without a usable driver the count is stored as 0 and the call still fails, so a program that
  // reads either one learns there is no platform.
  cl_uint n = driver() != nullptr ? 1 : 0;
  if (num_platforms) *num_platforms = n;
  if (n == 0) return CL_PLATFORM_NOT_FOUND_KHR;
  if (platforms) platforms[0] = our_platform();
  return CL_SUCCESS;
}

// A null platform is accepted and stands for the driver's own, the only one there is.
EXPORT cl_int clGetPlatformInfo(cl_platform_id platform, cl_platform_info param, size_t size, void* value,
                                size_t* size_ret) {
  if (driver() == nullptr || (platform != nullptr && platform != our_platform())) return CL_INVALID_PLATFORM;
  return platform_info(param, size, value, size_ret);
}

EXPORT cl_int clGetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint num_entries, cl_device_id* devices,
                             cl_uint* num_devices) {
  Driver* drv = driver();
  if (drv == nullptr || (platform != nullptr && platform != our_platform())) return CL_INVALID_PLATFORM;
  constexpr cl_device_type known = CL_DEVICE_TYPE_DEFAULT | CL_DEVICE_TYPE_CPU | CL_DEVICE_TYPE_GPU |
                                   CL_DEVICE_TYPE_ACCELERATOR | CL_DEVICE_TYPE_CUSTOM;
  // CL_DEVICE_TYPE_ALL has bits beyond the known ones, so it is tested by itself before the mask.
  if (type != CL_DEVICE_TYPE_ALL && (type & ~known)) return CL_INVALID_DEVICE_TYPE;
  if ((num_entries == 0 && devices != nullptr) || (devices == nullptr && num_devices == nullptr)) {
    return CL_INVALID_VALUE;
  }
  // The one device is the GPU.
  bool match = type == CL_DEVICE_TYPE_ALL || (type & (CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_DEFAULT));
  // The type is a bit mask: CPU | GPU finds the device, while CPU alone stores a count of 0 and
  // returns CL_DEVICE_NOT_FOUND.
  if (num_devices) *num_devices = match ? 1 : 0;
  if (!match) return CL_DEVICE_NOT_FOUND;
  if (devices) devices[0] = drv->device;
  return CL_SUCCESS;
}

// Overrides the answers that would show PoCL's device instead of the GPU, and passes the rest to
// PoCL. The platform in particular must be the driver's, or a program would receive a handle that
// clGetPlatformInfo refuses.
EXPORT cl_int clGetDeviceInfo(cl_device_id device, cl_device_info param, size_t size, void* value, size_t* size_ret) {
  if (!known_device(device)) return CL_INVALID_DEVICE;
  switch (param) {
    case CL_DEVICE_TYPE:
      return answer_value<cl_device_type>(size, value, size_ret, CL_DEVICE_TYPE_GPU);
    case CL_DEVICE_PLATFORM:
      return answer_value(size, value, size_ret, our_platform());
    case CL_DEVICE_VENDOR:
      return answer_string(size, value, size_ret, "gazerd");
    case CL_DEVICE_NAME:
      return answer_string(size, value, size_ret, "Adreno stand-in (" + pocl_device_string(device, param) + ")");
    case CL_DEVICE_EXTENSIONS:
      // The driver's extensions are appended to PoCL's; the space keeps the last name of one from
      // running into the first of the other.
      return answer_string(size, value, size_ret, pocl_device_string(device, param) + " " + kExtensions);
    case CL_DEVICE_SVM_CAPABILITIES:
      // No shared virtual memory is offered, in agreement with clSVMAlloc returning null.
      return answer_value<cl_device_svm_capabilities>(size, value, size_ret, 0);
    default:
      return D()->clGetDeviceInfo(device, param, size, value, size_ret);
  }
}

// The device cannot be partitioned, so even a valid device gives CL_INVALID_VALUE.
EXPORT cl_int clCreateSubDevices(cl_device_id device, const cl_device_partition_property*, cl_uint, cl_device_id*,
                                 cl_uint*) {
  return known_device(device) ? CL_INVALID_VALUE : CL_INVALID_DEVICE;
}
// A root device is not reference counted in OpenCL, so retain and release only check the handle.
EXPORT cl_int clRetainDevice(cl_device_id device) {
  return known_device(device) ? CL_SUCCESS : CL_INVALID_DEVICE;
}
EXPORT cl_int clReleaseDevice(cl_device_id device) {
  return known_device(device) ? CL_SUCCESS : CL_INVALID_DEVICE;
}

namespace {
// The properties as PoCL takes them: its own platform in place of the driver's.
cl_int pocl_properties(const cl_context_properties* props, std::vector<cl_context_properties>* out) {
  // Without a list, out stays empty, which clCreateContext passes on as null.
  if (props == nullptr) return CL_SUCCESS;
  // The list is pairs of name and value ended by a zero name. {CL_CONTEXT_PLATFORM, ours, 0} comes
  // out as the same three entries with PoCL's platform in the middle.
  for (size_t i = 0; props[i] != 0; i += 2) {
    cl_context_properties v = props[i + 1];
    if (props[i] == CL_CONTEXT_PLATFORM) {
      // Any platform but the driver's own is refused, so a foreign handle does not reach PoCL.
      if (reinterpret_cast<cl_platform_id>(v) != our_platform()) return CL_INVALID_PLATFORM;
      v = reinterpret_cast<cl_context_properties>(driver()->platform);
    }
    out->push_back(props[i]);
    out->push_back(v);
  }
  out->push_back(0);
  return CL_SUCCESS;
}
}  // namespace

// Checks the devices and translates the properties, then returns PoCL's context as it is. Contexts
// have no wrapper in this driver, so their handles can go straight to PoCL in later calls.
EXPORT cl_context clCreateContext(const cl_context_properties* props, cl_uint num_devices, const cl_device_id* devices,
                                  void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*), void* user_data,
                                  cl_int* errcode_ret) {
  if (driver() == nullptr) return set_error(errcode_ret, CL_INVALID_PLATFORM), nullptr;
  if (num_devices == 0 || devices == nullptr) return set_error(errcode_ret, CL_INVALID_VALUE), nullptr;
  for (cl_uint i = 0; i < num_devices; i++) {
    if (!known_device(devices[i])) return set_error(errcode_ret, CL_INVALID_DEVICE), nullptr;
  }
  std::vector<cl_context_properties> p;
  if (cl_int err = pocl_properties(props, &p)) return set_error(errcode_ret, err), nullptr;
  return D()->clCreateContext(p.empty() ? nullptr : p.data(), num_devices, devices, notify, user_data, errcode_ret);
}

// Turns the type into the one device and joins clCreateContext. The device lookup also reports a
// missing driver or an unsuitable type.
EXPORT cl_context clCreateContextFromType(const cl_context_properties* props, cl_device_type type,
                                          void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*),
                                          void* user_data, cl_int* errcode_ret) {
  cl_device_id device;
  cl_int err = clGetDeviceIDs(nullptr, type, 1, &device, nullptr);
  if (err != CL_SUCCESS) return set_error(errcode_ret, err), nullptr;
  return clCreateContext(props, 1, &device, notify, user_data, errcode_ret);
}

// The handle is PoCL's own, so only null is caught here; PoCL does the counting.
EXPORT cl_int clRetainContext(cl_context ctx) {
  return driver() && ctx ? D()->clRetainContext(ctx) : CL_INVALID_CONTEXT;
}
EXPORT cl_int clReleaseContext(cl_context ctx) {
  return driver() && ctx ? D()->clReleaseContext(ctx) : CL_INVALID_CONTEXT;
}

EXPORT cl_int clGetContextInfo(cl_context ctx, cl_context_info param, size_t size, void* value, size_t* size_ret) {
  if (driver() == nullptr || ctx == nullptr) return CL_INVALID_CONTEXT;
  cl_int err = D()->clGetContextInfo(ctx, param, size, value, size_ret);
  // PoCL returns the property list it was given, with its own platform in it. The reverse of
  // pocl_properties puts the driver's platform back, and only when a value was really written.
  if (err == CL_SUCCESS && param == CL_CONTEXT_PROPERTIES && value != nullptr) {
    auto* p = static_cast<cl_context_properties*>(value);
    // Steps through name and value pairs, and the bound makes sure that both halves of a pair lie
    // within the caller's buffer.
    for (size_t i = 0; i + 1 < size / sizeof(*p) && p[i] != 0; i += 2) {
      if (p[i] == CL_CONTEXT_PLATFORM) p[i + 1] = reinterpret_cast<cl_context_properties>(our_platform());
    }
  }
  return err;
}

EXPORT cl_int clSetContextDestructorCallback(cl_context ctx, void(CL_CALLBACK* notify)(cl_context, void*),
                                             void* user_data) {
  return driver() && ctx ? D()->clSetContextDestructorCallback(ctx, notify, user_data) : CL_INVALID_CONTEXT;
}

// ---- Extensions and what the stand-in does not offer -------------------------------------------

EXPORT void* clGetExtensionFunctionAddress(const char*) {
  // No extension function is offered by name, and null is the standard answer for an unknown one.
  return nullptr;
}
EXPORT void* clGetExtensionFunctionAddressForPlatform(cl_platform_id, const char*) {
  return nullptr;
}

EXPORT void* clSVMAlloc(cl_context, cl_svm_mem_flags, size_t, cl_uint) {
  return nullptr;
}
EXPORT void clSVMFree(cl_context, void*) {}

// Pipes are not offered: creation always fails, and so clGetPipeInfo treats any handle as invalid.
EXPORT cl_mem clCreatePipe(cl_context, cl_mem_flags, cl_uint, cl_uint, const cl_pipe_properties*, cl_int* errcode_ret) {
  return set_error(errcode_ret, CL_INVALID_OPERATION), nullptr;
}
EXPORT cl_int clGetPipeInfo(cl_mem, cl_pipe_info, size_t, void*, size_t*) {
  return CL_INVALID_MEM_OBJECT;
}

// Both timer calls check the device first, which also makes sure there is a driver for D() to use.
EXPORT cl_int clGetDeviceAndHostTimer(cl_device_id device, cl_ulong* device_ts, cl_ulong* host_ts) {
  if (!known_device(device)) return CL_INVALID_DEVICE;
  return D()->clGetDeviceAndHostTimer(device, device_ts, host_ts);
}
EXPORT cl_int clGetHostTimer(cl_device_id device, cl_ulong* host_ts) {
  if (!known_device(device)) return CL_INVALID_DEVICE;
  return D()->clGetHostTimer(device, host_ts);
}
