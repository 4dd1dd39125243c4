// The GPU engine against the float engine: the daemon's default network, and small networks
// that take each convolution kernel, broadcasting, long concatenations and the head operators.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "common/tests/support/param_name.h"
#include "dmnet.h"
#include "onnx_builder.h"
#include "plan.h"
#include "zdl_runner.h"

namespace {

using zdl::DlSystem::Runtime_t;

// Runs `model` on `runtime` with `inputs`; the first output's values.
std::vector<float> run(const onnx::ModelProto& model, Runtime_t runtime, const std::vector<std::vector<float>>& inputs,
                       std::vector<std::string>* kernels = nullptr) {
  zdl_test::ZdlRunner r;
  EXPECT_TRUE(r.build(model, runtime)) << r.error;
  std::vector<zdl_test::Tensor> out;
  EXPECT_TRUE(r.run(inputs, &out)) << r.error;
  if (kernels && r.net())
    for (const auto& s : zdl::internal::network_plan(*r.net())) kernels->push_back(s.kernel);
  return out.empty() ? std::vector<float>() : out[0].values;
}

// The largest difference relative to the float engine's largest magnitude (at least 1).
float relative_gap(const std::vector<float>& got, const std::vector<float>& ref) {
  EXPECT_EQ(got.size(), ref.size());
  float scale = 1.0f, gap = 0.0f;
  for (float v : ref) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < std::min(got.size(), ref.size()); ++i) gap = std::max(gap, std::fabs(got[i] - ref[i]));
  return gap / scale;
}

// The default network (11 convolutions deep): half-float storage after every layer keeps the
// outputs within 1 % of the float engine's largest output.
TEST(GpuEngine, DefaultNetworkMatchesFloatEngine) {
  const dmnet::Net net = dmnet::make();
  const onnx::ModelProto model = dmnet::to_onnx(net, false);
  for (uint64_t seed : {3, 11}) {
    const std::vector<float> input = dmnet::sample_input(seed);
    std::vector<std::string> kernels;
    const std::vector<float> gpu = run(model, Runtime_t::GPU_FLOAT32_16_HYBRID, {input}, &kernels);
    const std::vector<float> cpu = run(model, Runtime_t::CPU_FLOAT32, {input});
    EXPECT_LT(relative_gap(gpu, cpu), 1e-2f) << "seed " << seed;
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.front(), "zero_pad_image_float");
    EXPECT_EQ(kernels.back(), "image2d_to_buffer_float");
  }
}

// The quantised form (QuantizeLinear/DequantizeLinear pairs) runs in float on the GPU engine, as
// on the float engine; half-float storage may move a value across a rounding boundary of a
// quantisation, so a result may be a step or two of the output's quantisation off (3 % of the
// largest output).
TEST(GpuEngine, QuantisedDefaultNetworkMatchesFloatEngine) {
  dmnet::Net net = dmnet::make();
  dmnet::calibrate(&net);
  const onnx::ModelProto model = dmnet::to_onnx(net, true);
  const std::vector<float> input = dmnet::sample_input(3);
  const std::vector<float> gpu = run(model, Runtime_t::GPU_FLOAT32_16_HYBRID, {input});
  const std::vector<float> cpu = run(model, Runtime_t::CPU_FLOAT32, {input});
  EXPECT_LT(relative_gap(gpu, cpu), 3e-2f);
}

struct ConvCase {
  const char* name;
  int c, h, w, m, k, stride, pad, group;
  const char* kernel;
};

class GpuConv : public ::testing::TestWithParam<ConvCase> {};

// Each convolution takes the kernel meant for it and agrees with the float engine, with a
// fused Relu and channel counts that do not fill the last group of four.
TEST_P(GpuConv, MatchesFloatEngine) {
  const ConvCase c = GetParam();
  zdl_test::GraphBuilder g;
  g.input("x", {1, c.c, c.h, c.w})
      .floats("w", {c.m, c.c / c.group, c.k, c.k}, zdl_test::random_floats(c.m * (c.c / c.group) * c.k * c.k, 5))
      .floats("b", {c.m}, zdl_test::random_floats(c.m, 6))
      .node("Conv", {"x", "w", "b"}, {"t"})
      .attr_ints("strides", {c.stride, c.stride})
      .attr_ints("pads", {c.pad, c.pad, c.pad, c.pad})
      .attr_int("group", c.group)
      .node("Relu", {"t"}, {"y"})
      .output("y");
  const auto input = zdl_test::random_floats(c.c * c.h * c.w, 7);
  std::vector<std::string> kernels;
  const auto gpu = run(g.model(), Runtime_t::GPU_FLOAT32_16_HYBRID, {input}, &kernels);
  const auto cpu = run(g.model(), Runtime_t::CPU_FLOAT32, {input});
  EXPECT_LT(relative_gap(gpu, cpu), 4e-3f);
  EXPECT_NE(std::find(kernels.begin(), kernels.end(), c.kernel), kernels.end()) << c.kernel;
  EXPECT_EQ(std::count(kernels.begin(), kernels.end(), "unary"), 0) << "the Relu is fused";
}

// Outputs narrower than their rows' fours take conv2d_narrow (3, 5 and 6 pixels wide here).
const ConvCase kConvs[] = {
    {"pointwise", 6, 5, 7, 21, 1, 1, 0, 1, "conv2d_1x1"},
    {"pointwise_wide", 40, 3, 8, 36, 1, 1, 0, 1, "conv2d_1x1"},
    {"pointwise_strided", 8, 6, 6, 8, 1, 2, 0, 1, "conv2d_narrow"},
    {"general", 5, 9, 11, 18, 3, 1, 1, 1, "conv2d"},
    {"general_strided", 16, 10, 10, 17, 5, 2, 2, 1, "conv2d_narrow"},
    {"depthwise", 10, 8, 9, 10, 3, 1, 1, 10, "conv2d_depthwise"},
    {"depthwise_strided", 7, 9, 9, 7, 3, 2, 1, 7, "conv2d_depthwise"},
    {"grouped", 12, 6, 6, 8, 3, 1, 1, 4, "conv2d_narrow"},
    // Rows of 67 pixels and 37 rows: work groups that do not divide the work, so the launch
    // covers items past the output, which the kernels must leave alone.
    {"pointwise_ragged_groups", 8, 37, 67, 40, 1, 1, 0, 1, "conv2d_1x1"},
    {"general_ragged_groups", 5, 37, 67, 40, 3, 1, 1, 1, "conv2d"},
    {"depthwise_ragged_groups", 40, 37, 67, 40, 3, 1, 1, 40, "conv2d_depthwise"},
};

INSTANTIATE_TEST_SUITE_P(Kernels, GpuConv, ::testing::ValuesIn(kConvs),
                         [](const ::testing::TestParamInfo<ConvCase>& i) { return std::string(i.param.name); });

// Broadcast operands (a computed one of lower rank, constants on either side), a channel concat
// of six inputs (two launches), a head of Flatten, Gemm and Softmax.
TEST(GpuEngine, BroadcastConcatAndHeadMatchFloatEngine) {
  zdl_test::GraphBuilder g;
  g.input("x", {1, 6, 4, 5}).input("v", {6, 1, 1});
  g.floats("k", {1, 6, 1, 1}, zdl_test::random_floats(6, 8)).floats("s", {1}, {0.5f});
  g.node("Add", {"x", "v"}, {"a"}).node("Div", {"k", "a"}, {"d"}).node("Mul", {"d", "s"}, {"m"});
  g.node("Sub", {"m", "x"}, {"e"}).node("Sigmoid", {"e"}, {"f"});
  g.node("Concat", {"f", "x", "f", "e", "x", "m"}, {"cat"}).attr_int("axis", 1);
  g.node("Flatten", {"cat"}, {"flat"});
  const int64_t K = 36 * 4 * 5, N = 13;
  g.floats("W", {K, N}, zdl_test::random_floats(K * N, 9, -0.05f, 0.05f))
      .floats("B", {N}, zdl_test::random_floats(N, 10));
  g.node("Gemm", {"flat", "W", "B"}, {"z"}).node("Softmax", {"z"}, {"y"}).output("y");
  const auto x = zdl_test::random_floats(6 * 4 * 5, 11), v = zdl_test::random_floats(6, 12, 2.0f, 3.0f);
  const auto gpu = run(g.model(), Runtime_t::GPU_FLOAT32_16_HYBRID, {x, v});
  const auto cpu = run(g.model(), Runtime_t::CPU_FLOAT32, {x, v});
  EXPECT_LT(relative_gap(gpu, cpu), 4e-3f);
}

// The element movers over the channels' texel packing, each against the float engine: a
// channel shuffle (Reshape to five dimensions, Transpose, Reshape back), every part of a Split
// of the channels at offsets that are not multiples of 4, a strided Slice of channels and width
// followed by a Transpose that moves the channels to the width, and ReduceMean over the channels.
TEST(GpuEngine, MovementOverTheChannelPackingMatchesFloatEngine) {
  const auto x = zdl_test::random_floats(2 * 10 * 3 * 5, 21);
  auto base = [] {
    zdl_test::GraphBuilder g;
    g.input("x", {2, 10, 3, 5});
    return g;
  };
  std::vector<std::pair<std::string, zdl_test::GraphBuilder>> cases;
  {
    zdl_test::GraphBuilder g = base();
    g.int64s("shape5", {5}, {2, 2, 5, 3, 5}).int64s("shape4", {4}, {2, 10, 3, 5});
    g.node("Reshape", {"x", "shape5"}, {"x5"}).node("Transpose", {"x5"}, {"t5"}).attr_ints("perm", {0, 2, 1, 3, 4});
    g.node("Reshape", {"t5", "shape4"}, {"y"}).output("y");
    cases.emplace_back("shuffle", g);
  }
  for (const char* part : {"pa", "pb", "pc"}) {
    zdl_test::GraphBuilder g = base();
    g.int64s("split", {3}, {3, 6, 1}).node("Split", {"x", "split"}, {"pa", "pb", "pc"}).attr_int("axis", 1);
    g.output(part);
    cases.emplace_back(std::string("split ") + part, g);
  }
  {
    zdl_test::GraphBuilder g = base();
    g.int64s("starts", {2}, {1, 4}).int64s("ends", {2}, {10, 0}).int64s("axes", {2}, {1, 3});
    g.int64s("steps", {2}, {3, -2}).node("Slice", {"x", "starts", "ends", "axes", "steps"}, {"s"});
    g.node("Transpose", {"s"}, {"y"}).attr_ints("perm", {0, 3, 2, 1}).output("y");
    cases.emplace_back("slice and transpose", g);
  }
  for (int keep : {0, 1}) {
    zdl_test::GraphBuilder g = base();
    g.node("ReduceMean", {"x"}, {"y"}).attr_ints("axes", {1}).attr_int("keepdims", keep).output("y");
    cases.emplace_back("reduce mean keepdims " + std::to_string(keep), g);
  }
  for (const auto& c : cases) {
    const auto gpu = run(c.second.model(), Runtime_t::GPU_FLOAT32_16_HYBRID, {x});
    const auto cpu = run(c.second.model(), Runtime_t::CPU_FLOAT32, {x});
    EXPECT_FALSE(cpu.empty()) << c.first;
    EXPECT_LT(relative_gap(gpu, cpu), 4e-3f) << c.first;
  }
}

// Comparisons of computed values hold 1 where true and 0 where not: of two computed operands that
// broadcast, of a constant on the left, and read by Where, against the same comparison on the
// host (values a half float holds exactly, many of them equal).
TEST(GpuEngine, ComparisonsOfComputedValuesHoldOnesAndZeros) {
  const std::vector<float> levels = {-1.0f, 0.0f, 0.5f, 1.0f};
  std::vector<float> x(24), w(3);
  for (size_t i = 0; i < x.size(); ++i) x[i] = levels[(i * 7 + i / 5) % 4];
  for (size_t i = 0; i < w.size(); ++i) w[i] = levels[i + 1];
  const float k = 0.5f;
  struct Compare {
    const char* op;
    bool (*holds)(float, float);
  };
  const Compare compares[] = {
      {"Equal", [](float a, float b) { return a == b; }},
      {"Less", [](float a, float b) { return a < b; }},
      {"Greater", [](float a, float b) { return a > b; }},
      {"LessOrEqual", [](float a, float b) { return a <= b; }},
      {"GreaterOrEqual", [](float a, float b) { return a >= b; }},
  };
  for (const Compare& c : compares) {
    zdl_test::GraphBuilder g;
    g.input("x", {2, 3, 4}).input("w", {3, 1}).floats("k", {1}, {k});
    g.node(c.op, {"x", "w"}, {"b"}).node(c.op, {"k", "x"}, {"bk"});
    g.node("Where", {"bk", "x", "w"}, {"picked"});
    g.node("Cast", {"b"}, {"f"}).attr_int("to", onnx::TensorProto::FLOAT);
    g.node("Add", {"f", "picked"}, {"y"}).output("y");
    std::vector<float> want(24);
    for (size_t i = 0; i < 24; ++i) {
      const float wi = w[(i / 4) % 3];
      want[i] = (c.holds(x[i], wi) ? 1.0f : 0.0f) + (c.holds(k, x[i]) ? x[i] : wi);
    }
    EXPECT_EQ(run(g.model(), Runtime_t::GPU_FLOAT32_16_HYBRID, {x, w}), want) << c.op;
  }
}

// Values whose images as their shapes map them (N x H rows) are taller than the device's images
// (here 300 x 1 x 200 and 100 x 3 x 200: 60000 and 20000 rows; PoCL's images have 16384) are held
// in a layout of their own that fits: an attention block's projection, bias, GELU-like product,
// softmax, strided slice, concat, reshape and transpose over them, against the float engine.
TEST(GpuEngine, ValuesTallerThanTheDeviceImagesMatchFloatEngine) {
  zdl_test::GraphBuilder g;
  g.input("x", {1, 300, 96});
  g.floats("W", {96, 200}, zdl_test::random_floats(96 * 200, 31, -0.1f, 0.1f))
      .floats("B", {200}, zdl_test::random_floats(200, 32));
  g.node("Transpose", {"x"}, {"t"}).attr_ints("perm", {1, 0, 2});
  g.node("MatMul", {"t", "W"}, {"p"}).node("Add", {"p", "B"}, {"q"});
  g.node("Erf", {"q"}, {"e"}).node("Mul", {"e", "q"}, {"m"});
  g.int64s("s3", {3}, {100, 3, 200}).node("Reshape", {"m", "s3"}, {"r"}).node("Relu", {"r"}, {"rr"});
  g.int64s("s1", {3}, {300, 1, 200}).node("Reshape", {"rr", "s1"}, {"r1"});
  g.node("Softmax", {"r1"}, {"sm"}).attr_int("axis", -1);
  g.int64s("st", {1}, {1}).int64s("en", {1}, {200}).int64s("ax", {1}, {2}).int64s("sp", {1}, {2});
  g.node("Slice", {"sm", "st", "en", "ax", "sp"}, {"sl"});
  g.node("Concat", {"sl", "t", "q"}, {"c"}).attr_int("axis", 2);
  g.node("Transpose", {"c"}, {"y"}).attr_ints("perm", {1, 0, 2}).output("y");
  const auto x = zdl_test::random_floats(300 * 96, 33);
  const auto gpu = run(g.model(), Runtime_t::GPU_FLOAT32_16_HYBRID, {x});
  const auto cpu = run(g.model(), Runtime_t::CPU_FLOAT32, {x});
  EXPECT_LT(relative_gap(gpu, cpu), 4e-3f);
}

// Enlarging height and width against the float engine: a grouped transposed convolution with
// strides, dilations, asymmetric padding, output padding and a merged Relu over channels that do
// not fill their last texel, and linear and nearest Resize with the coordinate rules the
// exporters use, at scales that are not whole numbers.
TEST(GpuEngine, UpsamplingMatchesFloatEngine) {
  const auto x = zdl_test::random_floats(2 * 6 * 5 * 7, 31);
  std::vector<std::pair<std::string, zdl_test::GraphBuilder>> cases;
  {
    zdl_test::GraphBuilder g;
    g.input("x", {2, 6, 5, 7}).floats("w", {6, 5, 3, 2}, zdl_test::random_floats(6 * 5 * 3 * 2, 32, -0.5f, 0.5f));
    g.floats("b", {10}, zdl_test::random_floats(10, 33));
    g.node("ConvTranspose", {"x", "w", "b"}, {"t"}).attr_int("group", 2).attr_ints("strides", {2, 3});
    g.attr_ints("dilations", {2, 1}).attr_ints("pads", {1, 0, 2, 1}).attr_ints("output_padding", {1, 2});
    g.node("Relu", {"t"}, {"y"}).output("y");
    cases.emplace_back("conv transpose", g);
  }
  for (const char* transform : {"half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric"})
    for (const char* mode : {"linear", "nearest"}) {
      zdl_test::GraphBuilder g;
      g.input("x", {2, 6, 5, 7}).floats("scales", {4}, {1.0f, 1.0f, 2.5f, 0.6f});
      g.node("Resize", {"x", "", "scales"}, {"y"}).attr_string("mode", mode);
      g.attr_string("coordinate_transformation_mode", transform).output("y");
      cases.emplace_back(std::string("resize ") + mode + " " + transform, g);
    }
  for (const auto& c : cases) {
    const auto gpu = run(c.second.model(), Runtime_t::GPU_FLOAT32_16_HYBRID, {x});
    const auto cpu = run(c.second.model(), Runtime_t::CPU_FLOAT32, {x});
    EXPECT_FALSE(cpu.empty()) << c.first;
    EXPECT_LT(relative_gap(gpu, cpu), 4e-3f) << c.first;
  }
}

// What the float engine takes beyond the convolutional layers, against it: matrix products of
// two computed operands (batched, broadcast, a vector, of five dimensions), means and softmaxes
// over any axes, padding of the channels, values of five and six dimensions under element-wise,
// movement and concatenation, constants joined to computed values, a Split of a constant, Cast
// and Identity, transposed convolutions to a given output size, and the forms of more than four
// separate runs of axes. Each case has inputs x [2, 3, 4] and z [2, 3, 4, 5]; the tolerance is
// the node tests' 4e-3 * (1 + |expected|).
struct OpCase {
  const char* name;
  void (*make)(zdl_test::GraphBuilder&);
};

void PrintTo(const OpCase& c, std::ostream* os) {
  *os << c.name;
}

class GpuOp : public ::testing::TestWithParam<OpCase> {};

TEST_P(GpuOp, MatchesFloatEngine) {
  zdl_test::GraphBuilder g;
  g.input("x", {2, 3, 4}).input("z", {2, 3, 4, 5});
  GetParam().make(g);
  g.output("y");
  const std::vector<std::vector<float>> in = {zdl_test::random_floats(24, 5), zdl_test::random_floats(120, 6)};
  zdl_test::ZdlRunner gpu_run, cpu_run;
  ASSERT_TRUE(cpu_run.build(g.model(), Runtime_t::CPU_FLOAT32)) << cpu_run.error;
  ASSERT_TRUE(gpu_run.build(g.model(), Runtime_t::GPU_FLOAT32_16_HYBRID)) << gpu_run.error;
  std::vector<zdl_test::Tensor> gpu, cpu;
  ASSERT_TRUE(cpu_run.run(in, &cpu)) << cpu_run.error;
  ASSERT_TRUE(gpu_run.run(in, &gpu)) << gpu_run.error;
  ASSERT_EQ(gpu.size(), 1u);
  EXPECT_EQ(gpu[0].dims, cpu[0].dims);
  ASSERT_EQ(gpu[0].values.size(), cpu[0].values.size());
  for (size_t i = 0; i < cpu[0].values.size(); ++i)
    EXPECT_NEAR(gpu[0].values[i], cpu[0].values[i], 4e-3f * (1 + std::fabs(cpu[0].values[i]))) << "element " << i;
}

const OpCase kOps[] = {
    {"batched_matmul",
     [](zdl_test::GraphBuilder& g) {
       g.node("Transpose", {"z"}, {"zt"}).attr_ints("perm", {0, 1, 3, 2}).node("MatMul", {"z", "zt"}, {"y"});
     }},
    {"matmul_broadcast_batch",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s", {3}, {3, 2, 4}).node("Reshape", {"x", "s"}, {"x3"}).node("MatMul", {"x3", "z"}, {"y"});
     }},
    {"matmul_broadcast_left",
     [](zdl_test::GraphBuilder& g) {
       g.node("Transpose", {"x"}, {"xt"}).attr_ints("perm", {0, 2, 1});
       g.node("MatMul", {"xt", "x"}, {"y"});
     }},
    {"matmul_vector_times_batch",
     [](zdl_test::GraphBuilder& g) {
       g.node("ReduceMean", {"x"}, {"v"}).attr_ints("axes", {0, 1}).attr_int("keepdims", 0);
       g.node("MatMul", {"v", "z"}, {"y"});
     }},
    {"matmul_5d",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s5", {5}, {2, 1, 3, 4, 5}).node("Reshape", {"z", "s5"}, {"z5"});
       g.node("Transpose", {"z5"}, {"zt"}).attr_ints("perm", {0, 1, 2, 4, 3});
       g.node("MatMul", {"z5", "zt"}, {"y"});
     }},
    {"gemm_matrix_bias",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s", {2}, {6, 4}).node("Reshape", {"x", "s"}, {"x2"});
       g.floats("b", {4, 5}, zdl_test::random_floats(20, 7)).floats("c", {6, 5}, zdl_test::random_floats(30, 8));
       g.node("Gemm", {"x2", "b", "c"}, {"y"}).attr_float("beta", 0.5f);
     }},
    // The fully connected kernel over many rows and more output slices than its work groups
    // divide (38 slices): the items past the outputs must write nothing.
    {"matmul_rows_by_wide_constant",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s", {2}, {24, 5}).node("Reshape", {"z", "s"}, {"z2"});
       g.floats("w", {5, 150}, zdl_test::random_floats(750, 9)).node("MatMul", {"z2", "w"}, {"y"});
     }},
    // Concats whose parts meet at texel bounds, which copy whole texels: channels in fours, and
    // the width.
    {"concat_channels_in_fours",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s", {4}, {2, 4, 3, 5}).node("Reshape", {"z", "s"}, {"z4"}).node("Sigmoid", {"z4"}, {"e"});
       g.node("Concat", {"z4", "e", "z4"}, {"y"}).attr_int("axis", 1);
     }},
    {"concat_width",
     [](zdl_test::GraphBuilder& g) {
       g.node("Sigmoid", {"z"}, {"e"}).node("Concat", {"e", "z"}, {"y"}).attr_int("axis", 3);
     }},
    {"gemm_transposed_odd_sizes_with_relu",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s", {2}, {8, 15}).node("Reshape", {"z", "s"}, {"z2"});
       g.floats("w", {41, 15}, zdl_test::random_floats(615, 10)).floats("b", {41}, zdl_test::random_floats(41, 11));
       g.node("Gemm", {"z2", "w", "b"}, {"t"}).attr_int("transB", 1).node("Relu", {"t"}, {"y"});
     }},
    {"reduce_mean_all_axes",
     [](zdl_test::GraphBuilder& g) { g.node("ReduceMean", {"z"}, {"y"}).attr_int("keepdims", 0); }},
    {"reduce_mean_outer_axes",
     [](zdl_test::GraphBuilder& g) {
       g.node("ReduceMean", {"z"}, {"y"}).attr_ints("axes", {0, 2});
     }},
    {"reduce_mean_5d",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s5", {5}, {2, 3, 2, 2, 5}).node("Reshape", {"z", "s5"}, {"z5"});
       g.node("ReduceMean", {"z5"}, {"y"}).attr_ints("axes", {1, 2, 4}).attr_int("keepdims", 0);
     }},
    {"softmax_axis_0", [](zdl_test::GraphBuilder& g) { g.node("Softmax", {"z"}, {"y"}).attr_int("axis", 0); }},
    {"softmax_axis_2", [](zdl_test::GraphBuilder& g) { g.node("Softmax", {"z"}, {"y"}).attr_int("axis", 2); }},
    {"pad_channels",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("p", {8}, {0, 2, 0, 1, 1, 3, 0, 0}).floats("v", {}, {0.5f});
       g.node("Pad", {"z", "p", "v"}, {"y"});
     }},
    {"eltwise_6d_broadcast",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s6", {6}, {2, 3, 2, 2, 1, 5}).node("Reshape", {"z", "s6"}, {"z6"});
       g.int64s("sx", {6}, {2, 3, 1, 1, 4, 1}).node("Reshape", {"x", "sx"}, {"x6"});
       g.node("Mul", {"z6", "x6"}, {"m"}).node("Relu", {"m"}, {"y"});
     }},
    {"eltwise_5d_constant",
     [](zdl_test::GraphBuilder& g) {
       g.node("Unsqueeze", {"z", "ax"}, {"z5"}).int64s("ax", {1}, {2});
       g.floats("c", {3, 1, 1, 5}, zdl_test::random_floats(15, 9)).node("Sub", {"z5", "c"}, {"y"});
     }},
    {"transpose_6d",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s6", {6}, {2, 3, 2, 2, 1, 5}).node("Reshape", {"z", "s6"}, {"z6"});
       g.node("Transpose", {"z6"}, {"y"}).attr_ints("perm", {5, 0, 1, 3, 2, 4});
     }},
    {"transpose_5d_last_two",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s5", {5}, {2, 3, 2, 2, 5}).node("Reshape", {"z", "s5"}, {"z5"});
       g.node("Transpose", {"z5"}, {"y"}).attr_ints("perm", {0, 1, 2, 4, 3});
     }},
    {"slice_5d",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s5", {5}, {2, 3, 2, 2, 5}).node("Reshape", {"z", "s5"}, {"z5"});
       g.int64s("b", {2}, {1, 4}).int64s("e", {2}, {3, 0}).int64s("a", {2}, {1, 4}).int64s("st", {2}, {1, -2});
       g.node("Slice", {"z5", "b", "e", "a", "st"}, {"y"});
     }},
    {"split_5d",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s5", {5}, {2, 3, 2, 2, 5}).node("Reshape", {"z", "s5"}, {"z5"});
       g.int64s("parts", {2}, {2, 3}).node("Split", {"z5", "parts"}, {"p0", "y"}).attr_int("axis", 4);
     }},
    {"concat_5d_with_constant",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s5", {5}, {2, 3, 2, 2, 5}).node("Reshape", {"z", "s5"}, {"z5"});
       g.floats("c", {2, 3, 1, 2, 5}, zdl_test::random_floats(60, 10));
       g.node("Concat", {"z5", "c", "z5"}, {"y"}).attr_int("axis", 2);
     }},
    {"split_of_constant",
     [](zdl_test::GraphBuilder& g) {
       g.floats("c", {2, 6, 4}, zdl_test::random_floats(48, 11)).int64s("parts", {2}, {3, 3});
       g.node("Split", {"c", "parts"}, {"c0", "c1"}).attr_int("axis", 1);
       g.node("Sub", {"x", "c1"}, {"y"});
     }},
    {"cast_and_identity",
     [](zdl_test::GraphBuilder& g) {
       g.node("Cast", {"x"}, {"xc"}).attr_int("to", 1).node("Identity", {"xc"}, {"xi"});
       g.node("Sigmoid", {"xi"}, {"y"});
     }},
    {"conv_transpose_same_lower",
     [](zdl_test::GraphBuilder& g) {
       g.floats("w", {3, 2, 3, 3}, zdl_test::random_floats(54, 13)).node("ConvTranspose", {"z", "w"}, {"y"});
       g.attr_ints("strides", {2, 2}).attr_string("auto_pad", "SAME_LOWER");
     }},
    {"conv_transpose_output_shape_past_full",
     [](zdl_test::GraphBuilder& g) {
       g.floats("w", {3, 2, 3, 2}, zdl_test::random_floats(36, 14)).node("ConvTranspose", {"z", "w"}, {"y"});
       g.attr_ints("strides", {2, 3}).attr_ints("output_shape", {10, 14});
     }},
    {"conv_transpose_output_shape_cut",
     [](zdl_test::GraphBuilder& g) {
       g.floats("w", {3, 2, 3, 2}, zdl_test::random_floats(36, 15)).node("ConvTranspose", {"z", "w"}, {"y"});
       g.attr_ints("strides", {2, 3}).attr_ints("output_shape", {7, 12}).attr_string("auto_pad", "SAME_UPPER");
     }},
    {"operators_over_constants",
     [](zdl_test::GraphBuilder& g) {
       g.floats("c", {2, 3, 4}, zdl_test::random_floats(24, 12)).node("Sigmoid", {"c"}, {"sc"});
       g.node("Softmax", {"c"}, {"smc"}).attr_int("axis", 1).node("Mul", {"sc", "smc"}, {"m"});
       g.node("Add", {"m", "x"}, {"y"});
     }},
    // Forms that leave more than four separate runs of axes: a strided view of up to 8
    // dimensions, an element-wise kernel of as many, a padding one axis at a time, a reduction
    // after moving the reduced axes last, batch operands copied out to the whole batch.
    {"transpose_6d_reversed",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s6", {6}, {2, 3, 2, 1, 2, 5}).node("Reshape", {"z", "s6"}, {"z6"});
       g.node("Transpose", {"z6"}, {"y"}).attr_ints("perm", {5, 4, 3, 2, 1, 0});
     }},
    {"transpose_9d_with_axes_of_one",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s9", {9}, {2, 1, 3, 1, 2, 1, 2, 1, 5}).node("Reshape", {"z", "s9"}, {"z9"});
       g.node("Transpose", {"z9"}, {"t"}).attr_ints("perm", {8, 7, 6, 5, 4, 3, 2, 1, 0});
       g.node("Sigmoid", {"t"}, {"y"});
     }},
    {"slice_6d_every_axis",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s6", {6}, {2, 3, 2, 1, 2, 5}).node("Reshape", {"z", "s6"}, {"z6"});
       g.int64s("b", {5}, {1, 2, 1, 0, 4}).int64s("e", {5}, {2, 0, 2, 2, 0}).int64s("a", {5}, {0, 1, 2, 4, 5});
       g.int64s("st", {5}, {1, -2, 1, 1, -3}).node("Slice", {"z6", "b", "e", "a", "st"}, {"y"});
     }},
    {"eltwise_5d_alternating_broadcast",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s5", {5}, {2, 3, 2, 2, 5}).node("Reshape", {"z", "s5"}, {"z5"});
       g.floats("c", {1, 3, 1, 2, 1}, {0.5f, -1, 2, 0.25f, -0.75f, 1.5f}).node("Div", {"c", "z5"}, {"d"});
       g.node("Clip", {"d", "lo", "hi"}, {"y"}).floats("lo", {}, {-3}).floats("hi", {}, {3});
     }},
    {"prelu_5d",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s5", {5}, {2, 3, 2, 2, 5}).node("Reshape", {"z", "s5"}, {"z5"});
       g.floats("slope", {3, 1, 1, 1}, {0.1f, 0.2f, 0.3f}).node("PRelu", {"z5", "slope"}, {"y"});
     }},
    {"pad_5d_every_other_axis",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s5", {5}, {2, 3, 2, 2, 5}).node("Reshape", {"z", "s5"}, {"z5"});
       g.int64s("p", {10}, {1, 0, 1, 0, 1, 0, 0, 1, 0, 2}).node("Pad", {"z5", "p"}, {"y"});
     }},
    {"reduce_mean_5d_every_other_axis",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s5", {5}, {2, 3, 2, 2, 5}).node("Reshape", {"z", "s5"}, {"z5"});
       g.node("ReduceMean", {"z5"}, {"y"}).attr_ints("axes", {0, 2, 4});
     }},
    // Pooling over one-element windows: the value itself, and every second element.
    {"one_element_pools",
     [](zdl_test::GraphBuilder& g) {
       g.node("AveragePool", {"z"}, {"a"}).attr_ints("kernel_shape", {1, 1});
       g.node("MaxPool", {"a"}, {"y"}).attr_ints("kernel_shape", {1, 1}).attr_ints("strides", {2, 2});
       g.attr_int("ceil_mode", 1);
     }},
    // Gather of a computed value by indices that step evenly: backwards along the width, and one
    // index (the class token of a vision transformer).
    {"gather_stepping_back",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("i", {2}, {3, 1}).node("Gather", {"z", "i"}, {"y"}).attr_int("axis", 3);
     }},
    {"gather_one_index",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("i", {}, {-1}).node("Gather", {"x", "i"}, {"y"}).attr_int("axis", 1);
     }},
    // Indices in runs of their own (0 1, 3, 2 0), of two dimensions.
    {"gather_uneven_2d_indices",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("i", {2, 3}, {0, 1, 3, 2, 0, -1}).node("Gather", {"z", "i"}, {"y"}).attr_int("axis", 2);
     }},
    // Where of a computed value and a constant under a constant mask (folded from a Cast).
    {"where_masked",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("m", {3, 1}, {1, 0, 1}).node("Cast", {"m"}, {"c"}).attr_int("to", 9);
       g.floats("fill", {}, {-100.0f}).node("Where", {"c", "x", "fill"}, {"y"});
     }},
    {"expand_computed",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s", {4}, {2, 3, 4, 1}).node("Reshape", {"x", "s"}, {"x4"});
       g.int64s("t", {5}, {3, 1, 3, 4, 5}).node("Expand", {"x4", "t"}, {"y"});
     }},
    {"matmul_5d_crossed_broadcast",
     [](zdl_test::GraphBuilder& g) {
       g.int64s("s5", {5}, {2, 1, 3, 4, 5}).node("Reshape", {"z", "s5"}, {"z5"});
       g.node("Transpose", {"z5"}, {"zt"}).attr_ints("perm", {1, 0, 2, 4, 3});
       g.node("MatMul", {"z5", "zt"}, {"y"});
     }},
};

INSTANTIATE_TEST_SUITE_P(Operators, GpuOp, ::testing::ValuesIn(kOps), testsupport::PrintedName());

// An operator the engine does not run is refused at build, by name, and so is a permutation that
// leaves more than 8 separate runs of axes (the strided-view kernels' limit).
TEST(GpuEngine, RefusesWhatItLacksByName) {
  zdl_test::GraphBuilder g;
  g.input("x", {1, 2, 3, 4}).node("Resize", {"x", "", "", "sizes"}, {"y"}).attr_string("mode", "cubic").output("y");
  g.int64s("sizes", {4}, {1, 2, 6, 8});
  zdl_test::ZdlRunner r;
  EXPECT_FALSE(r.build(g.model(), Runtime_t::GPU_FLOAT32_16_HYBRID));
  EXPECT_NE(r.error.find("Resize"), std::string::npos) << r.error;

  zdl_test::GraphBuilder g5;
  g5.input("x", {2, 2, 2, 2, 2, 2, 2, 2, 2});
  g5.node("Transpose", {"x"}, {"y"}).attr_ints("perm", {8, 7, 6, 5, 4, 3, 2, 1, 0}).output("y");
  EXPECT_FALSE(r.build(g5.model(), Runtime_t::GPU_FLOAT32_16_HYBRID));
  EXPECT_NE(r.error.find("more than 8 separate runs of axes"), std::string::npos) << r.error;

  // A value held in a layout of its own (its N x H rows would be more than the device's images
  // have) cannot be read by a convolution, whose kernel takes N, C, H, W: refused with the size
  // (its output, every second row, would fit).
  zdl_test::GraphBuilder gc;
  gc.input("x", {4, 20000}).int64s("s", {4}, {1, 4, 20000, 1}).node("Reshape", {"x", "s"}, {"x4"});
  gc.floats("w", {2, 4, 1, 1}, zdl_test::random_floats(8, 3))
      .node("Conv", {"x4", "w"}, {"y"})
      .attr_ints("strides", {2, 1});
  gc.output("y");
  EXPECT_FALSE(r.build(gc.model(), Runtime_t::GPU_FLOAT32_16_HYBRID));
  EXPECT_NE(r.error.find("texels, the device offers"), std::string::npos) << r.error;

  // Pads as large as the window leave windows of nothing but padding: no maximum, no average.
  for (const char* op : {"MaxPool", "AveragePool"}) {
    zdl_test::GraphBuilder gp;
    gp.input("x", {1, 4, 3, 3});
    gp.node(op, {"x"}, {"y"}).attr_ints("kernel_shape", {2, 2}).attr_ints("pads", {2, 2, 2, 2}).output("y");
    EXPECT_FALSE(r.build(gp.model(), Runtime_t::GPU_FLOAT32_16_HYBRID)) << op;
    EXPECT_NE(r.error.find("wholly in the padding"), std::string::npos) << op << ": " << r.error;
  }
}

}  // namespace
