/*
 * Copies values field by field between the bus payloads and the policy's plain structs, so the
 * policy needs no knowledge of the message format. A driverState reading becomes the sample for
 * AwarenessPolicy::update, and the resulting verdict fills a driverMonitoringState payload.
 * Nothing is kept between calls, and no threshold is applied here.
 */
#include "attentiond/payload.h"

namespace attention {

DriverStateSample sample_from_driver_state(tessel::DriverState::Reader ds, uint64_t log_mono_time, bool is_rhd) {
  DriverStateSample s;
  s.log_mono_time = log_mono_time;
  s.frame_id = ds.getFrameId();
  s.is_rhd = is_rhd;
  const auto orientation = ds.getFaceOrientation();
  // With a shorter list face_prob stays 0, below the default face_prob_min of 0.5, so the zero
  // angles are not taken for a measured pose.
  if (orientation.size() >= 3) {
    s.face_prob = ds.getFaceProb();
    for (unsigned i = 0; i < 3; i++) s.face_orientation[i] = orientation[i];
  }
  s.left_eye_prob = ds.getLeftEyeProb();
  s.right_eye_prob = ds.getRightEyeProb();
  s.left_blink_prob = ds.getLeftBlinkProb();
  s.right_blink_prob = ds.getRightBlinkProb();
  s.sunglasses_prob = ds.getSunglassesProb();
  return s;
}

void fill_driver_monitoring_state(const Verdict& v, tessel::DriverMonitoringState::Builder out) {
  using M = tessel::DriverMonitoringState;
  out.setFrameId(v.frame_id);
  out.setHasData(v.has_data);
  out.setFaceDetected(v.face_detected);
  // The enums are converted by number, so their enumerators must keep the same values as those of
  // the message schema.
  out.setAlertLevel(static_cast<M::AlertLevel>(v.alert_level));
  out.setIsDistracted(v.is_distracted);
  out.setDistractionType(static_cast<M::DistractionType>(v.distraction_type));
  out.setIsDrowsy(v.is_drowsy);
  out.setDrowsinessType(static_cast<M::DrowsinessType>(v.drowsiness_type));
  out.setNoDriver(v.no_driver);
  out.setUnresponsive(v.unresponsive);
  out.setAwareness(v.awareness);
  out.setEyesJudged(v.eyes_judged);
  out.setEyesClosed(v.eyes_closed);
  out.setEyesClosedDuration(v.eyes_closed_duration);
  out.setPerclos(v.perclos);
  out.setPerclosValid(v.perclos_valid);
  auto head = out.initHeadPose(3);
  auto neutral = out.initNeutralPose(3);
  for (unsigned i = 0; i < 3; i++) {
    head.set(i, v.head_pose[i]);
    neutral.set(i, v.neutral_pose[i]);
  }
  out.setIsCalibrated(v.is_calibrated);
  out.setCalibrationProgress(v.calibration_progress);
  out.setGlanceDuration(v.glance_duration);
  out.setGlanceTimeInWindow(v.glance_time_in_window);
  out.setIsRHD(v.is_rhd);
}

}  // namespace attention
