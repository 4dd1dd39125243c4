// What the daemon sees, end to end: camera_replay plays rendered scenes of known truth as "lensd",
// the real gazerd runs the default network (models/dmonitoring_model_q.dlc) on its 8-bit engine, and
// the published driverState events are compared with the truth of the scene each frame showed, for
// left- and right-hand drive: the rendered driver, and real photographs the network never learnt
// from (faces and pictures without one, alone on the rendered empty seats, half of them through the
// infrared camera). All in a private namespace of the test, so the fixed names of the camera and
// the bus are its own.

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
constexpr int kScenes = 100;     // per hand of drive
constexpr int kEmptySeats = 20;  // beside the held-out photographs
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
    if (GetParam()) {
      ASSERT_EQ(Params(kRoot + "/params").put("IsRHD", "1"), 0);
    }
  }

  // Plays `scenes` (with the photo set `photos`, if any) through camera_replay and the daemon; the
  // published values for each scene, by number.
  void Play(const std::vector<synthdriver::Scene>& scenes, const std::string& photos, std::map<int, Seen>* seen);
};

void Accuracy::Play(const std::vector<synthdriver::Scene>& scenes, const std::string& photos,
                    std::map<int, Seen>* seen) {
  const int count = static_cast<int>(scenes.size());
  {
    std::ofstream f(kRoot + "/scenes.txt");
    for (const synthdriver::Scene& s : scenes) f << synthdriver::format_scene(s) << "\n";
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
  std::vector<std::string> args = {"--scene", kRoot + "/scenes.txt", "--rate", "10", "--buffers", "20"};
  if (!photos.empty()) args.insert(args.end(), {"--photos", photos});
  Child camera(testsupport::bin_path("camera_replay"), args, camera_options);

  sub->setTimeout(100);
  for (int waited = 0; waited < 120000 && static_cast<int>(seen->size()) < count;) {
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
    seen->emplace(static_cast<int>(ds.getFrameId() % count), s);
  }
  camera.signal(SIGTERM);
  gazerd.signal(SIGTERM);
  EXPECT_EQ(camera.wait(), 0);
  EXPECT_EQ(gazerd.wait(), 0);
  ASSERT_EQ(static_cast<int>(seen->size()), count) << "events for only " << seen->size() << " scenes";
}

TEST_P(Accuracy, DriverStateFollowsTheRenderedTruth) {
  const bool rhd = GetParam();
  // Scenes the network never trained on: their numbers lie apart from the trainer's.
  std::vector<synthdriver::Scene> scenes;
  for (int i = 0; i < kScenes; i++) scenes.push_back(synthdriver::random_scene(3000000 + i, W, H, rhd));
  std::map<int, Seen> seen;
  ASSERT_NO_FATAL_FAILURE(Play(scenes, "", &seen));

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

TEST_P(Accuracy, RealFacesItNeverLearntFrom) {
  const bool rhd = GetParam();
  // The held-out photographs: never in the trainer's set, nor in its calibration.
  const std::string photos = kRoot + "/held_out.pgm";
  ASSERT_EQ(system(("/usr/bin/python3 " GAZERD_SOURCE_DIR "/tools/trainer/photos.py held-out " + photos).c_str()), 0)
      << "photos.py needs python3-skimage";
  std::vector<synthdriver::Photo> set;
  std::string error;
  ASSERT_TRUE(synthdriver::read_photos(photos, &set, &error)) << error;
  // Each photograph alone on an empty seat, where and as large as a driver's head would be; then
  // empty seats. Every other scene is seen by the infrared camera.
  std::vector<synthdriver::Scene> scenes;
  for (size_t i = 0; i < set.size() + kEmptySeats; i++) {
    synthdriver::Scene s = synthdriver::random_scene(4000000 + i, W, H, rhd);
    s.infrared = i % 2 == 1;
    s.pitch = s.yaw = 0;
    s.left_closed = s.right_closed = s.sunglasses = false;
    if (i < set.size()) {
      s.photo = static_cast<int>(i);
      s.alone = true;
      s.face = set[i].face;
    } else {
      s.face = false;
    }
    scenes.push_back(s);
  }
  std::map<int, Seen> seen;
  ASSERT_NO_FATAL_FAILURE(Play(scenes, photos, &seen));

  int faces = 0, found = 0, patches = 0, patches_empty = 0, seats = 0, seats_empty = 0;
  std::vector<double> position_error;
  std::string missed;  // the photographs taken wrongly, by their number in the set
  for (const auto& [i, s] : seen) {
    const synthdriver::Scene& scene = scenes[i];
    if (scene.face) {
      faces++;
      if (s.face > 0.5f) {
        found++;
        const synthdriver::Truth t = synthdriver::truth(scene, W, H);
        position_error.push_back(std::hypot(s.position[0] - t.position[0], s.position[1] - t.position[1]));
      } else {
        missed += " face " + std::to_string(scene.photo);
      }
    } else if (scene.photo >= 0) {
      patches++;
      patches_empty += s.face <= 0.5f;
      if (s.face > 0.5f) missed += " no-face " + std::to_string(scene.photo);
    } else {
      seats++;
      seats_empty += s.face <= 0.5f;
    }
  }
  char report[1024];
  snprintf(report, sizeof(report),
           "%s, held-out photographs: faces found %d/%d, position error median %.3f of the crop (faces found); "
           "pictures without a face seen as empty %d/%d, empty seats seen as empty %d/%d; taken wrongly:%s",
           rhd ? "right-hand drive" : "left-hand drive", found, faces, median(position_error), patches_empty, patches,
           seats_empty, seats, missed.empty() ? " none" : missed.c_str());
  printf("accuracy: %s\n", report);
  RecordProperty("figures", report);

  ASSERT_EQ(faces, 42);
  ASSERT_EQ(patches, 50);
  EXPECT_GE(rate(found, faces), 0.9) << report;
  EXPECT_GE(rate(patches_empty + seats_empty, patches + seats), 0.9) << report;
  EXPECT_GE(rate(seats_empty, seats), 0.9) << report;
  EXPECT_LE(median(position_error), 0.05) << report;
}

INSTANTIATE_TEST_SUITE_P(Hands, Accuracy, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "RightHandDrive" : "LeftHandDrive"); });

}  // namespace
