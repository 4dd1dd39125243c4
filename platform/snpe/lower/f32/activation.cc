// Activations beyond clamping on the float engine: HardSigmoid, HardSwish, PRelu (Tanh: math.cc).

#include <algorithm>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lower/lowering.h"

namespace zdl {
namespace internal {

// Each call adds a new one-element constant to the value table and returns its index, so a plain
// number can be passed to emit_binary like any other operand.
int Lowering::scalar_value(float v) {
  Value c;
  c.is_const = true;
  c.shape = {};  // rank 0: broadcasts against any value
  c.data = {v};
  return add_value(std::move(c));
}

namespace {

// Elements of one piece of a host activation's work: small values run on the calling thread
// alone (waking the workers costs more than they save there).
constexpr size_t kPieceElements = 16 << 10;

// clamp(alpha * x + beta, 0, 1) over `n` floats, times x with `swish` and then clamped to
// [lo, hi]: the same operations in the same order as a product, a sum with the clamp, and a
// product as steps of their own, so the same bits. A NaN stays NaN.
#if defined(__x86_64__)
__attribute__((target("avx2")))
#endif
void hard_sigmoid_piece(const float* x, float* y, size_t n, float alpha, float beta, bool swish, float lo, float hi) {
  size_t i = 0;
#if defined(__x86_64__)
  const __m256 a = _mm256_set1_ps(alpha), b = _mm256_set1_ps(beta), zero = _mm256_setzero_ps(),
               one = _mm256_set1_ps(1.0f), vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    __m256 h = _mm256_min_ps(one, _mm256_max_ps(zero, _mm256_add_ps(_mm256_mul_ps(v, a), b)));
    if (swish) h = _mm256_min_ps(vhi, _mm256_max_ps(vlo, _mm256_mul_ps(v, h)));
    _mm256_storeu_ps(y + i, h);
  }
#endif
  auto clamp = [](float v, float l, float h) { return std::isnan(v) ? v : std::min(h, std::max(l, v)); };
  for (; i < n; ++i) {
    const float h = clamp(x[i] * alpha + beta, 0.0f, 1.0f);
    y[i] = swish ? clamp(x[i] * h, lo, hi) : h;
  }
}

}  // namespace

bool Lowering::f32_hard_sigmoid(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  const float alpha = attr_float(n, "alpha", 0.2f), beta = attr_float(n, "beta", 0.5f);
  if (!std::isfinite(alpha) || !std::isfinite(beta)) return node_fail(n, "has an alpha or beta that is not finite");
  if (!n.has_activation()) {
    // One pass over memory: the framework writes HardSwish as x * HardSigmoid(x) before opset 14,
    // and the Mul that alone reads it is computed here as well.
    const int mul = sole_reader(n.output(0));
    bool swish = false;
    if (mul >= 0) {
      const ir::Node& m = node(mul);
      swish = m.op_type() == "Mul" && m.input_size() == 2 && m.input(0) != m.input(1) &&
              m.input(m.input(0) == n.output(0) ? 1 : 0) == n.input(0);
    }
    x = as_float(x);
    Value out = shaped_like(T(x));
    const int is = T(x).storage, os = alloc(&out);
    const size_t count = numel(out.shape);
    const float lo = swish ? node(mul).act_min : 0.0f, hi = swish ? node(mul).act_max : 1.0f;
    std::vector<std::string> absorbed;
    if (swish) {
      absorbed.push_back(node(mul).label());
      absorbed.insert(absorbed.end(), node(mul).merged.begin(), node(mul).merged.end());
    }
    add_host(
        swish ? "host_hard_swish" : "host_hard_sigmoid",
        [net = net_.get(), is, os, count, alpha, beta, swish, lo, hi] {
          const float* in = net->F(is);
          float* o = net->F(os);
          const size_t pieces = (count + kPieceElements - 1) / kPieceElements;
          auto piece = [&](size_t p) {
            const size_t at = p * kPieceElements;
            hard_sigmoid_piece(in + at, o + at, std::min(kPieceElements, count - at), alpha, beta, swish, lo, hi);
          };
          if (pieces > 1) {
            net->parallel(pieces, piece);
          } else if (pieces == 1) {
            piece(0);
          }
        },
        absorbed);
    return swish ? define_absorbed(mul, std::move(out)) : define_out(n, std::move(out));
  }
  // clamp(alpha * x + beta, 0, 1)
  Value scaled = shaped_like(T(x));
  if (!emit_binary(n, '*', x, scalar_value(alpha), &scaled, Activation())) return false;
  const int sid = add_value(std::move(scaled));
  Value out = shaped_like(T(sid));
  if (!emit_binary(n, '+', sid, scalar_value(beta), &out, Activation{0.0f, 1.0f})) return false;
  return define_out(n, std::move(out));
}

// The operator is created with one channel and strides of 1, so each element is a batch item of
// its own and the storage order of the input does not matter.
bool Lowering::f32_hard_swish(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  x = as_float(x);
  Value out = shaped_like(T(x));
  const int is = T(x).storage, os = alloc(&out);
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_hardswish_nc_f32(1, 1, 1, 0, &op);
  if (!add_eltwise_op(n, st, op, "hardswish_nc_f32", xnn_setup_hardswish_nc_f32, is, os, numel(out.shape)))
    return false;
  return define_out(n, std::move(out));
}

// Picks one of three routes by the slope's shape: a single slope becomes a leaky ReLU, one slope
// per channel the PRelu operator, and any other broadcast a host loop.
bool Lowering::f32_prelu(const ir::Node& n) {
  int x, s;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &s)) return false;
  if (!T(s).is_const) return node_fail(n, "needs a constant slope");
  for (float v : T(s).data)
    if (!std::isfinite(v)) return node_fail(n, "has a slope that is not finite");
  x = as_float(x);
  const Value& xt = T(x);
  const std::vector<float> slope = T(s).data;
  Value out = shaped_like(xt);
  const int is = xt.storage;
  if (slope.size() == 1) {
    const int os = alloc(&out);
    xnn_operator_t op = nullptr;
    const xnn_status st = xnn_create_leaky_relu_nc_f32(1, 1, 1, slope[0], 0, &op);
    if (!add_eltwise_op(n, st, op, "leaky_relu_nc_f32", xnn_setup_leaky_relu_nc_f32, is, os, numel(out.shape)))
      return false;
    return define_out(n, std::move(out));
  }
  // One slope per channel: the channels are the innermost stored dim of a channel-last value,
  // or the last dim of a plain one.
  const std::vector<int64_t> ss = padded_shape(T(s).shape, xt.shape.size());
  // Shapes stay in ONNX order whatever the layout, so the channels of an NHWC value are still dim
  // 1 here.
  const bool nhwc = xt.layout == Layout::NHWC;
  const size_t channel_axis = nhwc ? 1 : xt.shape.size() - 1;
  bool per_channel = nhwc || order_is_plain(xt);
  // The slope must equal the input on the channel axis and be 1 elsewhere: for an NHWC input {1,
  // 8, 4, 4}, a slope {8, 1, 1} padded to {1, 8, 1, 1} passes.
  for (size_t d = 0; d < ss.size(); ++d) per_channel = per_channel && ss[d] == (d == channel_axis ? xt.shape[d] : 1);
  if (!per_channel) {
    // Any other broadcast of the slope: a host kernel over the ONNX order.
    std::vector<int64_t> bshape;
    if (!broadcast_shape(xt.shape, T(s).shape, &bshape) || bshape != xt.shape)
      return node_fail(n, "has a slope " + dims_text(T(s).shape) + " that does not broadcast to its input");
    const std::vector<int64_t> shape = xt.shape;
    const size_t count = numel(shape);
    x = as_plain(x);
    std::vector<float> full(count);
    // The slope is expanded to one entry per element up front, so the kernel needs no broadcast
    // arithmetic while it runs.
    for (size_t i = 0; i < count; ++i) full[i] = slope[ir::broadcast_offset(i, ss, shape)];
    const int ps = T(x).storage, os = alloc(&out);
    out.layout = Layout::PLAIN;
    add_host("host_prelu", [net = net_.get(), ps, os, full] {
      const float* in = net->F(ps);
      float* o = net->F(os);
      for (size_t i = 0; i < full.size(); ++i) o[i] = in[i] < 0 ? in[i] * full[i] : in[i];
    });
    return define_out(n, std::move(out));
  }
  const size_t C = xt.shape[channel_axis];
  // All dims but the channels fold into the batch: {2, 8, 4, 4} in NHWC gives C = 8 and a batch of
  // 32.
  const size_t batch = numel(xt.shape) / C;
  const int os = alloc(&out);
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_prelu_nc_f32(C, C, C, slope.data(), 0, &op);
  if (!add_op(n, st, op, "prelu_nc_f32", [net = net_.get(), op, batch, is, os] {
        return xnn_setup_prelu_nc_f32(op, batch, net->F(is), net->F(os), net->pool());
      })) {
    return false;
  }
  return define_out(n, std::move(out));
}

}  // namespace internal
}  // namespace zdl
