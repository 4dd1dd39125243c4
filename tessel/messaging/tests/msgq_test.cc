// The shared-memory queue, driven through its free functions on real /dev/shm files.

#include "tessel/messaging/msgq.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "tessel/messaging/tests/payload.h"

namespace {

const ::testing::Environment* const kIsolation =
    ::testing::AddGlobalTestEnvironment(new testsupport::SerialisedOrIsolated);

using testsupport::Child;

constexpr size_t BIG = 10485760;  // the backend's default data area
constexpr size_t SMALL = 65536;

uint64_t pack(uint32_t cycle, uint32_t offset) {
  return (static_cast<uint64_t>(cycle) << 32) | offset;
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) n++;
  return n;
}

class Queue : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& q : handles_) msgq_close_queue(q.get());
    unlink(("/dev/shm/" + ep_).c_str());
  }

  msgq_queue_t* Open(size_t size = SMALL) {
    handles_.push_back(std::make_unique<msgq_queue_t>());
    msgq_queue_t* q = handles_.back().get();
    EXPECT_EQ(0, msgq_new_queue(q, ep_.c_str(), size));
    return q;
  }
  msgq_queue_t* Publisher(size_t size = SMALL) {
    msgq_queue_t* q = Open(size);
    msgq_init_publisher(q);
    return q;
  }
  msgq_queue_t* Subscriber(size_t size = SMALL, bool conflate = false) {
    msgq_queue_t* q = Open(size);
    msgq_init_subscriber(q);
    q->read_conflate = conflate;
    return q;
  }

  int Send(msgq_queue_t* q, size_t size, uint32_t seq) {
    std::vector<char> buf(size);
    bustest::fill_payload(buf.data(), size, seq);
    msgq_msg_t msg = {size, buf.data()};
    return msgq_msg_send(&msg, q);
  }

  // Sequence number of the next message, -1 when there is none; fails the test on damage.
  int64_t Receive(msgq_queue_t* q, size_t* size_out = nullptr) {
    msgq_msg_t msg = {};
    int r = msgq_msg_recv(&msg, q);
    EXPECT_GE(r, 0);
    if (r <= 0) {
      EXPECT_EQ(0u, msg.size);
      return -1;
    }
    uint32_t seq = 0;
    EXPECT_TRUE(bustest::check_payload(msg.data, msg.size, &seq)) << "damaged payload";
    if (size_out) *size_out = msg.size;
    msgq_msg_close(&msg);
    return seq;
  }

  int64_t* Tag(msgq_queue_t* q, uint32_t offset) { return reinterpret_cast<int64_t*>(q->data + offset); }

  std::string ep_ = testsupport::unique_name("gazerd_test_msgq");
  std::vector<std::unique_ptr<msgq_queue_t>> handles_;
};

TEST_F(Queue, EmptyReceiveReturnsZeroWithSizeZero) {
  Publisher();
  msgq_queue_t* sub = Subscriber();
  msgq_msg_t msg = {123, nullptr};
  EXPECT_EQ(0, msgq_msg_recv(&msg, sub));
  EXPECT_EQ(0u, msg.size);
  EXPECT_EQ(0, msgq_msg_ready(sub));
}

TEST_F(Queue, FileHasHeaderPlusDataArea) {
  Open(SMALL);
  struct stat st;
  ASSERT_EQ(0, stat(("/dev/shm/" + ep_).c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(SMALL + 264), st.st_size);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0664u & ~mask, st.st_mode & 0777) << "mode 0664 less the umask";
}

TEST_F(Queue, OpenFailsCleanlyWhenFileCannotBeCreated) {
  msgq_queue_t q = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, msgq_new_queue(&q, "no_such_dir/queue", SMALL));
  EXPECT_EQ("Warning, could not open: /dev/shm/no_such_dir/queue\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(nullptr, q.mmap_p);
}

TEST_F(Queue, OversizedQueueIsAProgrammingError) {
  msgq_queue_t q = {};
  EXPECT_DEATH(msgq_new_queue(&q, ep_.c_str(), 0xFFFFFFFFull), "size < 0xFFFFFFFF");
}

TEST_F(Queue, HeaderAndFrameBytesAreWhereTheFormatSaysTheyAre) {
  msgq_queue_t* pub = Publisher();
  msgq_queue_t* sub = Subscriber();
  ASSERT_EQ(100, Send(pub, 100, 7));
  // Read the file itself, not through the handle.
  int fd = open(("/dev/shm/" + ep_).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<unsigned char> file(264 + 8 + 104);
  ASSERT_EQ(static_cast<ssize_t>(file.size()), pread(fd, file.data(), file.size(), 0));
  close(fd);
  auto word = [&](size_t off) {
    uint64_t v;
    memcpy(&v, &file[off], 8);
    return v;
  };
  EXPECT_EQ(1u, word(0));                     // num_readers
  EXPECT_EQ(pack(0, 112), word(8));           // write pointer: cycle 0, ALIGN(8 + 100)
  EXPECT_EQ(pub->write_uid_local, word(16));  // write_uid
  EXPECT_EQ(pack(0, 0), word(24));            // read_pointers[0]
  EXPECT_EQ(1u, word(104));                   // read_valids[0]
  EXPECT_EQ(sub->read_uid_local, word(184));  // read_uids[0]
  EXPECT_EQ(100u, word(264));                 // size tag of the first frame
  uint32_t seq = 0;
  EXPECT_TRUE(bustest::check_payload(reinterpret_cast<char*>(&file[272]), 100, &seq));
  EXPECT_EQ(7u, seq);
}

TEST_F(Queue, UidIsThreadIdWithRandomHighBits) {
  const uint64_t a = msgq_get_uid(), b = msgq_get_uid(), c = msgq_get_uid();
  const uint32_t tid = static_cast<uint32_t>(syscall(SYS_gettid));
  EXPECT_EQ(tid, static_cast<uint32_t>(a));
  EXPECT_EQ(tid, static_cast<uint32_t>(b));
  EXPECT_FALSE(a == b && b == c) << "three equal random halves";
}

TEST_F(Queue, LateSubscriberSeesOnlyMessagesAfterItAttached) {
  msgq_queue_t* pub = Publisher();
  for (uint32_t i = 0; i < 3; i++) ASSERT_EQ(64, Send(pub, 64, i));
  msgq_queue_t* sub = Subscriber();
  EXPECT_EQ(-1, Receive(sub));
  ASSERT_EQ(64, Send(pub, 64, 3));
  EXPECT_EQ(3, Receive(sub));
  EXPECT_EQ(-1, Receive(sub));
}

TEST_F(Queue, MessagesArriveInOrderIntact) {
  msgq_queue_t* pub = Publisher();
  msgq_queue_t* sub = Subscriber();
  const size_t sizes[] = {1, 7, 8, 9, 100, 4096, 20000};
  uint32_t seq = 0;
  for (size_t s : sizes) ASSERT_EQ(static_cast<int>(s), Send(pub, s, seq++));
  for (size_t i = 0; i < std::size(sizes); i++) {
    size_t got = 0;
    int64_t r = Receive(sub, &got);
    EXPECT_EQ(sizes[i], got);
    if (sizes[i] >= 4) {
      EXPECT_EQ(static_cast<int64_t>(i), r);
    }
  }
}

TEST_F(Queue, ConflatingSubscriberGetsOnlyTheNewest) {
  msgq_queue_t* pub = Publisher();
  msgq_queue_t* sub = Subscriber(SMALL, true);
  for (uint32_t i = 0; i < 5; i++) ASSERT_EQ(32, Send(pub, 32, i));
  EXPECT_EQ(1, msgq_msg_ready(sub));
  EXPECT_EQ(4, Receive(sub));
  EXPECT_EQ(-1, Receive(sub));
}

// A frame after which 8 bytes or fewer would remain goes to offset 0 of the next cycle,
// behind a -1 marker; with 16 or more it is written in place.
struct WrapCase {
  size_t payload;
  size_t remainder;  // bytes of the data area left behind the frame if written in place
  bool wraps;
};

void PrintTo(const WrapCase& c, std::ostream* os) {
  *os << c.payload << "-byte payload, " << c.remainder << " bytes left behind";
}

class QueueWrap : public Queue, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(QueueWrap, PlacesTheFrameAndTheReaderFollows) {
  const WrapCase c = GetParam();
  const uint32_t total = static_cast<uint32_t>(msgq::ALIGN(c.payload + 8));
  const uint32_t wp = static_cast<uint32_t>(BIG - total - c.remainder);
  msgq_queue_t* pub = Publisher(BIG);
  *pub->write_pointer = pack(5, wp);  // a publisher that ran before left the writer here
  msgq_queue_t* sub = Subscriber(BIG);

  ASSERT_EQ(static_cast<int>(c.payload), Send(pub, c.payload, 42));
  if (c.wraps) {
    EXPECT_EQ(-1, *Tag(pub, wp));
    EXPECT_EQ(static_cast<int64_t>(c.payload), *Tag(pub, 0));
    EXPECT_EQ(pack(6, total), pub->write_pointer->load());
  } else {
    EXPECT_EQ(static_cast<int64_t>(c.payload), *Tag(pub, wp));
    EXPECT_EQ(pack(5, wp + total), pub->write_pointer->load());
  }
  EXPECT_EQ(42, Receive(sub));
  ASSERT_EQ(static_cast<int>(c.payload), Send(pub, c.payload, 43));
  EXPECT_EQ(43, Receive(sub));
  EXPECT_EQ(-1, Receive(sub));
}

INSTANTIATE_TEST_SUITE_P(Remainders, QueueWrap,
                         ::testing::Values(WrapCase{100, 0, true}, WrapCase{100, 8, true}, WrapCase{100, 16, false},
                                           WrapCase{100, 24, false}, WrapCase{4096, 8, true}, WrapCase{4096, 16, false},
                                           WrapCase{4, 8, true}, WrapCase{5, 16, false}));

TEST_F(Queue, ReaderAcrossManyWrapsReceivesEverythingIntact) {
  msgq_queue_t* pub = Publisher(SMALL);
  msgq_queue_t* sub = Subscriber(SMALL);
  std::srand(1234);
  for (uint32_t i = 0; i < 2000; i++) {
    const size_t size = 4 + std::rand() % 5000;
    ASSERT_EQ(static_cast<int>(size), Send(pub, size, i));
    ASSERT_EQ(static_cast<int64_t>(i), Receive(sub)) << "message " << i;
  }
  EXPECT_GT(pub->write_pointer->load() >> 32, 50u) << "the test should wrap many times";
}

TEST_F(Queue, LaggingReaderResetsToNewestWithoutError) {
  msgq_queue_t* pub = Publisher(SMALL);
  msgq_queue_t* sub = Subscriber(SMALL);
  ASSERT_EQ(1000, Send(pub, 1000, 0));
  for (uint32_t i = 1; i < 200; i++) ASSERT_EQ(1000, Send(pub, 1000, i));  // three buffers of traffic
  EXPECT_EQ(0u, *sub->read_valids[sub->reader_id]);
  EXPECT_EQ(-1, Receive(sub)) << "the backlog is lost";
  EXPECT_EQ(1u, *sub->read_valids[sub->reader_id]);
  ASSERT_EQ(1000, Send(pub, 1000, 500));
  EXPECT_EQ(500, Receive(sub));
}

TEST_F(Queue, MessageMustFitThreeTimes) {
  msgq_queue_t* pub = Publisher(SMALL);
  const size_t largest = SMALL / 3 / 8 * 8 - 8;  // its frame, 8 + payload, is a third of the area at most
  EXPECT_EQ(static_cast<int>(largest), Send(pub, largest, 0));
  EXPECT_DEATH(Send(pub, largest + 1, 0), "3 \\* total_msg_size <= q->size");
}

TEST_F(Queue, ReceiveWithoutSlotIsAProgrammingError) {
  msgq_queue_t* q = Open();
  msgq_msg_t msg = {};
  EXPECT_DEATH(msgq_msg_recv(&msg, q), "id >= 0");
}

// The queue file is writable by every local process: a damaged frame must not end the reader.
struct CorruptTag {
  const char* name;
  int64_t tag;
};

void PrintTo(const CorruptTag& c, std::ostream* os) {
  *os << c.name;
}

class QueueCorruptTag : public Queue, public ::testing::WithParamInterface<CorruptTag> {};

TEST_P(QueueCorruptTag, WarnsOnceResetsAndCarriesOn) {
  msgq_queue_t* pub = Publisher(SMALL);
  msgq_queue_t* sub = Subscriber(SMALL);
  const int64_t tag = GetParam().tag;

  ASSERT_EQ(100, Send(pub, 100, 1));
  *Tag(pub, 0) = tag;
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, Receive(sub));
  ASSERT_EQ(100, Send(pub, 100, 2));
  EXPECT_EQ(2, Receive(sub));
  // The same damage again is not reported a second time by this handle.
  const uint32_t at = static_cast<uint32_t>(pub->write_pointer->load());
  ASSERT_EQ(100, Send(pub, 100, 3));
  *Tag(pub, at) = tag;
  EXPECT_EQ(-1, Receive(sub));
  ASSERT_EQ(100, Send(pub, 100, 4));
  EXPECT_EQ(4, Receive(sub));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(1u, count_of(out, "damaged queue")) << out;
  EXPECT_NE(std::string::npos, out.find(ep_)) << out;
}

INSTANTIATE_TEST_SUITE_P(Tags, QueueCorruptTag,
                         ::testing::Values(CorruptTag{"Zero", 0}, CorruptTag{"Negative", -5},
                                           CorruptTag{"MinInt", INT64_MIN},
                                           CorruptTag{"EqualToSize", static_cast<int64_t>(SMALL)},
                                           CorruptTag{"AboveSize", static_cast<int64_t>(SMALL) + 100},
                                           CorruptTag{"Huge", INT64_MAX},
                                           CorruptTag{"RunsPastTheEnd", static_cast<int64_t>(SMALL) - 4}),
                         [](const ::testing::TestParamInfo<CorruptTag>& i) { return std::string(i.param.name); });

TEST_F(Queue, DamagedReadPositionResynchronises) {
  msgq_queue_t* pub = Publisher(SMALL);
  msgq_queue_t* sub = Subscriber(SMALL);
  ASSERT_EQ(100, Send(pub, 100, 1));
  for (uint64_t bad : {pack(0, SMALL + 64), pack(0, 3), pack(0, SMALL - 4)}) {
    *sub->read_pointers[sub->reader_id] = bad;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Receive(sub));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(100, Send(pub, 100, 9));
    EXPECT_EQ(9, Receive(sub));
  }
}

TEST_F(Queue, DamagedWritePositionStartsANewCycle) {
  msgq_queue_t* pub = Publisher(SMALL);
  msgq_queue_t* sub = Subscriber(SMALL);
  *pub->write_pointer = pack(3, SMALL + 4096);
  testing::internal::CaptureStdout();
  ASSERT_EQ(100, Send(pub, 100, 1));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("damaged queue")) << out;
  EXPECT_EQ(pack(4, 112), pub->write_pointer->load());
  EXPECT_EQ(-1, Receive(sub)) << "the reader resynchronises at the newest position";
  ASSERT_EQ(100, Send(pub, 100, 2));
  EXPECT_EQ(2, Receive(sub));
}

// The reader count is outside input too: at 2^64 - 1 (where n + 1 wraps to 0) or any other
// value beyond the slots, a new reader still takes one of the ten slots and nothing outside
// the reader arrays is written.
TEST_F(Queue, DamagedReaderCountStaysWithinTheSlots) {
  for (uint64_t bad : {uint64_t{UINT64_MAX}, uint64_t{1000000}, uint64_t{10}, uint64_t{11}}) {
    msgq_queue_t* pub = Publisher(SMALL);
    const uint64_t writer = pub->write_uid->load();
    *pub->num_readers = bad;
    EXPECT_EQ(100, Send(pub, 100, 1));
    msgq_queue_t* sub = Subscriber(SMALL);
    EXPECT_GE(sub->reader_id, 0) << bad;
    EXPECT_LT(sub->reader_id, 10) << bad;
    EXPECT_EQ(writer, pub->write_uid->load()) << "write_uid untouched, " << bad;
    for (uint32_t i = 2; i < 20; i++) {
      ASSERT_EQ(100, Send(pub, 100, i)) << bad;
      EXPECT_EQ(static_cast<int64_t>(i), Receive(sub)) << bad;
    }
  }
}

// Twice as many readers as slots: the ten that hold a slot keep it and get every message;
// the other ten say once that they wait, and nobody is evicted. A slot given back goes to
// one of the waiting readers.
TEST_F(Queue, TwiceTheSlotsKeepsTheReadersThatHoldOne) {
  msgq_queue_t* pub = Publisher();
  std::vector<msgq_queue_t*> subs;
  testing::internal::CaptureStdout();
  for (int i = 0; i < 20; i++) subs.push_back(Subscriber());
  for (uint32_t m = 0; m < 50; m++) {
    ASSERT_EQ(16, Send(pub, 16, m));
    for (int i = 0; i < 10; i++) EXPECT_EQ(static_cast<int64_t>(m), Receive(subs[i])) << i;
    for (int i = 10; i < 20; i++) EXPECT_EQ(-1, Receive(subs[i])) << i;
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(10u, count_of(out, "reader slots are held by live readers")) << out;
  EXPECT_EQ(0u, count_of(out, "evict")) << out;
  for (int i = 0; i < 10; i++) EXPECT_EQ(i, subs[i]->reader_id);
  for (int i = 10; i < 20; i++) EXPECT_EQ(-1, subs[i]->reader_id);

  // The first holder leaves; a waiting reader takes its slot at its next try (at most every
  // 100 ms) and reads from then on.
  msgq_close_queue(subs[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, Receive(subs[10]));
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, subs[10]->reader_id) << out;
  ASSERT_EQ(16, Send(pub, 16, 77));
  EXPECT_EQ(77, Receive(subs[10]));
  EXPECT_EQ(77, Receive(subs[9]));
}

// A new publisher takes over the writing; readers keep their slots and read on from where
// they were: what the old publisher sent that they had not read yet, then the new one's first
// message. Nothing is reported about them.
TEST_F(Queue, NewPublisherTakesOver) {
  msgq_queue_t* old_pub = Publisher();
  msgq_queue_t* sub = Subscriber();
  ASSERT_EQ(10, Send(old_pub, 10, 1));
  testing::internal::CaptureStdout();
  msgq_queue_t* new_pub = Publisher();
  EXPECT_EQ(1u, new_pub->num_readers->load()) << "the reader keeps its slot";
  EXPECT_EQ(pack(0, 24), new_pub->write_pointer->load()) << "a restarted writer continues where the old one stopped";

  errno = 0;
  EXPECT_EQ(-1, Send(old_pub, 10, 2));
  EXPECT_EQ(EADDRINUSE, errno);
  EXPECT_EQ(-1, Send(old_pub, 10, 3));
  EXPECT_EQ(EADDRINUSE, errno);
  ASSERT_EQ(10, Send(new_pub, 10, 4));
  EXPECT_EQ(1, Receive(sub));
  EXPECT_EQ(4, Receive(sub));
  EXPECT_EQ(-1, Receive(sub));
  EXPECT_EQ("Killing old publisher: " + ep_ + "\n", testing::internal::GetCapturedStdout())
      << "once per takeover, and nothing about the reader";

  // The newer publisher leaves: the older one publishes again at once, and says so once.
  msgq_close_queue(new_pub);
  testing::internal::CaptureStdout();
  EXPECT_EQ(10, Send(old_pub, 10, 5));
  EXPECT_EQ(10, Send(old_pub, 10, 6));
  EXPECT_EQ(ep_ + ": the publisher that took over is gone; publishing again\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(5, Receive(sub));
  EXPECT_EQ(6, Receive(sub));
}

// Slots cleared under the readers, as a writer of the header that evicts readers does (a
// publisher of another make taking over, say).
void evict_all(msgq_queue_t* q) {
  *q->num_readers = 0;
  for (size_t i = 0; i < msgq::NUM_READERS; i++) {
    *q->read_valids[i] = 0;
    *q->read_uids[i] = 0;
  }
}

// An evicted reader claims a slot again and reads on from where it was, losing nothing, while
// the ring still holds what came since; it says nothing then.
TEST_F(Queue, EvictedReaderReadsOnWhereItWas) {
  msgq_queue_t* pub = Publisher();
  msgq_queue_t* sub = Subscriber();
  msgq_queue_t* conflating = Subscriber(SMALL, true);
  ASSERT_EQ(100, Send(pub, 100, 1));
  EXPECT_EQ(1, Receive(sub));
  ASSERT_EQ(100, Send(pub, 100, 2));
  evict_all(pub);
  ASSERT_EQ(100, Send(pub, 100, 3));
  testing::internal::CaptureStdout();
  EXPECT_EQ(2, Receive(sub));
  EXPECT_EQ(3, Receive(sub));
  EXPECT_EQ(-1, Receive(sub));
  EXPECT_EQ(3, Receive(conflating));
  ASSERT_EQ(100, Send(pub, 100, 4));
  EXPECT_EQ(4, Receive(sub));
  EXPECT_EQ(4, Receive(conflating));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(2u, pub->num_readers->load());
}

// An evicted reader that cannot read on says so, with what it lost, and starts at the newest
// message: the ring was overwritten since its last read, or the writer is so far ahead that
// its next frame could reach the reader's position before the reader holds a slot again.
struct LossCase {
  const char* name;
  int messages;  // 1000-byte messages sent while the reader had no slot
  const char* says;
};

void PrintTo(const LossCase& c, std::ostream* os) {
  *os << c.name;
}

class QueueEvictedLoss : public Queue, public ::testing::WithParamInterface<LossCase> {};

TEST_P(QueueEvictedLoss, SaysWhatWasLost) {
  const LossCase c = GetParam();
  msgq_queue_t* pub = Publisher();
  msgq_queue_t* sub = Subscriber();
  evict_all(pub);
  for (int i = 0; i < c.messages; i++) ASSERT_EQ(1000, Send(pub, 1000, static_cast<uint32_t>(i)));
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, Receive(sub));
  EXPECT_EQ(ep_ + ": Reader was evicted, reconnecting; " + c.says + "\n", testing::internal::GetCapturedStdout());
  ASSERT_EQ(1000, Send(pub, 1000, 777));
  EXPECT_EQ(777, Receive(sub));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueEvictedLoss,
    ::testing::Values(LossCase{"Overwritten", 200,
                               "the messages published since its last read were overwritten and are lost"},
                      LossCase{"WriterCloseBehind", 50, "50 unread messages (50000 bytes) lost"}),
    [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

TEST_F(Queue, AllReadersUpdated) {
  msgq_queue_t* pub = Publisher();
  EXPECT_FALSE(msgq_all_readers_updated(pub)) << "no readers";
  msgq_queue_t* a = Subscriber();
  msgq_queue_t* b = Subscriber();
  EXPECT_TRUE(msgq_all_readers_updated(pub));
  ASSERT_EQ(10, Send(pub, 10, 1));
  EXPECT_FALSE(msgq_all_readers_updated(pub));
  Receive(a);
  EXPECT_FALSE(msgq_all_readers_updated(pub));
  Receive(b);
  EXPECT_TRUE(msgq_all_readers_updated(pub));
}

TEST_F(Queue, ClosedReaderIsNeverSignalledAgain) {
  msgq_queue_t* pub = Publisher();
  msgq_queue_t* a = Subscriber();
  msgq_queue_t* b = Subscriber();
  const int slot = a->reader_id;
  ASSERT_EQ(10, Send(pub, 10, 1));
  msgq_close_queue(a);
  EXPECT_EQ(0u, pub->read_uids[slot]->load());
  EXPECT_EQ(0u, pub->read_valids[slot]->load());
  EXPECT_EQ(nullptr, a->mmap_p);
  // The departed reader's unread message no longer holds back the others.
  Receive(b);
  EXPECT_TRUE(msgq_all_readers_updated(pub));
  msgq_close_queue(a);  // closing twice is harmless
}

TEST_F(Queue, ClosingAnEvictedReaderLeavesTheNewOwnerAlone) {
  msgq_queue_t* pub = Publisher();
  std::vector<msgq_queue_t*> subs;
  for (int i = 0; i < 10; i++) subs.push_back(Subscriber());
  evict_all(pub);
  msgq_queue_t* newcomer = Subscriber();  // takes slot 0
  ASSERT_EQ(0, newcomer->reader_id);
  msgq_close_queue(subs[0]);  // the old owner of slot 0
  EXPECT_EQ(newcomer->read_uid_local, newcomer->read_uids[0]->load());
  EXPECT_EQ(1u, newcomer->read_valids[0]->load());
}

// Counts the wake-ups the process's threads receive (replacing the queue's do-nothing handler).
std::atomic<int> wakeups{0};
void count_wakeup(int) {
  wakeups++;
}

struct WakeupCounter {
  WakeupCounter() {
    struct sigaction act = {};
    act.sa_handler = count_wakeup;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    sigaction(SIGUSR2, &act, &old);
    wakeups = 0;
  }
  ~WakeupCounter() { sigaction(SIGUSR2, &old, nullptr); }
  struct sigaction old;
};

// Waits until `flag` reaches `value` (another thread moves it on).
void await(const std::atomic<int>& flag, int value) {
  while (flag.load() < value) std::this_thread::yield();
}

// A reader that tests readiness and then sleeps, without holding the wake-up back in between
// (as other processes on the bus may do), misses the signal of a message that arrives in that
// gap. The next message must wake it all the same, although it has an unread message.
TEST_F(Queue, ReaderThatMissedAWakeupIsWokenByTheNext) {
  msgq_queue_t* pub = Publisher();
  std::atomic<int> stage{0};
  bool interrupted = false;
  int64_t first = -2, second = -2;
  std::thread reader([&] {
    msgq_queue_t q = {};
    ASSERT_EQ(0, msgq_new_queue(&q, ep_.c_str(), SMALL));
    msgq_init_subscriber(&q);
    stage = 1;
    await(stage, 2);  // meanwhile the first message came, and its wake-up was spent
    EXPECT_EQ(1, msgq_msg_ready(&q));
    sigset_t wakeup, unblocked;
    sigemptyset(&wakeup);
    sigaddset(&wakeup, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &wakeup, &unblocked);
    stage = 3;
    struct timespec ts = {30, 0};
    interrupted = ppoll(nullptr, 0, &ts, &unblocked) < 0 && errno == EINTR;
    pthread_sigmask(SIG_SETMASK, &unblocked, nullptr);
    first = Receive(&q);
    second = Receive(&q);
    msgq_close_queue(&q);
  });
  await(stage, 1);
  WakeupCounter counter;
  ASSERT_EQ(16, Send(pub, 16, 0));
  while (wakeups == 0) std::this_thread::yield();
  stage = 2;
  await(stage, 3);
  ASSERT_EQ(16, Send(pub, 16, 1));
  reader.join();
  EXPECT_TRUE(interrupted) << "the second message did not wake the reader";
  EXPECT_EQ(2, wakeups.load());
  EXPECT_EQ(0, first);
  EXPECT_EQ(1, second);
}

// A thread never signals itself: it is busy sending, not asleep.
TEST_F(Queue, ReaderInTheSendingThreadIsNotSignalled) {
  msgq_queue_t* pub = Publisher();
  msgq_queue_t* reader = Subscriber();
  WakeupCounter counter;
  for (uint32_t i = 0; i < 20; i++) ASSERT_EQ(16, Send(pub, 16, i));
  EXPECT_EQ(0, wakeups.load());
  for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(static_cast<int64_t>(i), Receive(reader));
}

TEST_F(Queue, ClosedReaderGetsNoSignalAtAll) {
  msgq_queue_t* pub = Publisher();
  std::atomic<int> stage{0};
  std::thread reader([&] {  // stays alive after closing: its thread id still names it
    msgq_queue_t q = {};
    ASSERT_EQ(0, msgq_new_queue(&q, ep_.c_str(), SMALL));
    msgq_init_subscriber(&q);
    msgq_close_queue(&q);
    stage = 1;
    await(stage, 2);
  });
  await(stage, 1);
  WakeupCounter counter;
  for (uint32_t i = 0; i < 10; i++) ASSERT_EQ(16, Send(pub, 16, i));
  stage = 2;
  reader.join();
  EXPECT_EQ(0, wakeups.load());
}

// The header is writable by any local process. Thread ids written into it that do not
// belong to a participant of this queue (here an unrelated process, which SIGUSR2 would end)
// are never signalled: neither by the publisher's sends, nor by a new reader looking for a
// slot, nor by a publisher that finds such a thread named as the queue's writer. Their slots
// are given back.
TEST_F(Queue, ThreadsNamedInTheHeaderAreSignalledOnlyWhenTheyReadThisQueue) {
  Child stranger("/bin/sleep", {"60"});
  ASSERT_TRUE(stranger.started());
  const uint64_t forged = (uint64_t{0x5eed} << 32) | static_cast<uint32_t>(stranger.pid());
  msgq_queue_t* pub = Publisher();
  auto forge_all_slots = [&] {
    *pub->num_readers = 10;
    for (int i = 0; i < 10; i++) *pub->read_uids[i] = forged;
  };

  forge_all_slots();
  for (uint32_t i = 0; i < 20; i++) ASSERT_EQ(16, Send(pub, 16, i));
  for (int i = 0; i < 10; i++) EXPECT_EQ(0u, pub->read_uids[i]->load()) << "slot " << i << " given back";

  forge_all_slots();
  testing::internal::CaptureStdout();
  msgq_queue_t* sub = Subscriber();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, sub->reader_id) << out;
  ASSERT_EQ(16, Send(pub, 16, 100));
  EXPECT_EQ(100, Receive(sub));

  *pub->write_uid = forged;
  testing::internal::CaptureStdout();
  EXPECT_EQ(16, Send(pub, 16, 101)) << "a writer that does not map the queue is no publisher";
  testing::internal::GetCapturedStdout();

  int status = 0;
  EXPECT_FALSE(stranger.exited(&status)) << "the unrelated process was signalled: " << status;
}

// Whether process `pid` (a child of this one) turns into a zombie within a few seconds.
bool becomes_zombie(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 500; i++) {
    std::string stat;
    if (FILE* f = fopen(path.c_str(), "re")) {
      char buf[512];
      buf[fread(buf, 1, sizeof(buf) - 1, f)] = 0;
      fclose(f);
      stat = buf;
    }
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A reader process killed with SIGKILL never closes: the publisher finds it gone (dead, or a
// zombie nobody reaped yet) at the next send, gives the slot back (so it is never signalled again, whoever gets its
// thread id later) and a new reader takes it.
TEST_F(Queue, SlotOfAKilledReaderIsReclaimed) {
  msgq_queue_t* pub = Publisher(BIG);
  std::vector<msgq_queue_t*> subs;
  for (int i = 0; i < 9; i++) subs.push_back(Subscriber(BIG));
  Child dead(testsupport::test_path("bus_peer"), {});
  ASSERT_EQ("ok", dead.command("sub " + ep_ + " 0 0"));
  ASSERT_EQ(10u, pub->num_readers->load());
  EXPECT_EQ(static_cast<uint32_t>(dead.pid()), static_cast<uint32_t>(pub->read_uids[9]->load()));
  dead.signal(SIGKILL);
  // Not reaped yet: a zombie, as when its parent does not wait for it.
  ASSERT_TRUE(becomes_zombie(dead.pid()));

  ASSERT_EQ(16, Send(pub, 16, 1));
  EXPECT_EQ(0u, pub->read_uids[9]->load());
  EXPECT_EQ(0u, pub->read_valids[9]->load());
  dead.wait();

  testing::internal::CaptureStdout();
  msgq_queue_t* newcomer = Subscriber(BIG);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(9, newcomer->reader_id) << out;
  EXPECT_EQ("", out);
  ASSERT_EQ(16, Send(pub, 16, 2));
  EXPECT_EQ(2, Receive(newcomer));
  for (msgq_queue_t* s : subs) {
    EXPECT_EQ(1, Receive(s));
    EXPECT_EQ(2, Receive(s));
  }
}

// A publisher that took over and then died without closing: the superseded one finds it gone
// (its thread is checked again at most a second after the last check) and publishes again.
TEST_F(Queue, SupersededPublisherResumesWhenTheNewerOneDies) {
  msgq_queue_t* old_pub = Publisher(BIG);
  Child newer(testsupport::test_path("bus_peer"), {});
  ASSERT_EQ("ok", newer.command("pub " + ep_ + " 0"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, Send(old_pub, 16, 1));
  EXPECT_EQ(EADDRINUSE, errno);
  newer.signal(SIGKILL);
  newer.wait();
  int sent = -1;
  for (int i = 0; i < 300 && sent < 0; i++) {
    sent = Send(old_pub, 16, 2);
    if (sent < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(16, sent);
  EXPECT_EQ(1u, count_of(out, "Killing old publisher")) << out;
  EXPECT_EQ(1u, count_of(out, "publishing again")) << out;
}

// Truncating a live queue file (to nothing, or to its header) takes the pages away from every
// mapping. Neither the publisher nor the reader dies of it: each reports it once, the file
// gets its length back, and messages flow again.
class QueueTruncated : public Queue, public ::testing::WithParamInterface<off_t> {};

TEST_P(QueueTruncated, PublisherAndReaderCarryOn) {
  msgq_queue_t* pub = Publisher(SMALL);
  msgq_queue_t* sub = Subscriber(SMALL);
  // Past the first page: a file cut to its header keeps that page (zeroed behind the end).
  for (uint32_t i = 0; i < 50; i++) {
    ASSERT_EQ(100, Send(pub, 100, 1));
    ASSERT_EQ(1, Receive(sub));
  }
  ASSERT_EQ(0, truncate(("/dev/shm/" + ep_).c_str(), GetParam()));

  testing::internal::CaptureStdout();
  EXPECT_EQ(100, Send(pub, 100, 2));
  // Sent to the restored file: it reaches the reader when the cut left the header (and the
  // reader's slot with it), not when the header was lost too.
  const int64_t second = Receive(sub);
  EXPECT_TRUE(second == -1 || second == 2) << second;
  for (uint32_t i = 3; i < 10; i++) {
    ASSERT_EQ(100, Send(pub, 100, i));
    EXPECT_EQ(static_cast<int64_t>(i), Receive(sub));
  }
  // The first handle to touch the file restores it; the other finds it restored (or
  // truncated, if it comes first). Either way one line per handle at most.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_GE(count_of(out, "the queue file was truncated"), 1u) << out;
  EXPECT_LE(count_of(out, "\n"), 2u) << out;
  struct stat st;
  ASSERT_EQ(0, stat(("/dev/shm/" + ep_).c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(SMALL + 264), st.st_size);
}

INSTANTIATE_TEST_SUITE_P(Lengths, QueueTruncated, ::testing::Values(0, 264, 264 + 8));

// The same with the publisher and the reader in processes of their own.
TEST_F(Queue, TruncatedFileDoesNotEndTheProcessesThatMapIt) {
  const std::string peer = testsupport::test_path("bus_peer");
  Child pub(peer, {}), reader(peer, {});
  ASSERT_EQ("ok", pub.command("pub " + ep_ + " 0"));
  ASSERT_EQ("ok", reader.command("sub " + ep_ + " 0 0"));
  ASSERT_EQ("sent 1", pub.command("send 1 64 1"));
  ASSERT_EQ("msg 1 64 ok", reader.command("recvnb"));
  ASSERT_EQ(0, truncate(("/dev/shm/" + ep_).c_str(), 0));
  pub.write_line("send 1 64 2");
  EXPECT_EQ("sent 1", pub.read_until("sent"));
  reader.write_line("recvnb");
  EXPECT_EQ("null errno=0", reader.read_until("null"));
  ASSERT_EQ("sent 1", pub.command("send 1 64 3"));
  reader.write_line("recv 5000");
  EXPECT_EQ("msg 3 64 ok", reader.read_until("msg"));
  int status = 0;
  EXPECT_FALSE(pub.exited(&status)) << status;
  EXPECT_FALSE(reader.exited(&status)) << status;
}

// A queue's path is never followed as a link, and only a regular file no longer than the
// queue is used: what a link points at is neither created nor truncated nor written.
TEST_F(Queue, OpensOnlyARegularFileAtThePathItself) {
  testsupport::ScratchDir dir("gazerd_test_msgq_link");
  const std::string path = "/dev/shm/" + ep_;
  const std::string target = dir / "target";
  auto opens = [&] {
    msgq_queue_t q = {};
    testing::internal::CaptureStdout();
    const int r = msgq_new_queue(&q, ep_.c_str(), SMALL);
    testing::internal::GetCapturedStdout();
    if (r == 0) msgq_close_queue(&q);
    return r == 0;
  };

  ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
  EXPECT_FALSE(opens()) << "dangling link";
  EXPECT_NE(0, access(target.c_str(), F_OK)) << "nothing created at the link's target";

  FILE* f = fopen(target.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs("precious", f);
  fclose(f);
  EXPECT_FALSE(opens()) << "link to a file";
  struct stat st;
  ASSERT_EQ(0, stat(target.c_str(), &st));
  EXPECT_EQ(8, st.st_size) << "the target was not truncated nor grown";
  ASSERT_EQ(0, unlink(path.c_str()));

  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  EXPECT_FALSE(opens()) << "fifo";
  ASSERT_EQ(0, unlink(path.c_str()));

  ASSERT_EQ(0, truncate(target.c_str(), 0));
  int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, SMALL + 264 + 4096));
  close(fd);
  EXPECT_FALSE(opens()) << "longer than the queue";
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(static_cast<off_t>(SMALL + 264 + 4096), st.st_size) << "left as it was";
  ASSERT_EQ(0, unlink(path.c_str()));

  fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(opens()) << "an empty file (another process is creating it) is grown";
}

// A message published between a reader's readiness test and its sleep still ends the sleep:
// the wake-up is held back over the test and taken by the sleep. Each poll waits far longer
// than the publisher's pauses, so a lost wake-up would show as a stalled test.
TEST_F(Queue, WakeupJustBeforeTheSleepIsNotLost) {
  msgq_queue_t* pub = Publisher(BIG);
  msgq_queue_t* sub = Subscriber(BIG);
  std::atomic<bool> stop{false};
  // Another thread publishes at random moments; each poll must return soon after a send.
  std::thread writer_thread([&] {
    std::srand(7);
    msgq_queue_t w = {};
    ASSERT_EQ(0, msgq_new_queue(&w, ep_.c_str(), BIG));
    w.write_uid_local = pub->write_uid_local;  // the same publisher, on its own handle
    std::vector<char> buf(16);
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::rand() % 2000));
      bustest::fill_payload(buf.data(), buf.size(), 0);
      msgq_msg_t m = {buf.size(), buf.data()};
      msgq_msg_send(&m, &w);
    }
    w.write_uid_local = 0;  // the publisher stays the other handle's
    msgq_close_queue(&w);
  });
  int ready = 0;
  for (int i = 0; i < 300; i++) {
    msgq_pollitem_t item = {sub, 0};
    ready += msgq_poll(&item, 1, 120000);
    while (Receive(sub) >= 0) {
    }
  }
  stop = true;
  writer_thread.join();
  EXPECT_EQ(300, ready);
}

TEST_F(Queue, PollTimeouts) {
  msgq_queue_t* pub = Publisher();
  msgq_queue_t* sub = Subscriber();
  msgq_pollitem_t item = {sub, 0};
  EXPECT_EQ(0, msgq_poll(&item, 1, 0));
  EXPECT_EQ(0, item.revents);
  EXPECT_EQ(0, msgq_poll(&item, 1, 50)) << "a finite wait on a silent queue ends empty";
  EXPECT_EQ(0, item.revents);
  ASSERT_EQ(8, Send(pub, 8, 1));
  EXPECT_EQ(1, msgq_poll(&item, 1, 50));
  EXPECT_NE(0, item.revents);
}

// Signals that bring no message (here: a stream of SIGUSR2 with nothing published) must not
// shrink an unlimited wait's interval into a busy loop.
TEST_F(Queue, UnlimitedPollDoesNotSpinAfterStraySignals) {
  Publisher();
  msgq_queue_t* sub = Subscriber();
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  std::atomic<bool> stop{false};
  std::thread nagger([&] {
    for (int i = 0; i < 40 && !stop; i++) {
      syscall(SYS_tgkill, getpid(), tid, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!stop) {
      msgq_queue_t w = {};
      ASSERT_EQ(0, msgq_new_queue(&w, ep_.c_str(), SMALL));
      w.write_uid_local = w.write_uid->load();
      char byte[8] = {};
      msgq_msg_t m = {sizeof(byte), byte};
      msgq_msg_send(&m, &w);
      msgq_close_queue(&w);
    }
  });
  struct rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  msgq_pollitem_t item = {sub, 0};
  EXPECT_EQ(1, msgq_poll(&item, 1, -1));
  getrusage(RUSAGE_THREAD, &after);
  stop = true;
  nagger.join();
  const double cpu =
      (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
      ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) + (after.ru_stime.tv_usec - before.ru_stime.tv_usec)) * 1e-6;
  EXPECT_LT(cpu, 0.2) << "the waiting thread spun";
}

TEST_F(Queue, PollReportsEachReadyItem) {
  msgq_queue_t* pub = Publisher();
  msgq_queue_t* a = Subscriber();
  msgq_queue_t* b = Subscriber();
  ASSERT_EQ(10, Send(pub, 10, 1));
  Receive(b);
  msgq_pollitem_t items[] = {{a, 0}, {b, 0}};
  EXPECT_EQ(1, msgq_poll(items, 2, 0));
  EXPECT_NE(0, items[0].revents);
  EXPECT_EQ(0, items[1].revents);
}

// A publisher in another process wakes a sleeping reader with SIGUSR2 (a poll that would
// otherwise sleep ten minutes: a lost wake-up stalls the test). The sleeping poll takes the
// signal itself; the process's handler does not run for it.
TEST_F(Queue, PublisherInAnotherProcessWakesTheReader) {
  msgq_queue_t* sub = Subscriber(BIG);
  Child pub(testsupport::test_path("bus_peer"), {});
  ASSERT_EQ("ok", pub.command("pub " + ep_ + " 0"));

  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pub.write_line("send 1 100 77");
  });
  WakeupCounter counter;
  msgq_pollitem_t item = {sub, 0};
  EXPECT_EQ(1, msgq_poll(&item, 1, 600000));
  EXPECT_EQ(0, wakeups.load()) << "the wake-up went to the handler, not to the waiting poll";
  sender.join();
  EXPECT_EQ("sent 1", pub.read_line());
  EXPECT_EQ(77, Receive(sub));
}

}  // namespace
