// Convolution on the GPU engine: a kernel of its own for 1 x 1 convolutions (two pixels by
// sixteen output channels per work item, no window arithmetic), for depthwise ones (one filter
// per channel, four channels per item) and for the general case (one pixel by sixteen output
// channels per item). Grouped convolutions that are not depthwise run as the general kernel
// over block-diagonal weights. A BatchNormalization and a Relu/Clip after it were merged by the
// passes; the clamp is applied by the kernel.

#include "lower/gpu/lowering.h"
#include "lower/lowering.h"

namespace zdl {
namespace internal {
namespace gpu {

namespace {

int64_t up4(int64_t v) {
  return (v + 3) / 4;
}

}  // namespace

std::vector<Arg> joined(std::vector<Arg> a, const std::vector<Arg>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Arg> window_args(const ConvGeometry& g) {
  return {int_arg(g.kh), int_arg(g.kw), int_arg(g.sh), int_arg(g.sw),
          int_arg(g.dh), int_arg(g.dw), int_arg(g.pt), int_arg(g.pl)};
}

bool GpuLowering::conv(const ir::Node& n) {
  int x, w, b = -1;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &w)) return false;
  if (has_input(n, 2) && !lookup(n, 2, &b)) return false;
  const ir::Shape xs = T(x).shape, ws = T(w).shape;
  if (xs.size() != 4) return node_fail(n, "needs a 4D input (2D convolution), got " + ir::dims_text(xs));
  if (!T(w).is_const) return node_fail(n, "needs constant weights");
  if (b >= 0 && !T(b).is_const) return node_fail(n, "needs a constant bias");
  if (ws.size() != 4 || ir::checked_count(ws) < 0) return node_fail(n, "needs 4D weights, got " + ir::dims_text(ws));
  const int64_t N = xs[0], C = xs[1], IH = xs[2], IW = xs[3], M = ws[0];
  const int64_t group = attr_int(n, "group", 1);
  if (group < 1 || C % group || M % group || ws[1] != C / group)
    return node_fail(n, "has weights " + ir::dims_text(ws) + " that do not fit input " + ir::dims_text(xs));
  if (b >= 0 && static_cast<int64_t>(T(b).data.size()) != M)
    return node_fail(n, "has a bias that is not one per output channel");
  std::vector<int64_t> k = attr_ints(n, "kernel_shape");
  if (k.empty()) k = {ws[2], ws[3]};
  if (k.size() != 2 || k[0] != ws[2] || k[1] != ws[3])
    return node_fail(n, "has kernel_shape that disagrees with its weights");
  ConvGeometry g;
  std::string why;
  if (!window_geometry(IH, IW, k, attr_ints(n, "strides"), attr_ints(n, "dilations"), attr_ints(n, "pads"),
                       attr_string(n, "auto_pad", "NOTSET"), false, &g, &why))
    return node_fail(n, why);
  const std::vector<float>& wd = T(w).data;
  const std::vector<float> bias = b >= 0 ? T(b).data : std::vector<float>(M, 0.0f);
  const int out = new_image({N, M, g.oh, g.ow});
  if (out < 0) return false;
  GpuNetwork& net = *this->net();
  // The kernels read and write the buffers under the images, each with its row distance.
  const Arg in_buf = buffer_arg(net, T(x).image), in_pitch = pitch_arg(net, T(x).image);
  const Arg out_buf = buffer_arg(net, T(out).image), out_pitch = pitch_arg(net, T(out).image);
  const Arg lo = float_arg(n.act_min), hi = float_arg(n.act_max);
  const int64_t rows = N * g.oh;
  const int64_t cin = C / group;

  if (group == C && M == C) {  // depthwise
    const int64_t S = up4(C);
    std::vector<float> wt(S * g.kh * g.kw * 4, 0.0f), bt(S * 4, 0.0f);
    for (int64_t c = 0; c < C; ++c) {
      bt[c] = bias[c];
      for (int64_t y = 0; y < g.kh; ++y)
        for (int64_t xx = 0; xx < g.kw; ++xx)
          wt[(((c / 4) * g.kh + y) * g.kw + xx) * 4 + c % 4] = wd[(c * g.kh + y) * g.kw + xx];
    }
    cl_mem weights = net.add_constant(wt), biases = net.add_constant(bt);
    if (!weights || !biases) return false;
    const std::vector<size_t> global = {static_cast<size_t>((g.ow + 3) / 4), static_cast<size_t>(rows),
                                        static_cast<size_t>(S)};
    return launch_to(n, out, "conv2d_depthwise", global,
                     joined({in_buf, in_pitch, mem_arg(weights), mem_arg(biases), out_buf, out_pitch, int_arg(IH),
                             int_arg(IW), int_arg(g.oh), int_arg(g.ow)},
                            joined(window_args(g), {int_arg(rows), int_arg(S), lo, hi})),
                     net.row_groups(global));
  }

  // Dense weights [group of sixteen output channels][ky][kx][input channel] as float16 of the
  // group's output channels; a grouped convolution's weights are zero outside its groups.
  const int64_t SI = up4(C), SO = up4(M), G = up4(SO), cout = M / group;
  std::vector<float> wt(G * g.kh * g.kw * SI * 64, 0.0f), bt(G * 16, 0.0f);
  for (int64_t o = 0; o < M; ++o) {
    bt[o] = bias[o];
    const int64_t og = o / 16, first = (o / cout) * cin;
    for (int64_t i = 0; i < cin; ++i) {
      const int64_t ic = first + i;
      for (int64_t y = 0; y < g.kh; ++y)
        for (int64_t xx = 0; xx < g.kw; ++xx) {
          const size_t at = (((og * g.kh + y) * g.kw + xx) * SI * 4 + ic) * 16 + o % 16;
          wt[at] = wd[((o * cin + i) * g.kh + y) * g.kw + xx];
        }
    }
  }
  cl_mem weights = net.add_constant(wt), biases = net.add_constant(bt);
  if (!weights || !biases) return false;
  const bool pointwise =
      g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1 && g.pt == 0 && g.pl == 0 && g.pb == 0 && g.pr == 0;
  const std::vector<size_t> global = {static_cast<size_t>((g.ow + 3) / 4), static_cast<size_t>(rows),
                                      static_cast<size_t>(G)};
  if (pointwise)
    return launch_to(n, out, "conv2d_1x1", global,
                     {in_buf, in_pitch, mem_arg(weights), mem_arg(biases), out_buf, out_pitch, int_arg(IW),
                      int_arg(rows), int_arg(SI), int_arg(SO), int_arg(G), lo, hi},
                     net.row_groups(global));
  const std::vector<Arg> sizes = {in_buf,      in_pitch,      mem_arg(weights), mem_arg(biases),
                                  out_buf,     out_pitch,     int_arg(IH),      int_arg(IW),
                                  int_arg(SI), int_arg(g.oh), int_arg(g.ow),    int_arg(SO)};
  // Rows that do not split into fours would leave an eighth or more of the items' pixels idle:
  // such outputs take the kernel whose items run on across rows.
  const int64_t row_items = (g.ow + 3) / 4, pixels = rows * g.ow;
  if ((row_items * 4 - g.ow) * 8 < row_items * 4)
    return launch_to(n, out, "conv2d", global,
                     joined(sizes, joined(window_args(g), {int_arg(rows), int_arg(G), lo, hi})),
                     net.row_groups(global));
  const std::vector<size_t> spread = {static_cast<size_t>((pixels + 3) / 4), static_cast<size_t>(G)};
  return launch_to(n, out, "conv2d_narrow", spread,
                   joined(sizes, joined(window_args(g), {int_arg(pixels), int_arg(G), lo, hi})),
                   net.row_groups(spread));
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
