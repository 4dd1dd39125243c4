#pragma once

// The float engine's matrix product for CPUs with 512-bit vectors: C = clamp(bias + A B + add).
// B is packed once into panels of kPanel columns (k-major inside a panel, the last panel padded
// with zeros); A and C are read and written in place, row-major. A micro-kernel keeps kRows rows
// by kPanel columns of sums in registers, and the depth is walked in blocks of kDepth so that a
// panel's block stays in the first-level cache while the rows of a task pass over it. The work is
// cut into tasks that depend only on the shapes, and every output element is summed in the same
// order (bias, then k = 0, 1, ...) in any task, so results do not depend on the thread count.
// Elsewhere the engine uses XNNPACK's operators (available() is false).

#include <cmath>
#include <cstddef>
#include <vector>

namespace zdl {
namespace internal {

// The error-function GELU applied to each result: (v * (erf(v / div) + add)) * mul.
struct GemmGelu {
  float div = 1.0f, add = 1.0f, mul = 0.5f;
};

class F32Gemm {
 public:
  static constexpr size_t kRows = 12, kPanel = 32, kDepth = 256;

  // Whether this CPU runs the kernel.
  static bool available();

  // A product of `k` x `n` weights. Pack them with pack_nk or pack_kn before running.
  F32Gemm(size_t k, size_t n);
  size_t k() const { return k_; }
  size_t n() const { return n_; }
  size_t panels() const { return panels_; }
  // Floats of packed weights: panels() x k x kPanel.
  size_t packed_size() const { return panels_ * k_ * kPanel; }
  // Packs weights given as rows of `k` (one per output column, [n][k]) into `packed`.
  void pack_nk(const float* w, float* packed) const;
  // Packs weights given as `k` rows of `n`, `ldb` floats apart ([k][n]), into `packed`.
  void pack_kn(const float* b, size_t ldb, float* packed) const;

  // C rows [m0, m1) and panels [p0, p1) of C = clamp(bias + A B + add, lo, hi): `a` rows of k
  // floats `lda` apart, `c` and `add` (null: none) rows `ldc` apart, `bias` n floats rounded up to
  // whole panels (null: zeros); with `gelu`, the GELU of each clamped result. The rows are cut
  // into micro-tiles of near-equal size (at most kRows).
  void run(const float* packed, const float* bias, const float* a, size_t lda, float* c, size_t ldc, const float* add,
           size_t m0, size_t m1, size_t p0, size_t p1, float lo, float hi, const GemmGelu* gelu = nullptr) const;

 private:
  size_t k_, n_, panels_;
};

// A fully connected layer on F32Gemm: packed weights, bias, and the cut of an `m`-row product
// into tasks.
class F32FullyConnected {
 public:
  // `w`: [n][k] weights; `bias`: n values or empty; `m`: rows of each run.
  F32FullyConnected(size_t m, size_t k, size_t n, const float* w, const std::vector<float>& bias, float lo, float hi,
                    const GemmGelu* gelu = nullptr);
  size_t tasks() const { return row_chunks_ * panel_chunks_; }
  // Task `t` of C [m][n] = clamp(bias + A [m][k] W^T + add [m][n]).
  void run_task(size_t t, const float* a, float* c, const float* add) const;

 private:
  F32Gemm gemm_;
  float lo_, hi_;
  bool gelu_on_ = false;
  GemmGelu gelu_;
  std::vector<float> packed_, bias_;
  size_t row_chunks_ = 1, panels_per_chunk_ = 1, panel_chunks_ = 1;
  std::vector<size_t> row_starts_;  // first row of each row chunk, then m
};

}  // namespace internal
}  // namespace zdl
