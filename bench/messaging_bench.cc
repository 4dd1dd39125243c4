// The bus, measured.
//
// Latency: a publisher in this process, a blocking subscriber in a child process (this
// binary re-executed as an echo peer). Each ping carries its send time on the boot clock;
// the child stamps the arrival, computes the one-way latency and returns it on a second
// endpoint. Shared memory and ZeroMQ run side by side, pings alternating between them, and
// the summary prints the ratio of their medians.
//
// Throughput: one publisher and one non-blocking reader on a shared-memory queue, in
// batches that fit the ring, against a plain memcpy of the same bytes measured in this run.
//
//   build/bench/messaging_bench [benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/timing.h"
#include "tessel/messaging/messaging.h"

namespace {

// ---- the echo peer ----

int run_echo(const char* ping, const char* pong) {
  std::unique_ptr<Context> ctx(Context::create());
  std::unique_ptr<SubSocket> sub(SubSocket::create(ctx.get(), ping, "127.0.0.1", false, false));
  std::unique_ptr<PubSocket> pub(PubSocket::create(ctx.get(), pong, false));
  if (!sub || !pub) return 1;
  while (true) {
    std::unique_ptr<Message> m(sub->receive());  // blocking, no timeout
    const uint64_t arrived = nanos_since_boot();
    if (!m) return 0;  // SIGTERM
    if (m->getSize() < 8) continue;
    uint64_t sent;
    memcpy(&sent, m->getData(), 8);
    uint64_t latency = arrived - sent;
    pub->send(reinterpret_cast<char*>(&latency), sizeof(latency));
  }
}

// ---- latency ----

std::map<std::string, double> medians;  // "<backend>/<size>" -> median one-way latency (us)

struct Echo {
  Echo(bool zmq, const std::string& ping, const std::string& pong) {
    if (zmq) {
      setenv("ZMQ", "1", 1);
    } else {
      unsetenv("ZMQ");
    }
    ctx.reset(Context::create());
    pub.reset(PubSocket::create(ctx.get(), ping, false));
    sub.reset(SubSocket::create(ctx.get(), pong, "127.0.0.1", false, false));
    pid = fork();
    if (pid == 0) {
      char self[4096];
      ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
      self[n > 0 ? n : 0] = 0;
      execl(self, self, "--bus-echo", ping.c_str(), pong.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Echo() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    sub.reset();
    pub.reset();
    ctx.reset();
    unsetenv("ZMQ");
  }
  // One round: returns the one-way latency in ns, or 0 when no answer came within `timeout`.
  uint64_t ping(std::vector<char>& buf, int timeout) {
    const uint64_t now = nanos_since_boot();
    memcpy(buf.data(), &now, 8);
    pub->send(buf.data(), buf.size());
    sub->setTimeout(timeout);
    std::unique_ptr<Message> m(sub->receive());
    if (!m || m->getSize() != 8) return 0;
    uint64_t latency;
    memcpy(&latency, m->getData(), 8);
    return latency;
  }

  std::unique_ptr<Context> ctx;
  std::unique_ptr<PubSocket> pub;
  std::unique_ptr<SubSocket> sub;
  pid_t pid = -1;
};

// Both backends in one benchmark, pings alternating between them, so that whatever else the
// machine is doing weighs on both alike.
void BM_OneWayLatency(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string tag = std::to_string(getpid()) + "_" + std::to_string(size);
  // ZeroMQ endpoints are port numbers when the table is not consulted.
  const int port = 20000 + (getpid() % 10000) * 2;
  std::vector<char> buf(size, 'x');
  std::vector<double> us[2];
  {
    Echo msgq(false, "gazerd_bench_" + tag + "_ping", "gazerd_bench_" + tag + "_pong");
    Echo zmq(true, std::to_string(port), std::to_string(port + 1));
    Echo* echo[2] = {&msgq, &zmq};
    // Until each child subscribed (and, over TCP, both subscriptions have joined).
    for (Echo* e : echo) {
      int joined = 0;
      for (int i = 0; i < 2000 && joined < 20; i++) joined += e->ping(buf, 50) != 0;
      if (joined < 20) {
        state.SkipWithError("an echo peer did not answer");
        return;
      }
    }
    for (auto _ : state) {
      for (int b = 0; b < 2; b++) {
        const uint64_t ns = echo[b]->ping(buf, 1000);
        if (ns == 0) {
          state.SkipWithError("a ping was lost");
          return;
        }
        us[b].push_back(ns / 1000.0);
        // Let the child go back to sleep, as a subscriber between events does.
        usleep(200);
      }
    }
    unlink(("/dev/shm/gazerd_bench_" + tag + "_ping").c_str());
    unlink(("/dev/shm/gazerd_bench_" + tag + "_pong").c_str());
  }
  double median[2], p99[2];
  for (int b = 0; b < 2; b++) {
    std::sort(us[b].begin(), us[b].end());
    median[b] = us[b][us[b].size() / 2];
    p99[b] = us[b][us[b].size() * 99 / 100];
  }
  state.counters["msgq_median_us"] = median[0];
  state.counters["msgq_p99_us"] = p99[0];
  state.counters["zmq_median_us"] = median[1];
  state.counters["zmq_p99_us"] = p99[1];
  state.counters["ratio"] = median[0] / median[1];
  medians["msgq/" + std::to_string(size)] = median[0];
  medians["zmq/" + std::to_string(size)] = median[1];
}
BENCHMARK(BM_OneWayLatency)->Arg(100)->Arg(64 << 10)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// ---- throughput ----

std::map<size_t, double> queue_rate, memcpy_rate, memcpy_ring_rate;  // bytes per second by message size

void BM_QueueThroughput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  unsetenv("ZMQ");
  const std::string ep = "gazerd_bench_" + std::to_string(getpid()) + "_tp";
  std::unique_ptr<Context> ctx(Context::create());
  std::unique_ptr<PubSocket> pub(PubSocket::create(ctx.get(), ep, false));
  std::unique_ptr<SubSocket> sub(SubSocket::create(ctx.get(), ep, "127.0.0.1", false, false));
  std::vector<char> buf(size, 'y');
  // A batch fills at most half of the 10 MiB ring, so the reader never falls behind a wrap.
  const size_t batch = size >= (1u << 20) ? 1 : std::max<size_t>(1, (10u << 20) / 2 / (size + 16));
  int64_t messages = 0;
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    for (size_t i = 0; i < batch; i++) pub->send(buf.data(), size);
    for (size_t i = 0; i < batch; i++) {
      std::unique_ptr<Message> m(sub->receive(true));
      if (!m) {
        state.SkipWithError("a message was lost");
        break;
      }
      benchmark::DoNotOptimize(m->getData());
    }
    messages += batch;
  }
  getrusage(RUSAGE_SELF, &after);
  state.counters["faults_per_msg"] =
      messages ? static_cast<double>(after.ru_minflt - before.ru_minflt) / static_cast<double>(messages) : 0;
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<int64_t>(size));
  sub.reset();
  pub.reset();
  unlink(("/dev/shm/" + ep).c_str());
}
BENCHMARK(BM_QueueThroughput)->Arg(100)->Arg(1 << 20)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<char> src(size, 'z'), dst(size);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_Memcpy)->Arg(1 << 20)->UseRealTime();

// The same copy into successive slots of a 10 MiB area, as a publisher's copy into the
// ring lands: the destination is not already in the nearest caches.
void BM_MemcpyRing(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t slots = (10u << 20) / size;
  std::vector<char> src(size, 'z'), ring(slots * size, 0);
  size_t slot = 0;
  for (auto _ : state) {
    memcpy(ring.data() + slot * size, src.data(), size);
    slot = (slot + 1) % slots;
    benchmark::DoNotOptimize(ring.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_MemcpyRing)->Arg(1 << 20)->UseRealTime();

// Collects the throughput figures for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const double seconds = r.real_accumulated_time;
      auto bytes = r.counters.find("bytes_per_second");
      if (bytes == r.counters.end() || seconds <= 0) continue;
      const size_t size = std::stoul(r.run_name.args);
      const std::string name = r.run_name.function_name;
      auto& table = name == "BM_Memcpy" ? memcpy_rate : name == "BM_MemcpyRing" ? memcpy_ring_rate : queue_rate;
      table[size] = bytes->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--bus-echo") == 0) return run_echo(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  printf("\nsummary\n");
  for (size_t size : {size_t{100}, size_t{64 << 10}}) {
    const std::string s = std::to_string(size);
    if (medians.count("msgq/" + s) && medians.count("zmq/" + s)) {
      printf("  one-way latency %6zu B: shared memory median %.1f us, ZeroMQ median %.1f us, ratio %.3f\n", size,
             medians["msgq/" + s], medians["zmq/" + s], medians["msgq/" + s] / medians["zmq/" + s]);
    }
  }
  if (queue_rate.count(100)) {
    printf("  throughput 100 B: %.2f M messages/s\n", queue_rate[100] / 100 / 1e6);
  }
  if (queue_rate.count(1 << 20) && memcpy_rate.count(1 << 20)) {
    printf("  throughput 1 MiB: queue %.2f GB/s, memcpy %.2f GB/s, ratio %.3f\n", queue_rate[1 << 20] / 1e9,
           memcpy_rate[1 << 20] / 1e9, queue_rate[1 << 20] / memcpy_rate[1 << 20]);
  }
  if (queue_rate.count(1 << 20) && memcpy_ring_rate.count(1 << 20)) {
    printf("  throughput 1 MiB: queue %.2f GB/s, memcpy into a 10 MiB ring %.2f GB/s, ratio %.3f\n",
           queue_rate[1 << 20] / 1e9, memcpy_ring_rate[1 << 20] / 1e9, queue_rate[1 << 20] / memcpy_ring_rate[1 << 20]);
  }
  benchmark::Shutdown();
  return 0;
}
