// The shared-memory backend through the messaging interfaces, the factories and the C entry
// points.

#include "tessel/messaging/impl_msgq.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "tessel/messaging/impl_zmq.h"
#include "tessel/messaging/messaging.h"
#include "tessel/messaging/tests/bus_sockets.h"

namespace {

const ::testing::Environment* const kIsolation =
    ::testing::AddGlobalTestEnvironment(new testsupport::SerialisedOrIsolated);

using testsupport::Child;

off_t file_size(const std::string& endpoint) {
  struct stat st;
  return stat(("/dev/shm/" + endpoint).c_str(), &st) == 0 ? st.st_size : -1;
}

class Msgq : public bustest::BusSockets {
 protected:
  Msgq() : BusSockets(/*zmq=*/false, /*check=*/false) {}
  void TearDown() override {
    BusSockets::TearDown();
    for (const std::string& ep : endpoints_) unlink(("/dev/shm/" + ep).c_str());
  }

  std::string Endpoint(const std::string& tag = "ep") {
    endpoints_.push_back(testsupport::unique_name("gazerd_test_" + tag));
    return endpoints_.back();
  }
  std::vector<std::string> endpoints_;
};

TEST_F(Msgq, BackendFollowsTheEnvironmentAtEachCall) {
  EXPECT_FALSE(messaging_use_zmq());
  EXPECT_NE(nullptr, dynamic_cast<MSGQContext*>(ctx_.get()));
  EXPECT_EQ(nullptr, ctx_->getRawContext());
  std::unique_ptr<SubSocket> s(SubSocket::create());
  EXPECT_NE(nullptr, dynamic_cast<MSGQSubSocket*>(s.get()));
  std::unique_ptr<Poller> p(Poller::create());
  EXPECT_NE(nullptr, dynamic_cast<MSGQPoller*>(p.get()));

  setenv("ZMQ", "", 1);  // present, even empty, selects ZeroMQ
  EXPECT_TRUE(messaging_use_zmq());
  std::unique_ptr<Context> z(Context::create());
  EXPECT_NE(nullptr, dynamic_cast<ZMQContext*>(z.get()));
  EXPECT_NE(nullptr, z->getRawContext());
  std::unique_ptr<PubSocket> zp(PubSocket::create());
  EXPECT_NE(nullptr, dynamic_cast<ZMQPubSocket*>(zp.get()));
  unsetenv("ZMQ");
}

TEST_F(Msgq, MessagesOwnTheirBytes) {
  MSGQMessage m;
  m.init("abcdef", 6);
  EXPECT_EQ(6u, m.getSize());
  EXPECT_EQ(0, memcmp(m.getData(), "abcdef", 6));
  m.close();
  EXPECT_EQ(0u, m.getSize());
  m.init(100);
  EXPECT_EQ(100u, m.getSize());
  char* adopted = new char[3]{'x', 'y', 'z'};
  EXPECT_EQ(&m, m.takeOwnership(adopted, 3));
  EXPECT_EQ(adopted, m.getData());

  // Empty messages of both backends give their (empty) arrays back: the sanitizer run's leak
  // check holds them to it.
  m.init(0);
  m.init("", 0);
  m.close();
  ZMQMessage z;
  z.init(0);
  z.init("", 0);
}

TEST_F(Msgq, QueueSizesFollowTheEndpoint) {
  struct {
    const char* endpoint;
    off_t file;
  } cases[] = {{"driverCameraState", 104857600 + 264},
               {"roadCameraState", 104857600 + 264},
               {"wideRoadCameraState", 104857600 + 264},
               {"driverState", 10485760 + 264},
               {"DriverCameraState", 10485760 + 264}};
  for (const auto& c : cases) {
    endpoints_.push_back(c.endpoint);
    std::unique_ptr<SubSocket> s(SubSocket::create(ctx_.get(), c.endpoint, "127.0.0.1", false, false));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(c.file, file_size(c.endpoint)) << c.endpoint;
  }
}

TEST_F(Msgq, SubscriberAcceptsOnlyTheLoopbackAddressText) {
  const std::string ep = Endpoint();
  for (const char* address : {"localhost", "127.0.0.1 ", "127.0.0.2", ""}) {
    EXPECT_DEATH(SubSocket::create(ctx_.get(), ep, address, false, false), "address == \"127.0.0.1\"") << address;
  }
}

TEST_F(Msgq, NullContextIsAProgrammingError) {
  const std::string ep = Endpoint();
  EXPECT_DEATH(SubSocket::create(nullptr, ep, "127.0.0.1", false, false), "context");
  EXPECT_DEATH(PubSocket::create(nullptr, ep, false), "context");
}

TEST_F(Msgq, EndpointOutsideTheTableWarnsAndWorks) {
  const std::string ep = Endpoint();
  testing::internal::CaptureStdout();
  std::unique_ptr<PubSocket> p(PubSocket::create(ctx_.get(), ep, true));
  std::unique_ptr<SubSocket> s(SubSocket::create(ctx_.get(), ep, "127.0.0.1", false, true));
  EXPECT_EQ("Warning, " + ep + " is not in service list.\nWarning, " + ep + " is not in service list.\n",
            testing::internal::GetCapturedStdout());
  ASSERT_NE(nullptr, p);
  ASSERT_NE(nullptr, s);
  ASSERT_EQ(16, Send(p.get(), 16, 5));
  EXPECT_EQ(5, Seq(s->receive(true)));
}

TEST_F(Msgq, CreateFailsWithoutLeavingASocket) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, PubSocket::create(ctx_.get(), "no_such_dir/x", false));
  EXPECT_EQ(nullptr, SubSocket::create(ctx_.get(), "no_such_dir/x", "127.0.0.1", false, false));
  EXPECT_EQ(nullptr, messaging_pubsocket_create(ctx_.get(), "no_such_dir/x"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Warning, could not open: /dev/shm/no_such_dir/x")) << out;
}

TEST_F(Msgq, SendAndReceiveThroughTheInterfaces) {
  const std::string ep = Endpoint();
  SubSocket* s = Sub(ep);
  PubSocket* p = Pub(ep);
  MSGQMessage m;
  std::vector<char> buf(300);
  bustest::fill_payload(buf.data(), buf.size(), 9);
  m.init(buf.data(), buf.size());
  EXPECT_EQ(300, p->sendMessage(&m));
  EXPECT_EQ(300u, m.getSize()) << "the message stays the caller's";
  EXPECT_EQ(9, Seq(s->receive(true)));
  EXPECT_TRUE(p->all_readers_updated());
}

TEST_F(Msgq, NonBlockingReceiveOnEmptyQueue) {
  const std::string ep = Endpoint();
  Pub(ep);
  SubSocket* s = Sub(ep);
  errno = 123;
  EXPECT_EQ(nullptr, s->receive(true));
  EXPECT_EQ(0, errno);
}

int term_count = 0;
void count_term(int) {
  term_count++;
}

TEST_F(Msgq, SigtermEndsABlockingReceiveAndTheOldHandlerComesBack) {
  const std::string ep = Endpoint();
  Pub(ep);
  SubSocket* s = Sub(ep);
  struct sigaction mine = {};
  mine.sa_handler = count_term;
  sigemptyset(&mine.sa_mask);
  sigaction(SIGTERM, &mine, nullptr);

  std::thread killer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(getpid(), SIGTERM);
  });
  EXPECT_EQ(nullptr, s->receive());  // timeout -1: only a message or a signal ends it
  killer.join();
  EXPECT_EQ(EINTR, errno);
  EXPECT_EQ(0, term_count) << "the receive's own handler took the signal";

  struct sigaction now;
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(count_term, now.sa_handler);
  kill(getpid(), SIGTERM);
  EXPECT_EQ(1, term_count);
  signal(SIGTERM, SIG_DFL);
}

// The same in a separate process: SIGTERM during a blocking receive does not end the process.
TEST_F(Msgq, SigtermInAnotherProcessLeavesItRunning) {
  const std::string ep = Endpoint();
  Child peer(testsupport::test_path("bus_peer"), {});
  ASSERT_EQ("ok", peer.command("pub " + ep + " 0"));
  ASSERT_EQ("ok", peer.command("sub " + ep + " 0 0"));
  peer.write_line("recv -1");
  EXPECT_EQ("<timeout>", peer.read_line(300)) << "still waiting";
  peer.signal(SIGTERM);
  EXPECT_EQ("null errno=" + std::to_string(EINTR), peer.read_line());
  EXPECT_EQ("sent 1", peer.command("send 1 10 3"));
  EXPECT_EQ("msg 3 10 ok", peer.command("recvnb"));
  EXPECT_EQ("bye", peer.command("quit"));
  const int status = peer.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Takeover across processes: the old publisher fails with EADDRINUSE; the reader keeps its slot
// and gets the new publisher's first message, sent right after it took over.
TEST_F(Msgq, PublisherTakeoverAcrossProcesses) {
  const std::string ep = Endpoint();
  const std::string peer = testsupport::test_path("bus_peer");
  Child old_pub(peer, {}), reader(peer, {}), new_pub(peer, {});
  ASSERT_EQ("ok", old_pub.command("pub " + ep + " 0"));
  ASSERT_EQ("ok", reader.command("sub " + ep + " 0 0"));
  ASSERT_EQ("sent 1", old_pub.command("send 1 32 1"));
  ASSERT_EQ("msg 1 32 ok", reader.command("recvnb"));

  ASSERT_EQ("ok", new_pub.command("pub " + ep + " 0"));
  ASSERT_EQ("sent 1", new_pub.command("send 1 32 3"));
  EXPECT_EQ("Killing old publisher: " + ep, old_pub.command("send 1 32 2"));
  EXPECT_EQ("fail seq=2 errno=" + std::to_string(EADDRINUSE), old_pub.read_line());

  EXPECT_EQ("msg 3 32 ok", reader.command("recvnb"));
  EXPECT_EQ("null errno=0", reader.command("recvnb"));
  EXPECT_EQ("fail seq=4 errno=" + std::to_string(EADDRINUSE), old_pub.command("send 1 32 4"))
      << "it keeps failing while the newer one lives, and says so once";

  // Two daemons at once: when the second exits, the first publishes again.
  EXPECT_EQ("bye", new_pub.command("quit"));
  new_pub.wait();
  EXPECT_EQ(ep + ": the publisher that took over is gone; publishing again", old_pub.command("send 1 32 5"));
  EXPECT_EQ("sent 1", old_pub.read_line());
  ASSERT_EQ("sent 1", old_pub.command("send 1 32 6"));
  EXPECT_EQ("msg 5 32 ok", reader.command("recvnb"));
  EXPECT_EQ("msg 6 32 ok", reader.command("recvnb"));
}

// Twice as many reader processes as slots: the ten that hold a slot keep it and get every
// message; each of the other ten says once that it waits; nobody is evicted, nobody storms.
TEST_F(Msgq, TwiceTheSlotsInReaderProcesses) {
  const std::string ep = Endpoint();
  const std::string peer = testsupport::test_path("bus_peer");
  Child pub(peer, {});
  ASSERT_EQ("ok", pub.command("pub " + ep + " 0"));
  std::vector<std::unique_ptr<Child>> holders, waiting;
  for (int i = 0; i < 10; i++) {
    holders.emplace_back(new Child(peer, {}));
    ASSERT_EQ("ok", holders.back()->command("sub " + ep + " 0 0"));
  }
  for (int i = 0; i < 10; i++) {
    waiting.emplace_back(new Child(peer, {}));
    EXPECT_EQ("Warning, " + ep + ": all 10 reader slots are held by live readers; waiting for one to free",
              waiting.back()->command("sub " + ep + " 0 0"));
    EXPECT_EQ("ok", waiting.back()->read_line());
  }
  for (auto& r : holders) r->write_line("collect 200 5000");
  ASSERT_EQ("sent 200", pub.command("send 200 64 0"));
  for (auto& r : holders) EXPECT_EQ("got 200 last 199 bad 0", r->read_line());
  for (auto& r : waiting) EXPECT_EQ("null errno=0", r->command("recvnb")) << "no notice again, no message";

  // A holder leaves; one of the waiting readers gets its slot.
  EXPECT_EQ("bye", holders[0]->command("quit"));
  holders[0]->wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the waiting readers' retry interval
  std::string got = waiting[0]->command("recvnb");
  EXPECT_EQ(ep + ": reader slot free again, reading", got);
  EXPECT_EQ("null errno=0", waiting[0]->read_line());
  ASSERT_EQ("sent 1", pub.command("send 1 64 500"));
  EXPECT_EQ("msg 500 64 ok", waiting[0]->command("recvnb"));
}

// A reader in another process streams messages across several wraps of the buffer: each
// delivered message is intact and in order (a reader that fell a whole ring behind skips
// ahead), and afterwards the reader still gets what is published next.
TEST_F(Msgq, StreamAcrossProcessesStaysIntact) {
  const std::string ep = Endpoint();
  const std::string peer = testsupport::test_path("bus_peer");
  Child pub(peer, {}), reader(peer, {});
  ASSERT_EQ("ok", pub.command("pub " + ep + " 0"));
  ASSERT_EQ("ok", reader.command("sub " + ep + " 0 0"));
  reader.write_line("collect 5000 2000");
  ASSERT_EQ("sent 5000", pub.command("send 5000 4096 0", 60000));  // 20 MiB through a 10 MiB ring
  const std::string r = reader.read_line(60000);
  unsigned got = 0, last = 0, bad = 0;
  ASSERT_EQ(3, sscanf(r.c_str(), "got %u last %u bad %u", &got, &last, &bad)) << r;
  EXPECT_EQ(0u, bad);
  EXPECT_GT(got, 0u);
  EXPECT_LE(last, 4999u);
  ASSERT_EQ("sent 1", pub.command("send 1 4096 9999"));
  EXPECT_EQ("msg 9999 4096 ok", reader.command("recv 5000"));
}

// The camera stand-in's packet queue, and a reader of it in a process of its own.
class CameraQueue : public Msgq {
 protected:
  void SetUp() override {
    Msgq::SetUp();
    name_ = testsupport::unique_name("gazerd_test_cam");
    ep_ = "visionipc_" + name_ + "_4";
    endpoints_.push_back(ep_);
    Child::Options options;
    options.out_file = dir_ / "out";
    options.err_file = dir_ / "out";
    cam_ =
        Child(testsupport::bin_path("camera_replay"), {"--name", name_, "--size", "64x48", "--rate", "100"}, options);
    for (int i = 0; i < 500 && file_size(ep_) <= 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reader_ = Child(testsupport::test_path("bus_peer"), {});
    ASSERT_EQ("ok", reader_.command("sub " + ep_ + " 0 0"));
  }
  void TearDown() override {
    cam_.signal(SIGTERM);
    cam_.wait();
    unlink(("/tmp/visionipc_" + name_).c_str());
    Msgq::TearDown();
  }
  // The reply to one blocking receive (the queue's notices before it are skipped).
  std::string NextPacket() {
    reader_.write_line("recv 2000");
    std::string line = reader_.read_line();
    while (line.rfind("msg ", 0) != 0 && line.rfind("null", 0) != 0 && line != Child::kTimeout) {
      line = reader_.read_line();
    }
    return line;
  }
  // Whether a 40-byte frame packet arrives within a few receives.
  bool PacketsFlow() {
    for (int i = 0; i < 5; i++) {
      if (NextPacket().find(" 40 ") != std::string::npos) return true;
    }
    return false;
  }
  bool BothRunning() {
    int status = 0;
    return !cam_.exited(&status) && !reader_.exited(&status);
  }

  testsupport::ScratchDir dir_{"gazerd_test_cam"};
  std::string name_, ep_;
  Child cam_, reader_;
};

// The camera stand-in survives its packet queue being truncated under it (and so does a
// reader of that queue), and its frame packets flow again afterwards.
TEST_F(CameraQueue, SurvivesATruncatedPacketQueue) {
  ASSERT_TRUE(PacketsFlow());
  ASSERT_EQ(0, truncate(("/dev/shm/" + ep_).c_str(), 0));
  EXPECT_TRUE(PacketsFlow());
  EXPECT_TRUE(BothRunning());
  EXPECT_EQ(static_cast<off_t>(10485760 + 264), file_size(ep_));
}

// Another process publishes one message on the camera's packet queue and goes away: the
// camera takes its queue back and the frame packets flow again.
TEST_F(CameraQueue, ResumesAfterAnIntruderPublishedOnce) {
  ASSERT_TRUE(PacketsFlow());
  Child intruder(testsupport::test_path("bus_peer"), {});
  ASSERT_EQ("ok", intruder.command("pub " + ep_ + " 0"));
  ASSERT_EQ("sent 1", intruder.command("send 1 40 1"));
  EXPECT_EQ("bye", intruder.command("quit"));
  intruder.wait();
  EXPECT_TRUE(PacketsFlow());
  EXPECT_TRUE(BothRunning());
}

TEST_F(Msgq, PollerCountsASocketOncePerRegistration) {
  const std::string ep = Endpoint();
  PubSocket* p = Pub(ep);
  SubSocket* s = Sub(ep);
  std::unique_ptr<Poller> poller(Poller::create());
  for (int i = 0; i < 127; i++) poller->registerSocket(s);
  ASSERT_EQ(8, Send(p, 8, 1));
  EXPECT_EQ(127u, poller->poll(0).size());
}

TEST_F(Msgq, CEntryPoints) {
  std::unique_ptr<Context> c(messaging_context_create());
  ASSERT_NE(nullptr, c);
  endpoints_.push_back("testJoystick");
  std::unique_ptr<PubSocket> p(messaging_pubsocket_create(c.get(), "testJoystick"));
  std::unique_ptr<SubSocket> s(messaging_subsocket_create(c.get(), "testJoystick"));
  ASSERT_NE(nullptr, p);
  ASSERT_NE(nullptr, s);
  std::unique_ptr<Poller> empty(messaging_poller_create(nullptr, 0));
  EXPECT_TRUE(empty->poll(0).empty());
  SubSocket* list[] = {s.get()};
  std::unique_ptr<Poller> poller(messaging_poller_create(list, 1));
  ASSERT_EQ(8, Send(p.get(), 8, 1));
  EXPECT_EQ(std::vector<SubSocket*>({s.get()}), poller->poll(100));
  EXPECT_EQ(1, Seq(s->receive(true)));
}

}  // namespace
