#pragma once

// What this process writes to its standard output between construction and text(): the
// recorder's lines go there, through stdio.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/util.h"

namespace ruvuvetest {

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
