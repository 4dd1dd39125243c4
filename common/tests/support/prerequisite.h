#pragma once

// Tests that need something scripts/setup installs (a package, a program) and find it missing.
// Alone such a test skips, saying what is missing; where every prerequisite must be present it
// fails instead, so that a suite that passes has run it. scripts/test (and so CI) sets
// GAZERD_REQUIRE_PREREQUISITES=1 after running scripts/setup; 0 or unset keeps the skips.
// Header only, like the OpenCL fixture that uses it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

inline bool prerequisites_required() {
  const char* v = getenv("GAZERD_REQUIRE_PREREQUISITES");
  return v != nullptr && strcmp(v, "1") == 0;
}

}  // namespace testsupport

// Ends the test as skipped, or as failed where prerequisites are required; `why` is streamed.
#define GAZERD_MISSING_PREREQUISITE(why)                                                                           \
  do {                                                                                                             \
    if (::testsupport::prerequisites_required()) {                                                                 \
      GTEST_FAIL() << "missing prerequisite (scripts/setup installs it; GAZERD_REQUIRE_PREREQUISITES=1): " << why; \
    }                                                                                                              \
    GTEST_SKIP() << why;                                                                                           \
  } while (0)
