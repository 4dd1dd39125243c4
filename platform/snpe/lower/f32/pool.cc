// Pooling on the float engine: MaxPool, AveragePool, GlobalAveragePool (2D, channel-last).

#include <algorithm>

#include "lower/lowering.h"

namespace zdl {
namespace internal {

bool Lowering::f32_max_pool(const ir::Node& n) {
  return f32_pool(n, true);
}
bool Lowering::f32_average_pool(const ir::Node& n) {
  return f32_pool(n, false);
}

bool Lowering::f32_pool(const ir::Node& n, bool max) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (n.output_size() > 1 && !n.output(1).empty()) return node_fail(n, "with an indices output is not supported");
  if (T(x).shape.size() != 4)
    return node_fail(n, "needs a 4D spatial input (2D pooling), got " + dims_text(T(x).shape));
  if (attr_int(n, "storage_order", 0) != 0) return node_fail(n, "with column-major storage_order is not supported");
  const auto xs = T(x).shape;
  ConvGeometry g;
  std::string why;
  const bool ceil_mode = attr_int(n, "ceil_mode", 0) != 0;
  if (!window_geometry(xs[2], xs[3], attr_ints(n, "kernel_shape"), attr_ints(n, "strides"),
                       max ? attr_ints(n, "dilations") : std::vector<int64_t>(), attr_ints(n, "pads"),
                       attr_string(n, "auto_pad", "NOTSET"), ceil_mode, &g, &why)) {
    return node_fail(n, why);
  }
  if (g.kh * g.kw == 1) return node_fail(n, "with a 1x1 window is not supported");
  Value out;
  out.shape = {xs[0], xs[1], g.oh, g.ow};
  out.layout = Layout::NHWC;
  const size_t C = xs[1], nb = xs[0];
  x = as_nhwc(x);
  // The kernels leave padding out of the average. Padding that counts is made real first (zeros),
  // leaving only the ceil_mode overhang, which never counts. ceil_mode may also leave the last
  // rows or columns of padding out of every window: those are not made.
  if (!max && attr_int(n, "count_include_pad", 0) != 0 && (g.pt || g.pl || g.pb || g.pr)) {
    ConvGeometry plain;
    if (!window_geometry(xs[2], xs[3], attr_ints(n, "kernel_shape"), attr_ints(n, "strides"), {}, attr_ints(n, "pads"),
                         attr_string(n, "auto_pad", "NOTSET"), false, &plain, &why)) {
      return node_fail(n, why);
    }
    const int64_t pb = std::min(plain.pb, g.pb), pr = std::min(plain.pr, g.pr);
    const float zero = 0.0f;
    Value padded;
    if (!emit_pad(n, x, {0, 0, plain.pt, plain.pl, 0, 0, pb, pr}, &zero, false, &padded)) return false;
    x = add_value(std::move(padded));
    g.pb -= pb, g.pr -= pr, g.pt = 0, g.pl = 0;
  }
  const size_t ih = T(x).shape[2], iw = T(x).shape[3];
  if (!windows_touch_input(g, ih, iw)) return node_fail(n, "has a window that lies wholly in the padding");
  if (!kernels_agree(g, ih, iw)) return node_fail(n, "has a window geometry the CPU kernels do not take");
  const int is = T(x).storage, os = alloc(&out);
  if (max && dilated_into_padding(g)) {
    add_host("host_max_pool", [net = net_.get(), is, os, ih, iw, C, nb, g] {
      net->parallel(nb * g.oh, [&](size_t row) { max_pool_nhwc_row(net->F(is), net->F(os), ih, iw, C, g, row); });
    });
    return define_out(n, std::move(out));
  }
  // Windows larger than one pass of the max-pooling kernels are taken in several passes, each
  // after the first loading the output so far in whole vectors, past its last element: the
  // output stays in the network's padded memory.
  net_->storage(os).read_back = max;
  xnn_operator_t op = nullptr;
  xnn_status st;
  using Setup = xnn_status (*)(xnn_operator_t, size_t, size_t, size_t, const float*, float*, pthreadpool_t);
  Setup bind;
  if (max) {
    st = xnn_create_max_pooling2d_nhwc_f32(g.pt, g.pr, g.pb, g.pl, g.kh, g.kw, g.sh, g.sw, g.dh, g.dw, C, C, C,
                                           -INFINITY, INFINITY, 0, &op);
    bind = xnn_setup_max_pooling2d_nhwc_f32;
  } else {
    st = xnn_create_average_pooling2d_nhwc_f32(g.pt, g.pr, g.pb, g.pl, g.kh, g.kw, g.sh, g.sw, C, C, C, -INFINITY,
                                               INFINITY, 0, &op);
    bind = xnn_setup_average_pooling2d_nhwc_f32;
  }
  if (!add_op(n, st, op, max ? "max_pooling2d_nhwc_f32" : "average_pooling2d_nhwc_f32",
              [net = net_.get(), op, bind, nb, ih, iw, is, os] {
                return bind(op, nb, ih, iw, net->F(is), net->F(os), net->pool());
              })) {
    return false;
  }
  return define_out(n, std::move(out));
}

bool Lowering::f32_global_pool(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (T(x).shape.size() != 4) return node_fail(n, "needs a 4D spatial input");
  const auto xs = T(x).shape;
  Value out;
  out.shape = {xs[0], xs[1], 1, 1};
  out.layout = Layout::NHWC;
  const size_t C = xs[1], nb = xs[0], hw = xs[2] * xs[3];
  x = as_nhwc(x);
  const int is = T(x).storage, os = alloc(&out);
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_global_average_pooling_nwc_f32(C, C, C, -INFINITY, INFINITY, 0, &op);
  if (!add_op(n, st, op, "global_average_pooling_nwc_f32", [net = net_.get(), op, nb, hw, is, os] {
        return xnn_setup_global_average_pooling_nwc_f32(op, nb, hw, net->F(is), net->F(os), net->pool());
      })) {
    return false;
  }
  return define_out(n, std::move(out));
}

}  // namespace internal
}  // namespace zdl
