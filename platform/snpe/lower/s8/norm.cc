// LayerNormalization on the 8-bit engine: an int8 value in, an int8 value out. Each row's mean
// and deviation come from the integers' exact sums (the input's scale and zero point cancel out
// of the normalised value but for the epsilon); the row is then normalised, scaled and shifted
// in float and rounded once into the output's quantisation.

#include <cmath>

#include "lower/lowering.h"
#include "lower/s8/kernels.h"

namespace zdl {
namespace internal {

bool Lowering::s8_layer_norm(const ir::Node& n) {
  int x, scale, bias = -1;
  if (!lookup(n, 0, &x) || !lookup(n, 1, &scale)) return false;
  if (has_input(n, 2) && !lookup(n, 2, &bias)) return false;
  QuantTarget qt;
  if (T(x).deq_of < 0 || !quantize_target(n, &qt)) return s8_refused(n);
  const std::vector<int64_t> xs = T(x).shape;
  int64_t axis;
  float eps;
  std::string why;
  if (!layer_norm_params(n, xs, &axis, &eps, &why)) return node_fail(n, why);
  size_t row = 1;
  for (size_t d = static_cast<size_t>(axis); d < xs.size(); ++d) row *= static_cast<size_t>(xs[d]);
  const std::vector<int64_t> row_shape(xs.begin() + axis, xs.end());
  // Scale and B, one value per element of the row, folded with the output's quantisation:
  // y / s_out + zp_out = normalised * (scale / s_out) + (B / s_out + zp_out).
  std::vector<float> g(row), b(row, static_cast<float>(qt.zero_point));
  for (int k = 0; k < 2; ++k) {
    const int id = k == 0 ? scale : bias;
    if (id < 0) continue;
    const Value& c = T(id);
    std::vector<int64_t> shape;
    if (!c.is_const) return node_fail(n, "needs a constant scale and bias");
    if (!broadcast_shape(c.shape, row_shape, &shape) || shape != row_shape)
      return node_fail(n, "has a scale or bias " + dims_text(c.shape) + " that does not broadcast to its rows");
    for (size_t i = 0; i < row; ++i) {
      const double v = c.data[ir::broadcast_offset(i, c.shape, row_shape)] / static_cast<double>(qt.scale);
      (k == 0 ? g[i] : b[i]) = static_cast<float>(k == 0 ? v : v + qt.zero_point);
    }
  }
  const int q = relaid_s8(T(x).deq_of, Layout::PLAIN);
  const double in_scale = T(q).scale;
  Value qo = as_s8(shaped_like(T(q)), qt.scale, qt.zero_point, qt.u8);
  const int is = T(q).storage, os = alloc(&qo);
  const size_t rows = static_cast<size_t>(numel(xs)) / row;
  // Rows in pieces of about 16K values: a piece is the same rows on any number of threads.
  const size_t per_piece = std::max<size_t>(1, (16 << 10) / row), pieces = (rows + per_piece - 1) / per_piece;
  add_s8_host("host_layer_norm_s8", [net = net_.get(), is, os, rows, row, per_piece, pieces, eps, in_scale,
                                     g = std::move(g), b = std::move(b)] {
    const int8_t* in = net->Q(is);
    int8_t* out = net->Q(os);
    net->parallel(pieces, [&](size_t p) {
      for (size_t r = p * per_piece, end = std::min(rows, r + per_piece); r < end; ++r) {
        int64_t sum, squares;
        s8k::row_sums(in + r * row, row, &sum, &squares);
        const double mean = static_cast<double>(sum) / row;
        const double var = std::max(0.0, static_cast<double>(squares) / row - mean * mean) * in_scale * in_scale;
        const float a = static_cast<float>(in_scale / std::sqrt(var + eps));
        s8k::affine(in + r * row, out + r * row, row, static_cast<float>(mean), a, g.data(), b.data(), -128.0f, 127.0f);
      }
    });
  });
  return define_quantized(qt, std::move(qo));
}

}  // namespace internal
}  // namespace zdl
