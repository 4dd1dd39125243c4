// Pooling windows of every shape that matters (padding of half the kernel and more, kernels
// larger than the input, ceil_mode, dilations, strides, one-pixel inputs, one-element windows,
// channel counts off the vector width), on the float and the 8-bit engines, against an independent reference. The
// caller's buffers end right before an unmapped page (zdl_test::ZdlRunner), so a kernel that
// touches memory past the end of a tensor faults here instead of passing by luck.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/tests/support/param_name.h"
#include "onnx_builder.h"
#include "zdl_runner.h"

namespace {

using zdl::DlSystem::Runtime_t;

struct PoolCase {
  const char* name;
  bool max;  // MaxPool, else AveragePool
  int c, h, w;
  int kh, kw, sh, sw, dh, dw;
  int pt, pl, pb, pr;
  bool ceil_mode = false;
  bool count_include_pad = false;
};

void PrintTo(const PoolCase& c, std::ostream* os) {
  *os << c.name;
}

// One output dimension as ONNX defines it; in ceil_mode the last window must start inside the
// input or its leading padding.
int out_size(int in, int k, int s, int d, int p0, int p1, bool ceil_mode) {
  const int span = in + p0 + p1 - ((k - 1) * d + 1);
  int o = (ceil_mode ? (span + s - 1) / s : span / s) + 1;
  if (ceil_mode && (o - 1) * s >= in + p0) --o;
  return o;
}

// The pooling of `x` (NCHW) in double precision, straight from the window's definition.
std::vector<float> reference(const PoolCase& p, const std::vector<float>& x, int oh, int ow) {
  std::vector<float> y;
  for (int ch = 0; ch < p.c; ++ch)
    for (int oy = 0; oy < oh; ++oy)
      for (int ox = 0; ox < ow; ++ox) {
        double best = -std::numeric_limits<double>::infinity(), sum = 0;
        int inside = 0, padded = 0;
        for (int ky = 0; ky < p.kh; ++ky)
          for (int kx = 0; kx < p.kw; ++kx) {
            const int iy = oy * p.sh - p.pt + ky * p.dh, ix = ox * p.sw - p.pl + kx * p.dw;
            if (iy >= -p.pt && iy < p.h + p.pb && ix >= -p.pl && ix < p.w + p.pr) ++padded;
            if (iy < 0 || iy >= p.h || ix < 0 || ix >= p.w) continue;
            const double v = x[(static_cast<size_t>(ch) * p.h + iy) * p.w + ix];
            best = std::max(best, v), sum += v, ++inside;
          }
        y.push_back(static_cast<float>(p.max ? best : sum / (p.count_include_pad ? padded : inside)));
      }
  return y;
}

zdl_test::GraphBuilder& pool_node(zdl_test::GraphBuilder& g, const PoolCase& p, const std::string& in,
                                  const std::string& out) {
  g.node(p.max ? "MaxPool" : "AveragePool", {in}, {out})
      .attr_ints("kernel_shape", {p.kh, p.kw})
      .attr_ints("strides", {p.sh, p.sw})
      .attr_ints("pads", {p.pt, p.pl, p.pb, p.pr})
      .attr_int("ceil_mode", p.ceil_mode);
  if (p.max) {
    g.attr_ints("dilations", {p.dh, p.dw});
  } else {
    g.attr_int("count_include_pad", p.count_include_pad);
  }
  return g;
}

// Whether every window of `p` holds a position of the input (else it has no maximum, and no
// average unless the padding counts).
bool windows_touch_input(const PoolCase& p, int oh, int ow) {
  for (int oy = 0; oy < oh; ++oy)
    for (int ox = 0; ox < ow; ++ox) {
      bool touches = false;
      for (int ky = 0; ky < p.kh; ++ky)
        for (int kx = 0; kx < p.kw; ++kx) {
          const int iy = oy * p.sh - p.pt + ky * p.dh, ix = ox * p.sw - p.pl + kx * p.dw;
          touches = touches || (iy >= 0 && iy < p.h && ix >= 0 && ix < p.w);
        }
      if (!touches) return false;
    }
  return true;
}

enum class Engine { kFloat, kEightBit };

// Builds the one-node network of `p` on `engine` and runs it (twice: the second run reuses the
// operators as set up by the first) against the reference; or, where the window has nothing to
// pool, expects a refusal that says why. On the 8-bit engine the values are quantised alike
// before and after: max pooling is exact, the average within one step, and all in integers.
void expect_pooled(
    const PoolCase& p, Engine engine, uint64_t seed,
    zdl::DlSystem::PerformanceProfile_t profile = zdl::DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE) {
  const bool eight_bit = engine == Engine::kEightBit;
  const float scale = 2.0f / 255;
  const int zp = -3;
  zdl_test::GraphBuilder g(eight_bit ? 13 : 12);
  g.input("x", {1, p.c, p.h, p.w});
  if (eight_bit) {
    g.qdq("x", "xd", scale, zp);
    pool_node(g, p, "xd", "y0").qdq("y0", "y", scale, zp).output("y");
  } else {
    pool_node(g, p, "x", "y").output("y");
  }
  const bool fits = p.h + p.pt + p.pb >= (p.kh - 1) * p.dh + 1 && p.w + p.pl + p.pr >= (p.kw - 1) * p.dw + 1;
  const int oh = fits ? out_size(p.h, p.kh, p.sh, p.dh, p.pt, p.pb, p.ceil_mode) : 0;
  const int ow = fits ? out_size(p.w, p.kw, p.sw, p.dw, p.pl, p.pr, p.ceil_mode) : 0;
  const bool poolable = fits && (p.count_include_pad || windows_touch_input(p, oh, ow));
  zdl_test::ZdlRunner r;
  const bool built = r.build(g.model(), eight_bit ? Runtime_t::DSP_FIXED8_TF : Runtime_t::CPU_FLOAT32, profile);
  ASSERT_EQ(built, poolable) << r.error;
  if (!built) {
    EXPECT_NE(r.error.find(fits ? "wholly in the padding" : "larger than its padded input"), std::string::npos)
        << r.error;
    return;
  }
  if (eight_bit)
    for (const auto& line : zdl_test::float_steps(*r.net())) ADD_FAILURE() << "runs in float: " << line;
  const auto dims = (*r.net()->getInputOutputBufferAttributes("y"))->getDims();
  ASSERT_EQ(dims.rank(), 4u);
  EXPECT_EQ((std::vector<size_t>{dims[0], dims[1], dims[2], dims[3]}),
            (std::vector<size_t>{1, static_cast<size_t>(p.c), static_cast<size_t>(oh), static_cast<size_t>(ow)}));
  const auto x = zdl_test::random_floats(static_cast<size_t>(p.c) * p.h * p.w, seed);
  auto quantised = [&](double v) {
    const double q = std::max(-128.0, std::min(127.0, std::nearbyint(v / scale) + zp));
    return static_cast<float>((q - zp) * scale);
  };
  std::vector<float> want;
  if (eight_bit) {
    std::vector<float> xq(x.size());
    for (size_t i = 0; i < x.size(); ++i) xq[i] = quantised(x[i]);
    want = reference(p, xq, oh, ow);
    for (float& v : want) v = quantised(v);
  } else {
    want = reference(p, x, oh, ow);
  }
  const float tolerance = !eight_bit ? 1e-5f : p.max ? 1e-6f : 1.01f * scale;
  for (int round = 0; round < 2; ++round) {
    std::vector<zdl_test::Tensor> y;
    ASSERT_TRUE(r.run({x}, &y)) << r.error;
    ASSERT_EQ(y[0].values.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(y[0].values[i], want[i], tolerance) << "element " << i;
  }
}

class Pooling : public ::testing::TestWithParam<PoolCase> {};

TEST_P(Pooling, FloatEngineMatchesReference) {
  expect_pooled(GetParam(), Engine::kFloat, std::hash<std::string>()(GetParam().name));
}

TEST_P(Pooling, EightBitEngineMatchesReference) {
  expect_pooled(GetParam(), Engine::kEightBit, std::hash<std::string>()(GetParam().name) + 1);
}

// name, max, c h w, kh kw, sh sw, dh dw, pt pl pb pr, ceil_mode, count_include_pad
const PoolCase kCases[] = {
    // The window the container fuzzer met: 25 positions, more than one pass of the kernels.
    {"max5x5_pads2_on_5x4", true, 1, 5, 4, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2},
    {"max5x5_pads2_c3", true, 3, 7, 6, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2},
    {"max5x5_pads2_c17", true, 17, 6, 5, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2},
    {"max3x4_pads1", true, 5, 6, 7, 3, 4, 1, 1, 1, 1, 1, 1, 1, 2},
    {"max10x1", true, 2, 12, 3, 10, 1, 1, 1, 1, 1, 0, 0, 0, 0},
    {"max3x3_pads2", true, 4, 5, 5, 3, 3, 1, 1, 1, 1, 2, 2, 2, 2},
    {"max4x4_pads3", true, 2, 4, 4, 4, 4, 1, 1, 1, 1, 3, 3, 3, 3},
    {"max_kernel_larger_than_input", true, 3, 2, 3, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2},
    {"max_kernel_larger_than_input_s2", true, 2, 3, 2, 6, 6, 2, 2, 1, 1, 3, 3, 2, 2},
    {"max_one_pixel_k3", true, 8, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"max_one_pixel_k5", true, 1, 1, 1, 5, 5, 2, 2, 1, 1, 2, 2, 2, 2},
    {"max_one_pixel_k4_c17", true, 17, 1, 1, 4, 4, 1, 1, 1, 1, 1, 1, 2, 2},
    {"max_one_row", true, 3, 1, 9, 3, 3, 1, 2, 1, 1, 1, 1, 1, 1},
    {"max3x3_s2_ceil", true, 8, 14, 10, 3, 3, 2, 2, 1, 1, 0, 0, 0, 0, true},
    {"max3x3_s2_pads1_ceil", true, 4, 8, 9, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, true},
    {"max2x2_s3_ceil", true, 3, 7, 8, 2, 2, 3, 3, 1, 1, 0, 0, 0, 0, true},
    {"max5x5_s3_pads2_ceil", true, 2, 6, 7, 5, 5, 3, 3, 1, 1, 2, 2, 2, 2, true},
    {"max3x3_d2_pads2", true, 4, 9, 9, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2},
    {"max3x3_d2_s2_ceil", true, 3, 10, 11, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, true},
    // Dilated windows reaching into the bottom and right padding (the kernels read past the input).
    {"max2x2_d2_s2_ceil_bottom", true, 3, 1, 3, 2, 2, 2, 1, 2, 1, 2, 0, 1, 1, true},
    {"max3x3_d2_pads1_edges", true, 4, 6, 7, 3, 3, 1, 1, 2, 2, 1, 1, 3, 3},
    {"max2x3_d3x2", true, 5, 8, 9, 2, 3, 1, 2, 3, 2, 1, 2, 0, 1},
    {"max2x2_s3", true, 16, 8, 8, 2, 2, 3, 3, 1, 1, 0, 0, 0, 0},
    {"max_asymmetric_pads", true, 6, 7, 5, 3, 3, 2, 1, 1, 1, 0, 1, 2, 0},
    // ceil_mode leaves the last row and column of padding out of every window (one fewer output
    // than without it): only the padding a window reaches counts.
    {"avg1x2_ceil_drops_padding_counted", false, 3, 1, 3, 1, 2, 1, 1, 1, 1, 0, 0, 1, 1, true, true},
    {"max1x2_ceil_drops_padding", true, 3, 1, 3, 1, 2, 1, 1, 1, 1, 0, 0, 1, 1, true},
    // Windows wholly in the padding: nothing to pool (refused), unless the padding counts.
    {"max2x2_pads2_refused", true, 2, 3, 3, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2},
    {"max2x2_d3_skips_input_refused", true, 2, 1, 4, 2, 2, 1, 1, 3, 1, 2, 0, 2, 0},
    {"avg2x2_pads2_refused", false, 2, 3, 3, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2},
    {"avg2x2_pads2_counted", false, 2, 3, 3, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2, false, true},
    {"avg5x5_pads2", false, 3, 7, 6, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2},
    {"avg5x5_pads2_counted", false, 3, 7, 6, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2, false, true},
    {"avg_kernel_larger_than_input", false, 2, 2, 3, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2},
    {"avg_kernel_larger_than_input_counted", false, 2, 2, 3, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2, false, true},
    {"avg_one_pixel_k3", false, 5, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1},
    {"avg_one_pixel_k3_counted", false, 5, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false, true},
    {"avg3x3_s2_ceil", false, 8, 14, 10, 3, 3, 2, 2, 1, 1, 0, 0, 0, 0, true},
    {"avg3x3_s2_pads1_ceil_counted", false, 4, 8, 9, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, true, true},
    {"avg4x4_pads3_counted", false, 2, 4, 4, 4, 4, 1, 1, 1, 1, 3, 3, 3, 3, false, true},
    {"avg2x2_s3_c17", false, 17, 8, 7, 2, 2, 3, 3, 1, 1, 0, 0, 0, 0},
    {"avg_asymmetric_pads_counted", false, 6, 7, 5, 3, 3, 2, 1, 1, 1, 0, 1, 2, 0, false, true},
    // One-element windows without padding: the input itself, or every stride-th element (the
    // adaptive pooling of a map to its own size, as networks at their native size export it).
    {"avg1x1_identity", false, 5, 6, 7, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0},
    {"max1x1_identity_ceil", true, 17, 6, 6, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, true},
    {"max1x1_s2", true, 3, 7, 8, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0},
    {"avg1x1_s3x2_ceil", false, 4, 7, 5, 1, 1, 3, 2, 1, 1, 0, 0, 0, 0, true, true},
    {"max1x1_d3_s1x2", true, 2, 5, 9, 1, 1, 1, 2, 3, 3, 0, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Windows, Pooling, ::testing::ValuesIn(kCases), testsupport::PrintedName());

// `p` with height and width exchanged.
PoolCase transposed(PoolCase p) {
  std::swap(p.h, p.w), std::swap(p.kh, p.kw), std::swap(p.sh, p.sw), std::swap(p.dh, p.dw);
  std::swap(p.pt, p.pl), std::swap(p.pb, p.pr);
  return p;
}

// Every small window along one axis (the other a 1x2 window with ceil_mode's choice), along the
// height or the width, on one engine: the output shape and values of the reference, or a
// refusal naming the reason.
struct SweepCase {
  const char* name;
  Engine engine;
  bool across;  // along the width
};

void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << c.name;
}

class PoolingSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(PoolingSweep, EveryWindowAlongAnAxis) {
  const SweepCase c = GetParam();
  uint64_t seed = 0;
  for (bool max : {true, false})
    for (bool counted : {false, true})
      for (int h = 1; h <= 5; ++h)
        for (int k = 1; k <= 4; ++k)
          for (int s = 1; s <= 3; ++s)
            for (int d = 1; d <= 2; ++d)
              for (int pt = 0; pt <= 3; ++pt)
                for (int pb = 0; pb <= 3; ++pb)
                  for (bool ceil_mode : {false, true}) {
                    if ((max && counted) || (!max && d > 1)) continue;
                    const PoolCase along{"", max, 3, h, 3, k, 2, s, 1, d, 1, pt, 0, pb, 1, ceil_mode, counted};
                    SCOPED_TRACE(std::string(max ? "max" : "avg") + (counted ? " counted" : "") +
                                 " size=" + std::to_string(h) + " k=" + std::to_string(k) + " s=" + std::to_string(s) +
                                 " d=" + std::to_string(d) + " pads=" + std::to_string(pt) + "," + std::to_string(pb) +
                                 (ceil_mode ? " ceil" : ""));
                    expect_pooled(c.across ? transposed(along) : along, c.engine, ++seed,
                                  zdl::DlSystem::PerformanceProfile_t::POWER_SAVER);
                    if (::testing::Test::HasFatalFailure()) return;
                  }
}

const SweepCase kSweeps[] = {
    {"float_down", Engine::kFloat, false},
    {"float_across", Engine::kFloat, true},
    {"eight_bit_down", Engine::kEightBit, false},
    {"eight_bit_across", Engine::kEightBit, true},
};

INSTANTIATE_TEST_SUITE_P(Windows, PoolingSweep, ::testing::ValuesIn(kSweeps), testsupport::PrintedName());

}  // namespace
