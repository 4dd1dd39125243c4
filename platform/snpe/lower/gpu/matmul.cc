// Fully connected layers on the GPU engine: Gemm and MatMul with constant weights, one row by
// four outputs per work item.

#include "lower/gpu/lowering.h"

namespace zdl {
namespace internal {
namespace gpu {

bool GpuLowering::fully_connected(const ir::Node& n, int a, std::vector<float> kernel_nk, std::vector<float> bias,
                                  int64_t N) {
  const ir::Shape as = T(a).shape;
  const int64_t rows = as[0], K = as[1], SK = (K + 3) / 4, SN = (N + 3) / 4;
  const int in = image_as(n, a, ImageDims{rows, K, 1, 1});
  if (in < 0) return false;
  // [output slice][input slice][input lane] float4 of output lanes.
  std::vector<float> wt(SN * SK * 16, 0.0f), bt(SN * 4, 0.0f);
  for (int64_t o = 0; o < N; ++o) {
    bt[o] = bias[o];
    for (int64_t k = 0; k < K; ++k) wt[(((o / 4) * SK + k / 4) * 4 + k % 4) * 4 + o % 4] = kernel_nk[o * K + k];
  }
  cl_mem weights = net()->add_constant(wt), biases = net()->add_constant(bt);
  if (!weights || !biases) return false;
  const int out = new_image({rows, N});
  if (out < 0) return false;
  if (!launch(
          n, "fully_connected", {static_cast<size_t>(SN), static_cast<size_t>(rows)},
          {mem_arg(net()->image(T(in).image)), mem_arg(weights), mem_arg(biases), mem_arg(net()->image(T(out).image)),
           int_arg(SK), int_arg(N), float_arg(n.act_min), float_arg(n.act_max)}))
    return false;
  define(n, out);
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
  for (int64_t o = 0; o < N; ++o)
    for (int64_t k = 0; k < K; ++k) kernel[o * K + k] = alpha * T(b).data[tb ? o * K + k : k * N + o];
  if (c >= 0) {
    const ir::Shape cs = T(c).shape;
    const std::vector<float>& cd = T(c).data;
    if (cd.size() == 1) {
      bias.assign(N, beta * cd[0]);
    } else if (static_cast<int64_t>(cd.size()) == N && (cs.size() == 1 || (cs.size() == 2 && cs[0] == 1))) {
      for (int64_t o = 0; o < N; ++o) bias[o] = beta * cd[o];
    } else {
      return node_fail(n, "with a bias " + ir::dims_text(cs) + " that is not one value per output is not supported");
    }
  }
  return fully_connected(n, a, std::move(kernel), std::move(bias), N);
}

bool GpuLowering::matmul(const ir::Node& n) {
  int a, b;
  if (!lookup(n, 0, &a) || !lookup(n, 1, &b)) return false;
  const ir::Shape as = T(a).shape, bs = T(b).shape;
  if (T(a).is_const || !T(b).is_const) return node_fail(n, "needs a computed A and a constant B");
  if (as.size() != 2 || bs.size() != 2 || as[1] != bs[0])
    return node_fail(n, "needs [N, K] x [K, M] operands, got " + ir::dims_text(as) + " x " + ir::dims_text(bs));
  const int64_t K = bs[0], N = bs[1];
  std::vector<float> kernel(N * K);
  for (int64_t o = 0; o < N; ++o)
    for (int64_t k = 0; k < K; ++k) kernel[o * K + k] = T(b).data[k * N + o];
  return fully_connected(n, a, std::move(kernel), std::vector<float>(N, 0.0f), N);
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
