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

// Publishers listen on every interface unless ZMQ_BIND_LOOPBACK asks for the loopback only.
TEST_F(Zmq, LoopbackOnlyWhenAsked) {
  setenv("ZMQ_BIND_LOOPBACK", "1", 1);
  auto* p = static_cast<ZMQPubSocket*>(Pub("driverState"));
  unsetenv("ZMQ_BIND_LOOPBACK");
  EXPECT_EQ("tcp://127.0.0.1:8035", p->endpoint());
  SubSocket* s = Sub("driverState");
  Join(p, s);
  ASSERT_EQ(10, Send(p, 10, 6));
  s->setTimeout(5000);
  EXPECT_EQ(6, Seq(s->receive()));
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

TEST_F(Zmq, AllReadersUpdatedIsNotAvailable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // ZeroMQ runs threads of its own
  PubSocket* p = Pub("driverState");
  EXPECT_DEATH(p->all_readers_updated(), "false");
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
