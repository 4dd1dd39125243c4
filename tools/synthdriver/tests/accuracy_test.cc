// What the daemon sees, end to end: camera_replay plays rendered scenes of known truth as "lensd",
// the real gazerd runs the default network (models/dmonitoring_model_q.dlc) on its 8-bit engine, and
// the published driverState events are compared with the truth of the scene each frame showed, for
// left- and right-hand drive. All in a private namespace of the test, so the fixed names of the
// camera and the bus are its own.

#include "accuracy.h"

#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/params.h"
#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "synthdriver.h"
#include "tessel/gen/cpp/log.capnp.h"
#include "tessel/messaging/messaging.h"
#include "tests/daemon_place.h"

namespace {

using testsupport::Child;

constexpr int W = 1928, H = 1208;
constexpr int kScenes = 100;  // per hand of drive
const std::string kRoot = "/tmp/accuracy";

using synthdriver::Figures;
using synthdriver::median;
using synthdriver::rate;
using synthdriver::Seen;

class Accuracy : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const std::string why = testsupport::isolate(testsupport::Network::kShared);
    if (!why.empty()) GTEST_SKIP() << "no private namespace: " << why;
    synthdriver_test::prepare_daemon_place(kRoot);
  }
};

TEST_P(Accuracy, DriverStateFollowsTheRenderedTruth) {
  const bool rhd = GetParam();
  if (rhd) {
    ASSERT_EQ(Params(kRoot + "/params").put("IsRHD", "1"), 0);
  }
  // Scenes the network never trained on: their numbers lie apart from the trainer's.
  std::vector<synthdriver::Scene> scenes;
  {
    std::ofstream f(kRoot + "/scenes.txt");
    for (int i = 0; i < kScenes; i++) {
      scenes.push_back(synthdriver::random_scene(3000000 + i, W, H, rhd));
      f << synthdriver::format_scene(scenes.back()) << "\n";
    }
  }

  std::unique_ptr<Context> ctx(Context::create());
  std::unique_ptr<SubSocket> sub(SubSocket::create(ctx.get(), "driverState"));
  ASSERT_NE(sub, nullptr);
  Child::Options daemon_options;
  daemon_options.cwd = kRoot + "/run/gazerd";
  daemon_options.out_file = daemon_options.err_file = kRoot + "/gazerd.log";
  Child gazerd(testsupport::bin_path("gazerd"), {}, daemon_options);
  Child::Options camera_options;
  camera_options.out_file = camera_options.err_file = kRoot + "/camera.log";
  // Frame id i shows scene i modulo their count; the ring is deep enough that a frame is never
  // refilled while the daemon reads it.
  Child camera(testsupport::bin_path("camera_replay"),
               {"--scene", kRoot + "/scenes.txt", "--rate", "10", "--buffers", "20"}, camera_options);

  std::map<int, Seen> seen;
  sub->setTimeout(100);
  for (int waited = 0; waited < 120000 && static_cast<int>(seen.size()) < kScenes;) {
    std::unique_ptr<Message> m(sub->receive());
    if (!m) {
      waited += 100;
      continue;
    }
    std::vector<capnp::word> words(m->getSize() / 8 + 1);
    memcpy(words.data(), m->getData(), m->getSize());
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
    auto ds = reader.getRoot<tessel::Event>().getDriverState();
    ASSERT_EQ(ds.getFacePosition().size(), 2u);
    ASSERT_EQ(ds.getFaceOrientation().size(), 3u);
    const Seen s = synthdriver::seen_of(ds);
    for (float p : {s.face, s.blink[0], s.blink[1], s.sunglasses, ds.getLeftEyeProb(), ds.getRightEyeProb()}) {
      EXPECT_TRUE(p >= 0 && p <= 1) << "a probability of " << p;
    }
    seen.emplace(static_cast<int>(ds.getFrameId() % kScenes), s);
  }
  camera.signal(SIGTERM);
  gazerd.signal(SIGTERM);
  EXPECT_EQ(camera.wait(), 0);
  EXPECT_EQ(gazerd.wait(), 0);
  ASSERT_EQ(static_cast<int>(seen.size()), kScenes) << "events for only " << seen.size() << " scenes";

  Figures f;
  for (const auto& [i, s] : seen) f.add(synthdriver::truth(scenes[i], W, H), s);
  const std::string report = f.report(rhd ? "right-hand drive" : "left-hand drive");
  printf("accuracy: %s\n", report.c_str());
  RecordProperty("figures", report);

  // Errors the default network must stay within on scenes it never saw.
  ASSERT_GT(f.present, 50);
  ASSERT_GT(f.absent, 5);
  EXPECT_GE(rate(f.found, f.present), 0.95) << report;
  EXPECT_GE(rate(f.rejected, f.absent), 0.9) << report;
  EXPECT_LE(median(f.position_error), 0.04) << report;
  EXPECT_LE(median(f.yaw_error), 0.12) << report;
  EXPECT_GE(rate(f.closed_found, f.closed), 0.8) << report;
  EXPECT_LE(rate(f.open_called_closed, f.open), 0.2) << report;
  EXPECT_GE(rate(f.glasses_found, f.glasses), 0.8) << report;
  EXPECT_LE(rate(f.bare_called_glasses, f.bare), 0.1) << report;
}

INSTANTIATE_TEST_SUITE_P(Hands, Accuracy, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "RightHandDrive" : "LeftHandDrive"); });

}  // namespace
