#pragma once

// What the recorder's tests share: recorders that live as long as the process, and the capture
// of this process's standard output (where the recorder's lines go).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/util.h"
#include "inferd/ruvuve/ruvuve.h"

namespace ruvuvetest {

// Recorders live as long as the test process, as they do in the system (and stay reachable, with
// the OpenCL objects they hold, until its very end).
inline Ruvuve* new_recorder(bool do_clinit) {
  static auto* all = new std::vector<std::unique_ptr<Ruvuve>>;
  all->emplace_back(new Ruvuve(do_clinit));
  return all->back().get();
}

// GPU_TRACE=1 for as long as it lives: the driver's trace lines are printed (ruvuve_trace_asked).
class TraceAsked {
 public:
  TraceAsked() { setenv("GPU_TRACE", "1", 1); }
  ~TraceAsked() { unsetenv("GPU_TRACE"); }
  TraceAsked(const TraceAsked&) = delete;
  TraceAsked& operator=(const TraceAsked&) = delete;
};

// What this process writes to its standard output between construction and text().
class StdoutCapture {
 public:
  StdoutCapture() {
    char name[] = "/tmp/ruvuve_stdout_XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    fflush(stdout);
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() {
    restore();
    unlink(path_.c_str());
  }
  // Everything written so far; the output goes back to where it went before.
  std::string text() {
    restore();
    return util::read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

}  // namespace ruvuvetest
