// The GPU's OpenCL driver on a host: the OpenCL API over PoCL, with the GPU reached only through
// the kgsl device (kgsl.cc), as the device's own driver reaches it.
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
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kgsl_emu.h"

// Gives a function C linkage and default visibility, so it can be found under its plain OpenCL
// name even when the library is built with symbols hidden by default. The helpers in the unnamed
// namespaces stay internal to this translation unit.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Reported both by the platform and, appended to PoCL's own list, by the device. The two names
// stand for the wrapping of ION memory that buffer_memory implements, so a change there has to be
// matched here.
constexpr char kExtensions[] = "cl_qcom_ext_host_ptr cl_qcom_ion_host_ptr";
// The registry holds queues, memory objects and kernels in one set, and the magic tells them
// apart: a cl_kernel passed where a cl_mem is expected is found in the set but fails the
// comparison in lookup.
constexpr uint32_t kQueueMagic = 0x51554555, kMemMagic = 0x4D454D4F, kKernelMagic = 0x4B45524E;
// The size asked for a queue's command buffer. The usable size is whatever the device maps, kept
// in Queue::ring_size, and the bounds checks use that field rather than this constant.
constexpr size_t kRingSize = size_t{1} << 20;
constexpr size_t kSubmitBytes = size_t{64} << 10;  // a longer batch is submitted at once

// Only the address of g_platform matters: it is the platform handle given to programs. Calls that
// take a platform compare it with this address and do not read through it.
struct Platform {
  const cl_icd_dispatch* dispatch;  // unused: the driver's own platform is answered here
} g_platform = {nullptr};

// Gives the one handle that programs see as the platform. PoCL's own platform handle stays in
// Driver::platform and is swapped in and out when context properties cross the boundary.
cl_platform_id our_platform() {
  return reinterpret_cast<cl_platform_id>(&g_platform);
}

// The common head of the driver's own objects.
struct Header {
  // Must stay the first member of Queue, Mem and Kernel, with Header as their first field, because
  // lookup reads the magic through a Header pointer before it knows which type the handle has.
  uint32_t magic;
  // Starts at 1 when the object is created. The thread that brings it to 0 destroys the object;
  // flush_all also takes a temporary reference on queues, so a queue can outlive the program's
  // last release for a moment.
  std::atomic<uint32_t> refs;
};

// A command queue with two outlets: a ring of packets for the kgsl device and a PoCL queue for the
// other commands. They do not know of each other, so program order is kept by finishing one before
// feeding the other; pending, waited and pocl_dirty record what is still outstanding on each side.
// The fields from write onwards change under mu.
struct Queue {
  Header h;
  cl_command_queue pocl;
  cl_context context;
  cl_device_id device;
  // The kgsl context that the queue's packets are submitted on. Timestamps are counted per
  // context, so `submitted` has a meaning only together with this id.
  uint32_t kgsl_context;
  uint32_t ring_id;
  // CPU mapping of the command buffer. The same address is handed to the device as the GPU
  // address, which the CPU-map flag in gpu_alloc makes possible.
  uint8_t* ring;
  size_t ring_size;
  std::mutex mu;
  // The rule is pending <= write <= ring_size. Packets in [pending, write) are written but not
  // submitted, and those before pending have been handed over. Both go back to 0 together when the
  // ring wraps.
  size_t write = 0;        // end of the packets written
  size_t pending = 0;      // start of the packets not yet submitted
  uint32_t submitted = 0;  // timestamp of the last submission
  bool any_submitted = false;
  bool waited = true;       // the last submission is known to have retired
  bool pocl_dirty = false;  // PoCL may still run a command forwarded to it
};

// A buffer, sub-buffer or image of the driver, paired with the PoCL object that looks at the same
// bytes. Who owns those bytes depends on the fields: a nonzero gpuobj means this object frees
// them, a parent means they belong to another Mem that is kept alive, and with neither they belong
// to the program.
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
  uint32_t reserved;       // 0x44
  void* host_ptr;          // 0x48: CL_MEM_HOST_PTR
  cl_mem_flags flags;      // 0x50: as created; the host-access bits are enforced from here
  size_t mapped_size;      // 0x58: bytes of the kgsl mapping
  cl_image_format format;  // images
  cl_image_desc desc;      // images: as created, with the row pitch in effect
  size_t element_size;
  // Destructor callbacks with their user data, in order of registration; null until the first one
  // is registered. destroy_mem runs them from last to first and then deletes the vector.
  std::vector<std::pair<void(CL_CALLBACK*)(cl_mem, void*), void*>>* callbacks;
};
// Stops the build if a field added or resized above moves flags away from offset 0x50. The offsets
// noted beside the fields assume 8-byte pointers.
static_assert(offsetof(Mem, flags) == 0x50, "the flags word of a memory object");

// Decides how an argument is checked and how it is encoded in a packet. kUnknown appears as a
// declared kind when PoCL has no argument information; once an argument has been set, its kind is
// one of the others.
enum class ArgKind : uint8_t { kUnknown, kValue, kMem, kSampler, kLocal };

// The driver's own copy of one argument, from which packets are written. PoCL's kernel object
// receives the same argument for validation, but a launch does not read it back from there.
struct KernelArg {
  ArgKind declared = ArgKind::kUnknown;  // from the argument information
  ArgKind kind = ArgKind::kUnknown;      // as last set
  bool set = false;
  uint32_t size = 0;
  std::vector<uint8_t> value;  // kValue
  Mem* mem = nullptr;          // kMem (not retained, as OpenCL has it)
  cl_sampler sampler = nullptr;
};

// A kernel as the program sees it. emu_id names the device's counterpart in packets, while pocl
// serves argument checks and queries. The two limits are read once at creation so that
// check_launch needs no further calls. mu guards args, so that a launch cannot see an argument
// half replaced.
struct Kernel {
  Header h;
  cl_kernel pocl;  // the program's view: arguments are checked on it
  cl_context context;
  uint32_t emu_id;
  size_t work_group_size;
  size_t max_item[3];
  std::mutex mu;
  std::vector<KernelArg> args;
};

// Process-wide state: the connection to PoCL, the kgsl file descriptor and the registries of live
// objects. mu guards the three containers and the callback lists of memory objects. It is the
// innermost lock: code that holds a queue's or a kernel's mutex may take it, and no queue or
// kernel mutex is taken while it is held.
struct Driver {
  void* lib = nullptr;
  cl_platform_id platform = nullptr;
  const cl_icd_dispatch* d = nullptr;
  cl_device_id device = nullptr;
  int kgsl = -1;
  std::mutex mu;
  // Handles the program may use right now. An object enters once it is set up enough to be found
  // and leaves before its teardown starts, which is what lets lookup reject stale handles without
  // touching freed memory.
  std::unordered_set<const void*> objects;  // the driver's live objects
  // The queues alone, also present in objects. They are needed as a list because releasing memory
  // or a kernel has to reach the pending packets of each queue, and because an event's PoCL queue
  // has to be mapped back to the driver's.
  std::unordered_set<Queue*> queues;
  // Filled the first time a sampler appears in a launch. Entries are not removed; as the device
  // retains a registered sampler, its address cannot come back as a different sampler while the id
  // is in use.
  std::unordered_map<cl_sampler, uint32_t> samplers;  // registered with the device
};

// Opens PoCL, takes its first platform and first device, then opens the GPU device. A failing step
// returns the partly filled Driver instead of null, and driver() judges from the device and kgsl
// fields whether it can be used.
Driver* load_driver() {
  auto* drv = new Driver;
  // RTLD_LOCAL keeps PoCL's symbols out of the global scope, since PoCL is an OpenCL
  // implementation too and its cl* names would otherwise meet the ones exported here. Calls into
  // it go through the dispatch table instead.
  drv->lib = dlopen("libpocl.so.2", RTLD_NOW | RTLD_LOCAL);
  if (drv->lib == nullptr) return drv;
  using GetAddress = void* (*)(const char*);
  using GetPlatforms = cl_int (*)(cl_uint, cl_platform_id*, cl_uint*);
  // Two steps are needed: dlsym finds the generic lookup function, and that in turn yields
  // clIcdGetPlatformIDsKHR, the entry point through which an ICD hands out its platforms.
  auto get_address = reinterpret_cast<GetAddress>(dlsym(drv->lib, "clGetExtensionFunctionAddress"));
  auto get_platforms = get_address ? reinterpret_cast<GetPlatforms>(get_address("clIcdGetPlatformIDsKHR")) : nullptr;
  cl_uint n = 0;
  if (get_platforms == nullptr || get_platforms(1, &drv->platform, &n) != CL_SUCCESS || n == 0) return drv;
  // In an ICD-compatible implementation each object begins with a pointer to the dispatch table,
  // so the first word of the platform object is the table that D() serves for the rest of the
  // process.
  drv->d = *reinterpret_cast<const cl_icd_dispatch* const*>(drv->platform);
  if (drv->d->clGetDeviceIDs(drv->platform, CL_DEVICE_TYPE_ALL, 1, &drv->device, nullptr) != CL_SUCCESS) {
    // Puts the field back to null in case the failed call wrote to it, because driver() takes a
    // non-null device as proof that PoCL is usable.
    drv->device = nullptr;
  }
  drv->kgsl = open("/dev/kgsl-3d0", O_RDWR | O_CLOEXEC);
  return drv;
}

// The process's driver; null when PoCL or the GPU device is missing. Never destroyed: other
// libraries may release OpenCL objects from their own static destructors.
Driver* driver() {
  // The static is initialised once, even when several threads arrive together, and its outcome is
  // final: if PoCL or the device node was missing at the first call, later calls keep returning
  // null without trying again.
  static Driver* drv = load_driver();
  return drv->device != nullptr && drv->kgsl >= 0 ? drv : nullptr;
}

// Shorthand for PoCL's dispatch table. It dereferences driver() without a check, so a caller must
// have seen a non-null driver first. A successful as_queue, as_mem, as_kernel or known_device is
// enough, since those fail when there is no driver.
const cl_icd_dispatch* D() {
  return driver()->d;
}

// Stores the code if the caller asked for it. Returning a value lets it stand in a comma
// expression, as in `return set_error(errcode_ret, err), nullptr`, which reports the error and
// yields a null handle in one statement.
cl_int set_error(cl_int* errcode_ret, cl_int err) {
  if (errcode_ret) *errcode_ret = err;
  return err;
}

// Copies an answer of n bytes out the way every clGet*Info does.
cl_int answer(size_t size, void* value, size_t* size_ret, const void* data, size_t n) {
  // A null value is a query for the size alone. When the buffer is too small the call fails before
  // size_ret is written, so the caller's variable keeps its old content.
  if (value != nullptr) {
    if (size < n) return CL_INVALID_VALUE;
    memcpy(value, data, n);
  }
  if (size_ret) *size_ret = n;
  return CL_SUCCESS;
}

// Several callers name T explicitly, because the byte count comes from sizeof(T). A plain 0 would
// be answered as a 4-byte int, whereas answer_value<cl_ulong> reports the 8 bytes the query is
// defined to have.
template <typename T>
cl_int answer_value(size_t size, void* value, size_t* size_ret, const T& v) {
  return answer(size, value, size_ret, &v, sizeof(v));
}

// The terminating zero counts as part of the answer: "FULL_PROFILE" has 12 characters and is
// reported as 13 bytes.
cl_int answer_string(size_t size, void* value, size_t* size_ret, const std::string& s) {
  return answer(size, value, size_ret, s.c_str(), s.size() + 1);
}

// Makes the object visible to lookup. From here on another thread that has the handle can use it,
// so magic and reference count must already be set.
void track(const void* object) {
  std::lock_guard<std::mutex> lk(driver()->mu);
  driver()->objects.insert(object);
}

// Called before an object is torn down, so that a late call with its handle gets an error code
// instead of reaching memory that is being freed.
void untrack(const void* object) {
  std::lock_guard<std::mutex> lk(driver()->mu);
  driver()->objects.erase(object);
}

// The driver's object behind a handle, or null for anything else (never dereferenced unless
// it is one of the driver's live objects).
template <typename T>
T* lookup(const void* handle, uint32_t magic) {
  // A missing driver also ends here with null, which is why the entry points that take one of the
  // driver's objects need no driver check of their own.
  Driver* drv = driver();
  if (drv == nullptr || handle == nullptr) return nullptr;
  std::lock_guard<std::mutex> lk(drv->mu);
  // The membership test has to come before the magic is read: the handle may be an arbitrary or
  // stale pointer, and only membership shows that a Header is there. The lock covers just this
  // check and adds no reference, so the caller depends on the program holding one while the call
  // runs.
  if (drv->objects.count(handle) == 0) return nullptr;
  auto* h = static_cast<const Header*>(handle);
  return h->magic == magic ? static_cast<T*>(const_cast<void*>(handle)) : nullptr;
}

Queue* as_queue(cl_command_queue q) {
  return lookup<Queue>(q, kQueueMagic);
}
Mem* as_mem(cl_mem m) {
  return lookup<Mem>(m, kMemMagic);
}
Kernel* as_kernel(cl_kernel k) {
  return lookup<Kernel>(k, kKernelMagic);
}

// PoCL's device handle is given to programs unchanged, so one comparison settles validity, and the
// same handle can be passed on to PoCL without translation.
bool known_device(cl_device_id device) {
  Driver* drv = driver();
  return drv != nullptr && device == drv->device;
}

// The single way to the GPU device. It returns what ioctl returns, 0 on success, and results come
// back in the structure behind arg.
int kgsl_request(unsigned long request, void* arg) {
  return ioctl(driver()->kgsl, request, arg);
}

// ---- kgsl objects ---------------------------------------------------------------------------

// Allocates and maps a kgsl object of at least `size` bytes; null when the device refuses.
uint8_t* gpu_alloc(size_t size, uint32_t* id, size_t* mapped) {
  kgsl_gpuobj_alloc a = {};
  a.size = size;
  // Asks for an object that is used through its CPU mapping. submit depends on this when it gives
  // the ring's CPU pointer to the device as the GPU address.
  a.flags = KGSL_MEMFLAGS_USE_CPU_MAP;
  // The device fills in the id and mmapsize. The latter may exceed the requested size and is what
  // has to be mapped and later unmapped, so it goes back to the caller through `mapped`.
  if (kgsl_request(IOCTL_KGSL_GPUOBJ_ALLOC, &a) != 0) return nullptr;
  void* p =
      mmap(nullptr, a.mmapsize, PROT_READ | PROT_WRITE, MAP_SHARED, driver()->kgsl, static_cast<off_t>(a.id) * 4096);
  kgsl_gpuobj_free f = {};
  f.id = a.id;
  // An object that cannot be mapped is of no use here, so its id is freed at once. The two outputs
  // are written only on success, which leaves a caller's gpuobj at 0 after a failure.
  if (p == MAP_FAILED) {
    kgsl_request(IOCTL_KGSL_GPUOBJ_FREE, &f);
    return nullptr;
  }
  *id = a.id;
  *mapped = a.mmapsize;
  return static_cast<uint8_t*>(p);
}

// Undoes gpu_alloc: the mapping goes first, then the object's id. `mapped` must be the size
// gpu_alloc reported, not the size that was requested. Work that uses the memory has to be over by
// then, which the callers ensure by draining queues first.
void gpu_free(uint8_t* p, uint32_t id, size_t mapped) {
  munmap(p, mapped);
  kgsl_gpuobj_free f = {};
  f.id = id;
  kgsl_request(IOCTL_KGSL_GPUOBJ_FREE, &f);
}

// Gives the device a PoCL object and returns the id under which packets may name it, or 0 when the
// request fails.
uint32_t register_object(void* handle, uint32_t kind) {
  kgsl_emu_object_create o = {reinterpret_cast<uint64_t>(handle), kind, 0};
  return kgsl_request(IOCTL_KGSL_EMU_OBJECT_CREATE, &o) == 0 ? o.id : 0;
}

// Serves kernels and memory objects alike; the request code selects which. The result is ignored
// because the callers are already tearing the object down and have no way to report a failure.
void unregister(unsigned long request, uint32_t id) {
  kgsl_emu_destroy d = {id};
  kgsl_request(request, &d);
}

// ---- Submission -----------------------------------------------------------------------------

// Submits the packets written since the last submission. Caller holds q->mu.
cl_int submit(Queue* q) {
  // Nothing pending means success without touching PoCL, so calling this again costs little, and
  // pocl_dirty keeps its value in that case.
  if (q->write == q->pending) return CL_SUCCESS;
  // The device knows nothing of PoCL's queue, so commands forwarded earlier must be finished
  // before the packets go out. Without this a launch could read a buffer that an earlier
  // non-blocking write has not filled yet.
  if (q->pocl_dirty) {
    D()->clFinish(q->pocl);  // what the program enqueued before the launches happens first
    q->pocl_dirty = false;
  }
  // Describes the unsubmitted range, given both as an offset into the ring object and as an
  // address. With pending 200 and write 600, the offset is 200 and the size 400, and packets
  // submitted before are not sent again.
  kgsl_command_object co = {};
  co.offset = q->pending;
  co.gpuaddr = reinterpret_cast<uint64_t>(q->ring + q->pending);
  co.size = q->write - q->pending;
  co.id = q->ring_id;
  kgsl_gpu_command cmd = {};
  cmd.cmdlist = reinterpret_cast<uint64_t>(&co);
  cmd.cmdsize = sizeof(co);
  cmd.numcmds = 1;
  cmd.context_id = q->kgsl_context;
  // Moves on before the request is made, so packets the device refuses are dropped and not sent
  // again with the next batch. The caller learns of it through CL_OUT_OF_RESOURCES.
  q->pending = q->write;
  if (kgsl_request(IOCTL_KGSL_GPU_COMMAND, &cmd) != 0) return CL_OUT_OF_RESOURCES;
  // Only the newest timestamp is kept, since waiting for it covers the earlier submissions of the
  // same context. Clearing waited is what makes the next wait_retired go to the device.
  q->submitted = cmd.timestamp;
  q->any_submitted = true;
  q->waited = false;
  return CL_SUCCESS;
}

// Waits until every submission of the queue has retired. Caller holds q->mu.
cl_int wait_retired(Queue* q) {
  // Skips the request when there is nothing to wait for: either the queue has not submitted
  // anything yet or an earlier wait already covered its last submission.
  if (q->waited || !q->any_submitted) return CL_SUCCESS;
  kgsl_device_waittimestamp_ctxtid w = {q->kgsl_context, q->submitted, 0xFFFFFFFFu};
  if (kgsl_request(IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID, &w) != 0) return CL_OUT_OF_RESOURCES;
  // Set only after a successful wait. After a failed one the flag stays false, and the next caller
  // asks the device again.
  q->waited = true;
  return CL_SUCCESS;
}

// Before a command goes to PoCL: everything launched before it has run. Caller holds q->mu.
cl_int drain(Queue* q) {
  // Waits even when the submission failed, because earlier batches may still be running and the
  // caller may be about to reuse or free what they read. The submission's error takes precedence
  // over the wait's.
  cl_int err = submit(q);
  cl_int werr = wait_retired(q);
  return err != CL_SUCCESS ? err : werr;
}

// Takes a snapshot of the queues with a reference on each, so that the caller can lock and drain
// them without holding the driver's mutex. The caller must give each reference back with
// release_queue.
std::vector<Queue*> retained_queues() {
  Driver* drv = driver();
  std::lock_guard<std::mutex> lk(drv->mu);
  std::vector<Queue*> qs;
  for (Queue* q : drv->queues) {
    // A queue whose count reached 0 is being destroyed (it leaves the set under this lock).
    uint32_t refs = q->h.refs.load();
    // Adds a reference only while the count is above 0. A plain increment could revive a queue
    // whose last release is already under way; the exchange loads the current count on failure and
    // tries again until it succeeds or sees 0.
    while (refs != 0 && !q->h.refs.compare_exchange_weak(refs, refs + 1)) {
    }
    if (refs != 0) qs.push_back(q);
  }
  return qs;
}

// Declared early because flush_all has to return the references it took, while the definition sits
// with the other queue functions further down.
void release_queue(Queue* q);

// Submits every queue's pending launches (before a kernel or object they name goes away); with
// `idle`, also waits for everything to finish (before memory they use goes away).
void flush_all(bool idle) {
  // Visits the queues one after another, with only that queue's mutex held. The errors of submit
  // and drain are not passed on, since the callers are releasing an object and go ahead
  // regardless.
  for (Queue* q : retained_queues()) {
    {
      std::lock_guard<std::mutex> lk(q->mu);
      if (idle) {
        drain(q);
        // drain covers the GPU side. Commands forwarded to PoCL may use the same memory, so they
        // are finished too. If drain had packets to send, submit has already finished PoCL and
        // cleared the flag.
        if (q->pocl_dirty) D()->clFinish(q->pocl);
        q->pocl_dirty = false;
      } else {
        submit(q);
      }
    }
    // Outside the lock's scope on purpose: if the program released the queue in the meantime, this
    // is the last reference and deletes the queue together with the mutex.
    release_queue(q);
  }
}

// ---- Memory objects -------------------------------------------------------------------------

Mem* new_mem(cl_context ctx, cl_mem pocl, cl_mem_object_type type, cl_mem_flags flags, uint8_t* host, size_t size) {
  // Builds the wrapper around an existing PoCL object and takes over that reference. The braces
  // zero the fields not set here, so parent, gpuobj, host_ptr and callbacks start empty and the
  // creating function fills in what applies to its kind of object.
  auto* m = new Mem{};
  m->h.magic = kMemMagic;
  m->h.refs = 1;
  m->context = ctx;
  m->pocl = pocl;
  m->type = type;
  m->flags = flags;
  m->host = host;
  m->size = size;
  // Registered at creation rather than at first use, so a launch finds the id ready. It is PoCL's
  // handle that goes to the device, not the driver's.
  m->emu_id = register_object(pocl, KGSL_EMU_OBJECT_MEM);
  track(m);
  return m;
}

// Runs when the reference count reaches 0. The order matters: the handle becomes invalid,
// outstanding work ends, the device and PoCL let go, the callbacks run, and only then is the
// memory freed. A parent is released last, because its memory was in use until this point.
void destroy_mem(Mem* m) {
  untrack(m);
  // Waits on all queues and not just one, since a Mem does not record where it was used. Packets
  // not yet submitted name emu_id and would lose their object otherwise; running ones may still
  // access the memory.
  flush_all(true);
  if (m->emu_id) unregister(IOCTL_KGSL_EMU_OBJECT_DESTROY, m->emu_id);
  D()->clReleaseMemObject(m->pocl);
  if (m->callbacks) {
    // Runs in reverse order of registration, as OpenCL specifies. At this point device and PoCL no
    // longer use the memory, so a callback can reclaim a host pointer the program supplied.
    for (auto it = m->callbacks->rbegin(); it != m->callbacks->rend(); ++it) {
      it->first(reinterpret_cast<cl_mem>(m), it->second);
    }
    delete m->callbacks;
  }
  // Wrapped memory has gpuobj 0 and is left alone: it belongs to the program or, for sub-buffers
  // and images over a buffer, to the parent.
  if (m->gpuobj) gpu_free(m->host, m->gpuobj, m->mapped_size);
  // Gives back the reference taken when the sub-buffer or image was created. If the program
  // released the parent earlier, this is its last reference and the parent is destroyed here by
  // recursion.
  if (m->parent && --m->parent->h.refs == 0) destroy_mem(m->parent);
  delete m;
}

// At most one of these three may be given. None at all is accepted as well, in which case
// sub-buffers and images over a buffer inherit the parent's choice.
constexpr cl_mem_flags kAccessFlags = CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY | CL_MEM_READ_ONLY;
constexpr cl_mem_flags kHostPtrFlags = CL_MEM_USE_HOST_PTR | CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR;
constexpr cl_mem_flags kHostAccessFlags = CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_READ_ONLY | CL_MEM_HOST_NO_ACCESS;

// Counts set bits, so that "more than one of a group" is a single comparison: CL_MEM_READ_ONLY
// together with CL_MEM_WRITE_ONLY gives 2 and is refused, while 0 or 1 passes.
int bits(cl_mem_flags f) {
  return __builtin_popcountll(f);
}

// Checks the flags in isolation: no unknown bits, one choice at most per group, no wrapping
// combined with allocating or copying, and the ION extension flag only together with
// CL_MEM_USE_HOST_PTR. Whether host_ptr fits the flags is left to the create functions.
cl_int check_flags(cl_mem_flags flags) {
  constexpr cl_mem_flags known =
      kAccessFlags | kHostPtrFlags | kHostAccessFlags | CL_MEM_KERNEL_READ_AND_WRITE | CL_MEM_EXT_HOST_PTR_QCOM;
  if ((flags & ~known) || bits(flags & kAccessFlags) > 1 || bits(flags & kHostAccessFlags) > 1 ||
      ((flags & CL_MEM_USE_HOST_PTR) && (flags & (CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR))) ||
      ((flags & CL_MEM_EXT_HOST_PTR_QCOM) && !(flags & CL_MEM_USE_HOST_PTR))) {
    return CL_INVALID_VALUE;
  }
  return CL_SUCCESS;
}

// PoCL always gets a host-pointer object, because the memory has been chosen or allocated before
// PoCL is asked. The allocate, copy and extension flags are done with by then, and host-access
// limits are enforced by host_access, so those bits are left out.
cl_mem_flags pocl_flags(cl_mem_flags flags) {
  return (flags & kAccessFlags) | CL_MEM_USE_HOST_PTR;
}

// The memory a new buffer lives in: ION memory and program memory are wrapped in place,
// everything else is a new kgsl object.
cl_int buffer_memory(cl_mem_flags flags, size_t size, void* host_ptr, Mem* m) {
  // The extension structure carries its own type tag, which must be checked before the pointer is
  // treated as the larger ION structure that begins with it.
  if (flags & CL_MEM_EXT_HOST_PTR_QCOM) {
    auto* ext = static_cast<cl_mem_ext_host_ptr*>(host_ptr);
    if (ext->allocation_type != CL_MEM_ION_HOST_PTR_QCOM) return CL_INVALID_VALUE;
    auto* ion = static_cast<cl_mem_ion_host_ptr*>(host_ptr);
    struct stat st;
    if (ion->ion_hostptr == nullptr) return CL_INVALID_HOST_PTR;
    // The descriptor is used just to learn how large the allocation is; the data is reached
    // through ion_hostptr. An allocation of 4096 bytes cannot back a buffer of 5000 and gives
    // CL_INVALID_VALUE, while a larger allocation is accepted.
    if (fstat(ion->ion_filedesc, &st) != 0 || static_cast<uint64_t>(st.st_size) < size) return CL_INVALID_VALUE;
    // The ION memory itself is the buffer: the GPU reads the very pages the producer wrote.
    m->host = static_cast<uint8_t*>(ion->ion_hostptr);
    m->host_ptr = ion->ion_hostptr;
    return CL_SUCCESS;
  }
  // Must come after the ION case, whose flags contain CL_MEM_USE_HOST_PTR as well but whose
  // host_ptr points to a descriptor rather than to data. gpuobj stays 0, which later tells
  // destroy_mem not to free the memory.
  if (flags & CL_MEM_USE_HOST_PTR) {
    m->host = static_cast<uint8_t*>(host_ptr);
    m->host_ptr = host_ptr;
    return CL_SUCCESS;
  }
  m->host = gpu_alloc(size, &m->gpuobj, &m->mapped_size);
  if (m->host == nullptr) return CL_MEM_OBJECT_ALLOCATION_FAILURE;
  // The copy is complete before the PoCL object is made and before the program has a handle, so
  // the source may be reused as soon as the create call returns.
  if (flags & CL_MEM_COPY_HOST_PTR) memcpy(m->host, host_ptr, size);
  return CL_SUCCESS;
}

cl_mem create_buffer(cl_context ctx, cl_mem_flags flags, size_t size, void* host_ptr, cl_int* errcode_ret) {
  if (driver() == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  if (cl_int err = check_flags(flags)) return set_error(errcode_ret, err), nullptr;
  if (size == 0) return set_error(errcode_ret, CL_INVALID_BUFFER_SIZE), nullptr;
  // The pointer and the flags have to agree both ways: a pointer without USE or COPY is as wrong
  // as one of those flags without a pointer. CL_MEM_ALLOC_HOST_PTR takes no pointer and ends in
  // the kgsl allocation.
  if ((host_ptr != nullptr) != ((flags & (CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR)) != 0)) {
    return set_error(errcode_ret, CL_INVALID_HOST_PTR), nullptr;
  }
  // A scratch object that only carries the memory's fields. The real Mem is made once PoCL has
  // accepted the buffer, so a failure before that has no registration to undo.
  Mem probe = {};
  if (cl_int err = buffer_memory(flags, size, host_ptr, &probe)) return set_error(errcode_ret, err), nullptr;
  cl_int err = CL_SUCCESS;
  cl_mem pocl = D()->clCreateBuffer(ctx, pocl_flags(flags), size, probe.host, &err);
  if (err != CL_SUCCESS) {
    // Only memory from gpu_alloc is returned on this path. Wrapped memory was merely pointed at
    // and remains the program's.
    if (probe.gpuobj) gpu_free(probe.host, probe.gpuobj, probe.mapped_size);
    return set_error(errcode_ret, err), nullptr;
  }
  Mem* m = new_mem(ctx, pocl, CL_MEM_OBJECT_BUFFER, flags, probe.host, size);
  m->gpuobj = probe.gpuobj;
  m->mapped_size = probe.mapped_size;
  m->host_ptr = probe.host_ptr;
  set_error(errcode_ret, CL_SUCCESS);
  return reinterpret_cast<cl_mem>(m);
}

// Bytes per pixel depend on the stored channels, so the padded orders count their unused channel:
// CL_Rx is 2 and CL_RGBx is 4. An unknown order gives 0, which makes element_size 0 for the
// unpacked types.
size_t channel_count(cl_channel_order o) {
  switch (o) {
    case CL_R:
    case CL_A:
    case CL_INTENSITY:
    case CL_LUMINANCE:
    case CL_DEPTH:
      return 1;
    case CL_RG:
    case CL_RA:
    case CL_Rx:
      return 2;
    case CL_RGB:
    case CL_RGx:
      return 3;
    case CL_RGBA:
    case CL_BGRA:
    case CL_ARGB:
    case CL_ABGR:
    case CL_RGBx:
    case CL_sRGBA:
    case CL_sBGRA:
      return 4;
    default:
      return 0;
  }
}

// Multiplies channels by bytes per channel: CL_RGBA with CL_UNORM_INT8 gives 4, CL_RG with
// CL_FLOAT gives 8. The packed types hold a whole pixel in 2 or 4 bytes whatever the channel
// order. A result of 0 means an unsupported format, and create_image refuses it.
size_t element_size(const cl_image_format& f) {
  size_t n = channel_count(f.image_channel_order);
  switch (f.image_channel_data_type) {
    case CL_SNORM_INT8:
    case CL_UNORM_INT8:
    case CL_SIGNED_INT8:
    case CL_UNSIGNED_INT8:
      return n;
    case CL_SNORM_INT16:
    case CL_UNORM_INT16:
    case CL_SIGNED_INT16:
    case CL_UNSIGNED_INT16:
    case CL_HALF_FLOAT:
      return 2 * n;
    case CL_SIGNED_INT32:
    case CL_UNSIGNED_INT32:
    case CL_FLOAT:
      return 4 * n;
    case CL_UNORM_SHORT_565:
    case CL_UNORM_SHORT_555:
      return 2;
    case CL_UNORM_INT_101010:
      return 4;
    default:
      return 0;
  }
}

// Tells images from buffers, both for the type asked for at creation and for the type stored in a
// Mem. 1D image buffers count as images although PoCL is shown a plain 1D image for them.
bool is_image_type(cl_mem_object_type t) {
  return t == CL_MEM_OBJECT_IMAGE1D || t == CL_MEM_OBJECT_IMAGE1D_BUFFER || t == CL_MEM_OBJECT_IMAGE1D_ARRAY ||
         t == CL_MEM_OBJECT_IMAGE2D || t == CL_MEM_OBJECT_IMAGE2D_ARRAY || t == CL_MEM_OBJECT_IMAGE3D;
}

// Rows of one slice and slices of an image of this description.
void image_extent(const cl_image_desc& d, size_t* rows, size_t* slices) {
  // A dimension the image type does not have counts as 1, so that width times rows times slices
  // works for all types. A 2D array of height 32 with 5 layers gives 32 rows and 5 slices; a 1D
  // array of 5 gives 1 row and 5 slices.
  bool has_rows = d.image_type == CL_MEM_OBJECT_IMAGE2D || d.image_type == CL_MEM_OBJECT_IMAGE2D_ARRAY ||
                  d.image_type == CL_MEM_OBJECT_IMAGE3D;
  *rows = has_rows ? d.image_height : 1;
  *slices = d.image_type == CL_MEM_OBJECT_IMAGE3D ? d.image_depth
            : (d.image_type == CL_MEM_OBJECT_IMAGE1D_ARRAY || d.image_type == CL_MEM_OBJECT_IMAGE2D_ARRAY)
                ? d.image_array_size
                : 1;
}

// An image over a buffer's memory: PoCL makes no image over a buffer, so it gets a host-pointer
// image over the very bytes of the buffer (a 1D image buffer becomes a 1D image of PoCL's).
cl_mem image_over_buffer(cl_context ctx, cl_mem_flags flags, const cl_image_format* format, const cl_image_desc* desc,
                         Mem* buffer, size_t elem, cl_int* errcode_ret) {
  // Two combinations exist: a 2D image over a buffer and a 1D image buffer. The backing object
  // must itself be a buffer; a sub-buffer qualifies, because it carries the buffer type and its
  // own host address.
  bool two_d = desc->image_type == CL_MEM_OBJECT_IMAGE2D;
  if ((!two_d && desc->image_type != CL_MEM_OBJECT_IMAGE1D_BUFFER) || buffer->type != CL_MEM_OBJECT_BUFFER) {
    return set_error(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR), nullptr;
  }
  if (flags & kHostPtrFlags) return set_error(errcode_ret, CL_INVALID_VALUE), nullptr;
  size_t row = desc->image_width * elem;
  // A pitch of 0 means tightly packed rows. The pitch has to hold a full row and be a whole number
  // of pixels: 100 pixels of 4 bytes need 400, so 512 is accepted, while 396 is too short and 402
  // is not a multiple of 4.
  size_t pitch = two_d && desc->image_row_pitch ? desc->image_row_pitch : row;
  if (desc->image_width == 0 || (two_d && desc->image_height == 0) || pitch < row || pitch % elem != 0) {
    return set_error(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR), nullptr;
  }
  // The bytes the image covers, which must lie within the buffer. With a pitch of 512 and 10 rows
  // that is 5120, so a buffer of 4000 bytes is refused with CL_INVALID_IMAGE_SIZE.
  size_t need = two_d ? pitch * desc->image_height : row;
  if (need > buffer->size) return set_error(errcode_ret, CL_INVALID_IMAGE_SIZE), nullptr;
  // A fresh description for PoCL instead of a copy of the program's, because that one names the
  // driver's buffer handle and possibly the 1D-buffer type. The link to the buffer exists just in
  // the driver's Mem.
  cl_image_desc pd = {};
  pd.image_type = two_d ? CL_MEM_OBJECT_IMAGE2D : CL_MEM_OBJECT_IMAGE1D;
  pd.image_width = desc->image_width;
  pd.image_height = two_d ? desc->image_height : 0;
  pd.image_row_pitch = two_d ? pitch : 0;
  // If the program gives no access flag the image takes the buffer's, so an image over a read-only
  // buffer does not turn writable by omission. `inherited` below records the same choice, plus the
  // host-access limits, for queries and checks.
  cl_mem_flags access = flags & kAccessFlags ? flags & kAccessFlags : buffer->flags & kAccessFlags;
  cl_int err = CL_SUCCESS;
  cl_mem pocl = D()->clCreateImage(ctx, access | CL_MEM_USE_HOST_PTR, format, &pd, buffer->host, &err);
  if (err != CL_SUCCESS) return set_error(errcode_ret, err), nullptr;
  cl_mem_flags inherited = (flags & kAccessFlags ? flags : flags | (buffer->flags & kAccessFlags)) |
                           (flags & kHostAccessFlags ? 0 : buffer->flags & kHostAccessFlags);
  Mem* m = new_mem(ctx, pocl, desc->image_type, inherited, buffer->host, need);
  // The image uses the buffer's memory, so it holds a reference for as long as it exists;
  // destroy_mem drops it. It is taken only now, when no step is left that could fail.
  buffer->h.refs++;
  m->parent = buffer;
  m->format = *format;
  m->desc = *desc;
  m->desc.image_row_pitch = two_d ? pitch : row;
  m->element_size = elem;
  set_error(errcode_ret, CL_SUCCESS);
  return reinterpret_cast<cl_mem>(m);
}

cl_mem create_image(cl_context ctx, cl_mem_flags flags, const cl_image_format* format, const cl_image_desc* desc,
                    void* host_ptr, cl_int* errcode_ret) {
  if (driver() == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  if (cl_int err = check_flags(flags)) return set_error(errcode_ret, err), nullptr;
  if (flags & CL_MEM_EXT_HOST_PTR_QCOM) return set_error(errcode_ret, CL_INVALID_VALUE), nullptr;
  if (format == nullptr) return set_error(errcode_ret, CL_INVALID_IMAGE_FORMAT_DESCRIPTOR), nullptr;
  size_t elem = element_size(*format);
  if (elem == 0) return set_error(errcode_ret, CL_INVALID_IMAGE_FORMAT_DESCRIPTOR), nullptr;
  if (desc == nullptr || !is_image_type(desc->image_type)) {
    return set_error(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR), nullptr;
  }
  // An image over existing memory takes its own path, since it allocates nothing. The handle is
  // the driver's, so it goes through the registry, and a host pointer beside it would name a
  // second source of memory.
  if (desc->buffer != nullptr) {
    Mem* buffer = as_mem(desc->buffer);
    if (buffer == nullptr) return set_error(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR), nullptr;
    if (host_ptr) return set_error(errcode_ret, CL_INVALID_HOST_PTR), nullptr;
    return image_over_buffer(ctx, flags, format, desc, buffer, elem, errcode_ret);
  }
  // Reached only without a buffer, and a 1D image buffer has no memory of its own to fall back on.
  if (desc->image_type == CL_MEM_OBJECT_IMAGE1D_BUFFER) {
    return set_error(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR), nullptr;
  }
  if ((host_ptr != nullptr) != ((flags & (CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR)) != 0)) {
    return set_error(errcode_ret, CL_INVALID_HOST_PTR), nullptr;
  }
  // Pitches describe the layout of the program's memory. Without a host pointer there is no such
  // layout, and the driver packs the rows itself.
  if (host_ptr == nullptr && (desc->image_row_pitch || desc->image_slice_pitch)) {
    return set_error(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR), nullptr;
  }
  size_t rows, slices;
  image_extent(*desc, &rows, &slices);
  if (desc->image_width == 0 || rows == 0 || slices == 0) {
    return set_error(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR), nullptr;
  }
  // Starts from the program's description, so with CL_MEM_USE_HOST_PTR its pitches reach PoCL as
  // given. They are replaced below when the pixels go into a packed kgsl object.
  cl_image_desc pd = *desc;
  uint8_t* host = static_cast<uint8_t*>(host_ptr);
  uint32_t gpuobj = 0;
  size_t mapped = 0;
  size_t row = desc->image_width * elem;
  size_t size = row * rows * slices;
  if (!(flags & CL_MEM_USE_HOST_PTR)) {
    // A kgsl object with the rows packed; the program's rows are copied in at their own pitch.
    host = gpu_alloc(size, &gpuobj, &mapped);
    if (host == nullptr) return set_error(errcode_ret, CL_MEM_OBJECT_ALLOCATION_FAILURE), nullptr;
    if (flags & CL_MEM_COPY_HOST_PTR) {
      // A missing row pitch means packed rows, and a missing slice pitch means slices that follow
      // each other directly. These describe the source only; the destination is always packed.
      size_t in_row = desc->image_row_pitch ? desc->image_row_pitch : row;
      size_t in_slice = desc->image_slice_pitch ? desc->image_slice_pitch : in_row * rows;
      for (size_t s = 0; s < slices; s++) {
        for (size_t r = 0; r < rows; r++) {
          // Source and destination advance at different rates. For 100 pixels of 4 bytes and a
          // source pitch of 512, row 3 is read at byte 1536 and written at byte 1200. Only the 400
          // bytes of pixels are taken, not the padding after them.
          memcpy(host + (s * rows + r) * row, static_cast<const uint8_t*>(host_ptr) + s * in_slice + r * in_row, row);
        }
      }
    }
    // Describes the packed layout just built. The pitches are passed only where the image has more
    // than one row or slice, so a plain 1D image gets 0 for both.
    pd.image_row_pitch = rows > 1 || slices > 1 ? row : 0;
    pd.image_slice_pitch = slices > 1 ? row * rows : 0;
  }
  cl_int err = CL_SUCCESS;
  cl_mem pocl = D()->clCreateImage(ctx, pocl_flags(flags), format, &pd, host, &err);
  if (err != CL_SUCCESS) {
    if (gpuobj) gpu_free(host, gpuobj, mapped);
    return set_error(errcode_ret, err), nullptr;
  }
  Mem* m = new_mem(ctx, pocl, desc->image_type, flags, host, size);
  m->gpuobj = gpuobj;
  m->mapped_size = mapped;
  m->host_ptr = flags & CL_MEM_USE_HOST_PTR ? host_ptr : nullptr;
  m->format = *format;
  m->desc = *desc;
  // The program's pitch stays in effect only when the image lives in the program's memory. An
  // image copied from rows 512 bytes apart reports the packed 400, because that is how it is
  // stored now.
  m->desc.image_row_pitch = desc->image_row_pitch && (flags & CL_MEM_USE_HOST_PTR) ? desc->image_row_pitch : row;
  m->desc.image_slice_pitch =
      slices > 1 || desc->image_type == CL_MEM_OBJECT_IMAGE3D ? m->desc.image_row_pitch * rows : 0;
  m->element_size = elem;
  set_error(errcode_ret, CL_SUCCESS);
  return reinterpret_cast<cl_mem>(m);
}

// The PoCL handles of a list of the driver's memory objects; false if one is not one.
bool pocl_mems(cl_uint n, const cl_mem* mems, std::vector<cl_mem>* out) {
  // An empty list succeeds and leaves `out` empty. On failure `out` may be partly filled, so the
  // caller must not use it after a false result.
  if (n > 0 && mems == nullptr) return false;
  out->resize(n);
  for (cl_uint i = 0; i < n; i++) {
    Mem* m = as_mem(mems[i]);
    if (m == nullptr) return false;
    (*out)[i] = m->pocl;
  }
  return true;
}

// ---- Kernels --------------------------------------------------------------------------------

ArgKind classify(cl_kernel pocl, cl_uint i) {
  // Works out what kind of argument the kernel's source declares. This needs the argument
  // information that with_arg_info asks PoCL to keep; without it the answer is kUnknown and
  // set_kernel_arg judges by the value it is given.
  cl_kernel_arg_address_qualifier aq = 0;
  char type[256] = {};
  // The size passed is one less than the zero-filled array, so the name stays terminated in any
  // case.
  if (D()->clGetKernelArgInfo(pocl, i, CL_KERNEL_ARG_ADDRESS_QUALIFIER, sizeof(aq), &aq, nullptr) != CL_SUCCESS ||
      D()->clGetKernelArgInfo(pocl, i, CL_KERNEL_ARG_TYPE_NAME, sizeof(type) - 1, type, nullptr) != CL_SUCCESS) {
    return ArgKind::kUnknown;
  }
  std::string t(type);
  // The address space is looked at first, since a __local pointer has an ordinary type name.
  // Images are also matched by their type name, such as "image2d_t", so they count as memory
  // whatever address space PoCL reports for them.
  if (aq == CL_KERNEL_ARG_ADDRESS_LOCAL) return ArgKind::kLocal;
  if (t == "sampler_t") return ArgKind::kSampler;
  if (aq == CL_KERNEL_ARG_ADDRESS_GLOBAL || aq == CL_KERNEL_ARG_ADDRESS_CONSTANT || t.find("image") == 0) {
    return ArgKind::kMem;
  }
  return ArgKind::kValue;
}

// Takes ownership of the PoCL kernel: it either ends up in the returned object or is released here
// when the device refuses it. Callers must not release it themselves after this call.
cl_kernel wrap_kernel(cl_kernel pocl, cl_int* errcode_ret) {
  cl_context ctx = nullptr;
  cl_uint n = 0;
  D()->clGetKernelInfo(pocl, CL_KERNEL_CONTEXT, sizeof(ctx), &ctx, nullptr);
  D()->clGetKernelInfo(pocl, CL_KERNEL_NUM_ARGS, sizeof(n), &n, nullptr);
  // The device makes its own kernels from this one, so arguments set later on the PoCL kernel do
  // not reach it. They travel in each packet instead.
  kgsl_emu_kernel_create kc = {reinterpret_cast<uint64_t>(pocl), 0, 0};
  if (kgsl_request(IOCTL_KGSL_EMU_KERNEL_CREATE, &kc) != 0) {
    D()->clReleaseKernel(pocl);
    return set_error(errcode_ret, CL_OUT_OF_RESOURCES), nullptr;
  }
  auto* k = new Kernel{};
  k->h.magic = kKernelMagic;
  k->h.refs = 1;
  k->pocl = pocl;
  k->context = ctx;
  k->emu_id = kc.id;
  D()->clGetKernelWorkGroupInfo(pocl, driver()->device, CL_KERNEL_WORK_GROUP_SIZE, sizeof(size_t), &k->work_group_size,
                                nullptr);
  D()->clGetDeviceInfo(driver()->device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof(k->max_item), k->max_item, nullptr);
  k->args.resize(n);
  // Classified once, as the declared kinds cannot change during the kernel's life. The `set` flags
  // start false, so a launch is refused until each argument has been given.
  for (cl_uint i = 0; i < n; i++) k->args[i].declared = classify(pocl, i);
  // Comes last, so a lookup cannot find the kernel before its arguments and limits are filled in.
  track(k);
  set_error(errcode_ret, CL_SUCCESS);
  return reinterpret_cast<cl_kernel>(k);
}

void destroy_kernel(Kernel* k) {
  untrack(k);
  // Packets still in a ring name this kernel by emu_id, so they have to be submitted before the id
  // is dropped. There is no need to wait for them to run, because the device keeps what submitted
  // packets name; that is the difference from destroy_mem.
  flush_all(false);
  unregister(IOCTL_KGSL_EMU_KERNEL_DESTROY, k->emu_id);
  D()->clReleaseKernel(k->pocl);
  delete k;
}

// Samplers are PoCL's own objects and have no wrapper to hold an id, so the id is kept in a map.
// The driver's mutex is not held across the device request; it is taken once to search and once to
// store.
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

cl_int set_kernel_arg(Kernel* k, cl_uint index, size_t size, const void* value) {
  std::lock_guard<std::mutex> lk(k->mu);
  if (index >= k->args.size()) return CL_INVALID_ARG_INDEX;
  KernelArg& a = k->args[index];
  ArgKind kind = a.declared;
  // Without argument information the value has to speak for itself: a pointer-sized value that
  // matches a live memory object is taken as one, a null value as local memory, and the rest as
  // plain bytes.
  if (kind == ArgKind::kUnknown) {
    // No argument information: a handle of one of the driver's memory objects is one.
    if (size == sizeof(cl_mem) && value != nullptr && as_mem(*static_cast<const cl_mem*>(value)) != nullptr) {
      kind = ArgKind::kMem;
    } else {
      kind = value == nullptr ? ArgKind::kLocal : ArgKind::kValue;
    }
  }
  // The new state is built aside and replaces the old one only after PoCL has accepted the
  // argument. A failed call therefore leaves the previously set argument in force.
  KernelArg next;
  next.declared = a.declared;
  cl_int err;
  if (kind == ArgKind::kMem) {
    if (size != sizeof(cl_mem)) return CL_INVALID_ARG_SIZE;
    // A null value and a pointer to a null handle mean the same: a null memory object, which a
    // packet carries as id 0.
    cl_mem handle = value ? *static_cast<const cl_mem*>(value) : nullptr;
    cl_mem pocl = nullptr;
    if (handle != nullptr) {
      next.mem = as_mem(handle);
      if (next.mem == nullptr) return CL_INVALID_MEM_OBJECT;
      pocl = next.mem->pocl;
    }
    // PoCL must be given its own handle. The driver's cl_mem points to a Mem, which PoCL cannot
    // interpret.
    err = D()->clSetKernelArg(k->pocl, index, sizeof(pocl), &pocl);
  } else if (kind == ArgKind::kSampler) {
    if (size != sizeof(cl_sampler) || value == nullptr) return CL_INVALID_SAMPLER;
    next.sampler = *static_cast<const cl_sampler*>(value);
    err = D()->clSetKernelArg(k->pocl, index, size, value);
  } else {
    // The limits are those of the packet format: 4096 bytes for a value, which travels in the
    // packet, and 16 MiB for local memory, of which the packet holds just the size.
    if (size > (value ? KGSL_EMU_MAX_ARG_SIZE : KGSL_EMU_MAX_LOCAL_SIZE)) return CL_INVALID_ARG_SIZE;
    err = D()->clSetKernelArg(k->pocl, index, size, value);
    if (kind == ArgKind::kValue && value != nullptr) {
      // Copies the bytes now, since the program may change or free its variable as soon as the
      // call returns, while the launch can come much later.
      next.value.assign(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + size);
    }
  }
  if (err != CL_SUCCESS) return err;
  // A null value given for an argument that was not declared local is encoded as local memory,
  // because there are no bytes to send.
  next.kind = kind == ArgKind::kValue && value == nullptr ? ArgKind::kLocal : kind;
  next.set = true;
  next.size = static_cast<uint32_t>(size);
  a = std::move(next);
  return CL_SUCCESS;
}

// Bytes of an argument's payload in a packet.
size_t payload_size(const KernelArg& a) {
  // Local memory is fully described by the size in its record. Values are rounded up to a multiple
  // of 8, so 5 bytes take 8 and 12 take 16. Keeping payloads at such multiples keeps each record
  // and the whole packet aligned to 8.
  if (a.kind == ArgKind::kLocal) return 0;
  if (a.kind == ArgKind::kValue) return (a.size + 7) / 8 * 8;
  return 8;  // an object id, padded
}

// Writes one launch packet into the queue's command buffer. Caller holds q->mu and k->mu.
cl_int write_launch(Queue* q, Kernel* k, cl_uint dim, const size_t* offset, const size_t* global, const size_t* local) {
  // The size is fixed before anything is written, as a packet must lie in one piece. A kernel with
  // a buffer, a 4-byte value and a local argument needs 96 + 16 + 16 + 8 = 136 bytes. A packet
  // larger than the whole ring can never fit and is refused.
  size_t length = sizeof(kgsl_emu_run_kernel);
  for (const KernelArg& a : k->args) length += sizeof(kgsl_emu_arg) + payload_size(a);
  if (length > q->ring_size) return CL_OUT_OF_RESOURCES;
  // A packet is not split across the end. With 1048576 bytes of ring and write at 1048500, a
  // packet of 136 would end at 1048636, so the queue is drained and writing starts again at 0.
  // Without the drain, packets the device has not read yet would be overwritten.
  if (q->write + length > q->ring_size) {
    // The ring wraps once the device has read everything in it.
    if (cl_int err = drain(q)) return err;
    q->write = q->pending = 0;
  }
  kgsl_emu_run_kernel run = {};
  run.header = {KGSL_EMU_OP_RUN_KERNEL, static_cast<uint32_t>(length)};
  run.kernel = k->emu_id;
  run.work_dim = dim;
  run.num_args = static_cast<uint32_t>(k->args.size());
  // Dimensions beyond dim keep the zeros from the initialisation. A missing offset becomes 0, and
  // a missing local size becomes 0 as well, which leaves the choice of work-group size to the
  // device.
  for (cl_uint i = 0; i < dim; i++) {
    run.global_offset[i] = offset ? offset[i] : 0;
    run.global_size[i] = global[i];
    run.local_size[i] = local ? local[i] : 0;
  }
  uint8_t* p = q->ring + q->write;
  memcpy(p, &run, sizeof(run));
  size_t pos = sizeof(run);
  for (const KernelArg& a : k->args) {
    kgsl_emu_arg rec = {KGSL_EMU_ARG_VALUE, a.size};
    size_t n = payload_size(a);
    // Clears the payload before it is filled, because the ring may hold bytes of older packets
    // after it has wrapped and the format wants zeros in the padding.
    memset(p + pos + sizeof(rec), 0, n);
    if (a.kind == ArgKind::kMem || a.kind == ArgKind::kSampler) {
      // Objects are named by device id instead of by handle. The memory object's id is read
      // directly, which is sound because check_launch has just found the object alive under the
      // same locks.
      uint32_t id = a.kind == ArgKind::kMem ? (a.mem ? a.mem->emu_id : 0) : sampler_id(a.sampler);
      rec = {KGSL_EMU_ARG_OBJECT, sizeof(id)};
      memcpy(p + pos + sizeof(rec), &id, sizeof(id));
    } else if (a.kind == ArgKind::kLocal) {
      rec.kind = KGSL_EMU_ARG_LOCAL;
    } else {
      // Only the true size is copied, not the padded one. For a 5-byte value the last 3 bytes of
      // its 8-byte payload stay zero.
      memcpy(p + pos + sizeof(rec), a.value.data(), a.size);
    }
    memcpy(p + pos, &rec, sizeof(rec));
    pos += sizeof(rec) + n;
  }
  q->write += length;
  // Hands a long batch over early, so the device can begin while the program goes on enqueuing.
  // With packets of 136 bytes the 482nd brings the batch to 65552 bytes, past the limit of 65536,
  // and triggers the submission.
  if (q->write - q->pending >= kSubmitBytes) return submit(q);
  return CL_SUCCESS;
}

// Checks what would make the launch invalid before anything is written, since a packet in the ring
// cannot be taken back. The caller holds k->mu, so the arguments checked are the ones written.
cl_int check_launch(Kernel* k, cl_uint dim, const size_t* global, const size_t* local) {
  if (dim < 1 || dim > 3) return CL_INVALID_WORK_DIMENSION;
  if (global == nullptr) return CL_INVALID_VALUE;
  size_t group = 1;
  for (cl_uint i = 0; i < dim; i++) {
    if (global[i] == 0 || global[i] > UINT32_MAX) return CL_INVALID_GLOBAL_WORK_SIZE;
    if (local == nullptr) continue;
    if (local[i] == 0 || local[i] > k->max_item[i]) return CL_INVALID_WORK_ITEM_SIZE;
    // Work-groups have to tile the range exactly: a global size of 100 with a local size of 16
    // leaves 4 items over and is refused. Without a local size these tests are skipped and group
    // stays 1.
    if (global[i] % local[i] != 0) return CL_INVALID_WORK_GROUP_SIZE;
    group *= local[i];
  }
  // The limit applies to the product over the dimensions. A local size of 16 by 32 is 512 items
  // and fails on a kernel limited to 256, even if each dimension is within its own bound.
  if (group > k->work_group_size) return CL_INVALID_WORK_GROUP_SIZE;
  for (const KernelArg& a : k->args) {
    if (!a.set) return CL_INVALID_KERNEL_ARGS;
    // Arguments hold no reference on their memory object, so the stored pointer may be stale. It
    // is passed to as_mem as an address to look up and is not dereferenced before it is found
    // among the live objects.
    if (a.kind == ArgKind::kMem && a.mem != nullptr && as_mem(reinterpret_cast<cl_mem>(a.mem)) == nullptr) {
      return CL_INVALID_KERNEL_ARGS;  // released since it was set
    }
  }
  return CL_SUCCESS;
}

cl_int check_wait_list(cl_uint n, const cl_event* events) {
  // Count and pointer must agree: events without a count are as wrong as a count without events.
  // The wait happens in the calling thread, because packets have no field for dependencies; once
  // written, a launch has nothing left to wait for.
  if ((n == 0) != (events == nullptr)) return CL_INVALID_EVENT_WAIT_LIST;
  return n ? D()->clWaitForEvents(n, events) : CL_SUCCESS;
}

// A command the driver has finished by the time it returns: its event completes at once.
cl_int completed_event(Queue* q, cl_event* event) {
  if (event == nullptr) return CL_SUCCESS;
  // PoCL supplies the event object, since events are PoCL's throughout. Everything the event
  // stands for has already run, so a marker with an empty wait list is enough. It still counts as
  // a PoCL command, hence the dirty flag.
  cl_int err = D()->clEnqueueMarkerWithWaitList(q->pocl, 0, nullptr, event);
  q->pocl_dirty = true;
  return err;
}

// The path of a launch: validate the handles, lock the queue and then the kernel, check, wait for
// the events, write the packet. Without an event the call returns with the packet possibly still
// unsubmitted, and a flush, a finish or a later command sends it.
cl_int enqueue_kernel(cl_command_queue queue, cl_kernel kernel, cl_uint dim, const size_t* offset, const size_t* global,
                      const size_t* local, cl_uint n_wait, const cl_event* wait, cl_event* event) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  if (k->context != q->context) return CL_INVALID_CONTEXT;
  if ((n_wait == 0) != (wait == nullptr)) return CL_INVALID_EVENT_WAIT_LIST;
  // The order is queue first, then kernel, and the driver's mutex inside either. Code that needs
  // both has to keep this order, or two threads can block each other.
  std::lock_guard<std::mutex> qlk(q->mu);
  {
    std::lock_guard<std::mutex> klk(k->mu);
    if (cl_int err = check_launch(k, dim, global, local)) return err;
    if (cl_int err = check_wait_list(n_wait, wait)) return err;
    if (cl_int err = write_launch(q, k, dim, offset, global, local)) return err;
  }
  // The kernel's lock is already released here, as the packet holds its own copy of the arguments.
  // Asking for an event makes the launch synchronous: the queue is drained so that the event can
  // be handed out as complete.
  if (event == nullptr) return CL_SUCCESS;
  if (cl_int err = drain(q)) return err;
  return completed_event(q, event);
}

// ---- Queues ---------------------------------------------------------------------------------

cl_command_queue create_queue(cl_context ctx, cl_device_id device, cl_command_queue pocl, cl_int err,
                              cl_int* errcode_ret) {
  // Takes the result of PoCL's queue creation and owns the PoCL queue from here on. If the ring or
  // the kgsl context cannot be made, it is released along with whatever was obtained so far.
  if (err != CL_SUCCESS) return set_error(errcode_ret, err), nullptr;
  auto* q = new Queue{};
  q->h.magic = kQueueMagic;
  q->h.refs = 1;
  q->pocl = pocl;
  q->context = ctx;
  q->device = device;
  kgsl_drawctxt_create c = {0, 0};
  q->ring = gpu_alloc(kRingSize, &q->ring_id, &q->ring_size);
  // The context is requested only when the ring exists, because || stops at the first failure. A
  // non-null ring in this branch therefore means that it was the context request that failed.
  if (q->ring == nullptr || kgsl_request(IOCTL_KGSL_DRAWCTXT_CREATE, &c) != 0) {
    if (q->ring) gpu_free(q->ring, q->ring_id, q->ring_size);
    D()->clReleaseCommandQueue(pocl);
    delete q;
    return set_error(errcode_ret, CL_OUT_OF_RESOURCES), nullptr;
  }
  q->kgsl_context = c.drawctxt_id;
  track(q);
  {
    std::lock_guard<std::mutex> lk(driver()->mu);
    // From here flush_all can reach the queue. The ring and the context id are in place by then,
    // so a drain from another thread finds a usable queue.
    driver()->queues.insert(q);
  }
  set_error(errcode_ret, CL_SUCCESS);
  return reinterpret_cast<cl_command_queue>(q);
}

void release_queue(Queue* q) {
  // Drops one reference, either the program's or one taken by retained_queues. Only the call that
  // reaches 0 goes on to tear the queue down.
  if (--q->h.refs != 0) return;
  {
    // Removal from both sets happens under one lock, so the handle becomes invalid and flush_all
    // stops seeing the queue at the same moment.
    std::lock_guard<std::mutex> lk(driver()->mu);
    driver()->queues.erase(q);
    driver()->objects.erase(q);
  }
  {
    std::lock_guard<std::mutex> lk(q->mu);
    // Launches still in the ring were accepted and have to run, although the program no longer
    // holds the queue. Waiting for them also makes it possible to free the ring below while nobody
    // reads it.
    drain(q);
  }
  // The PoCL queue goes first, then the kgsl context, then the ring that its packets were read
  // from. The ring's memory has to come after the drain; the mutex is no longer held, so the Queue
  // itself can be deleted.
  D()->clReleaseCommandQueue(q->pocl);
  kgsl_drawctxt_destroy d = {q->kgsl_context};
  kgsl_request(IOCTL_KGSL_DRAWCTXT_DESTROY, &d);
  gpu_free(q->ring, q->ring_id, q->ring_size);
  delete q;
}

// Runs `forward` on PoCL's queue once everything launched before it has run.
template <typename F>
cl_int forwarded(cl_command_queue queue, F forward) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  // Held until PoCL's call returns, so a blocking transfer keeps other threads out of this queue
  // for its whole duration. That also keeps a launch from slipping in between the drain and the
  // forwarded command.
  std::lock_guard<std::mutex> lk(q->mu);
  if (cl_int err = drain(q)) return err;
  // Set before the call and whatever its outcome. A command that PoCL rejects then costs at most
  // one needless clFinish, while a command left unmarked could be overtaken by the next launch.
  q->pocl_dirty = true;
  return forward(q->pocl);
}

// Applies the CL_MEM_HOST_* limits from the driver's own flags, since pocl_flags does not pass
// them to PoCL for buffers and images created here. A mapping can ask for both directions and must
// pass both tests.
cl_int host_access(Mem* m, bool read, bool write) {
  if (read && (m->flags & (CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_NO_ACCESS))) return CL_INVALID_OPERATION;
  if (write && (m->flags & (CL_MEM_HOST_READ_ONLY | CL_MEM_HOST_NO_ACCESS))) return CL_INVALID_OPERATION;
  return CL_SUCCESS;
}

// A transfer between the host and one memory object, with its host-access check.
template <typename F>
cl_int transfer(cl_command_queue queue, cl_mem mem, bool read, bool write, F forward) {
  // The memory object is examined before the queue, so with two bad handles the program sees
  // CL_INVALID_MEM_OBJECT. Commands that do not move data to or from the host pass false twice and
  // skip the access limits.
  Mem* m = as_mem(mem);
  if (m == nullptr) return CL_INVALID_MEM_OBJECT;
  if (cl_int err = host_access(m, read, write)) return err;
  return forwarded(queue, [&](cl_command_queue pq) { return forward(pq, m->pocl); });
}

// For commands between two memory objects. No host-access check is made, because those flags
// restrict the host's own reads and writes and not copies inside the device.
template <typename F>
cl_int copy_between(cl_command_queue queue, cl_mem a, cl_mem b, F forward) {
  Mem* ma = as_mem(a);
  Mem* mb = as_mem(b);
  if (ma == nullptr || mb == nullptr) return CL_INVALID_MEM_OBJECT;
  return forwarded(queue, [&](cl_command_queue pq) { return forward(pq, ma->pocl, mb->pocl); });
}

// Answers from constants alone, with no call to PoCL. The version string and the numeric version
// must be changed together, as programs may compare them, and OpenCL fixes the start of the string
// as "OpenCL 3.0 ".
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

std::string pocl_device_string(cl_device_id device, cl_device_info param) {
  // Asks twice, first for the length and then for the text. PoCL's length includes the terminating
  // zero, so the string is cut at it; otherwise text appended later would sit behind an embedded
  // zero. A failed query gives an empty string.
  size_t n = 0;
  if (D()->clGetDeviceInfo(device, param, 0, nullptr, &n) != CL_SUCCESS || n == 0) return "";
  std::string s(n, '\0');
  D()->clGetDeviceInfo(device, param, n, &s[0], nullptr);
  s.resize(strlen(s.c_str()));
  return s;
}

// Properties for which PoCL's view differs are answered from the Mem: PoCL would report
// CL_MEM_USE_HOST_PTR for each object, its own reference count, and no link from an image to its
// buffer. What is left goes to PoCL.
cl_int mem_info(Mem* m, cl_mem_info param, size_t size, void* value, size_t* size_ret) {
  switch (param) {
    case CL_MEM_TYPE:
      return answer_value<cl_mem_object_type>(size, value, size_ret, m->type);
    case CL_MEM_FLAGS:
      return answer_value<cl_mem_flags>(size, value, size_ret, m->flags);
    case CL_MEM_SIZE:
      return answer_value<size_t>(size, value, size_ret, m->size);
    case CL_MEM_HOST_PTR:
      return answer_value<void*>(size, value, size_ret, m->host_ptr);
    case CL_MEM_REFERENCE_COUNT:
      return answer_value<cl_uint>(size, value, size_ret, m->h.refs.load());
    case CL_MEM_CONTEXT:
      return answer_value<cl_context>(size, value, size_ret, m->context);
    case CL_MEM_ASSOCIATED_MEMOBJECT:
      return answer_value<cl_mem>(size, value, size_ret, reinterpret_cast<cl_mem>(m->parent));
    case CL_MEM_OFFSET:
      return answer_value<size_t>(size, value, size_ret, m->origin);
    case CL_MEM_USES_SVM_POINTER:
      return answer_value<cl_bool>(size, value, size_ret, CL_FALSE);
    case CL_MEM_PROPERTIES:
      return answer(size, value, size_ret, nullptr, 0);
    default:
      return D()->clGetMemObjectInfo(m->pocl, param, size, value, size_ret);
  }
}

cl_int image_info(Mem* m, cl_image_info param, size_t size, void* value, size_t* size_ret) {
  const cl_image_desc& d = m->desc;
  // Decides which dimensions exist for the type. A query for a dimension the image does not have
  // is answered with 0, whatever the program left in that field of its description: a 1D array
  // reports height 0 and its array size.
  bool arrays = d.image_type == CL_MEM_OBJECT_IMAGE1D_ARRAY || d.image_type == CL_MEM_OBJECT_IMAGE2D_ARRAY;
  bool rows = d.image_type == CL_MEM_OBJECT_IMAGE2D || d.image_type == CL_MEM_OBJECT_IMAGE2D_ARRAY ||
              d.image_type == CL_MEM_OBJECT_IMAGE3D;
  switch (param) {
    case CL_IMAGE_FORMAT:
      return answer_value(size, value, size_ret, m->format);
    case CL_IMAGE_ELEMENT_SIZE:
      return answer_value<size_t>(size, value, size_ret, m->element_size);
    case CL_IMAGE_ROW_PITCH:
      return answer_value<size_t>(size, value, size_ret, d.image_row_pitch);
    case CL_IMAGE_SLICE_PITCH:
      return answer_value<size_t>(size, value, size_ret,
                                  arrays || d.image_type == CL_MEM_OBJECT_IMAGE3D ? d.image_slice_pitch : 0);
    case CL_IMAGE_WIDTH:
      return answer_value<size_t>(size, value, size_ret, d.image_width);
    case CL_IMAGE_HEIGHT:
      return answer_value<size_t>(size, value, size_ret, rows ? d.image_height : 0);
    case CL_IMAGE_DEPTH:
      return answer_value<size_t>(size, value, size_ret, d.image_type == CL_MEM_OBJECT_IMAGE3D ? d.image_depth : 0);
    case CL_IMAGE_ARRAY_SIZE:
      return answer_value<size_t>(size, value, size_ret, arrays ? d.image_array_size : 0);
    case CL_IMAGE_BUFFER:
      // The driver's handle of the buffer, or null for an image with memory of its own. PoCL could
      // not answer this, as it was given a host-pointer image and knows of no buffer.
      return answer_value<cl_mem>(size, value, size_ret, reinterpret_cast<cl_mem>(m->parent));
    case CL_IMAGE_NUM_MIP_LEVELS:
    case CL_IMAGE_NUM_SAMPLES:
      return answer_value<cl_uint>(size, value, size_ret, 0);
    default:
      return CL_INVALID_VALUE;
  }
}

}  // namespace

// ==== The exported API ==========================================================================

EXPORT cl_int clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms) {
  // A call must ask for something and must not offer an array with no room in it. num_platforms is
  // written even when the answer is 0, before the not-found code is returned.
  if ((num_entries == 0 && platforms != nullptr) || (platforms == nullptr && num_platforms == nullptr)) {
    return CL_INVALID_VALUE;
  }
  cl_uint n = driver() != nullptr ? 1 : 0;
  if (num_platforms) *num_platforms = n;
  if (n == 0) return CL_PLATFORM_NOT_FOUND_KHR;
  if (platforms) platforms[0] = our_platform();
  return CL_SUCCESS;
}

EXPORT cl_int clGetPlatformInfo(cl_platform_id platform, cl_platform_info param, size_t size, void* value,
                                size_t* size_ret) {
  // A null platform is taken to mean the only one there is. Without a driver the call fails even
  // for the right handle.
  if (driver() == nullptr || (platform != nullptr && platform != our_platform())) return CL_INVALID_PLATFORM;
  return platform_info(param, size, value, size_ret);
}

EXPORT cl_int clGetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint num_entries, cl_device_id* devices,
                             cl_uint* num_devices) {
  Driver* drv = driver();
  if (drv == nullptr || (platform != nullptr && platform != our_platform())) return CL_INVALID_PLATFORM;
  constexpr cl_device_type known = CL_DEVICE_TYPE_DEFAULT | CL_DEVICE_TYPE_CPU | CL_DEVICE_TYPE_GPU |
                                   CL_DEVICE_TYPE_ACCELERATOR | CL_DEVICE_TYPE_CUSTOM;
  // CL_DEVICE_TYPE_ALL is tested separately, because it has bits set outside the known ones and
  // the mask would refuse it.
  if (type != CL_DEVICE_TYPE_ALL && (type & ~known)) return CL_INVALID_DEVICE_TYPE;
  if ((num_entries == 0 && devices != nullptr) || (devices == nullptr && num_devices == nullptr)) {
    return CL_INVALID_VALUE;
  }
  // The one device is the GPU.
  bool match = type == CL_DEVICE_TYPE_ALL || (type & (CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_DEFAULT));
  // The count is stored before the failure is reported. A query for CL_DEVICE_TYPE_CPU is valid
  // but gives 0 devices and CL_DEVICE_NOT_FOUND; CPU and GPU combined match, as one fitting bit is
  // enough.
  if (num_devices) *num_devices = match ? 1 : 0;
  if (!match) return CL_DEVICE_NOT_FOUND;
  if (devices) devices[0] = drv->device;
  return CL_SUCCESS;
}

EXPORT cl_int clGetDeviceInfo(cl_device_id device, cl_device_info param, size_t size, void* value, size_t* size_ret) {
  if (!known_device(device)) return CL_INVALID_DEVICE;
  // Overrides what has to differ from PoCL's description: the device is a GPU, belongs to the
  // driver's platform and has no shared virtual memory. The name and extension answers build on
  // PoCL's own strings, and limits and sizes come straight from PoCL.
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
      return answer_string(size, value, size_ret, pocl_device_string(device, param) + " " + kExtensions);
    case CL_DEVICE_SVM_CAPABILITIES:
      return answer_value<cl_device_svm_capabilities>(size, value, size_ret, 0);
    default:
      return D()->clGetDeviceInfo(device, param, size, value, size_ret);
  }
}

EXPORT cl_int clCreateSubDevices(cl_device_id device, const cl_device_partition_property*, cl_uint, cl_device_id*,
                                 cl_uint*) {
  // The device offers no partitioning, so a valid device gets CL_INVALID_VALUE. Retain and release
  // below have no effect either, because a root device is not reference counted.
  return known_device(device) ? CL_INVALID_VALUE : CL_INVALID_DEVICE;
}
EXPORT cl_int clRetainDevice(cl_device_id device) {
  return known_device(device) ? CL_SUCCESS : CL_INVALID_DEVICE;
}
EXPORT cl_int clReleaseDevice(cl_device_id device) {
  return known_device(device) ? CL_SUCCESS : CL_INVALID_DEVICE;
}

namespace {
// The properties as PoCL takes them: its own platform in place of the driver's.
cl_int pocl_properties(const cl_context_properties* props, std::vector<cl_context_properties>* out) {
  // `out` stays empty for a null list, which clCreateContext turns back into a null pointer. A
  // list that is given but has no entries becomes a lone terminator.
  if (props == nullptr) return CL_SUCCESS;
  for (size_t i = 0; props[i] != 0; i += 2) {
    cl_context_properties v = props[i + 1];
    if (props[i] == CL_CONTEXT_PLATFORM) {
      // PoCL would refuse a platform handle that is not its own, so the driver's is checked and
      // exchanged. {CL_CONTEXT_PLATFORM, ours, 0} leaves as {CL_CONTEXT_PLATFORM, PoCL's, 0};
      // other pairs pass unchanged for PoCL to judge.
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

EXPORT cl_context clCreateContext(const cl_context_properties* props, cl_uint num_devices, const cl_device_id* devices,
                                  void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*), void* user_data,
                                  cl_int* errcode_ret) {
  if (driver() == nullptr) return set_error(errcode_ret, CL_INVALID_PLATFORM), nullptr;
  if (num_devices == 0 || devices == nullptr) return set_error(errcode_ret, CL_INVALID_VALUE), nullptr;
  for (cl_uint i = 0; i < num_devices; i++) {
    // Checked here although PoCL would check too, so the error does not depend on how PoCL treats
    // foreign handles. The handles that pass are PoCL's own and need no translation.
    if (!known_device(devices[i])) return set_error(errcode_ret, CL_INVALID_DEVICE), nullptr;
  }
  std::vector<cl_context_properties> p;
  if (cl_int err = pocl_properties(props, &p)) return set_error(errcode_ret, err), nullptr;
  return D()->clCreateContext(p.empty() ? nullptr : p.data(), num_devices, devices, notify, user_data, errcode_ret);
}

EXPORT cl_context clCreateContextFromType(const cl_context_properties* props, cl_device_type type,
                                          void(CL_CALLBACK* notify)(const char*, const void*, size_t, void*),
                                          void* user_data, cl_int* errcode_ret) {
  cl_device_id device;
  // Lets clGetDeviceIDs apply its rules for types, so a type without a match gives
  // CL_DEVICE_NOT_FOUND here as well. One slot is enough, as there is one device.
  cl_int err = clGetDeviceIDs(nullptr, type, 1, &device, nullptr);
  if (err != CL_SUCCESS) return set_error(errcode_ret, err), nullptr;
  return clCreateContext(props, 1, &device, notify, user_data, errcode_ret);
}

EXPORT cl_int clRetainContext(cl_context ctx) {
  return driver() && ctx ? D()->clRetainContext(ctx) : CL_INVALID_CONTEXT;
}
EXPORT cl_int clReleaseContext(cl_context ctx) {
  return driver() && ctx ? D()->clReleaseContext(ctx) : CL_INVALID_CONTEXT;
}

EXPORT cl_int clGetContextInfo(cl_context ctx, cl_context_info param, size_t size, void* value, size_t* size_ret) {
  if (driver() == nullptr || ctx == nullptr) return CL_INVALID_CONTEXT;
  cl_int err = D()->clGetContextInfo(ctx, param, size, value, size_ret);
  // Undoes the exchange made by pocl_properties, so a program reads back the platform handle it
  // passed in. The loop walks key and value pairs up to the zero key and stays within the size of
  // the caller's buffer.
  if (err == CL_SUCCESS && param == CL_CONTEXT_PROPERTIES && value != nullptr) {
    auto* p = static_cast<cl_context_properties*>(value);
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

EXPORT cl_command_queue clCreateCommandQueueWithProperties(cl_context ctx, cl_device_id device,
                                                           const cl_queue_properties* props, cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  if (!known_device(device)) return set_error(errcode_ret, CL_INVALID_DEVICE), nullptr;
  cl_int err = CL_SUCCESS;
  // The PoCL queue gets the program's properties unchanged. Its error code goes into create_queue,
  // which reports it, so both outcomes are handled in one place.
  cl_command_queue pocl = D()->clCreateCommandQueueWithProperties(ctx, device, props, &err);
  return create_queue(ctx, device, pocl, err, errcode_ret);
}

EXPORT cl_command_queue clCreateCommandQueue(cl_context ctx, cl_device_id device, cl_command_queue_properties props,
                                             cl_int* errcode_ret) {
  // Turns the old bit field into a property list. A value of 0 is passed as an explicit entry and
  // means the defaults.
  cl_queue_properties p[] = {CL_QUEUE_PROPERTIES, props, 0};
  return clCreateCommandQueueWithProperties(ctx, device, p, errcode_ret);
}

EXPORT cl_int clRetainCommandQueue(cl_command_queue queue) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  q->h.refs++;
  return CL_SUCCESS;
}

EXPORT cl_int clReleaseCommandQueue(cl_command_queue queue) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  release_queue(q);
  return CL_SUCCESS;
}

EXPORT cl_int clGetCommandQueueInfo(cl_command_queue queue, cl_command_queue_info param, size_t size, void* value,
                                    size_t* size_ret) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  // The reference count is the driver's, since PoCL sees just the one reference held by the Queue.
  // Context, device and properties can come from PoCL, because those handles are shared with the
  // program unchanged.
  switch (param) {
    case CL_QUEUE_REFERENCE_COUNT:
      return answer_value<cl_uint>(size, value, size_ret, q->h.refs.load());
    case CL_QUEUE_DEVICE_DEFAULT:
      return answer_value<cl_command_queue>(size, value, size_ret, nullptr);
    default:
      return D()->clGetCommandQueueInfo(q->pocl, param, size, value, size_ret);
  }
}

EXPORT cl_int clSetCommandQueueProperty(cl_command_queue queue, cl_command_queue_properties, cl_bool,
                                        cl_command_queue_properties*) {
  return as_queue(queue) ? CL_INVALID_OPERATION : CL_INVALID_COMMAND_QUEUE;
}

EXPORT cl_int clFlush(cl_command_queue queue) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  std::lock_guard<std::mutex> lk(q->mu);
  // Sends the launches without waiting for them. If there were any, submit has already finished
  // PoCL's queue and cleared the flag, so the flush below applies only when PoCL's commands are
  // the newest work.
  cl_int err = submit(q);
  if (q->pocl_dirty) D()->clFlush(q->pocl);
  return err;
}

EXPORT cl_int clFinish(cl_command_queue queue) {
  Queue* q = as_queue(queue);
  if (q == nullptr) return CL_INVALID_COMMAND_QUEUE;
  std::lock_guard<std::mutex> lk(q->mu);
  cl_int err = drain(q);
  // Commands forwarded after the last launch are still PoCL's to finish. The first error is the
  // one reported, but PoCL is finished even when the drain failed, so the call does not leave work
  // behind in it.
  if (q->pocl_dirty) {
    cl_int ferr = D()->clFinish(q->pocl);
    q->pocl_dirty = false;
    if (err == CL_SUCCESS) err = ferr;
  }
  return err;
}

// ---- Memory objects ---------------------------------------------------------------------------

EXPORT cl_mem clCreateBuffer(cl_context ctx, cl_mem_flags flags, size_t size, void* host_ptr, cl_int* errcode_ret) {
  return create_buffer(ctx, flags, size, host_ptr, errcode_ret);
}

EXPORT cl_mem clCreateBufferWithProperties(cl_context ctx, const cl_mem_properties* props, cl_mem_flags flags,
                                           size_t size, void* host_ptr, cl_int* errcode_ret) {
  // No buffer properties are supported. A null list and an empty one are equivalent and accepted.
  if (props && props[0] != 0) return set_error(errcode_ret, CL_INVALID_PROPERTY), nullptr;
  return create_buffer(ctx, flags, size, host_ptr, errcode_ret);
}

EXPORT cl_mem clCreateSubBuffer(cl_mem buffer, cl_mem_flags flags, cl_buffer_create_type type, const void* info,
                                cl_int* errcode_ret) {
  Mem* parent = as_mem(buffer);
  // A parent that itself has a parent is already a sub-buffer, and OpenCL does not allow another
  // level below it.
  if (parent == nullptr || parent->type != CL_MEM_OBJECT_BUFFER || parent->parent != nullptr) {
    return set_error(errcode_ret, CL_INVALID_MEM_OBJECT), nullptr;
  }
  if (type != CL_BUFFER_CREATE_TYPE_REGION || info == nullptr) return set_error(errcode_ret, CL_INVALID_VALUE), nullptr;
  if (flags & (kHostPtrFlags | CL_MEM_EXT_HOST_PTR_QCOM)) return set_error(errcode_ret, CL_INVALID_VALUE), nullptr;
  cl_int err = CL_SUCCESS;
  // PoCL validates the region against its buffer, including bounds and alignment. That has to
  // happen before the origin is added to the parent's address further down.
  cl_mem pocl = D()->clCreateSubBuffer(parent->pocl, flags, type, info, &err);
  if (err != CL_SUCCESS) return set_error(errcode_ret, err), nullptr;
  const auto* region = static_cast<const cl_buffer_region*>(info);
  // Access and host-access bits come from the parent only if the program gave none, while the
  // host-pointer bits always come from the parent. Creating with flags 0 under a CL_MEM_READ_ONLY
  // parent gives a read-only sub-buffer.
  cl_mem_flags inherited = (flags & kAccessFlags ? flags : flags | (parent->flags & kAccessFlags)) |
                           (parent->flags & kHostPtrFlags) |
                           (flags & kHostAccessFlags ? 0 : parent->flags & kHostAccessFlags);
  // The sub-buffer is a view: with origin 4096 its host address is the parent's plus 4096. Its
  // gpuobj stays 0, so destroying it frees no memory but drops the reference taken on the parent
  // below.
  Mem* m = new_mem(parent->context, pocl, CL_MEM_OBJECT_BUFFER, inherited, parent->host + region->origin, region->size);
  parent->h.refs++;
  m->parent = parent;
  m->origin = region->origin;
  m->host_ptr = parent->flags & CL_MEM_USE_HOST_PTR ? parent->host + region->origin : nullptr;
  set_error(errcode_ret, CL_SUCCESS);
  return reinterpret_cast<cl_mem>(m);
}

EXPORT cl_mem clCreateImage(cl_context ctx, cl_mem_flags flags, const cl_image_format* format,
                            const cl_image_desc* desc, void* host_ptr, cl_int* errcode_ret) {
  return create_image(ctx, flags, format, desc, host_ptr, errcode_ret);
}

EXPORT cl_mem clCreateImageWithProperties(cl_context ctx, const cl_mem_properties* props, cl_mem_flags flags,
                                          const cl_image_format* format, const cl_image_desc* desc, void* host_ptr,
                                          cl_int* errcode_ret) {
  if (props && props[0] != 0) return set_error(errcode_ret, CL_INVALID_PROPERTY), nullptr;
  return create_image(ctx, flags, format, desc, host_ptr, errcode_ret);
}

EXPORT cl_mem clCreateImage2D(cl_context ctx, cl_mem_flags flags, const cl_image_format* format, size_t width,
                              size_t height, size_t row_pitch, void* host_ptr, cl_int* errcode_ret) {
  // Translates the older call into an image description. Fields left at zero mean no buffer, no
  // mip levels and no slice pitch, so create_image treats it like a modern 2D request.
  cl_image_desc d = {};
  d.image_type = CL_MEM_OBJECT_IMAGE2D;
  d.image_width = width;
  d.image_height = height;
  d.image_row_pitch = row_pitch;
  return create_image(ctx, flags, format, &d, host_ptr, errcode_ret);
}

EXPORT cl_mem clCreateImage3D(cl_context ctx, cl_mem_flags flags, const cl_image_format* format, size_t width,
                              size_t height, size_t depth, size_t row_pitch, size_t slice_pitch, void* host_ptr,
                              cl_int* errcode_ret) {
  cl_image_desc d = {};
  d.image_type = CL_MEM_OBJECT_IMAGE3D;
  d.image_width = width;
  d.image_height = height;
  d.image_depth = depth;
  d.image_row_pitch = row_pitch;
  d.image_slice_pitch = slice_pitch;
  return create_image(ctx, flags, format, &d, host_ptr, errcode_ret);
}

EXPORT cl_int clGetSupportedImageFormats(cl_context ctx, cl_mem_flags flags, cl_mem_object_type type, cl_uint n,
                                         cl_image_format* formats, cl_uint* n_ret) {
  if (driver() == nullptr || ctx == nullptr) return CL_INVALID_CONTEXT;
  if (type == CL_MEM_OBJECT_IMAGE1D_BUFFER) type = CL_MEM_OBJECT_IMAGE1D;  // emulated over 1D images
  // The extension flag is removed because PoCL does not define it; the formats for wrapped memory
  // are the same as without it.
  return D()->clGetSupportedImageFormats(ctx, flags & ~CL_MEM_EXT_HOST_PTR_QCOM, type, n, formats, n_ret);
}

EXPORT cl_int clRetainMemObject(cl_mem mem) {
  Mem* m = as_mem(mem);
  if (m == nullptr) return CL_INVALID_MEM_OBJECT;
  m->h.refs++;
  return CL_SUCCESS;
}

EXPORT cl_int clReleaseMemObject(cl_mem mem) {
  Mem* m = as_mem(mem);
  if (m == nullptr) return CL_INVALID_MEM_OBJECT;
  // The reference count alone decides. Images and sub-buffers count as references on their buffer,
  // so a buffer the program has let go of stays until they are gone too, although its handle can
  // still be looked up meanwhile.
  if (--m->h.refs == 0) destroy_mem(m);
  return CL_SUCCESS;
}

EXPORT cl_int clGetMemObjectInfo(cl_mem mem, cl_mem_info param, size_t size, void* value, size_t* size_ret) {
  Mem* m = as_mem(mem);
  if (m == nullptr) return CL_INVALID_MEM_OBJECT;
  return mem_info(m, param, size, value, size_ret);
}

EXPORT cl_int clGetImageInfo(cl_mem image, cl_image_info param, size_t size, void* value, size_t* size_ret) {
  Mem* m = as_mem(image);
  if (m == nullptr || !is_image_type(m->type)) return CL_INVALID_MEM_OBJECT;
  return image_info(m, param, size, value, size_ret);
}

EXPORT cl_int clSetMemObjectDestructorCallback(cl_mem mem, void(CL_CALLBACK* notify)(cl_mem, void*), void* user_data) {
  Mem* m = as_mem(mem);
  if (m == nullptr) return CL_INVALID_MEM_OBJECT;
  if (notify == nullptr) return CL_INVALID_VALUE;
  // The driver's mutex protects the list against two registrations at once. It is created on first
  // use, so objects without callbacks carry just a null pointer.
  std::lock_guard<std::mutex> lk(driver()->mu);
  if (m->callbacks == nullptr) m->callbacks = new std::vector<std::pair<void(CL_CALLBACK*)(cl_mem, void*), void*>>;
  m->callbacks->emplace_back(notify, user_data);
  return CL_SUCCESS;
}

// ---- Samplers -----------------------------------------------------------------------------------

EXPORT cl_sampler clCreateSampler(cl_context ctx, cl_bool normalized, cl_addressing_mode addressing,
                                  cl_filter_mode filter, cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  return D()->clCreateSampler(ctx, normalized, addressing, filter, errcode_ret);
}
EXPORT cl_sampler clCreateSamplerWithProperties(cl_context ctx, const cl_sampler_properties* props,
                                                cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  return D()->clCreateSamplerWithProperties(ctx, props, errcode_ret);
}
EXPORT cl_int clRetainSampler(cl_sampler s) {
  return driver() && s ? D()->clRetainSampler(s) : CL_INVALID_SAMPLER;
}
EXPORT cl_int clReleaseSampler(cl_sampler s) {
  return driver() && s ? D()->clReleaseSampler(s) : CL_INVALID_SAMPLER;
}
EXPORT cl_int clGetSamplerInfo(cl_sampler s, cl_sampler_info param, size_t size, void* value, size_t* size_ret) {
  return driver() && s ? D()->clGetSamplerInfo(s, param, size, value, size_ret) : CL_INVALID_SAMPLER;
}

// ---- Programs -----------------------------------------------------------------------------------

namespace {
// Every build keeps the kernels' argument information (their names answer only then).
std::string with_arg_info(const char* options) {
  // "-DN=4" becomes "-DN=4 -cl-kernel-arg-info", and a null pointer gives the option alone.
  // classify relies on the result: without it kernels launch with kinds guessed from the values.
  // The option is not added twice if the program already gave it.
  std::string o = options ? options : "";
  if (o.find("-cl-kernel-arg-info") == std::string::npos)
    o += o.empty() ? "-cl-kernel-arg-info" : " -cl-kernel-arg-info";
  return o;
}
}  // namespace

EXPORT cl_program clCreateProgramWithSource(cl_context ctx, cl_uint count, const char** strings, const size_t* lengths,
                                            cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  return D()->clCreateProgramWithSource(ctx, count, strings, lengths, errcode_ret);
}
EXPORT cl_program clCreateProgramWithBinary(cl_context ctx, cl_uint n, const cl_device_id* devices,
                                            const size_t* lengths, const unsigned char** binaries, cl_int* status,
                                            cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  return D()->clCreateProgramWithBinary(ctx, n, devices, lengths, binaries, status, errcode_ret);
}
EXPORT cl_program clCreateProgramWithIL(cl_context ctx, const void* il, size_t length, cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  return D()->clCreateProgramWithIL(ctx, il, length, errcode_ret);
}
EXPORT cl_program clCreateProgramWithBuiltInKernels(cl_context ctx, cl_uint n, const cl_device_id* devices,
                                                    const char* names, cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  return D()->clCreateProgramWithBuiltInKernels(ctx, n, devices, names, errcode_ret);
}
EXPORT cl_int clRetainProgram(cl_program p) {
  return driver() && p ? D()->clRetainProgram(p) : CL_INVALID_PROGRAM;
}
EXPORT cl_int clReleaseProgram(cl_program p) {
  return driver() && p ? D()->clReleaseProgram(p) : CL_INVALID_PROGRAM;
}
EXPORT cl_int clBuildProgram(cl_program p, cl_uint n, const cl_device_id* devices, const char* options,
                             void(CL_CALLBACK* notify)(cl_program, void*), void* user_data) {
  if (driver() == nullptr || p == nullptr) return CL_INVALID_PROGRAM;
  // The string is a temporary that lives until the end of this statement, so the pointer is valid
  // for the duration of PoCL's call and no longer.
  return D()->clBuildProgram(p, n, devices, with_arg_info(options).c_str(), notify, user_data);
}
EXPORT cl_int clCompileProgram(cl_program p, cl_uint n, const cl_device_id* devices, const char* options,
                               cl_uint n_headers, const cl_program* headers, const char** names,
                               void(CL_CALLBACK* notify)(cl_program, void*), void* user_data) {
  if (driver() == nullptr || p == nullptr) return CL_INVALID_PROGRAM;
  return D()->clCompileProgram(p, n, devices, with_arg_info(options).c_str(), n_headers, headers, names, notify,
                               user_data);
}
EXPORT cl_program clLinkProgram(cl_context ctx, cl_uint n, const cl_device_id* devices, const char* options,
                                cl_uint n_programs, const cl_program* programs,
                                void(CL_CALLBACK* notify)(cl_program, void*), void* user_data, cl_int* errcode_ret) {
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  // The options pass unchanged, unlike in the build and compile calls, because the argument
  // information was already requested when the linked programs were compiled.
  return D()->clLinkProgram(ctx, n, devices, options, n_programs, programs, notify, user_data, errcode_ret);
}
EXPORT cl_int clUnloadPlatformCompiler(cl_platform_id platform) {
  return platform == our_platform() ? CL_SUCCESS : CL_INVALID_PLATFORM;
}
EXPORT cl_int clUnloadCompiler() {
  return CL_SUCCESS;
}
EXPORT cl_int clGetProgramInfo(cl_program p, cl_program_info param, size_t size, void* value, size_t* size_ret) {
  return driver() && p ? D()->clGetProgramInfo(p, param, size, value, size_ret) : CL_INVALID_PROGRAM;
}
EXPORT cl_int clGetProgramBuildInfo(cl_program p, cl_device_id device, cl_program_build_info param, size_t size,
                                    void* value, size_t* size_ret) {
  if (driver() == nullptr || p == nullptr) return CL_INVALID_PROGRAM;
  if (!known_device(device)) return CL_INVALID_DEVICE;
  return D()->clGetProgramBuildInfo(p, device, param, size, value, size_ret);
}

// ---- Kernels ------------------------------------------------------------------------------------

EXPORT cl_kernel clCreateKernel(cl_program p, const char* name, cl_int* errcode_ret) {
  // Programs are PoCL's objects, so the handle goes through with just a null check. The kernel
  // that comes back is wrapped, and it is the wrapper's handle that the program receives.
  if (driver() == nullptr || p == nullptr) return set_error(errcode_ret, CL_INVALID_PROGRAM), nullptr;
  cl_int err = CL_SUCCESS;
  cl_kernel pocl = D()->clCreateKernel(p, name, &err);
  if (err != CL_SUCCESS) return set_error(errcode_ret, err), nullptr;
  return wrap_kernel(pocl, errcode_ret);
}

EXPORT cl_int clCreateKernelsInProgram(cl_program p, cl_uint n, cl_kernel* kernels, cl_uint* n_ret) {
  if (driver() == nullptr || p == nullptr) return CL_INVALID_PROGRAM;
  cl_uint count = 0;
  cl_int err = D()->clCreateKernelsInProgram(p, 0, nullptr, &count);
  if (err != CL_SUCCESS) return err;
  // The count is stored before the capacity is checked, so a caller whose array is too small still
  // learns how large it has to be. With a null array the call ends after the count.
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
  // The clone gets its own registration with the device, so it has its own id and lives
  // independently of the source.
  cl_kernel clone = wrap_kernel(pocl, errcode_ret);
  if (Kernel* c = as_kernel(clone)) {
    std::lock_guard<std::mutex> lk(k->mu);
    // PoCL's clone already carries the argument values, and the driver's copies have to match or
    // the clone could not be launched without setting them again. The source is locked against a
    // concurrent clSetKernelArg. Memory objects are copied as plain pointers, without a reference,
    // just as when they are set.
    c->args = k->args;
  }
  return clone;
}

EXPORT cl_int clRetainKernel(cl_kernel kernel) {
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  k->h.refs++;
  return CL_SUCCESS;
}

EXPORT cl_int clReleaseKernel(cl_kernel kernel) {
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  // Destruction submits pending packets that name the kernel, so a program may release a kernel
  // right after enqueuing it.
  if (--k->h.refs == 0) destroy_kernel(k);
  return CL_SUCCESS;
}

EXPORT cl_int clSetKernelArg(cl_kernel kernel, cl_uint index, size_t size, const void* value) {
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  return set_kernel_arg(k, index, size, value);
}

EXPORT cl_int clSetKernelArgSVMPointer(cl_kernel kernel, cl_uint, const void*) {
  // Shared virtual memory is not offered, in line with the capability of 0 reported by
  // clGetDeviceInfo. A valid kernel gets CL_INVALID_OPERATION, and a bad handle is still told
  // apart.
  return as_kernel(kernel) ? CL_INVALID_OPERATION : CL_INVALID_KERNEL;
}
EXPORT cl_int clSetKernelExecInfo(cl_kernel kernel, cl_kernel_exec_info, size_t, const void*) {
  return as_kernel(kernel) ? CL_INVALID_OPERATION : CL_INVALID_KERNEL;
}

EXPORT cl_int clGetKernelInfo(cl_kernel kernel, cl_kernel_info param, size_t size, void* value, size_t* size_ret) {
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  // PoCL's count covers just the reference held by the wrapper, so the program's count has to come
  // from the driver.
  if (param == CL_KERNEL_REFERENCE_COUNT) return answer_value<cl_uint>(size, value, size_ret, k->h.refs.load());
  return D()->clGetKernelInfo(k->pocl, param, size, value, size_ret);
}

EXPORT cl_int clGetKernelArgInfo(cl_kernel kernel, cl_uint index, cl_kernel_arg_info param, size_t size, void* value,
                                 size_t* size_ret) {
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  return D()->clGetKernelArgInfo(k->pocl, index, param, size, value, size_ret);
}

EXPORT cl_int clGetKernelWorkGroupInfo(cl_kernel kernel, cl_device_id device, cl_kernel_work_group_info param,
                                       size_t size, void* value, size_t* size_ret) {
  Kernel* k = as_kernel(kernel);
  if (k == nullptr) return CL_INVALID_KERNEL;
  // Null is accepted because a single device leaves no doubt which one is meant; PoCL then sees
  // the null as well and applies its own rule.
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

// ---- Events -------------------------------------------------------------------------------------

EXPORT cl_int clWaitForEvents(cl_uint n, const cl_event* events) {
  if (driver() == nullptr) return CL_INVALID_EVENT;
  if (n == 0 || events == nullptr) return CL_INVALID_VALUE;
  return D()->clWaitForEvents(n, events);
}

EXPORT cl_int clGetEventInfo(cl_event event, cl_event_info param, size_t size, void* value, size_t* size_ret) {
  if (driver() == nullptr || event == nullptr) return CL_INVALID_EVENT;
  // Only the queue needs translation. Events are PoCL's, and so are their context, type, status
  // and reference count.
  if (param != CL_EVENT_COMMAND_QUEUE) return D()->clGetEventInfo(event, param, size, value, size_ret);
  cl_command_queue pocl = nullptr;
  cl_int err = D()->clGetEventInfo(event, param, sizeof(pocl), &pocl, nullptr);
  if (err != CL_SUCCESS) return err;
  cl_command_queue ours = nullptr;
  {
    std::lock_guard<std::mutex> lk(driver()->mu);
    // Searches for the driver's queue that wraps the one PoCL named. The answer stays null when
    // there is none, as for a user event or a queue that has been released since.
    for (Queue* q : driver()->queues) {
      if (q->pocl == pocl) ours = reinterpret_cast<cl_command_queue>(q);
    }
  }
  return answer_value(size, value, size_ret, ours);
}

EXPORT cl_event clCreateUserEvent(cl_context ctx, cl_int* errcode_ret) {
  // Events are PoCL's objects, so user events need no wrapper. A launch that depends on one blocks
  // its caller in check_wait_list until another thread sets the status.
  if (driver() == nullptr || ctx == nullptr) return set_error(errcode_ret, CL_INVALID_CONTEXT), nullptr;
  return D()->clCreateUserEvent(ctx, errcode_ret);
}
EXPORT cl_int clSetUserEventStatus(cl_event event, cl_int status) {
  return driver() && event ? D()->clSetUserEventStatus(event, status) : CL_INVALID_EVENT;
}
EXPORT cl_int clRetainEvent(cl_event event) {
  return driver() && event ? D()->clRetainEvent(event) : CL_INVALID_EVENT;
}
EXPORT cl_int clReleaseEvent(cl_event event) {
  return driver() && event ? D()->clReleaseEvent(event) : CL_INVALID_EVENT;
}
EXPORT cl_int clSetEventCallback(cl_event event, cl_int type, void(CL_CALLBACK* notify)(cl_event, cl_int, void*),
                                 void* user_data) {
  return driver() && event ? D()->clSetEventCallback(event, type, notify, user_data) : CL_INVALID_EVENT;
}
EXPORT cl_int clGetEventProfilingInfo(cl_event event, cl_profiling_info param, size_t size, void* value,
                                      size_t* size_ret) {
  return driver() && event ? D()->clGetEventProfilingInfo(event, param, size, value, size_ret) : CL_INVALID_EVENT;
}

// ---- Enqueued commands --------------------------------------------------------------------------

EXPORT cl_int clEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint dim, const size_t* offset,
                                     const size_t* global, const size_t* local, cl_uint n_wait, const cl_event* wait,
                                     cl_event* event) {
  return enqueue_kernel(queue, kernel, dim, offset, global, local, n_wait, wait, event);
}

EXPORT cl_int clEnqueueTask(cl_command_queue queue, cl_kernel kernel, cl_uint n_wait, const cl_event* wait,
                            cl_event* event) {
  const size_t one = 1;
  // A task is a one-dimensional range with a single work-item in a single group, so it takes the
  // same path and the same checks as a normal launch.
  return enqueue_kernel(queue, kernel, 1, nullptr, &one, &one, n_wait, wait, event);
}

EXPORT cl_int clEnqueueNativeKernel(cl_command_queue queue, void(CL_CALLBACK*)(void*), void*, size_t, cl_uint,
                                    const cl_mem*, const void**, cl_uint, const cl_event*, cl_event*) {
  // Native kernels are not supported. The queue is still checked, so a wrong handle is reported as
  // such.
  return as_queue(queue) ? CL_INVALID_OPERATION : CL_INVALID_COMMAND_QUEUE;
}

EXPORT cl_int clEnqueueReadBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, size_t offset, size_t size,
                                  void* ptr, cl_uint n_wait, const cl_event* wait, cl_event* event) {
  // The lambda captures by reference, which is fine because transfer runs it before returning. It
  // receives PoCL's queue and memory object; the program's own handles must not be used inside it.
  return transfer(queue, buffer, true, false, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueReadBuffer(pq, pm, blocking, offset, size, ptr, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueWriteBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, size_t offset, size_t size,
                                   const void* ptr, cl_uint n_wait, const cl_event* wait, cl_event* event) {
  return transfer(queue, buffer, false, true, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueWriteBuffer(pq, pm, blocking, offset, size, ptr, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueReadBufferRect(cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                                      const size_t* buffer_origin, const size_t* host_origin, const size_t* region,
                                      size_t buffer_row_pitch, size_t buffer_slice_pitch, size_t host_row_pitch,
                                      size_t host_slice_pitch, void* ptr, cl_uint n_wait, const cl_event* wait,
                                      cl_event* event) {
  return transfer(queue, buffer, true, false, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueReadBufferRect(pq, pm, blocking, buffer_origin, host_origin, region, buffer_row_pitch,
                                        buffer_slice_pitch, host_row_pitch, host_slice_pitch, ptr, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueWriteBufferRect(cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                                       const size_t* buffer_origin, const size_t* host_origin, const size_t* region,
                                       size_t buffer_row_pitch, size_t buffer_slice_pitch, size_t host_row_pitch,
                                       size_t host_slice_pitch, const void* ptr, cl_uint n_wait, const cl_event* wait,
                                       cl_event* event) {
  return transfer(queue, buffer, false, true, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueWriteBufferRect(pq, pm, blocking, buffer_origin, host_origin, region, buffer_row_pitch,
                                         buffer_slice_pitch, host_row_pitch, host_slice_pitch, ptr, n_wait, wait,
                                         event);
  });
}

EXPORT cl_int clEnqueueFillBuffer(cl_command_queue queue, cl_mem buffer, const void* pattern, size_t pattern_size,
                                  size_t offset, size_t size, cl_uint n_wait, const cl_event* wait, cl_event* event) {
  // Neither direction is checked: the pattern is written by the device, so a buffer created with
  // CL_MEM_HOST_NO_ACCESS can still be filled.
  return transfer(queue, buffer, false, false, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueFillBuffer(pq, pm, pattern, pattern_size, offset, size, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueCopyBuffer(cl_command_queue queue, cl_mem src, cl_mem dst, size_t src_offset, size_t dst_offset,
                                  size_t size, cl_uint n_wait, const cl_event* wait, cl_event* event) {
  // Both handles are translated before the queue is drained, so a bad source or destination fails
  // without any launch being submitted on its account.
  return copy_between(queue, src, dst, [&](cl_command_queue pq, cl_mem ps, cl_mem pd) {
    return D()->clEnqueueCopyBuffer(pq, ps, pd, src_offset, dst_offset, size, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueCopyBufferRect(cl_command_queue queue, cl_mem src, cl_mem dst, const size_t* src_origin,
                                      const size_t* dst_origin, const size_t* region, size_t src_row_pitch,
                                      size_t src_slice_pitch, size_t dst_row_pitch, size_t dst_slice_pitch,
                                      cl_uint n_wait, const cl_event* wait, cl_event* event) {
  return copy_between(queue, src, dst, [&](cl_command_queue pq, cl_mem ps, cl_mem pd) {
    return D()->clEnqueueCopyBufferRect(pq, ps, pd, src_origin, dst_origin, region, src_row_pitch, src_slice_pitch,
                                        dst_row_pitch, dst_slice_pitch, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueReadImage(cl_command_queue queue, cl_mem image, cl_bool blocking, const size_t* origin,
                                 const size_t* region, size_t row_pitch, size_t slice_pitch, void* ptr, cl_uint n_wait,
                                 const cl_event* wait, cl_event* event) {
  return transfer(queue, image, true, false, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueReadImage(pq, pm, blocking, origin, region, row_pitch, slice_pitch, ptr, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueWriteImage(cl_command_queue queue, cl_mem image, cl_bool blocking, const size_t* origin,
                                  const size_t* region, size_t row_pitch, size_t slice_pitch, const void* ptr,
                                  cl_uint n_wait, const cl_event* wait, cl_event* event) {
  return transfer(queue, image, false, true, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueWriteImage(pq, pm, blocking, origin, region, row_pitch, slice_pitch, ptr, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueFillImage(cl_command_queue queue, cl_mem image, const void* color, const size_t* origin,
                                 const size_t* region, cl_uint n_wait, const cl_event* wait, cl_event* event) {
  return transfer(queue, image, false, false, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueFillImage(pq, pm, color, origin, region, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueCopyImage(cl_command_queue queue, cl_mem src, cl_mem dst, const size_t* src_origin,
                                 const size_t* dst_origin, const size_t* region, cl_uint n_wait, const cl_event* wait,
                                 cl_event* event) {
  return copy_between(queue, src, dst, [&](cl_command_queue pq, cl_mem ps, cl_mem pd) {
    return D()->clEnqueueCopyImage(pq, ps, pd, src_origin, dst_origin, region, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueCopyImageToBuffer(cl_command_queue queue, cl_mem src, cl_mem dst, const size_t* src_origin,
                                         const size_t* region, size_t dst_offset, cl_uint n_wait, const cl_event* wait,
                                         cl_event* event) {
  return copy_between(queue, src, dst, [&](cl_command_queue pq, cl_mem ps, cl_mem pd) {
    return D()->clEnqueueCopyImageToBuffer(pq, ps, pd, src_origin, region, dst_offset, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueCopyBufferToImage(cl_command_queue queue, cl_mem src, cl_mem dst, size_t src_offset,
                                         const size_t* dst_origin, const size_t* region, cl_uint n_wait,
                                         const cl_event* wait, cl_event* event) {
  return copy_between(queue, src, dst, [&](cl_command_queue pq, cl_mem ps, cl_mem pd) {
    return D()->clEnqueueCopyBufferToImage(pq, ps, pd, src_offset, dst_origin, region, n_wait, wait, event);
  });
}

namespace {
cl_int map_access(Mem* m, cl_map_flags flags) {
  // A mapping without a write flag counts as a read, which covers flags of 0. CL_MAP_WRITE alone
  // needs only write access, while CL_MAP_READ with CL_MAP_WRITE needs both and is refused on a
  // buffer created with CL_MEM_HOST_READ_ONLY.
  bool write = flags & (CL_MAP_WRITE | CL_MAP_WRITE_INVALIDATE_REGION);
  bool read = (flags & CL_MAP_READ) || !write;
  return host_access(m, read, write);
}
}  // namespace

EXPORT void* clEnqueueMapBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, cl_map_flags flags,
                                size_t offset, size_t size, cl_uint n_wait, const cl_event* wait, cl_event* event,
                                cl_int* errcode_ret) {
  Mem* m = as_mem(buffer);
  if (m == nullptr) return set_error(errcode_ret, CL_INVALID_MEM_OBJECT), nullptr;
  if (cl_int err = map_access(m, flags)) return set_error(errcode_ret, err), nullptr;
  void* p = nullptr;
  // PoCL returns the pointer and the error separately, while forwarded carries just the error, so
  // the pointer leaves through the captured p. As PoCL's object lies over the driver's memory, the
  // mapping refers to the bytes the GPU uses.
  cl_int err = forwarded(queue, [&](cl_command_queue pq) {
    cl_int e = CL_SUCCESS;
    p = D()->clEnqueueMapBuffer(pq, m->pocl, blocking, flags, offset, size, n_wait, wait, event, &e);
    return e;
  });
  set_error(errcode_ret, err);
  return err == CL_SUCCESS ? p : nullptr;
}

EXPORT void* clEnqueueMapImage(cl_command_queue queue, cl_mem image, cl_bool blocking, cl_map_flags flags,
                               const size_t* origin, const size_t* region, size_t* row_pitch, size_t* slice_pitch,
                               cl_uint n_wait, const cl_event* wait, cl_event* event, cl_int* errcode_ret) {
  Mem* m = as_mem(image);
  if (m == nullptr) return set_error(errcode_ret, CL_INVALID_MEM_OBJECT), nullptr;
  if (cl_int err = map_access(m, flags)) return set_error(errcode_ret, err), nullptr;
  void* p = nullptr;
  // Works like the buffer mapping. The pitches are written by PoCL and describe its view of the
  // image, which has the layout chosen at creation.
  cl_int err = forwarded(queue, [&](cl_command_queue pq) {
    cl_int e = CL_SUCCESS;
    p = D()->clEnqueueMapImage(pq, m->pocl, blocking, flags, origin, region, row_pitch, slice_pitch, n_wait, wait,
                               event, &e);
    return e;
  });
  set_error(errcode_ret, err);
  return err == CL_SUCCESS ? p : nullptr;
}

EXPORT cl_int clEnqueueUnmapMemObject(cl_command_queue queue, cl_mem mem, void* mapped, cl_uint n_wait,
                                      const cl_event* wait, cl_event* event) {
  // No access check here, because it was made when the region was mapped. Draining first does no
  // harm to the mapping, and the unmap is then ordered ahead of later launches through pocl_dirty.
  return transfer(queue, mem, false, false, [&](cl_command_queue pq, cl_mem pm) {
    return D()->clEnqueueUnmapMemObject(pq, pm, mapped, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueMigrateMemObjects(cl_command_queue queue, cl_uint n, const cl_mem* mems,
                                         cl_mem_migration_flags flags, cl_uint n_wait, const cl_event* wait,
                                         cl_event* event) {
  std::vector<cl_mem> pocl;
  if (n == 0) return CL_INVALID_VALUE;
  // The whole list is translated before anything is forwarded, so one bad handle fails the call
  // and no object is migrated.
  if (!pocl_mems(n, mems, &pocl)) return CL_INVALID_MEM_OBJECT;
  return forwarded(queue, [&](cl_command_queue pq) {
    return D()->clEnqueueMigrateMemObjects(pq, n, pocl.data(), flags, n_wait, wait, event);
  });
}

EXPORT cl_int clEnqueueMarkerWithWaitList(cl_command_queue queue, cl_uint n_wait, const cl_event* wait,
                                          cl_event* event) {
  // Launches are not in PoCL's queue, so PoCL's marker alone would not wait for them. The drain in
  // forwarded does, which lets the marker's event complete only after the launches enqueued before
  // it.
  return forwarded(queue,
                   [&](cl_command_queue pq) { return D()->clEnqueueMarkerWithWaitList(pq, n_wait, wait, event); });
}

EXPORT cl_int clEnqueueBarrierWithWaitList(cl_command_queue queue, cl_uint n_wait, const cl_event* wait,
                                           cl_event* event) {
  // Later launches respect the barrier through pocl_dirty: the next submit finishes PoCL's queue,
  // including the barrier and the events it waits for, before the packets go out.
  return forwarded(queue,
                   [&](cl_command_queue pq) { return D()->clEnqueueBarrierWithWaitList(pq, n_wait, wait, event); });
}

EXPORT cl_int clEnqueueMarker(cl_command_queue queue, cl_event* event) {
  // The older call exists to deliver an event, so a missing pointer is an error here, unlike in
  // the newer call.
  if (event == nullptr) return CL_INVALID_VALUE;
  return clEnqueueMarkerWithWaitList(queue, 0, nullptr, event);
}

EXPORT cl_int clEnqueueBarrier(cl_command_queue queue) {
  return clEnqueueBarrierWithWaitList(queue, 0, nullptr, nullptr);
}

EXPORT cl_int clEnqueueWaitForEvents(cl_command_queue queue, cl_uint n, const cl_event* events) {
  if (n == 0 || events == nullptr) return CL_INVALID_VALUE;
  // Expressed as a barrier with a wait list: later commands on the queue hold back until the
  // events complete, and the calling thread is not blocked by this call itself.
  return clEnqueueBarrierWithWaitList(queue, n, events, nullptr);
}

// ---- Extensions and what the stand-in does not offer -------------------------------------------

EXPORT void* clGetExtensionFunctionAddress(const char*) {
  return nullptr;
}
EXPORT void* clGetExtensionFunctionAddressForPlatform(cl_platform_id, const char*) {
  return nullptr;
}

EXPORT void* clSVMAlloc(cl_context, cl_svm_mem_flags, size_t, cl_uint) {
  // A null result is how OpenCL reports a failed allocation here. It fits the SVM capability of 0
  // on the device, and as no such memory is handed out, clSVMFree has nothing to do.
  return nullptr;
}
EXPORT void clSVMFree(cl_context, void*) {}

EXPORT cl_mem clCreatePipe(cl_context, cl_mem_flags, cl_uint, cl_uint, const cl_pipe_properties*, cl_int* errcode_ret) {
  return set_error(errcode_ret, CL_INVALID_OPERATION), nullptr;
}
EXPORT cl_int clGetPipeInfo(cl_mem, cl_pipe_info, size_t, void*, size_t*) {
  // clCreatePipe refuses each request, so no handle can be a pipe and the answer needs no lookup.
  return CL_INVALID_MEM_OBJECT;
}

EXPORT cl_int clGetDeviceAndHostTimer(cl_device_id device, cl_ulong* device_ts, cl_ulong* host_ts) {
  if (!known_device(device)) return CL_INVALID_DEVICE;
  return D()->clGetDeviceAndHostTimer(device, device_ts, host_ts);
}
EXPORT cl_int clGetHostTimer(cl_device_id device, cl_ulong* host_ts) {
  if (!known_device(device)) return CL_INVALID_DEVICE;
  return D()->clGetHostTimer(device, host_ts);
}
