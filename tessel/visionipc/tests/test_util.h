#pragma once

// Helpers shared by the vision IPC tests: resource counts of this process and names that
// cannot collide with another test or with a running system.

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

namespace vipc_test {

// Open descriptors of this process.
inline int count_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// Mappings of this process backed by emulated ION buffers.
inline int count_buffer_maps() {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:ion_system_heap") != std::string::npos) n++;
  }
  return n;
}

// "prefix_<pid>_<counter>": unique across processes and calls.
inline std::string unique_name(const char* prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

}  // namespace vipc_test
