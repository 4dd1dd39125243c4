// Frame preparation of one 1928 x 1208 frame against a plain copy of that frame, and the latency from
// a frame leaving the camera server to its driverState reaching a subscriber, against the network's
// own time measured in the same events.
//
// The end-to-end case runs the real daemon binary on the generated default network, in a private
// namespace of its own (fresh /dev/shm and /tmp), so it never meets a running system.

#include <benchmark/benchmark.h>
#include <capnp/serialize.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/params.h"
#include "common/tests/support/isolation.h"
#include "common/timing.h"
#include "inferd/models/dmonitoring.h"
#include "inferd/runners/snpemodel.h"
#include "tessel/messaging/socketmaster.h"
#include "tessel/visionipc/visionipc_server.h"

namespace {

constexpr int W = 1928, H = 1208;
bool g_private_namespace = false;
const std::string kNet = std::string(GAZERD_SOURCE_DIR) + "/models/dmonitoring_model_q.dlc";

std::vector<uint8_t> random_frame() {
  std::vector<uint8_t> f(static_cast<size_t>(W) * H * 3 / 2);
  std::mt19937 rng(42);
  for (auto& b : f) b = rng() & 0xff;
  return f;
}

class NoNetwork : public RunModel {
 public:
  void addRecurrent(float*, int) override {}
  void addDesire(float*, int) override {}
  void addTrafficConvention(float*, int) override {}
  void execute(float*, int) override {}
};

// Baseline: one copy of the whole frame.
void BM_FrameCopy(benchmark::State& state) {
  std::vector<uint8_t> src = random_frame(), dst(src.size());
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

// Crop, mirror (right-hand drive), scale and packing; the network call is a no-op.
void BM_Preprocess(benchmark::State& state) {
  const bool rhd = state.range(0) != 0;
  DMonitoringModelState s;
  dmonitoring_init(&s, std::make_unique<NoNetwork>());
  s.is_rhd = rhd;
  std::vector<uint8_t> frame = random_frame();
  for (auto _ : state) {
    DMonitoringResult r = dmonitoring_eval_frame(&s, frame.data(), W, H);
    benchmark::DoNotOptimize(r);
  }
  dmonitoring_free(&s);
  state.SetLabel(rhd ? "right-hand drive" : "left-hand drive");
}
// The median of 15 runs per frame: the figure to compare between versions.
BENCHMARK(BM_Preprocess)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

// The network alone, in this process, on the engine the daemon uses.
void BM_Network(benchmark::State& state) {
  std::vector<float> out(OUTPUT_SIZE), in(NET_INPUT_SIZE, 0.1f);
  SNPEModel m(kNet.c_str(), out.data(), OUTPUT_SIZE, USE_DSP_MODEL);
  for (auto _ : state) m.execute(in.data(), NET_INPUT_SIZE);
}
BENCHMARK(BM_Network)->Unit(benchmark::kMillisecond)->MinTime(2.0);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Frames at 20 per second for a few seconds (or one at a time); every event's latency is measured
// from just before the frame was announced to just after the subscriber received the event. Frames
// conflated away while the network is busy count as dropped.
void BM_EndToEnd(benchmark::State& state) {
  if (!g_private_namespace) {
    state.SkipWithError("no private namespace for the daemon's fixed names");
    return;
  }
  if (system("mkdir -p /tmp/bench/run/gazerd /tmp/bench/params") != 0 ||
      (symlink((std::string(GAZERD_SOURCE_DIR) + "/models").c_str(), "/tmp/bench/models") != 0 && errno != EEXIST)) {
    state.SkipWithError("cannot prepare the working directory");
    return;
  }
  setenv("PARAMS_ROOT", "/tmp/bench/params", 1);
  const int seconds = static_cast<int>(state.range(0));
  const bool closed_loop = state.range(1) != 0;
  state.SetLabel(closed_loop ? "one frame at a time" : "20 frames per second");

  for (auto _ : state) {
    std::unique_ptr<Context> ctx(Context::create());
    std::unique_ptr<SubSocket> sub(SubSocket::create(ctx.get(), "driverState"));
    VisionIpcServer server("lensd");
    server.create_buffers(VISION_STREAM_DRIVER, 4, false, W, H);
    server.start_listener();

    pid_t pid = fork();
    if (pid == 0) {
      if (chdir("/tmp/bench/run/gazerd") != 0) _exit(126);
      execl(GAZERD_BIN_DIR "/gazerd", "gazerd", static_cast<char*>(nullptr));
      _exit(127);
    }

    std::mutex mu;
    std::map<uint32_t, uint64_t> sent;  // frame id -> announce time
    std::vector<double> latency, dsp, model, overhead;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> first_measured{UINT32_MAX}, last_received{0};
    std::thread reader([&] {
      sub->setTimeout(100);
      while (!stop) {
        std::unique_ptr<Message> m(sub->receive());
        const uint64_t now = nanos_since_boot();
        if (!m) continue;
        std::vector<capnp::word> words(m->getSize() / 8 + 1);
        memcpy(words.data(), m->getData(), m->getSize());
        capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
        auto ds = reader.getRoot<tessel::Event>().getDriverState();
        last_received = ds.getFrameId();
        if (ds.getFrameId() < first_measured) continue;
        std::lock_guard<std::mutex> lk(mu);
        auto it = sent.find(ds.getFrameId());
        if (it == sent.end()) continue;
        const double ms = (now - it->second) / 1e6;
        latency.push_back(ms);
        dsp.push_back(ds.getDspExecutionTime() * 1e3);
        model.push_back(ds.getModelExecutionTime() * 1e3);
        overhead.push_back(ms - ds.getDspExecutionTime() * 1e3);
      }
    });

    std::vector<uint8_t> frame = random_frame();
    auto send = [&](uint32_t id) {
      VisionBuf* buf = server.get_buffer(VISION_STREAM_DRIVER);
      memcpy(buf->addr, frame.data(), frame.size());
      VisionIpcBufExtra extra = {id, 0, 0};
      {
        std::lock_guard<std::mutex> lk(mu);
        extra.timestamp_sof = extra.timestamp_eof = sent[id] = nanos_since_boot();
      }
      server.send(buf, &extra);
    };
    // Warm-up: until the daemon has connected and warmed up its network.
    uint32_t id = 1;
    for (int i = 0; i < 100; i++, id++) {
      send(id);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    first_measured = id;
    const int frames = seconds * 20;
    if (!closed_loop) {
      uint64_t next = nanos_since_boot();
      for (int i = 0; i < frames; i++, id++) {
        send(id);
        next += 50000000;
        const uint64_t now = nanos_since_boot();
        if (next > now) std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
      }
    } else {
      // One frame at a time, the next as soon as the previous event is in: no frame ever waits for
      // the network to finish another, so what is left beyond the network is the daemon's own cost.
      for (int i = 0; i < frames; i++, id++) {
        send(id);
        for (int w = 0; w < 10000 && last_received != id; w++) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    reader.join();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    state.SetIterationTime(median(latency) / 1e3);
    state.counters["frames"] = frames;
    state.counters["events"] = static_cast<double>(latency.size());
    state.counters["dropped"] = frames - static_cast<double>(latency.size());
    state.counters["latency_ms"] = median(latency);
    state.counters["latency_p90_ms"] = percentile(latency, 0.9);
    state.counters["network_ms"] = median(dsp);
    state.counters["evaluation_ms"] = median(model);
    state.counters["overhead_ms"] = median(overhead);
    state.counters["overhead_p90_ms"] = percentile(overhead, 0.9);
    state.counters["latency_vs_network"] = median(dsp) > 0 ? median(latency) / median(dsp) : 0;
  }
}
BENCHMARK(BM_EndToEnd)->Args({10, 0})->Args({10, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The namespace must be entered while the process has a single thread.
int main(int argc, char** argv) {
  const std::string why = testsupport::isolate(testsupport::Network::kShared);
  g_private_namespace = why.empty();
  if (!g_private_namespace) fprintf(stderr, "inferd_bench: no private namespace (%s)\n", why.c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
