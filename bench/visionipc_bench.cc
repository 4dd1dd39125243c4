// Frame hand-off over the vision IPC, 1928 x 1208 I420 frames, between a server process and
// a client process (this one): from just before VisionIpcServer::send in the server to
// VisionIpcClient::recv returning here, on the boot clock both processes share.
//
// Baseline in the same run, same processes: handing the same frame over by copying its bytes
// through a Unix stream socket (what the shared buffers avoid). Reported: median and 99th
// percentile of both, and the ratio copy / vision IPC. The pixels are not copied: the client
// checks, for every frame, that the bytes the server wrote just before sending are in the
// client's buffer, which is the same memory object as the server's (same inode).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/timing.h"
#include "tessel/visionipc/ipc.h"
#include "tessel/visionipc/visionipc_client.h"
#include "tessel/visionipc/visionipc_server.h"

namespace {

constexpr int kWidth = 1928, kHeight = 1208;
constexpr VisionStreamType kStream = VISION_STREAM_DRIVER;

bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t r = write(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The server process: one command byte a frame on `cmd`. 'v' sends the next frame over the
// vision IPC, 'c' writes it (timestamp, then every byte) to `data`, 'i' reports the inode of
// buffer 0, 'q' ends.
[[noreturn]] void run_server(const std::string& name, int cmd, int data) {
  VisionIpcServer server(name);
  server.create_buffers(kStream, 4, false, kWidth, kHeight);
  server.start_listener();
  uint32_t frame_id = 0;
  char c;
  while (read_all(cmd, &c, 1) && c != 'q') {
    VisionBuf* buf = server.get_buffer(kStream);
    if (c == 'i') {
      struct stat st;
      fstat(buf->fd, &st);
      uint64_t reply[2] = {static_cast<uint64_t>(st.st_ino), buf->idx};
      write_all(data, reply, sizeof(reply));
      continue;
    }
    frame_id++;
    memcpy(buf->y, &frame_id, sizeof(frame_id));  // the client looks for this in its mapping
    VisionIpcBufExtra extra = {frame_id, 0, 0};
    if (c == 'v') {
      extra.timestamp_sof = nanos_since_boot();
      server.send(buf, &extra);
    } else {
      uint64_t t = nanos_since_boot();
      write_all(data, &t, sizeof(t));
      write_all(data, buf->addr, buf->len);
    }
  }
  _exit(0);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void BM_FrameHandoff(benchmark::State& state) {
  const bool zmq = state.range(0) == 1;
  std::string name = zmq ? "lensd" : "vipcbench_" + std::to_string(getpid());
  if (zmq) {
    int probe = ipc_connect(visionipc_socket_path("lensd").c_str());
    if (probe >= 0) {
      close(probe);
      state.SkipWithError("a lensd is serving; not disturbing it");
      return;
    }
    setenv("ZMQ", "1", 1);
  } else {
    unsetenv("ZMQ");
  }

  int cmd[2], data[2];
  if (pipe(cmd) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, data) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(cmd[1]);
    close(data[0]);
    run_server(name, cmd[0], data[1]);
  }
  close(cmd[0]);
  close(data[1]);

  std::vector<double> vipc_us, copy_us;
  bool same_memory = false;
  int64_t pixels_seen = 0, pixels_missed = 0;
  {
    VisionIpcClient client(name, kStream, false);
    for (int i = 0; i < 500 && !client.connect(false); i++) usleep(10 * 1000);
    if (!client.is_connected()) {
      state.SkipWithError("no server");
    } else {
      // A ZeroMQ subscriber misses what was sent before its connection completed.
      for (int i = 0; i < 200; i++) {
        write_all(cmd[1], "v", 1);
        if (client.recv(nullptr, 50) != nullptr) break;
      }
      while (client.recv(nullptr, 50) != nullptr) {
      }
      write_all(cmd[1], "i", 1);
      uint64_t server_ino[2] = {0, 0};
      read_all(data[0], server_ino, sizeof(server_ino));
      struct stat st;
      fstat(client.buffers[server_ino[1] % VISIONIPC_MAX_FDS].fd, &st);
      same_memory = st.st_ino == server_ino[0];

      std::vector<uint8_t> copy(sizeof(uint64_t) + client.buffers[0].len);
      for (auto _ : state) {
        write_all(cmd[1], "v", 1);
        VisionIpcBufExtra extra = {};
        VisionBuf* buf = client.recv(&extra, 1000);
        uint64_t now = nanos_since_boot();
        if (buf == nullptr) {
          state.SkipWithError("frame lost");
          break;
        }
        uint32_t seen;
        memcpy(&seen, buf->y, sizeof(seen));
        (seen == extra.frame_id ? pixels_seen : pixels_missed)++;
        double us = (now - extra.timestamp_sof) / 1e3;
        vipc_us.push_back(us);
        state.SetIterationTime(us / 1e6);

        state.PauseTiming();
        write_all(cmd[1], "c", 1);
        read_all(data[0], copy.data(), copy.size());
        uint64_t t0;
        memcpy(&t0, copy.data(), sizeof(t0));
        copy_us.push_back((nanos_since_boot() - t0) / 1e3);
        state.ResumeTiming();
      }
    }
  }
  write_all(cmd[1], "q", 1);
  close(cmd[1]);
  close(data[0]);
  waitpid(pid, nullptr, 0);
  unsetenv("ZMQ");
  // The server's socket file and, on shared memory, the stream's queue stay behind.
  unlink(visionipc_socket_path(name).c_str());
  if (!zmq) unlink(("/dev/shm/" + get_endpoint_name(name, kStream)).c_str());

  double median = percentile(vipc_us, 0.5);
  double copy_median = percentile(copy_us, 0.5);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = percentile(vipc_us, 0.99);
  state.counters["copy_median_us"] = copy_median;
  state.counters["copy_over_vipc"] = median > 0 ? copy_median / median : 0;
  // The client's buffer is the server's memory object, and held what the server wrote.
  state.counters["same_memory"] = same_memory ? 1 : 0;
  state.counters["frames_seen_in_place"] = static_cast<double>(pixels_seen);
  state.counters["frames_not_seen"] = static_cast<double>(pixels_missed);
  state.SetLabel(zmq ? "zmq" : "msgq");
}

BENCHMARK(BM_FrameHandoff)->Arg(0)->Arg(1)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
