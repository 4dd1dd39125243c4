// Operators that move elements on the GPU engine: Flatten, Reshape, Squeeze and Unsqueeze (free
// when the image stays the same, a gather otherwise), Concat, constant Pad of height and width, and Softmax.

#include "lower/gpu/lowering.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace gpu {

namespace {

int64_t product(const ir::Shape& s, size_t from, size_t to) {
  int64_t p = 1;
  for (size_t i = from; i < to; ++i) p *= s[i];
  return p;
}

}  // namespace

bool GpuLowering::flatten(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  const ir::Shape xs = T(x).shape;
  const int64_t rank = static_cast<int64_t>(xs.size());
  int64_t axis = attr_int(n, "axis", 1);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis > rank) return node_fail(n, "has an axis outside the tensor");
  return reshape_to(n, {product(xs, 0, axis), product(xs, axis, xs.size())});
}

bool GpuLowering::reshape(const ir::Node& n) {
  int x, s;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &s)) return false;
  if (!T(s).is_const) return node_fail(n, "needs a constant shape");
  ir::Shape shape;
  std::string why;
  if (!passes::reshape_target(T(x).shape, T(s).data, attr_int(n, "allowzero", 0) != 0, &shape, &why))
    return node_fail(n, why);
  return reshape_to(n, shape);
}

bool GpuLowering::squeeze(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  // The new shape as the constant folder computes it from the input's shape and the axes.
  ir::Constant shape_only;
  shape_only.shape = T(x).shape;
  std::vector<ir::Constant> axes(n.input_size());
  std::vector<const ir::Constant*> in{&shape_only};
  for (int i = 1; i < n.input_size(); ++i) {
    int id = -1;
    if (has_input(n, i) && !lookup(n, i, &id)) return false;
    if (id >= 0 && !T(id).is_const) return node_fail(n, "needs constant axes");
    if (id >= 0) axes[i].data = T(id).data;
    in.push_back(id >= 0 ? &axes[i] : nullptr);
  }
  std::vector<ir::Constant> out;
  std::string why;
  if (!passes::evaluate(n, opset(), in, &out, &why)) return node_fail(n, why);
  return reshape_to(n, out[0].shape);
}

bool GpuLowering::reshape_to(const ir::Node& n, const ir::Shape& shape) {
  int x;
  return lookup(n, 0, &x) && reshape_to_value(n, x, shape);
}

bool GpuLowering::reshape_to_value(const ir::Node& n, int x, const ir::Shape& shape) {
  if (T(x).is_const) return node_fail(n, "of a constant is not supported");
  ImageDims d;
  if (!held_dims(shape, &d)) return node_fail(n, "to more than 5 dimensions is not supported");
  const int img = image_as(n, x, d);
  if (img < 0) return false;
  define(n, alias(img, shape));
  return true;
}

bool GpuLowering::pad(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  const ir::Shape xs = T(x).shape;
  if (T(x).is_const || xs.size() != 4) return node_fail(n, "needs a computed 4D input");
  if (attr_string(n, "mode", "constant") != "constant") return node_fail(n, "is supported in constant mode only");
  std::vector<int64_t> pads = attr_ints(n, "pads");
  float value = attr_float(n, "value", 0.0f);
  if (has_input(n, 1)) {
    int p;
    if (!lookup(n, 1, &p)) return false;
    if (!T(p).is_const) return node_fail(n, "needs constant pads");
    pads.assign(T(p).data.begin(), T(p).data.end());
  }
  if (has_input(n, 2)) {
    int v;
    if (!lookup(n, 2, &v)) return false;
    if (!T(v).is_const || T(v).data.size() != 1) return node_fail(n, "needs one constant value");
    value = T(v).data[0];
  }
  if (has_input(n, 3)) return node_fail(n, "with axes is not supported");
  if (pads.size() != 8 || pads[0] || pads[1] || pads[4] || pads[5])
    return node_fail(n, "is supported over height and width only");
  for (int64_t p : pads)
    if (p < 0 || p > 1024) return node_fail(n, "has a padding outside 0..1024");
  const int64_t oh = xs[2] + pads[2] + pads[6], ow = xs[3] + pads[3] + pads[7];
  const int out = new_image({xs[0], xs[1], oh, ow});
  if (out < 0) return false;
  return launch_to(
      n, out, "pad2d", texels(T(out).dims),
      {mem_arg(net()->image(T(x).image)), mem_arg(net()->image(T(out).image)), int_arg(xs[1]), int_arg(xs[2]),
       int_arg(xs[3]), int_arg(oh), int_arg(ow), int_arg(pads[2]), int_arg(pads[3]), float_arg(value)});
}

int GpuLowering::concat_part(const ir::Node& n, const std::vector<int>& parts, int axis, const ir::Shape& shape) {
  const int out = new_image(shape);
  if (out < 0) return -1;
  const ImageDims od = T(out).dims;
  int ends[4];
  int64_t end = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i < parts.size()) {
      const ImageDims& d = T(parts[i]).dims;
      end += axis == 0 ? d.n : axis == 1 ? d.c : axis == 2 ? d.h : d.w;
    }
    ends[i] = static_cast<int>(end);
  }
  std::vector<Arg> args;
  for (size_t i = 0; i < 4; ++i) args.push_back(mem_arg(net()->image(T(parts[std::min(i, parts.size() - 1)]).image)));
  args.push_back(mem_arg(net()->image(T(out).image)));
  args.push_back(int4_arg(od));
  args.push_back(int_arg(axis));
  args.push_back(int4_arg(ImageDims{ends[0], ends[1], ends[2], ends[3]}));
  return launch(n, "concat", texels(od), std::move(args)) ? out : -1;
}

bool GpuLowering::concat(const ir::Node& n) {
  std::vector<int> ins;
  for (int i = 0; i < n.input_size(); ++i) {
    int id;
    if (!lookup(n, i, &id)) return false;
    if (T(id).is_const) return node_fail(n, "of a constant is not supported");
    ins.push_back(id);
  }
  if (ins.empty()) return node_fail(n, "has no inputs");
  const ir::Shape first = T(ins[0]).shape;
  const int64_t rank = static_cast<int64_t>(first.size());
  int64_t axis = attr_int(n, "axis", 1);
  if (axis < 0) axis += rank;
  if (rank == 0 || axis < 0 || axis >= rank) return node_fail(n, "has an axis outside the tensor");
  if (rank > 4) return node_fail(n, "of more than 4 dimensions is not supported");
  ir::Shape shape = first;
  shape[axis] = 0;
  for (int id : ins) {
    const ir::Shape& s = T(id).shape;
    for (int64_t i = 0; i < rank; ++i)
      if (static_cast<int64_t>(s.size()) != rank || (i != axis && s[i] != first[i]))
        return node_fail(n, "has inputs whose shapes differ outside the axis");
    shape[axis] += s[axis];
  }
  const int mapped = rank == 1 ? 1 : static_cast<int>(axis);
  if (ins.size() == 1) {
    define(n, ins[0]);
    return true;
  }
  // Four inputs a launch; the joined part so far is the first input of the next.
  std::vector<int> parts(ins.begin(), ins.begin() + std::min<size_t>(4, ins.size()));
  size_t next = parts.size();
  for (;;) {
    ir::Shape part_shape = first;
    part_shape[axis] = 0;
    for (int id : parts) part_shape[axis] += T(id).shape[axis];
    const int joined = concat_part(n, parts, mapped, part_shape);
    if (joined < 0) return false;
    if (next == ins.size()) {
      define(n, joined);
      return true;
    }
    parts = {joined};
    while (parts.size() < 4 && next < ins.size()) parts.push_back(ins[next++]);
  }
}

bool GpuLowering::softmax(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (T(x).is_const) return node_fail(n, "of a constant is not supported");
  const ir::Shape xs = T(x).shape;
  const int64_t rank = static_cast<int64_t>(xs.size());
  int64_t axis = attr_int(n, "axis", opset() >= 13 ? -1 : 1);
  if (axis < 0) axis += rank;
  if (rank == 0 || axis < 0 || axis >= rank) return node_fail(n, "has an axis outside the tensor");
  if (rank > 4) return node_fail(n, "of more than 4 dimensions is not supported");
  // Before opset 13 the softmax runs over everything from the axis on, from 13 on over the axis
  // alone; either way it runs over the channels of an image whose channels are those elements.
  int in;
  ImageDims d;
  if (opset() >= 13 && axis == (rank == 1 ? 0 : 1)) {
    in = x;
    d = T(x).dims;
  } else if (opset() < 13 || axis == rank - 1) {
    d = ImageDims{product(xs, 0, axis), product(xs, axis, xs.size()), 1, 1};
    in = image_as(n, x, d);
    if (in < 0) return false;
  } else {
    return node_fail(n, "over axis " + std::to_string(axis) + " of " + ir::dims_text(xs) + " is not supported");
  }
  const int out = new_image({d.n, d.c, d.h, d.w});
  if (out < 0) return false;
  if (!launch(n, "softmax_channels", {static_cast<size_t>(d.w), static_cast<size_t>(d.n * d.h)},
              {mem_arg(net()->image(T(in).image)), mem_arg(net()->image(T(out).image)), int_arg(d.c), int_arg(d.h),
               int_arg(d.w)}))
    return false;
  ImageDims want;
  dims_of(xs, &want);
  const int back = image_as(n, out, want);
  if (back < 0) return false;
  define(n, alias(back, xs));
  return true;
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
