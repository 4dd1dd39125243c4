#include "lower/f32/conv_kernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GAZERD_CONV_AVX2 1
#endif

namespace zdl {
namespace internal {

namespace {

constexpr size_t kPixels = 6;     // pixels of one micro-tile
constexpr size_t kChannels = 16;  // output channels of one block
constexpr size_t kMaxWide = 4;    // blocks of one 512-bit micro-tile
// Weights of the blocks one tile works on should stay in the core's second-level cache while
// the tile's pixels pass over them.
constexpr size_t kBlockBudgetBytes = 192 << 10;
// Weights of the taps one micro-tile sums before the next micro-tile's turn: within the
// second-level cache.
constexpr size_t kTapChunkBytes = 256 << 10;
// Enough tiles that a few threads share the work evenly; pixel chunks of up to kMaxGroups
// micro-tiles, not cut below kMinGroups before the channels are split.
constexpr size_t kWantedTiles = 24, kFewestTiles = 12;
constexpr size_t kMaxGroups = 8, kMinGroups = 4;

size_t ceil_div(size_t a, size_t b) {
  return (a + b - 1) / b;
}

// How a run is cut: chunks of `group_chunk` micro-tiles of pixels by chunks of `block_chunk`
// blocks of output channels.
struct WorkSplit {
  size_t group_chunk = 1, pixel_chunks = 1, block_chunk = 1, block_chunks = 1;
};

// The split of `groups` micro-tiles and `blocks` blocks, with chunks of at most the caps: pixel
// chunks are cut down to `min_groups` first, then the blocks down to `wide` (the blocks one
// micro-tile takes at once), then the pixels down to one micro-tile, until there are
// kWantedTiles tiles. Narrower chunks of blocks feed each input to fewer products (a single
// block, half as many per instruction), so the blocks are cut further only to kFewestTiles.
WorkSplit split_work(size_t groups, size_t blocks, size_t group_chunk_cap, size_t block_chunk_cap,
                     size_t min_groups = kMinGroups, size_t wide = kMaxWide) {
  WorkSplit w;
  w.block_chunk = std::clamp<size_t>(block_chunk_cap, 1, blocks);
  // Whole micro-tiles of blocks where a chunk has more than one.
  if (w.block_chunk > wide && w.block_chunk < blocks) w.block_chunk -= w.block_chunk % wide;
  w.block_chunks = ceil_div(blocks, w.block_chunk);
  w.group_chunk = std::clamp<size_t>(group_chunk_cap, 1, groups);
  w.pixel_chunks = ceil_div(groups, w.group_chunk);
  size_t wanted = kWantedTiles;
  auto enough = [&] { return w.pixel_chunks * w.block_chunks >= wanted; };
  while (!enough() && w.group_chunk > min_groups) {
    w.group_chunk = std::max(min_groups, w.group_chunk / 2);
    w.pixel_chunks = ceil_div(groups, w.group_chunk);
  }
  auto cut_blocks = [&](size_t floor) {
    while (!enough() && w.block_chunk > floor) {
      w.block_chunk = std::max(floor, ceil_div(w.block_chunk, 2));
      w.block_chunks = ceil_div(blocks, w.block_chunk);
    }
  };
  cut_blocks(wide);
  while (!enough() && w.group_chunk > 1) {
    w.group_chunk = ceil_div(w.group_chunk, 2);
    w.pixel_chunks = ceil_div(groups, w.group_chunk);
  }
  wanted = kFewestTiles;
  cut_blocks(1);
  return w;
}

// What the last stage does to each sum (the shape's activation).
struct ConvEpilogue {
  float min = -INFINITY, max = INFINITY;
  bool hard_swish = false;
  float hs_alpha = 0.0f, hs_beta = 0.0f, hs_min = -INFINITY, hs_max = INFINITY;
};

ConvEpilogue epilogue_of(const ConvKernelShape& s) {
  return ConvEpilogue{s.min, s.max, s.hard_swish, s.hs_alpha, s.hs_beta, s.hs_min, s.hs_max};
}

// One call of a micro-kernel: `rows` pixels of up to kMaxWide neighbouring blocks of output
// channels. Tap t of pixel r reads `run` floats from a[r] + off[t], `a` stepping on by `a_step`
// for each tap (kPixels: pointers of their own per tap; 0: the same bases); its weights are the
// block's tap ids[t] (ids null: tap tap0 + t). `w`: the first block's biases and weights, the
// next blocks' `w_next` floats apart. `out`: the first pixel's first channel, pixels `ldo` floats
// apart, blocks kChannels floats apart; `add` null or laid out as `out`; `nc` channels from the
// first block on exist. A window's taps may be summed in several calls, in order: all but the
// first `resume` from the sums stored at `out`, all but the last store them without `finish`ing
// (the tensor summed in and the epilogue), so the sums are the same bits as in one call.
struct TileArgs {
  size_t taps = 0, run = 0, tap0 = 0;
  bool resume = false, finish = true;
  const float* const* a = nullptr;
  size_t a_step = 0;
  const size_t* off = nullptr;
  const uint32_t* ids = nullptr;
  const float* w = nullptr;
  size_t w_next = 0;
  float* out = nullptr;
  const float* add = nullptr;
  size_t ldo = 0, nc = 0;
  const ConvEpilogue* ep = nullptr;
};

// The first weight of tap t (after the biases).
inline const float* tap_weights(const TileArgs& t, const float* w, size_t tap) {
  return w + kChannels * (1 + (t.ids ? t.ids[tap] : t.tap0 + tap) * t.run);
}

#if GAZERD_CONV_AVX2
// Lanes of the last, partial block: -1 for a channel that exists, 0 past the end.
alignas(32) const int32_t kMaskTable[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};

// The epilogue on 8 sums. max/min return their second operand when either is NaN: a NaN sum
// stays NaN. The HardSwish takes the same operations in the same order as the engine's own
// HardSigmoid and product step, so the same bits.
__attribute__((target("avx2,fma"))) inline __m256 finish8(__m256 v, const ConvEpilogue& e) {
  v = _mm256_min_ps(_mm256_set1_ps(e.max), _mm256_max_ps(_mm256_set1_ps(e.min), v));
  if (!e.hard_swish) return v;
  __m256 p = _mm256_mul_ps(v, _mm256_set1_ps(e.hs_alpha));
  GAZERD_KEEP_ROUNDED(p);
  const __m256 h = _mm256_min_ps(_mm256_set1_ps(1.0f),
                                 _mm256_max_ps(_mm256_setzero_ps(), _mm256_add_ps(p, _mm256_set1_ps(e.hs_beta))));
  return _mm256_min_ps(_mm256_set1_ps(e.hs_max), _mm256_max_ps(_mm256_set1_ps(e.hs_min), _mm256_mul_ps(v, h)));
}

// One block (`nc` of its channels exist) in 256-bit registers.
template <int R>
__attribute__((target("avx2,fma"))) void micro_tile(const TileArgs& args) {
  const float* const* a = args.a;
  const size_t nc = std::min(args.nc, kChannels), ldo = args.ldo;
  const __m256i m0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskTable + kChannels - nc));
  const __m256i m1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskTable + kChannels + 8 - nc));
  float* out = args.out;
  __m256 acc0[R], acc1[R];
  const __m256 b0 = _mm256_loadu_ps(args.w), b1 = _mm256_loadu_ps(args.w + 8);
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    acc0[r] = args.resume ? _mm256_maskload_ps(out + r * ldo, m0) : b0;
    acc1[r] = args.resume ? _mm256_maskload_ps(out + r * ldo + 8, m1) : b1;
  }
  for (size_t t = 0; t < args.taps; ++t, a += args.a_step) {
    const float* p[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) p[r] = a[r] + args.off[t];
    const float* w = tap_weights(args, args.w, t);
    for (size_t k = 0; k < args.run; ++k, w += kChannels) {
      // The weights stream through once per pixel tile; a few lines ahead of their use the
      // deep layers (weights far beyond the caches) run about a fifth faster.
      _mm_prefetch(reinterpret_cast<const char*>(w + 384), _MM_HINT_T0);
      const __m256 w0 = _mm256_loadu_ps(w), w1 = _mm256_loadu_ps(w + 8);
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        const __m256 x = _mm256_broadcast_ss(p[r] + k);
        acc0[r] = _mm256_fmadd_ps(x, w0, acc0[r]);
        acc1[r] = _mm256_fmadd_ps(x, w1, acc1[r]);
      }
    }
  }
  const bool full = nc == kChannels;
  if (args.finish && args.add) {
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const float* s = args.add + r * ldo;
      acc0[r] = _mm256_add_ps(acc0[r], full ? _mm256_loadu_ps(s) : _mm256_maskload_ps(s, m0));
      acc1[r] = _mm256_add_ps(acc1[r], full ? _mm256_loadu_ps(s + 8) : _mm256_maskload_ps(s + 8, m1));
    }
  }
  if (args.finish) {
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) acc0[r] = finish8(acc0[r], *args.ep), acc1[r] = finish8(acc1[r], *args.ep);
  }
  if (full) {
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      _mm256_storeu_ps(out + r * ldo, acc0[r]);
      _mm256_storeu_ps(out + r * ldo + 8, acc1[r]);
    }
  } else {
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      _mm256_maskstore_ps(out + r * ldo, m0, acc0[r]);
      _mm256_maskstore_ps(out + r * ldo + 8, m1, acc1[r]);
    }
  }
}

// The epilogue on 16 sums, as finish8 (the zero-masked forms, with every lane kept, are min and
// max themselves; the plain ones trip the compiler's uninitialised-value warning).
__attribute__((target("avx512f"))) inline __m512 clamp16(__m512 x, float lo, float hi) {
  const __mmask16 all = 0xffff;
  return _mm512_maskz_min_ps(all, _mm512_set1_ps(hi), _mm512_maskz_max_ps(all, _mm512_set1_ps(lo), x));
}

__attribute__((target("avx512f"))) inline __m512 finish16(__m512 v, const ConvEpilogue& e) {
  const auto clamp = clamp16;
  v = clamp(v, e.min, e.max);
  if (!e.hard_swish) return v;
  __m512 p = _mm512_mul_ps(v, _mm512_set1_ps(e.hs_alpha));
  GAZERD_KEEP_ROUNDED(p);
  const __m512 h = clamp(_mm512_add_ps(p, _mm512_set1_ps(e.hs_beta)), 0.0f, 1.0f);
  return clamp(_mm512_mul_ps(v, h), e.hs_min, e.hs_max);
}

// NB neighbouring blocks at once (more than (NB - 1) x kChannels channels exist), on CPUs with
// 512-bit vectors: a register per pixel and block, so R x NB sums stay in registers and each
// broadcast input feeds NB products. Every sum is formed in the same order as above, so the
// results are the same bits.
template <int R, int NB>
__attribute__((target("avx512f"))) void micro_tile_wide(const TileArgs& args) {
  const float* const* a = args.a;
  const size_t nc = args.nc, ldo = args.ldo;
  const size_t last = nc >= NB * kChannels ? kChannels : nc - (NB - 1) * kChannels;
  const __mmask16 full = 0xffff, ml = static_cast<__mmask16>(last == kChannels ? 0xffffu : (1u << last) - 1);
  const float* blk[NB];
  __m512 acc[NB][R];
#pragma GCC unroll 4
  for (int j = 0; j < NB; ++j) {
    blk[j] = args.w + j * args.w_next;
    const __m512 b = _mm512_loadu_ps(blk[j]);
    const __mmask16 m = j == NB - 1 ? ml : full;
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r)
      acc[j][r] = args.resume ? _mm512_maskz_loadu_ps(m, args.out + r * ldo + j * kChannels) : b;
  }
  for (size_t t = 0; t < args.taps; ++t, a += args.a_step) {
    const float* p[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) p[r] = a[r] + args.off[t];
    const float* v[NB];
#pragma GCC unroll 4
    for (int j = 0; j < NB; ++j) v[j] = tap_weights(args, blk[j], t);
    for (size_t k = 0; k < args.run; ++k) {
      __m512 wk[NB];
#pragma GCC unroll 4
      for (int j = 0; j < NB; ++j) {
        _mm_prefetch(reinterpret_cast<const char*>(v[j] + 384), _MM_HINT_T0);
        wk[j] = _mm512_loadu_ps(v[j]);
        v[j] += kChannels;
      }
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        const __m512 x = _mm512_set1_ps(p[r][k]);
#pragma GCC unroll 4
        for (int j = 0; j < NB; ++j) acc[j][r] = _mm512_fmadd_ps(x, wk[j], acc[j][r]);
      }
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < NB; ++j) {
      const __mmask16 m = j == NB - 1 ? ml : full;
      __m512 y = acc[j][r];
      if (args.finish) {
        if (args.add) y = _mm512_add_ps(y, _mm512_maskz_loadu_ps(m, args.add + r * ldo + j * kChannels));
        y = finish16(y, *args.ep);
      }
      _mm512_mask_storeu_ps(args.out + r * ldo + j * kChannels, m, y);
    }
  }
}

bool wide_available() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}

#else
// Elsewhere the engine never chooses the kernel; this plain form only keeps it whole.
template <int R>
void micro_tile(const TileArgs& args) {
  float acc[R][kChannels];
  const size_t nc = std::min(args.nc, kChannels);
  for (int r = 0; r < R; ++r)
    for (size_t j = 0; j < kChannels; ++j) acc[r][j] = args.resume && j < nc ? args.out[r * args.ldo + j] : args.w[j];
  const float* const* a = args.a;
  for (size_t t = 0; t < args.taps; ++t, a += args.a_step) {
    const float* w = tap_weights(args, args.w, t);
    for (size_t k = 0; k < args.run; ++k, w += kChannels)
      for (int r = 0; r < R; ++r)
        for (size_t j = 0; j < kChannels; ++j) acc[r][j] += a[r][args.off[t] + k] * w[j];
  }
  const ConvEpilogue& e = *args.ep;
  auto clamp = [](float v, float lo, float hi) { return std::isnan(v) ? v : std::min(hi, std::max(lo, v)); };
  for (int r = 0; r < R; ++r)
    for (size_t j = 0; j < nc; ++j) {
      if (!args.finish) {
        args.out[r * args.ldo + j] = acc[r][j];
        continue;
      }
      float v = clamp(acc[r][j] + (args.add ? args.add[r * args.ldo + j] : 0.0f), e.min, e.max);
      if (e.hard_swish) {
        float p = v * e.hs_alpha;
        GAZERD_KEEP_ROUNDED(p);
        v = clamp(v * clamp(p + e.hs_beta, 0.0f, 1.0f), e.hs_min, e.hs_max);
      }
      args.out[r * args.ldo + j] = v;
    }
}
#endif

using MicroTile = void (*)(const TileArgs&);
constexpr MicroTile kMicroTiles[kPixels + 1] = {nullptr,       micro_tile<1>, micro_tile<2>, micro_tile<3>,
                                                micro_tile<4>, micro_tile<5>, micro_tile<6>};
#if GAZERD_CONV_AVX2
template <int NB>
constexpr std::array<MicroTile, kPixels + 1> wide_row() {
  return {nullptr,
          micro_tile_wide<1, NB>,
          micro_tile_wide<2, NB>,
          micro_tile_wide<3, NB>,
          micro_tile_wide<4, NB>,
          micro_tile_wide<5, NB>,
          micro_tile_wide<6, NB>};
}
// [blocks - 1][rows]
constexpr std::array<MicroTile, kPixels + 1> kMicroTilesWide[kMaxWide] = {wide_row<1>(), wide_row<2>(), wide_row<3>(),
                                                                          wide_row<4>()};
#endif

size_t wide_most = kMaxWide;

// The blocks from `blk` on that one micro-tile takes: up to kMaxWide of those before `last`
// (`nc` channels from `blk` on exist) where the CPU has the wide registers, else one.
size_t blocks_at(size_t blk, size_t last, size_t nc) {
#if GAZERD_CONV_AVX2
  if (wide_most > 0 && wide_available()) return std::min({wide_most, last - blk, ceil_div(nc, kChannels)});
#else
  (void)blk, (void)last, (void)nc;
#endif
  return 1;
}

// `rows` pixels of the blocks from `blk` on (blocks_at of them); returns the number of blocks taken.
size_t blocks_tile(size_t rows, size_t blk, size_t last, TileArgs& args) {
  const size_t nb = blocks_at(blk, last, args.nc);
#if GAZERD_CONV_AVX2
  if (wide_most > 0 && wide_available()) {
    args.nc = std::min(args.nc, nb * kChannels);
    kMicroTilesWide[nb - 1][rows](args);
    return nb;
  }
#endif
  kMicroTiles[rows](args);
  return 1;
}

// One lane, on every CPU; with round-to-nearest-even and fused multiply-adds as the vector forms.
namespace silu1 {
struct V {
  using T = float;
  static constexpr size_t N = 1;
  static T load(const float* p) { return *p; }
  static void store(float* p, T v) { *p = v; }
  static T set(float v) { return v; }
  static T add(T a, T b) { return a + b; }
  static T sub(T a, T b) { return a - b; }
  static T mul(T a, T b) { return a * b; }
  static T div(T a, T b) { return a / b; }
  static T fma(T a, T b, T c) { return std::fma(a, b, c); }
  // As the vector forms: the second operand where either is NaN (a NaN stays NaN).
  static T min(T a, T b) { return a < b ? a : b; }
  static T max(T a, T b) { return a > b ? a : b; }
  static T round(T v) { return std::nearbyint(v); }
  static T pow2(T k) {
    const int32_t bits = static_cast<int32_t>((static_cast<uint32_t>(static_cast<int32_t>(k)) + 127u) << 23);
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
  }
};
inline float silu_one(float x, float lo, float hi);
#include "lower/f32/silu_lanes.inc"
inline float silu_one(float x, float lo, float hi) {
  return silu(x, lo, hi);
}
}  // namespace silu1

#if GAZERD_CONV_AVX2
GAZERD_TARGET_AVX2
namespace silu8 {
struct V {
  using T = __m256;
  static constexpr size_t N = 8;
  static T load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
  static T set(float v) { return _mm256_set1_ps(v); }
  static T add(T a, T b) { return _mm256_add_ps(a, b); }
  static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  static T div(T a, T b) { return _mm256_div_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  static T min(T a, T b) { return _mm256_min_ps(a, b); }
  static T max(T a, T b) { return _mm256_max_ps(a, b); }
  static T round(T v) { return _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static T pow2(T k) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23));
  }
};
using silu1::silu_one;
#include "lower/f32/silu_lanes.inc"
}  // namespace silu8
GAZERD_TARGET_END

GAZERD_TARGET_AVX512
namespace silu16 {
// The zero-masked forms, with every lane kept, are the plain operations themselves; the plain
// ones trip the compiler's uninitialised-value warning.
struct V {
  using T = __m512;
  static constexpr size_t N = 16;
  static constexpr __mmask16 kAll = 0xffff;
  static T load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
  static T set(float v) { return _mm512_set1_ps(v); }
  static T add(T a, T b) { return _mm512_add_ps(a, b); }
  static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
  static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  static T div(T a, T b) { return _mm512_div_ps(a, b); }
  static T fma(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
  static T min(T a, T b) { return _mm512_maskz_min_ps(kAll, a, b); }
  static T max(T a, T b) { return _mm512_maskz_max_ps(kAll, a, b); }
  static T round(T v) { return _mm512_maskz_roundscale_ps(kAll, v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
  static T pow2(T k) {
    const __m512i e = _mm512_maskz_add_epi32(kAll, _mm512_maskz_cvtps_epi32(kAll, k), _mm512_set1_epi32(127));
    return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(kAll, e, 23));
  }
};
using silu1::silu_one;
#include "lower/f32/silu_lanes.inc"
}  // namespace silu16
GAZERD_TARGET_END
#endif

}  // namespace

void silu_in_place(float* p, size_t pixels, size_t stride, size_t n, float lo, float hi) {
  for (size_t q = 0; q < pixels; ++q, p += stride) {
#if GAZERD_CONV_AVX2
    if (wide_most > 0 && wide_available()) {
      silu16::silu_row(p, n, lo, hi);
      continue;
    }
    if (F32ConvKernel::available()) {
      silu8::silu_row(p, n, lo, hi);
      continue;
    }
#endif
    silu1::silu_row(p, n, lo, hi);
  }
}

bool F32ConvKernel::available() {
#if GAZERD_CONV_AVX2
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
#else
  return false;
#endif
}

void F32ConvKernel::wide_blocks(size_t most) {
  wide_most = std::min<size_t>(most, kMaxWide);
}

bool F32ConvKernel::suits_nchw(const ConvKernelShape& s) {
  return s.dh == 1 && s.dw == 1 && s.pt == 0 && s.pl == 0 && (s.oh - 1) * s.sh + s.kh <= s.ih &&
         (s.ow - 1) * s.sw + s.kw <= s.iw && s.c * s.kh <= kMaxTaps;
}

F32ConvKernel::F32ConvKernel(const ConvKernelShape& shape, const float* ohwi, const float* bias) : s_(shape) {
  const size_t c = s_.c, m = s_.m, kh = s_.kh, kw = s_.kw;
  taps_ = s_.nchw ? c * kh : kh * kw;
  run_ = s_.nchw ? kw : c;
  blocks_ = ceil_div(m, kChannels);
  block_floats_ = kChannels * (1 + taps_ * run_);
  packed_.assign(blocks_ * block_floats_, 0.0f);
  for (size_t b = 0; b < blocks_; ++b) {
    float* dst = packed_.data() + b * block_floats_;
    const size_t nc = std::min(kChannels, m - b * kChannels);
    for (size_t j = 0; j < nc; ++j) dst[j] = bias[b * kChannels + j];
    dst += kChannels;
    // The order the micro-kernel reads them: tap by tap, then along the tap's run.
    for (size_t tap = 0; tap < taps_; ++tap)
      for (size_t k = 0; k < run_; ++k, dst += kChannels) {
        // The weight's index in [kh][kw][c].
        const size_t at = s_.nchw ? (tap % kh * kw + k) * c + tap / kh : tap * c + k;
        for (size_t j = 0; j < nc; ++j) dst[j] = ohwi[(b * kChannels + j) * kh * kw * c + at];
      }
  }
  zeros_.assign(static_cast<size_t>(s_.kw) * c, 0.0f);
  // A pixel whose window lies wholly inside the input reads every tap at a fixed distance from
  // the window's first float: channel-first, (channel, row) runs of kw floats; channel-last,
  // whole window rows of kw x c floats (or, dilated across, single taps of c floats). The order
  // of the sums is the same as through pointers of their own.
  if (s_.nchw) {
    inner_taps_ = taps_, inner_run_ = run_;
    for (size_t tap = 0; tap < taps_; ++tap) inner_offsets_.push_back((tap / kh * s_.ih + tap % kh) * s_.iw);
  } else {
    const bool rows = s_.dw == 1;
    inner_taps_ = rows ? kh : taps_, inner_run_ = rows ? kw * c : c;
    for (size_t tap = 0; tap < inner_taps_; ++tap) {
      const size_t ky = rows ? tap : tap / kw, kx = rows ? 0 : tap % kw;
      inner_offsets_.push_back((ky * s_.dh * s_.iw + kx * s_.dw) * c);
    }
  }
  zero_offsets_.assign(taps_, 0);

  groups_ = ceil_div(static_cast<size_t>(s_.n * s_.oh * s_.ow), kPixels);
  // A chunk holds the blocks of one micro-tile at least, however deep the window: fewer blocks
  // per micro-tile read each input for fewer products, and the weights stream through once per
  // micro-tile either way.
  const WorkSplit w =
      split_work(groups_, blocks_, kMaxGroups, std::max(kMaxWide, kBlockBudgetBytes / (block_floats_ * sizeof(float))));
  group_chunk_ = w.group_chunk, pixel_chunks_ = w.pixel_chunks, block_chunk_ = w.block_chunk,
  block_chunks_ = w.block_chunks;
}

void F32ConvKernel::run_tile(size_t t, const float* in, float* out, const float* add) const {
  const size_t pc = t % pixel_chunks_, bc = t / pixel_chunks_;
  const size_t pixels = static_cast<size_t>(s_.n * s_.oh * s_.ow);
  const size_t p_begin = pc * group_chunk_ * kPixels, p_end = std::min(pixels, p_begin + group_chunk_ * kPixels);
  const size_t groups = ceil_div(p_end - p_begin, kPixels);
  const size_t c = s_.c, m = s_.m;

  // The input pointers of every micro-tile of the chunk: [group][tap][pixel]. A pixel past the
  // end repeats the last one (its sums are computed but not stored). A micro-tile whose windows
  // all lie inside the input needs only their first floats (inner_offsets_ lead to the taps).
  // Elsewhere, where its windows lie wholly inside the input across, each window row is one
  // run of kw x c floats (the taps of a row are neighbouring pixels), read as one tap; else
  // every tap has a pointer of its own, to a row of zeros in the padding. A tap (or row) in the
  // padding for every pixel of a micro-tile adds only zeros and is left out (`live`, `ids`): a
  // window dilated far beyond the input reads little more than its centre.
  enum Form : uint8_t { kInner, kRows, kTaps };
  thread_local std::vector<const float*> ptrs;
  thread_local std::vector<uint8_t> forms;
  thread_local std::vector<uint32_t> ids, live;
  const size_t group_ptrs = taps_ * kPixels;
  ptrs.resize(groups * group_ptrs);
  forms.resize(groups);
  ids.resize(groups * taps_);
  live.resize(groups);
  const size_t plane = static_cast<size_t>(s_.oh * s_.ow);
  // The output position of the next pixel, stepped along (no division per pixel).
  int64_t nb = static_cast<int64_t>(p_begin / plane), ny = static_cast<int64_t>(p_begin % plane) / s_.ow,
          nx = static_cast<int64_t>(p_begin % plane) % s_.ow;
  const int64_t span_y = (s_.kh - 1) * s_.dh + 1, span_x = (s_.kw - 1) * s_.dw + 1;
  for (size_t g = 0; g < groups; ++g) {
    int64_t b[kPixels], iy0[kPixels], ix0[kPixels];
    bool across = true, inside = true;
    for (size_t r = 0; r < kPixels; ++r) {
      if (p_begin + g * kPixels + r < p_end) {
        b[r] = nb, iy0[r] = ny * s_.sh - s_.pt, ix0[r] = nx * s_.sw - s_.pl;
        if (++nx == s_.ow) {
          nx = 0;
          if (++ny == s_.oh) ny = 0, ++nb;
        }
      } else {
        b[r] = b[r - 1], iy0[r] = iy0[r - 1], ix0[r] = ix0[r - 1];  // r > 0: a group has a first pixel
      }
      across = across && ix0[r] >= 0 && ix0[r] + span_x <= s_.iw;
      inside = inside && across && iy0[r] >= 0 && iy0[r] + span_y <= s_.ih;
    }
    const float** dst = ptrs.data() + g * group_ptrs;
    if (inside || s_.nchw) {  // channel-first windows always lie inside
      forms[g] = kInner;
      for (size_t r = 0; r < kPixels; ++r) {
        dst[r] = in + (s_.nchw ? static_cast<size_t>((b[r] * s_.c * s_.ih + iy0[r]) * s_.iw + ix0[r])
                               : static_cast<size_t>((b[r] * s_.ih + iy0[r]) * s_.iw + ix0[r]) * c);
      }
      continue;
    }
    const bool rows = across && s_.dw == 1 && s_.kw > 1;
    forms[g] = rows ? kRows : kTaps;
    for (size_t r = 0; r < kPixels; ++r) {
      const float* image = in + static_cast<size_t>(b[r] * s_.ih * s_.iw) * c;
      for (int64_t ky = 0; ky < s_.kh; ++ky) {
        const int64_t iy = iy0[r] + ky * s_.dh;
        const bool row = iy >= 0 && iy < s_.ih;
        if (rows) {
          dst[ky * kPixels + r] = row ? image + static_cast<size_t>(iy * s_.iw + ix0[r]) * c : zeros_.data();
          continue;
        }
        for (int64_t kx = 0; kx < s_.kw; ++kx) {
          const int64_t ix = ix0[r] + kx * s_.dw;
          const bool at = row && ix >= 0 && ix < s_.iw;
          dst[(ky * s_.kw + kx) * kPixels + r] = at ? image + static_cast<size_t>(iy * s_.iw + ix) * c : zeros_.data();
        }
      }
    }
    uint32_t* id = ids.data() + g * taps_;
    size_t n = 0;
    for (size_t tap = 0, taps = rows ? static_cast<size_t>(s_.kh) : taps_; tap < taps; ++tap) {
      const float** from = dst + tap * kPixels;
      if (std::all_of(from, from + kPixels, [&](const float* q) { return q == zeros_.data(); })) continue;
      std::copy(from, from + kPixels, dst + n * kPixels);
      id[n++] = static_cast<uint32_t>(tap);
    }
    live[g] = static_cast<uint32_t>(n);
  }

  const size_t b_begin = bc * block_chunk_, b_end = std::min(blocks_, b_begin + block_chunk_);
  const size_t row_floats = static_cast<size_t>(s_.kw) * c;
  const ConvEpilogue ep = epilogue_of(s_);
  for (size_t blk = b_begin, step = 1; blk < b_end; blk += step) {
    const float* w = packed_.data() + blk * block_floats_;
    const size_t nc = m - blk * kChannels;  // from this block on
    // Deep windows are summed a chunk of taps at a time over all the micro-tiles, so that the
    // chunk's weights stay in the second-level cache while the micro-tiles read them.
    const size_t tap_floats = kChannels * blocks_at(blk, b_end, nc) * std::max(inner_run_, run_);
    const size_t chunk = std::max<size_t>(1, kTapChunkBytes / (tap_floats * sizeof(float)));
    for (size_t t0 = 0, more = 1; more; t0 += chunk) {
      more = 0;
      for (size_t g = 0; g < groups; ++g) {
        const Form f = static_cast<Form>(forms[g]);
        const size_t taps = f == kInner ? inner_taps_ : live[g];
        if (t0 > 0 && t0 >= taps) continue;  // every tap summed (a window wholly in the padding has none)
        const size_t t1 = std::min(taps, t0 + chunk);
        more = more || t1 < taps;
        const size_t p = p_begin + g * kPixels, rows = std::min(kPixels, p_end - p);
        const size_t at = p * m + blk * kChannels;
        TileArgs args;
        args.taps = t1 - t0, args.tap0 = t0, args.resume = t0 > 0, args.finish = t1 == taps;
        args.run = f == kInner ? inner_run_ : f == kRows ? row_floats : run_;
        args.a_step = f == kInner ? 0 : kPixels;
        args.a = ptrs.data() + g * group_ptrs + t0 * args.a_step;
        args.off = (f == kInner ? inner_offsets_.data() : zero_offsets_.data()) + t0;
        args.ids = f == kInner ? nullptr : ids.data() + g * taps_ + t0;
        args.w = w, args.w_next = block_floats_;
        args.out = out + at, args.add = add ? add + at : nullptr;
        args.ldo = m, args.nc = nc, args.ep = &ep;
        step = blocks_tile(rows, blk, b_end, args);
      }
    }
  }
  if (s_.silu) {
    const size_t j0 = b_begin * kChannels;
    silu_in_place(out + p_begin * m + j0, p_end - p_begin, m, std::min(m, b_end * kChannels) - j0, s_.hs_min,
                  s_.hs_max);
  }
}

namespace {

// The transformed patches and the sums of one tile should stay in the core's second-level
// cache between their transforms and the products.
constexpr size_t kPatchBudgetBytes = 384 << 10;
// The one offset of the products' single tap.
constexpr size_t kNoOffset[1] = {0};
// The largest input patch (4x4 tiles) and its transformed values.
constexpr size_t kMaxAlpha = 6, kMaxPositions = kMaxAlpha * kMaxAlpha;

// The transforms eight channels at once (AVX registers where the CPU has them), or sixteen
// (AVX-512).
#if GAZERD_CONV_AVX2
GAZERD_TARGET_AVX2
#endif
namespace wino8 {
typedef float Lanes __attribute__((vector_size(32)));
constexpr size_t kLanes = 8;
#include "lower/f32/winograd_lanes.inc"
}  // namespace wino8
#if GAZERD_CONV_AVX2
GAZERD_TARGET_END

GAZERD_TARGET_AVX512
namespace wino16 {
typedef float Lanes __attribute__((vector_size(64)));
constexpr size_t kLanes = 16;
#include "lower/f32/winograd_lanes.inc"
}  // namespace wino16
GAZERD_TARGET_END
#endif

// The transforms of either width (see wino_wide).
template <size_t A>
void transform(bool wide, const float* const* src, size_t c, float* dst, size_t stride) {
#if GAZERD_CONV_AVX2
  if (wide) return wino16::transform_patch<A>(src, c, dst, stride);
#else
  (void)wide;
#endif
  wino8::transform_patch<A>(src, c, dst, stride);
}

template <size_t A>
void untransform(bool wide, const float* sums, size_t stride, size_t nc, const float* bias, float* const* dst,
                 const float* const* skip, const ConvEpilogue& ep) {
#if GAZERD_CONV_AVX2
  if (wide) return wino16::untransform<A>(sums, stride, nc, bias, dst, skip, ep);
#else
  (void)wide;
#endif
  wino8::untransform<A>(sums, stride, nc, bias, dst, skip, ep);
}

// Whether a run transforms sixteen channels at once: where the CPU has the registers (and the
// micro-kernels use them) and the patch rows are whole runs of sixteen.
bool wino_wide(size_t row) {
#if GAZERD_CONV_AVX2
  return wide_most > 0 && wide_available() && row % 16 == 0;
#else
  (void)row;
  return false;
#endif
}

int64_t tiles_of(const ConvKernelShape& s, int64_t tile) {
  return s.n * ((s.oh + tile - 1) / tile) * ((s.ow + tile - 1) / tile);
}

}  // namespace

bool F32WinogradKernel::suits(const ConvKernelShape& s) {
  // Each chunk of pixels reads all the transformed weights, 16/9 as many as the window's (or
  // 36/9 for the larger tiles): with only a few tiles the layer is bound by that reading, not
  // by the multiplications.
  return s.kh == 3 && s.kw == 3 && s.sh == 1 && s.sw == 1 && s.dh == 1 && s.dw == 1 && !s.nchw && s.c >= 8 &&
         s.m >= 8 && tiles_of(s, 2) >= kMinTiles;
}

int F32WinogradKernel::tile_for(const ConvKernelShape& s) {
  const int64_t large_weight_bytes = 36 * s.c * s.m * static_cast<int64_t>(sizeof(float));
  return tiles_of(s, 4) >= kMinTiles && large_weight_bytes <= kMaxLargeTileWeightBytes ? 4 : 2;
}

F32WinogradKernel::F32WinogradKernel(const ConvKernelShape& shape, const float* ohwi, const float* bias, int tile)
    : s_(shape) {
  const size_t c = s_.c, m = s_.m;
  tile_ = tile ? tile : tile_for(s_);
  alpha_ = tile_ + 2, positions_ = alpha_ * alpha_;
  th_ = ceil_div(static_cast<size_t>(s_.oh), tile_), tw_ = ceil_div(static_cast<size_t>(s_.ow), tile_);
  // Patch rows in whole runs of the transforms' widest vectors.
  const size_t lanes = wino_wide(16) ? 16 : 8;
  row_ = ceil_div(c, lanes) * lanes;
  zeros_.assign(row_, 0.0f);
  blocks_ = ceil_div(m, kChannels);
  block_floats_ = kChannels * (1 + c);
  bias_.assign(blocks_ * kChannels, 0.0f);
  std::copy(bias, bias + m, bias_.begin());
  // G g G^T of every filter, in double.
  static constexpr double G4[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  static constexpr double G6[6][3] = {{0.25, 0, 0},
                                      {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                                      {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                                      {1.0 / 24, 1.0 / 12, 1.0 / 6},
                                      {1.0 / 24, -1.0 / 12, 1.0 / 6},
                                      {0, 0, 1}};
  auto G = [&](size_t a, size_t y) { return tile_ == 4 ? G6[a][y] : G4[a][y]; };
  packed_.assign(positions_ * blocks_ * block_floats_, 0.0f);
  for (size_t o = 0; o < m; ++o)
    for (size_t k = 0; k < c; ++k) {
      double gg[kMaxAlpha][3];  // G g
      for (size_t a = 0; a < alpha_; ++a)
        for (size_t x = 0; x < 3; ++x) {
          gg[a][x] = 0;
          for (size_t y = 0; y < 3; ++y) gg[a][x] += G(a, y) * ohwi[((o * 3 + y) * 3 + x) * c + k];
        }
      for (size_t a = 0; a < alpha_; ++a)
        for (size_t b = 0; b < alpha_; ++b) {
          double u = 0;
          for (size_t x = 0; x < 3; ++x) u += gg[a][x] * G(b, x);
          const size_t block = o / kChannels;
          packed_[(((a * alpha_ + b) * blocks_ + block) * block_floats_) + kChannels * (1 + k) + o % kChannels] =
              static_cast<float>(u);
        }
    }

  groups_ = ceil_div(static_cast<size_t>(s_.n) * th_ * tw_, kPixels);
  // Every chunk of blocks transforms its patches again, so the pixels are cut down first.
  const size_t group_bytes = positions_ * kPixels * sizeof(float) * (row_ + blocks_ * kChannels);
  const WorkSplit w = split_work(groups_, blocks_, std::min(kMaxGroups, kPatchBudgetBytes / group_bytes), blocks_, 1);
  group_chunk_ = w.group_chunk, pixel_chunks_ = w.pixel_chunks, block_chunk_ = w.block_chunk,
  block_chunks_ = w.block_chunks;
}

void F32WinogradKernel::run_tile(size_t t, const float* in, float* out, const float* add) const {
  const size_t pc = t % pixel_chunks_, bc = t / pixel_chunks_;
  const size_t total = static_cast<size_t>(s_.n) * th_ * tw_;
  const size_t first = pc * group_chunk_ * kPixels, count = std::min(total, first + group_chunk_ * kPixels) - first;
  const size_t b_begin = bc * block_chunk_, b_end = std::min(blocks_, b_begin + block_chunk_);
  const size_t mc = (b_end - b_begin) * kChannels;  // sums per tile and position
  const size_t c = s_.c, m = s_.m, ih = s_.ih, iw = s_.iw, oh = s_.oh, ow = s_.ow;
  const bool wide = wino_wide(row_);
  thread_local std::vector<float> patches, sums;
  patches.resize(positions_ * count * row_);
  sums.resize(positions_ * count * mc);

  // The output tile `i` of the chunk: its image and its top left output pixel.
  auto place = [&](size_t i, size_t* b, size_t* oy, size_t* ox) {
    const size_t tile = first + i, plane = th_ * tw_;
    *b = tile / plane, *oy = tile % plane / tw_ * tile_, *ox = tile % plane % tw_ * tile_;
  };
  for (size_t i = 0; i < count; ++i) {
    size_t b, oy, ox;
    place(i, &b, &oy, &ox);
    const float* src[kMaxPositions];
    for (size_t dy = 0; dy < alpha_; ++dy)
      for (size_t dx = 0; dx < alpha_; ++dx) {
        // Unsigned: a row or column before the first wraps around and fails the test as well.
        const size_t iy = oy + dy - s_.pt, ix = ox + dx - s_.pl;
        src[dy * alpha_ + dx] = iy < ih && ix < iw ? in + ((b * ih + iy) * iw + ix) * c : zeros_.data();
      }
    float* dst = patches.data() + i * row_;
    if (tile_ == 4) {
      transform<6>(wide, src, c, dst, count * row_);
    } else {
      transform<4>(wide, src, c, dst, count * row_);
    }
  }

  const ConvEpilogue none;
  for (size_t pos = 0; pos < positions_; ++pos)
    for (size_t blk = b_begin, step = 1; blk < b_end; blk += step) {
      const float* w = packed_.data() + (pos * blocks_ + blk) * block_floats_;
      for (size_t g = 0; g * kPixels < count; ++g) {
        const size_t rows = std::min(kPixels, count - g * kPixels);
        const float* a[kPixels];
        for (size_t r = 0; r < rows; ++r) a[r] = patches.data() + (pos * count + g * kPixels + r) * row_;
        TileArgs args;
        args.taps = 1, args.run = c, args.a = a, args.off = kNoOffset;
        args.w = w, args.w_next = block_floats_;
        args.out = sums.data() + (pos * count + g * kPixels) * mc + (blk - b_begin) * kChannels;
        // Every block of the sums is whole (the weights past the channels are zero).
        args.ldo = mc, args.nc = (b_end - blk) * kChannels, args.ep = &none;
        step = blocks_tile(rows, blk, b_end, args);
      }
    }

  const size_t j0 = b_begin * kChannels, nc = std::min(m, b_end * kChannels) - j0;
  const ConvEpilogue ep = epilogue_of(s_);
  for (size_t i = 0; i < count; ++i) {
    size_t b, oy, ox;
    place(i, &b, &oy, &ox);
    float* dst[kMaxPositions];
    const float* skip[kMaxPositions];
    for (size_t q = 0; q < tile_ * tile_; ++q) {
      const size_t y = oy + q / tile_, x = ox + q % tile_;
      const size_t at = ((b * oh + y) * ow + x) * m + j0;
      const bool inside = y < oh && x < ow;
      dst[q] = inside ? out + at : nullptr;
      skip[q] = inside && add ? add + at : nullptr;
    }
    const float* const* skips = add ? skip : nullptr;
    if (tile_ == 4) {
      untransform<6>(wide, sums.data() + i * mc, count * mc, nc, bias_.data() + j0, dst, skips, ep);
    } else {
      untransform<4>(wide, sums.data() + i * mc, count * mc, nc, bias_.data() + j0, dst, skips, ep);
    }
    if (s_.silu) {
      for (size_t q = 0; q < tile_ * tile_; ++q)
        if (dst[q]) silu_in_place(dst[q], 1, 0, nc, s_.hs_min, s_.hs_max);
    }
  }
}

}  // namespace internal
}  // namespace zdl
