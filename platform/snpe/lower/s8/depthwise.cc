// The 8-bit depthwise convolution kernel (see depthwise.h).

#include "lower/s8/depthwise.h"

#include <algorithm>

#include "lower/s8/avx512.h"
#include "lower/s8/dot.h"

namespace zdl {
namespace internal {

namespace {

// Runs a depthwise convolution in two stages. Packing reorders the weights tap by tap, widens them
// to 16 bits and pads the channels to whole vectors. The row function then turns a row index into
// an image and an output line, and hands the line in runs of up to four pixels to a kernel
// instantiated for that run length. Rows only read the packed weights and write separate output
// ranges, so they can run in parallel. Check availability first, because the row function does not
// test the CPU.
constexpr int64_t kBlock = 32;  // channels of one vector of 16-bit lanes
constexpr int kPixels = 4;      // output pixels summed at once

#if GAZERD_S8_AVX512
// Output pixels ox0 .. ox0 + P - 1 of row `oy` of image `in` ([ih][iw][c]) into `out` (the
// first pixel's outputs).
template <int P>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void pixels(const S8DepthwiseWeights& w, const S8DepthwiseShape& s,
                                                                 const int8_t* in, int64_t oy, int64_t ox0,
                                                                 int8_t* out) {
  const __m512i zp = _mm512_set1_epi16(w.in_zp);
  const __m512 vlo = _mm512_set1_ps(w.lo), vhi = _mm512_set1_ps(w.hi);
  const __m512i vzp = _mm512_set1_epi32(w.out_zp);
  for (int64_t c0 = 0; c0 < s.c; c0 += kBlock) {
    const int64_t left = s.c - c0;
    // With 40 channels the second block has left = 8 and m = 0xff. A full block is a separate case
    // because shifting a 32-bit 1 by 32 is undefined.
    const __mmask32 m = left >= kBlock ? ~0u : (1u << left) - 1;
    __m512i acc[P][2];
#pragma GCC unroll 4
    for (int p = 0; p < P; ++p) acc[p][0] = acc[p][1] = _mm512_setzero_si512();
    for (int64_t ky = 0; ky < s.kh; ++ky) {
      const int64_t iy = oy * s.sh - s.pt + ky * s.dh;
      // Skipping a tap outside the input equals padding with the zero point, whose difference
      // would be 0.
      if (iy < 0 || iy >= s.ih) continue;
      const int8_t* irow = in + iy * s.iw * s.c + c0;
      for (int64_t kx = 0; kx < s.kw; ++kx) {
        const __m512i wv = _mm512_loadu_si512(w.w.data() + (ky * s.kw + kx) * w.padded + c0);
#pragma GCC unroll 4
        for (int p = 0; p < P; ++p) {
          const int64_t ix = (ox0 + p) * s.sw - s.pl + kx * s.dw;
          if (ix < 0 || ix >= s.iw) continue;
          // The masked load keeps the last pixel from reading past the input. Lanes it zeroes
          // become -zp here, but their packed weights are 0, so they add nothing.
          const __m512i x = _mm512_sub_epi16(_mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(m, irow + ix * s.c)), zp);
          const __m512i prod = _mm512_mullo_epi16(x, wv);
          acc[p][0] = _mm512_add_epi32(acc[p][0], _mm512_cvtepi16_epi32(_mm512_castsi512_si256(prod)));
          acc[p][1] = _mm512_add_epi32(acc[p][1], _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(prod, 1)));
        }
      }
    }
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const int64_t cc = c0 + h * 16;
      // With 40 channels the second block's upper half would start at 48, so it is left out.
      if (cc >= s.c) break;
      const __mmask16 keep = s.c - cc >= 16 ? 0xffff : static_cast<__mmask16>((1u << (s.c - cc)) - 1);
      const __m512i bias = _mm512_loadu_si512(w.bias.data() + cc);
      const __m512 scale = _mm512_loadu_ps(w.scale.data() + cc);
#pragma GCC unroll 4
      for (int p = 0; p < P; ++p) {
        __m512 f = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(acc[p][h], bias)), scale);
        // Clamping comes before the integer conversion, so large values cannot overflow it; the
        // bounds already exclude the output zero point, which is added afterwards.
        f = _mm512_min_ps(_mm512_max_ps(f, vlo), vhi);
        const __m128i q = _mm512_cvtsepi32_epi8(_mm512_add_epi32(_mm512_cvtps_epi32(f), vzp));
        // The mask protects the bytes after the last channel, which belong to the next pixel or
        // row.
        _mm_mask_storeu_epi8(out + p * s.c + cc, keep, q);
      }
    }
  }
}

using Pixels = void (*)(const S8DepthwiseWeights&, const S8DepthwiseShape&, const int8_t*, int64_t, int64_t, int8_t*);
constexpr Pixels kPixelKernels[kPixels] = {pixels<1>, pixels<2>, pixels<3>, pixels<4>};
#endif

}  // namespace

bool s8_depthwise_available() {
#if GAZERD_S8_AVX512
  static const bool cpu =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  // The CPU test is cached, but the switch is read on each call, so toggling it takes effect later
  // too.
  return cpu && s8_dot_enabled();
#else
  return false;
#endif
}

S8DepthwiseWeights s8_depthwise_pack(const S8DepthwiseShape& s, const int8_t* w, const int32_t* bias,
                                     const float* w_scales, size_t scale_count, int in_zp, float in_scale,
                                     float out_scale, int out_zp, int8_t out_min, int8_t out_max) {
  S8DepthwiseWeights p;
  const int64_t taps = s.kh * s.kw;
  // For example, 40 channels give 64, so full-vector loads of weights, biases and scales stay in
  // bounds.
  p.padded = (s.c + kBlock - 1) / kBlock * kBlock;
  p.w.assign(taps * p.padded, 0);
  p.bias.assign(p.padded, 0);
  p.scale.assign(p.padded, 0.0f);
  for (int64_t ch = 0; ch < s.c; ++ch) {
    // With 9 taps and 40 channels, tap 2 of channel 33 moves from index 299 to 161.
    for (int64_t t = 0; t < taps; ++t) p.w[t * p.padded + ch] = w[ch * taps + t];
    p.bias[ch] = bias[ch];
    // The scale as the engine's other kernels make it, in single precision.
    p.scale[ch] = in_scale * w_scales[scale_count == 1 ? 0 : ch] / out_scale;
  }
  // An output range of -128 to 127 with zero point -128 gives bounds 0 and 255.
  p.lo = static_cast<float>(out_min - out_zp);
  p.hi = static_cast<float>(out_max - out_zp);
  p.out_zp = out_zp;
  p.in_zp = static_cast<int16_t>(in_zp);
  return p;
}

void s8_depthwise_row(const S8DepthwiseWeights& w, const S8DepthwiseShape& s, const int8_t* in, int8_t* out,
                      size_t row) {
#if GAZERD_S8_AVX512
  const int64_t b = static_cast<int64_t>(row) / s.oh, oy = static_cast<int64_t>(row) % s.oh;
  const int8_t* image = in + b * s.ih * s.iw * s.c;
  int8_t* orow = out + static_cast<int64_t>(row) * s.ow * s.c;
  for (int64_t ox = 0; ox < s.ow; ox += kPixels) {
    // A width of 10 is done as 4, 4 and 2 pixels.
    const int64_t count = std::min<int64_t>(kPixels, s.ow - ox);
    kPixelKernels[count - 1](w, s, image, oy, ox, orow + ox * s.c);
  }
#else
  (void)w, (void)s, (void)in, (void)out, (void)row;
#endif
}

}  // namespace internal
}  // namespace zdl
