// Normalisation on the 8-bit engine. LayerNormalization: an int8 value in, an int8 value out.
// Each row's mean and deviation come from the integers' exact sums (the input's scale and zero
// point cancel out of the normalised value but for the epsilon); the row is then normalised,
// scaled and shifted in float and rounded once into the output's quantisation. The same
// normalisation written out (opset 13 exports) reduces rows of 8-bit values the same way: a
// ReduceMean over the last axes, and one of the squares (Pow by 2) of an 8-bit value.

#include <algorithm>
#include <cmath>

#include "lower/lowering.h"
#include "lower/s8/kernels.h"
#include "lower/s8/pieces.h"

namespace zdl {
namespace internal {
bool trailing_reduction(const std::vector<bool>& reduced) {
  bool seen = false;
  for (bool r : reduced) {
    if (seen && !r) return false;
    seen = seen || r;
  }
  return seen;
}

bool Lowering::s8_row_mean(const ir::Node& reduce, int q, bool squares, const std::vector<bool>& reduced, bool keep,
                           int absorbed) {
  q = relaid_s8(q, Layout::PLAIN);
  const std::vector<int64_t>& xs = T(q).shape;
  Value o;
  size_t row = 1;
  for (size_t d = 0; d < xs.size(); ++d) {
    if (reduced[d]) row *= static_cast<size_t>(xs[d]);
    if (!reduced[d] || keep) o.shape.push_back(reduced[d] ? 1 : xs[d]);
  }
  QuantTarget qt;
  const bool quantised = quantize_target(reduce, &qt);
  if (quantised) o = as_s8(std::move(o), qt.scale, qt.zero_point, qt.u8);
  const double s = T(q).scale, z = T(q).zero_point, so = qt.scale, zo = qt.zero_point;
  const int is = T(q).storage, os = alloc(&o);
  const size_t rows = static_cast<size_t>(numel(xs)) / row;
  auto kernel = [net = net_.get(), is, os, rows, row, s, z, so, zo, squares, quantised] {
    const int8_t* in = net->Q(is);
    for_pieces(net, rows, row, [&](size_t first, size_t end) {
      for (size_t r = first; r < end; ++r) {
        int64_t sum, sq;
        s8k::row_sums(in + r * row, row, &sum, &sq);
        // The mean of (q - z) * s, or of its square: sum (q^2 - 2 z q + z^2) s^2.
        const double mean = squares ? s * s * (static_cast<double>(sq) - 2.0 * z * sum + z * z * row) / row
                                    : s * (static_cast<double>(sum) / row - z);
        if (quantised) {
          net->Q(os)[r] = static_cast<int8_t>(std::max(-128.0, std::min(127.0, std::nearbyint(mean / so) + zo)));
        } else {
          net->F(os)[r] = static_cast<float>(mean);
        }
      }
    });
  };
  const char* name = squares ? "host_mean_of_squares_s8" : "host_row_mean_s8";
  if (absorbed >= 0) {
    add_host(name, kernel, {node(absorbed).label()});
    net_->mark_last_int8();
  } else {
    add_s8_host(name, kernel);
  }
  const int oid = add_value(std::move(o));
  if (quantised && !define_quantized(qt, T(oid))) return false;
  if (absorbed >= 0) return define_absorbed(absorbed, quantised ? dequantised(oid) : T(oid));
  return quantised || define_out(reduce, T(oid));
}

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
  add_s8_host(
      "host_layer_norm_s8", [net = net_.get(), is, os, rows, row, eps, in_scale, g = std::move(g), b = std::move(b)] {
        for_units_s8(net, is, os, rows, row, [&](const int8_t* in, int8_t* out, size_t) {
          int64_t sum, squares;
          s8k::row_sums(in, row, &sum, &squares);
          const double mean = static_cast<double>(sum) / row;
          const double var = std::max(0.0, static_cast<double>(squares) / row - mean * mean) * in_scale * in_scale;
          const float a = static_cast<float>(in_scale / std::sqrt(var + eps));
          s8k::affine(in, out, row, static_cast<float>(mean), a, g.data(), b.data(), -128.0f, 127.0f);
        });
      });
  return define_quantized(qt, std::move(qo));
}

}  // namespace internal
}  // namespace zdl
