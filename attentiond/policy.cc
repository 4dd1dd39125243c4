/*
 * Turns a stream of timed face and eye readings into alert verdicts. Each update first decides
 * what the frame shows, then feeds debounced runs, sliding windows and the learned neutral pose,
 * and from these derives a level per kind of alert, which is held for a while and merged into one
 * verdict. All timing comes from the sample timestamps, so samples must arrive in order; a step
 * back or a long gap restarts the episode but keeps the learned poses. The full state can be
 * written to bytes and restored, with the settings table driving part of that format.
 */
#include "attentiond/policy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace attention {

// The order is part of the saved state, since save and load both walk this table: after a change
// here old bytes no longer match, so kMagic must change too.
const SettingKey kSettingKeys[] = {
    {"DmLongDistractionSeconds", &Settings::long_distraction_s},
    {"DmTimeSharingSeconds", &Settings::time_sharing_s},
    {"DmTimeSharingWindowSeconds", &Settings::time_sharing_window_s},
    {"DmMicrosleepSeconds", &Settings::microsleep_s},
    {"DmSleepSeconds", &Settings::sleep_s},
    {"DmPerclosWindowSeconds", &Settings::perclos_window_s},
    {"DmPerclosPreWarning", &Settings::perclos_pre_warning},
    {"DmPerclosWarning", &Settings::perclos_warning},
    {"DmPerclosMinCoverage", &Settings::perclos_min_coverage},
    {"DmNoFaceSeconds", &Settings::no_face_s},
    {"DmEscalationSeconds", &Settings::escalation_s},
    {"DmUnresponsiveSeconds", &Settings::unresponsive_s},
    {"DmRecoverySeconds", &Settings::recovery_s},
    {"DmAlertHoldSeconds", &Settings::alert_hold_s},
    {"DmDebounceSeconds", &Settings::debounce_s},
    {"DmYawLimit", &Settings::yaw_limit},
    {"DmPitchLimit", &Settings::pitch_limit},
    {"DmFaceProbMin", &Settings::face_prob_min},
    {"DmEyeVisibleMin", &Settings::eye_visible_min},
    {"DmSunglassesMax", &Settings::sunglasses_max},
    {"DmBlinkMin", &Settings::blink_min},
    {"DmCalibrationSeconds", &Settings::calibration_s},
    {"DmAwarenessFallSeconds", &Settings::awareness_fall_s},
    {"DmAwarenessRecoverSeconds", &Settings::awareness_recover_s},
    {"DmGapSeconds", &Settings::gap_s},
    {"DmDefaultPitch", &Settings::default_pitch},
    {"DmDefaultYaw", &Settings::default_yaw},
};
const int kSettingCount = static_cast<int>(sizeof(kSettingKeys) / sizeof(kSettingKeys[0]));

const char* setting_problem(double Settings::*member, double value) {
  // This test comes first because a NaN would pass the comparisons below. The size limit keeps
  // times within int64_t: 1e6 seconds are 1e15 nanoseconds.
  if (!std::isfinite(value) || std::fabs(value) > 1e6) return "not a finite number of a plausible size";
  // The default angles may be negative, so they are settled before the sign check; their limit
  // matches the range of the pose histograms.
  if (member == &Settings::default_pitch || member == &Settings::default_yaw) {
    return std::fabs(value) < 1.6 ? nullptr : "beyond +-1.6 radians";
  }
  if (value < 0) return "negative";
  // The awareness times are divisors in update, a window of zero would hold no time, and a gap of
  // zero would restart the episode at every sample.
  const bool must_be_positive = member == &Settings::time_sharing_window_s || member == &Settings::perclos_window_s ||
                                member == &Settings::awareness_fall_s || member == &Settings::awareness_recover_s ||
                                member == &Settings::gap_s;
  if (must_be_positive && value == 0) return "zero";
  return nullptr;
}

namespace {

constexpr double kPoseLow = -1.6, kPoseStep = 0.01;
// Halving the neutral-pose histograms at this count lets an old pose fade (about an hour at 20
// frames a second) and keeps the counts bounded.
constexpr uint32_t kPoseCountLimit = 65536;
// An alert of PERCLOS ends only once PERCLOS falls below this share of its threshold.
constexpr double kPerclosHysteresis = 0.8;

// Comparisons with NaN are false, so a NaN angle would otherwise pass for looking at the road, and
// learn would convert it to a bin number.
bool finite_sample(const DriverStateSample& s) {
  const float values[] = {s.face_prob,           s.face_orientation[0], s.face_orientation[1],
                          s.face_orientation[2], s.left_eye_prob,       s.right_eye_prob,
                          s.left_blink_prob,     s.right_blink_prob,    s.sunglasses_prob};
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The state's bytes: fixed-width little-endian values one after the other.
class Writer {
 public:
  template <typename T>
  void put(T v) {
    // Structs are refused because their padding bytes would end up in the state.
    static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>);
    // Reader takes flags and levels back as single bytes, so both must be one byte wide here.
    static_assert(sizeof(bool) == 1 && sizeof(AlertLevel) == 1);
    char b[sizeof(T)];
    memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
  }
  std::string out;
};

// Failure is sticky: once a read fails, ok_ stays false and later calls return false, so load can
// issue a long series of reads and check once at the end. The string is held by reference and must
// outlive the reader.
class Reader {
 public:
  explicit Reader(const std::string& in) : in_(in) {}
  template <typename T>
  bool get(T* v) {
    // pos_ never passes the size, so this unsigned subtraction cannot wrap.
    if (in_.size() - pos_ < sizeof(T)) return ok_ = false;
    memcpy(v, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return ok_;
  }
  // Flags and levels go through their byte, so that a byte out of their range is refused.
  bool get(bool* v) {
    uint8_t b = 0;
    if (!get(&b) || b > 1) return ok_ = false;
    *v = b == 1;
    return true;
  }
  bool get(AlertLevel* v) {
    uint8_t b = 0;
    if (!get(&b) || b > static_cast<uint8_t>(AlertLevel::CRITICAL)) return ok_ = false;
    *v = static_cast<AlertLevel>(b);
    return true;
  }
  bool ok() const { return ok_; }
  bool done() const { return pos_ == in_.size(); }

 private:
  const std::string& in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The terminating zero is written and compared too, as sizeof counts it.
const char kMagic[] = "attention-policy/1";

AlertLevel max_level(AlertLevel a, AlertLevel b) {
  return a > b ? a : b;
}

}  // namespace

// The settings are taken as they are; whoever fills them from outside checks them with
// setting_problem first, as load does.
AwarenessPolicy::AwarenessPolicy(const Settings& settings) : settings_(settings) {}

int64_t AwarenessPolicy::ns(double seconds) const {
  // Rounds instead of truncating, so a product just under a whole nanosecond does not lose one.
  return static_cast<int64_t>(std::llround(seconds * 1e9));
}

void AwarenessPolicy::restart() {
  // With started_ false the next sample gets a dt of 0, so no time is credited across the break.
  // Held alerts are dropped at once, without their hold.
  started_ = false;
  last_t_ = 0;
  glance_ = closure_ = no_face_ = Run();
  attentive_since_ = -1;
  glances_.clear();
  judged_.clear();
  time_sharing_ = false;
  perclos_level_ = AlertLevel::NONE;
  for (Held& h : held_) h = Held();
  critical_since_ = critical_last_ = -1;
  awareness_ = 1;
}

// Example with frames every 50 ms and a debounce of 200 ms: first shown at 1000 ms, last at 1500,
// so the run starts at 975 and clear becomes 1550. At 1700 the debounce has passed and the span
// 975 to 1525 is returned. `ended` is written only when the result is true.
bool AwarenessPolicy::step(Run* run, bool shows, int64_t t, int64_t dt, Span* ended) const {
  if (shows) {
    if (!run->active()) run->start = t - dt / 2;
    run->last = t;
    // A return within the debounce keeps the old start, so the short break counts as part of the
    // run.
    run->clear = -1;
    return false;
  }
  if (!run->active()) return false;
  if (run->clear < 0) run->clear = t;
  if (t - run->last < ns(settings_.debounce_s)) return false;
  *ended = Span{run->start, run->last + (run->clear - run->last) / 2, false};
  *run = Run();
  return true;
}

void AwarenessPolicy::learn(NeutralPose* pose, const float orientation[3], int64_t dt) {
  for (int i = 0; i < 3; i++) {
    // An angle of 0.123 gives (0.123 + 1.6) / 0.01 = 172.3, so bin 172. The clamp puts angles
    // outside the range into the edge bins.
    const int bin = static_cast<int>(std::floor((orientation[i] - kPoseLow) / kPoseStep));
    pose->bins[i][std::clamp(bin, 0, NeutralPose::kBins - 1)]++;
  }
  if (++pose->count >= kPoseCountLimit) {
    for (auto& axis : pose->bins) {
      for (uint32_t& b : axis) b /= 2;
    }
    // Odd bins round down when halved, so the total is summed again from the pitch bins instead of
    // being halved itself.
    pose->count = 0;
    for (uint32_t b : pose->bins[0]) pose->count += b;
  }
  // Capped at the calibration time, so the sum stays bounded and the reported progress cannot pass
  // 1.
  pose->attentive_ns = std::min(pose->attentive_ns + dt, ns(settings_.calibration_s));
  for (int i = 0; i < 3; i++) {
    // Rank of the lower median: 2 for 4 frames, 3 for 5. The walk stops at the bin that reaches
    // it, at the latest the last one, and takes that bin's centre: bin 172 gives 0.125.
    const uint32_t half = (pose->count + 1) / 2;
    uint32_t seen = 0;
    int b = 0;
    for (; b < NeutralPose::kBins - 1; b++) {
      seen += pose->bins[i][b];
      if (seen >= half) break;
    }
    pose->median[i] = static_cast<float>(kPoseLow + (b + 0.5) * kPoseStep);
  }
}

double AwarenessPolicy::window_sum(const std::deque<Span>& spans, int64_t from, bool closed_only) const {
  int64_t sum = 0;
  for (const Span& s : spans) {
    if (closed_only && !s.closed) continue;
    // A span that began before the window counts from the window's start: with `from` at 10 s, a
    // span from 8 to 12 s adds 2 s.
    if (s.end > from) sum += s.end - std::max(s.start, from);
  }
  return static_cast<double>(sum);
}

Verdict AwarenessPolicy::no_data() {
  // Repeated calls do no harm, as restarting a fresh episode changes nothing.
  restart();
  return Verdict();
}

Verdict AwarenessPolicy::update(const DriverStateSample& in) {
  const Settings& k = settings_;
  // The clamp keeps a huge unsigned timestamp from turning negative in the cast.
  const int64_t t = static_cast<int64_t>(std::min<uint64_t>(in.log_mono_time, INT64_MAX));
  if (started_ && (t <= last_t_ || t - last_t_ > ns(k.gap_s))) restart();
  // Must follow the restart check, so that time before a new episode is not credited to its first
  // frame.
  const int64_t dt = started_ ? t - last_t_ : 0;
  started_ = true;
  last_t_ = t;

  Verdict v;
  v.has_data = true;
  v.frame_id = in.frame_id;
  v.is_rhd = in.is_rhd;

  NeutralPose& pose = neutral_[in.is_rhd ? 1 : 0];
  const bool calibrated = pose.attentive_ns >= ns(k.calibration_s);
  // Copied before learn runs, so a frame is judged against the pose known before it. Progress is
  // read after learning and can therefore reach 1 one frame before is_calibrated turns true.
  const float neutral[3] = {calibrated ? pose.median[0] : static_cast<float>(k.default_pitch),
                            calibrated ? pose.median[1] : static_cast<float>(k.default_yaw),
                            calibrated ? pose.median[2] : 0.0f};

  // What this frame shows. A reading with a value that is not a number shows no face.
  const bool usable = finite_sample(in);
  const bool face = usable && in.face_prob >= k.face_prob_min;
  // The less visible eye decides, since the closure test needs both.
  const bool judged = face && in.sunglasses_prob < k.sunglasses_max &&
                      std::min(in.left_eye_prob, in.right_eye_prob) >= k.eye_visible_min;
  // The mean of both eyes counts: 0.9 and 0.2 give 0.55, closed at the default limit of 0.5.
  const bool closed = judged && (in.left_blink_prob + in.right_blink_prob) / 2 >= k.blink_min;
  float rel[3] = {0, 0, 0};
  if (face) {
    for (int i = 0; i < 3; i++) rel[i] = in.face_orientation[i] - neutral[i];
  }
  // Roll is learned and reported but plays no part in looking away.
  const bool away = face && (std::fabs(rel[1]) > k.yaw_limit || std::fabs(rel[0]) > k.pitch_limit);

  Span ended;
  // A glance long enough to be a long distraction has its own alert: it is not one of the short
  // glances of time-sharing.
  const int64_t long_glance = ns(k.long_distraction_s);
  if (step(&glance_, away, t, dt, &ended) && ended.end - ended.start < long_glance) glances_.push_back(ended);
  step(&closure_, closed, t, dt, &ended);
  // Losing the face also lets a glance run out, because `away` needs a face. The spans returned by
  // these two calls are not used; what matters is the state of the runs.
  step(&no_face_, !face, t, dt, &ended);

  // The neutral pose learns from frames that look at the road with open eyes; until it is
  // trusted, within twice the limits of the default pose.
  const double widen = calibrated ? 1.0 : 2.0;
  // An active glance includes its debounce, so frames just after looking back are not learned.
  // Eyes that cannot be judged do not count as closed, so a driver in sunglasses is calibrated
  // too.
  if (face && !closed && !glance_.active() && std::fabs(rel[1]) <= widen * k.yaw_limit &&
      std::fabs(rel[0]) <= widen * k.pitch_limit) {
    learn(&pose, in.face_orientation, dt);
  }

  // Eyes on the road (blinks aside): what ends a time-sharing alert.
  if (face && !away) {
    // There is no debounce here: a single frame away or without a face starts the recovery time
    // over.
    if (attentive_since_ < 0) attentive_since_ = t;
  } else {
    attentive_since_ = -1;
  }

  // Visual time-sharing: glances away within the window, the current one included.
  const int64_t ts_from = t - ns(k.time_sharing_window_s);
  while (!glances_.empty() && glances_.front().end <= ts_from) glances_.pop_front();
  double glance_ns = window_sum(glances_, ts_from, false);
  // The current glance leaves the sum once it becomes a long distraction, just as it will not be
  // stored when it ends.
  if (glance_.active() && glance_.duration() < long_glance) {
    glance_ns += static_cast<double>(glance_.last - std::max(glance_.start, ts_from));
  }
  // Latched: five glances of 2 s within 30 s reach the default 10 s, and the alert then stays
  // although the sum shrinks, until the recovery below.
  if (glance_ns >= static_cast<double>(ns(k.time_sharing_s))) time_sharing_ = true;
  if (time_sharing_ && attentive_since_ >= 0 && t - attentive_since_ >= ns(k.recovery_s)) {
    time_sharing_ = false;
    // Without this the old glances could still add up to the threshold at the next frame and set
    // the alert again.
    glances_.clear();
    glance_ns = 0;
  }

  // PERCLOS over the eye-judged time of its window.
  if (judged && dt > 0) {
    // Extends the last span when the state is the same and no unjudged frame lies between, which
    // keeps the deque short. A frame is credited with the whole interval before it.
    if (!judged_.empty() && judged_.back().closed == closed && judged_.back().end == t - dt) {
      judged_.back().end = t;
    } else {
      judged_.push_back(Span{t - dt, t, closed});
    }
  }
  const int64_t p_from = t - ns(k.perclos_window_s);
  while (!judged_.empty() && judged_.front().end <= p_from) judged_.pop_front();
  const double judged_ns = window_sum(judged_, p_from, false);
  const double closed_ns = window_sum(judged_, p_from, true);
  const double perclos = judged_ns > 0 ? closed_ns / judged_ns : 0;
  // Example with the defaults: 40 s judged out of 60 pass the 30 s required, and 8 s closed among
  // them give 0.2, a pre-warning.
  const bool perclos_valid = judged_ns >= k.perclos_min_coverage * static_cast<double>(ns(k.perclos_window_s));
  if (perclos_valid) {
    auto level_at = [&](double factor) {
      return perclos >= factor * k.perclos_warning       ? AlertLevel::WARNING
             : perclos >= factor * k.perclos_pre_warning ? AlertLevel::PRE_WARNING
                                                         : AlertLevel::NONE;
    };
    // Rising uses the full thresholds; the lowered ones can keep the previous level but not exceed
    // it. With 0.25 and 0.15, a warning at 0.26 survives a fall to 0.22, as 0.8 * 0.25 is 0.20,
    // and becomes a pre-warning at 0.18. Coming up from a pre-warning, 0.22 stays a pre-warning.
    perclos_level_ = max_level(level_at(1.0), std::min(perclos_level_, level_at(kPerclosHysteresis)));
  } else {
    perclos_level_ = AlertLevel::NONE;
  }

  // Each kind's level now, then held for a while after its cause ends.
  AlertLevel now[KIND_COUNT] = {};
  // A cause counts while its frames show it, not while it may be ending.
  const auto showing = [](const Run& r) { return r.active() && r.clear < 0 ? r.duration() : 0; };
  const int64_t glance = showing(glance_), closure = showing(closure_), lost = showing(no_face_);
  if (glance >= ns(k.long_distraction_s)) {
    // With the defaults a glance is a warning from 3 s and critical from 6 s.
    now[LONG_DISTRACTION] =
        glance >= ns(k.long_distraction_s + k.escalation_s) ? AlertLevel::CRITICAL : AlertLevel::WARNING;
  }
  if (time_sharing_) now[TIME_SHARING] = AlertLevel::WARNING;
  // At the sleep threshold MICROSLEEP is no longer refreshed but may still be held, which is why
  // SLEEP is tested first for the reported type.
  if (closure >= ns(k.sleep_s)) {
    now[SLEEP] = AlertLevel::CRITICAL;
  } else if (closure >= ns(k.microsleep_s)) {
    now[MICROSLEEP] = AlertLevel::WARNING;
  }
  now[PERCLOS] = perclos_level_;
  if (lost >= ns(k.no_face_s)) {
    now[NO_FACE] = lost >= ns(k.no_face_s + k.escalation_s) ? AlertLevel::CRITICAL : AlertLevel::WARNING;
  }
  AlertLevel level[KIND_COUNT];
  for (int i = 0; i < KIND_COUNT; i++) {
    if (now[i] != AlertLevel::NONE) {
      // Each frame with a cause renews the hold. Only the drop to NONE is delayed: a cause last
      // seen at 10 s is held until 12 s by default, while a lower level that is still active
      // replaces the higher one at once.
      held_[i] = Held{now[i], t + ns(k.alert_hold_s)};
    } else if (t >= held_[i].until) {
      held_[i].level = AlertLevel::NONE;
    }
    level[i] = held_[i].level;
    v.alert_level = max_level(v.alert_level, level[i]);
  }
  const auto on = [&](Kind kind) { return level[kind] != AlertLevel::NONE; };
  v.is_distracted = on(LONG_DISTRACTION) || on(TIME_SHARING);
  v.distraction_type = on(LONG_DISTRACTION) ? DistractionType::LONG_DISTRACTION
                       : on(TIME_SHARING)   ? DistractionType::VISUAL_TIME_SHARING
                                            : DistractionType::NONE;
  v.is_drowsy = on(SLEEP) || on(MICROSLEEP) || on(PERCLOS);
  v.drowsiness_type = on(SLEEP)        ? DrowsinessType::SLEEP
                      : on(MICROSLEEP) ? DrowsinessType::MICROSLEEP
                      : on(PERCLOS)    ? DrowsinessType::PERCLOS
                                       : DrowsinessType::NONE;
  v.no_driver = on(NO_FACE);
  // Unresponsive: the cause of a critical alert (not its hold) lasting on; a break shorter than
  // the debounce does not end it.
  bool critical_cause = false;
  // Causes share one timer, so one critical cause may take over from another. With the defaults,
  // closed eyes are critical at 3 s and unresponsive at 6 s.
  for (AlertLevel l : now) critical_cause = critical_cause || l == AlertLevel::CRITICAL;
  if (critical_cause) {
    if (critical_since_ < 0) critical_since_ = t;
    critical_last_ = t;
    v.unresponsive = t - critical_since_ >= ns(k.unresponsive_s);
  } else if (critical_since_ >= 0 && t - critical_last_ >= ns(k.debounce_s)) {
    critical_since_ = -1;
  }

  // Awareness falls while the driver looks away, has the eyes closed or cannot be seen.
  const double dts = static_cast<double>(dt) * 1e-9;
  // Works on the raw frame without debounce, so even a blink costs a little: 50 ms of 6 s takes
  // off about 0.008.
  if (!face || away || closed) {
    awareness_ = std::max(0.0, awareness_ - dts / k.awareness_fall_s);
  } else {
    awareness_ = std::min(1.0, awareness_ + dts / k.awareness_recover_s);
  }

  v.face_detected = face;
  v.awareness = static_cast<float>(awareness_);
  v.eyes_judged = judged;
  v.eyes_closed = closed;
  v.eyes_closed_duration = static_cast<float>(static_cast<double>(closure) * 1e-9);
  v.perclos = static_cast<float>(perclos);
  v.perclos_valid = perclos_valid;
  for (int i = 0; i < 3; i++) {
    v.head_pose[i] = rel[i];
    v.neutral_pose[i] = neutral[i];
  }
  v.is_calibrated = calibrated;
  // A calibration time of zero counts as complete and must not be divided by.
  v.calibration_progress = k.calibration_s > 0
                               ? static_cast<float>(std::min(1.0, static_cast<double>(pose.attentive_ns) /
                                                                      static_cast<double>(ns(k.calibration_s))))
                               : 1.0f;
  v.glance_duration = static_cast<float>(static_cast<double>(glance) * 1e-9);
  v.glance_time_in_window = static_cast<float>(glance_ns * 1e-9);
  return v;
}

// The sequence of writes is the format: load must read the same fields with the same types in the
// same order. Histogram bins have a fixed number and need no count, unlike the deques below.
std::string AwarenessPolicy::save() const {
  Writer w;
  w.out.append(kMagic, sizeof(kMagic));
  for (int i = 0; i < kSettingCount; i++) w.put(settings_.*kSettingKeys[i].member);
  for (const NeutralPose& p : neutral_) {
    for (const auto& axis : p.bins) {
      for (uint32_t b : axis) w.put(b);
    }
    w.put(p.count);
    w.put(p.attentive_ns);
    for (float m : p.median) w.put(m);
  }
  w.put(started_);
  w.put(last_t_);
  for (const Run* r : {&glance_, &closure_, &no_face_}) {
    w.put(r->start);
    w.put(r->last);
    w.put(r->clear);
  }
  w.put(attentive_since_);
  for (const std::deque<Span>* spans : {&glances_, &judged_}) {
    w.put(static_cast<uint64_t>(spans->size()));
    for (const Span& s : *spans) {
      w.put(s.start);
      w.put(s.end);
      w.put(s.closed);
    }
  }
  w.put(time_sharing_);
  w.put(perclos_level_);
  for (const Held& h : held_) {
    w.put(h.level);
    w.put(h.until);
  }
  w.put(critical_since_);
  w.put(critical_last_);
  w.put(awareness_);
  return w.out;
}

bool AwarenessPolicy::load(const std::string& bytes, std::string* error) {
  if (bytes.size() < sizeof(kMagic) || memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) {
    *error = "not a saved state of the awareness policy (version 1)";
    return false;
  }
  // Everything is read into a separate policy and moved over at the very end, so a failure leaves
  // this one untouched.
  AwarenessPolicy p;
  const std::string body = bytes.substr(sizeof(kMagic));
  Reader r(body);
  for (int i = 0; i < kSettingCount; i++) r.get(&(p.settings_.*kSettingKeys[i].member));
  for (NeutralPose& n : p.neutral_) {
    for (auto& axis : n.bins) {
      for (uint32_t& b : axis) r.get(&b);
    }
    r.get(&n.count);
    r.get(&n.attentive_ns);
    for (float& m : n.median) r.get(&m);
  }
  r.get(&p.started_);
  r.get(&p.last_t_);
  for (Run* run : {&p.glance_, &p.closure_, &p.no_face_}) {
    r.get(&run->start);
    r.get(&run->last);
    r.get(&run->clear);
  }
  r.get(&p.attentive_since_);
  for (std::deque<Span>* spans : {&p.glances_, &p.judged_}) {
    // The count is checked right away because it drives the loop below, before the final check of
    // the reader.
    uint64_t n = 0;
    // Each span takes 17 bytes: a count beyond what is left cannot be right.
    if (!r.get(&n) || n > bytes.size() / 17) {
      *error = "a saved state of the awareness policy with a span count of " + std::to_string(n);
      return false;
    }
    for (uint64_t i = 0; i < n; i++) {
      Span s;
      r.get(&s.start);
      r.get(&s.end);
      r.get(&s.closed);
      spans->push_back(s);
    }
  }
  r.get(&p.time_sharing_);
  r.get(&p.perclos_level_);
  for (Held& h : p.held_) {
    r.get(&h.level);
    r.get(&h.until);
  }
  r.get(&p.critical_since_);
  r.get(&p.critical_last_);
  r.get(&p.awareness_);
  if (!r.ok() || !r.done()) {
    *error = "a saved state of the awareness policy cut short or with bytes left over";
    return false;
  }
  // The settings come from the bytes as raw doubles, so they must pass the same check as
  // parameters before they are used.
  for (int i = 0; i < kSettingCount; i++) {
    const char* why = setting_problem(kSettingKeys[i].member, p.settings_.*kSettingKeys[i].member);
    if (why != nullptr) {
      *error = std::string("a saved state of the awareness policy whose ") + kSettingKeys[i].key + " is " + why;
      return false;
    }
  }
  *this = std::move(p);
  return true;
}

}  // namespace attention
