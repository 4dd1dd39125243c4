// Pooling on the 8-bit engine: MaxPool keeping its input's quantisation, GlobalAveragePool into
// a QuantizeLinear.

#include <algorithm>

#include "lower/lowering.h"

namespace zdl {
namespace internal {

// Taking a maximum does not depend on scale or zero point as long as both sides share them, so the
// integers can be compared as they are. That is why the path insists on requantised_alike. Its
// other conditions send the node to the float form, which starts over from the same node since
// nothing has been emitted yet.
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
      g.kh * g.kw == 1 || !windows_touch_input(g, xs[2], xs[3]) || !kernels_agree(g, xs[2], xs[3])) {
    return f32_pool(n, true);
  }
  Value out;
  out.shape = {xs[0], xs[1], g.oh, g.ow};
  out.layout = Layout::NHWC;
  const size_t C = xs[1], nb = xs[0], ih = xs[2], iw = xs[3];
  Value qo = as_s8(out, qt.scale, qt.zero_point, qt.u8);
  const int is = T(xt.deq_of).storage, os = alloc(&qo);
  // Dilated windows that reach into the padding go to a host kernel instead of the XNNPACK
  // operator. One task computes one output row of one image, so nb = 2 and g.oh = 3 give six tasks
  // that can run on different threads.
  if (dilated_into_padding(g)) {
    add_s8_host("host_max_pool_s8", [net = net_.get(), is, os, ih, iw, C, nb, g] {
      net->parallel(nb * g.oh, [&](size_t row) { max_pool_nhwc_row(net->Q(is), net->Q(os), ih, iw, C, g, row); });
    });
    return define_quantized(qt, std::move(qo));
  }
  net_->storage(os).read_back = true;  // as on the float engine: several passes reread it
  xnn_operator_t op = nullptr;
  // XNNPACK takes the padding clockwise from the top: top, right, bottom, left. The bounds -128
  // and 127 leave the int8 result unclamped, and no scale is passed because input and output share
  // one.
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
  // The kernel sums hw integers per channel and rescales once, so its factor is input scale over
  // output scale over hw. With scales 0.02 and 0.01 and a 7x7 input that is 2 / 49, about 0.041.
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

namespace zdl {
namespace internal {

// AveragePool on int8 values into a QuantizeLinear: a host kernel over the channel-last
// integers (the kernels' 8-bit average pooling takes unsigned values only). The divisor counts
// the window's positions inside the input, or with count_include_pad inside the padded input
// (the ceil_mode overhang never counts).
bool Lowering::s8_average_pool(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  QuantTarget qt;
  const Value& xt = T(x);
  if (xt.shape.size() != 4 || xt.deq_of < 0 || (n.output_size() > 1 && !n.output(1).empty()) ||
      !quantize_target(n, &qt)) {
    return f32_pool(n, false);
  }
  const auto xs = xt.shape;
  ConvGeometry g, plain;
  std::string why;
  const bool ceil_mode = attr_int(n, "ceil_mode", 0) != 0;
  // The geometry is worked out twice. `g` follows ceil_mode and gives the output size; `plain`
  // ignores it, so its bottom and right padding exclude the overhang and can serve the divisor
  // below.
  if (!window_geometry(xs[2], xs[3], attr_ints(n, "kernel_shape"), attr_ints(n, "strides"), {}, attr_ints(n, "pads"),
                       attr_string(n, "auto_pad", "NOTSET"), ceil_mode, &g, &why) ||
      !window_geometry(xs[2], xs[3], attr_ints(n, "kernel_shape"), attr_ints(n, "strides"), {}, attr_ints(n, "pads"),
                       attr_string(n, "auto_pad", "NOTSET"), false, &plain, &why) ||
      g.kh * g.kw == 1) {
    return f32_pool(n, false);
  }
  const bool include_pad = attr_int(n, "count_include_pad", 0) != 0;
  // Without counted padding, a window lying wholly outside the input would have nothing to divide
  // by, so such shapes leave the integer path.
  if (!include_pad && !windows_touch_input(g, xs[2], xs[3])) return f32_pool(n, false);
  const int q = relaid_s8(xt.deq_of, Layout::NHWC);
  const Value& qin = T(q);
  Value out;
  out.shape = {xs[0], xs[1], g.oh, g.ow};
  out.layout = Layout::NHWC;
  Value qo = as_s8(out, qt.scale, qt.zero_point, qt.u8);
  const int is = qin.storage, os = alloc(&qo);
  const int64_t nb = xs[0], C = xs[1], ih = xs[2], iw = xs[3];
  const double in_scale = qin.scale, out_scale = qt.scale;
  const int zin = qin.zero_point, zout = qt.zero_point;
  add_s8_host("host_average_pool_s8", [net = net_.get(), is, os, nb, C, ih, iw, g, plain, include_pad, in_scale,
                                       out_scale, zin, zout] {
    const int8_t* in = net->Q(is);
    int8_t* o = net->Q(os);
    std::vector<int32_t> sum(C);
    for (int64_t b = 0; b < nb; ++b)
      for (int64_t oy = 0; oy < g.oh; ++oy)
        for (int64_t ox = 0; ox < g.ow; ++ox) {
          // The window starts at y0, which is negative inside the leading padding. With kernel 3,
          // stride 2, top padding 1 and height 5, the first row has y0 = -1, y1 = 2 and ys = 0, so
          // two input rows are summed.
          const int64_t y0 = oy * g.sh - g.pt, x0 = ox * g.sw - g.pl;
          const int64_t y1 = std::min(y0 + g.kh, ih), x1 = std::min(x0 + g.kw, iw);
          const int64_t ys = std::max<int64_t>(y0, 0), xs0 = std::max<int64_t>(x0, 0);
          std::fill(sum.begin(), sum.end(), 0);
          for (int64_t y = ys; y < y1; ++y)
            for (int64_t xx = xs0; xx < x1; ++xx) {
              const int8_t* px = in + ((b * ih + y) * iw + xx) * C;
              for (int64_t c = 0; c < C; ++c) sum[c] += px[c] - zin;
            }
          int64_t count = (y1 - ys) * (x1 - xs0);
          if (include_pad) {
            // For height 6, kernel 3, stride 2 and no padding, ceil_mode adds a window at y0 = 4.
            // Here py1 is min(7, 6) = 6, so it counts two rows, not three.
            const int64_t py1 = std::min(y0 + g.kh, ih + plain.pb), px1 = std::min(x0 + g.kw, iw + plain.pr);
            count = (py1 - std::max(y0, -plain.pt)) * (px1 - std::max(x0, -plain.pl));
          }
          // One factor covers the average and the change of scale. With scales 0.1 and 0.2, a
          // count of 4 and a sum of 40, k is 0.125 and the result is 5 before the output zero
          // point. The lower bound of 1 keeps the division defined.
          const double k = in_scale / out_scale / static_cast<double>(std::max<int64_t>(count, 1));
          for (int64_t c = 0; c < C; ++c) {
            // The zero point is added after rounding, so a tie is settled on the unshifted value;
            // clamping comes last, before the narrowing cast.
            const double r = std::nearbyint(sum[c] * k) + zout;
            *o++ = static_cast<int8_t>(std::max(-128.0, std::min(127.0, r)));
          }
        }
  });
  return define_quantized(qt, std::move(qo));
}

}  // namespace internal
}  // namespace zdl
