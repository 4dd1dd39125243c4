// The awareness policy on scripted sequences of driverState samples: each threshold just below
// and just above, escalation, gaps and restarts, what cannot be judged (sunglasses, a weak face),
// the learned neutral pose per hand of drive, and the state carried across a save and a load.

#include "attentiond/policy.h"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "attentiond/payload.h"

namespace {

using attention::AlertLevel;
using attention::AwarenessPolicy;
using attention::DistractionType;
using attention::DriverStateSample;
using attention::DrowsinessType;
using attention::Verdict;

// What the driver shows in one stretch of a script.
struct Look {
  float face = 1, pitch = 0, yaw = 0, eyes = 1, blink = 0.02f, sunglasses = 0;
};
const Look kRoad;
Look away(float yaw) {
  Look l;
  l.yaw = yaw;
  return l;
}
Look closed() {
  Look l;
  l.blink = 0.98f;
  return l;
}
Look no_face() {
  Look l;
  l.face = 0.01f;
  l.eyes = 0;
  l.blink = 0.7f;
  return l;
}
Look sunglasses(float pitch) {
  Look l;
  l.sunglasses = 0.99f;
  l.eyes = 0.01f;
  l.blink = 1;  // what the network reports behind dark lenses: not a closed eye
  l.pitch = pitch;
  return l;
}

struct Stretch {
  double seconds;
  Look look;
};

// A policy fed samples at 20 per second from t = 1000 s on, keeping every verdict with its time.
class Driver {
 public:
  explicit Driver(const attention::Settings& s = attention::Settings()) : policy(s) {}

  void play(const std::vector<Stretch>& script, bool rhd = false) {
    for (const Stretch& st : script) {
      for (double end = t + st.seconds - 1e-9; t < end; t += 0.05) feed(st.look, rhd);
    }
  }
  Verdict feed(const Look& l, bool rhd = false) {
    DriverStateSample s;
    s.log_mono_time = static_cast<uint64_t>(std::llround(t * 1e9));
    s.frame_id = frame++;
    s.is_rhd = rhd;
    s.face_prob = l.face;
    s.face_orientation[0] = l.pitch;
    s.face_orientation[1] = l.yaw;
    s.left_eye_prob = s.right_eye_prob = l.eyes;
    s.left_blink_prob = s.right_blink_prob = l.blink;
    s.sunglasses_prob = l.sunglasses;
    const Verdict v = policy.update(s);
    log.push_back({t, v});
    return v;
  }
  // Seconds from the verdict at index `from` of the log to the first one from there on that
  // matches, or -1.
  double first(size_t from, const std::function<bool(const Verdict&)>& match) const {
    for (size_t i = from; i < log.size(); i++) {
      if (match(log[i].second)) return log[i].first - log[from].first;
    }
    return -1;
  }
  size_t mark() const { return log.size(); }
  const Verdict& last() const { return log.back().second; }

  AwarenessPolicy policy;
  double t = 1000;
  uint32_t frame = 0;
  std::vector<std::pair<double, Verdict>> log;
};

const auto long_distraction = [](const Verdict& v) { return v.distraction_type == DistractionType::LONG_DISTRACTION; };
const auto time_sharing = [](const Verdict& v) { return v.distraction_type == DistractionType::VISUAL_TIME_SHARING; };
const auto microsleep = [](const Verdict& v) { return v.drowsiness_type == DrowsinessType::MICROSLEEP; };
const auto sleep_ = [](const Verdict& v) { return v.drowsiness_type == DrowsinessType::SLEEP; };
const auto perclos = [](const Verdict& v) { return v.drowsiness_type == DrowsinessType::PERCLOS; };
const auto drowsy = [](const Verdict& v) { return v.is_drowsy; };
const auto no_driver = [](const Verdict& v) { return v.no_driver; };
const auto critical = [](const Verdict& v) { return v.alert_level == AlertLevel::CRITICAL; };
const auto unresponsive = [](const Verdict& v) { return v.unresponsive; };
const auto any_alert = [](const Verdict& v) { return v.alert_level != AlertLevel::NONE; };

std::vector<Stretch> glances(int count, double glance, double period) {
  std::vector<Stretch> s;
  for (int i = 0; i < count; i++) s.insert(s.end(), {{glance, away(-0.5f)}, {period - glance, kRoad}});
  return s;
}

std::vector<Stretch> blinks(double seconds, double closed_s, double period) {
  std::vector<Stretch> s;
  for (double t = 0; t < seconds; t += period) s.insert(s.end(), {{closed_s, closed()}, {period - closed_s, kRoad}});
  return s;
}

struct Case {
  const char* name;
  std::vector<Stretch> episode;  // played after 15 s on the road
  std::function<bool(const Verdict&)> alert;
  double onset;  // seconds after the episode starts; -1: never
};

// Onsets come within a frame (0.05 s) of the threshold.
TEST(Policy, EachThresholdJustBelowAndJustAbove) {
  const std::vector<Case> cases = {
      {"glance of 2.9 s", {{2.9, away(0.6f)}, {5, kRoad}}, long_distraction, -1},
      {"glance of 3.1 s", {{3.1, away(0.6f)}, {5, kRoad}}, long_distraction, 3.0},
      {"glance of 3.1 s, the other way", {{3.1, away(-0.6f)}, {5, kRoad}}, long_distraction, 3.0},
      {"glance of 5.9 s is not critical", {{5.9, away(0.6f)}, {5, kRoad}}, critical, -1},
      {"glance of 6.1 s is critical", {{6.1, away(0.6f)}, {5, kRoad}}, critical, 6.0},
      {"glance of 8.9 s: responsive", {{8.9, away(0.6f)}, {5, kRoad}}, unresponsive, -1},
      {"glance of 9.1 s: unresponsive", {{9.1, away(0.6f)}, {5, kRoad}}, unresponsive, 9.0},
      {"head down 3.1 s", {{3.1, Look{1, -0.45f, 0, 1, 0.02f, 0}}, {5, kRoad}}, long_distraction, 3.0},
      {"head turned within the limit", {{10, away(0.3f)}}, any_alert, -1},
      {"glances adding up to 9.5 s in 30 s", glances(5, 1.9, 5.5), time_sharing, -1},
      {"glances adding up to 10.5 s in 30 s", glances(7, 1.5, 2.5), time_sharing, 6 * 2.5 + 1.0},
      {"glances of 12 s spread over 40 s", glances(8, 1.5, 5.0), time_sharing, -1},
      {"a long glance and short ones",
       [] {
         std::vector<Stretch> s = {{4, away(0.6f)}, {1, kRoad}};
         for (const Stretch& g : glances(5, 1.5, 2.5)) s.push_back(g);
         return s;
       }(),
       time_sharing, -1},
      {"eyes closed 0.9 s", {{0.9, closed()}, {5, kRoad}}, drowsy, -1},
      {"eyes closed 1.1 s", {{1.1, closed()}, {5, kRoad}}, microsleep, 1.0},
      {"eyes closed 2.9 s", {{2.9, closed()}, {5, kRoad}}, sleep_, -1},
      {"eyes closed 3.1 s", {{3.1, closed()}, {5, kRoad}}, sleep_, 3.0},
      {"eyes closed 5.9 s: responsive", {{5.9, closed()}, {5, kRoad}}, unresponsive, -1},
      {"eyes closed 6.1 s: unresponsive", {{6.1, closed()}, {5, kRoad}}, unresponsive, 6.0},
      {"no face 2.9 s", {{2.9, no_face()}, {5, kRoad}}, no_driver, -1},
      {"no face 3.1 s", {{3.1, no_face()}, {5, kRoad}}, no_driver, 3.0},
      {"no face 6.1 s is critical", {{6.1, no_face()}, {5, kRoad}}, critical, 6.0},
      {"no face 9.1 s: unresponsive", {{9.1, no_face()}, {5, kRoad}}, unresponsive, 9.0},
      // 15 s of open eyes before: the PERCLOS window of 60 s fills after 45 s of blinking.
      {"PERCLOS 12.5%", blinks(70, 0.25, 2.0), perclos, -1},
      {"PERCLOS 17.5%", blinks(70, 0.35, 2.0), perclos, 0},
      {"sunglasses, eyes reported closed", {{12, sunglasses(0)}}, drowsy, -1},
      {"sunglasses, head down 3.1 s", {{3.1, sunglasses(-0.45f)}, {5, kRoad}}, long_distraction, 3.0},
      {"a weak face with closed eyes", {{2.9, Look{0.3f, 0, 0, 1, 1, 0}}, {5, kRoad}}, any_alert, -1},
  };
  for (const Case& c : cases) {
    Driver d;
    d.play({{15, kRoad}});
    const size_t start_index = d.log.size();
    d.play(c.episode);
    const double onset = d.first(start_index, c.alert);
    if (c.onset < 0) {
      EXPECT_EQ(onset, -1) << c.name;
    } else if (c.onset == 0) {
      EXPECT_GT(onset, 0) << c.name;
    } else {
      EXPECT_NEAR(onset, c.onset, 0.051) << c.name;
    }
    // Nothing at all on the road before the episode.
    for (size_t i = 0; i < start_index; i++) ASSERT_FALSE(any_alert(d.log[i].second)) << c.name;
  }
}

TEST(Policy, PerclosWarnsAtTheTwoLevelsAndCountsOnlyJudgedTime) {
  Driver d;
  d.play({{15, kRoad}});
  d.play(blinks(70, 0.6, 2.0));  // 30%
  EXPECT_TRUE(perclos(d.last()));
  EXPECT_EQ(d.last().alert_level, AlertLevel::WARNING);
  EXPECT_NEAR(d.last().perclos, 0.3, 0.03);
  EXPECT_TRUE(d.last().perclos_valid);

  Driver pre;
  pre.play({{15, kRoad}});
  pre.play(blinks(70, 0.4, 2.0));  // 20%
  EXPECT_EQ(pre.last().alert_level, AlertLevel::PRE_WARNING);

  // Behind sunglasses for long, PERCLOS has too little to go on.
  Driver sg;
  sg.play({{15, kRoad}, {60, sunglasses(0)}});
  EXPECT_FALSE(sg.last().perclos_valid);
  EXPECT_FALSE(sg.last().eyes_judged);
  EXPECT_FALSE(sg.last().eyes_closed);
  EXPECT_EQ(sg.first(0, any_alert), -1);
}

TEST(Policy, AlertsHoldThenClearWhenAttentiveAgain) {
  Driver d;
  d.play({{15, kRoad}, {4, away(0.6f)}});
  const size_t end = d.mark();
  d.play({{10, kRoad}});
  // Held for 2 s after the glance ends, then nothing.
  EXPECT_NEAR(d.first(end, [](const Verdict& v) { return !v.is_distracted; }), 2.0, 0.3);
  EXPECT_EQ(d.last().alert_level, AlertLevel::NONE);
  EXPECT_FALSE(d.last().is_distracted);

  // Time-sharing ends after 3 s back on the road (and the hold), and its glances are forgotten:
  // one more short glance does not raise it again.
  Driver ts;
  ts.play({{15, kRoad}});
  ts.play(glances(8, 1.5, 2.5));
  ASSERT_GE(ts.first(0, time_sharing), 0);
  ts.play({{6, kRoad}});
  EXPECT_EQ(ts.last().alert_level, AlertLevel::NONE);
  const size_t again = ts.mark();
  ts.play({{1.5, away(-0.5f)}, {3, kRoad}});
  EXPECT_EQ(ts.first(again, time_sharing), -1);
}

TEST(Policy, AwarenessFallsWhileInattentiveAndRecovers) {
  Driver d;
  d.play({{15, kRoad}});
  EXPECT_FLOAT_EQ(d.last().awareness, 1);
  d.play({{3, away(0.6f)}});
  EXPECT_NEAR(d.last().awareness, 0.5, 0.02);
  d.play({{4, away(0.6f)}});
  EXPECT_FLOAT_EQ(d.last().awareness, 0);
  d.play({{1.5, kRoad}});
  EXPECT_NEAR(d.last().awareness, 0.5, 0.02);
  d.play({{2, kRoad}});
  EXPECT_FLOAT_EQ(d.last().awareness, 1);
}

// A gap in the samples or a producer that starts over: the old episode is gone.
TEST(Policy, GapsAndRestartsStartANewEpisode) {
  for (const char* how : {"gap", "time backwards", "no data"}) {
    Driver d;
    d.play({{15, kRoad}, {3.5, away(0.6f)}});
    ASSERT_TRUE(long_distraction(d.last())) << how;
    if (std::string(how) == "gap") {
      d.t += 1.2;
    } else if (std::string(how) == "time backwards") {
      d.t -= 100;
    } else {
      const Verdict v = d.policy.no_data();
      EXPECT_FALSE(v.has_data);
      EXPECT_EQ(v.alert_level, AlertLevel::NONE);
      EXPECT_EQ(v.frame_id, 0u);
    }
    // Still looking away, but only 2.5 s into the new episode: no old verdict, no alert yet.
    const size_t resumed = d.mark();
    d.play({{2.5, away(0.6f)}});
    EXPECT_EQ(d.first(resumed, any_alert), -1) << how;
    EXPECT_FLOAT_EQ(d.log[d.log.size() - 50].second.glance_duration, 0) << how;
    // The neutral pose learned before stays.
    EXPECT_TRUE(d.last().is_calibrated) << how;
  }
  // A gap just under the limit is not one.
  Driver d;
  d.play({{15, kRoad}, {2, away(0.6f)}});
  d.t += 0.9;
  d.play({{1.5, away(0.6f)}});
  EXPECT_TRUE(long_distraction(d.last()));
}

// The neutral pose is the driver's own, learned from attentive frames, for each hand of drive.
TEST(Policy, LearnsTheNeutralPoseOfEachHand) {
  const Look own{1, -0.13f, 0.25f, 1, 0.02f, 0};  // this driver's road, with this camera
  Driver d;
  d.play({{5, own}});
  EXPECT_FALSE(d.last().is_calibrated);
  EXPECT_NEAR(d.last().calibration_progress, 0.5, 0.02);
  EXPECT_FLOAT_EQ(d.last().neutral_pose[1], 0);
  d.play({{6, own}});
  EXPECT_TRUE(d.last().is_calibrated);
  EXPECT_NEAR(d.last().neutral_pose[0], -0.13, 0.01);
  EXPECT_NEAR(d.last().neutral_pose[1], 0.25, 0.01);
  EXPECT_NEAR(d.last().head_pose[1], 0, 0.01);
  // Relative to that pose: yaw 0.55 is within the limit, -0.15 is away.
  size_t start = d.mark();
  d.play({{4, Look{1, -0.13f, 0.55f, 1, 0.02f, 0}}, {3, own}});
  EXPECT_EQ(d.first(start, any_alert), -1);
  start = d.mark();
  d.play({{4, Look{1, -0.13f, -0.15f, 1, 0.02f, 0}}});
  EXPECT_NEAR(d.first(start, long_distraction), 3.0, 0.051);
  EXPECT_NEAR(d.last().head_pose[1], -0.4, 0.01);

  // Right-hand drive has a neutral pose of its own, not learned yet.
  d.play({{3, own}});
  d.play({{1, own}}, true);
  EXPECT_FALSE(d.last().is_calibrated);
  EXPECT_TRUE(d.last().is_rhd);
}

std::string payload(const Verdict& v) {
  capnp::MallocMessageBuilder b;
  attention::fill_driver_monitoring_state(v, b.initRoot<tessel::DriverMonitoringState>());
  auto words = capnp::messageToFlatArray(b);
  return std::string(reinterpret_cast<const char*>(words.begin()), words.size() * sizeof(capnp::word));
}

std::vector<Stretch> busy_script() {
  std::vector<Stretch> s = {{15, kRoad}, {4, away(0.6f)}, {5, kRoad}, {1.5, closed()}, {5, kRoad}, {4, no_face()}};
  for (const Stretch& g : glances(8, 1.5, 2.5)) s.push_back(g);
  for (const Stretch& b : blinks(40, 0.5, 2.0)) s.push_back(b);
  s.push_back({5, sunglasses(-0.45f)});
  return s;
}

// The same samples give the same verdicts, bit for bit; a state saved halfway and loaded in
// another policy carries on exactly as the first.
TEST(Policy, DeterministicAndResumableFromASavedState) {
  Driver whole, again;
  whole.play(busy_script());
  again.play(busy_script());
  ASSERT_EQ(whole.log.size(), again.log.size());
  for (size_t i = 0; i < whole.log.size(); i++) ASSERT_EQ(payload(whole.log[i].second), payload(again.log[i].second));

  // The script again in two halves, with the state handed over in bytes.
  Driver first;
  const std::vector<Stretch> script = busy_script();
  const std::vector<Stretch> head(script.begin(), script.begin() + 9), tail(script.begin() + 9, script.end());
  first.play(head);
  Driver second;
  std::string error;
  ASSERT_TRUE(second.policy.load(first.policy.save(), &error)) << error;
  second.t = first.t;
  second.frame = first.frame;
  second.play(tail);
  Driver reference;
  reference.play(script);
  ASSERT_EQ(first.log.size() + second.log.size(), reference.log.size());
  for (size_t i = 0; i < second.log.size(); i++) {
    ASSERT_EQ(payload(second.log[i].second), payload(reference.log[first.log.size() + i].second)) << i;
  }
  EXPECT_EQ(second.policy.save(), reference.policy.save());

  // A copy is a state of its own too.
  AwarenessPolicy copy = reference.policy;
  EXPECT_EQ(copy.save(), reference.policy.save());
}

TEST(Policy, RefusesStatesThatAreNotOnes) {
  Driver d;
  d.play(busy_script());
  const std::string good = d.policy.save();
  const std::string before = d.policy.save();
  for (const std::string& bytes : {std::string(), std::string("attention-policy/2"), good.substr(0, good.size() - 1),
                                   good + "x", good.substr(0, 40)}) {
    std::string error;
    EXPECT_FALSE(d.policy.load(bytes, &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(d.policy.save(), before);
}

// Values the network should never give (not numbers) read as no face, and nothing breaks.
TEST(Policy, ReadingsThatAreNotNumbersShowNoFace) {
  Driver d;
  d.play({{15, kRoad}});
  const Verdict v = d.feed(Look{NAN, 0, INFINITY, 1, 0, 0});
  EXPECT_FALSE(v.face_detected);
  EXPECT_TRUE(std::isfinite(v.head_pose[1]));
  EXPECT_TRUE(v.has_data);
}

TEST(Policy, SettingsAreChecked) {
  using attention::Settings;
  EXPECT_EQ(attention::setting_problem(&Settings::long_distraction_s, 2.5), nullptr);
  EXPECT_NE(attention::setting_problem(&Settings::long_distraction_s, -1), nullptr);
  EXPECT_NE(attention::setting_problem(&Settings::gap_s, 0), nullptr);
  EXPECT_NE(attention::setting_problem(&Settings::yaw_limit, NAN), nullptr);
  EXPECT_EQ(attention::setting_problem(&Settings::default_yaw, -0.3), nullptr);
  // Every key names a member of its own.
  for (int i = 0; i < attention::kSettingCount; i++) {
    for (int j = 0; j < i; j++) EXPECT_NE(attention::kSettingKeys[i].member, attention::kSettingKeys[j].member);
  }
  // A threshold changed by its setting moves the onset.
  Settings s;
  s.long_distraction_s = 2.0;
  Driver d(s);
  d.play({{15, kRoad}});
  const size_t start = d.mark();
  d.play({{2.5, away(0.6f)}});
  EXPECT_NEAR(d.first(start, long_distraction), 2.0, 0.051);
}

}  // namespace
