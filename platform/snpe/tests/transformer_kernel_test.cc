// The float engine's kernels for transformers against plain references in double: the row
// kernels (exponential and error function within stated ulp bounds, GELU, softmax, mean, layer
// normalisation), the matrix product over shapes that meet every remainder of its tiling, and
// the chains of nodes the engine runs as one step (written-out layer normalisation, GELU, a
// product with its bias and residual Adds), as the plan and the outputs show.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "lower/f32/gemm.h"
#include "lower/f32/row_kernels.h"
#include "onnx_builder.h"
#include "plan.h"
#include "zdl_runner.h"

namespace {

namespace rows = zdl::internal::rows;
using zdl::internal::F32FullyConnected;
using zdl::internal::F32Gemm;
using zdl::internal::GemmGelu;

// Distance in units in the last place between two finite floats (ordered by their bits).
int64_t ulp_distance(float a, float b) {
  // Clearing the sign bit gives the magnitude's place on the number line, and negative values are
  // mirrored below zero, so neighbouring floats differ by 1 across the whole range. Both zeros map
  // to 0, and the smallest denormals of either sign are 2 apart.
  const auto key = [](float f) {
    int32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i < 0 ? -static_cast<int64_t>(i & 0x7fffffff) : static_cast<int64_t>(i);
  };
  // The keys are 64 bits wide because two large floats of opposite sign can be almost 2^32 apart,
  // which would overflow an int32_t difference.
  return std::llabs(key(a) - key(b));
}

// The largest ulp distance of `fn` from `ref` (rounded to float) over every `step`-th float of
// [lo, hi] (by bit pattern, both signs when lo < 0 < hi).
template <typename Fn, typename Ref>
int64_t worst_ulps(Fn fn, Ref ref, float lo, float hi, uint32_t step, float* where) {
  // Each non-zero bound gives a sweep from zero out to its magnitude, carrying its sign. The
  // points are collected first so that `fn` gets them as one long row.
  std::vector<float> x;
  for (float bound : {lo, hi}) {
    if (bound == 0.0f) continue;
    uint32_t top;
    const float mag = std::fabs(bound);
    std::memcpy(&top, &mag, sizeof top);
    // Stepping through bit patterns samples every power of two equally densely, so tiny inputs are
    // covered as well as large ones. With a bound of 6.0f (pattern 0x40C00000) and a step of 61
    // that is about 17.8 million values per sign. The bound itself is met only if the step divides
    // its pattern.
    for (uint32_t b = 0; b <= top; b += step) {
      float v;
      std::memcpy(&v, &b, sizeof v);
      // Taking the sign from the bound makes the sweep of a negative bound start at -0.0f.
      x.push_back(std::copysign(v, bound));
    }
  }
  std::vector<float> y(x.size());
  fn(x.data(), y.data(), x.size());
  int64_t worst = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const float r = static_cast<float>(ref(static_cast<double>(x[i])));
    // Where the reference overflows float, or is zero or denormal, a distance in ulps says little
    // about the kernel, so such points are not measured. A NaN from `fn` is still caught: its
    // pattern lies beyond infinity's and counts as a huge distance.
    if (!std::isfinite(r) || std::fabs(r) < std::numeric_limits<float>::min()) continue;
    const int64_t d = ulp_distance(y[i], r);
    // `where` is written only when the worst distance grows, so it keeps the caller's value if
    // every result is exact.
    if (d > worst) worst = d, *where = x[i];
  }
  return worst;
}

// The step of 61 is odd, so the samples run through all combinations of the low mantissa bits.
// From magnitude 4 on the reference rounds to 1 or -1, so the outer part of the range checks the
// saturation.
TEST(RowKernels, ErfIsWithinTwoUlps) {
  float where = 0.0f;
  const int64_t worst = worst_ulps(
      rows::erf, [](double v) { return std::erf(v); }, -6.0f, 6.0f, 61, &where);
  EXPECT_LE(worst, 2) << "at " << where;
}

// The bounds keep the result a normal finite float: exp(-86.5) is about 2.7e-38, above the
// smallest normal 1.18e-38, and exp(88.7) is about 3.3e38, below the largest float 3.4e38. No
// sample is therefore skipped by `worst_ulps`.
TEST(RowKernels, ExpIsWithinTwoUlps) {
  float where = 0.0f;
  const int64_t worst = worst_ulps(
      rows::exp, [](double v) { return std::exp(v); }, -86.5f, 88.7f, 61, &where);
  EXPECT_LE(worst, 2) << "at " << where;
}

// The asserts address results by position in `x`, so a new input belongs at the end of the list or
// the indices below must move with it.
TEST(RowKernels, SpecialValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = INFINITY;
  const std::vector<float> x = {0.0f, -0.0f, inf, -inf, nan, 1e30f, -1e30f, 4.0f, -3.99f, 1e-30f};
  std::vector<float> e(x.size()), f(x.size());
  rows::exp(x.data(), e.data(), x.size());
  rows::erf(x.data(), f.data(), x.size());
  EXPECT_EQ(e[0], 1.0f);
  EXPECT_EQ(e[2], inf);
  EXPECT_EQ(e[3], 0.0f);
  EXPECT_TRUE(std::isnan(e[4]));
  EXPECT_EQ(e[5], inf);
  EXPECT_EQ(e[6], 0.0f);
  EXPECT_EQ(f[0], 0.0f);
  // EXPECT_EQ holds between 0.0f and -0.0f, so the sign that erf must keep for -0.0f needs its own
  // check.
  EXPECT_TRUE(std::signbit(f[1]));
  EXPECT_EQ(f[2], 1.0f);
  EXPECT_EQ(f[3], -1.0f);
  EXPECT_TRUE(std::isnan(f[4]));
  EXPECT_EQ(f[5], 1.0f);
  EXPECT_EQ(f[6], -1.0f);
  EXPECT_EQ(f[7], 1.0f);
  EXPECT_NEAR(f[8], std::erf(-3.99), 1e-7);
  // Near zero erf(x) is 2x/sqrt(pi), here about 1.13e-30. The tolerance of 1e-36 is a relative one
  // of roughly 1e-6, so a kernel that returned zero for tiny inputs would fail.
  EXPECT_NEAR(f[9], 2.0 / std::sqrt(M_PI) * 1e-30, 1e-36);
}

// The kernel gets the graph's three constants as floats, while the reference uses the exact square
// root of two in double. The tolerance is 4e-7 up to magnitude 1 and grows with the input beyond
// it, to 2.4e-6 at 6.
TEST(RowKernels, GeluAsTheFrameworkWritesIt) {
  const std::vector<float> x = zdl_test::random_floats(1000, 7, -6.0f, 6.0f);
  std::vector<float> y(x.size());
  rows::gelu(x.data(), y.data(), x.size(), 1.4142135f, 1.0f, 0.5f);
  for (size_t i = 0; i < x.size(); ++i) {
    const double v = x[i], want = v * 0.5 * (1.0 + std::erf(v / std::sqrt(2.0)));
    EXPECT_NEAR(y[i], want, 4e-7 * std::max(1.0, std::fabs(v))) << "at " << v;
  }
}

// Row lengths that meet every remainder of the sixteen lanes.
const size_t kLengths[] = {1, 2, 7, 15, 16, 17, 33, 64, 197, 768, 1001};

// The seeds derive from the length, so each row length has its own values and a failure can be
// repeated.
TEST(RowKernels, SoftmaxMeanAndLayerNormAgainstDouble) {
  for (size_t len : kLengths) {
    SCOPED_TRACE("row of " + std::to_string(len));
    const std::vector<float> x = zdl_test::random_floats(len, len, -8.0f, 8.0f);
    const std::vector<float> g = zdl_test::random_floats(len, len + 1), b = zdl_test::random_floats(len, len + 2);
    double mx = -INFINITY, sum = 0, mean = 0, var = 0;
    // Subtracting the maximum before the exponential makes the largest term exp(0) = 1, so the
    // reference sum can't overflow and is at least 1.
    for (float v : x) mx = std::max<double>(mx, v), mean += v;
    for (float v : x) sum += std::exp(v - mx);
    mean /= len;
    for (float v : x) var += (v - mean) * (v - mean);
    // The variance divides by the length, not the length minus one. A row of one element thus has
    // variance 0, and only eps keeps the inverse finite: 1 / sqrt(1e-5) is about 316, multiplied
    // by a difference of 0, which leaves just the shift `b`.
    var /= len;
    const float eps = 1e-5f;
    const double inv = 1.0 / std::sqrt(var + eps);
    std::vector<float> s(len), n(len);
    rows::softmax(x.data(), s.data(), len);
    rows::layer_norm(x.data(), n.data(), len, eps, g.data(), b.data());
    // The tolerance scales with the largest input magnitude, 8, because the mean of values of both
    // signs may itself be close to zero.
    EXPECT_NEAR(rows::mean(x.data(), len), mean, 1e-6 * 8);
    for (size_t i = 0; i < len; ++i) {
      const double p = std::exp(x[i] - mx) / sum;
      // Mostly a relative bound, since the inputs span up to 16 and probabilities can be as small
      // as about e^-16 of the largest. The tiny constant only covers values near zero.
      EXPECT_NEAR(s[i], p, 1e-6 * p + 1e-12) << "softmax element " << i;
      const double want = (x[i] - mean) * inv * g[i] + b[i];
      EXPECT_NEAR(n[i], want, 2e-6 * (1.0 + std::fabs((x[i] - mean) * inv))) << "layer norm element " << i;
    }
  }
}

// The NaN reaches every output through the shared sum, so the whole row must be NaN and not just
// its own element. Both calls pass one buffer as input and output. In the second the weights are 1
// and 3 with sum 4, hence 0.25 and 0.75.
TEST(RowKernels, SoftmaxOfARowWithNaNIsNaNAndInPlaceWorks) {
  std::vector<float> x = {1.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f};
  rows::softmax(x.data(), x.data(), x.size());
  for (float v : x) EXPECT_TRUE(std::isnan(v));
  std::vector<float> y = {0.0f, std::log(3.0f)};
  rows::softmax(y.data(), y.data(), y.size());
  EXPECT_NEAR(y[0], 0.25f, 1e-7f);
  EXPECT_NEAR(y[1], 0.75f, 1e-7f);
}

// One product of an m by k input with weights for n outputs. The flags switch on a bias per
// column, an added m by n matrix and a final GELU; `lo` and `hi` clamp the sum before the GELU,
// and infinite bounds leave it alone.
struct GemmCase {
  size_t m, k, n;
  bool bias, add, gelu;
  float lo, hi;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// GemmCase. It turns a failing parameter into text such as "12x16x16 bias add [-inf, inf]" instead
// of a dump of bytes.
void PrintTo(const GemmCase& c, std::ostream* os) {
  *os << c.m << "x" << c.k << "x" << c.n << (c.bias ? " bias" : "") << (c.add ? " add" : "") << (c.gelu ? " gelu" : "")
      << " [" << c.lo << ", " << c.hi << "]";
}

// The instantiated tests carry the prefix "Shapes/", so the plain TEST(Gemm, ...) further down
// forms a suite of its own and does not clash with this fixture.
class Gemm : public ::testing::TestWithParam<GemmCase> {};

TEST_P(Gemm, MatchesDoubleAndDoesNotDependOnTheTaskOrder) {
  if (!F32Gemm::available()) GTEST_SKIP() << "the CPU has no 512-bit vectors";
  const GemmCase& c = GetParam();
  // The weights are laid out as n rows of k, one row per output column, unlike the [k, n]
  // constants of the MatMul nodes in the graph tests below.
  const std::vector<float> a = zdl_test::random_floats(c.m * c.k, 1), w = zdl_test::random_floats(c.n * c.k, 2);
  const std::vector<float> bias = c.bias ? zdl_test::random_floats(c.n, 3) : std::vector<float>();
  const std::vector<float> add = zdl_test::random_floats(c.m * c.n, 4);
  GemmGelu g;
  g.div = 1.4142135f;
  // An empty bias vector means no bias and a null pointer means no GELU.
  const F32FullyConnected fc(c.m, c.k, c.n, w.data(), bias, c.lo, c.hi, c.gelu ? &g : nullptr);
  // The output is surrounded by guards the product must not touch.
  constexpr float kGuard = 12345.0f;
  // There are 32 guard floats before and 32 after the m by n output, which is why the tasks get a
  // pointer 32 past the start.
  std::vector<float> out(c.m * c.n + 64, kGuard), again(out.size(), kGuard);
  for (size_t t = 0; t < fc.tasks(); ++t) fc.run_task(t, a.data(), out.data() + 32, c.add ? add.data() : nullptr);
  // The test decrements after comparing, so the body sees tasks()-1 down to 0 and the unsigned
  // counter is never used after wrapping.
  for (size_t t = fc.tasks(); t-- > 0;) fc.run_task(t, a.data(), again.data() + 32, c.add ? add.data() : nullptr);
  // Equal bytes in both orders show that no task builds on what another has written, which is what
  // lets tasks be handed to threads in any order. The guards are part of the comparison.
  EXPECT_EQ(0, std::memcmp(out.data(), again.data(), out.size() * sizeof(float)));
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(out[i], kGuard);
    EXPECT_EQ(out[32 + c.m * c.n + i], kGuard);
  }
  for (size_t r = 0; r < c.m; ++r)
    for (size_t j = 0; j < c.n; ++j) {
      // `mag` adds up the absolute values of the terms. Positive and negative terms can cancel to
      // a small `s` while the float rounding error stays in proportion to the terms, so the
      // tolerance below follows `mag` and not the result.
      double s = c.bias ? bias[j] : 0.0, mag = std::fabs(s);
      for (size_t k = 0; k < c.k; ++k) {
        s += static_cast<double>(a[r * c.k + k]) * w[j * c.k + k];
        mag += std::fabs(static_cast<double>(a[r * c.k + k]) * w[j * c.k + k]);
      }
      if (c.add) s += add[r * c.n + j], mag += std::fabs(add[r * c.n + j]);
      // The clamp comes after the bias and the addend and before the GELU, so the bounds limit the
      // whole sum and not the product alone.
      s = std::min<double>(c.hi, std::max<double>(c.lo, s));
      if (c.gelu) s = s * 0.5 * (1.0 + std::erf(s / std::sqrt(2.0)));
      ASSERT_NEAR(out[32 + r * c.n + j], s, 1e-6 * (mag + 1.0)) << "row " << r << " column " << j;
    }
}

constexpr float kInf = INFINITY;

// Rows around the micro-tile (12) and the chunks of four, columns around the panel (32, with its
// two halves), depths around the blocks of 256.
INSTANTIATE_TEST_SUITE_P(Shapes, Gemm,
                         ::testing::Values(GemmCase{1, 1, 1, false, false, false, -kInf, kInf},
                                           GemmCase{5, 7, 3, true, false, false, -kInf, kInf},
                                           GemmCase{12, 16, 16, true, true, false, -kInf, kInf},
                                           GemmCase{13, 300, 17, true, false, false, 0.0f, 6.0f},
                                           GemmCase{49, 96, 33, false, true, false, -kInf, kInf},
                                           GemmCase{197, 64, 197, false, false, false, -kInf, kInf},
                                           GemmCase{50, 513, 64, true, false, true, -kInf, kInf},
                                           GemmCase{97, 256, 95, true, true, false, -0.5f, 0.5f},
                                           GemmCase{3, 1000, 250, true, false, true, -kInf, kInf}));

// The same weights are packed once from n rows of k and once from k rows of n, whose row stride is
// passed as `n`. The buffers start with different fill values, so any float left unwritten, such
// as padding after the 13 columns that follow the first panel of 32, makes them differ.
TEST(Gemm, PackedFromEitherLayoutAlike) {
  const size_t k = 37, n = 45;
  const F32Gemm gemm(k, n);
  const std::vector<float> nk = zdl_test::random_floats(n * k, 5);
  std::vector<float> kn(k * n);
  for (size_t j = 0; j < n; ++j)
    for (size_t i = 0; i < k; ++i) kn[i * n + j] = nk[j * k + i];
  std::vector<float> a(gemm.packed_size(), -1.0f), b(gemm.packed_size(), -2.0f);
  gemm.pack_nk(nk.data(), a.data());
  gemm.pack_kn(kn.data(), n, b.data());
  EXPECT_EQ(a, b);
}

// A network over an input [rows, width] and its outputs, on the float engine.
struct Built {
  zdl_test::ZdlRunner runner;
  std::vector<zdl_test::Tensor> out;
  std::vector<zdl::internal::PlanStep> plan;
};

// ASSERT macros need a function returning void, hence the result through `b`. A failed assert
// leaves only this helper and not the test that called it.
void build_and_run(const zdl_test::GraphBuilder& g, const std::vector<std::vector<float>>& inputs, Built* b) {
  ASSERT_TRUE(b->runner.build(g.model(), zdl::DlSystem::Runtime_t::CPU_FLOAT32)) << b->runner.error;
  ASSERT_TRUE(b->runner.run(inputs, &b->out)) << b->runner.error;
  b->plan = zdl::internal::network_plan(*b->runner.net());
}

// The step of `kernel` in the plan, or null.
const zdl::internal::PlanStep* step_of(const Built& b, const std::string& kernel) {
  // The first match in plan order wins. The pointer refers into `b.plan`, so it holds only while
  // that vector is left unchanged.
  for (const auto& s : b.plan)
    if (s.kernel == kernel) return &s;
  return nullptr;
}

// The difference `d` feeds both the Pow and the Div, so the chain is not a simple line: the match
// has to accept a value with two readers inside it.
TEST(Chains, WrittenOutLayerNormalisationIsOneStep) {
  const size_t rows = 9, width = 40;
  const std::vector<float> gamma = zdl_test::random_floats(width, 11), beta = zdl_test::random_floats(width, 12);
  zdl_test::GraphBuilder g;
  g.input("x", {1, int64_t(rows), int64_t(width)}).output("y");
  g.floats("two", {}, {2.0f}).floats("eps", {}, {1e-6f}).floats("gamma", {int64_t(width)}, gamma);
  g.floats("beta", {int64_t(width)}, beta);
  g.node("ReduceMean", {"x"}, {"m"}).attr_ints("axes", {-1});
  g.node("Sub", {"x", "m"}, {"d"});
  g.node("Pow", {"d", "two"}, {"p"});
  g.node("ReduceMean", {"p"}, {"v"}).attr_ints("axes", {-1});
  g.node("Add", {"v", "eps"}, {"ve"});
  g.node("Sqrt", {"ve"}, {"s"});
  g.node("Div", {"d", "s"}, {"n"});
  g.node("Mul", {"n", "gamma"}, {"ng"});
  g.node("Add", {"ng", "beta"}, {"y"});
  const std::vector<float> x = zdl_test::random_floats(rows * width, 13, -3.0f, 5.0f);
  Built b;
  build_and_run(g, {x}, &b);
  const auto* s = step_of(b, "host_layer_norm");
  ASSERT_NE(s, nullptr);
  // The graph has nine nodes; one gives the step its place and the other eight are listed as
  // merged into it.
  EXPECT_EQ(s->merged.size(), 8u);
  for (size_t r = 0; r < rows; ++r) {
    double mean = 0, var = 0;
    for (size_t i = 0; i < width; ++i) mean += x[r * width + i];
    mean /= width;
    for (size_t i = 0; i < width; ++i) var += (x[r * width + i] - mean) * (x[r * width + i] - mean);
    // `var` is still the sum of squares here and is divided by the width in this line. The 1e-6
    // must equal the graph's `eps` constant.
    const double inv = 1.0 / std::sqrt(var / width + 1e-6);
    for (size_t i = 0; i < width; ++i)
      EXPECT_NEAR(b.out[0].values[r * width + i], (x[r * width + i] - mean) * inv * gamma[i] + beta[i], 1e-5);
  }
}

// Two products in a row: the first ends in a written-out GELU, the second in a residual Add of the
// network's input.
TEST(Chains, ProductWithBiasAndGeluOrResidualIsOneStep) {
  const int64_t rows = 14, k = 24, n = 40;
  const std::vector<float> w1 = zdl_test::random_floats(k * n, 21), b1 = zdl_test::random_floats(n, 22);
  const std::vector<float> w2 = zdl_test::random_floats(n * k, 23), b2 = zdl_test::random_floats(k, 24);
  zdl_test::GraphBuilder g;
  g.input("x", {rows, k}).output("y");
  g.floats("w1", {k, n}, w1).floats("b1", {n}, b1).floats("w2", {n, k}, w2).floats("b2", {k}, b2);
  g.floats("root2", {}, {1.4142135f}).floats("one", {}, {1.0f}).floats("half", {}, {0.5f});
  g.node("MatMul", {"x", "w1"}, {"h"});
  // The constant stands first here and in the Add of `b2`, and the residual `x` is also a first
  // operand, so the match must not depend on operand order. The sum `hb` is read twice, by the Div
  // and by the Mul.
  g.node("Add", {"b1", "h"}, {"hb"});
  g.node("Div", {"hb", "root2"}, {"q"});
  g.node("Erf", {"q"}, {"e"});
  g.node("Add", {"e", "one"}, {"e1"});
  g.node("Mul", {"hb", "e1"}, {"gx"});
  g.node("Mul", {"gx", "half"}, {"gelu"});
  g.node("MatMul", {"gelu", "w2"}, {"o"});
  g.node("Add", {"b2", "o"}, {"ob"});
  g.node("Add", {"x", "ob"}, {"y"});
  const std::vector<float> x = zdl_test::random_floats(rows * k, 25);
  Built b;
  build_and_run(g, {x}, &b);
  // The plan is checked only where the 512-bit product exists, while the outputs below are checked
  // on every CPU.
  if (F32Gemm::available()) {
    std::vector<std::string> kernels;
    for (const auto& s : b.plan)
      if (!s.node.empty()) kernels.push_back(s.op + ":" + s.kernel + ":" + std::to_string(s.merged.size()));
    // The first step absorbs Add, Div, Erf, Add, Mul and Mul, six nodes after its MatMul; the
    // second absorbs the bias Add and the residual Add.
    EXPECT_EQ(kernels, (std::vector<std::string>{"MatMul:host_fully_connected:6", "MatMul:host_fully_connected:2"}));
  }
  for (int64_t r = 0; r < rows; ++r) {
    std::vector<double> h(n);
    for (int64_t j = 0; j < n; ++j) {
      double s = b1[j];
      for (int64_t i = 0; i < k; ++i) s += static_cast<double>(x[r * k + i]) * w1[i * n + j];
      h[j] = s * 0.5 * (1.0 + std::erf(s / std::sqrt(2.0)));
    }
    for (int64_t j = 0; j < k; ++j) {
      // The residual enters the second product's sum together with its bias, without a GELU after
      // it.
      double s = b2[j] + x[r * k + j];
      for (int64_t i = 0; i < n; ++i) s += h[i] * w2[i * k + j];
      EXPECT_NEAR(b.out[0].values[r * k + j], s, 2e-5) << "row " << r << " column " << j;
    }
  }
}

TEST(Chains, ResidualThroughAChannelLastTransposeAndALayerScale) {
  // The ConvNeXt block's end: the product in [N, H, W, C], back to [N, C, H, W], times a scale per
  // channel, plus the block's input.
  const int64_t h = 3, w = 5, c = 8, k = 16;
  // `ls` has shape [8, 1, 1], so it broadcasts along the channel axis of the transposed [1, 8, 3,
  // 5] tensor.
  const std::vector<float> w1 = zdl_test::random_floats(c * k, 41), w2 = zdl_test::random_floats(k * c, 42);
  const std::vector<float> b2 = zdl_test::random_floats(c, 43), ls = zdl_test::random_floats(c, 44);
  zdl_test::GraphBuilder g;
  g.input("x", {1, h, w, c}).output("y");
  g.floats("w1", {c, k}, w1).floats("w2", {k, c}, w2).floats("b2", {c}, b2).floats("ls", {c, 1, 1}, ls);
  g.node("Transpose", {"x"}, {"skip"}).attr_ints("perm", {0, 3, 1, 2});
  g.node("MatMul", {"x", "w1"}, {"h1"});
  g.node("MatMul", {"h1", "w2"}, {"h2"});
  g.node("Add", {"h2", "b2"}, {"h3"});
  g.node("Transpose", {"h3"}, {"t"}).attr_ints("perm", {0, 3, 1, 2});
  g.node("Mul", {"ls", "t"}, {"scaled"});
  g.node("Add", {"scaled", "skip"}, {"y"});
  const std::vector<float> x = zdl_test::random_floats(h * w * c, 45);
  Built b;
  build_and_run(g, {x}, &b);
  if (F32Gemm::available()) {
    std::vector<std::string> kernels;
    for (const auto& s : b.plan)
      if (!s.node.empty() && s.op != "output")
        kernels.push_back(s.op + ":" + s.kernel + ":" + std::to_string(s.merged.size()));
    // The second product takes in its bias Add, the Transpose, the Mul and the final Add. The list
    // holds nothing else, so the Transpose that makes `skip` must not appear as a step either: the
    // residual has to be read straight from the channel-last input.
    EXPECT_EQ(kernels, (std::vector<std::string>{"MatMul:host_fully_connected:0", "MatMul:host_fully_connected:4"}));
  }
  ASSERT_EQ(b.out[0].dims, (std::vector<int64_t>{1, c, h, w}));
  for (int64_t p = 0; p < h * w; ++p) {
    std::vector<double> h1(k);
    for (int64_t j = 0; j < k; ++j)
      for (int64_t i = 0; i < c; ++i) h1[j] += static_cast<double>(x[p * c + i]) * w1[i * k + j];
    // The scale multiplies the product and its bias but not the residual. Input and output differ
    // in layout: pixel 7 of channel 2 is read at 7 * 8 + 2 = 58 and written at 2 * 15 + 7 = 37.
    for (int64_t ch = 0; ch < c; ++ch) {
      double s = b2[ch];
      for (int64_t j = 0; j < k; ++j) s += h1[j] * w2[j * c + ch];
      EXPECT_NEAR(b.out[0].values[ch * h * w + p], s * ls[ch] + x[p * c + ch], 1e-5)
          << "pixel " << p << " channel " << ch;
    }
  }
}

TEST(Chains, AttentionScoresPackTheTransposedOperandAndTakeTheSoftmax) {
  // Q [2, m, k] times K [2, n, k] with K's last two axes swapped, without and with the queries
  // divided by a constant and the softmax over the last axis (30 rows: three chunks of rows).
  for (const bool softmax : {false, true}) {
    SCOPED_TRACE(softmax ? "with softmax" : "scores only");
    // With the softmax, 37 columns give one full panel of 32 and a remainder of 5.
    const int64_t b = 2, m = softmax ? 30 : 7, k = softmax ? 8 : 5, n = softmax ? 37 : 9;
    zdl_test::GraphBuilder g;
    g.input("q", {b, m, k}).input("kt", {b, n, k}).output("y");
    // With the softmax the queries are scaled down first, as attention does.
    g.floats("scale", {}, {3.0f});
    g.node("Transpose", {"kt"}, {"t"}).attr_ints("perm", {0, 2, 1});
    if (softmax) g.node("Div", {"q", "scale"}, {"qs"});
    // Names are chosen so that the last node writes `y` in both variants: the MatMul itself, or
    // the Softmax that reads its scores `s`.
    g.node("MatMul", {softmax ? "qs" : "q", "t"}, {softmax ? "s" : "y"});
    if (softmax) g.node("Softmax", {"s"}, {"y"}).attr_int("axis", -1);
    const std::vector<float> q = zdl_test::random_floats(b * m * k, 71, -2, 2),
                             kt = zdl_test::random_floats(b * n * k, 72);
    Built r;
    build_and_run(g, {q, kt}, &r);
    if (F32Gemm::available()) {
      // No copying view step may remain, so the swap of the last two axes has to happen while the
      // operand is packed.
      EXPECT_EQ(step_of(r, "host_view_x32"), nullptr);
      const auto* s = step_of(r, "host_matmul_packed");
      ASSERT_NE(s, nullptr);
      // The one merged entry is `y`, the Softmax's output. The Div does not show up in this list,
      // so its absence is checked separately below.
      EXPECT_EQ(s->merged, softmax ? std::vector<std::string>{"y"} : std::vector<std::string>{});
      for (const auto& st : r.plan) EXPECT_NE(st.op, "Div") << "the queries' Div runs on its own";
    }
    for (int64_t i = 0; i < b; ++i)
      for (int64_t row = 0; row < m; ++row) {
        std::vector<double> z(n);
        double mx = -INFINITY, sum = 0;
        for (int64_t col = 0; col < n; ++col) {
          for (int64_t d = 0; d < k; ++d)
            z[col] += static_cast<double>(q[(i * m + row) * k + d]) * kt[(i * n + col) * k + d];
          // The product is linear, so dividing the scores by 3 equals dividing the queries by 3 as
          // the graph does.
          if (softmax) z[col] /= 3.0;
          mx = std::max(mx, z[col]);
        }
        for (double v : z) sum += std::exp(v - mx);
        for (int64_t col = 0; col < n; ++col)
          EXPECT_NEAR(r.out[0].values[(i * m + row) * n + col], softmax ? std::exp(z[col] - mx) / sum : z[col], 1e-6);
      }
  }
}

TEST(Chains, ASliceReshapedAndTransposedIsOneCopy) {
  // A head cut out of a joint projection: [5, 1, 24] -> columns 8..15 -> [5, 2, 4] -> [2, 5, 4]; and
  // a slice whose rows cannot be merged without a copy ([4, 6] -> columns 0..2 -> [12]).
  zdl_test::GraphBuilder g;
  g.input("x", {5, 1, 24}).input("z", {4, 6}).output("y").output("f");
  // Slice ends are exclusive, so 8 to 16 on axis 2 selects the eight columns 8..15, which the
  // Reshape splits into two heads of four.
  g.int64s("starts", {1}, {8}).int64s("ends", {1}, {16}).int64s("axes", {1}, {2}).int64s("shape", {3}, {5, 2, 4});
  g.int64s("zs", {1}, {0}).int64s("ze", {1}, {3}).int64s("za", {1}, {1}).int64s("flat", {1}, {12});
  g.node("Slice", {"x", "starts", "ends", "axes"}, {"s"});
  g.node("Reshape", {"s", "shape"}, {"r"});
  g.node("Transpose", {"r"}, {"y"}).attr_ints("perm", {1, 0, 2});
  g.node("Slice", {"z", "zs", "ze", "za"}, {"zc"});
  g.node("Reshape", {"zc", "flat"}, {"zf"});
  // A permutation of a single axis changes nothing; it gives this chain the same three kinds of
  // node as the first.
  g.node("Transpose", {"zf"}, {"f"}).attr_ints("perm", {0});
  const std::vector<float> x = zdl_test::random_floats(120, 61), z = zdl_test::random_floats(24, 62);
  Built b;
  build_and_run(g, {x, z}, &b);
  const auto* s = step_of(b, "host_view_x32");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->op, "Slice");
  // The Slice leads the step, and the Reshape and the Transpose are the two entries merged into
  // it.
  EXPECT_EQ(s->merged.size(), 2u);
  ASSERT_EQ(b.out[0].dims, (std::vector<int64_t>{2, 5, 4}));
  // Copies must be exact, so there is no tolerance. Head 1, row 2, element 3 is output 31 and
  // comes from x[2 * 24 + 8 + 4 + 3] = x[63].
  for (int64_t h = 0; h < 2; ++h)
    for (int64_t t = 0; t < 5; ++t)
      for (int64_t d = 0; d < 4; ++d) EXPECT_EQ(b.out[0].values[(h * 5 + t) * 4 + d], x[t * 24 + 8 + h * 4 + d]);
  ASSERT_EQ(b.out[1].dims, (std::vector<int64_t>{12}));
  // Each group of three outputs comes from one row of six: output 7 is row 2, column 1, so z[13].
  for (int64_t i = 0; i < 12; ++i) EXPECT_EQ(b.out[1].values[i], z[(i / 3) * 6 + i % 3]);
}

TEST(Chains, GathersOfATransposeCopyTheirPartsOnly) {
  // q, k and v out of a joint projection [4, 3, 2, 5] -> [3, 2, 4, 5] (index 2 given as -1).
  zdl_test::GraphBuilder g;
  g.input("x", {4, 3, 2, 5}).output("q").output("k").output("v");
  // The indices are scalars, so Gather drops axis 0 and each output is [2, 4, 5]. Index -1 counts
  // from the end of an axis of 3 and means 2.
  g.int64s("i0", {}, {0}).int64s("i1", {}, {1}).int64s("i2", {}, {-1});
  g.node("Transpose", {"x"}, {"t"}).attr_ints("perm", {1, 2, 0, 3});
  g.node("Gather", {"t", "i0"}, {"q"});
  g.node("Gather", {"t", "i1"}, {"k"});
  g.node("Gather", {"t", "i2"}, {"v"});
  const std::vector<float> x = zdl_test::random_floats(120, 81);
  Built b;
  build_and_run(g, {x}, &b);
  // None of the three reads may stay a gather step of its own behind the Transpose.
  EXPECT_EQ(step_of(b, "host_gather"), nullptr);
  for (int64_t part = 0; part < 3; ++part) {
    ASSERT_EQ(b.out[part].dims, (std::vector<int64_t>{2, 4, 5}));
    // The expected values are read from the untransposed input at [r, part, h, d]. The last
    // element of `v` (h 1, r 3, d 4) is x[((3 * 3 + 2) * 2 + 1) * 5 + 4] = x[119].
    for (int64_t h = 0; h < 2; ++h)
      for (int64_t r = 0; r < 4; ++r)
        for (int64_t d = 0; d < 5; ++d)
          EXPECT_EQ(b.out[part].values[(h * 4 + r) * 5 + d], x[((r * 3 + part) * 2 + h) * 5 + d]);
  }
}

TEST(Chains, ARollBySlicesAndConcatIsOneCopy) {
  // [2, 5, 3] rolled by 2 along axis 1 (the slices [2:5] and [0:2], joined), and every second row of
  // it again after its first.
  zdl_test::GraphBuilder g;
  g.input("x", {2, 5, 3}).output("y").output("z");
  g.int64s("a", {1}, {1}).int64s("s0", {1}, {2}).int64s("e0", {1}, {5}).int64s("s1", {1}, {0});
  g.int64s("e1", {1}, {2}).int64s("two", {1}, {2});
  g.node("Slice", {"x", "s0", "e0", "a"}, {"p"});
  g.node("Slice", {"x", "s1", "e1", "a"}, {"q"});
  g.node("Concat", {"p", "q"}, {"y"}).attr_int("axis", 1);
  // Start 0, end 5 and step 2 pick rows 0, 2 and 4, reusing the constants of the other slices.
  g.node("Slice", {"x", "s1", "e0", "a", "two"}, {"r"});
  g.node("Slice", {"x", "s1", "e1", "a"}, {"u"});
  g.node("Concat", {"u", "r"}, {"z"}).attr_int("axis", 1);
  const std::vector<float> x = zdl_test::random_floats(30, 91);
  Built b;
  build_and_run(g, {x}, &b);
  size_t takes = 0;
  for (const auto& st : b.plan) takes += st.kernel == "host_take";
  // One step per Concat, with its two slices folded in.
  EXPECT_EQ(takes, 2u);
  // Source rows along axis 1 for each output row: the roll takes 2..4 and then 0..1, while `z`
  // takes 0..1 and then 0, 2, 4, so row 0 appears twice.
  const std::vector<int64_t> y_rows = {2, 3, 4, 0, 1}, z_rows = {0, 1, 0, 2, 4};
  for (int part = 0; part < 2; ++part) {
    const std::vector<int64_t>& rows = part == 0 ? y_rows : z_rows;
    ASSERT_EQ(b.out[part].dims, (std::vector<int64_t>{2, 5, 3}));
    for (int64_t o = 0; o < 2; ++o)
      for (int64_t j = 0; j < 5; ++j)
        for (int64_t c = 0; c < 3; ++c)
          EXPECT_EQ(b.out[part].values[(o * 5 + j) * 3 + c], x[(o * 5 + rows[j]) * 3 + c]) << "output " << part;
  }
}

// Moving a dim of size 1 leaves the elements in the same memory order, so the Transpose needs only
// new dims and no copy.
TEST(Chains, TransposesThatKeepTheOrderShareTheirInput) {
  // [1, 5, 6] -> [5, 1, 6] moves a dim of size 1 only; softmax and an Add read the result.
  zdl_test::GraphBuilder g;
  g.input("x", {1, 5, 6}).output("y");
  g.floats("c", {6}, zdl_test::random_floats(6, 31));
  g.node("Transpose", {"x"}, {"t"}).attr_ints("perm", {1, 0, 2});
  g.node("Softmax", {"t"}, {"s"}).attr_int("axis", -1);
  g.node("Add", {"s", "c"}, {"y"});
  const std::vector<float> x = zdl_test::random_floats(30, 32, -4.0f, 4.0f);
  Built b;
  build_and_run(g, {x}, &b);
  EXPECT_EQ(step_of(b, "host_view_x32"), nullptr);
  ASSERT_EQ(b.out[0].dims, (std::vector<int64_t>{5, 1, 6}));
  // The same count and seed as the graph's constant `c` reproduce its values.
  const std::vector<float> c = zdl_test::random_floats(6, 31);
  // The rows are indexed alike in `x` and in the output, which holds only because the Transpose
  // kept the order. The Softmax runs over the last axis of 6, so each of the five rows has its own
  // maximum and sum.
  for (size_t r = 0; r < 5; ++r) {
    double mx = -INFINITY, sum = 0;
    for (size_t i = 0; i < 6; ++i) mx = std::max<double>(mx, x[r * 6 + i]);
    for (size_t i = 0; i < 6; ++i) sum += std::exp(x[r * 6 + i] - mx);
    for (size_t i = 0; i < 6; ++i)
      EXPECT_NEAR(b.out[0].values[r * 6 + i], std::exp(x[r * 6 + i] - mx) / sum + c[i], 1e-6);
  }
}

}  // namespace
