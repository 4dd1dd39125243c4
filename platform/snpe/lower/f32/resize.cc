// Resize (opset 10 on) and Upsample of 4D values over height and width: nearest neighbour as a
// host gather over channel-last rows, linear as XNNPACK's bilinear resize.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lower/lowering.h"

namespace zdl {
namespace internal {
namespace {

// The nearest input index for output indices 0 .. out - 1.
std::vector<size_t> nearest_indices(const ResizeParams& p, bool height, int64_t in, int64_t out) {
  std::vector<size_t> idx(out);
  const double scale = height ? p.scale_h : p.scale_w;
  for (int64_t o = 0; o < out; ++o) {
    // The coordinate may fall outside the input; resize_nearest_index clamps the rounded result.
    // With asymmetric, floor and scale 2, outputs 0 to 3 map to 0, 0.5, 1 and 1.5, hence to
    // indices 0, 0, 1 and 1.
    const double c = resize_source_coordinate(p.transform, static_cast<double>(o), scale, in, out);
    idx[o] = static_cast<size_t>(resize_nearest_index(p.rounding, c, in));
  }
  return idx;
}

// Linear interpolation taps for output indices 0 .. out - 1: the two input indices and the
// weight of the second.
struct Taps {
  // The three vectors run in parallel, one entry per output index, so lo.size() also gives the
  // kernel its output length.
  std::vector<size_t> lo, hi;
  std::vector<float> w;
};

Taps linear_taps(const ResizeParams& p, bool height, int64_t in, int64_t out) {
  Taps t;
  const double scale = height ? p.scale_h : p.scale_w;
  for (int64_t o = 0; o < out; ++o) {
    double c = resize_source_coordinate(p.transform, static_cast<double>(o), scale, in, out);
    // Clamping before the floor keeps both taps inside the input and repeats the edge pixel.
    // Enlarging 4 to 8 with half_pixel, output 1 maps to 0.25 (taps 0 and 1, weight 0.25), while
    // output 7 maps to 3.25, is clamped to 3 and gets taps 3 and 3 with weight 0.
    c = std::max(0.0, std::min(static_cast<double>(in - 1), c));
    const size_t lo = static_cast<size_t>(std::floor(c));
    t.lo.push_back(lo);
    t.hi.push_back(std::min<size_t>(lo + 1, in - 1));
    t.w.push_back(static_cast<float>(c - lo));
  }
  return t;
}

}  // namespace

// Fills p from the attributes and constant inputs, or fails the node. f32_resize calls it before
// converting the layout or allocating, so a refused node has added neither.
bool Lowering::resize_params(const ir::Node& n, const Value& x, ResizeParams* p) {
  if (x.shape.size() != 4) return node_fail(n, "needs a 4D input, got " + dims_text(x.shape));
  const bool upsample = n.op_type() == "Upsample";
  std::string mode = attr_string(n, "mode", "nearest");
  if (mode == "bilinear") mode = "linear";
  if (mode != "nearest" && mode != "linear") return node_fail(n, "in mode '" + mode + "' is not supported");
  p->linear = mode == "linear";
  // Upsample has no attributes for these two, so they are fixed: the output index divided by the
  // scale, rounded down.
  p->transform = upsample ? "asymmetric" : attr_string(n, "coordinate_transformation_mode", "half_pixel");
  p->rounding = upsample ? "floor" : attr_string(n, "nearest_mode", "round_prefer_floor");
  static const char* kTransforms[] = {"half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric"};
  if (std::find(std::begin(kTransforms), std::end(kTransforms), p->transform) == std::end(kTransforms))
    return node_fail(n, "with coordinate_transformation_mode '" + p->transform + "' is not supported");
  static const char* kRoundings[] = {"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"};
  if (std::find(std::begin(kRoundings), std::end(kRoundings), p->rounding) == std::end(kRoundings))
    return node_fail(n, "with nearest_mode '" + p->rounding + "' is not supported");
  // Scales and sizes: constants, either of which may be absent or without elements.
  auto constant_input = [&](int i, std::vector<float>* v) {
    // An absent input succeeds and leaves the vector empty; the choice between sizes and scales
    // further down depends on that.
    if (!has_input(n, i)) return true;
    auto it = index_.find(n.input(i));
    if (it == index_.end()) return node_fail(n, "reads '" + n.input(i) + "', which no earlier node produces");
    if (!T(it->second).is_const) return node_fail(n, "needs constant scales and sizes");
    *v = T(it->second).data;
    return true;
  };
  std::vector<float> scales, sizes;
  // Where the scales live depends on the opset: an attribute of Upsample before 9, input 1 of
  // Upsample from 9 and of Resize at 10, then inputs 2 (scales) and 3 (sizes) of Resize. Input 1
  // of that last form is the region of interest, which is not read.
  if (upsample && opset() < 9) {
    for (float f : attr(n, "scales")
                       ? std::vector<float>(attr(n, "scales")->floats().begin(), attr(n, "scales")->floats().end())
                       : std::vector<float>())
      scales.push_back(f);
  } else if (upsample || opset() < 11) {
    if (!constant_input(1, &scales)) return false;
  } else {
    if (!constant_input(2, &scales) || !constant_input(3, &sizes)) return false;
  }
  const int64_t ih = x.shape[2], iw = x.shape[3];
  if (!sizes.empty()) {
    if (sizes.size() != 4 || sizes[0] != x.shape[0] || sizes[1] != x.shape[1])
      return node_fail(n, "resizes other dimensions than height and width");
    if (!(sizes[2] >= 1 && sizes[2] <= 16384 && sizes[3] >= 1 && sizes[3] <= 16384))
      return node_fail(n, "has an output size outside 1..16384");
    p->oh = static_cast<int64_t>(sizes[2]), p->ow = static_cast<int64_t>(sizes[3]);
    p->scale_h = static_cast<double>(p->oh) / ih, p->scale_w = static_cast<double>(p->ow) / iw;
  } else {
    if (scales.size() != 4) return node_fail(n, "needs four scales or four sizes");
    if (scales[0] != 1.0f || scales[1] != 1.0f) return node_fail(n, "resizes other dimensions than height and width");
    if (!(scales[2] > 0 && scales[2] <= 1024 && scales[3] > 0 && scales[3] <= 1024))
      return node_fail(n, "has a scale outside (0, 1024]");
    p->scale_h = scales[2], p->scale_w = scales[3];
    // Partial pixels are dropped, which decides p->exact below: height 5 at scale 1.5 gives
    // floor(7.5) = 7 rows, and 7 / 5 = 1.4 is not the scale, so it is inexact; height 4 gives 6
    // rows and 6 / 4 = 1.5 is exact.
    p->oh = static_cast<int64_t>(std::floor(ih * p->scale_h)),
    p->ow = static_cast<int64_t>(std::floor(iw * p->scale_w));
    if (p->oh < 1 || p->ow < 1 || p->oh > 16384 || p->ow > 16384)
      return node_fail(n, "has an output size outside 1..16384");
  }
  // XNNPACK's resize takes the scale as the ratio of the sizes, with the operator's transforms
  // at that ratio; anything else runs as a host interpolation.
  p->exact = static_cast<double>(p->oh) / ih == p->scale_h && static_cast<double>(p->ow) / iw == p->scale_w &&
             !(p->transform == "pytorch_half_pixel" && (p->oh == 1 || p->ow == 1)) &&
             !(p->transform == "align_corners" && (p->oh == 1 || p->ow == 1));
  return true;
}

// Both storages must be channel-last: the C values of a pixel are then adjacent and one memcpy
// moves them. The index tables are built here and captured by value, so the kernel needs neither p
// nor x when it runs. Elements are copied bit for bit, so an int8 output has to carry the scale
// and zero point of its input.
void Lowering::emit_nearest(const ResizeParams& p, const Value& x, int in_storage, int out_storage, bool int8) {
  const size_t nb = x.shape[0], C = x.shape[1], ih = x.shape[2], iw = x.shape[3];
  const std::vector<size_t> ys = nearest_indices(p, true, ih, p.oh), xs = nearest_indices(p, false, iw, p.ow);
  const size_t esize = int8 ? 1 : 4;
  auto kernel = [net = net_.get(), in_storage, out_storage, nb, C, ih, iw, ys, xs, esize] {
    const uint8_t* in = static_cast<const uint8_t*>(net->addr(in_storage));
    uint8_t* out = static_cast<uint8_t*>(net->addr(out_storage));
    const size_t row = C * esize;
    for (size_t b = 0; b < nb; ++b)
      for (size_t oy = 0; oy < ys.size(); ++oy)
        for (size_t ox = 0; ox < xs.size(); ++ox) {
          // The loops visit pixels in the output's storage order, so out just advances by a pixel;
          // only the source offset needs computing.
          std::memcpy(out, in + ((b * ih + ys[oy]) * iw + xs[ox]) * row, row);
          out += row;
        }
  };
  if (int8) {
    add_s8_host("host_resize_nearest_x8", kernel);
  } else {
    add_host("host_resize_nearest_x32", kernel);
  }
}

// The flags stand for the same transforms as resize_source_coordinate only while p.exact holds. A
// single pytorch_half_pixel output, for example, reads coordinate 0 there, but half-pixel centres
// would put it mid-input.
uint32_t resize_flags(const ResizeParams& p) {
  if (p.transform == "align_corners") return XNN_FLAG_ALIGN_CORNERS;
  if (p.transform == "asymmetric") return XNN_FLAG_TENSORFLOW_LEGACY_MODE;
  return 0;  // half-pixel centres
}

bool Lowering::f32_resize(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  ResizeParams p;
  if (!resize_params(n, T(x), &p)) return false;
  x = as_nhwc(x);
  const Value& xt = T(x);
  Value out;
  // Shapes stay in ONNX order [N, C, H, W] whatever the layout; only the layout field says that
  // the storage is channel-last.
  out.shape = {xt.shape[0], xt.shape[1], p.oh, p.ow};
  out.layout = Layout::NHWC;
  const int is = xt.storage, os = alloc(&out);
  const size_t C = xt.shape[1], nb = xt.shape[0], ih = xt.shape[2], iw = xt.shape[3], oh = p.oh, ow = p.ow;
  if (!p.linear) {
    emit_nearest(p, xt, is, os, false);
    return define_out(n, std::move(out));
  }
  if (!p.exact) {
    const Taps ty = linear_taps(p, true, ih, oh), tx = linear_taps(p, false, iw, ow);
    add_host("host_resize_linear", [net = net_.get(), is, os, nb, C, ih, iw, ty, tx] {
      const float* in = net->F(is);
      float* o = net->F(os);
      for (size_t b = 0; b < nb; ++b)
        for (size_t y = 0; y < ty.lo.size(); ++y)
          for (size_t x = 0; x < tx.lo.size(); ++x)
            for (size_t c = 0; c < C; ++c) {
              auto at = [&](size_t yy, size_t xx) { return in[((b * ih + yy) * iw + xx) * C + c]; };
              // Interpolates along the width in the two rows, then along the height between them.
              // Where both taps coincide at an edge the difference is 0, so the edge value passes
              // through.
              const float top = at(ty.lo[y], tx.lo[x]) + (at(ty.lo[y], tx.hi[x]) - at(ty.lo[y], tx.lo[x])) * tx.w[x];
              const float bot = at(ty.hi[y], tx.lo[x]) + (at(ty.hi[y], tx.hi[x]) - at(ty.hi[y], tx.lo[x])) * tx.w[x];
              *o++ = top + (bot - top) * ty.w[y];
            }
    });
    return define_out(n, std::move(out));
  }
  xnn_operator_t op = nullptr;
  const xnn_status st = xnn_create_resize_bilinear2d_nhwc_f32(C, C, C, resize_flags(p), &op);
  // The lambda captures storage ids and looks up their addresses when it runs, not while the node
  // is being lowered.
  if (!add_op(n, st, op, "resize_bilinear2d_nhwc_f32", [net = net_.get(), op, nb, ih, iw, oh, ow, is, os] {
        return xnn_setup_resize_bilinear2d_nhwc_f32(op, nb, ih, iw, oh, ow, net->F(is), net->F(os), net->pool());
      })) {
    return false;
  }
  return define_out(n, std::move(out));
}

}  // namespace internal
}  // namespace zdl
