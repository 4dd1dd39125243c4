/*
 * Scores published driver-state values against the truth of the same frames. An event goes through
 * seen_of, its result and the frame's truth go to Figures::add, and report turns the totals into
 * one line of text. Figures keeps raw counts and complete error lists rather than rates and
 * medians, because merge could not combine the medians of two sets into the median of both.
 */
#include "accuracy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace synthdriver {

// The lists in the event may be shorter than expected, even empty; entries that are not there stay
// 0.
Seen seen_of(tessel::DriverState::Reader ds) {
  Seen s = {
      ds.getFaceProb(), {0, 0}, {0, 0, 0}, {ds.getLeftBlinkProb(), ds.getRightBlinkProb()}, ds.getSunglassesProb()};
  auto position = ds.getFacePosition();
  for (unsigned i = 0; i < 2 && i < position.size(); i++) s.position[i] = position[i];
  auto orientation = ds.getFaceOrientation();
  for (unsigned i = 0; i < 3 && i < orientation.size(); i++) s.orientation[i] = orientation[i];
  return s;
}

// Takes a copy because it sorts. For {4, 1, 3, 2} the middle values are 2 and 3, giving 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double rate(int hits, int total) {
  return total > 0 ? static_cast<double>(hits) / total : NAN;
}

void Figures::add(const Truth& t, const Seen& s) {
  if (t.face < 0.5f) {
    absent++;
    // A probability of exactly 0.5 counts neither as rejected here nor as found below.
    rejected += s.face < 0.5f;
    return;
  }
  present++;
  found += s.face > 0.5f;
  // Errors are collected for every present face, including those the daemon did not find.
  position_error.push_back(std::hypot(s.position[0] - t.position[0], s.position[1] - t.position[1]));
  // Index 0 is pitch and index 1 is yaw; roll is not judged.
  if (!std::isnan(t.orientation[0]) && !std::isnan(t.orientation[1])) {
    yaw_error.push_back(std::fabs(s.orientation[1] - t.orientation[1]));
    pitch_error.push_back(std::fabs(s.orientation[0] - t.orientation[0]));
  }
  if (t.sunglasses > 0.5f) {
    glasses++;
    glasses_found += s.sunglasses > 0.5f;
  } else {
    bare++;
    bare_called_glasses += s.sunglasses > 0.5f;
    // Eyes are judged only on bare faces, two per frame, so closed + open is twice bare.
    for (int e = 0; e < 2; e++) {
      if (t.eye_closed[e] > 0.5f) {
        closed++;
        closed_found += s.blink[e] > 0.5f;
      } else {
        open++;
        open_called_closed += s.blink[e] > 0.5f;
      }
    }
  }
}

void Figures::merge(const Figures& o) {
  present += o.present, absent += o.absent, found += o.found, rejected += o.rejected;
  position_error.insert(position_error.end(), o.position_error.begin(), o.position_error.end());
  yaw_error.insert(yaw_error.end(), o.yaw_error.begin(), o.yaw_error.end());
  pitch_error.insert(pitch_error.end(), o.pitch_error.begin(), o.pitch_error.end());
  closed += o.closed, closed_found += o.closed_found, open += o.open, open_called_closed += o.open_called_closed;
  glasses += o.glasses, glasses_found += o.glasses_found, bare += o.bare, bare_called_glasses += o.bare_called_glasses;
}

std::string Figures::report(const char* label) const {
  char line[512];
  // Medians of empty lists print as nan. A long label cuts off the end of the line, since snprintf
  // stops at the buffer's size.
  snprintf(line, sizeof(line),
           "%s: face found %d/%d, no face %d/%d; position error median %.3f of the crop; yaw error median "
           "%.3f rad, pitch %.3f rad; closed eyes found %d/%d, open eyes called closed %d/%d; sunglasses found "
           "%d/%d, bare faces called sunglasses %d/%d",
           label, found, present, rejected, absent, median(position_error), median(yaw_error), median(pitch_error),
           closed_found, closed, open_called_closed, open, glasses_found, glasses, bare_called_glasses, bare);
  return line;
}

}  // namespace synthdriver
