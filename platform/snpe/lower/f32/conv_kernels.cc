#include "lower/f32/conv_kernels.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define GAZERD_CONV_AVX2 1
#endif

namespace zdl {
namespace internal {

namespace {

constexpr size_t kPixels = 6;     // pixels of one micro-tile
constexpr size_t kChannels = 16;  // output channels of one block
// Weights of the blocks one tile works on should stay in the core's second-level cache while
// the tile's pixels pass over them.
constexpr size_t kBlockBudgetBytes = 192 << 10;
// Enough tiles that a few threads share the work evenly; pixel chunks of up to kMaxGroups
// micro-tiles, not cut below kMinGroups before the channels are split.
constexpr size_t kWantedTiles = 24;
constexpr size_t kMaxGroups = 8, kMinGroups = 4;

size_t ceil_div(size_t a, size_t b) {
  return (a + b - 1) / b;
}

#if GAZERD_CONV_AVX2
// Lanes of the last, partial block: -1 for a channel that exists, 0 past the end.
alignas(32) const int32_t kMaskTable[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};

// `rows` micro-tile pixels of one block: tap t of pixel r reads from a[r] + off[t], `a` stepping
// on by `a_step` for each tap (kPixels: pointers of their own per tap; 0: the same bases); `w` the block's biases and
// weights; `out` the first pixel's first channel of the block, pixels `ldo` floats apart; `add` null or laid out as
// `out`; `nc` channels of the block exist.
template <int R>
__attribute__((target("avx2,fma"))) void micro_tile(size_t taps, size_t c, const float* const* a, size_t a_step,
                                                    const size_t* off, const float* w, float* out, const float* add,
                                                    size_t ldo, size_t nc, float lo, float hi) {
  __m256 acc0[R], acc1[R];
  const __m256 b0 = _mm256_loadu_ps(w), b1 = _mm256_loadu_ps(w + 8);
  w += kChannels;
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) acc0[r] = b0, acc1[r] = b1;
  for (size_t t = 0; t < taps; ++t, a += a_step) {
    const float* p[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) p[r] = a[r] + off[t];
    for (size_t k = 0; k < c; ++k, w += kChannels) {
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
  const __m256i m0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskTable + kChannels - nc));
  const __m256i m1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskTable + kChannels + 8 - nc));
  const bool full = nc == kChannels;
  if (add) {
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const float* s = add + r * ldo;
      acc0[r] = _mm256_add_ps(acc0[r], full ? _mm256_loadu_ps(s) : _mm256_maskload_ps(s, m0));
      acc1[r] = _mm256_add_ps(acc1[r], full ? _mm256_loadu_ps(s + 8) : _mm256_maskload_ps(s + 8, m1));
    }
  }
  // max/min return their second operand when either is NaN: a NaN sum stays NaN.
  const __m256 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    acc0[r] = _mm256_min_ps(vhi, _mm256_max_ps(vlo, acc0[r]));
    acc1[r] = _mm256_min_ps(vhi, _mm256_max_ps(vlo, acc1[r]));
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

#else
// Elsewhere the engine never chooses the kernel; this plain form only keeps it whole.
template <int R>
void micro_tile(size_t taps, size_t c, const float* const* a, size_t a_step, const size_t* off, const float* w,
                float* out, const float* add, size_t ldo, size_t nc, float lo, float hi) {
  float acc[R][kChannels];
  for (int r = 0; r < R; ++r)
    for (size_t j = 0; j < kChannels; ++j) acc[r][j] = w[j];
  w += kChannels;
  for (size_t t = 0; t < taps; ++t, a += a_step)
    for (size_t k = 0; k < c; ++k, w += kChannels)
      for (int r = 0; r < R; ++r)
        for (size_t j = 0; j < kChannels; ++j) acc[r][j] += a[r][off[t] + k] * w[j];
  for (int r = 0; r < R; ++r)
    for (size_t j = 0; j < nc; ++j) {
      const float v = acc[r][j] + (add ? add[r * ldo + j] : 0.0f);
      out[r * ldo + j] = std::min(hi, std::max(lo, v));
    }
}
#endif

using MicroTile = void (*)(size_t, size_t, const float* const*, size_t, const size_t*, const float*, float*,
                           const float*, size_t, size_t, float, float);
constexpr MicroTile kMicroTiles[kPixels + 1] = {nullptr,       micro_tile<1>, micro_tile<2>, micro_tile<3>,
                                                micro_tile<4>, micro_tile<5>, micro_tile<6>};

}  // namespace

bool F32ConvKernel::available() {
#if GAZERD_CONV_AVX2
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
#else
  return false;
#endif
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
  block_chunk_ = std::clamp<size_t>(kBlockBudgetBytes / (block_floats_ * sizeof(float)), 1, blocks_);
  block_chunks_ = ceil_div(blocks_, block_chunk_);
  group_chunk_ = std::min(kMaxGroups, groups_);
  pixel_chunks_ = ceil_div(groups_, group_chunk_);
  auto enough = [&] { return pixel_chunks_ * block_chunks_ >= kWantedTiles; };
  while (!enough() && group_chunk_ > kMinGroups) {
    group_chunk_ = std::max(kMinGroups, group_chunk_ / 2);
    pixel_chunks_ = ceil_div(groups_, group_chunk_);
  }
  while (!enough() && block_chunk_ > 1) {
    block_chunk_ = ceil_div(block_chunk_, 2);
    block_chunks_ = ceil_div(blocks_, block_chunk_);
  }
  while (!enough() && group_chunk_ > 1) {
    group_chunk_ = ceil_div(group_chunk_, 2);
    pixel_chunks_ = ceil_div(groups_, group_chunk_);
  }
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
  // every tap has a pointer of its own, to a row of zeros in the padding.
  enum Form : uint8_t { kInner, kRows, kTaps };
  thread_local std::vector<const float*> ptrs;
  thread_local std::vector<uint8_t> forms;
  const size_t group_ptrs = taps_ * kPixels;
  ptrs.resize(groups * group_ptrs);
  forms.resize(groups);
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
  }

  const size_t b_begin = bc * block_chunk_, b_end = std::min(blocks_, b_begin + block_chunk_);
  const size_t row_floats = static_cast<size_t>(s_.kw) * c;
  for (size_t blk = b_begin; blk < b_end; ++blk) {
    const float* w = packed_.data() + blk * block_floats_;
    const size_t nc = std::min(kChannels, m - blk * kChannels);
    for (size_t g = 0; g < groups; ++g) {
      const size_t p = p_begin + g * kPixels, rows = std::min(kPixels, p_end - p);
      const Form f = static_cast<Form>(forms[g]);
      const size_t taps = f == kInner ? inner_taps_ : f == kRows ? static_cast<size_t>(s_.kh) : taps_;
      const size_t run = f == kInner ? inner_run_ : f == kRows ? row_floats : run_;
      const size_t at = p * m + blk * kChannels;
      kMicroTiles[rows](taps, run, ptrs.data() + g * group_ptrs, f == kInner ? 0 : kPixels,
                        f == kInner ? inner_offsets_.data() : zero_offsets_.data(), w, out + at,
                        add ? add + at : nullptr, m, nc, s_.min, s_.max);
    }
  }
}

}  // namespace internal
}  // namespace zdl
