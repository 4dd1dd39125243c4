// The ION side of VisionBuf: allocation, sharing, import, cache maintenance and release, all
// through the process's ioctl on the ION device.

#include <CL/cl_ext.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/ion.h>
#include <linux/msm_ion.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/check.h"
#include "common/util.h"
#include "tessel/visionipc/visionbuf.h"

namespace {

// The process's ION client: opened by the first allocate or import, never closed.
int ion_fd = -1;

// A failed open leaves ion_fd at -1, so the next call tries again; until one succeeds, each ION
// request fails and the caller sees that result.
void ion_init() {
  if (ion_fd == -1) ion_fd = open("/dev/ion", O_RDWR | O_NONBLOCK);
}

// One ION request, retried while interrupted.
int ion_request(unsigned long request, void* arg) {
  return util::retry_eintr([&] { return ioctl(ion_fd, request, arg); });
}

// Writes *handle only on success, so a failed import leaves the caller's value as it was.
int ion_import_handle(int fd, int* handle) {
  ion_fd_data fd_data = {};
  fd_data.fd = fd;
  int err = ion_request(ION_IOC_IMPORT, &fd_data);
  if (err == 0) *handle = fd_data.handle;
  return err;
}

// MAP_SHARED makes writes here visible to every process mapping the same buffer. Failure is
// MAP_FAILED, not null.
void* map_shared(int fd, size_t len) {
  return mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

}  // namespace

void VisionBuf::allocate(size_t length) {
  ion_init();

  ion_allocation_data ion_alloc = {};
  // The extra 8 bytes hold the frame-id word. For a 1920x1080 YUV picture, length is 3110400,
  // 3110408 bytes are requested, and frame_id points at addr + 3110400.
  ion_alloc.len = length + 8;
  ion_alloc.align = 4096;
  ion_alloc.heap_id_mask = 1u << ION_SYSTEM_HEAP_ID;
  ion_alloc.flags = ION_FLAG_CACHED;
  int err = ion_request(ION_IOC_ALLOC, &ion_alloc);
  CHECK(err == 0);

  // The handle means something only to this process's ION client; sharing turns it into a
  // descriptor that can be passed to another process.
  ion_fd_data fd_data = {};
  fd_data.handle = ion_alloc.handle;
  err = ion_request(ION_IOC_SHARE, &fd_data);
  CHECK(err == 0);

  void* mmap_addr = map_shared(fd_data.fd, length + 8);
  CHECK(mmap_addr != MAP_FAILED);
  memset(mmap_addr, 0, length + 8);

  this->len = length;
  this->mmap_len = length + 8;
  this->handle = ion_alloc.handle;
  this->fd = fd_data.fd;
  this->addr = mmap_addr;
  this->frame_id = reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(mmap_addr) + length);
}

void VisionBuf::import() {
  CHECK(this->fd >= 0);
  ion_init();
  int err = ion_import_handle(this->fd, &this->handle);
  CHECK(err == 0);
  this->addr = map_shared(this->fd, this->mmap_len);
  CHECK(this->addr != MAP_FAILED);
  this->frame_id = reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(this->addr) + this->len);
}

bool VisionBuf::try_import() {
  struct stat st;
  if (this->fd < 0 || fstat(this->fd, &st) != 0) {
    errno = EBADF;
    return false;
  }
  // The order comparison comes first because the unsigned subtraction can wrap: len = 2^64 - 4
  // with mmap_len = 4 also gives a difference of 8. The size test covers regular files only; other
  // descriptors are left for the ION import to judge.
  if (this->mmap_len < this->len || this->mmap_len - this->len != 8 ||
      (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < this->mmap_len)) {
    errno = EINVAL;  // mapping past the end of the memory would fault on first touch
    return false;
  }
  ion_init();
  // Handle and mapping stay in locals until both steps succeed, so a refusal leaves the record's
  // fields untouched.
  int handle = 0;
  if (ion_import_handle(this->fd, &handle) != 0) return false;
  void* mapped = map_shared(this->fd, this->mmap_len);
  if (mapped == MAP_FAILED) {
    // The release request below may overwrite errno, and the caller needs the mmap error.
    int e = errno;
    ion_handle_data handle_data = {handle};
    ion_request(ION_IOC_FREE, &handle_data);
    errno = e;
    return false;
  }
  this->handle = handle;
  this->addr = mapped;
  this->frame_id = reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(mapped) + this->len);
  return true;
}

void VisionBuf::init_cl(cl_device_id /*device_id*/, cl_context ctx) {
  CHECK(((uintptr_t)this->addr % DEVICE_PAGE_SIZE_CL) == 0);
  // The GPU driver wraps the ION memory through its host-pointer extension, so the GPU reads the
  // very pages the camera wrote.
  cl_mem_ion_host_ptr ion_cl = {};
  ion_cl.ext_host_ptr.allocation_type = CL_MEM_ION_HOST_PTR_QCOM;
  ion_cl.ext_host_ptr.host_cache_policy = CL_MEM_HOST_UNCACHED_QCOM;  // 0x40A4, as the system has always passed
  ion_cl.ion_filedesc = this->fd;
  ion_cl.ion_hostptr = this->addr;
  cl_int err = CL_SUCCESS;
  // With the extension flag, the host pointer argument is the address of ion_cl, which in turn
  // carries the descriptor and the mapped address.
  this->buf_cl = clCreateBuffer(ctx, CL_MEM_USE_HOST_PTR | CL_MEM_EXT_HOST_PTR_QCOM, this->len, &ion_cl, &err);
  CHECK(err == 0);
}

int VisionBuf::sync(int dir) {
  CHECK(dir == VISIONBUF_SYNC_FROM_DEVICE || dir == VISIONBUF_SYNC_TO_DEVICE);
  ion_flush_data flush_data = {};
  flush_data.handle = this->handle;
  flush_data.fd = 0;
  flush_data.vaddr = this->addr;
  flush_data.offset = 0;
  flush_data.length = static_cast<unsigned int>(this->len);

  ion_custom_data custom_data = {};
  // Invalidating drops cached lines so the CPU rereads memory; cleaning writes dirty lines back to
  // memory.
  custom_data.cmd = dir == VISIONBUF_SYNC_FROM_DEVICE ? ION_IOC_INV_CACHES : ION_IOC_CLEAN_CACHES;
  custom_data.arg = reinterpret_cast<unsigned long>(&flush_data);
  return ion_request(ION_IOC_CUSTOM, &custom_data);
}

int VisionBuf::free() {
  // The OpenCL object goes first because it uses the mapping as its storage. It is null when
  // init_cl was not called.
  if (this->buf_cl) {
    cl_int err = clReleaseMemObject(this->buf_cl);
    if (err != CL_SUCCESS) return err;
  }
  if (munmap(this->addr, this->mmap_len) != 0) return -1;
  if (close(this->fd) != 0) return -1;
  // The handle holds its own reference to the memory, so unmapping and closing alone would not
  // release it.
  ion_handle_data handle_data = {};
  handle_data.handle = this->handle;
  return ion_request(ION_IOC_FREE, &handle_data);
}
