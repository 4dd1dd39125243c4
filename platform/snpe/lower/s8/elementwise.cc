// Element-wise operators on the 8-bit engine: Relu/Clip between equal quantisations clamp the
// integers; Add and Mul of two dequantised values into a QuantizeLinear run on the integers; so
// do Add, Sub, Mul and Div of one by a constant (one element: a table; a bias or scale along
// its innermost stored axes: a fused multiply-add per value) or by a value computed once per row
// (a normalisation's mean or deviation).

#include <algorithm>

#include "lower/lowering.h"
#include "lower/s8/kernels.h"
#include "lower/s8/pieces.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {

bool Lowering::s8_clip(const ir::Node& n) {
  int x;
  float lo, hi;
  if (!lookup(n, 0, &x) || !passes::clip_bounds(n, graph_, &lo, &hi)) return f32_unary(n);
  bool chained;
  if (!s8_chain(n, &chained)) return false;
  if (chained) return true;
  // Same quantisation on both sides: clamp the integers; otherwise a table.
  QuantTarget qt;
  if (!requantised_alike(x, n, &qt)) {
    if (T(x).deq_of < 0 || !quantize_target(n, &qt)) return f32_unary(n);
    const Value& qin = T(T(x).deq_of);
    Value qo = as_s8(shaped_like(qin), qt.scale, qt.zero_point, qt.u8);
    const int is = qin.storage, os = alloc(&qo);
    const double l = lo, h = hi;
    emit_lookup(is, os, numel(qo.shape),
                requant_table(qin, qt.scale, qt.zero_point, [l, h](double v) { return std::max(l, std::min(h, v)); }));
    return define_quantized(qt, std::move(qo));
  }
  Value qo = as_s8(shaped_like(T(x)), qt.scale, qt.zero_point, qt.u8);
  const int is = T(T(x).deq_of).storage, os = alloc(&qo);
  const size_t count = numel(qo.shape);
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_clamp_nc_s8(1, 1, 1, qclamp(lo, qt), qclamp(hi, qt), 0, &op);
  if (!add_s8_op(st, op, "clamp_nc_s8", [net = net_.get(), op, count, is, os] {
        return xnn_setup_clamp_nc_s8(op, count, net->Q(is), net->Q(os), net->pool());
      })) {
    return f32_unary(n);
  }
  return define_quantized(qt, std::move(qo));
}

bool Lowering::s8_binary(const ir::Node& n) {
  int a, b;
  if (!lookup(n, 0, &a) || !lookup(n, 1, &b)) return false;
  bool lowered;
  if (!s8_chain(n, &lowered)) return false;
  if (lowered) return true;
  // One operand a constant of one element: a function of the other, as a table.
  float c;
  QuantTarget ct;
  const bool ca = scalar_const(a, &c), cb = scalar_const(b, &c);
  if ((ca || cb) && T(ca ? b : a).deq_of >= 0 && T(ca ? b : a).shape.size() >= T(ca ? a : b).shape.size() &&
      quantize_target(n, &ct)) {
    const std::string& t = n.op_type();
    const double k = c, lo = n.act_min, hi = n.act_max;
    std::function<double(double)> fn = [t, k, ca, lo, hi](double x) {
      double y = t == "Add" ? x + k : t == "Mul" ? x * k : t == "Sub" ? (ca ? k - x : x - k) : (ca ? k / x : x / k);
      return std::max(lo, std::min(hi, y));
    };
    const Value& qin = T(T(ca ? b : a).deq_of);
    Value qo = as_s8(shaped_like(qin), ct.scale, ct.zero_point, ct.u8);
    const int is = qin.storage, os = alloc(&qo);
    emit_lookup(is, os, numel(qo.shape), requant_table(qin, ct.scale, ct.zero_point, fn));
    return define_quantized(ct, std::move(qo));
  }
  if (!s8_rows(n, a, b, &lowered)) return false;
  if (lowered) return true;
  Value out;
  QuantTarget qt;
  const std::string& t = n.op_type();
  if ((t != "Add" && t != "Mul" && t != "Sub") || !broadcast_shape(T(a).shape, T(b).shape, &out.shape) ||
      T(a).deq_of < 0 || T(b).deq_of < 0 || !quantize_target(n, &qt)) {
    return f32_binary(n);
  }
  const bool nhwc = out.shape.size() == 4 && (T(a).layout == Layout::NHWC || T(b).layout == Layout::NHWC);
  out.layout = nhwc ? Layout::NHWC : Layout::PLAIN;
  const bool add = t != "Mul";
  const Value& qa = T(T(a).deq_of);
  const Value& qb = T(T(b).deq_of);
  const double ra = qa.scale / qt.scale, rb = qb.scale / qt.scale,
               rm = static_cast<double>(qa.scale) * qb.scale / qt.scale;
  const bool mixed =
      (qa.layout == Layout::NHWC) != (qb.layout == Layout::NHWC) && !(order_is_plain(qa) && order_is_plain(qb));
  if (mixed || !(ra >= 1.0 / 1024 && ra < 256.0 && rb >= 1.0 / 1024 && rb < 256.0) ||
      !(add || (rm >= 1.0 / 65536 && rm < 256.0))) {
    return f32_binary(n);
  }
  const Activation act = activation_of(n);
  Value qo = as_s8(out, qt.scale, qt.zero_point, qt.u8);
  const size_t rank = out.shape.size();
  const std::vector<size_t> da = operand_dims(qa, rank, nhwc), db = operand_dims(qb, rank, nhwc);
  const int sa = qa.storage, sb = qb.storage, so = alloc(&qo);
  using Create = xnn_status (*)(int8_t, float, int8_t, float, int8_t, float, int8_t, int8_t, uint32_t, xnn_operator_t*);
  using Setup = xnn_status (*)(xnn_operator_t, size_t, const size_t*, size_t, const size_t*, const int8_t*,
                               const int8_t*, int8_t*, pthreadpool_t);
  const Create create = t == "Add"   ? xnn_create_add_nd_qs8
                        : t == "Sub" ? xnn_create_subtract_nd_qs8
                                     : xnn_create_multiply_nd_qs8;
  const Setup bind = t == "Add"   ? xnn_setup_add_nd_qs8
                     : t == "Sub" ? xnn_setup_subtract_nd_qs8
                                  : xnn_setup_multiply_nd_qs8;
  xnn_operator_t op = nullptr;
  const xnn_status st =
      create(static_cast<int8_t>(qa.zero_point), qa.scale, static_cast<int8_t>(qb.zero_point), qb.scale,
             static_cast<int8_t>(qt.zero_point), qt.scale, qclamp(act.min, qt), qclamp(act.max, qt), 0, &op);
  const char* kernel = t == "Add" ? "add_nd_qs8" : t == "Sub" ? "subtract_nd_qs8" : "multiply_nd_qs8";
  if (!add_s8_op(st, op, kernel, [=, net = net_.get()] {
        return bind(op, da.size(), da.data(), db.size(), db.data(), net->Q(sa), net->Q(sb), net->Q(so), net->pool());
      })) {
    return f32_binary(n);
  }
  return define_quantized(qt, std::move(qo));
}

bool Lowering::s8_rows(const ir::Node& n, int a, int b, bool* lowered) {
  *lowered = false;
  const std::string& t = n.op_type();
  const bool swapped = T(a).is_const || T(a).deq_of < 0;  // the 8-bit operand second
  const int x = swapped ? b : a, c = swapped ? a : b;
  const bool constant = T(c).is_const;
  // Add, Sub, Mul, Div (not of it) by a constant, or by a value (float or 8-bit) per row.
  const bool op = t == "Add" || t == "Sub" || t == "Mul" || (t == "Div" && !swapped);
  QuantTarget qt;
  std::vector<int64_t> shape;
  if (!op || T(x).deq_of < 0 || !broadcast_shape(T(x).shape, T(c).shape, &shape) || shape != T(x).shape ||
      !quantize_target(n, &qt))
    return true;
  int q = T(x).deq_of;
  if (T(q).layout == Layout::FLAT_HWC) q = relaid_s8(q, Layout::PLAIN);
  const bool nhwc = T(q).layout == Layout::NHWC;
  const std::vector<size_t> sd = stored_dims(T(q)), od = operand_dims(T(c), sd.size(), nhwc);
  const size_t rank = sd.size();
  // The operand varies along the stored axes from `k` on (a constant) or before it (per row).
  size_t k = 0;
  if (constant) {
    while (k < rank && od[k] == 1) ++k;
  } else {
    if (nhwc && !order_is_plain(T(q))) return true;
    for (size_t d = 0; d < rank; ++d)
      if (od[d] != 1) k = d + 1;
    for (size_t d = 0; d < k; ++d)
      if (od[d] != sd[d]) return true;
  }
  size_t row = 1, total = 1;
  for (size_t d = 0; d < rank; ++d) (d >= k ? row : total) *= sd[d];
  total *= row;
  // Constants of at most a million values; rows long enough to pay for their own parameters.
  constexpr size_t kMaxRow = 1 << 20, kMinRow = 16;
  if (constant ? row > kMaxRow : row < kMinRow) return true;
  // (x - zx) * a * g + b rounds into the output: a = sx / so, g and b per element of a row.
  const double sx = T(q).scale, so = qt.scale, zo = qt.zero_point;
  std::vector<float> g(row, 1.0f), bias(row, static_cast<float>(zo));
  float scale = static_cast<float>(sx / so);
  if (t == "Sub" && swapped) scale = -scale;
  if (constant) {
    std::vector<size_t> idx(rank, 0), onnx(rank);
    for (size_t j = 0; j < row; ++j) {
      for (size_t d = rank, rest = j; d-- > k;) idx[d] = rest % sd[d], rest /= sd[d];
      onnx = idx;
      if (nhwc) onnx = {idx[0], idx[3], idx[1], idx[2]};
      size_t flat = 0;
      for (size_t d = 0; d < rank; ++d) flat = flat * static_cast<size_t>(shape[d]) + onnx[d];
      const double v = T(c).data[ir::broadcast_offset(flat, T(c).shape, shape)];
      if (t == "Div" && v == 0) return true;
      if (t == "Add" || t == "Sub") bias[j] = static_cast<float>((t == "Sub" && !swapped ? -v : v) / so + zo);
      if (t == "Mul" || t == "Div") g[j] = static_cast<float>(t == "Mul" ? v : 1.0 / v);
    }
  }
  const Activation act = activation_of(n);
  const float lo = qclamp(act.min, qt), hi = qclamp(act.max, qt);
  const float zx = static_cast<float>(T(q).zero_point);
  // Per row: the operand's value v (a float, or an 8-bit value's integer m as (m - zc) * sc)
  // makes the row's scale (Mul: a * v, Div: a / v) or moves its zero point (Add: zx - v / sx,
  // Sub: zx + v / sx).
  int cs = -1;
  bool c8 = false;
  double sc = 1, zc = 0;
  if (!constant) {
    c8 = T(c).deq_of >= 0;
    if (c8) {
      const int qc = relaid_s8(T(c).deq_of, Layout::PLAIN);
      cs = T(qc).storage, sc = T(qc).scale, zc = T(qc).zero_point;
    } else {
      cs = T(as_plain(c)).storage;
    }
  }
  Value qo = as_s8(shaped_like(T(q)), qt.scale, qt.zero_point, qt.u8);
  const int is = T(q).storage, os = alloc(&qo);
  const size_t rows = total / row;
  const char kind = t == "Add" ? '+' : t == "Sub" ? '-' : t == "Mul" ? '*' : '/';
  add_s8_host(constant ? "host_affine_s8" : "host_row_scale_s8",
              [net = net_.get(), is, os, cs, c8, sc, zc, sx, rows, row, zx, scale, kind, lo, hi, g = std::move(g),
               bias = std::move(bias)] {
                for_units_s8(net, is, os, rows, row, [&](const int8_t* in, int8_t* out, size_t r) {
                  float a = scale, mean = zx;
                  if (cs >= 0) {
                    const double v = c8 ? (net->Q(cs)[r] - zc) * sc : net->F(cs)[r];
                    if (kind == '*' || kind == '/') {
                      a = static_cast<float>(kind == '*' ? scale * v : scale / v);
                    } else {
                      mean = static_cast<float>(zx + (kind == '+' ? -v : v) / sx);
                    }
                  }
                  s8k::affine(in, out, row, mean, a, g.data(), bias.data(), lo, hi);
                });
              });
  *lowered = true;
  return define_quantized(qt, std::move(qo));
}

}  // namespace internal
}  // namespace zdl
