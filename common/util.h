#pragma once

// Small stateless helpers for files, directories, the environment, text, time and the
// calling thread. None of them logs or throws on ordinary failure; each reports failure
// through its return value and leaves errno as the failing call set it. All may be
// called from any thread at the same time; the thread functions act on the caller only.

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace util {

// ---- interrupted system calls

// How often file, lock, socket and ION calls are made again after failing with EINTR.
constexpr int MAX_EINTR_RETRIES = 100;

// Calls `f` until it does not fail with EINTR, at most `max_retries` times more. A call fails
// when it returns -1 (system calls) or null (stdio). Returns the last result; errno is the
// last call's.
template <typename F>
auto retry_eintr(F f, int max_retries = MAX_EINTR_RETRIES) -> decltype(f()) {
  auto failed = [](const auto& r) {
    if constexpr (std::is_pointer_v<std::decay_t<decltype(r)>>) {
      return r == nullptr;
    } else {
      return r == -1;
    }
  };
  decltype(f()) ret = f();
  for (int retries = 0; failed(ret) && errno == EINTR && retries < max_retries; retries++) ret = f();
  return ret;
}

// ---- files and directories

// The whole regular file as bytes; the empty string when it cannot be opened or is not a
// regular file (a fifo, a device, a directory: errno EINVAL), so a missing file and an
// empty one read alike. Never more than the size the file reports is read; files that
// report a size of 0 but deliver content (proc, sys) give back what they deliver, up to
// READ_FILE_UNSIZED_MAX bytes. A file that shrinks while being read gives what it held.
std::string read_file(const std::string& fn);
constexpr size_t READ_FILE_UNSIZED_MAX = 64 << 20;

// name -> read_file(path + "/" + name) for every entry that the listing does not report as
// a directory (symbolic links are followed). Ordered byte-wise by name; empty when the
// directory cannot be opened.
std::map<std::string, std::string> read_files_in_dir(const std::string& path);

// Opens `filename` with `flags` and `mode`, writes `size` bytes in one write call and
// closes it. 0 when exactly `size` bytes were written, -1 otherwise (open failure, write
// error, short write). EINTR is retried, at most 100 times per call.
int write_file(const char* filename, const void* data, size_t size, int flags = O_WRONLY | O_CREAT | O_TRUNC,
               mode_t mode = 0664);

// fopen, repeated while it fails with EINTR.
FILE* safe_fopen(const char* filename, const char* mode);
// fwrite until `count` elements are out; a call that writes nothing ends the loop unless it
// failed with EINTR. Returns the number of elements written.
size_t safe_fwrite(const void* ptr, size_t size, size_t count, FILE* stream);
// fflush, repeated while it fails with EINTR. Returns the last result.
int safe_fflush(FILE* stream);

// The target of a symbolic link (at most 4095 bytes of it); empty on failure.
std::string readlink(const std::string& path);
// Whether stat succeeds: any kind of file, directories included.
bool file_exists(const std::string& fn);
// mkdir -p with `mode` for every missing level (trailing '/' ignored). False when the path,
// or a level of it, exists but is not a directory, or a level cannot be made.
bool createDirectory(std::string dir, mode_t mode);
// createDirectory, and false for the empty path.
bool create_directories(const std::string& dir, mode_t mode);
// Everything before the last '/'; empty when there is none or it is the first character.
std::string dir_name(const std::string& path);

// ---- installed data

// Where a program finds a data file it names by a path relative to the working directory (the
// daemon's network "../../models/dmonitoring_model_q.dlc", the kernels "transforms/loadyuv.cl"):
// `path` itself when it exists there (the demo's working directory in a build tree, or a
// network a user put in that place); else the installed copy, `path` without its leading "../"
// parts below the data folder of the installation the running program belongs to
// (<prefix>/share/gazerd beside <prefix>/bin, found from /proc/self/exe), when that exists;
// else `path` unchanged, so that a failure names the place looked at first. Absolute paths are
// returned unchanged.
std::string find_data_file(const std::string& path);

// ---- environment, text, processes

// The variable's value, or `default_val` when it is not set (set but empty gives "").
std::string getenv(const char* key, std::string default_val = "");
// atoi / atof of the value, or `default_val` when it is not set.
int getenv(const char* key, int default_val);
float getenv(const char* key, float default_val);

// Two lower-case hex digits per byte, nothing between them.
std::string hexdump(const uint8_t* in, size_t size);

// printf into a std::string of exactly the formatted length.
template <typename... Args>
std::string string_format(const std::string& format, Args... args) {
  int size = snprintf(nullptr, 0, format.c_str(), args...);
  if (size <= 0) return std::string();
  std::string ret(static_cast<size_t>(size) + 1, '\0');
  snprintf(&ret[0], ret.size(), format.c_str(), args...);
  ret.resize(static_cast<size_t>(size));
  return ret;
}

// Runs `command` through the shell and returns its standard output; empty when it cannot
// be started. The exit status is not reported.
std::string check_output(const std::string& command);

// ---- time

// Now, broken down in UTC.
struct tm get_time();
// Whether a clock reading is plausible: June 2021 or later.
bool time_valid(struct tm sys_time);

// ---- the calling thread

// Thread name; the kernel keeps the first 15 characters.
void set_thread_name(const char* name);
// SCHED_FIFO at priority `level`; sched_setscheduler's result (0 or -1).
int set_realtime_priority(int level);
// Pins the thread to the listed cores; numbers outside 0..1023 are skipped. An empty set is
// refused by the kernel (-1). sched_setaffinity's result.
int set_core_affinity(std::vector<int> cores);

inline void sleep_for(const int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace util
