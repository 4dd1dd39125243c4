#pragma once

// The synthetic driver's act: what the demo's driver does, second by second, as a script of
// episodes with known times between long attentive stretches. The camera stand-in plays it (frame
// id i shows the act at i / rate seconds), the viewer's and the awareness tests judge against it.
//
// Attentive, the driver looks at the road with small movements of the head, sways in the seat and
// blinks (0.2 s every 3.7 s). The episodes are listed by act_episodes(); the act repeats every
// act_length() seconds. For right-hand drive the driver sits on the other side and the glances
// go to the other side too, so the network's view of the act is the same for both hands.

#include <cstdint>
#include <vector>

#include "synthdriver.h"

namespace synthdriver {

enum class EpisodeKind {
  LONG_GLANCE,           // the head turned far away from the road, once, for long
  TIME_SHARING,          // short glances away and back, one after the other
  MICROSLEEP,            // the eyes closed briefly
  SLEEP,                 // the eyes closed for long
  SUNGLASSES_HEAD_DOWN,  // sunglasses on (the eyes cannot be seen), and the head down to the side for long
  EMPTY_SEAT,            // nobody in the seat
};

// One episode: from `start` to `end` seconds of the act. For the time-sharing glances, `glance`
// and `period` give each glance's length and the time from one glance's start to the next; for
// sunglasses with the head down, the head is down from `start` + `lead` to `end` - `lead` and the
// sunglasses are on through the whole episode.
struct Episode {
  EpisodeKind kind;
  const char* name;
  double start, end;
  double glance = 0, period = 0, lead = 0;
};

const std::vector<Episode>& act_episodes();
double act_length();

// The attentive driver alone at `t` seconds: the act between its episodes, for the person `seed`
// (the act's driver is 7).
Scene attentive_scene(double t, int width, int height, bool rhd, uint32_t seed);

// The head turn of the episodes, in radians: far (the long glance, toward the driver's own side
// window), aside (each short glance, toward the centre of the car and a little down) and down to
// the side (behind the sunglasses: toward a phone on the other seat). Behind sunglasses the default
// network reads a head that only goes down too little (down 0.5 rad reads about 0.25 below the
// neutral pose), so that head also turns.
constexpr float kFarYaw = 0.6f, kAsideYaw = -0.5f, kAsidePitch = -0.15f, kDownPitch = -0.3f, kDownYaw = -0.5f;

}  // namespace synthdriver
