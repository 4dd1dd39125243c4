#pragma once

// The GPU command recorder.
//
// The executable exports its own `ioctl` and `dlsym` (hooks.cc, linked and exported by
// gazerd_export_interposers in the top-level CMakeLists.txt). Through `dlsym`, libraries that look four OpenCL entry
// points up by name get the capture versions below; through `ioctl`, every GPU driver call of the process passes the
// hook, which forces the priority of every GPU context and, while a recorder captures, records the GPU command
// submissions and object syncs so that they can be reissued later without OpenCL.
//
// A recorder that cannot record (the program does not export the hooks, its GPU memory cannot be mapped, a submission
// carries sync points, its GPU memory runs out, an input cannot be mapped) is abandoned: it says why on standard
// output, keeps `failure`, stops recording driver calls (kernel launches still run as the caller asked), and `execute`
// refuses to replay. The caller goes on without it.

#include <CL/cl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "msm_kgsl.h"

#define RECORD_CAPTURE 1
#define RECORD_TRACE 2
#define RECORD_TRACE_VERBOSE 4

class Ruvuve;

// The current recorder (the last one constructed); null until then.
extern Ruvuve* g_ruvuve;
// The GPU device descriptor of the most recent GPU memory allocation; -1 until then.
extern int g_fd;

// What the capture versions remember, for the life of the process: the value bytes and the size
// of every kernel argument as last set (empty bytes for a null value), keyed by kernel and
// argument index, and the source text of every program created from source.
extern std::map<std::pair<cl_kernel, int>, std::string> g_args;
extern std::map<std::pair<cl_kernel, int>, int> g_args_size;
extern std::map<cl_program, std::string> g_program_source;

// One kernel launch, captured from a live kernel or loaded from a recording file.
class CLQueuedKernel {
 public:
  // An empty launch for loading: only `ruvuve` is set, `kernel` stays null.
  explicit CLQueuedKernel(Ruvuve* lruvuve);
  // Captures a launch of a live kernel whose arguments are already set. A null
  // `_local_work_size` is remembered as all-zero local sizes and replayed as null.
  CLQueuedKernel(Ruvuve* lruvuve, cl_kernel _kernel, cl_uint _work_dim, const size_t* _global_work_size,
                 const size_t* _local_work_size);

  // Creates the kernel of a loaded launch from `program` and `name`, reads its argument names
  // and types and sets the stored arguments. The first failing OpenCL status, or CL_SUCCESS.
  cl_int create_kernel();
  // Launches it on the recorder's queue (creating the kernel of a loaded launch first).
  cl_int exec();
  void debug_print(bool verbose);
  int get_arg_num(const char* search_arg_name);
  Json to_json() const;

  cl_program program = nullptr;
  std::string name;
  cl_uint num_args = 0;
  std::vector<std::string> arg_names;
  std::vector<std::string> arg_types;
  std::vector<std::string> args;
  std::vector<int> args_size;
  cl_kernel kernel = nullptr;
  cl_uint work_dim = 0;
  size_t global_work_size[3] = {0, 0, 0};
  size_t local_work_size[3] = {0, 0, 0};
  Ruvuve* ruvuve = nullptr;

 private:
  void read_arg_info();
};

// One recorded GPU driver call.
class CachedIoctl {
 public:
  virtual ~CachedIoctl() = default;
  // Reissues the call: the driver's result (0, or -1 with errno set).
  virtual int exec() = 0;
};

// Bump allocator over one GPU memory object, mapped at the same address for CPU and GPU.
class GPUMalloc {
 public:
  GPUMalloc(int size, int fd);
  // Unmaps and frees the GPU object (the system never destroys a recorder, so in the system the
  // memory lives until the process ends).
  ~GPUMalloc();
  GPUMalloc(const GPUMalloc&) = delete;
  GPUMalloc& operator=(const GPUMalloc&) = delete;

  // A block of `size` bytes rounded up to 256; null when that does not fit in what remains.
  void* alloc(uint64_t size);
  // Whether the GPU object was allocated and mapped.
  bool mapped() const { return mapped_; }

  uint64_t base = 0;
  int remaining = 0;

 private:
  bool mapped_ = false;
  int fd_ = -1;
  uint32_t id_ = 0;
  void* start_ = nullptr;
  size_t length_ = 0;
};

// A recorded IOCTL_KGSL_GPUOBJ_SYNC: a copy of its kgsl_gpuobj_sync_obj array.
class CachedSync : public CachedIoctl {
 public:
  CachedSync(Ruvuve* ruvuve, std::string data);
  int exec() override;

  Ruvuve* ruvuve;
  std::string data;
};

// A recorded IOCTL_KGSL_GPU_COMMAND with private copies of its command buffers and fresh,
// zeroed memory for the objects it uses.
class CachedCommand : public CachedIoctl {
 public:
  // Records `cmd` into the recorder's GPU memory; null, with the reason in `why`, when it
  // cannot be recorded (sync points, GPU memory exhausted).
  static std::unique_ptr<CachedCommand> record(Ruvuve* lruvuve, const kgsl_gpu_command* cmd, std::string* why);
  int exec() override;

  kgsl_gpu_command cache;
  std::unique_ptr<kgsl_command_object[]> cmds;
  std::unique_ptr<kgsl_command_object[]> objs;
  Ruvuve* ruvuve;
  std::vector<std::shared_ptr<CLQueuedKernel>> kq;

 private:
  CachedCommand(Ruvuve* lruvuve, const kgsl_gpu_command* cmd);
};

class Ruvuve {
 public:
  // Makes the recorder current and starts capture. With `do_clinit`, it works in an OpenCL
  // context of its own; without, it adopts the context of the first launch it captures.
  explicit Ruvuve(bool do_clinit = false);
  // The system never destroys a recorder; one that is destroyed (a test's, a fuzzer's) releases
  // what it made: its input mappings, what load created, its own context and queue, its GPU
  // memory; and it is no longer current.
  ~Ruvuve();
  Ruvuve(const Ruvuve&) = delete;
  Ruvuve& operator=(const Ruvuve&) = delete;

  void clinit();
  // Ends capture and identifies the inputs and the output.
  void stop();
  // Replays the recording once with `finputs` (one per input, null keeps an input as it was)
  // and reads the output into `foutput`. 0; -1 when the recorder was abandoned (nothing is
  // replayed then), the GPU refused the power constraint (a context it does not know), or it
  // refused or faulted a replayed submission (its context is then faulted for good: the output
  // is left as it was, and every later replay fails the same way).
  int execute(float** finputs, float* foutput, bool slow);
  // Waits until the GPU has retired the last replayed submission: the driver's result.
  int wait();
  void find_inputs_outputs();
  void copy_inputs(float** finputs);
  void copy_output(float* foutput);
  // Launches every queued kernel, then finishes the queue: clFinish's result, or the status of
  // the first launch the driver refused (with a line that names it; the launches after it are not
  // made).
  cl_int clexec();
  // Appends the recording in `filename` to `kq`, creating its objects in `context`. 0, or -1
  // with a line that says what is wrong with the file; nothing is appended then.
  int load(const char* filename);
  // Writes `kq` to `filename` (device binaries with `save_binaries`, else program sources).
  // 0, or -1 when the file cannot be written.
  int save(const char* filename, bool save_binaries);

  // Gives the recorder up (see the top of this file); the first reason is kept.
  void abandon(const std::string& why);

  std::vector<cl_mem> input_clmem;
  std::vector<void*> inputs;
  std::vector<size_t> input_sizes;
  cl_mem output = nullptr;
  cl_context context = nullptr;
  cl_command_queue command_queue = nullptr;
  cl_device_id device_id = nullptr;
  int context_id = 0;
  int record = 0;
  int timestamp = -1;
  std::unique_ptr<GPUMalloc> ram;
  std::vector<std::unique_ptr<CachedIoctl>> cmds;
  int fd = -1;
  std::vector<std::shared_ptr<CLQueuedKernel>> kq;
  std::vector<std::shared_ptr<CLQueuedKernel>> ckq;
  // Why the recorder was abandoned; empty while it is sound.
  std::string failure;
  // What load created and clinit made, released by the destructor.
  std::vector<cl_mem> loaded_mems;
  std::vector<cl_program> loaded_programs;
  std::vector<cl_kernel> loaded_kernels;
  bool own_context = false;
};

// Whether the environment asks for the driver's trace lines (GPU_TRACE set, and not "0"): the
// context-creation line, the line of every failing driver call, and the recorder's clexec and
// stop counts. Without it a GPU run prints only what its user needs (results, refusals,
// abandoned recordings).
bool ruvuve_trace_asked();

// Whether the process's `ioctl` and `dlsym` are the recorder's hooks: linked into the
// executable and exported by it.
bool ruvuve_hooks_present();
// The work of the `ioctl` hook for one call: what the hook does before and after the C library's
// `ioctl`, whose result it returns (errno as that left it).
int ruvuve_ioctl(int filedes, unsigned long request, void* argp);

// Debug dump of `len` bytes (a multiple of 4) as 32-bit words, sixteen a line.
void hexdump(const uint8_t* d, int len);

// The capture versions that lookups by name receive.
extern "C" {
cl_int ruvuve_clSetKernelArg(cl_kernel kernel, cl_uint arg_index, size_t arg_size, const void* arg_value);
cl_int ruvuve_clEnqueueNDRangeKernel(cl_command_queue command_queue, cl_kernel kernel, cl_uint work_dim,
                                     const size_t* global_work_offset, const size_t* global_work_size,
                                     const size_t* local_work_size, cl_uint num_events_in_wait_list,
                                     const cl_event* event_wait_list, cl_event* event);
cl_int ruvuve_clFinish(cl_command_queue command_queue);
cl_program ruvuve_clCreateProgramWithSource(cl_context context, cl_uint count, const char** strings,
                                            const size_t* lengths, cl_int* errcode_ret);
}
