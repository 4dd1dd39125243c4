// Convolution on the 8-bit engine: int8 input, int8 weights (symmetric, per channel or per
// tensor), int32 bias, output into a QuantizeLinear. Convolutions of one group run on the
// byte dot-product kernels of s8/dot.h where the CPU has them, depthwise ones (one channel per
// group) on s8/depthwise.h (the same results either way), the rest on XNNPACK's.

#include <algorithm>
#include <cstring>
#include <memory>

#include "lower/lowering.h"
#include "lower/s8/depthwise.h"
#include "lower/s8/dot.h"

namespace zdl {
namespace internal {

namespace {

// The input of a convolution as the rows of a matrix product: one row per output pixel, its
// window's pixels (channel-last, tap after tap) side by side.
struct Im2Row {
  ConvGeometry g;
  int64_t ih, iw, c;
  int8_t zp;
  // A window of one tap without padding is a pixel of the input as it lies: no copy.
  bool in_place() const { return g.kh == 1 && g.kw == 1 && g.pt == 0 && g.pl == 0 && g.pb == 0 && g.pr == 0; }
  // Row `i` of `in`, at `at` (kh x kw x c bytes) unless in place; the padding is the input's
  // zero point, which adds nothing to the sums.
  const int8_t* row(const int8_t* in, size_t i, int8_t* at) const {
    const int64_t per_image = g.oh * g.ow;
    const int64_t b = static_cast<int64_t>(i) / per_image, oy = static_cast<int64_t>(i) % per_image / g.ow;
    const int64_t ox = static_cast<int64_t>(i) % g.ow;
    const int8_t* image = in + b * ih * iw * c;
    if (in_place()) return image + (oy * g.sh * iw + ox * g.sw) * c;
    int8_t* start = at;
    const int64_t ix0 = ox * g.sw - g.pl;
    for (int64_t ky = 0; ky < g.kh; ++ky) {
      const int64_t iy = oy * g.sh - g.pt + ky * g.dh;
      if (g.dw == 1 && iy >= 0 && iy < ih && ix0 >= 0 && ix0 + g.kw <= iw) {
        // The window's row lies inside the input: its taps are adjacent pixels.
        std::memcpy(at, image + (iy * iw + ix0) * c, g.kw * c);
        at += g.kw * c;
        continue;
      }
      for (int64_t kx = 0; kx < g.kw; ++kx, at += c) {
        const int64_t ix = ix0 + kx * g.dw;
        if (iy < 0 || iy >= ih || ix < 0 || ix >= iw) {
          std::memset(at, zp, c);
        } else {
          std::memcpy(at, image + (iy * iw + ix) * c, c);
        }
      }
    }
    return start;
  }
};

}  // namespace

void Lowering::add_dot_conv(const ConvParams& p, const Value& qin, const std::vector<int8_t>& kernel,
                            const std::vector<int32_t>& bias, const std::vector<float>& wscale, const QuantTarget& qt,
                            const Activation& act, int os) {
  const Im2Row rows{p.g, p.IH, p.IW, p.C, static_cast<int8_t>(qin.zero_point)};
  const size_t K = p.g.kh * p.g.kw * p.C, M = p.M;
  auto w = std::make_shared<const S8DotWeights>(s8_dot_pack(kernel.data(), M, K, bias.data(), qin.zero_point,
                                                            wscale.data(), wscale.size(), qin.scale, qt.scale,
                                                            qt.zero_point, qclamp(act.min, qt), qclamp(act.max, qt)));
  const size_t pixels = p.N * p.g.oh * p.g.ow;
  const S8DotTasks tasks = s8_dot_tasks(*w, pixels, s8_dot_threads(net_->pool()));
  const int is = qin.storage;
  const auto run = [net = net_.get(), w, tasks, pixels, is, os, rows] {
    const int8_t* in = net->Q(is);
    int8_t* out = net->Q(os);
    net->parallel(tasks.count(), [&](size_t t) {
      thread_local std::vector<int8_t> scratch;
      const auto row = [&](size_t i, int8_t* at) { return rows.row(in, i, at); };
      s8_dot_run_task(*w, tasks, t, pixels, row, out, w->n, rows.in_place() ? nullptr : &scratch);
    });
  };
  add_s8_host(rows.in_place() ? "dot_conv_1x1_s8" : "dot_conv_s8", run);
}

void Lowering::add_depthwise_conv(const ConvParams& p, const Value& qin, const std::vector<int8_t>& kernel,
                                  const std::vector<int32_t>& bias, const std::vector<float>& wscale,
                                  const QuantTarget& qt, const Activation& act, int os) {
  S8DepthwiseShape s;
  s.n = p.N, s.ih = p.IH, s.iw = p.IW, s.c = p.C;
  s.kh = p.g.kh, s.kw = p.g.kw, s.sh = p.g.sh, s.sw = p.g.sw, s.dh = p.g.dh, s.dw = p.g.dw, s.pt = p.g.pt;
  s.pl = p.g.pl, s.oh = p.g.oh, s.ow = p.g.ow;
  auto w = std::make_shared<const S8DepthwiseWeights>(
      s8_depthwise_pack(s, kernel.data(), bias.data(), wscale.data(), wscale.size(), qin.zero_point, qin.scale,
                        qt.scale, qt.zero_point, qclamp(act.min, qt), qclamp(act.max, qt)));
  const int is = qin.storage;
  add_s8_host("depthwise_conv_s8", [net = net_.get(), w, s, is, os] {
    const int8_t* in = net->Q(is);
    int8_t* out = net->Q(os);
    net->parallel(s.n * s.oh, [&](size_t row) { s8_depthwise_row(*w, s, in, out, row); });
  });
}

bool Lowering::s8_conv(const ir::Node& n) {
  ConvParams p;
  if (!conv_params(n, &p)) return false;
  // A plain int8 input (after a channel shuffle, say) changes order, not type.
  if (T(p.x).deq_of >= 0 && T(p.x).storage < 0 && T(p.x).layout != Layout::NHWC)
    p.x = add_value(dequantised(relaid_s8(T(p.x).deq_of, Layout::NHWC)));
  QuantTarget qt;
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
  for (int64_t o = 0; o < M; ++o) wscale[o] = wt.q_scales.size() == 1 ? wt.q_scales[0] : wt.q_scales[o];
  std::vector<int8_t> qkernel(p.kernel.size());
  oihw_to_ohwi(wt.q_ints.data(), qkernel.data(), M, p.cin, g.kh, g.kw);
  std::vector<int32_t> qbias(M, 0);
  for (int64_t o = 0; o < M; ++o) {
    const double bs = static_cast<double>(qin.scale) * wscale[o];
    if (!requantisable(bs / qt.scale) || !quantise_bias(p.bias[o], bs, &qbias[o])) return f32_conv_from(n, p);
  }
  const Activation act = activation_of(n);
  Value out;
  out.shape = {p.N, M, g.oh, g.ow};
  out.layout = Layout::NHWC;
  Value qo = as_s8(out, qt.scale, qt.zero_point, qt.u8);
  const int is = qin.storage, os = alloc(&qo);
  // Depthwise: XNNPACK sums windows of more than 25 taps as a grouped product of one channel per
  // group, and its smaller windows are slower than the kernel's too.
  if (p.group == p.C && p.group == M && s8_depthwise_available() &&
      std::all_of(wscale.begin(), wscale.end(), [&](float s) { return requantisable(qin.scale * s / qt.scale); })) {
    add_depthwise_conv(p, qin, qkernel, qbias, wscale, qt, act, os);
    return define_quantized(qt, std::move(qo));
  }
  if (p.group == 1 && s8_dot_available() &&
      std::all_of(wscale.begin(), wscale.end(), [&](float s) { return requantisable(qin.scale * s / qt.scale); })) {
    add_dot_conv(p, qin, qkernel, qbias, wscale, qt, act, os);
    return define_quantized(qt, std::move(qo));
  }
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_convolution2d_nhwc_qc8(
      g.pt, g.pr, g.pb, g.pl, g.kh, g.kw, g.sh, g.sw, g.dh, g.dw, p.group, p.cin, p.cout, p.C, M,
      static_cast<int8_t>(qin.zero_point), qin.scale, wscale.data(), qkernel.data(), qbias.data(),
      static_cast<int8_t>(qt.zero_point), qt.scale, qclamp(act.min, qt), qclamp(act.max, qt), 0, &op);
  const size_t ih = p.IH, iw = p.IW, nb = p.N;
  if (!add_s8_op(st, op, "convolution2d_nhwc_qc8", [net = net_.get(), op, nb, ih, iw, is, os] {
        return xnn_setup_convolution2d_nhwc_qc8(op, nb, ih, iw, net->Q(is), net->Q(os), net->pool());
      })) {
    return f32_conv_from(n, p);
  }
  return define_quantized(qt, std::move(qo));
}

}  // namespace internal
}  // namespace zdl
