// The GPU's OpenCL driver on a host: programs (PoCL's, always built with argument information)
// and kernels, registered with the device, whose arguments are checked and remembered.

#include <cstring>

#include "opencl_driver.h"

namespace adreno_cl {

// The program's record, if it has one (a copy: the program may be released meanwhile).
bool program_record(cl_program p, ProgramRecord* r) {
  // The lock covers both the lookup and the copy, and std::mutex is not recursive, so the caller
  // must not hold driver()->mu. When there is no record, *r is left as it was.
  std::lock_guard<std::mutex> lk(driver()->mu);
  auto it = driver()->programs.find(p);
  if (it == driver()->programs.end()) return false;
  *r = it->second;
  return true;
}

// Takes over the PoCL kernel it is given: on success the new Kernel holds that reference until
// destroy_kernel, and on failure it is released here, so callers must not release it themselves.
// The returned handle is the Kernel's own address, not PoCL's handle.
cl_kernel wrap_kernel(cl_kernel pocl, cl_int* errcode_ret) {
  cl_context ctx = nullptr;
  cl_uint n = 0;
  D()->clGetKernelInfo(pocl, CL_KERNEL_CONTEXT, sizeof(ctx), &ctx, nullptr);
  D()->clGetKernelInfo(pocl, CL_KERNEL_NUM_ARGS, sizeof(n), &n, nullptr);
  // The device's GPU builds the kernel again from its program's source, with the options the
  // program was built with here.
  cl_program program = nullptr;
  D()->clGetKernelInfo(pocl, CL_KERNEL_PROGRAM, sizeof(program), &program, nullptr);
  ProgramRecord record;
  // This is built_with, the text PoCL was really given, not the caller's shorter options. It must
  // stay a named local, because the request below carries only a pointer to its characters. A
  // program without a record gives an empty string.
  const std::string options = program_record(program, &record) ? record.built_with : std::string();
  kgsl_emu_kernel_create kc = {reinterpret_cast<uint64_t>(pocl), 0, 0, reinterpret_cast<uint64_t>(options.c_str())};
  // Registering comes before the Kernel is allocated, so a refusal leaves only the PoCL kernel to
  // give back.
  if (kgsl_request(IOCTL_KGSL_EMU_KERNEL_CREATE, &kc) != 0) {
    D()->clReleaseKernel(pocl);
    return set_error(errcode_ret, CL_OUT_OF_RESOURCES), nullptr;
  }
  auto* k = new Kernel{};
  k->h.magic = kKernelMagic;
  // The one reference belongs to whoever receives the handle; clReleaseKernel destroys the kernel
  // when the count reaches zero.
  k->h.refs = 1;
  k->pocl = pocl;
  k->context = ctx;
  k->emu_id = kc.id;
  D()->clGetKernelWorkGroupInfo(pocl, driver()->device, CL_KERNEL_WORK_GROUP_SIZE, sizeof(size_t), &k->work_group_size,
                                nullptr);
  D()->clGetDeviceInfo(driver()->device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof(k->max_item), k->max_item, nullptr);
  cl_ulong device_local = 0, own_local = 0;
  D()->clGetDeviceInfo(driver()->device, CL_DEVICE_LOCAL_MEM_SIZE, sizeof(device_local), &device_local, nullptr);
  D()->clGetKernelWorkGroupInfo(pocl, driver()->device, CL_KERNEL_LOCAL_MEM_SIZE, sizeof(own_local), &own_local,
                                nullptr);
  // What is left for local arguments after the kernel's own local variables: 32768 bytes on the
  // device and 8192 used leave 24576. The values are unsigned, so without the test a kernel using
  // more than the device has would wrap to a huge limit. With 0, set_kernel_arg refuses every
  // local argument.
  k->local_mem = device_local > own_local ? device_local - own_local : 0;
  k->args.resize(n);
  // The declarations are read once here; set_kernel_arg chooses its checks by them on every call.
  for (cl_uint i = 0; i < n; i++) k->args[i].decl = declared_arg(D(), pocl, i);
  // Tracking waits until the fields above are filled in, so a lookup by handle cannot meet a
  // half-built kernel.
  track(k);
  set_error(errcode_ret, CL_SUCCESS);
  return reinterpret_cast<cl_kernel>(k);
}

// Runs when the last reference goes, and when clCreateKernelsInProgram has to undo its work. The
// handle is untracked first, so it stops being found before anything behind it is taken down; k
// must not be used afterwards.
void destroy_kernel(Kernel* k) {
  untrack(k);
  // The flush comes before the device id and the PoCL kernel are given up, so whatever it sends
  // out can still refer to them.
  flush_all(false);
  unregister(IOCTL_KGSL_EMU_KERNEL_DESTROY, k->emu_id);
  D()->clReleaseKernel(k->pocl);
  delete k;
}

// Registers a sampler with the device on first use and remembers the id in drv->samplers, so later
// calls return from the lookup. The inner block ends the first lock before register_object is
// called, and the mutex is taken again only to store the id.
uint32_t sampler_id(cl_sampler s) {
  Driver* drv = driver();
  {
    std::lock_guard<std::mutex> lk(drv->mu);
    auto it = drv->samplers.find(s);
    if (it != drv->samplers.end()) return it->second;
  }
  uint32_t id = register_object(s, KGSL_EMU_OBJECT_SAMPLER);
  std::lock_guard<std::mutex> lk(drv->mu);
  drv->samplers[s] = id;
  return id;
}

// Answers by looking up the handle's value and never follows the pointer, so set_kernel_arg can
// ask about any value an application passes.
bool live_sampler(cl_sampler s) {
  Driver* drv = driver();
  if (drv == nullptr || s == nullptr) return false;
  std::lock_guard<std::mutex> lk(drv->mu);
  return drv->sampler_refs.count(s) != 0;
}

namespace {

// Checks a memory-object argument against what the argument takes: its PoCL handle.
cl_int mem_arg(const ArgDecl& decl, size_t size, const void* value, KernelArg* next, cl_mem* pocl) {
  // The size is that of the handle, not of the buffer behind it, and it has to be right before
  // value is read as a cl_mem.
  if (size != sizeof(cl_mem)) return CL_INVALID_ARG_SIZE;
  // OpenCL lets a null buffer be given either as a null value or as a pointer to a null handle;
  // both end up as a null handle here.
  cl_mem handle = value ? *static_cast<const cl_mem*>(value) : nullptr;
  *pocl = nullptr;
  if (handle == nullptr) {
    // A null buffer is OpenCL's; an image argument must name an image.
    return decl.cls == ArgClass::kImage ? CL_INVALID_MEM_OBJECT : CL_SUCCESS;
  }
  // Writing to next before the checks are done is harmless: it is set_kernel_arg's scratch copy,
  // dropped on any error.
  next->mem = as_mem(handle);
  // A memory object the device could not register lies in memory the GPU cannot see (the
  // program's own, given with CL_MEM_USE_HOST_PTR): no kernel may be given it.
  if (next->mem == nullptr || next->mem->emu_id == 0) return CL_INVALID_MEM_OBJECT;
  // Without argument information there is no declared kind to compare with, so the object's type
  // is checked only for a known class.
  if (decl.cls != ArgClass::kUnknown && !mem_fits(decl, next->mem->type)) return CL_INVALID_MEM_OBJECT;
  *pocl = next->mem->pocl;
  return CL_SUCCESS;
}

}  // namespace

// Builds the new argument to one side, gives it to PoCL, and replaces the remembered one only if
// PoCL accepts it. A failed call therefore leaves the earlier value in place in both. The kernel's
// lock is held throughout, so two threads setting the same argument cannot leave PoCL with one
// value and the record with the other.
cl_int set_kernel_arg(Kernel* k, cl_uint index, size_t size, const void* value) {
  std::lock_guard<std::mutex> lk(k->mu);
  if (index >= k->args.size()) return CL_INVALID_ARG_INDEX;
  KernelArg& a = k->args[index];
  // A working copy: when the class is guessed below, a.decl.cls stays kUnknown, and mem_arg relies
  // on that to skip its type check.
  ArgClass cls = a.decl.cls;
  if (cls == ArgClass::kUnknown) {
    // No argument information: a handle of one of the driver's memory objects is one.
    if (size == sizeof(cl_mem) && value != nullptr && as_mem(*static_cast<const cl_mem*>(value)) != nullptr) {
      // An image takes this path too. Buffers and images are handled alike from here on, and
      // mem_arg does not compare types for an unknown declaration.
      cls = ArgClass::kBuffer;
    } else {
      // Only a local argument is normally passed with a null value, so null means local and
      // anything else is taken as plain bytes.
      cls = value == nullptr ? ArgClass::kLocal : ArgClass::kValue;
    }
  }
  KernelArg next;
  // The whole record is replaced at the end, so the declaration has to be carried over or the next
  // call would lose it.
  next.decl = a.decl;
  // Nothing of the wrong kind reaches PoCL, which would take it on trust.
  cl_int err;
  if (cls == ArgClass::kBuffer || cls == ArgClass::kImage) {
    cl_mem pocl = nullptr;
    err = mem_arg(a.decl, size, value, &next, &pocl);
    // PoCL must get its own handle, since the application's handle names the driver's wrapper. For
    // a null buffer, pocl is still null and PoCL receives a pointer to a null handle.
    if (err == CL_SUCCESS) err = D()->clSetKernelArg(k->pocl, index, sizeof(pocl), &pocl);
    next.kind = ArgKind::kMem;
  } else if (cls == ArgClass::kSampler) {
    // Checked first because the next line reads a whole cl_sampler through value.
    if (size != sizeof(cl_sampler)) return CL_INVALID_ARG_SIZE;
    if (value == nullptr || !live_sampler(*static_cast<const cl_sampler*>(value))) return CL_INVALID_SAMPLER;
    next.sampler = *static_cast<const cl_sampler*>(value);
    err = D()->clSetKernelArg(k->pocl, index, size, value);
    next.kind = ArgKind::kSampler;
  } else if (cls == ArgClass::kLocal) {
    if (value != nullptr && a.decl.cls == ArgClass::kLocal) return CL_INVALID_ARG_VALUE;
    // One argument larger than the device's local memory can never run.
    if (size == 0 || size > KGSL_EMU_MAX_LOCAL_SIZE || size > k->local_mem) return CL_INVALID_ARG_SIZE;
    err = D()->clSetKernelArg(k->pocl, index, size, nullptr);
    next.kind = ArgKind::kLocal;
  } else {
    if (value == nullptr) return CL_INVALID_ARG_VALUE;
    if (size > KGSL_EMU_MAX_ARG_SIZE) return CL_INVALID_ARG_SIZE;
    err = D()->clSetKernelArg(k->pocl, index, size, value);
    // The bytes are copied because OpenCL lets the application reuse its memory as soon as the
    // call returns.
    next.value.assign(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + size);
    next.kind = ArgKind::kValue;
  }
  if (err != CL_SUCCESS) return err;
  next.set = true;
  next.size = static_cast<uint32_t>(size);
  // Reached only after PoCL has accepted the argument; this is the single point where the
  // remembered state changes.
  a = std::move(next);
  return CL_SUCCESS;
}

// Bytes of an argument's payload in a packet.
size_t payload_size(const KernelArg& a) {
  // A local argument has no contents to send; its size alone describes it.
  if (a.kind == ArgKind::kLocal) return 0;
  // Rounds up to a multiple of 8, so a payload that starts aligned leaves the next one aligned: 1
  // byte takes 8, 8 take 8 and 12 take 16.
  if (a.kind == ArgKind::kValue) return (a.size + 7) / 8 * 8;
  return 8;  // an object id, padded
}

}  // namespace adreno_cl

using namespace adreno_cl;

// ---- Programs -----------------------------------------------------------------------------------

namespace {

// Every build keeps the kernels' argument information (their names answer only then).
std::string with_arg_info(const std::string& options) {
  std::string o = options;
  // Options that already have the flag come back unchanged, so applying this twice does no harm.
  // "-DN=4" becomes "-DN=4 -cl-kernel-arg-info", and empty options get the flag without a leading
  // space.
  if (o.find("-cl-kernel-arg-info") == std::string::npos)
    o += o.empty() ? "-cl-kernel-arg-info" : " -cl-kernel-arg-info";
  return o;
}

// The driver's program binary: a 24-byte head, then the build options and the source, no NULs
// in either. PoCL's own binaries are native code (shared objects it loads), so none is ever
// handed out or taken in.
constexpr char kBinaryMagic[8] = {'G', 'Z', 'C', 'L', 'P', 'R', 'G', '1'};
// The struct is copied byte for byte into the binary, so its field order, sizes and the host's
// byte order are the format. 8 + 4 + 4 + 8 gives 24 with no padding, which the assertion below
// holds in place.
struct BinaryHead {
  char magic[8];
  uint32_t version;  // 1
  uint32_t options_length;
  uint64_t source_length;
};
static_assert(sizeof(BinaryHead) == 24, "the head of a program binary");

// Stores the caller's options rather than built_with; the argument-information flag is added again
// when the binary is built. With 6 bytes of options and 100 of source the result is 24 + 6 + 100 =
// 130 bytes.
std::string program_binary(const ProgramRecord& r) {
  BinaryHead head = {};
  memcpy(head.magic, kBinaryMagic, sizeof(kBinaryMagic));
  head.version = 1;
  head.options_length = static_cast<uint32_t>(r.options.size());
  head.source_length = r.source.size();
  return std::string(reinterpret_cast<const char*>(&head), sizeof(head)) + r.options + r.source;
}

// Reads a binary of the driver's; false for anything else.
bool parse_program_binary(const unsigned char* data, size_t length, ProgramRecord* r) {
  BinaryHead head;
  if (data == nullptr || length < sizeof(head)) return false;
  // Copied out rather than read in place, because the application's bytes need not be aligned for
  // the struct.
  memcpy(&head, data, sizeof(head));
  // The order of the tests matters: options_length is bounded first, so the subtraction in the
  // last test cannot wrap. For 130 bytes, 106 follow the head; with 6 of options the source must
  // be exactly 100, so both truncated and overlong data are refused.
  if (memcmp(head.magic, kBinaryMagic, sizeof(kBinaryMagic)) != 0 || head.version != 1 ||
      head.options_length > length - sizeof(head) ||
      head.source_length != length - sizeof(head) - head.options_length) {
    return false;
  }
  const char* p = reinterpret_cast<const char*>(data) + sizeof(head);
  r->options.assign(p, head.options_length);
  r->source.assign(p + head.options_length, head.source_length);
  r->from_binary = true;
  // Both texts are later passed on as C strings, where a NUL would silently cut them short. By now
  // *r is already filled, so a caller must ignore it when the result is false.
  return r->options.find('\0') == std::string::npos && r->source.find('\0') == std::string::npos;
}

// A program the driver has no source of: a record left at its address by a program PoCL freed
// meanwhile (the last of its kernels released) must not answer for it.
cl_program forget_program(cl_program p) {
  // A failed creation gives null, which passes straight through; returning p lets callers wrap the
  // PoCL call directly.
  if (p != nullptr) {
    std::lock_guard<std::mutex> lk(driver()->mu);
    driver()->programs.erase(p);
  }
  return p;
}

cl_program remember_program(cl_program p, ProgramRecord r) {
  if (p != nullptr) {
    std::lock_guard<std::mutex> lk(driver()->mu);
    // Assignment, not insertion, so a record left by an earlier program at the same address is
    // replaced.
    driver()->programs[p] = std::move(r);
  }
  return p;
}

// The options a build uses: a program made from a binary builds as the binary says.
std::string build_options(cl_program p, const char* given) {
  std::string options = given ? given : "";
  std::lock_guard<std::mutex> lk(driver()->mu);
  auto it = driver()->programs.find(p);
  // With no record there is nowhere to remember the options, but the build still gets the flag.
  if (it == driver()->programs.end()) return with_arg_info(options);
  // Only empty options fall back to those in the binary. Any text the caller gives wins and
  // replaces them in the record, so a later binary carries the new options.
  if (it->second.from_binary && options.empty()) {
    options = it->second.options;
  } else {
    it->second.options = options;
  }
  // Two forms are kept: options, as the caller meant them, goes into program_binary, while
  // built_with, as PoCL got them, goes to the device through wrap_kernel.
  it->second.built_with = with_arg_info(options);
  return it->second.built_with;
}

}  // namespace

EXPORT cl_program clCreateProgramWithSource(cl_context ctx, cl_uint count, const char** strings, const size_t* lengths,
                                            cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  cl_program p = D()->clCreateProgramWithSource(ctx, count, strings, lengths, errcode_ret);
  ProgramRecord r;
  // PoCL has already accepted the strings when p is not null, so the loop may read them; on
  // failure it does not run.
  for (cl_uint i = 0; p != nullptr && i < count; i++) {
    // As in OpenCL, a null lengths array or a zero length means the string ends at its NUL.
    // Strings "abcdef" and "gh" with lengths 3 and 0 join to "abcgh".
    r.source += lengths && lengths[i] ? std::string(strings[i], lengths[i]) : std::string(strings[i]);
  }
  return remember_program(p, std::move(r));
}
EXPORT cl_program clCreateProgramWithBinary(cl_context ctx, cl_uint n, const cl_device_id* devices,
                                            const size_t* lengths, const unsigned char** binaries, cl_int* status,
                                            cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  // The driver has a single device, so exactly one binary can be given.
  if (n != 1 || devices == nullptr || lengths == nullptr || binaries == nullptr) {
    return set_error(errcode_ret, CL_INVALID_VALUE), nullptr;
  }
  if (!known_device(devices[0])) return set_error(errcode_ret, CL_INVALID_DEVICE), nullptr;
  ProgramRecord r;
  if (!parse_program_binary(binaries[0], lengths[0], &r)) {
    if (status) status[0] = CL_INVALID_BINARY;
    return set_error(errcode_ret, CL_INVALID_BINARY), nullptr;
  }
  const char* src = r.source.c_str();
  cl_int err = CL_SUCCESS;
  // The binary holds source, so PoCL compiles it like any other program. Null lengths make it read
  // up to the NUL, which parse_program_binary has made sure is only at the end.
  cl_program p = D()->clCreateProgramWithSource(ctx, 1, &src, nullptr, &err);
  if (status) status[0] = err;
  set_error(errcode_ret, err);
  return remember_program(p, std::move(r));
}
EXPORT cl_program clCreateProgramWithIL(cl_context ctx, const void* il, size_t length, cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  return forget_program(D()->clCreateProgramWithIL(ctx, il, length, errcode_ret));
}
EXPORT cl_program clCreateProgramWithBuiltInKernels(cl_context ctx, cl_uint n, const cl_device_id* devices,
                                                    const char* names, cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  return forget_program(D()->clCreateProgramWithBuiltInKernels(ctx, n, devices, names, errcode_ret));
}
EXPORT cl_int clRetainProgram(cl_program p) {
  return driver() && p ? D()->clRetainProgram(p) : CL_INVALID_PROGRAM;
}
EXPORT cl_int clReleaseProgram(cl_program p) {
  if (driver() == nullptr || p == nullptr) return CL_INVALID_PROGRAM;
  cl_uint refs = 0;
  cl_int err = D()->clGetProgramInfo(p, CL_PROGRAM_REFERENCE_COUNT, sizeof(refs), &refs, nullptr);
  if (err != CL_SUCCESS) return err;
  // The caller is giving up the last reference. The record goes before PoCL frees the program:
  // afterwards, a new program could get the same address and lose its own record instead.
  if (refs == 1) {
    std::lock_guard<std::mutex> lk(driver()->mu);
    driver()->programs.erase(p);
  }
  return D()->clReleaseProgram(p);
}
EXPORT cl_int clBuildProgram(cl_program p, cl_uint n, const cl_device_id* devices, const char* options,
                             void(CL_CALLBACK* notify)(cl_program, void*), void* user_data) {
  if (driver() == nullptr || p == nullptr) return CL_INVALID_PROGRAM;
  // build_options also updates the record, which is where wrap_kernel later finds the options for
  // the device's own build.
  return D()->clBuildProgram(p, n, devices, build_options(p, options).c_str(), notify, user_data);
}
EXPORT cl_int clCompileProgram(cl_program p, cl_uint n, const cl_device_id* devices, const char* options,
                               cl_uint n_headers, const cl_program* headers, const char** names,
                               void(CL_CALLBACK* notify)(cl_program, void*), void* user_data) {
  if (driver() == nullptr || p == nullptr) return CL_INVALID_PROGRAM;
  return D()->clCompileProgram(p, n, devices, build_options(p, options).c_str(), n_headers, headers, names, notify,
                               user_data);
}
EXPORT cl_program clLinkProgram(cl_context ctx, cl_uint n, const cl_device_id* devices, const char* options,
                                cl_uint n_programs, const cl_program* programs,
                                void(CL_CALLBACK* notify)(cl_program, void*), void* user_data, cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  // The options go to PoCL as given, and the linked program has no record, so its kernels are
  // registered with empty options and its binary size is 0.
  return forget_program(
      D()->clLinkProgram(ctx, n, devices, options, n_programs, programs, notify, user_data, errcode_ret));
}
EXPORT cl_int clUnloadPlatformCompiler(cl_platform_id platform) {
  // Unloading is only a hint in OpenCL, so it is enough to check the platform and report success.
  return platform == our_platform() ? CL_SUCCESS : CL_INVALID_PLATFORM;
}
EXPORT cl_int clUnloadCompiler() {
  return CL_SUCCESS;
}
EXPORT cl_int clGetProgramInfo(cl_program p, cl_program_info param, size_t size, void* value, size_t* size_ret) {
  if (driver() == nullptr || p == nullptr) return CL_INVALID_PROGRAM;
  if (param != CL_PROGRAM_BINARY_SIZES && param != CL_PROGRAM_BINARIES) {
    return D()->clGetProgramInfo(p, param, size, value, size_ret);
  }
  // The binary of the one device: the driver's own, or none for a program it has no record of
  // (made from IL, built-in kernels or linked).
  cl_int err = D()->clGetProgramInfo(p, CL_PROGRAM_REFERENCE_COUNT, 0, nullptr, nullptr);
  // The query above asks for no output; it is there only to have PoCL reject an invalid program.
  if (err != CL_SUCCESS) return err;
  ProgramRecord r;
  const std::string binary = program_record(p, &r) ? program_binary(r) : std::string();
  if (param == CL_PROGRAM_BINARY_SIZES) return answer_value<size_t>(size, value, size_ret, binary.size());
  if (value != nullptr) {
    if (size < sizeof(unsigned char*)) return CL_INVALID_VALUE;
    // value is an array of pointers, here just one, to memory the application has sized from
    // CL_PROGRAM_BINARY_SIZES. A null entry means that device's binary is not wanted.
    unsigned char* dst = *static_cast<unsigned char**>(value);
    if (dst != nullptr) memcpy(dst, binary.data(), binary.size());
  }
  // The size reported is that of the pointer array, not of the binary's bytes.
  if (size_ret) *size_ret = sizeof(unsigned char*);
  return CL_SUCCESS;
}
EXPORT cl_int clGetProgramBuildInfo(cl_program p, cl_device_id device, cl_program_build_info param, size_t size,
                                    void* value, size_t* size_ret) {
  if (driver() == nullptr || p == nullptr) return CL_INVALID_PROGRAM;
  if (!known_device(device)) return CL_INVALID_DEVICE;
  return D()->clGetProgramBuildInfo(p, device, param, size, value, size_ret);
}

// ---- Kernels ------------------------------------------------------------------------------------

EXPORT cl_kernel clCreateKernel(cl_program p, const char* name, cl_int* errcode_ret) {
  if (driver() == nullptr || p == nullptr) return set_error(errcode_ret, CL_INVALID_PROGRAM), nullptr;
  cl_int err = CL_SUCCESS;
  // The error goes to a local because errcode_ret may be null and the result still has to be
  // tested.
  cl_kernel pocl = D()->clCreateKernel(p, name, &err);
  if (err != CL_SUCCESS) return set_error(errcode_ret, err), nullptr;
  return wrap_kernel(pocl, errcode_ret);
}

EXPORT cl_int clCreateKernelsInProgram(cl_program p, cl_uint n, cl_kernel* kernels, cl_uint* n_ret) {
  if (driver() == nullptr || p == nullptr) return CL_INVALID_PROGRAM;
  cl_uint count = 0;
  // Asks only for the count, which is reported through n_ret even if the caller's array then turns
  // out to be too small.
  cl_int err = D()->clCreateKernelsInProgram(p, 0, nullptr, &count);
  if (err != CL_SUCCESS) return err;
  if (n_ret) *n_ret = count;
  if (kernels == nullptr) return CL_SUCCESS;
  if (n < count) return CL_INVALID_VALUE;
  std::vector<cl_kernel> pocl(count);
  if ((err = D()->clCreateKernelsInProgram(p, count, pocl.data(), nullptr)) != CL_SUCCESS) return err;
  for (cl_uint i = 0; i < count; i++) {
    kernels[i] = wrap_kernel(pocl[i], &err);
    if (err != CL_SUCCESS) {
      while (i-- > 0) destroy_kernel(as_kernel(kernels[i]));
      return err;
    }
  }
  return CL_SUCCESS;
}

EXPORT cl_kernel clCloneKernel(cl_kernel source, cl_int* errcode_ret) {
  Kernel* k = as_kernel(source);
  if (k == nullptr) return set_error(errcode_ret, CL_INVALID_KERNEL), nullptr;
  cl_int err = CL_SUCCESS;
  cl_kernel pocl = D()->clCloneKernel(k->pocl, &err);
  if (err != CL_SUCCESS) return set_error(errcode_ret, err), nullptr;
  cl_kernel clone = wrap_kernel(pocl, errcode_ret);
  // PoCL's clone carries its own argument values, but wrap_kernel starts with unset ones, so the
  // remembered arguments are copied as well. If wrapping failed, clone is null and there is
  // nothing to fill in.
  if (Kernel* c = as_kernel(clone)) {
    std::lock_guard<std::mutex> lk(k->mu);
    c->args = k->args;
  }
  return clone;
}

EXPORT cl_int clRetainKernel(cl_kernel kernel) {
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  // Counts the application's references on the wrapper alone; PoCL's count is not touched.
  k->h.refs++;
  return CL_SUCCESS;
}

EXPORT cl_int clReleaseKernel(cl_kernel kernel) {
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  // Decrement and test are one atomic step, so only one of several releasing threads sees zero and
  // destroys the kernel.
  if (--k->h.refs == 0) destroy_kernel(k);
  return CL_SUCCESS;
}

EXPORT cl_int clSetKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value) {
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  return set_kernel_arg(k, index, size, value);
}

EXPORT cl_int clSetKernelArgSVMPointer(cl_kernel kernel, cl_uint, const void*) {
  // Shared virtual memory is not offered, so a valid kernel gets CL_INVALID_OPERATION and a bad
  // handle still gets its own error.
  return as_kernel(kernel) ? CL_INVALID_OPERATION : CL_INVALID_KERNEL;
}
EXPORT cl_int clSetKernelExecInfo(cl_kernel kernel, cl_kernel_exec_info, size_t, const void*) {
  return as_kernel(kernel) ? CL_INVALID_OPERATION : CL_INVALID_KERNEL;
}

EXPORT cl_int clGetKernelInfo(cl_kernel kernel, cl_kernel_info param, size_t size, void* value, size_t* size_ret) {
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  // Answered from the wrapper, since retains and releases never reach PoCL. The other queries can
  // go through: programs and contexts are PoCL's own handles here.
  if (param == CL_KERNEL_REFERENCE_COUNT) return answer_value<cl_uint>(size, value, size_ret, k->h.refs.load());
  return D()->clGetKernelInfo(k->pocl, param, size, value, size_ret);
}

EXPORT cl_int clGetKernelArgInfo(cl_kernel kernel, cl_uint index, cl_kernel_arg_info param, size_t size, void* value,
                                 size_t* size_ret) {
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  // PoCL can answer this only for programs built with argument information, which is why
  // build_options adds the flag.
  return D()->clGetKernelArgInfo(k->pocl, index, param, size, value, size_ret);
}

EXPORT cl_int clGetKernelWorkGroupInfo(cl_kernel kernel, cl_device_id device, cl_kernel_work_group_info param,
                                       size_t size, void* value, size_t* size_ret) {
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  // OpenCL allows a null device when the kernel has only one, so null is passed on and only an
  // unknown device is refused.
  if (device != nullptr && !known_device(device)) return CL_INVALID_DEVICE;
  return D()->clGetKernelWorkGroupInfo(k->pocl, device, param, size, value, size_ret);
}

EXPORT cl_int clGetKernelSubGroupInfo(cl_kernel kernel, cl_device_id device, cl_kernel_sub_group_info param,
                                      size_t in_size, const void* in, size_t size, void* value, size_t* size_ret) {
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  if (device != nullptr && !known_device(device)) return CL_INVALID_DEVICE;
  return D()->clGetKernelSubGroupInfo(k->pocl, device, param, in_size, in, size, value, size_ret);
}
