#pragma once

// A program started by a test in a process of its own, with a chosen environment, its
// standard input and output connected to the test.
//
// The program is exec'd straight after fork, and the child does nothing else in between:
// a test process may have threads of its own (the logger's), and a bare forked copy of it
// could stop forever on a lock one of them held.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }
  ChildProcess& operator=(ChildProcess&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(stdin_fd_, o.stdin_fd_);
    std::swap(stdout_fd_, o.stdout_fd_);
    std::swap(pending_, o.pending_);
    return *this;
  }

  // Starts `program` (a name in GAZERD_BIN_DIR) with `args`, in this process's environment
  // without the variables in `unset`, plus `env`. Returns false when it cannot start.
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::set<std::string>& unset = {}) {
    const char* bin_dir = getenv("GAZERD_BIN_DIR");
    if (!bin_dir) return false;
    std::string path = std::string(bin_dir) + "/" + program;

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; e++) {
      std::string kv = *e;
      std::string name = kv.substr(0, kv.find('='));
      if (unset.count(name) || env.count(name)) continue;
      env_strings.push_back(kv);
    }
    for (const auto& kv : env) env_strings.push_back(kv.first + "=" + kv.second);
    std::vector<std::string> argv_strings = {path};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_strings) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    return true;
  }

  pid_t pid() const { return pid_; }

  void CloseStdin() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
  }

  // The next line of its output without the newline; false at the end of its output.
  bool ReadLine(std::string* line) {
    while (true) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        *line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return true;
      }
      char buf[4096];
      ssize_t n = read(stdout_fd_, buf, sizeof(buf));
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Whether it has ended; if so, `status` is its wait status.
  bool Exited(int* status) {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  // Closes its input, reads its output to the end and waits for it: the wait status.
  int Finish(std::string* out) {
    CloseStdin();
    *out = pending_;
    pending_.clear();
    char buf[4096];
    ssize_t n;
    while (stdout_fd_ >= 0 && (n = read(stdout_fd_, buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
    if (stdout_fd_ >= 0) close(stdout_fd_);
    stdout_fd_ = -1;
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  ~ChildProcess() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    std::string ignored;
    Finish(&ignored);
  }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
};
