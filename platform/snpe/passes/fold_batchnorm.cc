// A BatchNormalization right after a convolution is a per-channel scale and shift of its output:
// folded into the convolution's weights and bias at build.

#include <cmath>

#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace passes {
namespace {

// The constant named `name` when it holds `count` values, or null.
const ir::Constant* constant_of(ir::Graph* g, const std::string& name, size_t count) {
  // Checking the size here lets the fold index one value per channel without further tests; a
  // missing name and a wrong count both give null.
  const ir::Constant* c = ir::find_constant(g, name);
  return c == nullptr || c->data.size() != count ? nullptr : c;
}

// A constant name not used yet, derived from `base`.
std::string fresh_name(const ir::Graph& g, const std::string& base) {
  std::string name = base;
  for (int i = 1; g.constants.count(name); ++i) name = base + "_" + std::to_string(i);
  return name;
}

}  // namespace

// With y = w*x + b, the normalised value is (y - mean) * sc + shift, where sc = scale /
// sqrt(variance + epsilon). So the weights are multiplied by sc and the bias becomes (b - mean) *
// sc + shift. For scale 3, variance 4 (epsilon neglected), mean 1, shift 5 and b 3, sc is 1.5 and
// the new bias is 2 * 1.5 + 5 = 8.
void fold_batchnorm(ir::Graph* g) {
  const auto readers = ir::consumers(*g);
  // Merged nodes are flagged and erased after the loop, because bi and i are positions in
  // g->nodes.
  std::vector<bool> gone(g->nodes.size(), false);
  for (size_t i = 0; i < g->nodes.size(); ++i) {
    ir::Node& conv = g->nodes[i];
    if (conv.op_type() != "Conv" || conv.input_size() < 2 || conv.output_size() != 1) continue;
    const int bi = ir::sole_consumer(*g, readers, conv.output(0));
    if (bi < 0 || gone[bi]) continue;
    const ir::Node& bn = g->nodes[bi];
    if (bn.op_type() != "BatchNormalization" || bn.output_size() != 1 || bn.input_size() != 5) continue;
    auto wit = g->constants.find(conv.input(1));
    if (wit == g->constants.end() || wit->second.shape.size() != 4 || wit->second.shape[0] <= 0) continue;
    if (!ir::load_constant(&wit->second)) continue;  // the lowering reports it
    const ir::Constant& w = wit->second;
    const size_t M = static_cast<size_t>(w.shape[0]);
    if (w.data.empty() || w.data.size() % M) continue;
    const bool has_bias = conv.input_size() > 2 && !conv.input(2).empty();
    const ir::Constant* b = has_bias ? constant_of(g, conv.input(2), M) : nullptr;
    if (has_bias && !b) continue;
    const ir::Constant* p[4];
    bool ok = true;
    // p holds scale, shift, mean and variance, in the operator's input order.
    for (int k = 0; k < 4 && ok; ++k) ok = (p[k] = constant_of(g, bn.input(k + 1), M)) != nullptr;
    if (!ok) continue;
    const float eps = ir::attr_float(bn, "epsilon", 1e-5f);
    // The weights are copied under a new name, since another node may read the same constant.
    ir::Constant nw = w, nb;
    nb.shape = {static_cast<int64_t>(M)};
    nb.data.assign(M, 0.0f);
    const size_t per = w.data.size() / M;
    for (size_t o = 0; o < M; ++o) {
      const double sc = p[0]->data[o] / std::sqrt(static_cast<double>(p[3]->data[o]) + eps);
      for (size_t j = 0; j < per; ++j) nw.data[o * per + j] = static_cast<float>(w.data[o * per + j] * sc);
      const double bias = b ? b->data[o] : 0.0;
      nb.data[o] = static_cast<float>((bias - p[2]->data[o]) * sc + p[1]->data[o]);
    }
    const std::string wn = fresh_name(*g, conv.label() + "/bn_weights");
    g->constants[wn] = std::move(nw);
    const std::string bname = fresh_name(*g, conv.label() + "/bn_bias");
    g->constants[bname] = std::move(nb);
    // Gives a convolution without a bias the third input slot that is filled below.
    conv.inputs.resize(3);
    conv.inputs[1] = wn;
    conv.inputs[2] = bname;
    // Taking over the output name leaves the readers of the normalised tensor unchanged.
    conv.outputs[0] = bn.output(0);
    conv.merged.push_back(bn.label());
    gone[bi] = true;
  }
  ir::erase_nodes(g, gone);
}

}  // namespace passes
}  // namespace internal
}  // namespace zdl
