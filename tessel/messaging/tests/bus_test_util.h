#pragma once

// Helpers shared by the bus tests.
//
// Isolation: queue files live under /dev/shm by service name and ZeroMQ ports are fixed per
// service, so tests running in parallel (and a system running on the same machine) would
// otherwise share them. Every test process therefore moves into a private mount and network
// namespace with its own empty /dev/shm and loopback (needs root, as in CI). Where that is
// not allowed, the processes of all bus tests serialise on one lock file instead.

#include <string>
#include <vector>

namespace bustest {

// Called once per test process before any thread exists (a gtest environment does it).
void isolate_bus();

// An endpoint name no other test or process uses: "gazerd_test_<pid>_<tag>_<n>".
std::string unique_endpoint(const std::string& tag);

// Full path of a file next to the test binary, or in GAZERD_BIN_DIR.
std::string test_binary(const std::string& name);
std::string bin_binary(const std::string& name);

// A child process (a real binary, fork + exec) driven through its stdin and stdout lines.
class Peer {
 public:
  // env: extra "NAME=VALUE" entries; "-NAME" removes NAME from the inherited environment.
  Peer(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~Peer();  // kills the child if it is still running
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void write_line(const std::string& line);
  // The next line of the child's stdout (without newline); "<timeout>" after `timeout_ms`,
  // "<eof>" when the child closed its output.
  std::string read_line(int timeout_ms = 10000);
  // Reads lines until one starts with `prefix`; returns it (or "<timeout>"/"<eof>").
  std::string read_until(const std::string& prefix, int timeout_ms = 10000);
  // Sends a command and returns the first reply line.
  std::string command(const std::string& line, int timeout_ms = 10000);
  void signal(int sig);
  // Waits for exit; the wait status (as from waitpid), or -1 after `timeout_ms`.
  int wait(int timeout_ms = 10000);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  bool exited_ = false;
};

}  // namespace bustest
