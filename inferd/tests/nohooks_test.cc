// A program that links the runners (and so the recorder) without exporting the recorder's hooks,
// as the camera stand-in and the synthetic driver do: the recorder refuses in order, the SDK
// runner says so once and computes on through the SDK, and a recording cannot be run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tests/support/isolation.h"
#include "inferd/runners/ruvuvemodel.h"
#include "inferd/runners/snpemodel.h"
#include "inferd/ruvuve/ruvuve.h"
#include "inferd/tests/onnx_net.h"

namespace {

constexpr const char* kNoHooks = "this program does not carry the recorder's ioctl and dlsym hooks";

class NoHooksTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Net(const std::string& bytes) {
    const std::string path = dir_ + "/net.dlc";
    EXPECT_TRUE(testnet::write_file(path, bytes));
    return path;
  }

  testsupport::ScratchDir scratch_{"inferd_nohooks"};
  const std::string dir_ = scratch_.path();
};

TEST_F(NoHooksTest, RecorderRefusesAtConstructionAndNeverReplays) {
  EXPECT_FALSE(ruvuve_hooks_present());
  static auto* recorders = new std::vector<Ruvuve*>;  // recorders live as long as the process
  for (bool own_context : {false, true}) {
    testing::internal::CaptureStdout();
    Ruvuve* r = recorders->emplace_back(new Ruvuve(own_context));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("Ruvuve: recording abandoned: ") + kNoHooks + "\n");
    EXPECT_EQ(r->failure, kNoHooks);
    EXPECT_EQ(r->context, nullptr) << "no OpenCL context is made for a recorder that cannot record";
    float out[4] = {};
    float* inputs[4] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(r->execute(inputs, out, false), -1);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr(kNoHooks));
  }
}

// The GPU runner tells once why it does not record and keeps computing through the SDK.
TEST_F(NoHooksTest, GpuRunnerRunsThroughTheSdkAndSaysWhyOnce) {
  const std::string path = Net(testnet::reshape_network({1, 3, 2}));
  const std::vector<std::vector<float>> inputs = {{1, 2, 3, 4, 5, 6}, {-0.5f, 8, 0, -3, 2.25f, 7}, {6, 5, 4, 3, 2, 1}};
  std::vector<float> out(6), x;
  testing::internal::CaptureStdout();
  SNPEModel m(path.c_str(), out.data(), 6, USE_GPU_MODEL);
  for (const std::vector<float>& input : inputs) {
    x = input;
    m.execute(x.data(), 6);
    EXPECT_EQ(out, input);
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string said =
      std::string("ruvuve: the recorder cannot be made: ") + kNoHooks + "; the network runs through the SDK\n";
  ASSERT_NE(printed.find(said), std::string::npos) << printed;
  EXPECT_EQ(printed.find(said), printed.rfind(said)) << "said more than once: " << printed;
  EXPECT_THAT(printed, testing::Not(testing::HasSubstr("ruvuve cached")));
}

using NoHooksDeathTest = NoHooksTest;

// A recording cannot be run at all: a clear error and exit status 1, whatever the file.
TEST_F(NoHooksDeathTest, RecordingRunnerEndsWithStatusOne) {
  const std::string path = Net(testnet::reshape_network({1, 4}));
  std::vector<float> out(4);
  EXPECT_EXIT(RuvuveModel(path.c_str(), out.data(), out.size(), USE_GPU_MODEL), testing::ExitedWithCode(1),
              std::string("failed to run the recording: ") + path + ": " + kNoHooks);
}

}  // namespace
