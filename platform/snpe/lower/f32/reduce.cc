// ReduceMean on the float engine: over height and width of a 4D value as a global average
// pooling, over the trailing axes one vectorised pass per row, over any other axes as a host
// reduction. A layer normalisation written out from ReduceMean on runs as one pass per row.

#include <algorithm>

#include "lower/f32/row_kernels.h"
#include "lower/lowering.h"

namespace zdl {
namespace internal {

// Lowers a mean over chosen axes, picking the cheapest form that fits. The node is first tried as
// the head of a written-out layer normalisation; if the whole chain matches, one fused pass
// replaces it and the result is defined at the chain's last node. Otherwise the axes decide
// between global pooling, a mean per contiguous row, and a general sum through an index table. The
// axis flags from reduce_axes drive all these choices, and trailing_row turns them into a row
// length.
bool Lowering::reduce_axes(const ir::Node& n, const Value& x, std::vector<bool>* reduced, bool* keep) {
  int a = -1;
  if (opset() >= 18 && has_input(n, 1)) {
    if (!lookup(n, 1, &a)) return false;
    if (!T(a).is_const) return node_fail(n, "needs constant axes");
  }
  std::string why;
  // The qualifier is needed: inside this member the bare name would find the member itself, not
  // the free function. A null axes pointer means the node has no axes input that counts for this
  // opset.
  if (!internal::reduce_axes(n, opset(), x.shape.size(), a >= 0 ? &T(a).data : nullptr, reduced, keep, &why))
    return node_fail(n, why);
  return true;
}

namespace {

// The length of the rows a reduction over `reduced` works on when it reduces exactly the
// trailing axes (0 otherwise).
size_t trailing_row(const std::vector<int64_t>& shape, const std::vector<bool>& reduced) {
  // For shape {2, 3, 4}, reducing the last two axes stops at d = 1 with a row of 12. Reducing the
  // middle axis alone leaves d at 3, and the loop below finds it and returns 0, as does reducing
  // nothing.
  size_t d = shape.size();
  size_t row = 1;
  while (d > 0 && reduced[d - 1]) row *= static_cast<size_t>(shape[--d]);
  for (size_t k = 0; k < d; ++k)
    if (reduced[k]) return 0;
  return d == shape.size() ? 0 : row;
}

}  // namespace

// Returning true with matched still false means the pattern is not there and nothing has been
// emitted, so the caller goes on with a plain mean. False is kept for real failures. All checks
// therefore come before the first emit.
bool Lowering::f32_layer_norm_chain(const ir::Node& n, bool* matched) {
  *matched = false;
  const int x = find_value(n.input(0));
  if (x < 0 || T(x).is_const || n.has_activation()) return true;
  std::vector<bool> reduced;
  bool keep;
  if (!reduce_axes(n, T(x), &reduced, &keep)) return false;
  const std::vector<int64_t> xs = T(x).shape;
  const size_t row = trailing_row(xs, reduced);
  // Without kept dimensions the mean would not line up with x in the subtraction, and a row of 0
  // means the reduced axes are not exactly the trailing ones.
  if (!keep || row == 0) return true;
  const int self = node_index(n);
  const int sub = chain_reader(self, "Sub");
  if (sub < 0 || node(sub).input(0) != n.input(0) || node(sub).input(1) != n.output(0)) return true;
  // The centred values go to the square and to the division, nowhere else.
  const auto it = consumers_.find(node(sub).output(0));
  // The fused pass never stores the centred values, so a third reader or a graph output would be
  // left without its data.
  if (it == consumers_.end() || it->second.size() != 2 || ir::is_graph_output(graph_, node(sub).output(0))) return true;
  // The two readers may come in either order. If neither is a Pow, the test after the swap rejects
  // the chain; that the other one is the right Div is checked at the end, from the Sqrt.
  int pow = it->second[0], div = it->second[1];
  if (node(pow).op_type() != "Pow") std::swap(pow, div);
  float v;
  if (node(pow).op_type() != "Pow" || node(pow).has_activation() || node(pow).input(0) != node(sub).output(0))
    return true;
  const int two = find_value(node(pow).input(1));
  if (two < 0 || !scalar_const(two, &v) || v != 2.0f) return true;
  const int var = chain_reader(pow, "ReduceMean");
  if (var < 0) return true;
  std::vector<bool> var_reduced;
  bool var_keep;
  if (!reduce_axes(node(var), T(x), &var_reduced, &var_keep)) return false;
  // The variance has to be taken over the same rows as the mean, since the kernel uses one row
  // length for both.
  if (var_reduced != reduced || !var_keep) return true;
  const int plus = chain_reader(var, "Add");
  if (plus < 0 || node(plus).input_size() != 2) return true;
  const ir::Node& pn = node(plus);
  // Addition commutes, so epsilon may be either input: it is the one that is not the variance.
  const int e = find_value(pn.input(pn.input(0) == node(var).output(0) ? 1 : 0));
  float eps;
  if (e < 0 || !scalar_const(e, &eps)) return true;
  const int sqrt = chain_reader(plus, "Sqrt");
  if (sqrt < 0 || chain_reader(sqrt, "Div") != div || node(div).input(0) != node(sub).output(0) ||
      node(div).has_activation()) {
    return true;
  }
  // Optionally a scale and a bias, constants that broadcast to the rows.
  const std::vector<int64_t> row_shape(
      xs.end() - static_cast<std::ptrdiff_t>(std::count(reduced.begin(), reduced.end(), true)), xs.end());
  // Expands the constant operand of node i to one value per row element, and leaves out untouched
  // when it refuses. The constant must broadcast to the row shape without enlarging it: for rows
  // of shape {4}, a scalar or {4} passes, while {3, 1} would give {3, 4}, a factor that differs
  // between rows.
  const auto per_row = [&](int i, int from, std::vector<float>* out) {
    if (i < 0 || node(i).input_size() != 2) return false;
    const ir::Node& m = node(i);
    const int c = find_value(m.input(m.input(0) == node(from).output(0) ? 1 : 0));
    std::vector<int64_t> b;
    if (c < 0 || !T(c).is_const || !broadcast_shape(T(c).shape, row_shape, &b) || b != row_shape) return false;
    out->resize(row);
    for (size_t k = 0; k < row; ++k) (*out)[k] = T(c).data[ir::broadcast_offset(k, T(c).shape, row_shape)];
    return true;
  };
  std::vector<float> gamma, beta;
  int last = div;
  std::vector<std::string> absorbed = {node(sub).label(),  node(pow).label(),  node(var).label(),
                                       node(plus).label(), node(sqrt).label(), node(div).label()};
  const int scale = chain_reader(div, "Mul");
  if (per_row(scale, div, &gamma)) {
    last = scale;
    absorbed.push_back(node(scale).label());
    const int bias = chain_reader(scale, "Add");
    if (per_row(bias, scale, &beta)) {
      last = bias;
      absorbed.push_back(node(bias).label());
    }
  }
  if (!gamma.empty() && beta.empty()) beta.assign(row, 0.0f);
  // The row kernel applies gamma and beta together or not at all, so the missing ones are filled
  // with the neutral 1 and 0.
  if (gamma.empty()) gamma.assign(row, 1.0f), beta.assign(row, 0.0f);
  *matched = true;
  Value out;
  out.shape = xs;
  if (!emit_layer_norm(x, row, eps, gamma, beta, &out, absorbed)) return false;
  for (int i : {sub, pow, var, plus, sqrt, div, scale})
    if (i >= 0 && i != last) absorb(i);
  return define_absorbed(last, std::move(out));
}

bool Lowering::f32_reduce_mean(const ir::Node& n) {
  bool matched;
  // This comes first because, after a match, the result belongs to a later node and this node
  // needs no output of its own.
  if (!f32_layer_norm_chain(n, &matched)) return false;
  if (matched) return true;
  int x;
  if (!lookup(n, 0, &x)) return false;
  std::vector<bool> reduced;
  bool keep;
  if (!reduce_axes(n, T(x), &reduced, &keep)) return false;
  const auto xs = T(x).shape;
  std::vector<int64_t> kept_shape, out_shape;
  for (size_t d = 0; d < xs.size(); ++d) {
    kept_shape.push_back(reduced[d] ? 1 : xs[d]);
    if (!reduced[d]) out_shape.push_back(xs[d]);
  }
  if (xs.size() == 4 && !reduced[0] && !reduced[1] && reduced[2] && reduced[3]) {
    // A global average pooling; its channel-last [N, C, 1, 1] has the ONNX order.
    if (!f32_global_pool(n)) return false;
    if (keep) return true;
    // The pooling has already defined the output as [N, C, 1, 1]. Dropping the two unit axes moves
    // no data, so relabelling the value in place is enough.
    Value& v = T(index_[n.output(0)]);
    v.shape = out_shape;
    v.layout = Layout::PLAIN;
    return true;
  }
  x = as_plain(x);
  Value out;
  out.shape = keep ? kept_shape : out_shape;
  if (const size_t row = trailing_row(xs, reduced)) {
    const int is = T(x).storage, os = alloc(&out);
    // Short rows are grouped so that a task covers up to about 4096 elements, and longer rows go
    // one to a task. With rows of 100 elements a task takes 40, so 90 rows make three tasks of 40,
    // 40 and 10.
    const size_t rows = numel(xs) / row, per_task = std::max<size_t>(1, 4096 / row);
    add_host("host_reduce_mean_rows", [net = net_.get(), is, os, rows, row, per_task] {
      const float* in = net->F(is);
      float* o = net->F(os);
      net->parallel((rows + per_task - 1) / per_task, [&](size_t t) {
        for (size_t r = t * per_task, end = std::min(rows, r + per_task); r < end; ++r)
          o[r] = rows::mean(in + r * row, row);
      });
    });
    return define_out(n, std::move(out));
  }
  // Index of every input element's output element, computed at build.
  const size_t count = numel(xs), outs = numel(kept_shape);
  std::vector<uint32_t> target(count);
  // Reads the kept shape as if it were broadcast to the input. For {2, 3} reduced over axis 0 the
  // kept shape is {1, 3}, and input element 4, at (1, 1), goes to output 1.
  for (size_t i = 0; i < count; ++i) target[i] = static_cast<uint32_t>(ir::broadcast_offset(i, kept_shape, xs));
  // One over the number of elements averaged into each output: 3 / 6 = 0.5 in that example.
  const float inv = static_cast<float>(static_cast<double>(outs) / count);
  const int is = T(x).storage, os = alloc(&out);
  add_host("host_reduce_mean", [net = net_.get(), is, os, count, outs, inv, target] {
    const float* in = net->F(is);
    // Summing in double keeps rounding error small over long reductions. The sums are local to the
    // run, so nothing carries over to the next one.
    std::vector<double> acc(outs, 0.0);
    for (size_t i = 0; i < count; ++i) acc[target[i]] += in[i];
    float* o = net->F(os);
    for (size_t j = 0; j < outs; ++j) o[j] = static_cast<float>(acc[j] * inv);
  });
  return define_out(n, std::move(out));
}

}  // namespace internal
}  // namespace zdl
