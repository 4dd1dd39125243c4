#pragma once

// Depthwise 8-bit convolution (one channel per group, any window) on 512-bit vectors, for the
// 8-bit engine: 32 channels at a time, each tap's inputs less the zero point times the tap's
// weights in 16 bits (exact: at most 255 x 127), summed in 32 bits, for 4 pixels of an output row
// at once. The requantisation is the engine's other kernels' (see dot.h), so the results are
// the same bits. XNNPACK runs windows of more than 25 taps (ConvNeXt's 7 x 7) as a grouped matrix
// product of one channel per group, which this spares, and its 3 x 3 and 5 x 5 kernels are slower.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zdl {
namespace internal {

// Whether the CPU runs the kernel and the 8-bit engine's own kernels are switched on (dot.h).
bool s8_depthwise_available();

struct S8DepthwiseShape {
  int64_t n = 1, ih = 1, iw = 1, c = 1;  // input [n][ih][iw][c]
  int64_t kh = 1, kw = 1, sh = 1, sw = 1, dh = 1, dw = 1, pt = 0, pl = 0;
  int64_t oh = 1, ow = 1;  // output [n][oh][ow][c]
};

struct S8DepthwiseWeights {
  int64_t padded = 0;         // channels rounded up to 32
  std::vector<int16_t> w;     // [tap][padded channels] (zeros past c)
  std::vector<int32_t> bias;  // [padded channels]
  std::vector<float> scale;   // [padded channels]: input scale x weight scale / output scale
  float lo = -128, hi = 127;  // the output range less the output zero point
  int32_t out_zp = 0;
  int16_t in_zp = 0;
};

// Packs `w` ([c][kh][kw], int8) with `bias` (c values), the weights' scales (`scale_count` 1 or
// c), the input's zero point and scale, the output's scale, zero point and range.
S8DepthwiseWeights s8_depthwise_pack(const S8DepthwiseShape& s, const int8_t* w, const int32_t* bias,
                                     const float* w_scales, size_t scale_count, int in_zp, float in_scale,
                                     float out_scale, int out_zp, int8_t out_min, int8_t out_max);

// Computes output row `row` (of n x oh) from `in` into `out`.
void s8_depthwise_row(const S8DepthwiseWeights& w, const S8DepthwiseShape& s, const int8_t* in, int8_t* out,
                      size_t row);

}  // namespace internal
}  // namespace zdl
