#include "inferd/tests/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace testbox {
namespace {

bool write_proc(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

}  // namespace

std::string enter_private_namespace() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  int flags = CLONE_NEWNS;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (unshare(flags) != 0) return std::string("unshare: ") + strerror(errno);
  if (uid != 0) {
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "could not map the user into the namespace";
    }
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount /: ") + strerror(errno);
  for (const char* dir : {"/dev/shm", "/tmp"}) {
    if (mount("none", dir, "tmpfs", 0, "mode=1777") != 0) return std::string("mount ") + dir + ": " + strerror(errno);
  }
  return "";
}

int run_self(const std::string& filter, const std::vector<std::string>& env) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const std::string& e : env) {
      const size_t eq = e.find('=');
      if (eq == std::string::npos) {
        unsetenv(e.c_str());
      } else {
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    const std::string f = "--gtest_filter=" + filter;
    execl("/proc/self/exe", "/proc/self/exe", f.c_str(), "--gtest_also_run_disabled_tests",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace testbox
