#pragma once

// A real program started by a test in a process of its own and driven through its standard
// input and output.
//
// Everything the child needs (argv, the environment, opened output files) is prepared before
// fork, and the child only calls async-signal-safe functions (dup2, chdir, execve) before the
// exec: a test process may have threads of its own (the logger's, from before main), and a
// forked copy that did more could stop forever on a lock one of them held.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Full path of a program of the build: in GAZERD_BIN_DIR, or when that is unset in bin/ beside
// the folder of the running test binary.
std::string bin_path(const std::string& name);
// Full path of a file beside the running test binary (the helpers built with the tests).
std::string test_path(const std::string& name);

class Child {
 public:
  // What read_line returns when no line came in time, and when the child closed its output.
  static constexpr const char* kTimeout = "<timeout>";
  static constexpr const char* kEof = "<eof>";

  struct Options {
    Options(std::vector<std::string> env_changes = {}) : env(std::move(env_changes)) {}  // NOLINT: implicit

    // Changes to this process's environment: "NAME=VALUE" sets NAME, "-NAME" removes it.
    std::vector<std::string> env;
    // Working directory of the child; empty keeps this process's.
    std::string cwd;
    // Standard output goes to this file (created or truncated) instead of the pipe read_line
    // reads. Empty: the pipe, or this process's own output with inherit_stdout.
    std::string out_file;
    bool inherit_stdout = false;
    // Standard error goes to this file (may be out_file); empty keeps this process's.
    std::string err_file;
  };

  Child() = default;
  // Starts `path` with `args` (argv[0] is `path`). Whether it started is started(); a program
  // that cannot be exec'd exits with status 127.
  Child(const std::string& path, const std::vector<std::string>& args, const Options& options);
  Child(const std::string& path, const std::vector<std::string>& args) : Child(path, args, Options{}) {}
  ~Child();  // kills the child (SIGKILL) if it is still running, and reaps it
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `line` and a newline to its standard input; false when it could not be written whole.
  bool write_line(const std::string& line);
  void close_stdin();
  // The next line of its standard output without the newline; kTimeout after `timeout_ms`,
  // kEof when the child closed its output.
  std::string read_line(int timeout_ms = 10000);
  // Reads lines until one starts with `prefix` and returns it (or kTimeout / kEof).
  std::string read_until(const std::string& prefix, int timeout_ms = 10000);
  // write_line, then the first reply line.
  std::string command(const std::string& line, int timeout_ms = 10000);
  // Whatever it still writes until it closes its output (what read_line has buffered first).
  std::string read_rest();

  void signal(int sig);
  // Waits for it to end: the wait status (as from waitpid), or -1 when it did not end within
  // `timeout_ms` (a negative timeout waits as long as it takes). Once it has ended, every later
  // call returns the same status.
  int wait(int timeout_ms = 10000);
  // Whether it has ended, without waiting; if so, `status` is its wait status.
  bool exited(int* status);
  // Closes its input, reads its output to the end and waits for it: the wait status.
  int finish(std::string* out);

 private:
  void release();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
};

}  // namespace testsupport
