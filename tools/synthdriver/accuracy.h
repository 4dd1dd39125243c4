#pragma once

// The accuracy table: how the daemon's published values compare with the synthetic driver's
// truth (or a recording's annotated truth) over a set of frames. One definition for the accuracy
// test and the evaluation tool.

#include <string>
#include <vector>

#include "synthdriver.h"
#include "tessel/gen/cpp/log.capnp.h"

namespace synthdriver {

// The published values the table judges.
struct Seen {
  float face, position[2], orientation[3], blink[2], sunglasses;
};

// What one driverState event says.
Seen seen_of(tessel::DriverState::Reader ds);

// The median of `v` (the mean of the two middle values for an even count), NaN when empty.
double median(std::vector<double> v);
// hits / total, NaN when total is 0.
double rate(int hits, int total);

// Counts and errors over frames. A frame's verdict is the published probability above 0.5. A truth
// orientation that is NaN (the pose of a recording that was not annotated) adds no angle errors.
struct Figures {
  int present = 0, absent = 0, found = 0, rejected = 0;
  std::vector<double> position_error, yaw_error, pitch_error;
  int closed = 0, closed_found = 0, open = 0, open_called_closed = 0;
  int glasses = 0, glasses_found = 0, bare = 0, bare_called_glasses = 0;

  void add(const Truth& t, const Seen& s);
  // Adds another set's frames after this one's.
  void merge(const Figures& other);
  // One line: "LABEL: face found F/P, ..."
  std::string report(const char* label) const;
};

}  // namespace synthdriver
