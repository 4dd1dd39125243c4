// The soak: ten minutes of an attentive synthetic driver (small movements of the head, swaying in
// the seat, blinks, sunglasses for two of the minutes) seen by the daemon's own frame path with its
// default network, in this process and faster than real time, and judged by the awareness policy
// at the camera's 20 frames a second: not a single alert. For both hands of drive, each with a
// driver of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "act.h"
#include "attentiond/policy.h"
#include "common/params.h"
#include "common/tests/support/isolation.h"
#include "inferd/models/dmonitoring.h"
#include "synthdriver.h"
#include "tests/daemon_place.h"

namespace {

constexpr int W = 1928, H = 1208;
constexpr double kRate = 20, kSeconds = 600;
constexpr double kSunglassesFrom = 180, kSunglassesTo = 300;

struct Hand {
  bool rhd;
  uint32_t person;
};

class Soak : public ::testing::TestWithParam<Hand> {};

TEST_P(Soak, TenAttentiveMinutesRaiseNoAlert) {
  const Hand hand = GetParam();
  testsupport::ScratchDir place("attention_soak");
  synthdriver_test::prepare_daemon_place(place.path());
  if (hand.rhd) {
    ASSERT_EQ(Params(place.path() + "/params").put("IsRHD", "1"), 0);
  }
  // The network file is found from the daemon's working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir((place.path() + "/run/gazerd").c_str()), 0);
  DMonitoringModelState model;
  dmonitoring_init(&model);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(model.is_rhd, hand.rhd);

  std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 3 / 2);
  const Rect crop = dmonitoring_crop_rect(W, H, hand.rhd);
  attention::AwarenessPolicy policy;
  int alerts = 0, judged = 0, behind = 0;
  float least_awareness = 1, most_perclos = 0, longest_glance = 0, longest_closure = 0;
  std::string first_alert;
  for (int i = 0; i < kSeconds * kRate; i++) {
    const double t = i / kRate;
    synthdriver::Scene s = synthdriver::attentive_scene(t, W, H, hand.rhd, hand.person);
    s.sunglasses = t >= kSunglassesFrom && t < kSunglassesTo;
    // Only the crop reaches the network.
    synthdriver::render(s, W, H, frame.data(), &crop);
    const DMonitoringResult r = dmonitoring_eval_frame(&model, frame.data(), W, H);
    attention::DriverStateSample sample;
    sample.log_mono_time = static_cast<uint64_t>(1000e9 + i * (1e9 / kRate));
    sample.frame_id = static_cast<uint32_t>(i);
    sample.is_rhd = hand.rhd;
    sample.face_prob = r.face_prob;
    for (int k = 0; k < 3; k++) sample.face_orientation[k] = r.face_orientation[k];
    sample.left_eye_prob = r.left_eye_prob;
    sample.right_eye_prob = r.right_eye_prob;
    sample.left_blink_prob = r.left_blink_prob;
    sample.right_blink_prob = r.right_blink_prob;
    sample.sunglasses_prob = r.sg_prob;
    const attention::Verdict v = policy.update(sample);
    if (v.alert_level != attention::AlertLevel::NONE && alerts++ == 0) {
      first_alert = "level " + std::to_string(static_cast<int>(v.alert_level)) + " at " + std::to_string(t) +
                    " s: distraction " + std::to_string(static_cast<int>(v.distraction_type)) + ", drowsiness " +
                    std::to_string(static_cast<int>(v.drowsiness_type)) + ", no driver " + std::to_string(v.no_driver);
    }
    least_awareness = std::min(least_awareness, v.awareness);
    if (v.perclos_valid) most_perclos = std::max(most_perclos, v.perclos);
    longest_glance = std::max(longest_glance, v.glance_duration);
    longest_closure = std::max(longest_closure, v.eyes_closed_duration);
    judged += v.eyes_judged;
    behind += s.sunglasses && !v.eyes_judged;
  }
  dmonitoring_free(&model);
  char report[512];
  snprintf(report, sizeof(report),
           "%s: %d alerts; least awareness %.2f, most PERCLOS %.3f, longest glance away %.2f s, longest closure "
           "%.2f s; eyes judged in %d frames, not judged behind the sunglasses in %d of %d",
           hand.rhd ? "right-hand drive" : "left-hand drive", alerts, least_awareness, most_perclos, longest_glance,
           longest_closure, judged, behind, static_cast<int>((kSunglassesTo - kSunglassesFrom) * kRate));
  printf("soak: %s\n", report);
  RecordProperty("figures", report);
  EXPECT_EQ(alerts, 0) << first_alert << "\n" << report;
  // The policy judged eyes where it could, and not behind the sunglasses.
  EXPECT_GE(behind, (kSunglassesTo - kSunglassesFrom) * kRate * 0.95) << report;
  EXPECT_GE(judged, (kSeconds - (kSunglassesTo - kSunglassesFrom)) * kRate * 0.95) << report;
}

INSTANTIATE_TEST_SUITE_P(Hands, Soak, ::testing::Values(Hand{false, 7}, Hand{true, 11}), [](const auto& info) {
  return std::string(info.param.rhd ? "RightHandDrive" : "LeftHandDrive");
});

}  // namespace
