#include "lower/f32/gemm.h"

#include <algorithm>
#include <cstdint>

#include "lower/f32/row_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define GAZERD_GEMM_AVX512 1
#endif

namespace zdl {
namespace internal {

namespace {

size_t ceil_div(size_t a, size_t b) {
  return (a + b - 1) / b;
}

#if GAZERD_GEMM_AVX512
// R rows (R <= kRows) by one panel over `kc` of the depth: `a` the rows' first float of the block
// (rows `lda` apart), `b` the panel's block (kc x kPanel), `c` and `add` rows `ldc` apart. `first`:
// the sums start from `bias` (or zero), else from C; `last`: `add` is summed in and the result
// clamped. Columns past the end of C (masks m0, m1) are neither read nor written.
template <int R>
__attribute__((target("avx512f"))) void micro_kernel(const float* a, size_t lda, const float* b, size_t kc, float* c,
                                                     size_t ldc, bool first, const float* bias, bool last,
                                                     const float* add, __mmask16 m0, __mmask16 m1, float lo, float hi) {
  constexpr size_t P = F32Gemm::kPanel;
  __m512 acc0[R], acc1[R];
  if (first) {
    const __m512 b0 = bias ? _mm512_loadu_ps(bias) : _mm512_setzero_ps();
    const __m512 b1 = bias ? _mm512_loadu_ps(bias + 16) : _mm512_setzero_ps();
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) acc0[r] = b0, acc1[r] = b1;
  } else {
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
      acc0[r] = _mm512_maskz_loadu_ps(m0, c + r * ldc);
      acc1[r] = _mm512_maskz_loadu_ps(m1, c + r * ldc + 16);
    }
  }
  for (size_t k = 0; k < kc; ++k, b += P) {
    // The weights stream from memory on the first tile of a block; fetched eight steps ahead,
    // the layers whose weights are far beyond the caches run about a tenth faster.
    _mm_prefetch(reinterpret_cast<const char*>(b + 8 * P), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(b + 8 * P + 16), _MM_HINT_T0);
    const __m512 w0 = _mm512_loadu_ps(b), w1 = _mm512_loadu_ps(b + 16);
#pragma GCC unroll 12
    for (int r = 0; r < R; ++r) {
      const __m512 x = _mm512_set1_ps(a[r * lda + k]);
      acc0[r] = _mm512_fmadd_ps(x, w0, acc0[r]);
      acc1[r] = _mm512_fmadd_ps(x, w1, acc1[r]);
    }
  }
  if (last) {
    if (add) {
#pragma GCC unroll 12
      for (int r = 0; r < R; ++r) {
        acc0[r] = _mm512_add_ps(acc0[r], _mm512_maskz_loadu_ps(m0, add + r * ldc));
        acc1[r] = _mm512_add_ps(acc1[r], _mm512_maskz_loadu_ps(m1, add + r * ldc + 16));
      }
    }
    if (lo != -INFINITY || hi != INFINITY) {
      // max and min return their second operand when either is NaN: a NaN sum stays NaN.
      const __m512 vlo = _mm512_set1_ps(lo), vhi = _mm512_set1_ps(hi);
#pragma GCC unroll 12
      for (int r = 0; r < R; ++r) {
        acc0[r] = _mm512_maskz_min_ps(m0, vhi, _mm512_maskz_max_ps(m0, vlo, acc0[r]));
        acc1[r] = _mm512_maskz_min_ps(m1, vhi, _mm512_maskz_max_ps(m1, vlo, acc1[r]));
      }
    }
  }
#pragma GCC unroll 12
  for (int r = 0; r < R; ++r) {
    _mm512_mask_storeu_ps(c + r * ldc, m0, acc0[r]);
    _mm512_mask_storeu_ps(c + r * ldc + 16, m1, acc1[r]);
  }
}

using MicroKernel = void (*)(const float*, size_t, const float*, size_t, float*, size_t, bool, const float*, bool,
                             const float*, __mmask16, __mmask16, float, float);
constexpr MicroKernel kKernels[F32Gemm::kRows + 1] = {
    nullptr,          micro_kernel<1>,  micro_kernel<2>, micro_kernel<3>, micro_kernel<4>,
    micro_kernel<5>,  micro_kernel<6>,  micro_kernel<7>, micro_kernel<8>, micro_kernel<9>,
    micro_kernel<10>, micro_kernel<11>, micro_kernel<12>};
#endif

}  // namespace

bool F32Gemm::available() {
#if GAZERD_GEMM_AVX512
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
#else
  return false;
#endif
}

F32Gemm::F32Gemm(size_t k, size_t n) : k_(k), n_(n), panels_(ceil_div(n, kPanel)) {}

void F32Gemm::pack_nk(const float* w, float* packed) const {
  for (size_t p = 0; p < panels_; ++p)
    for (size_t k = 0; k < k_; ++k)
      for (size_t j = 0; j < kPanel; ++j) {
        const size_t col = p * kPanel + j;
        packed[(p * k_ + k) * kPanel + j] = col < n_ ? w[col * k_ + k] : 0.0f;
      }
}

void F32Gemm::pack_kn(const float* b, size_t ldb, float* packed) const {
  for (size_t p = 0; p < panels_; ++p) {
    const size_t col = p * kPanel, cols = std::min(kPanel, n_ - col);
    for (size_t k = 0; k < k_; ++k) {
      float* dst = packed + (p * k_ + k) * kPanel;
      const float* src = b + k * ldb + col;
      std::copy(src, src + cols, dst);
      std::fill(dst + cols, dst + kPanel, 0.0f);
    }
  }
}

void F32Gemm::run(const float* packed, const float* bias, const float* a, size_t lda, float* c, size_t ldc,
                  const float* add, size_t m0, size_t m1, size_t p0, size_t p1, float lo, float hi,
                  const GemmGelu* gelu) const {
#if GAZERD_GEMM_AVX512
  if (m1 <= m0) return;
  // Micro-tiles of `base` or `base` + 1 rows, the larger first.
  const size_t tiles = ceil_div(m1 - m0, kRows), base = (m1 - m0) / tiles, larger = (m1 - m0) % tiles;
  for (size_t k0 = 0; k0 < k_; k0 += kDepth) {
    const size_t kc = std::min(kDepth, k_ - k0);
    const bool first = k0 == 0, last = k0 + kc == k_;
    for (size_t p = p0; p < p1; ++p) {
      const size_t col = p * kPanel, cols = std::min(kPanel, n_ - col);
      const __mmask16 mk0 = static_cast<__mmask16>(cols >= 16 ? 0xffffu : (1u << cols) - 1);
      const __mmask16 mk1 = static_cast<__mmask16>(cols >= 32 ? 0xffffu : cols <= 16 ? 0u : (1u << (cols - 16)) - 1);
      const float* bp = packed + (p * k_ + k0) * kPanel;
      const float* pb = bias ? bias + col : nullptr;
      for (size_t t = 0, r = m0; t < tiles; ++t) {
        const size_t rows = base + (t < larger ? 1 : 0);
        kKernels[rows](a + r * lda + k0, lda, bp, kc, c + r * ldc + col, ldc, first, pb, last,
                       add ? add + r * ldc + col : nullptr, mk0, mk1, lo, hi);
        if (last && gelu)
          for (size_t i = r; i < r + rows; ++i) {
            float* row = c + i * ldc + col;
            rows::gelu(row, row, cols, gelu->div, gelu->add, gelu->mul);
          }
        r += rows;
      }
    }
  }
#else
  (void)packed, (void)bias, (void)a, (void)lda, (void)c, (void)ldc, (void)add;
  (void)m0, (void)m1, (void)p0, (void)p1, (void)lo, (void)hi, (void)gelu;
#endif
}

namespace {
// Enough tasks that up to 15 threads share the work evenly, also when one of them is held up
// (the others take over its tasks).
constexpr size_t kWantedTasks = 96;
constexpr double kMinTaskMacs = 1 << 18;
}  // namespace

F32FullyConnected::F32FullyConnected(size_t m, size_t k, size_t n, const float* w, const std::vector<float>& bias,
                                     float lo, float hi, const GemmGelu* gelu)
    : gemm_(k, n), lo_(lo), hi_(hi), gelu_on_(gelu != nullptr), gelu_(gelu ? *gelu : GemmGelu()) {
  packed_.resize(gemm_.packed_size());
  gemm_.pack_nk(w, packed_.data());
  if (!bias.empty()) {
    bias_.assign(gemm_.panels() * F32Gemm::kPanel, 0.0f);
    std::copy(bias.begin(), bias.end(), bias_.begin());
  }
  // Chunks of 4 micro-tiles of rows by 2 panels, cut down while there are too few tasks.
  const size_t tiles = std::max<size_t>(1, ceil_div(m, F32Gemm::kRows));
  // Two panels of a chunk while their weights fit the second-level cache with room for the rows.
  const size_t two_panels = 2 * k * F32Gemm::kPanel * sizeof(float);
  size_t tile_chunk = std::min<size_t>(4, tiles),
         panel_chunk = std::min<size_t>(two_panels <= (384u << 10) ? 2 : 1, gemm_.panels());
  const auto count = [&] { return ceil_div(tiles, tile_chunk) * ceil_div(gemm_.panels(), panel_chunk); };
  // A small product is not cut below kMinTaskMacs multiply-adds a task (waking the threads costs
  // more than it gains), and one of fewer than that runs as one task, on the calling thread.
  const auto task_macs = [&] {
    return static_cast<double>(tile_chunk * F32Gemm::kRows) * (panel_chunk * F32Gemm::kPanel) * k;
  };
  if (static_cast<double>(m) * n * k < kMinTaskMacs) tile_chunk = tiles, panel_chunk = gemm_.panels();
  while (count() < kWantedTasks && (tile_chunk > 1 || panel_chunk > 1) && task_macs() >= 2 * kMinTaskMacs) {
    if (panel_chunk > 1) {
      panel_chunk = 1;
    } else {
      tile_chunk = ceil_div(tile_chunk, 2);
    }
  }
  // Chunk boundaries on the micro-tiles of a near-equal split of all rows.
  const size_t base = m / tiles, larger = m % tiles;
  row_chunks_ = ceil_div(tiles, tile_chunk);
  for (size_t c = 0; c <= row_chunks_; ++c) {
    const size_t t = std::min(tiles, c * tile_chunk);
    row_starts_.push_back(t * base + std::min(t, larger));
  }
  panels_per_chunk_ = panel_chunk;
  panel_chunks_ = ceil_div(gemm_.panels(), panel_chunk);
}

void F32FullyConnected::run_task(size_t t, const float* a, float* c, const float* add) const {
  const size_t rc = t % row_chunks_, pc = t / row_chunks_;
  const size_t m0 = row_starts_[rc], m1 = row_starts_[rc + 1];
  const size_t p0 = pc * panels_per_chunk_, p1 = std::min(gemm_.panels(), p0 + panels_per_chunk_);
  gemm_.run(packed_.data(), bias_.empty() ? nullptr : bias_.data(), a, gemm_.k(), c, gemm_.n(), add, m0, m1, p0, p1,
            lo_, hi_, gelu_on_ ? &gelu_ : nullptr);
}

}  // namespace internal
}  // namespace zdl
