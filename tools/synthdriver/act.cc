/*
 * Scripts a synthetic driver as a function of time. attentive_scene gives the ordinary behaviour,
 * and moving_scene lays over it whichever episode of the table covers the current moment, starting
 * the table again after each act_length. No state passes from call to call besides the constant
 * table, so frames can be asked for in any order.
 */
#include "act.h"

#include <cmath>

namespace synthdriver {

namespace {

constexpr double kPi = 3.14159265358979;

}  // namespace

const std::vector<Episode>& act_episodes() {
  // The episodes do not overlap, and the last ends at 122, before the act's 135, so each round
  // closes with attentive driving.
  static const std::vector<Episode> episodes = {
      {EpisodeKind::LONG_GLANCE, "long glance away", 15, 19},
      {EpisodeKind::TIME_SHARING, "short glances away (time-sharing)", 30, 50, 1.5, 2.5},
      {EpisodeKind::MICROSLEEP, "microsleep", 62, 63.5},
      {EpisodeKind::SLEEP, "sleep", 75, 82},
      {EpisodeKind::SUNGLASSES_HEAD_DOWN, "sunglasses, head down to the side", 92, 102, 0, 0, 3},
      {EpisodeKind::EMPTY_SEAT, "empty seat", 112, 122},
  };
  return episodes;
}

double act_length() {
  return 135;
}

Scene attentive_scene(double t, int width, int height, bool rhd, uint32_t seed) {
  const Rect r = seat_region(width, height, rhd);
  const double w = 2 * kPi;
  Scene s;
  s.rhd = rhd;
  s.seed = seed;
  // Changes 20 times per second of t, which must not be negative for this cast.
  s.noise = static_cast<uint32_t>(t * 20);
  // Sways in the seat, small movements of the head, blinks.
  s.size = static_cast<float>(r.w * 0.45 * (1 + 0.06 * std::sin(w * t / 10)));
  s.x = static_cast<float>(r.x + r.w * (0.5 + 0.15 * std::sin(w * t / 7.5)));
  s.y = static_cast<float>(r.y + r.h * (0.36 + 0.04 * std::sin(w * t / 5 + 1)));
  const float yaw = static_cast<float>(0.06 * std::sin(w * t / 6));
  s.yaw = rhd ? -yaw : yaw;
  s.pitch = static_cast<float>(0.04 * std::sin(w * t / 8.6));
  s.roll = static_cast<float>(0.06 * std::sin(w * t / 13));
  // A blink of 0.2 s every 3.7 s.
  s.left_closed = s.right_closed = std::fmod(t, 3.7) < 0.2;
  return s;
}

Scene moving_scene(double t, int width, int height, bool rhd) {
  Scene s = attentive_scene(t, width, height, rhd, 7);
  // Only the episodes repeat: t = 150 gives 15, the start of the long glance. The sway above uses
  // t itself and so does not jump at the wrap.
  const double tt = std::fmod(t, act_length());
  // Undoes the mirroring for right-hand drive, so the episodes can set yaw without regard to the
  // side; it is mirrored again at the end.
  float yaw = rhd ? -s.yaw : s.yaw;
  bool closed = s.left_closed;
  for (const Episode& e : act_episodes()) {
    // The end is exclusive: at 19 the long glance is already over.
    if (tt < e.start || tt >= e.end) continue;
    switch (e.kind) {
      case EpisodeKind::LONG_GLANCE:
        yaw = kFarYaw;
        break;
      case EpisodeKind::TIME_SHARING:
        if (std::fmod(tt - e.start, e.period) < e.glance) {
          yaw = kAsideYaw;
          s.pitch = kAsidePitch;
        }
        break;
      case EpisodeKind::MICROSLEEP:
      case EpisodeKind::SLEEP:
        closed = true;
        break;
      case EpisodeKind::SUNGLASSES_HEAD_DOWN:
        s.sunglasses = true;
        // The glasses stay on throughout, but the head is down only between the leads: from 95 to
        // 99 for an episode of 92 to 102 with a lead of 3.
        if (tt >= e.start + e.lead && tt < e.end - e.lead) {
          s.pitch = kDownPitch;
          yaw = kDownYaw;
        }
        break;
      case EpisodeKind::EMPTY_SEAT:
        s.face = false;
        break;
    }
  }
  // Glances go to the same side of the car for either hand: in the picture, the other way.
  s.yaw = rhd ? -yaw : yaw;
  // Still holds the ordinary blink unless a sleep episode closed the eyes.
  s.left_closed = s.right_closed = closed;
  return s;
}

}  // namespace synthdriver
