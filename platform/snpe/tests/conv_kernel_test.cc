// The float engine's own convolution kernels against a plain convolution in double, over
// windows, strides, dilations, paddings, channel and pixel counts that meet every remainder of
// their tiling; and the engine's choice of them, as the plan shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "lower/f32/conv_kernels.h"
#include "lower/f32/depthwise_kernels.h"
#include "onnx_builder.h"
#include "plan.h"
#include "zdl_runner.h"

namespace {

using zdl::internal::ConvKernelShape;
using zdl::internal::F32ConvKernel;
using zdl::internal::F32ConvTiles;
using zdl::internal::F32DepthwiseKernel;
using zdl::internal::F32WinogradKernel;

struct Case {
  const char* name;
  int64_t n, ih, iw, c, m, kh, kw, sh, sw, dh, dw, pt, pl, pb, pr;
  float lo, hi;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

constexpr float kInf = INFINITY;

// Output size of one spatial dimension.
int64_t out_size(int64_t in, int64_t k, int64_t s, int64_t d, int64_t pads) {
  return (in + pads - d * (k - 1) - 1) / s + 1;
}

ConvKernelShape shape_of(const Case& k) {
  ConvKernelShape s;
  s.n = k.n, s.ih = k.ih, s.iw = k.iw, s.c = k.c, s.m = k.m;
  s.kh = k.kh, s.kw = k.kw, s.sh = k.sh, s.sw = k.sw, s.dh = k.dh, s.dw = k.dw, s.pt = k.pt, s.pl = k.pl;
  s.oh = out_size(k.ih, k.kh, k.sh, k.dh, k.pt + k.pb);
  s.ow = out_size(k.iw, k.kw, k.sw, k.dw, k.pl + k.pr);
  s.min = k.lo, s.max = k.hi;
  return s;
}

// The convolution summed in double; `bound` gets the sum of the magnitudes of its terms.
void reference(const ConvKernelShape& s, const std::vector<float>& in, const std::vector<float>& w,
               const std::vector<float>& bias, const std::vector<float>* add, std::vector<double>* out,
               std::vector<double>* bound) {
  out->assign(s.n * s.oh * s.ow * s.m, 0.0);
  bound->assign(out->size(), 0.0);
  for (int64_t b = 0; b < s.n; ++b)
    for (int64_t oy = 0; oy < s.oh; ++oy)
      for (int64_t ox = 0; ox < s.ow; ++ox)
        for (int64_t o = 0; o < s.m; ++o) {
          double sum = bias[o], mag = std::fabs(bias[o]);
          for (int64_t ky = 0; ky < s.kh; ++ky)
            for (int64_t kx = 0; kx < s.kw; ++kx) {
              const int64_t iy = oy * s.sh - s.pt + ky * s.dh, ix = ox * s.sw - s.pl + kx * s.dw;
              if (iy < 0 || iy >= s.ih || ix < 0 || ix >= s.iw) continue;
              for (int64_t i = 0; i < s.c; ++i) {
                const double t =
                    double(in[((b * s.ih + iy) * s.iw + ix) * s.c + i]) * w[((o * s.kh + ky) * s.kw + kx) * s.c + i];
                sum += t, mag += std::fabs(t);
              }
            }
          const size_t at = ((b * s.oh + oy) * s.ow + ox) * s.m + o;
          if (add) sum += (*add)[at], mag += std::fabs((*add)[at]);
          double y = std::min<double>(s.max, std::max<double>(s.min, sum));
          if (s.hard_swish) {
            // The product's slope stays within 1.5 (|alpha| = 1/6, beta = 1/2 below).
            y *= std::min(1.0, std::max(0.0, y * s.hs_alpha + s.hs_beta));
            y = std::min<double>(s.hs_max, std::max<double>(s.hs_min, y));
            mag *= 1.5;
          }
          if (s.silu) {
            // Its slope stays within 1.1; the exponential adds a few units in the last place.
            y /= 1 + std::exp(-y);
            y = std::min<double>(s.hs_max, std::max<double>(s.hs_min, y));
            mag = 1.1 * mag + 0.1 * std::fabs(y);
          }
          (*out)[at] = y;
          (*bound)[at] = mag;
        }
}

const Case kCases[] = {
    // name             n  ih  iw   c   m kh kw sh sw dh dw pt pl pb pr  lo     hi
    {"1x1", 1, 5, 7, 8, 16, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, -kInf, kInf},
    {"1x1_odd", 1, 3, 5, 67, 33, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, -kInf, kInf},
    {"1x1_one_channel", 1, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, -kInf, kInf},
    {"1x1_stride2", 1, 9, 9, 24, 40, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0, -kInf, kInf},
    {"3x3_same", 1, 14, 14, 32, 64, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0.0f, kInf},
    {"3x3_valid_odd", 1, 11, 13, 3, 17, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, -kInf, kInf},
    {"3x3_stride2", 1, 15, 15, 16, 48, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 0.0f, 6.0f},
    {"3x3_dilated", 1, 12, 12, 5, 20, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, -kInf, kInf},
    {"3x3_asym_pads", 1, 9, 10, 7, 31, 3, 3, 1, 1, 1, 1, 0, 1, 2, 0, -1.0f, 1.0f},
    {"3x3_deep", 1, 4, 4, 67, 67, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -kInf, kInf},
    {"5x5", 1, 13, 11, 9, 15, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2, 0.0f, kInf},
    {"5x3_rect", 1, 10, 9, 6, 18, 5, 3, 2, 1, 1, 2, 1, 2, 3, 0, -kInf, kInf},
    {"7x7_stride2", 1, 32, 32, 3, 64, 7, 7, 2, 2, 1, 1, 3, 3, 3, 3, 0.0f, kInf},
    {"7x7_stride2_odd", 1, 23, 19, 1, 5, 7, 7, 2, 2, 1, 1, 3, 3, 2, 1, -kInf, kInf},
    {"window_wider_than_input", 1, 2, 3, 4, 9, 3, 5, 1, 1, 1, 1, 1, 2, 1, 2, -kInf, kInf},
    {"one_pixel", 1, 1, 1, 13, 2, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, -kInf, kInf},
    {"batch2", 2, 7, 5, 10, 35, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0.0f, kInf},
    {"batch2_stride2", 2, 9, 8, 2, 16, 3, 3, 2, 2, 1, 1, 0, 0, 1, 1, -0.5f, 0.5f},
    {"many_blocks", 1, 7, 7, 64, 512, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, -kInf, kInf},
    {"many_pixels", 1, 56, 57, 4, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0.0f, kInf},
    {"wide_pixels", 2, 29, 31, 17, 130, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -kInf, kInf},
    // Windows wholly inside the input, which the kernel also reads channel-first.
    {"4x4_stride4", 1, 24, 20, 6, 16, 4, 4, 4, 4, 1, 1, 0, 0, 0, 0, -kInf, kInf},
    {"4x4_stride4_ragged", 2, 27, 23, 6, 21, 4, 4, 4, 4, 1, 1, 0, 0, 0, 0, 0.0f, kInf},
    {"3x3_stride2_valid", 1, 17, 14, 3, 35, 3, 3, 2, 2, 1, 1, 0, 0, 0, 0, -kInf, kInf},
    {"2x5_overlapping", 2, 6, 19, 2, 9, 2, 5, 1, 3, 1, 1, 0, 0, 0, 0, -1.0f, 1.0f},
    // 3x3 windows of stride 1 more, for the tile transforms: outputs larger than the input, one
    // pixel, channels off every multiple of eight.
    {"3x3_pads2", 1, 6, 5, 9, 16, 3, 3, 1, 1, 1, 1, 2, 2, 2, 2, -kInf, kInf},
    {"3x3_one_pixel", 1, 1, 1, 16, 24, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0.0f, kInf},
    {"3x3_ragged_channels", 2, 12, 9, 21, 37, 3, 3, 1, 1, 1, 1, 1, 0, 1, 1, -kInf, kInf},
    // Dilated past the input (every outer tap or row in the padding for some micro-tiles, for
    // all of them in the second), and wide enough for four blocks at once.
    {"3x3_dilated_past_input", 1, 9, 8, 11, 70, 3, 3, 1, 1, 6, 6, 6, 6, 6, 6, -kInf, kInf},
    {"3x3_dilated_only_centre", 1, 5, 6, 20, 64, 3, 3, 1, 1, 12, 12, 12, 12, 12, 12, 0.0f, kInf},
    {"3x1_dilated_rows", 1, 10, 6, 7, 33, 3, 1, 1, 1, 8, 1, 8, 0, 8, 0, -kInf, kInf},
    // Deep enough that a window's taps are summed a chunk at a time, residual Add and activation
    // after the last chunk only.
    {"3x3_deep_chunked", 1, 6, 7, 520, 40, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0.0f, kInf},
};

// The cases the tile transforms compute (whether or not the engine would choose them there).
bool transformable(const Case& k) {
  return k.kh == 3 && k.kw == 3 && k.sh == 1 && k.sw == 1 && k.dh == 1 && k.dw == 1;
}

// `nhwc` [n][h][w][c] as [n][c][h][w].
std::vector<float> channel_first(const ConvKernelShape& s, const std::vector<float>& nhwc) {
  std::vector<float> out(nhwc.size());
  const size_t hw = s.ih * s.iw;
  for (int64_t b = 0; b < s.n; ++b)
    for (size_t p = 0; p < hw; ++p)
      for (int64_t ch = 0; ch < s.c; ++ch) out[(b * s.c + ch) * hw + p] = nhwc[(b * hw + p) * s.c + ch];
  return out;
}

// Floats after the end of the output that the kernel must leave alone.
constexpr size_t kGuard = 40;
constexpr float kGuardValue = 12345.0f;

class ConvKernel : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!F32ConvKernel::available()) GTEST_SKIP() << "this CPU lacks AVX2 or FMA: the engine uses XNNPACK";
  }
};

// Runs `kernel` on every tile and compares with `ref` within `rel` of the terms' magnitudes
// (`bound`); the floats after the output stay untouched, and tiles in another order, on
// several threads at once, give the very same bits.
void check_kernel(const F32ConvTiles& kernel, const ConvKernelShape& s, const std::vector<float>& in, const float* add,
                  const std::vector<double>& ref, const std::vector<double>& bound, double rel) {
  ASSERT_GE(kernel.tiles(), 1u);
  std::vector<float> out(ref.size() + kGuard, kGuardValue);
  for (size_t t = 0; t < kernel.tiles(); ++t) kernel.run_tile(t, in.data(), out.data(), add);
  for (size_t i = 0; i < ref.size(); ++i) {
    ASSERT_NEAR(out[i], ref[i], rel * bound[i] + 1e-6)
        << "pixel " << i / s.m << " channel " << i % s.m << " of " << ref.size() / s.m << " x " << s.m;
  }
  for (size_t i = ref.size(); i < out.size(); ++i) ASSERT_EQ(out[i], kGuardValue) << "written past the end";

  std::vector<float> again(out.size(), kGuardValue);
  std::vector<std::thread> threads;
  for (size_t first = 0; first < 3; ++first) {
    threads.emplace_back([&, first] {
      for (size_t t = kernel.tiles() - 1 - first; t < kernel.tiles(); t -= 3)
        kernel.run_tile(t, in.data(), again.data(), add);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, std::memcmp(out.data(), again.data(), out.size() * sizeof(float)));

  // Fewer blocks of output channels at a time than four (where the CPU has the registers for
  // them), down to the 256-bit form alone (0).
  for (size_t most = 0; most < 4; ++most) {
    std::vector<float> narrow(out.size(), kGuardValue);
    F32ConvKernel::wide_blocks(most);
    for (size_t t = 0; t < kernel.tiles(); ++t) kernel.run_tile(t, in.data(), narrow.data(), add);
    F32ConvKernel::wide_blocks(4);
    EXPECT_EQ(0, std::memcmp(out.data(), narrow.data(), out.size() * sizeof(float))) << "at most " << most << " blocks";
  }
}

// The HardSwish computed in the last stage, after the case's clamp, and clamped again.
ConvKernelShape with_hard_swish(ConvKernelShape s) {
  s.hard_swish = true;
  s.hs_alpha = 1.0f / 6, s.hs_beta = 0.5f, s.hs_min = -2.0f, s.hs_max = 4.0f;
  return s;
}

// The SiLU computed on the outputs, after the case's clamp, and clamped again.
ConvKernelShape with_silu(ConvKernelShape s) {
  s.silu = true;
  s.hs_min = -0.25f, s.hs_max = 3.0f;
  return s;
}

// Checks the kernel on the case's shape `s`, channel-last and (where it takes them) channel-first,
// with and without a tensor summed in.
void check_shape(const ConvKernelShape& s) {
  ASSERT_GT(s.oh, 0);
  ASSERT_GT(s.ow, 0);
  // Exactly sized (ASan sees a read past the end); the weights and bias are gone after packing.
  const std::vector<float> in_last = zdl_test::random_floats(s.n * s.ih * s.iw * s.c, 1);
  std::vector<float> w = zdl_test::random_floats(s.m * s.kh * s.kw * s.c, 2);
  std::vector<float> bias = zdl_test::random_floats(s.m, 3);
  const std::vector<float> skip = zdl_test::random_floats(s.n * s.oh * s.ow * s.m, 4);
  std::vector<double> want[2], bound[2];
  reference(s, in_last, w, bias, nullptr, &want[0], &bound[0]);
  reference(s, in_last, w, bias, &skip, &want[1], &bound[1]);
  ConvKernelShape first = s;
  first.nchw = true;
  const bool nchw_too = F32ConvKernel::suits_nchw(first);
  const std::vector<float> in_first = nchw_too ? channel_first(s, in_last) : std::vector<float>();
  const F32ConvKernel kernels[2] = {{s, w.data(), bias.data()}, {nchw_too ? first : s, w.data(), bias.data()}};
  w.assign(w.size(), NAN);
  bias.assign(bias.size(), NAN);

  for (int form = 0; form < (nchw_too ? 4 : 2); ++form) {
    const int residual = form % 2;
    const F32ConvKernel& kernel = kernels[form / 2];
    const std::vector<float>& in = form / 2 ? in_first : in_last;
    SCOPED_TRACE(std::string(form / 2 ? "channel-first input" : "channel-last input") +
                 (residual ? ", with a tensor summed in" : ", plain"));
    check_kernel(kernel, s, in, residual ? skip.data() : nullptr, want[residual], bound[residual], 1e-5);
  }
}

TEST_P(ConvKernel, MatchesTheConvolutionInDouble) {
  const ConvKernelShape s = shape_of(GetParam());
  check_shape(s);
  {
    SCOPED_TRACE("with a HardSwish");
    check_shape(with_hard_swish(s));
  }
  SCOPED_TRACE("with a SiLU");
  check_shape(with_silu(s));
}

class TileTransforms : public ConvKernel {};

// The tile transforms reorder the sums (through the transformed patches and weights), and both
// tile sizes still come as close to the sums in double as the window does.
TEST_P(TileTransforms, MatchTheConvolutionInDouble) {
  const Case& k = GetParam();
  const ConvKernelShape s = shape_of(k);
  const std::vector<float> in = zdl_test::random_floats(s.n * s.ih * s.iw * s.c, 1);
  std::vector<float> w = zdl_test::random_floats(s.m * 9 * s.c, 2);
  std::vector<float> bias = zdl_test::random_floats(s.m, 3);
  const std::vector<float> skip = zdl_test::random_floats(s.n * s.oh * s.ow * s.m, 4);
  // Plain, with a HardSwish, with a SiLU; each without and with a tensor summed in.
  const ConvKernelShape shapes[3] = {s, with_hard_swish(s), with_silu(s)};
  const char* const names[3] = {"", ", with a HardSwish", ", with a SiLU"};
  std::vector<double> want[6], bound[6];
  for (int a = 0; a < 6; ++a) reference(shapes[a / 2], in, w, bias, a % 2 ? &skip : nullptr, &want[a], &bound[a]);
  std::vector<F32WinogradKernel> kernels;
  for (const ConvKernelShape& shape : shapes)
    for (int tile : {2, 4}) kernels.emplace_back(shape, w.data(), bias.data(), tile);
  w.assign(w.size(), NAN);
  bias.assign(bias.size(), NAN);
  for (int form = 0; form < 12; ++form) {
    const F32WinogradKernel& kernel = kernels[form / 2];
    const int residual = form % 2, want_at = form / 4 * 2 + residual;
    SCOPED_TRACE(std::to_string(kernel.tile()) + "x" + std::to_string(kernel.tile()) + " tiles, " +
                 (residual ? "with a tensor summed in" : "plain") + names[form / 4]);
    check_kernel(kernel, s, in, residual ? skip.data() : nullptr, want[want_at], bound[want_at], 1e-5);
  }
}

std::vector<Case> transformable_cases() {
  std::vector<Case> out;
  std::copy_if(std::begin(kCases), std::end(kCases), std::back_inserter(out), transformable);
  return out;
}

std::string case_name(const ::testing::TestParamInfo<Case>& i) {
  return i.param.name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ConvKernel, ::testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(Shapes, TileTransforms, ::testing::ValuesIn(transformable_cases()), case_name);

// Depthwise convolutions: the kernel's windows, strides, dilations and paddings, channel counts
// off every vector width, rows narrower and wider than its pixel groups. (m is the channel count.)
const Case kDepthwiseCases[] = {
    // name                 n  ih  iw   c   m kh kw sh sw dh dw pt pl pb pr  lo     hi
    {"dw3x3", 1, 12, 19, 16, 16, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0.0f, 6.0f},
    {"dw3x3_ragged", 2, 9, 11, 21, 21, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -kInf, kInf},
    {"dw3x3_stride2", 1, 15, 22, 40, 40, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 0.0f, kInf},
    {"dw3x3_stride2_asym", 1, 14, 14, 5, 5, 3, 3, 2, 2, 1, 1, 0, 0, 1, 1, -kInf, kInf},
    {"dw5x5", 1, 14, 14, 72, 72, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2, 0.0f, kInf},
    {"dw5x5_stride2", 1, 13, 17, 33, 33, 5, 5, 2, 2, 1, 1, 2, 2, 2, 2, -kInf, kInf},
    {"dw5x5_narrow", 1, 7, 7, 70, 70, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2, -kInf, kInf},
    {"dw7x7", 2, 10, 9, 24, 24, 7, 7, 1, 1, 1, 1, 3, 3, 3, 3, -kInf, kInf},
    {"dw3x3_dilated", 1, 11, 20, 17, 17, 3, 3, 1, 1, 2, 3, 2, 3, 2, 3, -1.0f, 1.0f},
    {"dw_one_channel", 1, 6, 30, 1, 1, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, -kInf, kInf},
    {"dw_window_wider_than_input", 1, 2, 3, 9, 9, 5, 5, 1, 1, 1, 1, 2, 2, 2, 2, -kInf, kInf},
    {"dw_valid", 1, 8, 26, 8, 8, 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, -kInf, kInf},
};

// The depthwise convolution summed in double, as reference() for one channel per group.
void depthwise_reference(const ConvKernelShape& s, const std::vector<float>& in, const std::vector<float>& w,
                         const std::vector<float>& bias, std::vector<double>* out, std::vector<double>* bound) {
  ConvKernelShape one = s;
  one.c = one.m = 1;
  out->assign(s.n * s.oh * s.ow * s.c, 0.0);
  bound->assign(out->size(), 0.0);
  for (int64_t ch = 0; ch < s.c; ++ch) {
    std::vector<float> plane(s.n * s.ih * s.iw);
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = in[i * s.c + ch];
    const std::vector<float> wc(w.begin() + ch * s.kh * s.kw, w.begin() + (ch + 1) * s.kh * s.kw);
    std::vector<double> o, b;
    reference(one, plane, wc, {bias[ch]}, nullptr, &o, &b);
    for (size_t i = 0; i < o.size(); ++i) (*out)[i * s.c + ch] = o[i], (*bound)[i * s.c + ch] = b[i];
  }
}

class DepthwiseKernel : public ::testing::TestWithParam<Case> {};

// Within float rounding of the sums in double, on every tile in any order and on several threads
// (check_kernel), and the very same bits with 16, 8 and 1 vector lanes.
TEST_P(DepthwiseKernel, MatchesTheConvolutionInDouble) {
  const ConvKernelShape plain = shape_of(GetParam());
  for (const ConvKernelShape& s : {plain, with_hard_swish(plain), with_silu(plain)}) {
    SCOPED_TRACE(s.hard_swish ? "with a HardSwish" : s.silu ? "with a SiLU" : "plain");
    ASSERT_TRUE(F32DepthwiseKernel::suits(s));
    const std::vector<float> in = zdl_test::random_floats(s.n * s.ih * s.iw * s.c, 1);
    std::vector<float> w = zdl_test::random_floats(s.c * s.kh * s.kw, 2);
    std::vector<float> bias = zdl_test::random_floats(s.c, 3);
    std::vector<double> want, bound;
    depthwise_reference(s, in, w, bias, &want, &bound);
    const F32DepthwiseKernel kernel(s, w.data(), bias.data());
    w.assign(w.size(), NAN);
    bias.assign(bias.size(), NAN);
    std::vector<float> outs[3];
    const size_t lanes[3] = {16, 8, 1};
    for (int v = 0; v < 3; ++v) {
      SCOPED_TRACE(std::to_string(lanes[v]) + " lanes");
      F32DepthwiseKernel::use_lanes(lanes[v]);
      check_kernel(kernel, s, in, nullptr, want, bound, 1e-5);
      outs[v].assign(want.size(), kGuardValue);
      for (size_t t = 0; t < kernel.tiles(); ++t) kernel.run_tile(t, in.data(), outs[v].data());
      for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(0, std::memcmp(&outs[v][i], &outs[0][i], sizeof(float)))
            << "element " << i << ": " << outs[v][i] << " against " << outs[0][i] << " with 16 lanes";
    }
    F32DepthwiseKernel::use_lanes(0);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DepthwiseKernel, ::testing::ValuesIn(kDepthwiseCases), case_name);

// Enough tiles for a few threads wherever the output has the pixels and channels for them.
TEST(ConvKernelTiles, EnoughForEveryThread) {
  if (!F32ConvKernel::available()) GTEST_SKIP() << "this CPU lacks AVX2 or FMA";
  for (const Case& k : kCases) {
    const ConvKernelShape s = shape_of(k);
    const std::vector<float> w(s.m * s.kh * s.kw * s.c, 0.5f), bias(s.m, 0.0f);
    const F32ConvKernel kernel(s, w.data(), bias.data());
    const size_t micro_tiles = ((s.n * s.oh * s.ow + 5) / 6) * ((s.m + 15) / 16);
    EXPECT_GE(kernel.tiles(), std::min<size_t>(micro_tiles, 12)) << k.name;
    if (!transformable(k)) continue;
    for (int64_t tile : {2, 4}) {
      const F32WinogradKernel transforms(s, w.data(), bias.data(), static_cast<int>(tile));
      const size_t tile_groups =
          ((s.n * ((s.oh + tile - 1) / tile) * ((s.ow + tile - 1) / tile) + 5) / 6) * ((s.m + 15) / 16);
      EXPECT_GE(transforms.tiles(), std::min<size_t>(tile_groups, 12)) << k.name << ", tiles of " << tile;
    }
  }
}

// The tile transforms take 3x3 windows of stride 1 with the channels and the tiles to pay for them.
TEST(ConvKernelTiles, TileTransformsOnlyWherePaying) {
  ConvKernelShape s;
  s.ih = s.iw = s.oh = s.ow = 14, s.c = s.m = 32, s.kh = s.kw = 3, s.pt = s.pl = 1;
  EXPECT_TRUE(F32WinogradKernel::suits(s));
  const struct {
    const char* what;
    void (*change)(ConvKernelShape*);
  } refused[] = {
      {"stride 2", [](ConvKernelShape* k) { k->sh = k->sw = 2, k->oh = k->ow = 7; }},
      {"dilated", [](ConvKernelShape* k) { k->dh = k->dw = 2, k->pt = k->pl = 2; }},
      {"5x5 window", [](ConvKernelShape* k) { k->kh = k->kw = 5, k->pt = k->pl = 2; }},
      {"three input channels", [](ConvKernelShape* k) { k->c = 3; }},
      {"channel-first input", [](ConvKernelShape* k) { k->nchw = true; }},
      {"a 4x2 output (two tiles)", [](ConvKernelShape* k) { k->ih = k->oh = 4, k->iw = k->ow = 2; }},
  };
  for (const auto& r : refused) {
    ConvKernelShape k = s;
    r.change(&k);
    EXPECT_FALSE(F32WinogradKernel::suits(k)) << r.what;
  }
  // 4x4 tiles where there are enough of them and their transformed weights stay small.
  EXPECT_EQ(F32WinogradKernel::tile_for(s), 4);
  ConvKernelShape few = s;
  few.ih = few.oh = 8, few.iw = few.ow = 6;  // 4 tiles of 4x4, 12 of 2x2
  EXPECT_TRUE(F32WinogradKernel::suits(few));
  EXPECT_EQ(F32WinogradKernel::tile_for(few), 2);
  ConvKernelShape wide = s;
  wide.c = wide.m = 256;  // 9 MiB of weights in 4x4 tiles' transforms
  EXPECT_EQ(F32WinogradKernel::tile_for(wide), 2);
}

// A float network's plain convolutions run on the kernel (with their activation merged), the
// depthwise ones on theirs.
TEST(ConvKernelPlan, PlainConvolutionsUseIt) {
  zdl_test::GraphBuilder g;
  g.input("x", {1, 8, 10, 10})
      .floats("w", {16, 8, 3, 3}, zdl_test::random_floats(16 * 8 * 9, 4))
      .floats("b", {16}, zdl_test::random_floats(16, 5))
      .floats("wd", {16, 1, 3, 3}, zdl_test::random_floats(16 * 9, 6))
      .node("Conv", {"x", "w", "b"}, {"c"})
      .attr_ints("pads", {1, 1, 1, 1})
      .node("Relu", {"c"}, {"r"})
      .node("Conv", {"r", "wd"}, {"y"})
      .attr_int("group", 16)
      .output("y");
  zdl_test::ZdlRunner r;
  ASSERT_TRUE(r.build(g.model(), zdl::DlSystem::Runtime_t::CPU_FLOAT32)) << r.error;
  std::vector<std::string> conv_kernels;
  for (const auto& s : zdl::internal::network_plan(*r.net()))
    if (s.op == "Conv") conv_kernels.push_back(s.kernel + (s.merged.empty() ? "" : "+" + s.merged[0]));
  const bool own = F32ConvKernel::available();
  EXPECT_EQ(conv_kernels,
            (std::vector<std::string>{(own ? "conv2d_nhwc_f32_winograd" : "convolution2d_nhwc_f32") + std::string("+r"),
                                      own ? "dwconv2d_nhwc_f32" : "convolution2d_nhwc_f32"}));
}

// A HardSwish or SiLU that alone reads a convolution, dense or depthwise, is computed by the
// convolution's own step: as a HardSwish node, or written as x * HardSigmoid(x) or x * Sigmoid(x). The result is
// the very same as with the activation on its own (kept apart by making the convolution's output
// a graph output as well), and the activation's nodes are merged into the step.
// Builds two forms of a network on the float engine, `one` in `a` and `other` in `b` (kept for
// their plans), and runs both on `x`: the outputs go to `first` and `second`, of the same sizes.
static void run_both(const onnx::ModelProto& one, const onnx::ModelProto& other, const std::vector<float>& x,
                     zdl_test::ZdlRunner* a, zdl_test::ZdlRunner* b, std::vector<zdl_test::Tensor>* first,
                     std::vector<zdl_test::Tensor>* second) {
  ASSERT_TRUE(a->build(one, zdl::DlSystem::Runtime_t::CPU_FLOAT32)) << a->error;
  ASSERT_TRUE(b->build(other, zdl::DlSystem::Runtime_t::CPU_FLOAT32)) << b->error;
  ASSERT_TRUE(a->run({x}, first)) << a->error;
  ASSERT_TRUE(b->run({x}, second)) << b->error;
  ASSERT_EQ((*first)[0].values.size(), (*second)[0].values.size());
}

TEST(ConvKernelPlan, ActivationInTheLastStage) {
  struct Form {
    const char* name;
    int opset;
    int64_t group;
    bool as_product;
    const char* gate;
  };
  for (const Form f :
       {Form{"HardSwish", 14, 1, false, ""}, Form{"x * HardSigmoid(x)", 13, 1, true, "HardSigmoid"},
        Form{"depthwise, HardSwish", 14, 8, false, ""},
        Form{"depthwise, x * HardSigmoid(x)", 13, 8, true, "HardSigmoid"},
        Form{"x * Sigmoid(x)", 13, 1, true, "Sigmoid"}, Form{"depthwise, x * Sigmoid(x)", 13, 8, true, "Sigmoid"}}) {
    SCOPED_TRACE(f.name);
    auto model = [&](bool conv_out_too) {
      zdl_test::GraphBuilder g(f.opset);
      g.input("x", {1, 8, 11, 9})
          .floats("w", {8, 8 / f.group, 3, 3}, zdl_test::random_floats(8 * 8 / f.group * 9, 10))
          .floats("b", {8}, zdl_test::random_floats(8, 11))
          .node("Conv", {"x", "w", "b"}, {"c"})
          .attr_ints("pads", {1, 1, 1, 1})
          .attr_int("group", f.group);
      if (f.as_product) {
        g.node(f.gate, {"c"}, {"h"}).node("Mul", {"c", "h"}, {"y"});
      } else {
        g.node("HardSwish", {"c"}, {"y"});
      }
      g.output("y");
      if (conv_out_too) g.output("c");
      return g.model();
    };
    const std::vector<float> x = zdl_test::random_floats(8 * 11 * 9, 12);
    std::vector<zdl_test::Tensor> fused, apart;
    zdl_test::ZdlRunner a, b;
    ASSERT_NO_FATAL_FAILURE(run_both(model(false), model(true), x, &a, &b, &fused, &apart));
    for (size_t i = 0; i < fused[0].values.size(); ++i) {
      // The HardSigmoid form is the same bits; XNNPACK's HardSwish and Sigmoid round their own way.
      const bool same = std::string(f.gate) == "HardSigmoid";
      ASSERT_NEAR(fused[0].values[i], apart[0].values[i], same ? 0.0f : 1e-6f * (1 + std::fabs(apart[0].values[i])))
          << "element " << i;
    }
    if (!F32ConvKernel::available()) continue;
    std::vector<std::string> steps;
    for (const auto& s : zdl::internal::network_plan(*a.net())) {
      if (s.op != "Conv") continue;
      std::string line = s.kernel;
      for (const auto& m : s.merged) line += "+" + m;
      steps.push_back(line);
    }
    const std::string kernel = f.group > 1 ? "dwconv2d_nhwc_f32" : "conv2d_nhwc_f32_winograd";
    EXPECT_EQ(steps, (std::vector<std::string>{kernel + (f.as_product ? "+h+y" : "+y")}));
  }
}

// A residual Add that alone reads a convolution is summed in by the convolution's own step,
// with the Add's activation; the result is the very same as with the Add on its own (here kept
// apart by making the convolution's output a graph output as well).
TEST(ConvKernelPlan, ResidualAddSummedIn) {
  auto model = [](bool conv_out_too) {
    zdl_test::GraphBuilder g;
    g.input("x", {1, 8, 9, 7})
        .floats("w", {8, 8, 3, 3}, zdl_test::random_floats(8 * 8 * 9, 7))
        .floats("b", {8}, zdl_test::random_floats(8, 8))
        .node("Conv", {"x", "w", "b"}, {"c"})
        .attr_ints("pads", {1, 1, 1, 1})
        .node("Add", {"x", "c"}, {"s"})
        .node("Relu", {"s"}, {"y"})
        .output("y");
    if (conv_out_too) g.output("c");
    return g.model();
  };
  const std::vector<float> x = zdl_test::random_floats(8 * 9 * 7, 9);
  std::vector<zdl_test::Tensor> fused, apart;
  zdl_test::ZdlRunner a, b;
  ASSERT_NO_FATAL_FAILURE(run_both(model(false), model(true), x, &a, &b, &fused, &apart));
  EXPECT_EQ(0, std::memcmp(fused[0].values.data(), apart[0].values.data(), fused[0].values.size() * sizeof(float)));
  float lowest = 1;
  for (float v : fused[0].values) lowest = std::min(lowest, v);
  EXPECT_EQ(lowest, 0.0f) << "the Relu after the Add applies";

  std::vector<std::string> steps;
  for (const auto& s : zdl::internal::network_plan(*a.net())) {
    if (s.node.empty()) continue;
    std::string line = s.op + ":" + s.kernel;
    for (const auto& m : s.merged) line += "+" + m;
    steps.push_back(line);
  }
  // Unnamed nodes go by their outputs: the Add, which took over the Relu's output, and the Relu.
  if (F32ConvKernel::available()) {
    EXPECT_EQ(steps, (std::vector<std::string>{"Conv:conv2d_nhwc_f32_winograd+y+y"}));
  }
}

// A graph input that only unpadded convolutions read is read by them in place, channel-first;
// one that a padded convolution reads as well is converted to channel-last once, as before. The
// two agree on the unpadded convolution.
TEST(ConvKernelPlan, GraphInputReadChannelFirst) {
  auto model = [](bool padded_too) {
    zdl_test::GraphBuilder g;
    g.input("x", {1, 6, 24, 20})
        .floats("w", {21, 6, 4, 4}, zdl_test::random_floats(21 * 6 * 16, 10))
        .floats("b", {21}, zdl_test::random_floats(21, 11))
        .node("Conv", {"x", "w", "b"}, {"c"})
        .attr_ints("strides", {4, 4})
        .node("Relu", {"c"}, {"y"})
        .output("y");
    if (padded_too) {
      g.node("Conv", {"x", "w"}, {"z"}).attr_ints("pads", {1, 1, 1, 1}).output("z");
    }
    return g.model();
  };
  const std::vector<float> x = zdl_test::random_floats(6 * 24 * 20, 12);
  zdl_test::ZdlRunner a, b;
  std::vector<zdl_test::Tensor> in_place, converted;
  ASSERT_NO_FATAL_FAILURE(run_both(model(false), model(true), x, &a, &b, &in_place, &converted));
  for (size_t i = 0; i < in_place[0].values.size(); ++i)
    ASSERT_NEAR(in_place[0].values[i], converted[0].values[i], 1e-5f) << "output " << i;

  auto steps = [](zdl_test::ZdlRunner& r) {
    std::vector<std::string> out;
    for (const auto& s : zdl::internal::network_plan(*r.net())) out.push_back(s.op + ":" + s.kernel);
    return out;
  };
  if (F32ConvKernel::available()) {
    EXPECT_EQ(steps(a), (std::vector<std::string>{"Conv:conv2d_nchw_in_f32_fma", ":host_nhwc_to_nchw"}));
    EXPECT_EQ(steps(b)[0], ":host_nchw_to_nhwc");
    EXPECT_EQ(steps(b)[1], "Conv:conv2d_nhwc_f32_fma");
  }
}

// Only windows wholly inside the input, without dilation, are read channel-first.
TEST(ConvKernelTiles, ChannelFirstOnlyForWindowsInside) {
  for (const Case& k : kCases) {
    ConvKernelShape s = shape_of(k);
    s.nchw = true;
    const bool inside = k.pt + k.pl + k.pb + k.pr == 0 && k.dh == 1 && k.dw == 1;
    EXPECT_EQ(F32ConvKernel::suits_nchw(s), inside) << k.name;
  }
}

}  // namespace
