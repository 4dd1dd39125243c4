/*
 * Tests the Params key-value store through its public calls and through what it leaves on disk: a
 * root holding a link "d" to the value directory, a ".lock" file and temporary files. The fixture
 * gives each test a scratch root and an open store, and several tests compare directory listings
 * before and after a call. Where processes race, get killed or need their own environment, a
 * helper program runs a list of operations such as "put:root:key:value", and its printed lines and
 * exit status are checked. A global environment sets PARAMS_ROOT before the first test, since a
 * store built without an argument takes its root from there.
 */
#include "common/params.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/tests/params_values.h"
#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "common/tests/support/log_collector.h"
#include "common/timing.h"
#include "common/util.h"

using testsupport::Child;

namespace {

// Every test process gets a default root of its own, so nothing here touches /data/params.
class DefaultRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The path is put in the environment here, before any test runs, because both this process and
    // a store built without an argument read PARAMS_ROOT later. The directory has to last until
    // TearDown, so it is a member and not a local.
    scratch_ = std::make_unique<testsupport::ScratchDir>("gazerd_params_default");
    setenv("PARAMS_ROOT", (*scratch_ / "default").c_str(), 1);
  }
  void TearDown() override { scratch_.reset(); }
  std::unique_ptr<testsupport::ScratchDir> scratch_;
};
::testing::Environment* const g_default_root = ::testing::AddGlobalTestEnvironment(new DefaultRootEnvironment);

// The key table, written out independently of the store: name -> flags.
const std::map<std::string, uint32_t>& TableKeys() {
  // Built once on first use and kept for the life of the process, so the returned reference stays
  // valid. The groups hold 1, 6, 4, 28 and 53 names, 92 in all; the counts in the clearAll test
  // come from these sizes, so a key added here changes them too.
  static const std::map<std::string, uint32_t> table = [] {
    std::map<std::string, uint32_t> t;
    t["AccessToken"] = CLEAR_ON_MANAGER_START | DONT_LOG;
    for (const char* k :
         {"CarParams", "CarVin", "ControlsReady", "CurrentRoute", "Offroad_CarUnrecognized", "Offroad_NoFirmware"})
      t[k] = CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_ON;
    for (const char* k : {"JoystickDebugMode", "NavDestination", "BrambleHeartbeatLost", "SnoozeUpdate"})
      t[k] = CLEAR_ON_MANAGER_START | CLEAR_ON_IGNITION_OFF;
    for (const char* k : {"CarParamsCache",
                          "DoReboot",
                          "DoShutdown",
                          "DoUninstall",
                          "EnableWideCamera",
                          "ForcePowerDown",
                          "IsDriverViewEnabled",
                          "IsOffroad",
                          "IsTakingSnapshot",
                          "IsUpdateAvailable",
                          "LastHelixaPingTime",
                          "LastManagerExitReason",
                          "LastPowerDropDetected",
                          "LastSystemShutdown",
                          "BrambleSignatures",
                          "ShouldDoUpdate",
                          "UpdateAvailable",
                          "UpdateFailedCount",
                          "Offroad_ChargeDisabled",
                          "Offroad_ConnectivityNeeded",
                          "Offroad_ConnectivityNeededPrompt",
                          "Offroad_InvalidTime",
                          "Offroad_IsTakingSnapshot",
                          "Offroad_OscuraUpdate",
                          "Offroad_StorageMissing",
                          "Offroad_TemperatureTooHigh",
                          "Offroad_UnofficialHardware",
                          "Offroad_UpdateFailed"})
      t[k] = CLEAR_ON_MANAGER_START;
    // These 53 names share no flag with the groups above, so clearing by a manager or ignition
    // flag must leave them in place.
    for (const char* k : {"HelixadPid",
                          "HelixadUploadQueue",
                          "CalibrationParams",
                          "CarBatteryCapacity",
                          "CompletedTrainingVersion",
                          "DisablePowerDown",
                          "DisableRadar_Allow",
                          "DisableRadar",
                          "DisableUpdates",
                          "DongleId",
                          "EndToEndToggle",
                          "GitBranch",
                          "GitCommit",
                          "GitDiff",
                          "GithubSshKeys",
                          "GithubUsername",
                          "GitRemote",
                          "GsmApn",
                          "GsmRoaming",
                          "HardwareSerial",
                          "HasAcceptedTerms",
                          "IMEI",
                          "InstallDate",
                          "IsEngaged",
                          "IsLdwEnabled",
                          "IsMetric",
                          "IsOnroad",
                          "IsRHD",
                          "LastGPSPosition",
                          "LastPeripheralBrambleType",
                          "LastUpdateException",
                          "LastUpdateTime",
                          "LiveParameters",
                          "NavSettingTime24h",
                          "NavdRender",
                          "DrivoraEnabledToggle",
                          "Passive",
                          "ZenithRedirected",
                          "ZenithType",
                          "RecordFront",
                          "RecordFrontLock",
                          "ReleaseNotes",
                          "SshEnabled",
                          "SubscriberInfo",
                          "TermsVersion",
                          "Timezone",
                          "TrainingVersion",
                          "Version",
                          "VisionRadarToggle",
                          "ApiCache_Device",
                          "ApiCache_DriveStats",
                          "ApiCache_NavDestinations",
                          "ApiCache_Owner"})
      t[k] = PERSISTENT;
    return t;
  }();
  return table;
}

// A store at a fresh root of its own, removed afterwards.
class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the test when no scratch directory could be made; otherwise root_ would turn into a
    // path outside any scratch area.
    ASSERT_FALSE(base_.empty());
    params_.reset(new Params(root_));
  }
  void TearDown() override { params_.reset(); }

  // Names in `dir` other than . and ..
  static std::set<std::string> List(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened gives an empty set, the same as one with nothing in it.
    if (!d) return names;
    while (struct dirent* de = readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
  }
  std::set<std::string> TempValueFiles() const {
    std::set<std::string> temps;
    // Searches the root and not the value directory, because a value is first written to a
    // temporary file beside the "d" link. The long prefix tells these files from the value
    // directory, whose name also starts with ".tmp_".
    for (const std::string& n : List(root_))
      if (n.rfind(".tmp_value_", 0) == 0) temps.insert(n);
    return temps;
  }
  std::string ValueDir() const { return util::readlink(root_ + "/d"); }
  // For helper processes: a default root of their own beside the store.
  // The helper, with the default store this test's own.
  Child StartHelper(const std::vector<std::string>& ops) const {
    return Child(testsupport::test_path("common_params_helper"), ops, {{"PARAMS_ROOT=" + base_ + "/default"}});
  }

  // The order of these members matters: base_ and root_ are initialised from scratch_, so it must
  // be declared first. It is also destroyed last, after TearDown has already closed the store.
  testsupport::ScratchDir scratch_{"gazerd_params_test"};
  const std::string base_ = scratch_.path();
  const std::string root_ = scratch_ / "store";
  std::unique_ptr<Params> params_;
};

TEST_F(ParamsTest, FreshRootGetsALinkToAPrivateValueDirectory) {
  struct stat st;
  // lstat looks at the link itself; the stat further down follows the path to the directory it
  // names.
  ASSERT_EQ(lstat((root_ + "/d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::string target = ValueDir();
  // The name is "/.tmp_", six characters, plus six more that vary. A root of 20 characters
  // therefore gives a target of 32, and the next check compares its first 26.
  ASSERT_EQ(target.size(), root_.size() + strlen("/.tmp_") + 6) << target;
  EXPECT_EQ(target.substr(0, root_.size() + 6), root_ + "/.tmp_");
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(params_->getParamPath(), root_ + "/d");
  EXPECT_EQ(params_->getParamPath("IsRHD"), root_ + "/d/IsRHD");

  // A second store on the same root keeps the link and makes nothing new.
  std::set<std::string> before = List(root_);
  // Opening a root that already has its layout must be free of side effects, so both the link
  // target and the full listing are compared with those taken before.
  Params again(root_);
  EXPECT_EQ(ValueDir(), target);
  EXPECT_EQ(List(root_), before);
}

TEST_F(ParamsTest, MissingParentsAreCreated) {
  std::string deep = base_ + "/a/b/c";
  Params p(deep);
  EXPECT_TRUE(util::file_exists(deep + "/d"));
  EXPECT_EQ(p.put("k", "v"), 0);
  EXPECT_EQ(p.get("k"), "v");
}

TEST_F(ParamsTest, ConstructionFailureThrows) {
  // A regular file stands where a parent directory is needed, so making the path fails with
  // ENOTDIR even when the test runs as root, which a permission error would not.
  ASSERT_EQ(util::write_file((base_ + "/file").c_str(), "x", 1), 0);
  try {
    Params p(base_ + "/file/store");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to ensure params path, errno=20");  // ENOTDIR
  }
}

TEST_F(ParamsTest, DefaultRootComesFromParamsRoot) {
  Params p;
  const char* root = getenv("PARAMS_ROOT");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(p.getParamPath(), std::string(root) + "/d");
  EXPECT_TRUE(util::file_exists(std::string(root) + "/d"));
}

TEST_F(ParamsTest, PutThenGetGivesBackTheBytes) {
  // The fixed seed gives the same megabyte of bytes on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::string random(1 << 20, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  // Values that careless text handling would change: embedded and trailing zero bytes, 0xff bytes
  // and newlines. The strings with zero bytes are given a length, since otherwise they would end
  // at the first zero.
  const std::vector<std::string> values = {
      "1", "hello", std::string("\0\0a\0", 4), std::string(3, '\xff'), "with\nnewline\n", random,
  };
  for (size_t i = 0; i < values.size(); i++) {
    ASSERT_EQ(params_->put("Key" + std::to_string(i), values[i]), 0);
    EXPECT_EQ(params_->get("Key" + std::to_string(i)), values[i]) << i;
    // The second argument asks for a blocking read. As each value is already stored and not empty,
    // the call returns without waiting.
    EXPECT_EQ(params_->get("Key" + std::to_string(i), true), values[i]) << i;
  }
  // The C-string form stores exactly the given size.
  ASSERT_EQ(params_->put("Raw", "abcdef", 3), 0);
  EXPECT_EQ(params_->get("Raw"), "abc");
  // A later put replaces the value whole.
  ASSERT_EQ(params_->put("Key1", "x"), 0);
  EXPECT_EQ(params_->get("Key1"), "x");
  EXPECT_TRUE(TempValueFiles().empty());
}

TEST_F(ParamsTest, EmptyValueIsAnEmptyFileAndReadsEmpty) {
  ASSERT_EQ(params_->put("Empty", ""), 0);
  // get() returns an empty string both for an empty value and for a missing one, as the last two
  // checks show, so the file itself has to be examined to see that the put stored something.
  struct stat st;
  ASSERT_EQ(stat(params_->getParamPath("Empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(params_->get("Empty"), "");
  EXPECT_EQ(params_->get("Missing"), "");
}

TEST_F(ParamsTest, KeysOutsideTheTableWork) {
  EXPECT_FALSE(params_->checkKey("MyOwnKey"));
  EXPECT_EQ(params_->put("MyOwnKey", "v"), 0);
  EXPECT_EQ(params_->get("MyOwnKey"), "v");
  EXPECT_EQ(params_->put("...", "dots"), 0);  // a plain name, however odd
  EXPECT_EQ(params_->get("..."), "dots");
  EXPECT_EQ(params_->remove("MyOwnKey"), 0);
}

TEST_F(ParamsTest, GetBoolIsTrueOnlyForExactlyOne) {
  const struct {
    const char* stored;  // nullptr: no value
    bool expected;
  } cases[] = {
      {"1", true},     {"1\n", false}, {"0", false},  {"", false},
      {"true", false}, {"11", false},  {" 1", false}, {nullptr, false},
  };
  for (const auto& c : cases) {
    // Clears what the previous row stored; without it the nullptr row would read the " 1" left
    // before it. The result is ignored because on the first row there is nothing to remove.
    params_->remove("B");
    if (c.stored) {
      ASSERT_EQ(params_->put("B", c.stored), 0);
    }
    EXPECT_EQ(params_->getBool("B"), c.expected) << (c.stored ? c.stored : "<none>");
  }
  ASSERT_EQ(params_->putBool("B", true), 0);
  EXPECT_EQ(params_->get("B"), "1");
  EXPECT_TRUE(params_->getBool("B"));
  ASSERT_EQ(params_->putBool("B", false), 0);
  EXPECT_EQ(params_->get("B"), "0");
  EXPECT_FALSE(params_->getBool("B"));
}

TEST_F(ParamsTest, RemoveResults) {
  // errno is set to zero first so that ENOENT can only have come from the remove that follows.
  errno = 0;
  EXPECT_EQ(params_->remove("Missing"), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(params_->put("K", "v"), 0);
  EXPECT_EQ(params_->remove("K"), 0);
  EXPECT_FALSE(util::file_exists(params_->getParamPath("K")));
  EXPECT_EQ(params_->remove("K"), -1);
}

TEST_F(ParamsTest, ReadAllListsEveryValue) {
  EXPECT_TRUE(params_->readAll().empty());
  ASSERT_EQ(params_->put("IsRHD", "1"), 0);
  ASSERT_EQ(params_->put("Unlisted", std::string("a\0b", 3)), 0);
  ASSERT_EQ(params_->put("Empty", ""), 0);
  // Comparing whole maps also catches extra entries, such as a lock or temporary file taken for a
  // value. The explicit length keeps the zero byte inside "a\0b".
  std::map<std::string, std::string> expected = {{"Empty", ""}, {"IsRHD", "1"}, {"Unlisted", std::string("a\0b", 3)}};
  EXPECT_EQ(params_->readAll(), expected);
}

TEST_F(ParamsTest, KeyTable) {
  const auto& table = TableKeys();
  // A name listed in two groups would overwrite its first entry and make the map smaller than 92,
  // so this also guards the table against duplicates.
  ASSERT_EQ(table.size(), 92u);
  for (const auto& kv : table) {
    EXPECT_TRUE(params_->checkKey(kv.first)) << kv.first;
    EXPECT_EQ(params_->getKeyType(kv.first), kv.second) << kv.first;
  }
  EXPECT_EQ(params_->getKeyType("IsRHD"), PERSISTENT);
  // Pins the number itself. The table is built from the same constants as the store, so a change
  // in their values would pass the loop above unnoticed.
  EXPECT_EQ(params_->getKeyType("AccessToken"), 36u);
  // An unknown key has type 0, which shares no bit with any flag; this is why clearAll never picks
  // one.
  EXPECT_EQ(params_->getKeyType("NotAKey"), 0u);
  EXPECT_FALSE(params_->checkKey("NotAKey"));
  EXPECT_FALSE(params_->checkKey(""));
  EXPECT_FALSE(params_->checkKey("isrhd"));
}

TEST_F(ParamsTest, ClearAllRemovesExactlyTheKeysSharingAFlag) {
  // The counts follow from the table: CLEAR_ON_MANAGER_START covers 1 + 6 + 4 + 28 = 39 keys,
  // PERSISTENT the other 53, and the two ignition flags together 6 + 4 = 10. The last row shows
  // that one shared bit is enough for a key to be removed.
  const struct {
    ParamKeyType flags;
    size_t removed;
  } cases[] = {
      {CLEAR_ON_IGNITION_ON, 6},
      {CLEAR_ON_IGNITION_OFF, 4},
      {CLEAR_ON_MANAGER_START, 39},
      {PERSISTENT, 53},
      {DONT_LOG, 1},
      {ALL, 92},
      {static_cast<ParamKeyType>(CLEAR_ON_IGNITION_ON | CLEAR_ON_IGNITION_OFF), 10},
  };
  const auto& table = TableKeys();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // Every row starts by storing all keys again, since the row before has removed some of them.
    for (const auto& kv : table) ASSERT_EQ(params_->put(kv.first, "v"), 0);
    ASSERT_EQ(params_->put("Unlisted", "kept"), 0);
    params_->clearAll(c.flags);
    auto left = params_->readAll();
    // The extra 1 is "Unlisted", which is not in the table and survives every row. For the manager
    // row that makes 92 - 39 + 1 = 54 values left.
    EXPECT_EQ(left.size(), table.size() - c.removed + 1);
    EXPECT_EQ(left["Unlisted"], "kept");
    for (const auto& kv : table) EXPECT_EQ(left.count(kv.first) == 0, (kv.second & c.flags) != 0) << kv.first;
  }
  // Nothing to clear is fine.
  params_->clearAll(ALL);
  // The second call finds no listed key at all and must still do no harm, leaving just "Unlisted".
  params_->clearAll(ALL);
  EXPECT_EQ(params_->readAll().size(), 1u);
}

TEST_F(ParamsTest, KeysThatAreNotPlainNamesAreRefused) {
  // Files a bad key would reach: the store's own files and files beside the store.
  ASSERT_EQ(util::write_file((base_ + "/victim").c_str(), "victim", 6), 0);
  ASSERT_EQ(util::write_file((root_ + "/victim").c_str(), "inner", 5), 0);
  ASSERT_EQ(params_->put("Good", "g"), 0);
  // Taken after the setup and before the first bad key, so that the comparisons at the end show
  // any file made, lost or left over at all three levels.
  const std::set<std::string> base_before = List(base_), root_before = List(root_), values_before = List(ValueDir());

  // Values live in a directory directly under the root, so "../victim" would reach the file in the
  // root and "../../victim" the one beside the store. The keys with zero bytes need explicit
  // lengths to keep them.
  const std::vector<std::string> keys = {
      "",       ".",    "..",       "../victim", "../../victim",           "a/b",
      "/tmp/x", "../d", "../.lock", "Good/",     std::string("Go\0od", 5), std::string("\0", 1),
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(::testing::PrintToString(key));
    errno = 0;
    EXPECT_EQ(params_->put(key, "evil"), -1);
    EXPECT_EQ(errno, EINVAL);
    // Passed as a C string, "Go\0od" would be cut to "Go", a valid name, and the put would
    // succeed. Such keys are therefore tried in the std::string form alone.
    if (key.find('\0') == std::string::npos) {  // as a C string it is the same key
      errno = 0;
      EXPECT_EQ(params_->put(key.c_str(), "evil", 4), -1);
      EXPECT_EQ(errno, EINVAL);
    }
    errno = 0;
    EXPECT_EQ(params_->remove(key), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(params_->get(key), "");
    EXPECT_EQ(params_->get(key, true), "");  // refused at once, never waits
    EXPECT_FALSE(params_->getBool(key));
    EXPECT_EQ(params_->putBool(key, true), -1);
  }
  EXPECT_EQ(params_->put(nullptr, "x", 1), -1);
  EXPECT_EQ(util::read_file(base_ + "/victim"), "victim");
  EXPECT_EQ(util::read_file(root_ + "/victim"), "inner");
  EXPECT_EQ(params_->get("Good"), "g");
  EXPECT_EQ(List(base_), base_before);
  EXPECT_EQ(List(root_), root_before);
  EXPECT_EQ(List(ValueDir()), values_before);
}

TEST_F(ParamsTest, FailedRenameReportsAndLeavesNoTemporaryFile) {
  // A non-empty directory where the value should go cannot be replaced.
  ASSERT_EQ(mkdir(params_->getParamPath("Dir").c_str(), 0755), 0);
  ASSERT_EQ(util::write_file((params_->getParamPath("Dir") + "/f").c_str(), "x", 1), 0);
  // The value itself can be written here and the failure comes at the last step, the rename, so
  // the temporary file already exists and has to be cleaned up.
  EXPECT_EQ(params_->put("Dir", "v"), -1);
  EXPECT_TRUE(TempValueFiles().empty());
}

// A write that comes up short is carried on; when the rest cannot be written the put fails with
// the write's own errno (here the file size limit).
TEST_F(ParamsTest, ShortWriteFailsWithTheWritesErrnoAndLeavesNoTemporaryFile) {
  std::string out;
  // The size limit applies to a whole process, so it is set in a helper and not in the test
  // itself. With room for 16 of the 1000 bytes, the first write comes up short and the attempt to
  // write the rest fails.
  Child child = StartHelper({"fsize:16", "putn:" + root_ + ":Big:1000"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.finish(&out), 0);
  EXPECT_EQ(out, "put -1 EFBIG\n");
  EXPECT_EQ(params_->get("Big"), "");
  EXPECT_TRUE(TempValueFiles().empty());
}

// A full disk: a small file system of its own, in a private mount namespace of a child process.
// The put says ENOSPC, leaves nothing behind, and a value that fits is stored afterwards.
TEST_F(ParamsTest, FullDiskFailsWithEnospcAndLeavesNoTemporaryFile) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The child builds its file system and store alone and reports in lines through the pipe. gtest
  // checks made in the child would not reach the parent, so the parent does all the comparing.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipe_fds[0]);
    auto report = [&](const std::string& line) {
      const std::string text = line + "\n";
      (void)!write(pipe_fds[1], text.data(), text.size());
    };
    const std::string why = testsupport::isolate(testsupport::Network::kShared);
    if (!why.empty()) {
      report("skip " + why);
      // _exit skips destructors and the rest of the test run. A normal return would take the child
      // through TearDown and remove the scratch directory the parent is still using.
      _exit(0);
    }
    const std::string disk = "/tmp/small";
    if (mkdir(disk.c_str(), 0700) != 0 || mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
      report(std::string("skip no tmpfs: ") + strerror(errno));
      _exit(0);
    }
    Params p(disk + "/store");
    errno = 0;
    // One mebibyte is sixteen times what the 64 KiB file system holds, so the space runs out
    // during the write.
    const int r = p.put("Big", std::string(1 << 20, 'x'));
    // errno is read directly after the put, before the listing and the reports below can change
    // it.
    const char* name = strerrorname_np(errno);
    report("put " + std::to_string(r) + " " + (name ? name : "0"));
    size_t temporaries = 0;
    for (const std::string& n : List(disk + "/store")) temporaries += n.rfind(".tmp_value_", 0) == 0;
    report("temporaries " + std::to_string(temporaries));
    // This put can succeed only if the failed one gave its space back, so it checks the cleanup
    // from another side.
    const int small = p.put("Small", "fits");
    report("small " + std::to_string(small) + " " + p.get("Small"));
    _exit(0);
  }
  // The parent has to close its own copy of the write end, or the read loop below would never see
  // the end of the pipe.
  close(pipe_fds[1]);
  std::string out;
  char buf[256];
  // Reads to the end of the pipe before waiting for the child, so the child cannot block on a full
  // pipe while the parent blocks in waitpid.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Comes after the exit status check, so a child that crashed is reported as a failure and not as
  // a skip.
  if (out.rfind("skip ", 0) == 0) GTEST_SKIP() << out;
  EXPECT_EQ(out, "put -1 ENOSPC\ntemporaries 0\nsmall 0 fits\n");
}

TEST_F(ParamsTest, MissingRootFailsThePut) {
  Params p(base_ + "/gone");
  // Removes the root under an open store. The put must then fail and must not make the directory
  // again, which the last check confirms.
  util::check_output("rm -rf '" + base_ + "/gone'");
  EXPECT_EQ(p.put("K", "v"), -1);
  EXPECT_EQ(p.get("K"), "");
  EXPECT_FALSE(util::file_exists(base_ + "/gone"));
}

TEST_F(ParamsTest, ValuesLiveOnAcrossStores) {
  ASSERT_EQ(params_->put("IsRHD", "1"), 0);
  Params other(root_);
  EXPECT_TRUE(other.getBool("IsRHD"));
}

// ---- across processes

TEST_F(ParamsTest, ConcurrentWritersNeverTearAValueNorLeaveTemporaryFiles) {
  const int writers = 6, rounds = 120;
  std::vector<Child> children;
  for (int w = 0; w < writers; w++) {
    children.push_back(StartHelper({"writer:" + root_ + ":" + std::to_string(w) + ":" + std::to_string(rounds)}));
    ASSERT_TRUE(children.back().started());
  }

  // Read all the while, through both the plain read and the locked listing.
  int reads = 0, torn = 0, running = writers;
  std::vector<int> statuses(writers, -1);
  std::vector<bool> done(writers, false);
  const double deadline = millis_since_boot() + 240000;  // generous: a hung writer fails, not hangs
  while (running > 0 && millis_since_boot() < deadline) {
    std::string v = params_->get("Shared");
    // An empty result is allowed because no writer may have stored "Shared" yet. Any other text
    // has to be one whole value, as ValidValue judges it.
    if (!v.empty() && !ValidValue(v)) torn++;
    // The listing reads every value, so it runs on one pass in twenty to leave the plain read most
    // of the time.
    if (reads % 20 == 0) {
      for (const auto& kv : params_->readAll())
        if (!ValidValue(kv.second)) torn++;
    }
    reads++;
    for (int w = 0; w < writers; w++) {
      // done[w] is tested first, so a child whose exit has been seen is not asked again and its
      // saved status is not overwritten.
      if (!done[w] && children[w].exited(&statuses[w])) {
        done[w] = true;
        running--;
      }
    }
  }
  ASSERT_EQ(running, 0) << "writers still running";
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  for (int w = 0; w < writers; w++) {
    std::string out;
    children[w].finish(&out);
    EXPECT_EQ(statuses[w], 0);
    EXPECT_EQ(out, "writer 0\n") << "writer " << w;
  }

  EXPECT_TRUE(ValidValue(params_->get("Shared")));
  for (int w = 0; w < writers; w++) {
    std::string own = params_->get("Own" + std::to_string(w));
    EXPECT_TRUE(ValidValue(own));
    // Each writer's own key must hold its last round: with 120 rounds, writer 0 ends with a value
    // starting "w0 s119 ". Finding the prefix at position 0 means the text starts with it.
    EXPECT_EQ(own.rfind("w" + std::to_string(w) + " s" + std::to_string(rounds - 1) + " ", 0), 0u) << own;
  }
  EXPECT_TRUE(TempValueFiles().empty());
  std::set<std::string> expected_values = {"Shared"};
  for (int w = 0; w < writers; w++) expected_values.insert("Own" + std::to_string(w));
  // Exactly seven names may remain, "Shared" and Own0 to Own5, so a stray temporary file among the
  // values would show up.
  EXPECT_EQ(List(ValueDir()), expected_values);
}

TEST_F(ParamsTest, StoresOpenedAtOnceOnAFreshRootShareOneValueDirectory) {
  // Several processes race to make the layout; every value written afterwards must land in
  // the one directory the link finally names.
  const int procs = 8;
  // The layout of a root is made once, so each round needs a fresh root to bring the race about
  // again.
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE(round);
    const std::string root = base_ + "/race" + std::to_string(round);
    std::vector<Child> children;
    for (int i = 0; i < procs; i++) {
      // "hold" makes the helper wait until its standard input closes. All eight are started first
      // and let go together, which brings their first opening of the root close in time.
      children.push_back(StartHelper({"hold", "put:" + root + ":K" + std::to_string(i) + ":" + std::to_string(i)}));
      ASSERT_TRUE(children.back().started());
    }
    for (auto& c : children) c.close_stdin();  // all start together
    for (auto& c : children) {
      std::string out;
      EXPECT_EQ(c.finish(&out), 0);
      EXPECT_EQ(out, "put 0\n");
    }
    Params p(root);
    // A helper that wrote to a directory which lost the race would still have printed "put 0"; its
    // value would just be absent here.
    for (int i = 0; i < procs; i++) EXPECT_EQ(p.get("K" + std::to_string(i)), std::to_string(i)) << "K" << i;
  }
}

TEST_F(ParamsTest, WriterKilledMidPutLeavesTheOldOrTheNewValue) {
  // Three mebibytes make a write long enough for a kill to land in the middle. As one value is all
  // A and the other all B, a mixed or shortened value equals neither.
  const size_t size = 3 << 20;
  const std::string a(size, 'A'), b(size, 'B');
  ASSERT_EQ(params_->put("Big", a), 0);
  std::mt19937 rng(42);
  for (int round = 0; round < 20; round++) {
    Child child = StartHelper({"flip:" + root_ + ":Big:" + std::to_string(size)});
    ASSERT_TRUE(child.started());
    // Waits until the helper says it has begun; a kill before that would test nothing.
    std::string line = child.read_line(60000);
    ASSERT_EQ(line, "flipping");
    // Sleeps between 1 and 40 milliseconds, so the kill falls at a different point of the write
    // from round to round.
    usleep(1000 * (1 + rng() % 40));
    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    std::string out;
    int status = child.finish(&out);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string v = params_->get("Big");
    ASSERT_TRUE(v == a || v == b) << "round " << round << ": " << v.size() << " bytes";
    // The dead writer's lock went with it.
    ASSERT_EQ(params_->put("After", "ok"), 0);
  }
  // Never among the values; and what a killed writer left in the root the next put removed.
  for (const std::string& n : List(ValueDir())) EXPECT_TRUE(n == "Big" || n == "After") << n;
  ASSERT_EQ(params_->put("Last", "ok"), 0);
  EXPECT_TRUE(TempValueFiles().empty());
}

// Writers held at the writers' lock after writing their temporary files: one is killed, and the
// next writer removes the file it left, but never the file of a writer still alive, whose value
// then arrives whole.
TEST_F(ParamsTest, StaleTemporaryFilesGoButLiveWritersKeepTheirs) {
  // Holding this lock stops each helper after it has written its temporary file and before it
  // moves the value into place. O_CLOEXEC keeps the descriptor out of the helper programs.
  const int lock_fd = open((root_ + "/.lock").c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0664);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
  // Waits until the temporary files in the root are no longer `before` and returns them.
  auto wait_for_change = [&](const std::set<std::string>& before) {
    std::set<std::string> temps;
    // Polls at most 1000 times with 10 milliseconds between, about ten seconds in all. On a
    // timeout it returns the unchanged set, so callers have to check what they get.
    for (int i = 0; i < 1000 && (temps = TempValueFiles()) == before; i++) usleep(10 * 1000);
    return temps;
  };

  Child dead = StartHelper({"put:" + root_ + ":Dead:" + std::string(5000, 'd')});
  const std::set<std::string> stale = wait_for_change({});
  ASSERT_EQ(stale.size(), 1u);
  ASSERT_EQ(kill(dead.pid(), SIGKILL), 0);
  ASSERT_TRUE(WIFSIGNALED(dead.wait()));
  ASSERT_EQ(TempValueFiles(), stale);  // the killed writer left it behind

  Child live = StartHelper({"put:" + root_ + ":Live:" + std::string(5000, 'l')});
  // It removes the stale file before it makes its own.
  std::set<std::string> live_temps = wait_for_change(stale);
  // The listing goes from the stale file to nothing and then to the new file. If the poll caught
  // the moment in between, a second wait is needed to see the live writer's file.
  if (live_temps.empty()) live_temps = wait_for_change({});
  ASSERT_EQ(live_temps.size(), 1u);
  EXPECT_EQ(live_temps.count(*stale.begin()), 0u);

  Child third = StartHelper({"put:" + root_ + ":Third:t"});
  // The third writer also looks for stale files before it makes its own, so two files here mean
  // that it saw the live writer's file and left it alone.
  const std::set<std::string> both = wait_for_change(live_temps);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both.count(*live_temps.begin()), 1u) << "a live writer's file is never removed";

  // Both waiting writers can now finish. The lock must be released before finish() is called on
  // them, or the test would wait for helpers that wait for it.
  ASSERT_EQ(flock(lock_fd, LOCK_UN), 0);
  close(lock_fd);
  std::string out;
  EXPECT_EQ(live.finish(&out), 0);
  EXPECT_EQ(out, "put 0\n");
  EXPECT_EQ(third.finish(&out), 0);
  EXPECT_EQ(out, "put 0\n");
  EXPECT_EQ(params_->get("Live"), std::string(5000, 'l'));
  EXPECT_EQ(params_->get("Third"), "t");
  // The killed writer never got past the lock, so its value must not have appeared under its key.
  EXPECT_EQ(params_->get("Dead"), "");
  EXPECT_TRUE(TempValueFiles().empty());
}

TEST_F(ParamsTest, BlockingGetEndedBySignalRestoresThePreviousHandlers) {
  const struct {
    int sig;
    const char* before;  // the disposition before the wait
  } cases[] = {{SIGINT, "handler"}, {SIGTERM, "handler"}, {SIGINT, "ignore"}, {SIGTERM, "ignore"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.sig << ", " << c.before << " before");
    Child child = StartHelper({std::string("blockget:") + root_ + ":NeverWritten:" + c.before});
    ASSERT_TRUE(child.started());
    std::string line = child.read_line(60000);
    ASSERT_EQ(line, "ready");
    // Until the wait ends: a signal just before it starts reaches the previous disposition.
    int status = -1;
    bool exited = false;
    // Sends the signal up to 3000 times, 20 milliseconds apart, about a minute in all. One signal
    // would not do: in the "ignore" rows it is lost if it arrives before the wait has begun.
    for (int i = 0; i < 3000 && !exited; i++) {
      kill(child.pid(), c.sig);
      usleep(20000);
      exited = child.exited(&status);
    }
    std::string out;
    // A helper still waiting is killed first so that finish() can return; the failure is asserted
    // afterwards, when nothing is left running.
    if (!exited) kill(child.pid(), SIGKILL);
    child.finish(&out);
    ASSERT_TRUE(exited) << "blocking get never ended";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Nothing follows "got " because a wait ended by a signal returns an empty string.
    EXPECT_EQ(out, "got \nresult 0\n");
  }
}

TEST_F(ParamsTest, BlockingGetWaitsPastEmptyValuesForARealOne) {
  Child child = StartHelper({"blockget:" + root_ + ":Later:handler"});
  ASSERT_TRUE(child.started());
  std::string line = child.read_line(60000);
  ASSERT_EQ(line, "ready");
  // Gives the helper time to enter its wait, so that the empty value arrives while it is waiting.
  usleep(250000);
  ASSERT_EQ(params_->put("Later", ""), 0);
  // Leaves the helper time to notice the empty value; an exit in that time would mean it took it
  // for a real one.
  usleep(350000);
  int status;
  EXPECT_FALSE(child.exited(&status)) << "an empty value must not end the wait";
  ASSERT_EQ(params_->put("Later", "here"), 0);
  std::string out;
  EXPECT_EQ(child.finish(&out), 0);
  EXPECT_EQ(out, "got here\nresult 0\n");
}

// ---- fresh processes: the first construction and the environment

struct HelperResult {
  std::string out;
  int status;
};
// Runs the operations in a new process, because ensuring the default root belongs to the first
// construction in a process and this one has already built stores.
HelperResult RunParamsHelper(const std::vector<std::string>& ops, const std::map<std::string, std::string>& env) {
  // The test process has PARAMS_ROOT set by the global environment, so it is taken out first and
  // the helper gets just what env gives it.
  std::vector<std::string> changes = {"-PARAMS_ROOT"};
  for (const auto& kv : env) changes.push_back(kv.first + "=" + kv.second);
  Child child(testsupport::test_path("common_params_helper"), ops, {changes});
  HelperResult r{"", -1};
  // This is an EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(child.started());
  r.status = child.finish(&r.out);
  return r;
}

TEST_F(ParamsTest, FirstConstructionEnsuresTheDefaultRootWhateverRootIsPassed) {
  const std::string dflt = base_ + "/default";
  // The store is opened at "mine", yet the default root has to appear as well. In the second run
  // the root is empty, and the store opens at the default.
  HelperResult r = RunParamsHelper({"open:" + base_ + "/mine"}, {{"PARAMS_ROOT", dflt}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ok " + base_ + "/mine/d\n");
  EXPECT_TRUE(util::file_exists(dflt + "/d"));

  r = RunParamsHelper({"open:"}, {{"PARAMS_ROOT", dflt}});
  EXPECT_EQ(r.out, "ok " + dflt + "/d\n");
}

TEST_F(ParamsTest, DefaultRootFailureIsRetriedByTheNextConstruction) {
  const std::string blocker = base_ + "/blocker";
  ASSERT_EQ(util::write_file(blocker.c_str(), "x", 1), 0);
  // All three steps run in one process, since the point is what it remembers. The first open fails
  // with ENOTDIR because the default root lies below a regular file; once that is removed, the
  // same open works and makes the default root too.
  HelperResult r = RunParamsHelper({"open:" + base_ + "/mine", "rm:" + blocker, "open:" + base_ + "/mine"},
                                   {{"PARAMS_ROOT", blocker + "/default"}});
  EXPECT_EQ(r.out, "error Failed to ensure params path, errno=20\nrm 0\nok " + base_ + "/mine/d\n");
  EXPECT_TRUE(util::file_exists(blocker + "/default/d"));
}

TEST_F(ParamsTest, LockFailureIsLoggedAndThePutGoesOn) {
  // A directory where the lock file belongs cannot be opened as the lock.
  ASSERT_EQ(mkdir((root_ + "/.lock").c_str(), 0755), 0);
  // The collector has to be bound before the helper starts, because its endpoint is passed to the
  // helper in the environment.
  auto collector = std::make_unique<testsupport::LogCollector>("gazerd_params_test_log");
  ASSERT_TRUE(collector->bound()) << collector->error();
  const std::string endpoint = collector->endpoint();

  // "hold" after the put keeps the helper alive while the log record is received, so its exit
  // cannot cut the sending short. Logging variables inherited from the caller are taken out so
  // that they cannot change the output.
  Child child(testsupport::test_path("common_params_helper"), {"put:" + root_ + ":Key:value", "hold"},
              {{"PARAMS_ROOT=" + base_ + "/default", "GAZERD_LOG_ENDPOINT=" + endpoint, "-LOGPRINT", "-DONGLE_ID",
                "-MANAGER_DAEMON", "-CLEAN"}});
  ASSERT_TRUE(child.started());
  // With a limit of 20 seconds, a record that never comes makes zmq_recv return -1, which the
  // check on n reports, and the test does not hang.
  collector->set_receive_timeout(20000);
  char buf[4096];
  int n = zmq_recv(collector->socket(), buf, sizeof(buf), 0);
  std::string out;
  EXPECT_EQ(child.finish(&out), 0);
  collector.reset();

  const std::string msg = "Failed to lock file " + root_ + "/.lock, errno=21";  // EISDIR
  // Must come before buf is read: the record is one leading byte followed by JSON, so at least two
  // bytes are needed and the parse covers n - 1 bytes from the second.
  ASSERT_GT(n, 1);
  EXPECT_EQ(buf[0], 40);
  std::string err;
  Json record = Json::parse(std::string(buf + 1, static_cast<size_t>(n - 1)), err);
  EXPECT_EQ(record["msg"].string_value(), msg);
  EXPECT_EQ(record["filename"].string_value(), "common/params.cc");
  // The same message is printed by the helper as well, and "put 0" after it shows that the put
  // carried on without the lock.
  EXPECT_EQ(out, "common/params.cc: " + msg + "\nput 0\n");
  EXPECT_EQ(params_->get("Key"), "value");
}

}  // namespace
