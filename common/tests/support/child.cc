/*
 * Starts a program in a forked process and talks to it through pipes. The constructor prepares
 * argv, the environment and the descriptors, forks, and leaves the parent with the write end of
 * the child's input and, unless output goes elsewhere, the read end of its output. read_until and
 * command go through read_line, which keeps bytes past the first newline in buffer_ for the next
 * call; read_rest hands out that buffer before reading on. Reaping happens in wait alone, and
 * reaped_ then stops later kill and waitpid calls from hitting a pid the kernel may have reused.
 */
#include "common/tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

extern char** environ;

namespace testsupport {
namespace {

std::string name_of(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// This process's environment with `changes` applied ("NAME=VALUE" sets, "-NAME" removes).
std::vector<std::string> edited_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; e++) {
    const std::string entry = *e;
    const std::string name = name_of(entry);
    bool drop = false;
    for (const std::string& c : changes) {
      // A setting drops the inherited entry too, so the name does not appear twice. With A=0, B=2,
      // C=3 and the changes "A=1" and "-B", the result is C=3, A=1.
      drop = drop || c == "-" + name || (!c.empty() && c[0] != '-' && name_of(c) == name);
    }
    if (!drop) out.push_back(entry);
  }
  for (const std::string& c : changes) {
    if (!c.empty() && c[0] != '-') out.push_back(c);
  }
  return out;
}

int open_output(const std::string& path) {
  // Close-on-exec applies to this descriptor only; the copy dup2 makes in the child stays open
  // across the exec.
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

long long ms_until(std::chrono::steady_clock::time_point deadline) {
  // The cast truncates toward zero, so less than a millisecond left already counts as expired.
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
}

}  // namespace

std::string bin_path(const std::string& name) {
  if (const char* dir = std::getenv("GAZERD_BIN_DIR")) return std::string(dir) + "/" + name;
  const std::string tests = test_path("");  // <build>/tests/
  // Starts the search before the trailing slash: "/b/tests/" has 9 characters, the search from
  // index 7 finds the slash at 2, and the result is "/b/bin/<name>".
  const size_t up = tests.rfind('/', tests.size() >= 2 ? tests.size() - 2 : 0);
  return (up == std::string::npos ? std::string(".") : tests.substr(0, up)) + "/bin/" + name;
}

std::string test_path(const std::string& name) {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // readlink writes no terminating NUL, so the length comes from n. If it fails, self is empty,
  // rfind gives npos, npos + 1 wraps to 0, and the bare name is returned.
  const std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  return self.substr(0, self.rfind('/') + 1) + name;
}

Child::Child(const std::string& path, const std::vector<std::string>& args, const Options& options) {
  std::vector<std::string> env_strings = edited_environment(options.env);
  // These hold pointers into path, args and env_strings, so none of those may change or go away
  // before the exec.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string& e : env_strings) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  int out_file = -1, err_file = -1;
  // Without close-on-exec the child would inherit the write end of its own input and never see end
  // of file after close_stdin.
  bool ok = pipe2(in_pipe, O_CLOEXEC) == 0;
  if (ok && !options.out_file.empty()) {
    out_file = open_output(options.out_file);
    ok = out_file >= 0;
  } else if (ok && !options.inherit_stdout) {
    ok = pipe2(out_pipe, O_CLOEXEC) == 0;
  }
  if (ok && !options.err_file.empty()) {
    // One shared descriptor means one file offset, so the two streams do not overwrite each other.
    err_file = options.err_file == options.out_file ? out_file : open_output(options.err_file);
    ok = err_file >= 0;
  }
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  if (ok) pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    if (out_file >= 0) dup2(out_file, STDOUT_FILENO);
    if (out_pipe[1] >= 0) dup2(out_pipe[1], STDOUT_FILENO);
    if (err_file >= 0) dup2(err_file, STDERR_FILENO);
    // _exit skips the exit handlers and stdio buffers copied from the test process. Status 126
    // tells a failed chdir from a failed exec, 127.
    if (cwd && chdir(cwd) != 0) _exit(126);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (err_file != out_file) close_fd(&err_file);
  close_fd(&out_file);
  // The parent has to drop the child's ends: with out_pipe[1] still open here, reading the output
  // would never reach end of file.
  close_fd(&in_pipe[0]);
  close_fd(&out_pipe[1]);
  if (pid_ > 0) {
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
  } else {
    pid_ = -1;
    close_fd(&in_pipe[1]);
    close_fd(&out_pipe[0]);
  }
}

Child::~Child() {
  release();
}

Child::Child(Child&& other) noexcept {
  *this = std::move(other);
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // After release this object is in the empty state, so the swap leaves other with nothing to
    // kill or close.
    release();
    std::swap(pid_, other.pid_);
    std::swap(reaped_, other.reaped_);
    std::swap(status_, other.status_);
    std::swap(in_fd_, other.in_fd_);
    std::swap(out_fd_, other.out_fd_);
    std::swap(buffer_, other.buffer_);
  }
  return *this;
}

void Child::release() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    wait(-1);
  }
  close_fd(&in_fd_);
  close_fd(&out_fd_);
  pid_ = -1;
  reaped_ = false;
  status_ = -1;
  buffer_.clear();
}

bool Child::write_line(const std::string& line) {
  const std::string s = line + "\n";
  size_t done = 0;
  while (in_fd_ >= 0 && done < s.size()) {
    const ssize_t n = ::write(in_fd_, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == s.size();
}

void Child::close_stdin() {
  close_fd(&in_fd_);
}

std::string Child::read_line(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Buffered lines come before the clock and the descriptor, so even a timeout of 0 can return
    // one. On a timeout or end of file an unfinished line stays in buffer_.
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return kEof;
    const long long left = ms_until(deadline);
    if (left <= 0) return kTimeout;
    struct pollfd p = {out_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r <= 0) continue;  // interrupted (the bus wakes processes with signals) or out of time
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kEof;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

std::string Child::read_until(const std::string& prefix, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // One deadline covers all the lines skipped, so a chatty child cannot extend the wait.
    const long long left = ms_until(deadline);
    std::string line = read_line(static_cast<int>(left > 0 ? left : 0));
    if (line == kTimeout || line == kEof || line.compare(0, prefix.size(), prefix) == 0) return line;
  }
}

std::string Child::command(const std::string& line, int timeout_ms) {
  write_line(line);
  return read_line(timeout_ms);
}

std::string Child::read_rest() {
  std::string out = std::move(buffer_);
  buffer_.clear();
  char buf[4096];
  while (out_fd_ >= 0) {
    const ssize_t n = ::read(out_fd_, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void Child::signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int Child::wait(int timeout_ms) {
  if (pid_ <= 0 || reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, timeout_ms < 0 ? 0 : WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      return status;
    }
    if (r < 0 && errno != EINTR) return -1;
    // Tested after waitpid, so a timeout of 0 still makes one check, which exited relies on.
    if (timeout_ms >= 0 && ms_until(deadline) <= 0) return -1;
    if (timeout_ms >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Child::exited(int* status) {
  if (pid_ > 0 && !reaped_) wait(0);
  if (pid_ > 0 && !reaped_) return false;
  *status = status_;
  return true;
}

int Child::finish(std::string* out) {
  // The order matters: closing the input ends a child that reads to end of file, and draining the
  // output before waiting keeps it from blocking on a full pipe.
  close_stdin();
  *out = read_rest();
  close_fd(&out_fd_);
  return wait(-1);
}

}  // namespace testsupport
