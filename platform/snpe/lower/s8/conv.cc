// Convolution on the 8-bit engine: int8 input, int8 weights (symmetric, per channel or per
// tensor), int32 bias, output into a QuantizeLinear.

#include <algorithm>

#include "lower/lowering.h"

namespace zdl {
namespace internal {

// Lowers a convolution to XNNPACK's per-channel int8 operator when input, weights and output are
// all quantised in a form it accepts. Otherwise the node goes to f32_conv_from with the parameters
// already parsed, including an input that may have been relaid by then. Weights and bias are
// converted here at build; the setup closure only binds addresses.
bool Lowering::s8_conv(const ir::Node& n) {
  ConvParams p;
  if (!conv_params(n, &p)) return false;
  // A plain int8 input (after a channel shuffle, say) changes order, not type.
  if (T(p.x).deq_of >= 0 && T(p.x).storage < 0 && T(p.x).layout != Layout::NHWC)
    p.x = add_value(dequantised(relaid_s8(T(p.x).deq_of, Layout::NHWC)));
  QuantTarget qt;
  // Read after the relay above, so that xt is the channel-last value when there is one.
  const Value& xt = T(p.x);
  const Value& wt = T(p.w);
  const int64_t M = p.M;
  if (xt.deq_of < 0 || xt.layout != Layout::NHWC || !wt.const_q || !quantize_target(n, &qt) ||
      !std::all_of(wt.q_zps.begin(), wt.q_zps.end(), [](int z) { return z == 0; }) ||
      !(wt.q_scales.size() == 1 || (wt.q_axis == 0 && static_cast<int64_t>(wt.q_scales.size()) == M)) ||
      wt.const_type != onnx::TensorProto::INT8) {
    return f32_conv_from(n, p);
  }
  const Value& qin = T(xt.deq_of);
  const ConvGeometry& g = p.g;
  std::vector<float> wscale(M);
  // The operator wants one scale per output channel, so a per-tensor scale is repeated M times.
  for (int64_t o = 0; o < M; ++o) wscale[o] = wt.q_scales.size() == 1 ? wt.q_scales[0] : wt.q_scales[o];
  std::vector<int8_t> qkernel(p.kernel.size());
  oihw_to_ohwi(wt.q_ints.data(), qkernel.data(), M, p.cin, g.kh, g.kw);
  std::vector<int32_t> qbias(M, 0);
  for (int64_t o = 0; o < M; ++o) {
    // The int32 sums count in steps of input scale times weight scale, and the bias must use the
    // same step: scales 0.5 and 0.02 give 0.01, in which a bias of 1.0 is 100 steps. One channel
    // that does not fit sends the whole node to float.
    const double bs = static_cast<double>(qin.scale) * wscale[o];
    if (!requantisable(bs / qt.scale) || !quantise_bias(p.bias[o], bs, &qbias[o])) return f32_conv_from(n, p);
  }
  const Activation act = activation_of(n);
  Value out;
  out.shape = {p.N, M, g.oh, g.ow};
  out.layout = Layout::NHWC;
  Value qo = as_s8(out, qt.scale, qt.zero_point, qt.u8);
  const int is = qin.storage, os = alloc(&qo);
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_convolution2d_nhwc_qc8(
      g.pt, g.pr, g.pb, g.pl, g.kh, g.kw, g.sh, g.sw, g.dh, g.dw, p.group, p.cin, p.cout, p.C, M,
      static_cast<int8_t>(qin.zero_point), qin.scale, wscale.data(), qkernel.data(), qbias.data(),
      static_cast<int8_t>(qt.zero_point), qt.scale, qclamp(act.min, qt), qclamp(act.max, qt), 0, &op);
  const size_t ih = p.IH, iw = p.IW, nb = p.N;
  // Addresses are looked up inside the closure, since an output in a user buffer can move between
  // runs and setup is then called again.
  if (!add_s8_op(st, op, "convolution2d_nhwc_qc8", [net = net_.get(), op, nb, ih, iw, is, os] {
        return xnn_setup_convolution2d_nhwc_qc8(op, nb, ih, iw, net->Q(is), net->Q(os), net->pool());
      })) {
    return f32_conv_from(n, p);
  }
  return define_quantized(qt, std::move(qo));
}

}  // namespace internal
}  // namespace zdl
