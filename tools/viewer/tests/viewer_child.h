#pragma once
// The viewer as the tests start it: on a free port, its address read from the line it prints.

#include <string>
#include <vector>

#include "common/tests/support/child.h"

namespace viewer_test {

struct Viewer {
  testsupport::Child child;
  std::string url;  // as printed: http://127.0.0.1:PORT/TOKEN/
  int port = 0;
  std::string base;  // the path of the page: /TOKEN/
};

// Starts the viewer with `args` (and --port 0 unless they name a port); `ok` false when it did
// not print its address within 10 s.
inline Viewer start_viewer(const std::vector<std::string>& args = {}, bool* ok = nullptr) {
  std::vector<std::string> all = args;
  bool has_port = false;
  for (const std::string& a : args) has_port = has_port || a == "--port";
  if (!has_port) all.insert(all.end(), {"--port", "0"});
  Viewer v{testsupport::Child(testsupport::bin_path("viewer"), all), "", 0, ""};
  const std::string line = v.child.read_until("viewer: http://", 10000);
  const std::string prefix = "viewer: http://127.0.0.1:";
  const bool good = line.rfind(prefix, 0) == 0 && line.find('/', prefix.size()) != std::string::npos;
  if (ok != nullptr) *ok = good;
  if (!good) return v;
  v.url = line.substr(std::string("viewer: ").size());
  const size_t slash = line.find('/', prefix.size());
  v.port = std::stoi(line.substr(prefix.size(), slash - prefix.size()));
  v.base = line.substr(slash);
  return v;
}

}  // namespace viewer_test
