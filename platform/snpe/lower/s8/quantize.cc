// QuantizeLinear and DequantizeLinear on the 8-bit engine: a per-tensor QuantizeLinear of a
// float value converts it to int8 once; a DequantizeLinear of an int8 value costs nothing (its
// readers take the integers, or convert them when they run in float).

#include "lower/lowering.h"

namespace zdl {
namespace internal {

bool Lowering::s8_quantize(const ir::Node& n) {
  int x;
  QuantParams qp;
  if (!lookup(n, 0, &x) || !quant_params(n, x, &qp)) return false;
  if (T(x).is_const || qp.scales.size() != 1 || qp.type == onnx::TensorProto::INT32) return f32_quantize(n);
  const float scale = qp.scales[0];
  const bool u8 = qp.type == onnx::TensorProto::UINT8;
  const int zp = qp.zps[0] - (u8 ? 128 : 0);
  if (T(x).deq_of >= 0) {
    // Integers dequantised and quantised again: the same integers, or a table between the two.
    const int q = T(x).deq_of;
    Value out = T(q);
    out.from_u8 = u8;
    if (T(q).scale == scale && T(q).zero_point == zp) return define_out(n, std::move(out));
    out.scale = scale, out.zero_point = zp;
    const int os = alloc(&out);
    emit_table(T(q).storage, os, numel(out.shape), requant_table(T(q), scale, zp));
    return define_out(n, std::move(out));
  }
  x = as_float(x);
  Value out = as_s8(shaped_like(T(x)), scale, zp, u8);
  const int is = T(x).storage, os = alloc(&out);
  const size_t count = numel(out.shape);
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_convert_nc_f32_qs8(1, 1, 1, scale, static_cast<int8_t>(zp), -128, 127, 0, &op);
  if (!add_op(n, st, op, "convert_nc_f32_qs8", [net = net_.get(), op, count, is, os] {
        return xnn_setup_convert_nc_f32_qs8(op, count, net->F(is), net->Q(os), net->pool());
      })) {
    return false;
  }
  return define_out(n, std::move(out));
}

bool Lowering::s8_dequantize(const ir::Node& n) {
  int x;
  QuantParams qp;
  if (!lookup(n, 0, &x) || !quant_params(n, x, &qp)) return false;
  if (V(x).is_const || V(x).elem != Elem::S8) return f32_dequantize(n);
  const Value& xt = T(x);
  if (qp.scales.size() != 1) return node_fail(n, "per axis of an 8-bit tensor is not supported");
  const int zp = qp.zps[0] - (xt.from_u8 ? 128 : 0);
  if (qp.scales[0] != xt.scale || zp != xt.zero_point) {
    // Parameters differ from the quantisation: treat the integers with the new ones.
    Value q = xt;
    q.scale = qp.scales[0];
    q.zero_point = zp;
    x = add_value(std::move(q));
  }
  Value out = shaped_like(T(x));
  out.deq_of = x;
  return define_out(n, std::move(out));
}

}  // namespace internal
}  // namespace zdl
