// Capture and replay of a network-shaped sequence of kernels on the GPU stand-in (the OpenCL
// driver over the emulated kgsl device), watched as the device sees it; recording files saved
// from a live capture, loaded and replayed.

#include <CL/cl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/isolation.h"
#include "common/tests/support/opencl.h"
#include "inferd/ruvuve/ruvuve.h"
#include "inferd/ruvuve/serialize.h"
#include "inferd/ruvuve/tests/network.h"
#include "inferd/ruvuve/tests/next_lib.h"
#include "inferd/ruvuve/tests/support.h"
#include "kgsl_emu.h"

namespace {

using ruvuvetest::network_input;
using ruvuvetest::new_recorder;
using ruvuvetest::StdoutCapture;
using ruvuvetest::TraceAsked;

// Several tests depend on these values: the verbose trace test spells out image sizes that follow
// from 8 x 6, and the recording file test expects 2 * 6 = 12 loaded objects.
constexpr int kWidth = 8, kHeight = 6, kLayers = 6;

// Asks the emulated device itself for its record of a context, so the tests compare the recorder's
// idea of timestamps, flags and constraints with what really arrived. A failed ioctl is reported
// but does not stop the test, because a function that returns a value cannot use ASSERT.
kgsl_emu_context_info device_context(int context_id) {
  kgsl_emu_context_info info = {};
  info.context_id = static_cast<uint32_t>(context_id);
  EXPECT_EQ(ioctl(g_fd, IOCTL_KGSL_EMU_CONTEXT_INFO, &info), 0);
  return info;
}

// Stricter than == on floats: 0.0 and -0.0 count as different, and a NaN equals a NaN with the
// same bits. The sizes are compared first, so memcmp cannot read past the shorter vector.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Each test starts with a network that has run twice and a stopped recorder holding the second
// run, the one with seed 1. Tests then replay through r_ and compare with live runs of the same
// net_.
class Replay : public testsupport::OpenClTest {
 protected:
  void SetUp() override {
    OpenClTest::SetUp();
    // A skip in the base class only returns from the base's SetUp, so it has to be looked for here
    // before the OpenCL handles are used.
    if (IsSkipped()) return;
    // layers() is virtual, and SetUp runs after construction, so a derived fixture's network depth
    // takes effect here.
    net_ = std::make_unique<ruvuvetest::Network>(ctx_, device_, q_, kWidth, kHeight, layers());
    // The first run compiles every kernel; the capture then sees only the network's own work.
    ASSERT_EQ(net_->run(network_input(net_->input_floats(), 0)), CL_SUCCESS);
    // Capturing starts between the two runs, and the second run gets a different seed, so
    // captured_ cannot be a leftover of the first.
    r_ = new_recorder(false);
    ASSERT_EQ(net_->run(network_input(net_->input_floats(), 1)), CL_SUCCESS);
    captured_ = net_->output();
    r_->stop();
  }
  void TearDown() override {
    // The global recorder pointer outlives the fixture; clearing it keeps the next test from
    // starting with this test's recorder.
    g_ruvuve = nullptr;
    // The recorder keeps its input mapped for the life of the process, so the network it captured
    // stays too (and reachable, to the end).
    static auto* kept = new std::vector<std::unique_ptr<ruvuvetest::Network>>;
    kept->push_back(std::move(net_));
  }
  virtual int layers() const { return kLayers; }

  // A fresh run of the network through OpenCL with `input`.
  std::vector<float> fresh(const std::vector<float>& input) {
    EXPECT_EQ(net_->run(input), CL_SUCCESS);
    return net_->output();
  }
  // Takes the input by value because execute wants pointers to non-const floats. The output starts
  // as -1 throughout, so a replay that wrote nothing would not pass for a result of zeros.
  std::vector<float> replay(std::vector<float> input, bool slow) {
    std::vector<float> out(net_->output_floats(), -1.0f);
    float* inputs[1] = {input.data()};
    EXPECT_EQ(r_->execute(inputs, out.data(), slow), 0);
    return out;
  }

  std::unique_ptr<ruvuvetest::Network> net_;
  Ruvuve* r_ = nullptr;
  std::vector<float> captured_;
};

TEST_F(Replay, CaptureFindsTheNetworksInputAndOutput) {
  EXPECT_TRUE(r_->failure.empty()) << r_->failure;
  EXPECT_EQ(r_->record, 0);
  // ASSERT rather than EXPECT, because the next check indexes the first input.
  ASSERT_EQ(r_->inputs.size(), 1u);
  EXPECT_EQ(r_->input_sizes[0], net_->input_floats() * sizeof(float));
  EXPECT_NE(r_->output, nullptr);
  // One queued kernel for each kernel of a single run: this shows that the warm-up run before the
  // capture was left out.
  EXPECT_EQ(r_->kq.size(), static_cast<size_t>(net_->kernels_per_run()));
  ASSERT_FALSE(r_->cmds.empty());
  EXPECT_EQ(captured_, fresh(network_input(net_->input_floats(), 1))) << "the captured run computed the network";
  // A second identification changes nothing.
  void* mapped = r_->inputs[0];
  r_->find_inputs_outputs();
  EXPECT_EQ(r_->inputs.size(), 1u);
  EXPECT_EQ(r_->inputs[0], mapped);
}

TEST_F(Replay, WithNewInputsEqualsAFreshRunBitForBitSlowAndFast) {
  // Even seeds (2 and 4) replay slowly, odd ones (3 and 5) fast, all from one recording, so this
  // also covers repeated replays and switching between the modes.
  for (unsigned seed = 2; seed < 6; seed++) {
    const bool slow = seed % 2 == 0;
    SCOPED_TRACE(slow ? "slow" : "fast");
    const std::vector<float> input = network_input(net_->input_floats(), seed);
    // The replay comes before the live run with the same input. The other way round, the right
    // answer could already be lying in the network's output buffer.
    const std::vector<float> replayed = replay(input, slow);
    // Guards against a replay that ignores its input and gives back the captured result; the
    // comparison with the live run alone would not say which of the two went wrong.
    EXPECT_FALSE(same_bits(replayed, captured_)) << "the new input changed the result";
    EXPECT_TRUE(same_bits(replayed, fresh(input)));
  }
}

TEST_F(Replay, ANullInputKeepsTheInputOfTheRunBefore) {
  const std::vector<float> input = network_input(net_->input_floats(), 7);
  const std::vector<float> first = replay(input, false);
  std::vector<float> out(net_->output_floats());
  // The array of inputs is still passed, with a null entry for the one input. The copy is left out
  // for that entry, and the mapped input memory still holds what the previous replay put there.
  float* none[1] = {nullptr};
  ASSERT_EQ(r_->execute(none, out.data(), false), 0);
  EXPECT_TRUE(same_bits(out, first));
}

TEST_F(Replay, TimestampsFollowOnFromTheCaptureAndTheLastOneIsWaitedFor) {
  const int t = r_->timestamp;
  ASSERT_GT(t, 0);
  const kgsl_emu_context_info before = device_context(r_->context_id);
  // Holds only while nothing has been submitted live on this context since the capture stopped, so
  // no live run may be put before this line.
  EXPECT_EQ(before.issued, static_cast<uint32_t>(t));
  size_t submissions = 0;
  // The entries may be submissions or object syncs, and only submissions take a timestamp, so the
  // cast picks out and counts the CachedCommand entries.
  for (auto& c : r_->cmds) submissions += dynamic_cast<CachedCommand*>(c.get()) != nullptr;
  // The watch encloses the replay alone, so that live submissions do not get into the count.
  next_lib_watch(true);
  replay(network_input(net_->input_floats(), 3), false);
  next_lib_watch(false);
  // One slot more than expected leaves room for a surplus submission, which the count on the next
  // line would then reveal.
  std::vector<NextLibSubmission> seen(submissions + 1);
  ASSERT_EQ(next_lib_submissions(seen.data(), seen.size()), submissions);
  for (size_t i = 0; i < submissions; i++) {
    // Timestamps go up by one from the captured value: with t = 10 and two submissions, the device
    // is asked for 11 and 12, gives the same, and the recorder ends at 12.
    EXPECT_EQ(seen[i].asked, static_cast<uint32_t>(t) + i + 1);
    EXPECT_EQ(seen[i].given, static_cast<uint32_t>(t) + i + 1);
  }
  EXPECT_EQ(r_->timestamp, t + static_cast<int>(submissions));
  const kgsl_emu_context_info after = device_context(r_->context_id);
  EXPECT_EQ(after.issued, static_cast<uint32_t>(r_->timestamp));
  // Read straight after execute has returned, so equality here means the wait took place inside
  // execute and not later.
  EXPECT_EQ(after.retired, after.issued) << "execute returns after the last submission retired";
  EXPECT_EQ(after.faults, 0u);
}

TEST_F(Replay, PowerLevelRaisedForTheReplayAndRemovedAfter) {
  EXPECT_EQ(device_context(r_->context_id).constraint_type, static_cast<uint32_t>(KGSL_CONSTRAINT_NONE));
  next_lib_watch(true);
  replay(network_input(net_->input_floats(), 4), true);
  next_lib_watch(false);
  std::vector<NextLibSubmission> seen(64);
  const size_t n = next_lib_submissions(seen.data(), seen.size());
  // Without this the loop below would pass on an empty list.
  ASSERT_GT(n, 0u);
  // The second bound keeps the loop inside the 64 slots if the count returned should be larger
  // than the array.
  for (size_t i = 0; i < n && i < seen.size(); i++) {
    EXPECT_EQ(seen[i].constraint_type, static_cast<uint32_t>(KGSL_CONSTRAINT_PWRLEVEL));
    EXPECT_EQ(seen[i].pwrlevel, static_cast<uint32_t>(KGSL_CONSTRAINT_PWR_MAX));
  }
  // A constraint left behind would stay on the context after the replay, so the state must be back
  // to what the first line of the test saw.
  EXPECT_EQ(device_context(r_->context_id).constraint_type, static_cast<uint32_t>(KGSL_CONSTRAINT_NONE));
}

TEST_F(Replay, EveryContextGetsTheForcedPriorityAsTheDeviceSeesIt) {
  EXPECT_EQ(device_context(r_->context_id).flags & 0xF000u, 0x1000u);
  // The flags ask for 0xF in the bits under mask 0xF000, and other bits are set as well. Only the
  // masked part is replaced: 0xF123 becomes 0x1123, both in the trace and on the device.
  kgsl_drawctxt_create create = {0x0000F123, 0};
  TraceAsked trace;
  StdoutCapture out;
  ASSERT_EQ(ioctl(g_fd, IOCTL_KGSL_DRAWCTXT_CREATE, &create), 0);
  EXPECT_EQ(out.text(), "IOCTL_KGSL_DRAWCTXT_CREATE: creating context with flags 0x1123\n");
  EXPECT_EQ(device_context(static_cast<int>(create.drawctxt_id)).flags, 0x00001123u);
  // This context was made by a direct ioctl and no OpenCL object owns it, so the test has to
  // destroy it.
  kgsl_drawctxt_destroy destroy = {create.drawctxt_id};
  EXPECT_EQ(ioctl(g_fd, IOCTL_KGSL_DRAWCTXT_DESTROY, &destroy), 0);
}

TEST_F(Replay, TraceOfAReplay) {
  // Assigned, not added to the old value: the capture bit stays off, so the replay is printed
  // without being recorded in turn.
  r_->record = RECORD_TRACE;
  StdoutCapture out;
  replay(network_input(net_->input_floats(), 5), true);
  const std::string text = out.text();
  // Tracing is switched off before the checks, which need only the text already taken.
  r_->record = 0;
  // The count is in bytes, four for each float of the input.
  EXPECT_NE(text.find("copying " + std::to_string(net_->input_floats() * 4) + " -- "), std::string::npos) << text;
  EXPECT_NE(text.find("IOCTL_KGSL_SETPROPERTY: 0x12 sizebytes:24\n"), std::string::npos);
  EXPECT_NE(text.find("run  1 @ "), std::string::npos);
  EXPECT_NE(text.find(" us: IOCTL_KGSL_GPU_COMMAND( "), std::string::npos);
  EXPECT_NE(text.find("CachedCommand::exec got 0\n"), std::string::npos);
  EXPECT_NE(text.find("wait 0 after "), std::string::npos);
  EXPECT_NE(text.find("model exec in "), std::string::npos);
}

TEST_F(Replay, VerboseTraceDumpsImagesAndTheConstraint) {
  r_->record = RECORD_TRACE | RECORD_TRACE_VERBOSE;
  StdoutCapture out;
  replay(network_input(net_->input_floats(), 6), false);
  // Runs the recorded kernels through OpenCL as well, within the same stdout capture. The kernel
  // arguments looked for below come from this run, since the replay lists kernels without them.
  ASSERT_EQ(r_->clexec(), CL_SUCCESS);
  const std::string text = out.text();
  r_->record = 0;
  // The constraint's property record (24 bytes) and its power level (4 bytes).
  EXPECT_NE(text.find(" len 0x18\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" len 0x4\n       1 \n"), std::string::npos) << text;
  // Images over buffers: width and height with the border, rows of 64-byte multiples.
  EXPECT_NE(text.find("  image2d_t in = "), std::string::npos) << text;
  // One pixel of border on each side turns 8 x 6 into 10 x 8, and 8 rows of 128 bytes give the
  // 1024-byte buffer of the next check.
  EXPECT_NE(text.find(" image 10 x 8 rp 128 @ "), std::string::npos) << text;
  EXPECT_NE(text.find(" buffer 1024\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  float* weights = "), std::string::npos) << text;
  EXPECT_NE(text.find("  float slope = 0.125000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  int width = 8\n"), std::string::npos) << text;
  // At replay, the kernels that belong to each replayed submission, without their arguments.
  EXPECT_NE(text.find(" zero_pad_image_float -- "), std::string::npos) << text;
}

// With an object sync recorded beside the submissions, a slow replay waits after each of the
// entries, a fast one only after the last.
TEST_F(Replay, SyncIsRecordedAndReplayedAndSlowWaitsAfterEveryEntry) {
  // A GPU object of the device's and a sync over it, made while a recorder captures.
  Ruvuve* r = new_recorder(false);
  kgsl_gpuobj_alloc alloc = {};
  alloc.size = 4096;
  ASSERT_EQ(ioctl(g_fd, IOCTL_KGSL_GPUOBJ_ALLOC, &alloc), 0);
  // One entry: offset 0, length 4096, the object's id and the cache operation. The trace further
  // down shows the same numbers as offset 0x0 and len 0x1000.
  kgsl_gpuobj_sync_obj obj = {0, 4096, alloc.id, KGSL_GPUMEM_CACHE_FLUSH};
  kgsl_gpuobj_sync sync = {reinterpret_cast<uint64_t>(&obj), sizeof(obj), 1};
  ASSERT_EQ(ioctl(g_fd, IOCTL_KGSL_GPUOBJ_SYNC, &sync), 0);
  // The sync is issued before the network runs, which is why it must be entry 0 below, with the
  // network's submissions after it.
  ASSERT_EQ(net_->run(network_input(net_->input_floats(), 1)), CL_SUCCESS);
  r->stop();
  ASSERT_GE(r->cmds.size(), 2u);
  auto* recorded = dynamic_cast<CachedSync*>(r->cmds[0].get());
  ASSERT_NE(recorded, nullptr);
  // The entry has to hold the bytes of the object list themselves. The ioctl only carried a
  // pointer to a local variable, which would mean nothing at a later replay.
  EXPECT_EQ(recorded->data, std::string(reinterpret_cast<const char*>(&obj), sizeof(obj)));
  for (bool slow : {true, false}) {
    SCOPED_TRACE(slow);
    r->record = RECORD_TRACE;
    // Made anew in each pass, so the waits of the slow replay are not counted again for the fast
    // one.
    StdoutCapture out;
    std::vector<float> input = network_input(net_->input_floats(), 8), result(net_->output_floats());
    float* inputs[1] = {input.data()};
    ASSERT_EQ(r->execute(inputs, result.data(), slow), 0);
    const std::string text = out.text();
    r->record = 0;
    size_t waits = 0;
    // The leading newline counts only messages at the start of a line, and searching on from at +
    // 1 moves past the match just found.
    for (size_t at = text.find("\nwait 0 after "); at != std::string::npos; at = text.find("\nwait 0 after ", at + 1)) {
      waits++;
    }
    // With two entries, for example, a slow replay prints two waits, the sync counting as an entry
    // too, and a fast one prints a single wait.
    EXPECT_EQ(waits, slow ? r->cmds.size() : 1u) << text;
    EXPECT_NE(text.find("IOCTL_KGSL_GPUOBJ_SYNC count:1  -- offset:0x0 len:0x1000 id:"), std::string::npos) << text;
    EXPECT_TRUE(same_bits(result, fresh(input)));
  }
}

TEST_F(Replay, ASubmissionWithSyncPointsAbandonsTheRecorderAndTheNetworkStillRuns) {
  Ruvuve* r = new_recorder(false);
  kgsl_gpu_command cmd = {};
  // A bare submission that claims one sync point and gives no list. The ioctl fails, but what
  // matters is that the recorder meets a submission it cannot represent.
  cmd.numsyncs = 1;
  cmd.context_id = static_cast<uint32_t>(r_->context_id);
  StdoutCapture out;
  EXPECT_EQ(ioctl(g_fd, IOCTL_KGSL_GPU_COMMAND, &cmd), -1);
  const std::vector<float> input = network_input(net_->input_floats(), 9);
  // The network runs while the abandoned recorder is still installed: giving up on a recording
  // must not disturb the program's own GPU work.
  ASSERT_EQ(net_->run(input), CL_SUCCESS);
  const std::vector<float> result = net_->output();
  r->stop();
  const std::string text = out.text();
  EXPECT_NE(text.find("Ruvuve: recording abandoned: a GPU command submission with sync points cannot be recorded\n"),
            std::string::npos)
      << text;
  // Still empty after a whole network run, so nothing was added once the recorder had given up.
  EXPECT_TRUE(r->cmds.empty());
  // Takes the recorder out, so the live run on the next line is made with none installed and is an
  // independent reference.
  g_ruvuve = nullptr;
  EXPECT_TRUE(same_bits(result, fresh(input)));
  std::vector<float> replayed(net_->output_floats());
  float* inputs[1] = {nullptr};
  // An abandoned recorder refuses to replay with -1, instead of running an incomplete list of
  // commands.
  EXPECT_EQ(r->execute(inputs, replayed.data(), false), -1);
}

// What a recorded submission keeps: copies of its command buffers as they were, each block
// rounded up to 256 bytes, and fresh zeroed memory for the objects it names.
TEST_F(Replay, ARecordedSubmissionFreezesItsCommandBuffersAndZeroesItsObjects) {
  kgsl_gpuobj_alloc alloc = {};
  alloc.size = 4096;
  // With this flag the GPU address of the object is the address the CPU maps it at, which is why
  // pointers into the mapping serve as gpuaddr below.
  alloc.flags = KGSL_MEMFLAGS_USE_CPU_MAP;
  ASSERT_EQ(ioctl(g_fd, IOCTL_KGSL_GPUOBJ_ALLOC, &alloc), 0);
  // The device picks the object from the mmap offset, which is its id times the 4096-byte page
  // size.
  void* map = mmap(nullptr, alloc.mmapsize, PROT_READ | PROT_WRITE, MAP_SHARED, g_fd, alloc.id * 4096);
  ASSERT_NE(map, MAP_FAILED);
  auto* mem = static_cast<uint8_t*>(map);
  // The pattern repeats every 256 bytes and each block starts at a multiple of 1024, so each block
  // begins with byte value 1.
  for (int i = 0; i < 4096; i++) mem[i] = static_cast<uint8_t>(i * 7 + 1);
  kgsl_command_object cmds[3] = {}, objs[1] = {};
  // Sizes around the rounding step: the smallest, an exact fit and one byte over, which take 256,
  // 256 and 512 bytes.
  const uint64_t sizes[3] = {1, 256, 257};
  for (int i = 0; i < 3; i++) {
    cmds[i].gpuaddr = reinterpret_cast<uint64_t>(mem + 1024 * i);
    cmds[i].size = sizes[i];
    cmds[i].id = alloc.id;
  }
  // The object lies over bytes of the pattern that are not zero, so the zeros found in the
  // recorder's block later cannot have been copied from here.
  objs[0].gpuaddr = reinterpret_cast<uint64_t>(mem + 3072);
  objs[0].size = 300;
  kgsl_gpu_command cmd = {};
  cmd.cmdlist = reinterpret_cast<uint64_t>(cmds);
  cmd.cmdsize = sizeof(kgsl_command_object);
  cmd.numcmds = 3;
  cmd.objlist = reinterpret_cast<uint64_t>(objs);
  cmd.objsize = sizeof(kgsl_command_object);
  cmd.numobjs = 1;
  cmd.context_id = static_cast<uint32_t>(r_->context_id);
  Ruvuve* r = new_recorder(false);
  const int before = r->ram->remaining;
  StdoutCapture out;
  ioctl(g_fd, IOCTL_KGSL_GPU_COMMAND, &cmd);  // the device refuses these bytes as packets; recorded all the same
  out.text();
  ASSERT_EQ(r->cmds.size(), 1u);
  EXPECT_TRUE(r->failure.empty());
  // The object's 300 bytes round up to 512, so the recorder's memory shrinks by 1536 bytes in all.
  EXPECT_EQ(before - r->ram->remaining, 256 + 256 + 512 + 512);
  auto* c = dynamic_cast<CachedCommand*>(r->cmds[0].get());
  ASSERT_NE(c, nullptr);
  // The stored command must point at the recorder's own lists. The ones passed to the ioctl are
  // local arrays of the caller.
  EXPECT_EQ(c->cache.cmdlist, reinterpret_cast<uint64_t>(c->cmds.get()));
  EXPECT_EQ(c->cache.objlist, reinterpret_cast<uint64_t>(c->objs.get()));
  EXPECT_EQ(c->cache.numcmds, 3u);
  for (int i = 0; i < 3; i++) mem[1024 * i] ^= 0xFF;  // changed after the capture
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c->cmds[i].size, sizes[i]);
    EXPECT_NE(c->cmds[i].gpuaddr, cmds[i].gpuaddr);
    const auto* copy = reinterpret_cast<const uint8_t*>(c->cmds[i].gpuaddr);
    // Compares from the second byte on, because the first byte of each live block has just been
    // flipped. For the block of size 1 this compares nothing, and the next check does the work.
    EXPECT_EQ(memcmp(copy + 1, mem + 1024 * i + 1, sizes[i] - 1), 0);
    // Flipping the live byte again gives its value at capture time: 0x01 became 0xFE, and the copy
    // must still hold 0x01.
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(c->cmds[i].gpuaddr), static_cast<uint8_t>(mem[1024 * i] ^ 0xFF));
  }
  // Blocks are handed out one after another in the order of the lists, commands first and then
  // objects, so the distance between two addresses is the rounded size of the earlier block.
  EXPECT_EQ(c->cmds[1].gpuaddr - c->cmds[0].gpuaddr, 256u);
  EXPECT_EQ(c->cmds[2].gpuaddr - c->cmds[1].gpuaddr, 256u);
  EXPECT_EQ(c->objs[0].gpuaddr - c->cmds[2].gpuaddr, 512u);
  const std::vector<uint8_t> zeros(300, 0);
  EXPECT_EQ(memcmp(reinterpret_cast<const void*>(c->objs[0].gpuaddr), zeros.data(), 300), 0);
  // Ends the capture by hand, since this test does not call stop(); the unmapping that follows
  // should not be recorded.
  r->record = 0;
  munmap(map, alloc.mmapsize);
}

TEST_F(Replay, AnEmptySubmissionIsRecordedAndReplayed) {
  Ruvuve* r = new_recorder(false);
  // No command buffers and no objects: both lists are null with a count of zero.
  kgsl_gpu_command cmd = {};
  cmd.context_id = static_cast<uint32_t>(r_->context_id);
  ASSERT_EQ(ioctl(g_fd, IOCTL_KGSL_GPU_COMMAND, &cmd), 0);
  r->stop();
  ASSERT_EQ(r->cmds.size(), 1u);
  auto* c = dynamic_cast<CachedCommand*>(r->cmds[0].get());
  ASSERT_NE(c, nullptr);
  // For an empty list nothing is allocated, so code that walks an entry has to go by the counts
  // and not expect a valid pointer.
  EXPECT_EQ(c->cmds, nullptr);
  EXPECT_EQ(c->objs, nullptr);
  const int t = r->timestamp;
  next_lib_watch(true);
  std::vector<float> out(4);
  float* none[1] = {nullptr};
  ASSERT_EQ(r->execute(none, out.data(), false), 0);
  next_lib_watch(false);
  NextLibSubmission seen[2];
  // Even without any work in it, the submission is sent to the device and uses up one timestamp,
  // exactly as it did when it was live.
  ASSERT_EQ(next_lib_submissions(seen, 2), 1u);
  EXPECT_EQ(seen[0].asked, static_cast<uint32_t>(t) + 1);
  EXPECT_EQ(r->timestamp, t + 1);
}

TEST_F(Replay, ARecorderWithoutEntriesStillSetsAndRemovesTheConstraintAndReadsTheOutput) {
  Ruvuve* r = new_recorder(false);
  r->stop();
  // The recorder was stopped before any GPU work, so execute has only its steps before and after
  // the list of entries to do.
  ASSERT_TRUE(r->cmds.empty());
  // It never saw a submission, so it has no context of its own: it is given the network's.
  r->context_id = r_->context_id;
  r->record = RECORD_TRACE;
  StdoutCapture out;
  std::vector<float> result(4, -1.0f);
  float* none[1] = {nullptr};
  ASSERT_EQ(r->execute(none, result.data(), false), 0);
  const std::string text = out.text();
  r->record = 0;
  size_t props = 0;
  for (size_t at = text.find("IOCTL_KGSL_SETPROPERTY: 0x12 sizebytes:24\n"); at != std::string::npos;
       at = text.find("IOCTL_KGSL_SETPROPERTY: 0x12 sizebytes:24\n", at + 1)) {
    props++;
  }
  // Two property calls: the first sets the power constraint, the second takes it away.
  EXPECT_EQ(props, 2u) << text;
  EXPECT_NE(text.find("CAUTION: model output is NULL, does it have no outputs?\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("wait "), std::string::npos) << "nothing to wait for";
  EXPECT_EQ(device_context(r_->context_id).constraint_type, static_cast<uint32_t>(KGSL_CONSTRAINT_NONE));
}

// A network too long for the recorder's 512 KiB of GPU memory.
class LongReplay : public Replay {
 protected:
  int layers() const override { return 3000; }
};

TEST_F(LongReplay, GpuMemoryExhaustedAbandonsTheRecorderAndTheNetworkStillRuns) {
  // The failure arose during the capture in SetUp, which this fixture shares with Replay; only the
  // number of layers differs.
  EXPECT_EQ(r_->failure, "the recorder's GPU memory is exhausted");
  // The run during which the memory ran out must still give the right result, so the live
  // submissions went through to the device although the recorder could not keep them.
  EXPECT_EQ(captured_, fresh(network_input(net_->input_floats(), 1)));
  std::vector<float> out(net_->output_floats());
  float* inputs[1] = {nullptr};
  EXPECT_EQ(r_->execute(inputs, out.data(), false), -1);
}

// Needs no network, so it uses a plain TEST and sets up only as much OpenCL as it takes for the
// driver to open the device.
TEST(GpuMallocTest, BlocksRoundUpTo256AndExhaustionIsNull) {
  cl_platform_id platform;
  cl_device_id device;
  ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
  ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_DEFAULT, 1, &device, nullptr), CL_SUCCESS);
  cl_int err;
  cl_context ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
  cl_mem any = clCreateBuffer(ctx, CL_MEM_READ_WRITE, 64, nullptr, &err);  // the driver allocates: g_fd
  ASSERT_NE(g_fd, -1);
  GPUMalloc ram(4096, g_fd);
  ASSERT_TRUE(ram.mapped());
  const uint64_t base = ram.base;
  // A request for zero bytes gives the current position and takes nothing, so two of them and the
  // first real block all share one address.
  EXPECT_EQ(ram.alloc(0), reinterpret_cast<void*>(base));
  EXPECT_EQ(ram.alloc(0), reinterpret_cast<void*>(base));
  EXPECT_EQ(ram.alloc(1), reinterpret_cast<void*>(base));
  EXPECT_EQ(ram.alloc(256), reinterpret_cast<void*>(base + 256));
  // The 257-byte block starts at 512 and takes 512 bytes, which brings the total to 256 + 256 +
  // 512 = 1024.
  EXPECT_EQ(ram.alloc(257), reinterpret_cast<void*>(base + 512));
  EXPECT_EQ(ram.remaining, 4096 - 1024);
  // Writes through the returned addresses, so the memory has to be mapped for the CPU and not
  // merely reserved.
  memset(reinterpret_cast<void*>(base), 0xAB, 1024);
  // 3073 rounds up to 3328, more than the 3072 left. The refusal must not change remaining, as the
  // check two lines down confirms.
  EXPECT_EQ(ram.alloc(3073), nullptr);
  // Cut down to 32 bits, this size would be 0 and the request would appear to succeed.
  EXPECT_EQ(ram.alloc(uint64_t(1) << 33), nullptr) << "no wrap into a small block";
  EXPECT_EQ(ram.remaining, 3072);
  // A block that fits exactly is still granted, directly after the first 1024 bytes and unaffected
  // by the refused requests.
  EXPECT_EQ(ram.alloc(3072), reinterpret_cast<void*>(base + 1024));
  EXPECT_EQ(ram.remaining, 0);
  clReleaseMemObject(any);
  clReleaseContext(ctx);
}

// A network that copies and fills between its kernels, captured at the driver level and
// replayed: the replay runs the copies and the fill too (they are GPU commands of the recorded
// submission), so it computes what the live run did.
class Copies : public testsupport::OpenClTest {
 protected:
  void TearDown() override {
    g_ruvuve = nullptr;
    OpenClTest::TearDown();
  }
};

TEST_F(Copies, ACapturedSequenceReplaysItsCopiesAndFills) {
  const char* src =
      "kernel void advance(global const float* x, global const float* b, global float* y) {"
      "  size_t i = get_global_id(0); y[i] = x[i] * 2.0f + b[i]; }";
  cl_int err;
  cl_program prg = clCreateProgramWithSource(ctx_, 1, &src, nullptr, &err);
  ASSERT_EQ(clBuildProgram(prg, 1, &device_, nullptr, nullptr, nullptr), CL_SUCCESS);
  cl_kernel k = clCreateKernel(prg, "advance", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  constexpr size_t kN = 256;
  cl_mem x = clCreateBuffer(ctx_, CL_MEM_READ_WRITE, kN * 4, nullptr, &err);
  cl_mem b = clCreateBuffer(ctx_, CL_MEM_READ_WRITE, kN * 4, nullptr, &err);
  cl_mem y = clCreateBuffer(ctx_, CL_MEM_READ_WRITE, kN * 4, nullptr, &err);
  // The three arguments are set once and hold for all runs: the kernel reads x and b and writes y,
  // and results reach x only through the copies.
  for (cl_uint i = 0; i < 3; i++) ASSERT_EQ(clSetKernelArg(k, i, sizeof(cl_mem), i == 0 ? &x : i == 1 ? &b : &y), 0);
  std::vector<float> start(kN);
  for (size_t i = 0; i < kN; i++) start[i] = static_cast<float>(i % 17);
  const float one = 1.0f, three = 3.0f;
  // step, copy back, step, a new b, copy back, step: y = ((2x + 1) * 2 + 1) * 2 + 3.
  auto network = [&] {
    const size_t global = kN;
    EXPECT_EQ(clEnqueueWriteBuffer(q_, x, CL_TRUE, 0, kN * 4, start.data(), 0, nullptr, nullptr), CL_SUCCESS);
    // Each run leaves b filled with 3, so it has to be set back to 1 at the start or the first two
    // steps would add the wrong value.
    EXPECT_EQ(clEnqueueFillBuffer(q_, b, &one, 4, 0, kN * 4, 0, nullptr, nullptr), CL_SUCCESS);
    // Waits for the setup to complete before the first kernel is queued.
    EXPECT_EQ(clFinish(q_), CL_SUCCESS);
    EXPECT_EQ(clEnqueueNDRangeKernel(q_, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clEnqueueCopyBuffer(q_, y, x, 0, 0, kN * 4, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clEnqueueNDRangeKernel(q_, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clEnqueueFillBuffer(q_, b, &three, 4, 0, kN * 4, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clEnqueueCopyBuffer(q_, y, x, 0, 0, kN * 4, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clEnqueueNDRangeKernel(q_, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(clFinish(q_), CL_SUCCESS);
  };
  auto result = [&] {
    std::vector<float> v(kN);
    EXPECT_EQ(clEnqueueReadBuffer(q_, y, CL_TRUE, 0, kN * 4, v.data(), 0, nullptr, nullptr), CL_SUCCESS);
    return v;
  };
  network();  // the first run compiles the kernel
  Ruvuve* r = new_recorder(false);
  network();
  r->stop();
  // Read after stop(), so the read itself is not part of the recording.
  const std::vector<float> live = result();
  // For element 5 the steps give 11, then 23, then 2 * 23 + 3 = 49.
  EXPECT_EQ(live[5], ((5.0f * 2 + 1) * 2 + 1) * 2 + 3);
  ASSERT_FALSE(r->cmds.empty());

  // Back to the inputs of the run, and y cleared; the replay must copy and fill to get there.
  const float zero = 0.0f;
  // The reset makes a missing command visible. In element 5, a replay without the copies would
  // give 2 * 5 + 3 = 13, one without the second fill 2 * 23 + 1 = 47, and no replay at all 0.
  ASSERT_EQ(clEnqueueWriteBuffer(q_, x, CL_TRUE, 0, kN * 4, start.data(), 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clEnqueueFillBuffer(q_, b, &one, 4, 0, kN * 4, 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clEnqueueFillBuffer(q_, y, &zero, 4, 0, kN * 4, 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clFinish(q_), CL_SUCCESS);
  StdoutCapture out;  // the recorder says it found no output
  // Null is passed for both because the test fills the buffers and reads y through OpenCL itself.
  EXPECT_EQ(r->execute(nullptr, nullptr, false), 0);
  out.text();
  EXPECT_EQ(result(), live);
  for (cl_mem m : {x, b, y}) clReleaseMemObject(m);
  clReleaseKernel(k);
  clReleaseProgram(prg);
}

// Recording files from a live capture: saved with sources and with binaries, loaded into a
// recorder of its own context, run once through OpenCL and captured again, then replayed.
class RecordingFile : public Replay {
 protected:
  // Takes a file through the whole cycle: load, a first run, a captured run with in1, then a
  // replay with in2, whose result is returned. The inputs should differ, so that the returned
  // values cannot be those of the captured run.
  std::vector<float> load_and_replay(const std::string& path, const std::vector<float>& in1,
                                     const std::vector<float>& in2) {
    Ruvuve* r = new_recorder(true);
    // Recording stays off while the file is loaded and run once, so the work of building kernels
    // and buffers does not enter the capture.
    r->record = 0;
    EXPECT_EQ(r->load(path.c_str()), 0);
    EXPECT_EQ(r->clexec(), CL_SUCCESS);
    r->find_inputs_outputs();
    EXPECT_EQ(r->inputs.size(), 1u);
    std::vector<float> first(net_->output_floats()), second(net_->output_floats());
    // EXPECT does not leave the function, so this return keeps the copies below from using an
    // input that was not found.
    if (r->inputs.size() != 1) return {};
    std::vector<float> a = in1;
    float* inputs[1] = {a.data()};
    // Capture goes on only now, before the input is copied and the kernels run, and the output is
    // read before stop(), the same order as in the live capture in SetUp.
    r->record = RECORD_CAPTURE;
    r->copy_inputs(inputs);
    EXPECT_EQ(r->clexec(), CL_SUCCESS);
    r->copy_output(first.data());
    r->stop();
    EXPECT_TRUE(r->failure.empty()) << r->failure;
    EXPECT_TRUE(same_bits(first, fresh(in1))) << "the loaded recording computes the network";
    std::vector<float> b = in2;
    inputs[0] = b.data();
    EXPECT_EQ(r->execute(inputs, second.data(), false), 0);
    return second;
  }
  testsupport::ScratchDir dir_{"ruvuve_replay"};
};

TEST_F(RecordingFile, SavedAndLoadedReplaysToTheLiveResult) {
  for (bool binaries : {false, true}) {
    // Both kinds of file come from the same r_, so saving must leave the recorder fit to be saved
    // again.
    SCOPED_TRACE(binaries);
    const std::string path = dir_ / (binaries ? "net_binaries.rec" : "net_sources.rec");
    ASSERT_EQ(r_->save(path.c_str(), binaries), 0);
    Recording rec;
    std::string err;
    ASSERT_EQ(ruvuve_parse_recording(util::read_file(path), &rec, &err), 0) << err;
    size_t images = 0, image_buffers = 0, loaded = 0;
    for (const RecordingObject& o : rec.objects) {
      // Each comparison adds 0 or 1, so the sums count the objects of each kind.
      images += o.arg_type == "image2d_t";
      image_buffers += o.arg_type == "<image buffer>";
      loaded += o.needs_load;
    }
    EXPECT_EQ(images, 2u);
    // One buffer behind each of the two images, listed as an object of its own.
    EXPECT_EQ(image_buffers, 2u);
    EXPECT_EQ(loaded, 2u * kLayers) << "every layer's weights and biases";
    EXPECT_EQ(rec.programs.size(), 3u) << "one per kernel name";
    const std::vector<float> in1 = network_input(net_->input_floats(), 11);
    const std::vector<float> in2 = network_input(net_->input_floats(), 12);
    const std::vector<float> replayed = load_and_replay(path, in1, in2);
    EXPECT_TRUE(same_bits(replayed, fresh(in2)));
  }
}

// An image argument named "weights": its backing buffer's contents are stored, and load makes
// the buffer from them and the image over it again.
class ImageWeights : public testsupport::OpenClTest {
 protected:
  // Only the global pointer is cleared; the recorders made by these tests are not deleted here.
  void TearDown() override { g_ruvuve = nullptr; }

  // Loads the recording at `path` into a new recorder, runs it, and reads back the `floats`
  // floats of its one kernel's second argument (the output buffer).
  std::vector<float> replay_saved(const std::string& path, size_t floats, Ruvuve** loaded_out = nullptr) {
    Ruvuve* loaded = new_recorder(true);
    loaded->record = 0;
    std::vector<float> got(floats);
    EXPECT_EQ(loaded->load(path.c_str()), 0);
    EXPECT_EQ(loaded->clexec(), CL_SUCCESS);
    // Without a kernel there is no argument to read; the zeros are returned and the caller's
    // comparison fails instead of this function crashing.
    if (loaded->kq.empty()) return got;
    cl_mem out;
    // The recorder keeps arguments as raw bytes, so the buffer handle is copied out of them rather
    // than cast.
    memcpy(&out, loaded->kq[0]->args[1].data(), sizeof(out));
    // Reads through the loaded recorder's own queue, because the buffer was made in that
    // recorder's context and not in the fixture's.
    EXPECT_EQ(clEnqueueReadBuffer(loaded->command_queue, out, CL_TRUE, 0, floats * sizeof(float), got.data(), 0,
                                  nullptr, nullptr),
              CL_SUCCESS);
    // Set only once the kernel has been found, so a caller that starts with null can tell that the
    // load gave nothing to look at.
    if (loaded_out != nullptr) *loaded_out = loaded;
    return got;
  }

  testsupport::ScratchDir dir_{"ruvuve_image"};
};

TEST_F(ImageWeights, RoundTripThroughTheImageBuffer) {
  const char* src = R"(
__constant sampler_t smp = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP | CLK_FILTER_NEAREST;
kernel void tint(read_only image2d_t weights, global float* output) {
  const int x = get_global_id(0), y = get_global_id(1);
  vstore4(read_imagef(weights, smp, (int2)(x, y)) * 2.0f, y * 4 + x, output);
}
)";
  cl_int err;
  // The program, the arguments, the kernel run and the finish go through the ruvuve_ entry points
  // by name, while the rest of the setup calls OpenCL directly.
  cl_program prg = ruvuve_clCreateProgramWithSource(ctx_, 1, &src, nullptr, &err);
  ASSERT_EQ(clBuildProgram(prg, 1, &device_, nullptr, nullptr, nullptr), CL_SUCCESS);
  cl_kernel k = clCreateKernel(prg, "tint", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // 4 x 2 half-float RGBA pixels, rows of 64 bytes: pixel i holds (i, i + 0.5, -i, 1).
  const size_t row_pitch = 64;
  // Two rows of 32 half floats, 128 bytes in all. The four pixels of a row fill only the first 16
  // entries, and the rest stays zero as padding.
  std::vector<uint16_t> halves(row_pitch / 2 * 2, 0);
  // Works only for multiples of 0.5 from -4 to 4. The index is twice the magnitude, so 2.5 takes
  // entry 5, and a negative value gets the sign bit on top. The pixels below reach 3.5 + 0.5 = 4,
  // the last entry.
  auto half = [](float f) {
    const uint16_t table[] = {0x0000, 0x3800, 0x3C00, 0x3E00, 0x4000, 0x4100, 0x4200, 0x4300, 0x4400};
    return f < 0 ? static_cast<uint16_t>(table[static_cast<int>(-f * 2)] | 0x8000) : table[static_cast<int>(f * 2)];
  };
  for (int y = 0; y < 2; y++) {
    for (int x = 0; x < 4; x++) {
      // This i is half the pixel number: pixel 5, at x = 1 and y = 1, has i = 2.5 and starts at
      // entry 32 + 4 = 36.
      const float i = static_cast<float>(y * 4 + x) * 0.5f;
      uint16_t* p = &halves[y * row_pitch / 2 + x * 4];
      p[0] = half(i), p[1] = half(i + 0.5f), p[2] = half(-i), p[3] = half(1.0f);
    }
  }
  cl_mem backing = clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, row_pitch * 2, halves.data(), &err);
  const cl_image_format format = {CL_RGBA, CL_HALF_FLOAT};
  cl_image_desc desc = {};
  desc.image_type = CL_MEM_OBJECT_IMAGE2D;
  desc.image_width = 4;
  desc.image_height = 2;
  desc.image_row_pitch = row_pitch;
  // The image gets no storage of its own but lies over this buffer, so the row pitch given here
  // must match the layout of the data above.
  desc.buffer = backing;
  cl_mem image = clCreateImage(ctx_, CL_MEM_READ_WRITE, &format, &desc, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_mem output = clCreateBuffer(ctx_, CL_MEM_READ_WRITE, 32 * sizeof(float), nullptr, &err);

  Ruvuve* live = new_recorder(false);
  ASSERT_EQ(ruvuve_clSetKernelArg(k, 0, sizeof(cl_mem), &image), CL_SUCCESS);
  ASSERT_EQ(ruvuve_clSetKernelArg(k, 1, sizeof(cl_mem), &output), CL_SUCCESS);
  const size_t global[2] = {4, 2};
  ASSERT_EQ(ruvuve_clEnqueueNDRangeKernel(q_, k, 2, nullptr, global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(ruvuve_clFinish(q_), CL_SUCCESS);
  std::vector<float> expected(32);
  ASSERT_EQ(clEnqueueReadBuffer(q_, output, CL_TRUE, 0, 128, expected.data(), 0, nullptr, nullptr), CL_SUCCESS);
  // Pixel 5 starts at float 20, and float 21 is its second channel.
  EXPECT_EQ(expected[4 * 5 + 1], 6.0f) << "pixel 5 is (2.5, 3, -2.5, 1), doubled";

  const std::string path = dir_ / "image.rec";
  ASSERT_EQ(live->save(path.c_str(), false), 0);
  const std::string file = util::read_file(path);
  Recording rec;
  std::string perr;
  ASSERT_EQ(ruvuve_parse_recording(file, &rec, &perr), 0) << perr;
  ASSERT_EQ(rec.objects.size(), 3u);
  // The buffer comes before the image that names it by id, so a reader that goes through the list
  // in order already has the buffer when it reaches the image.
  EXPECT_EQ(rec.objects[0].arg_type, "<image buffer>");
  EXPECT_TRUE(rec.objects[0].needs_load);
  EXPECT_EQ(rec.objects[0].size, 128);
  EXPECT_EQ(rec.objects[1].arg_type, "image2d_t");
  EXPECT_FALSE(rec.objects[1].needs_load);
  EXPECT_EQ(rec.objects[1].buffer_id, rec.objects[0].id);
  // The stored bytes are compared with the whole buffer, row padding included, not just with the
  // visible pixels.
  EXPECT_EQ(file.substr(rec.objects[0].payload_offset, 128),
            std::string(reinterpret_cast<const char*>(halves.data()), 128));

  Ruvuve* loaded = nullptr;
  EXPECT_EQ(replay_saved(path, 32, &loaded), expected);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->kq[0]->arg_names, (std::vector<std::string>{"weights", "output"}));
  for (cl_mem m : {output, image, backing}) clReleaseMemObject(m);
  clReleaseKernel(k);
  clReleaseProgram(prg);
}

// A network runtime makes its weights write-only for the host; saving reads them back all the
// same, by clearing that host-access bit in the driver's memory object first.
TEST_F(ImageWeights, WeightsWriteOnlyForTheHostAreSaved) {
  const char* src = R"(
kernel void scale(global const float* weights, global float* output) {
  const int i = get_global_id(0);
  output[i] = weights[i] * 3.0f;
}
)";
  cl_int err;
  cl_program prg = ruvuve_clCreateProgramWithSource(ctx_, 1, &src, nullptr, &err);
  ASSERT_EQ(clBuildProgram(prg, 1, &device_, nullptr, nullptr, nullptr), CL_SUCCESS);
  cl_kernel k = clCreateKernel(prg, "scale", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  std::vector<float> w(16);
  // These values and their triples are exact as floats, so the last comparison can demand
  // equality.
  for (size_t i = 0; i < w.size(); i++) w[i] = static_cast<float>(i) - 4.5f;
  cl_mem weights = clCreateBuffer(ctx_, CL_MEM_READ_ONLY | CL_MEM_HOST_WRITE_ONLY | CL_MEM_COPY_HOST_PTR,
                                  w.size() * sizeof(float), w.data(), &err);
  ASSERT_EQ(err, CL_SUCCESS);
  std::vector<float> back(w.size());
  // Establishes the starting point: an ordinary read of these weights is refused, so a successful
  // save cannot be due to a lenient driver.
  ASSERT_EQ(clEnqueueReadBuffer(q_, weights, CL_TRUE, 0, 64, back.data(), 0, nullptr, nullptr),
            CL_INVALID_OPERATION);  // the driver enforces the host's access
  cl_mem output = clCreateBuffer(ctx_, CL_MEM_READ_WRITE, w.size() * sizeof(float), nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);

  Ruvuve* live = new_recorder(false);
  ASSERT_EQ(ruvuve_clSetKernelArg(k, 0, sizeof(cl_mem), &weights), CL_SUCCESS);
  ASSERT_EQ(ruvuve_clSetKernelArg(k, 1, sizeof(cl_mem), &output), CL_SUCCESS);
  const size_t global[1] = {16}, local[1] = {16};
  ASSERT_EQ(ruvuve_clEnqueueNDRangeKernel(q_, k, 1, nullptr, global, local, 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(ruvuve_clFinish(q_), CL_SUCCESS);
  const std::string path = dir_ / "write_only.rec";
  ASSERT_EQ(live->save(path.c_str(), false), 0);
  const std::string file = util::read_file(path);
  Recording rec;
  std::string perr;
  ASSERT_EQ(ruvuve_parse_recording(file, &rec, &perr), 0) << perr;
  ASSERT_EQ(rec.objects.size(), 2u);
  EXPECT_TRUE(rec.objects[0].needs_load);
  // 16 floats of 4 bytes make up the 64-byte payload.
  EXPECT_EQ(file.substr(rec.objects[0].payload_offset, 64), std::string(reinterpret_cast<const char*>(w.data()), 64));
  cl_mem_flags flags = 0;
  ASSERT_EQ(clGetMemObjectInfo(weights, CL_MEM_FLAGS, sizeof(flags), &flags, nullptr), CL_SUCCESS);
  // Saving has a lasting effect on the application's own buffer: after it, the live object no
  // longer reports the write-only flag.
  EXPECT_EQ(flags & CL_MEM_HOST_WRITE_ONLY, 0u);

  const std::vector<float> got = replay_saved(path, 16);
  for (size_t i = 0; i < w.size(); i++) EXPECT_EQ(got[i], w[i] * 3.0f) << i;
  for (cl_mem m : {output, weights}) clReleaseMemObject(m);
  clReleaseKernel(k);
  clReleaseProgram(prg);
}

}  // namespace
