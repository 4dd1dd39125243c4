// Element-wise operators on the 8-bit engine: Relu/Clip between equal quantisations clamp the
// integers; Add and Mul of two dequantised values into a QuantizeLinear run on the integers.

#include "lower/lowering.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {

bool Lowering::s8_clip(const ir::Node& n) {
  int x;
  float lo, hi;
  if (!lookup(n, 0, &x) || !passes::clip_bounds(n, graph_, &lo, &hi)) return f32_unary(n);
  // Same quantisation on both sides: clamp the integers.
  QuantTarget qt;
  if (!requantised_alike(x, n, &qt)) return f32_unary(n);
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
  Value out;
  QuantTarget qt;
  const std::string& t = n.op_type();
  if ((t != "Add" && t != "Mul") || !broadcast_shape(T(a).shape, T(b).shape, &out.shape) || T(a).deq_of < 0 ||
      T(b).deq_of < 0 || !quantize_target(n, &qt)) {
    return f32_binary(n);
  }
  const bool nhwc = out.shape.size() == 4 && (T(a).layout == Layout::NHWC || T(b).layout == Layout::NHWC);
  out.layout = nhwc ? Layout::NHWC : Layout::PLAIN;
  const bool add = t == "Add";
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
  const Create create = add ? xnn_create_add_nd_qs8 : xnn_create_multiply_nd_qs8;
  const Setup bind = add ? xnn_setup_add_nd_qs8 : xnn_setup_multiply_nd_qs8;
  xnn_operator_t op = nullptr;
  const xnn_status st =
      create(static_cast<int8_t>(qa.zero_point), qa.scale, static_cast<int8_t>(qb.zero_point), qb.scale,
             static_cast<int8_t>(qt.zero_point), qt.scale, qclamp(act.min, qt), qclamp(act.max, qt), 0, &op);
  if (!add_s8_op(st, op, add ? "add_nd_qs8" : "multiply_nd_qs8", [=, net = net_.get()] {
        return bind(op, da.size(), da.data(), db.size(), db.data(), net->Q(sa), net->Q(sb), net->Q(so), net->pool());
      })) {
    return f32_binary(n);
  }
  return define_quantized(qt, std::move(qo));
}

}  // namespace internal
}  // namespace zdl
