// Moves of 8-bit values: Transpose, Slice, Split, Pad, nearest Resize (and bilinear, which
// keeps the quantisation), Concat. Moving integers commutes with dequantising them, so each
// rule moves the int8 values and its output is their dequantised value: the next
// QuantizeLinear takes the integers back as they are (or through a table when its parameters
// differ).

#include <cstring>

#include "lower/lowering.h"
#include "lower/s8/pieces.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace {

// Moves int8 elements to new positions without leaving the input's quantisation, save where a
// concat must bring its parts to one. A rule finds the integers behind a dequantised input through
// deq_of, describes the move, allocates an output made by like_s8 and emits the step. It then
// defines the node's output as the dequantised form of that integer value, so a later rule can
// follow deq_of again. Inputs with no integers behind them go to the matching float rule.
Value like_s8(const Value& q, std::vector<int64_t> shape, Layout layout) {
  Value v = as_s8(Value(), q.scale, q.zero_point, q.from_u8);
  v.shape = std::move(shape);
  v.layout = layout;
  return v;
}

// Whether a view of `dims` with `strides` reads the stored elements in their own order.
bool in_order(const std::vector<size_t>& dims, const std::vector<int64_t>& strides) {
  int64_t step = 1;
  for (size_t d = dims.size(); d-- > 0;) {
    if (dims[d] != 1 && strides[d] != step) return false;
    step *= static_cast<int64_t>(dims[d]);
  }
  return true;
}

}  // namespace

bool Lowering::s8_transpose(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (T(x).deq_of < 0) return f32_transpose(n);
  const int q = T(x).layout == Layout::FLAT_HWC ? relaid_s8(T(x).deq_of, Layout::PLAIN) : T(x).deq_of;
  View v;
  if (!transpose_view(n, T(q), &v)) return false;
  // A permutation that the storage already has (a channel-last value to [N, H, W, C], or such a
  // value back to [N, C, H, W] stored channel-last): the same bytes under the new shape.
  const auto& d = v.dims;
  const auto& s = v.strides;
  const bool plain = v.base == 0 && in_order(d, s);
  if (plain || (v.base == 0 && d.size() == 4 && in_order({d[0], d[2], d[3], d[1]}, {s[0], s[2], s[3], s[1]}))) {
    Value same = like_s8(T(q), v.shape, plain ? Layout::PLAIN : Layout::NHWC);
    same.storage = T(q).storage;
    return define_out(n, dequantised(add_value(std::move(same))));
  }
  Value out = like_s8(T(q), v.shape, Layout::PLAIN);
  const int is = T(q).storage, os = alloc(&out);
  emit_view(v, is, os, true);
  return define_out(n, dequantised(add_value(std::move(out))));
}

// The channel shuffle as exported (Reshape [N, C, H, W] to [N, g, C / g, H, W], Transpose 0 2 1 3
// 4, Reshape back to [N, C, H, W], the integers passing through QuantizeLinear/DequantizeLinear
// pairs of the same parameters) of a value stored channel-last: one pass moving each pixel's
// channels, the result stored channel-last as the value was.
bool Lowering::s8_reshape(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  const int q = T(x).deq_of;
  std::vector<int64_t> split, joined;
  std::string why;
  const auto target = [&](const ir::Node& r, const std::vector<int64_t>& in, std::vector<int64_t>* out) {
    const int c = r.op_type() == "Reshape" && r.input_size() == 2 ? find_value(r.input(1)) : -1;
    return c >= 0 && T(c).is_const &&
           passes::reshape_target(in, T(c).data, attr_int(r, "allowzero", 0) != 0, out, &why);
  };
  // The node that alone reads `from` through a QuantizeLinear and DequantizeLinear keeping the
  // parameters of `q`, or -1; `through`: the two nodes passed.
  const auto next = [&](const ir::Node& from, std::vector<int>* through) {
    QuantTarget qt;
    if (!requantised_alike(x, from, &qt)) return -1;
    const int dq = sole_reader(node(qt.node).output(0));
    QuantParams qp;
    if (dq < 0 || node(dq).op_type() != "DequantizeLinear" || !quant_params(node(dq), -1, &qp) ||
        qp.scales.size() != 1 || qp.scales[0] != qt.scale || qp.zps[0] - (qt.u8 ? 128 : 0) != qt.zero_point)
      return -1;
    through->push_back(qt.node);
    through->push_back(dq);
    return sole_reader(node(dq).output(0));
  };
  std::vector<int> absorbed;
  int tr = -1, back = -1;
  const bool shuffle =
      q >= 0 && T(q).layout == Layout::NHWC && T(q).shape.size() == 4 && target(n, T(q).shape, &split) &&
      split.size() == 5 && split[0] == T(q).shape[0] && split[1] * split[2] == T(q).shape[1] &&
      split[3] == T(q).shape[2] && split[4] == T(q).shape[3] && (tr = next(n, &absorbed)) >= 0 &&
      node(tr).op_type() == "Transpose" && attr_ints(node(tr), "perm") == std::vector<int64_t>{0, 2, 1, 3, 4} &&
      (back = next(node(tr), &absorbed)) >= 0 &&
      target(node(back), {split[0], split[2], split[1], split[3], split[4]}, &joined) && joined == T(q).shape;
  if (!shuffle) return f32_reshape(n);
  absorbed.push_back(tr);
  absorbed.push_back(back);
  for (int i : absorbed) done_[i] = true;
  const size_t groups = split[1], per = split[2], channels = groups * per,
               pixels = static_cast<size_t>(split[0] * split[3] * split[4]);
  Value out = like_s8(T(q), T(q).shape, Layout::NHWC);
  const int is = T(q).storage, os = alloc(&out);
  add_host("host_channel_shuffle_x8",
           [net = net_.get(), is, os, groups, per, channels, pixels] {
             for_units_s8(net, is, os, pixels, channels, [&](const int8_t* src, int8_t* dst, size_t) {
               // Output channel j * groups + i is input channel i * per + j.
               for (size_t j = 0; j < per; ++j)
                 for (size_t i = 0; i < groups; ++i) dst[j * groups + i] = src[i * per + j];
             });
           },
           {node(tr).label(), node(back).label()});
  net_->mark_last_int8();
  const int oid = add_value(std::move(out));
  QuantTarget qt;
  if (requantised_alike(x, node(back), &qt))
    return define_absorbed(back, dequantised(oid)) && define_quantized(qt, T(oid));
  return define_absorbed(back, dequantised(oid));
}

bool Lowering::s8_slice(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (T(x).deq_of < 0) return f32_slice(n);
  const int q = T(x).layout == Layout::FLAT_HWC ? relaid_s8(T(x).deq_of, Layout::PLAIN) : T(x).deq_of;
  std::vector<int> rest;
  if (!slice_inputs(n, &rest)) return false;
  View v;
  if (!slice_view(n, T(q), rest, &v)) return false;
  // The output keeps the layout of the view, so slicing a channel-last value needs no relay.
  Value out = like_s8(T(q), v.shape, v.layout);
  const int is = T(q).storage, os = alloc(&out);
  emit_view(v, is, os, true);
  return define_out(n, dequantised(add_value(std::move(out))));
}

bool Lowering::s8_gather(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (T(x).deq_of < 0) return f32_gather(n);
  const int q = relaid_s8(T(x).deq_of, Layout::PLAIN);
  Value out = like_s8(T(q), {}, Layout::PLAIN);
  if (!emit_gather(n, q, true, &out)) return false;
  return define_out(n, dequantised(add_value(std::move(out))));
}

bool Lowering::s8_split(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (T(x).deq_of < 0) return f32_split(n);
  const int q = T(x).layout == Layout::FLAT_HWC ? relaid_s8(T(x).deq_of, Layout::PLAIN) : T(x).deq_of;
  std::vector<View> views;
  // The views are all computed before any step is emitted, so a split that cannot be described
  // adds no copy steps.
  if (!split_views(n, T(q), &views)) return false;
  for (size_t j = 0; j < views.size(); ++j) {
    Value out = like_s8(T(q), views[j].shape, views[j].layout);
    const int is = T(q).storage, os = alloc(&out);
    emit_view(views[j], is, os, true);
    if (!define(n.output(static_cast<int>(j)), dequantised(add_value(std::move(out))))) return false;
  }
  return true;
}

bool Lowering::s8_pad(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (T(x).deq_of < 0) return f32_pad(n);
  const int q = T(x).layout == Layout::FLAT_HWC ? relaid_s8(T(x).deq_of, Layout::PLAIN) : T(x).deq_of;
  std::vector<int64_t> pads;
  float value;
  if (!pad_amounts(n, T(q), &pads, &value)) return false;
  // With no padding the output is the input value itself, and no step is added.
  if (std::all_of(pads.begin(), pads.end(), [](int64_t p) { return p == 0; })) return define_out(n, T(x));
  const Value& qt = T(q);
  const double r = std::nearbyint(value / qt.scale) + qt.zero_point;
  // Clamped before the cast, because converting an out-of-range double to int8 is undefined. With
  // scale 0.1 and zero point 10, a pad value of 1.5 becomes 25, while 20 would be 210 and is held
  // at 127.
  const int8_t qv = static_cast<int8_t>(std::max(-128.0, std::min(127.0, r)));
  // The shape is left empty here and no storage is allocated: emit_pad receives the value to
  // complete.
  Value out = like_s8(qt, {}, qt.layout);
  if (!emit_pad(n, q, pads, &qv, true, &out)) return f32_pad(n);
  return define_out(n, dequantised(add_value(std::move(out))));
}

bool Lowering::s8_resize(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  ResizeParams p;
  if (T(x).deq_of < 0 || !resize_params(n, T(x), &p) || (p.linear && !p.exact)) return f32_resize(n);
  // Both resize kernels below work on channel-last data; shape stays in the order N, C, H, W, and
  // only layout tells how the bytes lie.
  const int q = relaid_s8(T(x).deq_of, Layout::NHWC);
  const Value& qt = T(q);
  Value out = like_s8(qt, {qt.shape[0], qt.shape[1], p.oh, p.ow}, Layout::NHWC);
  const int is = qt.storage, os = alloc(&out);
  if (!p.linear) {
    emit_nearest(p, qt, is, os, true);
  } else {
    const size_t C = qt.shape[1], nb = qt.shape[0], ih = qt.shape[2], iw = qt.shape[3], oh = p.oh, ow = p.ow;
    xnn_operator_t op = nullptr;
    // The operator takes no scale or zero point, since a weighted mean of integers means the same
    // in their own quantisation: halfway between 10 and 20 is 15. C is passed as channel count and
    // as both strides.
    const xnn_status st = xnn_create_resize_bilinear2d_nhwc_s8(C, C, C, resize_flags(p), &op);
    if (!add_s8_op(st, op, "resize_bilinear2d_nhwc_s8", [net = net_.get(), op, nb, ih, iw, oh, ow, is, os] {
          return xnn_setup_resize_bilinear2d_nhwc_s8(op, nb, ih, iw, oh, ow, net->Q(is), net->Q(os), net->pool());
        })) {
      return f32_resize(n);
    }
  }
  return define_out(n, dequantised(add_value(std::move(out))));
}

bool Lowering::s8_concat(const ir::Node& n) {
  std::vector<int> ids(n.input_size());
  for (int i = 0; i < n.input_size(); ++i)
    if (!lookup(n, i, &ids[i])) return false;
  for (int id : ids)
    if (T(id).deq_of < 0) return f32_concat(n);
  const int64_t rank = static_cast<int64_t>(T(ids[0]).shape.size());
  int64_t axis = attr_int(n, "axis", 1);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return node_fail(n, "has an axis outside the tensors");
  // One quantisation for the result: the QuantizeLinear's that takes it, else the first input's.
  QuantTarget qt;
  float scale = T(T(ids[0]).deq_of).scale;
  int zp = T(T(ids[0]).deq_of).zero_point;
  if (quantize_target(n, &qt)) scale = qt.scale, zp = qt.zero_point;
  bool nhwc = false;
  for (int id : ids) nhwc = nhwc || (T(T(id).deq_of).layout == Layout::NHWC && !order_is_plain(T(T(id).deq_of)));
  const Layout layout = nhwc && rank == 4 ? Layout::NHWC : Layout::PLAIN;
  std::vector<int> parts;
  std::vector<int64_t> shape = T(ids[0]).shape;
  shape[axis] = 0;
  for (int id : ids) {
    const auto s = T(id).shape;
    if (static_cast<int64_t>(s.size()) != rank) return node_fail(n, "joins tensors of different ranks");
    for (int64_t d = 0; d < rank; ++d)
      if (d != axis && s[d] != T(ids[0]).shape[d])
        return node_fail(n, "joins " + dims_text(T(ids[0]).shape) + " and " + dims_text(s));
    shape[axis] += s[axis];
    int q = relaid_s8(T(id).deq_of, layout);
    if (T(q).scale != scale || T(q).zero_point != zp) {
      Value r = like_s8(T(q), T(q).shape, T(q).layout);
      r.scale = scale, r.zero_point = zp;
      const int rs = alloc(&r);
      emit_lookup(T(q).storage, rs, numel(r.shape), requant_table(T(q), scale, zp));
      q = add_value(std::move(r));
    }
    parts.push_back(q);
  }
  Value out = like_s8(T(parts[0]), shape, layout);
  out.scale = scale, out.zero_point = zp;
  static const int64_t kStored[] = {0, 3, 1, 2};
  const int64_t sa = layout == Layout::NHWC ? kStored[axis] : axis;
  const std::vector<size_t> sdims = stored_dims(out);
  size_t outer = 1, inner = 1;
  for (int64_t d = 0; d < sa; ++d) outer *= sdims[d];
  for (size_t d = sa + 1; d < sdims.size(); ++d) inner *= sdims[d];
  std::vector<std::pair<int, size_t>> chunks;
  for (int q : parts) chunks.emplace_back(T(q).storage, stored_dims(T(q))[sa] * inner);
  const int os = alloc(&out);
  emit_concat(chunks, os, outer, sdims[sa] * inner, 1);
  const int oid = add_value(std::move(out));
  if (quantize_target(n, &qt)) return define_quantized(qt, T(oid));
  return define_out(n, dequantised(oid));
}

bool Lowering::s8_reduce_mean(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  std::vector<bool> reduced;
  bool keep;
  if (!reduce_axes(n, T(x), &reduced, &keep)) return false;
  const bool hw = T(x).shape.size() == 4 && !reduced[0] && !reduced[1] && reduced[2] && reduced[3];
  if (!hw && T(x).deq_of >= 0 && !n.has_activation() && trailing_reduction(reduced))
    return s8_row_mean(n, T(x).deq_of, false, reduced, keep, -1);
  if (!hw) return f32_reduce_mean(n);
  if (!s8_global_pool(n)) return false;
  if (keep) return true;
  // [N, C, 1, 1] channel-last has the order of [N, C]: the same bytes under the dropped shape.
  const bool absorbed = n.quantized_by >= 0 && done_[n.quantized_by];
  Value& v = T(index_[absorbed ? graph_.nodes[n.quantized_by].output(0) : n.output(0)]);
  v.shape = {v.shape[0], v.shape[1]};
  v.layout = Layout::PLAIN;
  return true;
}

}  // namespace internal
}  // namespace zdl
