// attentiond as a process, with the test playing the daemon (driverState events it makes
// itself), in a private namespace, on both backends: one verdict per driverState event, "no data"
// (and no old verdict) across a gap, status 0 on SIGINT and SIGTERM, unusable settings reported.

#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "attentiond/tests/verdict_reader.h"
#include "common/params.h"
#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "common/timing.h"
#include "common/util.h"
#include "tessel/gen/cpp/log.capnp.h"
#include "tessel/messaging/messaging.h"
#include "tessel/messaging/socketmaster.h"

namespace {

using attentiond_test::ExpectCleanExit;
using attentiond_test::Reader;
using attentiond_test::Seen;
using attentiond_test::Start;
using testsupport::Child;
using M = tessel::DriverMonitoringState;

const std::string kRoot = "/tmp/attentiond_process";

// The test plays the daemon: driverState events it makes itself.
class Process : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const std::string why = testsupport::isolate(testsupport::Network::kPrivate);
    if (!why.empty()) GTEST_SKIP() << "no private namespace: " << why;
    if (GetParam()) setenv("ZMQ", "1", 1);
    ASSERT_EQ(system(("rm -rf " + kRoot + " && mkdir -p " + kRoot + "/params").c_str()), 0);
    setenv("PARAMS_ROOT", (kRoot + "/params").c_str(), 1);
  }

  // Sends driverState events at 20 a second for `seconds`: a face looking at the road, or `yaw`
  // away from it.
  void Publish(PubMaster& pm, double seconds, float yaw) {
    for (double end = millis_since_boot() + seconds * 1000; millis_since_boot() < end;) {
      MessageBuilder msg;
      auto ds = msg.initEvent().initDriverState();
      ds.setFrameId(frame_++);
      ds.setFaceProb(1);
      auto o = ds.initFaceOrientation(3);
      o.set(1, yaw);
      ds.setLeftEyeProb(1);
      ds.setRightEyeProb(1);
      pm.send("driverState", msg);
      util::sleep_for(50);
    }
  }
  // Publishes until attentiond hears the publisher (it reports no data until then).
  void Heard(PubMaster& pm, Reader& reader, std::vector<Seen>* seen) {
    for (int i = 0; i < 100 && (seen->empty() || !seen->back().has_data); i++) {
      Publish(pm, 0.1, 0);
      reader.read(50, seen);
    }
  }
  uint32_t frame_ = 0;
};

TEST_P(Process, OneVerdictPerEventAndNoDataAcrossAGap) {
  Reader reader;
  ASSERT_TRUE(reader.ok());
  Child attentiond = Start("attentiond", {}, kRoot + "/attentiond.log");
  PubMaster pm({"driverState"});
  std::vector<Seen> seen;
  Heard(pm, reader, &seen);
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(seen.back().has_data);
  const uint32_t first = frame_;
  seen.clear();
  Publish(pm, 1.0, 0);
  Publish(pm, 3.5, 0.6f);
  reader.read(300, &seen);
  // One verdict per event, each naming its event.
  std::vector<uint32_t> ids;
  for (const Seen& s : seen) ids.push_back(s.frame_id);
  ASSERT_EQ(ids.size(), frame_ - first);
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(ids[i], first + i);
  ASSERT_EQ(seen.back().distraction, M::DistractionType::LONG_DISTRACTION);

  // A gap: verdicts without data, no old alert.
  seen.clear();
  reader.read(1500, &seen);
  ASSERT_FALSE(seen.empty()) << "no verdict during the gap";
  for (const Seen& s : seen) {
    EXPECT_FALSE(s.has_data);
    EXPECT_EQ(s.level, M::AlertLevel::NONE);
    EXPECT_EQ(s.distraction, M::DistractionType::NONE);
  }
  // The driver still looks away, but the episode starts over: no alert for its first seconds.
  seen.clear();
  Publish(pm, 1.5, 0.6f);
  reader.read(200, &seen);
  // (The last verdicts of the gap may come first.)
  while (!seen.empty() && !seen.front().has_data) seen.erase(seen.begin());
  ASSERT_GT(seen.size(), 20u);
  for (const Seen& s : seen) {
    EXPECT_TRUE(s.has_data);
    EXPECT_EQ(s.level, M::AlertLevel::NONE);
  }
  ExpectCleanExit(attentiond, "attentiond", SIGINT);
}

TEST_P(Process, StopsWithStatusZeroOnEitherSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    Child attentiond = Start("attentiond", {}, kRoot + "/attentiond.log");
    Reader reader;
    std::vector<Seen> seen;
    reader.read(3000, &seen, [](const Seen&) { return true; });  // it runs: "no data" verdicts
    EXPECT_FALSE(seen.empty());
    ExpectCleanExit(attentiond, "attentiond", sig);
  }
}

// Unusable thresholds in the store are reported and replaced by the defaults.
TEST_P(Process, ReportsUnusableSettings) {
  Params params(kRoot + "/params");
  ASSERT_EQ(params.put("DmLongDistractionSeconds", "soon"), 0);
  ASSERT_EQ(params.put("DmGapSeconds", "0"), 0);
  Child attentiond = Start("attentiond", {}, kRoot + "/attentiond.log");
  Reader reader;
  std::vector<Seen> seen;
  reader.read(3000, &seen, [](const Seen&) { return true; });
  ExpectCleanExit(attentiond, "attentiond");
  std::string log = util::read_file(kRoot + "/attentiond.log");
  EXPECT_NE(log.find("DmLongDistractionSeconds = \"soon\": not a number"), std::string::npos) << log;
  EXPECT_NE(log.find("DmGapSeconds = \"0\": zero"), std::string::npos) << log;
}

// Bytes on driverState that are not an event are dropped, reported once, and the next event is
// judged as usual.
TEST_P(Process, DropsMalformedEventsAndCarriesOn) {
  Reader reader;
  ASSERT_TRUE(reader.ok());
  Child attentiond = Start("attentiond", {}, kRoot + "/attentiond.log");
  PubMaster pm({"driverState"});
  std::vector<Seen> seen;
  Heard(pm, reader, &seen);
  ASSERT_TRUE(!seen.empty() && seen.back().has_data);
  capnp::byte junk[64];
  for (int i = 0; i < 64; i++) junk[i] = static_cast<capnp::byte>(i * 37 + 11);
  for (int i = 0; i < 5; i++) pm.send("driverState", junk, sizeof(junk));
  seen.clear();
  Publish(pm, 0.5, 0);
  reader.read(300, &seen);
  int with_data = 0;
  for (const Seen& s : seen) with_data += s.has_data;
  EXPECT_GE(with_data, 8);
  ExpectCleanExit(attentiond, "attentiond");
  const std::string log = util::read_file(kRoot + "/attentiond.log");
  size_t reports = 0;
  for (size_t at = log.find("dropped a malformed driverState event"); at != std::string::npos;
       at = log.find("dropped a malformed driverState event", at + 1)) {
    reports++;
  }
  EXPECT_EQ(reports, 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(Backends, Process, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "ZeroMQ" : "SharedMemory"); });

}  // namespace
