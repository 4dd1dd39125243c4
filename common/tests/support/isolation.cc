#include "common/tests/support/isolation.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace testsupport {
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

std::string failed(const std::string& what) {
  return what + ": " + strerror(errno);
}

// Brings up the loopback of a fresh network namespace.
std::string loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("socket");
  struct ifreq ifr = {};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  const std::string why = ok ? "" : failed("loopback up");
  close(fd);
  return why;
}

// A fresh /tmp over the old one; the build and source trees under the old /tmp stay visible,
// seen through a view of the old /tmp kept aside while the new one is laid over it.
std::string fresh_tmp(const std::vector<std::string>& trees) {
  const std::string outer = "/dev/shm/.outer_tmp";
  if (mkdir(outer.c_str(), 0700) != 0 || mount("/tmp", outer.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return failed("keep /tmp aside");
  }
  if (mount("none", "/tmp", "tmpfs", 0, "mode=1777") != 0) return failed("mount /tmp");
  std::vector<std::string> kept;
  for (const std::string& path : trees) {
    if (path.rfind("/tmp/", 0) != 0) continue;
    bool inside_kept = false;
    for (const std::string& k : kept) inside_kept = inside_kept || path == k || path.rfind(k + "/", 0) == 0;
    if (inside_kept) continue;
    // Create the mount point one component at a time below the fresh /tmp.
    for (size_t slash = path.find('/', 5);; slash = path.find('/', slash + 1)) {
      const std::string part = path.substr(0, slash);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return failed("mkdir " + part);
      if (slash == std::string::npos) break;
    }
    if (mount((outer + "/" + path.substr(5)).c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return failed("keep " + path);
    }
    kept.push_back(path);
  }
  umount2(outer.c_str(), MNT_DETACH);
  rmdir(outer.c_str());
  return "";
}

}  // namespace

std::string isolate(Network network) {
  const std::vector<std::string> trees = trees_to_keep();  // resolved while they are still in view
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  int flags = CLONE_NEWNS;
  if (network == Network::kPrivate) flags |= CLONE_NEWNET;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (unshare(flags) != 0) return failed("unshare");
  if (uid != 0) {
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "could not map the user into the namespace";
    }
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount /");
  if (mount("none", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) return failed("mount /dev/shm");
  std::string why = fresh_tmp(trees);
  if (why.empty() && network == Network::kPrivate) why = loopback_up();
  return why;
}

void isolate_or_serialise() {
  static bool done = false;
  if (done) return;
  done = true;
  const std::string why = isolate(Network::kPrivate);
  if (why.empty()) return;
  // No namespaces here: take the shared lock for the life of this process (the descriptor stays
  // open until it ends).
  const int fd = open("/tmp/gazerd-bus-tests.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) fchmod(fd, 0666);  // shared by every user who runs the tests
  if (fd >= 0) {
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  fprintf(stderr, "note: no private namespaces (%s); bus tests serialise on /tmp/gazerd-bus-tests.lock\n", why.c_str());
}

std::string why_no_other_user() {
  static const std::string why = [] {
    if (geteuid() != 0) return std::string("needs root to run a peer as another user");
    // The child calls only async-signal-safe functions: the test process may have threads.
    const pid_t child = fork();
    if (child < 0) return failed("fork");
    if (child == 0) {
      if (setresgid(kOtherGroup, kOtherGroup, kOtherGroup) != 0) _exit(1);
      _exit(setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 ? 0 : 2);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
    return "cannot become uid " + std::to_string(kOtherUser) +
           " (root of a user namespace where that user is not mapped?): needs a peer of another user";
  }();
  return why;
}

std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << strerror(errno);
    return;
  }
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) ADD_FAILURE() << "remove " << path_ << ": " << ec.message();
}

}  // namespace testsupport
