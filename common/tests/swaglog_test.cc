/*
 * Runs a separate helper program that logs on request, and checks both what reaches a collector
 * socket and what the helper echoes on standard output. Each fixture test passes a list of
 * operations to RunHelper, which points the helper at the collector, gathers the expected number
 * of frames, then closes the helper's input so that it can exit. A frame is one level byte
 * followed by JSON, which Record parses. A fresh process per run matters because the logger reads
 * its environment at the first record, so settings cannot be varied within one process. The last
 * test calls the path-trimming function directly.
 */
#include "common/swaglog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/tests/support/child.h"
#include "common/tests/support/log_collector.h"
#include "common/timing.h"
#include "common/version.h"

namespace {

// One run's results; status is a wait status as from waitpid, so 0 means a normal exit with code
// 0.
struct HelperRun {
  std::vector<std::string> frames;  // what the collector received, in order
  std::string out;                  // the process's standard output
  int status = -1;
};

// A collector of the test's own (a PULL socket bound to a unique endpoint) and a logging
// process, the helper, started with a chosen environment.
class SwaglogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    collector_ = std::make_unique<testsupport::LogCollector>("gazerd_swaglog_test");
    ASSERT_TRUE(collector_->bound()) << collector_->error();
    endpoint_ = collector_->endpoint();
    // Borrowed from collector_, which closes the socket when it is destroyed; don't close it here
    // or use it after TearDown.
    pull_ = collector_->socket();
  }
  void TearDown() override { collector_.reset(); }

  // Runs the helper with `ops`, the logging variables of this environment replaced by `env`,
  // and waits for `expected` frames before letting it exit.
  HelperRun RunHelper(const std::vector<std::string>& ops, const std::map<std::string, std::string>& env,
                      size_t expected, const std::string& endpoint = "") {
    HelperRun run;
    // Removing these first keeps settings of the shell that runs the tests from changing the
    // result; a case that wants one sets it again through `env`.
    std::vector<std::string> changes = {"-LOGPRINT", "-DONGLE_ID", "-MANAGER_DAEMON", "-CLEAN",
                                        "GAZERD_LOG_ENDPOINT=" + (endpoint.empty() ? endpoint_ : endpoint)};
    for (const auto& kv : env) {
      // The endpoint is chosen by the `endpoint` parameter alone, so an entry for it in `env` is
      // ignored.
      if (kv.first != "GAZERD_LOG_ENDPOINT") changes.push_back(kv.first + "=" + kv.second);
    }
    std::vector<std::string> args = ops;
    // With "hold" last, the helper stays alive until its input closes, so its socket still exists
    // while the frames are being received.
    args.push_back("hold");
    testsupport::Child child(testsupport::test_path("common_swaglog_helper"), args, {changes});
    EXPECT_TRUE(child.started());

    // The limit applies to each receive, not to the whole run, so a run expecting 1000 frames gets
    // a new 20 seconds for each.
    int timeout_ms = 20000;  // generous: only a broken logger gets near it
    zmq_setsockopt(pull_, ZMQ_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
    // With `expected` at 0 nothing is received and the helper is finished straight away.
    while (run.frames.size() < expected) {
      zmq_msg_t msg;
      zmq_msg_init(&msg);
      int n = zmq_msg_recv(&msg, pull_, 0);
      if (n < 0) {
        zmq_msg_close(&msg);
        // A non-fatal failure, so the helper is still finished below and its output and status are
        // returned with the frames that did arrive.
        ADD_FAILURE() << "collector timed out after " << run.frames.size() << " of " << expected << " frames";
        break;
      }
      // Copied by length, since a frame is raw bytes with no terminating NUL.
      run.frames.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
      zmq_msg_close(&msg);
    }
    // Closing the input ends "hold"; the output is then read to its end and the process reaped.
    run.status = child.finish(&run.out);
    return run;
  }

  // The JSON part of one frame, parsed.
  static Json Record(const std::string& frame) {
    std::string err;
    // Skips the level byte. The frame must not be empty, as substr(1) would throw.
    Json j = Json::parse(frame.substr(1), err);
    EXPECT_EQ(err, "") << frame;
    return j;
  }

  std::unique_ptr<testsupport::LogCollector> collector_;
  std::string endpoint_;
  void* pull_ = nullptr;
};

TEST_F(SwaglogTest, RecordIsLevelByteThenJsonWithSortedKeys) {
  double before = seconds_since_epoch();
  HelperRun run = RunHelper({"log:40:hello \"world\"\t\x01\xff"}, {}, 1);
  double after = seconds_since_epoch();
  ASSERT_EQ(run.frames.size(), 1u);
  const std::string& frame = run.frames[0];
  // 0x28 is 40, the level asked for, as a raw byte rather than as digits.
  EXPECT_EQ(frame[0], '\x28');

  Json j = Record(frame);
  EXPECT_EQ(j["msg"].string_value(), "hello \"world\"\t\x01\xff");
  EXPECT_EQ(j["levelnum"], Json(40));
  EXPECT_EQ(j["filename"].string_value(), "common/tests/swaglog_helper.cc");
  EXPECT_EQ(j["funcname"].string_value(), "main");
  EXPECT_EQ(j["lineno"], Json(42));
  EXPECT_TRUE(j["created"].is_number());
  // A second of slack on both sides tolerates small clock differences between the two processes.
  EXPECT_GE(j["created"].number_value(), before - 1.0);
  EXPECT_LE(j["created"].number_value(), after + 1.0);
  EXPECT_EQ(j.object_items().size(), 7u);

  // The exact text: the seven keys in byte order, json's separators, the double in %.17g.
  char created[64];
  // 17 significant digits are enough to reproduce a double exactly, so printing the parsed value
  // again must give the text that was sent.
  snprintf(created, sizeof(created), "%.17g", j["created"].number_value());
  // The quote, tab and 0x01 are escaped, while the byte 0xff passes through unchanged.
  std::string expected = std::string("{\"created\": ") + created +
                         ", \"ctx\": {\"device\": \"ravo\", \"dirty\": true, \"version\": \"" GAZERD_VERSION
                         "\"}, \"filename\": \"common/tests/swaglog_helper.cc\", \"funcname\": \"main\", "
                         "\"levelnum\": 40, \"lineno\": 42, \"msg\": \"hello \\\"world\\\"\\t\\u0001\xff\"}";
  EXPECT_EQ(frame.substr(1), expected);
  EXPECT_EQ(frame.size(), expected.size() + 1);
  EXPECT_EQ(run.out, "common/tests/swaglog_helper.cc: hello \"world\"\t\x01\xff\n");
  EXPECT_EQ(run.status, 0);
}

TEST_F(SwaglogTest, EchoFollowsLogprint) {
  // Only the exact words "debug" and "info" lower the threshold from 30; other case, a trailing
  // space or "error" leave it there. With "info", for example, 20, 30 and 40 are echoed and 10 is
  // not.
  const struct {
    std::optional<std::string> logprint;
    int threshold;  // lowest level echoed
  } cases[] = {
      {std::nullopt, 30},         {std::string("debug"), 10}, {std::string("info"), 20}, {std::string("warning"), 30},
      {std::string("DEBUG"), 30}, {std::string("error"), 30}, {std::string(""), 30},     {std::string("debug "), 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logprint.value_or("<unset>"));
    std::map<std::string, std::string> env;
    if (c.logprint) env["LOGPRINT"] = *c.logprint;
    HelperRun run = RunHelper({"log:10:ten", "log:20:twenty", "log:30:thirty", "log:40:forty"}, env, 4);
    std::string expected;
    const std::pair<int, const char*> levels[] = {{10, "ten"}, {20, "twenty"}, {30, "thirty"}, {40, "forty"}};
    for (const auto& l : levels) {
      if (l.first >= c.threshold) expected += std::string("common/tests/swaglog_helper.cc: ") + l.second + "\n";
    }
    EXPECT_EQ(run.out, expected);
    // Every record reaches the collector whatever is echoed.
    ASSERT_EQ(run.frames.size(), 4u);
    EXPECT_EQ(Record(run.frames[0])["msg"].string_value(), "ten");
  }
}

TEST_F(SwaglogTest, ContextFollowsTheEnvironment) {
  const std::string version = GAZERD_VERSION;
  // CLEAN counts by being set, so even "" and "0" give dirty false. DONGLE_ID likewise appears
  // when set to an empty string, and is absent only when unset.
  const struct {
    std::map<std::string, std::string> env;
    Json ctx;
  } cases[] = {
      {{}, Json::object{{"device", "ravo"}, {"dirty", true}, {"version", version}}},
      {{{"CLEAN", ""}}, Json::object{{"device", "ravo"}, {"dirty", false}, {"version", version}}},
      {{{"CLEAN", "0"}}, Json::object{{"device", "ravo"}, {"dirty", false}, {"version", version}}},
      {{{"DONGLE_ID", "abc123"}, {"MANAGER_DAEMON", "gazerd"}},
       Json::object{
           {"daemon", "gazerd"}, {"device", "ravo"}, {"dirty", true}, {"dongle_id", "abc123"}, {"version", version}}},
      {{{"DONGLE_ID", ""}}, Json::object{{"device", "ravo"}, {"dirty", true}, {"dongle_id", ""}, {"version", version}}},
  };
  for (const auto& c : cases) {
    HelperRun run = RunHelper({"log:20:x"}, c.env, 1);
    ASSERT_EQ(run.frames.size(), 1u);
    // Comparing the whole object also catches a key that should not be there.
    EXPECT_EQ(Record(run.frames[0])["ctx"], c.ctx) << run.frames[0];
  }
  // The comparisons above would still hold if both sides had an empty version.
  EXPECT_NE(version, "");
}

TEST_F(SwaglogTest, EnvironmentIsReadOnlyAtTheFirstRecord) {
  // Had the second record reread the environment, it would be echoed at level 10 and carry
  // dongle_id. The first, at 20, is below the default threshold, so no output at all is expected.
  HelperRun run = RunHelper({"log:20:first", "setenv:LOGPRINT=debug", "setenv:DONGLE_ID=late", "log:10:second"}, {}, 2);
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(Record(run.frames[1])["ctx"]["dongle_id"].is_null());

  // Set before the first record, it counts.
  run = RunHelper({"setenv:LOGPRINT=debug", "log:10:first"}, {}, 1);
  EXPECT_EQ(run.out, "common/tests/swaglog_helper.cc: first\n");
}

TEST_F(SwaglogTest, EmptyMessageEmitsNothing) {
  // The marker is sent second, so finding it in the first frame shows that the empty call sent
  // nothing.
  HelperRun run = RunHelper({"empty:40", "log:40:marker"}, {}, 1);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_EQ(Record(run.frames[0])["msg"].string_value(), "marker");
  EXPECT_EQ(run.out, "common/tests/swaglog_helper.cc: marker\n");
}

TEST_F(SwaglogTest, MacrosFillInTheCallerRelativeToTheTree) {
  HelperRun run = RunHelper({"macros"}, {{"LOGPRINT", "debug"}}, 4);
  ASSERT_EQ(run.frames.size(), 4u);
  const std::pair<int, const char*> expected[] = {
      {10, "debug 1"}, {20, "info two"}, {30, "warning 3"}, {40, "error 4.0"}};
  for (size_t i = 0; i < 4; i++) {
    Json j = Record(run.frames[i]);
    EXPECT_EQ(static_cast<unsigned char>(run.frames[i][0]), expected[i].first);
    EXPECT_EQ(j["levelnum"].int_value(), expected[i].first);
    EXPECT_EQ(j["msg"].string_value(), expected[i].second);
    EXPECT_EQ(j["filename"].string_value(), "common/tests/swaglog_helper.cc");
    EXPECT_EQ(j["funcname"].string_value(), "main");
    // The macros record their real source line, which moves with edits to the helper, so only its
    // sign is checked.
    EXPECT_GT(j["lineno"].int_value(), 0);
  }
  EXPECT_EQ(run.out,
            "common/tests/swaglog_helper.cc: debug 1\ncommon/tests/swaglog_helper.cc: info two\n"
            "common/tests/swaglog_helper.cc: warning 3\ncommon/tests/swaglog_helper.cc: error 4.0\n");
}

TEST_F(SwaglogTest, ThreadsNeverInterleaveRecords) {
  const int threads = 4, per_thread = 250;
  // The operation's numbers must match the two constants above, or the frame count is wrong.
  HelperRun run = RunHelper({"threads:4:250"}, {}, threads * per_thread);
  ASSERT_EQ(run.frames.size(), static_cast<size_t>(threads * per_thread));
  // next[t] is the record number due from thread t. Threads may mix freely: "thread 2 record 0"
  // may follow "thread 0 record 5", as long as next[2] is still 0.
  std::vector<int> next(threads, 0);
  for (const std::string& frame : run.frames) {
    Json j = Record(frame);
    int t = -1, k = -1;
    ASSERT_EQ(sscanf(j["msg"].string_value().c_str(), "thread %d record %d", &t, &k), 2) << frame;
    // These bounds are fatal checks because t indexes `next` below.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    EXPECT_EQ(k, next[t]) << "records of one thread arrive in order";
    // Continuing from the number received makes one gap report one failure instead of failing
    // every later record of that thread.
    next[t] = k + 1;
  }
}

TEST_F(SwaglogTest, WithoutACollectorLoggingReturnsAndStillEchoes) {
  // Nothing is bound at this endpoint: records queue up to the limit, then are dropped.
  std::string nowhere = "ipc:///tmp/gazerd_swaglog_nowhere_" + std::to_string(getpid());
  double start = millis_since_boot();
  // Expects no frames, so RunHelper goes straight to finishing the helper. The burst is at level
  // 20, below the default echo threshold, which leaves "done" as the only output.
  HelperRun run = RunHelper({"burst:20000", "log:30:done"}, {}, 0, nowhere);
  double elapsed = millis_since_boot() - start;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "common/tests/swaglog_helper.cc: done\n");
  EXPECT_LT(elapsed, 60000.0);  // generous: a logger that waits for a collector would never finish
  EXPECT_TRUE(run.frames.empty());
}

TEST(SwaglogSourcePath, TreePrefixIsTakenOff) {
  EXPECT_STREQ(cloudlog_source_path("/src/tree/common/x.cc", "/src/tree/"), "common/x.cc");
  EXPECT_STREQ(cloudlog_source_path("/elsewhere/x.cc", "/src/tree/"), "/elsewhere/x.cc");
  // A path that ends partway through the prefix does not match and comes back whole.
  EXPECT_STREQ(cloudlog_source_path("/src/tr", "/src/tree/"), "/src/tr");
  EXPECT_STREQ(cloudlog_source_path("x.cc", ""), "x.cc");
  // Evaluated by the compiler, so the build breaks if the function stops being usable in constant
  // expressions.
  static_assert(cloudlog_source_path("/a/b.cc", "/a/")[0] == 'b', "usable at compile time");
}

}  // namespace
