// Activations on the 8-bit engine. An element-wise function of one int8 value into another takes
// at most 256 distinct inputs: it runs as a table computed at build from the operator's float
// definition and the two quantisations (exact, whatever the function).

#include <cmath>

#include "lower/lowering.h"

namespace zdl {
namespace internal {
namespace {

// The float function of node `n`, or null when it has no fixed one.
std::function<double(double)> unary_function(const ir::Node& n, const Value* slope) {
  const std::string& t = n.op_type();
  if (t == "HardSigmoid") {
    const double a = attr_float(n, "alpha", 0.2f), b = attr_float(n, "beta", 0.5f);
    return [a, b](double x) { return std::max(0.0, std::min(1.0, a * x + b)); };
  }
  if (t == "HardSwish") return [](double x) { return x * std::max(0.0, std::min(1.0, x / 6.0 + 0.5)); };
  if (t == "Tanh") return [](double x) { return std::tanh(x); };
  if (t == "Sigmoid") return [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
  if (t == "LeakyRelu") {
    const double a = attr_float(n, "alpha", 0.01f);
    return [a](double x) { return x < 0 ? a * x : x; };
  }
  if (t == "PRelu" && slope && slope->is_const && slope->data.size() == 1) {
    const double a = slope->data[0];
    return [a](double x) { return x < 0 ? a * x : x; };
  }
  return nullptr;
}

}  // namespace

bool Lowering::s8_table(const ir::Node& n) {
  int x, s = -1;
  if (!lookup(n, 0, &x)) return false;
  if (n.op_type() == "PRelu" && !lookup(n, 1, &s)) return false;
  const auto fn = unary_function(n, s >= 0 ? &T(s) : nullptr);
  const Rule fallback = f32_rules().at(n.op_type());
  QuantTarget qt;
  if (!fn || T(x).deq_of < 0 || !quantize_target(n, &qt)) return (this->*fallback)(n);
  const Value& qin = T(T(x).deq_of);
  std::vector<int8_t> table(256);
  for (int q = -128; q < 128; ++q) {
    const double y = fn((q - qin.zero_point) * static_cast<double>(qin.scale));
    const double r = std::nearbyint(y / qt.scale) + qt.zero_point;
    if (!std::isfinite(r)) return (this->*fallback)(n);
    table[q + 128] = static_cast<int8_t>(std::max(-128.0, std::min(127.0, r)));
  }
  Value qo = as_s8(shaped_like(qin), qt.scale, qt.zero_point, qt.u8);
  const int is = qin.storage, os = alloc(&qo);
  const size_t count = numel(qo.shape);
  add_s8_host("host_table_s8", [net = net_.get(), is, os, count, table] {
    const int8_t* in = net->Q(is);
    int8_t* out = net->Q(os);
    const size_t block = 16384, blocks = (count + block - 1) / block;
    net->parallel(blocks, [&](size_t b) {
      for (size_t i = b * block, end = std::min(count, i + block); i < end; ++i) out[i] = table[in[i] + 128];
    });
  });
  return define_quantized(qt, std::move(qo));
}

}  // namespace internal
}  // namespace zdl
