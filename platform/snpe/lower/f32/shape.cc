// Operators that move elements without computing: Flatten, Reshape, Concat, and an Identity
// the passes had to keep (a graph output copied from a graph input).

#include <algorithm>
#include <cstring>

#include "lower/lowering.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {

// Gives values a new shape or joins them, moving data only where the stored order demands it.
// Flatten and Reshape both work out a target shape in reshape_rule and pass it to f32_reshape_to,
// which shares the input's storage when its order still fits. Concat brings its inputs to one
// common layout, and emit_concat then copies them as byte chunks at run time. The layout tag and
// its recorded geometry matter throughout, because a value's shape is in ONNX order even when its
// bytes are channel-last.
bool Lowering::f32_flatten(const ir::Node& n) {
  return reshape_rule(n, true);
}
bool Lowering::f32_reshape(const ir::Node& n) {
  return reshape_rule(n, false);
}

bool Lowering::reshape_rule(const ir::Node& n, bool flatten) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  const auto xs = T(x).shape;
  std::vector<int64_t> shape;
  if (flatten) {
    int64_t axis = attr_int(n, "axis", 1);
    const int64_t rank = xs.size();
    // A negative axis counts from the end. An axis equal to the rank is allowed and gives {numel,
    // 1}, axis 0 gives {1, numel}, and axis 2 of {2, 3, 4, 5} gives {6, 20}.
    if (axis < 0) axis += rank;
    if (axis < 0 || axis > rank) return node_fail(n, "has an axis outside the tensor");
    int64_t outer = 1;
    for (int64_t i = 0; i < axis; ++i) outer *= xs[i];
    shape = {outer, numel(xs) / outer};
  } else {
    int s;
    if (!lookup(n, 1, &s)) return false;
    if (!T(s).is_const) return node_fail(n, "needs a constant shape");
    std::string why;
    if (!passes::reshape_target(xs, T(s).data, attr_int(n, "allowzero", 0) != 0, &shape, &why)) {
      return node_fail(n, why);
    }
  }
  return f32_reshape_to(n, shape);
}

bool Lowering::f32_reshape_to(const ir::Node& n, const std::vector<int64_t>& shape) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  {
    // A channel-last value flattened to [batch, features] keeps its order for a fully connected
    // layer; any other new shape of it needs its ONNX order first.
    const Value& in = T(x);
    // For example [2, 8, 4, 4] to [2, 128]: each batch entry stays one contiguous run, merely with
    // its features in height, width, channel order.
    const bool to_features = in.layout == Layout::NHWC && shape.size() == 2 && shape[0] == in.shape[0];
    const bool same = in.layout == Layout::FLAT_HWC && shape == in.shape;
    if (!order_is_plain(in) && !to_features && !same) {
      // A dequantised int8 value keeps its integers: they change order, not type.
      x = in.deq_of >= 0 && in.storage < 0 ? add_value(dequantised(relaid_s8(in.deq_of, Layout::PLAIN))) : as_plain(x);
    }
  }
  // Taken only now, because the block above may have replaced x with a reordered value.
  const Value& in = T(x);
  Value out;
  out.shape = shape;
  if (in.layout == Layout::NHWC && !order_is_plain(in)) {
    // The new two-dimensional shape no longer tells how the features are interleaved, so the
    // original channels, height and width are recorded for whoever must restore the ONNX order.
    out.layout = Layout::FLAT_HWC;
    out.c = in.shape[1], out.h = in.shape[2], out.w = in.shape[3];
  } else if (in.layout == Layout::FLAT_HWC && !order_is_plain(in)) {
    out.layout = in.layout;
    out.c = in.c, out.h = in.h, out.w = in.w;
  }
  if (in.is_const) {
    out.is_const = true;
    out.data = in.data;
    out.const_type = in.const_type;
    return define_out(n, std::move(out));
  }
  // Same bytes, new shape: share the storage (and the int8 source of a dequantised value).
  out.elem = in.elem;
  out.scale = in.scale;
  out.zero_point = in.zero_point;
  out.from_u8 = in.from_u8;
  out.storage = in.storage;
  // Such a value has no float storage yet, only an int8 source. The source gets a reshaped twin,
  // so that both views agree on shape and layout; the original stays as it is for its other
  // readers.
  if (in.deq_of >= 0 && in.storage < 0) {
    Value q = T(in.deq_of);
    copy_geometry(out, &q);
    out.deq_of = add_value(std::move(q));
  }
  return define_out(n, std::move(out));
}

bool Lowering::f32_concat(const ir::Node& n) {
  if (n.input_size() < 1) return node_fail(n, "has no inputs");
  std::vector<int> ids(n.input_size());
  for (int i = 0; i < n.input_size(); ++i)
    if (!lookup(n, i, &ids[i])) return false;
  const auto first = T(ids[0]).shape;
  const int64_t rank = first.size();
  int64_t axis = attr_int(n, "axis", 1);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return node_fail(n, "has an axis outside the tensors");
  bool nhwc = false;
  // Flattened channel-last inputs are put back in ONNX order, since their interleaving would not
  // survive a join. A single input that is truly channel-last makes the whole output channel-last.
  for (int& id : ids) {
    if (T(id).layout == Layout::FLAT_HWC && !order_is_plain(T(id))) id = as_plain(id);
    if (T(id).layout == Layout::NHWC && !order_is_plain(T(id))) nhwc = true;
  }
  Value out;
  out.shape = first;
  out.shape[axis] = 0;
  for (int id : ids) {
    const auto s = T(id).shape;
    if (static_cast<int64_t>(s.size()) != rank) return node_fail(n, "joins tensors of different ranks");
    for (int64_t d = 0; d < rank; ++d)
      if (d != axis && s[d] != first[d]) return node_fail(n, "joins " + dims_text(first) + " and " + dims_text(s));
    out.shape[axis] += s[axis];
  }
  int64_t stored_axis = axis;
  if (nhwc) {
    out.layout = Layout::NHWC;
    // Position of each ONNX axis N, C, H, W in the stored order N, H, W, C: joining on channels,
    // axis 1, becomes stored axis 3.
    static const int64_t kStored[] = {0, 3, 1, 2};
    stored_axis = kStored[axis];
    for (int& id : ids) {
      Value& t = T(id);
      if (t.layout == Layout::NHWC) continue;
      if (t.is_const && t.storage < 0) {
        t.layout = Layout::NHWC;
        continue;
      }
      // Tests a relabelled copy: if the order is the same either way, as with a height and width
      // of 1, the bytes can be used without a conversion.
      Value probe = t;
      probe.layout = Layout::NHWC;
      if (!order_is_plain(probe)) id = as_nhwc(id);
    }
  }
  std::vector<size_t> sdims = stored_dims(out);
  // The join becomes outer rows, each made of one chunk per input. For channel-last [1, 8, 4, 4]
  // and [1, 16, 4, 4] joined on channels, outer is 16, inner is 1, and chunks of 8 and 16 floats
  // fill rows of 24.
  size_t outer = 1, inner = 1;
  for (int64_t d = 0; d < stored_axis; ++d) outer *= sdims[d];
  for (size_t d = stored_axis + 1; d < sdims.size(); ++d) inner *= sdims[d];
  std::vector<std::pair<int, size_t>> parts;  // storage, chunk length in floats
  for (int id : ids) {
    const int f = as_float(id);
    const Value& t = T(f);
    // An input that passed the probe above still carries its old layout, so its dimensions are
    // read through a relabelled copy to match stored_axis.
    const std::vector<size_t> td = stored_dims(out.layout == Layout::NHWC && t.layout != Layout::NHWC ? [&] {
      Value p = t;
      p.layout = Layout::NHWC;
      return p;
    }() : t);
    parts.emplace_back(t.storage, td[stored_axis] * inner);
  }
  const int os = alloc(&out);
  emit_concat(parts, os, outer, sdims[stored_axis] * inner, sizeof(float));
  return define_out(n, std::move(out));
}

// Lengths count elements of esize bytes, and the chunk lengths must add up to row, or the output
// would have gaps or overlaps.
void Lowering::emit_concat(const std::vector<std::pair<int, size_t>>& chunks, int out_storage, size_t outer, size_t row,
                           size_t esize) {
  // Pieces of whole output rows, shared among the workers where there is more than one.
  constexpr size_t kPieceBytes = 64 << 10;
  // Rows of 24 floats are 96 bytes, so a piece holds 682 of them and 1600 rows make three pieces.
  // The inner maximum avoids dividing by zero for empty rows, the outer one lets a row above 64
  // KiB form its own piece.
  const size_t piece_rows = std::max<size_t>(1, kPieceBytes / std::max<size_t>(1, row * esize));
  const size_t pieces = (outer + piece_rows - 1) / piece_rows;
  add_host(esize == 1 ? "host_concat_x8" : "host_concat",
           [net = net_.get(), chunks, out_storage, outer, row, esize, piece_rows, pieces] {
             uint8_t* dst = static_cast<uint8_t*>(net->addr(out_storage));
             // Copies one input at a time over its range of rows, with at as that input's offset
             // inside a row. Pieces cover separate rows, so workers never write the same bytes.
             auto piece = [&](size_t k) {
               const size_t first = k * piece_rows, last = std::min(outer, first + piece_rows);
               size_t at = 0;
               for (const auto& p : chunks) {
                 const uint8_t* src = static_cast<const uint8_t*>(net->addr(p.first));
                 for (size_t o = first; o < last; ++o)
                   std::memcpy(dst + (o * row + at) * esize, src + o * p.second * esize, p.second * esize);
                 at += p.second;
               }
             };
             if (pieces > 1) {
               net->parallel(pieces, piece);
             } else if (pieces == 1) {
               piece(0);
             }
           });
  if (esize == 1) net_->mark_last_int8();
}

bool Lowering::f32_identity(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  x = as_float(x);
  Value out = shaped_like(T(x));
  const int is = T(x).storage, os = alloc(&out);
  const size_t bytes = numel(out.shape) * sizeof(float);
  // Unlike a reshape, the output has storage of its own and is filled on each run. The byte count
  // holds because as_float has made the source float.
  add_host("host_copy", [net = net_.get(), is, os, bytes] { std::memcpy(net->F(os), net->F(is), bytes); });
  return define_out(n, std::move(out));
}

}  // namespace internal
}  // namespace zdl
