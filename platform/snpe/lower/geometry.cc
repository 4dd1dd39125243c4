// The geometry the engines share for transposed convolutions, Split and Resize: what the node's
// attributes and constant inputs mean, checked once for every engine.

#include <algorithm>
#include <cmath>

#include "lower/lowering.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {

// Fills `g` only after every check but the final one on the output size has passed. On failure
// `why` holds a phrase without a subject, for the caller to report.
bool deconv_geometry(const ir::Node& n, int64_t ih, int64_t iw, int64_t kh, int64_t kw, DeconvGeometry* g,
                     std::string* why) {
  const std::string auto_pad = attr_string(n, "auto_pad", "NOTSET");
  if (auto_pad != "NOTSET" && auto_pad != "VALID" && auto_pad != "SAME_UPPER" && auto_pad != "SAME_LOWER")
    return *why = "with auto_pad '" + auto_pad + "' is not supported", false;
  std::vector<int64_t> s = attr_ints(n, "strides"), d = attr_ints(n, "dilations"), p = attr_ints(n, "pads"),
                       op = attr_ints(n, "output_padding"), shape = attr_ints(n, "output_shape");
  if (s.empty()) s = {1, 1};
  if (d.empty()) d = {1, 1};
  // An auto_pad mode overrides explicit pads. VALID without an output_shape keeps these zeros; the
  // SAME modes replace them below.
  if (p.empty() || auto_pad != "NOTSET") p = {0, 0, 0, 0};
  if (op.empty()) op = {0, 0};
  // The lengths must be settled before the code below indexes the vectors. Only output_shape may
  // stay empty, which means that none was given.
  if (s.size() != 2 || d.size() != 2 || p.size() != 4 || op.size() != 2 || (!shape.empty() && shape.size() != 2))
    return *why = "has strides, dilations, pads, output_padding or output_shape of the wrong length", false;
  for (int64_t v : {s[0], s[1], d[0], d[1], kh, kw})
    if (v < 1 || v > 1024) return *why = "has a kernel, stride or dilation outside 1..1024", false;
  for (int64_t v : p)
    if (v < 0 || v > 1024) return *why = "has a padding outside 0..1024", false;
  // Output_padding only tells apart the output sizes that one input size can stand for under the
  // stride, so it runs from 0 to stride - 1 and must be 0 at stride 1.
  if (op[0] < 0 || op[1] < 0 || op[0] >= s[0] || op[1] >= s[1])
    return *why = "has an output_padding that is not below its stride", false;
  const int64_t in[2] = {ih, iw}, k[2] = {kh, kw};
  int64_t adjust[2] = {op[0], op[1]};
  // An output size (given, or the input's times the stride for SAME): the padding that leaves it,
  // split as auto_pad says (the odd one at the end unless SAME_LOWER); an output past the full
  // one grows at the end, as output_padding does.
  if (!shape.empty() || auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
    for (int i = 0; i < 2; ++i) {
      const int64_t want = shape.empty() ? in[i] * s[i] : shape[i];
      if (want < 1 || want > (1 << 20)) return *why = "has an output_shape outside 1..2^20", false;
      // `total` is the unpadded output less the wanted one. Input 5, stride 2, kernel 3 under SAME
      // wants 10 and the full output is 11, so total is 1: SAME_UPPER pads 0 and 1, SAME_LOWER 1
      // and 0.
      const int64_t total = s[i] * (in[i] - 1) + op[i] + (k[i] - 1) * d[i] + 1 - want;
      if (total >= 0) {
        const int64_t first = auto_pad == "SAME_LOWER" ? total - total / 2 : total / 2;
        p[i] = first, p[i + 2] = total - first;
      } else {
        p[i] = p[i + 2] = 0;
        // Here the full output is too short. Input 5, stride 3, kernel 1 under SAME wants 15 but
        // reaches 13, so total is -2 and adjust becomes 2, which is still below the stride.
        adjust[i] = op[i] - total;
        if (adjust[i] >= s[i]) return *why = "has an output_shape more than a stride past the full output", false;
      }
    }
  }
  *g = DeconvGeometry{kh, kw, s[0], s[1], d[0], d[1], p[0], p[1], p[2], p[3], adjust[0], adjust[1], 0, 0};
  // This is the formula behind `total` with the chosen padding taken off, so a requested size
  // comes out exactly as `want`.
  g->oh = s[0] * (ih - 1) + adjust[0] + (kh - 1) * d[0] + 1 - p[0] - p[2];
  g->ow = s[1] * (iw - 1) + adjust[1] + (kw - 1) * d[1] + 1 - p[1] - p[3];
  if (g->oh < 1 || g->ow < 1) return *why = "has more padding than output", false;
  return true;
}

// Yields one positive size per output, adding up to `dim`. `given` holds the values of the sizes
// input, or is null when the node has none.
bool split_sizes(const ir::Node& n, int opset, int64_t dim, const std::vector<float>* given,
                 std::vector<int64_t>* sizes, std::string* why) {
  sizes->clear();
  if (opset >= 13 && given) {
    for (float f : *given) sizes->push_back(ir::saturated_index(f));
  } else if (opset < 13) {
    *sizes = attr_ints(n, "split");
  }
  // No sizes from either source means equal parts: 12 over 3 outputs gives 4, 4, 4, while 10 over
  // 3 is refused. Testing `parts` first keeps the modulo from dividing by zero.
  if (sizes->empty()) {
    const int64_t parts = n.output_size();
    if (parts < 1 || dim % parts) return *why = "cannot split its axis evenly", false;
    sizes->assign(parts, dim / parts);
  }
  if (static_cast<int>(sizes->size()) != n.output_size()) return *why = "has as many sizes as outputs", false;
  int64_t total = 0;
  for (int64_t s : *sizes) {
    // Bounding each size by the axis before adding it keeps a huge input value from overflowing
    // `total`.
    if (s <= 0 || s > dim) return *why = "has a split size outside its axis", false;
    total += s;
  }
  if (total != dim) return *why = "has split sizes that do not add up to its axis", false;
  return true;
}

// Settles mode, output size and scale for a resize of height and width. `constant` fetches a
// constant input by its index and reports failure through `why`; an absent input leaves its vector
// empty.
bool resize_geometry(const ir::Node& n, int opset, const ir::Shape& x, const ResizeConstant& constant, ResizeParams* p,
                     std::string* why) {
  if (x.size() != 4) return *why = "needs a 4D input, got " + ir::dims_text(x), false;
  const bool upsample = n.op_type() == "Upsample";
  std::string mode = attr_string(n, "mode", "nearest");
  if (mode == "bilinear") mode = "linear";
  if (mode != "nearest" && mode != "linear") return *why = "in mode '" + mode + "' is not supported", false;
  p->linear = mode == "linear";
  // Upsample has neither attribute, so its behaviour is fixed here in the terms Resize uses, and
  // both operators share the code that follows.
  p->transform = upsample ? "asymmetric" : attr_string(n, "coordinate_transformation_mode", "half_pixel");
  p->rounding = upsample ? "floor" : attr_string(n, "nearest_mode", "round_prefer_floor");
  static const char* kTransforms[] = {"half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric"};
  if (std::find(std::begin(kTransforms), std::end(kTransforms), p->transform) == std::end(kTransforms))
    return *why = "with coordinate_transformation_mode '" + p->transform + "' is not supported", false;
  static const char* kRoundings[] = {"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"};
  if (std::find(std::begin(kRoundings), std::end(kRoundings), p->rounding) == std::end(kRoundings))
    return *why = "with nearest_mode '" + p->rounding + "' is not supported", false;
  // Scales and sizes: constants, either of which may be absent or without elements.
  std::vector<float> scales, sizes;
  if (upsample && opset < 9) {
    if (const onnx::AttributeProto* a = ir::attr(n, "scales")) scales.assign(a->floats().begin(), a->floats().end());
  } else if (upsample || opset < 11) {
    // Scales are input 1 here. From opset 11 Resize has its region of interest in that place, so
    // scales move to input 2 and sizes to input 3.
    if (!constant(1, &scales, why)) return false;
  } else if (!constant(2, &scales, why) || !constant(3, &sizes, why)) {
    return false;
  }
  const int64_t ih = x[2], iw = x[3];
  // Sizes win when both are present, and the scale is then derived from them.
  if (!sizes.empty()) {
    if (sizes.size() != 4 || sizes[0] != x[0] || sizes[1] != x[1])
      return *why = "resizes other dimensions than height and width", false;
    // The negated form also rejects NaN, which fails every comparison, before the casts to
    // integer.
    if (!(sizes[2] >= 1 && sizes[2] <= 16384 && sizes[3] >= 1 && sizes[3] <= 16384))
      return *why = "has an output size outside 1..16384", false;
    p->oh = static_cast<int64_t>(sizes[2]), p->ow = static_cast<int64_t>(sizes[3]);
    p->scale_h = static_cast<double>(p->oh) / ih, p->scale_w = static_cast<double>(p->ow) / iw;
  } else {
    if (scales.size() != 4) return *why = "needs four scales or four sizes", false;
    if (scales[0] != 1.0f || scales[1] != 1.0f) return *why = "resizes other dimensions than height and width", false;
    if (!(scales[2] > 0 && scales[2] <= 1024 && scales[3] > 0 && scales[3] <= 1024))
      return *why = "has a scale outside (0, 1024]", false;
    p->scale_h = scales[2], p->scale_w = scales[3];
    // Rounding down can part the real ratio from the scale: height 5 at scale 2.5 gives 12 rows, a
    // ratio of 2.4, so `exact` ends up false.
    p->oh = static_cast<int64_t>(std::floor(ih * p->scale_h)),
    p->ow = static_cast<int64_t>(std::floor(iw * p->scale_w));
    if (p->oh < 1 || p->ow < 1 || p->oh > 16384 || p->ow > 16384)
      return *why = "has an output size outside 1..16384", false;
  }
  // The kernels' bilinear resize takes the scale as the ratio of the sizes, with the operator's
  // transforms at that ratio; anything else needs an interpolation of the engine's own.
  p->exact = static_cast<double>(p->oh) / ih == p->scale_h && static_cast<double>(p->ow) / iw == p->scale_w &&
             !(p->transform == "pytorch_half_pixel" && (p->oh == 1 || p->ow == 1)) &&
             !(p->transform == "align_corners" && (p->oh == 1 || p->ow == 1));
  return true;
}

// Maps output position `o` to a position in the input, which may be fractional or lie outside it;
// resize_nearest_index clamps its result.
double resize_source_coordinate(const std::string& transform, double o, double scale, int64_t in, int64_t out) {
  if (transform == "align_corners") {
    // Input 4 at scale 2 gives a resized length of 8, so output 7 maps to 7 * 3 / 7 = 3, the last
    // input element. A length of 1 or less would make the divisor zero or negative, hence the 0.
    const double resized = in * scale;
    return out == 1 || resized <= 1.0 ? 0.0 : o * (in - 1) / (resized - 1.0);
  }
  if (transform == "asymmetric") return o / scale;
  if (transform == "pytorch_half_pixel" && out == 1) return 0.0;
  // At scale 2, outputs 0 and 1 map to -0.25 and 0.25. This also serves pytorch_half_pixel when
  // the output is longer than 1.
  return (o + 0.5) / scale - 0.5;  // half_pixel
}

int64_t resize_nearest_index(const std::string& rounding, double c, int64_t in) {
  double r;
  if (rounding == "floor") {
    r = std::floor(c);
  } else if (rounding == "ceil") {
    r = std::ceil(c);
  } else if (c - std::floor(c) == 0.5) {
    // Exact halves are handled apart because std::round takes them away from zero: 1.5 gives 1
    // with round_prefer_floor and 2 with round_prefer_ceil.
    r = rounding == "round_prefer_ceil" ? std::ceil(c) : std::floor(c);
  } else {
    r = std::round(c);
  }
  // Clamping repeats the edge elements for positions outside the input, such as -1 or `in`.
  return static_cast<int64_t>(std::max(0.0, std::min(static_cast<double>(in - 1), r)));
}

bool reduce_axes(const ir::Node& n, int opset, size_t rank, const std::vector<float>* given, std::vector<bool>* reduced,
                 bool* keep, std::string* why) {
  std::vector<int64_t> axes = ir::attr_ints(n, "axes");
  // The axes are an input from opset 18 on; before, a second input is not the operator's.
  if (opset >= 18 && given) {
    axes.clear();
    for (float f : *given) axes.push_back(ir::saturated_index(f));
  }
  // Without axes every dimension is marked as reduced; otherwise all start unmarked and the loop
  // marks the listed ones. A repeated axis is harmless, as it sets the same flag again.
  reduced->assign(rank, axes.empty());
  for (int64_t a : axes) {
    if (a < 0) a += static_cast<int64_t>(rank);
    if (a < 0 || a >= static_cast<int64_t>(rank)) return *why = "has an axis outside the tensor", false;
    (*reduced)[a] = true;
  }
  *keep = ir::attr_int(n, "keepdims", 1) != 0;
  return true;
}

bool squeezed_shape(const ir::Node& n, int opset, const ir::Shape& shape, const std::vector<float>* axes,
                    ir::Shape* out, std::string* why) {
  // Both constants are declared out here because `in` keeps pointers to them until evaluate
  // returns.
  ir::Constant shape_only, given;
  shape_only.shape = shape;
  std::vector<const ir::Constant*> in{&shape_only};
  if (axes) {
    given.data = *axes;
    given.shape = {static_cast<int64_t>(axes->size())};
    in.push_back(&given);
  }
  std::vector<ir::Constant> result;
  // Constant folding works out the shape, so the axis rules live in one place. The first constant
  // carries a shape but no data, and only the result's shape is used.
  if (!passes::evaluate(n, opset, in, &result, why)) return false;
  *out = result[0].shape;
  return true;
}

// Turns the index values into a flat list in their original order, each within 0..x[axis] - 1; the
// shape of the index tensor is left to the caller.
bool gather_indices(const ir::Node& n, const ir::Shape& x, const std::vector<float>& data, int64_t* axis,
                    std::vector<int64_t>* idx, std::string* why) {
  const int64_t rank = static_cast<int64_t>(x.size());
  *axis = attr_int(n, "axis", 0);
  if (*axis < 0) *axis += rank;
  if (*axis < 0 || *axis >= rank) return *why = "has an axis outside the tensor", false;
  idx->clear();
  for (float f : data) {
    int64_t k = ir::saturated_index(f);
    // Negative indices count from the end: -1 on an axis of 5 becomes 4, while -6 stays negative
    // and is refused.
    if (k < 0) k += x[*axis];
    if (k < 0 || k >= x[*axis]) return *why = "has an index outside the tensor", false;
    idx->push_back(k);
  }
  return true;
}

bool layer_norm_params(const ir::Node& n, const ir::Shape& x, int64_t* axis, float* eps, std::string* why) {
  // An optional output that is left out has an empty name, so only named extra outputs are
  // refused.
  for (int i = 1; i < n.output_size(); ++i)
    if (!n.output(i).empty()) return *why = "with a mean or deviation output is not supported", false;
  const int64_t rank = static_cast<int64_t>(x.size());
  *axis = attr_int(n, "axis", -1);
  if (*axis < 0) *axis += rank;
  if (*axis < 0 || *axis >= rank) return *why = "has an axis outside the tensor", false;
  *eps = attr_float(n, "epsilon", 1e-5f);
  // NaN fails the first test and infinity the second.
  if (!(*eps >= 0.0f) || !std::isfinite(*eps))
    return *why = "has an epsilon that is not a finite positive number", false;
  return true;
}

}  // namespace internal
}  // namespace zdl
