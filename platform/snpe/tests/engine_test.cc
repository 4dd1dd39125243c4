// The engines on real networks: the default network against an independent double-precision
// reference, the 8-bit engine against the CPU engine on quantised networks, engine selection.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <xnnpack.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "SNPE/SNPEFactory.hpp"
#include "build.h"
#include "common/tests/support/param_name.h"
#include "dmnet.h"
#include "lower/network.h"
#include "onnx_builder.h"
#include "plan.h"
#include "zdl_runner.h"

namespace {

using zdl::DlSystem::PerformanceProfile_t;
using zdl::DlSystem::Runtime_t;

// Walks the length of a and indexes b alongside it, so b must hold at least as many values.
// Callers whose two lengths could differ compare the sizes first, as DspMatchesCpu does.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// One network serves the whole suite. The tests only read it through net_, so they stay
// independent of their order.
class DefaultNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Calibration comes straight after construction because the tests export the quantised form
    // and read net_->quant without calibrating again.
    net_ = new dmnet::Net(dmnet::make());
    dmnet::calibrate(net_);
  }
  static void TearDownTestSuite() { delete net_; }

  // Builds and runs the default network once and returns its single output. Failures are recorded
  // with EXPECT, which lets a function that returns a value report them without stopping the
  // calling test.
  std::vector<float> Run(bool quantised, Runtime_t runtime, const std::vector<float>& input,
                         PerformanceProfile_t profile = PerformanceProfile_t::HIGH_PERFORMANCE) {
    // A new runner for each call keeps thread choices and other engine state of one run out of the
    // next comparison.
    zdl_test::ZdlRunner r;
    EXPECT_TRUE(r.build(dmnet::to_onnx(*net_, quantised), runtime, profile)) << r.error;
    std::vector<zdl_test::Tensor> out;
    EXPECT_TRUE(r.run({input}, &out)) << r.error;
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dims, (std::vector<int64_t>{1, 39}));
    return out.empty() ? std::vector<float>() : out[0].values;
  }
  static dmnet::Net* net_;
};
dmnet::Net* DefaultNetwork::net_ = nullptr;

TEST_F(DefaultNetwork, FloatCpuMatchesReference) {
  const auto input = dmnet::sample_input(7);
  const auto ref = dmnet::forward(*net_, input)[net_->output];
  const auto got = Run(false, Runtime_t::CPU_FLOAT32, input);
  float scale = 0;
  for (float v : ref) scale = std::max(scale, std::fabs(v));
  // The tolerance is relative to the largest reference value but never falls below 1e-4. A peak of
  // 20 allows 0.002, a peak of 0.3 still allows 0.0001.
  EXPECT_LT(max_abs_diff(got, ref), 1e-4f * std::max(scale, 1.0f));
}

TEST_F(DefaultNetwork, DspMatchesCpuWithinQuantisationSteps) {
  const auto input = dmnet::sample_input(8);
  const auto cpu = Run(true, Runtime_t::CPU_FLOAT32, input);
  const auto dsp = Run(true, Runtime_t::DSP_FIXED8_TF, input);
  // The step is the size of one output code, so the bound below counts codes and follows the
  // calibration rather than a fixed number.
  const float step = net_->quant[net_->output].scale;
  // Rounding differences inside the network move the output by a few of its steps at most.
  EXPECT_LE(max_abs_diff(cpu, dsp), 4 * step) << "output step " << step;
}

TEST_F(DefaultNetwork, QuantisedStaysCloseToFloat) {
  const auto input = dmnet::sample_input(9);
  const auto ref = dmnet::forward(*net_, input)[net_->output];
  const auto dsp = Run(true, Runtime_t::DSP_FIXED8_TF, input);
  // Both bounds start at 0, so the range includes zero even when the reference does not. Outputs
  // from 2 to 6 count as 0 to 6 and allow a difference of 0.6.
  float lo = 0, hi = 0;
  for (float v : ref) lo = std::min(lo, v), hi = std::max(hi, v);
  EXPECT_LT(max_abs_diff(dsp, ref), 0.1f * (hi - lo));
}

TEST_F(DefaultNetwork, OneCoreAndAllCoresAgree) {
  const auto input = dmnet::sample_input(10);
  // Within each pair only the performance profile changes, so a difference comes from how the work
  // is shared out. The bound is absolute: where the output step exceeds 1e-5, the 8-bit results
  // must land on the same codes.
  for (bool q : {false, true}) {
    const Runtime_t rt = q ? Runtime_t::DSP_FIXED8_TF : Runtime_t::CPU_FLOAT32;
    const auto all = Run(q, rt, input, PerformanceProfile_t::HIGH_PERFORMANCE);
    const auto one = Run(q, rt, input, PerformanceProfile_t::POWER_SAVER);
    EXPECT_LE(max_abs_diff(all, one), 1e-5f) << (q ? "dsp" : "cpu");
  }
}

// The plan of the quantised default network on the 8-bit engine: every layer an 8-bit kernel, the
// convolutions with their activations merged, nothing in float between the input's
// QuantizeLinear and the output.
TEST_F(DefaultNetwork, DspRunsEveryLayerOnIntegers) {
  zdl_test::ZdlRunner r;
  ASSERT_TRUE(r.build(dmnet::to_onnx(*net_, true), Runtime_t::DSP_FIXED8_TF)) << r.error;
  const auto plan = zdl::internal::network_plan(*r.net());
  ASSERT_FALSE(plan.empty());
  for (const auto& line : zdl_test::float_steps(*r.net())) ADD_FAILURE() << "runs in float: " << line;
  int convs = 0, merged = 0;
  for (const auto& s : plan) {
    if (s.op != "Conv") continue;
    ++convs;
    // XNNPACK's, or the engine's own on CPUs with the byte dot-product instructions.
    const std::vector<std::string> kernels = {"convolution2d_nhwc_qc8", "dot_conv_s8", "dot_conv_1x1_s8",
                                              "depthwise_conv_s8"};
    EXPECT_NE(std::find(kernels.begin(), kernels.end(), s.kernel), kernels.end()) << s.node << " " << s.kernel;
    EXPECT_TRUE(s.int8) << s.node;
    merged += !s.merged.empty();
  }
  EXPECT_GT(convs, 8);
  EXPECT_GT(merged, 4) << "Relu folded into the convolutions";
  zdl_test::ZdlRunner f;
  ASSERT_TRUE(f.build(dmnet::to_onnx(*net_, false), Runtime_t::CPU_FLOAT32)) << f.error;
  for (const auto& s : zdl::internal::network_plan(*f.net())) EXPECT_FALSE(s.int8) << s.node << " " << s.kernel;
}

TEST_F(DefaultNetwork, FloatNetworkRefusedOnDsp) {
  zdl_test::ZdlRunner r;
  EXPECT_FALSE(r.build(dmnet::to_onnx(*net_, false), Runtime_t::DSP_FIXED8_TF));
  // Checks the reason as well as the refusal, so a build that fails for some unrelated cause does
  // not pass.
  EXPECT_NE(r.error.find("quantised"), std::string::npos) << r.error;
}

// A run a frame after the one before ends with the workers asleep, leaving the cores to the
// other processes, even after runs that came at once and left the workers of every thread count
// spinning for the next.
TEST_F(DefaultNetwork, WorkersSleepAfterARunAFrameApart) {
  if (zdl::internal::threads_for(PerformanceProfile_t::HIGH_PERFORMANCE) < 2)
    GTEST_SKIP() << "one thread on this machine: the engines have no workers";
  zdl_test::ZdlRunner r;
  ASSERT_TRUE(r.build(dmnet::to_onnx(*net_, false), Runtime_t::CPU_FLOAT32)) << r.error;
  const auto input = dmnet::sample_input(7);
  std::vector<zdl_test::Tensor> out;
  auto cpu_ms = [] {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  };
  // Runs at once on every thread count leave the workers of each spinning; past them, the
  // choice's own runs.
  auto* net = dynamic_cast<zdl::internal::Network*>(r.net());
  ASSERT_NE(net, nullptr);
  for (int count : net->thread_counts()) {
    ASSERT_TRUE(net->pin_threads(count));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.run({input}, &out)) << r.error;
  }
  ASSERT_TRUE(net->pin_threads(0));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(r.run({input}, &out)) << r.error;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_TRUE(r.run({input}, &out)) << r.error;
  const double before = cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(cpu_ms() - before, 20.0) << "milliseconds of CPU while the process only slept";
}

// Values whose lifetimes do not overlap share memory: along a chain of element-wise operators
// at most two values are alive at once (the one read and the one written), so the plan's peak is
// two values where keeping every one apart takes all of them (and the input, converted to the
// engine's layout); the results are unchanged.
TEST(ValueMemory, ValuesThatDoNotLiveAtOnceShareMemory) {
  const int kSteps = 8;
  zdl_test::GraphBuilder g;
  g.input("x", {1, 64, 32, 32});
  std::string v = "x";
  for (int i = 0; i < kSteps; ++i) {
    const std::string next = i + 1 == kSteps ? "y" : "v" + std::to_string(i);
    g.node("Sigmoid", {v}, {next});
    v = next;
  }
  g.output("y");
  zdl_test::ZdlRunner r;
  ASSERT_TRUE(r.build(g.model(), Runtime_t::CPU_FLOAT32)) << r.error;
  const zdl::internal::ValueMemory m = zdl::internal::network_value_memory(*r.net());
  const size_t value = (64 * 32 * 32 * sizeof(float) + XNN_EXTRA_BYTES + 63) / 64 * 64;
  EXPECT_EQ(m.separate, (kSteps + 1) * value);  // and the input as the engine holds it
  EXPECT_EQ(m.peak, 2 * value);
  const std::vector<float> x = zdl_test::random_floats(64 * 32 * 32, 3);
  std::vector<zdl_test::Tensor> out;
  ASSERT_TRUE(r.run({x}, &out)) << r.error;
  for (size_t i = 0; i < x.size(); ++i) {
    double want = x[i];
    for (int k = 0; k < kSteps; ++k) want = 1.0 / (1.0 + std::exp(-want));
    ASSERT_NEAR(out[0].values[i], want, 1e-5) << i;
  }
}

// Step timing counts the runs made while it is on and gives every step of the plan its time.
TEST(StepTimes, EveryStepOfTheRunsMadeWhileOn) {
  zdl_test::GraphBuilder g;
  g.input("x", {1, 8, 16, 16}).node("Sigmoid", {"x"}, {"a"}).node("Relu", {"a"}, {"y"}).output("y");
  zdl_test::ZdlRunner r;
  ASSERT_TRUE(r.build(g.model(), Runtime_t::CPU_FLOAT32)) << r.error;
  const std::vector<float> x = zdl_test::random_floats(8 * 16 * 16, 4);
  std::vector<zdl_test::Tensor> out;
  ASSERT_TRUE(r.run({x}, &out)) << r.error;
  EXPECT_EQ(zdl::internal::network_step_times(*r.net()).runs, 0u);
  ASSERT_TRUE(zdl::internal::network_time_steps(*r.net(), true));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.run({x}, &out)) << r.error;
  const zdl::internal::StepTimes t = zdl::internal::network_step_times(*r.net());
  EXPECT_EQ(t.runs, 3u);
  ASSERT_EQ(t.ms.size(), zdl::internal::network_plan(*r.net()).size());
  for (double ms : t.ms) EXPECT_GE(ms, 0.0);
  ASSERT_TRUE(zdl::internal::network_time_steps(*r.net(), false));
  ASSERT_TRUE(r.run({x}, &out)) << r.error;
  EXPECT_EQ(zdl::internal::network_step_times(*r.net()).runs, 0u);
}

// The limit on the values alive at once says how much the network needs and how to allow it;
// the environment's limit is checked.
TEST(ValueMemory, LimitNamesWhatIsNeededAndHowToAllowIt) {
  zdl_test::GraphBuilder g;
  g.input("x", {1, 64, 64, 64}).node("Sigmoid", {"x"}, {"a"}).node("Sigmoid", {"a"}, {"y"}).output("y");
  zdl_test::ZdlRunner r;
  ASSERT_EQ(setenv("ZDL_MAX_VALUE_MIB", "1", 1), 0);
  EXPECT_FALSE(r.build(g.model(), Runtime_t::CPU_FLOAT32));
  EXPECT_NE(r.error.find("needs 3 MiB for the values alive at once, more than the limit of 1 MiB: set "
                         "ZDL_MAX_VALUE_MIB=3"),
            std::string::npos)
      << r.error;
  ASSERT_EQ(setenv("ZDL_MAX_VALUE_MIB", "3", 1), 0);
  EXPECT_TRUE(r.build(g.model(), Runtime_t::CPU_FLOAT32)) << r.error;
  for (const char* bad : {"lots", "-5", "0", "99999999999999999999"}) {
    ASSERT_EQ(setenv("ZDL_MAX_VALUE_MIB", bad, 1), 0);
    EXPECT_FALSE(r.build(g.model(), Runtime_t::CPU_FLOAT32)) << bad;
    EXPECT_NE(r.error.find("is not a number of MiB"), std::string::npos) << r.error;
  }
  ASSERT_EQ(unsetenv("ZDL_MAX_VALUE_MIB"), 0);
}

// Where of a computed value under a constant mask that broadcasts, and a constant fill: the
// masked elements, element for element, on the float engine.
TEST(Operators, WhereOfAComputedValue) {
  zdl_test::GraphBuilder g;
  g.input("x", {2, 3, 4}).int64s("m", {3, 1}, {1, 0, 1}).node("Cast", {"m"}, {"c"}).attr_int("to", 9);
  g.floats("fill", {}, {-100.0f}).node("Where", {"c", "x", "fill"}, {"y"}).output("y");
  zdl_test::ZdlRunner r;
  ASSERT_TRUE(r.build(g.model(), Runtime_t::CPU_FLOAT32)) << r.error;
  const std::vector<float> x = zdl_test::random_floats(24, 4);
  std::vector<zdl_test::Tensor> out;
  ASSERT_TRUE(r.run({x}, &out)) << r.error;
  ASSERT_EQ(out[0].dims, (std::vector<int64_t>{2, 3, 4}));
  for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(out[0].values[i], (i / 4) % 3 == 1 ? -100.0f : x[i]) << i;
}

TEST(Engines, AvailabilityOnThisHost) {
  EXPECT_TRUE(zdl::SNPE::SNPEFactory::isRuntimeAvailable(Runtime_t::CPU_FLOAT32));
  EXPECT_TRUE(zdl::SNPE::SNPEFactory::isRuntimeAvailable(Runtime_t::DSP_FIXED8_TF));
  EXPECT_TRUE(zdl::SNPE::SNPEFactory::isRuntimeAvailable(Runtime_t::GPU_FLOAT32_16_HYBRID));
  // Goes beyond the availability answer by building a one-node network on the GPU runtime.
  zdl_test::GraphBuilder g;
  g.input("x", {1, 4}).node("Relu", {"x"}, {"y"}).output("y");
  zdl_test::ZdlRunner r;
  EXPECT_TRUE(r.build(g.model(), Runtime_t::GPU_FLOAT32_16_HYBRID)) << r.error;
}

// LayerNormalization runs on the 8-bit engine only between 8-bit values; on a float input or
// into a float output the build is refused, naming the node.
TEST(Operators, LayerNormalizationBetweenFloatValuesRefusedOnDspByName) {
  for (bool float_input : {true, false}) {
    zdl_test::GraphBuilder g;
    g.input("x", {1, 3, 8}).floats("g", {8}, std::vector<float>(8, 1.0f));
    std::string in = "x";
    if (!float_input) {
      g.qdq("x", "xd", 2.0f / 255, 0);
      in = "xd";
    }
    g.node("LayerNormalization", {in, "g"}, {"y"}).attr_int("axis", -1);
    if (float_input) {
      g.qdq("y", "yd", 4.0f / 255, 0).output("yd");
    } else {
      g.node("Relu", {"y"}, {"yr"}).output("yr");
    }
    zdl_test::ZdlRunner dsp, cpu;
    EXPECT_FALSE(dsp.build(g.model(), Runtime_t::DSP_FIXED8_TF)) << float_input;
    EXPECT_NE(dsp.error.find("node 'y' (LayerNormalization) has no 8-bit form"), std::string::npos) << dsp.error;
    EXPECT_TRUE(cpu.build(g.model(), Runtime_t::CPU_FLOAT32)) << cpu.error;
  }
}

// BatchNormalization (with a Relu) and PRelu on their own, per channel, stored channel-last
// (rank 4) and channel-first (rank 3): one table per channel, within one output step of the float
// engine, every step on integers.
TEST(Operators, PerChannelTablesOnDsp) {
  for (const std::vector<int64_t>& dims : {std::vector<int64_t>{1, 6, 5, 7}, std::vector<int64_t>{2, 6, 35}}) {
    for (const char* op : {"BatchNormalization", "PRelu"}) {
      const int64_t c = dims[1];
      const size_t count = static_cast<size_t>(dims[0] * c * dims[2] * (dims.size() == 4 ? dims[3] : 1));
      zdl_test::GraphBuilder g;
      g.input("x", dims).qdq("x", "xd", 2.0f / 255, 0);
      const std::vector<int64_t> per_channel =
          dims.size() == 4 ? std::vector<int64_t>{c, 1, 1} : std::vector<int64_t>{c, 1};
      if (std::string(op) == "PRelu") {
        g.floats("slope", per_channel, zdl_test::random_floats(c, 9, -0.5f, 0.5f));
        g.node("PRelu", {"xd", "slope"}, {"y"});
      } else {
        g.floats("gamma", {c}, zdl_test::random_floats(c, 10, 0.5f, 1.5f))
            .floats("beta", {c}, zdl_test::random_floats(c, 11, -0.3f, 0.3f))
            .floats("mean", {c}, zdl_test::random_floats(c, 12, -0.2f, 0.2f))
            .floats("var", {c}, zdl_test::random_floats(c, 13, 0.5f, 1.5f));
        g.node("BatchNormalization", {"xd", "gamma", "beta", "mean", "var"}, {"bn"});
        g.node("Relu", {"bn"}, {"y"});
      }
      const float scale = 2.5f / 255;
      g.qdq("y", "yd", scale, -20).output("yd");
      zdl_test::ZdlRunner cpu, dsp;
      ASSERT_TRUE(cpu.build(g.model(), Runtime_t::CPU_FLOAT32)) << cpu.error;
      ASSERT_TRUE(dsp.build(g.model(), Runtime_t::DSP_FIXED8_TF)) << dsp.error;
      const std::vector<std::vector<float>> in = {zdl_test::random_floats(count, 14)};
      std::vector<zdl_test::Tensor> a, b;
      ASSERT_TRUE(cpu.run(in, &a)) << cpu.error;
      ASSERT_TRUE(dsp.run(in, &b)) << dsp.error;
      EXPECT_LE(max_abs_diff(a[0].values, b[0].values), 1.01f * scale) << op << " rank " << dims.size();
      for (const auto& line : zdl_test::float_steps(*dsp.net())) ADD_FAILURE() << "runs in float: " << line;
    }
  }
}

// The channel shuffle as exported (Reshape, Transpose 0 2 1 3 4, Reshape back, each through a
// QuantizeLinear/DequantizeLinear pair of the input's parameters) of a value stored channel-last:
// one step moving the integers, the float engine's numbers exactly.
TEST(Operators, ChannelShuffleIsOneStepOnDsp) {
  const int64_t groups = 2, per = 12, h = 5, w = 3;
  zdl_test::GraphBuilder g;
  const float scale = 2.0f / 255;
  g.input("x", {1, groups * per, h, w}).qdq("x", "xd", scale, 3);
  g.node("Relu", {"xd"}, {"r"}).qdq("r", "rd", scale, 3);  // stored channel-last from here
  g.int64s("split", {5}, {1, groups, per, h, w}).int64s("joined", {4}, {1, groups * per, h, w});
  g.node("Reshape", {"rd", "split"}, {"a"}).qdq("a", "ad", scale, 3);
  g.node("Transpose", {"ad"}, {"t"}).attr_ints("perm", {0, 2, 1, 3, 4}).qdq("t", "td", scale, 3);
  g.node("Reshape", {"td", "joined"}, {"y"}).qdq("y", "yd", scale, 3);
  g.node("Relu", {"yd"}, {"z"}).qdq("z", "zd", scale, 3).output("zd");
  zdl_test::ZdlRunner cpu, dsp;
  ASSERT_TRUE(cpu.build(g.model(), Runtime_t::CPU_FLOAT32)) << cpu.error;
  ASSERT_TRUE(dsp.build(g.model(), Runtime_t::DSP_FIXED8_TF)) << dsp.error;
  const std::vector<std::vector<float>> in = {zdl_test::random_floats(groups * per * h * w, 15)};
  std::vector<zdl_test::Tensor> a, b;
  ASSERT_TRUE(cpu.run(in, &a)) << cpu.error;
  ASSERT_TRUE(dsp.run(in, &b)) << dsp.error;
  EXPECT_EQ(a[0].values, b[0].values);
  EXPECT_TRUE(zdl_test::float_steps(*dsp.net()).empty());
  int shuffles = 0;
  for (const auto& step : zdl::internal::network_plan(*dsp.net())) {
    if (step.kernel != "host_channel_shuffle_x8") continue;
    ++shuffles;
    EXPECT_EQ(step.merged, (std::vector<std::string>{"t", "y"}));
  }
  EXPECT_EQ(shuffles, 1);
}

// GELU as the framework writes it (x / sqrt 2, Erf, + 1, x times that, * 0.5), each step into
// a QuantizeLinear: one table from the input's integers on the 8-bit engine, within one output
// step of the float engine's emulation of the steps one after another.
TEST(Operators, GeluChainIsOneTableOnDsp) {
  zdl_test::GraphBuilder g;
  g.input("x", {1, 3, 40}).qdq("x", "xd", 6.0f / 255, 0);
  g.floats("root2", {}, {1.4142135f}).floats("one", {}, {1.0f}).floats("half", {}, {0.5f});
  g.node("Div", {"xd", "root2"}, {"s"}).qdq("s", "sd", 4.3f / 255, 0);
  g.node("Erf", {"sd"}, {"e"}).qdq("e", "ed", 2.0f / 255, 0);
  g.node("Add", {"ed", "one"}, {"p"}).qdq("p", "pd", 2.0f / 255, -128);
  g.node("Mul", {"xd", "pd"}, {"m"}).qdq("m", "md", 6.2f / 255, -100);
  g.node("Mul", {"md", "half"}, {"y"});
  const float scale = 3.1f / 255;
  g.qdq("y", "yd", scale, -100).output("yd");
  zdl_test::ZdlRunner cpu, dsp;
  ASSERT_TRUE(cpu.build(g.model(), Runtime_t::CPU_FLOAT32)) << cpu.error;
  ASSERT_TRUE(dsp.build(g.model(), Runtime_t::DSP_FIXED8_TF)) << dsp.error;
  const std::vector<std::vector<float>> in = {zdl_test::random_floats(120, 8, -3.0f, 3.0f)};
  std::vector<zdl_test::Tensor> a, b;
  ASSERT_TRUE(cpu.run(in, &a)) << cpu.error;
  ASSERT_TRUE(dsp.run(in, &b)) << dsp.error;
  EXPECT_LE(max_abs_diff(a[0].values, b[0].values), 1.01f * scale);
  EXPECT_TRUE(zdl_test::float_steps(*dsp.net()).empty());
  int tables = 0;
  for (const auto& step : zdl::internal::network_plan(*dsp.net())) {
    if (step.kernel != "host_table_s8") continue;
    ++tables;
    EXPECT_EQ(step.node, "s");  // the first step, with the other four merged into it
    EXPECT_EQ(step.merged, (std::vector<std::string>{"e", "p", "m", "y"}));
  }
  EXPECT_EQ(tables, 1);
}

// A layer normalisation written out, as opset 13 exports it and the quantiser quantises it: the
// rows' means, deviations and scaling run on the integers; only the per-row epsilon and square
// root in float. Within two steps of the output of the float engine (whose intermediate
// quantisations may each round the other way by one step).
TEST(Operators, WrittenOutLayerNormalizationRunsOnIntegers) {
  const int64_t rows = 30, row = 48;
  zdl_test::GraphBuilder g;
  g.input("x", {1, rows, row}).qdq("x", "xd", 2.0f / 255, 0);
  g.floats("two", {}, {2.0f}).floats("eps", {}, {1e-5f});
  g.floats("gamma", {row}, zdl_test::random_floats(row, 5, 0.5f, 1.5f));
  g.floats("beta", {row}, zdl_test::random_floats(row, 6, -0.3f, 0.3f));
  g.node("ReduceMean", {"xd"}, {"mean"}).attr_ints("axes", {-1});
  g.qdq("mean", "meand", 0.6f / 255, 0);
  g.node("Sub", {"xd", "meand"}, {"centred"}).qdq("centred", "centredd", 2.6f / 255, 0);
  g.node("Pow", {"centredd", "two"}, {"sq"});
  g.node("ReduceMean", {"sq"}, {"var"}).attr_ints("axes", {-1});
  g.node("Add", {"var", "eps"}, {"vare"});
  g.node("Sqrt", {"vare"}, {"dev"});
  g.node("Div", {"centredd", "dev"}, {"norm"}).qdq("norm", "normd", 8.0f / 255, 0);
  g.node("Mul", {"normd", "gamma"}, {"scaled"}).qdq("scaled", "scaledd", 12.0f / 255, 0);
  g.node("Add", {"scaledd", "beta"}, {"y"});
  const float scale = 12.6f / 255;
  g.qdq("y", "yd", scale, 0).output("yd");
  zdl_test::ZdlRunner cpu, dsp;
  ASSERT_TRUE(cpu.build(g.model(), Runtime_t::CPU_FLOAT32)) << cpu.error;
  ASSERT_TRUE(dsp.build(g.model(), Runtime_t::DSP_FIXED8_TF)) << dsp.error;
  const std::vector<std::vector<float>> in = {zdl_test::random_floats(rows * row, 7)};
  std::vector<zdl_test::Tensor> a, b;
  ASSERT_TRUE(cpu.run(in, &a)) << cpu.error;
  ASSERT_TRUE(dsp.run(in, &b)) << dsp.error;
  EXPECT_LE(max_abs_diff(a[0].values, b[0].values), 2.01f * scale);
  for (const auto& line : zdl_test::float_steps(*dsp.net())) {
    EXPECT_TRUE(line.find("(Add)") != std::string::npos || line.find("(Sqrt)") != std::string::npos)
        << "runs in float: " << line;
  }
}

// The 8-bit engine keeps an 8-bit weight as its integers; a layer that cannot take them (scales
// per output, here) runs in float on floats made from them. One weight read by an integer layer
// and a float one, another read by a float one alone: the float engine's results, within a step.
TEST(Operators, WeightsOutsideTheIntegerLayersRunInFloatFromTheirIntegers) {
  constexpr int kIn = 16, kOut = 39;
  std::mt19937_64 e(23);
  std::vector<int8_t> shared(kIn * kOut), alone(kIn * kOut);
  for (auto& v : shared) v = static_cast<int8_t>(static_cast<int>(e() % 255) - 127);
  for (auto& v : alone) v = static_cast<int8_t>(static_cast<int>(e() % 255) - 127);
  std::vector<float> row_scales(kOut);
  for (int o = 0; o < kOut; ++o) row_scales[o] = 0.002f + 0.0005f * (o % 5);
  zdl_test::GraphBuilder g;
  g.input("x", {1, kIn}).qdq("x", "xd", 2.0f / 255, -1);
  g.int8s("wq", {kOut, kIn}, shared).int8s("aq", {kOut, kIn}, alone);
  g.floats("ws", {}, {0.003f}).int8s("wz", {}, {0});
  g.floats("rs", {kOut}, row_scales).int8s("rz", {kOut}, std::vector<int8_t>(kOut, 0));
  g.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w_tensor"});
  g.node("DequantizeLinear", {"wq", "rs", "rz"}, {"w_rows"}).attr_int("axis", 0);
  g.node("DequantizeLinear", {"aq", "rs", "rz"}, {"a_rows"}).attr_int("axis", 0);
  const float scale = 8.0f / 255;
  for (const char* w : {"w_tensor", "w_rows", "a_rows"}) {
    const std::string y = std::string("y_") + w;
    g.node("Gemm", {"xd", w}, {y}).attr_int("transB", 1);
    g.qdq(y, y + "d", scale, 0).output(y + "d");
  }
  zdl_test::ZdlRunner cpu, dsp;
  ASSERT_TRUE(cpu.build(g.model(), Runtime_t::CPU_FLOAT32)) << cpu.error;
  ASSERT_TRUE(dsp.build(g.model(), Runtime_t::DSP_FIXED8_TF)) << dsp.error;
  const std::vector<std::vector<float>> in = {zdl_test::random_floats(kIn, 24)};
  std::vector<zdl_test::Tensor> a, b;
  ASSERT_TRUE(cpu.run(in, &a)) << cpu.error;
  ASSERT_TRUE(dsp.run(in, &b)) << dsp.error;
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].values.size(), static_cast<size_t>(kOut));
    EXPECT_LE(max_abs_diff(a[i].values, b[i].values), 1.01f * scale) << "output " << i;
  }
  // The two layers of scales per output ran in float, the other on integers.
  std::string steps;
  for (const auto& line : zdl_test::float_steps(*dsp.net())) steps += line + "\n";
  EXPECT_EQ(steps.find("y_w_tensor"), std::string::npos) << steps;
  EXPECT_NE(steps.find("y_w_rows"), std::string::npos) << steps;
  EXPECT_NE(steps.find("y_a_rows"), std::string::npos) << steps;
}

// Small quantised networks, each one layer between QuantizeLinear/DequantizeLinear pairs, run on
// the 8-bit engine and on the CPU engine (which emulates the quantisation in float).
struct QCase {
  const char* name;
  const char* op;  // Conv, MaxPool, Add, GlobalAveragePool, Gemm, Gather, Relu, Sigmoid, ...
  int c, h, w;     // input
  int cout, k, stride, pad, group;
  bool relu;
  int pool_flags = 0;  // AveragePool: 1 ceil_mode, 2 count_include_pad
  // Add, Sub, Mul, Div: 0 of two inputs; of the input by a constant 1 per channel, 2 along the
  // last axis, 3 of one value; 4 the constant per channel first. ReduceMean: over the axes from
  // `k` on, 1 of the squares (Pow by 2).
  int operand = 0;
};

// GoogleTest finds this overload by argument lookup. Without it a failure would print the struct's
// raw bytes.
void PrintTo(const QCase& c, std::ostream* os) {
  *os << c.name;
}

class QuantisedLayer : public ::testing::TestWithParam<QCase> {};

TEST_P(QuantisedLayer, DspMatchesCpu) {
  const QCase q = GetParam();
  const uint64_t seed = std::hash<std::string>()(q.name);
  zdl_test::GraphBuilder g;
  const std::vector<int64_t> in_dims = {1, q.c, q.h, q.w};
  g.input("x", in_dims).qdq("x", "xd", 2.0f / 255, -1);
  std::string y;
  const std::string op = q.op;
  if (op == "Conv") {
    const int cin = q.c / q.group;
    std::vector<int8_t> w(static_cast<size_t>(q.cout) * cin * q.k * q.k);
    std::mt19937_64 e(seed);
    for (auto& v : w) v = static_cast<int8_t>(static_cast<int>(e() % 255) - 127);
    std::vector<float> ws(q.cout);
    for (int o = 0; o < q.cout; ++o) ws[o] = 0.002f + 0.0005f * (o % 5);
    std::vector<int32_t> b(q.cout);
    for (auto& v : b) v = static_cast<int32_t>(e() % 2001) - 1000;
    std::vector<float> bs(q.cout);
    for (int o = 0; o < q.cout; ++o) bs[o] = 2.0f / 255 * ws[o];
    g.int8s("wq", {q.cout, cin, q.k, q.k}, w)
        .floats("ws", {q.cout}, ws)
        .int8s("wz", {q.cout}, std::vector<int8_t>(q.cout, 0));
    g.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"}).attr_int("axis", 0);
    g.int32s("bq", {q.cout}, b).floats("bs", {q.cout}, bs).int32s("bz", {q.cout}, std::vector<int32_t>(q.cout, 0));
    g.node("DequantizeLinear", {"bq", "bs", "bz"}, {"b"}).attr_int("axis", 0);
    g.node("Conv", {"xd", "w", "b"}, {"y0"})
        .attr_ints("kernel_shape", {q.k, q.k})
        .attr_ints("strides", {q.stride, q.stride})
        .attr_ints("pads", {q.pad, q.pad, q.pad, q.pad})
        .attr_int("group", q.group);
    y = "y0";
  } else if (op == "MaxPool") {
    g.node("MaxPool", {"xd"}, {"y0"})
        .attr_ints("kernel_shape", {q.k, q.k})
        .attr_ints("strides", {q.stride, q.stride})
        .attr_ints("pads", {q.pad, q.pad, q.pad, q.pad});
    // Max pooling keeps its input's quantisation.
    g.qdq("y0", "yd", 2.0f / 255, -1).output("yd");
    zdl_test::ZdlRunner cpu, dsp;
    ASSERT_TRUE(cpu.build(g.model(), Runtime_t::CPU_FLOAT32)) << cpu.error;
    ASSERT_TRUE(dsp.build(g.model(), Runtime_t::DSP_FIXED8_TF)) << dsp.error;
    const auto in = zdl_test::random_floats(static_cast<size_t>(q.c) * q.h * q.w, seed);
    std::vector<zdl_test::Tensor> a, b;
    ASSERT_TRUE(cpu.run({in}, &a));
    ASSERT_TRUE(dsp.run({in}, &b));
    EXPECT_LE(max_abs_diff(a[0].values, b[0].values), 1e-6f);
    return;
  } else if ((op == "Add" || op == "Sub") && q.operand == 0) {
    g.input("x2", in_dims).qdq("x2", "x2d", 1.5f / 255, 3);
    g.node(op, {"xd", "x2d"}, {"y0"});
    y = "y0";
  } else if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") {
    // Constants away from zero (a divisor), of both signs.
    const std::vector<int64_t> dims = q.operand == 2   ? std::vector<int64_t>{q.w}
                                      : q.operand == 3 ? std::vector<int64_t>{}
                                                       : std::vector<int64_t>{q.c, 1, 1};
    size_t count = 1;
    for (int64_t d : dims) count *= static_cast<size_t>(d);
    std::vector<float> k = zdl_test::random_floats(count, seed + 4, 0.4f, 1.7f);
    for (size_t i = 0; i < count; i += 3) k[i] = -k[i];
    g.floats("k", dims, k);
    g.node(op, q.operand == 4 ? std::vector<std::string>{"k", "xd"} : std::vector<std::string>{"xd", "k"}, {"y0"});
    y = "y0";
  } else if (op == "ReduceMean") {
    std::vector<int64_t> axes;
    for (int d = q.k; d < 4; ++d) axes.push_back(d);
    std::string in = "xd";
    if (q.operand == 1) {
      g.floats("two", {}, {2.0f}).node("Pow", {"xd", "two"}, {"sq"});
      in = "sq";
    }
    g.node("ReduceMean", {in}, {"y0"}).attr_ints("axes", axes).attr_int("keepdims", q.stride);
    y = "y0";
  } else if (op == "AveragePool") {
    g.node("AveragePool", {"xd"}, {"y0"})
        .attr_ints("kernel_shape", {q.k, q.k})
        .attr_ints("strides", {q.stride, q.stride})
        .attr_ints("pads", {q.pad, q.pad, q.pad, q.pad})
        .attr_int("ceil_mode", q.pool_flags & 1)
        .attr_int("count_include_pad", (q.pool_flags & 2) ? 1 : 0);
    y = "y0";
  } else if (op == "GlobalAveragePool") {
    g.node("GlobalAveragePool", {"xd"}, {"y0"});
    y = "y0";
  } else if (op == "Gemm") {
    const int k = q.c * q.h * q.w;
    std::mt19937_64 e(seed);
    std::vector<int8_t> w(static_cast<size_t>(q.cout) * k);
    for (auto& v : w) v = static_cast<int8_t>(static_cast<int>(e() % 255) - 127);
    std::vector<int32_t> b(q.cout);
    for (auto& v : b) v = static_cast<int32_t>(e() % 2001) - 1000;
    g.node("Flatten", {"xd"}, {"flat"}).attr_int("axis", 1);
    g.int8s("wq", {q.cout, k}, w).floats("ws", {}, {0.003f}).int8s("wz", {}, {0});
    g.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"});
    g.int32s("bq", {q.cout}, b).floats("bs", {}, {2.0f / 255 * 0.003f}).int32s("bz", {}, {0});
    g.node("DequantizeLinear", {"bq", "bs", "bz"}, {"b"});
    g.node("Gemm", {"flat", "w", "b"}, {"y0"}).attr_int("transB", 1);
    y = "y0";
  } else if (op == "LayerNormalization") {
    // Over the axes from `k` on, with a scale and a bias per element of a row.
    const std::vector<int64_t> row(in_dims.begin() + q.k, in_dims.end());
    size_t count = 1;
    for (int64_t d : row) count *= static_cast<size_t>(d);
    g.floats("ln_g", row, zdl_test::random_floats(count, seed + 2, 0.5f, 1.5f))
        .floats("ln_b", row, zdl_test::random_floats(count, seed + 3, -0.3f, 0.3f));
    g.node("LayerNormalization", {"xd", "ln_g", "ln_b"}, {"y0"}).attr_int("axis", q.k).attr_float("epsilon", 1e-5f);
    y = "y0";
  } else if (op == "Gather") {
    g.int64s("gi", {3}, {2, 0, 3}).node("Gather", {"xd", "gi"}, {"y0"}).attr_int("axis", 2);
    y = "y0";
  } else {
    g.node(op, {"xd"}, {"y0"});
    y = "y0";
  }
  if (q.relu) {
    g.node("Relu", {y}, {"yr"});
    y = "yr";
  }
  // Output quantisation from the float result's range.
  zdl_test::ZdlRunner probe;
  {
    zdl_test::GraphBuilder p = g;
    p.output(y);
    ASSERT_TRUE(probe.build(p.model(), Runtime_t::CPU_FLOAT32)) << probe.error;
  }
  std::vector<std::vector<float>> inputs;
  inputs.push_back(zdl_test::random_floats(static_cast<size_t>(q.c) * q.h * q.w, seed));
  if ((op == "Add" || op == "Sub") && q.operand == 0)
    inputs.push_back(zdl_test::random_floats(inputs[0].size(), seed + 1, -0.7f, 0.8f));
  std::vector<zdl_test::Tensor> pr;
  ASSERT_TRUE(probe.run(inputs, &pr)) << probe.error;
  float lo = 0, hi = 0;
  for (float v : pr[0].values) lo = std::min(lo, v), hi = std::max(hi, v);
  const float scale = std::max(hi - lo, 1e-3f) / 255;
  const int zp = std::max(-128, std::min(127, static_cast<int>(std::lround(-128 - lo / scale))));
  g.qdq(y, "yd", scale, static_cast<int8_t>(zp)).output("yd");

  zdl_test::ZdlRunner cpu, dsp;
  ASSERT_TRUE(cpu.build(g.model(), Runtime_t::CPU_FLOAT32)) << cpu.error;
  ASSERT_TRUE(dsp.build(g.model(), Runtime_t::DSP_FIXED8_TF)) << dsp.error;
  std::vector<zdl_test::Tensor> a, b;
  ASSERT_TRUE(cpu.run(inputs, &a)) << cpu.error;
  ASSERT_TRUE(dsp.run(inputs, &b)) << dsp.error;
  ASSERT_EQ(a[0].values.size(), b[0].values.size());
  // One output step: the 8-bit kernels requantise once, the float emulation rounds once.
  EXPECT_LE(max_abs_diff(a[0].values, b[0].values), 1.01f * scale) << "step " << scale;
  // And the layer ran on integers.
  for (const auto& line : zdl_test::float_steps(*dsp.net())) ADD_FAILURE() << "runs in float: " << line;
}

const QCase kQCases[] = {
    {"conv3x3", "Conv", 8, 12, 10, 16, 3, 1, 1, 1, false},
    {"conv3x3_relu", "Conv", 8, 12, 10, 16, 3, 1, 1, 1, true},
    {"conv3x3_stride2", "Conv", 6, 17, 11, 8, 3, 2, 1, 1, true},
    {"conv1x1", "Conv", 16, 7, 9, 24, 1, 1, 0, 1, false},
    {"conv5x5_nopad", "Conv", 3, 15, 15, 4, 5, 1, 0, 1, true},
    {"conv_grouped", "Conv", 8, 9, 9, 8, 3, 1, 1, 2, false},
    {"conv_depthwise", "Conv", 12, 9, 13, 12, 3, 1, 1, 12, true},
    {"maxpool3x3s2", "MaxPool", 8, 15, 11, 0, 3, 2, 1, 1, false},
    {"maxpool2x2", "MaxPool", 4, 8, 8, 0, 2, 2, 0, 1, false},
    {"add", "Add", 8, 6, 5, 0, 0, 0, 0, 1, false},
    {"add_relu", "Add", 8, 6, 5, 0, 0, 0, 0, 1, true},
    {"global_pool", "GlobalAveragePool", 16, 7, 5, 0, 0, 0, 0, 1, false},
    {"gemm", "Gemm", 16, 1, 1, 39, 0, 0, 0, 1, false},
    {"gemm_relu_spatial", "Gemm", 4, 3, 2, 10, 0, 0, 0, 1, true},
    {"relu", "Relu", 4, 5, 6, 0, 0, 0, 0, 1, false},
    {"sigmoid_table", "Sigmoid", 4, 5, 6, 0, 0, 0, 0, 1, false},
    {"tanh_table", "Tanh", 4, 5, 6, 0, 0, 0, 0, 1, false},
    {"hardsigmoid_table", "HardSigmoid", 4, 5, 6, 0, 0, 0, 0, 1, false},
    {"hardswish_table", "HardSwish", 4, 5, 6, 0, 0, 0, 0, 1, false},
    {"leakyrelu_table", "LeakyRelu", 4, 5, 6, 0, 0, 0, 0, 1, false},
    {"sub", "Sub", 8, 6, 5, 0, 0, 0, 0, 1, false},
    {"avgpool3x3s2", "AveragePool", 8, 15, 11, 0, 3, 2, 1, 1, false, 0},
    {"avgpool_ceil", "AveragePool", 8, 14, 10, 0, 3, 2, 0, 1, false, 1},
    {"avgpool_ceil_pads_counted", "AveragePool", 8, 14, 10, 0, 3, 2, 1, 1, false, 3},
    {"gather_rows", "Gather", 4, 5, 6, 0, 0, 0, 0, 1, false},
    {"erf_table", "Erf", 4, 5, 6, 0, 0, 0, 0, 1, false},
    {"exp_table", "Exp", 4, 5, 6, 0, 0, 0, 0, 1, false},
    {"abs_table", "Abs", 4, 5, 6, 0, 0, 0, 0, 1, false},
    {"neg_table", "Neg", 4, 5, 6, 0, 0, 0, 0, 1, false},
    // Rows of 24 (a vector and a remainder), of 7 x 24 over two axes, and of 3 (remainder only).
    {"layer_norm_last_axis", "LayerNormalization", 4, 5, 24, 0, 3, 0, 0, 1, false},
    {"layer_norm_two_axes", "LayerNormalization", 3, 7, 24, 0, 2, 0, 0, 1, false},
    {"layer_norm_short_rows", "LayerNormalization", 2, 9, 3, 0, 3, 0, 0, 1, false},
    {"add_per_channel", "Add", 8, 6, 5, 0, 0, 0, 0, 1, false, 0, 1},
    {"sub_per_channel_relu", "Sub", 8, 6, 5, 0, 0, 0, 0, 1, true, 0, 1},
    {"sub_from_per_channel", "Sub", 8, 6, 5, 0, 0, 0, 0, 1, false, 0, 4},
    {"mul_per_channel", "Mul", 20, 6, 5, 0, 0, 0, 0, 1, false, 0, 1},
    {"mul_along_last_axis", "Mul", 3, 4, 21, 0, 0, 0, 0, 1, false, 0, 2},
    {"div_along_last_axis", "Div", 3, 4, 21, 0, 0, 0, 0, 1, false, 0, 2},
    {"mul_by_one_value", "Mul", 4, 5, 6, 0, 0, 0, 0, 1, false, 0, 3},
    {"mean_last_axis", "ReduceMean", 4, 5, 24, 0, 3, 1, 0, 1, false},
    {"mean_last_two_axes_dropped", "ReduceMean", 4, 5, 24, 0, 2, 0, 0, 1, false},
    {"mean_of_squares_last_axis", "ReduceMean", 4, 5, 24, 0, 3, 1, 0, 1, false, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Dsp, QuantisedLayer, ::testing::ValuesIn(kQCases), testsupport::PrintedName());

}  // namespace
