// The bus schema's byte layout, read back from serialised messages word by word, so that a
// change of ordinals or types that moves a field fails here.

#include <capnp/message.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/timing.h"
#include "tessel/gen/cpp/log.capnp.h"
#include "tessel/messaging/socketmaster.h"

namespace {

// Copies instead of dereferencing, so `p` needs no alignment. The wire format is little-endian, so
// the shifts applied to the result assume a little-endian host.
uint64_t word_at(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A struct as it lies in a single-segment flat message.
struct RawStruct {
  // Borrowed from the serialised bytes, which must outlive this struct.
  const uint8_t* data = nullptr;
  uint16_t data_words = 0;
  uint16_t pointers = 0;
  // The pointer section starts right after the data section: with 2 data words, pointer 0 is at
  // byte 16.
  const uint8_t* pointer(int i) const { return data + data_words * 8 + i * 8; }
  template <typename T>
  T at(size_t byte) const {
    // Nothing checks the range: `byte` + sizeof(T) must stay within data_words * 8, or the read
    // runs into the pointers.
    T v;
    std::memcpy(&v, data + byte, sizeof(T));
    return v;
  }
};

// Follows the struct pointer stored at `p`.
RawStruct follow_struct(const uint8_t* p) {
  // The low two bits give the pointer kind (0 for a struct), the next 30 a signed offset, then 16
  // bits of data words and 16 of pointers. 0x0001000200000000 thus means offset 0, 2 data words
  // and 1 pointer.
  const uint64_t w = word_at(p);
  EXPECT_EQ(0u, w & 3) << "struct pointer";
  // The cast to 32 bits drops the sizes, and the signed shift keeps a negative offset: 0xFFFFFFFC
  // gives -1.
  const int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(w)) >> 2;
  RawStruct s;
  // The offset counts words from the end of the pointer, hence the 8 bytes added first.
  s.data = p + 8 + offset * 8;
  s.data_words = static_cast<uint16_t>(w >> 32);
  s.pointers = static_cast<uint16_t>(w >> 48);
  return s;
}

// `count` is in elements for the codes read here; for struct elements (code 7) the wire stores a
// word count instead.
struct RawList {
  const uint8_t* data = nullptr;
  unsigned element_size = 0;  // the wire code: 2 = byte, 4 = four bytes
  uint32_t count = 0;
};

RawList follow_list(const uint8_t* p) {
  const uint64_t w = word_at(p);
  EXPECT_EQ(1u, w & 3) << "list pointer";
  const int32_t offset = static_cast<int32_t>(static_cast<uint32_t>(w)) >> 2;
  RawList l;
  l.data = p + 8 + offset * 8;
  // The upper half packs a 3-bit size code below a 29-bit count. For 156 bytes it holds 156 * 8 +
  // 2 = 1250, which splits back into code 2 and count 156.
  l.element_size = static_cast<unsigned>((w >> 32) & 7);
  l.count = static_cast<uint32_t>(w >> 35);
  return l;
}

// The root struct of a flat message with one segment.
RawStruct root_of(const kj::ArrayPtr<capnp::byte> bytes) {
  // A one-segment message has an 8-byte header: the segment count less one, then the segment's
  // size in words. An empty event takes 4 words (root pointer, 2 data, 1 pointer), so 40 bytes in
  // all. More segments would lengthen the header and move the root away from byte 8.
  uint32_t segments_minus_one, words;
  std::memcpy(&segments_minus_one, bytes.begin(), 4);
  std::memcpy(&words, bytes.begin() + 4, 4);
  EXPECT_EQ(0u, segments_minus_one) << "one segment";
  EXPECT_EQ(bytes.size(), 8 + words * 8u);
  return follow_struct(bytes.begin() + 8);
}

TEST(EventLayout, EmptyEventHasTwoDataWordsAndOnePointer) {
  MessageBuilder msg;
  // initEvent stamps the time itself, so the test can only bracket it between two readings of the
  // same clock.
  const uint64_t before = nanos_since_boot();
  msg.initEvent(true);
  const uint64_t after = nanos_since_boot();
  RawStruct e = root_of(msg.toBytes());
  EXPECT_EQ(2u, e.data_words);
  EXPECT_EQ(1u, e.pointers);
  const uint64_t t = e.at<uint64_t>(0);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  // Fields are stored XORed with their default, and valid defaults to true.
  EXPECT_EQ(0, e.at<uint8_t>(10) & 1) << "valid true is stored as 0";

  // Reads the same bytes through the library, so the raw offsets are checked against its view too.
  capnp::FlatArrayMessageReader reader(
      kj::arrayPtr(reinterpret_cast<const capnp::word*>(msg.toBytes().begin()), msg.toBytes().size() / 8));
  EXPECT_TRUE(reader.getRoot<tessel::Event>().getValid());
  EXPECT_EQ(t, reader.getRoot<tessel::Event>().getLogMonoTime());
}

TEST(EventLayout, InvalidEventSetsBit80) {
  MessageBuilder msg;
  msg.initEvent(false);
  RawStruct e = root_of(msg.toBytes());
  // Bit 80 is bit 0 of byte 10. Comparing the whole byte also shows that its other seven bits are
  // clear.
  EXPECT_EQ(1, e.at<uint8_t>(10));
}

struct Member {
  uint16_t discriminant;
  void (*init)(tessel::Event::Builder);
};

TEST(EventLayout, DiscriminantSitsAtBytes8And9) {
  const Member members[] = {
      {0, [](tessel::Event::Builder e) { e.initInitData(); }},
      {1, [](tessel::Event::Builder e) { e.initRoadCameraState(); }},
      {30, [](tessel::Event::Builder e) { e.initQcomGnssDEPRECATD(); }},
      {51, [](tessel::Event::Builder e) { e.initTestJoystick(); }},
      {58, [](tessel::Event::Builder e) { e.initDriverState(); }},
      {65, [](tessel::Event::Builder e) { e.initThumbnail(); }},
      {66, [](tessel::Event::Builder e) { e.initCarEvents(); }},
      {71, [](tessel::Event::Builder e) { e.initSentinel(); }},
      {83, [](tessel::Event::Builder e) { e.initErrorLogMessage(); }},
  };
  for (const Member& m : members) {
    MessageBuilder msg;
    // The event is made invalid so that its bit is stored as 1; a valid one would leave byte 10 at
    // zero, and the overlap check below would prove less.
    m.init(msg.initEvent(false));
    RawStruct e = root_of(msg.toBytes());
    EXPECT_EQ(m.discriminant, e.at<uint16_t>(8));
    EXPECT_EQ(1, e.at<uint8_t>(10)) << "valid does not overlap the discriminant";
    // Initialising a member allocates its struct even when no field is set, so the pointer is not
    // null.
    EXPECT_NE(0u, word_at(e.pointer(0))) << "the payload is pointer 0";
  }
  // Discriminants run from 0 to 83, so adding a union member means raising this count.
  EXPECT_EQ(84u, capnp::Schema::from<tessel::Event>().getUnionFields().size());
}

TEST(EventLayout, ShortDataSectionReadsValidAsTrue) {
  // An event written by an older writer: a data section of one word, no pointers.
  const uint64_t words[] = {
      0x0000000200000000ull,  // segment table: one segment (count - 1 = 0) of 2 words
      0x0000000100000000ull,  // root: struct pointer, offset 0, 1 data word, 0 pointers
      1234567890123ull,       // logMonoTime
  };
  // A vector of words gives the 8-byte alignment the reader expects.
  std::vector<capnp::word> buf(3);
  std::memcpy(buf.data(), words, sizeof(words));
  capnp::FlatArrayMessageReader reader(kj::arrayPtr(buf.data(), buf.size()));
  tessel::Event::Reader e = reader.getRoot<tessel::Event>();
  // A bit past the end of the data section reads as 0, which the default of true turns back into
  // true.
  EXPECT_TRUE(e.getValid());
  EXPECT_EQ(1234567890123ull, e.getLogMonoTime());
  EXPECT_TRUE(e.isInitData()) << "discriminant beyond the data section reads as 0";
}

TEST(DriverStateLayout, EveryFieldAtItsPosition) {
  MessageBuilder msg;
  auto ds = msg.initEvent(true).initDriverState();
  // Each field gets a value of its own, so two swapped fields cannot pass unnoticed.
  ds.setFrameId(0xA1B2C3D4u);
  ds.setStdDEPRECATED(2.0f);
  ds.setFaceProb(5.0f);
  ds.setLeftEyeProb(6.0f);
  ds.setRightEyeProb(7.0f);
  ds.setLeftBlinkProb(8.0f);
  ds.setRightBlinkProb(9.0f);
  ds.setIrPwrDEPRECATED(10.0f);
  ds.setSunglassesProb(13.0f);
  ds.setModelExecutionTime(14.0f);
  ds.setDspExecutionTime(16.0f);
  ds.setPoorVision(17.0f);
  ds.setPartialFace(18.0f);
  ds.setDistractedPose(19.0f);
  ds.setDistractedEyes(20.0f);
  ds.setEyesOnRoad(21.0f);
  ds.setPhoneUse(22.0f);
  ds.setOccludedProb(23.0f);
  // Steps of 0.25 are exact in a float, so equality can be tested. The longest list, four elements
  // from 1.0, ends at 1.75, so no list runs into the next base.
  auto fill = [](capnp::List<float>::Builder l, float base) {
    for (unsigned i = 0; i < l.size(); i++) l.set(i, base + i * 0.25f);
  };
  fill(ds.initDescriptorDEPRECATED(4), 1.0f);
  fill(ds.initFaceOrientation(3), 3.0f);
  fill(ds.initFacePosition(2), 4.0f);
  fill(ds.initFaceOrientationStd(3), 11.0f);
  fill(ds.initFacePositionStd(2), 12.0f);
  std::vector<uint8_t> raw(156);
  // The product wraps at 256 (i = 37 gives 259, stored as 3), and neighbouring bytes differ, so a
  // shifted blob would not match.
  for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>(i * 7);
  ds.setRawPredictions(kj::arrayPtr(raw.data(), raw.size()));

  RawStruct e = root_of(msg.toBytes());
  EXPECT_EQ(58, e.at<uint16_t>(8));
  RawStruct d = follow_struct(e.pointer(0));
  // One 4-byte frame id and 17 floats fill 72 bytes, exactly 9 words; the five float lists and the
  // blob take the 6 pointers.
  EXPECT_EQ(9u, d.data_words);
  EXPECT_EQ(6u, d.pointers);

  EXPECT_EQ(0xA1B2C3D4u, d.at<uint32_t>(0));
  // Floats follow the frame id without gaps, from byte 4 to the last at 68. The values skipped
  // here, 1, 3, 4, 11 and 12, are the bases of the lists below.
  const struct {
    size_t byte;
    float value;
  } floats[] = {{4, 2},   {8, 5},   {12, 6},  {16, 7},  {20, 8},  {24, 9},  {28, 10}, {32, 13}, {36, 14},
                {40, 16}, {44, 17}, {48, 18}, {52, 19}, {56, 20}, {60, 21}, {64, 22}, {68, 23}};
  for (const auto& f : floats) EXPECT_EQ(f.value, d.at<float>(f.byte)) << "byte " << f.byte;

  const struct {
    int pointer;
    uint32_t count;
    float base;
  } lists[] = {{0, 4, 1}, {1, 3, 3}, {2, 2, 4}, {3, 3, 11}, {4, 2, 12}};
  for (const auto& l : lists) {
    RawList r = follow_list(d.pointer(l.pointer));
    EXPECT_EQ(4u, r.element_size) << "four-byte elements, pointer " << l.pointer;
    // Fatal, unlike the checks around it, because the loop below trusts the count when it reads
    // raw memory.
    ASSERT_EQ(l.count, r.count) << "pointer " << l.pointer;
    for (uint32_t i = 0; i < r.count; i++) {
      float v;
      std::memcpy(&v, r.data + 4 * i, 4);
      EXPECT_EQ(l.base + i * 0.25f, v);
    }
  }
  RawList blob = follow_list(d.pointer(5));
  EXPECT_EQ(2u, blob.element_size) << "Data is a list of bytes";
  ASSERT_EQ(156u, blob.count);
  EXPECT_EQ(0, std::memcmp(raw.data(), blob.data, 156));
}

TEST(DriverStateLayout, UnwrittenFieldsReadAsZeroAndEventFitsOneSegment) {
  MessageBuilder msg;
  auto ds = msg.initEvent(true).initDriverState();
  ds.setFrameId(1);
  std::vector<uint8_t> raw(156, 1);
  ds.setRawPredictions(kj::arrayPtr(raw.data(), raw.size()));
  kj::ArrayPtr<capnp::byte> bytes = msg.toBytes();
  // root_of understands only one segment, so a driver state event with its full 156-byte blob has
  // to fit in one.
  EXPECT_EQ(1u, msg.getSegmentsForOutput().size());
  capnp::FlatArrayMessageReader reader(
      kj::arrayPtr(reinterpret_cast<const capnp::word*>(bytes.begin()), bytes.size() / 8));
  auto r = reader.getRoot<tessel::Event>().getDriverState();
  // Zero here also shows that these floats have no other default in the schema.
  EXPECT_EQ(0.0f, r.getEyesOnRoad());
  EXPECT_EQ(0.0f, r.getPhoneUse());
  EXPECT_EQ(0.0f, r.getStdDEPRECATED());
  EXPECT_EQ(0.0f, r.getIrPwrDEPRECATED());
  EXPECT_EQ(0u, r.getDescriptorDEPRECATED().size());
  // Tests for a null pointer, which tells a list never written from one written with no elements;
  // size() alone gives 0 for both.
  EXPECT_FALSE(r.hasFaceOrientation());
  EXPECT_TRUE(r.hasRawPredictions());
}

}  // namespace
