// The bus, measured.
//
// Latency: a publisher in this process, a blocking subscriber in a child process (this
// binary re-executed as an echo peer). Each ping carries its send time on the boot clock;
// the child stamps the arrival, computes the one-way latency and returns it on a second
// endpoint. Shared memory and ZeroMQ run side by side, pings alternating between them, and
// the summary prints the ratio of their medians. A third round, alternating with them, is the
// floor under the shared-memory figure: the bare wake-up (the same thread-directed SIGUSR2 to a
// thread of another process waiting for it, no queue); with it the publisher's send time and the
// time of the signal's system call, so that what the bus adds shows beside what the kernel costs.
//
// Throughput: one publisher and one non-blocking reader on a shared-memory queue, against a
// plain memcpy of the same bytes measured in this run. Two readings: in one thread, batches
// that fit the ring sent and then read (both copies, one after the other, on one core); and in
// two threads running at once (the two copies overlap, as between two processes), where the
// publisher stays at most a few MiB ahead of the reader so that nothing is overwritten, and
// the reader checks that every message arrives, in order. The two-thread figure depends on
// where the two threads run: on cores that share a cache the reader's copy comes from it, on
// cores that do not every line crosses between them (twice, counting the publisher's
// overwrite a cycle later). faults_per_msg is the first cycle through a fresh ring (the
// kernel hands out its pages on first touch) spread over the run; received messages do not
// fault.
//
//   build/bench/messaging_bench [benchmark flags]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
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
  // `send_ns`: how long the publisher's send took.
  uint64_t ping(std::vector<char>& buf, int timeout, uint64_t* send_ns) {
    const uint64_t now = nanos_since_boot();
    memcpy(buf.data(), &now, 8);
    pub->send(buf.data(), buf.size());
    *send_ns = nanos_since_boot() - now;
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

// The wake-up alone, the floor under the shared-memory latency: the same thread-directed
// SIGUSR2 from this thread to a thread of a child process that waits for it (in sigtimedwait,
// as a bus reader does), which stamps its arrival and answers the same way; no queue, no
// checks. The child is forked without exec and makes system calls only.
struct SignalEcho {
  struct Shared {
    std::atomic<int32_t> child_tid{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> latency{0};
  };
  SignalEcho() {
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    shared = new (p) Shared;
    sigemptyset(&wakeup);
    sigaddset(&wakeup, SIGUSR2);
    const pid_t parent = getpid();
    const pid_t parent_tid = static_cast<pid_t>(syscall(SYS_gettid));
    pid = fork();
    if (pid == 0) {
      pthread_sigmask(SIG_BLOCK, &wakeup, nullptr);
      shared->child_tid = static_cast<int32_t>(syscall(SYS_gettid));
      while (getppid() == parent) {
        struct timespec ts = {0, 100000000};
        if (sigtimedwait(&wakeup, nullptr, &ts) != SIGUSR2) continue;
        shared->latency = nanos_since_boot() - shared->sent;
        syscall(SYS_tgkill, parent, parent_tid, SIGUSR2);
      }
      _exit(0);
    }
    while (pid > 0 && shared->child_tid == 0) usleep(1000);
  }
  ~SignalEcho() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (shared != nullptr) munmap(shared, sizeof(Shared));
  }
  // One round, as Echo::ping; `send_ns`: how long the signal's system call took.
  uint64_t ping(int timeout, uint64_t* send_ns) {
    if (pid <= 0) return 0;
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &wakeup, &previous);
    shared->latency = 0;
    const uint64_t now = nanos_since_boot();
    shared->sent = now;
    syscall(SYS_tgkill, pid, shared->child_tid.load(), SIGUSR2);
    *send_ns = nanos_since_boot() - now;
    struct timespec ts = {timeout / 1000, (timeout % 1000) * 1000000L};
    const bool answered = sigtimedwait(&wakeup, nullptr, &ts) == SIGUSR2;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return answered ? shared->latency.load() : 0;
  }

  Shared* shared = nullptr;
  sigset_t wakeup;
  pid_t pid = -1;
};

// Both backends in one benchmark, pings alternating between them, so that whatever else the
// machine is doing weighs on both alike.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_OneWayLatency(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string tag = std::to_string(getpid()) + "_" + std::to_string(size);
  // ZeroMQ endpoints are port numbers when the table is not consulted.
  const int port = 20000 + (getpid() % 10000) * 2;
  std::vector<char> buf(size, 'x');
  enum { MSGQ, ZMQ, SIGNAL, ROUNDS };
  std::vector<double> us[ROUNDS], send_us[ROUNDS];
  {
    Echo msgq(false, "gazerd_bench_" + tag + "_ping", "gazerd_bench_" + tag + "_pong");
    Echo zmq(true, std::to_string(port), std::to_string(port + 1));
    SignalEcho signal_echo;
    Echo* echo[2] = {&msgq, &zmq};
    uint64_t send_ns = 0;
    // Until each child subscribed (and, over TCP, both subscriptions have joined).
    for (Echo* e : echo) {
      int joined = 0;
      for (int i = 0; i < 2000 && joined < 20; i++) joined += e->ping(buf, 50, &send_ns) != 0;
      if (joined < 20) {
        state.SkipWithError("an echo peer did not answer");
        return;
      }
    }
    for (auto _ : state) {
      for (int b = 0; b < ROUNDS; b++) {
        const uint64_t ns = b == SIGNAL ? signal_echo.ping(1000, &send_ns) : echo[b]->ping(buf, 1000, &send_ns);
        if (ns == 0) {
          state.SkipWithError("a ping was lost");
          return;
        }
        us[b].push_back(ns / 1000.0);
        send_us[b].push_back(send_ns / 1000.0);
        // Let the child go back to sleep, as a subscriber between events does.
        usleep(200);
      }
    }
    unlink(("/dev/shm/gazerd_bench_" + tag + "_ping").c_str());
    unlink(("/dev/shm/gazerd_bench_" + tag + "_pong").c_str());
  }
  std::vector<double> sorted = us[MSGQ];
  std::sort(sorted.begin(), sorted.end());
  state.counters["msgq_median_us"] = median_of(us[MSGQ]);
  state.counters["msgq_p99_us"] = sorted[sorted.size() * 99 / 100];
  state.counters["zmq_median_us"] = median_of(us[ZMQ]);
  state.counters["ratio"] = median_of(us[MSGQ]) / median_of(us[ZMQ]);
  state.counters["signal_median_us"] = median_of(us[SIGNAL]);
  state.counters["msgq_send_us"] = median_of(send_us[MSGQ]);
  state.counters["signal_send_us"] = median_of(send_us[SIGNAL]);
  const std::string s = std::to_string(size);
  medians["msgq/" + s] = median_of(us[MSGQ]);
  medians["zmq/" + s] = median_of(us[ZMQ]);
  medians["signal/" + s] = median_of(us[SIGNAL]);
  medians["msgq_send/" + s] = median_of(send_us[MSGQ]);
  medians["signal_send/" + s] = median_of(send_us[SIGNAL]);
}
BENCHMARK(BM_OneWayLatency)->Arg(100)->Arg(64 << 10)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// ---- throughput ----

// Bytes per second by message size.
std::map<size_t, double> queue_rate, concurrent_rate, memcpy_rate, memcpy_ring_rate;

// Minor page faults of the whole process per message, over a run of `messages`.
struct FaultCount {
  FaultCount() { getrusage(RUSAGE_SELF, &before); }
  double per_message(int64_t messages) const {
    struct rusage after;
    getrusage(RUSAGE_SELF, &after);
    return messages ? static_cast<double>(after.ru_minflt - before.ru_minflt) / static_cast<double>(messages) : 0;
  }
  struct rusage before;
};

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
  FaultCount faults;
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
  state.counters["faults_per_msg"] = faults.per_message(messages);
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<int64_t>(size));
  sub.reset();
  pub.reset();
  unlink(("/dev/shm/" + ep).c_str());
}
BENCHMARK(BM_QueueThroughput)->Arg(100)->Arg(1 << 20)->UseRealTime();

// The publisher in this thread, a non-blocking reader spinning in another. Each message
// carries its sequence number; the reader counts what it got in order, and the publisher
// never runs more than 4 MiB ahead of that count (the ring holds 10), so a message lost or
// out of order is an error, not an effect of overrunning the reader. Each iteration ends when
// the reader has everything, so the time counts both copies of every message. A side that
// makes no progress for 2 s ends the run with an error.
void BM_QueueThroughputConcurrent(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  unsetenv("ZMQ");
  const std::string ep = "gazerd_bench_" + std::to_string(getpid()) + "_tpc";
  const int64_t window = std::max<int64_t>(1, (4 << 20) / static_cast<int64_t>(size + 16));
  const int64_t batch = std::max<int64_t>(64, 4 * window);
  const uint64_t stall_ns = 2000000000ull;
  if (size < sizeof(int64_t)) {
    state.SkipWithError("a message must hold its sequence number");
    return;
  }
  std::unique_ptr<Context> ctx(Context::create());
  std::unique_ptr<PubSocket> pub(PubSocket::create(ctx.get(), ep, false));
  if (!pub) {
    state.SkipWithError("could not open the queue");
    return;
  }

  std::atomic<int64_t> received{0};  // in order, counted by the reader
  std::atomic<bool> subscribed{false}, stop{false};
  std::atomic<const char*> error{nullptr};  // set once by the side that failed
  std::thread reader([&] {
    // The reader's slot belongs to this thread: the publisher's wake-ups are addressed to it.
    std::unique_ptr<SubSocket> sub(SubSocket::create(ctx.get(), ep, "127.0.0.1", false, false));
    if (!sub) error = "the reader could not subscribe";
    subscribed = true;
    if (!sub) return;
    subscribed = true;
    int64_t expected = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      std::unique_ptr<Message> m(sub->receive(true));
      if (!m) {
        // Nothing yet: let the publisher have this core in case the two share one.
        std::this_thread::yield();
        continue;
      }
      int64_t seq = -1;
      if (m->getSize() == size) memcpy(&seq, m->getData(), sizeof(seq));
      if (seq != expected) {
        error = "a message was lost or out of order";
        return;
      }
      received.store(++expected, std::memory_order_release);
    }
  });
  while (!subscribed) std::this_thread::yield();

  // Waits until the reader has counted at least `n` messages; false when it failed or stalled.
  auto wait_for_reader = [&](int64_t n) {
    int64_t seen = received.load(std::memory_order_acquire);
    uint64_t since = nanos_since_boot();
    while (seen < n && !error) {
      const int64_t now = received.load(std::memory_order_acquire);
      if (now != seen) {
        seen = now;
        since = nanos_since_boot();
      } else if (nanos_since_boot() - since > stall_ns) {
        error = "the reader stalled";
        return false;
      } else {
        std::this_thread::yield();
      }
    }
    return !error;
  };

  std::vector<char> buf(size, 'y');
  int64_t sent = 0;
  FaultCount faults;
  for (auto _ : state) {
    bool ok = true;
    for (int64_t i = 0; i < batch && ok; i++) {
      ok = wait_for_reader(sent + 1 - window);
      memcpy(buf.data(), &sent, sizeof(sent));
      if (ok && pub->send(buf.data(), size) != static_cast<int>(size)) {
        error = "a send failed";
        ok = false;
      }
      sent++;
    }
    if (!ok || !wait_for_reader(sent)) {
      state.SkipWithError(error.load());
      break;
    }
  }
  state.counters["faults_per_msg"] = faults.per_message(sent);
  stop = true;
  reader.join();
  state.SetItemsProcessed(received);
  state.SetBytesProcessed(received * static_cast<int64_t>(size));
  pub.reset();
  unlink(("/dev/shm/" + ep).c_str());
}
BENCHMARK(BM_QueueThroughputConcurrent)->Arg(100)->Arg(1 << 20)->UseRealTime();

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
      auto& table = name == "BM_Memcpy"                      ? memcpy_rate
                    : name == "BM_MemcpyRing"                ? memcpy_ring_rate
                    : name == "BM_QueueThroughputConcurrent" ? concurrent_rate
                                                             : queue_rate;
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
      printf(
          "    the wake-up alone (SIGUSR2 to a waiting thread of another process, no queue) %.1f us; the publisher's "
          "send %.2f us, of which the signal's system call %.2f us\n",
          medians["signal/" + s], medians["msgq_send/" + s], medians["signal_send/" + s]);
    }
  }
  if (queue_rate.count(100)) {
    printf("  throughput 100 B: %.2f M messages/s\n", queue_rate[100] / 100 / 1e6);
  }
  if (concurrent_rate.count(100)) {
    printf("  throughput 100 B, publisher and reader in two threads: %.2f M messages/s\n",
           concurrent_rate[100] / 100 / 1e6);
  }
  if (queue_rate.count(1 << 20) && memcpy_rate.count(1 << 20)) {
    printf("  throughput 1 MiB: queue %.2f GB/s, memcpy %.2f GB/s, ratio %.3f\n", queue_rate[1 << 20] / 1e9,
           memcpy_rate[1 << 20] / 1e9, queue_rate[1 << 20] / memcpy_rate[1 << 20]);
  }
  if (concurrent_rate.count(1 << 20) && memcpy_rate.count(1 << 20)) {
    printf("  throughput 1 MiB, publisher and reader in two threads: queue %.2f GB/s, memcpy %.2f GB/s, ratio %.3f\n",
           concurrent_rate[1 << 20] / 1e9, memcpy_rate[1 << 20] / 1e9, concurrent_rate[1 << 20] / memcpy_rate[1 << 20]);
  }
  if (queue_rate.count(1 << 20) && memcpy_ring_rate.count(1 << 20)) {
    printf("  throughput 1 MiB: queue %.2f GB/s, memcpy into a 10 MiB ring %.2f GB/s, ratio %.3f\n",
           queue_rate[1 << 20] / 1e9, memcpy_ring_rate[1 << 20] / 1e9, queue_rate[1 << 20] / memcpy_ring_rate[1 << 20]);
  }
  benchmark::Shutdown();
  return 0;
}
