// Emulated "/dev/ion" for hosts without the ION allocator.
//
// The device registers with devemu, which hands out the client descriptors and routes their
// requests here; each open is one ION client with its own handle table, released with all its
// handles when the program has closed every copy of the descriptor. Buffers are sealed memfds,
// so they can be shared with other processes over SCM_RIGHTS and mapped there like the kernel's
// shared buffers. Wrong requests fail the way the kernel fails them: -1 with errno EINVAL,
// ENOTTY, EBADF, EFAULT, ENODEV or ENOMEM.

#include <errno.h>
#include <fcntl.h>
#include <linux/ion.h>
#include <linux/msm_ion.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "devemu.h"

namespace {

constexpr char kDevicePath[] = "/dev/ion";
// Name and seals every emulated buffer carries; import accepts nothing else.
constexpr char kBufferName[] = "ion_system_heap";
constexpr int kBufferSeals = F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

struct Buffer {
  int memfd;    // the library's own descriptor of the buffer
  size_t size;  // bytes of the memfd (the request rounded up to pages)
  FileId id;
  int refs;  // an import of a buffer the client already holds returns the same handle
};

struct Handles {
  int next_handle = 1;
  std::map<ion_user_handle_t, Buffer> handles;
};

bool file_id(int fd, FileId* id) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

int fail(int err) {
  errno = err;
  return -1;
}

using devemu::copy_from_user;
using devemu::copy_to_user;

bool is_emulated_buffer(int fd) {
  if (fcntl(fd, F_GET_SEALS) != kBufferSeals) return false;
  char link[64];
  char target[128];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n < 0) return false;
  target[n] = '\0';
  return std::string(target) == std::string("/memfd:") + kBufferName + " (deleted)";
}

int ion_alloc(Handles& c, void* arg) {
  ion_allocation_data data;
  if (!copy_from_user(&data, arg)) return fail(EFAULT);
  if (data.len == 0) return fail(EINVAL);
  if (!(data.heap_id_mask & (1u << ION_SYSTEM_HEAP_ID))) return fail(ENODEV);
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (data.len > SIZE_MAX - page) return fail(ENOMEM);
  size_t size = (data.len + page - 1) / page * page;
  int memfd = memfd_create(kBufferName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (memfd < 0) return fail(ENOMEM);
  Buffer b = {memfd, size, {}, 1};
  if (ftruncate(memfd, static_cast<off_t>(size)) != 0 || fcntl(memfd, F_ADD_SEALS, kBufferSeals) != 0 ||
      !file_id(memfd, &b.id)) {
    close(memfd);
    return fail(ENOMEM);
  }
  data.handle = c.next_handle;
  if (!copy_to_user(arg, data)) {
    close(memfd);
    return fail(EFAULT);
  }
  c.handles[c.next_handle++] = b;
  return 0;
}

int ion_free(Handles& c, void* arg) {
  ion_handle_data data;
  if (!copy_from_user(&data, arg)) return fail(EFAULT);
  auto it = c.handles.find(data.handle);
  if (it == c.handles.end()) return fail(EINVAL);
  if (--it->second.refs == 0) {
    close(it->second.memfd);
    c.handles.erase(it);
  }
  return 0;
}

int ion_share(Handles& c, void* arg) {
  ion_fd_data data;
  if (!copy_from_user(&data, arg)) return fail(EFAULT);
  auto it = c.handles.find(data.handle);
  if (it == c.handles.end()) return fail(EINVAL);
  int fd = fcntl(it->second.memfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  data.fd = fd;
  if (!copy_to_user(arg, data)) {
    close(fd);
    return fail(EFAULT);
  }
  return 0;
}

int ion_import(Handles& c, void* arg) {
  ion_fd_data data;
  if (!copy_from_user(&data, arg)) return fail(EFAULT);
  FileId id;
  if (data.fd < 0 || !file_id(data.fd, &id)) return fail(EBADF);
  if (!is_emulated_buffer(data.fd)) return fail(EINVAL);
  for (auto& h : c.handles) {
    if (h.second.id == id) {
      data.handle = h.first;
      if (!copy_to_user(arg, data)) return fail(EFAULT);
      h.second.refs++;
      return 0;
    }
  }
  struct stat st;
  if (fstat(data.fd, &st) != 0) return fail(EBADF);
  int memfd = fcntl(data.fd, F_DUPFD_CLOEXEC, 0);
  if (memfd < 0) return -1;
  data.handle = c.next_handle;
  if (!copy_to_user(arg, data)) {
    close(memfd);
    return fail(EFAULT);
  }
  c.handles[c.next_handle++] = {memfd, static_cast<size_t>(st.st_size), id, 1};
  return 0;
}

int ion_custom(Handles& c, void* arg) {
  ion_custom_data custom;
  if (!copy_from_user(&custom, arg)) return fail(EFAULT);
  if (custom.cmd != ION_IOC_CLEAN_CACHES && custom.cmd != ION_IOC_INV_CACHES &&
      custom.cmd != ION_IOC_CLEAN_INV_CACHES) {
    return fail(ENOTTY);
  }
  ion_flush_data flush;
  if (!copy_from_user(&flush, reinterpret_cast<void*>(custom.arg))) return fail(EFAULT);
  auto it = c.handles.find(flush.handle);
  if (it == c.handles.end()) return fail(EINVAL);
  if (flush.vaddr == nullptr || static_cast<size_t>(flush.offset) + flush.length > it->second.size) {
    return fail(EINVAL);
  }
  // Host caches are coherent; what remains of cleaning and invalidating is ordering.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return 0;
}

int ion_ioctl(Handles& c, unsigned long request, void* arg) {
  switch (request) {
    case ION_IOC_ALLOC:
      return ion_alloc(c, arg);
    case ION_IOC_FREE:
      return ion_free(c, arg);
    case ION_IOC_SHARE:
      return ion_share(c, arg);
    case ION_IOC_IMPORT:
      return ion_import(c, arg);
    case ION_IOC_CUSTOM:
      return ion_custom(c, arg);
    default:
      return fail(ENOTTY);
  }
}

// One open of the device. Requests of one client are serialised; clients are independent.
class IonDevice : public devemu::Client {
 public:
  ~IonDevice() override {
    for (auto& h : handles_.handles) close(h.second.memfd);
  }
  int ioctl(unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> lk(mu_);
    return ion_ioctl(handles_, request, arg);
  }

 private:
  std::mutex mu_;
  Handles handles_;
};

std::unique_ptr<devemu::Client> open_ion(int /*flags*/) {
  return std::make_unique<IonDevice>();
}

const bool registered = (devemu::register_device(kDevicePath, open_ion, {ION_IOC_MAGIC}), true);

}  // namespace
