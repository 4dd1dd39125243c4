#pragma once

// Test isolation for code that uses the system's fixed names: the bus queues under /dev/shm,
// the vision IPC sockets under /tmp, the bus's fixed ZeroMQ ports. The calling process moves
// into a mount namespace of its own with fresh, empty /dev/shm and /tmp (and, when asked, a
// network namespace of its own with only a loopback), so that tests running side by side, and
// a system running on the same machine, never see each other. Children inherit all of it. The
// build and source trees stay visible even when they live under /tmp. Without root a user
// namespace (this user mapped to root) makes it possible where the kernel allows that.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

namespace testsupport {

enum class Network { kShared, kPrivate };

// Enters the private namespaces. Must be called while the process has a single thread (before
// any test starts one). Returns an empty string on success, else why it could not (the test
// should then be skipped, or fall back as isolate_or_serialise does).
std::string isolate(Network network);

// For tests that can also run, one at a time, without isolation (the bus tests): isolate with a
// private network, or else hold the lock "/tmp/gazerd-bus-tests.lock" for the life of the
// process so that every such test process waits for the one before it. Once per process; later
// calls do nothing.
void isolate_or_serialise();

// Calls isolate_or_serialise before the first test of the process. A test file registers it
// once: ::testing::AddGlobalTestEnvironment(new testsupport::SerialisedOrIsolated).
class SerialisedOrIsolated : public ::testing::Environment {
 public:
  void SetUp() override { isolate_or_serialise(); }
};

// The user that tests needing "another user" run a peer as: nobody.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// Empty when a child of this process can become kOtherUser (setresgid and setresuid to it), else
// why not: not root, or root of a user namespace where that user is not mapped. A test that needs
// another user skips with this reason rather than waiting for a peer that could never start.
// Tried once, in a forked child, and remembered.
std::string why_no_other_user();

// A name no other test process, nor a running system, uses: "<prefix>_<pid>_<n>", n counting
// the names this process made. For queue names, socket paths and file names.
std::string unique_name(const std::string& prefix);

// A directory of a test's own, "/tmp/<prefix>_XXXXXX", empty when made and removed with all it
// holds when this goes away. A directory that cannot be made fails the test; path() is then
// empty.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside it.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport
