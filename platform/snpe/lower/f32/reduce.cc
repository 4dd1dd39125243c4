// ReduceMean on the float engine: over height and width of a 4D value as a global average
// pooling, over any other axes as a host reduction.

#include <algorithm>

#include "lower/lowering.h"

namespace zdl {
namespace internal {

bool Lowering::reduce_axes(const ir::Node& n, const Value& x, std::vector<bool>* reduced, bool* keep) {
  int a = -1;
  if (opset() >= 18 && has_input(n, 1)) {
    if (!lookup(n, 1, &a)) return false;
    if (!T(a).is_const) return node_fail(n, "needs constant axes");
  }
  std::string why;
  if (!internal::reduce_axes(n, opset(), x.shape.size(), a >= 0 ? &T(a).data : nullptr, reduced, keep, &why))
    return node_fail(n, why);
  return true;
}

bool Lowering::f32_reduce_mean(const ir::Node& n) {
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
    Value& v = T(index_[n.output(0)]);
    v.shape = out_shape;
    v.layout = Layout::PLAIN;
    return true;
  }
  x = as_plain(x);
  Value out;
  out.shape = keep ? kept_shape : out_shape;
  // Index of every input element's output element, computed at build.
  const size_t count = numel(xs), outs = numel(kept_shape);
  std::vector<uint32_t> target(count);
  for (size_t i = 0; i < count; ++i) target[i] = static_cast<uint32_t>(ir::broadcast_offset(i, kept_shape, xs));
  const float inv = static_cast<float>(static_cast<double>(outs) / count);
  const int is = T(x).storage, os = alloc(&out);
  add_host("host_reduce_mean", [net = net_.get(), is, os, count, outs, inv, target] {
    const float* in = net->F(is);
    std::vector<double> acc(outs, 0.0);
    for (size_t i = 0; i < count; ++i) acc[target[i]] += in[i];
    float* o = net->F(os);
    for (size_t j = 0; j < outs; ++j) o[j] = static_cast<float>(acc[j] * inv);
  });
  return define_out(n, std::move(out));
}

}  // namespace internal
}  // namespace zdl
