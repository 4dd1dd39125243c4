// QuantizeLinear and DequantizeLinear on the GPU engine, as the float engine emulates them: a
// quantised value is held as its integers in a float image (exact in half floats up to 2048), a
// dequantised constant becomes a float constant. Computed values take one scale and zero point.

#include <algorithm>
#include <cmath>

#include "lower/gpu/lowering.h"

namespace zdl {
namespace internal {
namespace gpu {

// Reads inputs 1 and 2 for both operators and refuses computed ones. On success *zero_point is -1
// when input 2 is absent, and the type is then UINT8, the ONNX default; otherwise the type is that
// of the zero point. Callers must test zero_point >= 0 before passing it to T().
bool GpuLowering::quant_scale(const ir::Node& n, int* scale, int* zero_point, int32_t* type) {
  if (!lookup(n, 1, scale)) return false;
  *zero_point = -1;
  if (has_input(n, 2) && !lookup(n, 2, zero_point)) return false;
  if (!T(*scale).is_const || (*zero_point >= 0 && !T(*zero_point).is_const))
    return node_fail(n, "needs a constant scale and zero point");
  *type = *zero_point >= 0 ? T(*zero_point).type : onnx::TensorProto::UINT8;
  // Written as !(v > 0) so that a NaN is refused along with zero and negative scales; quantising
  // divides by these values.
  for (float v : T(*scale).data)
    if (!(v > 0.0f) || !std::isfinite(v)) return node_fail(n, "needs positive finite scales");
  return true;
}

// Shapes `count` parameters as [count, 1, ..., 1], from the axis to the last dimension, because
// broadcasting aligns shapes at their right end. For xs [2, 3, 4, 5], axis 1 and 3 scales, rank -
// axis is 3 and the shape is [3, 1, 1].
bool GpuLowering::axis_shape(const ir::Node& n, const ir::Shape& xs, size_t count, ir::Shape* shape) {
  const int64_t rank = static_cast<int64_t>(xs.size());
  int64_t axis = attr_int(n, "axis", 1);
  if (axis < 0) axis += rank;
  // The range is tested first, so xs[axis] is read only for an axis inside the shape.
  if (axis < 0 || axis >= rank || xs[axis] != static_cast<int64_t>(count))
    return node_fail(n, "has scales that do not fit its axis");
  shape->assign(static_cast<size_t>(rank - axis), 1);
  (*shape)[0] = xs[axis];
  return true;
}

bool GpuLowering::quantize_per_axis(const ir::Node& n, int x, int scale, int zp, int32_t type) {
  // round(x / scale) + zero point, saturated: the division and the addition broadcast along the
  // axis, the rounding (halves to even) is the quantize kernel's with scale 1.
  ir::Shape cs;
  if (!axis_shape(n, T(x).shape, T(scale).data.size(), &cs)) return false;
  // Without a zero point the addition still runs, with zeros, since its bounds do the saturating.
  std::vector<float> zps = zp >= 0 ? T(zp).data : std::vector<float>(T(scale).data.size(), 0.0f);
  if (zps.size() != T(scale).data.size()) return node_fail(n, "has as many zero points as scales");
  const bool u8 = type == onnx::TensorProto::UINT8;
  const int divided = binary_values(n, x, constant(T(scale).data, cs), 3, -INFINITY, INFINITY);
  if (divided < 0) return false;
  const int rounded = new_image_like(divided);
  if (rounded < 0) return false;
  const ImageDims d = T(divided).dims;
  if (!launch(n, "quantize", texels(d),
              {mem_arg(net()->image(T(divided).image)), mem_arg(net()->image(T(rounded).image)), int_arg(d.w),
               int_arg(d.c), float_arg(1.0f), float_arg(0.0f), float_arg(-INFINITY), float_arg(INFINITY)}))
    return false;
  // Only this last step clamps, after the zero point is in. For int8 with x = 10, scale 0.05 and
  // zero point -100, the rounded 200 becomes 100; clamping before the addition would give 127 -
  // 100 = 27.
  const int out = binary_values(n, rounded, constant(std::move(zps), cs), 0, u8 ? 0.0f : -128.0f, u8 ? 255.0f : 127.0f);
  if (out < 0) return false;
  T(out).type = type;
  define(n, out);
  return true;
}

// One scale with at most one zero point takes a single kernel launch that divides, rounds, shifts
// and clamps; longer parameters go through quantize_per_axis.
bool GpuLowering::quantize(const ir::Node& n) {
  int x, scale, zp;
  int32_t type;
  if (!lookup(n, 0, &x) || !quant_scale(n, &scale, &zp, &type)) return false;
  x = computed(n, x);
  if (x < 0) return false;
  // The clamping ranges here and in quantize_per_axis exist for uint8 and int8 alone, so other
  // types stop before an image is made.
  if (type != onnx::TensorProto::UINT8 && type != onnx::TensorProto::INT8)
    return node_fail(n, "of a computed value is supported to 8-bit integers only");
  if (T(scale).data.size() != 1 || (zp >= 0 && T(zp).data.size() != 1)) return quantize_per_axis(n, x, scale, zp, type);
  const float z = zp >= 0 ? T(zp).data[0] : 0.0f;
  const bool u8 = type == onnx::TensorProto::UINT8;
  const int out = new_image_like(x);
  if (out < 0) return false;
  // The image holds floats either way; the type records that they stand for 8-bit integers.
  T(out).type = type;
  const ImageDims d = T(x).dims;
  if (!launch(
          n, "quantize", texels(d),
          {mem_arg(net()->image(T(x).image)), mem_arg(net()->image(T(out).image)), int_arg(d.w), int_arg(d.c),
           float_arg(T(scale).data[0]), float_arg(z), float_arg(u8 ? 0.0f : -128.0f), float_arg(u8 ? 255.0f : 127.0f)}))
    return false;
  define(n, out);
  return true;
}

// Takes one of three routes: a constant is converted here during the build with no launch, a
// computed value with several scales becomes a subtraction and a multiplication, and one with a
// single scale uses the dequantize kernel.
bool GpuLowering::dequantize(const ir::Node& n) {
  int x, scale, zp;
  int32_t type;
  if (!lookup(n, 0, &x) || !quant_scale(n, &scale, &zp, &type)) return false;
  const std::vector<float> scales = T(scale).data;
  const std::vector<float> zps = zp >= 0 ? T(zp).data : std::vector<float>(scales.size(), 0.0f);
  if (zps.size() != scales.size()) return node_fail(n, "has as many zero points as scales");
  if (T(x).is_const) {
    // Per tensor, or per element along `axis`.
    const ir::Shape xs = T(x).shape;
    int64_t axis = attr_int(n, "axis", 1);
    if (axis < 0) axis += static_cast<int64_t>(xs.size());
    // The axis matters only with several scales; a single scale accepts whatever axis the node
    // states.
    if (scales.size() > 1 &&
        (axis < 0 || axis >= static_cast<int64_t>(xs.size()) || xs[axis] != static_cast<int64_t>(scales.size())))
      return node_fail(n, "has scales that do not fit its axis");
    int64_t inner = 1;
    // The number of elements between two steps along the axis. The max keeps the start index valid
    // when a single scale let a negative axis through.
    for (size_t i = static_cast<size_t>(std::max<int64_t>(axis, 0)) + 1; i < xs.size(); ++i) inner *= xs[i];
    Tensor t = T(x);
    t.type = onnx::TensorProto::FLOAT;
    for (size_t i = 0; i < t.data.size(); ++i) {
      // For shape [2, 3, 4], axis 1 and 3 scales, inner is 4; element 17 gives 17 / 4 = 4 and 4 %
      // 3 = 1, so it uses the second scale.
      const size_t k = scales.size() == 1 ? 0 : (i / static_cast<size_t>(inner)) % scales.size();
      t.data[i] = (t.data[i] - zps[k]) * scales[k];
    }
    define(n, alias_const(std::move(t)));
    return true;
  }
  if (scales.size() != 1) {
    // Per element along `axis`: (q - zero point) * scale, each a constant broadcast along it.
    ir::Shape cs;
    if (!axis_shape(n, T(x).shape, scales.size(), &cs)) return false;
    const int shifted = binary_values(n, x, constant(zps, cs), 2, -INFINITY, INFINITY);
    // A failed subtraction is carried on as -1, so one check covers both steps.
    const int out = shifted < 0 ? -1 : binary_values(n, shifted, constant(scales, cs), 1, -INFINITY, INFINITY);
    if (out < 0) return false;
    T(out).type = onnx::TensorProto::FLOAT;
    define(n, out);
    return true;
  }
  const int out = new_image_like(x);
  if (out < 0) return false;
  const ImageDims d = T(x).dims;
  return launch_to(n, out, "dequantize", texels(d),
                   {mem_arg(net()->image(T(x).image)), mem_arg(net()->image(T(out).image)), int_arg(d.w), int_arg(d.c),
                    float_arg(scales[0]), float_arg(zps[0])});
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
