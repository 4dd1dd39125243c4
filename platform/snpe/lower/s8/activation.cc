// Activations on the 8-bit engine. An element-wise function of one int8 value into another takes
// at most 256 distinct inputs: it runs as a table computed at build from the operator's float
// definition and the two quantisations (exact, whatever the function).

#include <algorithm>
#include <cmath>
#include <map>

#include "lower/lowering.h"
#include "lower/s8/kernels.h"
#include "lower/s8/pieces.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace {

// The float function of node `n` (`slope`: its second input, a PRelu's slope or a Pow's
// exponent), or null when it has no fixed one.
std::function<double(double)> unary_function(const ir::Node& n, const Value* slope) {
  const std::string& t = n.op_type();
  if (t == "Sqrt") return [](double x) { return std::sqrt(x); };
  if (t == "Reciprocal") return [](double x) { return 1.0 / x; };
  if (t == "Erf") return [](double x) { return std::erf(x); };
  if (t == "Exp") return [](double x) { return std::exp(x); };
  if (t == "Neg") return [](double x) { return -x; };
  if (t == "Abs") return [](double x) { return std::fabs(x); };
  if (t == "Pow" && slope && slope->is_const && slope->data.size() == 1) {
    const double e = slope->data[0];
    return [e](double x) { return std::pow(x, e); };
  }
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

void Lowering::emit_lookup(int in, int out, size_t count, std::vector<int8_t> table,
                           const std::vector<std::string>& absorbed) {
  add_host(
      "host_table_s8",
      [net = net_.get(), in, out, count, table = std::move(table)] {
        const int8_t* src = net->Q(in);
        int8_t* dst = net->Q(out);
        for_pieces(net, count, 1,
                   [&](size_t first, size_t end) { s8k::lookup(src + first, dst + first, end - first, table.data()); });
      },
      absorbed);
  net_->mark_last_int8();
}

// An operator that runs only between 8-bit values (its input dequantised, its output quantised)
// is refused at build, by node, where it stands between float values.
bool Lowering::s8_refused(const ir::Node& n) {
  return node_fail(n,
                   "has no 8-bit form on runtime DSP_FIXED8_TF between float values (tools/quantise quantises its "
                   "input and output; or run the network on CPU_FLOAT32 or GPU_FLOAT32_16_HYBRID)");
}

// A chain of element-wise steps that are all functions of one 8-bit value q (GELU as the
// framework writes it: x / c, Erf, + 1, x * that, * 0.5, each into a QuantizeLinear) is one
// table from q: each step's table evaluated at the integers the step before gives for every q,
// the same integers the steps give one after another (a product of two such values in double,
// which the kernels' own requantisation may round the other way at a tie).
bool Lowering::s8_chain(const ir::Node& head, bool* lowered) {
  *lowered = false;
  if (!dsp_ || head.has_activation() || head.output_size() != 1) return true;
  // A function of q: the integers of a value for each q (index q + 128) and their quantisation.
  struct Fn {
    std::vector<int8_t> t;
    double scale = 1;
    int zp = 0;
  };
  std::map<std::string, Fn> known;
  int q0 = -1;
  for (int i = 0; i < head.input_size(); ++i) {
    const int id = find_value(head.input(i));
    if (id < 0 || T(id).is_const) continue;
    if (T(id).deq_of < 0 || (q0 >= 0 && T(id).deq_of != q0)) return true;
    q0 = T(id).deq_of;
    Fn f;
    for (int q = -128; q < 128; ++q) f.t.push_back(static_cast<int8_t>(q));
    f.scale = T(q0).scale, f.zp = T(q0).zero_point;
    known[head.input(i)] = std::move(f);
  }
  if (q0 < 0) return true;
  // The float value of node `m` for every q, from its operands (constants of one element or
  // known functions); false when it is no such function.
  auto values = [&](const ir::Node& m, std::vector<double>* y) {
    const std::string& t = m.op_type();
    std::vector<std::function<double(int)>> in;
    for (int i = 0; i < m.input_size(); ++i) {
      if (m.input(i).empty()) return false;
      auto k = known.find(m.input(i));
      float c;
      const int id = find_value(m.input(i));
      if (k != known.end()) {
        const Fn* f = &k->second;
        in.push_back([f](int q) { return (f->t[q + 128] - f->zp) * f->scale; });
      } else if (id >= 0 && scalar_const(id, &c)) {
        in.push_back([c](int) { return static_cast<double>(c); });
      } else {
        return false;
      }
    }
    std::function<double(int)> f;
    if (in.size() == 2 && (t == "Add" || t == "Sub" || t == "Mul" || t == "Div")) {
      const auto a = in[0], b = in[1];
      f = t == "Add"   ? std::function<double(int)>([a, b](int q) { return a(q) + b(q); })
          : t == "Sub" ? std::function<double(int)>([a, b](int q) { return a(q) - b(q); })
          : t == "Mul" ? std::function<double(int)>([a, b](int q) { return a(q) * b(q); })
                       : std::function<double(int)>([a, b](int q) { return a(q) / b(q); });
    } else if (t == "Relu" || t == "Clip") {
      float lo, hi;
      if (!passes::clip_bounds(m, graph_, &lo, &hi)) return false;
      const auto a = in[0];
      const double l = lo, h = hi;
      f = [a, l, h](int q) { return std::max(l, std::min(h, a(q))); };
    } else {
      const int s = m.input_size() > 1 ? find_value(m.input(1)) : -1;
      const auto fn = unary_function(m, s >= 0 ? &T(s) : nullptr);
      if (!fn || known.count(m.input(0)) == 0) return false;
      const auto a = in[0];
      f = [a, fn](int q) { return fn(a(q)); };
    }
    const double lo = m.act_min, hi = m.act_max;
    y->resize(256);
    for (int q = -128; q < 128; ++q) (*y)[q + 128] = std::max(lo, std::min(hi, f(q)));
    return true;
  };
  // Walk while each step's output goes through its QuantizeLinear and DequantizeLinear to the
  // next step alone.
  std::vector<int> absorbed;  // nodes after the head that the table computes
  QuantTarget qt;
  Fn last;
  std::vector<double> y;
  if (!quantize_target(head, &qt) || !values(head, &y)) return true;
  for (int steps = 1;; ++steps) {
    // The integers of this step's QuantizeLinear for every q, as requant_table computes them.
    last.t.assign(256, 0);
    for (int q = 0; q < 256; ++q) {
      double r = std::nearbyint(y[q] / qt.scale) + qt.zero_point;
      if (!std::isfinite(r)) r = y[q] < 0 ? -128 : 127;
      last.t[q] = static_cast<int8_t>(std::max(-128.0, std::min(127.0, r)));
    }
    last.scale = qt.scale, last.zp = qt.zero_point;
    const int dq = sole_reader(node(qt.node).output(0));
    QuantParams qp;
    if (dq < 0 || node(dq).op_type() != "DequantizeLinear" || !quant_params(node(dq), -1, &qp) || qp.scales.size() != 1)
      break;
    const int next = sole_reader(node(dq).output(0));
    QuantTarget nqt;
    if (next < 0 || node(next).output_size() != 1 || !quantize_target(node(next), &nqt)) break;
    Fn through = last;
    through.scale = qp.scales[0], through.zp = qp.zps[0] - (qt.u8 ? 128 : 0);
    known[node(dq).output(0)] = std::move(through);
    std::vector<double> ny;
    if (!values(node(next), &ny)) break;
    absorbed.push_back(qt.node);
    absorbed.push_back(dq);
    absorbed.push_back(next);
    qt = nqt;
    y = std::move(ny);
  }
  if (absorbed.empty()) return true;  // one step: the operator's own rule
  std::vector<std::string> names;
  for (int i : absorbed) {
    done_[i] = true;
    if (node(i).op_type() != "QuantizeLinear" && node(i).op_type() != "DequantizeLinear")
      names.push_back(node(i).label());
  }
  Value qo = as_s8(shaped_like(T(q0)), qt.scale, qt.zero_point, qt.u8);
  const int is = T(q0).storage, os = alloc(&qo);
  emit_lookup(is, os, numel(qo.shape), std::move(last.t), names);
  *lowered = true;
  return define_quantized(qt, std::move(qo));
}

bool Lowering::s8_table(const ir::Node& n) {
  int x, s = -1;
  if (!lookup(n, 0, &x)) return false;
  if ((n.op_type() == "PRelu" || n.op_type() == "Pow") && !lookup(n, 1, &s)) return false;
  bool chained;
  if (!s8_chain(n, &chained)) return false;
  if (chained) return true;
  const auto fn = unary_function(n, s >= 0 ? &T(s) : nullptr);
  const Rule fallback = f32_rules().at(n.op_type());
  QuantTarget qt;
  // The square of an 8-bit value that only a mean over the last axes reads (a normalisation
  // written out): the mean of the squares, from the integers.
  float e;
  const int r = sole_reader(n.output(0));
  if (n.op_type() == "Pow" && T(x).deq_of >= 0 && scalar_const(s, &e) && e == 2.0f && !n.has_activation() &&
      !quantize_target(n, &qt) && r >= 0 && node(r).op_type() == "ReduceMean" && !node(r).has_activation() &&
      (opset() < 18 || !has_input(node(r), 1))) {
    std::vector<bool> reduced;
    bool keep;
    std::string why;
    if (internal::reduce_axes(node(r), opset(), T(x).shape.size(), nullptr, &reduced, &keep, &why) &&
        trailing_reduction(reduced))
      return s8_row_mean(node(r), T(x).deq_of, true, reduced, keep, r);
  }
  if (!fn || T(x).deq_of < 0 || !quantize_target(n, &qt)) return (this->*fallback)(n);
  const Value& qin = T(T(x).deq_of);
  std::vector<int8_t> table = requant_table(qin, qt.scale, qt.zero_point, fn);
  Value qo = as_s8(shaped_like(qin), qt.scale, qt.zero_point, qt.u8);
  const int is = qin.storage, os = alloc(&qo);
  emit_lookup(is, os, numel(qo.shape), std::move(table));
  return define_quantized(qt, std::move(qo));
}

// BatchNormalization (with its merged activation) and PRelu: a function of the value and its
// channel, as one table per channel.
bool Lowering::s8_channel_table(const ir::Node& n) {
  const Rule fallback = f32_rules().at(n.op_type());
  int x;
  if (!lookup(n, 0, &x)) return false;
  QuantTarget qt;
  const Value& xt = T(x);
  if (xt.deq_of < 0 || xt.shape.size() < 2 || !quantize_target(n, &qt)) return (this->*fallback)(n);
  const int64_t C = xt.shape[1];
  std::vector<double> scale(C), shift(C, 0.0);  // BatchNormalization: x * scale + shift
  std::vector<double> slope;                    // PRelu: one per channel
  if (n.op_type() == "BatchNormalization") {
    if (n.output_size() > 1 || n.input_size() != 5) return (this->*fallback)(n);
    std::vector<const Value*> p(4);
    for (int i = 0; i < 4; ++i) {
      int id;
      if (!lookup(n, i + 1, &id)) return false;
      if (!T(id).is_const || static_cast<int64_t>(T(id).data.size()) != C) return (this->*fallback)(n);
      p[i] = &T(id);
    }
    const double eps = attr_float(n, "epsilon", 1e-5f);
    for (int64_t c = 0; c < C; ++c) {
      scale[c] = p[0]->data[c] / std::sqrt(p[3]->data[c] + eps);
      shift[c] = p[1]->data[c] - p[2]->data[c] * scale[c];
    }
  } else {
    int s;
    if (!lookup(n, 1, &s)) return false;
    const Value& st = T(s);
    if (!st.is_const || (st.data.size() != 1 && static_cast<int64_t>(st.data.size()) != C)) return (this->*fallback)(n);
    for (int64_t c = 0; c < C; ++c) slope.push_back(st.data[st.data.size() == 1 ? 0 : c]);
    // The slope must run along the channels.
    if (st.data.size() != 1 && padded_shape(st.shape, xt.shape.size())[1] != C) return (this->*fallback)(n);
  }
  // A flattened channel-last value's channels are not its second axis in storage order.
  const Value& qin = T(xt.layout == Layout::FLAT_HWC ? relaid_s8(xt.deq_of, Layout::PLAIN) : xt.deq_of);
  const double lo = n.act_min, hi = n.act_max;
  std::vector<int8_t> tables(C * 256);
  for (int64_t c = 0; c < C; ++c) {
    std::function<double(double)> fn;
    if (slope.empty()) {
      fn = [&, c](double v) { return std::max(lo, std::min(hi, v * scale[c] + shift[c])); };
    } else {
      fn = [&, c](double v) { return v < 0 ? v * slope[c] : v; };
    }
    const std::vector<int8_t> t = requant_table(qin, qt.scale, qt.zero_point, fn);
    std::copy(t.begin(), t.end(), tables.begin() + c * 256);
  }
  Value qo = as_s8(shaped_like(qin), qt.scale, qt.zero_point, qt.u8);
  const int is = qin.storage, os = alloc(&qo);
  const size_t count = numel(qo.shape);
  // Channel-first: planes of `inner` values, each through its channel's table; channel-last: each
  // pixel's C values through the C tables.
  size_t inner = 1;
  if (qin.layout != Layout::NHWC)
    for (size_t d = 2; d < qin.shape.size(); ++d) inner *= qin.shape[d];
  const size_t channels = C, unit = inner > 1 ? inner : channels, units = count / unit;
  add_s8_host("host_channel_table_s8", [net = net_.get(), is, os, inner, channels, unit, units, tables] {
    for_units_s8(net, is, os, units, unit, [&](const int8_t* in, int8_t* out, size_t u) {
      if (inner > 1) {
        s8k::lookup(in, out, inner, tables.data() + (u % channels) * 256);
      } else {
        for (size_t c = 0; c < channels; ++c) out[c] = tables[c * 256 + in[c] + 128];
      }
    });
  });
  return define_quantized(qt, std::move(qo));
}

}  // namespace internal
}  // namespace zdl
