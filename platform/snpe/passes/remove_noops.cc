// Identity and inference-time Dropout carry their input through unchanged: their readers read
// the input directly. So does pooling over windows of one element without padding (exporters
// write adaptive pooling to the input's own size so); with strides it picks every stride-th
// element, a Slice.

#include "container.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace passes {
namespace {

// Whether `name` is known to be false or zero before folding: a constant, or the output of a
// Constant node with a one-element value.
bool known_false(const ir::Graph& g, const std::string& name) {
  auto c = g.constants.find(name);
  if (c != g.constants.end()) return c->second.data.size() == 1 && c->second.data[0] == 0.0f;
  for (const auto& n : g.nodes) {
    if (n.op_type() != "Constant" || n.output_size() != 1 || n.output(0) != name) continue;
    const onnx::AttributeProto* a = ir::attr(n, "value");
    ir::Constant v;
    return a && a->has_t() && tensor_problem(a->t()).empty() && ir::constant_from_tensor(a->t(), &v) &&
           v.data.size() == 1 && v.data[0] == 0.0f;
  }
  return false;
}

bool is_noop(const ir::Graph& g, const std::map<std::string, std::vector<int>>& readers, const ir::Node& n) {
  if (n.op_type() == "Identity") return n.input_size() == 1 && !n.input(0).empty();
  // Dropout in inference passes its data through, and so does one that drops nothing (ratio 0:
  // exporters write functional dropout so, in training mode); its mask output must be unused.
  if (n.op_type() != "Dropout" || n.input_size() < 1 || n.input(0).empty()) return false;
  const bool training = n.input_size() > 2 && !n.input(2).empty() && !known_false(g, n.input(2));
  if (training && !(n.input_size() > 1 && !n.input(1).empty() && known_false(g, n.input(1)))) return false;
  for (int i = 1; i < n.output_size(); ++i) {
    const std::string& mask = n.output(i);
    if (!mask.empty() && (readers.count(mask) || ir::is_graph_output(g, mask))) return false;
  }
  return true;
}

// A MaxPool or AveragePool whose window holds one element and which pads nothing becomes an
// Identity (strides 1) or a Slice of the spatial axes by the strides. Explicit padding, a
// MaxPool's indices output, or strides before the Slice takes steps (opset 10) keep the node.
void rewrite_one_element_pool(ir::Graph* g, ir::Node* n) {
  if (n->op_type() != "MaxPool" && n->op_type() != "AveragePool") return;
  if (n->input_size() != 1 || n->output_size() != 1 || n->input(0).empty()) return;
  const std::vector<int64_t> k = ir::attr_ints(*n, "kernel_shape");
  if (k.empty()) return;
  for (int64_t v : k)
    if (v != 1) return;
  for (int64_t v : ir::attr_ints(*n, "pads"))
    if (v != 0) return;
  // SAME padding of a one-element window pads nothing; so does VALID.
  std::vector<int64_t> strides = ir::attr_ints(*n, "strides");
  if (strides.empty()) strides.assign(k.size(), 1);
  if (strides.size() != k.size()) return;
  bool unit = true;
  for (int64_t v : strides) {
    if (v < 1) return;
    unit = unit && v == 1;
  }
  if (unit) {
    n->op = "Identity";
    n->attrs.clear();
    return;
  }
  if (g->opset < 10) return;
  const size_t r = k.size();
  auto constant = [&](const std::string& what, std::vector<float> values) {
    std::string name = n->output(0) + "/" + what;
    while (g->constants.count(name)) name += "_";
    ir::Constant c;
    c.shape = {static_cast<int64_t>(values.size())};
    c.type = onnx::TensorProto::INT64;
    c.data = std::move(values);
    g->constants[name] = std::move(c);
    return name;
  };
  std::vector<float> starts(r, 0.0f), ends(r, 16777216.0f), axes(r), steps(r);
  for (size_t i = 0; i < r; ++i) axes[i] = static_cast<float>(2 + i), steps[i] = static_cast<float>(strides[i]);
  const std::string x = n->input(0);
  n->inputs = {x, constant("starts", starts), constant("ends", ends), constant("axes", axes), constant("steps", steps)};
  n->op = "Slice";
  n->attrs.clear();
}

void rename_reads(ir::Graph* g, const std::string& from, const std::string& to) {
  for (auto& n : g->nodes)
    for (auto& in : n.inputs)
      if (in == from) in = to;
}

}  // namespace

void remove_noops(ir::Graph* g) {
  for (auto& n : g->nodes) rewrite_one_element_pool(g, &n);
  std::vector<bool> gone(g->nodes.size(), false);
  const auto readers = ir::consumers(*g);
  for (size_t i = 0; i < g->nodes.size(); ++i) {
    ir::Node& n = g->nodes[i];
    if (!is_noop(*g, readers, n)) continue;
    n.outputs.resize(1);
    const std::string in = n.input(0), out = n.output(0);
    if (!ir::is_graph_output(*g, out)) {
      rename_reads(g, out, in);
      gone[i] = true;
      continue;
    }
    // The output is the caller's: let the producer of `in` write it, when a node produces `in`
    // and the caller does not see `in` itself.
    if (ir::is_graph_output(*g, in)) continue;
    for (size_t j = 0; j < i; ++j) {
      if (gone[j]) continue;
      for (auto& o : g->nodes[j].outputs) {
        if (o != in) continue;
        o = out;
        rename_reads(g, in, out);
        gone[i] = true;
      }
    }
    if (gone[i]) {
      // A later Identity of the same input now reads `out`.
      continue;
    }
    n.op = "Identity";  // a Dropout kept as a copy
    n.inputs.resize(1);
  }
  ir::erase_nodes(g, gone);
}

}  // namespace passes
}  // namespace internal
}  // namespace zdl
