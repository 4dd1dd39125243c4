#pragma once

// The persistent key/value store shared by all processes of the device: one file per key
// under the store's root.
//
// Layout under the root: "d" is a symbolic link to the value directory (".tmp_" + six
// random characters), "d/<key>" holds a value's exact bytes, ".lock" is the writers' lock
// file and ".tmp_value_*" are writes in progress, each locked (flock) by its writer; one that
// is not locked was left by a killed writer and is removed by the next put. A value is replaced atomically (write a
// temporary file, flush it, rename it over the value, flush the directory), so a reader
// never sees a half-written value and a crash or power loss leaves the old or the new one.
//
// The default root is "/data/params"; the environment variable PARAMS_ROOT, when set and
// not empty, replaces it. The first construction in a process ensures the default root
// (once), whatever root is passed.
//
// Keys name files: a key that is empty, contains '/' or a NUL byte, or is "." or ".." is
// refused (put and remove return -1 with errno EINVAL, get returns the empty string) and
// nothing is touched.
//
// Across processes, put, remove, readAll and clearAll exclude each other through an
// advisory lock on ".lock"; get takes no lock. A Params object keeps no state besides its
// root, so one may be used from several threads, except the blocking get (below).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// When the system clears a key, and whether it may be logged. A flag set.
enum ParamKeyType : uint32_t {
  PERSISTENT = 0x02,
  CLEAR_ON_MANAGER_START = 0x04,
  CLEAR_ON_IGNITION_ON = 0x08,
  CLEAR_ON_IGNITION_OFF = 0x10,
  DONT_LOG = 0x20,
  ALL = 0xFFFFFFFF,
};

class Params {
 public:
  // Opens the store at `path` (the default root when empty), creating its layout when
  // missing. Throws std::runtime_error "Failed to ensure params path, errno=<n>" when the
  // layout cannot be made.
  explicit Params(const std::string& path = {});

  // Whether `key` is in the key table.
  bool checkKey(const std::string& key);
  // The key's flags; 0 for a key not in the table.
  ParamKeyType getKeyType(const std::string& key);
  // root + "/d" for the empty key, root + "/d/" + key otherwise.
  std::string getParamPath(const std::string& key = {});

  // Atomic write of `value_size` bytes. 0 on success; -1 with errno when the temporary file
  // cannot be made or written whole (ENOSPC on a full disk), the file flush, the rename or
  // the directory flush fails, or the key is refused (EINVAL). No temporary file survives the
  // call; temporary files left by writers that were killed are removed first.
  int put(const char* key, const char* value, size_t value_size);
  int put(const std::string& key, const std::string& value);
  // "1" for true, "0" for false.
  int putBool(const std::string& key, bool value) { return put(key, value ? "1" : "0"); }

  // The value's bytes; empty when there is none (missing, empty, unreadable or refused key).
  // With `block`, waits (polling every 100 ms) until the value is not empty or SIGINT or
  // SIGTERM arrives; for that time it takes over both signals and restores the previous
  // handlers before returning. A signal that ends the wait is consumed here; the wait then
  // returns the empty string. Only one thread of a process may block at a time.
  std::string get(const std::string& key, bool block = false);
  // True exactly when the value is the single character "1".
  bool getBool(const std::string& key) { return get(key) == "1"; }

  // Deletes the value: 0 on success, -1 when it did not exist or cannot be removed (errno
  // as the failing call set it).
  int remove(const std::string& key);

  // Every value of the store, keyed by file name.
  std::map<std::string, std::string> readAll();

  // Deletes the value of every table key whose flags share a bit with `key_type`. Values of
  // keys outside the table are kept.
  void clearAll(ParamKeyType key_type);

 private:
  std::string params_path;
};
