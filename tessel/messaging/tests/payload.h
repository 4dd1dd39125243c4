#pragma once

// Test payloads that carry a sequence number and prove their own integrity: bytes 0-3 hold
// the sequence number (when the payload is long enough), every later byte i holds
// (seq + i) & 0xff.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bustest {

inline void fill_payload(char* data, size_t size, uint32_t seq) {
  if (size >= 4) std::memcpy(data, &seq, 4);
  for (size_t i = 4; i < size; i++) data[i] = static_cast<char>((seq + i) & 0xff);
}

inline bool check_payload(const char* data, size_t size, uint32_t* seq) {
  uint32_t s = 0;
  if (size >= 4) std::memcpy(&s, data, 4);
  *seq = s;
  for (size_t i = 4; i < size; i++) {
    if (data[i] != static_cast<char>((s + i) & 0xff)) return false;
  }
  return true;
}

}  // namespace bustest
