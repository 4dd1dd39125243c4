// Operators that enlarge height and width on the GPU engine: ConvTranspose (one output pixel
// gathers the input pixels whose window covers it) and Resize/Upsample, nearest and linear, with
// the float engine's coordinate rules; their index tables are made once at build.

#include <algorithm>
#include <cmath>

#include "lower/gpu/lowering.h"
#include "lower/lowering.h"

namespace zdl {
namespace internal {
namespace gpu {

namespace {

// Appends the table of one dimension (see resize2d in kernels.cl).
void append_table(const ResizeParams& p, double scale, int64_t in, int64_t out, std::vector<float>* t) {
  // Appends one float per output position for nearest and three for linear (lower index, upper
  // index, fraction), so the length of the table depends on p.linear.
  for (int64_t o = 0; o < out; ++o) {
    double c = resize_source_coordinate(p.transform, static_cast<double>(o), scale, in, out);
    if (!p.linear) {
      t->push_back(static_cast<float>(resize_nearest_index(p.rounding, c, in)));
      continue;
    }
    // Clamping before the floor keeps both indices inside the input. With in = 4, c = 1.25 gives
    // 1, 2, 0.25, while c = 3.4 becomes 3 and gives 3, 3, 0, so the last pixel is blended with
    // itself.
    c = std::max(0.0, std::min(static_cast<double>(in - 1), c));
    const int64_t lo = static_cast<int64_t>(std::floor(c));
    t->push_back(static_cast<float>(lo));
    t->push_back(static_cast<float>(std::min<int64_t>(lo + 1, in - 1)));
    t->push_back(static_cast<float>(c - lo));
  }
}

}  // namespace

bool GpuLowering::resize(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  // The id may change here, so the shape and the image below are taken from the new one.
  x = computed(n, x);
  if (x < 0) return false;
  const ir::Shape xs = T(x).shape;
  // Scales and sizes: constant inputs.
  const ResizeConstant constant = [&](int i, std::vector<float>* v, std::string* why) {
    // An absent optional input counts as success and leaves *v untouched; only an unknown or
    // non-constant one sets *why and fails.
    if (!has_input(n, i)) return true;
    int id;
    if (!lookup(n, i, &id)) return *why = "reads a value that is not known", false;
    if (!T(id).is_const) return *why = "needs constant scales and sizes", false;
    *v = T(id).data;
    return true;
  };
  ResizeParams p;
  std::string why;
  if (!resize_geometry(n, opset(), xs, constant, &p, &why)) return node_fail(n, why);
  const int64_t ih = xs[2], iw = xs[3];
  std::vector<float> table;
  // Height entries come first and width entries follow in the same buffer. For oh = 4 and ow = 6,
  // the width part starts at float 4 for nearest and at float 12 for linear, so these two calls
  // must keep their order.
  append_table(p, p.scale_h, ih, p.oh, &table);
  append_table(p, p.scale_w, iw, p.ow, &table);
  cl_mem weights = net()->add_constant(table);
  if (!weights) return false;
  const int out = new_image({xs[0], xs[1], p.oh, p.ow});
  if (out < 0) return false;
  return launch_to(n, out, "resize2d", texels(T(out).dims),
                   {mem_arg(net()->image(T(x).image)), mem_arg(weights), mem_arg(net()->image(T(out).image)),
                    int_arg(ih), int_arg(iw), int_arg(p.oh), int_arg(p.ow), int_arg(p.linear ? 1 : 0)});
}

bool GpuLowering::conv_transpose(const ir::Node& n) {
  // b stays -1 when the node has no bias, and the checks below test for that.
  int x, w, b = -1;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &w)) return false;
  if (has_input(n, 2) && !lookup(n, 2, &b)) return false;
  const ir::Shape xs = T(x).shape, ws = T(w).shape;
  if (xs.size() != 4) return node_fail(n, "needs a 4D input (2D transposed convolution), got " + ir::dims_text(xs));
  if (!T(w).is_const) return node_fail(n, "needs constant weights");
  x = computed(n, x);
  if (x < 0) return false;
  if (b >= 0 && !T(b).is_const) return node_fail(n, "needs a constant bias");
  const int64_t group = attr_int(n, "group", 1);
  // The rank is tested before ws is indexed and group before the modulo. Weights without elements
  // are refused too, so goc is at least 1 when the loop below divides by it.
  if (ws.size() != 4 || ir::checked_count(ws) < 0 || group < 1 || ws[0] != xs[1] || xs[1] % group)
    return node_fail(n, "has weights " + ir::dims_text(ws) + " that do not fit input " + ir::dims_text(xs));
  // For example, 8 input channels, group = 2 and ws[1] = 3 give gic = 4, goc = 3 and M = 6.
  const int64_t C = xs[1], gic = C / group, goc = ws[1], M = goc * group, kh = ws[2], kw = ws[3];
  // The packing loop reads one bias for each of the M outputs, so the length must match exactly.
  if (b >= 0 && static_cast<int64_t>(T(b).data.size()) != M)
    return node_fail(n, "has a bias that is not one per output channel");
  DeconvGeometry g;
  std::string why;
  if (!deconv_geometry(n, xs[2], xs[3], kh, kw, &g, &why)) return node_fail(n, why);
  const int64_t oh = g.oh, ow = g.ow;
  // Weights [in, out / group, kh, kw] -> [output slice][ky][kx][input slice][input lane] float4
  // of output lanes; a group reads only its own inputs, so the others' weights stay 0.
  const int64_t SI = (C + 3) / 4, SO = (M + 3) / 4;
  const std::vector<float>& wd = T(w).data;
  // Each kernel position and slice pair takes 16 floats, 4 input lanes by 4 output lanes. The zero
  // fill also covers the unused lanes and an absent bias.
  std::vector<float> wt(static_cast<size_t>(SO * kh * kw * SI * 16), 0.0f), bt(static_cast<size_t>(SO * 4), 0.0f);
  for (int64_t o = 0; o < M; ++o) {
    const int64_t group_of = o / goc;
    if (b >= 0) bt[o] = T(b).data[o];
    // With the sizes above and a 1x1 kernel, o = 4 lies in group 1 and reads inputs 4 to 7; for i
    // = 5 the weight moves from wd[5 * 3 + 1] = wd[16] to wt[52].
    for (int64_t y = 0; y < kh; ++y)
      for (int64_t xx = 0; xx < kw; ++xx)
        for (int64_t i = group_of * gic; i < (group_of + 1) * gic; ++i)
          wt[((((o / 4 * kh + y) * kw + xx) * SI + i / 4) * 4 + i % 4) * 4 + o % 4] =
              wd[((i * goc + o % goc) * kh + y) * kw + xx];
  }
  // The bias buffer is made only if the weights succeeded, so one null test covers both. It exists
  // even for a node without bias, which keeps the argument list the same.
  cl_mem weights = net()->add_constant(wt), biases = weights ? net()->add_constant(bt) : nullptr;
  if (!biases) return false;
  const int out = new_image({xs[0], M, oh, ow});
  if (out < 0) return false;
  const std::vector<Arg> args = {mem_arg(net()->image(T(x).image)),
                                 mem_arg(weights),
                                 mem_arg(biases),
                                 mem_arg(net()->image(T(out).image)),
                                 int_arg(xs[2]),
                                 int_arg(xs[3]),
                                 int_arg(SI),
                                 int_arg(oh),
                                 int_arg(ow),
                                 int_arg(kh),
                                 int_arg(kw),
                                 int_arg(g.sh),
                                 int_arg(g.sw),
                                 int_arg(g.dh),
                                 int_arg(g.dw),
                                 int_arg(g.pt),
                                 int_arg(g.pl),
                                 int_arg(M),
                                 float_arg(n.act_min),
                                 float_arg(n.act_max)};
  // The range is output width, batch times height, and output slices: 2 images of 8x8 with M = 6
  // run as 8 x 16 x 2.
  return launch_to(n, out, "conv_transpose2d",
                   {static_cast<size_t>(ow), static_cast<size_t>(xs[0] * oh), static_cast<size_t>(SO)}, args);
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
