#pragma once

// Helpers shared by the vision IPC tests: resource counts of this process and the traces a
// server leaves behind.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tessel/visionipc/visionipc_server.h"

namespace vipc_test {

// Open descriptors of this process. Background threads of libraries (the log socket's
// reconnects) hold a descriptor now and then for a moment, so this takes the least of a few
// samples: what stays open.
inline int count_fds() {
  int least = -1;
  for (int sample = 0; sample < 5; sample++) {
    if (sample > 0) usleep(5000);
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    n -= 1;  // the directory's own descriptor
    if (least < 0 || n < least) least = n;
  }
  return least;
}

inline std::string list_fds() {
  std::string out;
  DIR* d = opendir("/proc/self/fd");
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof(target) - 1);
    out += std::string(e->d_name) + "=" + (n > 0 ? target : "?") + " ";
  }
  closedir(d);
  return out;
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

// Removes what a server of this name leaves behind once it is gone: its socket file and the
// shared-memory queues of its streams.
inline void remove_server_traces(const std::string& name) {
  unlink(visionipc_socket_path(name).c_str());
  for (int type = 0; type < 7; type++) {
    unlink(("/dev/shm/visionipc_" + name + "_" + std::to_string(type)).c_str());
  }
}

// Removes the traces of a server name when it goes out of scope.
struct ServerTraces {
  explicit ServerTraces(std::string n) : name(std::move(n)) {}
  ~ServerTraces() { remove_server_traces(name); }
  std::string name;
};

}  // namespace vipc_test
