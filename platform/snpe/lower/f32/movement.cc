// Operators that move elements: Transpose, Slice, Split, Squeeze, Unsqueeze, Pad (constant),
// and Cast to float. Each is a strided view of its input copied out (the same rules serve
// 8-bit values, lower/s8/movement.cc), computed in the input's stored order so that a
// channel-last value stays channel-last where the operator allows.

#include <algorithm>
#include <cstring>

#include "lower/f32/gemm.h"
#include "lower/lowering.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace {

// Position of ONNX axis `a` of a value in its stored order.
size_t stored_axis(const Value& t, size_t a) {
  // Indexed by ONNX axis and gives the stored position: C (axis 1) sits last at 3, H (axis 2) at
  // 1, W (axis 3) at 2. The table covers four axes, so an NHWC value must be of rank 4. Other
  // layouts map each axis to itself, which is why callers here turn a FLAT_HWC value into a plain
  // one before they build a view.
  static const size_t kNhwc[] = {0, 3, 1, 2};
  return t.layout == Layout::NHWC ? kNhwc[a] : a;
}

// Element strides of the stored dims of `t`.
std::vector<int64_t> stored_strides(const Value& t) {
  const std::vector<size_t> d = stored_dims(t);
  std::vector<int64_t> s(d.size(), 1);
  // Filled from the innermost dim outwards: stored dims {2, 3, 4} give strides {12, 4, 1}. The
  // condition also keeps an empty list, a scalar, out of the loop.
  for (size_t i = d.size(); i-- > 1;) s[i - 1] = s[i] * static_cast<int64_t>(d[i]);
  return s;
}

// Copies the view (dims, element strides into the input, first element `base`) of `in` to the
// dense `out`; the innermost run is a block copy when its stride is 1.
template <typename E>
void copy_view(const E* in, E* out, const std::vector<size_t>& dims, const std::vector<int64_t>& strides,
               int64_t base) {
  // Works as an odometer: `idx` counts the dims outside the innermost one, and each turn of the
  // loop writes one innermost run. A run is written before any index is tested, so the outer dims
  // must be at least 1.
  const size_t rank = dims.size();
  if (rank == 0) {
    // A view without dims still holds one element, and the code below would read `dims[rank - 1]`
    // out of range.
    out[0] = in[base];
    return;
  }
  std::vector<size_t> idx(rank, 0);
  const size_t inner = dims[rank - 1];
  const int64_t istride = strides[rank - 1];
  for (;;) {
    int64_t off = base;
    // The offset is rebuilt from `base` for each run, so strides may be negative (a reversed
    // slice) or 0 (a broadcast axis) without any special handling.
    for (size_t d = 0; d + 1 < rank; ++d) off += static_cast<int64_t>(idx[d]) * strides[d];
    if (istride == 1) {
      std::memcpy(out, in + off, inner * sizeof(E));
    } else {
      for (size_t i = 0; i < inner; ++i) out[i] = in[off + static_cast<int64_t>(i) * istride];
    }
    out += inner;
    // Carries into the next outer dim when one runs out. If no dim can advance, the last test of
    // `d-- > 0` fails and wraps `d` to the largest size_t, which the return below recognises as
    // the end. With rank 1 this happens after the first run.
    size_t d = rank - 1;
    while (d-- > 0) {
      if (++idx[d] < dims[d]) break;
      idx[d] = 0;
    }
    if (d == static_cast<size_t>(-1)) return;
  }
}

}  // namespace

namespace {

// Copies view `v` of `in` into `out` in tasks of whole indices of its outermost dim (about
// kViewTask elements each) on the network's threads.
constexpr size_t kViewTask = 16384;
template <typename E>
void copy_view_parallel(Network* net, const E* in, E* out, const View& v) {
  // With fewer than two dims there is no outer dim to share out, and a view of rank 0 has no
  // `dims[0]` to read below.
  if (v.dims.size() < 2) {
    copy_view(in, out, v.dims, v.strides, v.base);
    return;
  }
  size_t inner = 1;
  for (size_t d = 1; d < v.dims.size(); ++d) inner *= v.dims[d];
  // For dims {100, 1000}, inner is 1000, so a task takes 16384 / 1000 = 16 outer indices and the
  // count rounds up to 7 tasks, the last one covering 96 to 99. An inner size above kViewTask
  // still gets one index per task.
  const size_t outer = v.dims[0], per_task = std::max<size_t>(1, kViewTask / std::max<size_t>(1, inner));
  net->parallel((outer + per_task - 1) / per_task, [&](size_t t) {
    const size_t i0 = t * per_task, i1 = std::min(outer, i0 + per_task);
    std::vector<size_t> dims = v.dims;
    // Each task copies the same view narrowed to its own range of the outer dim. The output is
    // dense, so it moves on by `i0 * inner`, while the input moves by the view's own outer stride.
    // The output ranges of two tasks do not overlap.
    dims[0] = i1 - i0;
    copy_view(in, out + i0 * inner, dims, v.strides, v.base + static_cast<int64_t>(i0) * v.strides[0]);
  });
}

}  // namespace

void Lowering::emit_view(const View& v, int in_storage, int out_storage, bool int8) {
  // The step keeps its own copy of the view and the storage ids, and asks the network for the
  // addresses only when it runs. The view passed in can therefore be a local of the caller.
  if (int8) {
    add_s8_host("host_view_x8", [net = net_.get(), v, in_storage, out_storage] {
      copy_view_parallel(net, net->Q(in_storage), net->Q(out_storage), v);
    });
  } else {
    add_host("host_view_x32", [net = net_.get(), v, in_storage, out_storage] {
      copy_view_parallel(net, net->F(in_storage), net->F(out_storage), v);
    });
  }
}

// Builds the view in output order: output dim d takes the size of input axis perm[d] and that
// axis's stride in the stored order. A channel-last x of shape [1, 8, 4, 5] has stored strides
// {160, 40, 8, 1}; perm {0, 2, 3, 1} gives dims {1, 4, 5, 8} with those same strides, which
// f32_transpose then sees as dense.
bool Lowering::transpose_view(const ir::Node& n, const Value& x, View* v) {
  const size_t rank = x.shape.size();
  std::vector<int64_t> perm = attr_ints(n, "perm");
  // Without the attribute, ONNX reverses the axes: rank 3 gives {2, 1, 0}.
  if (perm.empty())
    for (size_t i = rank; i-- > 0;) perm.push_back(static_cast<int64_t>(i));
  if (perm.size() != rank) return node_fail(n, "has a permutation of another rank than its input");
  std::vector<bool> seen(rank, false);
  const std::vector<int64_t> in_strides = stored_strides(x);
  v->shape.clear(), v->dims.clear(), v->strides.clear();
  v->base = 0;
  for (int64_t p : perm) {
    // The range tests come first because `seen[p]` is only valid after them. Together with the
    // length check above, refusing repeats means each axis is used exactly once.
    if (p < 0 || p >= static_cast<int64_t>(rank) || seen[p]) return node_fail(n, "has a permutation that is not one");
    seen[p] = true;
    v->shape.push_back(x.shape[p]);
    v->dims.push_back(static_cast<size_t>(x.shape[p]));
    v->strides.push_back(in_strides[stored_axis(x, p)]);
  }
  v->layout = Layout::PLAIN;
  return true;
}

bool Lowering::slice_view(const ir::Node& n, const Value& x, const std::vector<int>& offsets_in, View* v) {
  // offsets_in: the constant inputs of the Slice (starts, ends, axes, steps), -1 when absent.
  std::vector<ir::Constant> consts(offsets_in.size() + 1);
  std::vector<const ir::Constant*> in(offsets_in.size() + 1, nullptr);
  in[0] = &consts[0];
  for (size_t i = 0; i < offsets_in.size(); ++i) {
    // An input left out stays a null pointer, which is how slice_geometry can tell it from one
    // that is given.
    if (offsets_in[i] < 0) continue;
    if (!T(offsets_in[i]).is_const) return node_fail(n, "needs constant starts, ends, axes and steps");
    consts[i + 1].data = T(offsets_in[i]).data;
    consts[i + 1].shape = T(offsets_in[i]).shape;
    in[i + 1] = &consts[i + 1];
  }
  std::vector<int64_t> begin, step;
  std::string why;
  if (!passes::slice_geometry(n, opset(), x.shape, in, &begin, &step, &v->shape, &why)) return node_fail(n, why);
  if (ir::checked_count(v->shape) < 0) return node_fail(n, "takes no elements");
  const std::vector<int64_t> in_strides = stored_strides(x);
  const size_t rank = x.shape.size();
  v->layout = x.layout;
  v->dims.assign(rank, 0);
  v->strides.assign(rank, 0);
  v->base = 0;
  // begin, step and shape are in ONNX axis order, while dims and strides are in stored order, so
  // each axis is placed through stored_axis. Taking 3 elements from index 8 with step -3 on an
  // axis of stride s gives base 8s and stride -3s, which reads indices 8, 5 and 2.
  for (size_t a = 0; a < rank; ++a) {
    const size_t s = stored_axis(x, a);
    v->dims[s] = static_cast<size_t>(v->shape[a]);
    v->strides[s] = in_strides[s] * step[a];
    v->base += begin[a] * in_strides[s];
  }
  return true;
}

// The Split of `x` into the node's outputs: one view each.
bool Lowering::split_views(const ir::Node& n, const Value& x, std::vector<View>* views) {
  const int64_t rank = static_cast<int64_t>(x.shape.size());
  int64_t axis = attr_int(n, "axis", 0);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return node_fail(n, "has an axis outside the tensor");
  std::vector<int64_t> sizes;
  // From opset 13 the sizes are an optional input; before that they are the "split" attribute.
  // Either way an empty list means an even split.
  if (opset() >= 13 && has_input(n, 1)) {
    int s;
    if (!lookup(n, 1, &s)) return false;
    if (!T(s).is_const) return node_fail(n, "needs constant split sizes");
    for (float f : T(s).data) sizes.push_back(ir::saturated_index(f));
  } else if (opset() < 13) {
    sizes = attr_ints(n, "split");
  }
  const int64_t dim = x.shape[axis];
  if (sizes.empty()) {
    const int64_t parts = n.output_size();
    // The part count is tested before the modulo, which would otherwise divide by zero. An axis of
    // 12 with 3 outputs gives sizes of 4; an axis of 10 with 3 outputs is refused.
    if (parts < 1 || dim % parts) return node_fail(n, "cannot split its axis evenly");
    sizes.assign(parts, dim / parts);
  }
  if (static_cast<int>(sizes.size()) != n.output_size()) return node_fail(n, "has as many sizes as outputs");
  int64_t total = 0;
  for (int64_t s : sizes) {
    // Bounding each size before adding it keeps the total small even when a size read from the
    // model is huge, so the sum compared with dim is meaningful.
    if (s <= 0 || s > dim) return node_fail(n, "has a split size outside its axis");
    total += s;
  }
  if (total != dim) return node_fail(n, "has split sizes that do not add up to its axis");
  const std::vector<int64_t> in_strides = stored_strides(x);
  const std::vector<size_t> in_dims = stored_dims(x);
  const size_t sa = stored_axis(x, axis);
  int64_t at = 0;
  for (int64_t s : sizes) {
    View v;
    v.layout = x.layout;
    v.shape = x.shape;
    v.shape[axis] = s;
    v.dims = in_dims;
    v.dims[sa] = static_cast<size_t>(s);
    v.strides = in_strides;
    // Each part starts where the one before it ended: sizes {2, 3} on an axis of stride 8 give
    // bases 0 and 16. The strides stay those of the whole input.
    v.base = at * in_strides[sa];
    at += s;
    views->push_back(std::move(v));
  }
  return true;
}

bool Lowering::slice_inputs(const ir::Node& n, std::vector<int>* ids) {
  for (int i = 1; i < n.input_size(); ++i) {
    // An absent input is recorded as -1 instead of being dropped, so entry k always belongs to
    // node input k + 1, as slice_view expects.
    int id = -1;
    if (has_input(n, i) && !lookup(n, i, &id)) return false;
    ids->push_back(id);
  }
  return true;
}

// Unlike transpose_view, this reports a bad permutation by its return value alone and does not
// fail the node, so callers can use it to test whether a shortcut applies.
bool transpose_perm(const ir::Node& n, size_t rank, std::vector<int64_t>* perm) {
  *perm = attr_ints(n, "perm");
  if (perm->empty())
    for (size_t d = rank; d-- > 0;) perm->push_back(static_cast<int64_t>(d));
  if (perm->size() != rank) return false;
  // A sorted permutation must read 0, 1, 2 and so on, so one comparison catches repeated, negative
  // and too large axes.
  std::vector<int64_t> sorted = *perm;
  std::sort(sorted.begin(), sorted.end());
  for (size_t d = 0; d < rank; ++d)
    if (sorted[d] != static_cast<int64_t>(d)) return false;
  return true;
}

bool keeps_order(const std::vector<int64_t>& shape, const std::vector<int64_t>& perm) {
  int64_t prev = -1;
  for (int64_t d : perm) {
    // Dims of size 1 do not affect element order and are skipped. Shape [1, 1, 8, 4] with perm {2,
    // 0, 1, 3} leaves axes 2 and 3 in rising order, so it passes; perm {0, 1, 3, 2} meets 3 before
    // 2 and fails. The permutation must already be valid, because it indexes shape.
    if (shape[d] == 1) continue;
    if (d < prev) return false;
    prev = d;
  }
  return true;
}

// Moves of float values.
bool Lowering::f32_transpose(const ir::Node& n) {
  // Tries the ways that need no copy of its own first: a reshape, a MatMul that reads the
  // unswapped input, then shared storage. Next comes folding the view into the Gathers that read
  // it, and only when all of these fail is the view copied out.
  int x;
  if (!lookup(n, 0, &x)) return false;
  {
    // A permutation that only moves dims of size 1 keeps the elements' order: the ONNX-order
    // bytes get the new shape, as a Reshape gives them.
    const std::vector<int64_t>& xs = T(x).shape;
    std::vector<int64_t> perm, shape;
    if (transpose_perm(n, xs.size(), &perm) && keeps_order(xs, perm) && !T(x).is_const) {
      for (int64_t p : perm) shape.push_back(xs[p]);
      return f32_reshape_to(n, shape);
    }
  }
  if (T(x).layout == Layout::FLAT_HWC) x = as_plain(x);
  x = as_float(x);
  View v;
  if (!transpose_view(n, T(x), &v)) return false;
  Value out;
  out.shape = v.shape;
  if (!T(x).is_const && !int8_engine() && F32Gemm::available()) {
    // The second operand of a MatMul, its last two axes swapped: the product packs it from the
    // input's order, so no copy is made.
    const std::vector<int64_t> perm = attr_ints(n, "perm");
    const size_t rank = T(x).shape.size();
    bool swap = rank >= 2 && perm.size() == rank;
    // Accepts only an explicit permutation that is the identity but for its last two entries, such
    // as {0, 1, 3, 2} at rank 4.
    for (size_t d = 0; swap && d < rank; ++d)
      swap = perm[d] == static_cast<int64_t>(d + 2 == rank ? rank - 1 : d + 1 == rank ? rank - 2 : d);
    const int mm = sole_reader(n.output(0));
    // The value must be the second operand and not also the first, and the MatMul must be its sole
    // reader, because any other reader would take the unswapped bytes for transposed ones.
    if (swap && mm >= 0 && node(mm).op_type() == "MatMul" && node(mm).input_size() == 2 &&
        node(mm).input(1) == n.output(0) && node(mm).input(0) != n.output(0) && !node(mm).has_activation()) {
      // From here the output has the transposed shape but the input's storage, still in the
      // input's order. The entry in `swapped_last_two` is what records that difference, so the
      // sharing and the entry must stay together. The input is made plain first so that its bytes
      // are row-major over its own shape.
      x = as_plain(x);
      out.storage = T(x).storage;
      swapped_last_two.insert(n.output(0));
      return define_out(n, std::move(out));
    }
  }
  if (!T(x).is_const) {
    // A channel-last value permuted into [N, H, W, C] is its own bytes in row-major order, and a
    // row-major [N, H, W, C] permuted into [N, C, H, W] is the same bytes stored channel-last:
    // either shares its input's storage.
    bool dense = v.base == 0;
    // Compares each stride with that of a packed row-major array, innermost first. A dim of size 1
    // passes with any stride because its index never leaves 0.
    for (size_t d = v.dims.size(), stride = 1; dense && d-- > 0; stride *= v.dims[d])
      dense = v.dims[d] == 1 || v.strides[d] == static_cast<int64_t>(stride);
    const std::vector<int64_t> perm = attr_ints(n, "perm");
    const bool to_channel_last = T(x).layout == Layout::PLAIN && perm == std::vector<int64_t>{0, 3, 1, 2};
    if (dense || to_channel_last) {
      // When both conditions hold, the plain layout wins. Otherwise the output is marked NHWC,
      // which describes the untouched bytes under the new [N, C, H, W] shape.
      out.layout = dense ? Layout::PLAIN : Layout::NHWC;
      out.storage = T(x).storage;
      return define_out(n, std::move(out));
    }
    // Read only by Gathers of one constant index along the first axis (q, k and v taken out of
    // attention's joint projection): each Gather copies its part through the Transpose's view.
    const auto it = consumers_.find(n.output(0));
    // A graph output is excluded because on this path the transposed value is never written
    // anywhere. At least two dims are needed so that a dim is left for each part once the first is
    // removed.
    bool gathers = !int8_engine() && it != consumers_.end() && !it->second.empty() && v.dims.size() >= 2 &&
                   !ir::is_graph_output(graph_, n.output(0));
    std::vector<int64_t> index;
    for (size_t k = 0; gathers && k < it->second.size(); ++k) {
      const ir::Node& g = node(it->second[k]);
      const int c = g.input_size() == 2 ? find_value(g.input(1)) : -1;
      // Each reader must qualify, since a single one that does not would need the whole transposed
      // value. The index must be a scalar, so that Gather drops the axis and the part's shape is
      // simply the view without its first dim.
      gathers = g.op_type() == "Gather" && !done_[it->second[k]] && !g.has_activation() && g.input(0) == n.output(0) &&
                attr_int(g, "axis", 0) == 0 && c >= 0 && T(c).is_const && T(c).shape.empty() && T(c).data.size() == 1;
      if (!gathers) break;
      int64_t i = static_cast<int64_t>(T(c).data[0]);
      // A negative index counts from the end: -1 on a first dim of 3 becomes 2. The range test
      // that follows must see the adjusted value.
      if (i < 0) i += static_cast<int64_t>(v.dims[0]);
      gathers = i >= 0 && i < static_cast<int64_t>(v.dims[0]);
      index.push_back(i);
    }
    if (gathers) {
      const int is = T(x).storage;
      for (size_t k = 0; k < it->second.size(); ++k) {
        View part = v;
        // Fixing the first index turns it into an offset: index 2 with an outer stride of 64 moves
        // the base by 128. The first dim is then removed from shape, dims and strides alike, which
        // keeps the three the same length.
        part.base += index[k] * v.strides[0];
        part.shape.erase(part.shape.begin());
        part.dims.erase(part.dims.begin());
        part.strides.erase(part.strides.begin());
        Value o;
        o.shape = part.shape;
        const int os = alloc(&o);
        add_host("host_view_x32",
                 [net = net_.get(), part, is, os] { copy_view_parallel(net, net->F(is), net->F(os), part); },
                 {node(it->second[k]).label()});
        // Defines the Gather's output here, under the Transpose's step. The Transpose's own output
        // is left undefined, which holds because all its readers have just been served.
        if (!define_absorbed(it->second[k], std::move(o))) return false;
      }
      return true;
    }
  }
  const int is = T(x).storage, os = alloc(&out);
  emit_view(v, is, os, false);
  return define_out(n, std::move(out));
}

namespace {

// The view `v` (row-major over its dims) given the ONNX shape `shape` without a copy: each run of
// old dims that the new shape merges or splits must be laid out as one block of the input.
bool reshape_view(View* v, const std::vector<int64_t>& shape) {
  // Works on local lists and writes to `v` only at the end, so a false return leaves the view as
  // it was. Old dims of size 1 are dropped, as their strides carry no information.
  std::vector<size_t> od, nd;
  std::vector<int64_t> os;
  for (size_t d = 0; d < v->dims.size(); ++d)
    if (v->dims[d] != 1) od.push_back(v->dims[d]), os.push_back(v->strides[d]);
  std::vector<int64_t> ns;
  size_t i = 0;
  for (size_t j = 0; j < shape.size();) {
    if (shape[j] == 1) {
      // A new dim of size 1 uses up no old dim, and stride 0 serves because its index stays 0.
      nd.push_back(1), ns.push_back(0), ++j;
      continue;
    }
    if (i >= od.size()) return false;
    // One group: old dims i..i2 and new dims j..j2 of the same element count.
    size_t i2 = i + 1, j2 = j + 1;
    size_t po = od[i], pn = static_cast<size_t>(shape[j]);
    // Grows whichever side has the smaller product until both match. Old {6, 4} to new {2, 3, 4}
    // pairs 6 with 2 x 3, then 4 with 4. Running out of dims on either side means the element
    // counts differ.
    while (po != pn) {
      if (po < pn) {
        if (i2 >= od.size()) return false;
        po *= od[i2++];
      } else {
        if (j2 >= shape.size()) return false;
        pn *= static_cast<size_t>(shape[j2++]);
      }
    }
    // Within a group, each old dim must step exactly over the whole of the next one. Old dims {2,
    // 3} with strides {3, 1} can merge into 6; with strides {8, 1} there are gaps between the
    // rows, and no single stride describes them.
    for (size_t k = i; k + 1 < i2; ++k)
      if (os[k] != os[k + 1] * static_cast<int64_t>(od[k + 1])) return false;
    // The group's new strides are built from the innermost old stride outwards, so a block with
    // stride 5 split into {2, 3} gets {15, 5}.
    int64_t stride = os[i2 - 1];
    std::vector<int64_t> group(j2 - j);
    for (size_t k = j2; k-- > j;) {
      group[k - j] = stride;
      stride *= shape[k];
    }
    for (size_t k = j; k < j2; ++k) nd.push_back(static_cast<size_t>(shape[k])), ns.push_back(group[k - j]);
    i = i2, j = j2;
  }
  if (i != od.size()) return false;
  v->dims = nd;
  v->strides = ns;
  v->shape = shape;
  return true;
}

}  // namespace

// Looks for two larger patterns before copying just the slice: a Concat fed by slices of the same
// value, and a run of Reshapes and Transposes that follows. Both end by defining the output of a
// later node instead of this one.
bool Lowering::f32_slice(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (T(x).layout == Layout::FLAT_HWC) x = as_plain(x);
  x = as_float(x);
  std::vector<int> rest;
  if (!slice_inputs(n, &rest)) return false;
  View v;
  if (!slice_view(n, T(x), rest, &v)) return false;
  // Slices of one value along one axis that alone feed a Concat along that axis (a cyclic shift:
  // the shifted windows' roll): the Concat takes its rows from the value in one copy.
  const int cat = sole_reader(n.output(0));
  if (cat >= 0 && node(cat).op_type() == "Concat" && !done_[cat] && !node(cat).has_activation() &&
      v.layout == Layout::PLAIN && T(x).layout == Layout::PLAIN && !int8_engine()) {
    const ir::Node& c = node(cat);
    const std::vector<int64_t> xs = T(x).shape;
    const int64_t rank = static_cast<int64_t>(xs.size());
    int64_t axis = attr_int(c, "axis", 0);
    if (axis < 0) axis += rank;
    // Row-major strides of x, used below to turn a slice's base and stride back into row numbers
    // along the Concat axis.
    std::vector<int64_t> st(xs.size(), 1);
    for (int64_t d = rank - 1; d > 0; --d) st[d - 1] = st[d] * xs[d];
    std::vector<int64_t> rows;
    std::vector<int> slices;
    bool ok = axis >= 0 && axis < rank;
    for (int k = 0; ok && k < c.input_size(); ++k) {
      int s_node = -1;
      for (size_t i = 0; i < graph_.nodes.size() && s_node < 0; ++i)
        if (graph_.nodes[i].output_size() > 0 && graph_.nodes[i].output(0) == c.input(k)) s_node = static_cast<int>(i);
      // Each Concat input must come from a Slice of this same value that the Concat alone reads,
      // since the slices' outputs are never stored. Slices other than this one must also not have
      // been lowered yet.
      ok = s_node >= 0 && node(s_node).op_type() == "Slice" && node(s_node).input(0) == n.input(0) &&
           sole_reader(c.input(k)) == cat && (s_node == node_index(n) || !done_[s_node]) &&
           !node(s_node).has_activation();
      std::vector<int> params;
      View w;
      ok = ok && slice_inputs(node(s_node), &params) && slice_view(node(s_node), T(x), params, &w) &&
           w.layout == Layout::PLAIN && w.dims.size() == xs.size() && w.base % st[axis] == 0 &&
           w.strides[axis] % st[axis] == 0;
      // Apart from the Concat axis, a slice must keep each dim whole and unstepped; only then is
      // it a list of complete rows. Its rows are then the start plus multiples of the step.
      for (int64_t d = 0; ok && d < rank; ++d)
        ok = d == axis || (w.dims[d] == static_cast<size_t>(xs[d]) && w.strides[d] == st[d]);
      if (!ok) break;
      const int64_t start = w.base / st[axis], step = w.strides[axis] / st[axis];
      // Rows are added in the order of the Concat's inputs. Rolling an axis of 8 by slices 3..7
      // and 0..2 gives rows {3, 4, 5, 6, 7, 0, 1, 2}.
      for (size_t j = 0; j < w.dims[axis]; ++j) rows.push_back(start + static_cast<int64_t>(j) * step);
      if (s_node != node_index(n)) slices.push_back(s_node);
    }
    if (ok && !rows.empty()) {
      Value out;
      out.shape = xs;
      out.shape[axis] = static_cast<int64_t>(rows.size());
      const int is = T(x).storage, os = alloc(&out);
      // `outer` multiplies the dims before the axis and `inner` those after it, so the output is
      // `outer * rows.size()` runs of `inner` floats.
      size_t outer = 1, inner = 1;
      for (int64_t d = 0; d < rank; ++d) (d < axis ? outer : inner) *= d == axis ? 1 : static_cast<size_t>(xs[d]);
      const size_t len = static_cast<size_t>(xs[axis]), total = outer * rows.size();
      const size_t per_task = std::max<size_t>(1, kViewTask / inner);
      std::vector<std::string> absorbed;
      for (int i : slices) absorbed.push_back(node(i).label());
      absorbed.push_back(c.label());
      add_host(
          "host_take",
          [net = net_.get(), is, os, rows, inner, len, total, per_task] {
            const float* in = net->F(is);
            float* o = net->F(os);
            net->parallel((total + per_task - 1) / per_task, [&](size_t t) {
              for (size_t r = t * per_task, end = std::min(total, r + per_task); r < end; ++r) {
                // Output row r is split into its outer block and its place in the row list. With
                // the 8 rows of a roll by 3 on an axis of 8, r = 10 gives b = 1 and j = 2, so it
                // reads row 5 of block 1, which is source row 13.
                const size_t b = r / rows.size(), j = r % rows.size();
                std::memcpy(o + r * inner, in + (b * len + static_cast<size_t>(rows[j])) * inner,
                            inner * sizeof(float));
              }
            });
          },
          absorbed);
      // The other slices are marked as handled so that they are not lowered again, and the
      // Concat's output is defined from this one step.
      for (int i : slices) absorb(i);
      return define_absorbed(cat, std::move(out));
    }
  }
  // A Reshape and a Transpose that alone read the slice (a head of attention cut out of the
  // joint projection) move the same elements: the three make one copy.
  int last = node_index(n);
  std::vector<int> chain;
  std::vector<std::string> absorbed;
  if (v.layout == Layout::PLAIN && !int8_engine()) {
    View w = v;
    int cur = last;
    for (;;) {
      const int r = sole_reader(node(cur).output(0));
      // The reader must use the value as its data input: a value used as a Reshape's target shape
      // is not moved.
      if (r < 0 || done_[r] || node(r).has_activation() || node(r).input(0) != node(cur).output(0)) break;
      const ir::Node& m = node(r);
      if (m.op_type() == "Reshape" && m.input_size() == 2) {
        const int sh = find_value(m.input(1));
        std::vector<int64_t> shape;
        std::string why;
        // The shape is resolved against the view as it stands so far, not against the slice's own
        // shape. If reshape_view cannot express it without a copy, `w` is unchanged and the chain
        // stops here.
        if (sh < 0 || !T(sh).is_const ||
            !passes::reshape_target(w.shape, T(sh).data, attr_int(m, "allowzero", 0) != 0, &shape, &why) ||
            !reshape_view(&w, shape)) {
          break;
        }
      } else if (m.op_type() == "Transpose") {
        std::vector<int64_t> perm;
        // This permutation is left to f32_transpose, which turns a plain value into a channel-last
        // one by sharing its bytes.
        if (!transpose_perm(m, w.shape.size(), &perm) || perm == std::vector<int64_t>{0, 3, 1, 2}) break;
        View t = w;
        // The view `w` is dense in its own dim order, so a Transpose only reorders shape, dims and
        // strides together; the base does not change.
        for (size_t d = 0; d < perm.size(); ++d) {
          t.shape[d] = w.shape[perm[d]];
          t.dims[d] = w.dims[perm[d]];
          t.strides[d] = w.strides[perm[d]];
        }
        w = t;
      } else {
        break;
      }
      chain.push_back(r);
      cur = r;
      if (m.op_type() == "Transpose") {
        // Taken up to the last Transpose: a Reshape after it alone would share the bytes anyway.
        v = w;
        last = r;
      }
    }
    if (last == node_index(n)) {
      chain.clear();
    } else {
      // Drops what was followed beyond the last Transpose: for Reshape, Transpose, Reshape, the
      // chain keeps the first two and the final Reshape is lowered by itself. Without any
      // Transpose the whole chain is dropped and the slice is copied alone.
      chain.resize(std::find(chain.begin(), chain.end(), last) - chain.begin() + 1);
    }
    for (int i : chain) absorbed.push_back(node(i).label());
  }
  Value out;
  out.shape = v.shape;
  out.layout = v.layout;
  const int is = T(x).storage, os = alloc(&out);
  if (chain.empty()) {
    emit_view(v, is, os, false);
    return define_out(n, std::move(out));
  }
  add_host(
      "host_view_x32", [net = net_.get(), v, is, os] { copy_view_parallel(net, net->F(is), net->F(os), v); }, absorbed);
  // The nodes in between are marked as handled and their outputs stay undefined, as each had only
  // the next node as reader. The last one receives the result.
  for (int i : chain)
    if (i != last) absorb(i);
  return define_absorbed(last, std::move(out));
}

bool Lowering::f32_split(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (T(x).layout == Layout::FLAT_HWC) x = as_plain(x);
  x = as_float(x);
  std::vector<View> views;
  if (!split_views(n, T(x), &views)) return false;
  // Each output gets its own storage and its own copy step, all reading the one input storage.
  for (size_t j = 0; j < views.size(); ++j) {
    Value out;
    out.shape = views[j].shape;
    out.layout = views[j].layout;
    const int is = T(x).storage, os = alloc(&out);
    emit_view(views[j], is, os, false);
    if (!define(n.output(static_cast<int>(j)), std::move(out))) return false;
  }
  return true;
}

bool Lowering::f32_squeeze(const ir::Node& n) {
  // `a` stays -1 when no axes input is given, and squeezed_shape then receives a null pointer.
  // Only the shape changes, so the work is handed on as a reshape.
  int x, a = -1;
  if (!lookup(n, 0, &x) || (has_input(n, 1) && !lookup(n, 1, &a))) return false;
  if (a >= 0 && !T(a).is_const) return node_fail(n, "needs constant axes");
  ir::Shape shape;
  std::string why;
  if (!squeezed_shape(n, opset(), T(x).shape, a >= 0 ? &T(a).data : nullptr, &shape, &why)) return node_fail(n, why);
  return f32_reshape_to(n, shape);
}

bool Lowering::pad_amounts(const ir::Node& n, const Value& x, std::vector<int64_t>* pads, float* value) {
  const std::string mode = attr_string(n, "mode", "constant");
  if (mode != "constant") return node_fail(n, "in mode '" + mode + "' is not supported");
  *value = 0.0f;
  // Before opset 11 the pads and the value are attributes; from then on they are inputs, with the
  // pads required to be constant and the value optional, 0 when absent.
  if (opset() < 11) {
    *pads = attr_ints(n, "pads");
    *value = attr_float(n, "value", 0.0f);
  } else {
    int p, c = -1;
    if (!lookup(n, 1, &p)) return false;
    if (!T(p).is_const) return node_fail(n, "needs constant pads");
    for (float f : T(p).data) pads->push_back(ir::saturated_index(f));
    if (has_input(n, 2) && !lookup(n, 2, &c)) return false;
    if (c >= 0 && !scalar_const(c, value)) return node_fail(n, "needs a constant padding value");
    if (has_input(n, 3)) return node_fail(n, "with axes is not supported");
  }
  // ONNX lists all the leading pads first and then all the trailing ones, so axis a uses entries a
  // and a + rank. Negative pads, which would crop, are refused by the range check.
  if (pads->size() != 2 * x.shape.size()) return node_fail(n, "needs two pads per dimension");
  for (int64_t v : *pads)
    if (v < 0 || v > 1024) return node_fail(n, "has a padding outside 0..1024");
  return true;
}

bool Lowering::emit_pad(const ir::Node& n, int x, const std::vector<int64_t>& pads, const void* value, bool int8,
                        Value* out) {
  const Value& t = T(x);
  const size_t rank = t.shape.size();
  out->shape = t.shape;
  out->layout = t.layout;
  std::vector<size_t> pre(rank), post(rank);
  // The output shape grows in ONNX order while pre and post are filled in stored order. For an
  // NHWC value, pads {0, 0, 1, 2, 0, 0, 1, 2} put 1 at stored position 1 (H) and 2 at position 2
  // (W), on both sides.
  for (size_t a = 0; a < rank; ++a) {
    out->shape[a] += pads[a] + pads[a + rank];
    pre[stored_axis(t, a)] = static_cast<size_t>(pads[a]);
    post[stored_axis(t, a)] = static_cast<size_t>(pads[a + rank]);
  }
  const std::vector<size_t> dims = stored_dims(t);
  const int is = t.storage, os = alloc(out);
  // Must be filled by the create call before the closure is made, because the closure copies the
  // handle. It also copies dims, pre and post, whose data pointers are passed at setup, after this
  // method has returned. `value` must point to one byte for int8 and to four bytes otherwise.
  xnn_operator_t op = nullptr;
  if (int8) {
    const xnn_status st = xnn_create_constant_pad_nd_x8(value, 0, &op);
    return add_s8_op(st, op, "constant_pad_nd_x8", [=, net = net_.get()] {
      return xnn_setup_constant_pad_nd_x8(op, rank, dims.data(), pre.data(), post.data(), net->Q(is), net->Q(os),
                                          net->pool());
    });
  }
  const xnn_status st = xnn_create_constant_pad_nd_x32(value, 0, &op);
  return add_op(n, st, op, "constant_pad_nd_x32", [=, net = net_.get()] {
    return xnn_setup_constant_pad_nd_x32(op, rank, dims.data(), pre.data(), post.data(), net->F(is), net->F(os),
                                         net->pool());
  });
}

// Gather of a computed value by constant indices: for every outer index, the rows the indices
// name along the axis, copied in index order (floats, or int8 for the 8-bit engine).
bool Lowering::emit_gather(const ir::Node& n, int x, bool int8, Value* out) {
  int ids;
  if (!lookup(n, 1, &ids)) return false;
  if (!T(ids).is_const) return node_fail(n, "needs constant indices");
  const std::vector<int64_t> xs = T(x).shape;
  const int64_t rank = static_cast<int64_t>(xs.size());
  int64_t axis;
  std::vector<int64_t> idx;
  std::string why;
  if (!gather_indices(n, xs, T(ids).data, &axis, &idx, &why)) return node_fail(n, why);
  // The index tensor's shape replaces the axis: [2, 5, 3] gathered on axis 1 by indices of shape
  // [4] gives [2, 4, 3], and a scalar index removes the axis.
  out->shape.assign(xs.begin(), xs.begin() + axis);
  out->shape.insert(out->shape.end(), T(ids).shape.begin(), T(ids).shape.end());
  out->shape.insert(out->shape.end(), xs.begin() + axis + 1, xs.end());
  // `inner` starts at the element size and so counts bytes, which lets one closure serve both
  // floats and int8.
  size_t outer = 1, inner = int8 ? 1 : sizeof(float);
  for (int64_t d = 0; d < axis; ++d) outer *= xs[d];
  for (int64_t d = axis + 1; d < rank; ++d) inner *= xs[d];
  const size_t dim = xs[axis];
  const int is = T(x).storage, os = alloc(out);
  auto copy = [net = net_.get(), is, os, outer, inner, dim, idx] {
    const uint8_t* in = static_cast<const uint8_t*>(net->addr(is));
    uint8_t* o = static_cast<uint8_t*>(net->addr(os));
    // Source rows are addressed as `b * dim + k`, which assumes x is row-major in ONNX order;
    // f32_gather makes it plain for this reason. The output pointer simply runs on, so repeated
    // indices copy the same row again.
    for (size_t b = 0; b < outer; ++b)
      for (int64_t k : idx) o = std::copy(in + (b * dim + k) * inner, in + (b * dim + k + 1) * inner, o);
  };
  if (int8) {
    add_s8_host("host_gather_x8", copy);
  } else {
    add_host("host_gather", copy);
  }
  return true;
}

bool Lowering::f32_gather(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  x = as_plain(x);
  Value out;
  if (!emit_gather(n, x, false, &out)) return false;
  return define_out(n, std::move(out));
}

// Expand of a computed value to a constant shape: a view that steps 0 along the broadcast axes.
bool Lowering::f32_expand(const ir::Node& n) {
  int x, sid;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &sid)) return false;
  if (!T(sid).is_const) return node_fail(n, "needs a constant shape");
  std::vector<int64_t> target;
  for (float f : T(sid).data) target.push_back(ir::saturated_index(f));
  View v;
  // The result uses the broadcast shape rather than the target itself, since in ONNX a target of 1
  // keeps the input's larger dim.
  if (!broadcast_shape(T(x).shape, target, &v.shape))
    return node_fail(n, "cannot expand " + dims_text(T(x).shape) + " to " + dims_text(target));
  x = as_plain(x);
  const std::vector<int64_t> xs = padded_shape(T(x).shape, v.shape.size());
  int64_t stride = 1;
  v.strides.assign(v.shape.size(), 0);
  // Expanding [3, 1] to [2, 3, 4] pads the input to {1, 3, 1} and gives strides {0, 1, 0}: each
  // element is repeated 4 times, and the whole is then read twice. The input is made plain first
  // because these strides are counted in ONNX order.
  for (size_t d = v.shape.size(); d-- > 0;) {
    v.strides[d] = xs[d] == 1 ? 0 : stride;
    stride *= xs[d];
  }
  for (int64_t d : v.shape) v.dims.push_back(static_cast<size_t>(d));
  Value out;
  out.shape = v.shape;
  const int is = T(x).storage, os = alloc(&out);
  emit_view(v, is, os, false);
  return define_out(n, std::move(out));
}

bool Lowering::f32_pad(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (T(x).layout == Layout::FLAT_HWC) x = as_plain(x);
  std::vector<int64_t> pads;
  float value;
  if (!pad_amounts(n, T(x), &pads, &value)) return false;
  // With nothing to add, the output becomes another name for the input's value, in whatever layout
  // it has, and no step is emitted.
  if (std::all_of(pads.begin(), pads.end(), [](int64_t p) { return p == 0; })) return define_out(n, T(x));
  x = as_float(x);
  Value out;
  if (!emit_pad(n, x, pads, &value, false, &out)) return false;
  return define_out(n, std::move(out));
}

bool Lowering::f32_cast(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (attr_int(n, "to", 0) != onnx::TensorProto::FLOAT)
    return node_fail(n, "to a type other than float is not supported");
  // The output is defined as the input's own Value, so no step is added and no bytes are converted
  // or copied.
  return define_out(n, T(x));
}

}  // namespace internal
}  // namespace zdl
