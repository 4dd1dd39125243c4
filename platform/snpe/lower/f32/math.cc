// Element-wise math on the float engine (Tanh, Sqrt, Reciprocal, Erf, Exp, Neg, Abs, Pow by a
// constant exponent) and LayerNormalization, as host kernels over the stored elements.

#include <algorithm>
#include <cmath>

#include "lower/f32/row_kernels.h"
#include "lower/lowering.h"

namespace zdl {
namespace internal {
namespace {

// Elements per task of the element-wise kernels (any split gives the same results).
constexpr size_t kBlock = 4096;

// The order must match the kKernels names in f32_math, which are indexed by this value. kSquare
// has no node type of its own: it is chosen for a Pow whose exponent is 2.
enum class MathOp { kTanh, kSqrt, kReciprocal, kErf, kExp, kNeg, kAbs, kSquare, kPow };

// Maps one element; `p` is the exponent and is read only by the default case, which serves kPow.
float apply(MathOp op, float v, float p) {
  switch (op) {
    case MathOp::kTanh:
      return std::tanh(v);
    case MathOp::kSqrt:
      return std::sqrt(v);
    case MathOp::kReciprocal:
      return 1.0f / v;
    case MathOp::kErf:
      return std::erf(v);
    case MathOp::kExp:
      return std::exp(v);
    case MathOp::kNeg:
      return -v;
    case MathOp::kAbs:
      return std::fabs(v);
    case MathOp::kSquare:
      return v * v;
    default:
      return std::pow(v, p);
  }
}

}  // namespace

bool Lowering::f32_math(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  const std::string& type = n.op_type();
  MathOp op;
  float p = 0.0f;
  if (type == "Tanh") {
    op = MathOp::kTanh;
  } else if (type == "Sqrt") {
    op = MathOp::kSqrt;
  } else if (type == "Reciprocal") {
    op = MathOp::kReciprocal;
  } else if (type == "Erf") {
    op = MathOp::kErf;
  } else if (type == "Exp") {
    op = MathOp::kExp;
  } else if (type == "Neg") {
    op = MathOp::kNeg;
  } else if (type == "Abs") {
    // Any type not matched above lands here and has its second input read as the exponent, so a
    // new operator needs its own branch before this one.
    op = MathOp::kAbs;
  } else {  // Pow
    int e;
    if (!lookup(n, 1, &e)) return false;
    if (!scalar_const(e, &p)) return node_fail(n, "needs a constant exponent of one element");
    // An exponent of exactly 2 becomes one multiplication per element, while 0.5 or 3, say, goes
    // through std::pow.
    op = p == 2.0f ? MathOp::kSquare : MathOp::kPow;
  }
  // The conversion may give a different value id, so shape and storage are taken from `x` only
  // after this.
  x = as_float(x);
  Value out = shaped_like(T(x));
  const int is = T(x).storage, os = alloc(&out);
  const size_t count = numel(out.shape);
  static const char* const kKernels[] = {"host_tanh", "host_sqrt", "host_reciprocal", "host_erf", "host_exp",
                                         "host_neg",  "host_abs",  "host_square",     "host_pow"};
  // The closure holds storage ids rather than pointers and asks `net` for the addresses when it
  // runs.
  add_host(kKernels[static_cast<int>(op)], [net = net_.get(), is, os, count, op, p] {
    const float* in = net->F(is);
    float* o = net->F(os);
    // Rounded up so the tail gets a task: 10000 elements make 3 blocks of 4096, 4096 and 1808, and
    // a count of zero makes none.
    const size_t blocks = (count + kBlock - 1) / kBlock;
    net->parallel(blocks, [&](size_t b) {
      const size_t i = b * kBlock, len = std::min(count, i + kBlock) - i;
      // Erf and Exp hand the whole block to the row kernels; the other operations go element by
      // element through apply.
      if (op == MathOp::kErf) {
        rows::erf(in + i, o + i, len);
      } else if (op == MathOp::kExp) {
        rows::exp(in + i, o + i, len);
      } else {
        for (size_t k = i; k < i + len; ++k) o[k] = apply(op, in[k], p);
      }
    });
  });
  return finish_activation(n, std::move(out));
}

// Finds the next link of a chain that is to be fused: the index of the node that sole_reader gives
// for the output of `i`, or -1 if it is of another type, carries an activation or is already done.
// Fusing drops the intermediate result, so no other node may need it.
int Lowering::chain_reader(int i, const char* op) const {
  const int r = sole_reader(node(i).output(0));
  return r >= 0 && node(r).op_type() == op && !node(r).has_activation() && !done_[r] ? r : -1;
}

// Follows x / div, Erf, + add, * x, * mul from the Div at `self`. The divisor must be the second
// input, but the Add and both Muls take their operands in either order. `c` is filled in along the
// way, so its contents count only when the result is true.
bool Lowering::match_gelu(int self, GeluChain* c) const {
  const ir::Node& n = node(self);
  if (n.op_type() != "Div" || n.input_size() != 2 || n.has_activation()) return false;
  const int d = find_value(n.input(1));
  if (d < 0 || !scalar_const(d, &c->div)) return false;
  // The other input of a two-input node `i`, one of which is the output of node `from`.
  const auto other = [&](int i, int from) -> const std::string& {
    const ir::Node& m = node(i);
    return m.input(m.input(0) == node(from).output(0) ? 1 : 0);
  };
  c->erf = chain_reader(self, "Erf");
  // Each index is tested before it is passed to node(), since -1 means the chain has ended.
  c->plus = c->erf < 0 ? -1 : chain_reader(c->erf, "Add");
  if (c->plus < 0 || node(c->plus).input_size() != 2) return false;
  const int a = find_value(other(c->plus, c->erf));
  if (a < 0 || !scalar_const(a, &c->add)) return false;
  c->times_x = chain_reader(c->plus, "Mul");
  // The factor must be the very value that the Div divides; a product with anything else is not
  // this GELU.
  if (c->times_x < 0 || node(c->times_x).input_size() != 2 || other(c->times_x, c->plus) != n.input(0)) return false;
  c->half = chain_reader(c->times_x, "Mul");
  if (c->half < 0 || node(c->half).input_size() != 2) return false;
  const int m = find_value(other(c->half, c->times_x));
  return m >= 0 && scalar_const(m, &c->mul);
}

// Returns true with `*matched` false when the pattern is absent, which is not an error: the caller
// can still lower the Div by itself.
bool Lowering::f32_gelu_chain(const ir::Node& n, bool* matched) {
  *matched = false;
  GeluChain g;
  const int x = n.input_size() == 2 ? find_value(n.input(0)) : -1;
  if (x < 0 || T(x).is_const || !match_gelu(node_index(n), &g)) return true;
  const float div = g.div, add = g.add, mul = g.mul;
  const int erf = g.erf, plus = g.plus, times_x = g.times_x, half = g.half;
  *matched = true;
  const int xf = as_float(x);
  Value out = shaped_like(T(xf));
  const int is = T(xf).storage, os = alloc(&out);
  const size_t count = numel(out.shape);
  add_host("host_gelu",
           [net = net_.get(), is, os, count, div, add, mul] {
             const float* in = net->F(is);
             float* o = net->F(os);
             net->parallel((count + kBlock - 1) / kBlock, [&](size_t b) {
               const size_t i = b * kBlock;
               rows::gelu(in + i, o + i, std::min(count, i + kBlock) - i, div, add, mul);
             });
           },
           {node(erf).label(), node(plus).label(), node(times_x).label(), node(half).label()});
  // The inner nodes are absorbed because the fused kernel replaces them. The last Mul is handled
  // apart, as its output is the one the kernel's result stands for.
  absorb(erf);
  absorb(plus);
  absorb(times_x);
  return define_absorbed(half, std::move(out));
}

// LayerNormalization over the axes from `axis` on: each row of those elements less its mean,
// over the square root of its variance plus epsilon, times Scale plus B (both broadcast to the
// row). The mean and inverse deviation outputs are not offered.
bool Lowering::f32_layer_norm(const ir::Node& n) {
  int x, scale, bias = -1;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &scale)) return false;
  if (has_input(n, 2) && !lookup(n, 2, &bias)) return false;
  const std::vector<int64_t> xs = T(x).shape;
  const int64_t rank = static_cast<int64_t>(xs.size());
  int64_t axis;
  float eps;
  std::string why;
  if (!layer_norm_params(n, xs, &axis, &eps, &why)) return node_fail(n, why);
  // For shape [2, 3, 4] and axis 1, a row is 12 elements and row_shape is [3, 4].
  size_t row = 1;
  for (int64_t d = axis; d < rank; ++d) row *= static_cast<size_t>(xs[d]);
  const std::vector<int64_t> row_shape(xs.begin() + axis, xs.end());
  // Scale and B as one value per element of the row.
  auto per_row = [&](int id, std::vector<float>* v) {
    if (!T(id).is_const) return node_fail(n, "needs a constant scale and bias");
    std::vector<int64_t> b;
    // The broadcast must leave the row shape unchanged: against [3, 4], a scale of [4] passes,
    // while [2, 3, 4] is refused because it would differ between rows.
    if (!broadcast_shape(T(id).shape, row_shape, &b) || b != row_shape)
      return node_fail(n, "has a scale or bias " + dims_text(T(id).shape) + " that does not broadcast to its rows");
    v->resize(row);
    // With a scale of [4] and rows of [3, 4], element 6 sits at (1, 2) and takes scale value 2.
    for (size_t i = 0; i < row; ++i) (*v)[i] = T(id).data[ir::broadcast_offset(i, T(id).shape, row_shape)];
    return true;
  };
  // Without a B input, beta stays all zeros and adds nothing.
  std::vector<float> gamma, beta(row, 0.0f);
  if (!per_row(scale, &gamma) || (bias >= 0 && !per_row(bias, &beta))) return false;
  Value out;
  out.shape = xs;
  if (!emit_layer_norm(x, row, eps, gamma, beta, &out, {})) return false;
  return finish_activation(n, std::move(out));
}

// The caller sets `out->shape` beforehand, as the element count comes from it, and defines the
// output afterwards. `row` must be nonzero and divide that count. An empty `gamma` or `beta`
// reaches the row kernel as null.
bool Lowering::emit_layer_norm(int x, size_t row, float eps, const std::vector<float>& gamma,
                               const std::vector<float>& beta, Value* out, const std::vector<std::string>& absorbed) {
  // Rows are addressed as `row` consecutive floats, so the elements must lie in the order of the
  // shape.
  x = as_plain(x);
  const int is = T(x).storage, os = alloc(out);
  const size_t count = numel(out->shape), rows = count / row;
  // Tasks of whole rows, about kBlock elements each.
  const size_t per_task = std::max<size_t>(1, kBlock / row), tasks = (rows + per_task - 1) / per_task;
  add_host(
      "host_layer_norm",
      [net = net_.get(), is, os, rows, row, eps, gamma, beta, per_task, tasks] {
        const float* in = net->F(is);
        float* o = net->F(os);
        // These point into the closure's own copies of the vectors, so they do not depend on the
        // caller's arguments still existing.
        const float* g = gamma.empty() ? nullptr : gamma.data();
        const float* b = beta.empty() ? nullptr : beta.data();
        net->parallel(tasks, [&](size_t t) {
          for (size_t r = t * per_task, end = std::min(rows, r + per_task); r < end; ++r)
            rows::layer_norm(in + r * row, o + r * row, row, eps, g, b);
        });
      },
      absorbed);
  return true;
}

}  // namespace internal
}  // namespace zdl
