// MessageBuilder, AlignedBuffer, PubMaster and SubMaster over real queues and processes.

#include "tessel/messaging/socketmaster.h"

#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "common/timing.h"

namespace {

// Runs the masters against real queues, inside this process where one is enough and through
// bus_peer children, driven by one-line text commands, where the environment or a process boundary
// matters. Events reach a SubMaster by two routes: sent through a publisher and fetched with
// update, or handed straight to update_msgs with a time the test chooses, which lets aliveness and
// the frame counter be checked without waiting. Most tests use the driverState service, whose
// queue belongs to the machine and not to one test, so what one test leaves there can meet the
// next. The global environment is registered during static initialisation, before the tests start.
const ::testing::Environment* const kIsolation =
    ::testing::AddGlobalTestEnvironment(new testsupport::SerialisedOrIsolated);

using testsupport::Child;

// An Event kept alive for update_msgs, which stores readers into it.
struct OwnedEvent {
  // The builder and its bytes end with this constructor, so the message is copied into an array
  // the object owns. FlatArrayMessageReader reads that array in place and wants whole words, hence
  // the element type capnp::word. A serialised message is a whole number of words, so the division
  // loses nothing.
  explicit OwnedEvent(bool valid = true, uint32_t frame_id = 0) {
    MessageBuilder msg;
    msg.initEvent(valid).initDriverState().setFrameId(frame_id);
    kj::ArrayPtr<capnp::byte> bytes = msg.toBytes();
    words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
    memcpy(words.begin(), bytes.begin(), bytes.size());
    reader = std::make_unique<capnp::FlatArrayMessageReader>(words);
  }
  // The returned reader points into words, so it must not be used once this object is gone.
  tessel::Event::Reader event() { return reader->getRoot<tessel::Event>(); }
  // Declared before reader so that it is destroyed after it; reader refers to this storage.
  kj::Array<capnp::word> words;
  std::unique_ptr<capnp::FlatArrayMessageReader> reader;
};

class Masters : public ::testing::Test {
 protected:
  // A ZMQ variable inherited from the shell would switch this process to the other backend. Tests
  // that want ZeroMQ pass the variable to their children instead.
  void SetUp() override { unsetenv("ZMQ"); }
};

TEST_F(Masters, AlignedBufferGrowsOnlyAndIsReused) {
  AlignedBuffer buf;
  std::vector<char> big(4096, 'a'), small(100, 'b');
  // The view has size / 8 + 1 words: 4096 bytes give 512 + 1 = 513, and 100 bytes give 12 + 1 =
  // 13. The contents of a must be compared before the next align call, which overwrites the same
  // storage.
  kj::ArrayPtr<const capnp::word> a = buf.align(big.data(), big.size());
  EXPECT_EQ(513u, a.size()) << "a multiple of 8 still gets one extra word";
  EXPECT_EQ(0, memcmp(a.begin(), big.data(), big.size()));
  kj::ArrayPtr<const capnp::word> b = buf.align(small.data(), small.size());
  EXPECT_EQ(13u, b.size());
  EXPECT_EQ(a.begin(), b.begin()) << "the 513-word array is reused";
  EXPECT_EQ(0, memcmp(b.begin(), small.data(), small.size()));

  AlignedBuffer fresh;
  kj::ArrayPtr<const capnp::word> c = fresh.align(small.data(), small.size());
  // 4000 bytes need 501 words, which fit the 512 a new buffer starts with. With the 4096 bytes
  // used above the request would be 513 words, and the pointer comparison would no longer test
  // reuse of the first array.
  kj::ArrayPtr<const capnp::word> d = fresh.align(big.data(), 4000);
  EXPECT_EQ(c.begin(), d.begin()) << "the first array already holds 512 words";
  EXPECT_EQ(501u, d.size());
}

// Eight threads ask for the context at once, and the set collapses equal pointers, so size 1 means
// they all got the same one. The threads compete to create it only if nothing earlier in the
// process has asked for it.
TEST_F(Masters, ProcessContextIsMadeOnce) {
  std::set<Context*> seen;
  std::vector<std::thread> threads;
  std::vector<Context*> got(8);
  // The index is captured by value because the loop changes it while threads run. Each thread
  // writes its own element of a vector that is already full size, so no lock is needed, and the
  // joins come before the reads.
  for (int i = 0; i < 8; i++) threads.emplace_back([&, i] { got[i] = message_context.context(); });
  for (auto& t : threads) t.join();
  for (Context* c : got) seen.insert(c);
  EXPECT_EQ(1u, seen.size());
  EXPECT_NE(nullptr, *seen.begin());
  EXPECT_EQ(*seen.begin(), message_context.context());
}

TEST_F(Masters, UnknownServicesAreProgrammingErrors) {
  // EXPECT_DEATH runs the statement in a child process and matches its stderr against a regular
  // expression, which is why the parentheses are escaped.
  EXPECT_DEATH(PubMaster({"noSuchService"}), "get_service\\(name\\) != nullptr");
  EXPECT_DEATH(SubMaster({"noSuchService"}), "serv != nullptr");
}

TEST_F(Masters, NamesOutsideTheMasterThrow) {
  PubMaster pm({"driverState"});
  MessageBuilder msg;
  msg.initEvent();
  // A try block rather than EXPECT_THROW, because the exact text of the exception is checked as
  // well as its type.
  try {
    pm.send("modelV2", msg);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ("map::at:  key not found", e.what());
  }
  SubMaster sm({"driverState"});
  EXPECT_THROW(sm.alive("modelV2"), std::out_of_range);
  EXPECT_THROW(sm["modelV2"], std::out_of_range);
  EXPECT_THROW(sm.rcv_frame("carState"), std::out_of_range);
}

TEST_F(Masters, PublishAndReceiveAnEvent) {
  PubMaster pm({"driverState", "modelV2"});
  SubMaster sm({"driverState", "modelV2"});
  EXPECT_FALSE(sm.updated("driverState"));
  EXPECT_FALSE(sm.alive("driverState"));
  // A service starts out valid though not alive, so one that has never sent anything does not
  // spoil allValid; the check after the first event relies on this for modelV2.
  EXPECT_TRUE(sm.valid("driverState"));
  EXPECT_EQ(0u, sm.rcv_time("driverState"));

  MessageBuilder msg;
  msg.initEvent(true).initDriverState().setFrameId(5);
  // Read before the send, so that a receive time taken from the same clock cannot be smaller.
  const uint64_t before = nanos_since_boot();
  ASSERT_GT(pm.send("driverState", msg), 0);
  sm.update(1000);
  EXPECT_EQ(1u, sm.frame);
  EXPECT_TRUE(sm.updated("driverState"));
  EXPECT_FALSE(sm.updated("modelV2"));
  EXPECT_TRUE(sm.alive("driverState"));
  EXPECT_FALSE(sm.alive("modelV2"));
  EXPECT_TRUE(sm.valid("driverState"));
  EXPECT_GE(sm.rcv_time("driverState"), before);
  EXPECT_EQ(1u, sm.rcv_frame("driverState"));
  ASSERT_TRUE(sm["driverState"].isDriverState());
  EXPECT_EQ(5u, sm["driverState"].getDriverState().getFrameId());

  EXPECT_FALSE(sm.allAlive());
  EXPECT_TRUE(sm.allAlive({"driverState"}));
  EXPECT_FALSE(sm.allAlive({"driverState", "carState"})) << "a service not subscribed";
  EXPECT_TRUE(sm.allValid());
  EXPECT_FALSE(sm.allAliveAndValid());

  // An invalid event.
  MessageBuilder bad;
  bad.initEvent(false).initDriverState().setFrameId(6);
  ASSERT_GT(pm.send("driverState", bad), 0);
  sm.update(1000);
  EXPECT_FALSE(sm.valid("driverState"));
  EXPECT_FALSE(sm.allValid());
  EXPECT_TRUE(sm.allValid({"modelV2"}));
  // The invalid event still replaces the stored one: the frame id is now 6, and only the valid
  // flag tells the reader not to rely on it.
  EXPECT_EQ(6u, sm["driverState"].getDriverState().getFrameId());
  EXPECT_EQ(2u, sm.rcv_frame("driverState"));

  // Nothing pending: the frame advances, nothing is updated.
  sm.update(0);
  EXPECT_EQ(3u, sm.frame);
  EXPECT_FALSE(sm.updated("driverState"));
  EXPECT_EQ(2u, sm.rcv_frame("driverState"));
}

TEST_F(Masters, UpdateTakesTheNewestOfEachService) {
  PubMaster pm({"driverState"});
  SubMaster sm({"driverState"});
  for (uint32_t i = 0; i < 5; i++) {
    MessageBuilder msg;
    msg.initEvent().initDriverState().setFrameId(i);
    pm.send("driverState", msg);
  }
  // Five events are pending and a single update consumes them, leaving the last one, frame id 4.
  sm.update(1000);
  EXPECT_EQ(4u, sm["driverState"].getDriverState().getFrameId());
}

TEST_F(Masters, IgnoredServicesCountAsAlive) {
  SubMaster sm({"driverState", "modelV2"}, nullptr, {"modelV2"});
  OwnedEvent e;
  sm.update_msgs(nanos_since_boot(), {{"driverState", e.event()}});
  // Ignoring affects only the combined checks; the service's own flag still reports that nothing
  // was received.
  EXPECT_FALSE(sm.alive("modelV2"));
  EXPECT_TRUE(sm.allAlive());
  EXPECT_TRUE(sm.allAlive({"modelV2"}));
}

struct Age {
  const char* service;
  double seconds;  // since the last message; < 0: never received
  bool alive;
};

// The pairs bracket each limit: driverState at 1 s (ten periods of 0.1 s), modelV2 at 0.5 s and
// liveCalibration at 2.5 s. logMessage has no such limit and counts as alive even when never
// received.
TEST_F(Masters, AliveWhileYoungerThanTenPeriods) {
  const Age cases[] = {
      {"driverState", 0.9, true}, {"driverState", 1.1, false},    {"driverState", -1, false},
      {"modelV2", 0.45, true},    {"modelV2", 0.55, false},       {"logMessage", 1000, true},
      {"logMessage", -1, true},   {"liveCalibration", 2.4, true}, {"liveCalibration", 2.6, false},
  };
  for (const Age& c : cases) {
    SubMaster sm({c.service});
    OwnedEvent e;
    const uint64_t t0 = nanos_since_boot();
    if (c.seconds >= 0) sm.update_msgs(t0, {{c.service, e.event()}});
    // Age is simulated by moving the clock value, not by sleeping: 0.9 s becomes t0 + 900000000
    // ns. A negative age skips the first update and leaves later equal to t0.
    const uint64_t later = t0 + static_cast<uint64_t>((c.seconds < 0 ? 0 : c.seconds) * 1e9);
    // An update without messages still recomputes aliveness from the time it is given.
    sm.update_msgs(later, {});
    EXPECT_EQ(c.alive, sm.alive(c.service)) << c.service << " after " << c.seconds << " s";
  }
}

// From max - 2 the counter goes to max - 1, and the next step gives 1 instead of max. Skipping 0
// keeps a receive frame of 0 free to mean that nothing has arrived, which the Python wrapper
// depends on; its update repeats the same wrap.
TEST_F(Masters, FrameCounterSkipsZeroAndTheMaximum) {
  SubMaster sm({"driverState"});
  sm.frame = std::numeric_limits<uint64_t>::max() - 2;
  sm.update_msgs(nanos_since_boot(), {});
  EXPECT_EQ(std::numeric_limits<uint64_t>::max() - 1, sm.frame);
  sm.update_msgs(nanos_since_boot(), {});
  EXPECT_EQ(1u, sm.frame);
}

// Unlike the accessors, which throw for a name outside the master, update_msgs passes over it.
TEST_F(Masters, UnsubscribedNamesInUpdateAreIgnored) {
  SubMaster sm({"driverState"});
  OwnedEvent e;
  sm.update_msgs(nanos_since_boot(), {{"modelV2", e.event()}});
  EXPECT_FALSE(sm.updated("driverState"));
}

TEST_F(Masters, MalformedMessagesAreDroppedAndReportedOnce) {
  // A bare socket is used because PubMaster as used here sends built messages, and this test needs
  // arbitrary bytes on the queue.
  std::unique_ptr<PubSocket> raw(PubSocket::create(message_context.context(), "driverState", true));
  ASSERT_NE(nullptr, raw);
  SubMaster sm({"driverState"});
  // A segment table announcing far more than the message holds, then a struct pointer into nowhere.
  std::vector<std::vector<uint8_t>> garbage = {
      {1, 2, 3},
      {0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0},
      {0, 0, 0, 0, 1, 0, 0, 0, 0xfc, 0xff, 0xff, 0x7f, 2, 0, 1, 0},
  };
  testing::internal::CaptureStdout();
  for (auto& g : garbage) {
    ASSERT_EQ(static_cast<int>(g.size()), raw->send(reinterpret_cast<char*>(g.data()), g.size()));
    sm.update(1000);
    EXPECT_FALSE(sm.updated("driverState"));
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Warning, driverState: dropped a malformed message")) << out;
  // The first and last occurrence coincide only if there is exactly one, given that the line above
  // has already found the warning; three messages were dropped.
  EXPECT_EQ(out.find("dropped"), out.rfind("dropped")) << "reported once: " << out;

  // A good event after the bad ones shows that the subscriber keeps working and that dropping them
  // did not stop its queue.
  MessageBuilder msg;
  msg.initEvent().initDriverState().setFrameId(77);
  kj::ArrayPtr<capnp::byte> bytes = msg.toBytes();
  raw->send(reinterpret_cast<char*>(bytes.begin()), bytes.size());
  sm.update(1000);
  EXPECT_TRUE(sm.updated("driverState"));
  EXPECT_EQ(77u, sm["driverState"].getDriverState().getFrameId());
}

TEST_F(Masters, DrainDiscardsEverythingPending) {
  PubMaster pm({"driverState"});
  SubMaster sm({"driverState"});
  for (int i = 0; i < 3; i++) {
    MessageBuilder msg;
    msg.initEvent().initDriverState();
    pm.send("driverState", msg);
  }
  sm.drain();
  // With a timeout of 0 this would still pick up an event left pending, so no update means that
  // drain took all three.
  sm.update(0);
  EXPECT_FALSE(sm.updated("driverState"));
}

// SIMULATION is read once at start: only the exact value "1" switches aliveness to "ever
// received". One publisher, one subscriber process per environment.
TEST_F(Masters, SimulationSwitch) {
  const std::string peer = testsupport::test_path("bus_peer");
  Child pub(peer, {});
  ASSERT_EQ("ok", pub.command("event-pub driverState"));
  struct Case {
    std::string env;
    bool on;
  } cases[] = {{"SIMULATION=1", true},
               {"SIMULATION=1x", false},
               {"SIMULATION=2", false},
               {"SIMULATION=", false},
               {"-SIMULATION", false}};
  std::vector<std::unique_ptr<Child>> subs;
  for (const Case& c : cases) {
    subs.emplace_back(new Child(peer, {}, {{c.env}}));
    // Every subscriber has to exist before the single event is sent, since that one event must
    // reach all five.
    ASSERT_EQ("ok", subs.back()->command("submaster driverState modelV2"));
  }
  ASSERT_EQ("sent 1", pub.command("event-send driverState 1 1 7"));
  for (auto& s : subs) {
    // For each service the reply gives updated, alive, valid and the frame id.
    EXPECT_EQ("frame 1 driverState:1,1,1,7 modelV2:0,0,1,0 all_alive 0", s->command("sm-update 1000"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // more than ten periods at 10 Hz
  // modelV2 never arrives, so all_alive stays 0 even with the switch on, and the alive field of
  // driverState is what tells the cases apart.
  for (size_t i = 0; i < subs.size(); i++) {
    const std::string alive = cases[i].on ? "1" : "0";
    EXPECT_EQ("frame 2 driverState:0," + alive + ",1,7 modelV2:0,0,1,0 all_alive 0", subs[i]->command("sm-update 0"))
        << cases[i].env;
  }
}

// A subscriber that exists before the publisher's first event receives it, whichever of the
// two was made first and whether they share a process or not; the event is sent at once, with
// no pause for the reader to settle, and nothing is reported about the reader.
struct FirstEventCase {
  bool reader_first;
  bool one_process;
};

// GoogleTest finds this by name when it prints a parameter; without it a failure would show the
// struct as raw bytes.
void PrintTo(const FirstEventCase& c, std::ostream* os) {
  *os << (c.reader_first ? "reader first" : "publisher first") << (c.one_process ? ", one process" : ", two processes");
}

class FirstEvent : public Masters, public ::testing::WithParamInterface<FirstEventCase> {};

TEST_P(FirstEvent, ReachesTheReaderThatWasThereBefore) {
  const FirstEventCase c = GetParam();
  // Must happen before either peer opens the queue; a process that already had the old file mapped
  // would keep using it apart from the new one.
  unlink("/dev/shm/driverState");  // a queue no earlier test has left readers in
  const std::string peer = testsupport::test_path("bus_peer");
  Child first(peer, {}), second;
  if (!c.one_process) second = Child(peer, {});
  // The child called first is the one that acts first. With one process both references name it;
  // with two, the reader is first when reader_first is set and second otherwise, and the publisher
  // is the other.
  Child& reader = c.reader_first || c.one_process ? first : second;
  Child& publisher = c.reader_first && !c.one_process ? second : first;
  if (c.reader_first) {
    ASSERT_EQ("ok", reader.command("submaster driverState"));
  }
  ASSERT_EQ("ok", publisher.command("event-pub driverState"));
  if (!c.reader_first) {
    ASSERT_EQ("ok", reader.command("submaster driverState"));
  }
  ASSERT_EQ("sent 1", publisher.command("event-send driverState 1 1 42"));
  EXPECT_EQ("frame 1 driverState:1,1,1,42 all_alive 1", reader.command("sm-update 1000"));
  ASSERT_EQ("sent 1", publisher.command("event-send driverState 1 1 43"));
  EXPECT_EQ("frame 2 driverState:1,1,1,43 all_alive 1", reader.command("sm-update 1000"));
}

INSTANTIATE_TEST_SUITE_P(Orders, FirstEvent,
                         ::testing::Values(FirstEventCase{true, true}, FirstEventCase{true, false},
                                           FirstEventCase{false, true}, FirstEventCase{false, false}),
                         [](const ::testing::TestParamInfo<FirstEventCase>& i) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so the two flags are spelled out, as in
                           // ReaderFirstTwoProcesses.
                           return std::string(i.param.reader_first ? "ReaderFirst" : "PublisherFirst") +
                                  (i.param.one_process ? "OneProcess" : "TwoProcesses");
                         });

// The masters over ZeroMQ, publisher and subscriber in two processes.
TEST_F(Masters, MastersOverZmq) {
  const std::string peer = testsupport::test_path("bus_peer");
  Child pub(peer, {}, {{"ZMQ=1"}}), sub(peer, {}, {{"ZMQ=1"}});
  ASSERT_EQ("ok", pub.command("event-pub driverState"));
  ASSERT_EQ("ok", sub.command("submaster driverState"));
  std::string r;
  // A ZeroMQ subscription takes effect some time after the socket is made, and events sent before
  // then are lost. So a fresh event is sent each round, with up to 50 ms to arrive, until one gets
  // through.
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ("sent 1", pub.command("event-send driverState 1 1 " + std::to_string(100 + i)));
    r = sub.command("sm-update 50");
    if (r.find("driverState:1,1,1,") != std::string::npos) break;
  }
  EXPECT_NE(std::string::npos, r.find("driverState:1,1,1,1")) << r;
}

}  // namespace
