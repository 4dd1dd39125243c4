#include "lower/f32/depthwise_kernels.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GAZERD_DW_X86 1
#endif

namespace zdl {
namespace internal {

namespace {

constexpr size_t kPad = 16;  // channels are packed in whole vectors of the widest form
// Enough tiles that a few threads share the work evenly (a tile costs little: the kernel is
// bound by memory, and a row of pixels is plenty of work).
constexpr size_t kWantedTiles = 64;

// One run's view of the kernel for the row loops.
struct DwJob {
  const ConvKernelShape* s;
  size_t cp;
  const float* packed;
  const float* bias;
  const float* in;
  float* out;
};

size_t ceil_div(size_t a, size_t b) {
  return (a + b - 1) / b;
}

// One lane: every CPU (the sums are fused multiply-adds as in the vector forms).
namespace lanes1 {
struct V {
  using T = float;
  static constexpr size_t N = 1;
  using M = bool;  // no lanes to leave out
  static M mask(size_t) { return true; }
  static M all() { return true; }
  static T load(const float* p, M = true) { return *p; }
  static void store(float* p, T v, M = true) { *p = v; }
  static T set(float v) { return v; }
  static T add(T a, T b) { return a + b; }
  static T mul(T a, T b) { return a * b; }
  static T fma(T a, T b, T c) { return std::fma(a, b, c); }
  // As the vector forms' max and min: the second operand where either is NaN (a NaN stays NaN)
  // or both are zeros.
  static T clamp(T v, float lo, float hi) {
    const T m = lo > v ? lo : v;
    return hi < m ? hi : m;
  }
};
#include "lower/f32/depthwise_rows.inc"
}  // namespace lanes1

#if GAZERD_DW_X86
GAZERD_TARGET_AVX2
namespace lanes8 {
alignas(32) const int32_t kMaskTable[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
struct V {
  using T = __m256;
  static constexpr size_t N = 8;
  using M = __m256i;  // -1 in the lanes that exist
  static M mask(size_t n) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskTable + 8 - n)); }
  static M all() { return _mm256_set1_epi32(-1); }
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  static T load(const float* p, M m) { return _mm256_maskload_ps(p, m); }
  static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
  static void store(float* p, T v, M m) { _mm256_maskstore_ps(p, m, v); }
  static T set(float v) { return _mm256_set1_ps(v); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  // max/min return their second operand when either is NaN: a NaN stays NaN.
  static T clamp(T v, float lo, float hi) { return _mm256_min_ps(set(hi), _mm256_max_ps(set(lo), v)); }
};
#include "lower/f32/depthwise_rows.inc"
}  // namespace lanes8
GAZERD_TARGET_END

GAZERD_TARGET_AVX512
namespace lanes16 {
struct V {
  using T = __m512;
  static constexpr size_t N = 16;
  using M = __mmask16;
  static M mask(size_t n) { return static_cast<__mmask16>(n >= N ? 0xffffu : (1u << n) - 1); }
  static M all() { return 0xffff; }
  static T load(const float* p) { return _mm512_loadu_ps(p); }
  static T load(const float* p, M m) { return _mm512_maskz_loadu_ps(m, p); }
  static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
  static void store(float* p, T v, M m) { _mm512_mask_storeu_ps(p, m, v); }
  static T set(float v) { return _mm512_set1_ps(v); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
  // As above (the zero-masked forms, with every lane kept, are min and max themselves; the plain
  // ones trip the compiler's uninitialised-value warning).
  static T clamp(T v, float lo, float hi) {
    return _mm512_maskz_min_ps(0xffff, set(hi), _mm512_maskz_max_ps(0xffff, set(lo), v));
  }
};
#include "lower/f32/depthwise_rows.inc"
}  // namespace lanes16
GAZERD_TARGET_END
#endif

size_t forced_lanes = 0;

// The widest form this CPU runs, or the one a test asked for.
size_t lanes() {
  if (forced_lanes) return forced_lanes;
#if GAZERD_DW_X86
  static const size_t widest = __builtin_cpu_supports("avx512f")                                 ? 16
                               : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? 8
                                                                                                 : 1;
  return widest;
#else
  return 1;
#endif
}

}  // namespace

void F32DepthwiseKernel::use_lanes(size_t n) {
  forced_lanes = n == 16 || n == 8 || n == 1 ? n : 0;
}

F32DepthwiseKernel::F32DepthwiseKernel(const ConvKernelShape& shape, const float* weights, const float* bias)
    : s_(shape) {
  const size_t c = s_.c, taps = s_.kh * s_.kw;
  cp_ = ceil_div(c, kPad) * kPad;
  packed_.assign(taps * cp_, 0.0f);
  bias_.assign(cp_, 0.0f);
  for (size_t ch = 0; ch < c; ++ch) {
    bias_[ch] = bias[ch];
    for (size_t t = 0; t < taps; ++t) packed_[t * cp_ + ch] = weights[ch * taps + t];
  }
  // Rows first; where the output has few rows, the channels too (in whole vectors of the widest form).
  const size_t rows = static_cast<size_t>(s_.n * s_.oh), vectors = cp_ / kPad;
  rows_per_chunk_ = std::max<size_t>(1, rows / kWantedTiles);
  row_chunks_ = ceil_div(rows, rows_per_chunk_);
  const size_t split = std::min(vectors, ceil_div(kWantedTiles, row_chunks_));
  channels_per_chunk_ = ceil_div(vectors, split) * kPad;
  channel_chunks_ = ceil_div(cp_, channels_per_chunk_);
}

void F32DepthwiseKernel::run_tile(size_t t, const float* in, float* out, const float*) const {
  const size_t rc = t % row_chunks_, cc = t / row_chunks_;
  const size_t rows = static_cast<size_t>(s_.n * s_.oh), c = s_.c;
  const size_t r0 = rc * rows_per_chunk_, r1 = std::min(rows, r0 + rows_per_chunk_);
  const size_t c0 = cc * channels_per_chunk_, c1 = std::min(c, c0 + channels_per_chunk_);
  const DwJob j{&s_, cp_, packed_.data(), bias_.data(), in, out};
  switch (lanes()) {
#if GAZERD_DW_X86
    case 16:
      lanes16::rows(j, r0, r1, c0, c1);
      break;
    case 8:
      lanes8::rows(j, r0, r1, c0, c1);
      break;
#endif
    default:
      lanes1::rows(j, r0, r1, c0, c1);
  }
}

}  // namespace internal
}  // namespace zdl
