// Element-wise operators on the GPU engine: Add, Mul, Sub, Div and PRelu with numpy broadcasting
// (a constant operand goes to the kernel as weights), BatchNormalization not merged into a
// convolution (a scale and a shift per channel), and the activations.

#include <cmath>

#include "lower/gpu/lowering.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace gpu {

// Rearranges row-major NCHW data into the order of the images: four channels share a texel, blocks
// of four channels lie side by side along a row, and batches are stacked below each other.
std::vector<float> texel_order(const std::vector<float>& data, const ImageDims& d) {
  std::vector<float> out(static_cast<size_t>(d.width() * d.height() * 4), 0.0f);
  for (int64_t n = 0; n < d.n; ++n)
    for (int64_t c = 0; c < d.c; ++c)
      for (int64_t h = 0; h < d.h; ++h)
        for (int64_t w = 0; w < d.w; ++w) {
          // With 6 channels and width 5, channel 5 falls in block 1, lane 1, so its element at w
          // sits in texel 5 + w of the row. Lanes 2 and 3 of that block keep the zeros from the
          // initial fill.
          const size_t texel = static_cast<size_t>((n * d.h + h) * d.width() + (c / 4) * d.w + w);
          out[texel * 4 + c % 4] = data[static_cast<size_t>(((n * d.c + c) * d.h + h) * d.w + w)];
        }
  return out;
}

bool GpuLowering::binary(const ir::Node& n) {
  int a, b;
  if (!lookup(n, 0, &a) || !lookup(n, 1, &b)) return false;
  // These numbers are passed on to the kernels and must agree with them. Code 4 is absent because
  // prelu passes it directly. An operator outside the table makes at() throw.
  static const std::map<std::string, int> kCodes = {{"Add", 0},     {"Mul", 1},         {"Sub", 2},
                                                    {"Div", 3},     {"Equal", 5},       {"Less", 6},
                                                    {"Greater", 7}, {"LessOrEqual", 8}, {"GreaterOrEqual", 9}};
  const int code = kCodes.at(n.op_type());
  // A comparison holds 1 where true and 0 where not, as floats like every value.
  const int out = binary_values(n, a, b, code, n.act_min, n.act_max);
  if (out < 0) return false;
  define(n, out);
  return true;
}

// Emits one broadcast operation and returns the id of its result, or -1 after a failure. It does
// not define the node's output, so batchnorm can chain two calls and define only the second
// result.
int GpuLowering::binary_values(const ir::Node& n, int a, int b, int code, float lo, float hi) {
  ir::Shape os;
  if (!ir::broadcast_shape(T(a).shape, T(b).shape, &os))
    return node_fail(n, "has operands " + ir::dims_text(T(a).shape) + " and " + ir::dims_text(T(b).shape) +
                            " that do not broadcast"),
           -1;
  if (T(a).is_const && T(b).is_const) return node_fail(n, "has two constant operands"), -1;
  ImageDims od, ad, bd;
  // Both operands are brought to the output's rank first, so that their axes line up with the
  // output's.
  dims_of(os, &od), dims_of(padded_to(T(a).shape, os.size()), &ad), dims_of(padded_to(T(b).shape, os.size()), &bd);
  // A value larger than the device's images is held in a layout of its own: read by position.
  if (os.size() > 4 || !fits(od)) return binary_nd(n, a, b, os, code, lo, hi);
  const int out = new_image(os);
  if (out < 0) return -1;
  const Arg out_buffer = buffer_arg(*net(), T(out).image), out_pitch = pitch_arg(*net(), T(out).image);
  if (T(a).is_const || T(b).is_const) {
    // The kernel takes the computed operand first and the constant second. `swap` tells it that
    // the constant was on the left, without which Sub, Div and the ordered comparisons would be
    // turned round.
    const bool swap = T(a).is_const;
    const int var = swap ? b : a, con = swap ? a : b;
    const ImageDims vd = swap ? bd : ad, cd = swap ? ad : bd;
    const int img = image_as(n, var, vd);
    if (img < 0) return -1;
    // The constant is uploaded at its own size, not expanded to the output; the kernel receives
    // all three sets of dimensions to broadcast with.
    cl_mem weights = net()->add_constant(texel_order(T(con).data, cd));
    if (!weights) return -1;
    if (!launch(
            n, "eltwise_const", texels(od),
            {buffer_arg(*net(), T(img).image), pitch_arg(*net(), T(img).image), mem_arg(weights), out_buffer, out_pitch,
             int4_arg(vd), int4_arg(cd), int4_arg(od), int_arg(code), int_arg(swap), float_arg(lo), float_arg(hi)},
            net()->row_groups(texels(od))))
      return -1;
  } else {
    // A failure on the first operand skips the second, so testing `ib` alone covers both.
    const int ia = image_as(n, a, ad), ib = ia < 0 ? -1 : image_as(n, b, bd);
    if (ib < 0) return -1;
    if (!launch(n, "eltwise", texels(od),
                {buffer_arg(*net(), T(ia).image), pitch_arg(*net(), T(ia).image), buffer_arg(*net(), T(ib).image),
                 pitch_arg(*net(), T(ib).image), out_buffer, out_pitch, int4_arg(ad), int4_arg(bd), int4_arg(od),
                 int_arg(code), float_arg(lo), float_arg(hi)},
                net()->row_groups(texels(od))))
      return -1;
  }
  return out;
}

// The route for outputs of more than four dimensions or too large for an image in the usual
// layout. The kernel finds each element through strides instead of matching texels.
int GpuLowering::binary_nd(const ir::Node& n, int a, int b, const ir::Shape& os, int code, float lo, float hi) {
  const int ia = computed(n, a), ib = ia < 0 ? -1 : computed(n, b);
  if (ib < 0) return -1;
  // Each operand's row-major strides, 0 along the axes it broadcasts.
  auto strides = [&](int id) {
    const ir::Shape p = padded_to(T(id).shape, os.size());
    std::vector<int64_t> st = row_major_strides(p);
    // A zero stride makes every position on that axis read the same element. For output [2, 3, 4],
    // an operand [3, 1] becomes [1, 3, 1] with strides [3, 1, 1], which turn into [0, 1, 0].
    for (size_t k = 0; k < p.size(); ++k)
      if (p[k] == 1) st[k] = 0;
    return st;
  };
  // The output is dense, so only the operands' views decide which axes merge.
  ir::Shape view = os;
  std::vector<int64_t> sa = strides(ia), sb = strides(ib);
  simplify_view(&view, {&sa, &sb});
  // The limit applies after merging, so a tensor of higher rank still passes if its axes join into
  // 8 runs or fewer. The kernel takes the view and strides as groups of eight.
  if (view.size() > 8) return node_fail(n, "broadcasts over more than 8 separate runs of axes"), -1;
  const int out = new_image(os, true);
  if (out < 0) return -1;
  std::vector<Arg> args = {mem_arg(net()->image(T(ia).image)),
                           mem_arg(net()->image(T(ib).image)),
                           mem_arg(net()->image(T(out).image)),
                           int4_arg(T(ia).dims),
                           int4_arg(T(ib).dims),
                           int4_arg(T(out).dims)};
  // A size of 1 and a stride of 0 are the neutral values for axes the view does not have: they add
  // no positions and no offset.
  push_int8(&args, view, 1);
  push_int8(&args, sa, 0);
  push_int8(&args, sb, 0);
  args.push_back(int_arg(code));
  args.push_back(float_arg(lo));
  args.push_back(float_arg(hi));
  return launch(n, "eltwise_nd", texels(T(out).dims), std::move(args)) ? out : -1;
}

// Where of computed values (a constant condition is uploaded like any constant operand).
bool GpuLowering::where(const ir::Node& n) {
  int ids[3];
  for (int i = 0; i < 3; ++i)
    if (!lookup(n, i, &ids[i])) return false;
  // The empty shape is a scalar, which broadcasts with anything, so the loop can fold the three
  // input shapes one by one.
  ir::Shape os;
  for (int id : ids) {
    ir::Shape next;
    if (!ir::broadcast_shape(os, T(id).shape, &next)) return node_fail(n, "cannot broadcast its inputs");
    os = std::move(next);
  }
  std::vector<std::vector<int64_t>> st;
  // `id` is a reference on purpose: the id that computed returns replaces the original, and the
  // argument loops below need the images of the new ones.
  for (int& id : ids) {
    id = computed(n, id);
    if (id < 0) return false;
    const ir::Shape p = padded_to(T(id).shape, os.size());
    std::vector<int64_t> s = row_major_strides(p);
    for (size_t k = 0; k < p.size(); ++k)
      if (p[k] == 1) s[k] = 0;
    st.push_back(std::move(s));
  }
  ir::Shape view = os;
  // The pointers into `st` are taken only once it is complete, since a later push_back could move
  // its elements.
  simplify_view(&view, {&st[0], &st[1], &st[2]});
  if (view.size() > 8) return node_fail(n, "broadcasts over more than 8 separate runs of axes");
  const int out = new_image(os, true);
  if (out < 0) return false;
  std::vector<Arg> args;
  // Arguments go in a fixed order: the three input images, the output image, their dimensions in
  // the same order, then the view and the inputs' strides.
  for (int id : ids) args.push_back(mem_arg(net()->image(T(id).image)));
  args.push_back(mem_arg(net()->image(T(out).image)));
  for (int id : ids) args.push_back(int4_arg(T(id).dims));
  args.push_back(int4_arg(T(out).dims));
  push_int8(&args, view, 1);
  for (const auto& s : st) push_int8(&args, s, 0);
  return launch_to(n, out, "where_nd", texels(T(out).dims), std::move(args));
}

// Registers values computed during lowering as a constant tensor, so that they can serve as an
// operand of binary_values. The data must hold as many elements as `shape` says, because
// texel_order indexes it by those dimensions.
int GpuLowering::constant(std::vector<float> data, const ir::Shape& shape) {
  Tensor t;
  t.is_const = true;
  t.shape = shape;
  t.data = std::move(data);
  dims_of(shape, &t.dims);
  return alias_const(std::move(t));
}

bool GpuLowering::prelu(const ir::Node& n) {
  int x, slope;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &slope)) return false;
  if (!T(slope).is_const) return node_fail(n, "needs a constant slope");
  x = computed(n, x);
  if (x < 0) return false;
  ir::Shape os;
  // The slope may stretch to the input but must not enlarge it: a slope [C, 1, 1] suits an input
  // [N, C, H, W], while one with more dimensions than the input is refused.
  if (!ir::broadcast_shape(T(x).shape, T(slope).shape, &os) || os != T(x).shape)
    return node_fail(n, "has a slope " + ir::dims_text(T(slope).shape) + " that does not broadcast to its input");
  // Infinite bounds leave the result unclamped.
  const int out = binary_values(n, x, slope, 4, -INFINITY, INFINITY);
  if (out < 0) return false;
  define(n, out);
  return true;
}

// Rewrites (x - mean) * scale / sqrt(var + eps) + bias as one multiplication and one addition per
// channel, with both factors worked out here.
bool GpuLowering::batchnorm(const ir::Node& n) {
  int x, ids[4];
  if (!lookup(n, 0, &x)) return false;
  for (int i = 0; i < 4; ++i)
    if (!lookup(n, i + 1, &ids[i])) return false;
  x = computed(n, x);
  if (x < 0) return false;
  const ir::Shape xs = T(x).shape;
  if (xs.size() < 2) return node_fail(n, "needs an input with channels");
  const int64_t C = xs[1];
  for (int id : ids)
    if (!T(id).is_const || static_cast<int64_t>(T(id).data.size()) != C)
      return node_fail(n, "needs constant parameters, one per channel");
  if (n.output_size() > 1) return node_fail(n, "in training mode is not supported");
  const float eps = attr_float(n, "epsilon", 1e-5f);
  std::vector<float> scale(C), shift(C);
  for (int64_t c = 0; c < C; ++c) {
    scale[c] = T(ids[0]).data[c] / std::sqrt(T(ids[3]).data[c] + eps);
    // With scale 2, bias 1, mean 3, variance 4 and eps taken as 0, the factor is 1 and the shift
    // -2. An x of 5 then gives 3, just as (5 - 3) * 2 / 2 + 1 does.
    shift[c] = T(ids[1]).data[c] - T(ids[2]).data[c] * scale[c];
  }
  // [C, 1, ...]: one value per channel, broadcast over the axes after it.
  ir::Shape cs(xs.size() - 1, 1);
  // The shape has one axis less than the input, so broadcasting lines C up with axis 1: [N, C, H,
  // W] gets [C, 1, 1].
  cs[0] = C;
  const int scaled = binary_values(n, x, constant(std::move(scale), cs), 1, -INFINITY, INFINITY);
  // Only the addition carries the node's activation bounds; clamping the product before the shift
  // would change the result.
  const int out = scaled < 0 ? -1 : binary_values(n, scaled, constant(std::move(shift), cs), 0, n.act_min, n.act_max);
  if (out < 0) return false;
  define(n, out);
  return true;
}

// Picks a kernel code and up to two parameters. What `p0` and `p1` mean depends on the code:
// bounds for Relu and Clip, alpha and beta for HardSigmoid, the exponent for Pow.
bool GpuLowering::unary(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  x = computed(n, x);
  if (x < 0) return false;
  const std::string& op = n.op_type();
  int code = 0;
  float p0 = 0.0f, p1 = 0.0f;
  if (op == "Relu" || op == "Clip") {
    // Relu is handled as a Clip and shares code 0, with its bounds coming from clip_bounds.
    if (!passes::clip_bounds(n, graph_, &p0, &p1)) return node_fail(n, "needs constant bounds with min <= max");
  } else if (op == "LeakyRelu") {
    code = 1, p0 = attr_float(n, "alpha", 0.01f);
  } else if (op == "Sigmoid") {
    code = 2;
  } else if (op == "Tanh") {
    code = 3;
  } else if (op == "HardSigmoid") {
    code = 4, p0 = attr_float(n, "alpha", 0.2f), p1 = attr_float(n, "beta", 0.5f);
  } else if (op == "HardSwish") {
    code = 5;
  } else if (op == "Pow") {
    int e;
    if (!lookup(n, 1, &e)) return false;
    if (!T(e).is_const || T(e).data.size() != 1) return node_fail(n, "needs a constant exponent of one element");
    p0 = T(e).data[0];
    // Squaring has a code of its own, apart from the general power; any other exponent, including
    // 1 or 0.5, takes 12.
    code = p0 == 2.0f ? 13 : 12;
  } else {
    static const std::map<std::string, int> kCodes = {{"Sqrt", 6}, {"Reciprocal", 7}, {"Erf", 8},
                                                      {"Exp", 9},  {"Neg", 10},       {"Abs", 11}};
    code = kCodes.at(op);
  }
  const int out = new_image_like(x);
  if (out < 0) return false;
  const ImageDims d = T(x).dims;
  // The output has the input's shape, so the input's dimensions also set the range of work items.
  return launch_to(n, out, "unary", texels(d), unary_args(x, out, code, p0, p1), net()->row_groups(texels(d)));
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
