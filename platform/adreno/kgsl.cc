// Emulated "/dev/kgsl-3d0": GPU objects, contexts, submissions and their timestamps, with
// PoCL as the GPU that runs the command buffers' packets (kgsl_emu.h, doc/kgsl.md).
//
// Each open is one client with one memfd: object id N lives at byte N * 4096 of it, so an mmap
// of the device descriptor at that offset maps the object, and the mapping's CPU address is the
// object's GPU address. The device knows its mappings (devemu tracks them): a command buffer or
// object outside them is an EFAULT, as an MMU fault would be. Submissions are parsed and checked
// when they are made (a damaged packet is an EINVAL, never read past) and run in order by the
// client's worker thread, which retires their timestamps.

#include <CL/cl_icd.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devemu.h"
#include "gpu_process.h"
#include "kernel_args.h"
#include "kgsl_emu.h"

namespace {

constexpr char kDevicePath[] = "/dev/kgsl-3d0";
constexpr uint64_t kPage = 4096;
constexpr uint64_t kMaxObjectSize = uint64_t{1} << 32;
// Object ids are page numbers of the memfd, and an object is mapped at file offset id * 4096.
// Callers compute that offset in 32 bits (the recorder does, as the real driver's small ids
// allow), so ids and the objects' pages stay below 2^20: a client holds at most 4 GiB of live
// objects, and freed pages are used again, joined with free neighbours.
constexpr uint32_t kMaxIds = 1u << 20;
constexpr uint32_t kMaxListEntries = 4096;
constexpr uint64_t kMaxCommandBuffer = uint64_t{16} << 20;
// How long one submission may run on the GPU before the watchdog ends it (KGSL_WATCHDOG_MS).
// Generous: a kernel's first launch includes PoCL's compilation of it.
constexpr int kDefaultWatchdogMs = 60000;

// Lets a handler report an error in one return statement, in the libc manner of -1 plus errno.
int fail(int err) {
  errno = err;
  return -1;
}

// The first member of every PoCL object: its ICD dispatch table.
const cl_icd_dispatch* dispatch(const void* object) {
  return *static_cast<const cl_icd_dispatch* const*>(object);
}

// Ids of registrations that are gone, for the GPU process to forget (their last holder may be
// any thread, the lock of the client held or not).
struct Graveyard {
  std::mutex mu;
  std::vector<uint32_t> ids;
  void bury(uint32_t id) {
    std::lock_guard<std::mutex> lk(mu);
    ids.push_back(id);
  }
};

constexpr uint32_t kObjectImport = 3;  // a registration of imported memory

// A kernel as the device runs it: the GPU process builds it from the program's source and
// options; a kernel of the driver's program checks the arguments of a submission before it is
// accepted.
struct Kernel {
  uint32_t id = 0;
  std::shared_ptr<Graveyard> graveyard;
  cl_kernel probe = nullptr;
  std::string name, source, options;
  cl_uint num_args = 0;
  size_t max_work_group = 0;
  size_t max_item[3] = {0, 0, 0};
  cl_ulong local_mem = 0;      // bytes of local memory left for the arguments
  std::vector<ArgDecl> decls;  // what each argument takes
  ~Kernel() {
    if (probe) dispatch(probe)->clReleaseKernel(probe);
    if (graveyard) graveyard->bury(id);
  }
};

// A memory object, sampler or import that packets name, with what the GPU process needs to see
// it: for memory, where it lies in GPU memory (the memfd, or an imported descriptor).
struct Object {
  uint32_t id = 0;
  std::shared_ptr<Graveyard> graveyard;
  void* handle = nullptr;
  uint32_t kind = 0;
  cl_mem_object_type mem_type = 0;  // KGSL_EMU_OBJECT_MEM: PoCL's type of it
  std::shared_ptr<Object> import;   // memory in imported memory: the import (its fd)
  uint64_t file_offset = 0, map_length = 0, inner = 0, size = 0;
  cl_image_format format = {0, 0};
  uint64_t width = 0, height = 0, row_pitch = 0;
  uint32_t normalized = 0, addressing = 0, filter = 0;  // a sampler's
  int fd = -1;                                          // an import's
  uint64_t hostptr = 0;                                 // an import's range
  ~Object() {
    if (kind == KGSL_EMU_OBJECT_MEM) dispatch(handle)->clReleaseMemObject(static_cast<cl_mem>(handle));
    if (kind == KGSL_EMU_OBJECT_SAMPLER) dispatch(handle)->clReleaseSampler(static_cast<cl_sampler>(handle));
    if (fd >= 0) close(fd);
    if (graveyard && kind != kObjectImport) graveyard->bury(id);
  }
};

// One argument, detached from the command buffer: values are copied and objects are held by
// reference, so the caller may reuse the buffer or destroy the registration before the launch
// runs.
struct Arg {
  uint32_t kind;
  uint32_t size;
  std::vector<uint8_t> value;      // VALUE
  std::shared_ptr<Object> object;  // OBJECT (null: a null memory object)
};

// One command of a submission: a kernel launch, a copy or a fill.
struct Launch {
  uint32_t op = KGSL_EMU_OP_RUN_KERNEL;
  std::shared_ptr<Kernel> kernel;
  cl_uint work_dim;
  size_t offset[3], global[3], local[3];
  bool has_local;
  std::vector<Arg> args;
  // KGSL_EMU_OP_COPY and _FILL (a fill's object is `dst`, its origin `dst_origin`).
  std::shared_ptr<Object> src, dst;
  uint64_t src_origin[3], dst_origin[3], region[3];
  std::vector<uint8_t> pattern;
};

struct Context {
  uint32_t id;
  uint32_t flags;
  uint32_t issued = 0;   // last timestamp handed out
  uint32_t retired = 0;  // last timestamp the worker finished
  uint32_t constraint_type = KGSL_CONSTRAINT_NONE;
  uint32_t pwrlevel = 0;
  uint32_t faults = 0;
  bool faulted = false;    // its work faulted the GPU: everything of it fails from then on
  bool destroyed = false;  // for the waiters of a destroyed context
};

// The launches of all command buffers of one submit call; they retire together under one
// timestamp.
struct Submission {
  std::shared_ptr<Context> context;
  uint32_t timestamp;
  std::vector<Launch> launches;
};

struct GpuObject {
  uint64_t size;  // bytes mappable (the request rounded up to pages)
  uint64_t flags;
  bool freed = false;  // freed while still mapped: the pages stay until the last unmap
};

// Timestamps wrap: a is at or past b when the distance from b is less than half the range.
bool timestamp_reached(uint32_t a, uint32_t b) {
  // The unsigned difference is read as signed: 2 against 0xFFFFFFFF gives 3, so it is reached,
  // while 1 against 2 gives -1 and is not.
  return static_cast<int32_t>(a - b) >= 0;
}

class KgslClient : public devemu::Client {
 public:
  explicit KgslClient(int memfd);
  ~KgslClient() override;
  int ioctl(unsigned long request, void* arg) override;
  void* mmap(void* addr, size_t len, int prot, int flags, off_t offset) override;
  void unmapped() override;

 private:
  int alloc(void* arg);
  int free_object(void* arg);
  int create_context(void* arg);
  int destroy_context(void* arg);
  int submit(void* arg);
  int wait(void* arg);
  int sync(void* arg);
  int set_property(void* arg);
  int create_kernel(void* arg);
  int create_object(void* arg);
  int describe_memory(Object* object);
  int import(void* arg);
  int destroy_registration(void* arg, bool kernel);
  int context_info(void* arg);

  int parse_command_buffer(const uint8_t* data, size_t size, std::vector<Launch>* launches);
  int parse_launch(const uint8_t* p, size_t length, Launch* launch);
  int parse_copy(const uint8_t* p, size_t length, Launch* copy);
  int parse_fill(const uint8_t* p, size_t length, Launch* fill);
  std::shared_ptr<Object> memory_object(uint32_t id);
  void release_region(uint32_t id, uint64_t size);
  void reclaim_unmapped();
  void run();

  // The GPU process, used by the worker thread only.
  bool gpu_start();
  void gpu_stop();
  bool gpu_call(uint32_t type, const std::string& body, int fd, int timeout_ms, int32_t* status);
  bool gpu_know(const Kernel& k);
  bool gpu_know(const Object& o);
  // Runs one submission's launches: false when the GPU process faulted or the watchdog fired.
  bool gpu_run(const std::vector<Launch>& launches, uint32_t* refused);

  std::mutex mu_;
  std::condition_variable retired_cv_;
  std::condition_variable work_cv_;
  int memfd_;
  uint32_t next_page_ = 1;                   // id 0 is never an object
  std::map<uint32_t, uint32_t> free_pages_;  // first page -> page count of free regions
  std::map<uint32_t, GpuObject> objects_;
  std::map<uint32_t, std::shared_ptr<Context>> contexts_;
  uint32_t next_context_ = 1;
  std::map<uint32_t, std::shared_ptr<Kernel>> kernels_;
  std::map<uint32_t, std::shared_ptr<Object>> registered_;
  uint32_t next_registration_ = 1;  // kernels and objects share one id space
  std::deque<Submission> queue_;
  bool stopping_ = false;
  std::thread worker_;
  const pid_t owner_;  // the process that opened the device: the device lives in its memory
  const int watchdog_ms_;
  std::shared_ptr<Graveyard> graveyard_ = std::make_shared<Graveyard>();
  pid_t gpu_pid_ = -1;
  int gpu_sock_ = -1;
  std::set<uint32_t> gpu_known_;  // registrations the GPU process has
};

int watchdog_ms() {
  const char* v = getenv("KGSL_WATCHDOG_MS");
  char* end = nullptr;
  long ms = v ? strtol(v, &end, 10) : 0;
  return v && end != v && *end == '\0' && ms > 0 && ms <= 3600000 ? static_cast<int>(ms) : kDefaultWatchdogMs;
}

KgslClient::KgslClient(int memfd) : memfd_(memfd), owner_(getpid()), watchdog_ms_(watchdog_ms()) {}

KgslClient::~KgslClient() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  kernels_.clear();
  registered_.clear();
  if (getpid() == owner_) gpu_stop();
  close(memfd_);
}

int KgslClient::ioctl(unsigned long request, void* arg) {
  // A forked child holds a copy of the device, without its worker or its GPU process: what it
  // submitted would never run. The device serves the process that opened it.
  if (getpid() != owner_) return fail(EBADF);
  switch (request) {
    case IOCTL_KGSL_GPUOBJ_ALLOC:
      return alloc(arg);
    case IOCTL_KGSL_GPUOBJ_FREE:
      return free_object(arg);
    case IOCTL_KGSL_DRAWCTXT_CREATE:
      return create_context(arg);
    case IOCTL_KGSL_DRAWCTXT_DESTROY:
      return destroy_context(arg);
    case IOCTL_KGSL_GPU_COMMAND:
      return submit(arg);
    case IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID:
      return wait(arg);
    case IOCTL_KGSL_GPUOBJ_SYNC:
      return sync(arg);
    case IOCTL_KGSL_SETPROPERTY:
      return set_property(arg);
    case IOCTL_KGSL_EMU_KERNEL_CREATE:
      return create_kernel(arg);
    case IOCTL_KGSL_EMU_OBJECT_CREATE:
      return create_object(arg);
    case IOCTL_KGSL_EMU_KERNEL_DESTROY:
      return destroy_registration(arg, true);
    case IOCTL_KGSL_EMU_OBJECT_DESTROY:
      return destroy_registration(arg, false);
    case IOCTL_KGSL_EMU_CONTEXT_INFO:
      return context_info(arg);
    case IOCTL_KGSL_EMU_IMPORT:
      return import(arg);
    default:
      return fail(ENOTTY);
  }
}

// ---- GPU objects ----------------------------------------------------------------------------

int KgslClient::alloc(void* arg) {
  kgsl_gpuobj_alloc a;
  if (!devemu::copy_from_user(&a, arg)) return fail(EFAULT);
  if (a.size == 0 || a.size > kMaxObjectSize) return fail(EINVAL);
  uint64_t size = (a.size + kPage - 1) / kPage * kPage;
  uint32_t pages = static_cast<uint32_t>(size / kPage);
  std::lock_guard<std::mutex> lk(mu_);
  uint32_t first = 0;
  for (auto it = free_pages_.begin(); it != free_pages_.end(); ++it) {
    if (it->second < pages) continue;
    first = it->first;
    if (it->second > pages) free_pages_[first + pages] = it->second - pages;
    free_pages_.erase(it);
    break;
  }
  if (first == 0) {
    if (pages > kMaxIds - next_page_) return fail(ENOMEM);
    first = next_page_;
    uint64_t end = (uint64_t{first} + pages) * kPage;
    if (ftruncate(memfd_, static_cast<off_t>(end)) != 0) return fail(ENOMEM);
    next_page_ += pages;
  }
  a.mmapsize = size;
  a.id = first;
  if (!devemu::copy_to_user(arg, a)) {
    release_region(first, size);
    return fail(EFAULT);
  }
  objects_[first] = {size, a.flags, false};
  return 0;
}

// Gives an object's pages back (zeroed) for later objects. Caller holds the lock.
void KgslClient::release_region(uint32_t id, uint64_t size) {
  fallocate(memfd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(id * kPage),
            static_cast<off_t>(size));
  uint32_t first = id;
  uint32_t pages = static_cast<uint32_t>(size / kPage);
  auto after = free_pages_.find(first + pages);
  if (after != free_pages_.end()) {
    pages += after->second;
    free_pages_.erase(after);
  }
  auto before = free_pages_.lower_bound(first);
  if (before != free_pages_.begin() && (--before)->first + before->second == first) {
    first = before->first;
    pages += before->second;
    free_pages_.erase(before);
  }
  // Free pages at the end of the id space go back to it, so that a later object of any size
  // can take them.
  if (first + pages == next_page_) {
    next_page_ = first;
  } else {
    free_pages_[first] = pages;
  }
}

int KgslClient::free_object(void* arg) {
  kgsl_gpuobj_free f;
  if (!devemu::copy_from_user(&f, arg)) return fail(EFAULT);
  std::lock_guard<std::mutex> lk(mu_);
  auto it = objects_.find(f.id);
  // A second free of the same id fails, also while the first one is still waiting for its unmap.
  if (it == objects_.end() || it->second.freed) return fail(EINVAL);
  // A mapped object only gets marked: reusing its pages now would let a new object share memory
  // with the old mapping. reclaim_unmapped finishes the job later.
  if (devemu::file_range_mapped(this, static_cast<off_t>(f.id * kPage), it->second.size)) {
    it->second.freed = true;
  } else {
    release_region(f.id, it->second.size);
    objects_.erase(it);
  }
  return 0;
}

void KgslClient::reclaim_unmapped() {
  // Walks all objects, not just one, because a single unmap may have covered several freed
  // objects.
  for (auto it = objects_.begin(); it != objects_.end();) {
    if (it->second.freed && !devemu::file_range_mapped(this, static_cast<off_t>(it->first * kPage), it->second.size)) {
      release_region(it->first, it->second.size);
      it = objects_.erase(it);
    } else {
      ++it;
    }
  }
}

void KgslClient::unmapped() {
  std::lock_guard<std::mutex> lk(mu_);
  reclaim_unmapped();
}

void* KgslClient::mmap(void* addr, size_t len, int prot, int flags, off_t offset) {
  if (getpid() != owner_) {
    errno = EBADF;
    return MAP_FAILED;
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (offset < 0 || offset % kPage != 0 || len == 0 || !(flags & MAP_SHARED)) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  auto it = objects_.find(static_cast<uint32_t>(offset / kPage));
  if (offset / kPage > kMaxIds || it == objects_.end() || it->second.freed || len > it->second.size) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(syscall(SYS_mmap, addr, len, prot, flags, memfd_, offset));
}

int KgslClient::sync(void* arg) {
  kgsl_gpuobj_sync s;
  if (!devemu::copy_from_user(&s, arg)) return fail(EFAULT);
  // The multiplication is done in 64 bits, and obj_len must cover the whole array before that many
  // entries are copied.
  if (s.count > kMaxListEntries || uint64_t{s.count} * sizeof(kgsl_gpuobj_sync_obj) > s.obj_len) {
    return fail(EINVAL);
  }
  std::vector<kgsl_gpuobj_sync_obj> objs(s.count);
  if (!devemu::copy_from_user(objs.data(), reinterpret_cast<const void*>(s.objs), s.count * sizeof(objs[0]))) {
    return fail(EFAULT);
  }
  std::lock_guard<std::mutex> lk(mu_);
  for (const kgsl_gpuobj_sync_obj& o : objs) {
    auto it = objects_.find(o.id);
    if (it == objects_.end() || it->second.freed) return fail(EINVAL);
    // At least one of CLEAN and INV, and no other bit.
    if (o.op == 0 || (o.op & ~KGSL_GPUMEM_CACHE_FLUSH) != 0) return fail(EINVAL);
    // Subtracting instead of adding offset and length avoids a 64-bit wrap that could make a huge
    // length look small.
    if (o.offset > it->second.size || o.length > it->second.size - o.offset) return fail(EINVAL);
  }
  // The host's caches are coherent with the "GPU"; what remains of cleaning is ordering.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return 0;
}

// ---- Contexts and timestamps ----------------------------------------------------------------

int KgslClient::create_context(void* arg) {
  kgsl_drawctxt_create c;
  if (!devemu::copy_from_user(&c, arg)) return fail(EFAULT);
  std::lock_guard<std::mutex> lk(mu_);
  auto ctx = std::make_shared<Context>();
  ctx->id = next_context_;
  ctx->flags = c.flags;
  c.drawctxt_id = ctx->id;
  if (!devemu::copy_to_user(arg, c)) return fail(EFAULT);
  // The id is consumed only once the caller has received it.
  contexts_[next_context_++] = ctx;
  return 0;
}

int KgslClient::destroy_context(void* arg) {
  kgsl_drawctxt_destroy d;
  if (!devemu::copy_from_user(&d, arg)) return fail(EFAULT);
  std::lock_guard<std::mutex> lk(mu_);
  auto it = contexts_.find(d.drawctxt_id);
  if (it == contexts_.end()) return fail(EINVAL);
  it->second->destroyed = true;  // its waiters return
  contexts_.erase(it);
  retired_cv_.notify_all();
  return 0;
}

int KgslClient::wait(void* arg) {
  kgsl_device_waittimestamp_ctxtid w;
  if (!devemu::copy_from_user(&w, arg)) return fail(EFAULT);
  std::unique_lock<std::mutex> lk(mu_);
  auto it = contexts_.find(w.context_id);
  if (it == contexts_.end()) return fail(EINVAL);
  std::shared_ptr<Context> ctx = it->second;
  auto done = [&] { return ctx->faulted || ctx->destroyed || timestamp_reached(ctx->retired, w.timestamp); };
  if (!retired_cv_.wait_for(lk, std::chrono::milliseconds(w.timeout), done)) return fail(ETIMEDOUT);
  if (ctx->faulted) return fail(EDEADLK);
  if (ctx->destroyed) return fail(EINVAL);
  return 0;
}

int KgslClient::set_property(void* arg) {
  kgsl_device_getproperty p;
  if (!devemu::copy_from_user(&p, arg)) return fail(EFAULT);
  if (p.type != KGSL_PROP_PWR_CONSTRAINT) return fail(EINVAL);
  kgsl_device_constraint c;
  if (p.sizebytes != sizeof(c)) return fail(EINVAL);
  if (!devemu::copy_from_user(&c, p.value)) return fail(EFAULT);
  // The level stored when the constraint is NONE, so lifting a constraint also resets the level.
  kgsl_device_constraint_pwrlevel level = {KGSL_CONSTRAINT_PWR_MIN};
  if (c.type == KGSL_CONSTRAINT_PWRLEVEL) {
    if (c.size != sizeof(level)) return fail(EINVAL);
    if (!devemu::copy_from_user(&level, c.data)) return fail(EFAULT);
    if (level.level > KGSL_CONSTRAINT_PWR_MAX) return fail(EINVAL);
  } else if (c.type != KGSL_CONSTRAINT_NONE) {
    return fail(EINVAL);
  }
  // Nothing is stored until both user records have been copied and checked, so a rejected call
  // leaves the old constraint in place.
  std::lock_guard<std::mutex> lk(mu_);
  auto it = contexts_.find(c.context_id);
  if (it == contexts_.end()) return fail(EINVAL);
  it->second->constraint_type = c.type;
  it->second->pwrlevel = level.level;
  return 0;
}

int KgslClient::context_info(void* arg) {
  kgsl_emu_context_info info;
  if (!devemu::copy_from_user(&info, arg)) return fail(EFAULT);
  std::lock_guard<std::mutex> lk(mu_);
  auto it = contexts_.find(info.context_id);
  if (it == contexts_.end()) return fail(EINVAL);
  const Context& c = *it->second;
  info = {c.id,
          c.flags,
          c.issued,
          c.retired,
          c.constraint_type,
          c.pwrlevel,
          c.faults,
          c.faulted ? KGSL_EMU_CONTEXT_FAULTED : 0u};
  return devemu::copy_to_user(arg, info) ? 0 : fail(EFAULT);
}

// ---- Registrations --------------------------------------------------------------------------

int KgslClient::create_kernel(void* arg) {
  kgsl_emu_kernel_create k;
  if (!devemu::copy_from_user(&k, arg)) return fail(EFAULT);
  if (k.kernel == 0) return fail(EINVAL);
  auto source = reinterpret_cast<cl_kernel>(k.kernel);
  const cl_icd_dispatch* d = dispatch(source);
  cl_program program = nullptr;
  cl_context context = nullptr;
  char name[256] = {};
  auto kernel = std::make_shared<Kernel>();
  if (d->clGetKernelInfo(source, CL_KERNEL_PROGRAM, sizeof(program), &program, nullptr) != CL_SUCCESS ||
      d->clGetKernelInfo(source, CL_KERNEL_CONTEXT, sizeof(context), &context, nullptr) != CL_SUCCESS ||
      d->clGetKernelInfo(source, CL_KERNEL_FUNCTION_NAME, sizeof(name) - 1, name, nullptr) != CL_SUCCESS ||
      d->clGetKernelInfo(source, CL_KERNEL_NUM_ARGS, sizeof(kernel->num_args), &kernel->num_args, nullptr) !=
          CL_SUCCESS) {
    return fail(EINVAL);
  }
  cl_int err = CL_SUCCESS;
  kernel->probe = d->clCreateKernel(program, name, &err);
  kernel->name = name;
  cl_device_id device = nullptr;
  if (err == CL_SUCCESS) err = d->clGetContextInfo(context, CL_CONTEXT_DEVICES, sizeof(device), &device, nullptr);
  // What the GPU process builds the kernel from: the program's source and the build options
  // the driver gave (PoCL's own account of them holds options only it takes).
  size_t n = 0;
  if (err == CL_SUCCESS) err = d->clGetProgramInfo(program, CL_PROGRAM_SOURCE, 0, nullptr, &n);
  kernel->source.assign(n, '\0');
  if (err == CL_SUCCESS && n > 0) err = d->clGetProgramInfo(program, CL_PROGRAM_SOURCE, n, &kernel->source[0], nullptr);
  kernel->source.resize(strlen(kernel->source.c_str()));
  if (err == CL_SUCCESS && kernel->source.empty()) err = CL_INVALID_PROGRAM;  // nothing to build it from
  if (k.options != 0) {
    // A text of the caller's: read up to its NUL, never past what can be read.
    char c = 1;
    for (size_t i = 0; c != '\0'; i++) {
      if (i > 4096 || !devemu::copy_from_user(&c, reinterpret_cast<const char*>(k.options) + i, 1)) {
        return fail(EINVAL);
      }
      if (c != '\0') kernel->options += c;
    }
  }
  if (err == CL_SUCCESS) {
    err = d->clGetKernelWorkGroupInfo(source, device, CL_KERNEL_WORK_GROUP_SIZE, sizeof(size_t),
                                      &kernel->max_work_group, nullptr);
  }
  if (err == CL_SUCCESS) {
    err =
        d->clGetDeviceInfo(device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof(kernel->max_item), kernel->max_item, nullptr);
  }
  cl_ulong device_local = 0, own_local = 0;
  if (err == CL_SUCCESS) {
    err = d->clGetDeviceInfo(device, CL_DEVICE_LOCAL_MEM_SIZE, sizeof(device_local), &device_local, nullptr);
  }
  if (err == CL_SUCCESS) {
    err = d->clGetKernelWorkGroupInfo(source, device, CL_KERNEL_LOCAL_MEM_SIZE, sizeof(own_local), &own_local, nullptr);
  }
  if (err != CL_SUCCESS || kernel->num_args > KGSL_EMU_MAX_ARGS) return fail(EINVAL);
  kernel->local_mem = device_local > own_local ? device_local - own_local : 0;
  for (cl_uint i = 0; i < kernel->num_args; i++) kernel->decls.push_back(declared_arg(d, source, i));
  std::lock_guard<std::mutex> lk(mu_);
  k.id = next_registration_;
  k.num_args = kernel->num_args;
  if (!devemu::copy_to_user(arg, k)) return fail(EFAULT);
  kernel->id = next_registration_;
  kernel->graveyard = graveyard_;
  kernels_[next_registration_++] = std::move(kernel);
  return 0;
}

int KgslClient::create_object(void* arg) {
  kgsl_emu_object_create o;
  if (!devemu::copy_from_user(&o, arg)) return fail(EFAULT);
  if (o.handle == 0 || (o.kind != KGSL_EMU_OBJECT_MEM && o.kind != KGSL_EMU_OBJECT_SAMPLER)) return fail(EINVAL);
  auto object = std::make_shared<Object>();
  void* h = reinterpret_cast<void*>(o.handle);
  cl_int err = o.kind == KGSL_EMU_OBJECT_MEM ? dispatch(h)->clRetainMemObject(static_cast<cl_mem>(h))
                                             : dispatch(h)->clRetainSampler(static_cast<cl_sampler>(h));
  if (err != CL_SUCCESS) return fail(EINVAL);
  object->handle = h;
  object->kind = o.kind;
  std::lock_guard<std::mutex> lk(mu_);
  if (o.kind == KGSL_EMU_OBJECT_MEM) {
    if (int r = describe_memory(object.get())) return r;
  } else {
    auto s = static_cast<cl_sampler>(h);
    cl_bool normalized = CL_FALSE;
    if (dispatch(h)->clGetSamplerInfo(s, CL_SAMPLER_NORMALIZED_COORDS, sizeof(normalized), &normalized, nullptr) !=
            CL_SUCCESS ||
        dispatch(h)->clGetSamplerInfo(s, CL_SAMPLER_ADDRESSING_MODE, sizeof(object->addressing), &object->addressing,
                                      nullptr) != CL_SUCCESS ||
        dispatch(h)->clGetSamplerInfo(s, CL_SAMPLER_FILTER_MODE, sizeof(object->filter), &object->filter, nullptr) !=
            CL_SUCCESS) {
      return fail(EINVAL);
    }
    object->normalized = normalized;
  }
  o.id = next_registration_;
  if (!devemu::copy_to_user(arg, o)) return fail(EFAULT);
  object->id = next_registration_;
  object->graveyard = graveyard_;
  registered_[next_registration_++] = std::move(object);
  return 0;
}

// Where a PoCL memory object lies in GPU memory, for the GPU process: in a mapping of this
// client (the memfd), or in imported memory. Memory the GPU cannot see (the program's own) is
// an EFAULT, as the MMU would fault on it. Caller holds the lock.
int KgslClient::describe_memory(Object* object) {
  auto m = static_cast<cl_mem>(object->handle);
  const cl_icd_dispatch* d = dispatch(m);
  void* host = nullptr;
  size_t size = 0;
  if (d->clGetMemObjectInfo(m, CL_MEM_TYPE, sizeof(object->mem_type), &object->mem_type, nullptr) != CL_SUCCESS ||
      d->clGetMemObjectInfo(m, CL_MEM_HOST_PTR, sizeof(host), &host, nullptr) != CL_SUCCESS ||
      d->clGetMemObjectInfo(m, CL_MEM_SIZE, sizeof(size), &size, nullptr) != CL_SUCCESS || host == nullptr ||
      size == 0) {
    return fail(EINVAL);
  }
  if (object->mem_type != CL_MEM_OBJECT_BUFFER) {
    size_t width = 0, height = 0, row_pitch = 0;
    if (d->clGetImageInfo(m, CL_IMAGE_FORMAT, sizeof(object->format), &object->format, nullptr) != CL_SUCCESS ||
        d->clGetImageInfo(m, CL_IMAGE_WIDTH, sizeof(width), &width, nullptr) != CL_SUCCESS ||
        d->clGetImageInfo(m, CL_IMAGE_HEIGHT, sizeof(height), &height, nullptr) != CL_SUCCESS ||
        d->clGetImageInfo(m, CL_IMAGE_ROW_PITCH, sizeof(row_pitch), &row_pitch, nullptr) != CL_SUCCESS) {
      return fail(EINVAL);
    }
    object->width = width, object->height = height, object->row_pitch = row_pitch;
  }
  const uint64_t addr = reinterpret_cast<uint64_t>(host);
  const uint64_t page_start = addr / kPage * kPage;
  object->inner = addr - page_start;
  object->size = size;
  object->map_length = (object->inner + size + kPage - 1) / kPage * kPage;
  off_t offset = 0;
  if (devemu::file_offset(this, reinterpret_cast<void*>(page_start), object->map_length, &offset)) {
    object->file_offset = static_cast<uint64_t>(offset);
    return 0;
  }
  for (const auto& r : registered_) {
    const Object& imp = *r.second;
    if (imp.kind != kObjectImport || page_start < imp.hostptr || addr + size > imp.hostptr + imp.size) continue;
    object->import = r.second;
    object->file_offset = page_start - imp.hostptr;
    return 0;
  }
  return fail(EFAULT);
}

int KgslClient::import(void* arg) {
  kgsl_emu_import im;
  if (!devemu::copy_from_user(&im, arg)) return fail(EFAULT);
  struct stat st;
  if (im.size == 0 || im.hostptr % kPage != 0 || fstat(im.fd, &st) != 0 ||
      static_cast<uint64_t>(st.st_size) < im.size) {
    return fail(EINVAL);
  }
  auto object = std::make_shared<Object>();
  object->kind = kObjectImport;
  object->hostptr = im.hostptr;
  object->size = im.size;
  object->fd = fcntl(im.fd, F_DUPFD_CLOEXEC, 0);
  if (object->fd < 0) return fail(EMFILE);
  std::lock_guard<std::mutex> lk(mu_);
  im.id = next_registration_;
  if (!devemu::copy_to_user(arg, im)) return fail(EFAULT);
  object->id = next_registration_;
  registered_[next_registration_++] = std::move(object);
  return 0;
}

// Kernels and objects draw from one id counter, so an id passed with the wrong kind is not found
// and yields EINVAL. Launches already queued keep their own references.
int KgslClient::destroy_registration(void* arg, bool kernel) {
  kgsl_emu_destroy d;
  if (!devemu::copy_from_user(&d, arg)) return fail(EFAULT);
  std::shared_ptr<void> dropped;  // released after the lock: PoCL may take a while
  std::lock_guard<std::mutex> lk(mu_);
  if (kernel) {
    auto it = kernels_.find(d.id);
    if (it == kernels_.end()) return fail(EINVAL);
    kernels_.erase(it);
  } else {
    auto it = registered_.find(d.id);
    if (it == registered_.end()) return fail(EINVAL);
    registered_.erase(it);
  }
  return 0;
}

// ---- Submissions ----------------------------------------------------------------------------

// Whether an argument record of `kind` may stand for an argument that takes `decl`.
bool record_fits(const ArgDecl& decl, uint32_t kind) {
  switch (decl.cls) {
    case ArgClass::kValue:
      return kind == KGSL_EMU_ARG_VALUE;
    case ArgClass::kBuffer:
    case ArgClass::kImage:
    case ArgClass::kSampler:
      return kind == KGSL_EMU_ARG_OBJECT;
    case ArgClass::kLocal:
      return kind == KGSL_EMU_ARG_LOCAL;
    default:
      return true;  // no argument information: the probe alone checks
  }
}

// Whether a registered object may be given to an argument that takes `decl`.
bool object_fits(const ArgDecl& decl, const Object& o) {
  if (o.kind == kObjectImport) return false;
  if (decl.cls == ArgClass::kSampler) return o.kind == KGSL_EMU_OBJECT_SAMPLER;
  if (decl.cls == ArgClass::kUnknown) return true;
  return o.kind == KGSL_EMU_OBJECT_MEM && mem_fits(decl, o.mem_type);
}

// Parses one RUN_KERNEL packet of `length` bytes (header included, bounds already checked) and
// checks its arguments on the kernel's probe. Caller holds the lock.
int KgslClient::parse_launch(const uint8_t* p, size_t length, Launch* launch) {
  kgsl_emu_run_kernel run;
  if (length < sizeof(run)) return fail(EINVAL);
  memcpy(&run, p, sizeof(run));
  auto k = kernels_.find(run.kernel);
  if (k == kernels_.end() || run.work_dim < 1 || run.work_dim > 3 || run.reserved != 0 ||
      run.num_args != k->second->num_args) {
    return fail(EINVAL);
  }
  const Kernel& kernel = *k->second;
  launch->kernel = k->second;
  launch->work_dim = run.work_dim;
  launch->has_local = false;
  uint64_t group = 1;
  for (int i = 0; i < 3; i++) {
    bool used = i < static_cast<int>(run.work_dim);
    uint64_t g = run.global_size[i], l = run.local_size[i], o = run.global_offset[i];
    if (!used && (g != 0 || l != 0 || o != 0)) return fail(EINVAL);
    if (used && (g == 0 || g > UINT32_MAX || o > UINT32_MAX)) return fail(EINVAL);
    if (used && l != 0 && (l > kernel.max_item[i] || g % l != 0)) return fail(EINVAL);
    launch->has_local |= l != 0;
    group *= used && l != 0 ? l : 1;
    launch->global[i] = g;
    launch->local[i] = l;
    launch->offset[i] = o;
  }
  if (launch->has_local) {
    for (cl_uint i = 0; i < run.work_dim; i++) {
      if (launch->local[i] == 0) return fail(EINVAL);
    }
  }
  if (group > kernel.max_work_group) return fail(EINVAL);

  size_t pos = sizeof(run);
  const cl_icd_dispatch* d = dispatch(kernel.probe);
  launch->args.resize(run.num_args);
  cl_ulong local_bytes = 0;
  for (cl_uint i = 0; i < run.num_args; i++) {
    kgsl_emu_arg a;
    if (length - pos < sizeof(a)) return fail(EINVAL);
    memcpy(&a, p + pos, sizeof(a));
    pos += sizeof(a);
    uint32_t limit = a.kind == KGSL_EMU_ARG_LOCAL ? KGSL_EMU_MAX_LOCAL_SIZE : KGSL_EMU_MAX_ARG_SIZE;
    if (a.size == 0 || a.size > limit) return fail(EINVAL);
    if (!record_fits(kernel.decls[i], a.kind)) return fail(EINVAL);
    if (a.kind == KGSL_EMU_ARG_LOCAL && (local_bytes += a.size) > kernel.local_mem) return fail(EINVAL);
    size_t payload = a.kind == KGSL_EMU_ARG_LOCAL ? 0 : (a.size + 7) / 8 * 8;
    if (length - pos < payload) return fail(EINVAL);
    Arg& arg = launch->args[i];
    arg.kind = a.kind;
    arg.size = a.size;
    cl_int err;
    if (a.kind == KGSL_EMU_ARG_VALUE) {
      arg.value.assign(p + pos, p + pos + a.size);
      err = d->clSetKernelArg(kernel.probe, i, a.size, arg.value.data());
    } else if (a.kind == KGSL_EMU_ARG_OBJECT) {
      uint32_t id;
      if (a.size != sizeof(id)) return fail(EINVAL);
      memcpy(&id, p + pos, sizeof(id));
      void* handle = nullptr;
      if (id != 0) {
        auto o = registered_.find(id);
        if (o == registered_.end() || !object_fits(kernel.decls[i], *o->second)) return fail(EINVAL);
        arg.object = o->second;
        handle = o->second->handle;
      } else if (kernel.decls[i].cls == ArgClass::kImage || kernel.decls[i].cls == ArgClass::kSampler) {
        return fail(EINVAL);  // only a buffer may be null
      }
      err = d->clSetKernelArg(kernel.probe, i, sizeof(handle), &handle);
    } else if (a.kind == KGSL_EMU_ARG_LOCAL) {
      err = d->clSetKernelArg(kernel.probe, i, a.size, nullptr);
    } else {
      return fail(EINVAL);
    }
    if (err != CL_SUCCESS) return fail(EINVAL);
    pos += payload;
  }
  return pos == length ? 0 : fail(EINVAL);
}

// A registered memory object of the GPU's (not an import, not a sampler), or null. Caller holds
// the lock.
std::shared_ptr<Object> KgslClient::memory_object(uint32_t id) {
  auto o = registered_.find(id);
  return o != registered_.end() && o->second->kind == KGSL_EMU_OBJECT_MEM ? o->second : nullptr;
}

namespace {

MemExtent extent(const Object& o) {
  MemExtent m;
  m.type = o.mem_type;
  m.size = o.size;
  m.width = o.width;
  m.height = o.height;
  m.format = o.format;
  return m;
}

}  // namespace

// Parses a COPY packet (bounds already checked). Caller holds the lock.
int KgslClient::parse_copy(const uint8_t* p, size_t length, Launch* copy) {
  kgsl_emu_copy c;
  if (length != sizeof(c)) return fail(EINVAL);
  memcpy(&c, p, sizeof(c));
  copy->src = memory_object(c.src);
  copy->dst = memory_object(c.dst);
  if (!copy->src || !copy->dst ||
      check_copy(extent(*copy->src), extent(*copy->dst), c.src_origin, c.dst_origin, c.region,
                 copy->src == copy->dst) != CL_SUCCESS) {
    return fail(EINVAL);
  }
  memcpy(copy->src_origin, c.src_origin, sizeof(c.src_origin));
  memcpy(copy->dst_origin, c.dst_origin, sizeof(c.dst_origin));
  memcpy(copy->region, c.region, sizeof(c.region));
  return 0;
}

// Parses a FILL packet (bounds already checked). Caller holds the lock.
int KgslClient::parse_fill(const uint8_t* p, size_t length, Launch* fill) {
  kgsl_emu_fill f;
  if (length < sizeof(f)) return fail(EINVAL);
  memcpy(&f, p, sizeof(f));
  fill->dst = memory_object(f.dst);
  if (!fill->dst || f.pattern_size == 0 || f.pattern_size > 128 || length != sizeof(f) + (f.pattern_size + 7) / 8 * 8 ||
      check_fill(extent(*fill->dst), f.pattern_size, f.origin, f.region) != CL_SUCCESS) {
    return fail(EINVAL);
  }
  memcpy(fill->dst_origin, f.origin, sizeof(f.origin));
  memcpy(fill->region, f.region, sizeof(f.region));
  fill->pattern.assign(p + sizeof(f), p + sizeof(f) + f.pattern_size);
  return 0;
}

int KgslClient::parse_command_buffer(const uint8_t* data, size_t size, std::vector<Launch>* launches) {
  size_t pos = 0;
  while (pos < size) {
    kgsl_emu_packet_header h;
    if (size - pos < sizeof(h)) return fail(EINVAL);
    memcpy(&h, data + pos, sizeof(h));
    if (h.length < sizeof(h) || h.length % 8 != 0 || h.length > size - pos) return fail(EINVAL);
    launches->emplace_back();
    Launch* l = &launches->back();
    l->op = h.opcode;
    int r = h.opcode == KGSL_EMU_OP_RUN_KERNEL ? parse_launch(data + pos, h.length, l)
            : h.opcode == KGSL_EMU_OP_COPY     ? parse_copy(data + pos, h.length, l)
            : h.opcode == KGSL_EMU_OP_FILL     ? parse_fill(data + pos, h.length, l)
                                               : fail(EINVAL);
    if (r != 0) return -1;
    pos += h.length;
  }
  return 0;
}

int KgslClient::submit(void* arg) {
  kgsl_gpu_command cmd;
  if (!devemu::copy_from_user(&cmd, arg)) return fail(EFAULT);
  if (cmd.numsyncs != 0 || cmd.numcmds > kMaxListEntries || cmd.numobjs > kMaxListEntries) return fail(EINVAL);
  if ((cmd.numcmds > 0 && cmd.cmdsize != sizeof(kgsl_command_object)) ||
      (cmd.numobjs > 0 && cmd.objsize != sizeof(kgsl_command_object))) {
    return fail(EINVAL);
  }
  std::vector<kgsl_command_object> cmds(cmd.numcmds), objs(cmd.numobjs);
  if (!devemu::copy_from_user(cmds.data(), reinterpret_cast<const void*>(cmd.cmdlist), cmds.size() * 32) ||
      !devemu::copy_from_user(objs.data(), reinterpret_cast<const void*>(cmd.objlist), objs.size() * 32)) {
    return fail(EFAULT);
  }
  // Everything the GPU would read must be device memory of this client.
  for (const auto* list : {&cmds, &objs}) {
    for (const kgsl_command_object& o : *list) {
      if (o.size > kMaxCommandBuffer) return fail(EINVAL);
      if (o.size > 0 && !devemu::mapped(this, reinterpret_cast<const void*>(o.gpuaddr), o.size)) {
        return fail(EFAULT);
      }
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  auto it = contexts_.find(cmd.context_id);
  if (it == contexts_.end()) return fail(EINVAL);
  if (it->second->faulted) return fail(EDEADLK);
  Submission s;
  s.context = it->second;
  std::vector<uint8_t> buffer;
  for (const kgsl_command_object& o : cmds) {
    buffer.resize(o.size);
    if (!devemu::copy_from_user(buffer.data(), reinterpret_cast<const void*>(o.gpuaddr), o.size)) {
      return fail(EFAULT);
    }
    if (parse_command_buffer(buffer.data(), buffer.size(), &s.launches) != 0) return -1;
  }
  s.timestamp = s.context->issued + 1;
  cmd.timestamp = s.timestamp;
  if (!devemu::copy_to_user(arg, cmd)) return fail(EFAULT);
  s.context->issued = s.timestamp;
  queue_.push_back(std::move(s));
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  work_cv_.notify_one();
  return 0;
}

// The GPU: runs the submissions in order, then retires their timestamps. A submission that
// faults the GPU process (or outlives the watchdog) faults its context: what else the context
// has queued is dropped, and the next submission gets a fresh process.
void KgslClient::run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    work_cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything submitted has run
    Submission s = std::move(queue_.front());
    queue_.pop_front();
    const bool skip = s.context->faulted;
    lk.unlock();
    uint32_t refused = 0;
    const bool ok = skip || gpu_run(s.launches, &refused);
    s.launches.clear();  // the registrations it holds go before the lock is taken
    lk.lock();
    s.context->retired = s.timestamp;
    s.context->faults += refused + (ok ? 0 : 1);
    if (!ok) s.context->faulted = true;
    retired_cv_.notify_all();
  }
}

// ---- The GPU process ------------------------------------------------------------------------

namespace {

// The process's environment, for the GPU's process. A library's own reference to `environ` can
// bind to the wrong copy of it: in a program that took a copy of the variable (a copy
// relocation, as Python's interpreter has), a library loaded later may see the C library's stale
// original, which is null, and the child would start without PATH (PoCL then cannot find its
// linker). The program's own symbol is the copy that it and its C library use.
char** process_environment() {
  void* program = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  void* live = program != nullptr ? dlsym(program, "environ") : nullptr;
  if (program != nullptr) dlclose(program);
  return live != nullptr && *static_cast<char***>(live) != nullptr ? *static_cast<char***>(live) : environ;
}

// kgsl-gpu sits beside this library.
std::string gpu_program() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&watchdog_ms), &info) == 0 || info.dli_fname == nullptr) return "";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/kgsl-gpu";
}

}  // namespace

bool KgslClient::gpu_start() {
  const std::string program = gpu_program();
  int sv[2];
  if (program.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // Above the descriptors the child is given, so that each dup2 makes a new one.
  const int sock = fcntl(sv[1], F_DUPFD_CLOEXEC, 10), memfd = fcntl(memfd_, F_DUPFD_CLOEXEC, 10);
  close(sv[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sock, 3);
  posix_spawn_file_actions_adddup2(&actions, memfd, 4);
  char* argv[] = {const_cast<char*>("kgsl-gpu"), nullptr};
  pid_t pid = -1;
  const int err =
      sock >= 0 && memfd >= 0 ? posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, process_environment()) : -1;
  posix_spawn_file_actions_destroy(&actions);
  if (sock >= 0) close(sock);
  if (memfd >= 0) close(memfd);
  if (err != 0) {
    close(sv[0]);
    // Every submission faults its context from now on: say why, once.
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) fprintf(stderr, "kgsl: the GPU process %s cannot be started\n", program.c_str());
    return false;
  }
  gpu_pid_ = pid;
  gpu_sock_ = sv[0];
  gpu_known_.clear();
  return true;
}

void KgslClient::gpu_stop() {
  if (gpu_pid_ > 0) {
    kill(gpu_pid_, SIGKILL);
    while (waitpid(gpu_pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (gpu_sock_ >= 0) close(gpu_sock_);
  gpu_pid_ = -1;
  gpu_sock_ = -1;
  gpu_known_.clear();
}

bool KgslClient::gpu_call(uint32_t type, const std::string& body, int fd, int timeout_ms, int32_t* status) {
  if (!gpu_process::send_message(gpu_sock_, type, body, fd)) return false;
  pollfd p = {gpu_sock_, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  gpu_process::Head head;
  std::string reply;
  int got = -1;
  if (r != 1 || !gpu_process::receive_message(gpu_sock_, &head, &reply, &got, sizeof(*status))) return false;
  if (got >= 0) close(got);
  gpu_process::Reader in(reply);
  return head.type == gpu_process::kReply && in.get(status);
}

bool KgslClient::gpu_know(const Kernel& k) {
  if (gpu_known_.count(k.id)) return true;
  gpu_process::Writer w;
  w.put<uint32_t>(k.id);
  w.put_string(k.name);
  w.put_string(k.options);
  w.put_string(k.source);
  int32_t status = 0;
  // Building the program is the compiler's work, not the kernel's: it gets a longer watch.
  if (!gpu_call(gpu_process::kKernel, w.bytes(), -1, 4 * watchdog_ms_, &status)) return false;
  if (status == 0) gpu_known_.insert(k.id);
  return true;
}

bool KgslClient::gpu_know(const Object& o) {
  if (gpu_known_.count(o.id)) return true;
  gpu_process::Writer w;
  w.put<uint32_t>(o.id);
  int32_t status = 0;
  bool alive;
  if (o.kind == KGSL_EMU_OBJECT_SAMPLER) {
    w.put(o.normalized);
    w.put(o.addressing);
    w.put(o.filter);
    alive = gpu_call(gpu_process::kSampler, w.bytes(), -1, watchdog_ms_, &status);
  } else {
    w.put<uint32_t>(o.import ? 1 : 0);
    w.put(o.file_offset);
    w.put(o.map_length);
    w.put(o.inner);
    w.put(o.size);
    w.put<uint32_t>(o.mem_type);
    w.put<uint32_t>(o.format.image_channel_order);
    w.put<uint32_t>(o.format.image_channel_data_type);
    w.put(o.width);
    w.put(o.height);
    w.put(o.row_pitch);
    alive = gpu_call(gpu_process::kMem, w.bytes(), o.import ? o.import->fd : -1, watchdog_ms_, &status);
  }
  if (alive && status == 0) gpu_known_.insert(o.id);
  return alive;
}

bool KgslClient::gpu_run(const std::vector<Launch>& launches, uint32_t* refused) {
  if (gpu_pid_ < 0 && !gpu_start()) return false;
  // A fault, a hang, or a process that no longer follows: the next submission gets a fresh one.
  auto fault = [this] {
    gpu_stop();
    return false;
  };
  std::vector<uint32_t> gone;
  {
    std::lock_guard<std::mutex> lk(graveyard_->mu);
    gone.swap(graveyard_->ids);
  }
  for (uint32_t id : gone) {
    if (!gpu_known_.erase(id)) continue;
    gpu_process::Writer w;
    w.put(id);
    if (!gpu_process::send_message(gpu_sock_, gpu_process::kDrop, w.bytes())) return fault();
  }
  gpu_process::Writer w;
  w.put<uint32_t>(static_cast<uint32_t>(launches.size()));
  for (const Launch& l : launches) {
    w.put<uint32_t>(l.op);
    if (l.op != KGSL_EMU_OP_RUN_KERNEL) {
      for (const Object* o : {l.src.get(), l.dst.get()}) {
        if (o && !gpu_know(*o)) return fault();
      }
      w.put<uint32_t>(l.src ? l.src->id : 0);
      w.put<uint32_t>(l.dst->id);
      for (const uint64_t* v : {l.src_origin, l.dst_origin, l.region}) w.put_bytes(v, 3 * sizeof(uint64_t));
      w.put_string(std::string(l.pattern.begin(), l.pattern.end()));
      continue;
    }
    if (!gpu_know(*l.kernel)) return fault();
    for (const Arg& a : l.args) {
      if (a.object && !gpu_know(*a.object)) return fault();
    }
    w.put<uint32_t>(l.kernel->id);
    w.put<uint32_t>(l.work_dim);
    w.put<uint32_t>(l.has_local ? 1 : 0);
    w.put<uint32_t>(static_cast<uint32_t>(l.args.size()));
    for (const size_t* sizes : {l.offset, l.global, l.local}) {
      for (int i = 0; i < 3; i++) w.put<uint64_t>(sizes[i]);
    }
    for (const Arg& a : l.args) {
      w.put(a.kind);
      w.put(a.size);
      if (a.kind == KGSL_EMU_ARG_VALUE) w.put_bytes(a.value.data(), a.value.size());
      if (a.kind == KGSL_EMU_ARG_OBJECT) w.put<uint32_t>(a.object ? a.object->id : 0);
    }
  }
  int32_t status = 0;
  if (!gpu_call(gpu_process::kRun, w.bytes(), -1, watchdog_ms_, &status) || status < 0) return fault();
  *refused = static_cast<uint32_t>(status);
  return true;
}

std::unique_ptr<devemu::Client> open_kgsl(int /*flags*/) {
  // The file starts empty and grows as objects are allocated.
  int memfd = memfd_create("kgsl-3d0", MFD_CLOEXEC);
  if (memfd < 0) return nullptr;
  return std::make_unique<KgslClient>(memfd);
}

// Registers the device during static initialization; the comma operator discards the call's result
// and gives the constant a value.
const bool registered = (devemu::register_device(kDevicePath, open_kgsl, {KGSL_IOC_TYPE}), true);

}  // namespace
