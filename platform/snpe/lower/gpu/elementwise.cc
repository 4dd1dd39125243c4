// Element-wise operators on the GPU engine: Add, Mul, Sub, Div and PRelu with numpy broadcasting
// (a constant operand goes to the kernel as weights), BatchNormalization not merged into a
// convolution (a scale and a shift per channel), and the activations.

#include <cmath>

#include "lower/gpu/lowering.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace gpu {

std::vector<float> texel_order(const std::vector<float>& data, const ImageDims& d) {
  std::vector<float> out(static_cast<size_t>(d.width() * d.height() * 4), 0.0f);
  for (int64_t n = 0; n < d.n; ++n)
    for (int64_t c = 0; c < d.c; ++c)
      for (int64_t h = 0; h < d.h; ++h)
        for (int64_t w = 0; w < d.w; ++w) {
          const size_t texel = static_cast<size_t>((n * d.h + h) * d.width() + (c / 4) * d.w + w);
          out[texel * 4 + c % 4] = data[static_cast<size_t>(((n * d.c + c) * d.h + h) * d.w + w)];
        }
  return out;
}

bool GpuLowering::binary(const ir::Node& n) {
  int a, b;
  if (!lookup(n, 0, &a) || !lookup(n, 1, &b)) return false;
  ir::Shape os;
  if (!ir::broadcast_shape(T(a).shape, T(b).shape, &os))
    return node_fail(n, "has operands " + ir::dims_text(T(a).shape) + " and " + ir::dims_text(T(b).shape) +
                            " that do not broadcast");
  if (T(a).is_const && T(b).is_const) return node_fail(n, "has two constant operands");
  const ir::Shape pa = padded_to(T(a).shape, os.size()), pb = padded_to(T(b).shape, os.size());
  ir::Shape wa = pa, wb = pb, wo = os;
  if (os.size() > 4) {
    // Axes of size 1 go; neighbouring axes that both operands take whole, or both broadcast,
    // move together.
    ir::Shape ka, kb, ko;
    for (size_t i = 0; i < os.size(); ++i)
      if (os[i] != 1) ka.push_back(pa[i]), kb.push_back(pb[i]), ko.push_back(os[i]);
    auto joins = [&](size_t i) { return (ka[i] == 1) == (ka[i + 1] == 1) && (kb[i] == 1) == (kb[i + 1] == 1); };
    wa = merge_runs(ka, joins), wb = merge_runs(kb, joins), wo = merge_runs(ko, joins);
  }
  ImageDims od, ad, bd;
  if (!dims_of(wo, &od) || !dims_of(wa, &ad) || !dims_of(wb, &bd))
    return node_fail(n, "broadcasts over more than 4 separate runs of axes");
  const std::string& op = n.op_type();
  const int code = op == "Add" ? 0 : op == "Mul" ? 1 : op == "Sub" ? 2 : 3;
  const int out = new_image(wo);
  if (out < 0) return false;
  const Arg lo = float_arg(n.act_min), hi = float_arg(n.act_max);
  const cl_mem out_img = net()->image(T(out).image);
  if (T(a).is_const || T(b).is_const) {
    const bool swap = T(a).is_const;
    const int var = swap ? b : a, con = swap ? a : b;
    const ImageDims vd = swap ? bd : ad, cd = swap ? ad : bd;
    const int img = image_as(n, var, vd);
    if (img < 0) return false;
    cl_mem weights = net()->add_constant(texel_order(T(con).data, cd));
    if (!weights) return false;
    if (!launch(n, "eltwise_const", texels(od),
                {mem_arg(net()->image(T(img).image)), mem_arg(weights), mem_arg(out_img), int4_arg(vd), int4_arg(cd),
                 int4_arg(od), int_arg(code), int_arg(swap), lo, hi}))
      return false;
  } else {
    const int ia = image_as(n, a, ad), ib = ia < 0 ? -1 : image_as(n, b, bd);
    if (ib < 0) return false;
    if (!launch(n, "eltwise", texels(od),
                {mem_arg(net()->image(T(ia).image)), mem_arg(net()->image(T(ib).image)), mem_arg(out_img), int4_arg(ad),
                 int4_arg(bd), int4_arg(od), int_arg(code), lo, hi}))
      return false;
  }
  return reshape_to_value(n, out, os);
}

int GpuLowering::binary_const(const ir::Node& n, int a, const std::vector<float>& c, const ImageDims& cd, int op,
                              float lo, float hi) {
  const ImageDims ad = T(a).dims;
  const int out = new_image(T(a).shape);
  if (out < 0) return -1;
  cl_mem weights = net()->add_constant(texel_order(c, cd));
  if (!weights) return -1;
  if (!launch(n, "eltwise_const", texels(ad),
              {mem_arg(net()->image(T(a).image)), mem_arg(weights), mem_arg(net()->image(T(out).image)), int4_arg(ad),
               int4_arg(cd), int4_arg(ad), int_arg(op), int_arg(0), float_arg(lo), float_arg(hi)}))
    return -1;
  return out;
}

bool GpuLowering::prelu(const ir::Node& n) {
  int x, slope;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &slope)) return false;
  if (T(x).is_const || !T(slope).is_const) return node_fail(n, "needs a computed input and a constant slope");
  ir::Shape os;
  if (!ir::broadcast_shape(T(x).shape, T(slope).shape, &os) || os != T(x).shape)
    return node_fail(n, "has a slope " + ir::dims_text(T(slope).shape) + " that does not broadcast to its input");
  ImageDims sd;
  if (!dims_of(padded_to(T(slope).shape, os.size()), &sd)) return node_fail(n, "has more than 4 dimensions");
  const int out = binary_const(n, x, T(slope).data, sd, 4, -INFINITY, INFINITY);
  if (out < 0) return false;
  define(n, out);
  return true;
}

bool GpuLowering::batchnorm(const ir::Node& n) {
  int x, ids[4];
  if (!lookup(n, 0, &x)) return false;
  for (int i = 0; i < 4; ++i)
    if (!lookup(n, i + 1, &ids[i])) return false;
  const ir::Shape xs = T(x).shape;
  if (T(x).is_const || xs.size() < 2 || xs.size() > 4)
    return node_fail(n, "needs a computed input with channels, of up to 4 dimensions");
  const int64_t C = xs[1];
  for (int id : ids)
    if (!T(id).is_const || static_cast<int64_t>(T(id).data.size()) != C)
      return node_fail(n, "needs constant parameters, one per channel");
  if (n.output_size() > 1) return node_fail(n, "in training mode is not supported");
  const float eps = attr_float(n, "epsilon", 1e-5f);
  std::vector<float> scale(C), shift(C);
  for (int64_t c = 0; c < C; ++c) {
    scale[c] = T(ids[0]).data[c] / std::sqrt(T(ids[3]).data[c] + eps);
    shift[c] = T(ids[1]).data[c] - T(ids[2]).data[c] * scale[c];
  }
  const ImageDims cd{1, C, 1, 1};
  const int scaled = binary_const(n, x, scale, cd, 1, -INFINITY, INFINITY);
  const int out = scaled < 0 ? -1 : binary_const(n, scaled, shift, cd, 0, n.act_min, n.act_max);
  if (out < 0) return false;
  define(n, out);
  return true;
}

bool GpuLowering::unary(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (T(x).is_const) return node_fail(n, "needs a computed input");
  const std::string& op = n.op_type();
  int code = 0;
  float p0 = 0.0f, p1 = 0.0f;
  if (op == "Relu" || op == "Clip") {
    if (!passes::clip_bounds(n, graph_, &p0, &p1)) return node_fail(n, "needs constant bounds with min <= max");
  } else if (op == "LeakyRelu") {
    code = 1, p0 = attr_float(n, "alpha", 0.01f);
  } else if (op == "Sigmoid") {
    code = 2;
  } else if (op == "Tanh") {
    code = 3;
  } else if (op == "HardSigmoid") {
    code = 4, p0 = attr_float(n, "alpha", 0.2f), p1 = attr_float(n, "beta", 0.5f);
  } else {
    code = 5;  // HardSwish
  }
  const int out = new_image(T(x).shape);
  if (out < 0) return false;
  const ImageDims d = T(x).dims;
  return launch_to(n, out, "unary", texels(d),
                   {mem_arg(net()->image(T(x).image)), mem_arg(net()->image(T(out).image)), int_arg(d.w), int_arg(d.c),
                    int_arg(code), float_arg(p0), float_arg(p1)});
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
