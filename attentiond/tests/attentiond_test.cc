// attentiond as the system runs it, with real processes in a private namespace of the test:
// camera_replay plays the synthetic driver's scripted act as "lensd", the real gazerd runs the
// default network on it, attentiond judges its driverState events, and the test reads the
// driverMonitoringState events. Every episode raises its alert within 0.5 s of its start plus the
// threshold, and nothing else raises one; for both hands of drive. And attentiond across a restart
// of the daemon.

#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "act.h"
#include "attentiond/policy.h"
#include "attentiond/tests/verdict_reader.h"
#include "common/params.h"
#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "common/timing.h"
#include "common/util.h"
#include "tessel/gen/cpp/log.capnp.h"
#include "tessel/messaging/messaging.h"
#include "tessel/messaging/socketmaster.h"
#include "tests/daemon_place.h"

namespace {

using attentiond_test::ExpectCleanExit;
using attentiond_test::Reader;
using attentiond_test::Seen;
using attentiond_test::Start;
using testsupport::Child;
using M = tessel::DriverMonitoringState;

constexpr double kRate = 20;  // the camera's frames per second: frame id i shows the act at i / kRate
const std::string kRoot = "/tmp/attentiond_e2e";

// An alert kind and when it came up: at the act's time `at` (by frame id). Seen ones also have
// the time of their event (`event`, boot-clock seconds); expected ones the act's time their
// threshold counts from (`from`, the start of the episode or of its part).
struct Onset {
  std::string kind;
  double at;
  double event = 0, from = 0;
};

// The policy keeps the time of the events, which follow the frames with the camera's and the
// daemon's delays: an expected onset is judged from the event of the frame at its `from`.
double event_at(const std::vector<Seen>& seen, double act_time) {
  for (const Seen& s : seen) {
    if (s.has_data && s.frame_id / kRate >= act_time) return s.log_mono_time * 1e-9;
  }
  return NAN;
}

bool matches(const Onset& got, const Onset& want, const std::vector<Seen>& seen) {
  return got.kind == want.kind && std::fabs(got.event - event_at(seen, want.from) - (want.at - want.from)) <= 0.5;
}

// Each kind's rises from off to on, in the order they came.
std::vector<Onset> onsets(const std::vector<Seen>& seen) {
  std::map<std::string, bool> on;
  std::vector<Onset> out;
  for (const Seen& s : seen) {
    if (!s.has_data) continue;
    const std::map<std::string, bool> now = {
        {"longDistraction", s.distraction == M::DistractionType::LONG_DISTRACTION},
        {"visualTimeSharing", s.distraction == M::DistractionType::VISUAL_TIME_SHARING},
        {"microsleep", s.drowsiness == M::DrowsinessType::MICROSLEEP},
        {"sleep", s.drowsiness == M::DrowsinessType::SLEEP},
        {"perclos", s.drowsiness == M::DrowsinessType::PERCLOS},
        {"noDriver", s.no_driver},
        {"unresponsive", s.unresponsive},
        {"critical", s.level == M::AlertLevel::CRITICAL},
    };
    for (const auto& [kind, is] : now) {
      if (is && !on[kind]) out.push_back({kind, s.frame_id / kRate, s.log_mono_time * 1e-9});
      on[kind] = is;
    }
  }
  return out;
}

// When each episode's alerts must come, from its start and the default thresholds alone.
std::vector<Onset> expected_onsets() {
  const attention::Settings k;
  std::vector<Onset> out;
  for (const synthdriver::Episode& e : synthdriver::act_episodes()) {
    switch (e.kind) {
      case synthdriver::EpisodeKind::LONG_GLANCE:
        out.push_back({"longDistraction", e.start + k.long_distraction_s, 0, e.start});
        break;
      case synthdriver::EpisodeKind::TIME_SHARING: {
        // Whole glances, then the part of the next one that makes up the rest.
        const int whole = static_cast<int>(k.time_sharing_s / e.glance);
        const double rest = k.time_sharing_s - whole * e.glance;
        out.push_back({"visualTimeSharing",
                       rest > 1e-9 ? e.start + whole * e.period + rest : e.start + (whole - 1) * e.period + e.glance, 0,
                       e.start});
        break;
      }
      case synthdriver::EpisodeKind::MICROSLEEP:
        out.push_back({"microsleep", e.start + k.microsleep_s, 0, e.start});
        break;
      case synthdriver::EpisodeKind::SLEEP:
        out.push_back({"microsleep", e.start + k.microsleep_s, 0, e.start});
        out.push_back({"sleep", e.start + k.sleep_s, 0, e.start});
        out.push_back({"critical", e.start + k.sleep_s, 0, e.start});
        out.push_back({"unresponsive", e.start + k.sleep_s + k.unresponsive_s, 0, e.start});
        break;
      case synthdriver::EpisodeKind::SUNGLASSES_HEAD_DOWN:
        out.push_back({"longDistraction", e.start + e.lead + k.long_distraction_s, 0, e.start + e.lead});
        break;
      case synthdriver::EpisodeKind::EMPTY_SEAT:
        out.push_back({"noDriver", e.start + k.no_face_s, 0, e.start});
        out.push_back({"critical", e.start + k.no_face_s + k.escalation_s, 0, e.start});
        out.push_back({"unresponsive", e.start + k.no_face_s + k.escalation_s + k.unresponsive_s, 0, e.start});
        break;
    }
  }
  return out;
}

std::string describe(const std::vector<Onset>& list) {
  std::string s;
  char line[160];
  for (const Onset& o : list) {
    snprintf(line, sizeof(line), "  %-18s at %7.2f s of the act", o.kind.c_str(), o.at);
    s += line;
    if (o.event > 0) {
      snprintf(line, sizeof(line), " (event at %.2f s)", o.event);
      s += line;
    }
    s += "\n";
  }
  return s;
}

// The PERCLOS of the act's truth at `t`: the closed share of the time the eyes could be seen over
// the policy's window, at 20 frames a second.
double truth_perclos(double t, bool rhd) {
  const attention::Settings k;
  int judged = 0, closed = 0;
  for (double at = std::max(0.0, t - k.perclos_window_s); at <= t; at += 0.05) {
    const synthdriver::Scene s = synthdriver::moving_scene(at, 1928, 1208, rhd);
    if (!s.face || s.sunglasses) continue;
    judged++;
    closed += s.left_closed && s.right_closed;
  }
  return judged > 0 ? static_cast<double>(closed) / judged : 0;
}

class Act : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const std::string why = testsupport::isolate(testsupport::Network::kPrivate);
    if (!why.empty()) GTEST_SKIP() << "no private namespace: " << why;
    synthdriver_test::prepare_daemon_place(kRoot);
  }
};

TEST_P(Act, EveryEpisodeRaisesItsAlertAndTheAttentiveStretchesNone) {
  const bool rhd = GetParam();
  if (rhd) {
    ASSERT_EQ(Params(kRoot + "/params").put("IsRHD", "1"), 0);
  }
  Reader reader;
  ASSERT_TRUE(reader.ok());
  Child attentiond = Start("attentiond", {}, kRoot + "/attentiond.log");
  Child gazerd = Start("gazerd", {}, kRoot + "/gazerd.log", kRoot + "/run/gazerd");
  std::vector<std::string> camera_args = {"--buffers", "20", "--rate", std::to_string(kRate)};
  if (rhd) camera_args.push_back("--rhd");
  Child camera = Start("camera_replay", camera_args, kRoot + "/camera.log");

  // The act once through, and a little more.
  std::vector<Seen> seen;
  const double length = synthdriver::act_length();
  reader.read(static_cast<int>((length + 30) * 1000), &seen,
              [&](const Seen& s) { return s.frame_id / kRate > length; });
  ExpectCleanExit(camera, "camera_replay");
  ExpectCleanExit(gazerd, "gazerd");
  ExpectCleanExit(attentiond, "attentiond");
  ASSERT_GT(seen.size(), length * kRate * 0.5) << "too few verdicts";
  // Behind the sunglasses the eyes are not judged.
  int behind = 0, judged_behind = 0;
  for (const Seen& s : seen) {
    if (!s.has_data || !synthdriver::moving_scene(s.frame_id / kRate, 1928, 1208, rhd).sunglasses) continue;
    behind++;
    judged_behind += s.eyes_judged;
  }
  EXPECT_GT(behind, 100);
  EXPECT_LE(judged_behind, behind / 20);

  std::vector<Onset> got = onsets(seen);
  // Drowsiness by PERCLOS follows the closed eyes of the sleep and lasts while they are in its
  // window: it may show up once the truth's PERCLOS passes its threshold, and only then.
  std::vector<Onset> rest;
  for (const Onset& o : got) {
    if (o.kind == "perclos") {
      EXPECT_GE(truth_perclos(o.at, rhd), attention::Settings().perclos_pre_warning * 0.9) << o.at;
    } else {
      rest.push_back(o);
    }
  }
  const std::vector<Onset> want = expected_onsets();
  const std::string report = "expected:\n" + describe(want) + "seen:\n" + describe(got);
  printf("%s", report.c_str());
  for (const Onset& w : want) {
    bool found = false;
    for (const Onset& o : rest) found |= matches(o, w, seen);
    EXPECT_TRUE(found) << w.kind << " at " << w.at << " s\n" << report;
  }
  // Nothing else: the attentive stretches raise no alert.
  for (const Onset& o : rest) {
    if (o.at > length) continue;
    bool wanted = false;
    for (const Onset& w : want) wanted |= matches(o, w, seen);
    EXPECT_TRUE(wanted) << "an alert no episode asks for: " << o.kind << " at " << o.at << " s\n" << report;
  }
}

INSTANTIATE_TEST_SUITE_P(Hands, Act, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "RightHandDrive" : "LeftHandDrive"); });

// The daemon itself restarted under a running attentiond: verdicts without data while it is gone,
// with data again once it is back.
TEST(ProcessWithDaemon, SurvivesARestartOfTheDaemon) {
  const std::string why = testsupport::isolate(testsupport::Network::kPrivate);
  if (!why.empty()) GTEST_SKIP() << "no private namespace: " << why;
  synthdriver_test::prepare_daemon_place(kRoot);
  Reader reader;
  Child attentiond = Start("attentiond", {}, kRoot + "/attentiond.log");
  Child camera = Start("camera_replay", {"--buffers", "20"}, kRoot + "/camera.log");
  for (int round = 0; round < 2; round++) {
    Child gazerd = Start("gazerd", {}, kRoot + "/gazerd.log", kRoot + "/run/gazerd");
    std::vector<Seen> seen;
    reader.read(30000, &seen, [](const Seen& s) { return s.has_data && s.face; });
    ASSERT_TRUE(!seen.empty() && seen.back().has_data) << "round " << round;
    ExpectCleanExit(gazerd, "gazerd");
    seen.clear();
    reader.read(5000, &seen, [](const Seen& s) { return !s.has_data; });
    ASSERT_TRUE(!seen.empty() && !seen.back().has_data) << "round " << round;
  }
  ExpectCleanExit(camera, "camera_replay");
  ExpectCleanExit(attentiond, "attentiond");
}

}  // namespace
