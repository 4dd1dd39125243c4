// Vision buffers over the ION device: geometry, allocation, import in another process, cache
// maintenance, OpenCL wrapping and release.

#include "tessel/visionipc/visionbuf.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/ion.h>
#include <linux/msm_ion.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "tessel/visionipc/ipc.h"
#include "tessel/visionipc/tests/test_util.h"

// The executable's own ioctl sits in front of every other, as the daemon's recorder does: it
// notes the cache commands and passes every request on unchanged.
namespace {
// Exercises the life of a vision buffer, from allocation and plane setup through cache sync and
// import to release. The ioctl defined here records cache commands in two process-wide atomics,
// which the sync test reads back. Other tests compare descriptor and mapping counts before and
// after, so whatever they open must be balanced by a release. The last test passes a buffer to a
// forked child over a socket pair and checks that writes are seen both ways.
std::atomic<unsigned> last_cache_cmd{0};
std::atomic<int> custom_requests{0};
}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  using ioctl_fn = int (*)(int, unsigned long, ...);
  // RTLD_NEXT finds the definition after this one in search order; calling ioctl by name would
  // recurse into this function. The static makes the lookup happen once.
  static ioctl_fn next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
  if (request == ION_IOC_CUSTOM && arg != nullptr) {
    // Recorded before the request is forwarded, so a command the device refuses is counted too.
    last_cache_cmd = static_cast<ion_custom_data*>(arg)->cmd;
    custom_requests++;
  }
  return next(fd, request, arg);
}

namespace {

using vipc_test::count_buffer_maps;
using vipc_test::count_fds;

// Offsets are in bytes from the start of the mapping; size is the picture alone, without the frame
// id word.
struct Geometry {
  size_t w, h;
  size_t u_off, v_off, size;
};

TEST(VisionBuf, DefaultRecordIsAllZero) {
  VisionBuf b;
  std::vector<unsigned char> bytes(sizeof(b));
  memcpy(bytes.data(), &b, sizeof(b));
  for (unsigned char c : bytes) EXPECT_EQ(c, 0);
}

TEST(VisionBuf, YuvPlaneOffsets) {
  // Server sizes a YUV buffer at (w * h * 3) / 2; the V plane starts at ((w / 2) * h) / 2 after U.
  const Geometry cases[] = {
      {8, 6, 48, 60, 72},
      {8, 5, 40, 50, 60},
      {1928, 1208, 1928 * 1208, 1928 * 1208 + 964 * 604, 1928 * 1208 * 3 / 2},
      {7, 3, 21, 25, 31},
  };
  // Each division truncates separately. For 7x3, U starts at 21, V at 21 + (3 * 3) / 2 = 25, and
  // the size is 63 / 2 = 31.
  for (const Geometry& g : cases) {
    VisionBuf b;
    b.allocate(g.w * g.h * 3 / 2);
    b.init_yuv(g.w, g.h);
    auto* base = static_cast<uint8_t*>(b.addr);
    EXPECT_EQ(b.y, base) << g.w << "x" << g.h;
    EXPECT_EQ(static_cast<size_t>(b.u - base), g.u_off) << g.w << "x" << g.h;
    EXPECT_EQ(static_cast<size_t>(b.v - base), g.v_off) << g.w << "x" << g.h;
    EXPECT_EQ(b.len, g.size);
    EXPECT_EQ(b.mmap_len, g.size + 8);
    EXPECT_FALSE(b.rgb);
    EXPECT_EQ(b.stride, 0u);
    EXPECT_EQ(b.free(), 0);
  }
}

TEST(VisionBuf, RgbKeepsRequestedSizeAndLeavesPlanes) {
  int aw = 0, ah = 0;
  visionbuf_compute_aligned_width_and_height(1000, 500, &aw, &ah);
  EXPECT_GE(aw, 1024);  // at least the 32-rounded request
  EXPECT_GE(ah, 512);
  VisionBuf b;
  b.allocate(static_cast<size_t>(aw) * 3 * ah);
  b.init_rgb(1000, 500, aw * 3);
  EXPECT_TRUE(b.rgb);
  EXPECT_EQ(b.width, 1000u);
  EXPECT_EQ(b.height, 500u);
  EXPECT_EQ(b.stride, static_cast<size_t>(aw) * 3);
  EXPECT_EQ(b.y, nullptr);
  EXPECT_EQ(b.free(), 0);
}

TEST(VisionBuf, AllocateMapsZeroedBytesAndTheFrameIdWord) {
  VisionBuf empty;
  empty.allocate(0);
  // With no picture bytes the mapping is just the 8-byte frame id word, which therefore sits at
  // offset 0.
  EXPECT_EQ(empty.mmap_len, 8u);
  EXPECT_EQ(static_cast<void*>(empty.frame_id), empty.addr);
  empty.set_frame_id(77);
  EXPECT_EQ(empty.get_frame_id(), 77u);
  EXPECT_EQ(empty.free(), 0);

  VisionBuf b;
  b.allocate(5000);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.addr) % DEVICE_PAGE_SIZE_CL, 0u);
  EXPECT_GE(b.fd, 0);
  EXPECT_NE(b.handle, 0);
  auto* p = static_cast<uint8_t*>(b.addr);
  for (size_t i = 0; i < b.mmap_len; i++) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(reinterpret_cast<uint8_t*>(b.frame_id), p + 5000);
  b.set_frame_id(0x1122334455667788ULL);
  uint64_t word;
  memcpy(&word, p + 5000, 8);
  EXPECT_EQ(word, 0x1122334455667788ULL);
  EXPECT_EQ(b.free(), 0);
}

TEST(VisionBuf, SyncDirectionsIssueTheTwoCacheCommands) {
  VisionBuf b;
  b.allocate(100);
  // The counter is never reset, so only the difference across the two syncs is meaningful.
  int before = custom_requests;
  EXPECT_EQ(b.sync(VISIONBUF_SYNC_FROM_DEVICE), 0);
  EXPECT_EQ(last_cache_cmd.load(), static_cast<unsigned>(ION_IOC_INV_CACHES));
  EXPECT_EQ(b.sync(VISIONBUF_SYNC_TO_DEVICE), 0);
  EXPECT_EQ(last_cache_cmd.load(), static_cast<unsigned>(ION_IOC_CLEAN_CACHES));
  EXPECT_EQ(custom_requests - before, 2);
  // A request the device refuses is reported, not fatal.
  VisionBuf stale = b;
  stale.handle = 9999;
  EXPECT_EQ(stale.sync(VISIONBUF_SYNC_FROM_DEVICE), -1);
  EXPECT_EQ(b.free(), 0);
}

TEST(VisionBufDeathTest, ProgrammingErrorsAbort) {
  // In this style each death check re-executes the test binary and runs this test again up to its
  // statement, instead of continuing in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  VisionBuf b;
  b.allocate(16);
  EXPECT_DEATH(b.sync(2),
               "visionbuf_ion.cc:[0-9]+: .*sync.*Assertion `dir == VISIONBUF_SYNC_FROM_DEVICE \\|\\| "
               "dir == VISIONBUF_SYNC_TO_DEVICE' failed");
  VisionBuf negative;
  // A default record has fd 0, which would pass the fd >= 0 check, so -1 must be set explicitly.
  negative.fd = -1;
  EXPECT_DEATH(negative.import(), "Assertion `this->fd >= 0' failed");
  VisionBuf not_ion;
  not_ion.fd = dup(STDERR_FILENO);
  not_ion.len = 16;
  not_ion.mmap_len = 24;
  EXPECT_DEATH(not_ion.import(), "import.*Assertion `err == 0' failed");
  close(not_ion.fd);
  EXPECT_EQ(b.free(), 0);
}

TEST(VisionBuf, TryImportRefusesWhatIsNotABuffer) {
  VisionBuf real;
  real.allocate(4096);
  struct Case {
    int fd;
    size_t len, mmap_len;
  };
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int plain = memfd_create("plain", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(plain, 8192), 0);
  const Case cases[] = {
      {-1, 16, 24},           // no descriptor
      {p[0], 16, 24},         // not memory at all
      {plain, 16, 24},        // memory, but not from the ION device
      {real.fd, 4096, 4100},  // mmap_len is not len + 8
      {real.fd, 8192, 8200},  // more than the buffer holds
  };
  // Counted after the pipe and the memfd are open: a refused import that closed the caller's
  // descriptor would show up as well as one that leaked.
  int fds_before = count_fds();
  int maps_before = count_buffer_maps();
  for (const Case& c : cases) {
    VisionBuf b;
    b.fd = c.fd;
    b.len = c.len;
    b.mmap_len = c.mmap_len;
    EXPECT_FALSE(b.try_import()) << c.fd << " " << c.len;
  }
  EXPECT_EQ(count_fds(), fds_before);
  EXPECT_EQ(count_buffer_maps(), maps_before);
  close(p[0]);
  close(p[1]);
  close(plain);
  EXPECT_EQ(real.free(), 0);
}

TEST(VisionBuf, ReleasingLeavesNoDescriptorOrMapping) {
  // Stays allocated until both final counts are taken, because its own descriptor and mapping are
  // part of the baseline.
  VisionBuf warm;
  warm.allocate(1);  // opens the process's ION client
  int fds = count_fds();
  int maps = count_buffer_maps();
  for (int i = 0; i < 20; i++) {
    VisionBuf b;
    b.allocate(1 << 16);
    VisionBuf imported = b;
    // Each record releases its own descriptor, so the import needs a duplicate; sharing one number
    // would have both free calls act on it.
    imported.fd = dup(b.fd);
    imported.import();
    EXPECT_EQ(imported.free(), 0);
    EXPECT_EQ(b.free(), 0);
  }
  EXPECT_EQ(count_fds(), fds);
  EXPECT_EQ(count_buffer_maps(), maps);
  EXPECT_EQ(warm.free(), 0);
}

// The producer allocates and fills; another process receives the record and the descriptor,
// imports, sees the pixels and the frame id, writes back, and releases its import.
TEST(VisionBuf, ImportInAnotherProcessSharesTheMemory) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  VisionBuf b;
  b.allocate(8 * 6 * 3 / 2);
  b.init_yuv(8, 6);
  // Values 1 to 72 differ from the zeros of a fresh buffer, so the child cannot mistake unshared
  // memory for the picture.
  for (size_t i = 0; i < b.len; i++) b.y[i] = static_cast<uint8_t>(i + 1);
  b.set_frame_id(42);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through _exit codes, one per failed step, and never returns into the test
  // runner.
  if (child == 0) {
    close(sv[0]);
    VisionBuf rec;
    int fd = -1, n = 0;
    if (ipc_sendrecv_with_fds(false, sv[1], &rec, sizeof(rec), &fd, 1, &n) != sizeof(rec) || n != 1) _exit(2);
    // The fd inside the record is the sender's number; the descriptor that came with the message
    // replaces it before import. init_yuv then has to follow import, since the plane pointers must
    // refer to the new mapping.
    rec.fd = fd;
    rec.import();
    rec.init_yuv(rec.width, rec.height);
    if (rec.sync(VISIONBUF_SYNC_TO_DEVICE) != 0) _exit(3);
    for (size_t i = 0; i < rec.len; i++) {
      if (rec.y[i] != static_cast<uint8_t>(i + 1)) _exit(4);
    }
    if (rec.get_frame_id() != 42 || rec.v - rec.y != 60) _exit(5);
    // For 8x6, V starts at 48 + 12 = 60, where the fill left 61, so 0xEE is a visible change.
    rec.v[0] = 0xEE;
    if (rec.free() != 0) _exit(6);
    char done = 1;
    if (write(sv[1], &done, 1) != 1) _exit(7);
    _exit(0);
  }
  // With the parent's copy of the child's end closed, a child that exits early makes the read
  // below return 0 instead of blocking forever.
  close(sv[1]);
  int fd = b.fd;
  ASSERT_EQ(ipc_sendrecv_with_fds(true, sv[0], &b, sizeof(b), &fd, 1, nullptr), static_cast<int>(sizeof(b)));
  char done = 0;
  // The child's byte comes after its write and release, so b.v[0] is checked only once the change
  // is made, and it must outlive the child's import.
  EXPECT_EQ(read(sv[0], &done, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(b.v[0], 0xEE);
  close(sv[0]);
  EXPECT_EQ(b.free(), 0);
}

}  // namespace
