// Emulated "/dev/ion" for hosts without the ION allocator.
//
// The library interposes open (for exactly the path "/dev/ion") and ioctl (for descriptors it
// handed out); every other call goes straight to the kernel. Each open is one ION client with
// its own handle table. Buffers are sealed memfds, so they can be shared with other processes
// over SCM_RIGHTS and mapped there like the kernel's shared buffers. Wrong requests fail the way
// the kernel fails them: -1 with errno EINVAL, ENOTTY, EBADF, EFAULT, ENODEV or ENOMEM.
//
// A client descriptor is one end of a socket pair whose other end the library keeps: when the
// program has closed every copy of its end, the kept end sees a hang-up and the client, with
// all its handles, is released. Clients are recognised by the identity of the descriptor's
// file (device and inode), never by its number.

#include <errno.h>
#include <fcntl.h>
#include <linux/ion.h>
#include <linux/msm_ion.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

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

struct Client {
  int kept_fd;  // the library's end of the pair
  int next_handle = 1;
  std::map<ion_user_handle_t, Buffer> handles;
};

struct Device {
  std::mutex mu;
  std::map<FileId, Client> clients;
};

// Never destroyed: other libraries may issue requests from their own static destructors.
Device& device() {
  static Device* d = new Device;
  return *d;
}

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

// Copies between the caller's memory and ours the way the kernel does, so that a bad pointer
// is an EFAULT and not a crash.
bool copy_user(void* dst, const void* src, size_t n, bool from_user) {
  static std::atomic<bool> checked_copies{true};
  if (dst == nullptr || src == nullptr) return false;
  if (checked_copies.load(std::memory_order_relaxed)) {
    struct iovec local = {from_user ? dst : const_cast<void*>(src), n};
    struct iovec remote = {from_user ? const_cast<void*>(src) : dst, n};
    ssize_t r = from_user ? process_vm_readv(getpid(), &local, 1, &remote, 1, 0)
                          : process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (r == static_cast<ssize_t>(n)) return true;
    if (r >= 0 || errno == EFAULT) return false;
    // Some sandboxes refuse process_vm_*; fall back to plain copies (null checked above).
    checked_copies.store(false, std::memory_order_relaxed);
  }
  memcpy(dst, src, n);
  return true;
}

template <typename T>
bool copy_from_user(T* dst, const void* src) {
  return copy_user(dst, src, sizeof(T), true);
}
template <typename T>
bool copy_to_user(void* dst, const T& src) {
  return copy_user(dst, &src, sizeof(T), false);
}

int kernel_openat(const char* path, int flags, mode_t mode) {
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

// Releases the clients whose descriptors the program has closed. Caller holds the lock.
void prune_closed_clients(Device& d) {
  for (auto it = d.clients.begin(); it != d.clients.end();) {
    struct pollfd p = {it->second.kept_fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR))) {
      for (auto& h : it->second.handles) close(h.second.memfd);
      close(it->second.kept_fd);
      it = d.clients.erase(it);
    } else {
      ++it;
    }
  }
}

int open_client(int flags) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  if (!(flags & O_CLOEXEC)) fcntl(sv[0], F_SETFD, 0);
  FileId id;
  if (!file_id(sv[0], &id)) {
    int e = errno;
    close(sv[0]);
    close(sv[1]);
    return fail(e);
  }
  Device& d = device();
  std::lock_guard<std::mutex> lk(d.mu);
  prune_closed_clients(d);
  Client& c = d.clients[id];
  c.kept_fd = sv[1];
  return sv[0];
}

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

int ion_alloc(Client& c, void* arg) {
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

int ion_free(Client& c, void* arg) {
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

int ion_share(Client& c, void* arg) {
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

int ion_import(Client& c, void* arg) {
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

int ion_custom(Client& c, void* arg) {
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

int ion_ioctl(Client& c, unsigned long request, void* arg) {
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

int open_impl(const char* path, int flags, mode_t mode) {
  if (path != nullptr && strcmp(path, kDevicePath) == 0) return open_client(flags);
  return kernel_openat(path, flags, mode);
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_impl(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_impl(path, flags, mode);
}

// The fortified forms the C library's headers call when the flags are not a constant.
int __open_2(const char* path, int flags) {
  return open_impl(path, flags, 0);
}
int __open64_2(const char* path, int flags) {
  return open_impl(path, flags, 0);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);

  FileId id;
  if (fd >= 0 && file_id(fd, &id)) {
    Device& d = device();
    std::lock_guard<std::mutex> lk(d.mu);
    auto it = d.clients.find(id);
    if (it != d.clients.end()) {
      prune_closed_clients(d);  // a hung-up client's inode may since belong to another file
      it = d.clients.find(id);
      if (it != d.clients.end()) return ion_ioctl(it->second, request, arg);
    }
  }
  return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

}  // extern "C"
