// The interposer of emulated devices: open, ioctl, mmap, munmap and close for the whole process.

#include "devemu.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <poll.h>
#include <pthread.h>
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
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace devemu {

void* Client::mmap(void*, size_t, int, int, off_t) {
  errno = ENODEV;
  return MAP_FAILED;
}

namespace {

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

struct Device {
  const char* path;
  OpenFn open;
};

// One open: the client and the end of its socket pair that devemu keeps.
struct Entry {
  std::shared_ptr<Client> client;
  int kept_fd;
};

struct Mapping {
  uintptr_t end;
  const Client* client;
  off_t offset;
};

// Descriptors below this number have a flag each: set while the number may be a client's.
constexpr int kSlots = 1 << 16;

struct State {
  std::mutex mu;
  std::map<FileId, Entry> clients;
  std::map<uintptr_t, Mapping> mappings;  // by start address
  std::atomic<size_t> mapping_count{0};   // > 0: munmap and fixed mmaps are checked
};

// What every ioctl reads, in static storage (zero before any code runs, no guard to test).
std::atomic<uint8_t> g_slots[kSlots];
// The registered devices, published entry by entry: every open of the process reads them, and
// takes no lock for it (an open may come from anywhere, a loader callback or a fork handler
// included, where waiting for the state's lock could deadlock).
constexpr int kMaxDevices = 16;
Device g_devices[kMaxDevices];
std::atomic<int> g_device_count{0};
std::atomic<uint64_t> g_ioctl_types[4];  // bitmap of the devices' request types

// Never destroyed: other libraries may issue requests from their own static destructors. The
// lock is held across fork, so that a child never starts with it taken by a thread it lacks.
State& state() {
  static State* s = [] {
    auto* made = new State;
    pthread_atfork([] { state().mu.lock(); }, [] { state().mu.unlock(); }, [] { state().mu.unlock(); });
    return made;
  }();
  return *s;
}

// A system call as the C library's own wrappers make it: on x86-64 the instruction itself (the
// generic syscall() costs an ordinary request a tenth more than the C library's ioctl); -1 and
// errno on failure.
long kernel(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
#if defined(__x86_64__)
  long r;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(r)
               : "0"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  if (r < 0 && r > -4096) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return r;
#else
  return syscall(n, a, b, c, d, e, f);
#endif
}

template <typename... Args>
long kernel_call(long n, Args... args) {
  return kernel(n, (long)(args)...);
}

long kernel_openat(int dirfd, const char* path, int flags, mode_t mode) {
  return kernel_call(SYS_openat, dirfd, path, flags, mode);
}

int fail(int err) {
  errno = err;
  return -1;
}

bool file_id(int fd, FileId* id) {
  struct stat st;
  if (kernel_call(SYS_fstat, fd, &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

size_t page_round(size_t len) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (len + page - 1) / page * page;
}

bool hung_up(int kept_fd) {
  struct pollfd p = {kept_fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
}

void drop_mappings_of(State& s, const Client* c) {
  for (auto it = s.mappings.begin(); it != s.mappings.end();) {
    it = it->second.client == c ? s.mappings.erase(it) : std::next(it);
  }
  s.mapping_count.store(s.mappings.size(), std::memory_order_relaxed);
}

// Moves the clients whose descriptors are all closed into `released` (destroyed by the caller
// once the lock is dropped). Caller holds the lock.
void prune(State& s, std::vector<std::shared_ptr<Client>>* released) {
  for (auto it = s.clients.begin(); it != s.clients.end();) {
    if (hung_up(it->second.kept_fd)) {
      kernel_call(SYS_close, it->second.kept_fd);
      drop_mappings_of(s, it->second.client.get());
      released->push_back(std::move(it->second.client));
      it = s.clients.erase(it);
    } else {
      ++it;
    }
  }
}

void mark_slot(int fd, uint8_t v) {
  if (fd >= 0 && fd < kSlots) g_slots[fd].store(v, std::memory_order_release);
}

int open_client(State& s, const Device& dev, int flags) {
  std::unique_ptr<Client> made = dev.open(flags);
  if (!made) return -1;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  if (!(flags & O_CLOEXEC)) fcntl(sv[0], F_SETFD, 0);
  FileId id;
  if (!file_id(sv[0], &id)) {
    int e = errno;
    kernel_call(SYS_close, sv[0]);
    kernel_call(SYS_close, sv[1]);
    return fail(e);
  }
  std::vector<std::shared_ptr<Client>> released;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    prune(s, &released);
    s.clients[id] = {std::shared_ptr<Client>(std::move(made)), sv[1]};
    mark_slot(sv[0], 1);
  }
  return sv[0];
}

int open_impl(int dirfd, const char* path, int flags, mode_t mode) {
  if (path != nullptr && path[0] == '/') {
    const int n = g_device_count.load(std::memory_order_acquire);
    for (int i = n - 1; i >= 0; i--) {
      if (strcmp(g_devices[i].path, path) == 0) return open_client(state(), g_devices[i], flags);
    }
  }
  return static_cast<int>(kernel_openat(dirfd, path, flags, mode));
}

// The client of descriptor fd, or null. Confirms the descriptor's identity and keeps its slot
// flag in step with what it found.
std::shared_ptr<Client> find_client(int fd) {
  State& s = state();
  FileId id;
  if (!file_id(fd, &id)) return nullptr;
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.clients.find(id);
  if (it == s.clients.end()) {
    mark_slot(fd, 0);
    return nullptr;
  }
  mark_slot(fd, 1);
  return it->second.client;
}

bool slot_set(int fd) {
  return fd >= 0 && fd < kSlots && g_slots[fd].load(std::memory_order_acquire) != 0;
}

bool device_type(unsigned long request) {
  unsigned t = _IOC_TYPE(request);
  return (g_ioctl_types[t / 64].load(std::memory_order_relaxed) >> (t % 64)) & 1;
}

// Forgets the tracked mappings in [start, end), keeping the parts outside; returns the clients
// that lost some mapping. Caller holds the lock.
std::vector<const Client*> forget_range(State& s, uintptr_t start, uintptr_t end) {
  std::vector<const Client*> touched;
  auto it = s.mappings.upper_bound(start);
  if (it != s.mappings.begin()) --it;
  while (it != s.mappings.end() && it->first < end) {
    uintptr_t m_start = it->first;
    Mapping m = it->second;
    if (m.end <= start) {
      ++it;
      continue;
    }
    it = s.mappings.erase(it);
    if (m_start < start) s.mappings[m_start] = {start, m.client, m.offset};
    if (m.end > end) {
      s.mappings[end] = {m.end, m.client, m.offset + static_cast<off_t>(end - m_start)};
      it = s.mappings.find(end);
      ++it;
    }
    touched.push_back(m.client);
  }
  s.mapping_count.store(s.mappings.size(), std::memory_order_relaxed);
  return touched;
}

// Tells the clients that lost mappings, each once, holding a reference while it is told.
void notify_unmapped(State& s, const std::vector<const Client*>& touched) {
  if (touched.empty()) return;
  std::vector<std::shared_ptr<Client>> live;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    for (auto& e : s.clients) {
      for (const Client* c : touched) {
        if (e.second.client.get() == c) {
          live.push_back(e.second.client);
          break;
        }
      }
    }
  }
  for (auto& c : live) c->unmapped();
}

// Whether some tracked mapping holds a byte of [start, start + len).
bool tracked(uintptr_t start, size_t len) {
  State& s = state();
  if (s.mapping_count.load(std::memory_order_relaxed) == 0 || len == 0) return false;
  const uintptr_t end = start + page_round(len);
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.mappings.upper_bound(start);
  if (it != s.mappings.begin()) --it;
  for (; it != s.mappings.end() && it->first < end; ++it) {
    if (it->second.end > start) return true;
  }
  return false;
}

void untrack(uintptr_t start, size_t len) {
  State& s = state();
  if (s.mapping_count.load(std::memory_order_relaxed) == 0 || len == 0) return;
  std::vector<const Client*> touched;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    touched = forget_range(s, start, start + page_round(len));
  }
  notify_unmapped(s, touched);
}

// Whether a descriptor devemu has not seen (a copy made with dup or received over a socket, or
// one above the slot table) may be a client's: clients are sockets.
bool maybe_client(int fd) {
  struct stat st;
  return fd >= 0 && kernel_call(SYS_fstat, fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

void* mmap_impl(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  State& s = state();
  // Descriptors seen in an open or a request are looked up at once; file mappings of others pay
  // one fstat, and only sockets are looked up, so that a copy of a client's descriptor maps
  // its device before any request was made on it.
  std::shared_ptr<Client> c;
  if (!(flags & MAP_ANONYMOUS) && (slot_set(fd) || maybe_client(fd))) c = find_client(fd);
  void* r;
  if (c) {
    r = c->mmap(addr, len, prot, flags, offset);
  } else {
    r = reinterpret_cast<void*>(kernel_call(SYS_mmap, addr, len, prot, flags, fd, offset));
  }
  if (r == MAP_FAILED) return r;
  // A new mapping replaces whatever was mapped in its range before.
  untrack(reinterpret_cast<uintptr_t>(r), len);
  if (c) {
    uintptr_t start = reinterpret_cast<uintptr_t>(r);
    std::lock_guard<std::mutex> lk(s.mu);
    s.mappings[start] = {start + page_round(len), c.get(), offset};
    s.mapping_count.store(s.mappings.size(), std::memory_order_relaxed);
  }
  return r;
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

void register_device(const char* path, OpenFn open, std::initializer_list<unsigned char> ioctl_types) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  const int n = g_device_count.load(std::memory_order_relaxed);
  if (n == kMaxDevices) {  // a program's own mistake: more devices than the table holds
    static const char msg[] = "devemu: too many devices registered\n";
    (void)!write(2, msg, sizeof(msg) - 1);
    abort();
  }
  g_devices[n] = {path, open};
  g_device_count.store(n + 1, std::memory_order_release);
  for (unsigned char t : ioctl_types) g_ioctl_types[t / 64].fetch_or(uint64_t{1} << (t % 64));
}

bool mapped(const Client* client, const void* addr, size_t len) {
  State& s = state();
  uintptr_t start = reinterpret_cast<uintptr_t>(addr);
  if (len == 0 || start + len < start) return false;
  uintptr_t end = start + len;
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.mappings.upper_bound(start);
  if (it == s.mappings.begin()) return false;
  --it;
  // Walk adjacent mappings of the client until the range is covered.
  while (it != s.mappings.end() && it->first <= start && it->second.client == client && it->second.end > start) {
    start = it->second.end;
    if (start >= end) return true;
    it = s.mappings.find(start);
  }
  return false;
}

bool file_offset(const Client* client, const void* addr, size_t len, off_t* offset) {
  State& s = state();
  uintptr_t start = reinterpret_cast<uintptr_t>(addr);
  if (len == 0 || start + len < start) return false;
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.mappings.upper_bound(start);
  if (it == s.mappings.begin()) return false;
  --it;
  if (it->second.client != client || it->second.end < start + len) return false;
  *offset = it->second.offset + static_cast<off_t>(start - it->first);
  return true;
}

bool file_range_mapped(const Client* client, off_t offset, size_t len) {
  State& s = state();
  std::lock_guard<std::mutex> lk(s.mu);
  for (const auto& m : s.mappings) {
    if (m.second.client != client) continue;
    off_t m_end = m.second.offset + static_cast<off_t>(m.second.end - m.first);
    if (m.second.offset < offset + static_cast<off_t>(len) && offset < m_end) return true;
  }
  return false;
}

namespace {
bool checked_copy(void* dst, const void* src, size_t n, bool from_user) {
  static std::atomic<bool> checked{true};
  if (n == 0) return true;
  if (dst == nullptr || src == nullptr) return false;
  if (checked.load(std::memory_order_relaxed)) {
    struct iovec local = {from_user ? dst : const_cast<void*>(src), n};
    struct iovec remote = {from_user ? const_cast<void*>(src) : dst, n};
    ssize_t r = from_user ? process_vm_readv(getpid(), &local, 1, &remote, 1, 0)
                          : process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
    if (r == static_cast<ssize_t>(n)) return true;
    if (r >= 0 || errno == EFAULT) return false;
    // Some sandboxes refuse process_vm_*; fall back to plain copies (null checked above).
    checked.store(false, std::memory_order_relaxed);
  }
  memcpy(dst, src, n);
  return true;
}
}  // namespace

bool copy_from_user(void* dst, const void* user_src, size_t n) {
  return checked_copy(dst, user_src, n, true);
}
bool copy_to_user(void* user_dst, const void* src, size_t n) {
  return checked_copy(user_dst, src, n, false);
}

}  // namespace devemu

using devemu::kernel_call;
using devemu::mmap_impl;
using devemu::open_impl;

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = devemu::mode_arg(flags, ap);
  va_end(ap);
  return open_impl(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = devemu::mode_arg(flags, ap);
  va_end(ap);
  return open_impl(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = devemu::mode_arg(flags, ap);
  va_end(ap);
  return open_impl(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = devemu::mode_arg(flags, ap);
  va_end(ap);
  return open_impl(dirfd, path, flags, mode);
}

// The fortified forms the C library's headers call when the flags are not a constant.
int __open_2(const char* path, int flags) {
  return open_impl(AT_FDCWD, path, flags, 0);
}
int __open64_2(const char* path, int flags) {
  return open_impl(AT_FDCWD, path, flags, 0);
}
int __openat_2(int dirfd, const char* path, int flags) {
  return open_impl(dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  return open_impl(dirfd, path, flags, 0);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (devemu::slot_set(fd) || (fd >= 0 && devemu::device_type(request))) {
    // A device driver sees the request as the kernel passes it, in 32 bits: a code with bit 31
    // set that a caller sign-extended from an int is the same request.
    if (std::shared_ptr<devemu::Client> c = devemu::find_client(fd))
      return c->ioctl(static_cast<unsigned int>(request), arg);
  }
  return static_cast<int>(devemu::kernel_call(SYS_ioctl, fd, request, arg));
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) noexcept {
  return mmap_impl(addr, len, prot, flags, fd, offset);
}
void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t offset) noexcept {
  return mmap_impl(addr, len, prot, flags, fd, offset);
}

// A device's mapping neither moves nor grows (its addresses are the device's memory as the device
// knows it): mremap of a range that holds one is EINVAL. Any other goes to the kernel, and a
// range its result replaces is no longer a device's.
void* mremap(void* old_addr, size_t old_len, size_t new_len, int flags, ...) noexcept {
  void* new_addr = nullptr;
  if (flags & MREMAP_FIXED) {
    va_list ap;
    va_start(ap, flags);
    new_addr = va_arg(ap, void*);
    va_end(ap);
  }
  if (devemu::tracked(reinterpret_cast<uintptr_t>(old_addr), old_len)) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  void* r = reinterpret_cast<void*>(devemu::kernel_call(SYS_mremap, old_addr, old_len, new_len, flags, new_addr));
  if (r != MAP_FAILED) devemu::untrack(reinterpret_cast<uintptr_t>(r), new_len);
  return r;
}

int munmap(void* addr, size_t len) noexcept {
  long r = devemu::kernel_call(SYS_munmap, addr, len);
  if (r == 0) devemu::untrack(reinterpret_cast<uintptr_t>(addr), len);
  return static_cast<int>(r);
}

int close(int fd) {
  if (!devemu::slot_set(fd)) return static_cast<int>(kernel_call(SYS_close, fd));
  devemu::State& s = devemu::state();
  devemu::FileId id;
  bool known = devemu::file_id(fd, &id);
  int r = static_cast<int>(kernel_call(SYS_close, fd));
  devemu::mark_slot(fd, 0);
  if (!known) return r;
  // The last copy of a client's descriptor releases the client now rather than at a later open.
  std::shared_ptr<devemu::Client> released;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.clients.find(id);
    if (it != s.clients.end() && devemu::hung_up(it->second.kept_fd)) {
      kernel_call(SYS_close, it->second.kept_fd);
      devemu::drop_mappings_of(s, it->second.client.get());
      released = std::move(it->second.client);
      s.clients.erase(it);
    }
  }
  return r;
}

}  // extern "C"
