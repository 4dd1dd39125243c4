// QuantizeLinear and DequantizeLinear on the float engine: constants are converted at build,
// everything else is emulated exactly in float (round half to even, saturation).

#include <algorithm>

#include "lower/lowering.h"

namespace zdl {
namespace internal {

// Turns floats into quantised integers held as floats, and back, by scale and zero point. Both
// directions look up the input and its parameters first and then split: a constant is computed at
// once into new constant data, anything else becomes a short chain of float operators run with the
// network. In that chain an intermediate has to pass through add_value before emit_binary can take
// it as an operand.
bool Lowering::f32_quantize(const ir::Node& n) {
  int x;
  QuantParams qp;
  if (!lookup(n, 0, &x) || !quant_params(n, x, &qp)) return false;
  if (qp.type == onnx::TensorProto::INT32) return node_fail(n, "to 32-bit integers is not supported");
  double lo, hi;
  qrange(qp.type, &lo, &hi);
  const Value xt = T(x);
  if (xt.is_const) {
    Value out = xt;
    out.storage = -1;
    out.const_type = qp.type;
    // The zero point is added after rounding and the clamp comes last. With scale 0.5, zero point
    // 3 and range 0 to 255, 1.25 gives 2.5, rounds to the even 2 and becomes 5, while 200 gives
    // 403 and is held at 255.
    for (size_t i = 0; i < out.data.size(); ++i) {
      const size_t p = param_index(i, xt.shape, qp.axis, qp.scales.size());
      out.data[i] = static_cast<float>(
          std::max(lo, std::min(hi, static_cast<double>(std::nearbyint(xt.data[i] / qp.scales[p])) + qp.zps[p])));
    }
    return define_out(n, std::move(out));
  }
  // clamp(round_half_even(x / scale) + zero_point).
  int sid, zid;
  add_quant_constants(xt, qp, &sid, &zid);
  Value div = shaped_like(xt);
  Value rounded = div, out = div;
  if (!emit_binary(n, '/', x, sid, &div, Activation())) return false;
  const int dis = div.storage;
  const int ros = alloc(&rounded);
  const size_t count = numel(div.shape);
  xnn_operator_t op = nullptr;
  // One channel with strides of 1 makes the operator treat the tensor as a flat run of count
  // elements, whatever its layout.
  const xnn_status st = xnn_create_bankers_rounding_nc_f32(1, 1, 1, 0, &op);
  if (!add_eltwise_op(n, st, op, "bankers_rounding_nc_f32", xnn_setup_bankers_rounding_nc_f32, dis, ros, count))
    return false;
  const int rid = add_value(std::move(rounded));
  Activation act;
  act.min = static_cast<float>(lo);
  act.max = static_cast<float>(hi);
  if (!emit_binary(n, '+', rid, zid, &out, act)) return false;
  return define_out(n, std::move(out));
}

bool Lowering::dequantize_constant(const ir::Node& n, int x, const QuantParams& qp) {
  Value& xt = T(x);
  Value out = shaped_like(xt);
  out.is_const = true;
  out.const_q = true;
  // The integers have to be saved before the data is moved out and overwritten below.
  if (xt.const_type == onnx::TensorProto::INT8) out.q_ints.assign(xt.data.begin(), xt.data.end());
  out.q_scales = qp.scales;
  out.q_zps = qp.zps;
  out.q_axis = qp.axis;
  out.const_type = xt.const_type;
  // The integers' own floats become the dequantised ones when nothing else reads them (a
  // weight's DequantizeLinear): the weight is not held a third time.
  if (sole_reader(n.input(0)) == current_index_) {
    out.data = std::move(xt.data);
    xt.data.clear();
  } else {
    out.data = xt.data;
  }
  for (size_t i = 0; i < out.data.size(); ++i) {
    const size_t p = param_index(i, out.shape, qp.axis, qp.scales.size());
    out.data[i] = (out.data[i] - qp.zps[p]) * qp.scales[p];
  }
  return define_out(n, std::move(out));
}

bool Lowering::f32_dequantize(const ir::Node& n) {
  int x;
  QuantParams qp;
  if (!lookup(n, 0, &x) || !quant_params(n, x, &qp)) return false;
  const Value xt = T(x);
  if (xt.is_const) return dequantize_constant(n, x, qp);
  // (x - zero_point) * scale.
  int sid, zid;
  add_quant_constants(xt, qp, &sid, &zid);
  Value shifted = shaped_like(xt);
  Value out = shifted;
  // The zero point is in integer units, so it is subtracted before scaling: 130 with zero point
  // 128 and scale 0.5 gives 1.
  if (!emit_binary(n, '-', x, zid, &shifted, Activation())) return false;
  const int hid = add_value(std::move(shifted));
  if (!emit_binary(n, '*', hid, sid, &out, Activation())) return false;
  return define_out(n, std::move(out));
}

}  // namespace internal
}  // namespace zdl
