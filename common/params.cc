#include "common/params.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "common/swaglog.h"
#include "common/util.h"

namespace {

using util::retry_eintr;

const char* const DEFAULT_PARAMS_ROOT = "/data/params";
const char* const TMP_VALUE_PREFIX = ".tmp_value_";

// The key table: which keys the system knows and when it clears them.
const std::unordered_map<std::string, uint32_t>& keys() {
  static const std::unordered_map<std::string, uint32_t> table = {
      {"AccessToken", CLEAR_ON_MANAGER_START | DONT_LOG},

      {"CarParams", CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_ON},
      {"CarVin", CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_ON},
      {"ControlsReady", CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_ON},
      {"CurrentRoute", CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_ON},
      {"Offroad_CarUnrecognized", CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_ON},
      {"Offroad_NoFirmware", CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_ON},

      {"JoystickDebugMode", CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_OFF},
      {"NavDestination", CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_OFF},
      {"BrambleHeartbeatLost", CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_OFF},
      {"SnoozeUpdate", CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_OFF},

      {"CarParamsCache", CLEAR_ON_MANAGER_START},
      {"DoReboot", CLEAR_ON_MANAGER_START},
      {"DoShutdown", CLEAR_ON_MANAGER_START},
      {"DoUninstall", CLEAR_ON_MANAGER_START},
      {"EnableWideCamera", CLEAR_ON_MANAGER_START},
      {"ForcePowerDown", CLEAR_ON_MANAGER_START},
      {"IsDriverViewEnabled", CLEAR_ON_MANAGER_START},
      {"IsOffroad", CLEAR_ON_MANAGER_START},
      {"IsTakingSnapshot", CLEAR_ON_MANAGER_START},
      {"IsUpdateAvailable", CLEAR_ON_MANAGER_START},
      {"LastHelixaPingTime", CLEAR_ON_MANAGER_START},
      {"LastManagerExitReason", CLEAR_ON_MANAGER_START},
      {"LastPowerDropDetected", CLEAR_ON_MANAGER_START},
      {"LastSystemShutdown", CLEAR_ON_MANAGER_START},
      {"BrambleSignatures", CLEAR_ON_MANAGER_START},
      {"ShouldDoUpdate", CLEAR_ON_MANAGER_START},
      {"UpdateAvailable", CLEAR_ON_MANAGER_START},
      {"UpdateFailedCount", CLEAR_ON_MANAGER_START},
      {"Offroad_ChargeDisabled", CLEAR_ON_MANAGER_START},
      {"Offroad_ConnectivityNeeded", CLEAR_ON_MANAGER_START},
      {"Offroad_ConnectivityNeededPrompt", CLEAR_ON_MANAGER_START},
      {"Offroad_InvalidTime", CLEAR_ON_MANAGER_START},
      {"Offroad_IsTakingSnapshot", CLEAR_ON_MANAGER_START},
      {"Offroad_OscuraUpdate", CLEAR_ON_MANAGER_START},
      {"Offroad_StorageMissing", CLEAR_ON_MANAGER_START},
      {"Offroad_TemperatureTooHigh", CLEAR_ON_MANAGER_START},
      {"Offroad_UnofficialHardware", CLEAR_ON_MANAGER_START},
      {"Offroad_UpdateFailed", CLEAR_ON_MANAGER_START},

      {"HelixadPid", PERSISTENT},
      {"HelixadUploadQueue", PERSISTENT},
      {"CalibrationParams", PERSISTENT},
      {"CarBatteryCapacity", PERSISTENT},
      {"CompletedTrainingVersion", PERSISTENT},
      {"DisablePowerDown", PERSISTENT},
      {"DisableRadar_Allow", PERSISTENT},
      {"DisableRadar", PERSISTENT},
      {"DisableUpdates", PERSISTENT},
      {"DongleId", PERSISTENT},
      {"EndToEndToggle", PERSISTENT},
      {"GitBranch", PERSISTENT},
      {"GitCommit", PERSISTENT},
      {"GitDiff", PERSISTENT},
      {"GithubSshKeys", PERSISTENT},
      {"GithubUsername", PERSISTENT},
      {"GitRemote", PERSISTENT},
      {"GsmApn", PERSISTENT},
      {"GsmRoaming", PERSISTENT},
      {"HardwareSerial", PERSISTENT},
      {"HasAcceptedTerms", PERSISTENT},
      {"IMEI", PERSISTENT},
      {"InstallDate", PERSISTENT},
      {"IsEngaged", PERSISTENT},
      {"IsLdwEnabled", PERSISTENT},
      {"IsMetric", PERSISTENT},
      {"IsOnroad", PERSISTENT},
      {"IsRHD", PERSISTENT},
      {"LastGPSPosition", PERSISTENT},
      {"LastPeripheralBrambleType", PERSISTENT},
      {"LastUpdateException", PERSISTENT},
      {"LastUpdateTime", PERSISTENT},
      {"LiveParameters", PERSISTENT},
      {"NavSettingTime24h", PERSISTENT},
      {"NavdRender", PERSISTENT},
      {"DrivoraEnabledToggle", PERSISTENT},
      {"Passive", PERSISTENT},
      {"ZenithRedirected", PERSISTENT},
      {"ZenithType", PERSISTENT},
      {"RecordFront", PERSISTENT},
      {"RecordFrontLock", PERSISTENT},
      {"ReleaseNotes", PERSISTENT},
      {"SshEnabled", PERSISTENT},
      {"SubscriberInfo", PERSISTENT},
      {"TermsVersion", PERSISTENT},
      {"Timezone", PERSISTENT},
      {"TrainingVersion", PERSISTENT},
      {"Version", PERSISTENT},
      {"VisionRadarToggle", PERSISTENT},
      {"ApiCache_Device", PERSISTENT},
      {"ApiCache_DriveStats", PERSISTENT},
      {"ApiCache_NavDestinations", PERSISTENT},
      {"ApiCache_Owner", PERSISTENT},
  };
  return table;
}
// Built before main, like every other process-wide table.
const auto& g_keys_before_main = keys();

// A key is a file name inside the value directory and nothing else.
bool valid_key(const std::string& key) {
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string::npos &&
         key.find('\0') == std::string::npos;
}

std::string default_root() {
  const char* root = getenv("PARAMS_ROOT");
  return (root && root[0] != '\0') ? std::string(root) : std::string(DEFAULT_PARAMS_ROOT);
}

// The whole layout under `path`; false with errno set when a step fails.
bool ensure_params_path(const std::string& path) {
  if (!util::file_exists(path) && !util::create_directories(path, 0775)) return false;

  const std::string link_path = path + "/d";
  if (util::file_exists(link_path)) return true;

  std::string tmp_dir = path + "/.tmp_XXXXXX";
  if (mkdtemp(&tmp_dir[0]) == nullptr) return false;

  const std::string tmp_link = tmp_dir + ".link";
  if (symlink(tmp_dir.c_str(), tmp_link.c_str()) != 0) return false;

  // Never replace a link another process has just put in place: its values may already be
  // in its directory.
  if (renameat2(AT_FDCWD, tmp_link.c_str(), AT_FDCWD, link_path.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return true;  // another process won the race
  if (errno == EINVAL) {
    // A file system without no-replace renames: a link is created atomically, or not at all.
    unlink(tmp_link.c_str());
    if (symlink(tmp_dir.c_str(), link_path.c_str()) == 0 || errno == EEXIST) return true;
  }
  return false;
}

void ensure_or_throw(const std::string& path) {
  if (!ensure_params_path(path)) {
    throw std::runtime_error(util::string_format("Failed to ensure params path, errno=%d", errno));
  }
}

// Holds the writers' lock for its lifetime. A lock that cannot be had is logged and the
// operation goes on without it.
class FileLock {
 public:
  explicit FileLock(const std::string& fn) {
    fd_ = retry_eintr([&] { return open(fn.c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0775); });
    if (fd_ < 0 || retry_eintr([&] { return flock(fd_, LOCK_EX); }) < 0) {
      LOGE("Failed to lock file %s, errno=%d", fn.c_str(), errno);
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

int fsync_dir(const std::string& path) {
  int fd = retry_eintr([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return -1;
  int result = fsync(fd);
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return result;
}

// Writes all `size` bytes, going on after a short write: -1 with the failing write's errno
// (ENOSPC on a full disk) when they cannot all be written.
int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = retry_eintr([&] { return write(fd, data, size); });
    if (n < 0) return -1;
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// A write in progress holds an exclusive lock on its temporary file until the file is renamed
// or removed, so a temporary file that can be locked belongs to a writer that is gone (killed
// before it could remove it).
//
// Between mkstemp and flock a new file is not locked yet. A cleaner that removes it then holds
// its lock while it does, so the writer gets the lock only afterwards, finds its file unlinked
// and starts over with another one: a live writer never loses its value. Every other writer's
// put cleans once, so with many writers at work a file can be taken several times in a row: the
// attempts are bounded only to stop a runaway loop.
int make_temporary_file(const std::string& root, std::string* path) {
  for (int attempt = 0; attempt < 1000; attempt++) {
    *path = root + "/" + TMP_VALUE_PREFIX + "XXXXXX";
    const int fd = mkostemp(&(*path)[0], O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (retry_eintr([&] { return flock(fd, LOCK_EX); }) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    close(fd);
  }
  errno = EAGAIN;
  return -1;
}

// Removes the temporary files of writers that are gone (see make_temporary_file). Files of live
// writers are locked and stay; a name that no longer is the file that was locked is left alone.
void remove_stale_temporary_files(const std::string& root) {
  DIR* d = opendir(root.c_str());
  if (!d) return;
  const int dir_fd = dirfd(d);
  while (struct dirent* de = readdir(d)) {
    if (strncmp(de->d_name, TMP_VALUE_PREFIX, strlen(TMP_VALUE_PREFIX)) != 0) continue;
    const int fd = openat(dir_fd, de->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dir_fd, de->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      unlinkat(dir_fd, de->d_name, 0);
    }
    close(fd);
  }
  closedir(d);
}

volatile sig_atomic_t params_do_exit = 0;
void params_sig_handler(int) {
  params_do_exit = 1;
}

}  // namespace

Params::Params(const std::string& path) {
  // Once per process; a failure leaves it to the next construction to try again.
  static const bool default_ensured = (ensure_or_throw(default_root()), true);
  (void)default_ensured;

  params_path = path.empty() ? default_root() : path;
  if (!path.empty()) ensure_or_throw(params_path);
}

bool Params::checkKey(const std::string& key) {
  return keys().count(key) != 0;
}

ParamKeyType Params::getKeyType(const std::string& key) {
  auto it = keys().find(key);
  return it == keys().end() ? static_cast<ParamKeyType>(0) : static_cast<ParamKeyType>(it->second);
}

std::string Params::getParamPath(const std::string& key) {
  return key.empty() ? params_path + "/d" : params_path + "/d/" + key;
}

int Params::put(const char* key, const char* value, size_t value_size) {
  if (!key || !valid_key(key)) {
    errno = EINVAL;
    return -1;
  }
  remove_stale_temporary_files(params_path);

  // Write and flush a temporary file first, so the value appears complete or not at all.
  std::string tmp_path;
  const int tmp_fd = make_temporary_file(params_path, &tmp_path);
  if (tmp_fd < 0) return -1;

  int result;
  bool renamed = false;
  do {
    if ((result = write_all(tmp_fd, value, value_size)) < 0) break;
    if ((result = fsync(tmp_fd)) < 0) break;

    FileLock file_lock(params_path + "/.lock");
    if ((result = rename(tmp_path.c_str(), getParamPath(key).c_str())) < 0) break;
    renamed = true;
    result = fsync_dir(getParamPath());
  } while (false);

  int saved_errno = errno;
  // After the rename the name may already belong to another writer's temporary file.
  if (!renamed) unlink(tmp_path.c_str());
  close(tmp_fd);
  errno = saved_errno;
  return result;
}

int Params::put(const std::string& key, const std::string& value) {
  // Checked whole here: the C string below would end at an embedded NUL and name another key.
  if (!valid_key(key)) {
    errno = EINVAL;
    return -1;
  }
  return put(key.c_str(), value.data(), value.size());
}

std::string Params::get(const std::string& key, bool block) {
  if (!valid_key(key)) return std::string();
  const std::string path = getParamPath(key);
  if (!block) return util::read_file(path);

  params_do_exit = 0;
  struct sigaction sa = {};
  sa.sa_handler = params_sig_handler;
  sigemptyset(&sa.sa_mask);
  struct sigaction prev_int, prev_term;
  sigaction(SIGINT, &sa, &prev_int);
  sigaction(SIGTERM, &sa, &prev_term);

  std::string value;
  while (!params_do_exit) {
    value = util::read_file(path);
    if (!value.empty()) break;
    util::sleep_for(100);
  }

  sigaction(SIGINT, &prev_int, nullptr);
  sigaction(SIGTERM, &prev_term, nullptr);
  return value;
}

int Params::remove(const std::string& key) {
  if (!valid_key(key)) {
    errno = EINVAL;
    return -1;
  }
  FileLock file_lock(params_path + "/.lock");
  if (unlink(getParamPath(key).c_str()) != 0) return -1;
  return fsync_dir(getParamPath());
}

std::map<std::string, std::string> Params::readAll() {
  FileLock file_lock(params_path + "/.lock");
  return util::read_files_in_dir(getParamPath());
}

void Params::clearAll(ParamKeyType key_type) {
  FileLock file_lock(params_path + "/.lock");
  for (const auto& kv : keys()) {
    if (kv.second & key_type) unlink(getParamPath(kv.first).c_str());
  }
  fsync_dir(getParamPath());
}
