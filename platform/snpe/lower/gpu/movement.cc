// Operators that move elements by an affine map on the GPU engine: Transpose (and the channel
// shuffle of a value reshaped to five dimensions), Slice and Split. One gather kernel runs them
// all: every output element reads the input element its coordinates map to.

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
  if (!held_dims(shape, &d)) return node_fail(n, "to more than 5 dimensions is not supported");
  const int out = new_image({d.n, d.c, d.h, d.w});
  if (out < 0) return false;
  if (!launch(n, "gather", texels(d),
              {mem_arg(net()->image(T(x).image)), mem_arg(net()->image(T(out).image)), int4_arg(T(x).dims), int4_arg(d),
               int4_arg(map.src), int4_arg(map.off), int4_arg(map.step), int_arg(map.groups)}))
    return false;
  define(n, alias(out, shape), i);
  return true;
}

bool GpuLowering::transpose(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (T(x).is_const) return node_fail(n, "of a constant is not supported");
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
  if (rank == 5) {
    // A five-dimensional value is held with its axes 1 and 2 merged into the channels; swapping
    // those two is the channel shuffle, the one permutation of five axes the engine runs.
    if (perm != std::vector<int64_t>{0, 2, 1, 3, 4})
      return node_fail(n, "of 5 dimensions is supported as the channel shuffle (perm 0, 2, 1, 3, 4) only");
    map.groups = xs[1];
    return gather(n, x, shape, map);
  }
  if (rank > 4) return node_fail(n, "of more than 5 dimensions is not supported");
  for (size_t j = 0; j < rank; ++j) at(map.src, image_axis(perm[j], rank)) = image_axis(static_cast<int64_t>(j), rank);
  return gather(n, x, shape, map);
}

bool GpuLowering::slice(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (T(x).is_const) return node_fail(n, "of a constant is not supported");
  const ir::Shape xs = T(x).shape;
  if (xs.size() > 4) return node_fail(n, "of more than 4 dimensions is not supported");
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
  if (T(x).is_const) return node_fail(n, "of a constant is not supported");
  const ir::Shape xs = T(x).shape;
  const int64_t rank = static_cast<int64_t>(xs.size());
  if (rank > 4) return node_fail(n, "of more than 4 dimensions is not supported");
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
  int64_t start = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    ir::Shape shape = xs;
    shape[axis] = sizes[i];
    GatherMap map;
    at(map.off, image_axis(axis, xs.size())) = start;
    start += sizes[i];
    if (!gather(n, x, shape, map, static_cast<int>(i))) return false;
  }
  return true;
}

}  // namespace gpu
}  // namespace internal
}  // namespace zdl
