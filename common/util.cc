/*
 * Wraps POSIX, stdio and Linux scheduling calls so that a failure comes back as a return value
 * rather than an exception. File opens, reads and writes go through retry_eintr, and the functions
 * that close a descriptor after input or output put errno back afterwards, so the caller sees the
 * cause and not the effect of close. Larger helpers are built from smaller ones: the directory
 * reader calls read_file per entry, and the data file lookup chains readlink, dir_name and
 * file_exists. No function keeps state between calls.
 */
#include "common/util.h"

#include <dirent.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace util {

namespace {

// Uses stat, not lstat, so a symbolic link to a directory counts as one.
bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Tries the deepest level first and climbs only on ENOENT. With only "a" present, "a/b/c" fails,
// the recursion makes "a/b", and the second mkdir makes "a/b/c".
bool createDirectory(std::string dir, mode_t mode) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  if (mkdir(dir.c_str(), mode) == 0) return true;
  if (errno == EEXIST) return is_directory(dir);
  if (errno != ENOENT) return false;

  // A level above is missing: make it first, then this one.
  size_t pos = dir.rfind('/');
  // A bare name, or one directly below the root, has no parent left to make, which ends the
  // recursion.
  if (pos == std::string::npos || pos == 0) return false;
  if (!createDirectory(dir.substr(0, pos), mode)) return false;

  if (mkdir(dir.c_str(), mode) == 0) return true;
  // Another process may have made the directory since the first attempt; that still counts as
  // success.
  return errno == EEXIST && is_directory(dir);
}

std::string read_file(const std::string& fn) {
  // Non-blocking, so that a fifo met here is refused instead of waiting for a writer.
  const int fd = retry_eintr([&] { return open(fn.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return std::string();

  std::string result;
  struct stat st;
  // Checked on the open descriptor, so the file examined is the one read even if the path is
  // replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Fifos, devices (/dev/zero delivers without end), directories, sockets.
    close(fd);
    // Set after close, which could change errno itself.
    errno = EINVAL;
    return result;
  }
  // Proc and sys files report size 0 and still deliver content.
  const size_t limit = st.st_size > 0 ? static_cast<size_t>(st.st_size) : READ_FILE_UNSIZED_MAX;
  result.resize(st.st_size > 0 ? limit : 4096);
  size_t got = 0;
  while (got < limit) {
    // Reached only for files of reported size 0: the buffer doubles from 4096 bytes until it meets
    // the limit. A sized file starts with its full buffer.
    if (got == result.size()) result.resize(std::min(limit, result.size() * 2));
    const ssize_t n = retry_eintr([&] { return read(fd, &result[got], result.size() - got); });
    if (n <= 0) break;  // the end (a file that shrank), or an error: what was read stands
    got += static_cast<size_t>(n);
  }
  const int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  result.resize(got);
  return result;
}

std::map<std::string, std::string> read_files_in_dir(const std::string& path) {
  std::map<std::string, std::string> ret;
  DIR* d = opendir(path.c_str());
  if (!d) return ret;
  while (struct dirent* de = readdir(d)) {
    if (de->d_type == DT_DIR) continue;
    // A link to a directory gets this far; read_file refuses it, so its name maps to an empty
    // string.
    ret[de->d_name] = read_file(path + "/" + de->d_name);
  }
  closedir(d);
  return ret;
}

int write_file(const char* filename, const void* data, size_t size, int flags, mode_t mode) {
  const int fd = retry_eintr([&] { return open(filename, flags, mode); });
  if (fd < 0) return -1;

  // EINTR means that no byte was written, so repeating the whole write duplicates nothing. A short
  // write is not continued.
  const ssize_t n = retry_eintr([&] { return write(fd, data, size); });
  int saved_errno = errno;
  close(fd);
  errno = saved_errno;
  return (n >= 0 && static_cast<size_t>(n) == size) ? 0 : -1;
}

FILE* safe_fopen(const char* filename, const char* mode) {
  return retry_eintr([&] { return fopen(filename, mode); }, INT_MAX);
}

size_t safe_fwrite(const void* ptr, size_t size, size_t count, FILE* stream) {
  size_t written = 0;
  const char* p = static_cast<const char*>(ptr);
  while (written < count) {
    // Cleared so that an EINTR left by an earlier call cannot keep the loop going when fwrite
    // returns 0 without setting errno.
    errno = 0;
    size_t n = fwrite(p + written * size, size, count - written, stream);
    if (n == 0 && errno != EINTR) break;
    written += n;
  }
  return written;
}

int safe_fflush(FILE* stream) {
  return retry_eintr([&] { return fflush(stream); }, INT_MAX);
}

std::string readlink(const std::string& path) {
  char buf[4096];
  ssize_t len = ::readlink(path.c_str(), buf, sizeof(buf) - 1);
  if (len < 0) return std::string();
  // The system call adds no terminating zero, so the length must be passed.
  return std::string(buf, static_cast<size_t>(len));
}

bool file_exists(const std::string& fn) {
  struct stat st;
  return stat(fn.c_str(), &st) == 0;
}

bool create_directories(const std::string& dir, mode_t mode) {
  if (dir.empty()) return false;
  return createDirectory(dir, mode);
}

std::string dir_name(const std::string& path) {
  size_t pos = path.rfind('/');
  if (pos == std::string::npos || pos == 0) return std::string();
  return path.substr(0, pos);
}

std::string find_data_file(const std::string& path) {
  if (path.empty() || path[0] == '/' || file_exists(path)) return path;
  // An empty result covers both a failed readlink and a path without a usable folder.
  const std::string exe_dir = dir_name(readlink("/proc/self/exe"));
  if (exe_dir.empty()) return path;
  size_t start = 0;
  while (path.compare(start, 3, "../") == 0) start += 3;
  // For "../../models/x", start is 6 and "models/x" is appended; "../" further inside the path
  // stays.
  const std::string installed = exe_dir + "/" GAZERD_DATA_FROM_BIN "/" + path.substr(start);
  return file_exists(installed) ? installed : path;
}

std::string getenv(const char* key, std::string default_val) {
  // The :: picks the C library function; unqualified, the name would find the overloads of this
  // namespace.
  const char* val = ::getenv(key);
  return val ? std::string(val) : default_val;
}

int getenv(const char* key, int default_val) {
  const char* val = ::getenv(key);
  // Text that is not a number gives 0, not the default.
  return val ? atoi(val) : default_val;
}

float getenv(const char* key, float default_val) {
  const char* val = ::getenv(key);
  return val ? static_cast<float>(atof(val)) : default_val;
}

std::string hexdump(const uint8_t* in, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string ret;
  ret.reserve(size * 2);
  for (size_t i = 0; i < size; i++) {
    ret.push_back(digits[in[i] >> 4]);
    ret.push_back(digits[in[i] & 0xf]);
  }
  return ret;
}

std::string check_output(const std::string& command) {
  std::string ret;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return ret;
  char buffer[128];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) ret += buffer;
  pclose(pipe);
  return ret;
}

struct tm get_time() {
  time_t rawtime;
  time(&rawtime);
  struct tm sys_time;
  // The _r form fills the caller's struct instead of a static one shared between threads.
  gmtime_r(&rawtime, &sys_time);
  return sys_time;
}

bool time_valid(struct tm sys_time) {
  int year = 1900 + sys_time.tm_year;
  int month = sys_time.tm_mon;  // 0-based
  // Month 4 is May, so 31 May 2021 fails and 1 June 2021 passes.
  return (year > 2021) || (year == 2021 && month > 4);
}

void set_thread_name(const char* name) {
  prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(name), 0, 0, 0);
}

int set_realtime_priority(int level) {
  struct sched_param sa;
  memset(&sa, 0, sizeof(sa));
  sa.sched_priority = level;
  // Linux applies this to the single thread whose id is given, not to the whole process.
  return sched_setscheduler(static_cast<pid_t>(syscall(SYS_gettid)), SCHED_FIFO, &sa);
}

int set_core_affinity(std::vector<int> cores) {
  cpu_set_t cpu;
  static_assert(sizeof(cpu_set_t) == 128, "the affinity set holds 1024 cores");
  CPU_ZERO(&cpu);
  for (int core : cores) {
    // CPU_SETSIZE is 1024 here, matching the 128 bytes asserted above.
    if (core >= 0 && core < CPU_SETSIZE) CPU_SET(core, &cpu);
  }
  return sched_setaffinity(static_cast<pid_t>(syscall(SYS_gettid)), sizeof(cpu), &cpu);
}

}  // namespace util
