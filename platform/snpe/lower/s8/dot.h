#pragma once

// 8-bit products on the CPU's byte dot-product instructions (AVX-512 VNNI: four unsigned bytes
// times four signed bytes summed into each 32-bit lane in one instruction), for the fully
// connected layers and the convolutions of one group on the 8-bit engine.
//
// The instruction multiplies unsigned by signed bytes; the engine's activations are signed. A
// row is read with its bytes offset by 128 (a + 128 is the unsigned byte a ^ 0x80), and the
// extra 128 x (sum of the column's weights) it brings, with the input's zero point, is taken
// off the column's bias when the weights are packed. The sums are exact integers, as the
// engine's other kernels' are, and the requantisation is theirs: the sum as a float times the
// column's scale, clamped to the output range less the zero point, rounded to the nearest
// (ties to even), plus the zero point. So the results are the same bits.

#include <pthreadpool.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zdl {
namespace internal {

// Whether the CPU has the instructions and they are switched on (the default).
bool s8_dot_available();
// Switches the engine's own 8-bit kernels (these and the depthwise ones, depthwise.h) off
// (false: the engine keeps its XNNPACK path) or back on where the CPU has them, for networks
// built afterwards; for tests that compare the two paths.
void s8_dot_enable(bool on);
bool s8_dot_enabled();

// The rows of a tile and the columns of a panel of the kernel.
constexpr size_t kS8DotRows = 6, kS8DotPanel = 64;

// The weights of out[m][n] = requantised(bias[n] + sum_k (a[m][k] - a_zp) * w[n][k]), packed.
struct S8DotWeights {
  size_t k = 0, n = 0;         // the sums' length and the columns
  size_t quads = 0;            // k in groups of 4 bytes, rounded up
  std::vector<int8_t> packed;  // per panel of kS8DotPanel columns: [quads][column][4] (zeros past k, n)
  std::vector<int32_t> bias;   // per column (panels padded): bias - (128 + a_zp) * sum_k w[n][k]
  std::vector<float> scale;    // per column: input scale x weight scale / output scale
  float lo = -128, hi = 127;   // the output range less the output zero point
  int32_t out_zp = 0;
  // A row of floats added after the requantisation, as a DequantizeLinear, an Add of a constant
  // and a QuantizeLinear do it in float: ((q - out_zp) x deq_scale + add[n]) x (1 / scale2),
  // clamped to the int8 range less zp2, rounded, plus zp2. Empty: none.
  std::vector<float> add;
  float deq_scale = 1, inv_scale2 = 1, lo2 = -128, hi2 = 127;
  int32_t zp2 = 0;
  size_t panels() const { return (n + kS8DotPanel - 1) / kS8DotPanel; }
};

// Packs `w` ([n][k], row-major) with `bias` (n values, or null for none), the input's zero point
// `a_zp`, the weights' scales (`scale_count` 1 for every column, or n), the input's and output's
// scales and the output's zero point and range.
S8DotWeights s8_dot_pack(const int8_t* w, size_t n, size_t k, const int32_t* bias, int a_zp, const float* w_scales,
                         size_t scale_count, float in_scale, float out_scale, int out_zp, int8_t out_min,
                         int8_t out_max);

// Adds the row `add` (n floats) after the requantisation of `w`, as above, with the scale of the
// values the first requantisation makes, and the second's scale and zero point.
void s8_dot_add_after(S8DotWeights* w, const float* add, float deq_scale, float scale2, int zp2);

// Computes the columns of `panel` for `rows` (1 .. kS8DotRows) rows: `a[r]` points at row r's k
// int8 inputs, `out[r]` at its n outputs (the panel's are written, no others).
void s8_dot_tile(const S8DotWeights& w, size_t rows, const int8_t* const* a, int8_t* const* out, size_t panel);

// How a product of `m` rows is cut into independent tasks for `threads` threads: blocks of
// `block_rows` rows (a multiple of kS8DotRows, at most kS8DotBlockRows) times groups of
// `group_panels` panels. The cut changes no result: every output is summed alike in any task.
constexpr size_t kS8DotBlockRows = 8 * kS8DotRows;
struct S8DotTasks {
  size_t block_rows = 0, blocks = 0, group_panels = 0, groups = 0;
  size_t count() const { return blocks * groups; }
};
S8DotTasks s8_dot_tasks(const S8DotWeights& w, size_t m, size_t threads);
// The threads of `pool` (1 without one).
inline size_t s8_dot_threads(pthreadpool_t pool) {
  return pool ? pthreadpool_get_threads_count(pool) : 1;
}

// Runs task `t` of `tasks`: `row(i, at)` gives row i's input (it may build it at `at`, k bytes of
// `scratch` that stay the task's while it runs; null `scratch`: `at` is null), out + i * ldo its
// outputs. A panel's weights are
// read once for the whole block, while the block's rows stay in the cache.
template <typename RowFn>
void s8_dot_run_task(const S8DotWeights& w, const S8DotTasks& tasks, size_t t, size_t m, RowFn&& row, int8_t* out,
                     size_t ldo, std::vector<int8_t>* scratch) {
  const size_t blk = t / tasks.groups, grp = t % tasks.groups;
  const size_t m0 = blk * tasks.block_rows, m1 = m0 + tasks.block_rows < m ? m0 + tasks.block_rows : m;
  const size_t p0 = grp * tasks.group_panels;
  const size_t p1 = p0 + tasks.group_panels < w.panels() ? p0 + tasks.group_panels : w.panels();
  if (scratch && scratch->size() < tasks.block_rows * w.k) scratch->resize(tasks.block_rows * w.k);
  const int8_t* a[kS8DotBlockRows];
  int8_t* o[kS8DotBlockRows];
  for (size_t i = m0; i < m1; ++i) {
    a[i - m0] = row(i, scratch ? scratch->data() + (i - m0) * w.k : nullptr);
    o[i - m0] = out + i * ldo;
  }
  for (size_t p = p0; p < p1; ++p)
    for (size_t i = 0; i < m1 - m0; i += kS8DotRows)
      s8_dot_tile(w, m1 - m0 - i < kS8DotRows ? m1 - m0 - i : kS8DotRows, a + i, o + i, p);
}

}  // namespace internal
}  // namespace zdl
