// Vision IPC server and client in real, separate processes, over both messaging backends:
// handshake, frame order and conflation, server restarts, streams not offered, malformed
// requests, replies and packets, peer credentials, and no descriptor or mapping left behind.
//
// The server is the visionipc_peer program, driven line by line; the client is this process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "tessel/visionipc/ipc.h"
#include "tessel/visionipc/tests/pattern.h"
#include "tessel/visionipc/tests/test_util.h"
#include "tessel/visionipc/visionipc_client.h"
#include "tessel/visionipc/visionipc_server.h"

namespace {

// The ZeroMQ cases use lensd's fixed ports: in namespaces of their own (a loopback and a /tmp of
// the process's own) they meet neither each other's processes nor a system on this machine.
const ::testing::Environment* const kIsolation =
    ::testing::AddGlobalTestEnvironment(new testsupport::SerialisedOrIsolated);

using vipc_test::count_buffer_maps;
using vipc_test::count_fds;
using vipc_test::has_pattern;

constexpr VisionStreamType kDriver = VISION_STREAM_DRIVER;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}
constexpr VisionStreamType kRoad = VISION_STREAM_ROAD;

// A running visionipc_peer: the server process.
class Peer {
 public:
  Peer(const std::string& name, const std::vector<std::string>& streams, bool as_nobody = false) {
    std::vector<std::string> args;
    if (as_nobody) args.push_back("--as-nobody");
    args.push_back(name);
    args.insert(args.end(), streams.begin(), streams.end());
    child_ = testsupport::Child(VISIONIPC_PEER, args);
    EXPECT_TRUE(WaitForLine("ready", 10000)) << "server did not start";
  }
  ~Peer() { Quit(); }

  // Sends frame_id on the stream; the index of the buffer that holds it.
  size_t Send(VisionStreamType type, uint32_t frame_id) {
    Command("send " + std::to_string(static_cast<int>(type)) + " " + std::to_string(frame_id));
    std::string line = NextLineStartingWith("sent ", 10000);
    return line.empty() ? SIZE_MAX : std::stoul(line.substr(5));
  }
  void Command(const std::string& cmd) { EXPECT_TRUE(child_.write_line(cmd)); }
  // Whether the server printed exactly this line (earlier or within timeout_ms).
  bool WaitForLine(const std::string& text, int timeout_ms) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (*it == text) {
        lines_.erase(it);
        return true;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    while (ReadLine(deadline, &line)) {
      if (line == text) return true;
      lines_.push_back(line);
    }
    return false;
  }
  // Stops the server and returns its exit status (as from waitpid).
  int Quit() {
    if (!child_.started()) return status_;
    int status = 0;
    if (!child_.exited(&status)) {
      Command("quit");
      child_.close_stdin();
      status = child_.wait(-1);
    }
    status_ = status;
    child_ = testsupport::Child();
    return status;
  }
  pid_t pid() const { return child_.pid(); }
  // Stops the server and returns everything it printed that no wait has taken.
  std::string QuitAndCollect() {
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    lines_.clear();
    if (!child_.started()) return out;
    Command("quit");
    std::string rest;
    status_ = child_.finish(&rest);
    child_ = testsupport::Child();
    return out + rest;
  }

 private:
  std::string NextLineStartingWith(const std::string& prefix, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    while (ReadLine(deadline, &line)) {
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
      lines_.push_back(line);
    }
    ADD_FAILURE() << "no line starting with " << prefix;
    return "";
  }
  // The next line, false when none came before `deadline` or the server closed its output.
  bool ReadLine(std::chrono::steady_clock::time_point deadline, std::string* line) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    *line = child_.read_line(static_cast<int>(left > 0 ? left : 0));
    return *line != testsupport::Child::kTimeout && *line != testsupport::Child::kEof;
  }

  testsupport::Child child_;
  int status_ = 0;
  std::vector<std::string> lines_;
};

std::string Stream(VisionStreamType type, int count, int w, int h, bool rgb = false) {
  return std::to_string(static_cast<int>(type)) + ":" + std::to_string(count) + ":" + std::to_string(w) + ":" +
         std::to_string(h) + (rgb ? ":rgb" : "");
}

// The server name and environment of one backend. On ZeroMQ the endpoints are fixed TCP ports
// and only the name "lensd" is allowed, so those cases take a lock against each other and
// stand aside when a real lensd is serving.
class Backend {
 public:
  explicit Backend(bool zmq) : zmq_(zmq) {
    if (!zmq_) {
      unsetenv("ZMQ");
      name_ = testsupport::unique_name("vipctest");
      return;
    }
    setenv("ZMQ", "1", 1);
    name_ = "lensd";
    lock_fd_ = open("/tmp/gazerd_visionipc_zmq_test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
    int probe = ipc_connect(visionipc_socket_path(name_).c_str());
    if (probe >= 0) {
      close(probe);
      busy_ = true;
    }
  }
  ~Backend() {
    // What this case's servers left behind. On ZeroMQ only the socket: queues of that name
    // may belong to a system on this machine.
    if (!busy_) {
      if (zmq_) {
        unlink(visionipc_socket_path(name_).c_str());
      } else {
        vipc_test::remove_server_traces(name_);
      }
    }
    if (lock_fd_ >= 0) close(lock_fd_);
    unsetenv("ZMQ");
  }
  bool zmq() const { return zmq_; }
  bool busy() const { return busy_; }
  const std::string& name() const { return name_; }

 private:
  bool zmq_;
  bool busy_ = false;
  int lock_fd_ = -1;
  std::string name_;
};

class VisionIpc : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<Backend>(GetParam());
    if (backend_->busy()) GTEST_SKIP() << "a lensd is serving; ZeroMQ cases would disturb it";
    VisionBuf warm;  // opens the process's ION client before anything is counted
    warm.allocate(1);
    warm.free();
  }
  void TearDown() override { backend_.reset(); }
  const std::string& name() { return backend_->name(); }

  // Sends frames until the client receives one: a ZeroMQ subscriber misses what was published
  // before its connection completed. Returns the next unused frame id.
  uint32_t Prime(Peer& peer, VisionIpcClient& client, VisionStreamType type, uint32_t frame_id = 1000) {
    for (int i = 0; i < 100; i++, frame_id++) {
      peer.Send(type, frame_id);
      VisionIpcBufExtra extra = {};
      VisionBuf* buf = client.recv(&extra, 100);
      if (buf != nullptr) {
        // Anything still in flight is older than this.
        while (client.recv(&extra, 50) != nullptr) {
        }
        return frame_id + 1;
      }
      if (!client.is_connected()) return frame_id + 1;
    }
    ADD_FAILURE() << "no frame arrived";
    return frame_id;
  }

  std::unique_ptr<Backend> backend_;
};

TEST_P(VisionIpc, HandshakeMapsEveryBuffer) {
  for (int n : {1, 4, 127}) {
    SCOPED_TRACE(n);
    Peer peer(name(), {Stream(kDriver, n, 64, 48)});
    VisionIpcClient client(name(), kDriver, false);
    ASSERT_TRUE(client.connect(false));
    EXPECT_TRUE(client.is_connected());
    ASSERT_EQ(client.num_buffers, n);
    for (int i = 0; i < n; i++) {
      const VisionBuf& b = client.buffers[i];
      EXPECT_EQ(b.idx, static_cast<size_t>(i));
      EXPECT_EQ(b.type, kDriver);
      EXPECT_EQ(b.width, 64u);
      EXPECT_EQ(b.height, 48u);
      EXPECT_EQ(b.len, 64u * 48 * 3 / 2);
      EXPECT_NE(b.server_id, 0u);
      EXPECT_EQ(b.server_id, client.buffers[0].server_id);
      EXPECT_EQ(b.y, static_cast<uint8_t*>(b.addr));
      EXPECT_EQ(b.u - b.y, 64 * 48);
      EXPECT_EQ(b.buf_cl, nullptr);
    }
    EXPECT_EQ(count_buffer_maps(), n + 0);
  }
}

TEST_P(VisionIpc, RgbStreamReportsRequestedWidthWithAlignedStride) {
  Peer peer(name(), {Stream(VISION_STREAM_RGB_BACK, 2, 1000, 500, true)});
  VisionIpcClient client(name(), VISION_STREAM_RGB_BACK, false);
  ASSERT_TRUE(client.connect(false));
  ASSERT_EQ(client.num_buffers, 2);
  const VisionBuf& b = client.buffers[0];
  EXPECT_TRUE(b.rgb);
  EXPECT_EQ(b.width, 1000u);
  EXPECT_EQ(b.height, 500u);
  int aw, ah;
  visionbuf_compute_aligned_width_and_height(1000, 500, &aw, &ah);
  EXPECT_EQ(b.stride, static_cast<size_t>(aw) * 3);
  EXPECT_EQ(b.len, b.stride * ah);
}

TEST_P(VisionIpc, FramesArriveInOrderInTheSharedBuffers) {
  Peer peer(name(), {Stream(kDriver, 4, 1928, 1208)});
  VisionIpcClient client(name(), kDriver, false);
  ASSERT_TRUE(client.connect(false));
  uint32_t id = Prime(peer, client, kDriver);

  // One at a time: each frame is in the buffer its packet names, the server's very pixels.
  for (uint32_t k = 0; k < 10; k++, id++) {
    size_t idx = peer.Send(kDriver, id);
    VisionIpcBufExtra extra = {};
    VisionBuf* buf = client.recv(&extra, 2000);
    ASSERT_NE(buf, nullptr) << id;
    EXPECT_EQ(buf, &client.buffers[idx]);
    EXPECT_EQ(extra.frame_id, id);
    EXPECT_EQ(extra.timestamp_sof, id * 1000ULL);
    EXPECT_EQ(extra.timestamp_eof, id * 1000ULL + 500);
    EXPECT_TRUE(has_pattern(buf, id)) << id;
  }
  // A burst shorter than the ring: every frame, in order, still intact.
  uint32_t first = id;
  for (int k = 0; k < 3; k++) peer.Send(kDriver, id++);
  for (uint32_t want = first; want < id; want++) {
    VisionIpcBufExtra extra = {};
    VisionBuf* buf = client.recv(&extra, 2000);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(extra.frame_id, want);
    EXPECT_TRUE(has_pattern(buf, want));
  }
  // No extra wanted: the buffer all the same.
  peer.Send(kDriver, id);
  EXPECT_NE(client.recv(nullptr, 2000), nullptr);
  EXPECT_EQ(client.recv(nullptr, 0), nullptr);
}

TEST_P(VisionIpc, ConflatingClientGetsOnlyTheNewest) {
  Peer peer(name(), {Stream(kDriver, 4, 64, 48)});
  VisionIpcClient client(name(), kDriver, true);
  ASSERT_TRUE(client.connect(false));
  uint32_t id = Prime(peer, client, kDriver);
  // Three frames, then a pause for them to arrive: the first receive of a conflating client gives
  // the newest. On a loaded machine delivery can outlast the pause; then an older frame comes first
  // and newer ones follow, never an older after a newer. A client that does not conflate always
  // gets the oldest first, so one round with the newest first shows the conflation.
  bool newest_first = false;
  VisionIpcBufExtra extra = {};
  for (int round = 0; round < 5 && !newest_first; round++, id += 3) {
    for (int k = 0; k < 3; k++) peer.Send(kDriver, id + k);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    VisionBuf* buf = client.recv(&extra, 5000);
    ASSERT_NE(buf, nullptr);
    newest_first = extra.frame_id == id + 2;
    while (extra.frame_id != id + 2) {
      const uint32_t previous = extra.frame_id;
      buf = client.recv(&extra, 5000);
      ASSERT_NE(buf, nullptr);
      ASSERT_GT(extra.frame_id, previous);
    }
    EXPECT_TRUE(has_pattern(buf, id + 2));
  }
  EXPECT_TRUE(newest_first);
  EXPECT_EQ(client.recv(&extra, 0), nullptr);
}

TEST_P(VisionIpc, RestartedServerIsDetectedAndReconnected) {
  int fds_before = count_fds();
  std::string list_before = vipc_test::list_fds();
  {
    VisionIpcClient client(name(), kDriver, false);
    auto first = std::make_unique<Peer>(name(), std::vector<std::string>{Stream(kDriver, 3, 64, 48)});
    ASSERT_TRUE(client.connect(false));
    uint64_t old_id = client.buffers[0].server_id;
    uint32_t id = Prime(*first, client, kDriver);
    EXPECT_EQ(first->Quit(), 0);
    first.reset();

    // The new instance offers more buffers than were mapped: its packets must not index past them.
    Peer second(name(), {Stream(kDriver, 5, 64, 48)});
    bool noticed = false;
    for (int i = 0; i < 100 && !noticed; i++) {
      second.Send(kDriver, id++);
      VisionBuf* buf = client.recv(nullptr, 100);
      if (buf == nullptr && !client.is_connected()) noticed = true;
      ASSERT_EQ(buf, nullptr) << "frame of a new server handed out from the old buffers";
    }
    ASSERT_TRUE(noticed);
    EXPECT_EQ(client.recv(nullptr, 0), nullptr);

    ASSERT_TRUE(client.connect(false));
    EXPECT_EQ(client.num_buffers, 5);
    EXPECT_NE(client.buffers[0].server_id, old_id);
    EXPECT_EQ(count_buffer_maps(), 5);  // the old server's buffers are gone
    id = Prime(second, client, kDriver, id);
    size_t idx = second.Send(kDriver, id);
    VisionIpcBufExtra extra = {};
    VisionBuf* buf = client.recv(&extra, 2000);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf, &client.buffers[idx]);
    EXPECT_EQ(extra.frame_id, id);
    EXPECT_TRUE(has_pattern(buf, id));
  }
  EXPECT_EQ(count_buffer_maps(), 0);
  EXPECT_EQ(count_fds(), fds_before) << list_before << "\n" << vipc_test::list_fds();
}

TEST_P(VisionIpc, StreamNotOfferedIsRefused) {
  int fds = count_fds();
  {
    Peer peer(name(), {Stream(kDriver, 2, 64, 48)});
    VisionIpcClient client(name(), kRoad, false);
    EXPECT_FALSE(client.connect(false));
    EXPECT_FALSE(client.is_connected());
    EXPECT_EQ(client.num_buffers, 0);
    EXPECT_TRUE(peer.WaitForLine("got request for invalid buffer type: 3", 5000));
  }
  {
    // A stream created with no buffers has a publisher but is not offered.
    Peer peer(name(), {Stream(kDriver, 0, 64, 48)});
    VisionIpcClient client(name(), kDriver, false);
    EXPECT_FALSE(client.connect(false));
    EXPECT_TRUE(peer.WaitForLine("got request for invalid buffer type: 4", 5000));
  }
  EXPECT_EQ(count_fds(), fds);
}

TEST_P(VisionIpc, NonBlockingConnectWithoutServerFailsQuietly) {
  VisionIpcClient client(name(), kDriver, false);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(client.connect(false));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(client.is_connected());
}

TEST_P(VisionIpc, BlockingConnectWaitsForTheServer) {
  VisionIpcClient client(name(), kDriver, false);
  std::unique_ptr<Peer> peer;
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer = std::make_unique<Peer>(name(), std::vector<std::string>{Stream(kDriver, 2, 64, 48)});
  });
  testing::internal::CaptureStdout();
  EXPECT_TRUE(client.connect(true));
  std::string out = testing::internal::GetCapturedStdout();
  starter.join();
  EXPECT_NE(out.find("VisionIpcClient connecting\n"), std::string::npos);
  EXPECT_EQ(client.num_buffers, 2);
}

INSTANTIATE_TEST_SUITE_P(Backends, VisionIpc, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "zmq" : "msgq"; });

// ---- the server facing clients that misbehave (shared-memory backend)

class VisionIpcServerInput : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZMQ");
    name_ = testsupport::unique_name("vipctest");
    path_ = visionipc_socket_path(name_);
  }
  void TearDown() override { vipc_test::remove_server_traces(name_); }
  // One raw exchange: connect, send `request`, and the size of what comes back (0: closed
  // without a reply), or -2 when the connection failed.
  int Exchange(const void* request, size_t size, int* fds_received = nullptr) {
    int s = ipc_connect(path_.c_str());
    if (s < 0) return -2;
    if (size > 0 && send(s, request, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
      close(s);
      return -3;
    }
    std::vector<VisionBuf> bufs(VISIONIPC_MAX_FDS);
    int fds[VISIONIPC_MAX_FDS];
    int n = 0;
    int r = ipc_sendrecv_with_fds(false, s, bufs.data(), sizeof(VisionBuf) * bufs.size(), fds, VISIONIPC_MAX_FDS, &n);
    for (int i = 0; i < n && r > 0; i++) close(fds[i]);
    if (fds_received) *fds_received = n;
    close(s);
    return r;
  }
  std::string name_, path_;
};

TEST_F(VisionIpcServerInput, MalformedRequestsAreDroppedAndServingGoesOn) {
  Peer peer(name_, {Stream(kDriver, 127, 16, 16)});
  int32_t good = kDriver;
  int n = 0;
  // The reply of 127 buffers: 127 records of 136 bytes and 127 descriptors in one message.
  EXPECT_EQ(Exchange(&good, 4, &n), 17272);
  EXPECT_EQ(n, 127);

  const char two[2] = {4, 0};
  const char eight[8] = {4, 0, 0, 0, 4, 0, 0, 0};
  int32_t invalid = 1000;
  int32_t negative = -1;
  EXPECT_EQ(Exchange(two, sizeof(two)), 0);
  EXPECT_EQ(Exchange(eight, sizeof(eight)), 0);
  EXPECT_EQ(Exchange(nullptr, 0), 0) << "a client that closes at once";
  EXPECT_EQ(Exchange(&invalid, 4), 0);
  EXPECT_TRUE(peer.WaitForLine("got request for invalid buffer type: 1000", 5000));
  EXPECT_EQ(Exchange(&negative, 4), 0);
  EXPECT_TRUE(peer.WaitForLine("got request for invalid buffer type: -1", 5000));

  // Clients that connect and say nothing hold only their own connections: another client is
  // answered while they are all still connected, none of them closed yet.
  std::vector<int> silent;
  for (int i = 0; i < 4; i++) {
    silent.push_back(ipc_connect(path_.c_str()));
    ASSERT_GE(silent.back(), 0);
  }
  EXPECT_EQ(Exchange(&good, 4, &n), 17272);
  for (int fd : silent) {
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a silent client was closed before the other one was answered";
  }
  // They are closed once their time is up, and serving goes on.
  for (int fd : silent) {
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
    close(fd);
  }

  // A client that vanishes before its reply (a broken pipe in the server).
  for (int i = 0; i < 20; i++) {
    int s = ipc_connect(path_.c_str());
    ASSERT_GE(s, 0);
    ASSERT_EQ(send(s, &good, 4, 0), 4);
    close(s);
  }
  EXPECT_EQ(Exchange(&good, 4, &n), 17272);
  EXPECT_EQ(peer.Send(kDriver, 1), 0u);
  EXPECT_EQ(peer.Quit(), 0);
}

TEST_F(VisionIpcServerInput, PeersOfOtherUsersAreRefusedBothWays) {
  const std::string why = testsupport::why_no_other_user();
  if (!why.empty()) GTEST_SKIP() << why;
  using testsupport::kOtherGroup;
  using testsupport::kOtherUser;
  int32_t good = kDriver;
  {
    // A server of another user: this client refuses its buffers.
    // Refused on every attempt, reported on the first.
    Peer peer(name_, {Stream(kDriver, 2, 16, 16)}, /*as_nobody=*/true);
    VisionIpcClient client(name_, kDriver, false);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; i++) EXPECT_FALSE(client.connect(false));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(client.num_buffers, 0);
    EXPECT_EQ(count_of(printed, "refused vision IPC server at " + path_ + ": uid 65534 is neither this user nor root"),
              1u)
        << printed;
    EXPECT_EQ(peer.Quit(), 0);
  }
  {
    // A client of another user: the server answers nothing and keeps serving.
    Peer peer(name_, {Stream(kDriver, 2, 16, 16)});
    ASSERT_EQ(chmod(path_.c_str(), 0777), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setresgid(kOtherGroup, kOtherGroup, kOtherGroup) != 0 || setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
        _exit(2);
      }
      // Connected, then refused: the connection is closed (or reset, at times before the
      // request is out) with no reply. Five times over.
      for (int i = 0; i < 5; i++) {
        int n = 0;
        int r = Exchange(&good, 4, &n);
        if (r != 0 && r != -1 && r != -3) _exit(10 + r);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    int n = 0;
    EXPECT_EQ(Exchange(&good, 4, &n), 272);
    // The refused user is reported once, not on each of its attempts.
    const std::string printed = peer.QuitAndCollect();
    EXPECT_EQ(count_of(printed, "uid 65534 is neither this user nor root"), 1u) << printed;
  }
}

TEST(VisionIpcServerDeathTest, ProgrammingErrorsAbort) {
  // Forked children share this name (no listener thread runs), so the traces are removed here.
  GTEST_FLAG_SET(death_test_style, "fast");
  unsetenv("ZMQ");
  std::string name = testsupport::unique_name("vipctest");
  vipc_test::ServerTraces traces(name);
  VisionIpcServer server(name);
  EXPECT_DEATH(server.create_buffers(kDriver, 128, false, 16, 16), "Assertion `num_buffers < VISIONIPC_MAX_FDS'");
  EXPECT_DEATH(server.get_buffer(kRoad), "Assertion `buffers.count\\(type\\)'");
  server.create_buffers(kDriver, 1, false, 16, 16);
  VisionBuf stranger;
  stranger.allocate(16);
  stranger.type = kDriver;
  stranger.idx = 5;
  VisionIpcBufExtra extra = {};
  EXPECT_DEATH(server.send(&stranger, &extra, false), "Assertion `buf->idx < buffers\\[buf->type\\].size\\(\\)'");
  stranger.free();
}

TEST(VisionIpcServer, EndpointNamesAndRing) {
  unsetenv("ZMQ");
  EXPECT_EQ(get_endpoint_name("lensd", VISION_STREAM_ROAD), "visionipc_lensd_3");
  EXPECT_EQ(get_endpoint_name("lensd", kDriver), "visionipc_lensd_4");
  EXPECT_EQ(visionipc_socket_path("lensd"), "/tmp/visionipc_lensd");
  setenv("ZMQ", "", 1);
  EXPECT_EQ(get_endpoint_name("lensd", VISION_STREAM_ROAD), "9003");
  EXPECT_EQ(get_endpoint_name("lensd", kDriver), "9004");
  unsetenv("ZMQ");

  std::string name = testsupport::unique_name("vipctest");
  vipc_test::ServerTraces traces(name);
  VisionIpcServer server(name);  // never started: destroyed all the same
  server.create_buffers(kDriver, 4, false, 16, 16);
  for (int i = 0; i < 6; i++) server.get_buffer(kDriver);
  EXPECT_EQ(server.get_buffer(kDriver)->idx, 2u);
  EXPECT_EQ(server.get_buffer(kDriver)->idx, 3u);
  EXPECT_EQ(server.get_buffer(kDriver)->idx, 0u);
}

TEST(VisionIpcServer, RestartsDrawNewIdentities) {
  unsetenv("ZMQ");
  std::string name = testsupport::unique_name("vipctest");
  vipc_test::ServerTraces traces(name);
  uint64_t ids[2];
  for (uint64_t& id : ids) {
    Peer peer(name, {Stream(kDriver, 1, 16, 16)});
    VisionIpcClient client(name, kDriver, false);
    ASSERT_TRUE(client.connect(false));
    id = client.buffers[0].server_id;
  }
  EXPECT_NE(ids[0], ids[1]);
}

// ---- the client facing servers and publishers that misbehave

// A fake server: answers one connection at the client's socket path with a crafted reply.
class FakeServer {
 public:
  explicit FakeServer(const std::string& name) : path_(visionipc_socket_path(name)) {
    listener_ = ipc_bind(path_.c_str());
  }
  ~FakeServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
    unlink(path_.c_str());
  }
  // Serves one connection: reads the request, sends `data` with `fds` (raw), closes.
  void ServeOnce(std::vector<char> data, std::vector<int> fds) {
    thread_ = std::thread([this, data, fds] {
      int s = accept(listener_, nullptr, nullptr);
      if (s < 0) return;
      int32_t type;
      if (recv(s, &type, sizeof(type), 0) == 4 && !(data.empty() && fds.empty())) {
        struct iovec iov = {const_cast<char*>(data.data()), data.size()};
        std::vector<char> ctrl(CMSG_SPACE(sizeof(int) * fds.size()));
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (!fds.empty()) {
          msg.msg_control = ctrl.data();
          msg.msg_controllen = ctrl.size();
          struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
          c->cmsg_level = SOL_SOCKET;
          c->cmsg_type = SCM_RIGHTS;
          c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
          memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        sendmsg(s, &msg, MSG_NOSIGNAL);
      }
      close(s);
    });
  }
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::string path_;
  int listener_;
  std::thread thread_;
};

std::vector<char> Records(const std::vector<VisionBuf>& bufs) {
  std::vector<char> out(sizeof(VisionBuf) * bufs.size());
  if (!bufs.empty()) memcpy(out.data(), bufs.data(), out.size());
  return out;
}

std::vector<char> RawByte(std::vector<char> data, size_t offset, char value) {
  data[offset] = value;
  return data;
}

class VisionIpcClientInput : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZMQ");
    name_ = testsupport::unique_name("vipctest");
    for (VisionBuf& b : real_) {
      b.allocate(64 * 48 * 3 / 2);
      b.init_yuv(64, 48);
    }
    for (int i = 0; i < 3; i++) {
      real_[i].idx = i;
      real_[i].type = kDriver;
      real_[i].server_id = 77;
    }
  }
  void TearDown() override {
    for (VisionBuf& b : real_) b.free();
    vipc_test::remove_server_traces(name_);
  }
  // Whether a client connects to a fake server that replies with `data` and `fds`, and that it
  // leaves nothing open once destroyed.
  bool ConnectTo(std::vector<char> data, std::vector<int> fds) {
    int fds_before = count_fds();
    int maps_before = count_buffer_maps();
    bool ok;
    {
      FakeServer fake(name_);
      VisionIpcClient client(name_, kDriver, false);
      fake.ServeOnce(std::move(data), std::move(fds));
      ok = client.connect(false);
      fake.Wait();
      if (ok) {
        EXPECT_EQ(count_buffer_maps(), maps_before + client.num_buffers);
      }
    }
    EXPECT_EQ(count_fds(), fds_before);
    EXPECT_EQ(count_buffer_maps(), maps_before);
    return ok;
  }
  std::string name_;
  VisionBuf real_[3];
};

TEST_F(VisionIpcClientInput, WellFormedReplyConnects) {
  EXPECT_TRUE(ConnectTo(Records({real_[0], real_[1]}), {real_[0].fd, real_[1].fd}));
}

TEST_F(VisionIpcClientInput, ProcessLocalFieldsOfTheServerAreIgnored) {
  VisionBuf b = real_[0];
  b.buf_cl = reinterpret_cast<cl_mem>(0x1234);  // would be released at free
  b.copy_q = reinterpret_cast<cl_command_queue>(0x5678);
  b.handle = 999;
  EXPECT_TRUE(ConnectTo(Records({b}), {real_[0].fd}));
}

TEST_F(VisionIpcClientInput, MalformedRepliesFailTheAttemptWithoutLeaks) {
  int plain = memfd_create("plain", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(plain, 1 << 20), 0);
  auto with = [&](int i, auto change) {
    VisionBuf b = real_[i];
    change(b);
    return b;
  };
  std::vector<VisionBuf> good = {real_[0], real_[1], real_[2]};
  std::vector<int> good_fds = {real_[0].fd, real_[1].fd, real_[2].fd};
  std::vector<int> too_many(VISIONIPC_MAX_FDS + 1, real_[0].fd);

  struct Case {
    const char* what;
    std::vector<char> data;
    std::vector<int> fds;
  };
  const std::vector<Case> cases = {
      {"no reply", {}, {}},
      {"short reply", std::vector<char>(100, 0), {real_[0].fd}},
      {"records without descriptors", Records({real_[0]}), {}},
      {"fewer records than descriptors", Records({real_[0]}), {real_[0].fd, real_[1].fd}},
      {"a partial record", std::vector<char>(sizeof(VisionBuf) + 8, 0), {real_[0].fd}},
      {"more descriptors than a reply holds", Records(good), too_many},
      {"record out of order", Records({real_[1], real_[0]}), {real_[1].fd, real_[0].fd}},
      {"record of another stream", Records({with(0, [](VisionBuf& b) { b.type = kRoad; })}), {real_[0].fd}},
      {"mapped length not len + 8", Records({with(0, [](VisionBuf& b) { b.mmap_len = b.len; })}), {real_[0].fd}},
      {"picture larger than the buffer", Records({with(0, [](VisionBuf& b) { b.width = 1928; })}), {real_[0].fd}},
      {"overflowing geometry",
       Records({with(0, [](VisionBuf& b) { b.width = b.height = SIZE_MAX / 2; })}),
       {real_[0].fd}},
      {"rgb stride under the row",
       Records({with(0,
                     [](VisionBuf& b) {
                       b.rgb = true;
                       b.width = 64;
                       b.height = 2;
                       b.stride = 100;
                     })}),
       {real_[0].fd}},
      {"buffer smaller than claimed",
       Records({with(0,
                     [](VisionBuf& b) {
                       b.len = 1 << 20;
                       b.mmap_len = b.len + 8;
                       b.width = b.height = 0;
                     })}),
       {real_[0].fd}},
      {"not an ION buffer", Records({real_[0]}), {plain}},
      {"rgb flag neither 0 nor 1", RawByte(Records({real_[0]}), offsetof(VisionBuf, rgb), 2), {real_[0].fd}},
      {"third record bad", Records({good[0], good[1], with(2, [](VisionBuf& b) { b.idx = 7; })}), good_fds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ConnectTo(c.data, c.fds));
  }
  close(plain);
}

TEST(VisionIpcClientPackets, ForeignAndOutOfRangePacketsYieldNothing) {
  unsetenv("ZMQ");
  std::string name = testsupport::unique_name("vipctest");
  vipc_test::ServerTraces traces(name);
  Peer peer(name, {Stream(kDriver, 2, 16, 16)});
  VisionIpcClient client(name, kDriver, false);
  ASSERT_TRUE(client.connect(false));
  peer.Send(kDriver, 1);
  ASSERT_NE(client.recv(nullptr, 2000), nullptr);

  // Anyone can publish on the endpoint; this publisher takes the queue over from the server.
  std::unique_ptr<Context> ctx(Context::create());
  std::unique_ptr<PubSocket> pub(PubSocket::create(ctx.get(), get_endpoint_name(name, kDriver), false));
  ASSERT_NE(pub, nullptr);
  char junk[41] = {};
  VisionIpcPacket packet = {};
  packet.server_id = client.buffers[0].server_id;

  for (size_t size : {size_t{0}, size_t{1}, size_t{39}, size_t{41}}) {
    pub->send(junk, size);
    EXPECT_EQ(client.recv(nullptr, 1000), nullptr) << size;
    EXPECT_TRUE(client.is_connected()) << size;
  }
  packet.idx = 1;
  pub->send(reinterpret_cast<char*>(&packet), sizeof(packet));
  EXPECT_EQ(client.recv(nullptr, 1000), &client.buffers[1]) << "the control: a packet as the server sends it";
  packet.idx = 2;
  pub->send(reinterpret_cast<char*>(&packet), sizeof(packet));
  EXPECT_EQ(client.recv(nullptr, 1000), nullptr);
  EXPECT_FALSE(client.is_connected());
  ASSERT_TRUE(client.connect(false));
  packet.idx = UINT64_MAX;
  pub->send(reinterpret_cast<char*>(&packet), sizeof(packet));
  EXPECT_EQ(client.recv(nullptr, 1000), nullptr);
  EXPECT_FALSE(client.is_connected());
}

TEST(VisionIpcZeroCopy, ClientMapsTheServersMemory) {
  unsetenv("ZMQ");
  std::string name = testsupport::unique_name("vipctest");
  vipc_test::ServerTraces traces(name);
  VisionIpcServer server(name);
  server.create_buffers(kDriver, 2, false, 1928, 1208);
  server.start_listener();
  VisionIpcClient client(name, kDriver, false);
  for (int i = 0; i < 200 && !client.connect(false); i++) usleep(10 * 1000);
  ASSERT_TRUE(client.is_connected());
  VisionBuf* sbuf = server.get_buffer(kDriver);
  VisionBuf& cbuf = client.buffers[sbuf->idx];
  struct stat s_st, c_st;
  ASSERT_EQ(fstat(sbuf->fd, &s_st), 0);
  ASSERT_EQ(fstat(cbuf.fd, &c_st), 0);
  EXPECT_EQ(s_st.st_ino, c_st.st_ino);  // the same memory object
  EXPECT_NE(sbuf->addr, cbuf.addr);     // mapped twice
  sbuf->y[12345] = 0x42;
  EXPECT_EQ(cbuf.y[12345], 0x42);  // no copy anywhere
}

}  // namespace
