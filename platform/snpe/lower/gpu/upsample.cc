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

// The input coordinate of output coordinate `o` along a dimension of `in` elements resized by
// `scale` into `out` elements (align_corners measures the resized length as in * scale, before
// rounding, as the operator defines it).
double source_coordinate(const std::string& transform, double o, double scale, int64_t in, int64_t out) {
  if (transform == "align_corners") {
    const double resized = in * scale;
    return out == 1 || resized <= 1.0 ? 0.0 : o * (in - 1) / (resized - 1.0);
  }
  if (transform == "asymmetric") return o / scale;
  if (transform == "pytorch_half_pixel" && out == 1) return 0.0;
  return (o + 0.5) / scale - 0.5;  // half_pixel
}

// Appends the table of one dimension (see resize2d in kernels.cl).
void append_table(const ResizeParams& p, double scale, int64_t in, int64_t out, std::vector<float>* t) {
  for (int64_t o = 0; o < out; ++o) {
    double c = source_coordinate(p.transform, static_cast<double>(o), scale, in, out);
    if (!p.linear) {
      double r;
      if (p.rounding == "floor") {
        r = std::floor(c);
      } else if (p.rounding == "ceil") {
        r = std::ceil(c);
      } else if (c - std::floor(c) == 0.5) {
        r = p.rounding == "round_prefer_ceil" ? std::ceil(c) : std::floor(c);
      } else {
        r = std::round(c);
      }
      t->push_back(static_cast<float>(std::max(0.0, std::min(static_cast<double>(in - 1), r))));
      continue;
    }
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
  if (T(x).is_const) return node_fail(n, "of a constant is not supported");
  const ir::Shape xs = T(x).shape;
  if (xs.size() != 4) return node_fail(n, "needs a 4D input, got " + ir::dims_text(xs));
  const bool upsample = n.op_type() == "Upsample";
  ResizeParams p;
  std::string mode = attr_string(n, "mode", "nearest");
  if (mode == "bilinear") mode = "linear";
  if (mode != "nearest" && mode != "linear") return node_fail(n, "in mode '" + mode + "' is not supported");
  p.linear = mode == "linear";
  p.transform = upsample ? "asymmetric" : attr_string(n, "coordinate_transformation_mode", "half_pixel");
  p.rounding = upsample ? "floor" : attr_string(n, "nearest_mode", "round_prefer_floor");
  static const char* kTransforms[] = {"half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric"};
  if (std::find(std::begin(kTransforms), std::end(kTransforms), p.transform) == std::end(kTransforms))
    return node_fail(n, "with coordinate_transformation_mode '" + p.transform + "' is not supported");
  static const char* kRoundings[] = {"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"};
  if (std::find(std::begin(kRoundings), std::end(kRoundings), p.rounding) == std::end(kRoundings))
    return node_fail(n, "with nearest_mode '" + p.rounding + "' is not supported");
  // Scales and sizes: constants, either of which may be absent or without elements.
  auto constant_input = [&](int i, std::vector<float>* v) {
    if (!has_input(n, i)) return true;
    int id;
    if (!lookup(n, i, &id)) return false;
    if (!T(id).is_const) return node_fail(n, "needs constant scales and sizes");
    *v = T(id).data;
    return true;
  };
  std::vector<float> scales, sizes;
  if (upsample && opset() < 9) {
    const onnx::AttributeProto* a = ir::attr(n, "scales");
    if (a) scales.assign(a->floats().begin(), a->floats().end());
  } else if (upsample || opset() < 11) {
    if (!constant_input(1, &scales)) return false;
  } else if (!constant_input(2, &scales) || !constant_input(3, &sizes)) {
    return false;
  }
  const int64_t ih = xs[2], iw = xs[3];
  if (!sizes.empty()) {
    if (sizes.size() != 4 || sizes[0] != xs[0] || sizes[1] != xs[1])
      return node_fail(n, "resizes other dimensions than height and width");
    if (!(sizes[2] >= 1 && sizes[2] <= 16384 && sizes[3] >= 1 && sizes[3] <= 16384))
      return node_fail(n, "has an output size outside 1..16384");
    p.oh = static_cast<int64_t>(sizes[2]), p.ow = static_cast<int64_t>(sizes[3]);
    p.scale_h = static_cast<double>(p.oh) / ih, p.scale_w = static_cast<double>(p.ow) / iw;
  } else {
    if (scales.size() != 4) return node_fail(n, "needs four scales or four sizes");
    if (scales[0] != 1.0f || scales[1] != 1.0f) return node_fail(n, "resizes other dimensions than height and width");
    if (!(scales[2] > 0 && scales[2] <= 1024 && scales[3] > 0 && scales[3] <= 1024))
      return node_fail(n, "has a scale outside (0, 1024]");
    p.scale_h = scales[2], p.scale_w = scales[3];
    p.oh = static_cast<int64_t>(std::floor(ih * p.scale_h)), p.ow = static_cast<int64_t>(std::floor(iw * p.scale_w));
    if (p.oh < 1 || p.ow < 1 || p.oh > 16384 || p.ow > 16384)
      return node_fail(n, "has an output size outside 1..16384");
  }
  std::vector<float> table;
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
  int x, w, b = -1;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &w)) return false;
  if (has_input(n, 2) && !lookup(n, 2, &b)) return false;
  const ir::Shape xs = T(x).shape, ws = T(w).shape;
  if (xs.size() != 4) return node_fail(n, "needs a 4D input (2D transposed convolution), got " + ir::dims_text(xs));
  if (T(x).is_const) return node_fail(n, "needs a computed input");
  if (!T(w).is_const) return node_fail(n, "needs constant weights");
  if (b >= 0 && !T(b).is_const) return node_fail(n, "needs a constant bias");
  const int64_t group = attr_int(n, "group", 1);
  if (ws.size() != 4 || ir::checked_count(ws) < 0 || group < 1 || ws[0] != xs[1] || xs[1] % group)
    return node_fail(n, "has weights " + ir::dims_text(ws) + " that do not fit input " + ir::dims_text(xs));
  const int64_t C = xs[1], gic = C / group, goc = ws[1], M = goc * group, kh = ws[2], kw = ws[3];
  if (b >= 0 && static_cast<int64_t>(T(b).data.size()) != M)
    return node_fail(n, "has a bias that is not one per output channel");
  if (ir::attr(n, "output_shape")) return node_fail(n, "with output_shape is not supported");
  const std::string auto_pad = attr_string(n, "auto_pad", "NOTSET");
  if (auto_pad != "NOTSET" && auto_pad != "VALID")
    return node_fail(n, "with auto_pad '" + auto_pad + "' is not supported");
  std::vector<int64_t> s = attr_ints(n, "strides"), d = attr_ints(n, "dilations"), p = attr_ints(n, "pads"),
                       op_ = attr_ints(n, "output_padding");
  if (s.empty()) s = {1, 1};
  if (d.empty()) d = {1, 1};
  if (p.empty() || auto_pad == "VALID") p = {0, 0, 0, 0};
  if (op_.empty()) op_ = {0, 0};
  if (s.size() != 2 || d.size() != 2 || p.size() != 4 || op_.size() != 2)
    return node_fail(n, "has strides, dilations, pads or output_padding of the wrong length");
  for (int64_t v : {s[0], s[1], d[0], d[1], kh, kw})
    if (v < 1 || v > 1024) return node_fail(n, "has a kernel, stride or dilation outside 1..1024");
  for (int64_t v : p)
    if (v < 0 || v > 1024) return node_fail(n, "has a padding outside 0..1024");
  if (op_[0] < 0 || op_[1] < 0 || op_[0] >= s[0] || op_[1] >= s[1])
    return node_fail(n, "has an output_padding that is not below its stride");
  const int64_t oh = s[0] * (xs[2] - 1) + op_[0] + (kh - 1) * d[0] + 1 - p[0] - p[2];
  const int64_t ow = s[1] * (xs[3] - 1) + op_[1] + (kw - 1) * d[1] + 1 - p[1] - p[3];
  if (oh < 1 || ow < 1) return node_fail(n, "has more padding than output");
  // Weights [in, out / group, kh, kw] -> [output slice][ky][kx][input slice][input lane] float4
  // of output lanes; a group reads only its own inputs, so the others' weights stay 0.
  const int64_t SI = (C + 3) / 4, SO = (M + 3) / 4;
  const std::vector<float>& wd = T(w).data;
  std::vector<float> wt(static_cast<size_t>(SO * kh * kw * SI * 16), 0.0f), bt(static_cast<size_t>(SO * 4), 0.0f);
  for (int64_t o = 0; o < M; ++o) {
    const int64_t g = o / goc;
    if (b >= 0) bt[o] = T(b).data[o];
    for (int64_t y = 0; y < kh; ++y)
      for (int64_t xx = 0; xx < kw; ++xx)
        for (int64_t i = g * gic; i < (g + 1) * gic; ++i)
          wt[((((o / 4 * kh + y) * kw + xx) * SI + i / 4) * 4 + i % 4) * 4 + o % 4] =
              wd[((i * goc + o % goc) * kh + y) * kw + xx];
  }
  cl_mem weights = net()->add_constant(wt), biases = weights ? net()->add_constant(bt) : nullptr;
  if (!biases) return false;
  const int out = new_image({xs[0], M, oh, ow});
  if (out < 0) return false;
  return launch_to(n, out, "conv_transpose2d",
                   {static_cast<size_t>(ow), static_cast<size_t>(xs[0] * oh), static_cast<size_t>(SO)},
                   {mem_arg(net()->image(T(x).image)),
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
                    int_arg(s[0]),
                    int_arg(s[1]),
                    int_arg(d[0]),
                    int_arg(d[1]),
                    int_arg(p[0]),
                    int_arg(p[1]),
                    int_arg(M),
                    float_arg(n.act_min),
                    float_arg(n.act_max)});
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
