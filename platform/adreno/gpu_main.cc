// kgsl-gpu: the emulated GPU's execution unit (gpu_process.h). The device starts it with the
// socket as descriptor 3 and its client's memfd as descriptor 4; it maps GPU memory only where
// the device's messages say, runs what it is sent on PoCL and answers each message. It ends at
// the end of the socket, or when the device kills it.

#include <CL/cl_icd.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gpu_process.h"
#include "kgsl_emu.h"

namespace {

// main closes every descriptor above kMemfd that it can, so a further inherited descriptor would
// need that bound moved.
constexpr int kSocket = 3, kMemfd = 4;
// 268435456 bytes. A longer message makes receive_message fail, which ends the main loop.
constexpr size_t kMaxMessage = size_t{256} << 20;

// The OpenCL calls here go through this table, so open_pocl has to succeed before anything else
// runs.
const cl_icd_dispatch* d = nullptr;
cl_context context = nullptr;
cl_device_id device = nullptr;
cl_command_queue queue = nullptr;

// A memory object's pages, between two inaccessible guard pages: a kernel that runs off either
// end of its memory faults there rather than writing into another object's.
constexpr size_t kGuard = 4096;

struct Mapping {
  void* reserved = MAP_FAILED;  // the guards and the pages between them
  // Counts both guards, so that one munmap removes the whole range, including the pages mapped
  // over its middle.
  size_t length = 0;
  char* pages() const { return static_cast<char*>(reserved) + kGuard; }
  ~Mapping() {
    if (reserved != MAP_FAILED) munmap(reserved, length);
  }
};

// A kernel, memory object or sampler of the device, by its id.
struct Thing {
  cl_kernel kernel = nullptr;
  cl_mem mem = nullptr;
  cl_sampler sampler = nullptr;
  std::unique_ptr<Mapping> mapping;  // a memory object's view of GPU memory
  ~Thing() {
    // This body runs before the members are destroyed, so the memory object is released while the
    // pages it uses as host memory are still mapped.
    if (kernel) d->clReleaseKernel(kernel);
    if (mem) d->clReleaseMemObject(mem);
    if (sampler) d->clReleaseSampler(sampler);
  }
};

// Storing under an id already in use destroys the former Thing. The process leaves through _exit,
// so what is still here at the end is not released one by one.
std::map<uint32_t, std::unique_ptr<Thing>> things;
// A program that builds stays for the life of the process, so later kernels from the same source
// and options skip the build.
std::map<std::pair<std::string, std::string>, cl_program> programs;  // by options and source

bool open_pocl() {
  void* lib = dlopen("libpocl.so.2", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  using GetAddress = void* (*)(const char*);
  using GetPlatforms = cl_int (*)(cl_uint, cl_platform_id*, cl_uint*);
  // PoCL is opened directly, without an ICD loader: this one exported function yields the entry
  // point that lists its platforms.
  auto get_address = reinterpret_cast<GetAddress>(dlsym(lib, "clGetExtensionFunctionAddress"));
  auto get_platforms = get_address ? reinterpret_cast<GetPlatforms>(get_address("clIcdGetPlatformIDsKHR")) : nullptr;
  cl_platform_id platform = nullptr;
  cl_uint n = 0;
  if (get_platforms == nullptr || get_platforms(1, &platform, &n) != CL_SUCCESS || n == 0) return false;
  // By the ICD convention an OpenCL object begins with a pointer to its dispatch table, so the
  // platform's first word is the table.
  d = *reinterpret_cast<const cl_icd_dispatch* const*>(platform);
  cl_int err = d->clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr);
  // Each step runs if the one before it succeeded, so `err` ends up holding the first failure.
  if (err == CL_SUCCESS) context = d->clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
  if (err == CL_SUCCESS) queue = d->clCreateCommandQueue(context, device, 0, &err);
  return err == CL_SUCCESS;
}

cl_int make_kernel(gpu_process::Reader& in, uint32_t id) {
  std::string name, options, source;
  if (!in.get_string(&name) || !in.get_string(&options) || !in.get_string(&source)) return CL_INVALID_VALUE;
  cl_int err = CL_SUCCESS;
  // For a new key operator[] inserts a null program, and null means not built yet. The failure
  // path below therefore erases the entry again.
  cl_program& prg = programs[{options, source}];
  if (prg == nullptr) {
    const char* src = source.c_str();
    prg = d->clCreateProgramWithSource(context, 1, &src, nullptr, &err);
    if (err == CL_SUCCESS) err = d->clBuildProgram(prg, 1, &device, options.c_str(), nullptr, nullptr);
    if (err != CL_SUCCESS) {
      fprintf(stderr, "kgsl-gpu: a program does not build (%d) with options [%s]\n", err, options.c_str());
      // `prg` refers to the map entry, so the release has to come before the erase.
      if (prg) d->clReleaseProgram(prg);
      programs.erase({options, source});
      return err;
    }
  }
  auto t = std::make_unique<Thing>();
  // An unknown kernel name fails here but leaves the program cached, since the build itself is
  // good.
  t->kernel = d->clCreateKernel(prg, name.c_str(), &err);
  if (err != CL_SUCCESS) return err;
  things[id] = std::move(t);
  return CL_SUCCESS;
}

cl_int make_mem(gpu_process::Reader& in, uint32_t id, int fd) {
  uint32_t from_fd = 0, type = 0, order = 0, data_type = 0;
  uint64_t file_offset = 0, map_length = 0, inner = 0, size = 0, width = 0, height = 0, row_pitch = 0;
  // `inner` is tested against map_length first, so the subtraction after it cannot wrap. With
  // map_length 8192 and inner 4096, a size of 5000 is refused because 4096 bytes remain.
  if (!in.get(&from_fd) || !in.get(&file_offset) || !in.get(&map_length) || !in.get(&inner) || !in.get(&size) ||
      !in.get(&type) || !in.get(&order) || !in.get(&data_type) || !in.get(&width) || !in.get(&height) ||
      !in.get(&row_pitch) || (from_fd && fd < 0) || inner > map_length || size > map_length - inner) {
    return CL_INVALID_VALUE;
  }
  auto t = std::make_unique<Thing>();
  t->mapping = std::make_unique<Mapping>();
  // Keeps the sum on the next line from wrapping round to a small length.
  if (map_length > SIZE_MAX - 2 * kGuard) return CL_INVALID_VALUE;
  t->mapping->length = map_length + 2 * kGuard;
  // Reserves the whole range without access, then maps the file over its middle with MAP_FIXED.
  // For 8192 bytes, 16384 are reserved and the guards keep the first and last 4096. If the second
  // mmap fails, the Mapping's destructor gives the reservation back.
  t->mapping->reserved =
      mmap(nullptr, t->mapping->length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (t->mapping->reserved == MAP_FAILED ||
      mmap(t->mapping->pages(), map_length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, from_fd ? fd : kMemfd,
           static_cast<off_t>(file_offset)) == MAP_FAILED) {
    return CL_OUT_OF_RESOURCES;
  }
  void* host = t->mapping->pages() + inner;
  cl_int err = CL_SUCCESS;
  if (type == CL_MEM_OBJECT_BUFFER) {
    // With CL_MEM_USE_HOST_PTR the object's storage is the mapped pages themselves. As they are
    // MAP_SHARED, what a kernel writes reaches the file behind them.
    t->mem = d->clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, size, host, &err);
  } else {
    cl_image_format format = {order, data_type};
    cl_image_desc desc = {};
    desc.image_type = type;
    desc.image_width = width;
    desc.image_height = height;
    desc.image_row_pitch = row_pitch;
    t->mem = d->clCreateImage(context, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, &format, &desc, host, &err);
  }
  // Returning here destroys `t`, which unmaps the pages; `things` is untouched.
  if (err != CL_SUCCESS) return err;
  things[id] = std::move(t);
  return CL_SUCCESS;
}

cl_int make_sampler(gpu_process::Reader& in, uint32_t id) {
  uint32_t normalized = 0, addressing = 0, filter = 0;
  if (!in.get(&normalized) || !in.get(&addressing) || !in.get(&filter)) return CL_INVALID_VALUE;
  // Name and value pairs, ended by the zero.
  const cl_sampler_properties props[] = {CL_SAMPLER_NORMALIZED_COORDS,
                                         normalized,
                                         CL_SAMPLER_ADDRESSING_MODE,
                                         addressing,
                                         CL_SAMPLER_FILTER_MODE,
                                         filter,
                                         0};
  cl_int err = CL_SUCCESS;
  auto t = std::make_unique<Thing>();
  t->sampler = d->clCreateSamplerWithProperties(context, props, &err);
  if (err != CL_SUCCESS) return err;
  things[id] = std::move(t);
  return CL_SUCCESS;
}

// Gives null both for an unknown id and for a kernel or sampler, so callers need a single test.
cl_mem mem_of(uint32_t id) {
  auto o = things.find(id);
  return o != things.end() ? o->second->mem : nullptr;
}

bool is_buffer(cl_mem m) {
  cl_mem_object_type t = 0;
  d->clGetMemObjectInfo(m, CL_MEM_TYPE, sizeof(t), &t, nullptr);
  return t == CL_MEM_OBJECT_BUFFER;
}

// A copy or a fill (the device has checked its bounds); PoCL's status, or 1 for a damaged
// message.
cl_int copy_or_fill(gpu_process::Reader& in, uint32_t op) {
  uint32_t src_id = 0, dst_id = 0;
  uint64_t so[3], dor[3], rg[3];
  std::string pattern;
  if (!in.get(&src_id) || !in.get(&dst_id) || !in.get_bytes(so, sizeof(so)) || !in.get_bytes(dor, sizeof(dor)) ||
      !in.get_bytes(rg, sizeof(rg)) || !in.get_string(&pattern)) {
    // OpenCL status codes are zero or negative, so 1 cannot be mistaken for one of PoCL's.
    return 1;
  }
  size_t s[3], o[3], r[3];
  // The message carries 64-bit fields, while the OpenCL calls take arrays of size_t.
  for (int i = 0; i < 3; i++) s[i] = so[i], o[i] = dor[i], r[i] = rg[i];
  cl_mem src = mem_of(src_id), dst = mem_of(dst_id);
  if (dst == nullptr || (op == KGSL_EMU_OP_COPY && src == nullptr)) return CL_INVALID_MEM_OBJECT;
  if (op != KGSL_EMU_OP_COPY) {  // a fill
    // A buffer uses the first origin and region element, counted in bytes; an image uses all
    // three.
    return is_buffer(dst)
               ? d->clEnqueueFillBuffer(queue, dst, pattern.data(), pattern.size(), o[0], r[0], 0, nullptr, nullptr)
               : d->clEnqueueFillImage(queue, dst, pattern.data(), o, r, 0, nullptr, nullptr);
  }
  const bool from_buffer = is_buffer(src), to_buffer = is_buffer(dst);
  // The four pairings of buffer and image each have their own call. The buffer side takes a single
  // byte offset, the image side a three-part origin.
  if (from_buffer && to_buffer) return d->clEnqueueCopyBuffer(queue, src, dst, s[0], o[0], r[0], 0, nullptr, nullptr);
  if (from_buffer) return d->clEnqueueCopyBufferToImage(queue, src, dst, s[0], o, r, 0, nullptr, nullptr);
  if (to_buffer) return d->clEnqueueCopyImageToBuffer(queue, src, dst, s, r, o[0], 0, nullptr, nullptr);
  return d->clEnqueueCopyImage(queue, src, dst, s, o, r, 0, nullptr, nullptr);
}

// Runs the commands of one submission; the number PoCL refused, or -1 for a damaged message.
int run(gpu_process::Reader& in) {
  uint32_t launches = 0;
  if (!in.get(&launches)) return -1;
  int refused = 0;
  std::vector<uint8_t> value;
  for (uint32_t n = 0; n < launches; n++) {
    uint32_t op = 0;
    if (!in.get(&op)) return -1;
    if (op != KGSL_EMU_OP_RUN_KERNEL) {
      const cl_int err = copy_or_fill(in, op);
      // Once a field is cut short, the start of the next command is unknown, so the rest of the
      // message is given up.
      if (err == 1) return -1;
      // A refused command adds one to the count and the commands after it still run.
      refused += err != CL_SUCCESS;
      continue;
    }
    uint32_t kernel_id = 0, work_dim = 0, has_local = 0, num_args = 0;
    uint64_t offset[3], global[3], local[3];
    if (!in.get(&kernel_id) || !in.get(&work_dim) || !in.get(&has_local) || !in.get(&num_args) ||
        !in.get_bytes(offset, sizeof(offset)) || !in.get_bytes(global, sizeof(global)) ||
        !in.get_bytes(local, sizeof(local)) || work_dim < 1 || work_dim > 3) {
      return -1;
    }
    auto k = things.find(kernel_id);
    cl_kernel kernel = k != things.end() ? k->second->kernel : nullptr;
    // `err` keeps the first failure while the argument loop reads on: the remaining fields must be
    // consumed for the next command to be found.
    cl_int err = kernel ? CL_SUCCESS : CL_INVALID_KERNEL;
    for (uint32_t i = 0; i < num_args; i++) {
      uint32_t kind = 0, size = 0;
      if (!in.get(&kind) || !in.get(&size)) return -1;
      if (kind == 1) {  // a value
        value.resize(size);
        if (!in.get_bytes(value.data(), size)) return -1;
        if (err == CL_SUCCESS) err = d->clSetKernelArg(kernel, i, size, value.data());
      } else if (kind == 2) {  // an object
        uint32_t id = 0;
        if (!in.get(&id)) return -1;
        auto o = things.find(id);
        // Id 0 stands for a null memory object. `o` is then the end iterator, so the uses of it
        // below test the id first.
        if (id != 0 && o == things.end()) err = CL_INVALID_ARG_VALUE;
        // Skips the call but not the reading, as the id has already been taken from the message.
        if (err != CL_SUCCESS) continue;
        if (id != 0 && o->second->sampler) {
          err = d->clSetKernelArg(kernel, i, sizeof(cl_sampler), &o->second->sampler);
        } else {
          cl_mem mem = id != 0 ? o->second->mem : nullptr;
          err = d->clSetKernelArg(kernel, i, sizeof(mem), &mem);
        }
      } else if (err == CL_SUCCESS) {  // local memory
        // A size with a null value pointer is how OpenCL asks for local memory.
        err = d->clSetKernelArg(kernel, i, size, nullptr);
      }
    }
    size_t o[3], g[3], l[3];
    for (int i = 0; i < 3; i++) o[i] = offset[i], g[i] = global[i], l[i] = local[i];
    if (err == CL_SUCCESS) {
      // Without a local size PoCL chooses the work-group size itself.
      err = d->clEnqueueNDRangeKernel(queue, kernel, work_dim, o, g, has_local ? l : nullptr, 0, nullptr, nullptr);
    }
    refused += err != CL_SUCCESS;
  }
  // Waits for the whole submission, so its results are in the shared memory before main sends the
  // reply.
  d->clFinish(queue);
  return refused;
}

}  // namespace

int main() {
  // Nothing of the program but what the device hands over.
#ifdef SYS_close_range
  if (syscall(SYS_close_range, kMemfd + 1, ~0u, 0) != 0)
#endif
  {
    // Reached when close_range is unavailable or fails; closes descriptors 5 to 1023 one at a
    // time.
    for (int fd = kMemfd + 1; fd < 1024; fd++) close(fd);
  }
  if (!open_pocl()) {
    fprintf(stderr, "kgsl-gpu: PoCL cannot be opened\n");
    return 1;
  }
  gpu_process::Head head;
  std::string body;
  int fd = -1;
  // One message is handled at a time, in order of arrival, until the stream ends, a read fails or
  // a message is too long.
  while (gpu_process::receive_message(kSocket, &head, &body, &fd, kMaxMessage)) {
    // The Reader keeps a reference to `body`, which stays unchanged until the next receive.
    gpu_process::Reader in(body);
    uint32_t id = 0;
    int32_t status = 0;
    // Tested first because a kRun body starts with its command count, whereas the other requests
    // start with an id.
    if (head.type == gpu_process::kRun) {
      status = run(in);
    } else if (!in.get(&id)) {
      status = CL_INVALID_VALUE;
    } else if (head.type == gpu_process::kKernel) {
      status = make_kernel(in, id);
    } else if (head.type == gpu_process::kMem) {
      status = make_mem(in, id, fd);
    } else if (head.type == gpu_process::kSampler) {
      status = make_sampler(in, id);
    } else if (head.type == gpu_process::kDrop) {
      // Erasing an unknown id does nothing.
      things.erase(id);
    }
    // Closed whether or not the message used it: a mapping made by make_mem stays valid without
    // its descriptor.
    if (fd >= 0) close(fd);
    // The device expects no answer to a drop; one sent here would be read as the reply to its next
    // message.
    if (head.type == gpu_process::kDrop) continue;
    gpu_process::Writer reply;
    reply.put(status);
    if (!gpu_process::send_message(kSocket, gpu_process::kReply, reply.bytes())) break;
  }
  // The device is gone: what PoCL holds goes with the process.
  _exit(0);
}
