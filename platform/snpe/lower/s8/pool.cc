// Pooling on the 8-bit engine: MaxPool keeping its input's quantisation, GlobalAveragePool into
// a QuantizeLinear.

#include "lower/lowering.h"

namespace zdl {
namespace internal {

bool Lowering::s8_max_pool(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  QuantTarget qt;
  const Value& xt = T(x);
  if (xt.shape.size() != 4 || xt.layout != Layout::NHWC || (n.output_size() > 1 && !n.output(1).empty()) ||
      attr_int(n, "storage_order", 0) != 0 || !requantised_alike(x, n, &qt)) {
    return f32_pool(n, true);
  }
  const auto xs = xt.shape;
  ConvGeometry g;
  std::string why;
  if (!window_geometry(xs[2], xs[3], attr_ints(n, "kernel_shape"), attr_ints(n, "strides"), attr_ints(n, "dilations"),
                       attr_ints(n, "pads"), attr_string(n, "auto_pad", "NOTSET"), attr_int(n, "ceil_mode", 0) != 0, &g,
                       &why) ||
      g.kh * g.kw == 1) {
    return f32_pool(n, true);
  }
  Value out;
  out.shape = {xs[0], xs[1], g.oh, g.ow};
  out.layout = Layout::NHWC;
  const size_t C = xs[1], nb = xs[0], ih = xs[2], iw = xs[3];
  Value qo = as_s8(out, qt.scale, qt.zero_point, qt.u8);
  const int is = T(xt.deq_of).storage, os = alloc(&qo);
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_max_pooling2d_nhwc_s8(g.pt, g.pr, g.pb, g.pl, g.kh, g.kw, g.sh, g.sw, g.dh, g.dw, C,
                                                         C, C, -128, 127, 0, &op);
  if (!add_s8_op(st, op, "max_pooling2d_nhwc_s8", [net = net_.get(), op, nb, ih, iw, is, os] {
        return xnn_setup_max_pooling2d_nhwc_s8(op, nb, ih, iw, net->Q(is), net->Q(os), net->pool());
      })) {
    return f32_pool(n, true);
  }
  return define_quantized(qt, std::move(qo));
}

bool Lowering::s8_global_pool(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  QuantTarget qt;
  const Value& xt = T(x);
  if (xt.shape.size() != 4 || xt.layout != Layout::NHWC || xt.deq_of < 0 || !quantize_target(n, &qt)) {
    return f32_global_pool(n);
  }
  const auto xs = xt.shape;
  const size_t C = xs[1], nb = xs[0], hw = xs[2] * xs[3];
  const Value& qin = T(xt.deq_of);
  if (!requantisable(static_cast<double>(qin.scale) / qt.scale / hw)) return f32_global_pool(n);
  Value out;
  out.shape = {xs[0], xs[1], 1, 1};
  out.layout = Layout::NHWC;
  Value qo = as_s8(out, qt.scale, qt.zero_point, qt.u8);
  const int is = qin.storage, os = alloc(&qo);
  xnn_operator_t op = nullptr;
  const xnn_status st =
      xnn_create_global_average_pooling_nwc_qs8(C, C, C, static_cast<int8_t>(qin.zero_point), qin.scale,
                                                static_cast<int8_t>(qt.zero_point), qt.scale, -128, 127, 0, &op);
  if (!add_s8_op(st, op, "global_average_pooling_nwc_qs8", [net = net_.get(), op, nb, hw, is, os] {
        return xnn_setup_global_average_pooling_nwc_qs8(op, nb, hw, net->Q(is), net->Q(os), net->pool());
      })) {
    return f32_global_pool(n);
  }
  return define_quantized(qt, std::move(qo));
}

}  // namespace internal
}  // namespace zdl
