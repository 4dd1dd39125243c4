// Identity and inference-time Dropout carry their input through unchanged: their readers read
// the input directly.

#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace passes {
namespace {

bool is_noop(const ir::Node& n) {
  if (n.op_type() == "Identity") return n.input_size() == 1 && !n.input(0).empty();
  // Dropout in inference passes its data through; its mask output must be unused.
  if (n.op_type() == "Dropout") return n.input_size() >= 1 && !n.input(0).empty() && n.output_size() == 1;
  return false;
}

void rename_reads(ir::Graph* g, const std::string& from, const std::string& to) {
  for (auto& n : g->nodes)
    for (auto& in : n.inputs)
      if (in == from) in = to;
}

}  // namespace

void remove_noops(ir::Graph* g) {
  std::vector<bool> gone(g->nodes.size(), false);
  for (size_t i = 0; i < g->nodes.size(); ++i) {
    ir::Node& n = g->nodes[i];
    if (!is_noop(n)) continue;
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
