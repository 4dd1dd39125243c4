// The 8-bit engine's byte dot-product kernels give the very bits of its XNNPACK path: the
// kernels against XNNPACK's fully connected and convolution operators over a table of shapes,
// single layers and whole quantised networks built with the kernels and without them.

#include <dirent.h>
#include <gtest/gtest.h>
#include <xnnpack.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/tests/support/param_name.h"
#include "dmnet.h"
#include "lower/s8/dot.h"
#include "onnx_builder.h"
#include "plan.h"
#include "zdl_runner.h"

namespace {

using zdl::DlSystem::Runtime_t;
using zdl::internal::S8DotTasks;
using zdl::internal::S8DotWeights;

// Switches the kernels on before asking, so the answer can't depend on a switch left off earlier.
// The switch is state shared by the whole process, and run_dsp also changes it.
bool dot_available() {
  zdl::internal::s8_dot_enable(true);
  return zdl::internal::s8_dot_available();
}

// One product of an m x k matrix of inputs with the weights of n outputs, k for each. out_min and
// out_max are the clamp in quantised units, so a lower bound of -20 plays the part of a fused
// Relu.
struct ProductCase {
  const char* name;
  size_t m, k, n;
  bool per_channel;
  int8_t out_min = -128, out_max = 127;
  bool ties = false;       // a requantisation scale of 1/256: some sums lie halfway between two outputs
  bool add_after = false;  // then a row of floats added, as DequantizeLinear, Add, QuantizeLinear
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const ProductCase& c, std::ostream* os) {
  *os << c.name;
}

// A skip or a fatal failure in SetUp keeps the test body from running, so the body can count on
// the dot-product instructions and on an initialised XNNPACK, which must come before any operator
// is created.
class DotKernel : public ::testing::TestWithParam<ProductCase> {
 protected:
  void SetUp() override {
    if (!dot_available()) GTEST_SKIP() << "this CPU has no byte dot-product instructions";
    ASSERT_EQ(xnn_initialize(nullptr), xnn_status_success);
  }
};

// Every row through the kernels, on one thread, as the engine cuts the work for `threads`.
std::vector<int8_t> dot_product(const S8DotWeights& w, const std::vector<int8_t>& a, size_t m, size_t threads) {
  // The fill is a visible pattern: an output byte that no task writes stays 0x55 and shows up as a
  // difference, unless the expected value happens to be 85.
  std::vector<int8_t> out(m * w.n, 0x55);
  // Each row in memory of its own, so that a read past its k bytes is seen by the sanitizer.
  std::vector<std::vector<int8_t>> rows(m);
  for (size_t i = 0; i < m; ++i) rows[i].assign(a.begin() + i * w.k, a.begin() + (i + 1) * w.k);
  // The thread count only decides how the work is cut. The tasks then run one after another on
  // this thread, so a wrong cut gives a repeatable difference and not a race.
  const S8DotTasks tasks = zdl::internal::s8_dot_tasks(w, m, threads);
  for (size_t t = 0; t < tasks.count(); ++t) {
    // The callback hands out the separate copy of row i. It can ignore its second argument because
    // the k bytes of a row already lie together. Output rows follow one another at a distance of
    // w.n, the layout in which the caller compares them.
    zdl::internal::s8_dot_run_task(
        w, tasks, t, m, [&](size_t i, int8_t*) { return static_cast<const int8_t*>(rows[i].data()); }, out.data(), w.n,
        nullptr);
  }
  return out;
}

// XNNPACK's result on random data is the reference; the same weights, bias, scales and zero points
// are then packed for the kernels, and the outputs must agree exactly, with no tolerance. The
// generator is seeded from the case's name, so a case keeps its data when others are added or
// reordered.
TEST_P(DotKernel, SameBitsAsXnnpack) {
  const ProductCase c = GetParam();
  std::mt19937 e(static_cast<uint32_t>(std::hash<std::string>()(c.name)));
  std::vector<int8_t> a(c.m * c.k), w(c.n * c.k);
  // The remainder is made an int before the subtraction, since unsigned arithmetic would wrap
  // below zero. Inputs span -128 to 127; the weights below span -127 to 127, leaving out -128.
  for (auto& v : a) v = static_cast<int8_t>(static_cast<int>(e() % 256) - 128);
  for (auto& v : w) v = static_cast<int8_t>(static_cast<int>(e() % 255) - 127);
  std::vector<int32_t> bias(c.n);
  for (auto& v : bias) v = static_cast<int32_t>(e() % 200001) - 100000;
  std::uniform_real_distribution<float> u(0.5f, 2.0f);
  // A sum of k random products spreads with the square root of k, so the output scale grows alike
  // and all shapes saturate about as often. With every draw of u at 1, one unit of the sum is 0.02
  // * 0.004 / (0.002 * sqrt(k)) = 0.04 / sqrt(k) output steps. The products deviate by about 5440,
  // which makes some 218 steps, well past the 8-bit range.
  float in_scale = 0.02f * u(e), out_scale = 0.002f * u(e) * std::sqrt(static_cast<float>(c.k));
  std::vector<float> ws(c.per_channel ? c.n : 1);
  for (auto& s : ws) s = 0.004f * u(e);
  // The scale becomes 0.25 * 1 / 64 = 1/256 exactly. Sums of 128 and 384 then give 0.5 and 1.5:
  // rounding ties to even yields 0 and 2, rounding them away from zero 1 and 2, so the two rules
  // can be told apart.
  if (c.ties) {
    // 1/256: a sum of 128 + 256 j lands halfway.
    in_scale = 0.25f, out_scale = 64.0f;
    for (auto& s : ws) s = 1.0f;
    for (auto& v : bias) v %= 64;
  }
  const int in_zp = static_cast<int>(e() % 61) - 30, out_zp = static_cast<int>(e() % 41) - 20;

  std::vector<int8_t> want(c.m * c.n);
  xnn_operator_t op = nullptr;
  // The fully connected operator takes a single weight scale, ws[0], so a scale per output has to
  // go through the convolution.
  if (c.per_channel) {
    // A 1x1 convolution over m pixels is the product with a scale per output channel.
    ASSERT_EQ(xnn_create_convolution2d_nhwc_qc8(0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, c.k, c.n, c.k, c.n,
                                                static_cast<int8_t>(in_zp), in_scale, ws.data(), w.data(), bias.data(),
                                                static_cast<int8_t>(out_zp), out_scale, c.out_min, c.out_max, 0, &op),
              xnn_status_success);
    // One image of height 1 and width m: pixel i with its k channels is row i of the product.
    ASSERT_EQ(xnn_setup_convolution2d_nhwc_qc8(op, 1, 1, c.m, a.data(), want.data(), nullptr), xnn_status_success);
  } else {
    ASSERT_EQ(xnn_create_fully_connected_nc_qs8(c.k, c.n, c.k, c.n, static_cast<int8_t>(in_zp), in_scale, ws[0],
                                                w.data(), bias.data(), static_cast<int8_t>(out_zp), out_scale,
                                                c.out_min, c.out_max, 0, &op),
              xnn_status_success);
    ASSERT_EQ(xnn_setup_fully_connected_nc_qs8(op, c.m, a.data(), want.data(), nullptr), xnn_status_success);
  }
  // Without a thread pool the operator runs on the calling thread, and want is complete when the
  // call returns.
  ASSERT_EQ(xnn_run_operator(op, nullptr), xnn_status_success);
  xnn_delete_operator(op);

  // The number of scales, 1 or n, tells the packing whether they hold for the whole matrix or per
  // output.
  S8DotWeights pw = zdl::internal::s8_dot_pack(w.data(), c.n, c.k, bias.data(), in_zp, ws.data(), ws.size(), in_scale,
                                               out_scale, out_zp, c.out_min, c.out_max);
  if (c.add_after) {
    // The steps the kernel stands for: to float, plus the row, back to 8 bits.
    std::vector<float> row(c.n), f(c.m * c.n), g(c.m * c.n);
    // u lies between 0.5 and 2, so the row stays within 0.3 * 0.75 * 64 = 14.4 steps of the
    // product's output scale on either side of zero.
    for (auto& v : row) v = 0.3f * (u(e) - 1.25f) * 64 * out_scale;
    const float scale2 = out_scale * u(e);
    const int zp2 = static_cast<int>(e() % 41) - 20;
    ASSERT_EQ(xnn_create_convert_nc_qs8_f32(1, 1, 1, out_scale, static_cast<int8_t>(out_zp), 0, &op),
              xnn_status_success);
    ASSERT_EQ(xnn_setup_convert_nc_qs8_f32(op, want.size(), want.data(), f.data(), nullptr), xnn_status_success);
    ASSERT_EQ(xnn_run_operator(op, nullptr), xnn_status_success);
    xnn_delete_operator(op);
    // Infinite bounds keep the addition from clamping; only the conversion back to 8 bits may
    // saturate.
    ASSERT_EQ(xnn_create_add_nd_f32(-INFINITY, INFINITY, 0, &op), xnn_status_success);
    // The one-dimensional row is aligned with the last dimension of the m x n matrix, so the same
    // n values are added to every row.
    const size_t rows_dims[2] = {c.m, c.n}, row_dims[1] = {c.n};
    ASSERT_EQ(xnn_setup_add_nd_f32(op, 1, row_dims, 2, rows_dims, row.data(), f.data(), g.data(), nullptr),
              xnn_status_success);
    ASSERT_EQ(xnn_run_operator(op, nullptr), xnn_status_success);
    xnn_delete_operator(op);
    ASSERT_EQ(xnn_create_convert_nc_f32_qs8(1, 1, 1, scale2, static_cast<int8_t>(zp2), -128, 127, 0, &op),
              xnn_status_success);
    // The final bytes replace the plain product in want. That is possible because the product has
    // already been converted into f.
    ASSERT_EQ(xnn_setup_convert_nc_f32_qs8(op, g.size(), g.data(), want.data(), nullptr), xnn_status_success);
    ASSERT_EQ(xnn_run_operator(op, nullptr), xnn_status_success);
    xnn_delete_operator(op);
    // Changes the packed weights in place, so it has to come after the packing and before the
    // first dot_product. The scale of the product is passed along with the new scale and zero
    // point because the addition takes place between the two quantisations.
    zdl::internal::s8_dot_add_after(&pw, row.data(), out_scale, scale2, zp2);
  }
  // The same packed weights serve all three cuts, so this also shows that running the tasks leaves
  // them usable.
  for (size_t threads : {1, 3, 15}) {
    const std::vector<int8_t> got = dot_product(pw, a, c.m, threads);
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != want[i] && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "with the work cut for " << threads << " threads; first at row " << first / c.n
                          << " column " << first % c.n << ": " << int(got[first]) << " for " << int(want[first]);
  }
  // The outputs reach past the saturation at both ends, so that the clamping is compared too.
  if (c.m * c.n < 300 || c.ties) return;
  // Only cases of at least 300 outputs get here, as a small one may miss an end by chance. Ties
  // are left out because they can't reach the ends: with k = 1 a sum is at most 158 * 127 + 63 =
  // 20129, under 79 steps, and the zero point adds 20 at most. After an added row the last
  // conversion clamps at -128 and 127, whatever out_min and out_max say.
  EXPECT_NE(std::count(want.begin(), want.end(), c.add_after ? -128 : c.out_min), 0);
  EXPECT_NE(std::count(want.begin(), want.end(), c.add_after ? 127 : c.out_max), 0);
}

// Rows: one, a tile, past a tile, many blocks; k: groups of 4 and 1 to 3 more; columns: within
// one vector, a vector's remainder, a panel's, several panels.
const ProductCase kProducts[] = {
    {"one_row", 1, 64, 16, false},
    {"tile_rows", 6, 32, 64, false},
    {"odd_k_odd_n", 7, 27, 10, false},
    {"k_tail_1", 13, 33, 37, false},
    {"k_tail_2", 5, 130, 70, true},
    {"k_tail_3", 11, 3, 5, true},
    {"many_blocks", 197, 96, 130, false},
    {"wide", 2, 768, 1000, false},
    {"per_channel_panels", 61, 72, 200, true},
    {"per_channel_relu", 50, 40, 48, true, -20, 127},
    {"clamped_both", 37, 44, 33, false, -100, 90},
    {"ties_to_even", 40, 1, 70, false, -128, 127, true},
    {"ties_per_channel", 40, 1, 70, true, -128, 127, true},
    {"many_outputs", 256, 8, 512, true},
    {"add_after", 197, 40, 150, false, -128, 127, false, true},
    {"add_after_relu_tail", 13, 37, 21, false, -30, 127, false, true},
    {"add_after_many", 256, 8, 512, false, -128, 127, false, true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, DotKernel, ::testing::ValuesIn(kProducts), testsupport::PrintedName());

// Builds and runs `model` on the 8-bit engine with its own kernels on or off; returns the
// outputs and whether a step of those kernels ran.
struct EngineRun {
  bool built = false;
  std::string error;
  std::vector<zdl_test::Tensor> out;
  bool dot = false;
};

EngineRun run_dsp(const std::string& model, const std::vector<std::vector<float>>& inputs, bool dot) {
  // The switch must be set before the build, because it is the build that picks the kernels.
  zdl::internal::s8_dot_enable(dot);
  zdl_test::ZdlRunner r;
  EngineRun e;
  e.built = r.build(model, Runtime_t::DSP_FIXED8_TF);
  // Switched on again before the early return, so a refused model can't leave the kernels off for
  // later tests. A network built without them therefore runs with the switch on, and the
  // comparison relies on the choice having been made at build time.
  zdl::internal::s8_dot_enable(true);
  e.error = r.error;
  if (!e.built) return e;
  // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_TRUE(r.run(inputs, &e.out)) << r.error;
  // rfind from position 0 is a test for the prefix. The plan shows which kernels were really
  // chosen, so the callers can tell a true comparison from one of XNNPACK with itself.
  for (const auto& s : zdl::internal::network_plan(*r.net()))
    e.dot = e.dot || s.kernel.rfind("dot_", 0) == 0 || s.kernel == "depthwise_conv_s8";
  return e;
}

// Both builds are checked first, since two refused runs would have equally empty outputs and pass.
// Values are compared as bytes: 0.0 and -0.0 count as different, and a NaN equals one of the same
// bits, both unlike ==.
void expect_same_bits(const EngineRun& with, const EngineRun& without) {
  ASSERT_TRUE(with.built) << with.error;
  ASSERT_TRUE(without.built) << without.error;
  ASSERT_EQ(with.out.size(), without.out.size());
  for (size_t o = 0; o < with.out.size(); ++o) {
    ASSERT_EQ(with.out[o].values.size(), without.out[o].values.size());
    size_t differ = 0;
    for (size_t i = 0; i < with.out[o].values.size(); ++i)
      differ += std::memcmp(&with.out[o].values[i], &without.out[o].values[i], sizeof(float)) != 0;
    EXPECT_EQ(differ, 0u) << "output " << o;
  }
}

// One quantised layer between QuantizeLinear/DequantizeLinear pairs.
struct LayerCase {
  const char* name;
  const char* op;  // Conv, Gemm or MatMul
  int c, h, w;     // input (MatMul: [1, h, c]; with k = 1, then an Add of a row)
  int cout, k, stride, pad, dilation;
  bool relu;
  // A depthwise layer has group equal to both c and cout, which leaves one input channel per
  // filter.
  int group = 1;
  int batch = 1;
};

void PrintTo(const LayerCase& c, std::ostream* os) {
  *os << c.name;
}

// The model is x, quantised and dequantised, then the operator with dequantised weights, an
// optional Add and Relu, and a last quantisation to yd. All constants come from a generator seeded
// with the case's name.
std::string layer_model(const LayerCase& q) {
  std::mt19937_64 e(std::hash<std::string>()(q.name));
  zdl_test::GraphBuilder g;
  const std::string op = q.op;
  const std::vector<int64_t> in_dims =
      op == "MatMul" ? std::vector<int64_t>{q.batch, q.h, q.c} : std::vector<int64_t>{q.batch, q.c, q.h, q.w};
  g.input("x", in_dims).qdq("x", "xd", 2.0f / 255, -3);
  // Weights per output, not the kernel size q.k: conv3x3_pad has 8 * 3 * 3 = 72, depthwise3x3 has
  // 40 / 40 * 3 * 3 = 9, gemm_spatial_relu has 4 * 3 * 2 = 24.
  const int k = op == "Conv" ? q.c / q.group * q.k * q.k : op == "Gemm" ? q.c * q.h * q.w : q.c;
  std::vector<int8_t> w(static_cast<size_t>(q.cout) * k);
  for (auto& v : w) v = static_cast<int8_t>(static_cast<int>(e() % 255) - 127);
  std::vector<int32_t> b(q.cout);
  for (auto& v : b) v = static_cast<int32_t>(e() % 4001) - 2000;
  std::vector<float> ws(op == "Conv" ? q.cout : 1);
  // Scales cycle through 0.002 to 0.004, so neighbouring channels of a Conv differ and a mix-up of
  // channels changes the output.
  for (size_t o = 0; o < ws.size(); ++o) ws[o] = 0.002f + 0.0005f * (o % 5);
  std::vector<float> bs(ws.size());
  // The bias scale is the input scale times the weight scale, the unit of the integer sums, so the
  // int32 bias can be added to them without rescaling.
  for (size_t o = 0; o < ws.size(); ++o) bs[o] = 2.0f / 255 * ws[o];
  // No dimensions means a scalar: one scale for the whole tensor.
  const std::vector<int64_t> sdims = ws.size() == 1 ? std::vector<int64_t>{} : std::vector<int64_t>{q.cout};
  if (op == "Conv") {
    g.int8s("wq", {q.cout, q.c / q.group, q.k, q.k}, w);
  } else if (op == "Gemm") {
    g.int8s("wq", {q.cout, k}, w);
  } else {
    // MatMul wants its weights as k x cout, the transpose of w. In matmul_tokens (k = 24, cout =
    // 80), input 2 of output 1 moves from w[1 * 24 + 2] = w[26] to kn[2 * 80 + 1] = kn[161].
    std::vector<int8_t> kn(w.size());
    for (int o = 0; o < q.cout; ++o)
      for (int i = 0; i < k; ++i) kn[static_cast<size_t>(i) * q.cout + o] = w[static_cast<size_t>(o) * k + i];
    g.int8s("wq", {k, q.cout}, kn);
  }
  g.floats("ws", sdims, ws).int8s("wz", sdims, std::vector<int8_t>(ws.size(), 0));
  // Axis 0 is the output channel of the Conv weights. With a scalar scale the axis has no effect.
  g.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"}).attr_int("axis", 0);
  g.int32s("bq", {q.cout}, b).floats("bs", sdims, bs).int32s("bz", sdims, std::vector<int32_t>(ws.size(), 0));
  g.node("DequantizeLinear", {"bq", "bs", "bz"}, {"b"}).attr_int("axis", 0);
  if (op == "Conv") {
    g.node("Conv", {"xd", "w", "b"}, {"y0"})
        .attr_ints("kernel_shape", {q.k, q.k})
        .attr_ints("strides", {q.stride, q.stride})
        .attr_ints("dilations", {q.dilation, q.dilation})
        .attr_ints("pads", {q.pad, q.pad, q.pad, q.pad})
        .attr_int("group", q.group);
  } else if (op == "Gemm") {
    g.node("Flatten", {"xd"}, {"flat"}).attr_int("axis", 1);
    // transB is set because the weights are stored as one row per output, cout x k.
    g.node("Gemm", {"flat", "w", "b"}, {"y0"}).attr_int("transB", 1);
  } else {
    g.node("MatMul", {"xd", "w"}, {"y0"});
  }
  std::string y = "y0";
  if (op == "MatMul" && q.k > 0) {
    // The bias as exporters write it after a MatMul: an Add of a row, between quantisations.
    std::vector<float> row(q.cout);
    for (auto& v : row) v = 0.01f * static_cast<float>(static_cast<int>(e() % 201) - 100);
    // The product is brought to 8 bits before the Add and again after it, the same sequence that
    // add_after checks on the bare kernels.
    g.qdq(y, "y0d", 0.04f * std::sqrt(static_cast<float>(k)) / 16, -7).floats("row", {q.cout}, row);
    g.node("Add", {"row", "y0d"}, {"ya"});
    y = "ya";
  }
  // y holds the name of the latest tensor. The comma keeps the renaming inside the if, and after
  // the node has taken the old name as its input.
  if (q.relu) g.node("Relu", {y}, {"yr"}), y = "yr";
  g.qdq(y, "yd", 0.05f * std::sqrt(static_cast<float>(k)) / 16, 5).output("yd");
  return g.model().SerializeAsString();
}

class DotLayer : public ::testing::TestWithParam<LayerCase> {};

TEST_P(DotLayer, SameBitsWithAndWithoutTheKernels) {
  if (!dot_available()) GTEST_SKIP() << "this CPU has no byte dot-product instructions";
  const LayerCase q = GetParam();
  const std::string model = layer_model(q);
  // The MatMul input is [batch, h, c] and has no width; depthwise7x7_batch2 takes 2 * 20 * 6 * 9 =
  // 2160 values.
  const size_t count = static_cast<size_t>(q.batch) * q.c * q.h * (std::string(q.op) == "MatMul" ? 1 : q.w);
  const std::vector<std::vector<float>> in = {zdl_test::random_floats(count, 11)};
  const EngineRun with = run_dsp(model, in, true), without = run_dsp(model, in, false);
  // Equal bits alone prove little: if the build fell back to XNNPACK, both runs would take the
  // same path and agree.
  EXPECT_TRUE(with.dot) << "the kernels were not chosen";
  EXPECT_FALSE(without.dot);
  expect_same_bits(with, without);
}

// Read conv3x3_batch2 as 5 channels of 7 x 6, 12 outputs, kernel 3, stride 1, padding 1, dilation
// 1, no Relu, group 1, batch 2.
const LayerCase kLayers[] = {
    {"conv3x3_pad", "Conv", 8, 12, 10, 16, 3, 1, 1, 1, false},
    {"conv3x3_stride2_relu", "Conv", 6, 17, 11, 70, 3, 2, 1, 1, true},
    {"conv3x3_dilated", "Conv", 5, 13, 12, 9, 3, 1, 2, 2, false},
    {"conv_first_layer", "Conv", 3, 20, 18, 24, 3, 2, 1, 1, true},
    {"conv5x5_nopad", "Conv", 3, 15, 15, 4, 5, 1, 0, 1, true},
    {"conv1x1", "Conv", 16, 7, 9, 24, 1, 1, 0, 1, false},
    {"conv1x1_stride2", "Conv", 20, 9, 9, 130, 1, 2, 0, 1, false},
    {"conv1x1_padded", "Conv", 7, 5, 6, 3, 1, 1, 1, 1, true},
    {"gemm", "Gemm", 16, 1, 1, 39, 0, 0, 0, 1, false},
    {"gemm_spatial_relu", "Gemm", 4, 3, 2, 10, 0, 0, 0, 1, true},
    {"matmul_tokens", "MatMul", 24, 13, 1, 80, 0, 0, 0, 1, false},
    {"matmul_bias_after", "MatMul", 40, 29, 1, 150, 1, 0, 0, 1, false},
    {"matmul_relu_bias_after", "MatMul", 17, 7, 1, 33, 1, 0, 0, 1, true},
    // Depthwise windows: channels past a vector, rows not a multiple of the pixels summed at once,
    // strides, dilations, windows wider than the input.
    {"depthwise3x3", "Conv", 40, 11, 13, 40, 3, 1, 1, 1, false, 40},
    {"depthwise3x3_stride2_relu", "Conv", 72, 10, 9, 72, 3, 2, 1, 1, true, 72},
    {"depthwise5x5_stride2", "Conv", 33, 13, 14, 33, 5, 2, 2, 1, false, 33},
    {"depthwise3x3_nopad", "Conv", 16, 6, 7, 16, 3, 1, 0, 1, false, 16},
    {"depthwise7x7", "Conv", 40, 11, 13, 40, 7, 1, 3, 1, false, 40},
    {"depthwise7x7_96_relu", "Conv", 96, 9, 9, 96, 7, 1, 3, 1, true, 96},
    {"depthwise7x7_stride2", "Conv", 33, 15, 14, 33, 7, 2, 3, 1, false, 33},
    {"depthwise9x9_dilated", "Conv", 16, 12, 10, 16, 9, 1, 4, 2, false, 16},
    {"depthwise7x7_small_input", "Conv", 8, 3, 5, 8, 7, 1, 3, 1, false, 8},
    // Two images: rows and windows never reach into the other image.
    {"conv3x3_batch2", "Conv", 5, 7, 6, 12, 3, 1, 1, 1, false, 1, 2},
    {"conv1x1_stride2_batch2", "Conv", 9, 7, 7, 20, 1, 2, 0, 1, false, 1, 2},
    {"depthwise7x7_batch2", "Conv", 20, 6, 9, 20, 7, 1, 3, 1, false, 20, 2},
    {"gemm_batch2", "Gemm", 8, 2, 2, 21, 0, 0, 0, 1, false, 1, 2},
    {"matmul_bias_after_batch2", "MatMul", 12, 5, 1, 40, 1, 0, 0, 1, false, 1, 2},
};

INSTANTIATE_TEST_SUITE_P(Layers, DotLayer, ::testing::ValuesIn(kLayers), testsupport::PrintedName());

TEST(DotNetworks, DefaultNetworkSameBits) {
  if (!dot_available()) GTEST_SKIP() << "this CPU has no byte dot-product instructions";
  dmnet::Net net = dmnet::make();
  // Calibration works on the net in place, so it has to precede the export.
  dmnet::calibrate(&net);
  const std::string model = dmnet::to_onnx(net, true).SerializeAsString();
  const std::vector<std::vector<float>> in = {dmnet::sample_input(3)};
  const EngineRun with = run_dsp(model, in, true), without = run_dsp(model, in, false);
  EXPECT_TRUE(with.dot);
  expect_same_bits(with, without);
}

// The quantised exports of the framework's networks (made by the export fixture), each built
// with the kernels and without them.
TEST(DotNetworks, ExportedNetworksSameBits) {
  if (!dot_available()) GTEST_SKIP() << "this CPU has no byte dot-product instructions";
  const char* dir = getenv("GAZERD_EXPORT_DIR");
  // An unset variable and a directory that can't be opened end alike, in a skip.
  DIR* d = dir ? opendir(dir) : nullptr;
  if (!d) GTEST_SKIP() << "no exported networks (GAZERD_EXPORT_DIR)";
  std::vector<std::string> names;
  const std::string suffix = "_qdq.onnx";
  while (dirent* ent = readdir(d)) {
    const std::string f = ent->d_name;
    // The length must exceed the suffix, so that a file called just _qdq.onnx doesn't yield an
    // empty name.
    if (f.size() > suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(f.substr(0, f.size() - suffix.size()));
  }
  closedir(d);
  // readdir gives no particular order; sorting makes the runs and their messages repeatable.
  std::sort(names.begin(), names.end());
  if (names.empty()) GTEST_SKIP() << "no quantised exports in " << dir;
  size_t with_dot = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string base = std::string(dir) + "/" + name;
    const std::string model = zdl_test::read_bytes(base + suffix);
    // Each model comes with its input beside it: net_qdq.onnx is run on net_in.pb.
    const std::vector<std::vector<float>> in = {zdl_test::load_tensor(base + "_in.pb").values};
    // The run without the kernels goes first and decides whether the network counts. If only the
    // build with them fails, expect_same_bits reports it.
    const EngineRun without = run_dsp(model, in, false);
    // A network the 8-bit engine refuses (an operator without an 8-bit form) is no matter here.
    if (!without.built) continue;
    const EngineRun with = run_dsp(model, in, true);
    with_dot += with.dot;
    expect_same_bits(with, without);
  }
  // One network may have no layer for the kernels, so the demand is on the whole set. It also
  // fails when every network was refused and nothing was compared.
  EXPECT_GT(with_dot, 0u);
}

}  // namespace
