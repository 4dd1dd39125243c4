// Softmax on the float engine: along the last axis one vectorised pass per row, spread over the
// threads; along another axis a host kernel in double precision.

#include <algorithm>

#include "lower/f32/row_kernels.h"
#include "lower/lowering.h"

namespace zdl {
namespace internal {

bool Lowering::f32_softmax(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  x = as_plain(x);
  const auto xs = T(x).shape;
  const int64_t rank = xs.size();
  int64_t axis = attr_int(n, "axis", opset() >= 13 ? -1 : 1);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return node_fail(n, "has an axis outside the tensor");
  size_t outer = 1, len = 1, inner = 1;
  for (int64_t d = 0; d < rank; ++d) {
    if (d < axis) {
      outer *= xs[d];
    } else if (d == axis || opset() < 13) {
      len *= xs[d];  // before opset 13 the softmax runs over every dimension from `axis` on
    } else {
      inner *= xs[d];
    }
  }
  Value out;
  out.shape = xs;
  out.layout = T(x).layout;
  const int is = T(x).storage, os = alloc(&out);
  if (inner == 1) {
    // Rows along the last axis, whole rows per task (about 4096 elements each).
    const size_t per_task = std::max<size_t>(1, 4096 / len), tasks = (outer + per_task - 1) / per_task;
    add_host("host_softmax_rows", [net = net_.get(), is, os, outer, len, per_task, tasks] {
      const float* in = net->F(is);
      float* o = net->F(os);
      net->parallel(tasks, [&](size_t t) {
        for (size_t r = t * per_task, end = std::min(outer, r + per_task); r < end; ++r)
          rows::softmax(in + r * len, o + r * len, len);
      });
    });
    return define_out(n, std::move(out));
  }
  add_host("host_softmax", [net = net_.get(), is, os, outer, len, inner] {
    const float* in = net->F(is);
    float* o = net->F(os);
    net->parallel(outer, [&](size_t a) {
      for (size_t c = 0; c < inner; ++c) {
        const size_t base = a * len * inner + c;
        float mx = -INFINITY;
        for (size_t i = 0; i < len; ++i) mx = std::max(mx, in[base + i * inner]);
        double sum = 0;
        for (size_t i = 0; i < len; ++i) sum += std::exp(static_cast<double>(in[base + i * inner]) - mx);
        for (size_t i = 0; i < len; ++i)
          o[base + i * inner] = static_cast<float>(std::exp(static_cast<double>(in[base + i * inner]) - mx) / sum);
      }
    });
  });
  return define_out(n, std::move(out));
}

}  // namespace internal
}  // namespace zdl
