// The SDK runner over real network files, on the SDK's CPU, DSP and GPU engines (the GPU one
// recorded on the first run and replayed from then on).

#include "inferd/runners/snpemodel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/support/isolation.h"
#include "inferd/tests/onnx_net.h"

namespace {

class SnpeModelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Writes a network file and returns its path.
  std::string Net(const std::string& bytes, const std::string& name = "net.dlc") {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(testnet::write_file(path, bytes));
    return path;
  }

  testsupport::ScratchDir scratch_{"inferd_snpe"};
  const std::string dir_ = scratch_.path();
};

TEST_F(SnpeModelTest, RunsOnTheCallersArrays) {
  const std::string path = Net(testnet::reshape_network({1, 8}));
  std::vector<float> out(8, -1), in(8);
  std::iota(in.begin(), in.end(), 0.5f);
  testing::internal::CaptureStdout();
  SNPEModel m(path.c_str(), out.data(), 8, USE_CPU_MODEL);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, testing::HasSubstr("loaded model with size: "));
  EXPECT_THAT(printed, testing::HasSubstr("model: input -> output\n"));
  EXPECT_THAT(printed, testing::HasSubstr("input product is 8\n"));
  m.execute(in.data(), 8);
  EXPECT_EQ(out, in);
  // Only the address of the input is handed over: a new array is read on the next run.
  std::vector<float> in2(8, 3.0f);
  m.execute(in2.data(), 8);
  EXPECT_EQ(out, in2);
}

TEST_F(SnpeModelTest, OutputSizeZeroTakesItFromTheNetwork) {
  const std::string path = Net(testnet::reshape_network({1, 5}));
  std::vector<float> out(7, -1), in = {1, 2, 3, 4, 5};
  SNPEModel m(path.c_str(), out.data(), 0, USE_CPU_MODEL);
  m.execute(in.data(), 5);
  EXPECT_EQ(out, std::vector<float>({1, 2, 3, 4, 5, -1, -1}));
}

TEST_F(SnpeModelTest, InputShapesOfAnyRank) {
  const struct {
    std::vector<int64_t> shape;
    int product;
  } cases[] = {{{2, 3, 4}, 24}, {{6}, 6}, {{1, 2, 1, 3, 2}, 12}};
  for (const auto& c : cases) {
    const std::string path = Net(testnet::reshape_network(c.shape));
    std::vector<float> out(c.product), in(c.product);
    std::iota(in.begin(), in.end(), -3.0f);
    testing::internal::CaptureStdout();
    SNPEModel m(path.c_str(), out.data(), c.product, USE_CPU_MODEL);
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                testing::HasSubstr("input product is " + std::to_string(c.product) + "\n"));
    m.execute(in.data(), c.product);
    EXPECT_EQ(out, in);
  }
}

TEST_F(SnpeModelTest, OtherRuntimeValuesSelectTheCpu) {
  // A float network is refused by the 8-bit engine, so building it proves which engine was chosen.
  const std::string path = Net(testnet::reshape_network({1, 3}));
  for (int runtime : {0, 7, -1}) {
    std::vector<float> out(3), in = {1, 2, 3};
    SNPEModel m(path.c_str(), out.data(), 3, runtime);
    m.execute(in.data(), 3);
    EXPECT_EQ(out, in) << "runtime " << runtime;
  }
}

TEST_F(SnpeModelTest, QuantisedNetworkOnTheDsp) {
  std::vector<float> expected(39);
  for (int i = 0; i < 39; i++) expected[i] = i - 19;
  const std::string path = Net(testnet::constant_network({1, 6, 32, 16}, expected, true));
  std::vector<float> out(39), in(6 * 32 * 16, 0.25f);
  SNPEModel m(path.c_str(), out.data(), 39, USE_DSP_MODEL);
  m.execute(in.data(), static_cast<int>(in.size()));
  EXPECT_EQ(out, expected);
}

TEST_F(SnpeModelTest, ExtraInputsBindByIndex) {
  const std::string path = Net(testnet::concat_network({2, 3, 1, 2}));
  std::vector<float> out(8), x = {1, 2}, desire = {3, 4, 5}, traffic = {6}, recurrent = {7, 8};
  testing::internal::CaptureStdout();
  SNPEModel m(path.c_str(), out.data(), 8, USE_CPU_MODEL);
  m.addRecurrent(recurrent.data(), 2);
  m.addTrafficConvention(traffic.data(), 1);
  m.addDesire(desire.data(), 3);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, testing::HasSubstr("adding index 3: recurrent\n"));
  EXPECT_THAT(printed, testing::HasSubstr("adding index 2: traffic\n"));
  EXPECT_THAT(printed, testing::HasSubstr("adding index 1: desire\n"));
  m.execute(x.data(), 2);
  EXPECT_EQ(out, std::vector<float>({1, 2, 3, 4, 5, 6, 7, 8}));
  recurrent[1] = 80;  // the registered arrays are read at every run
  m.execute(x.data(), 2);
  EXPECT_EQ(out[7], 80);
}

TEST_F(SnpeModelTest, DeletedThroughTheInterface) {
  const std::string path = Net(testnet::reshape_network({1, 4}));
  std::vector<float> out(4);
  std::unique_ptr<RunModel> m(new SNPEModel(path.c_str(), out.data(), 4, USE_CPU_MODEL));
  EXPECT_EQ(m->getInputBuf(), nullptr);
  m.reset();  // the sanitizer build reports anything the runner's own destructor would leak
}

// ---- whatever keeps the network from loading ends the process with the reason and status 1

using SnpeModelDeathTest = SnpeModelTest;

struct RefusedCase {
  const char* name;
  std::string bytes;   // the network file
  size_t output_size;  // what the caller binds
  size_t input_size;   // 0: not bound
  int runtime;
  const char* reason;  // expected on standard error
};

TEST_F(SnpeModelDeathTest, RefusedNetworksEndTheProcessWithStatusOne) {
  const RefusedCase cases[] = {
      {"empty", "", 4, 0, USE_CPU_MODEL, "failed to load network .*: the file is missing, empty or not a regular file"},
      {"junk", "this is not a network file", 4, 0, USE_CPU_MODEL, ".+"},
      {"two_outputs", testnet::two_output_network(4), 4, 0, USE_CPU_MODEL, "2 outputs where one is bound"},
      {"output_size", testnet::reshape_network({1, 4}), 39, 0, USE_CPU_MODEL, "output of 4 floats where 39 are bound"},
      {"output_count", testnet::reshape_network({1, 6}, {2, 3}), 3, 0, USE_CPU_MODEL,
       "output of 6 floats where 3 are bound"},
      // Larger than the caller's input: would read past it at every execute.
      {"input_larger", testnet::reshape_network({1, 2, 4, 4}), 32, 30, USE_CPU_MODEL,
       "input of shape \\[1, 2, 4, 4\\] takes 32 floats where 30 are bound"},
      {"input_smaller", testnet::reshape_network({1, 2, 4, 2}), 16, 30, USE_CPU_MODEL, "takes 16 floats where 30"},
      // A float network never builds on the 8-bit engine: the engine's reason is said once, and
      // again where the load ends.
      {"build_keeps_failing", testnet::reshape_network({1, 4}), 4, 0, USE_DSP_MODEL,
       "^failed to build network: .*quantised.* \\(trying again\\)\n"
       "failed to load network .*: gave up building it after 10 attempts: failed to build network: .*quantised"},
  };
  for (const RefusedCase& c : cases) {
    const std::string path = Net(c.bytes, std::string(c.name) + ".dlc");
    std::vector<float> out(64);
    EXPECT_EXIT(SNPEModel(path.c_str(), out.data(), c.output_size, c.runtime, c.input_size), testing::ExitedWithCode(1),
                c.reason)
        << c.name;
  }
  std::vector<float> out(4);
  EXPECT_EXIT(SNPEModel((dir_ + "/absent.dlc").c_str(), out.data(), 4, 0), testing::ExitedWithCode(1),
              "failed to load network .*absent.dlc: the file is missing");
  EXPECT_EXIT(SNPEModel(dir_.c_str(), out.data(), 4, 0), testing::ExitedWithCode(1), "not a regular file");
}

// An output of any shape fills the caller's flat array with all its elements, in order, on the
// CPU and through the GPU's recording.
TEST_F(SnpeModelTest, OutputOfAnyShapeFillsTheFlatArray) {
  for (int runtime : {USE_CPU_MODEL, USE_GPU_MODEL}) {
    for (const std::vector<int64_t>& shape : {std::vector<int64_t>{1, 2, 3}, {2, 3}, {1, 1, 2, 3}}) {
      const std::string path = Net(testnet::reshape_network({1, 6}, shape));
      std::vector<float> out(6, -1), in = {1, 2, 3, 4, 5, 6};
      SNPEModel m(path.c_str(), out.data(), 0, runtime, 6);
      m.execute(in.data(), 6);
      EXPECT_EQ(out, in) << runtime;
    }
  }
}

// The input the caller binds, exactly the network's, is taken.
TEST_F(SnpeModelTest, BoundInputOfTheNetworksSizeIsTaken) {
  const std::string path = Net(testnet::reshape_network({1, 2, 2, 2}));
  std::vector<float> out(8), in = {1, 2, 3, 4, 5, 6, 7, 8};
  SNPEModel m(path.c_str(), out.data(), 8, USE_CPU_MODEL, 8);
  m.execute(in.data(), 8);
  EXPECT_EQ(out, in);
}

// The exit predicate handed over ends the build retries: the constructor returns, nothing built.
TEST_F(SnpeModelDeathTest, ExitRequestEndsTheBuildRetries) {
  const std::string path = Net(testnet::reshape_network({1, 4}));
  std::vector<float> out(4);
  EXPECT_EXIT(
      {
        int asked = 0;
        {
          SNPEModel m(path.c_str(), out.data(), 4, USE_DSP_MODEL, 0, [&] { return ++asked > 3; });
        }
        exit(asked == 4 ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

// An input array the buffer refuses (a null one) is the caller's own mistake: an assertion
// failure on every engine, the GPU's first run (the one before recording) included.
TEST_F(SnpeModelDeathTest, ARefusedInputAddressIsAnAssertionFailure) {
  const std::string path = Net(testnet::reshape_network({1, 4}));
  for (int runtime : {USE_CPU_MODEL, USE_GPU_MODEL}) {
    std::vector<float> out(4);
    EXPECT_DEATH(
        {
          SNPEModel m(path.c_str(), out.data(), 4, runtime);
          m.execute(nullptr, 4);
        },
        "ret == true")
        << runtime;
  }
}

// The first execute on the GPU records, self-tests and returns the replayed result; later ones
// replay with the new input (values exact in half floats, so the results are exact).
TEST_F(SnpeModelTest, GpuRecordsOnceThenReplaysNewInputs) {
  const std::string path = Net(testnet::reshape_network({1, 2, 4, 4}));
  std::vector<float> out(32), x(32), y(32);
  for (size_t i = 0; i < 32; i++) x[i] = static_cast<float>(i) * 0.25f - 3.0f, y[i] = 7.0f - static_cast<float>(i);
  testing::internal::CaptureStdout();
  SNPEModel m(path.c_str(), out.data(), 32, USE_GPU_MODEL);
  m.execute(x.data(), 32);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_THAT(printed, testing::HasSubstr("ruvuve cached\n"));
  EXPECT_THAT(printed, testing::HasSubstr("ruvuve selftest passed\n"));
  EXPECT_EQ(out, x);
  testing::internal::CaptureStdout();
  m.execute(y.data(), 32);
  m.execute(x.data(), 32);
  EXPECT_EQ(out, x);
  m.execute(y.data(), 32);
  printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, y);
  EXPECT_THAT(printed, testing::Not(testing::HasSubstr("ruvuve cached")));
}

// With all four inputs the recorder's buffers pair with recurrent state, traffic convention,
// desire and network input in that order; the first result has the recurrent state zeroed, later
// runs read every registered array anew.
TEST_F(SnpeModelTest, GpuPairsEveryInputWithItsArray) {
  const std::string path = Net(testnet::concat_network({2, 3, 1, 2}));
  std::vector<float> out(8), x = {1, 2}, desire = {3, 4, 5}, traffic = {6}, recurrent = {7, 8};
  testing::internal::CaptureStdout();
  SNPEModel m(path.c_str(), out.data(), 8, USE_GPU_MODEL);
  m.addRecurrent(recurrent.data(), 2);
  m.addTrafficConvention(traffic.data(), 1);
  m.addDesire(desire.data(), 3);
  m.execute(x.data(), 2);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::HasSubstr("ruvuve selftest passed\n"));
  EXPECT_EQ(out, std::vector<float>({1, 2, 3, 4, 5, 6, 0, 0}));
  EXPECT_EQ(recurrent, std::vector<float>({0, 0}));
  recurrent = {-7, 9.5f};
  desire[2] = 50;
  traffic[0] = -6;
  x[0] = 10;
  m.execute(x.data(), 2);
  EXPECT_EQ(out, std::vector<float>({10, 2, 3, 4, 50, -6, -7, 9.5f}));
}

// The CPU and DSP engines never record.
TEST_F(SnpeModelTest, OnlyTheGpuRecords) {
  const std::string path = Net(testnet::reshape_network({1, 4}));
  std::vector<float> out(4), x = {1, 2, 3, 4};
  testing::internal::CaptureStdout();
  SNPEModel m(path.c_str(), out.data(), 4, USE_CPU_MODEL);
  m.execute(x.data(), 4);
  m.execute(x.data(), 4);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::Not(testing::HasSubstr("uvuve")));
  EXPECT_EQ(out, x);
}

// A network of 3000 launches has more command buffer than the recorder's memory holds: the
// recorder gives up, and the runner says so once and goes on through the SDK, with correct results.
TEST_F(SnpeModelTest, GpuRunnerGoesOnWithoutARecorderThatCannotRecord) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto* g = model.mutable_graph();
  g->set_name("chain");
  auto value = [](onnx::ValueInfoProto* v, const char* name) {
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    t->mutable_shape()->add_dim()->set_dim_value(1);
    t->mutable_shape()->add_dim()->set_dim_value(4);
  };
  value(g->add_input(), "x");
  value(g->add_output(), "y");
  constexpr int kLaunches = 3000;
  for (int i = 0; i < kLaunches; i++) {
    onnx::NodeProto* n = g->add_node();
    n->set_op_type(i % 2 ? "Relu" : "Sigmoid");
    n->add_input(i == 0 ? "x" : "t" + std::to_string(i - 1));
    n->add_output(i == kLaunches - 1 ? "y" : "t" + std::to_string(i));
  }
  const std::string path = Net(model.SerializeAsString());
  std::vector<float> out(4), x = {-2, -1, 1, 2};
  testing::internal::CaptureStdout();
  SNPEModel m(path.c_str(), out.data(), 4, USE_GPU_MODEL);
  for (int run = 0; run < 3; run++) {
    m.execute(x.data(), 4);
    for (float v : out) EXPECT_NEAR(v, 0.6590f, 2e-3f);  // the fixed point of sigmoid
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string said = "; the network runs through the SDK\n";
  ASSERT_NE(printed.find(said), std::string::npos) << printed;
  EXPECT_EQ(printed.find(said), printed.rfind(said)) << "said more than once: " << printed;
  EXPECT_THAT(printed, testing::Not(testing::HasSubstr("ruvuve cached")));
}

}  // namespace
