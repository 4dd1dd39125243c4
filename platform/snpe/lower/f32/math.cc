// Element-wise math on the float engine (Tanh, Sqrt, Reciprocal, Erf, Exp, Neg, Abs, Pow by a
// constant exponent) and LayerNormalization, as host kernels over the stored elements.

#include <algorithm>
#include <cmath>

#include "lower/lowering.h"

namespace zdl {
namespace internal {
namespace {

enum class MathOp { kTanh, kSqrt, kReciprocal, kErf, kExp, kNeg, kAbs, kSquare, kPow };

float apply(MathOp op, float v, float p) {
  switch (op) {
    case MathOp::kTanh:
      return std::tanh(v);
    case MathOp::kSqrt:
      return std::sqrt(v);
    case MathOp::kReciprocal:
      return 1.0f / v;
    case MathOp::kErf:
      return std::erf(v);
    case MathOp::kExp:
      return std::exp(v);
    case MathOp::kNeg:
      return -v;
    case MathOp::kAbs:
      return std::fabs(v);
    case MathOp::kSquare:
      return v * v;
    default:
      return std::pow(v, p);
  }
}

}  // namespace

bool Lowering::f32_math(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  const std::string& type = n.op_type();
  MathOp op;
  float p = 0.0f;
  if (type == "Tanh") {
    op = MathOp::kTanh;
  } else if (type == "Sqrt") {
    op = MathOp::kSqrt;
  } else if (type == "Reciprocal") {
    op = MathOp::kReciprocal;
  } else if (type == "Erf") {
    op = MathOp::kErf;
  } else if (type == "Exp") {
    op = MathOp::kExp;
  } else if (type == "Neg") {
    op = MathOp::kNeg;
  } else if (type == "Abs") {
    op = MathOp::kAbs;
  } else {  // Pow
    int e;
    if (!lookup(n, 1, &e)) return false;
    if (!scalar_const(e, &p)) return node_fail(n, "needs a constant exponent of one element");
    op = p == 2.0f ? MathOp::kSquare : MathOp::kPow;
  }
  x = as_float(x);
  Value out = shaped_like(T(x));
  const int is = T(x).storage, os = alloc(&out);
  const size_t count = numel(out.shape);
  static const char* const kKernels[] = {"host_tanh", "host_sqrt", "host_reciprocal", "host_erf", "host_exp",
                                         "host_neg",  "host_abs",  "host_square",     "host_pow"};
  add_host(kKernels[static_cast<int>(op)], [net = net_.get(), is, os, count, op, p] {
    const float* in = net->F(is);
    float* o = net->F(os);
    const size_t block = 4096, blocks = (count + block - 1) / block;
    net->parallel(blocks, [&](size_t b) {
      for (size_t i = b * block, end = std::min(count, i + block); i < end; ++i) o[i] = apply(op, in[i], p);
    });
  });
  return finish_activation(n, std::move(out));
}

// LayerNormalization over the axes from `axis` on: each row of those elements less its mean,
// over the square root of its variance plus epsilon, times Scale plus B (both broadcast to the
// row). The mean and inverse deviation outputs are not offered.
bool Lowering::f32_layer_norm(const ir::Node& n) {
  int x, scale, bias = -1;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &scale)) return false;
  if (has_input(n, 2) && !lookup(n, 2, &bias)) return false;
  const std::vector<int64_t> xs = T(x).shape;
  const int64_t rank = static_cast<int64_t>(xs.size());
  int64_t axis;
  float eps;
  std::string why;
  if (!layer_norm_params(n, xs, &axis, &eps, &why)) return node_fail(n, why);
  size_t row = 1;
  for (int64_t d = axis; d < rank; ++d) row *= static_cast<size_t>(xs[d]);
  const std::vector<int64_t> row_shape(xs.begin() + axis, xs.end());
  // Scale and B as one value per element of the row.
  auto per_row = [&](int id, std::vector<float>* v) {
    if (!T(id).is_const) return node_fail(n, "needs a constant scale and bias");
    std::vector<int64_t> b;
    if (!broadcast_shape(T(id).shape, row_shape, &b) || b != row_shape)
      return node_fail(n, "has a scale or bias " + dims_text(T(id).shape) + " that does not broadcast to its rows");
    v->resize(row);
    for (size_t i = 0; i < row; ++i) (*v)[i] = T(id).data[ir::broadcast_offset(i, T(id).shape, row_shape)];
    return true;
  };
  std::vector<float> gamma, beta(row, 0.0f);
  if (!per_row(scale, &gamma) || (bias >= 0 && !per_row(bias, &beta))) return false;
  x = as_plain(x);
  Value out;
  out.shape = xs;
  const int is = T(x).storage, os = alloc(&out);
  const size_t rows = numel(xs) / row;
  add_host("host_layer_norm", [net = net_.get(), is, os, rows, row, eps, gamma, beta] {
    const float* in = net->F(is);
    float* o = net->F(os);
    net->parallel(rows, [&](size_t r) {
      const float* src = in + r * row;
      float* dst = o + r * row;
      double sum = 0;
      for (size_t i = 0; i < row; ++i) sum += src[i];
      const float mean = static_cast<float>(sum / row);
      double sq = 0;
      for (size_t i = 0; i < row; ++i) sq += static_cast<double>(src[i] - mean) * (src[i] - mean);
      const float inv = static_cast<float>(1.0 / std::sqrt(sq / row + eps));
      for (size_t i = 0; i < row; ++i) dst[i] = (src[i] - mean) * inv * gamma[i] + beta[i];
    });
  });
  return finish_activation(n, std::move(out));
}

}  // namespace internal
}  // namespace zdl
