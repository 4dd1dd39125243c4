#pragma once

// A place for the real daemon with the default network, for the tests that run it on the
// synthetic driver: ROOT/run/gazerd is its working directory (so ../../models/ is ROOT/models, a
// link to the source tree's trained network) and ROOT/params its parameter store (PARAMS_ROOT is
// set for this process and its children). Made afresh; call inside the test's private namespace.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace synthdriver_test {

inline void prepare_daemon_place(const std::string& root) {
  ASSERT_EQ(system(("rm -rf " + root + " && mkdir -p " + root + "/run/gazerd " + root + "/params").c_str()), 0);
  ASSERT_EQ(symlink(GAZERD_SOURCE_DIR "/models", (root + "/models").c_str()), 0);
  setenv("PARAMS_ROOT", (root + "/params").c_str(), 1);
}

}  // namespace synthdriver_test
