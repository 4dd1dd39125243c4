// Operators that move elements by an affine map on the GPU engine: Transpose (and the channel
// shuffle of a value reshaped to five dimensions), Slice and Split. One gather kernel runs them
// all: every output element reads the input element its coordinates map to; for values of more
// than four dimensions gather_nd does, over a strided view of up to eight. Also ReduceMean over
// any axes: neighbouring axes reduced alike merge into runs.

#include <algorithm>

#include "lower/gpu/lowering.h"
#include "lower/lowering.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace gpu {

namespace {

// The image axis (0 N, 1 C, 2 H, 3 W) ONNX axis `a` of a value of `rank` is held on.
int64_t image_axis(int64_t a, size_t rank) {
  return rank == 1 ? 1 : a;
}

int64_t& at(ImageDims& d, int64_t axis) {
  return axis == 0 ? d.n : axis == 1 ? d.c : axis == 2 ? d.h : d.w;
}

}  // namespace

// The output of `n` (index `i`) as `shape`, gathered from value `x` by `map`.
bool GpuLowering::gather(const ir::Node& n, int x, const ir::Shape& shape, const GatherMap& map, int i) {
  ImageDims d;
  held_dims(shape, &d);
  if (map.groups == 0 && (!fits(d) || !held_as_shape(x))) {
    // A value larger than the device's images is held in a layout of its own: the same map as a
    // strided view of the row-major order.
    ImageDims xd;
    held_dims(T(x).shape, &xd);
    const int64_t in_strides[4] = {xd.c * xd.h * xd.w, xd.h * xd.w, xd.w, 1};
    const int64_t src[4] = {map.src.n, map.src.c, map.src.h, map.src.w};
    const int64_t off[4] = {map.off.n, map.off.c, map.off.h, map.off.w};
    const int64_t step[4] = {map.step.n, map.step.c, map.step.h, map.step.w};
    std::vector<int64_t> strides(4, 0);
    int64_t base = 0;
    for (size_t k = 0; k < 4; ++k) {
      base += off[k] * in_strides[k];
      strides[static_cast<size_t>(src[k])] += step[k] * in_strides[k];
    }
    const int out = gather_nd(n, x, {d.n, d.c, d.h, d.w}, strides, base);
    if (out < 0) return false;
    define(n, alias(out, shape), i);
    return true;
  }
  const int out = new_image({d.n, d.c, d.h, d.w});
  if (out < 0) return false;
  if (!launch(n, "gather", texels(d),
              {mem_arg(net()->image(T(x).image)), mem_arg(net()->image(T(out).image)), int4_arg(T(x).dims), int4_arg(d),
               int4_arg(map.src), int4_arg(map.off), int4_arg(map.step), int_arg(map.groups)}))
    return false;
  define(n, alias(out, shape), i);
  return true;
}

int GpuLowering::gather_nd(const ir::Node& n, int x, const ir::Shape& shape, const std::vector<int64_t>& strides,
                           int64_t base) {
  // The output is dense, so only the input's view decides which axes merge.
  ir::Shape view = shape;
  std::vector<int64_t> steps = strides;
  simplify_view(&view, {&steps});
  if (view.size() > 8) return node_fail(n, "moves more than 8 separate runs of axes"), -1;
  const int out = new_image(shape, true);
  if (out < 0) return -1;
  std::vector<Arg> args = {mem_arg(net()->image(T(x).image)), mem_arg(net()->image(T(out).image)), int4_arg(T(x).dims),
                           int4_arg(T(out).dims)};
  push_int8(&args, view, 1);
  push_int8(&args, steps, 0);
  args.push_back(int_arg(base));
  return launch(n, "gather_nd", texels(T(out).dims), std::move(args)) ? out : -1;
}

bool GpuLowering::transpose(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  x = computed(n, x);
  if (x < 0) return false;
  const ir::Shape xs = T(x).shape;
  const size_t rank = xs.size();
  std::vector<int64_t> perm = attr_ints(n, "perm");
  if (perm.empty())
    for (size_t i = rank; i-- > 0;) perm.push_back(static_cast<int64_t>(i));
  if (perm.size() != rank) return node_fail(n, "has a permutation of another rank than its input");
  std::vector<bool> seen(rank, false);
  ir::Shape shape;
  for (int64_t p : perm) {
    if (p < 0 || p >= static_cast<int64_t>(rank) || seen[p]) return node_fail(n, "has a permutation that is not one");
    seen[p] = true;
    shape.push_back(xs[p]);
  }
  GatherMap map;
  if (rank == 5 && perm == std::vector<int64_t>{0, 2, 1, 3, 4}) {
    // A five-dimensional value is held with its axes 1 and 2 merged into the channels; swapping
    // those two is the channel shuffle, a permutation of the channels alone.
    map.groups = xs[1];
    return gather(n, x, shape, map);
  }
  if (rank > 4) {
    const std::vector<int64_t> in_strides = row_major_strides(xs);
    std::vector<int64_t> strides;
    for (int64_t p : perm) strides.push_back(in_strides[p]);
    const int out = gather_nd(n, x, shape, strides, 0);
    if (out < 0) return false;
    define(n, out);
    return true;
  }
  for (size_t j = 0; j < rank; ++j) at(map.src, image_axis(perm[j], rank)) = image_axis(static_cast<int64_t>(j), rank);
  return gather(n, x, shape, map);
}

int GpuLowering::gather_run(const ir::Node& n, int x, int64_t axis, int64_t first, int64_t step, int64_t count) {
  const ir::Shape& xs = T(x).shape;
  const std::vector<int64_t> in_strides = row_major_strides(xs);
  ir::Shape shape = xs;
  std::vector<int64_t> strides = in_strides;
  shape[axis] = count;
  strides[axis] = in_strides[axis] * step;
  return gather_nd(n, x, shape, strides, first * in_strides[axis]);
}

// Gather of a computed value by constant indices: each run of indices that step evenly (one
// index, 0 1 2, 4 2 0) is a strided view of the value; several runs are joined along the axis,
// and the indices' own shape replaces the axis.
bool GpuLowering::gather_rule(const ir::Node& n) {
  int x, ids;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &ids)) return false;
  if (!T(ids).is_const) return node_fail(n, "needs constant indices");
  x = computed(n, x);
  if (x < 0) return false;
  const ir::Shape xs = T(x).shape;
  int64_t axis;
  std::vector<int64_t> idx;
  std::string why;
  if (!gather_indices(n, xs, T(ids).data, &axis, &idx, &why)) return node_fail(n, why);
  if (idx.empty()) return node_fail(n, "takes no elements");
  ir::Shape shape(xs.begin(), xs.begin() + axis);
  shape.insert(shape.end(), T(ids).shape.begin(), T(ids).shape.end());
  shape.insert(shape.end(), xs.begin() + axis + 1, xs.end());
  std::vector<int> parts;
  for (size_t i = 0; i < idx.size();) {
    size_t j = i + 1;
    const int64_t step = j < idx.size() ? idx[j] - idx[i] : 1;
    while (j < idx.size() && idx[j] - idx[j - 1] == step) ++j;
    const int part = gather_run(n, x, axis, idx[i], step, static_cast<int64_t>(j - i));
    if (part < 0) return false;
    parts.push_back(part);
    i = j;
  }
  if (parts.size() == 1) return reshape_to_value(n, parts[0], shape);
  // The runs joined along the axis, then given the indices' shape.
  if (!concat_values(n, parts, axis)) return false;
  return reshape_to_value(n, names_at(n), shape);
}

// Expand of a computed value to a constant shape: a view that steps 0 along the broadcast axes.
bool GpuLowering::expand(const ir::Node& n) {
  int x, sid;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &sid)) return false;
  if (!T(sid).is_const) return node_fail(n, "needs a constant shape");
  x = computed(n, x);
  if (x < 0) return false;
  ir::Shape target, shape;
  for (float f : T(sid).data) target.push_back(ir::saturated_index(f));
  if (!ir::broadcast_shape(T(x).shape, target, &shape))
    return node_fail(n, "cannot expand " + ir::dims_text(T(x).shape) + " to " + ir::dims_text(target));
  const ir::Shape xs = padded_to(T(x).shape, shape.size());
  const std::vector<int64_t> in_strides = row_major_strides(xs);
  std::vector<int64_t> strides(shape.size());
  for (size_t d = 0; d < shape.size(); ++d) strides[d] = xs[d] == 1 ? 0 : in_strides[d];
  const int out = gather_nd(n, x, shape, strides, 0);
  if (out < 0) return false;
  define(n, out);
  return true;
}

bool GpuLowering::slice(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  x = computed(n, x);
  if (x < 0) return false;
  const ir::Shape xs = T(x).shape;
  std::vector<ir::Constant> consts(n.input_size());
  std::vector<const ir::Constant*> in(n.input_size(), nullptr);
  consts[0].shape = xs;
  in[0] = &consts[0];
  for (int i = 1; i < n.input_size(); ++i) {
    if (!has_input(n, i)) continue;
    int id;
    if (!lookup(n, i, &id)) return false;
    if (!T(id).is_const) return node_fail(n, "needs constant starts, ends, axes and steps");
    consts[i].data = T(id).data;
    consts[i].shape = T(id).shape;
    in[i] = &consts[i];
  }
  std::vector<int64_t> begin, step;
  ir::Shape shape;
  std::string why;
  if (!passes::slice_geometry(n, opset(), xs, in, &begin, &step, &shape, &why)) return node_fail(n, why);
  if (ir::checked_count(shape) <= 0) return node_fail(n, "takes no elements");
  if (xs.size() > 4) {
    const std::vector<int64_t> in_strides = row_major_strides(xs);
    std::vector<int64_t> strides;
    int64_t base = 0;
    for (size_t a = 0; a < xs.size(); ++a) {
      strides.push_back(in_strides[a] * step[a]);
      base += begin[a] * in_strides[a];
    }
    const int out = gather_nd(n, x, shape, strides, base);
    if (out < 0) return false;
    define(n, out);
    return true;
  }
  GatherMap map;
  for (size_t a = 0; a < xs.size(); ++a) {
    at(map.off, image_axis(a, xs.size())) = begin[a];
    at(map.step, image_axis(a, xs.size())) = step[a];
  }
  return gather(n, x, shape, map);
}

bool GpuLowering::split(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  const ir::Shape xs = T(x).shape;
  const int64_t rank = static_cast<int64_t>(xs.size());
  int64_t axis = attr_int(n, "axis", 0);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return node_fail(n, "has an axis outside the tensor");
  int given = -1;
  if (opset() >= 13 && has_input(n, 1)) {
    if (!lookup(n, 1, &given)) return false;
    if (!T(given).is_const) return node_fail(n, "needs constant split sizes");
  }
  std::vector<int64_t> sizes;
  std::string why;
  if (!split_sizes(n, opset(), xs[axis], given >= 0 ? &T(given).data : nullptr, &sizes, &why)) return node_fail(n, why);
  // [outer, axis, inner]: the axes before and after the cut one move together.
  const int64_t outer = ir::checked_count(ir::Shape(xs.begin(), xs.begin() + axis));
  const int64_t inner = ir::checked_count(ir::Shape(xs.begin() + axis + 1, xs.end()));
  int64_t start = 0;
  if (T(x).is_const) {
    // A Split of a constant is made here, at build.
    if (static_cast<int64_t>(T(x).data.size()) != outer * xs[axis] * inner)
      return node_fail(n, "splits a constant whose values do not fill its shape");
    for (size_t i = 0; i < sizes.size(); ++i) {
      Tensor part;
      part.is_const = true;
      part.type = T(x).type;
      part.shape = xs;
      part.shape[axis] = sizes[i];
      dims_of(part.shape, &part.dims);
      for (int64_t o = 0; o < outer; ++o) {
        const auto from = T(x).data.begin() + (o * xs[axis] + start) * inner;
        part.data.insert(part.data.end(), from, from + sizes[i] * inner);
      }
      start += sizes[i];
      define(n, alias_const(std::move(part)), static_cast<int>(i));
    }
    return true;
  }
  const std::vector<int64_t> in_strides = row_major_strides(xs);
  for (size_t i = 0; i < sizes.size(); ++i) {
    ir::Shape shape = xs;
    shape[axis] = sizes[i];
    if (rank > 4) {
      const int out = gather_nd(n, x, shape, in_strides, start * in_strides[axis]);
      if (out < 0) return false;
      define(n, out, static_cast<int>(i));
    } else {
      GatherMap map;
      at(map.off, image_axis(axis, xs.size())) = start;
      if (!gather(n, x, shape, map, static_cast<int>(i))) return false;
    }
    start += sizes[i];
  }
  return true;
}

bool GpuLowering::reduce_mean_any(const ir::Node& n) {
  int x, a = -1;
  if (!lookup(n, 0, &x)) return false;
  if (opset() >= 18 && has_input(n, 1)) {
    if (!lookup(n, 1, &a)) return false;
    if (!T(a).is_const) return node_fail(n, "needs constant axes");
  }
  const ir::Shape xs = T(x).shape;
  const size_t rank = xs.size();
  std::vector<bool> reduced;
  bool keep;
  std::string why;
  if (!reduce_axes(n, opset(), rank, a >= 0 ? &T(a).data : nullptr, &reduced, &keep, &why)) return node_fail(n, why);
  // The mean over the channels, and over height and width, have kernels of their own.
  const std::vector<bool> channels = [&] {
    std::vector<bool> c(rank, false);
    if (rank >= 2) c[1] = true;
    return c;
  }();
  const bool over_channels = rank >= 2 && rank <= 4 && reduced == channels;
  if (!T(x).is_const && held_as_shape(x) &&
      (over_channels || (rank == 4 && reduced == std::vector<bool>{false, false, true, true})))
    return reduce_mean(n, x, over_channels, keep);
  x = computed(n, x);
  if (x < 0) return false;
  // Neighbouring axes that are both reduced or both kept merge.
  ir::Shape src = xs;
  std::vector<bool> flags = reduced;
  auto alike = [&](size_t i) { return flags[i] == flags[i + 1]; };
  std::vector<size_t> first;
  ir::Shape merged = merge_runs(src, alike, &first);
  if (merged.size() > 4) {
    // More than four runs: the kept axes are moved first (in their order), the reduced ones last.
    const std::vector<int64_t> in_strides = row_major_strides(xs);
    std::vector<int64_t> strides;
    src.clear(), flags.clear();
    for (bool pass : {false, true})
      for (size_t d = 0; d < rank; ++d)
        if (reduced[d] == pass) src.push_back(xs[d]), strides.push_back(in_strides[d]), flags.push_back(pass);
    x = gather_nd(n, x, src, strides, 0);
    if (x < 0) return false;
    merged = merge_runs(src, alike, &first);
  }
  ir::Shape box(merged.size(), 1), kept(merged.size(), 1);
  int64_t count = 1;
  for (size_t k = 0; k < merged.size(); ++k) {
    (flags[first[k]] ? box : kept)[k] = merged[k];
    if (flags[first[k]]) count *= merged[k];
  }
  if (count <= 0) return node_fail(n, "reduces no elements");
  ImageDims id, od, bd;
  dims_of(merged, &id), dims_of(kept, &od), dims_of(box, &bd);
  const int in = image_as(n, x, id);
  if (in < 0) return false;
  const int out = new_image(kept);
  if (out < 0) return false;
  if (!launch(n, "reduce_mean", texels(od),
              {mem_arg(net()->image(T(in).image)), mem_arg(net()->image(T(out).image)), int4_arg(id), int4_arg(od),
               int4_arg(bd), float_arg(static_cast<float>(1.0 / static_cast<double>(count)))}))
    return false;
  ir::Shape shape;
  for (size_t d = 0; d < rank; ++d)
    if (!reduced[d] || keep) shape.push_back(reduced[d] ? 1 : xs[d]);
  return reshape_to_value(n, out, shape);
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
