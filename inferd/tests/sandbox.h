#pragma once

// The name the daemon's benchmark enters the tests' private namespace by (fresh /dev/shm and
// /tmp, the build and source trees kept); the tests themselves call testsupport::isolate.

#include <string>

#include "common/tests/support/isolation.h"

namespace testbox {

inline std::string enter_private_namespace() {
  return testsupport::isolate(testsupport::Network::kShared);
}

}  // namespace testbox
