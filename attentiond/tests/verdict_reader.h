#pragma once

// The tests' side of attentiond: a reader of its driverMonitoringState events in the test process,
// and its start and stop as a child process.

#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/tests/support/child.h"
#include "common/timing.h"
#include "tessel/gen/cpp/log.capnp.h"
#include "tessel/messaging/messaging.h"

namespace attentiond_test {

using M = tessel::DriverMonitoringState;

// What the test keeps of one driverMonitoringState event.
struct Seen {
  uint64_t log_mono_time;  // of the verdict's event
  uint32_t frame_id;
  bool has_data;
  M::AlertLevel level;
  M::DistractionType distraction;
  M::DrowsinessType drowsiness;
  bool no_driver, unresponsive, eyes_judged, face;
};

// A reader of driverMonitoringState in this process.
class Reader {
 public:
  Reader() : ctx_(Context::create()), sub_(SubSocket::create(ctx_.get(), "driverMonitoringState")) {
    if (sub_) sub_->setTimeout(100);
  }
  bool ok() const { return sub_ != nullptr; }
  // Reads for `ms` milliseconds, or until `until` says so; appends what arrived.
  template <typename Until>
  void read(int ms, std::vector<Seen>* out, Until until) {
    for (const double end = millis_since_boot() + ms; millis_since_boot() < end;) {
      std::unique_ptr<Message> m(sub_->receive());
      if (!m) continue;
      std::vector<capnp::word> words(m->getSize() / 8 + 1);
      memcpy(words.data(), m->getData(), m->getSize());
      capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
      auto e = reader.getRoot<tessel::Event>();
      if (!e.isDriverMonitoringState()) continue;
      auto d = e.getDriverMonitoringState();
      EXPECT_EQ(e.getValid(), d.getHasData());
      out->push_back({e.getLogMonoTime(), d.getFrameId(), d.getHasData(), d.getAlertLevel(), d.getDistractionType(),
                      d.getDrowsinessType(), d.getNoDriver(), d.getUnresponsive(), d.getEyesJudged(),
                      d.getFaceDetected()});
      if (until(out->back())) return;
    }
  }
  void read(int ms, std::vector<Seen>* out) {
    read(ms, out, [](const Seen&) { return false; });
  }

 private:
  std::unique_ptr<Context> ctx_;
  std::unique_ptr<SubSocket> sub_;
};

inline testsupport::Child Start(const std::string& program, const std::vector<std::string>& args,
                                const std::string& log, const std::string& cwd = "") {
  testsupport::Child::Options o;
  o.cwd = cwd;
  o.out_file = o.err_file = log;
  return testsupport::Child(testsupport::bin_path(program), args, o);
}

inline void ExpectCleanExit(testsupport::Child& p, const char* name, int sig = SIGTERM) {
  p.signal(sig);
  const int status = p.wait(10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": status " << status;
}

}  // namespace attentiond_test
