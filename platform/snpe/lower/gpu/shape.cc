// Operators that move elements on the GPU engine: Flatten, Reshape, Squeeze and Unsqueeze (free
// when the image stays the same, a gather otherwise), Concat, constant Pad of height and width, and Softmax.

#include "lower/gpu/lowering.h"
#include "lower/lowering.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace gpu {

namespace {

// Multiplies the dimensions in [from, to). An empty range gives 1, which the callers rely on when
// the axis is the first or the last one.
int64_t product(const ir::Shape& s, size_t from, size_t to) {
  int64_t p = 1;
  for (size_t i = from; i < to; ++i) p *= s[i];
  return p;
}

}  // namespace

// Splits the dimensions at the axis into two products: [2, 3, 4, 5] with axis 2 becomes [6, 20].
bool GpuLowering::flatten(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  const ir::Shape xs = T(x).shape;
  const int64_t rank = static_cast<int64_t>(xs.size());
  int64_t axis = attr_int(n, "axis", 1);
  if (axis < 0) axis += rank;
  // The axis is a split point here, so it may equal the rank: axis 0 gives [1, all] and axis =
  // rank gives [all, 1].
  if (axis < 0 || axis > rank) return node_fail(n, "has an axis outside the tensor");
  return reshape_to(n, {product(xs, 0, axis), product(xs, axis, xs.size())});
}

// The target is worked out during the build, hence the constant shape. Unless allowzero is set,
// ONNX reads a 0 in it as the input's dimension at that place.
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

// Axes given as input 1 must be constant; without that input, squeezed_shape gets a null pointer,
// and the node and opset with it.
bool GpuLowering::squeeze(const ir::Node& n) {
  int x, a = -1;
  if (!lookup(n, 0, &x) || (has_input(n, 1) && !lookup(n, 1, &a))) return false;
  if (a >= 0 && !T(a).is_const) return node_fail(n, "needs constant axes");
  ir::Shape shape;
  std::string why;
  if (!squeezed_shape(n, opset(), T(x).shape, a >= 0 ? &T(a).data : nullptr, &shape, &why)) return node_fail(n, why);
  return reshape_to(n, shape);
}

bool GpuLowering::reshape_to(const ir::Node& n, const ir::Shape& shape) {
  int x;
  return lookup(n, 0, &x) && reshape_to_value(n, x, shape);
}

// Gives x a new shape with the same element order and returns the id of the result, or -1 on
// failure. It names no output: the caller passes the id to define, or goes on computing with it as
// layer_norm does.
int GpuLowering::reshaped(const ir::Node& n, int x, const ir::Shape& shape) {
  if (T(x).is_const) {
    Tensor t = T(x);
    t.shape = shape;
    // The copy must not keep the image or the dims that belong to the old shape.
    t.image_value = -1;
    dims_of(shape, &t.dims);
    return alias_const(std::move(t));
  }
  const int img = image_as(n, x, fitted(shape));
  return img < 0 ? -1 : alias(img, shape);
}

// Here x may be an intermediate result and not an input of the node; `i` picks the output that
// gets the reshaped value.
bool GpuLowering::reshape_to_value(const ir::Node& n, int x, const ir::Shape& shape, int i) {
  const int id = reshaped(n, x, shape);
  if (id < 0) return false;
  define(n, id, i);
  return true;
}

// Height and width padding of a 4D value has a kernel of its own, pad2d; other cases go through
// pad_values. Pads list the starts of all axes and then their ends, so in 4D entries 2 and 3 are
// top and left, 6 and 7 bottom and right.
bool GpuLowering::pad(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  const ir::Shape xs = T(x).shape;
  if (attr_string(n, "mode", "constant") != "constant") return node_fail(n, "is supported in constant mode only");
  std::vector<int64_t> pads = attr_ints(n, "pads");
  float value = attr_float(n, "value", 0.0f);
  // Pads and value given as inputs replace those read from the attributes.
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
  // This length check must precede the indexing below: pads[a + rank] is read for each axis.
  if (pads.size() != 2 * xs.size()) return node_fail(n, "needs two pads per dimension");
  // Negative pads, which crop in ONNX, are refused here too.
  for (int64_t p : pads)
    if (p < 0 || p > 1024) return node_fail(n, "has a padding outside 0..1024");
  x = computed(n, x);
  if (x < 0) return false;
  // The rank is tested first, so the entries for batch and channels are looked at only when there
  // are eight pads.
  if (xs.size() != 4 || pads[0] || pads[1] || pads[4] || pads[5]) {
    const int out = pad_values(n, x, pads, value);
    if (out < 0) return false;
    define(n, out);
    return true;
  }
  const int64_t oh = xs[2] + pads[2] + pads[6], ow = xs[3] + pads[3] + pads[7];
  const int out = new_image({xs[0], xs[1], oh, ow});
  if (out < 0) return false;
  return launch_to(
      n, out, "pad2d", texels(T(out).dims),
      {mem_arg(net()->image(T(x).image)), mem_arg(net()->image(T(out).image)), int_arg(xs[1]), int_arg(xs[2]),
       int_arg(xs[3]), int_arg(oh), int_arg(ow), int_arg(pads[2]), int_arg(pads[3]), float_arg(value)});
}

// Pads a value of any rank by merging axes until it fits four image dimensions. For [2, 3, 4, 5,
// 6] with one element on each side of axis 3, the runs are [24, 5, 6], the padded image is [24, 7,
// 6], and the result is reshaped to [2, 3, 4, 7, 6]. Returns an id, or -1 on failure.
int GpuLowering::pad_values(const ir::Node& n, int x, const std::vector<int64_t>& pads, float value) {
  const ir::Shape xs = T(x).shape;
  const size_t rank = xs.size();
  ir::Shape shape = xs;
  for (size_t a = 0; a < rank; ++a) shape[a] += pads[a] + pads[a + rank];
  // Neighbouring axes without padding move together.
  auto plain = [&](size_t a) { return pads[a] == 0 && pads[a + rank] == 0; };
  std::vector<size_t> first;
  const ir::Shape merged = merge_runs(
      xs, [&](size_t a) { return plain(a) && plain(a + 1); }, &first);
  // Padding axes 0, 2 and 4 of a 5D value leaves five runs, one too many. Padding one axis leaves
  // at most the run before it, the axis and the run after it, so the recursion goes one level
  // deep.
  if (merged.size() > 4) {
    // One padded axis at a time: each leaves at most three runs.
    int cur = x;
    for (size_t a = 0; a < rank && cur >= 0; ++a) {
      if (plain(a)) continue;
      std::vector<int64_t> one(2 * rank, 0);
      one[a] = pads[a], one[a + rank] = pads[a + rank];
      // Each call reads the shape that the previous one has grown, and since the fill is one
      // constant, the corners come out the same as in a single step.
      cur = pad_values(n, cur, one, value);
    }
    return cur;
  }
  // A run of several axes has no padding; a run of one takes its axis's pads.
  ir::Shape merged_out = merged;
  std::vector<int64_t> before(4, 0);
  for (size_t k = 0; k < merged.size(); ++k) {
    const size_t a = first[k], end = k + 1 < merged.size() ? first[k + 1] : rank;
    // A merged run keeps its length and a zero offset, as set above.
    if (end != a + 1) continue;
    merged_out[k] = shape[a];
    // A value with a single dimension lies along the second image axis, the channels, so its
    // offset goes there.
    before[merged.size() == 1 ? 1 : k] = pads[a];
  }
  ImageDims id, od;
  dims_of(merged, &id);
  dims_of(merged_out, &od);
  const int in = image_as(n, x, id);
  if (in < 0) return -1;
  const int out = new_image(merged_out);
  if (out < 0) return -1;
  if (!launch(n, "pad_nd", texels(od),
              {mem_arg(net()->image(T(in).image)), mem_arg(net()->image(T(out).image)), int4_arg(id), int4_arg(od),
               int4_arg(ImageDims{before[0], before[1], before[2], before[3]}), float_arg(value)}))
    return -1;
  return reshaped(n, out, shape);
}

// Joins one to four parts along an image axis in one launch. `shape` must already hold the summed
// length on that axis. Returns the new image's id, or -1 on failure.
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
    // Running ends of the parts: two parts of 3 and 5 give 3, 8, 8, 8. The unused slots repeat the
    // last end and so cover an empty range.
    ends[i] = static_cast<int>(end);
  }
  std::vector<Arg> args;
  int64_t pitches[4];
  for (size_t i = 0; i < 4; ++i) {
    // The kernel takes four buffers whatever the number of parts, so spare slots are filled with
    // the last part and its pitch.
    const int image = T(parts[std::min(i, parts.size() - 1)]).image;
    args.push_back(buffer_arg(*net(), image));
    pitches[i] = net()->row_texels(image);
  }
  args.push_back(int4_arg(ImageDims{pitches[0], pitches[1], pitches[2], pitches[3]}));
  args.push_back(buffer_arg(*net(), T(out).image));
  args.push_back(pitch_arg(*net(), T(out).image));
  args.push_back(int4_arg(od));
  args.push_back(int_arg(axis));
  args.push_back(int4_arg(ImageDims{ends[0], ends[1], ends[2], ends[3]}));
  return launch(n, "concat", texels(od), std::move(args), net()->row_groups(texels(od))) ? out : -1;
}

bool GpuLowering::concat(const ir::Node& n) {
  std::vector<int> ins;
  for (int i = 0; i < n.input_size(); ++i) {
    int id;
    if (!lookup(n, i, &id)) return false;
    id = computed(n, id);
    if (id < 0) return false;
    ins.push_back(id);
  }
  if (ins.empty()) return node_fail(n, "has no inputs");
  return concat_values(n, std::move(ins), attr_int(n, "axis", 1));
}

// Joins values given by id. Shapes are checked first, then a layout is chosen in which the joined
// axis is one image axis, and concat_part is launched as often as the number of inputs needs.
bool GpuLowering::concat_values(const ir::Node& n, std::vector<int> ins, int64_t axis) {
  const ir::Shape first = T(ins[0]).shape;
  const int64_t rank = static_cast<int64_t>(first.size());
  if (axis < 0) axis += rank;
  if (rank == 0 || axis < 0 || axis >= rank) return node_fail(n, "has an axis outside the tensor");
  ir::Shape shape = first;
  // Starts at zero because the loop adds the first input's length as well.
  shape[axis] = 0;
  for (int id : ins) {
    const ir::Shape& s = T(id).shape;
    for (int64_t i = 0; i < rank; ++i)
      if (static_cast<int64_t>(s.size()) != rank || (i != axis && s[i] != first[i]))
        return node_fail(n, "has inputs whose shapes differ outside the axis");
    shape[axis] += s[axis];
  }
  // A single input needs no launch: the output becomes another name for the same value.
  if (ins.size() == 1) {
    define(n, ins[0]);
    return true;
  }
  // The joined axis: its position in the shape held, and its image axis.
  size_t at = static_cast<size_t>(axis);
  ir::Shape held = shape;
  // The images are used as they stand only if each input is held by its shape and the joined
  // result fits too.
  bool as_shapes = rank <= 4;
  for (int id : ins) as_shapes = as_shapes && held_as_shape(id);
  ImageDims whole;
  held_dims(shape, &whole);
  if (!as_shapes || !fits(whole)) {
    // The axes before and after the joined one move together: [outer, axis, inner, 1] (values
    // of more than 4 dimensions, and those held in a layout of their own).
    const int64_t outer = product(first, 0, axis), inner = product(first, axis + 1, first.size());
    for (int& id : ins) {
      id = image_as(n, id, ImageDims{outer, T(id).shape[axis], inner, 1});
      if (id < 0) return false;
    }
    at = 1;
    held = {outer, shape[axis], inner, 1};
  }
  // `at` indexes the held shape while `mapped` names the image axis. They differ only for one
  // dimension, whose elements lie along the channels.
  const int mapped = rank == 1 ? 1 : static_cast<int>(at);
  // Four inputs a launch; the joined part so far is the first input of the next.
  std::vector<int> parts(ins.begin(), ins.begin() + std::min<size_t>(4, ins.size()));
  size_t next = parts.size();
  // Nine inputs take three launches: the first joins 4, the second adds 3 to that result, the
  // third adds the last 2.
  for (;;) {
    ir::Shape part_shape = held;
    part_shape[at] = 0;
    for (int id : parts) part_shape[at] += T(id).shape[at];
    const int joined = concat_part(n, parts, mapped, part_shape);
    if (joined < 0) return false;
    // Gives the joined image the output's real shape, undoing the [outer, axis, inner, 1] form if
    // it was used.
    if (next == ins.size()) return reshape_to_value(n, joined, shape);
    parts = {joined};
    while (parts.size() < 4 && next < ins.size()) parts.push_back(ins[next++]);
  }
}

// Brings the elements to normalise into the channels, runs one kernel over them and returns the
// result to the input's shape.
bool GpuLowering::softmax(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  x = computed(n, x);
  if (x < 0) return false;
  const ir::Shape xs = T(x).shape;
  const int64_t rank = static_cast<int64_t>(xs.size());
  // The default axis changed with the meaning: 1 before opset 13, the last axis from 13 on.
  int64_t axis = attr_int(n, "axis", opset() >= 13 ? -1 : 1);
  if (axis < 0) axis += rank;
  if (rank == 0 || axis < 0 || axis >= rank) return node_fail(n, "has an axis outside the tensor");
  // Before opset 13 the softmax runs over everything from the axis on, from 13 on over the axis
  // alone; either way it runs over the channels of an image [outer, those elements, inner, 1]
  // (the same element order), which is the value's own image when the axis is its channels.
  const ImageDims d = opset() < 13 ? ImageDims{product(xs, 0, axis), product(xs, axis, xs.size()), 1, 1}
                                   : ImageDims{product(xs, 0, axis), xs[axis], product(xs, axis + 1, xs.size()), 1};
  // Equal batch and channels are enough, however the rest is split between height and width. At
  // opset 13, [1, 8, 16, 16] with axis 1 asks for [1, 8, 256, 1] and its own image serves; with
  // axis 3 it asks for [128, 16, 1, 1] and is laid out anew.
  const int in = T(x).dims.c == d.c && T(x).dims.n == d.n ? x : image_as(n, x, d);
  if (in < 0) return false;
  // Sizes come from the image really used, whose height and width may differ from those of d.
  const ImageDims dd = T(in).dims;
  const int out = new_image({dd.n, dd.c, dd.h, dd.w});
  if (out < 0) return false;
  if (!launch(n, "softmax_channels", {static_cast<size_t>(dd.w), static_cast<size_t>(dd.n * dd.h)},
              {mem_arg(net()->image(T(in).image)), mem_arg(net()->image(T(out).image)), int_arg(dd.c), int_arg(dd.h),
               int_arg(dd.w)}))
    return false;
  return reshape_to_value(n, out, xs);
}

// LayerNormalization over the axes from `axis` on: the rows normalised by the kernel over the
// channels of an image [rows, row elements, 1, 1], then times Scale and plus B as element-wise
// operators broadcast along the rows.
bool GpuLowering::layer_norm(const ir::Node& n) {
  // The bias stays -1 when input 2 is absent, and the addition is then skipped.
  int x, scale, bias = -1;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &scale)) return false;
  if (has_input(n, 2) && !lookup(n, 2, &bias)) return false;
  x = computed(n, x);
  if (x < 0) return false;
  const ir::Shape xs = T(x).shape;
  int64_t axis;
  float eps;
  std::string why;
  if (!layer_norm_params(n, xs, &axis, &eps, &why)) return node_fail(n, why);
  // For [2, 10, 64] normalised over its last axis this is 20 rows of 64 channels.
  const ImageDims d{product(xs, 0, axis), product(xs, axis, xs.size()), 1, 1};
  const int in =
      T(x).dims.c == d.c && T(x).dims.n == d.n && T(x).dims.h == 1 && T(x).dims.w == 1 ? x : image_as(n, x, d);
  if (in < 0) return false;
  const ImageDims dd = T(in).dims;
  const int normed = new_image({dd.n, dd.c, dd.h, dd.w});
  if (normed < 0) return false;
  if (!launch(n, "layer_norm_channels", {static_cast<size_t>(dd.w), static_cast<size_t>(dd.n * dd.h)},
              {mem_arg(net()->image(T(in).image)), mem_arg(net()->image(T(normed).image)), int_arg(dd.c), int_arg(dd.h),
               int_arg(dd.w), float_arg(eps)}))
    return false;
  // The input's shape comes back before Scale and B are applied, since they broadcast against it:
  // a Scale of [64] matches the last axis of [2, 10, 64], not the [20, 64, 1, 1] of the rows.
  int y = reshaped(n, normed, xs);
  if (y < 0) return false;
  // Infinite bounds on both steps keep the product from being clipped before B is added;
  // finish_activation runs on the final sum.
  y = binary_values(n, y, scale, 1, -INFINITY, INFINITY);
  if (y >= 0 && bias >= 0) y = binary_values(n, y, bias, 0, -INFINITY, INFINITY);
  if (y < 0) return false;
  define(n, finish_activation(n, y));
  return true;
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
