// busdump as a user runs it: a real process subscribed to real publishers, on both backends.

#include <capnp/compat/json.h>
#include <capnp/message.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "tessel/messaging/socketmaster.h"
#include "tessel/messaging/tests/bus_sockets.h"

namespace {

// The initializer runs before main, so the environment is registered by the time the first test
// starts. GoogleTest owns the object, so nothing here deletes it.
const ::testing::Environment* const kIsolation =
    ::testing::AddGlobalTestEnvironment(new testsupport::SerialisedOrIsolated);

using testsupport::Child;

using bustest::Backend;

class Busdump : public ::testing::TestWithParam<Backend> {
 protected:
  // The variable has to be settled before the context is created, because the messaging backend is
  // selected from the environment.
  void SetUp() override {
    if (GetParam().zmq) {
      setenv("ZMQ", "1", 1);
    } else {
      unsetenv("ZMQ");
    }
    ctx_.reset(Context::create());
  }
  // Publishers go before the context they were created from, the order busdump itself keeps when
  // it shuts down.
  void TearDown() override {
    pubs_.clear();
    ctx_.reset();
    unsetenv("ZMQ");
  }
  // Gives the child the same backend choice as this process; with different ones the two would sit
  // on separate buses and no line would arrive.
  std::vector<std::string> Env() const { return {GetParam().zmq ? "ZMQ=1" : "-ZMQ"}; }
  // The fixture keeps ownership. The returned pointer stays valid until TearDown even when later
  // calls grow the vector, since the vector holds pointers and not the sockets.
  PubSocket* Pub(const char* service) {
    pubs_.emplace_back(PubSocket::create(ctx_.get(), service, true));
    EXPECT_NE(nullptr, pubs_.back());
    return pubs_.back().get();
  }
  void SendDriverState(PubSocket* p, uint32_t frame_id) {
    MessageBuilder msg;
    auto ds = msg.initEvent(true).initDriverState();
    ds.setFrameId(frame_id);
    // 0.5 has an exact binary form, so the value can be compared for equality after its trip
    // through JSON text.
    ds.setFaceProb(0.5f);
    kj::ArrayPtr<capnp::byte> bytes = msg.toBytes();
    p->send(reinterpret_cast<char*>(bytes.begin()), bytes.size());
  }
  // Publishes until busdump (which subscribes a moment after it starts) prints a line.
  std::string FirstLine(Child& dump, PubSocket* p, uint32_t frame_id) {
    // At most 200 waits of 50 ms, about 10 s. Several copies of the event may be sent before the
    // first line is read, so a test that checks later lines calls Quiet first.
    for (int i = 0; i < 200; i++) {
      SendDriverState(p, frame_id);
      std::string line = dump.read_line(50);
      if (line != "<timeout>") return line;  // a line, or "<eof>" when busdump is gone
    }
    return "<timeout>";
  }
  // Reads and drops whatever busdump printed until it is quiet for 200 ms.
  void Quiet(Child& dump) {
    // The loop condition does all the work. Ending on "<eof>" as well keeps a busdump that has
    // exited from holding the loop forever.
    for (std::string l = dump.read_line(200); l != "<timeout>" && l != "<eof>"; l = dump.read_line(200)) {
    }
  }
  // Parses a printed line back into an Event with the same JSON codec.
  void Decode(const std::string& line, capnp::MallocMessageBuilder& out) {
    capnp::JsonCodec json;
    try {
      json.decode(kj::StringPtr(line.c_str()), out.initRoot<tessel::Event>());
    } catch (const kj::Exception& e) {
      // Records the failure without leaving the test, so the caller's field checks still run on
      // whatever was decoded.
      ADD_FAILURE() << "not an Event in JSON: " << line << ": " << e.getDescription().cStr();
    }
  }

  std::unique_ptr<Context> ctx_;
  std::vector<std::unique_ptr<PubSocket>> pubs_;
};

TEST_P(Busdump, PrintsEachEventAsOneJsonLineAndStopsCleanly) {
  PubSocket* p = Pub("driverState");
  Child dump(testsupport::bin_path("busdump"), {"driverState"}, {Env()});
  const std::string line = FirstLine(dump, p, 42);
  // This also rejects the "<timeout>" and "<eof>" markers, which begin with '<'.
  ASSERT_EQ('{', line[0]) << line;
  EXPECT_EQ(std::string::npos, line.find('\n'));
  capnp::MallocMessageBuilder back;
  Decode(line, back);
  tessel::Event::Reader e = back.getRoot<tessel::Event>().asReader();
  ASSERT_TRUE(e.isDriverState()) << line;
  EXPECT_EQ(42u, e.getDriverState().getFrameId());
  EXPECT_EQ(0.5f, e.getDriverState().getFaceProb());
  EXPECT_GT(e.getLogMonoTime(), 0u);

  // Every further event is one more line.
  Quiet(dump);
  // The ids 100 to 102 differ from the earlier 42, so a leftover copy, a lost event or a changed
  // order shows as a mismatch.
  for (uint32_t i = 0; i < 3; i++) SendDriverState(p, 100 + i);
  for (uint32_t i = 0; i < 3; i++) {
    capnp::MallocMessageBuilder m;
    Decode(dump.read_line(), m);
    EXPECT_EQ(100 + i, m.getRoot<tessel::Event>().asReader().getDriverState().getFrameId());
  }

  dump.signal(SIGINT);
  const int status = dump.wait();
  // WIFEXITED holds only when the process returned or called exit; death by the signal's default
  // action would make it false.
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_P(Busdump, SigtermEndsItCleanly) {
  PubSocket* p = Pub("driverState");
  Child dump(testsupport::bin_path("busdump"), {"driverState"}, {Env()});
  // A printed line proves that the handlers are installed, because busdump sets them before it
  // subscribes. A SIGTERM sent earlier could kill it by default.
  ASSERT_EQ('{', FirstLine(dump, p, 1)[0]);
  dump.signal(SIGTERM);
  const int status = dump.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_P(Busdump, SeveralServices) {
  PubSocket* ds = Pub("driverState");
  PubSocket* mv = Pub("modelV2");
  Child dump(testsupport::bin_path("busdump"), {"modelV2", "driverState"}, {Env()});
  ASSERT_EQ('{', FirstLine(dump, ds, 1)[0]);
  std::string line;
  // Copies of the driverState event may still be queued, so lines without modelV2 are passed over
  // while the event is published again.
  for (int i = 0; i < 200 && line.find("modelV2") == std::string::npos; i++) {
    MessageBuilder msg;
    msg.initEvent().initModelV2();
    kj::ArrayPtr<capnp::byte> bytes = msg.toBytes();
    mv->send(reinterpret_cast<char*>(bytes.begin()), bytes.size());
    line = dump.read_line(50);
    if (line == "<eof>") break;
  }
  EXPECT_NE(std::string::npos, line.find("\"modelV2\"")) << line;
}

TEST_P(Busdump, SkipsMalformedMessages) {
  PubSocket* p = Pub("driverState");
  Child dump(testsupport::bin_path("busdump"), {"driverState"}, {Env()});
  ASSERT_EQ('{', FirstLine(dump, p, 1)[0]);
  Quiet(dump);
  // 17 bytes are no whole number of 8-byte words, and read as a Cap'n Proto segment table the
  // first four (0x04030201) claim some 67 million segments.
  char garbage[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  p->send(garbage, sizeof(garbage));
  SendDriverState(p, 9);
  capnp::MallocMessageBuilder m;
  // The very next line must be id 9: Quiet removed the copies of id 1, so a line printed for the
  // garbage would be read here instead.
  Decode(dump.read_line(), m);
  EXPECT_EQ(9u, m.getRoot<tessel::Event>().asReader().getDriverState().getFrameId());
}

TEST_P(Busdump, RefusesBadArguments) {
  // In turn: no service, an unknown one, an unknown one after a valid one, an unknown option, and
  // an option without its value. The first list names its type because no element type can be
  // deduced from bare braces.
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"noSuchService"},
                                        {"driverState", "x"},
                                        {"--bogus", "driverState"},
                                        {"--address"}}) {
    Child dump(testsupport::bin_path("busdump"), args, {Env()});
    // Complaints go to standard error, so standard output closes without a single line.
    EXPECT_EQ("<eof>", dump.read_line());
    const int status = dump.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, Busdump, ::testing::Values(bustest::kMsgq, bustest::kZmq), bustest::backend_name);

// The shared-memory bus: its notices go to standard error, and damage to the queue file does
// not end busdump.
class BusdumpOnSharedMemory : public Busdump {
 protected:
  // Called after dump.wait(), when busdump can add nothing more to the file.
  std::string ErrText() {
    std::ifstream in(err_.path() + "/err");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  Child::Options Opts() {
    Child::Options o{Env()};
    o.err_file = err_ / "err";
    return o;
  }
  // num_readers, the first word of the queue file's header (0 while there is no file).
  static uint64_t ReadersOfDriverState() {
    uint64_t n = 0;
    const int fd = open("/dev/shm/driverState", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // A short read, as from a file that exists but has no header yet, counts as no reader.
    if (pread(fd, &n, sizeof(n), 0) != static_cast<ssize_t>(sizeof(n))) n = 0;
    close(fd);
    return n;
  }
  testsupport::ScratchDir err_{"gazerd_test_busdump"};
};

// busdump started before the publisher shows the publisher's very first event, sent as soon as
// the publisher exists, and says nothing about its reader.
TEST_P(BusdumpOnSharedMemory, ShowsThePublishersFirstEvent) {
  unlink("/dev/shm/driverState");  // a fresh queue: no reader counted before busdump's
  Child dump(testsupport::bin_path("busdump"), {"driverState"}, Opts());
  for (int i = 0; i < 1000 && ReadersOfDriverState() == 0; i++) usleep(10000);
  ASSERT_EQ(1u, ReadersOfDriverState()) << "busdump did not subscribe";
  PubSocket* p = Pub("driverState");
  SendDriverState(p, 5);
  const std::string line = dump.read_line();
  capnp::MallocMessageBuilder m;
  Decode(line, m);
  EXPECT_EQ(5u, m.getRoot<tessel::Event>().asReader().getDriverState().getFrameId()) << line;
  dump.signal(SIGTERM);
  dump.wait();
  EXPECT_EQ("", ErrText());
}

// The bus's notices must not land among the JSON lines. Here busdump's reader is evicted
// after the ring moved on under it (another writer of the header clears its slot), which the
// queue reports with what was lost.
TEST_P(BusdumpOnSharedMemory, NoticesStayOffTheJsonStream) {
  PubSocket* p = Pub("driverState");
  Child dump(testsupport::bin_path("busdump"), {"driverState"}, Opts());
  ASSERT_EQ('{', FirstLine(dump, p, 7)[0]);
  Quiet(dump);
  const int fd = open("/dev/shm/driverState", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Two cycles on (the offset stays, so the reader sees nothing new until it is evicted), then
  // every slot cleared.
  uint64_t write_pointer = 0;
  ASSERT_EQ(8, pread(fd, &write_pointer, 8, 8));
  write_pointer += uint64_t{2} << 32;
  ASSERT_EQ(8, pwrite(fd, &write_pointer, 8, 8));
  const uint64_t zeros[10] = {};
  ASSERT_EQ(80, pwrite(fd, zeros, 80, 184));
  close(fd);
  const std::string first = FirstLine(dump, p, 8);
  EXPECT_EQ('{', first[0]) << first;
  for (uint32_t i = 0; i < 5; i++) SendDriverState(p, 10 + i);
  for (std::string l = dump.read_line(300); l != Child::kTimeout && l != Child::kEof; l = dump.read_line(300)) {
    EXPECT_EQ('{', l[0]) << l;
  }
  dump.signal(SIGTERM);
  dump.wait();
  EXPECT_NE(std::string::npos, ErrText().find("driverState: Reader was evicted, reconnecting; the messages published "
                                              "since its last read were overwritten and are lost"))
      << ErrText();
}

TEST_P(BusdumpOnSharedMemory, SurvivesATruncatedQueue) {
  PubSocket* p = Pub("driverState");
  Child dump(testsupport::bin_path("busdump"), {"driverState"}, Opts());
  ASSERT_EQ('{', FirstLine(dump, p, 1)[0]);
  ASSERT_EQ(0, truncate("/dev/shm/driverState", 0));
  // Publishing repeats until a line comes, so the test does not depend on the first event after
  // the truncation getting through.
  const std::string after = FirstLine(dump, p, 2);
  EXPECT_EQ('{', after[0]) << after;
  int status = 0;
  EXPECT_FALSE(dump.exited(&status)) << status;
  dump.signal(SIGTERM);
  status = dump.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << ErrText();
}

// Only the shared-memory backend, since these tests work on the queue file /dev/shm/driverState
// itself.
INSTANTIATE_TEST_SUITE_P(Backends, BusdumpOnSharedMemory, ::testing::Values(bustest::kMsgq), bustest::backend_name);

}  // namespace
