// attentiond: the system's verdict on the driver. Subscribes to the daemon's driverState events
// and publishes, for each one, a driverMonitoringState event with the awareness policy's verdict
// (attentiond/policy.h): a driver there or not, distracted or drowsy and of which kind, the alert
// level. While no driverState arrives for longer than the policy's gap, it publishes every 100 ms
// a driverMonitoringState without data (hasData false, valid false), and the next event starts a
// new episode.
//
// Takes no arguments. The thresholds are parameters of the store (keys "Dm...", see
// doc/attention.md; a missing value is the default, an unusable one is reported and replaced by
// the default), "IsRHD" gives the hand of drive; both are read once at start. The environment
// selects the bus's backend (ZMQ) as for every process. SIGINT, SIGTERM and SIGPWR end it with
// status 0.

#include <capnp/serialize.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "attentiond/payload.h"
#include "attentiond/policy.h"
#include "common/params.h"
#include "common/swaglog.h"
#include "common/timing.h"
#include "common/usage.h"
#include "inferd/exit_handler.h"
#include "tessel/messaging/messaging.h"
#include "tessel/messaging/socketmaster.h"

ExitHandler do_exit;

namespace {

const char kUsage[] =
    "usage: attentiond\n"
    "The driver-awareness process: reads the daemon's driverState events and publishes, for each,\n"
    "a driverMonitoringState event with its verdict on the driver (attentive, distracted, drowsy,\n"
    "no driver; the alert level), and every 100 ms one without data while none arrive; until\n"
    "SIGINT, SIGTERM or SIGPWR. It takes no arguments. It reads its thresholds from the parameters\n"
    "Dm... and the hand of drive from IsRHD (store in PARAMS_ROOT, default /data/params; see\n"
    "doc/attention.md). Environment: ZMQ (present: the ZeroMQ bus), LOGPRINT (debug, info or\n"
    "warning: the lowest level of log lines also printed on standard output; default warning).\n";

// A wait for events lasts at most this long, so that an exit request is seen within it.
constexpr int kPollTimeoutMs = 50;
constexpr uint64_t kNoDataPeriodNs = 100000000;

attention::Settings read_settings(Params& params) {
  attention::Settings s;
  for (int i = 0; i < attention::kSettingCount; i++) {
    const attention::SettingKey& key = attention::kSettingKeys[i];
    const std::string text = params.get(key.key);
    if (text.empty()) continue;
    char* end = nullptr;
    const double value = strtod(text.c_str(), &end);
    const char* why = *end != '\0' ? "not a number" : attention::setting_problem(key.member, value);
    if (why != nullptr) {
      LOGE("failed to use the parameter %s = \"%s\": %s; keeping %g", key.key, text.c_str(), why, s.*key.member);
      continue;
    }
    s.*key.member = value;
  }
  return s;
}

void publish(PubMaster& pm, const attention::Verdict& v) {
  MessageBuilder msg;
  auto event = msg.initEvent(v.has_data);
  attention::fill_driver_monitoring_state(v, event.initDriverMonitoringState());
  pm.send("driverMonitoringState", msg);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && usage::is_help(argv[1])) usage::help(kUsage);
  if (argc > 1) return usage::fail("attentiond", kUsage, 2, "takes no arguments, not '%s'", argv[1]);
  bool is_rhd = false;
  attention::Settings settings;
  try {
    Params params;
    is_rhd = params.getBool("IsRHD");
    settings = read_settings(params);
  } catch (const std::exception& e) {
    LOGE("failed to open the parameter store: %s; left-hand drive and the default thresholds", e.what());
  }
  attention::AwarenessPolicy policy(settings);

  std::unique_ptr<Context> ctx(Context::create());
  std::unique_ptr<SubSocket> sub(SubSocket::create(ctx.get(), "driverState"));
  if (!sub) {
    LOGE("failed to subscribe to driverState");
    return 1;
  }
  // A poll leaves the signals to the exit handler (a blocking receive would take them over).
  std::unique_ptr<Poller> poller(Poller::create({sub.get()}));
  PubMaster pm({"driverMonitoringState"});

  const uint64_t gap_ns = static_cast<uint64_t>(settings.gap_s * 1e9);
  uint64_t last_event = nanos_since_boot(), last_no_data = 0;
  bool reported_malformed = false;
  while (!do_exit) {
    const bool ready = !poller->poll(kPollTimeoutMs).empty();
    const uint64_t now = nanos_since_boot();
    if (!ready) {
      if (now - last_event > gap_ns && now - last_no_data >= kNoDataPeriodNs) {
        publish(pm, policy.no_data());
        last_no_data = now;
      }
      continue;
    }
    // Every event that is there, in order.
    for (std::unique_ptr<Message> m(sub->receive(true)); m; m.reset(sub->receive(true))) {
      try {
        std::vector<capnp::word> words(m->getSize() / sizeof(capnp::word) + 1);
        memcpy(words.data(), m->getData(), m->getSize());
        capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
        auto event = reader.getRoot<tessel::Event>();
        if (!event.isDriverState()) continue;
        const attention::DriverStateSample sample =
            attention::sample_from_driver_state(event.getDriverState(), event.getLogMonoTime(), is_rhd);
        last_event = now;
        publish(pm, policy.update(sample));
      } catch (const std::exception& e) {
        if (!reported_malformed) LOGE("dropped a malformed driverState event: %s", e.what());
        reported_malformed = true;
      }
    }
  }
  return 0;
}
