// Pooling on the GPU engine: MaxPool, AveragePool (padding counted or not, ceil_mode),
// GlobalAveragePool, and ReduceMean over height and width (the same average).

#include "lower/gpu/lowering.h"
#include "lower/lowering.h"

namespace zdl {
namespace internal {
namespace gpu {

bool GpuLowering::max_pool(const ir::Node& n) {
  return pool(n, true);
}
bool GpuLowering::average_pool(const ir::Node& n) {
  return pool(n, false);
}

bool GpuLowering::pool(const ir::Node& n, bool max) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (n.output_size() > 1 && !n.output(1).empty()) return node_fail(n, "with an indices output is not supported");
  const ir::Shape xs = T(x).shape;
  if (xs.size() != 4) return node_fail(n, "needs a 4D input (2D pooling), got " + ir::dims_text(xs));
  if (T(x).is_const) return node_fail(n, "needs a computed input");
  if (attr_int(n, "storage_order", 0) != 0) return node_fail(n, "with column-major storage_order is not supported");
  const bool ceil_mode = attr_int(n, "ceil_mode", 0) != 0;
  const std::vector<int64_t> dil = attr_ints(n, "dilations");
  ConvGeometry g, plain;
  std::string why;
  if (!window_geometry(xs[2], xs[3], attr_ints(n, "kernel_shape"), attr_ints(n, "strides"), dil, attr_ints(n, "pads"),
                       attr_string(n, "auto_pad", "NOTSET"), ceil_mode, &g, &why) ||
      !window_geometry(xs[2], xs[3], attr_ints(n, "kernel_shape"), attr_ints(n, "strides"), dil, attr_ints(n, "pads"),
                       attr_string(n, "auto_pad", "NOTSET"), false, &plain, &why))
    return node_fail(n, why);
  // Average pooling that counts padding counts the cells up to the stated padding, never the
  // overhang ceil_mode adds.
  const int mode = max ? 0 : attr_int(n, "count_include_pad", 0) != 0 ? 2 : 1;
  // A window of nothing but padding has no maximum and no average of the input (its padding
  // counts only when it is zeros that count), as on the CPU engines.
  if (mode != 2 && !windows_touch_input(g, xs[2], xs[3]))
    return node_fail(n, "has a window that lies wholly in the padding");
  const int out = new_image({xs[0], xs[1], g.oh, g.ow});
  if (out < 0) return false;
  const int64_t S = (xs[1] + 3) / 4, rows = xs[0] * g.oh;
  const std::vector<size_t> global = {static_cast<size_t>(g.ow), static_cast<size_t>(rows), static_cast<size_t>(S)};
  GpuNetwork& net = *this->net();
  const std::vector<Arg> args =
      joined({buffer_arg(net, T(x).image), pitch_arg(net, T(x).image), buffer_arg(net, T(out).image),
              pitch_arg(net, T(out).image), int_arg(xs[2]), int_arg(xs[3]), int_arg(g.oh), int_arg(g.ow)},
             joined(window_args(g), {int_arg(plain.pb), int_arg(plain.pr), int_arg(mode), int_arg(rows), int_arg(S),
                                     float_arg(n.act_min), float_arg(n.act_max)}));
  return launch_to(n, out, "pool2d", global, args, net.row_groups(global));
}

// The two means with kernels of their own, on the node's computed input x: over the channels
// (rank 2 to 4), or over the height and width of a 4D value; the caller has read the axes.
bool GpuLowering::reduce_mean(const ir::Node& n, int x, bool over_channels, bool keep) {
  const ir::Shape xs = T(x).shape;
  if (over_channels) {
    ir::Shape shape = xs;
    if (keep) {
      shape[1] = 1;
    } else {
      shape.erase(shape.begin() + 1);
    }
    return reduce_mean_channels(n, x) && reshape_to_value(n, names_at(n), shape);
  }
  if (!global_average_pool(n)) return false;
  if (!keep) define(n, alias(names_at(n), {xs[0], xs[1]}));
  return true;
}

bool GpuLowering::reduce_mean_channels(const ir::Node& n, int x) {
  if (T(x).is_const) return node_fail(n, "needs a computed input");
  const ImageDims d = T(x).dims;
  const int out = new_image({d.n, 1, d.h, d.w});
  if (out < 0) return false;
  return launch_to(
      n, out, "reduce_mean_channels", {static_cast<size_t>(d.w), static_cast<size_t>(d.height())},
      {mem_arg(net()->image(T(x).image)), mem_arg(net()->image(T(out).image)), int_arg(d.c), int_arg(d.w)});
}

bool GpuLowering::global_average_pool(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  const ir::Shape xs = T(x).shape;
  if (xs.size() != 4) return node_fail(n, "needs a 4D input, got " + ir::dims_text(xs));
  if (T(x).is_const) return node_fail(n, "needs a computed input");
  const int out = new_image({xs[0], xs[1], 1, 1});
  if (out < 0) return false;
  return launch_to(
      n, out, "global_average_pool", {static_cast<size_t>((xs[1] + 3) / 4), static_cast<size_t>(xs[0])},
      {buffer_arg(*net(), T(x).image), pitch_arg(*net(), T(x).image), buffer_arg(*net(), T(out).image),
       pitch_arg(*net(), T(out).image), int_arg(xs[2]), int_arg(xs[3]), float_arg(n.act_min), float_arg(n.act_max)});
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
