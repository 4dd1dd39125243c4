/*
 * Records the kgsl driver calls that a run of OpenCL kernels causes, so that the run can be
 * repeated without OpenCL launching the kernels again. While a recorder captures, kernel launches
 * are queued with their arguments; clFinish launches the queue through clexec, and the driver
 * submissions this causes pass through ruvuve_ioctl, which copies them into the recorder's own GPU
 * memory. The order is: construct, run the network, stop() to find the input and output buffers,
 * then execute() repeatedly. The hooks find the current recorder through g_ruvuve, and the
 * recorder takes the GPU's descriptor from g_fd. A recorder with a failure text captures and
 * replays nothing more.
 */
#include "inferd/ruvuve/ruvuve.h"

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/check.h"
#include "common/clutil.h"
#include "common/timing.h"

// The recorder the hooks act on, or null. The constructor sets it and the destructor clears it if
// it still names that recorder.
Ruvuve* g_ruvuve = nullptr;
// The descriptor of the latest GPU memory allocation seen by the hook or made by GPUMalloc; -1
// until there is one.
int g_fd = -1;

// The raw bytes last set for a kernel's argument, keyed by kernel and argument index. For a memory
// object these are the bytes of its handle, not its contents. An empty string stands for a null
// value, and then g_args_size alone tells how much was asked for: local memory of 256 bytes is ""
// here and 256 there.
std::map<std::pair<cl_kernel, int>, std::string> g_args;
std::map<std::pair<cl_kernel, int>, int> g_args_size;
std::map<cl_program, std::string> g_program_source;

// ---- the hooks

// Defined by the hooks' library (hooks.cc), which only programs that export the hooks link.
extern "C" __attribute__((weak, visibility("hidden"))) void ruvuve_hook_entries(void** ioctl_entry, void** dlsym_entry);

// The weak reference is null in a program that does not link the hooks' library, so it is tested
// before it is called.
bool ruvuve_hooks_present() {
  if (ruvuve_hook_entries == nullptr) return false;
  void* ioctl_entry = nullptr;
  void* dlsym_entry = nullptr;
  ruvuve_hook_entries(&ioctl_entry, &dlsym_entry);
  // Linked is not enough: the libraries reach the hooks only through the executable's exports,
  // and the global lookup finds only what it exports.
  return dlsym(RTLD_DEFAULT, "ioctl") == ioctl_entry && dlsym(RTLD_DEFAULT, "dlsym") == dlsym_entry;
}

// ---- the OpenCL capture versions

namespace {

// The buffer starts zeroed and its last byte is kept from the query, so the text is terminated
// whatever the query writes.
std::string kernel_info_text(cl_kernel kernel, cl_kernel_info what) {
  char buf[256] = {};
  clGetKernelInfo(kernel, what, sizeof(buf) - 1, buf, nullptr);
  return buf;
}

std::string kernel_arg_text(cl_kernel kernel, cl_uint j, cl_kernel_arg_info what) {
  char buf[256] = {};
  clGetKernelArgInfo(kernel, j, what, sizeof(buf) - 1, buf, nullptr);
  return buf;
}

// False without a recorder and after stop(), which clears the flags; the OpenCL hooks then pass
// their calls straight to the driver.
bool capturing(const Ruvuve* r) {
  return r != nullptr && (r->record & RECORD_CAPTURE);
}

}  // namespace

// Unset, empty and exactly "0" mean no; other text, even "00", means yes. The environment is read
// again at each call.
bool ruvuve_trace_asked() {
  const char* v = getenv("GPU_TRACE");
  return v != nullptr && v[0] != '\0' && strcmp(v, "0") != 0;
}

// Copies the value's bytes because OpenCL lets the caller reuse its memory once the call returns,
// while the queued kernel needs them later.
extern "C" cl_int ruvuve_clSetKernelArg(cl_kernel kernel, cl_uint arg_index, size_t arg_size, const void* arg_value) {
  const std::pair<cl_kernel, int> key(kernel, static_cast<int>(arg_index));
  g_args_size[key] = static_cast<int>(arg_size);
  g_args[key] = arg_value != nullptr ? std::string(static_cast<const char*>(arg_value), arg_size) : std::string();
  return clSetKernelArg(kernel, arg_index, arg_size, arg_value);
}

// During capture nothing is launched here: the launch joins kq and the caller is told it
// succeeded. It runs when the caller reaches clFinish, so an error from the driver shows up there
// and not at this call.
extern "C" cl_int ruvuve_clEnqueueNDRangeKernel(cl_command_queue command_queue, cl_kernel kernel, cl_uint work_dim,
                                                const size_t* global_work_offset, const size_t* global_work_size,
                                                const size_t* local_work_size, cl_uint num_events_in_wait_list,
                                                const cl_event* event_wait_list, cl_event* event) {
  // A queued kernel has no place for wait lists or global offsets, and the forwarded launch passes
  // none, so a caller that uses them is stopped rather than run differently.
  CHECK(num_events_in_wait_list == 0);
  CHECK(global_work_offset == NULL);
  CHECK(event_wait_list == NULL);
  Ruvuve* r = g_ruvuve;
  if (!capturing(r)) {
    return clEnqueueNDRangeKernel(command_queue, kernel, work_dim, nullptr, global_work_size, local_work_size, 0,
                                  nullptr, event);
  }
  // The first captured launch supplies the queue, context and device, unless clinit has already
  // made the recorder's own. Later steps map the inputs and read the output through this queue.
  if (r->context == nullptr) {
    r->command_queue = command_queue;
    clGetKernelInfo(kernel, CL_KERNEL_CONTEXT, sizeof(r->context), &r->context, nullptr);
    clGetContextInfo(r->context, CL_CONTEXT_DEVICES, sizeof(r->device_id), &r->device_id, nullptr);
  }
  r->kq.push_back(std::make_shared<CLQueuedKernel>(r, kernel, work_dim, global_work_size, local_work_size));
  // No launch has happened yet, so there is no event to hand out.
  if (event != nullptr) *event = nullptr;
  return CL_SUCCESS;
}

extern "C" cl_int ruvuve_clFinish(cl_command_queue command_queue) {
  Ruvuve* r = g_ruvuve;
  if (capturing(r)) return r->clexec();
  return clFinish(command_queue);
}

// Keeps the source text by program handle. One string is required because only strings[0] is kept,
// and it is read as null-terminated text; `lengths` goes to the driver alone.
extern "C" cl_program ruvuve_clCreateProgramWithSource(cl_context context, cl_uint count, const char** strings,
                                                       const size_t* lengths, cl_int* errcode_ret) {
  CHECK(count == 1);
  cl_program prg = clCreateProgramWithSource(context, count, strings, lengths, errcode_ret);
  g_program_source[prg] = strings[0];
  return prg;
}

// ---- queued kernels

CLQueuedKernel::CLQueuedKernel(Ruvuve* lruvuve) : ruvuve(lruvuve) {}

// Takes a snapshot of the launch: sizes, names and the argument values set so far. The same kernel
// can then be given new arguments and queued again without changing this entry.
CLQueuedKernel::CLQueuedKernel(Ruvuve* lruvuve, cl_kernel _kernel, cl_uint _work_dim, const size_t* _global_work_size,
                               const size_t* _local_work_size)
    : kernel(_kernel), work_dim(_work_dim), ruvuve(lruvuve) {
  CHECK(work_dim <= 3);
  for (cl_uint i = 0; i < work_dim; i++) {
    // Null sizes leave the fields as they are; exec takes a first local size of 0 to mean that
    // none was given.
    if (_global_work_size != nullptr) global_work_size[i] = _global_work_size[i];
    if (_local_work_size != nullptr) local_work_size[i] = _local_work_size[i];
  }
  name = kernel_info_text(kernel, CL_KERNEL_FUNCTION_NAME);
  clGetKernelInfo(kernel, CL_KERNEL_NUM_ARGS, sizeof(num_args), &num_args, nullptr);
  read_arg_info();
  for (cl_uint j = 0; j < num_args; j++) {
    const std::pair<cl_kernel, int> key(kernel, static_cast<int>(j));
    // An argument that was not set through the hook gets an empty value and size 0, since the map
    // lookup creates the entry.
    args.push_back(g_args[key]);
    args_size.push_back(g_args_size[key]);
  }
  clGetKernelInfo(kernel, CL_KERNEL_PROGRAM, sizeof(program), &program, nullptr);
}

// Appends to both lists, so a caller that reads them again must clear them first. OpenCL may have
// no argument information for a program built without it; the texts are then empty and
// find_inputs_outputs matches none of them.
void CLQueuedKernel::read_arg_info() {
  for (cl_uint j = 0; j < num_args; j++) {
    arg_names.push_back(kernel_arg_text(kernel, j, CL_KERNEL_ARG_NAME));
    arg_types.push_back(kernel_arg_text(kernel, j, CL_KERNEL_ARG_TYPE_NAME));
  }
}

// Makes the kernel of an entry that holds a program, a name and stored arguments but no kernel
// handle, then sets the arguments again. Returns the first error met; CL_SUCCESS means that all
// arguments are set.
cl_int CLQueuedKernel::create_kernel() {
  cl_int err = CL_INVALID_KERNEL;
  kernel = clCreateKernel(program, name.c_str(), &err);
  // A null handle must not pass for success, even if the error code says so.
  if (kernel == nullptr) return err != CL_SUCCESS ? err : CL_INVALID_KERNEL;
  // A recording that gives the kernel another number of arguments than it has is refused.
  cl_uint actual = 0;
  err = clGetKernelInfo(kernel, CL_KERNEL_NUM_ARGS, sizeof(actual), &actual, nullptr);
  if (err != CL_SUCCESS) return err;
  // The loop below indexes both lists up to num_args, so their lengths are settled before it
  // starts.
  if (actual != num_args || args.size() != num_args || args_size.size() != num_args) return CL_INVALID_KERNEL_ARGS;
  arg_names.clear();
  arg_types.clear();
  read_arg_info();
  for (cl_uint j = 0; j < num_args; j++) {
    const std::string& value = args[j];
    cl_int ret;
    if (value.empty()) {
      // An argument stored without a value is local memory; anything else would run with a null
      // value where the kernel reads one.
      cl_kernel_arg_address_qualifier aq = 0;
      ret = clGetKernelArgInfo(kernel, j, CL_KERNEL_ARG_ADDRESS_QUALIFIER, sizeof(aq), &aq, nullptr);
      if (ret != CL_SUCCESS) return ret;
      if (aq != CL_KERNEL_ARG_ADDRESS_LOCAL) return CL_INVALID_ARG_VALUE;
      // Set through the hook's version, so that g_args and g_args_size also describe the kernel
      // made here.
      ret = ruvuve_clSetKernelArg(kernel, j, args_size[j], NULL);
    } else {
      // The stored bytes and the stored size must agree: four bytes under a size of 8 are refused
      // before the driver sees them.
      if (value.size() != static_cast<size_t>(args_size[j])) return CL_INVALID_ARG_SIZE;
      ret = ruvuve_clSetKernelArg(kernel, j, value.size(), value.data());
    }
    if (ret != CL_SUCCESS) return ret;
  }
  return CL_SUCCESS;
}

// A kernel that cannot be created ends the process, while a launch that the driver refuses is
// returned to clexec as an error.
cl_int CLQueuedKernel::exec() {
  if (kernel == nullptr) {
    cl_int ret = create_kernel();
    CHECK(ret == CL_SUCCESS);
  }
  if (ruvuve->record & RECORD_TRACE) debug_print((ruvuve->record & RECORD_TRACE_VERBOSE) != 0);
  // A launch captured without local sizes is replayed without them.
  const size_t* local = local_work_size[0] != 0 ? local_work_size : nullptr;
  // This reaches the OpenCL library itself. Through ruvuve_clEnqueueNDRangeKernel a launch during
  // capture would be queued again instead of run.
  return clEnqueueNDRangeKernel(ruvuve->command_queue, kernel, work_dim, nullptr, global_work_size, local, 0, nullptr,
                                nullptr);
}

// The index of the first argument with this name. A name the kernel lacks ends the process, so
// callers need not check the result.
int CLQueuedKernel::get_arg_num(const char* search_arg_name) {
  for (size_t i = 0; i < arg_names.size(); i++) {
    if (arg_names[i] == search_arg_name) return static_cast<int>(i);
  }
  printf("failed to find %s in %s\n", search_arg_name, name.c_str());
  CHECK(false);
}

namespace {

template <typename T>
T mem_info(cl_mem mem, cl_mem_info what) {
  // Zeroed first, so a query that fails yields 0 or null rather than leftover stack bytes.
  T value{};
  clGetMemObjectInfo(mem, what, sizeof(value), &value, nullptr);
  return value;
}

template <typename T>
T image_info(cl_mem mem, cl_image_info what) {
  T value{};
  clGetImageInfo(mem, what, sizeof(value), &value, nullptr);
  return value;
}

// Accepts only RGBA half-float images without depth, array layers or slices, and ends the process
// on others. A pixel takes four 2-byte channels, 8 bytes, so a row 100 pixels wide has a pitch of
// at least 800.
void print_image(cl_mem mem) {
  cl_image_format format = image_info<cl_image_format>(mem, CL_IMAGE_FORMAT);
  CHECK(format.image_channel_order == CL_RGBA);
  CHECK(format.image_channel_data_type == CL_HALF_FLOAT);
  size_t width = image_info<size_t>(mem, CL_IMAGE_WIDTH);
  size_t height = image_info<size_t>(mem, CL_IMAGE_HEIGHT);
  size_t row_pitch = image_info<size_t>(mem, CL_IMAGE_ROW_PITCH);
  size_t depth = image_info<size_t>(mem, CL_IMAGE_DEPTH);
  size_t array_size = image_info<size_t>(mem, CL_IMAGE_ARRAY_SIZE);
  size_t slice_pitch = image_info<size_t>(mem, CL_IMAGE_SLICE_PITCH);
  CHECK(depth == 0);
  CHECK(array_size == 0);
  CHECK(slice_pitch == 0);
  cl_mem buffer = image_info<cl_mem>(mem, CL_IMAGE_BUFFER);
  printf(" image %zu x %zu rp %zu @ %p buffer %zu", width, height, row_pitch, static_cast<void*>(buffer),
         mem_info<size_t>(buffer, CL_MEM_SIZE));
}

}  // namespace

// Prints one line with the global and local sizes and, when verbose, one line for each argument.
void CLQueuedKernel::debug_print(bool verbose) {
  printf("%p %56s -- ", static_cast<void*>(kernel), name.c_str());
  for (cl_uint i = 0; i < work_dim; i++) printf("%4zu ", global_work_size[i]);
  printf(" -- ");
  for (cl_uint i = 0; i < work_dim; i++) printf("%4zu ", local_work_size[i]);
  printf("\n");
  if (!verbose) return;
  for (cl_uint i = 0; i < num_args && i < args.size(); i++) {
    printf("  %s %s", arg_types[i].c_str(), arg_names[i].c_str());
    const std::string& value = args[i];
    // The stored bytes carry no type, so their count picks the format: four bytes print as a float
    // only if the type name is "float", and eight are taken as a memory object handle.
    switch (value.size()) {
      case 0:
        printf(" (size) %d", args_size[i]);
        break;
      case 1:
        // Unsigned, so that the byte 0xFF prints as 255 and not as -1.
        printf(" = %d", static_cast<unsigned char>(value[0]));
        break;
      case 2: {
        int16_t v;
        memcpy(&v, value.data(), sizeof(v));
        printf(" = %d", v);
        break;
      }
      case 4: {
        if (arg_types[i] == "float") {
          float v;
          memcpy(&v, value.data(), sizeof(v));
          printf(" = %f", v);
        } else {
          int32_t v;
          memcpy(&v, value.data(), sizeof(v));
          printf(" = %d", v);
        }
        break;
      }
      case 8: {
        cl_mem mem;
        memcpy(&mem, value.data(), sizeof(mem));
        printf(" = %p", static_cast<void*>(mem));
        if (mem == nullptr) break;
        if (arg_types[i] == "image2d_t" || arg_types[i] == "image1d_t") {
          print_image(mem);
        } else {
          printf(" buffer %zu", mem_info<size_t>(mem, CL_MEM_SIZE));
        }
        break;
      }
      default:
        break;
    }
    printf("\n");
  }
}

// ---- the work of the ioctl hook

namespace {

typedef int (*ioctl_fn)(int, unsigned long, ...);
std::atomic<ioctl_fn> my_ioctl{nullptr};

// Finds the next `ioctl` after the executable's own. A plain call from the hook's path would come
// back to the hook without end. Two threads that both find the cache empty store the same address,
// so no lock is needed.
ioctl_fn real_ioctl() {
  ioctl_fn f = my_ioctl.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    CHECK(f != nullptr);
    my_ioctl.store(f, std::memory_order_release);
  }
  return f;
}

// Printing may change errno, and the caller of the hooked ioctl still has to read the driver's
// value.
void print_failure(int ret) {
  int saved = errno;
  if (ruvuve_trace_asked()) printf("ioctl returned %d with errno %d\n", ret, saved);
  errno = saved;
}

// Acts on one kgsl call for the current recorder `r`, before the driver sees it. True when it
// recorded a submission.
bool on_gpu_call(Ruvuve* r, unsigned int request, void* argp) {
  bool recorded = false;
  const bool trace = (r->record & RECORD_TRACE) != 0;
  const bool verbose = trace && (r->record & RECORD_TRACE_VERBOSE);
  // An abandoned recorder records nothing more.
  const bool capture = (r->record & RECORD_CAPTURE) && r->failure.empty();
  switch (request) {
    // Waits are traced but not recorded: execute makes its own after replaying.
    case IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID: {
      if (!trace) break;
      auto* w = static_cast<kgsl_device_waittimestamp_ctxtid*>(argp);
      printf("IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID: context_id: %d  timestamp: %d  timeout: %d\n", w->context_id,
             w->timestamp, w->timeout);
      break;
    }
    case IOCTL_KGSL_GPUOBJ_SYNC: {
      auto* s = static_cast<kgsl_gpuobj_sync*>(argp);
      auto* objs = reinterpret_cast<const kgsl_gpuobj_sync_obj*>(s->objs);
      if (trace) {
        printf("IOCTL_KGSL_GPUOBJ_SYNC count:%d ", s->count);
        for (unsigned i = 0; i < s->count; i++) {
          printf(" -- offset:0x%lx len:0x%lx id:%d op:%d  ", static_cast<unsigned long>(objs[i].offset),
                 static_cast<unsigned long>(objs[i].length), objs[i].id, objs[i].op);
        }
        printf("\n");
      }
      if (capture) {
        // The object array belongs to the caller and may be gone after the call, so its bytes are
        // copied. CachedSync::exec gets the count back by dividing the length by the size of one
        // object.
        r->cmds.push_back(std::make_unique<CachedSync>(
            r, std::string(reinterpret_cast<const char*>(objs), s->count * sizeof(kgsl_gpuobj_sync_obj))));
      }
      break;
    }
    // Not recorded either: execute sets and removes its own power constraint around a replay.
    case IOCTL_KGSL_SETPROPERTY: {
      if (!trace) break;
      auto* p = static_cast<kgsl_device_getproperty*>(argp);
      printf("IOCTL_KGSL_SETPROPERTY: 0x%x sizebytes:%zu\n", p->type, p->sizebytes);
      if (verbose) {
        hexdump(static_cast<const uint8_t*>(p->value), static_cast<int>(p->sizebytes));
        if (p->type == KGSL_PROP_PWR_CONSTRAINT) {
          auto* c = static_cast<kgsl_device_constraint*>(p->value);
          hexdump(static_cast<const uint8_t*>(c->data), static_cast<int>(c->size));
        }
      }
      break;
    }
    case IOCTL_KGSL_GPU_COMMAND: {
      auto* cmd = static_cast<kgsl_gpu_command*>(argp);
      if (capture) {
        // Replayed submissions go to this same context and count on from this timestamp.
        r->timestamp = static_cast<int>(cmd->timestamp);
        r->context_id = static_cast<int>(cmd->context_id);
        std::string why;
        std::unique_ptr<CachedCommand> c = CachedCommand::record(r, cmd, &why);
        if (c) {
          r->cmds.push_back(std::move(c));
          recorded = true;
        } else {
          // The submission itself still goes to the driver, so the application's run completes
          // even though its recording has ended.
          r->abandon(why);
        }
      }
      if (trace) {
        printf(
            "IOCTL_KGSL_GPU_COMMAND(%2zu): flags: 0x%lx    context_id: %u  timestamp: %u  numcmds: %d  numobjs: %d\n",
            r->cmds.size(), static_cast<unsigned long>(cmd->flags), cmd->context_id, cmd->timestamp, cmd->numcmds,
            cmd->numobjs);
      }
      break;
    }
    // Known calls with nothing to record here; they are listed to keep them out of the "other
    // ioctl" trace.
    case IOCTL_KGSL_DRAWCTXT_CREATE:
    case IOCTL_KGSL_GPUOBJ_ALLOC:
    case IOCTL_KGSL_DRAWCTXT_DESTROY:
    case IOCTL_KGSL_GPUOBJ_FREE:
      break;
    default:
      if (trace) printf("other ioctl %lx\n", static_cast<unsigned long>(request));
      break;
  }
  return recorded;
}

}  // namespace

// Looks at a driver call, forwards it, and returns the driver's result unchanged. Calls that are
// not kgsl's pass through as well, since this serves the whole process.
int ruvuve_ioctl(int filedes, unsigned long request, void* argp) {
  ioctl_fn next = real_ioctl();
  Ruvuve* r = g_ruvuve;
  bool recorded = false;
  // The kernel takes the request as 32 bits. A caller that holds it in an int (as Android's C
  // library declares ioctl) passes a request code with bit 31 set sign-extended, and the kernel
  // still runs it; the hook must know it too.
  const unsigned int cmd = static_cast<unsigned int>(request);
  // A null record is the driver's to refuse (EFAULT); the hook only reads records it was given.
  if (argp != nullptr) {
    if (cmd == IOCTL_KGSL_DRAWCTXT_CREATE) {
      auto* create = static_cast<kgsl_drawctxt_create*>(argp);
      // Replaces bits 12 to 15 with the value 1 and leaves the rest: flags 0x5042 become 0x1042.
      // This applies to every context created through the hook, with or without a recorder.
      create->flags = (create->flags & ~0xF000u) | 0x1000u;
      if (ruvuve_trace_asked()) printf("IOCTL_KGSL_DRAWCTXT_CREATE: creating context with flags 0x%x\n", create->flags);
    } else if (cmd == IOCTL_KGSL_GPUOBJ_ALLOC) {
      // Noted even without a recorder, because the recorder's constructor needs the descriptor of
      // an allocation made before it.
      g_fd = filedes;
    }
    // Must come before the driver call: the submission is copied as the caller wrote it, before
    // the driver can change the record.
    if (r != nullptr) recorded = on_gpu_call(r, cmd, argp);
  }
  int ret = next(filedes, request, argp);
  if (ret != 0) print_failure(ret);
  // A driver that numbers the submissions itself returns the number in the record: the recorder
  // counts on from there, so that its waits name the submission that was made. (A driver that
  // takes the caller's number leaves it as it was.)
  if (recorded && ret == 0) r->timestamp = static_cast<int>(static_cast<kgsl_gpu_command*>(argp)->timestamp);
  return ret;
}

// Prints 32-bit words in the machine's byte order, 16 to a row, so `len` must be a multiple of 4:
// 72 bytes give 18 words, a row of 16 and a row of 2. The memcpy allows data that is not aligned
// for a word.
void hexdump(const uint8_t* d, int len) {
  CHECK((len % 4) == 0);
  printf("  dumping %p len 0x%x\n", static_cast<const void*>(d), len);
  for (int i = 0; i < len / 4; i++) {
    if (i != 0 && (i % 16) == 0) printf("\n");
    uint32_t word;
    memcpy(&word, d + i * 4, sizeof(word));
    printf("%8x ", word);
  }
  printf("\n");
}

// ---- recorded driver calls

GPUMalloc::GPUMalloc(int size, int fd) {
  // Calls the driver past the hook, so the recorder's own allocation does not show up as the
  // application's; g_fd is therefore set by hand. On failure the object stays unmapped, which
  // mapped() reports.
  kgsl_gpuobj_alloc alloc;
  memset(&alloc, 0, sizeof(alloc));
  alloc.size = static_cast<uint64_t>(static_cast<int64_t>(size));
  alloc.flags = 0x10000A00;
  ioctl_fn next = real_ioctl();
  g_fd = fd;
  int ret = next(fd, IOCTL_KGSL_GPUOBJ_ALLOC, &alloc);
  if (ret != 0) print_failure(ret);
  void* addr = MAP_FAILED;
  if (ret == 0) {
    // The driver is told which object to map through the offset, its id times 4096: object 5 is
    // mapped at offset 20480.
    addr = mmap(nullptr, alloc.mmapsize, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                static_cast<off_t>(static_cast<uint32_t>(alloc.id * 4096u)));
  }
  // Kept apart from the mapping's success: an object that was allocated but could not be mapped
  // must still be freed by the destructor.
  if (ret == 0) {
    fd_ = fd;
    id_ = alloc.id;
  }
  if (addr == MAP_FAILED) return;
  mapped_ = true;
  start_ = addr;
  length_ = alloc.mmapsize;
  base = reinterpret_cast<uint64_t>(addr);
  // Counts the size asked for, not the driver's mapping size, which may be larger.
  remaining = size;
}

// Undoes just the steps that succeeded. Blocks given out by alloc become invalid here, so the
// memory must outlive the commands that point into it.
GPUMalloc::~GPUMalloc() {
  if (mapped_) munmap(start_, length_);
  if (fd_ >= 0) {
    kgsl_gpuobj_free f;
    memset(&f, 0, sizeof(f));
    f.id = id_;
    real_ioctl()(fd_, IOCTL_KGSL_GPUOBJ_FREE, &f);
  }
}

// Hands out consecutive blocks and takes none back; null when the rest is too small.
void* GPUMalloc::alloc(uint64_t size) {
  // In 64 bits: a command object of 2 GiB or more must not wrap into a small block.
  if (size > static_cast<uint64_t>(remaining)) return nullptr;
  // Rounds up to a multiple of 256, which keeps the blocks' spacing even: 300 becomes 512, while
  // 256 stays 256. The check above comes first so that adding 255 cannot wrap. The one below is
  // needed too: with 100 bytes left, a request for 50 passes the first but needs 256.
  uint64_t rounded = (size + 255) & ~static_cast<uint64_t>(255);
  if (rounded > static_cast<uint64_t>(remaining)) return nullptr;
  void* ret = reinterpret_cast<void*>(base);
  base += rounded;
  remaining -= static_cast<int>(rounded);
  return ret;
}

CachedSync::CachedSync(Ruvuve* lruvuve, std::string ldata) : ruvuve(lruvuve), data(std::move(ldata)) {}

int CachedSync::exec() {
  kgsl_gpuobj_sync sync;
  memset(&sync, 0, sizeof(sync));
  sync.objs = reinterpret_cast<uint64_t>(data.data());
  sync.obj_len = static_cast<unsigned>(data.size());
  sync.count = static_cast<unsigned>(data.size() / sizeof(kgsl_gpuobj_sync_obj));
  // Goes through the process's hook, so a replay can be traced. It must run after stop(): during
  // capture the hook would add the replayed call to the recording.
  return ioctl(ruvuve->fd, IOCTL_KGSL_GPUOBJ_SYNC, &sync);
}

// A shallow copy: its lists still point at the caller's arrays until record() replaces them.
CachedCommand::CachedCommand(Ruvuve* lruvuve, const kgsl_gpu_command* cmd) : ruvuve(lruvuve) {
  memcpy(&cache, cmd, sizeof(cache));
}

namespace {

// Copies `n` command objects from the user address `list` into `copy` and gives each a block of
// the recorder's GPU memory, filled from the original (`fill`) or zeroed. False when the
// memory runs out.
bool copy_objects(GPUMalloc* ram, uint64_t list, unsigned n, std::unique_ptr<kgsl_command_object[]>* copy, bool fill) {
  copy->reset(new kgsl_command_object[n]());
  memcpy(copy->get(), reinterpret_cast<const void*>(list), n * sizeof(kgsl_command_object));
  for (unsigned i = 0; i < n; i++) {
    kgsl_command_object& obj = (*copy)[i];
    // If a later object does not fit, the blocks already taken stay taken. That is harmless to the
    // recording, since the caller gives it up at this point.
    void* block = ram->alloc(obj.size);
    if (block == nullptr) return false;
    if (fill) {
      // Reads through the GPU address as if it were a CPU pointer, so the original objects must be
      // mapped at the same address for both.
      memcpy(block, reinterpret_cast<const void*>(obj.gpuaddr), obj.size);
    } else {
      memset(block, 0, obj.size);
    }
    // Likewise, the block's mapped address serves as its GPU address in the replayed submission.
    obj.gpuaddr = reinterpret_cast<uint64_t>(block);
  }
  return true;
}

}  // namespace

// Makes a copy of the submission that no longer depends on the caller's lists. Command objects
// keep their contents, while the memory objects of the second list get zeroed blocks of the same
// size. On failure it returns null and sets `why`, and the caller abandons the recording.
std::unique_ptr<CachedCommand> CachedCommand::record(Ruvuve* lruvuve, const kgsl_gpu_command* cmd, std::string* why) {
  // Only the two object lists are copied; a list of sync points would still be the caller's at
  // replay.
  if (cmd->numsyncs != 0) {
    *why = "a GPU command submission with sync points cannot be recorded";
    return nullptr;
  }
  std::unique_ptr<CachedCommand> c(new CachedCommand(lruvuve, cmd));
  GPUMalloc* ram = lruvuve->ram.get();
  if (cmd->numcmds > 0) {
    if (!copy_objects(ram, cmd->cmdlist, cmd->numcmds, &c->cmds, true)) {
      *why = "the recorder's GPU memory is exhausted";
      return nullptr;
    }
    c->cache.cmdlist = reinterpret_cast<uint64_t>(c->cmds.get());
  }
  if (cmd->numobjs > 0) {
    if (!copy_objects(ram, cmd->objlist, cmd->numobjs, &c->objs, false)) {
      *why = "the recorder's GPU memory is exhausted";
      return nullptr;
    }
    c->cache.objlist = reinterpret_cast<uint64_t>(c->objs.get());
  }
  // Takes the kernels launched since the previous submission, for tracing, and empties the list
  // for the next one.
  c->kq = lruvuve->ckq;
  lruvuve->ckq.clear();
  return c;
}

// Submits the copy under the next timestamp: after 40 it asks for 41, and if the driver answers
// 57, wait() waits for 57 and the next submission asks for 58.
int CachedCommand::exec() {
  ruvuve->timestamp += 1;
  cache.timestamp = static_cast<unsigned>(ruvuve->timestamp);
  int ret = ioctl(ruvuve->fd, IOCTL_KGSL_GPU_COMMAND, &cache);
  // As at capture: the number the driver gave the submission, if it gave it one.
  if (ret == 0) ruvuve->timestamp = static_cast<int>(cache.timestamp);
  if (ruvuve->record & RECORD_TRACE) printf("CachedCommand::exec got %d\n", ret);
  if (ruvuve->record & RECORD_TRACE_VERBOSE) {
    for (auto& k : kq) k->debug_print(false);
  }
  return ret;
}

// ---- the recorder

Ruvuve::Ruvuve(bool do_clinit) {
  // Capture is on from construction until stop().
  record = RECORD_CAPTURE;
  if (!ruvuve_hooks_present()) {
    // Nothing of the process's GPU work would reach the recorder.
    abandon("this program does not carry the recorder's ioctl and dlsym hooks");
    g_ruvuve = this;
    return;
  }
  // Comes before the g_fd check, since creating a context can cause the GPU allocation that sets
  // it. Without clinit the application must have allocated GPU memory already, or the check ends
  // the process.
  if (do_clinit) clinit();
  CHECK(g_fd != -1);
  fd = g_fd;
  // 524288 bytes in all, room for 2048 of the smallest blocks. Every object of every captured
  // submission must fit.
  ram = std::make_unique<GPUMalloc>(0x80000, fd);
  timestamp = -1;
  if (!ram->mapped()) abandon("its GPU memory cannot be allocated and mapped");
  // Set last, so that the hooks do not meet a recorder without its descriptor and memory.
  g_ruvuve = this;
}

// The inputs are unmapped and the queue finished before any memory object is released, as the
// queue may still be using them.
Ruvuve::~Ruvuve() {
  if (g_ruvuve == this) g_ruvuve = nullptr;
  if (command_queue != nullptr) {
    for (size_t i = 0; i < inputs.size(); i++) {
      clEnqueueUnmapMemObject(command_queue, input_clmem[i], inputs[i], 0, nullptr, nullptr);
    }
    clFinish(command_queue);
  }
  for (cl_kernel k : loaded_kernels) clReleaseKernel(k);
  for (cl_program p : loaded_programs) clReleaseProgram(p);
  for (auto it = loaded_mems.rbegin(); it != loaded_mems.rend(); ++it) clReleaseMemObject(*it);
  // A queue and context taken from a captured launch belong to the application and are left alone.
  if (own_context) {
    clReleaseCommandQueue(command_queue);
    clReleaseContext(context);
  }
}

// Keeps the first reason and drops later ones, as they tend to follow from it. It changes no other
// state: capture checks and execute look at `failure` themselves.
void Ruvuve::abandon(const std::string& why) {
  if (!failure.empty()) return;
  failure = why;
  printf("Ruvuve: recording abandoned: %s\n", why.c_str());
}

void Ruvuve::clinit() {
  device_id = cl_get_device_id(CL_DEVICE_TYPE_DEFAULT);
  context = CL_CHECK_ERR(clCreateContext(NULL, 1, &device_id, NULL, NULL, &err));
  // A zero-terminated list that asks for no queue properties, hence an in-order queue: clexec
  // relies on kernels running in the order they were launched.
  const cl_queue_properties props[] = {CL_QUEUE_PROPERTIES, 0, 0};
  command_queue = CL_CHECK_ERR(clCreateCommandQueueWithProperties(context, device_id, props, &err));
  own_context = true;
  printf("Ruvuve::clinit done\n");
}

void Ruvuve::stop() {
  // Needs the queued kernels of a finished run, so stop() comes after the application's clFinish.
  find_inputs_outputs();
  if (ruvuve_trace_asked()) printf("Ruvuve::stop: recorded %lu commands\n", cmds.size());
  // Clears the trace bits along with capture; from here launches and clFinish go directly to the
  // driver again.
  record = 0;
}

// Recognises buffers by kernel and argument name. Inputs are listed in launch order, which is the
// order execute expects its arrays in; if several kernels match as the output, the last one wins.
void Ruvuve::find_inputs_outputs() {
  // Inputs found earlier are already mapped; a second pass would map and list them again.
  if (!inputs.empty()) return;
  for (auto& k : kq) {
    for (size_t i = 0; i < k->arg_names.size() && i < k->args.size(); i++) {
      // Only an argument that holds a memory object can be an input or the output.
      if (k->args[i].size() != sizeof(cl_mem)) continue;
      cl_mem mem;
      memcpy(&mem, k->args[i].data(), sizeof(mem));
      if (k->name == "zero_pad_image_float" && k->arg_names[i] == "input") {
        size_t size = 0;
        cl_int err = clGetMemObjectInfo(mem, CL_MEM_SIZE, sizeof(size), &size, nullptr);
        void* host = nullptr;
        if (err == CL_SUCCESS) {
          // The mapping is kept for the recorder's life, so copy_inputs can write to the GPU
          // buffer with a plain memcpy.
          host = clEnqueueMapBuffer(command_queue, mem, CL_TRUE, CL_MAP_WRITE, 0, size, 0, nullptr, nullptr, &err);
        }
        if (err != CL_SUCCESS || host == nullptr) {
          abandon("the input buffer of " + k->name + " cannot be mapped");
          return;
        }
        // The three lists grow together and only after a successful map, so one index serves them
        // all and the destructor unmaps just what was mapped.
        input_clmem.push_back(mem);
        input_sizes.push_back(size);
        inputs.push_back(host);
      }
      if (k->name == "image2d_to_buffer_float" && k->arg_names[i] == "output") output = mem;
    }
  }
}

// `finputs` needs one entry per recorded input, each null or an array of at least that input's
// bytes; null leaves the buffer's previous contents. With two inputs, for example,
// ruvuve_pair_inputs supplies the desire array and then the network input.
void Ruvuve::copy_inputs(float** finputs) {
  for (size_t i = 0; i < inputs.size(); i++) {
    if (record & RECORD_TRACE) {
      printf("copying %lu -- %p -> %p\n", input_sizes[i], static_cast<void*>(finputs[i]), inputs[i]);
    }
    if (finputs[i] != nullptr) memcpy(inputs[i], finputs[i], input_sizes[i]);
  }
}

// Reads the whole output buffer, so `foutput` must have room for all its bytes. The read blocks,
// and the data is in place on return.
void Ruvuve::copy_output(float* foutput) {
  if (output == nullptr) {
    printf("CAUTION: model output is NULL, does it have no outputs?\n");
    return;
  }
  size_t sz = 0;
  clGetMemObjectInfo(output, CL_MEM_SIZE, sizeof(sz), &sz, nullptr);
  if (record & RECORD_TRACE) {
    printf("copying %lu for output %p -> %p\n", sz, static_cast<void*>(output), static_cast<void*>(foutput));
  }
  clEnqueueReadBuffer(command_queue, output, CL_TRUE, 0, sz, foutput, 0, nullptr, nullptr);
}

// Waits for the latest submission of the context, with the longest timeout the field holds.
// Submissions in a context finish in order, so this covers the earlier ones too.
int Ruvuve::wait() {
  kgsl_device_waittimestamp_ctxtid wait;
  wait.context_id = static_cast<unsigned>(context_id);
  wait.timestamp = static_cast<unsigned>(timestamp);
  wait.timeout = 0xFFFFFFFF;
  uint64_t tb = nanos_since_boot();
  int ret = ioctl(fd, IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID, &wait);
  uint64_t te = nanos_since_boot();
  if (record & RECORD_TRACE) printf("wait %d after %lu us\n", ret, static_cast<unsigned long>((te - tb) / 1000));
  return ret;
}

namespace {

// Sets the GPU's power-level constraint for `context_id` (`level` null: removes it): the driver's
// result.
int set_power_constraint(int fd, int context_id, kgsl_device_constraint_pwrlevel* level) {
  kgsl_device_constraint constraint;
  memset(&constraint, 0, sizeof(constraint));
  constraint.type = level != nullptr ? KGSL_CONSTRAINT_PWRLEVEL : KGSL_CONSTRAINT_NONE;
  constraint.context_id = static_cast<unsigned>(context_id);
  constraint.data = level;
  constraint.size = level != nullptr ? sizeof(*level) : 0;
  kgsl_device_getproperty prop;
  memset(&prop, 0, sizeof(prop));
  prop.type = KGSL_PROP_PWR_CONSTRAINT;
  // The driver follows this pointer to the constraint and from there to the level, so all three
  // must stay alive during the call.
  prop.value = &constraint;
  prop.sizebytes = sizeof(constraint);
  return ioctl(fd, IOCTL_KGSL_SETPROPERTY, &prop);
}

}  // namespace

// Replays the recording once: 0 when `foutput` holds the result, -1 after printing why not. `slow`
// waits after each entry instead of just the last, which ties a fault to the entry that caused it.
int Ruvuve::execute(float** finputs, float* foutput, bool slow) {
  if (!failure.empty()) {
    printf("Ruvuve::execute: the recording was abandoned: %s\n", failure.c_str());
    return -1;
  }
  uint64_t tb = 0;
  if (record & RECORD_TRACE) tb = nanos_since_boot();
  copy_inputs(finputs);
  kgsl_device_constraint_pwrlevel level;
  level.level = KGSL_CONSTRAINT_PWR_MAX;
  // A context the GPU does not know (a recorder that captured no submission has none) refuses it.
  if (set_power_constraint(fd, context_id, &level) != 0) {
    printf("Ruvuve::execute: the GPU refused the power constraint on context %d: %s\n", context_id, strerror(errno));
    return -1;
  }
  for (size_t i = 0; i < cmds.size(); i++) {
    if (record & RECORD_TRACE) {
      printf("run %2d @ %7lu us: ", static_cast<int>(i + 1),
             static_cast<unsigned long>((nanos_since_boot() - tb) / 1000));
    }
    // A submission the GPU refuses or faults (a damaged recording's kernel wrote outside its
    // memory, or ran past the watchdog) faults the context: the replay ends there.
    int ret = cmds[i]->exec();
    // With 12 entries the normal replay waits once, after the twelfth; a slow one waits 12 times.
    // Without the final wait copy_output could read an unfinished result.
    if (ret == 0 && (i + 1 == cmds.size() || slow)) ret = wait();
    if (ret != 0) {
      // Saved first, because removing the constraint is another driver call and may overwrite
      // errno.
      const int err = errno;
      // The early return must not leave the context holding the raised power level.
      set_power_constraint(fd, context_id, nullptr);
      printf("Ruvuve::execute: the GPU refused or faulted replayed entry %zu: %s\n", i + 1, strerror(err));
      return -1;
    }
  }
  copy_output(foutput);
  if (set_power_constraint(fd, context_id, nullptr) != 0) {
    printf("Ruvuve::execute: the GPU refused to remove the power constraint on context %d: %s\n", context_id,
           strerror(errno));
    return -1;
  }
  if (record & RECORD_TRACE) {
    printf("model exec in %lu us\n", static_cast<unsigned long>((nanos_since_boot() - tb) / 1000));
  }
  return 0;
}

// Launches the queued kernels in order and waits for them. The queue is kept afterwards, because
// find_inputs_outputs walks it when capture stops.
cl_int Ruvuve::clexec() {
  if (ruvuve_trace_asked()) printf("Ruvuve::clexec: running %lu queued kernels\n", kq.size());
  for (size_t i = 0; i < kq.size(); i++) {
    std::shared_ptr<CLQueuedKernel> k = kq[i];
    // Added before the launch, since the driver may submit during it, and CachedCommand::record
    // takes ckq at that moment.
    if (record & RECORD_CAPTURE) ckq.push_back(k);
    // A launch the driver refuses (a recording's, whose local memory together exceeds the
    // device's, say) is the caller's error to report, not the end of the process.
    cl_int ret = k->exec();
    if (ret != CL_SUCCESS) {
      printf("Ruvuve::clexec: launch %zu (%s) is refused: %s\n", i, k->name.c_str(), cl_get_error_string(ret));
      // Lets the kernels already launched finish before the error is returned.
      clFinish(command_queue);
      return ret;
    }
  }
  // Makes the driver submit what it still holds, so the hook has seen the whole run by the time
  // stop() is called. This is the library's clFinish; the hook's version would call clexec again.
  return clFinish(command_queue);
}
