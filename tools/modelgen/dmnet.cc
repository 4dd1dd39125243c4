/*
 * Builds a residual convolutional network with seeded random weights, evaluates it with plain
 * float loops, derives int8 quantisation from such runs and writes the result as an ONNX model. A
 * net is a list of ops in execution order, which refer to tensors by their index in `shapes`;
 * tensor 0 is the input. `calibrate` runs `forward` on sample inputs and fills `quant` and
 * `weight_scale`, so it must come before `quantise_weights` and before `to_onnx` in quantised
 * form. The float form needs no calibration.
 */
#include "dmnet.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace dmnet {
namespace {

// Normal deviates from the raw 64-bit engine (Box-Muller), the same on every standard library.
class Normal {
 public:
  explicit Normal(uint64_t seed) : engine_(seed) {}
  // The top 53 bits, scaled by 2^-53, give an evenly spaced value in [0, 1) that a double holds
  // exactly.
  double uniform() { return (engine_() >> 11) * (1.0 / 9007199254740992.0); }
  double next() {
    // `1.0 - uniform()` lies in (0, 1], so the logarithm never sees 0. Each deviate uses up two
    // draws, always in this order; changing that changes all weights that follow.
    const double u1 = 1.0 - uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
  }

 private:
  std::mt19937_64 engine_;
};

int add_tensor(Net* net, Shape s) {
  net->shapes.push_back(s);
  return static_cast<int>(net->shapes.size()) - 1;
}

// Output length of a window of `k` moved by `stride` over `size` padded by `pad` on both sides.
int window_out(int size, int k, int stride, int pad) {
  // The division drops a last step that does not fit: size 160, k 3, stride 2, pad 1 gives 159 / 2
  // + 1 = 80.
  return (size + 2 * pad - k) / stride + 1;
}

// Per-tensor symmetric int8 scale of `n` weights.
float symmetric_scale(const float* w, size_t n) {
  // The tiny floor keeps the scale above zero when all weights are 0, because `quantise_weights`
  // divides by it. Otherwise the largest magnitude lands on 127: a maximum of 0.254 gives a scale
  // of 0.002.
  float m = 1e-8f;
  for (size_t j = 0; j < n; ++j) m = std::max(m, std::fabs(w[j]));
  return m / 127.0f;
}

// Appends a convolution with random weights and returns the index of its output tensor. With
// `relu` the activation is part of the op, so that tensor holds the values after it. All ops draw
// from one generator, so adding or moving an op changes the weights of those after it.
int conv(Net* net, Normal* rng, int in, int cout, int k, int stride, bool relu) {
  // A copy, not a reference: `add_tensor` below may reallocate `shapes`.
  const Shape s = net->shapes[in];
  Op op;
  op.kind = Op::CONV;
  op.in0 = in;
  // Padding by k / 2 keeps height and width unchanged for an odd k at stride 1, which `residual`
  // depends on.
  op.cin = s.c, op.cout = cout, op.k = k, op.stride = stride, op.pad = k / 2;
  op.relu = relu;
  // He initialisation: the variance is 2 over the number of inputs per output value, so 3x3 over
  // 32 channels gives sqrt(2 / 288), about 0.083.
  const double std = std::sqrt(2.0 / (s.c * k * k));
  // Laid out as [cout][cin][k][k], the order that `forward` indexes and the ONNX Conv weights use.
  // One output channel is therefore a contiguous run, which the per-channel scales count on.
  op.w.resize(static_cast<size_t>(cout) * s.c * k * k);
  for (float& v : op.w) v = static_cast<float>(rng->next() * std);
  op.b.resize(cout);
  for (float& v : op.b) v = static_cast<float>(rng->next() * 0.05);
  Shape o{cout, window_out(s.h, k, stride, op.pad), window_out(s.w, k, stride, op.pad)};
  op.out = add_tensor(net, o);
  net->ops.push_back(op);
  return op.out;
}

// x -> conv+relu -> conv -> + x -> relu
int residual(Net* net, Normal* rng, int in) {
  const int c = net->shapes[in].c;
  const int a = conv(net, rng, in, c, 3, 1, true);
  // No ReLU here, so the branch can also lower the values of `in`. Both convolutions keep channels
  // and size, which lets the addition go element by element.
  const int b = conv(net, rng, a, c, 3, 1, false);
  Op add;
  add.kind = Op::ADD;
  add.in0 = in, add.in1 = b;
  add.relu = true;
  add.out = add_tensor(net, net->shapes[in]);
  net->ops.push_back(add);
  return add.out;
}

}  // namespace

Net make(uint64_t seed) {
  Net net;
  Normal rng(seed);
  // The input has to be the first tensor added, since `forward`, `calibrate` and the ONNX writer
  // take index 0 for it.
  int t = add_tensor(&net, Shape{kChannels, kHeight, kWidth});
  t = conv(&net, &rng, t, 32, 3, 2, true);  // 160 x 80
  {
    Op pool;
    pool.kind = Op::MAXPOOL;
    pool.in0 = t;
    pool.k = 3, pool.stride = 2, pool.pad = 1;
    const Shape s = net.shapes[t];
    pool.out = add_tensor(&net, Shape{s.c, window_out(s.h, pool.k, pool.stride, pool.pad),
                                      window_out(s.w, pool.k, pool.stride, pool.pad)});  // 80 x 40
    net.ops.push_back(pool);
    t = pool.out;
  }
  t = residual(&net, &rng, t);
  // Each round halves the grid and then refines it: 80 x 40 becomes 40 x 20, 20 x 10 and finally
  // 10 x 5 with 256 channels.
  for (int c : {64, 128, 256}) {
    t = conv(&net, &rng, t, c, 3, 2, true);
    t = residual(&net, &rng, t);
  }
  {
    Op gap;
    gap.kind = Op::GLOBAL_POOL;
    gap.in0 = t;
    gap.out = add_tensor(&net, Shape{net.shapes[t].c, 1, 1});
    net.ops.push_back(gap);
    t = gap.out;
  }
  {
    Op fc;
    fc.kind = Op::FC;
    fc.in0 = t;
    fc.cin = net.shapes[t].c, fc.cout = kOutputs;
    // With the 256 pooled channels as inputs this is 1 / 16 = 0.0625. The convolutions' factor 2
    // makes up for a ReLU, and none follows here.
    const double std = std::sqrt(1.0 / fc.cin);
    fc.w.resize(static_cast<size_t>(fc.cin) * fc.cout);
    for (float& v : fc.w) v = static_cast<float>(rng.next() * std);
    fc.b.resize(fc.cout);
    for (float& v : fc.b) v = static_cast<float>(rng.next() * 0.1);
    fc.out = add_tensor(&net, Shape{kOutputs, 1, 1});
    net.ops.push_back(fc);
    net.output = fc.out;
  }
  return net;
}

// Counts multiplications by weights only; pooling, additions and biases are left out. A 3x3
// convolution from 64 to 64 channels on 40 x 20 costs 64 * 800 * 64 * 9 = 29491200. The cast on
// the first factor makes the whole product 64-bit.
uint64_t macs(const Net& net) {
  uint64_t total = 0;
  for (const Op& op : net.ops) {
    const Shape& o = net.shapes[op.out];
    if (op.kind == Op::CONV) total += static_cast<uint64_t>(o.c) * o.h * o.w * op.cin * op.k * op.k;
    if (op.kind == Op::FC) total += static_cast<uint64_t>(op.cin) * op.cout;
  }
  return total;
}

// Returns the values of every tensor, not just the output, because `calibrate` needs the range of
// each. Values are stored channel by channel, then row by row, and `input` must have the size of
// tensor 0.
std::vector<std::vector<float>> forward(const Net& net, const std::vector<float>& input) {
  // Sized once for all tensors, so the references `x` and `y` taken in the loop stay valid.
  std::vector<std::vector<float>> v(net.shapes.size());
  v[0] = input;
  for (const Op& op : net.ops) {
    const Shape& is = net.shapes[op.in0];
    const Shape& os = net.shapes[op.out];
    const std::vector<float>& x = v[op.in0];
    std::vector<float>& y = v[op.out];
    y.assign(static_cast<size_t>(os.c) * os.h * os.w, 0.0f);
    switch (op.kind) {
      case Op::CONV:
        for (int o = 0; o < os.c; ++o) {
          for (int oy = 0; oy < os.h; ++oy)
            for (int ox = 0; ox < os.w; ++ox) {
              double acc = op.b[o];
              for (int i = 0; i < is.c; ++i)
                for (int ky = 0; ky < op.k; ++ky) {
                  const int iy = oy * op.stride - op.pad + ky;
                  // Positions outside the picture are skipped, which equals padding with zeros:
                  // with pad 1, output row 0 and ky 0 give iy = -1.
                  if (iy < 0 || iy >= is.h) continue;
                  for (int kx = 0; kx < op.k; ++kx) {
                    const int ix = ox * op.stride - op.pad + kx;
                    if (ix < 0 || ix >= is.w) continue;
                    acc += static_cast<double>(x[(static_cast<size_t>(i) * is.h + iy) * is.w + ix]) *
                           op.w[((static_cast<size_t>(o) * is.c + i) * op.k + ky) * op.k + kx];
                  }
                }
              y[(static_cast<size_t>(o) * os.h + oy) * os.w + ox] =
                  static_cast<float>(op.relu ? std::max(acc, 0.0) : acc);
            }
        }
        break;
      case Op::MAXPOOL:
        for (int c = 0; c < os.c; ++c)
          for (int oy = 0; oy < os.h; ++oy)
            for (int ox = 0; ox < os.w; ++ox) {
              // Starting from minus infinity keeps the padding out of the result: a window of
              // negative values yields the largest of them and not 0.
              float m = -INFINITY;
              for (int ky = 0; ky < op.k; ++ky)
                for (int kx = 0; kx < op.k; ++kx) {
                  const int iy = oy * op.stride - op.pad + ky, ix = ox * op.stride - op.pad + kx;
                  if (iy >= 0 && iy < is.h && ix >= 0 && ix < is.w)
                    m = std::max(m, x[(static_cast<size_t>(c) * is.h + iy) * is.w + ix]);
                }
              y[(static_cast<size_t>(c) * os.h + oy) * os.w + ox] = m;
            }
        break;
      case Op::ADD:
        for (size_t i = 0; i < y.size(); ++i) {
          const float s = x[i] + v[op.in1][i];
          y[i] = op.relu ? std::max(s, 0.0f) : s;
        }
        break;
      case Op::GLOBAL_POOL:
        for (int c = 0; c < os.c; ++c) {
          double s = 0;
          for (int p = 0; p < is.h * is.w; ++p) s += x[static_cast<size_t>(c) * is.h * is.w + p];
          y[c] = static_cast<float>(s / (is.h * is.w));
        }
        break;
      case Op::FC:
        for (int o = 0; o < op.cout; ++o) {
          double acc = op.b[o];
          // Weights are stored one row per output, [cout][cin], which is why the ONNX Gemm node is
          // given `transB`.
          for (int i = 0; i < op.cin; ++i) acc += static_cast<double>(x[i]) * op.w[static_cast<size_t>(o) * op.cin + i];
          y[o] = static_cast<float>(acc);
        }
        break;
    }
  }
  return v;
}

std::vector<float> sample_input(uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::vector<float> in(static_cast<size_t>(kChannels) * kHeight * kWidth);
  // Smooth random images: a coarse random grid, bilinearly spread, plus some noise.
  for (int c = 0; c < kChannels; ++c) {
    const int gh = 9, gw = 5;
    std::vector<double> grid(gh * gw);
    for (double& g : grid) g = (engine() >> 11) * (1.0 / 9007199254740992.0) * 255.0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // Stretches the grid so that the first and last pixels fall exactly on its outer points.
        const double fy = y * (gh - 1.0) / (kHeight - 1), fx = x * (gw - 1.0) / (kWidth - 1);
        // On the last row fy is 8; the cap makes y0 = 7 and ty = 1, so that y0 + 1 is still inside
        // the 9 grid rows. Columns work the same way.
        const int y0 = std::min(static_cast<int>(fy), gh - 2), x0 = std::min(static_cast<int>(fx), gw - 2);
        const double ty = fy - y0, tx = fx - x0;
        const double v = grid[y0 * gw + x0] * (1 - ty) * (1 - tx) + grid[y0 * gw + x0 + 1] * (1 - ty) * tx +
                         grid[(y0 + 1) * gw + x0] * ty * (1 - tx) + grid[(y0 + 1) * gw + x0 + 1] * ty * tx;
        // Evenly spread whole numbers from -16 to 16, hence the clamp to a byte on the next line.
        const int noise = static_cast<int>(engine() % 33) - 16;
        const int byte = std::max(0, std::min(255, static_cast<int>(v) + noise));
        // Maps bytes onto [-1, 1): 0 becomes -1, 128 becomes 0 and 255 becomes 0.9921875.
        // `calibrate` relies on exactly this mapping for tensor 0.
        in[(static_cast<size_t>(c) * kHeight + y) * kWidth + x] = (byte - 128.0f) * 0.0078125f;
      }
  }
  return in;
}

void calibrate(Net* net) {
  // Starting both ends at 0 makes every range include 0, so that zero has an int8 code of its own.
  std::vector<float> lo(net->shapes.size(), 0.0f), hi(net->shapes.size(), 0.0f);
  for (uint64_t s = 1; s <= 2; ++s) {
    const auto v = forward(*net, sample_input(kSeed + s));
    for (size_t t = 0; t < v.size(); ++t)
      for (float x : v[t]) lo[t] = std::min(lo[t], x), hi[t] = std::max(hi[t], x);
  }
  net->quant.assign(net->shapes.size(), Quant());
  // The input's bytes map onto int8 exactly: q = byte - 128, real = q / 128.
  net->quant[0] = Quant{0.0078125f, 0};
  for (size_t t = 1; t < net->shapes.size(); ++t) {
    // A tensor that stayed 0 in both runs would otherwise get a scale of 0, which the next lines
    // divide by.
    const float range = std::max(hi[t] - lo[t], 1e-6f);
    Quant q;
    q.scale = range / 255.0f;
    // Places `lo` at -128 and `hi` near 127. For -1 to 1.55 the scale is 0.01 and the zero point
    // -128 + 100 = -28; after a ReLU `lo` is 0 and the zero point -128.
    q.zero_point = static_cast<int>(std::lround(-128.0 - lo[t] / q.scale));
    q.zero_point = std::max(-128, std::min(127, q.zero_point));
    net->quant[t] = q;
  }
  // Max pooling keeps its input's quantisation.
  for (const Op& op : net->ops)
    if (op.kind == Op::MAXPOOL) net->quant[op.out] = net->quant[op.in0];
  // Convolutions get one scale per output channel, the fully connected op a single one, and the
  // other ops keep an empty list. `quantise_weights` and `params` tell the cases apart by the
  // length of the list.
  net->weight_scale.assign(net->ops.size(), {});
  for (size_t i = 0; i < net->ops.size(); ++i) {
    const Op& op = net->ops[i];
    if (op.kind == Op::CONV) {
      const size_t per = op.w.size() / op.cout;
      for (int o = 0; o < op.cout; ++o) net->weight_scale[i].push_back(symmetric_scale(&op.w[o * per], per));
    } else if (op.kind == Op::FC) {
      net->weight_scale[i].push_back(symmetric_scale(op.w.data(), op.w.size()));
    }
  }
}

// Only for convolutions and the fully connected op, and only after `calibrate`: other ops have no
// entry in `weight_scale` to divide by.
QuantisedWeights quantise_weights(const Net& net, size_t i) {
  const Op& op = net.ops[i];
  QuantisedWeights q;
  q.w_scale = net.weight_scale[i];
  const float in_scale = net.quant[op.in0].scale;
  const size_t per = op.w.size() / op.cout;
  q.w.resize(op.w.size());
  q.b.resize(op.cout);
  for (int o = 0; o < op.cout; ++o) {
    const float s = q.w_scale.size() == 1 ? q.w_scale[0] : q.w_scale[o];
    for (size_t j = 0; j < per; ++j) {
      const long v = std::lround(op.w[o * per + j] / s);
      // The code -128 stays unused, so the range is symmetric and the zero point can be 0.
      q.w[o * per + j] = static_cast<int8_t>(std::max(-127L, std::min(127L, v)));
    }
    // Input scale times weight scale is the unit of a product of the two int8 values, so the bias
    // can be added straight to their sum. With scales 0.0078125 and 0.002, a bias of 0.05 becomes
    // 3200.
    q.b[o] = static_cast<int32_t>(std::lround(op.b[o] / (in_scale * s)));
  }
  return q;
}

namespace {

// Builds the ONNX graph; in the quantised form every activation passes QuantizeLinear and
// DequantizeLinear, weights are int8 (per output channel for convolutions) and biases int32.
class Writer {
 public:
  // Keeps a reference, so the net must outlive the writer.
  Writer(const Net& net, bool q) : net_(net), q_(q) {}

  onnx::ModelProto run() {
    onnx::ModelProto m;
    m.set_ir_version(7);
    m.set_producer_name("gazerd-modelgen");
    m.set_model_version(1);
    auto* opset = m.add_opset_import();
    opset->set_domain("");
    // The `axis` attribute that `params` sets on DequantizeLinear exists from opset 13 on.
    opset->set_version(13);
    g_ = m.mutable_graph();
    g_->set_name(q_ ? "dmonitoring_q" : "dmonitoring");
    value_info(g_->add_input(), "input", {1, kChannels, kHeight, kWidth});
    value_info(g_->add_output(), "output", {1, kOutputs});
    // Maps each tensor index to the graph value that currently carries it. Ops are written in list
    // order, so the names of their inputs are filled in by then, and the nodes come out sorted as
    // ONNX demands.
    names_.assign(net_.shapes.size(), "");
    names_[0] = q_ ? qdq("input", 0) : "input";
    for (size_t i = 0; i < net_.ops.size(); ++i) op(i);
    // The last node's value is the graph's float output.
    for (auto& n : *g_->mutable_node())
      if (n.output(0) == names_[net_.output]) n.set_output(0, "output");
    return m;
  }

 private:
  static void value_info(onnx::ValueInfoProto* v, const std::string& name, std::vector<int64_t> dims) {
    v->set_name(name);
    auto* tt = v->mutable_type()->mutable_tensor_type();
    tt->set_elem_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims) tt->mutable_shape()->add_dim()->set_dim_value(d);
  }
  template <typename T>
  std::string init(const std::string& name, int type, std::vector<int64_t> dims, const std::vector<T>& values) {
    auto* t = g_->add_initializer();
    t->set_name(name);
    t->set_data_type(type);
    // An empty `dims` makes a scalar, as used for scales and zero points that hold for a whole
    // tensor.
    for (int64_t d : dims) t->add_dims(d);
    t->set_raw_data(values.data(), values.size() * sizeof(T));
    return name;
  }
  // The node's output also serves as its name and is returned for use as an input. `last_`
  // remembers the node for the `attr_` functions, so attributes must be set before the next call
  // of `node`.
  std::string node(const std::string& type, std::vector<std::string> in, const std::string& out) {
    auto* n = g_->add_node();
    n->set_op_type(type);
    n->set_name(out);
    for (auto& s : in) n->add_input(s);
    n->add_output(out);
    last_ = n;
    return out;
  }
  // QuantizeLinear + DequantizeLinear of `value` with tensor `t`'s quantisation.
  std::string qdq(const std::string& value, int t) {
    const Quant& q = net_.quant[t];
    const std::string s = init(value + "_scale", onnx::TensorProto::FLOAT, {}, std::vector<float>{q.scale});
    const std::string z =
        init(value + "_zp", onnx::TensorProto::INT8, {}, std::vector<int8_t>{static_cast<int8_t>(q.zero_point)});
    const std::string qv = node("QuantizeLinear", {value, s, z}, value + "_q");
    return node("DequantizeLinear", {qv, s, z}, value + "_dq");
  }
  void attr_ints(const char* name, std::vector<int64_t> v) {
    auto* a = last_->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (int64_t x : v) a->add_ints(x);
  }
  void attr_int(const char* name, int64_t v) {
    auto* a = last_->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
  }

  // The square window of a convolution or pooling `op`.
  void window_attrs(const Op& op) {
    attr_ints("kernel_shape", {op.k, op.k});
    attr_ints("strides", {op.stride, op.stride});
    attr_ints("pads", {op.pad, op.pad, op.pad, op.pad});
  }

  // Weights and bias inputs of op `i`: float, or int8/int32 behind DequantizeLinear.
  std::pair<std::string, std::string> params(size_t i, std::vector<int64_t> wdims) {
    const Op& op = net_.ops[i];
    const std::string base = "op" + std::to_string(i);
    if (!q_) {
      return {init(base + "_w", onnx::TensorProto::FLOAT, wdims, op.w),
              init(base + "_b", onnx::TensorProto::FLOAT, {op.cout}, op.b)};
    }
    const QuantisedWeights qw = quantise_weights(net_, i);
    const std::vector<float>& ws = qw.w_scale;
    const std::vector<int8_t>& wq = qw.w;
    const std::vector<int32_t>& bq = qw.b;
    const float in_scale = net_.quant[op.in0].scale;
    std::vector<float> bs(ws.size());
    // Must be the same product that `quantise_weights` divides the biases by, or they would decode
    // to wrong values.
    for (size_t j = 0; j < ws.size(); ++j) bs[j] = in_scale * ws[j];
    const std::vector<int64_t> sdims = ws.size() == 1 ? std::vector<int64_t>{} : std::vector<int64_t>{op.cout};
    const std::string w = init(base + "_wq", onnx::TensorProto::INT8, wdims, wq);
    const std::string wsn = init(base + "_ws", onnx::TensorProto::FLOAT, sdims, ws);
    const std::string wz = init(base + "_wz", onnx::TensorProto::INT8, sdims, std::vector<int8_t>(ws.size(), 0));
    node("DequantizeLinear", {w, wsn, wz}, base + "_w");
    // Axis 0 is the output channel of the weights. The default in ONNX is 1, which would apply the
    // scales along the input channels.
    if (ws.size() > 1) attr_int("axis", 0);
    const std::string b = init(base + "_bq", onnx::TensorProto::INT32, {op.cout}, bq);
    const std::string bsn = init(base + "_bs", onnx::TensorProto::FLOAT, sdims, bs);
    const std::string bz = init(base + "_bz", onnx::TensorProto::INT32, sdims, std::vector<int32_t>(ws.size(), 0));
    node("DequantizeLinear", {b, bsn, bz}, base + "_b");
    // The biases have one dimension only, so here too the default axis 1 would not do.
    if (ws.size() > 1) attr_int("axis", 0);
    return {base + "_w", base + "_b"};
  }

  void op(size_t i) {
    const Op& op = net_.ops[i];
    const std::string base = "op" + std::to_string(i);
    std::string out;
    switch (op.kind) {
      case Op::CONV: {
        const auto p = params(i, {op.cout, op.cin, op.k, op.k});
        out = node("Conv", {names_[op.in0], p.first, p.second}, base + "_conv");
        window_attrs(op);
        break;
      }
      case Op::MAXPOOL:
        out = node("MaxPool", {names_[op.in0]}, base + "_pool");
        window_attrs(op);
        break;
      case Op::ADD:
        out = node("Add", {names_[op.in0], names_[op.in1]}, base + "_add");
        break;
      case Op::GLOBAL_POOL:
        out = node("GlobalAveragePool", {names_[op.in0]}, base + "_gap");
        break;
      case Op::FC: {
        // Turns 1 x 256 x 1 x 1 into the 1 x 256 matrix that Gemm takes.
        const std::string flat = node("Flatten", {names_[op.in0]}, base + "_flat");
        attr_int("axis", 1);
        const auto p = params(i, {op.cout, op.cin});
        out = node("Gemm", {flat, p.first, p.second}, base + "_fc");
        attr_int("transB", 1);
        break;
      }
    }
    // The ReLU comes before the quantisation pair, and nothing is quantised between it and its op.
    // That fits `calibrate`, whose ranges are those of the values after the ReLU.
    if (op.relu) out = node("Relu", {out}, base + "_relu");
    // Later ops read the dequantised value, so each one sees its input with the rounding of int8
    // already applied.
    names_[op.out] = q_ ? qdq(out, op.out) : out;
  }

  const Net& net_;
  bool q_;
  onnx::GraphProto* g_ = nullptr;
  onnx::NodeProto* last_ = nullptr;
  std::vector<std::string> names_;
};

}  // namespace

onnx::ModelProto to_onnx(const Net& net, bool quantised) {
  return Writer(net, quantised).run();
}

}  // namespace dmnet
