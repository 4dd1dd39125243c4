// The emulated kgsl device alone, driven through open, ioctl and mmap as a GPU driver drives it.
// (Packets that run kernels need PoCL objects: opencl_test.cc drives those through the driver.)

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "kgsl_emu.h"

namespace {

// Fixture that opens the device when it is constructed, and googletest constructs a new one for
// each test, so objects and contexts made in one test are not met in the next. The helpers fill in
// the request structs; alloc, free_object, submit and wait hand back the raw ioctl result so that
// a test can expect a failure, while context and info expect success themselves.
class Kgsl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(fd_, 0); }
  void TearDown() override { close(fd_); }

  // Clears *out first, so the id and mmapsize a test reads afterwards come from the device and not
  // from an uninitialised local.
  int alloc(uint64_t size, kgsl_gpuobj_alloc* out) {
    *out = {};
    out->size = size;
    out->flags = 0x10000A00;
    return ioctl(fd_, IOCTL_KGSL_GPUOBJ_ALLOC, out);
  }
  int free_object(uint32_t id) {
    kgsl_gpuobj_free f = {};
    f.id = id;
    return ioctl(fd_, IOCTL_KGSL_GPUOBJ_FREE, &f);
  }
  // An object is chosen by the file offset, its id times 4096. The id is widened to off_t before
  // the multiplication so that a large id does not wrap at 32 bits. Refusal is MAP_FAILED, not
  // null.
  void* map(uint32_t id, size_t len, int flags = MAP_SHARED) {
    return mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, fd_, static_cast<off_t>(id) * 4096);
  }
  uint32_t context(uint32_t flags) {
    kgsl_drawctxt_create c = {flags, 0};
    EXPECT_EQ(ioctl(fd_, IOCTL_KGSL_DRAWCTXT_CREATE, &c), 0);
    return c.drawctxt_id;
  }
  // A failed query is reported but still returns the zeroed struct, so the caller's own comparison
  // goes on.
  kgsl_emu_context_info info(uint32_t ctx) {
    kgsl_emu_context_info i = {};
    i.context_id = ctx;
    EXPECT_EQ(ioctl(fd_, IOCTL_KGSL_EMU_CONTEXT_INFO, &i), 0);
    return i;
  }
  // Submits the command buffers `cmds` on ctx; returns the result, the timestamp in *ts.
  int submit(uint32_t ctx, std::vector<kgsl_command_object> cmds, uint32_t* ts = nullptr,
             std::vector<kgsl_command_object> objs = {}) {
    // The lists are passed by address. The vectors are by-value parameters, so they outlive the
    // ioctl that reads them. An empty vector gives a count of zero.
    kgsl_gpu_command c = {};
    c.cmdlist = reinterpret_cast<uint64_t>(cmds.data());
    c.cmdsize = sizeof(kgsl_command_object);
    c.numcmds = static_cast<uint32_t>(cmds.size());
    c.objlist = reinterpret_cast<uint64_t>(objs.data());
    c.objsize = sizeof(kgsl_command_object);
    c.numobjs = static_cast<uint32_t>(objs.size());
    c.context_id = ctx;
    int r = ioctl(fd_, IOCTL_KGSL_GPU_COMMAND, &c);
    // The device writes the timestamp back into the request, so it can be read only after the
    // ioctl.
    if (ts) *ts = c.timestamp;
    return r;
  }
  int wait(uint32_t ctx, uint32_t ts, uint32_t timeout_ms) {
    kgsl_device_waittimestamp_ctxtid w = {ctx, ts, timeout_ms};
    return ioctl(fd_, IOCTL_KGSL_DEVICE_WAITTIMESTAMP_CTXTID, &w);
  }
  int fd_ = open("/dev/kgsl-3d0", O_RDWR | O_CLOEXEC);
};

// Clears errno first, so a code left by an earlier failing call cannot satisfy the check. The call
// is evaluated once, and the do/while makes the macro a single statement.
#define EXPECT_FAILS_WITH(call, err) \
  do {                               \
    errno = 0;                       \
    EXPECT_EQ((call), -1);           \
    EXPECT_EQ(errno, (err));         \
  } while (0)

TEST_F(Kgsl, ObjectsAreRegionsOfTheDescriptorMappedAtTheirId) {
  kgsl_gpuobj_alloc a, b;
  ASSERT_EQ(alloc(100, &a), 0);
  // One byte past three pages: 12289 bytes round up to four pages, 16384.
  ASSERT_EQ(alloc(3 * 4096 + 1, &b), 0);
  EXPECT_EQ(a.mmapsize, 4096u);
  EXPECT_EQ(b.mmapsize, 4u * 4096);
  EXPECT_GT(a.id, 0u);
  // Ids count pages of the descriptor. The first object takes one page, so the next can start at
  // a.id + 1 at the earliest.
  EXPECT_GE(b.id, a.id + 1);
  auto* pa = static_cast<uint8_t*>(map(a.id, a.mmapsize));
  auto* pb = static_cast<uint8_t*>(map(b.id, b.mmapsize));
  ASSERT_NE(pa, MAP_FAILED);
  ASSERT_NE(pb, MAP_FAILED);
  for (size_t i = 0; i < b.mmapsize; i++) ASSERT_EQ(pb[i], 0);
  // Fills the whole first object; pb[0] is checked below to show that this did not spill into its
  // neighbour.
  memset(pa, 0xA5, a.mmapsize);
  // A second mapping of the same object is the same memory.
  auto* again = static_cast<uint8_t*>(map(a.id, a.mmapsize));
  ASSERT_NE(again, MAP_FAILED);
  EXPECT_EQ(again[4095], 0xA5);
  EXPECT_EQ(pb[0], 0);
  // Leaves pa as the one mapping of this object, so that unmapping pa later is what releases the
  // region.
  munmap(again, a.mmapsize);

  EXPECT_EQ(map(b.id, b.mmapsize + 4096), MAP_FAILED);  // longer than the object
  EXPECT_EQ(map(a.id, 4096, MAP_PRIVATE), MAP_FAILED);  // the GPU would not see a private copy
  EXPECT_EQ(map(b.id + 100, 4096), MAP_FAILED);         // no such object
  // The offset is not a multiple of the page size, which mmap does not accept.
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd_, a.id * 4096 + 100), MAP_FAILED);

  // Freed while mapped: the memory stays until unmapped, and only then is reused.
  ASSERT_EQ(free_object(a.id), 0);
  // The id is gone at once, although the memory behind it is still mapped.
  EXPECT_FAILS_WITH(free_object(a.id), EINVAL);
  EXPECT_EQ(map(a.id, 4096), MAP_FAILED);
  EXPECT_EQ(pa[17], 0xA5);
  kgsl_gpuobj_alloc c;
  // Allocated while pa still maps the freed pages, so it must land elsewhere.
  ASSERT_EQ(alloc(4096, &c), 0);
  EXPECT_NE(c.id, a.id);
  ASSERT_EQ(munmap(pa, a.mmapsize), 0);
  kgsl_gpuobj_alloc d;
  ASSERT_EQ(alloc(4096, &d), 0);
  EXPECT_EQ(d.id, a.id);  // the freed region, zeroed
  auto* pd = static_cast<uint8_t*>(map(d.id, 4096));
  ASSERT_NE(pd, MAP_FAILED);
  // This byte held 0xA5 before the free; a reused region must not show its former contents.
  EXPECT_EQ(pd[17], 0);
  munmap(pd, 4096);
  munmap(pb, b.mmapsize);

  kgsl_gpuobj_alloc bad;
  EXPECT_FAILS_WITH(alloc(0, &bad), EINVAL);
  EXPECT_FAILS_WITH(alloc(uint64_t{1} << 40, &bad), EINVAL);
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_GPUOBJ_ALLOC, nullptr), EFAULT);
  // Address 64 lies in the unmapped lowest page: a bad argument pointer has to come back as EFAULT
  // and not crash the process.
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_GPUOBJ_ALLOC, reinterpret_cast<void*>(64)), EFAULT);

  // Another open has objects of its own.
  int other = open("/dev/kgsl-3d0", O_RDWR);
  ASSERT_GE(other, 0);
  // c.id is live on fd_, so the refusal shows that ids belong to one open of the device.
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, other, c.id * 4096), MAP_FAILED);
  close(other);
}

// A caller computes an object's mapping offset, id * 4096, in 32 bits (the recorder does): ids
// never reach past that, however much was allocated and freed before, and the pages of freed
// objects join up again for larger ones.
TEST_F(Kgsl, IdsKeepTheirMappingOffsetWithin32Bits) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  std::vector<kgsl_gpuobj_alloc> held;
  for (int i = 0; i < 6; i++) {  // 1 GiB objects (sparse: nothing is touched but one page)
    kgsl_gpuobj_alloc a;
    if (alloc(kGiB, &a) != 0) {
      EXPECT_EQ(errno, ENOMEM);
      break;
    }
    EXPECT_LE(uint64_t{a.id} * 4096 + a.mmapsize, uint64_t{1} << 32) << "object " << i;
    held.push_back(a);
  }
  EXPECT_EQ(held.size(), 3u);  // the fourth would end past 4 GiB: id 0 is never an object
  // Each object, mapped at its offset taken in 32 bits, is itself.
  for (size_t i = 0; i < held.size(); i++) {
    const uint32_t offset = held[i].id * 4096u;
    auto* p = static_cast<uint32_t*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset));
    ASSERT_NE(p, MAP_FAILED);
    *p = 0xC0DE0000u + static_cast<uint32_t>(i);
    munmap(p, 4096);
  }
  for (size_t i = 0; i < held.size(); i++) {
    auto* p = static_cast<uint32_t*>(map(held[i].id, 4096));
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(*p, 0xC0DE0000u + static_cast<uint32_t>(i));
    munmap(p, 4096);
  }
  // Freed, the space is there again, also for objects larger than any one freed before.
  for (const kgsl_gpuobj_alloc& a : held) ASSERT_EQ(free_object(a.id), 0);
  for (int round = 0; round < 3; round++) {
    std::vector<uint32_t> ids;
    for (uint64_t size = kGiB / 2; size <= 2 * kGiB; size *= 2) {
      kgsl_gpuobj_alloc a;
      ASSERT_EQ(alloc(size, &a), 0) << "round " << round << ", " << size << " bytes";
      ids.push_back(a.id);
    }
    for (uint32_t id : ids) ASSERT_EQ(free_object(id), 0);
  }
  kgsl_gpuobj_alloc whole;
  ASSERT_EQ(alloc(4 * kGiB - 4096, &whole), 0);
  EXPECT_EQ(whole.id, 1u);
  EXPECT_EQ(free_object(whole.id), 0);
}

TEST_F(Kgsl, SubmissionsAreNumberedPerContextAndRetireInOrder) {
  uint32_t a = context(0x1123), b = context(0);
  EXPECT_NE(a, b);
  EXPECT_EQ(info(a).flags, 0x1123u);
  uint32_t ts = 0;
  // Timestamps start at 1 and rise by one per submission. Context b, first used after a has
  // reached 3, starts at 1 again.
  for (uint32_t want = 1; want <= 3; want++) {
    ASSERT_EQ(submit(a, {}, &ts), 0);
    EXPECT_EQ(ts, want);
  }
  ASSERT_EQ(submit(b, {}, &ts), 0);
  EXPECT_EQ(ts, 1u);
  EXPECT_EQ(wait(a, 3, 10000), 0);
  // Waiting for 3 alone is enough for 1 and 2 to have retired too; nothing later was submitted, so
  // the count is exactly 3.
  EXPECT_EQ(info(a).retired, 3u);
  EXPECT_EQ(info(a).issued, 3u);
  // A zero timeout still succeeds, as there is nothing left to wait for.
  EXPECT_EQ(wait(a, 2, 0), 0);                   // already retired
  EXPECT_FAILS_WITH(wait(a, 4, 20), ETIMEDOUT);  // never submitted
  EXPECT_FAILS_WITH(wait(99, 1, 0), EINVAL);

  kgsl_drawctxt_destroy d = {a};
  ASSERT_EQ(ioctl(fd_, IOCTL_KGSL_DRAWCTXT_DESTROY, &d), 0);
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_DRAWCTXT_DESTROY, &d), EINVAL);
  // A destroyed context is refused both for new work and for waits on timestamps that it had
  // already retired.
  EXPECT_FAILS_WITH(submit(a, {}), EINVAL);
  EXPECT_FAILS_WITH(wait(a, 1, 0), EINVAL);
}

TEST_F(Kgsl, WhatTheGpuReadsMustBeDeviceMemory) {
  uint32_t ctx = context(0);
  kgsl_gpuobj_alloc a;
  ASSERT_EQ(alloc(8192, &a), 0);
  // The object has two pages, but addresses from p + 4096 on are not part of this mapping.
  auto* p = static_cast<uint8_t*>(map(a.id, 4096));  // only the first page mapped
  ASSERT_NE(p, MAP_FAILED);
  std::vector<uint8_t> heap(64);
  // Builds a list entry with object id 0, so the address and size alone say what the GPU would
  // read.
  auto at = [](const void* addr, uint64_t size) {
    return kgsl_command_object{0, reinterpret_cast<uint64_t>(addr), size, 0, 0};
  };
  // An empty command buffer in device memory runs (and does nothing).
  EXPECT_EQ(submit(ctx, {at(p, 0)}), 0);
  EXPECT_FAILS_WITH(submit(ctx, {at(heap.data(), heap.size())}), EFAULT);
  // 4000 + 200 = 4200, which is 104 bytes beyond the mapped page.
  EXPECT_FAILS_WITH(submit(ctx, {at(p + 4000, 200)}), EFAULT);  // runs past the mapping
  // The object list gets the same address check as the command list.
  EXPECT_FAILS_WITH(submit(ctx, {}, nullptr, {at(heap.data(), 8)}), EFAULT);
  EXPECT_FAILS_WITH(submit(ctx, {at(nullptr, 8)}), EFAULT);

  // Malformed submissions.
  kgsl_gpu_command c = {};
  c.context_id = ctx;
  c.numcmds = 1;
  c.cmdsize = 32;
  c.cmdlist = 16;  // not readable
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_GPU_COMMAND, &c), EFAULT);
  c.cmdsize = 24;
  // The list address is still unreadable, yet the answer is now EINVAL: an entry size that is too
  // small is refused before the list is read.
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_GPU_COMMAND, &c), EINVAL);
  c = {};
  c.context_id = ctx;
  c.numsyncs = 1;
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_GPU_COMMAND, &c), EINVAL);
  c.numsyncs = 0;
  c.numcmds = 1u << 20;
  c.cmdsize = 32;
  // cmdlist is null here, so EINVAL in place of EFAULT shows that the count is checked before the
  // list is read.
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_GPU_COMMAND, &c), EINVAL);

  // Packets that are not packets: refused whole, nothing runs, the timestamp does not move.
  uint32_t before = info(ctx).issued;
  struct Damage {
    uint32_t opcode, length;
    uint64_t size;
  };
  // In order: an unregistered kernel, a length below the header's own size, a length that is not a
  // multiple of 8, a length past the buffer, an unknown opcode, and a run packet too short for its
  // record.
  for (const Damage& d : {Damage{KGSL_EMU_OP_RUN_KERNEL, 96, 96}, Damage{KGSL_EMU_OP_RUN_KERNEL, 4, 8},
                          Damage{KGSL_EMU_OP_RUN_KERNEL, 100, 104}, Damage{KGSL_EMU_OP_RUN_KERNEL, 4096, 96},
                          Damage{0x12345678, 8, 8}, Damage{KGSL_EMU_OP_RUN_KERNEL, 8, 12}}) {
    memset(p, 0, 4096);
    kgsl_emu_run_kernel run = {};
    run.header = {d.opcode, d.length};
    run.kernel = 77;  // never registered
    run.work_dim = 1;
    run.global_size[0] = 64;
    // The whole record is written even when d.size is smaller; the device is told of d.size bytes
    // only.
    memcpy(p, &run, sizeof(run));
    EXPECT_FAILS_WITH(submit(ctx, {at(p, d.size)}), EINVAL);
  }
  EXPECT_EQ(info(ctx).issued, before);
  munmap(p, 4096);
}

TEST_F(Kgsl, SyncChecksItsObjectsAndRanges) {
  kgsl_gpuobj_alloc a;
  ASSERT_EQ(alloc(8192, &a), 0);
  struct Case {
    uint64_t offset, length;
    uint32_t id, op;
    int err;
  };
  // 4096 + 4096 ends exactly at the object's 8192 bytes and passes, while 4097 is one byte too
  // long. An offset of ~0 plus 2 wraps round to 1, so a check on the bare sum would let it
  // through. A zero length is accepted.
  for (const Case& c :
       {Case{0, 8192, a.id, KGSL_GPUMEM_CACHE_CLEAN, 0}, Case{4096, 4096, a.id, KGSL_GPUMEM_CACHE_INV, 0},
        Case{0, 0, a.id, KGSL_GPUMEM_CACHE_FLUSH, 0}, Case{4096, 4097, a.id, KGSL_GPUMEM_CACHE_CLEAN, EINVAL},
        Case{0, 16, a.id + 50, KGSL_GPUMEM_CACHE_CLEAN, EINVAL}, Case{0, 16, a.id, 0, EINVAL},
        Case{0, 16, a.id, 8, EINVAL}, Case{~0ull, 2, a.id, KGSL_GPUMEM_CACHE_CLEAN, EINVAL}}) {
    kgsl_gpuobj_sync_obj o = {c.offset, c.length, c.id, c.op};
    kgsl_gpuobj_sync s = {reinterpret_cast<uint64_t>(&o), sizeof(o), 1};
    // Successful cases expect errno to be 0, so it has to be cleared for them as well.
    errno = 0;
    EXPECT_EQ(ioctl(fd_, IOCTL_KGSL_GPUOBJ_SYNC, &s), c.err ? -1 : 0) << c.offset << " " << c.length;
    EXPECT_EQ(errno, c.err);
  }
  kgsl_gpuobj_sync s = {16, 24, 1};
  // The entry size of 24 is right, so it is the list address 16 that fails.
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_GPUOBJ_SYNC, &s), EFAULT);
  kgsl_gpuobj_sync_obj o = {0, 16, a.id, KGSL_GPUMEM_CACHE_CLEAN};
  s = {reinterpret_cast<uint64_t>(&o), 23, 1};  // shorter than one entry
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_GPUOBJ_SYNC, &s), EINVAL);
}

TEST_F(Kgsl, ThePowerConstraintIsRecordedOnItsContext) {
  uint32_t ctx = context(0);
  kgsl_device_constraint_pwrlevel level = {KGSL_CONSTRAINT_PWR_MAX};
  kgsl_device_constraint c = {KGSL_CONSTRAINT_PWRLEVEL, ctx, &level, sizeof(level)};
  // Three levels of pointers: the property points to the constraint, which points to the level,
  // and each carries the size of what it points to.
  kgsl_device_getproperty p = {KGSL_PROP_PWR_CONSTRAINT, &c, sizeof(c)};
  ASSERT_EQ(ioctl(fd_, IOCTL_KGSL_SETPROPERTY, &p), 0);
  EXPECT_EQ(info(ctx).constraint_type, static_cast<uint32_t>(KGSL_CONSTRAINT_PWRLEVEL));
  EXPECT_EQ(info(ctx).pwrlevel, 1u);
  // p still points to c, so overwriting c changes what the next request says.
  c = {KGSL_CONSTRAINT_NONE, ctx, nullptr, 0};
  ASSERT_EQ(ioctl(fd_, IOCTL_KGSL_SETPROPERTY, &p), 0);
  EXPECT_EQ(info(ctx).constraint_type, static_cast<uint32_t>(KGSL_CONSTRAINT_NONE));

  struct Case {
    uint32_t prop_type;
    size_t sizebytes;
    uint32_t type, context;
    void* data;
    size_t size;
    int err;
  };
  kgsl_device_constraint_pwrlevel high = {7};
  // Each case has one thing wrong: the property, the constraint's size, its type, its context, the
  // level's size, the level itself, and last a null level pointer, which is EFAULT and not EINVAL.
  for (const Case& k : {Case{0x99, sizeof(c), KGSL_CONSTRAINT_PWRLEVEL, ctx, &level, 4, EINVAL},
                        Case{KGSL_PROP_PWR_CONSTRAINT, 16, KGSL_CONSTRAINT_PWRLEVEL, ctx, &level, 4, EINVAL},
                        Case{KGSL_PROP_PWR_CONSTRAINT, sizeof(c), 9, ctx, &level, 4, EINVAL},
                        Case{KGSL_PROP_PWR_CONSTRAINT, sizeof(c), KGSL_CONSTRAINT_PWRLEVEL, ctx + 9, &level, 4, EINVAL},
                        Case{KGSL_PROP_PWR_CONSTRAINT, sizeof(c), KGSL_CONSTRAINT_PWRLEVEL, ctx, &level, 8, EINVAL},
                        Case{KGSL_PROP_PWR_CONSTRAINT, sizeof(c), KGSL_CONSTRAINT_PWRLEVEL, ctx, &high, 4, EINVAL},
                        Case{KGSL_PROP_PWR_CONSTRAINT, sizeof(c), KGSL_CONSTRAINT_PWRLEVEL, ctx, nullptr, 4, EFAULT}}) {
    c = {k.type, k.context, k.data, k.size};
    p = {k.prop_type, &c, k.sizebytes};
    EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_SETPROPERTY, &p), k.err);
  }
  p.value = reinterpret_cast<void*>(8);
  // The loop left its last case in p; the size and type are set to good values so that the pointer
  // is the sole fault.
  p.sizebytes = sizeof(c);
  p.type = KGSL_PROP_PWR_CONSTRAINT;
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_SETPROPERTY, &p), EFAULT);
}

TEST_F(Kgsl, UnknownRequestsAndRegistrations) {
  int v = 0;
  EXPECT_FAILS_WITH(ioctl(fd_, _IOWR(KGSL_IOC_TYPE, 0x7F, int), &v), ENOTTY);
  kgsl_emu_destroy d = {12345};
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_EMU_KERNEL_DESTROY, &d), EINVAL);
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_EMU_OBJECT_DESTROY, &d), EINVAL);
  kgsl_emu_object_create o = {0, KGSL_EMU_OBJECT_MEM, 0};
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_EMU_OBJECT_CREATE, &o), EINVAL);
  kgsl_emu_kernel_create k = {0, 0, 0, 0};
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_EMU_KERNEL_CREATE, &k), EINVAL);
  EXPECT_FAILS_WITH(ioctl(fd_, IOCTL_KGSL_EMU_CONTEXT_INFO, nullptr), EFAULT);
}

// A context destroyed while a thread waits on it: the waiter returns at once (EINVAL), instead
// of sleeping its whole timeout.
TEST_F(Kgsl, DestroyingAContextEndsItsWaits) {
  const uint32_t ctx = context(0);
  std::atomic<int> result{0}, err{0};
  std::thread waiter([&] {
    result = wait(ctx, 5, 600000);  // a timestamp nothing will retire
    err = errno;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kgsl_drawctxt_destroy d = {ctx};
  ASSERT_EQ(ioctl(fd_, IOCTL_KGSL_DRAWCTXT_DESTROY, &d), 0);
  waiter.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(err, EINVAL);
}

// A forked child's copy of the descriptor: the device lives in the parent's memory, so the
// child's requests are refused (EBADF) rather than accepted and never run; the parent's go on.
TEST_F(Kgsl, AForkedChildIsRefusedAndTheParentGoesOn) {
  const uint32_t ctx = context(0);
  pid_t pid = fork();
  if (pid == 0) {
    kgsl_gpu_command c = {};
    c.context_id = ctx;
    kgsl_gpuobj_alloc a = {};
    a.size = 4096;
    const bool refused = ioctl(fd_, IOCTL_KGSL_GPU_COMMAND, &c) == -1 && errno == EBADF &&
                         ioctl(fd_, IOCTL_KGSL_GPUOBJ_ALLOC, &a) == -1 && errno == EBADF &&
                         mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd_, 4096) == MAP_FAILED;
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  uint32_t ts = 0;
  ASSERT_EQ(submit(ctx, {}, &ts), 0);
  EXPECT_EQ(wait(ctx, ts, 10000), 0);
}

}  // namespace
