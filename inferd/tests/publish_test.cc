// Decoding and publication: a network with known outputs runs on the DSP engine, the result is
// published on the bus and read back, field by field, by a real subscriber.

#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "common/tests/support/param_name.h"
#include "common/timing.h"
#include "inferd/models/commonmodel.h"
#include "inferd/models/dmonitoring.h"
#include "inferd/tests/onnx_net.h"
#include "tessel/messaging/socketmaster.h"

namespace {

// The child's status when it cannot isolate itself.
constexpr int kNoNamespace = 77;

// What the network emits: distinct values, and the extremes of the spread transform at 6 and 7.
std::vector<float> known_outputs() {
  std::vector<float> v(OUTPUT_SIZE);
  for (int i = 0; i < OUTPUT_SIZE; i++) v[i] = static_cast<float>(i - 19);
  v[6] = -100;
  v[7] = 100;
  return v;
}

void expect_list(capnp::List<float>::Reader list, std::vector<float> expected, const char* what) {
  ASSERT_EQ(list.size(), expected.size()) << what;
  for (unsigned i = 0; i < list.size(); i++) EXPECT_EQ(list[i], expected[i]) << what << "[" << i << "]";
}

// Runs in a child of the test below, in its own namespace, with the environment it was given.
// "EXPECT_RAW" says whether raw predictions should travel.
void PublishInChildProcess() {
  const std::string why = testsupport::isolate(testsupport::Network::kShared);
  if (!why.empty()) {
    fprintf(stderr, "no private namespace: %s\n", why.c_str());
    exit(kNoNamespace);
  }
  const bool expect_raw = std::string(getenv("EXPECT_RAW")) == "1";
  ASSERT_EQ(send_raw_pred, expect_raw);

  // The model reads its network from ../../models relative to the working directory.
  const std::string root = "/tmp/publish";
  ASSERT_EQ(system(("mkdir -p " + root + "/models " + root + "/run/gazerd " + root + "/params").c_str()), 0);
  const std::vector<float> out = known_outputs();
  ASSERT_TRUE(testnet::write_file(root + "/models/dmonitoring_model_q.dlc",
                                  testnet::constant_network({1, 6, 320, 160}, out, true)));
  ASSERT_EQ(chdir((root + "/run/gazerd").c_str()), 0);
  setenv("PARAMS_ROOT", (root + "/params").c_str(), 1);

  DMonitoringModelState model;
  dmonitoring_init(&model);
  std::vector<uint8_t> frame(1928 * 1208 * 3 / 2, 100);
  const DMonitoringResult res = dmonitoring_eval_frame(&model, frame.data(), 1928, 1208);
  for (int i = 0; i < OUTPUT_SIZE; i++) ASSERT_EQ(model.output[i], out[i]) << "output " << i;

  // The publisher first: a reader attaches to the queue the publisher has set up.
  auto pm = std::make_unique<PubMaster>(std::vector<const char*>{"driverState"});
  std::unique_ptr<Context> ctx(Context::create());
  std::unique_ptr<SubSocket> sub(SubSocket::create(ctx.get(), "driverState"));
  ASSERT_NE(sub, nullptr);
  sub->setTimeout(5000);
  const uint64_t before = nanos_since_boot();
  dmonitoring_publish(*pm, 4242, res, 0.125f, kj::arrayPtr(model.output, OUTPUT_SIZE));
  const uint64_t after = nanos_since_boot();
  dmonitoring_free(&model);

  std::unique_ptr<Message> msg(sub->receive());
  ASSERT_NE(msg, nullptr);
  pm.reset();
  ASSERT_EQ(msg->getSize() % 8, 0u);
  std::vector<capnp::word> words(msg->getSize() / 8);
  memcpy(words.data(), msg->getData(), msg->getSize());
  // One segment: the whole event fits in the builder's first segment.
  uint32_t segments_minus_one;
  memcpy(&segments_minus_one, words.data(), 4);
  EXPECT_EQ(segments_minus_one, 0u);

  capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
  tessel::Event::Reader event = reader.getRoot<tessel::Event>();
  ASSERT_EQ(event.which(), tessel::Event::DRIVER_STATE);
  EXPECT_TRUE(event.getValid());
  EXPECT_GE(event.getLogMonoTime(), before);
  EXPECT_LE(event.getLogMonoTime(), after);

  tessel::DriverState::Reader ds = event.getDriverState();
  EXPECT_EQ(ds.getFrameId(), 4242u);
  EXPECT_EQ(ds.getModelExecutionTime(), 0.125f);
  EXPECT_EQ(ds.getDspExecutionTime(), res.dsp_execution_time);
  EXPECT_GE(ds.getDspExecutionTime(), 0.0f);
  expect_list(ds.getFaceOrientation(), {out[0], out[1], out[2]}, "faceOrientation");
  expect_list(ds.getFacePosition(), {out[3], out[4]}, "facePosition");
  expect_list(ds.getFaceOrientationStd(), {softplus(out[6]), softplus(out[7]), softplus(out[8])}, "faceOrientationStd");
  expect_list(ds.getFacePositionStd(), {softplus(out[9]), softplus(out[10])}, "facePositionStd");
  // The spread extremes: no clamping either way.
  EXPECT_GE(ds.getFaceOrientationStd()[0], 0.0f);
  EXPECT_LT(ds.getFaceOrientationStd()[0], 1e-40f);
  EXPECT_EQ(ds.getFaceOrientationStd()[1], std::numeric_limits<float>::infinity());
  EXPECT_EQ(ds.getFaceOrientationStd()[2], softplus(-11));
  EXPECT_EQ(ds.getFaceProb(), out[12]);
  EXPECT_EQ(ds.getLeftEyeProb(), out[21]);
  EXPECT_EQ(ds.getRightEyeProb(), out[30]);
  EXPECT_EQ(ds.getLeftBlinkProb(), out[31]);
  EXPECT_EQ(ds.getRightBlinkProb(), out[32]);
  EXPECT_EQ(ds.getSunglassesProb(), out[33]);
  EXPECT_EQ(ds.getPoorVision(), out[34]);
  EXPECT_EQ(ds.getPartialFace(), out[35]);
  EXPECT_EQ(ds.getDistractedPose(), out[36]);
  EXPECT_EQ(ds.getDistractedEyes(), out[37]);
  EXPECT_EQ(ds.getOccludedProb(), out[38]);
  // Never written.
  EXPECT_EQ(ds.getEyesOnRoad(), 0.0f);
  EXPECT_EQ(ds.getPhoneUse(), 0.0f);
  EXPECT_EQ(ds.getStdDEPRECATED(), 0.0f);
  EXPECT_EQ(ds.getIrPwrDEPRECATED(), 0.0f);
  EXPECT_FALSE(ds.hasDescriptorDEPRECATED());
  EXPECT_EQ(ds.getDescriptorDEPRECATED().size(), 0u);

  EXPECT_EQ(ds.hasRawPredictions(), expect_raw);
  if (expect_raw) {
    capnp::Data::Reader raw = ds.getRawPredictions();
    ASSERT_EQ(raw.size(), 156u);
    for (int i = 0; i < OUTPUT_SIZE; i++) {
      const uint8_t* p = raw.begin() + 4 * i;  // little-endian IEEE-754, in index order
      const uint32_t bits = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
      float v;
      memcpy(&v, &bits, 4);
      EXPECT_EQ(v, out[i]) << "raw " << i;
    }
  }
}

// The child's test exists only in the child, which the parent starts with "EXPECT_RAW" set: a test
// run of its own never lists it.
class PublishChild : public ::testing::Test {
  void TestBody() override { PublishInChildProcess(); }
};
const bool g_child_test_registered =
    getenv("EXPECT_RAW") != nullptr &&
    (::testing::RegisterTest("Publish", "InChildProcess", nullptr, nullptr, __FILE__, __LINE__,
                             []() -> ::testing::Test* { return new PublishChild; }),
     true);

struct RawCase {
  const char* env;  // the SEND_RAW_PRED setting ("-SEND_RAW_PRED": unset)
  bool raw;
};

// "unset", "empty" or "value_<v>": the SEND_RAW_PRED setting.
void PrintTo(const RawCase& c, std::ostream* os) {
  const std::string e = c.env;
  const size_t eq = e.find('=');
  if (eq == std::string::npos) {
    *os << "unset";
  } else {
    *os << (eq + 1 == e.size() ? "empty" : "value_" + e.substr(eq + 1));
  }
}

class PublishRaw : public ::testing::TestWithParam<RawCase> {};

TEST_P(PublishRaw, FieldByField) {
  const RawCase c = GetParam();
  // This test binary again, only the child's test, which must have run and passed.
  testsupport::Child child("/proc/self/exe", {"--gtest_filter=Publish.InChildProcess"},
                           {{c.env, std::string("EXPECT_RAW=") + (c.raw ? "1" : "0")}});
  std::string out;
  const int status = child.finish(&out);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << out;
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private namespace for the bus names";
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("[       OK ] Publish.InChildProcess"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Env, PublishRaw,
                         ::testing::Values(RawCase{"-SEND_RAW_PRED", false}, RawCase{"SEND_RAW_PRED=1", true},
                                           RawCase{"SEND_RAW_PRED=", true}, RawCase{"SEND_RAW_PRED=0", true}),
                         testsupport::PrintedName());

// The decoding table, index by index.
TEST(OutputDecoding, Table) {
  float out[OUTPUT_SIZE];
  for (int i = 0; i < OUTPUT_SIZE; i++) out[i] = 0.5f * i + 1;
  const DMonitoringResult r = dmonitoring_decode(out);
  EXPECT_EQ(r.face_orientation[0], out[0]);
  EXPECT_EQ(r.face_orientation[1], out[1]);
  EXPECT_EQ(r.face_orientation[2], out[2]);
  EXPECT_EQ(r.face_position[0], out[3]);
  EXPECT_EQ(r.face_position[1], out[4]);
  EXPECT_EQ(r.face_orientation_meta[0], log1pf(expf(out[6])));
  EXPECT_EQ(r.face_orientation_meta[1], log1pf(expf(out[7])));
  EXPECT_EQ(r.face_orientation_meta[2], log1pf(expf(out[8])));
  EXPECT_EQ(r.face_position_meta[0], log1pf(expf(out[9])));
  EXPECT_EQ(r.face_position_meta[1], log1pf(expf(out[10])));
  EXPECT_EQ(r.face_prob, out[12]);
  EXPECT_EQ(r.left_eye_prob, out[21]);
  EXPECT_EQ(r.right_eye_prob, out[30]);
  EXPECT_EQ(r.left_blink_prob, out[31]);
  EXPECT_EQ(r.right_blink_prob, out[32]);
  EXPECT_EQ(r.sg_prob, out[33]);
  EXPECT_EQ(r.poor_vision, out[34]);
  EXPECT_EQ(r.partial_face, out[35]);
  EXPECT_EQ(r.distracted_pose, out[36]);
  EXPECT_EQ(r.distracted_eyes, out[37]);
  EXPECT_EQ(r.occluded_prob, out[38]);
  EXPECT_EQ(r.dsp_execution_time, 0.0f);
}

// Outputs that are not decoded do not leak into any field.
TEST(OutputDecoding, UndecodedOutputsAreIgnored) {
  float a[OUTPUT_SIZE] = {}, b[OUTPUT_SIZE] = {};
  for (int i : {5, 11, 13, 14, 15, 16, 17, 18, 19, 20, 22, 23, 24, 25, 26, 27, 28, 29}) b[i] = 1000;
  const DMonitoringResult ra = dmonitoring_decode(a), rb = dmonitoring_decode(b);
  EXPECT_EQ(memcmp(&ra, &rb, sizeof(ra)), 0);
}

}  // namespace
