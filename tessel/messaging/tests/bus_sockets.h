#pragma once

// A fixture for tests of one bus backend: the context the test runs on and the sockets it
// opened there, all closed when the test ends, and payloads that carry a sequence number
// (payload.h).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tessel/messaging/messaging.h"
#include "tessel/messaging/tests/payload.h"

namespace bustest {

// A backend as a test parameter: its printed name, and whether it is ZeroMQ.
struct Backend {
  const char* name;
  bool zmq;
};
inline void PrintTo(const Backend& b, std::ostream* os) {
  *os << b.name;
}
inline std::string backend_name(const ::testing::TestParamInfo<Backend>& i) {
  return i.param.name;
}
constexpr Backend kMsgq{"Msgq", false};
constexpr Backend kZmq{"Zmq", true};

class BusSockets : public ::testing::Test {
 protected:
  // `zmq` picks the backend (through the ZMQ variable, unset again afterwards); `check` is
  // whether sockets check their endpoint against the service table unless told otherwise.
  BusSockets(bool zmq, bool check) : zmq_(zmq), check_(check) {}

  void SetUp() override {
    if (zmq_) {
      setenv("ZMQ", "1", 1);
    } else {
      unsetenv("ZMQ");
    }
    ctx_.reset(Context::create());
  }
  void TearDown() override {
    subs_.clear();
    pubs_.clear();
    ctx_.reset();
    unsetenv("ZMQ");
  }

  SubSocket* Sub(const std::string& ep, bool conflate = false) { return Sub(ep, conflate, check_); }
  SubSocket* Sub(const std::string& ep, bool conflate, bool check) {
    SubSocket* s = SubSocket::create(ctx_.get(), ep, "127.0.0.1", conflate, check);
    EXPECT_NE(nullptr, s);
    subs_.emplace_back(s);
    return s;
  }
  PubSocket* Pub(const std::string& ep) { return Pub(ep, check_); }
  PubSocket* Pub(const std::string& ep, bool check) {
    PubSocket* p = PubSocket::create(ctx_.get(), ep, check);
    EXPECT_NE(nullptr, p);
    pubs_.emplace_back(p);
    return p;
  }
  // Sends a payload of `size` bytes carrying `seq`; what send returned.
  int Send(PubSocket* p, size_t size, uint32_t seq) {
    std::vector<char> buf(size);
    fill_payload(buf.data(), size, seq);
    return p->send(buf.data(), size);
  }
  // Sequence number of a received message (which this takes over), or -1 for null.
  int64_t Seq(Message* m) {
    std::unique_ptr<Message> owned(m);
    if (!m) return -1;
    uint32_t seq = 0;
    EXPECT_TRUE(check_payload(m->getData(), m->getSize(), &seq));
    return seq;
  }

  std::unique_ptr<Context> ctx_;
  std::vector<std::unique_ptr<SubSocket>> subs_;
  std::vector<std::unique_ptr<PubSocket>> pubs_;

 private:
  const bool zmq_;
  const bool check_;
};

}  // namespace bustest
