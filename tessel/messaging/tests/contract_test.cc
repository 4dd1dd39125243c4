// What every bus backend promises through the messaging interfaces, run once over shared
// memory and once over ZeroMQ (real TCP on the loopback of the test's own network namespace,
// so the services' fixed ports are free).

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "tessel/messaging/messaging.h"
#include "tessel/messaging/tests/bus_sockets.h"

namespace {

const ::testing::Environment* const kIsolation =
    ::testing::AddGlobalTestEnvironment(new testsupport::SerialisedOrIsolated);

using testsupport::Child;

using bustest::Backend;

class Contract : public bustest::BusSockets, public ::testing::WithParamInterface<Backend> {
 protected:
  // ZeroMQ endpoints are rows of the service table (their ports); shared-memory endpoints
  // are names of this test's own, outside the table.
  Contract() : BusSockets(GetParam().zmq, /*check=*/GetParam().zmq) {}

  void SetUp() override {
    BusSockets::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // ZeroMQ runs threads of its own
  }
  void TearDown() override {
    BusSockets::TearDown();
    for (const std::string& ep : queues_) unlink(("/dev/shm/" + ep).c_str());
  }

  // The i-th endpoint of the test (0 or 1).
  std::string Endpoint(int i) {
    if (GetParam().zmq) return i == 0 ? "driverState" : "modelV2";
    while (static_cast<int>(queues_.size()) <= i) queues_.push_back(testsupport::unique_name("gazerd_test_contract"));
    return queues_[i];
  }
  std::vector<std::string> Env() const { return {GetParam().zmq ? "ZMQ=1" : "-ZMQ"}; }

  // Until the subscriber gets what the publisher sends (a subscription over TCP takes a
  // moment to reach the publisher): probes with sequence number `probe`, then a last one that
  // marks where the test's own messages begin.
  void Join(PubSocket* p, SubSocket* s, uint32_t probe = 999999) {
    for (int i = 0; i < 500; i++) {
      ASSERT_EQ(8, Send(p, 8, probe));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      testing::internal::CaptureStdout();
      std::unique_ptr<Message> m(s->receive(true));
      testing::internal::GetCapturedStdout();
      if (m) {
        // The link works; a last probe marks the end of what is in flight (order is kept).
        ASSERT_EQ(8, Send(p, 8, probe + 1));
        s->setTimeout(5000);
        for (int64_t seq = Seq(s->receive()); seq != probe + 1; seq = Seq(s->receive())) {
          ASSERT_GE(seq, 0) << "the last probe did not arrive";
        }
        s->setTimeout(-1);
        return;
      }
    }
    FAIL() << "the subscriber never joined";
  }

  std::vector<std::string> queues_;
};

TEST_P(Contract, MessagesArriveIntactAndInOrder) {
  PubSocket* p = Pub(Endpoint(0));
  SubSocket* s = Sub(Endpoint(0));
  Join(p, s);
  const size_t sizes[] = {1, 7, 8, 100, 1000, 65536};
  for (uint32_t i = 0; i < 60; i++) ASSERT_EQ(static_cast<int>(sizes[i % 6]), Send(p, sizes[i % 6], i));
  s->setTimeout(5000);
  for (uint32_t i = 0; i < 60; i++) {
    std::unique_ptr<Message> m(s->receive());
    ASSERT_NE(nullptr, m) << i;
    EXPECT_EQ(sizes[i % 6], m->getSize());
    if (m->getSize() >= 4) {
      EXPECT_EQ(static_cast<int64_t>(i), Seq(m.release()));
    }
  }
}

TEST_P(Contract, ConflatingSubscriberGetsOnlyTheNewest) {
  PubSocket* p = Pub(Endpoint(0));
  SubSocket* s = Sub(Endpoint(0), true);
  Join(p, s);
  for (uint32_t i = 0; i < 5; i++) ASSERT_EQ(16, Send(p, 16, i));
  // Over TCP the five need a moment to arrive; the newest is what counts.
  int64_t last = -1;
  s->setTimeout(1000);
  for (int64_t seq = Seq(s->receive()); seq >= 0; seq = Seq(s->receive())) last = seq;
  EXPECT_EQ(4, last);
}

// A conflating reader that keeps finding its queue empty must still be woken by each new message:
// one reader thread polls without pause while the publisher sends, one message at a time, and
// every message has to be seen before the next is sent.
TEST_P(Contract, ConflatingSubscriberPollingWithoutPauseSeesEveryNewest) {
  PubSocket* p = Pub(Endpoint(0));
  SubSocket* s = Sub(Endpoint(0), true);
  Join(p, s);
  std::unique_ptr<Poller> poller(Poller::create({s}));
  std::atomic<int64_t> seen{-1};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      if (poller->poll(0).empty()) continue;
      const int64_t seq = Seq(s->receive(true));
      if (seq >= 0) seen = seq;
    }
  });
  int64_t missed = -1;
  for (uint32_t i = 0; i < 2000 && missed < 0; i++) {
    ASSERT_EQ(16, Send(p, 16, i));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen != i && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    if (seen != i) missed = i;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(-1, missed) << "a message was never seen";
}

TEST_P(Contract, ReceiveWithNothingPendingReturnsNull) {
  PubSocket* p = Pub(Endpoint(0));
  SubSocket* s = Sub(Endpoint(0));
  Join(p, s);
  EXPECT_EQ(nullptr, s->receive(true));
  s->setTimeout(100);
  EXPECT_EQ(nullptr, s->receive()) << "a blocking receive with a timeout ends empty";
  // ... and the socket works on.
  ASSERT_EQ(8, Send(p, 8, 5));
  s->setTimeout(5000);
  EXPECT_EQ(5, Seq(s->receive()));
}

TEST_P(Contract, PollerReportsReadySocketsInRegistrationOrder) {
  PubSocket* pa = Pub(Endpoint(0));
  PubSocket* pb = Pub(Endpoint(1));
  SubSocket* sa = Sub(Endpoint(0));
  SubSocket* sb = Sub(Endpoint(1));
  Join(pa, sa);
  Join(pb, sb);
  std::unique_ptr<Poller> poller(Poller::create({sb, sa}));
  EXPECT_TRUE(poller->poll(0).empty());
  ASSERT_EQ(8, Send(pa, 8, 1));
  EXPECT_EQ(std::vector<SubSocket*>({sa}), poller->poll(5000));
  ASSERT_EQ(8, Send(pb, 8, 2));
  std::vector<SubSocket*> ready;
  // Over TCP the second message needs a moment; the first stays ready meanwhile.
  for (int i = 0; i < 500 && ready.size() < 2; i++) {
    ready = poller->poll(50);
    if (ready.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(std::vector<SubSocket*>({sb, sa}), ready);
}

TEST_P(Contract, PollerHoldsAtMost127Sockets) {
  SubSocket* s = Sub(Endpoint(0));
  std::unique_ptr<Poller> poller(Poller::create());
  for (int i = 0; i < 127; i++) poller->registerSocket(s);
  EXPECT_TRUE(poller->poll(0).empty());
  EXPECT_DEATH(poller->registerSocket(s), "num_polls \\+ 1 < MAX_POLLERS");
}

TEST_P(Contract, PublisherInAnotherProcess) {
  Child pub(testsupport::test_path("bus_peer"), {}, {Env()});
  const bool check = GetParam().zmq;
  ASSERT_EQ("ok", pub.command("pub " + Endpoint(0) + (check ? " 1" : " 0")));
  SubSocket* s = Sub(Endpoint(0));
  std::unique_ptr<Message> m;
  s->setTimeout(20);
  for (int i = 0; i < 500 && !m; i++) {
    ASSERT_EQ("sent 1", pub.command("send 1 64 21"));
    testing::internal::CaptureStdout();
    m.reset(s->receive());
    testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(21, Seq(m.release()));
  EXPECT_EQ("bye", pub.command("quit"));
  const int status = pub.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Backends, Contract, ::testing::Values(bustest::kMsgq, bustest::kZmq), bustest::backend_name);

}  // namespace
