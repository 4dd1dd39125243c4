// The interposer, driven the way programs drive it: through open, ioctl, mmap, munmap and close.
// This executable exports its own ioctl that forwards with dlsym(RTLD_NEXT, "ioctl"), as the
// command recorder's programs do, so every case also proves the call order: the executable's
// hook, then devemu, then the device or the kernel.

#include "devemu.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ion.h>
#include <linux/msm_ion.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

std::atomic<int> hooked_calls{0};
std::atomic<unsigned long> last_hooked_request{0};

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  using Fn = int (*)(int, unsigned long, ...);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ioctl"));
  hooked_calls++;
  last_hooked_request = request;
  return next(fd, request, arg);
}

namespace {

constexpr char kPath[] = "/dev/devemu-test";
constexpr unsigned char kType = 'Z';
const unsigned long kEcho = _IOWR(kType, 1, int);     // doubles the int, says which client
const unsigned long kUnknown = _IOWR(kType, 2, int);  // ENOTTY
constexpr size_t kMemSize = 16 * 4096;

std::atomic<int> live_clients{0};
std::atomic<int> unmapped_calls{0};
std::atomic<int> next_serial{1};
std::atomic<const devemu::Client*> last_client{nullptr};

// A small device: each client has a serial number and 16 pages of memory that mmap maps.
class TestClient : public devemu::Client {
 public:
  TestClient() : serial_(next_serial++), memfd_(memfd_create("devemu-test", MFD_CLOEXEC)) {
    live_clients++;
    last_client = this;
    if (ftruncate(memfd_, kMemSize) != 0) abort();
  }
  ~TestClient() override {
    ::close(memfd_);
    live_clients--;
  }
  int ioctl(unsigned long request, void* arg) override {
    if (request != kEcho) {
      errno = ENOTTY;
      return -1;
    }
    int v;
    if (!devemu::copy_from_user(&v, arg)) {
      errno = EFAULT;
      return -1;
    }
    v *= 2;
    if (!devemu::copy_to_user(arg, v)) {
      errno = EFAULT;
      return -1;
    }
    return serial_;
  }
  void* mmap(void* addr, size_t len, int prot, int flags, off_t offset) override {
    if (offset < 0 || static_cast<size_t>(offset) + len > kMemSize) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return ::mmap(addr, len, prot, flags, memfd_, offset);
  }
  void unmapped() override { unmapped_calls++; }

 private:
  int serial_;
  int memfd_;
};

std::unique_ptr<devemu::Client> open_test(int /*flags*/) {
  return std::make_unique<TestClient>();
}

const bool registered = (devemu::register_device(kPath, open_test, {kType}), true);

int echo(int fd, int v, int* serial) {
  int r = ioctl(fd, kEcho, &v);
  *serial = r;
  return v;
}

TEST(Devemu, TheExecutablesHookReachesTheDevicesAndTheKernel) {
  ASSERT_TRUE(registered);
  int fd = open(kPath, O_RDWR);
  ASSERT_GE(fd, 0);
  int before = hooked_calls;
  int serial = 0;
  EXPECT_EQ(echo(fd, 21, &serial), 42);
  EXPECT_GT(serial, 0);
  EXPECT_EQ(hooked_calls, before + 1);
  EXPECT_EQ(last_hooked_request, kEcho);
  errno = 0;
  int v = 0;
  EXPECT_EQ(ioctl(fd, kUnknown, &v), -1);
  EXPECT_EQ(errno, ENOTTY);
  errno = 0;
  EXPECT_EQ(ioctl(fd, kEcho, reinterpret_cast<void*>(8)), -1);
  EXPECT_EQ(errno, EFAULT);

  // The second device of the process is reached the same way.
  int ion = open("/dev/ion", O_RDWR);
  ASSERT_GE(ion, 0);
  ion_allocation_data alloc = {4096, 4096, 1u << ION_SYSTEM_HEAP_ID, 0, 0};
  EXPECT_EQ(ioctl(ion, ION_IOC_ALLOC, &alloc), 0);
  EXPECT_EQ(last_hooked_request, ION_IOC_ALLOC);
  ion_handle_data h = {alloc.handle};
  EXPECT_EQ(ioctl(ion, ION_IOC_FREE, &h), 0);

  // Ordinary requests go to the kernel.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "abcd", 4), 4);
  int avail = 0;
  EXPECT_EQ(ioctl(p[0], FIONREAD, &avail), 0);
  EXPECT_EQ(avail, 4);
  // A device's request type on an ordinary descriptor is the kernel's answer too.
  errno = 0;
  EXPECT_EQ(ioctl(p[0], kEcho, &v), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(p[0]);
  close(p[1]);
  close(ion);
  close(fd);
}

TEST(Devemu, OpenVariantsAndOtherPaths) {
  int serial = 0;
  int fds[] = {open(kPath, O_RDWR | O_CLOEXEC), open64(kPath, O_RDWR), openat(AT_FDCWD, kPath, O_RDWR),
               openat(-1, kPath, O_RDWR)};
  for (int fd : fds) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(echo(fd, 2, &serial), 4);
  }
  EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
  for (int fd : fds) close(fd);

  errno = 0;
  EXPECT_EQ(open("/dev/devemu-test-not-registered", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  std::string file = "/tmp/devemu_test_" + std::to_string(getpid());
  int f = open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
  ASSERT_GE(f, 0);
  struct stat st;
  ASSERT_EQ(fstat(f, &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0640, 0u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  close(f);
  unlink(file.c_str());
}

// A descriptor is its file, not its number: copies are the same client, the client lives until
// the last copy is closed, and a number reused by another file is that file's.
TEST(Devemu, DescriptorsAreRecognisedByIdentity) {
  int base = live_clients;
  int fd = open(kPath, O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(live_clients, base + 1);
  int serial = 0, serial_dup = 0, serial_recv = 0;
  echo(fd, 1, &serial);
  int copy = dup(fd);
  echo(copy, 1, &serial_dup);
  EXPECT_EQ(serial_dup, serial);

  int received = fcntl(fd, F_DUPFD_CLOEXEC, 100);
  ASSERT_GE(received, 100);
  echo(received, 1, &serial_recv);
  EXPECT_EQ(serial_recv, serial);

  close(fd);
  close(received);
  EXPECT_EQ(live_clients, base + 1);  // the dup still holds it
  int again = 0;
  EXPECT_EQ(echo(copy, 5, &again), 10);
  EXPECT_EQ(again, serial);
  close(copy);
  EXPECT_EQ(live_clients, base);

  // A number whose client descriptor was replaced behind devemu's back (dup2 closes it in the
  // kernel) belongs to the new file; the client goes at the next open.
  int doomed = open(kPath, O_RDWR);
  ASSERT_GE(doomed, 0);
  echo(doomed, 1, &serial);
  int null_fd = open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(null_fd, doomed), doomed);
  close(null_fd);
  int v = 3;
  errno = 0;
  EXPECT_EQ(ioctl(doomed, kEcho, &v), -1);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(v, 3);
  close(doomed);
  close(open(kPath, O_RDWR));
  EXPECT_EQ(live_clients, base);

  // A client whose descriptor survives in a child that exits is released by the child's end.
  int inherited = open(kPath, O_RDWR);
  ASSERT_GE(inherited, 0);
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status;
  waitpid(pid, &status, 0);
  close(inherited);
  EXPECT_EQ(live_clients, base);
}

// A copy of a client's descriptor that no request was made on yet, and one above the table of
// descriptors devemu keeps a flag for, map the device.
TEST(Devemu, CopiesOfADescriptorMapTheDeviceBeforeAnyRequest) {
  int fd = open(kPath, O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<int> copies = {dup(fd)};
  rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur <= 70000 && lim.rlim_max > 70000) {
    lim.rlim_cur = 70001;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 70000);
  if (high >= 0) copies.push_back(high);
  for (int copy : copies) {
    SCOPED_TRACE(copy);
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, copy, 0);
    ASSERT_NE(p, MAP_FAILED);
    static_cast<volatile uint8_t*>(p)[0] = 7;
    munmap(p, 4096);
    int serial = 0;
    echo(copy, 1, &serial);
    EXPECT_GT(serial, 0);
    close(copy);
  }
  close(fd);
}

// A device's mapping does not move or grow; other mappings still do.
TEST(Devemu, MremapLeavesDeviceMappingsWhereTheyAre) {
  int fd = open(kPath, O_RDWR);
  ASSERT_GE(fd, 0);
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  errno = 0;
  EXPECT_EQ(mremap(p, 4096, 8192, MREMAP_MAYMOVE), MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);
  static_cast<volatile uint8_t*>(p)[0] = 1;  // still mapped where it was
  munmap(p, 4096);
  void* anon = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(anon, MAP_FAILED);
  void* grown = mremap(anon, 4096, 8192, MREMAP_MAYMOVE);
  EXPECT_NE(grown, MAP_FAILED);
  munmap(grown, 8192);
  close(fd);
}

TEST(Devemu, MappingsAreTrackedUntilUnmapped) {
  int fd = open(kPath, O_RDWR);
  ASSERT_GE(fd, 0);
  auto* p = static_cast<uint8_t*>(mmap(nullptr, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 2 * 4096));
  ASSERT_NE(p, MAP_FAILED);
  p[0] = 1;
  const devemu::Client* client = last_client;
  EXPECT_TRUE(devemu::mapped(client, p, 4 * 4096));
  EXPECT_TRUE(devemu::mapped(client, p + 100, 3 * 4096));
  EXPECT_FALSE(devemu::mapped(client, p, 4 * 4096 + 1));
  EXPECT_FALSE(devemu::mapped(client, p - 1, 2));
  EXPECT_FALSE(devemu::mapped(nullptr, p, 1));
  EXPECT_TRUE(devemu::file_range_mapped(client, 5 * 4096, 1));
  EXPECT_FALSE(devemu::file_range_mapped(client, 6 * 4096, 4096));
  errno = 0;
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, kMemSize), MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);

  // Unmapping the middle leaves two tracked pieces and tells the device.
  int told = unmapped_calls;
  ASSERT_EQ(munmap(p + 4096, 2 * 4096), 0);
  EXPECT_EQ(unmapped_calls, told + 1);
  EXPECT_TRUE(devemu::mapped(client, p, 4096));
  EXPECT_FALSE(devemu::mapped(client, p, 4096 + 1));
  EXPECT_TRUE(devemu::mapped(client, p + 3 * 4096, 4096));
  EXPECT_FALSE(devemu::file_range_mapped(client, 3 * 4096, 2 * 4096));
  EXPECT_TRUE(devemu::file_range_mapped(client, 3 * 4096, 2 * 4096 + 1));
  // An unrelated munmap tells nobody.
  void* anon = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_EQ(munmap(anon, 4096), 0);
  EXPECT_EQ(unmapped_calls, told + 1);
  EXPECT_EQ(p[0], 1);
  ASSERT_EQ(munmap(p, 4096), 0);
  ASSERT_EQ(munmap(p + 3 * 4096, 4096), 0);
  EXPECT_EQ(unmapped_calls, told + 3);
  EXPECT_FALSE(devemu::file_range_mapped(client, 0, kMemSize));

  // A mapping that outlives the descriptor stays usable; it is untracked once the client goes.
  auto* q = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(q, MAP_FAILED);
  close(fd);
  q[0] = 9;
  EXPECT_EQ(q[0], 9);
  EXPECT_EQ(munmap(q, 4096), 0);
}

TEST(Devemu, CopiesFromBadAddressesFail) {
  int v = 0;
  EXPECT_FALSE(devemu::copy_from_user(&v, reinterpret_cast<void*>(16)));
  EXPECT_FALSE(devemu::copy_to_user(nullptr, v));
  int src = 7;
  EXPECT_TRUE(devemu::copy_from_user(&v, &src));
  EXPECT_EQ(v, 7);
}

}  // namespace
