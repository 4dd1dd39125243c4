// The emulated ION device, driven exactly as system code drives the real one: open of
// "/dev/ion" and ioctl requests on that descriptor.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ion.h>
#include <linux/msm_ion.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "adreno_utils.h"

namespace {

// The listing covers the whole process, so descriptors the device library holds internally, such
// as a buffer's memfd or the kept end of a client's socket pair, are counted along with those the
// tests opened.
int count_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// One ION client with verb helpers; every helper returns the ioctl result and leaves errno.
class IonClient {
 public:
  // A failed open leaves -1 in fd_, which the destructor skips; the constructor itself reports
  // nothing, so tests that care check fd().
  IonClient() : fd_(open("/dev/ion", O_RDWR | O_NONBLOCK)) {}
  ~IonClient() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  // The default mask sets bit 25, the only heap bit the device looks for. *handle is written on
  // failure too: the device copies the record back only on success, so it then holds the initial
  // 0, which is never a real handle because numbering starts at 1.
  int alloc(size_t len, ion_user_handle_t* handle, unsigned heap_mask = 1u << ION_SYSTEM_HEAP_ID) {
    ion_allocation_data d = {len, 4096, heap_mask, ION_FLAG_CACHED, 0};
    int r = ioctl(fd_, ION_IOC_ALLOC, &d);
    *handle = d.handle;
    return r;
  }
  // On success the caller owns the new descriptor and must close it; on failure *out_fd is -1.
  int share(ion_user_handle_t handle, int* out_fd) {
    ion_fd_data d = {handle, -1};
    int r = ioctl(fd_, ION_IOC_SHARE, &d);
    *out_fd = d.fd;
    return r;
  }
  // The device keeps its own duplicate of the buffer's descriptor, so buf_fd stays the caller's to
  // close. A refused import sets *handle to 0.
  int import(int buf_fd, ion_user_handle_t* handle) {
    ion_fd_data d = {0, buf_fd};
    int r = ioctl(fd_, ION_IOC_IMPORT, &d);
    *handle = d.handle;
    return r;
  }
  int free(ion_user_handle_t handle) {
    ion_handle_data d = {handle};
    return ioctl(fd_, ION_IOC_FREE, &d);
  }
  // The request is nested: the outer record carries the address of the flush record as an integer,
  // and the device copies each in turn. Both are locals, which is enough because the device reads
  // them before ioctl returns.
  int cache(unsigned cmd, ion_user_handle_t handle, void* addr, unsigned offset, unsigned len) {
    ion_flush_data f = {handle, 0, addr, offset, len};
    ion_custom_data c = {cmd, reinterpret_cast<unsigned long>(&f)};
    return ioctl(fd_, ION_IOC_CUSTOM, &c);
  }

 private:
  int fd_;
};

// The kernel gives the receiver its own descriptor of the same file, so the sender still has to
// close fd. A failed assertion here leaves only this helper; the calling test runs on.
void send_fd(int sock, int fd) {
  char byte = 0;
  struct iovec iov = {&byte, 1};
  char ctrl[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof(ctrl);
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN counts the header and the data without trailing padding, while the buffer above is
  // sized with CMSG_SPACE, which includes it.
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof(int));
  ASSERT_EQ(sendmsg(sock, &msg, 0), 1);
}

// Blocks until a message comes. It returns -1 on an error, when the peer has closed its end
// (recvmsg gives 0), or when the message carries no descriptor; otherwise the caller owns the
// result.
int recv_fd(int sock) {
  char byte;
  struct iovec iov = {&byte, 1};
  char ctrl[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  msg.msg_controllen = sizeof(ctrl);
  if (recvmsg(sock, &msg, 0) != 1) return -1;
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

TEST(Ion, OpenGivesAClientAndOtherPathsAreUntouched) {
  IonClient ion;
  ASSERT_GE(ion.fd(), 0);
  // The & binds tighter than ?:, so this expects the close-on-exec flag to be clear.
  EXPECT_TRUE(fcntl(ion.fd(), F_GETFD) & FD_CLOEXEC ? false : true);  // no O_CLOEXEC asked
  int cloexec = open("/dev/ion", O_RDWR | O_CLOEXEC);
  ASSERT_GE(cloexec, 0);
  EXPECT_TRUE(fcntl(cloexec, F_GETFD) & FD_CLOEXEC);
  close(cloexec);

  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  char b;
  EXPECT_EQ(read(fd, &b, 1), 0);
  // An ION request on a descriptor that is not a client goes to the kernel, which refuses it.
  ion_handle_data h = {1};
  errno = 0;
  EXPECT_EQ(ioctl(fd, ION_IOC_FREE, &h), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(fd);

  // Ordinary requests on other descriptors still reach the kernel.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "abc", 3), 3);
  int avail = 0;
  EXPECT_EQ(ioctl(p[0], FIONREAD, &avail), 0);
  EXPECT_EQ(avail, 3);
  close(p[0]);
  close(p[1]);
}

TEST(Ion, AllocShareMapFree) {
  IonClient ion;
  ion_user_handle_t h;
  // With 4096-byte pages the request of 100 is rounded up to 4096, which is why the test may map
  // and touch bytes 100 to 107 below.
  ASSERT_EQ(ion.alloc(100, &h), 0);
  EXPECT_GT(h, 0);
  int fd;
  ASSERT_EQ(ion.share(h, &fd), 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  auto* p = static_cast<uint8_t*>(mmap(nullptr, 108, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(p, MAP_FAILED);
  // The memfd gets its size from ftruncate alone, so a new buffer reads as zeros.
  for (int i = 0; i < 108; i++) EXPECT_EQ(p[i], 0);
  p[107] = 7;
  // A second share is another descriptor of the same memory.
  int fd2;
  ASSERT_EQ(ion.share(h, &fd2), 0);
  auto* q = static_cast<uint8_t*>(mmap(nullptr, 108, PROT_READ, MAP_SHARED, fd2, 0));
  ASSERT_NE(q, MAP_FAILED);
  EXPECT_EQ(q[107], 7);
  // The buffer cannot be grown or shrunk behind the mappings.
  EXPECT_EQ(ftruncate(fd, 1 << 20), -1);
  // Seals belong to the file and not to a descriptor, so they also bind the duplicates that share
  // hands out.
  EXPECT_EQ(ftruncate(fd, 0), -1);
  munmap(p, 108);
  munmap(q, 108);
  close(fd);
  close(fd2);
  EXPECT_EQ(ion.free(h), 0);
  errno = 0;
  // The first free dropped the only reference and erased the handle, so the lookup now fails.
  EXPECT_EQ(ion.free(h), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Ion, HandlesBelongToTheirClient) {
  IonClient a, b;
  ion_user_handle_t h;
  ASSERT_EQ(a.alloc(4096, &h), 0);
  int fd;
  errno = 0;
  // Each client numbers its handles from 1, so b must stay without buffers here: had it allocated
  // one, the same number would name its own buffer and the share would succeed.
  EXPECT_EQ(b.share(h, &fd), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(a.free(h), 0);
}

TEST(Ion, ImportOfAHeldBufferReturnsTheSameHandle) {
  IonClient a, b;
  ion_user_handle_t h;
  ASSERT_EQ(a.alloc(64, &h), 0);
  int fd;
  ASSERT_EQ(a.share(h, &fd), 0);
  ion_user_handle_t again;
  // The device matches the descriptor to a held buffer by device and inode, then raises that
  // handle's count from 1 to 2. That is why a needs two successful frees at the end before the
  // third fails.
  ASSERT_EQ(a.import(fd, &again), 0);
  EXPECT_EQ(again, h);
  ion_user_handle_t hb1, hb2;
  ASSERT_EQ(b.import(fd, &hb1), 0);
  ASSERT_EQ(b.import(fd, &hb2), 0);
  EXPECT_EQ(hb1, hb2);
  // Each import is a reference of its own.
  EXPECT_EQ(b.free(hb1), 0);
  // One of b's two references is left, so the handle is still valid. The device only checks that
  // the address is not null and never touches it, so any local will do.
  EXPECT_EQ(b.cache(ION_IOC_INV_CACHES, hb1, &fd, 0, 64), 0);
  EXPECT_EQ(b.free(hb2), 0);
  EXPECT_EQ(b.free(hb2), -1);
  EXPECT_EQ(a.free(h), 0);
  EXPECT_EQ(a.free(h), 0);
  EXPECT_EQ(a.free(h), -1);
  close(fd);
}

TEST(Ion, CacheCommandsCheckHandleAndRange) {
  IonClient ion;
  ion_user_handle_t h;
  ASSERT_EQ(ion.alloc(100, &h), 0);  // one page
  int fd;
  ASSERT_EQ(ion.share(h, &fd), 0);
  void* p = mmap(nullptr, 100, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(p, MAP_FAILED);
  struct Case {
    unsigned cmd;
    ion_user_handle_t handle;
    void* addr;
    unsigned offset, len;
    int result, err;
  };
  // Ranges are checked against the rounded size of 4096, not the 100 requested: 4000 + 96 = 4096
  // just fits, while 4000 + 97 = 4097 is refused. The last row has an unknown command, which is
  // turned down before its flush record is read.
  const Case cases[] = {
      {ION_IOC_INV_CACHES, h, p, 0, 100, 0, 0},
      {ION_IOC_CLEAN_CACHES, h, p, 0, 100, 0, 0},
      {ION_IOC_CLEAN_INV_CACHES, h, p, 0, 4096, 0, 0},
      {ION_IOC_CLEAN_CACHES, h, p, 4000, 96, 0, 0},
      {ION_IOC_CLEAN_CACHES, h, p, 4000, 97, -1, EINVAL},
      {ION_IOC_INV_CACHES, h, nullptr, 0, 100, -1, EINVAL},
      {ION_IOC_INV_CACHES, h + 100, p, 0, 100, -1, EINVAL},
      {_IOWR('M', 9, ion_flush_data), h, p, 0, 100, -1, ENOTTY},
  };
  for (const Case& c : cases) {
    // Successful rows expect errno 0, so a value left by an earlier row must be cleared first.
    errno = 0;
    EXPECT_EQ(ion.cache(c.cmd, c.handle, c.addr, c.offset, c.len), c.result) << std::hex << c.cmd << " " << c.len;
    EXPECT_EQ(errno, c.err) << std::hex << c.cmd << " " << c.len;
  }
  munmap(p, 100);
  close(fd);
  EXPECT_EQ(ion.free(h), 0);
}

TEST(Ion, RefusedRequests) {
  IonClient ion;
  ion_user_handle_t h;
  errno = 0;
  EXPECT_EQ(ion.alloc(0, &h), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(ion.alloc(4096, &h, 1u << 3), -1);
  EXPECT_EQ(errno, ENODEV);
  errno = 0;
  // Rounding this length up would wrap: SIZE_MAX - 10 + 4095 becomes 4084, which rounds down to 0
  // pages. The device compares with SIZE_MAX - page beforehand and answers ENOMEM.
  EXPECT_EQ(ion.alloc(SIZE_MAX - 10, &h), -1);
  EXPECT_EQ(errno, ENOMEM);

  int fd;
  errno = 0;
  EXPECT_EQ(ion.share(12345, &fd), -1);
  EXPECT_EQ(errno, EINVAL);

  // Import takes only emulated ION buffers.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int plain = memfd_create("ion_system_heap", MFD_CLOEXEC);  // right name, no seals
  ASSERT_GE(plain, 0);
  ASSERT_EQ(ftruncate(plain, 4096), 0);
  int sealed = memfd_create("other", MFD_CLOEXEC | MFD_ALLOW_SEALING);  // seals, wrong name
  ASSERT_EQ(ftruncate(sealed, 4096), 0);
  ASSERT_EQ(fcntl(sealed, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL), 0);
  int devnull = open("/dev/null", O_RDONLY);
  struct Import {
    int fd, err;
  };
  // A number that is no open descriptor gives EBADF, because the file lookup comes before the
  // check of seals and name; open files of the wrong kind give EINVAL. The row with 1000 relies on
  // that number not being in use.
  const Import imports[] = {{p[0], EINVAL},    {plain, EINVAL}, {sealed, EINVAL},
                            {devnull, EINVAL}, {-1, EBADF},     {1000, EBADF}};
  for (const Import& c : imports) {
    errno = 0;
    EXPECT_EQ(ion.import(c.fd, &h), -1) << c.fd;
    EXPECT_EQ(errno, c.err) << c.fd;
  }
  close(p[0]);
  close(p[1]);
  close(plain);
  close(sealed);
  close(devnull);

  // Bad argument pointers are EFAULT, as in the kernel; an unknown request is ENOTTY.
  errno = 0;
  EXPECT_EQ(ioctl(ion.fd(), ION_IOC_ALLOC, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  errno = 0;
  EXPECT_EQ(ioctl(ion.fd(), ION_IOC_SHARE, reinterpret_cast<void*>(16)), -1);
  EXPECT_EQ(errno, EFAULT);
  // The outer record is readable but its arg points at address 16, so it is the second copy, of
  // the flush record, that fails.
  ion_custom_data c = {ION_IOC_INV_CACHES, 16};
  errno = 0;
  EXPECT_EQ(ioctl(ion.fd(), ION_IOC_CUSTOM, &c), -1);
  EXPECT_EQ(errno, EFAULT);
  errno = 0;
  // The type byte is ION's, so the request reaches the client and ends in its default case.
  EXPECT_EQ(ioctl(ion.fd(), _IOWR('I', 40, int), &c), -1);
  EXPECT_EQ(errno, ENOTTY);
}

TEST(Ion, ClosingTheClientReleasesItsBuffers) {
  // This open comes before the count so that closed clients left over from earlier tests are
  // released first and cannot lower the later count.
  IonClient held;
  int before = count_fds();
  {
    IonClient ion;
    ion_user_handle_t h;
    for (int i = 0; i < 3; i++) ASSERT_EQ(ion.alloc(4096, &h), 0);
    // Three buffers hold one memfd each, and the client's own descriptor makes the rise more than
    // three.
    EXPECT_GT(count_fds(), before + 3);
  }
  IonClient next;                      // opening prunes closed clients
  EXPECT_EQ(count_fds(), before + 2);  // the new client's two ends
}

// A buffer allocated in one process is imported and mapped in another, which sees the data and
// whose writes come back.
TEST(Ion, ShareAndImportAcrossProcesses) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  // The fork comes before the allocation, so the child inherits no descriptor of the buffer and
  // can get it only through the socket.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(sv[0]);
    int fd = recv_fd(sv[1]);
    int ion = open("/dev/ion", O_RDWR | O_NONBLOCK);
    ion_fd_data d = {0, fd};
    // The child reports through its exit code, a different one for each step, and leaves with
    // _exit so that it does not run the parent's exit handlers or go on into the remaining tests.
    if (fd < 0 || ion < 0 || ioctl(ion, ION_IOC_IMPORT, &d) != 0) _exit(2);
    auto* p = static_cast<uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED) _exit(3);
    for (int i = 0; i < 8192; i++) {
      if (p[i] != static_cast<uint8_t>(i * 7)) _exit(4);
    }
    ion_flush_data f = {d.handle, 0, p, 0, 8192};
    ion_custom_data c = {ION_IOC_CLEAN_CACHES, reinterpret_cast<unsigned long>(&f)};
    if (ioctl(ion, ION_IOC_CUSTOM, &c) != 0) _exit(5);
    p[0] = 0xAB;
    ion_handle_data hd = {d.handle};
    // The shared descriptor can be closed before the handle is freed, because the import made its
    // own duplicate.
    if (munmap(p, 8192) != 0 || close(fd) != 0 || ioctl(ion, ION_IOC_FREE, &hd) != 0) _exit(6);
    char done = 1;
    if (write(sv[1], &done, 1) != 1) _exit(7);
    _exit(0);
  }
  // With the parent's copy of the child's end closed, a child that exits early makes the read
  // below return 0 instead of blocking forever.
  close(sv[1]);
  IonClient ion;
  ion_user_handle_t h;
  ASSERT_EQ(ion.alloc(8192, &h), 0);
  int fd;
  ASSERT_EQ(ion.share(h, &fd), 0);
  auto* p = static_cast<uint8_t*>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(p, MAP_FAILED);
  // The value is cut to a byte, so i = 37 stores 259 - 256 = 3. Byte 0 holds 0, which makes the
  // child's 0xAB there easy to tell apart.
  for (int i = 0; i < 8192; i++) p[i] = static_cast<uint8_t>(i * 7);
  send_fd(sv[0], fd);
  char done = 0;
  EXPECT_EQ(read(sv[0], &done, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(p[0], 0xAB);
  munmap(p, 8192);
  close(fd);
  close(sv[0]);
  EXPECT_EQ(ion.free(h), 0);
}

TEST(AdrenoUtils, AlignedSizeCoversTheRequest) {
  struct Case {
    int w, h, aw, ah;
  };
  // At 3 bytes a pixel a row is a multiple of 64 bytes only when the width is a multiple of 64. So
  // 1928 is first padded to 1952, whose 5856 bytes do not fit, and then to 1984, with 5952 = 93 *
  // 64. Heights only round up to 32: 1080 gives 1088.
  const Case cases[] = {{1, 1, 64, 32},         {32, 32, 64, 32},         {64, 64, 64, 64},
                        {1000, 500, 1024, 512}, {1928, 1208, 1984, 1216}, {1920, 1080, 1920, 1088}};
  for (const Case& c : cases) {
    int aw = 0, ah = 0;
    compute_aligned_width_and_height(c.w, c.h, 3, 0, 0, 512, &aw, &ah);
    EXPECT_EQ(aw, c.aw) << c.w;
    EXPECT_EQ(ah, c.ah) << c.h;
    EXPECT_EQ(aw * 3 % 64, 0);
  }
}

}  // namespace
