// The 8-bit dot-product kernels (see dot.h).

#include "lower/s8/dot.h"

#include <algorithm>
#include <cstring>

#include "lower/s8/avx512.h"

namespace zdl {
namespace internal {

namespace {

bool enabled = true;

bool cpu_has_dot() {
#if GAZERD_S8_AVX512
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  return yes;
#else
  return false;
#endif
}

#if GAZERD_S8_AVX512
// R rows times Z vectors of 16 columns of one panel: the sums stay in R x Z registers over the
// whole k, four bytes of each row at a time against the panel's 4 x 16 x Z weights.
template <int R, int Z>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void tile(const S8DotWeights& w, const int8_t* const* a,
                                                                          int8_t* const* out, size_t panel) {
  const int8_t* pw = w.packed.data() + panel * w.quads * kS8DotPanel * 4;
  __m512i acc[R][Z];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 6
    for (int z = 0; z < Z; ++z) acc[r][z] = _mm512_setzero_si512();
  const __m512i flip = _mm512_set1_epi32(static_cast<int32_t>(0x80808080u));
  const size_t full = w.k / 4;
  for (size_t g = 0; g < full; ++g, pw += kS8DotPanel * 4) {
    __m512i b[Z];
#pragma GCC unroll 6
    for (int z = 0; z < Z; ++z) b[z] = _mm512_loadu_si512(pw + z * 64);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      int32_t v;
      std::memcpy(&v, a[r] + 4 * g, 4);
      const __m512i av = _mm512_xor_si512(_mm512_set1_epi32(v), flip);
#pragma GCC unroll 6
      for (int z = 0; z < Z; ++z) acc[r][z] = _mm512_dpbusd_epi32(acc[r][z], av, b[z]);
    }
  }
  if (full < w.quads) {
    // The last 1 to 3 bytes of each row; the packed weights past k are zeros.
    __m512i b[Z];
#pragma GCC unroll 6
    for (int z = 0; z < Z; ++z) b[z] = _mm512_loadu_si512(pw + z * 64);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      int32_t v = 0;
      std::memcpy(&v, a[r] + 4 * full, w.k - 4 * full);
      const __m512i av = _mm512_xor_si512(_mm512_set1_epi32(v), flip);
#pragma GCC unroll 6
      for (int z = 0; z < Z; ++z) acc[r][z] = _mm512_dpbusd_epi32(acc[r][z], av, b[z]);
    }
  }
  const size_t c0 = panel * kS8DotPanel;
  const size_t cols = std::min(kS8DotPanel, w.n - c0);
  const __m512 vlo = _mm512_set1_ps(w.lo), vhi = _mm512_set1_ps(w.hi);
  const __m512i vzp = _mm512_set1_epi32(w.out_zp);
  const float* add = w.add.empty() ? nullptr : w.add.data();
  const __m512 deq = _mm512_set1_ps(w.deq_scale), inv2 = _mm512_set1_ps(w.inv_scale2);
  const __m512 vlo2 = _mm512_set1_ps(w.lo2), vhi2 = _mm512_set1_ps(w.hi2);
  const __m512i vzp2 = _mm512_set1_epi32(w.zp2);
#pragma GCC unroll 6
  for (int z = 0; z < Z; ++z) {
    const __m512i bias = _mm512_loadu_si512(w.bias.data() + c0 + z * 16);
    const __m512 scale = _mm512_loadu_ps(w.scale.data() + c0 + z * 16);
    const size_t left = cols > static_cast<size_t>(z) * 16 ? cols - z * 16 : 0;
    const __mmask16 keep = left >= 16 ? 0xffff : static_cast<__mmask16>((1u << left) - 1);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      __m512 f = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(acc[r][z], bias)), scale);
      f = _mm512_min_ps(_mm512_max_ps(f, vlo), vhi);
      __m512i q = _mm512_cvtps_epi32(f);
      if (add) {
        // q less the zero point, as the DequantizeLinear reads it, plus the row, requantised.
        f = _mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(q), deq), _mm512_loadu_ps(add + c0 + z * 16));
        f = _mm512_min_ps(_mm512_max_ps(_mm512_mul_ps(f, inv2), vlo2), vhi2);
        q = _mm512_add_epi32(_mm512_cvtps_epi32(f), vzp2);
      } else {
        q = _mm512_add_epi32(q, vzp);
      }
      _mm_mask_storeu_epi8(out[r] + c0 + z * 16, keep, _mm512_cvtsepi32_epi8(q));
    }
  }
}

using Tile = void (*)(const S8DotWeights&, const int8_t* const*, int8_t* const*, size_t);
template <int R>
constexpr Tile kRowTiles[4] = {tile<R, 1>, tile<R, 2>, tile<R, 3>, tile<R, 4>};
constexpr const Tile* kTiles[kS8DotRows] = {kRowTiles<1>, kRowTiles<2>, kRowTiles<3>,
                                            kRowTiles<4>, kRowTiles<5>, kRowTiles<6>};
#endif

}  // namespace

bool s8_dot_available() {
  return enabled && cpu_has_dot();
}

void s8_dot_enable(bool on) {
  enabled = on;
}

bool s8_dot_enabled() {
  return enabled;
}

S8DotWeights s8_dot_pack(const int8_t* w, size_t n, size_t k, const int32_t* bias, int a_zp, const float* w_scales,
                         size_t scale_count, float in_scale, float out_scale, int out_zp, int8_t out_min,
                         int8_t out_max) {
  S8DotWeights p;
  p.k = k, p.n = n, p.quads = (k + 3) / 4;
  const size_t padded = p.panels() * kS8DotPanel;
  p.packed.assign(p.panels() * p.quads * kS8DotPanel * 4, 0);
  p.bias.assign(padded, 0);
  p.scale.assign(padded, 0.0f);
  for (size_t c = 0; c < n; ++c) {
    const int8_t* row = w + c * k;
    int8_t* dst = p.packed.data() + c / kS8DotPanel * p.quads * kS8DotPanel * 4 + c % kS8DotPanel * 4;
    int64_t sum = 0;
    for (size_t i = 0; i < k; ++i) {
      dst[i / 4 * kS8DotPanel * 4 + i % 4] = row[i];
      sum += row[i];
    }
    // In 32 bits with wrap-around, as the sums are: the true sum fits, the parts may not.
    const uint32_t b = static_cast<uint32_t>(bias ? bias[c] : 0) - static_cast<uint32_t>((128 + a_zp) * sum);
    p.bias[c] = static_cast<int32_t>(b);
    // The scale as the engine's other kernels make it, in single precision.
    p.scale[c] = in_scale * w_scales[scale_count == 1 ? 0 : c] / out_scale;
  }
  p.lo = static_cast<float>(out_min - out_zp);
  p.hi = static_cast<float>(out_max - out_zp);
  p.out_zp = out_zp;
  return p;
}

void s8_dot_add_after(S8DotWeights* w, const float* add, float deq_scale, float scale2, int zp2) {
  w->add.assign(w->bias.size(), 0.0f);
  std::copy(add, add + w->n, w->add.begin());
  w->deq_scale = deq_scale;
  // The inverse as the conversion to 8 bits takes it.
  w->inv_scale2 = 1.0f / scale2;
  w->lo2 = static_cast<float>(-128 - zp2);
  w->hi2 = static_cast<float>(127 - zp2);
  w->zp2 = zp2;
}

void s8_dot_tile(const S8DotWeights& w, size_t rows, const int8_t* const* a, int8_t* const* out, size_t panel) {
#if GAZERD_S8_AVX512
  const size_t cols = std::min(kS8DotPanel, w.n - panel * kS8DotPanel);
  kTiles[rows - 1][(cols + 15) / 16 - 1](w, a, out, panel);
#else
  (void)w, (void)rows, (void)a, (void)out, (void)panel;
#endif
}

S8DotTasks s8_dot_tasks(const S8DotWeights& w, size_t m, size_t threads) {
  S8DotTasks t;
  const size_t tiles = (m + kS8DotRows - 1) / kS8DotRows, panels = w.panels();
  const size_t wanted = 4 * std::max<size_t>(threads, 1);
  // Every block reads all the weights once: blocks of the most rows, cut finer only when the
  // blocks times the panels are too few to share out.
  size_t per_block = std::min(kS8DotBlockRows / kS8DotRows, tiles);
  if ((tiles + per_block - 1) / per_block * panels < wanted)
    per_block = std::max<size_t>(1, std::min(per_block, tiles * panels / wanted));
  t.block_rows = per_block * kS8DotRows;
  t.blocks = (tiles + per_block - 1) / per_block;
  // Few blocks: the panels are shared out in groups.
  const size_t groups = std::min(panels, (wanted + t.blocks - 1) / t.blocks);
  t.group_panels = (panels + groups - 1) / groups;
  t.groups = (panels + t.group_panels - 1) / t.group_panels;
  return t;
}

}  // namespace internal
}  // namespace zdl
