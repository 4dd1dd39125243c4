/*
 * Gives each test process a bus of its own before the first test runs, and drives child processes
 * line by line over pipes. A global gtest environment registered at load time triggers the
 * isolation, which tries private namespaces and falls back to a file lock. A Peer forks and execs
 * in its constructor, then its reading calls share one buffer of unread output, and its destructor
 * reaps a child that wait() has not already collected.
 */
#include "tessel/messaging/tests/bus_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace bustest {
namespace {

bool private_namespaces() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  // Must come before the tmpfs mount: with shared propagation, that mount would also show up
  // outside this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  struct ifreq ifr = {};
  std::strcpy(ifr.ifr_name, "lo");
  // A new network namespace starts with its loopback down. The current flags are read first so
  // that only IFF_UP is added to them.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

class BusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { isolate_bus(); }
};

const ::testing::Environment* const bus_environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

}  // namespace

void isolate_bus() {
  static bool done = false;
  if (done) return;
  done = true;
  if (private_namespaces()) return;
  // No namespaces here: take the shared lock for the life of this process.
  int fd = open("/tmp/gazerd-bus-tests.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  // The umask can trim the mode given to open().
  if (fd >= 0) fchmod(fd, 0666);  // shared by every user who runs the tests
  if (fd >= 0) {
    // A signal can interrupt the wait for the lock, so only EINTR retries. The descriptor stays
    // open on purpose, because closing it would release the lock.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  fprintf(stderr, "note: no private namespaces; bus tests serialise on /tmp/gazerd-bus-tests.lock\n");
}

std::string unique_endpoint(const std::string& tag) {
  static std::atomic<int> counter{0};
  return "gazerd_test_" + std::to_string(getpid()) + "_" + tag + "_" + std::to_string(counter++);
}

std::string test_binary(const std::string& name) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // readlink does not terminate its result, hence the explicit length. For "/a/b/test" the last
  // slash is at 4, so the first 5 characters, "/a/b/", are kept.
  std::string self = n > 0 ? std::string(buf, n) : std::string();
  return self.substr(0, self.rfind('/') + 1) + name;
}

std::string bin_binary(const std::string& name) {
  const char* dir = std::getenv("GAZERD_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

Peer::Peer(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return;
  }
  // Build argv and envp before forking: the child only calls async-signal-safe functions.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; e++) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const std::string& x : env) {
      // Both forms drop the inherited entry: "-ZMQ" removes it, and "ZMQ=1" replaces it without
      // leaving a duplicate name.
      if (x == "-" + name || x.substr(0, x.find('=')) == name) drop = true;
    }
    if (!drop) env_strings.push_back(entry);
  }
  for (const std::string& x : env) {
    if (!x.empty() && x[0] != '-') env_strings.push_back(x);
  }
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Pointers are taken only once env_strings is complete, since growing the vector could move its
  // strings.
  for (std::string& e : env_strings) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // dup2 leaves close-on-exec off on the copies, so the child keeps stdin and stdout while the
    // original pipe ends close at exec.
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // While the parent held this write end, reading would never reach end of file.
  close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
}

Peer::~Peer() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_fd_ >= 0) close(in_fd_);
  if (out_fd_ >= 0) close(out_fd_);
}

void Peer::write_line(const std::string& line) {
  std::string s = line + "\n";
  ssize_t n = ::write(in_fd_, s.data(), s.size());
  (void)n;
}

std::string Peer::read_line(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      // Bytes after the newline wait for the next call: after reading "ok\nsent 1\n", the second
      // call returns "sent 1" without polling.
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "<timeout>";
    struct pollfd p = {out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "<eof>";
    buffer_.append(buf, n);
  }
}

std::string Peer::read_until(const std::string& prefix, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // All the reads share one deadline. Even with 0 ms left, a line already buffered is still
    // returned.
    std::string line = read_line(static_cast<int>(left > 0 ? left : 0));
    if (line == "<timeout>" || line == "<eof>" || line.compare(0, prefix.size(), prefix) == 0) return line;
  }
}

std::string Peer::command(const std::string& line, int timeout_ms) {
  write_line(line);
  return read_line(timeout_ms);
}

void Peer::signal(int sig) {
  kill(pid_, sig);
}

int Peer::wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the pid may be reused, so the destructor must not kill it.
      exited_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace bustest
