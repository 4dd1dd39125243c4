// Vector kernels of the 8-bit engine's host steps (kernels.h). Each has a portable loop and, on
// x86-64, AVX2 and AVX-512 forms compiled for their instruction sets and chosen at run time.

#include "lower/s8/kernels.h"

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
// GCC 12 takes the AVX-512 intrinsics' deliberately undefined pass-through operands for
// uninitialised values once inlined.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace zdl {
namespace internal {
namespace s8k {
namespace {

// ----- portable

void lookup_portable(const int8_t* in, int8_t* out, size_t n, const int8_t* table) {
  // `in[i]` is widened to int before the addition, so the index runs from 0 (for -128) to 255 (for
  // 127) and the table must hold 256 entries.
  for (size_t i = 0; i < n; ++i) out[i] = table[in[i] + 128];
}

// Also finishes the tail of the AVX2 form. The outputs are assigned, not added to, so an empty row
// gives 0 and 0 and a caller with a partial sum must add it itself.
void row_sums_portable(const int8_t* in, size_t n, int64_t* sum, int64_t* squares) {
  int64_t s = 0, q = 0;
  for (size_t i = 0; i < n; ++i) s += in[i], q += in[i] * in[i];
  *sum = s, *squares = q;
}

// The float clamped and rounded to int8 as the vector forms do it: max(y, lo) and min(., hi) take
// the bound for a NaN, as the instructions do; then round half to even.
inline int8_t clamped(float y, float lo, float hi) {
  // Clamping comes before rounding so that the cast to int8 gets a value in range however large
  // the float was; this holds only for lo and hi within -128 .. 127.
  y = y > lo ? y : lo;
  y = y < hi ? y : hi;
  // nearbyint follows the current rounding mode, so the result depends on the default one being
  // set: 2.5 becomes 2 and 3.5 becomes 4.
  return static_cast<int8_t>(std::nearbyint(y));
}

void affine_portable(const int8_t* in, int8_t* out, size_t n, float mean, float a, const float* g, const float* b,
                     float lo, float hi) {
  // The difference and the product are each rounded, then the fma rounds once. The vector forms
  // round at the same points; a plain multiply and add here could give a row's tail other bits
  // than its body.
  for (size_t i = 0; i < n; ++i) out[i] = clamped(std::fma((static_cast<float>(in[i]) - mean) * a, g[i], b[i]), lo, hi);
}

#if defined(__x86_64__)

// ----- AVX2

// A 256-entry table as 16 shuffles of 16 entries: the low four bits of the index pick within a
// shuffle, the high four which shuffle's result is kept.
__attribute__((target("avx2"))) void lookup_avx2(const int8_t* in, int8_t* out, size_t n, const int8_t* table) {
  // Each 16-entry part is repeated in both 128-bit halves because the byte shuffle looks up within
  // its own half only.
  __m256i part[16];
  for (int k = 0; k < 16; ++k)
    part[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * k)));
  // Flipping the top bit of a signed byte adds 128 modulo 256: -128 (0x80) becomes index 0, and 5
  // becomes 0x85 = 133.
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80)), low = _mm256_set1_epi8(0x0f);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i idx = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)), bias);
    const __m256i lo = _mm256_and_si256(idx, low);
    // The shift works on 16-bit units and brings in bits of the neighbouring byte; the mask
    // removes them.
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(idx, 4), low);
    __m256i r = _mm256_setzero_si256();
    for (int k = 0; k < 16; ++k) {
      // Exactly one `k` equals a byte's high four bits, so the OR gathers one surviving entry per
      // byte. Index 133 (0x85) keeps entry 5 of part 8, which is table[8 * 16 + 5].
      const __m256i pick = _mm256_cmpeq_epi8(hi, _mm256_set1_epi8(static_cast<char>(k)));
      r = _mm256_or_si256(r, _mm256_and_si256(pick, _mm256_shuffle_epi8(part[k], lo)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r);
  }
  // The last 0 to 31 values go one at a time, so nothing past `n` is read or written.
  lookup_portable(in + i, out + i, n - i, table);
}

__attribute__((target("avx2"))) void row_sums_avx2(const int8_t* in, size_t n, int64_t* sum, int64_t* squares) {
  int64_t s = 0, q = 0;
  const __m256i ones = _mm256_set1_epi16(1);
  size_t i = 0;
  // 16 values a step into 8 lanes of int32: at most 2 * 128^2 a lane a step, so 4096 steps
  // stay far inside int32 before they are added up in int64.
  while (i + 16 <= n) {
    // The 32-bit lanes start again from zero for each run of steps. A full run of squares reaches
    // at most 4096 * 32768 = 134217728 in a lane.
    __m256i vs = _mm256_setzero_si256(), vq = _mm256_setzero_si256();
    for (size_t steps = 0; steps < 4096 && i + 16 <= n; ++steps, i += 16) {
      const __m256i v = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
      // Multiplying by ones makes madd add neighbouring 16-bit values into 32-bit lanes; with `v`
      // itself as the factor, the next line adds their squares the same way.
      vs = _mm256_add_epi32(vs, _mm256_madd_epi16(v, ones));
      vq = _mm256_add_epi32(vq, _mm256_madd_epi16(v, v));
    }
    alignas(32) int32_t ls[8], lq[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(ls), vs);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lq), vq);
    for (int k = 0; k < 8; ++k) s += ls[k], q += lq[k];
  }
  int64_t ts, tq;
  // The tail of up to 15 values needs its own outputs, since the portable loop overwrites what it
  // is given.
  row_sums_portable(in + i, n - i, &ts, &tq);
  *sum = s + ts, *squares = q + tq;
}

__attribute__((target("avx2,fma"))) void affine_avx2(const int8_t* in, int8_t* out, size_t n, float mean, float a,
                                                     const float* g, const float* b, float lo, float hi) {
  const __m256 vm = _mm256_set1_ps(mean), va = _mm256_set1_ps(a), vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Loads just the 8 bytes of this step, so the read stays inside the row.
    const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
    const __m256 x = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q));
    __m256 y = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_sub_ps(x, vm), va), _mm256_loadu_ps(g + i), _mm256_loadu_ps(b + i));
    // The operand order matters: max and min return their second operand when one is a NaN, so a
    // NaN becomes `lo`, as in `clamped`.
    y = _mm256_min_ps(_mm256_max_ps(y, vlo), vhi);
    const __m256i r = _mm256_cvtps_epi32(y);
    // The two halves are split before packing because a 256-bit pack works within each half and
    // would leave the values out of order. The packs saturate, but the clamp has already put the
    // values in int8 range.
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi16(w, w));
  }
  affine_portable(in + i, out + i, n - i, mean, a, g + i, b + i, lo, hi);
}

// ----- AVX-512 (with VBMI's byte permutes for the table)

#define GAZERD_AVX512_TABLE __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))

// 64 lookups: the index's low seven bits pick one of 128 entries in each half of the table, its
// high bit the half.
GAZERD_AVX512_TABLE inline __m512i lookup64(__m512i v, __m512i t0, __m512i t1, __m512i t2, __m512i t3) {
  const __m512i idx = _mm512_xor_si512(v, _mm512_set1_epi8(static_cast<char>(0x80)));  // in + 128
  // The permute ignores the index's top bit, so both halves of the table are looked up for every
  // byte. Index 133 finds entry 5 in each, and its set top bit then selects the upper one,
  // table[128 + 5].
  const __m512i lo = _mm512_permutex2var_epi8(t0, idx, t1), hi = _mm512_permutex2var_epi8(t2, idx, t3);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), lo, hi);
}

GAZERD_AVX512_TABLE void lookup_avx512(const int8_t* in, int8_t* out, size_t n, const int8_t* table) {
  const __m512i t0 = _mm512_loadu_si512(table), t1 = _mm512_loadu_si512(table + 64),
                t2 = _mm512_loadu_si512(table + 128), t3 = _mm512_loadu_si512(table + 192);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) _mm512_storeu_si512(out + i, lookup64(_mm512_loadu_si512(in + i), t0, t1, t2, t3));
  if (i < n) {
    // With 1 to 63 values left the shift is 63 down to 1; the test above keeps out a shift by 64,
    // which is undefined. Three values left give a shift of 61 and a mask of 0b111.
    const __mmask64 m = ~0ULL >> (64 - (n - i));
    // Masked-off bytes are neither read from `in` nor written to `out`, so the row may end at the
    // edge of its memory.
    _mm512_mask_storeu_epi8(out + i, m, lookup64(_mm512_maskz_loadu_epi8(m, in + i), t0, t1, t2, t3));
  }
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void row_sums_avx512(const int8_t* in, size_t n, int64_t* sum,
                                                                          int64_t* squares) {
  int64_t s = 0, q = 0;
  const __m512i ones = _mm512_set1_epi16(1);
  size_t i = 0;
  while (i < n) {
    __m512i vs = _mm512_setzero_si512(), vq = _mm512_setzero_si512();
    for (size_t steps = 0; steps < 4096 && i < n; ++steps, i += 32) {
      // The last step takes fewer than 32 values: the mask loads zeros in place of the others, and
      // these add nothing to either sum. `i` may then pass `n`, which ends both loops before `n -
      // i` is formed again.
      const __mmask32 m = n - i >= 32 ? ~0u : (~0u >> (32 - (n - i)));
      const __m512i v = _mm512_cvtepi8_epi16(_mm256_maskz_loadu_epi8(m, in + i));
      vs = _mm512_add_epi32(vs, _mm512_madd_epi16(v, ones));
      vq = _mm512_add_epi32(vq, _mm512_madd_epi16(v, v));
    }
    s += _mm512_reduce_add_epi32(vs), q += _mm512_reduce_add_epi32(vq);
  }
  *sum = s, *squares = q;
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void affine_avx512(const int8_t* in, int8_t* out, size_t n,
                                                                        float mean, float a, const float* g,
                                                                        const float* b, float lo, float hi) {
  const __m512 vm = _mm512_set1_ps(mean), va = _mm512_set1_ps(a), vlo = _mm512_set1_ps(lo), vhi = _mm512_set1_ps(hi);
  for (size_t i = 0; i < n; i += 16) {
    // The last step keeps the low `n - i` lanes: 5 values left give (1 << 5) - 1 = 0b11111. The
    // same mask guards the reads of `in`, `g` and `b` and the write to `out`.
    const __mmask16 m = n - i >= 16 ? 0xffff : static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512 x = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(m, in + i)));
    __m512 y = _mm512_fmadd_ps(_mm512_mul_ps(_mm512_sub_ps(x, vm), va), _mm512_maskz_loadu_ps(m, g + i),
                               _mm512_maskz_loadu_ps(m, b + i));
    y = _mm512_min_ps(_mm512_max_ps(y, vlo), vhi);
    _mm_mask_storeu_epi8(out + i, m, _mm512_cvtsepi32_epi8(_mm512_cvtps_epi32(y)));
  }
}

#endif

}  // namespace

bool available(Isa isa) {
#if defined(__x86_64__)
  // FMA is a separate CPU feature from AVX2, and affine_avx2 uses both.
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // One answer covers all the kernels, so a CPU with AVX-512 but without VBMI, which only the
  // table lookup needs, takes the AVX2 path for the others too.
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
  return isa == Isa::PORTABLE || (isa == Isa::AVX2 && avx2) || (isa == Isa::AVX512 && avx512);
#else
  return isa == Isa::PORTABLE;
#endif
}

// The choice is made at the first call and kept; it is the default `isa` of the kernels.
Isa best() {
  static const Isa isa = available(Isa::AVX512) ? Isa::AVX512 : available(Isa::AVX2) ? Isa::AVX2 : Isa::PORTABLE;
  return isa;
}

// `isa` is not checked against the CPU here: a caller that passes one must have had
// `available(isa)` return true, or the instructions may fault. Off x86-64 the argument has no
// effect.
void lookup(const int8_t* in, int8_t* out, size_t n, const int8_t* table, Isa isa) {
#if defined(__x86_64__)
  if (isa == Isa::AVX512) return lookup_avx512(in, out, n, table);
  if (isa == Isa::AVX2) return lookup_avx2(in, out, n, table);
#endif
  lookup_portable(in, out, n, table);
}

void row_sums(const int8_t* in, size_t n, int64_t* sum, int64_t* squares, Isa isa) {
#if defined(__x86_64__)
  if (isa == Isa::AVX512) return row_sums_avx512(in, n, sum, squares);
  if (isa == Isa::AVX2) return row_sums_avx2(in, n, sum, squares);
#endif
  row_sums_portable(in, n, sum, squares);
}

void affine(const int8_t* in, int8_t* out, size_t n, float mean, float a, const float* g, const float* b, float lo,
            float hi, Isa isa) {
#if defined(__x86_64__)
  if (isa == Isa::AVX512) return affine_avx512(in, out, n, mean, a, g, b, lo, hi);
  if (isa == Isa::AVX2) return affine_avx2(in, out, n, mean, a, g, b, lo, hi);
#endif
  affine_portable(in, out, n, mean, a, g, b, lo, hi);
}

}  // namespace s8k
}  // namespace internal
}  // namespace zdl
