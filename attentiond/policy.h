#pragma once

// The driver-awareness policy: from the daemon's frame-by-frame reading of the driver (one
// `DriverStateSample` per driverState event) to a verdict over time (`Verdict`): whether a driver
// is there, whether they are distracted or drowsy and of which kind, and how urgently they must be
// warned. doc/attention.md describes it as a state machine, with every threshold and its source.
//
// Plain values in, plain values out, no I/O, no clock and no threads: the policy's only notion of
// time is the samples' `log_mono_time`. The same sequence of samples gives the same sequence of
// verdicts, bit for bit, in the live process and offline. The whole state (settings, the learned
// neutral poses, the episode in progress) is copyable, and `save`/`load` carry it across
// processes, so that a recording can be judged in chunks with the state handed from one to the
// next. Not thread-safe: one instance per thread.

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace attention {

// What the policy reads of one driverState event.
struct DriverStateSample {
  uint64_t log_mono_time = 0;  // the event's boot-clock nanoseconds
  uint32_t frame_id = 0;
  bool is_rhd = false;  // the hand of drive the daemon prepared the frame for
  float face_prob = 0;
  float face_orientation[3] = {0, 0, 0};  // pitch, yaw, roll, radians, in the network's view
  float left_eye_prob = 0, right_eye_prob = 0;
  float left_blink_prob = 0, right_blink_prob = 0;
  float sunglasses_prob = 0;
};

enum class AlertLevel : uint8_t { NONE = 0, PRE_WARNING = 1, WARNING = 2, CRITICAL = 3 };
enum class DistractionType : uint8_t { NONE = 0, LONG_DISTRACTION = 1, VISUAL_TIME_SHARING = 2 };
enum class DrowsinessType : uint8_t { NONE = 0, PERCLOS = 1, MICROSLEEP = 2, SLEEP = 3 };

// The verdict on one sample (or on no data); the fields of the driverMonitoringState payload.
struct Verdict {
  uint32_t frame_id = 0;
  bool has_data = false;
  bool face_detected = false;
  AlertLevel alert_level = AlertLevel::NONE;
  bool is_distracted = false;
  DistractionType distraction_type = DistractionType::NONE;
  bool is_drowsy = false;
  DrowsinessType drowsiness_type = DrowsinessType::NONE;
  bool no_driver = false;
  bool unresponsive = false;
  float awareness = 1;
  bool eyes_judged = false;
  bool eyes_closed = false;
  float eyes_closed_duration = 0;  // seconds
  float perclos = 0;
  bool perclos_valid = false;
  float head_pose[3] = {0, 0, 0};     // relative to the neutral pose, radians
  float neutral_pose[3] = {0, 0, 0};  // the neutral pose in use, radians
  bool is_calibrated = false;
  float calibration_progress = 0;   // 0 to 1
  float glance_duration = 0;        // seconds
  float glance_time_in_window = 0;  // seconds
  bool is_rhd = false;
};

// Every threshold of the policy. Defaults are the public values (doc/attention.md names their
// sources); each is a parameter of the store under the key in kSettingKeys.
struct Settings {
  double long_distraction_s = 3.0;      // a single glance away this long: distraction warning
  double time_sharing_s = 10.0;         // glances away adding up to this much...
  double time_sharing_window_s = 30.0;  // ...within this window: visual time-sharing warning
  double microsleep_s = 1.0;            // eyes closed this long: microsleep warning
  double sleep_s = 3.0;                 // eyes closed this long: sleep, critical
  double perclos_window_s = 60.0;       // the window of PERCLOS
  double perclos_pre_warning = 0.15;    // PERCLOS of drowsiness at about KSS 7: pre-warning
  double perclos_warning = 0.25;        // at about KSS 8: warning
  double perclos_min_coverage = 0.5;    // share of the window the eyes must be judged for PERCLOS
  double no_face_s = 3.0;               // no face this long: driver out of sight, warning
  double escalation_s = 3.0;            // a warning of distraction or no face held this long: critical
  double unresponsive_s = 3.0;          // a critical alert held this long: unresponsive driver
  double recovery_s = 3.0;              // attentive this long ends a time-sharing alert
  double alert_hold_s = 2.0;            // an alert stays at least this long after its cause ends
  double debounce_s = 0.2;              // back this long ends a glance or a closure
  double yaw_limit = 0.35;              // radians from the neutral pose: looking away
  double pitch_limit = 0.30;
  double face_prob_min = 0.5;                 // a face is detected
  double eye_visible_min = 0.5;               // both eyes visible: the eyes can be judged
  double sunglasses_max = 0.5;                // sunglasses at or above: the eyes cannot be judged
  double blink_min = 0.5;                     // mean blink probability at or above: eyes closed
  double calibration_s = 10.0;                // attentive time before the learned neutral pose is trusted
  double awareness_fall_s = 6.0;              // inattentive this long takes awareness from 1 to 0
  double awareness_recover_s = 3.0;           // attentive this long brings it from 0 back to 1
  double gap_s = 1.0;                         // no sample for this long: no data, the episode starts over
  double default_pitch = 0, default_yaw = 0;  // the neutral pose until one is learned
};

// The parameter keys of the settings, in the order of the members above; `member` points into a
// Settings object.
struct SettingKey {
  const char* key;
  double Settings::*member;
};
extern const SettingKey kSettingKeys[];
extern const int kSettingCount;
// Why `value` cannot be the setting `member` (not finite, negative, a window of zero...), or null.
const char* setting_problem(double Settings::*member, double value);

// The learned neutral pose of one hand of drive: histograms of pitch, yaw and roll over the
// attentive frames (bins of 0.01 rad from -1.6 to 1.6 rad); their medians are the neutral pose.
struct NeutralPose {
  static constexpr int kBins = 320;
  std::vector<uint32_t> bins[3] = {std::vector<uint32_t>(kBins), std::vector<uint32_t>(kBins),
                                   std::vector<uint32_t>(kBins)};
  uint32_t count = 0;
  int64_t attentive_ns = 0;  // attentive time seen, up to what calibration needs
  float median[3] = {0, 0, 0};
};

// A span of time [start, end] in boot-clock nanoseconds, with a flag (eyes closed, for PERCLOS).
struct Span {
  int64_t start = 0, end = 0;
  bool closed = false;
};

class AwarenessPolicy {
 public:
  explicit AwarenessPolicy(const Settings& settings = Settings());

  // The verdict on the next sample. A sample more than `gap_s` after the previous one, or not
  // after it at all (a restarted producer, a new recording), starts a new episode first: nothing of
  // the old verdict carries over, except the learned neutral poses.
  Verdict update(const DriverStateSample& sample);

  // No sample has arrived for a while (the caller's clock says so): the verdict is "no data", and
  // the episode starts over at the next sample.
  Verdict no_data();

  // Forgets the episode in progress (timers, windows, alerts), keeps the learned neutral poses.
  void restart();

  const Settings& settings() const { return settings_; }

  // The whole state as bytes, and back; load returns false (and leaves the policy as it was)
  // with `error` set when the bytes are not a saved state of this version.
  std::string save() const;
  bool load(const std::string& bytes, std::string* error);

 private:
  // One ongoing condition (a glance away, a closure of the eyes, a face lost): from halfway
  // between the frame before it and its first frame, to its last frame; it ends once `debounce_s`
  // has passed without it, at halfway between its last frame and the next (`clear`).
  struct Run {
    int64_t start = -1, last = -1, clear = -1;
    bool active() const { return start >= 0; }
    int64_t duration() const { return active() ? last - start : 0; }
  };
  // An alert kind's level, held for `alert_hold_s` after its cause ends.
  struct Held {
    AlertLevel level = AlertLevel::NONE;
    int64_t until = 0;
  };
  enum Kind { LONG_DISTRACTION, TIME_SHARING, MICROSLEEP, SLEEP, PERCLOS, NO_FACE, KIND_COUNT };

  int64_t ns(double seconds) const;
  // Extends `run` with a frame at `t` that shows the condition or not; returns the span that ended,
  // if one did.
  bool step(Run* run, bool shows, int64_t t, int64_t dt, Span* ended) const;
  void learn(NeutralPose* pose, const float orientation[3], int64_t dt);
  double window_sum(const std::deque<Span>& spans, int64_t from, bool closed_only) const;

  Settings settings_;
  NeutralPose neutral_[2];  // left-hand drive, right-hand drive

  // The episode.
  bool started_ = false;
  int64_t last_t_ = 0;
  Run glance_, closure_, no_face_;
  int64_t attentive_since_ = -1;
  std::deque<Span> glances_;  // ended glances within the time-sharing window
  std::deque<Span> judged_;   // eye-judged time within the PERCLOS window, closed or open
  bool time_sharing_ = false;
  AlertLevel perclos_level_ = AlertLevel::NONE;
  Held held_[KIND_COUNT];
  int64_t critical_since_ = -1, critical_last_ = -1;
  double awareness_ = 1;
};

}  // namespace attention
