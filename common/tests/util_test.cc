/*
 * Runs the util helpers against the real kernel, file system and environment, and compares return
 * values, errno and what is left on disk. The file tests share a fixture whose scratch directory
 * lets them use fixed names, with write_file and read_file serving both as subjects and as tools.
 * Tests that change the working directory, umask, thread name or core affinity put the old value
 * back. Steps that could block, or that lower a limit for good, run in a forked child that reports
 * through its exit code.
 */
#include "common/util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/tests/support/isolation.h"

namespace {

// A scratch directory of its own per test, removed afterwards.
class UtilFiles : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return scratch_ / name; }
  // The assertion is fatal only to this helper: on failure it records the error and returns, and
  // the calling test carries on.
  void Write(const std::string& name, const std::string& data) {
    ASSERT_EQ(util::write_file(Path(name).c_str(), data.data(), data.size()), 0);
  }
  bool IsDir(const std::string& path) const {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  testsupport::ScratchDir scratch_{"gazerd_util_test"};
  // Bound to the path held by scratch_, so it must stay declared after it: members are initialised
  // in declaration order.
  const std::string& dir_ = scratch_.path();
};

TEST_F(UtilFiles, ReadFileMissingAndEmptyBothReadEmpty) {
  EXPECT_EQ(util::read_file(Path("missing")), "");
  Write("empty", "");
  EXPECT_EQ(util::read_file(Path("empty")), "");
}

TEST_F(UtilFiles, ReadFileGivesBackEveryByte) {
  // The explicit length 3 matters: built from the bare literal, the string would end at its NUL
  // and the case would no longer cover a zero byte inside the data.
  const std::vector<std::string> cases = {
      "x", std::string("a\0b", 3), std::string(1, '\xff'), std::string(100000, 'q'), "line\nline\n",
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const std::string name = "f" + std::to_string(i);
    Write(name, cases[i]);
    EXPECT_EQ(util::read_file(Path(name)), cases[i]) << "case " << i;
  }
}

TEST_F(UtilFiles, ReadFileOfAFileReportingSizeZeroDeliversItsText) {
  // Proc files report size 0 and still deliver content.
  std::string status = util::read_file("/proc/self/status");
  EXPECT_NE(status.find("Name:"), std::string::npos);
  EXPECT_NE(util::read_file("/proc/self/cmdline"), "");
}

// What is not a regular file reads as nothing, at once: a fifo without a writer (which would
// wait for one), a link to /dev/zero (which never ends), a directory.
TEST_F(UtilFiles, ReadFileRefusesWhatIsNotARegularFile) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", Path("zero").c_str()), 0);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
  for (const char* name : {"fifo", "zero", "dir"}) {
    // Cleared on each pass, since the EINVAL left by the previous name would otherwise satisfy the
    // check.
    errno = 0;
    EXPECT_EQ(util::read_file(Path(name)), "") << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }
  // A fifo with a writer waiting is refused all the same; the writer is left alone.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(Path("fifo").c_str(), O_WRONLY);
    // _exit ends the child at once; falling through would run the rest of the test and the
    // fixture's cleanup a second time, on the directory the parent still uses.
    _exit(fd >= 0 ? 0 : 1);
  }
  EXPECT_EQ(util::read_file(Path("fifo")), "");
  int rd = open(Path("fifo").c_str(), O_RDONLY);  // lets the writer's open complete
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(rd);
  EXPECT_EQ(status, 0);
}

TEST_F(UtilFiles, ReadFileOfALargeSparseFileGivesItsWholeSize) {
  Write("grow", std::string(100, 'a'));
  EXPECT_EQ(util::read_file(Path("grow")), std::string(100, 'a'));
  // Growing by truncate leaves a hole that reads as zero bytes, so the 8388608 bytes are 100
  // letters followed by NULs.
  ASSERT_EQ(truncate(Path("grow").c_str(), 8 << 20), 0);
  const std::string big = util::read_file(Path("grow"));
  ASSERT_EQ(big.size(), size_t{8} << 20);
  EXPECT_EQ(big.substr(0, 100), std::string(100, 'a'));
  EXPECT_EQ(big.back(), '\0');
}

TEST_F(UtilFiles, ReadFilesInDirSkipsDirectoriesAndFollowsLinks) {
  Write("b", "2");
  Write("a", "1");
  Write("c", "");
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink(Path("a").c_str(), Path("link").c_str()), 0);
  auto files = util::read_files_in_dir(dir_);
  std::map<std::string, std::string> expected = {{"a", "1"}, {"b", "2"}, {"c", ""}, {"link", "1"}};
  EXPECT_EQ(files, expected);
  EXPECT_TRUE(util::read_files_in_dir(Path("missing")).empty());
}

TEST_F(UtilFiles, WriteFileResults) {
  const std::string data = "hello";
  EXPECT_EQ(util::write_file(Path("w").c_str(), data.data(), data.size()), 0);
  EXPECT_EQ(util::read_file(Path("w")), "hello");
  // Without O_CREAT a missing file cannot be opened.
  EXPECT_EQ(util::write_file(Path("nope").c_str(), data.data(), data.size(), O_WRONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  // A read-only descriptor fails the write.
  EXPECT_EQ(util::write_file(Path("w").c_str(), data.data(), data.size(), O_RDONLY), -1);
  // The caller's mode is used.
  EXPECT_EQ(util::write_file(Path("m").c_str(), data.data(), data.size(), O_WRONLY | O_CREAT, 0600), 0);
  struct stat st;
  ASSERT_EQ(stat(Path("m").c_str(), &st), 0);
  // 0600 has no group or other bits for a usual umask to strip; the default 0664 would come out as
  // 0644 under 022.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UtilFiles, WriteFileShortWriteIsAFailureThoughBytesLanded) {
  // A file size limit makes the kernel accept only part of the write.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    // Set in the child only, because an unprivileged process cannot raise a lowered hard limit
    // again. The kernel takes 10 of the 100 bytes, and 10 != 100 makes write_file return -1.
    struct rlimit lim = {10, 10};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string data(100, 'z');
    int r = util::write_file(Path("short").c_str(), data.data(), data.size());
    _exit(r == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(util::read_file(Path("short")), std::string(10, 'z'));
}

TEST_F(UtilFiles, SafeStdioWrappers) {
  FILE* f = util::safe_fopen(Path("s").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const int values[4] = {1, 2, 3, 4};
  EXPECT_EQ(util::safe_fwrite(values, sizeof(int), 4, f), 4u);
  EXPECT_EQ(util::safe_fflush(f), 0);
  fclose(f);
  EXPECT_EQ(util::read_file(Path("s")), std::string(reinterpret_cast<const char*>(values), sizeof(values)));
  EXPECT_EQ(util::safe_fopen(Path("missing/x").c_str(), "rb"), nullptr);

  // A stream that refuses writes: nothing is written and the loop ends.
  FILE* r = util::safe_fopen(Path("s").c_str(), "rb");
  ASSERT_NE(r, nullptr);
  // fwrite returns 0 here with an errno other than EINTR, which ends the loop; repeating on zero
  // alone would never finish.
  EXPECT_EQ(util::safe_fwrite(values, sizeof(int), 4, r), 0u);
  fclose(r);
}

TEST_F(UtilFiles, Readlink) {
  ASSERT_EQ(symlink("some/target", Path("l").c_str()), 0);
  EXPECT_EQ(util::readlink(Path("l")), "some/target");
  EXPECT_EQ(util::readlink(Path("missing")), "");
  Write("plain", "x");
  EXPECT_EQ(util::readlink(Path("plain")), "");
}

TEST_F(UtilFiles, ReadlinkOfTheLongestTargetKeepsAll4095Bytes) {
  // Linux refuses longer targets (ENAMETOOLONG), so 4095 bytes is the longest there is.
  std::string target(4095, 'a');
  // A repeating alphabet, unlike a single letter, shows bytes that are shifted; the last one, i =
  // 4094, is 'a' + 12 = 'm'.
  for (size_t i = 0; i < target.size(); i++) target[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(symlink(target.c_str(), Path("long").c_str()), 0);
  EXPECT_EQ(util::readlink(Path("long")), target);
}

TEST_F(UtilFiles, FileExists) {
  Write("f", "x");
  EXPECT_TRUE(util::file_exists(Path("f")));
  EXPECT_TRUE(util::file_exists(dir_));
  EXPECT_FALSE(util::file_exists(Path("missing")));
  ASSERT_EQ(symlink(Path("missing").c_str(), Path("dangling").c_str()), 0);
  // stat follows the link and fails on its missing target, although the link itself is there.
  EXPECT_FALSE(util::file_exists(Path("dangling")));
}

TEST_F(UtilFiles, CreateDirectories) {
  EXPECT_FALSE(util::create_directories("", 0775));
  // mkdir fails with ENOENT for x/y/z and x/y, succeeds for x, and the recursion then makes y and
  // z on the way back.
  EXPECT_TRUE(util::create_directories(Path("x/y/z/"), 0775));
  EXPECT_TRUE(IsDir(Path("x/y/z")));
  EXPECT_TRUE(util::create_directories(Path("x/y/z"), 0775));
  EXPECT_TRUE(util::create_directories(Path("x//"), 0775));
  Write("file", "x");
  EXPECT_FALSE(util::create_directories(Path("file"), 0775));
  EXPECT_FALSE(util::create_directories(Path("file/below"), 0775));
  // The root keeps its only slash, since stripping stops at one character; mkdir reports that it
  // exists and the directory check accepts it.
  EXPECT_TRUE(util::create_directories("/", 0775));
}

// The recursive step under its own name: the same rules, the empty path aside (no level to make).
TEST_F(UtilFiles, CreateDirectoryMakesEveryMissingLevel) {
  EXPECT_TRUE(util::createDirectory(Path("a/b/c//"), 0700));
  EXPECT_TRUE(IsDir(Path("a/b/c")));
  EXPECT_TRUE(util::createDirectory(Path("a/b"), 0700));
  Write("f", "x");
  EXPECT_FALSE(util::createDirectory(Path("f/g"), 0700));
  EXPECT_FALSE(util::createDirectory("", 0700));
}

TEST_F(UtilFiles, CreateDirectoriesOfARelativePath) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  bool made = util::create_directories("p/q/r/", 0775);
  bool single_missing_parent = util::create_directories("s", 0775);
  // The working directory belongs to the whole process, so it is restored before the outcomes,
  // held in the two bools, are checked.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(made);
  EXPECT_TRUE(IsDir(Path("p/q/r")));
  EXPECT_TRUE(single_missing_parent);
}

TEST_F(UtilFiles, CreateDirectoriesAppliesTheMode) {
  // The kernel strips the umask from the mode given to mkdir: under 077, 0750 would become 0700.
  // It is put back before the assertions, which may leave the test early.
  mode_t old = umask(0);
  bool ok = util::create_directories(Path("m1/m2"), 0750);
  umask(old);
  ASSERT_TRUE(ok);
  struct stat st;
  ASSERT_EQ(stat(Path("m1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(stat(Path("m1/m2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// A call interrupted n times in a row: made again until it succeeds, at most the bound more times.
TEST(Util, RetryEintrRepeatsInterruptedCallsUpToTheBound) {
  // The bound counts repeats, not calls: with 100 interruptions and a bound of 100 the 101st call
  // succeeds; with 101 it still fails and its -1 is returned. {5, 2} stops after 1 + 2 = 3 calls.
  const struct {
    int interruptions, max_retries;
    int result, calls;
  } cases[] = {{0, 100, 7, 1}, {3, 100, 7, 4}, {100, 100, 7, 101}, {101, 100, -1, 101}, {5, 2, -1, 3}};
  for (const auto& c : cases) {
    int calls = 0;
    const int r = util::retry_eintr(
        [&] {
          if (calls++ < c.interruptions) {
            errno = EINTR;
            return -1;
          }
          return 7;
        },
        c.max_retries);
    EXPECT_EQ(r, c.result) << c.interruptions << " interruptions";
    EXPECT_EQ(calls, c.calls) << c.interruptions << " interruptions";
  }
  // Other failures are not repeated; null is the failure of calls that return pointers.
  int calls = 0;
  EXPECT_EQ(util::retry_eintr([&] {
              calls++;
              errno = ENOENT;
              return -1;
            }),
            -1);
  EXPECT_EQ(calls, 1);
  calls = 0;
  static int target = 0;
  // The return type is spelled out because nullptr and &target would deduce two different types. A
  // pointer result makes retry_eintr test for null instead of -1.
  EXPECT_EQ(util::retry_eintr([&]() -> int* {
              if (calls++ == 0) {
                errno = EINTR;
                return nullptr;
              }
              return &target;
            }),
            &target);
  EXPECT_EQ(calls, 2);
}

TEST(Util, DirName) {
  // A '/' in first place gives the empty string, not "/", and a trailing '/' counts as the last
  // one: "/a/b/" loses just that character.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b", "/a"}, {"/a", ""}, {"a", ""}, {"", ""}, {"a/b/c", "a/b"}, {"/a/b/", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::dir_name(c.in), c.out) << c.in;
}

TEST(Util, Getenv) {
  const std::string name = "GAZERD_UTIL_TEST_" + std::to_string(getpid());
  unsetenv(name.c_str());
  EXPECT_EQ(util::getenv(name.c_str(), "dflt"), "dflt");
  EXPECT_EQ(util::getenv(name.c_str()), "");
  // The type of the default picks the overload: an int goes through atoi, a float through atof,
  // and a literal becomes a std::string.
  EXPECT_EQ(util::getenv(name.c_str(), 7), 7);
  EXPECT_EQ(util::getenv(name.c_str(), 2.5f), 2.5f);

  setenv(name.c_str(), "", 1);
  EXPECT_EQ(util::getenv(name.c_str(), "dflt"), "");
  EXPECT_EQ(util::getenv(name.c_str(), 7), 0);

  setenv(name.c_str(), "42abc", 1);
  EXPECT_EQ(util::getenv(name.c_str(), "dflt"), "42abc");
  EXPECT_EQ(util::getenv(name.c_str(), 7), 42);
  EXPECT_EQ(util::getenv(name.c_str(), 1.0f), 42.0f);

  setenv(name.c_str(), "0.1", 1);
  EXPECT_EQ(util::getenv(name.c_str(), 1.0f), 0.1f);
  unsetenv(name.c_str());
}

TEST(Util, Hexdump) {
  const uint8_t bytes[] = {0x0a, 0xff, 0x00, 0x10, 0x9c};
  EXPECT_EQ(util::hexdump(bytes, 2), "0aff");
  EXPECT_EQ(util::hexdump(bytes, sizeof(bytes)), "0aff00109c");
  EXPECT_EQ(util::hexdump(bytes, 0), "");
  uint8_t all[256];
  for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
  std::string dump = util::hexdump(all, 256);
  ASSERT_EQ(dump.size(), 512u);
  for (int i = 0; i < 256; i++) {
    char expected[3];
    snprintf(expected, sizeof(expected), "%02x", i);
    EXPECT_EQ(dump.substr(i * 2, 2), expected);
  }
}

TEST(Util, StringFormat) {
  EXPECT_EQ(util::string_format("Failed to ensure params path, errno=%d", 13),
            "Failed to ensure params path, errno=13");
  EXPECT_EQ(util::string_format("%s-%05.1f-%c", "x", 3.14159, 'z'), "x-003.1-z");
  EXPECT_EQ(util::string_format("%s", ""), "");
  // The first snprintf only measures, so no fixed buffer limits the text: 10002 characters are
  // counted, then formatted into a string one larger for the NUL.
  std::string big(10000, 'b');
  EXPECT_EQ(util::string_format("<%s>", big.c_str()), "<" + big + ">");
}

TEST(Util, CheckOutput) {
  EXPECT_EQ(util::check_output("echo hello"), "hello\n");
  // Output longer than one 128-byte piece, and lines of every length.
  std::string expected;
  // fgets puts at most 127 characters into a 128-byte buffer, so the longest line, 299 x's and a
  // newline, arrives as 127, 127 and 46 characters that must join without a gap.
  for (int i = 0; i < 300; i++) expected += std::string(i, 'x') + "\n";
  EXPECT_EQ(util::check_output("for i in $(seq 0 299); do printf '%*s\\n' $i '' | tr ' ' x; done"), expected);
  EXPECT_EQ(util::check_output("exit 3"), "");
}

TEST(Util, TimeValid) {
  // mon is 0-based as in struct tm, so {2021, 4, 31} is 31 May, the last day refused, and {2021,
  // 5, 1} is 1 June, the first accepted.
  const struct {
    int year, mon, mday;
    bool valid;
  } cases[] = {
      {2021, 4, 31, false},  {2021, 5, 1, true},  {2022, 0, 1, true},  {2035, 11, 31, true},
      {2020, 11, 31, false}, {1970, 0, 1, false}, {2021, 0, 1, false},
  };
  for (const auto& c : cases) {
    struct tm t = {};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.mon;
    t.tm_mday = c.mday;
    EXPECT_EQ(util::time_valid(t), c.valid) << c.year << "-" << c.mon + 1 << "-" << c.mday;
  }
}

TEST(Util, GetTimeIsUtcNow) {
  time_t before = time(nullptr);
  struct tm t = util::get_time();
  time_t after = time(nullptr);
  // timegm reads the fields as UTC, so local time from a zone with an offset would fall outside
  // before..after.
  time_t got = timegm(&t);
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
}

TEST(Util, SetThreadNameKeeps15Characters) {
  char old[16] = {};
  prctl(PR_GET_NAME, old, 0, 0, 0);
  util::set_thread_name("a_rather_long_thread_name");
  char now[16] = {};
  prctl(PR_GET_NAME, now, 0, 0, 0);
  EXPECT_STREQ(now, "a_rather_long_t");
  util::set_thread_name(old);
}

TEST(Util, SetRealtimePriorityReportsTheSchedulerResult) {
  // Unprivileged: refused; privileged: accepted. Either way the result is sched_setscheduler's.
  int r = util::set_realtime_priority(1);
  if (r == 0) {
    EXPECT_EQ(sched_getscheduler(0), SCHED_FIFO);
    // Back to normal scheduling, or the tests that follow would run at real-time priority;
    // SCHED_OTHER requires priority 0, which the zeroed struct gives.
    struct sched_param sp = {};
    sched_setscheduler(0, SCHED_OTHER, &sp);
  } else {
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EPERM);
  }
  EXPECT_EQ(util::set_realtime_priority(1000), -1);  // out of range for SCHED_FIFO
  EXPECT_EQ(errno, EINVAL);
}

TEST(Util, SetCoreAffinity) {
  cpu_set_t old;
  ASSERT_EQ(sched_getaffinity(0, sizeof(old), &old), 0);
  // Looks for a core this thread may use instead of assuming core 0, which a cpuset can exclude.
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; i++)
    if (CPU_ISSET(i, &old)) first = i;
  ASSERT_GE(first, 0);

  EXPECT_EQ(util::set_core_affinity({first, -1, 1024}), 0);
  cpu_set_t now;
  ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
  EXPECT_EQ(CPU_COUNT(&now), 1);
  EXPECT_TRUE(CPU_ISSET(first, &now));

  // Only out-of-range numbers: an empty set, which the kernel refuses.
  EXPECT_EQ(util::set_core_affinity({-1, 1024}), -1);
  EXPECT_EQ(util::set_core_affinity({}), -1);
  EXPECT_EQ(errno, EINVAL);

  ASSERT_EQ(sched_setaffinity(0, sizeof(old), &old), 0);
}

TEST(Util, SleepForSleepsAtLeastThatLong) {
  auto start = std::chrono::steady_clock::now();
  util::sleep_for(20);
  // Only the lower bound is checked, as a busy machine may wake the thread late; the steady clock
  // ignores changes to the wall clock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
