// The ZeroMQ backend over real TCP on the loopback (each test process has its own network
// namespace, so the services' fixed ports are free).

#include "tessel/messaging/impl_zmq.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "tessel/messaging/messaging.h"
#include "tessel/messaging/tests/bus_sockets.h"

namespace {

const ::testing::Environment* const kIsolation =
    ::testing::AddGlobalTestEnvironment(new testsupport::SerialisedOrIsolated);

using testsupport::Child;
using Clock = std::chrono::steady_clock;

using bustest::elapsed_ms;

class Zmq : public bustest::BusSockets {
 protected:
  Zmq() : BusSockets(/*zmq=*/true, /*check=*/true) {}
  // A subscription over TCP takes a moment to reach the publisher: send probes (sequence
  // number `probe`) until one arrives, then drain.
  void Join(PubSocket* p, SubSocket* s, uint32_t probe = 999999) {
    for (int i = 0; i < 500; i++) {
      ASSERT_EQ(8, Send(p, 8, probe));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::unique_ptr<Message> m(s->receive(true));
      if (m) {
        while (std::unique_ptr<Message>(s->receive(true))) {
        }
        return;
      }
    }
    FAIL() << "the subscriber never joined";
  }
};

TEST_F(Zmq, EndpointsFollowTheServiceTable) {
  auto* s = static_cast<ZMQSubSocket*>(Sub("driverState"));
  auto* p = static_cast<ZMQPubSocket*>(Pub("driverState"));
  EXPECT_EQ("tcp://127.0.0.1:8035", s->endpoint());
  EXPECT_EQ("tcp://*:8035", p->endpoint());
  Join(p, s);
  ASSERT_EQ(100, Send(p, 100, 3));
  s->setTimeout(5000);
  EXPECT_EQ(3, Seq(s->receive()));
}

TEST_F(Zmq, UncheckedEndpointIsThePortText) {
  // 8022 is in no row of the table.
  auto* s = static_cast<ZMQSubSocket*>(Sub("8022", false, false));
  auto* p = static_cast<ZMQPubSocket*>(Pub("8022", false));
  EXPECT_EQ("tcp://127.0.0.1:8022", s->endpoint());
  EXPECT_EQ("tcp://*:8022", p->endpoint());
  Join(p, s);
  ASSERT_EQ(10, Send(p, 10, 4));
  s->setTimeout(5000);
  EXPECT_EQ(4, Seq(s->receive()));
}

TEST_F(Zmq, EndpointMissingFromTheTableIsAProgrammingError) {
  EXPECT_DEATH(SubSocket::create(ctx_.get(), "noSuchService", "127.0.0.1", false, true), "port >= 0");
  EXPECT_DEATH(PubSocket::create(ctx_.get(), "noSuchService", true), "port >= 0");
}

TEST_F(Zmq, SecondPublisherOnThePortFails) {
  Pub("driverState");
  EXPECT_EQ(nullptr, PubSocket::create(ctx_.get(), "driverState", true));
  // ... and in another process too.
  Child other(testsupport::test_path("bus_peer"), {}, {{"ZMQ=1"}});
  EXPECT_EQ("fail errno=" + std::to_string(EADDRINUSE), other.command("pub driverState 1"));
}

TEST_F(Zmq, BlockingReceiveTimesOut) {
  SubSocket* s = Sub("driverState");
  s->setTimeout(100);
  const auto t0 = Clock::now();
  EXPECT_EQ(nullptr, s->receive());
  EXPECT_GE(elapsed_ms(t0), 90);
  EXPECT_LT(elapsed_ms(t0), 10000);
  EXPECT_EQ(nullptr, s->receive(true));
}

TEST_F(Zmq, ConflatingSubscriberSeesOnlyTheNewest) {
  PubSocket* p = Pub("driverState");
  SubSocket* s = Sub("driverState", true);
  Join(p, s);
  for (uint32_t i = 0; i < 5; i++) ASSERT_EQ(16, Send(p, 16, i));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s->setTimeout(5000);
  EXPECT_EQ(4, Seq(s->receive()));
  EXPECT_EQ(-1, Seq(s->receive(true)));
}

TEST_F(Zmq, NonConflatingSubscriberSeesEverythingInOrder) {
  PubSocket* p = Pub("driverState");
  SubSocket* s = Sub("driverState");
  Join(p, s);
  for (uint32_t i = 0; i < 50; i++) ASSERT_EQ(1000, Send(p, 1000, i));
  s->setTimeout(5000);
  for (uint32_t i = 0; i < 50; i++) ASSERT_EQ(static_cast<int64_t>(i), Seq(s->receive()));
}

TEST_F(Zmq, AllReadersUpdatedIsNotAvailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // ZeroMQ runs threads of its own
  PubSocket* p = Pub("driverState");
  EXPECT_DEATH(p->all_readers_updated(), "false");
}

TEST_F(Zmq, PollerReportsReadySocketsAndHasALimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PubSocket* pa = Pub("driverState");
  PubSocket* pb = Pub("modelV2");
  SubSocket* sa = Sub("driverState");
  SubSocket* sb = Sub("modelV2");
  std::unique_ptr<Poller> poller(Poller::create({sb, sa}));
  EXPECT_NE(nullptr, dynamic_cast<ZMQPoller*>(poller.get()));
  EXPECT_TRUE(poller->poll(0).empty());
  Join(pa, sa);
  Join(pb, sb);
  ASSERT_EQ(8, Send(pa, 8, 1));
  EXPECT_EQ(std::vector<SubSocket*>({sa}), poller->poll(5000));
  ASSERT_EQ(8, Send(pb, 8, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(std::vector<SubSocket*>({sb, sa}), poller->poll(5000));

  std::unique_ptr<Poller> full(Poller::create());
  for (int i = 0; i < 127; i++) full->registerSocket(sa);
  EXPECT_DEATH(full->registerSocket(sa), "num_polls \\+ 1 < MAX_POLLERS");
}

TEST_F(Zmq, PublisherInAnotherProcess) {
  Child pub(testsupport::test_path("bus_peer"), {}, {{"ZMQ=1"}});
  ASSERT_EQ("ok", pub.command("pub driverState 1"));
  SubSocket* s = Sub("driverState");
  std::unique_ptr<Message> m;
  for (int i = 0; i < 500 && !m; i++) {
    ASSERT_EQ("sent 1", pub.command("send 1 64 21"));
    s->setTimeout(20);
    m.reset(s->receive());
  }
  EXPECT_EQ(21, Seq(m.release()));
  EXPECT_EQ("bye", pub.command("quit"));
  const int status = pub.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A subscriber whose publisher never appeared still lets its process exit.
TEST_F(Zmq, ProcessWithAnUnansweredSubscriberExits) {
  Child sub(testsupport::test_path("bus_peer"), {}, {{"ZMQ=1"}});
  ASSERT_EQ("ok", sub.command("sub driverState 0 1"));
  EXPECT_EQ("bye", sub.command("quit"));
  const int status = sub.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
