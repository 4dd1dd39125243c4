#pragma once

// The picture the test server writes into a frame: a byte per probe offset that depends on the
// frame id, so a client can tell which frame a buffer holds without reading every pixel.

#include <cstddef>
#include <cstdint>

#include "tessel/visionipc/visionbuf.h"

namespace vipc_test {

inline uint8_t pattern_byte(uint32_t frame_id, size_t offset) {
  return static_cast<uint8_t>(frame_id * 31u + offset * 7u + 1u);
}

// Probe offsets: the start, the middle and the last picture byte.
inline size_t probe_offset(const VisionBuf* buf, int k) {
  return k == 0 ? 0 : k == 1 ? buf->len / 2 : buf->len - 1;
}

inline void fill_pattern(VisionBuf* buf, uint32_t frame_id) {
  auto* p = static_cast<uint8_t*>(buf->addr);
  for (int k = 0; k < 3; k++) p[probe_offset(buf, k)] = pattern_byte(frame_id, probe_offset(buf, k));
}

inline bool has_pattern(const VisionBuf* buf, uint32_t frame_id) {
  auto* p = static_cast<const uint8_t*>(buf->addr);
  for (int k = 0; k < 3; k++) {
    if (p[probe_offset(buf, k)] != pattern_byte(frame_id, probe_offset(buf, k))) return false;
  }
  return true;
}

}  // namespace vipc_test
