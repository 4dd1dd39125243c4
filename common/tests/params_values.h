#pragma once

// Values that say what they must be, so a reader can tell a torn one:
// "w<writer> s<seq> n<len>|" followed by `len` bytes of a pattern fixed by the three numbers.

#include <cstdio>
#include <string>

inline std::string MakeValue(int writer, int seq, int len) {
  std::string v = "w" + std::to_string(writer) + " s" + std::to_string(seq) + " n" + std::to_string(len) + "|";
  for (int i = 0; i < len; i++) v.push_back(static_cast<char>((writer * 31 + seq * 7 + i) & 0xff));
  return v;
}

inline bool ValidValue(const std::string& v) {
  int writer, seq, len;
  if (sscanf(v.c_str(), "w%d s%d n%d|", &writer, &seq, &len) != 3) return false;
  return v == MakeValue(writer, seq, len);
}
