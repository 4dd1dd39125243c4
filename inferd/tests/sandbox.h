#pragma once

// Test isolation for code that uses the system's fixed names (the bus queues under /dev/shm, the
// vision IPC sockets under /tmp): the calling process moves into a mount namespace of its own with
// fresh, empty /dev/shm and /tmp, so that tests running side by side, and a system running on the
// same machine, never see each other. Children inherit the namespace. The build and source trees
// stay visible even when they live under /tmp.

#include <string>
#include <vector>

namespace testbox {

// Enters the private namespace. Must be called while the process has a single thread. Returns
// an empty string on success, else why it could not (the test should then be skipped).
std::string enter_private_namespace();

// Runs this test binary again, only the test named `filter`, with the environment changed by
// `env` ("NAME=value" sets, "NAME" alone removes), and returns its wait status.
int run_self(const std::string& filter, const std::vector<std::string>& env);

}  // namespace testbox
