#pragma once

// What the parts of the GPU's OpenCL driver share: the driver's own objects (queues, memory
// objects, kernels), the registry that tells them from anything else, and the kgsl calls
// through which the driver reaches the GPU. One file per object kind holds the rest:
// opencl_platform.cc (platform, device, context, kgsl objects), opencl_memory.cc (buffers,
// images, samplers), opencl_program.cc (programs, kernels and their arguments),
// opencl_queue.cc (queues, submission, enqueued commands, events).
//
// PoCL is opened with dlopen and called through the ICD dispatch table its objects carry. The
// driver's platform, command queues, memory objects and kernels are objects of its own (checked
// against a registry, so a wrong handle is an error code and not a crash); contexts, devices,
// programs, events and samplers are PoCL's. Memory lives in kgsl objects mapped into the process
// (or in ION or program memory wrapped in place), and PoCL sees it through host-pointer objects
// over that memory. Kernel launches are written as packets into a command buffer of the queue
// and submitted with IOCTL_KGSL_GPU_COMMAND on flush, finish, and before any other command of
// the queue; a command is forwarded to PoCL only once the submissions before it have retired.
//
// Thread safety: as OpenCL's. Each queue serialises its own commands.

#define CL_USE_DEPRECATED_OPENCL_1_0_APIS
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#define CL_USE_DEPRECATED_OPENCL_2_0_APIS
#include <CL/cl_ext.h>
#include <CL/cl_icd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel_args.h"
#include "kgsl_emu.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace adreno_cl {

constexpr char kExtensions[] = "cl_qcom_ext_host_ptr cl_qcom_ion_host_ptr";
constexpr uint32_t kQueueMagic = 0x51554555, kMemMagic = 0x4D454D4F, kKernelMagic = 0x4B45524E;

// The common head of the driver's own objects.
struct Header {
  uint32_t magic;
  std::atomic<uint32_t> refs;
};

struct Queue {
  Header h;
  cl_command_queue pocl;
  cl_context context;
  cl_device_id device;
  uint32_t kgsl_context;
  uint32_t ring_id;
  uint8_t* ring;
  size_t ring_size;
  std::mutex mu;
  size_t write = 0;        // end of the packets written
  size_t pending = 0;      // start of the packets not yet submitted
  uint32_t submitted = 0;  // timestamp of the last submission
  bool any_submitted = false;
  bool waited = true;       // the last submission is known to have retired
  bool pocl_dirty = false;  // PoCL may still run a command forwarded to it
};

struct Mem {
  Header h;                // 0x00
  cl_context context;      // 0x08
  cl_mem pocl;             // 0x10
  Mem* parent;             // 0x18 (retained): a sub-buffer's buffer, an image's buffer
  uint8_t* host;           // 0x20: CPU (and GPU) address of the memory
  size_t size;             // 0x28
  size_t origin;           // 0x30: a sub-buffer's offset in its buffer
  uint32_t type;           // 0x38: cl_mem_object_type as created
  uint32_t emu_id;         // 0x3C: the device's id of the PoCL object
  uint32_t gpuobj;         // 0x40: the kgsl object holding the memory, 0 for wrapped memory
  uint32_t import_id;      // 0x44: the device's import of ION memory, 0 for none
  void* host_ptr;          // 0x48: CL_MEM_HOST_PTR
  cl_mem_flags flags;      // 0x50: as created; the host-access bits are enforced from here
  size_t mapped_size;      // 0x58: bytes of the kgsl mapping
  cl_image_format format;  // images
  cl_image_desc desc;      // images: as created, with the row pitch in effect
  size_t element_size;
  std::vector<std::pair<void(CL_CALLBACK*)(cl_mem, void*), void*>>* callbacks;
};
static_assert(offsetof(Mem, flags) == 0x50, "the flags word of a memory object");

enum class ArgKind : uint8_t { kUnknown, kValue, kMem, kSampler, kLocal };

struct KernelArg {
  ArgDecl decl;                      // from the argument information
  ArgKind kind = ArgKind::kUnknown;  // as last set
  bool set = false;
  uint32_t size = 0;
  std::vector<uint8_t> value;  // kValue
  Mem* mem = nullptr;          // kMem (not retained, as OpenCL has it)
  cl_sampler sampler = nullptr;
};

struct Kernel {
  Header h;
  cl_kernel pocl;  // the program's view: arguments are checked on it
  cl_context context;
  uint32_t emu_id;
  size_t work_group_size;
  size_t max_item[3];
  cl_ulong local_mem;  // bytes of local memory left for its arguments
  std::mutex mu;
  std::vector<KernelArg> args;
};

// What the driver knows of a program made from source or from one of its binaries: what its
// binary holds (the driver's program binaries are its source and build options, never native
// code, so that loading a binary can at worst build the program it names).
struct ProgramRecord {
  std::string source;
  std::string options;       // of the last build, as given
  std::string built_with;    // of the last build, as PoCL got them
  bool from_binary = false;  // built with the binary's options
};

struct Driver {
  void* lib = nullptr;
  cl_platform_id platform = nullptr;
  const cl_icd_dispatch* d = nullptr;
  cl_device_id device = nullptr;
  int kgsl = -1;
  std::mutex mu;
  std::unordered_set<const void*> objects;  // the driver's live objects
  std::unordered_set<Queue*> queues;
  std::unordered_map<cl_sampler, uint32_t> samplers;      // registered with the device
  std::unordered_map<cl_sampler, uint32_t> sampler_refs;  // live samplers: the program's references
  std::unordered_map<cl_program, ProgramRecord> programs;
};

// ---- The driver (opencl_platform.cc) ---------------------------------------------------------

cl_platform_id our_platform();
// The process's driver; null when PoCL or the GPU device is missing. Never destroyed: other
// libraries may release OpenCL objects from their own static destructors.
Driver* driver();
const cl_icd_dispatch* D();
bool known_device(cl_device_id device);
int kgsl_request(unsigned long request, void* arg);

cl_int set_error(cl_int* errcode_ret, cl_int err);
// Copies an answer of n bytes out the way every clGet*Info does.
cl_int answer(size_t size, void* value, size_t* size_ret, const void* data, size_t n);
cl_int answer_string(size_t size, void* value, size_t* size_ret, const std::string& s);
template <typename T>
cl_int answer_value(size_t size, void* value, size_t* size_ret, const T& v) {
  return answer(size, value, size_ret, &v, sizeof(v));
}

void track(const void* object);
void untrack(const void* object);

// The driver's object behind a handle, or null for anything else (never dereferenced unless
// it is one of the driver's live objects).
template <typename T>
T* lookup(const void* handle, uint32_t magic) {
  Driver* drv = driver();
  if (drv == nullptr || handle == nullptr) return nullptr;
  std::lock_guard<std::mutex> lk(drv->mu);
  if (drv->objects.count(handle) == 0) return nullptr;
  auto* h = static_cast<const Header*>(handle);
  return h->magic == magic ? static_cast<T*>(const_cast<void*>(handle)) : nullptr;
}

inline Queue* as_queue(cl_command_queue q) {
  return lookup<Queue>(q, kQueueMagic);
}
inline Mem* as_mem(cl_mem m) {
  return lookup<Mem>(m, kMemMagic);
}
inline Kernel* as_kernel(cl_kernel k) {
  return lookup<Kernel>(k, kKernelMagic);
}

// Allocates and maps a kgsl object of at least `size` bytes; null when the device refuses.
uint8_t* gpu_alloc(size_t size, uint32_t* id, size_t* mapped);
void gpu_free(uint8_t* p, uint32_t id, size_t mapped);
// Registers a PoCL memory object or sampler with the device: its id, 0 when refused.
uint32_t register_object(void* handle, uint32_t kind);
void unregister(unsigned long request, uint32_t id);

// ---- Submission (opencl_queue.cc) ------------------------------------------------------------

// Submits the packets written since the last submission. Caller holds q->mu.
cl_int submit(Queue* q);
// Before a command goes to PoCL: everything launched before it has run. Caller holds q->mu.
cl_int drain(Queue* q);
// Submits every queue's pending launches (before a kernel or object they name goes away); with
// `idle`, also waits for everything to finish (before memory they use goes away).
void flush_all(bool idle);

// ---- Memory objects (opencl_memory.cc) -------------------------------------------------------

// The PoCL handles of a list of the driver's memory objects; false if one is not one.
bool pocl_mems(cl_uint n, const cl_mem* mems, std::vector<cl_mem>* out);

// ---- Kernels (opencl_program.cc) -------------------------------------------------------------

// The device's id of a sampler (registered at its first use).
uint32_t sampler_id(cl_sampler s);
// Whether `s` is a sampler of the driver's that the program has not released.
bool live_sampler(cl_sampler s);
// Bytes of an argument's payload in a packet.
size_t payload_size(const KernelArg& a);

}  // namespace adreno_cl
