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

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

class DefaultNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = new dmnet::Net(dmnet::make());
    dmnet::calibrate(net_);
  }
  static void TearDownTestSuite() { delete net_; }

  std::vector<float> Run(bool quantised, Runtime_t runtime, const std::vector<float>& input,
                         PerformanceProfile_t profile = PerformanceProfile_t::HIGH_PERFORMANCE) {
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
  EXPECT_LT(max_abs_diff(got, ref), 1e-4f * std::max(scale, 1.0f));
}

TEST_F(DefaultNetwork, DspMatchesCpuWithinQuantisationSteps) {
  const auto input = dmnet::sample_input(8);
  const auto cpu = Run(true, Runtime_t::CPU_FLOAT32, input);
  const auto dsp = Run(true, Runtime_t::DSP_FIXED8_TF, input);
  const float step = net_->quant[net_->output].scale;
  // Rounding differences inside the network move the output by a few of its steps at most.
  EXPECT_LE(max_abs_diff(cpu, dsp), 4 * step) << "output step " << step;
}

TEST_F(DefaultNetwork, QuantisedStaysCloseToFloat) {
  const auto input = dmnet::sample_input(9);
  const auto ref = dmnet::forward(*net_, input)[net_->output];
  const auto dsp = Run(true, Runtime_t::DSP_FIXED8_TF, input);
  float lo = 0, hi = 0;
  for (float v : ref) lo = std::min(lo, v), hi = std::max(hi, v);
  EXPECT_LT(max_abs_diff(dsp, ref), 0.1f * (hi - lo));
}

TEST_F(DefaultNetwork, OneCoreAndAllCoresAgree) {
  const auto input = dmnet::sample_input(10);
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
  zdl_test::GraphBuilder g;
  g.input("x", {1, 4}).node("Relu", {"x"}, {"y"}).output("y");
  zdl_test::ZdlRunner r;
  EXPECT_TRUE(r.build(g.model(), Runtime_t::GPU_FLOAT32_16_HYBRID)) << r.error;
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
};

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
  } else if (op == "Add" || op == "Sub") {
    g.input("x2", in_dims).qdq("x2", "x2d", 1.5f / 255, 3);
    g.node(op, {"xd", "x2d"}, {"y0"});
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
  if (op == "Add" || op == "Sub") inputs.push_back(zdl_test::random_floats(inputs[0].size(), seed + 1, -0.7f, 0.8f));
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
};

INSTANTIATE_TEST_SUITE_P(Dsp, QuantisedLayer, ::testing::ValuesIn(kQCases), testsupport::PrintedName());

}  // namespace
