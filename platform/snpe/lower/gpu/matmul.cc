// Fully connected layers on the GPU engine: Gemm and MatMul with constant 2D weights, one row by
// four outputs per work item; any other MatMul (batched, broadcast, a computed right operand) as
// a general matrix product over the images.

#include <cmath>

#include "lower/gpu/lowering.h"

namespace zdl {
namespace internal {
namespace gpu {

// Computes Gemm and MatMul, choosing between two paths by which operands are constant. A computed
// 2D left operand with constant 2D weights goes to fully_connected, for which gemm and matmul
// first rearrange the weights to [N, K], one row per output; other MatMuls go to matmul_images,
// which multiplies images and uploads constant operands. Each path applies the node's fused
// activation range after the last addition and then defines the output. Failures pass upwards as
// false, with -1 marking a value that could not be made.
bool GpuLowering::fully_connected(const ir::Node& n, int a, std::vector<float> kernel_nk, std::vector<float> bias,
                                  int64_t N, int extra) {
  const ir::Shape as = T(a).shape;
  const int64_t rows = as[0], K = as[1], SK = (K + 3) / 4, SN = (N + 3) / 4;
  const int in = image_as(n, a, ImageDims{rows, K, 1, 1});
  if (in < 0) return false;
  // [input slice][output slice][input lane] float4 of output lanes: an item reads 64 bytes in a row
  // per input slice, and neighbouring items read neighbouring weights.
  std::vector<float> wt(SN * SK * 16, 0.0f), bt(SN * 4, 0.0f);
  // Lanes past K or N stay zero, so padding adds nothing to a product. With K = 6 and N = 5 (SK =
  // SN = 2), the weight of output 4 and input 5 lands at ((1 * 2 + 1) * 4 + 1) * 4 + 0 = 52 of 64
  // floats.
  for (int64_t o = 0; o < N; ++o) {
    bt[o] = bias[o];
    for (int64_t k = 0; k < K; ++k) wt[((k / 4 * SN + o / 4) * 4 + k % 4) * 4 + o % 4] = kernel_nk[o * K + k];
  }
  cl_mem weights = net()->add_constant(wt), biases = net()->add_constant(bt);
  if (!weights || !biases) return false;
  const int out = new_image({rows, N});
  if (out < 0) return false;
  // The clamp must wait when another bias follows: under a range starting at 0, a product of -2
  // with bias 3 gives 1, but clamping first would give 3.
  const float lo = extra >= 0 ? -INFINITY : n.act_min, hi = extra >= 0 ? INFINITY : n.act_max;
  const std::vector<size_t> items = {static_cast<size_t>(SN), static_cast<size_t>(rows)};
  if (!launch(n, "fully_connected", items,
              {buffer_arg(*net(), T(in).image), pitch_arg(*net(), T(in).image), mem_arg(weights), mem_arg(biases),
               buffer_arg(*net(), T(out).image), pitch_arg(*net(), T(out).image), int_arg(SK), int_arg(SN),
               int_arg(rows), int_arg(N), float_arg(lo), float_arg(hi)},
              net()->row_groups(items)))
    return false;
  if (extra < 0) {
    define(n, out);
    return true;
  }
  // A bias of its own shape (broadcast to [rows, N]) is added after the product.
  const int sum = binary_values(n, out, extra, 0, n.act_min, n.act_max);
  if (sum < 0) return false;
  define(n, sum);
  return true;
}

bool GpuLowering::gemm(const ir::Node& n) {
  int a, b, c = -1;
  if (!lookup(n, 0, &a) || !lookup(n, 1, &b)) return false;
  if (has_input(n, 2) && !lookup(n, 2, &c)) return false;
  if (attr_int(n, "transA", 0) != 0) return node_fail(n, "with transA is not supported");
  const ir::Shape as = T(a).shape, bs = T(b).shape;
  if (T(a).is_const || !T(b).is_const || (c >= 0 && !T(c).is_const))
    return node_fail(n, "needs a computed A and constant B and C");
  if (as.size() != 2 || bs.size() != 2) return node_fail(n, "needs 2D operands");
  const bool tb = attr_int(n, "transB", 0) != 0;
  const int64_t K = as[1], N = tb ? bs[0] : bs[1];
  if ((tb ? bs[1] : bs[0]) != K) return node_fail(n, "has operands whose inner dimensions differ");
  const float alpha = attr_float(n, "alpha", 1.0f), beta = attr_float(n, "beta", 1.0f);
  std::vector<float> kernel(N * K), bias(N, 0.0f);
  // With transB, B is already [N, K] and is copied in order; otherwise it is [K, N] and gets
  // transposed. Alpha is folded in here, so the kernel never sees it.
  for (int64_t o = 0; o < N; ++o)
    for (int64_t k = 0; k < K; ++k) kernel[o * K + k] = alpha * T(b).data[tb ? o * K + k : k * N + o];
  int extra = -1;
  if (c >= 0) {
    const ir::Shape cs = T(c).shape;
    const std::vector<float>& cd = T(c).data;
    ir::Shape bs;
    // Broadcasting may only stretch C, never the output: a C of [3, N] against a single row is
    // refused.
    if (!ir::broadcast_shape({as[0], N}, cs, &bs) || bs != ir::Shape{as[0], N})
      return node_fail(n,
                       "has a bias " + ir::dims_text(cs) + " that does not broadcast to " + ir::dims_text({as[0], N}));
    // The single-element case comes first, which also keeps cs.back() away from a scalar's empty
    // shape. The test of the last axis matters when rows equals N: with both 4, a C of [4, 1] has
    // N elements but holds one bias per row, so it must take the last branch.
    if (cd.size() == 1) {
      bias.assign(N, beta * cd[0]);
    } else if (static_cast<int64_t>(cd.size()) == N && cs.back() == N) {
      for (int64_t o = 0; o < N; ++o) bias[o] = beta * cd[o];
    } else {
      // Beta scales a copy, leaving C's own data unchanged for other nodes that read it.
      Tensor scaled = T(c);
      for (float& v : scaled.data) v *= beta;
      extra = alias_const(std::move(scaled));
    }
  }
  return fully_connected(n, a, std::move(kernel), std::move(bias), N, extra);
}

bool GpuLowering::matmul(const ir::Node& n) {
  int a, b;
  if (!lookup(n, 0, &a) || !lookup(n, 1, &b)) return false;
  const ir::Shape as = T(a).shape, bs = T(b).shape;
  if (T(a).is_const && T(b).is_const) return node_fail(n, "has two constant operands");
  if (T(a).is_const || !T(b).is_const || as.size() < 2 || bs.size() != 2) return matmul_images(n, a, b);
  if (as.back() != bs[0]) return node_fail(n, "cannot multiply " + ir::dims_text(as) + " by " + ir::dims_text(bs));
  const int64_t K = bs[0], N = bs[1];
  std::vector<float> kernel(N * K);
  for (int64_t o = 0; o < N; ++o)
    for (int64_t k = 0; k < K; ++k) kernel[o * K + k] = T(b).data[k * N + o];
  if (as.size() == 2) return fully_connected(n, a, std::move(kernel), std::vector<float>(N, 0.0f), N);
  // A batch of rows times constant weights (a transformer's projections): one fully connected
  // layer over all the rows.
  const int64_t rows = ir::checked_count(as) / K;
  const int flat = reshaped(n, a, {rows, K});
  if (flat < 0 || !fully_connected(n, flat, std::move(kernel), std::vector<float>(N, 0.0f), N)) return false;
  ir::Shape shape = as;
  shape.back() = N;
  return reshape_to_value(n, names_at(n), shape);
}

bool GpuLowering::matmul_images(const ir::Node& n, int a, int b) {
  const ir::Shape as = T(a).shape, bs = T(b).shape;
  if (as.empty() || bs.empty()) return node_fail(n, "needs operands of rank 1 or more");
  // numpy matmul: a vector on the left is a row, on the right a column; the leading (batch)
  // dimensions broadcast.
  ir::Shape sa = as, sb = bs;
  if (sa.size() == 1) sa.insert(sa.begin(), 1);
  if (sb.size() == 1) sb.push_back(1);
  const int64_t M = sa[sa.size() - 2], K = sa.back(), N = sb.back();
  if (sb[sb.size() - 2] != K) return node_fail(n, "cannot multiply " + ir::dims_text(as) + " by " + ir::dims_text(bs));
  ir::Shape batch;
  if (!ir::broadcast_shape(ir::Shape(sa.begin(), sa.end() - 2), ir::Shape(sb.begin(), sb.end() - 2), &batch))
    return node_fail(n, "cannot broadcast the batch dimensions of " + ir::dims_text(as) + " and " + ir::dims_text(bs));
  const size_t rank = batch.size() + 2;
  sa = padded_to(sa, rank), sb = padded_to(sb, rank);
  ir::Shape full = batch;
  full.push_back(M);
  full.push_back(N);
  // A failed left operand makes ib -1 too, so one test covers both; the same pattern recurs below.
  int ia = computed(n, a), ib = ia < 0 ? -1 : computed(n, b);
  if (ib < 0) return false;
  if (rank > 4) {
    // Batch axes of size 1 go; neighbouring batch axes that broadcast alike in both operands
    // move together.
    auto merged = [&](ir::Shape* ma, ir::Shape* mb, ir::Shape* mo) {
      // For A [2, 3, 4, M, K] and B [1, 1, 4, K, N], the first two batch axes join, giving [6, 4,
      // M, K], [1, 4, K, N] and output [6, 4, M, N].
      ir::Shape ka, kb, ko;
      for (size_t i = 0; i < batch.size(); ++i)
        if (batch[i] != 1) ka.push_back(sa[i]), kb.push_back(sb[i]), ko.push_back(batch[i]);
      const size_t kept = ko.size();
      ka.insert(ka.end(), {M, K}), kb.insert(kb.end(), {K, N}), ko.insert(ko.end(), {M, N});
      // One rule decides the merging for all three shapes, so their ranks stay equal. The bound on
      // kept stops a batch axis from joining the matrix axes.
      auto joins = [&](size_t i) {
        return i + 1 < kept && (ka[i] == 1) == (ka[i + 1] == 1) && (kb[i] == 1) == (kb[i + 1] == 1);
      };
      *ma = merge_runs(ka, joins), *mb = merge_runs(kb, joins), *mo = merge_runs(ko, joins);
    };
    ir::Shape ma, mb, mo;
    merged(&ma, &mb, &mo);
    // Three or more batch runs remain when the operands broadcast in alternation, as with batches
    // [2, 1, 3] and [1, 5, 3].
    if (mo.size() > 4) {
      // The operands are first copied out to the whole batch (stride 0 along what they
      // broadcast); then every batch axis moves together.
      auto expand = [&](int id, ir::Shape* s) {
        ir::Shape whole = batch;
        whole.insert(whole.end(), s->end() - 2, s->end());
        // Strides come from the shape before expansion, since they index the existing elements;
        // this must precede the assignment of whole to *s.
        std::vector<int64_t> strides = row_major_strides(*s);
        for (size_t i = 0; i < batch.size(); ++i)
          if ((*s)[i] == 1) strides[i] = 0;
        *s = whole;
        return gather_nd(n, id, whole, strides, 0);
      };
      ia = expand(ia, &sa);
      ib = ia < 0 ? -1 : expand(ib, &sb);
      if (ib < 0) return false;
      // The lambda reads sa and sb by reference and now sees the expanded shapes. No kept axis is
      // 1 in either operand any more, so the batch becomes one axis: [2, 5, 3] turns into 30 and
      // the rank into 3.
      merged(&ma, &mb, &mo);
    }
    sa = ma, sb = mb, full = mo;
  }
  ImageDims ad, bd, od;
  dims_of(sa, &ad), dims_of(sb, &bd), dims_of(full, &od);
  // The held dims can differ from the matrix view: a right-hand vector [K] is held as 1, K, 1, 1
  // but is needed here as the column K, 1, 1, 1.
  ia = image_as(n, ia, ad);
  ib = ia < 0 ? -1 : image_as(n, ib, bd);
  if (ib < 0) return false;
  const int out = new_image(full);
  if (out < 0) return false;
  // The rank is passed along because it decides which image axes hold the matrix: N and C at rank
  // 2, C and H at rank 3, H and W at rank 4.
  if (!launch(
          n, "matmul", texels(od),
          {mem_arg(net()->image(T(ia).image)), mem_arg(net()->image(T(ib).image)), mem_arg(net()->image(T(out).image)),
           int4_arg(ad), int4_arg(bd), int4_arg(od), int_arg(static_cast<int64_t>(full.size())), int_arg(K)}))
    return false;
  // The result shape is rebuilt from the unmerged batch, without the axis lent to a vector
  // operand; two vectors therefore give a scalar of shape [].
  ir::Shape shape = batch;
  if (as.size() > 1) shape.push_back(M);
  if (bs.size() > 1) shape.push_back(N);
  const int done = finish_activation(n, out);
  return done >= 0 && reshape_to_value(n, done, shape);
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
