// Element-wise operators on the float engine: activations, broadcasting arithmetic, and
// BatchNormalization on its own (after a convolution it is folded into it).

#include <algorithm>

#include "lower/f32/gemm.h"
#include "lower/lowering.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {

// Treats the tensor as one flat run of floats, so its shape and layout play no part. The storage
// of `in` is read as it stands: callers pass a value already made float, or one just computed.
// `out->shape` must be set before the call, as `count` comes from it.
bool Lowering::emit_clamp(const ir::Node& n, int in, Value* out, float lo, float hi) {
  const int is = T(in).storage, os = alloc(out);
  const size_t count = static_cast<size_t>(numel(out->shape));
  xnn_operator_t op = nullptr;
  // One channel with strides of 1: the element count then goes in as the batch size at setup.
  const xnn_status st = xnn_create_clamp_nc_f32(1, 1, 1, lo, hi, 0, &op);
  return add_eltwise_op(n, st, op, "clamp_nc_f32", xnn_setup_clamp_nc_f32, is, os, count);
}

// Numpy-style broadcasting of `a` and `b` ('+', '-', '*', '/') into `out`, whose shape and
// layout the caller has set. Constants in a channel-last context are laid out to match.
bool Lowering::emit_binary(const ir::Node& n, char kind, int a, int b, Value* out, Activation act) {
  const size_t rank = out->shape.size();
  const bool nhwc = out->layout == Layout::NHWC;
  // An operand of one value (a quantisation scale, a constant factor) meets the elements in any
  // order, a flattened spatial tensor's included.
  const auto one_value = [&](int id) { return T(id).is_const && T(id).data.size() == 1; };
  for (int id : {a, b}) {
    const Value& t = T(id);
    // The exception needs the result to be flattened too: its elements then keep the order of the
    // flattened operand, and the single value pairs with each of them.
    if (t.layout == Layout::FLAT_HWC && one_value(id == a ? b : a) && out->layout == Layout::FLAT_HWC) continue;
    if (t.shape.size() > rank) return node_fail(n, "has an operand of higher rank than its result");
    // A computed operand in another layout passes if its padded shape has the same element order
    // channel-last as row-major, as [1, 8, 1, 1] does.
    if (nhwc && !t.is_const && t.layout != Layout::NHWC) {
      Value probe;
      probe.shape = padded_shape(t.shape, rank);
      probe.layout = Layout::NHWC;
      if (!order_is_plain(probe)) return node_fail(n, "mixes a channel-last tensor with a plain one");
    }
    if (!nhwc && t.layout == Layout::NHWC && !order_is_plain(t)) {
      return node_fail(n, "mixes a channel-last tensor with a plain one");
    }
    if (t.layout == Layout::FLAT_HWC && !order_is_plain(t)) return node_fail(n, "reads a flattened spatial tensor");
  }
  if (rank > XNN_MAX_TENSOR_DIMS)
    return node_fail(n, "has more than " + std::to_string(XNN_MAX_TENSOR_DIMS) + " dimensions");
  // A constant operand in a channel-last context: broadcast it to rank 4 and store it channel-last.
  auto prepare = [&](int id) {
    Value& t = T(id);
    // A constant that already has storage keeps its shape and layout, since its floats are already
    // laid out. The change is made on the value itself, and before as_float, so that the
    // conversion sees the new layout.
    if (t.is_const && nhwc && t.storage < 0) {
      t.shape = padded_shape(t.shape, rank);
      t.layout = Layout::NHWC;
    }
    return as_float(id);
  };
  a = prepare(a);
  b = prepare(b);
  // Dimensions and storages are read only now, because `prepare` may have changed a constant's
  // shape or returned another id.
  const std::vector<size_t> da = operand_dims(T(a), rank, nhwc), db = operand_dims(T(b), rank, nhwc);
  const int sa = T(a).storage, sb = T(b).storage, so = alloc(out);
  // The four operators share one signature each for creating and for binding.
  using Create = xnn_status (*)(float, float, uint32_t, xnn_operator_t*);
  using Setup = xnn_status (*)(xnn_operator_t, size_t, const size_t*, size_t, const size_t*, const float*, const float*,
                               float*, pthreadpool_t);
  Create create;
  Setup bind;
  const char* kernel;
  switch (kind) {
    case '+':
      create = xnn_create_add_nd_f32, bind = xnn_setup_add_nd_f32, kernel = "add_nd_f32";
      break;
    case '-':
      create = xnn_create_subtract_nd_f32, bind = xnn_setup_subtract_nd_f32, kernel = "subtract_nd_f32";
      break;
    case '*':
      create = xnn_create_multiply_nd_f32, bind = xnn_setup_multiply_nd_f32, kernel = "multiply_nd_f32";
      break;
    // Whatever is not '+', '-' or '*' divides.
    default:
      create = xnn_create_divide_nd_f32, bind = xnn_setup_divide_nd_f32, kernel = "divide_nd_f32";
      break;
  }
  xnn_operator_t op = nullptr;
  // The activation's bounds are built into the operator, so no clamp step follows.
  const xnn_status st = create(act.min, act.max, 0, &op);
  // The step captures storage numbers and asks the net for the pointers each time it binds. `net`
  // is a raw pointer, so the step must not outlive the net.
  return add_op(n, st, op, kernel, [=, net = net_.get()] {
    return bind(op, da.size(), da.data(), db.size(), db.data(), net->F(sa), net->F(sb), net->F(so), net->pool());
  });
}

// Gives the node's name to `out` directly, or, with an activation, to a clamped copy; `out` then
// stays an unnamed intermediate value.
bool Lowering::finish_activation(const ir::Node& n, Value out) {
  if (!n.has_activation()) return define_out(n, std::move(out));
  const int id = add_value(std::move(out));
  // `out` has been moved from by now, so the shape is taken from the stored value.
  Value clamped = shaped_like(T(id));
  if (!emit_clamp(n, id, &clamped, n.act_min, n.act_max)) return false;
  return define_out(n, std::move(clamped));
}

bool Lowering::f32_unary(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  Value out = shaped_like(T(x));
  const std::string& type = n.op_type();
  // Both are a clamp and differ only in their bounds: Relu's are 0 and infinity.
  if (type == "Relu" || type == "Clip") {
    float lo, hi;
    if (!passes::clip_bounds(n, graph_, &lo, &hi)) return node_fail(n, "needs constant bounds with min <= max");
    x = as_float(x);
    if (!emit_clamp(n, x, &out, lo, hi)) return false;
    return define_out(n, std::move(out));
  }
  x = as_float(x);
  const int is = T(x).storage, os = alloc(&out);
  const size_t count = numel(out.shape);
  xnn_operator_t op = nullptr;
  xnn_status st;
  EltwiseSetup bind;
  const char* kernel;
  if (type == "Sigmoid") {
    st = xnn_create_sigmoid_nc_f32(1, 1, 1, 0, &op);
    bind = xnn_setup_sigmoid_nc_f32, kernel = "sigmoid_nc_f32";
  } else {  // LeakyRelu
    const float alpha = attr_float(n, "alpha", 0.01f);
    if (!std::isfinite(alpha)) return node_fail(n, "has an alpha that is not finite");
    st = xnn_create_leaky_relu_nc_f32(1, 1, 1, alpha, 0, &op);
    bind = xnn_setup_leaky_relu_nc_f32, kernel = "leaky_relu_nc_f32";
  }
  if (!add_eltwise_op(n, st, op, kernel, bind, is, os, count)) return false;
  return define_out(n, std::move(out));
}

bool Lowering::f32_binary(const ir::Node& n) {
  bool matched;
  // A false return means failure, while `matched` says that the chain has dealt with this node, so
  // nothing more is emitted for it.
  if (!f32_gelu_chain(n, &matched)) return false;
  if (matched) return true;
  int a, b;
  if (!lookup(n, 0, &a) || !lookup(n, 1, &b)) return false;
  float divisor;
  if (n.op_type() == "Div" && !n.has_activation() && !int8_engine() && F32Gemm::available() && !T(a).is_const &&
      T(a).elem == Elem::F32 && T(a).deq_of < 0 && scalar_const(b, &divisor)) {
    // The first operand of a MatMul scaled down (attention's queries): the product divides its
    // sums instead, and this pass over the operand is not made.
    // (A computed second operand: the product of two computed operands, f32_host_matmul.)
    const int mm = sole_reader(n.output(0));
    // -1 stands for a second operand that has no value yet, or for no suitable reader; the test
    // below rejects constants only where the value is known.
    const int other = mm >= 0 && node(mm).input_size() == 2 ? find_value(node(mm).input(1)) : -1;
    // The MatMul must be the quotient's sole reader and use it as first operand only, since the
    // numbers behind that name stay undivided. The Div may have no activation, as its bounds would
    // apply to a quotient that is not computed.
    if (mm >= 0 && node(mm).op_type() == "MatMul" && node(mm).input(0) == n.output(0) &&
        node(mm).input(1) != n.output(0) && !node(mm).has_activation() && T(a).shape.size() >= 2 &&
        !(other >= 0 && T(other).is_const)) {
      const int x = as_plain(a);
      Value out = shaped_like(T(x));
      // The result shares the operand's storage and no step is added. With a divisor of 8, an
      // element 16 stays 16 here, and the product 16 * y is divided by 8 to give 2 * y. The entry
      // in `undivided` is what carries the 8 to the MatMul.
      out.storage = T(x).storage;
      undivided[n.output(0)] = divisor;
      return define_out(n, std::move(out));
    }
  }
  Value out;
  if (!broadcast_shape(T(a).shape, T(b).shape, &out.shape)) {
    return node_fail(n, "cannot broadcast " + dims_text(T(a).shape) + " with " + dims_text(T(b).shape));
  }
  const bool nhwc = out.shape.size() == 4 && (T(a).layout == Layout::NHWC || T(b).layout == Layout::NHWC);
  out.layout = nhwc ? Layout::NHWC : Layout::PLAIN;
  // A computed 4D operand in row-major order beside a channel-last one (a residual sum of a
  // branch that ends in a Transpose) is laid out channel-last first.
  for (int* id : {&a, &b}) {
    const Value& v = T(*id);
    // Constants are left alone here, as emit_binary lays them out itself.
    if (!nhwc || v.is_const || v.layout != Layout::PLAIN || v.shape.size() != 4) continue;
    Value probe;
    probe.shape = v.shape;
    probe.layout = Layout::NHWC;
    if (!order_is_plain(probe)) *id = as_nhwc(*id);
  }
  const std::string& t = n.op_type();
  const char kind = t == "Add" ? '+' : t == "Sub" ? '-' : t == "Mul" ? '*' : '/';
  if (!emit_binary(n, kind, a, b, &out, activation_of(n))) return false;
  return define_out(n, std::move(out));
}

// Where of computed values: the broadcast source of every output element, worked out at build.
bool Lowering::f32_where(const ir::Node& n) {
  int ids[3];
  for (int i = 0; i < 3; ++i)
    if (!lookup(n, i, &ids[i])) return false;
  // The shape starts empty, that of a scalar, and grows by broadcasting with each input in turn.
  Value out;
  for (int id : ids) {
    std::vector<int64_t> next;
    if (!broadcast_shape(out.shape, T(id).shape, &next)) return node_fail(n, "cannot broadcast its inputs");
    out.shape = std::move(next);
  }
  const size_t count = static_cast<size_t>(numel(out.shape));
  int storages[3];
  std::vector<uint32_t> offsets[3];
  for (int k = 0; k < 3; ++k) {
    // The offsets below count in row-major order, so each input is brought to that order first.
    ids[k] = as_plain(ids[k]);
    if (T(ids[k]).is_const) const_storage(ids[k]);
    storages[k] = T(ids[k]).storage;
    offsets[k].resize(count);
    // For an output of [2, 3] and an input of [3], element 4 (row 1, column 1) reads offset 1. The
    // three tables take 12 bytes per output element and are kept with the step.
    for (size_t i = 0; i < count; ++i)
      offsets[k][i] = static_cast<uint32_t>(ir::broadcast_offset(i, T(ids[k]).shape, out.shape));
  }
  const int os = alloc(&out);
  add_host("host_where", [net = net_.get(), storages, offsets, os, count] {
    const float *c = net->F(storages[0]), *x = net->F(storages[1]), *y = net->F(storages[2]);
    float* o = net->F(os);
    // The condition is held as floats: any value but zero, NaN included, picks `x`.
    for (size_t i = 0; i < count; ++i) o[i] = c[offsets[0][i]] != 0.0f ? x[offsets[1][i]] : y[offsets[2][i]];
  });
  return define_out(n, std::move(out));
}

// Rewrites the normalisation as one product and one sum with constants per channel, both emitted
// through emit_binary.
bool Lowering::f32_batchnorm(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  if (n.output_size() > 1) return node_fail(n, "in training mode is not supported");
  // A copy, so that it stays valid while values are added below.
  const auto xs = T(x).shape;
  if (xs.size() < 2) return node_fail(n, "needs an input with channels");
  const int64_t C = xs[1];
  std::vector<int> p(4);
  for (int i = 0; i < 4; ++i) {
    if (!lookup(n, i + 1, &p[i])) return false;
    if (!T(p[i]).is_const || static_cast<int64_t>(T(p[i]).data.size()) != C) {
      return node_fail(n, "needs constant parameters, one per channel");
    }
  }
  const float eps = attr_float(n, "epsilon", 1e-5f);
  Value mul, add;
  // One dimension fewer than the input, so that broadcasting from the right lines C up with axis
  // 1: [C, 1, 1] for a 4D input, [C] for a 2D one.
  std::vector<int64_t> cshape(xs.size() - 1, 1);
  cshape[0] = C;
  mul.shape = add.shape = cshape;
  mul.is_const = add.is_const = true;
  mul.data.resize(C);
  add.data.resize(C);
  for (int64_t c = 0; c < C; ++c) {
    // (x - mean) * sc + B equals x * sc + (B - mean * sc). With scale 3, B 1, mean 2, variance 4
    // and epsilon left out, sc is 1.5 and the addend -2, so x = 4 gives 4 either way. The addend
    // uses `sc` in double, before it is rounded to float.
    const double sc = T(p[0]).data[c] / std::sqrt(static_cast<double>(T(p[3]).data[c]) + eps);
    mul.data[c] = static_cast<float>(sc);
    add.data[c] = static_cast<float>(T(p[1]).data[c] - T(p[2]).data[c] * sc);
  }
  const int mid = add_value(std::move(mul));
  const int aid = add_value(std::move(add));
  Value scaled;
  scaled.shape = xs;
  scaled.layout = xs.size() == 4 && T(x).layout == Layout::NHWC ? Layout::NHWC : Layout::PLAIN;
  if (T(x).layout == Layout::FLAT_HWC && !order_is_plain(T(x))) return node_fail(n, "reads a flattened spatial tensor");
  Value out = scaled;
  // No activation on the product: clamping before the addend is in would cut the wrong values. The
  // node's own bounds go with the sum.
  if (!emit_binary(n, '*', x, mid, &scaled, Activation())) return false;
  const int sid = add_value(std::move(scaled));
  if (!emit_binary(n, '+', sid, aid, &out, activation_of(n))) return false;
  return define_out(n, std::move(out));
}

}  // namespace internal
}  // namespace zdl
