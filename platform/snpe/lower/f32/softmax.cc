// Softmax on the float engine (a host kernel in double precision).

#include <algorithm>

#include "lower/lowering.h"

namespace zdl {
namespace internal {

bool Lowering::f32_softmax(const ir::Node& n) {
  int x;
  if (!lookup(n, 0, &x)) return false;
  x = as_plain(x);
  const auto xs = T(x).shape;
  const int64_t rank = xs.size();
  // The default axis changed with opset 13, from 1 to the last dimension.
  int64_t axis = attr_int(n, "axis", opset() >= 13 ? -1 : 1);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) return node_fail(n, "has an axis outside the tensor");
  // Element i of a slice lies at a * len * inner + c + i * inner. For [2, 3, 4] and axis 1, opset
  // 13 gives outer 2, len 3, inner 4; opset 11 gives outer 2, len 12, inner 1.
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
  add_host("host_softmax", [net = net_.get(), is, os, outer, len, inner] {
    const float* in = net->F(is);
    float* o = net->F(os);
    for (size_t a = 0; a < outer; ++a)
      for (size_t c = 0; c < inner; ++c) {
        const size_t base = a * len * inner + c;
        // Subtracting the maximum keeps the largest exponent at 0 and leaves the quotients
        // unchanged. Inputs 1000 and 1001 give exp(-1) and 1, hence about 0.27 and 0.73, where
        // exp(1000) would overflow even a double.
        float mx = -INFINITY;
        for (size_t i = 0; i < len; ++i) mx = std::max(mx, in[base + i * inner]);
        double sum = 0;
        for (size_t i = 0; i < len; ++i) sum += std::exp(static_cast<double>(in[base + i * inner]) - mx);
        for (size_t i = 0; i < len; ++i)
          o[base + i * inner] = static_cast<float>(std::exp(static_cast<double>(in[base + i * inner]) - mx) / sum);
      }
  });
  return define_out(n, std::move(out));
}

}  // namespace internal
}  // namespace zdl
