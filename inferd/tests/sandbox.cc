#include "inferd/tests/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// The trees the tests run from: this binary's build tree, the build's executables, the sources,
// sorted so that a tree comes before the trees nested in it.
std::vector<std::string> trees_to_keep() {
  std::vector<std::string> trees;
  auto add_real = [&](const std::string& p) {
    char* real = realpath(p.c_str(), nullptr);
    if (real) {
      trees.emplace_back(real);
      free(real);
    }
  };
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) > 0) {
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));      // tests/ or bench/
    add_real(dir.substr(0, dir.rfind('/')));  // the build tree
  }
  for (const char* var : {"GAZERD_BIN_DIR", "GAZERD_SOURCE_DIR"}) {
    if (const char* v = getenv(var)) add_real(v);
  }
  std::sort(trees.begin(), trees.end());
  return trees;
}

}  // namespace

std::string enter_private_namespace() {
  const std::vector<std::string> trees = trees_to_keep();  // resolved while they are still in view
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
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount /: ") + strerror(errno);
  }
  if (mount("none", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) return std::string("mount /dev/shm: ") + strerror(errno);

  // The build and source trees may themselves live under /tmp: they stay visible through the fresh
  // /tmp, seen through a view of the old one kept aside while the new one is laid over it.
  const std::string outer = "/dev/shm/.outer_tmp";
  if (mkdir(outer.c_str(), 0700) != 0 || mount("/tmp", outer.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return std::string("keep /tmp aside: ") + strerror(errno);
  }
  if (mount("none", "/tmp", "tmpfs", 0, "mode=1777") != 0) return std::string("mount /tmp: ") + strerror(errno);
  std::vector<std::string> kept;
  for (const std::string& path : trees) {
    if (path.rfind("/tmp/", 0) != 0) continue;
    bool inside_kept = false;
    for (const std::string& k : kept) inside_kept = inside_kept || path == k || path.rfind(k + "/", 0) == 0;
    if (inside_kept) continue;
    const std::string rel = path.substr(5);
    if (system(("mkdir -p '" + path + "'").c_str()) != 0 ||
        mount((outer + "/" + rel).c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return "keep " + path + ": " + strerror(errno);
    }
    kept.push_back(path);
  }
  umount2(outer.c_str(), MNT_DETACH);
  rmdir(outer.c_str());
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
    execl("/proc/self/exe", "/proc/self/exe", f.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace testbox
