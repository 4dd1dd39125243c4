// Relu and Clip after an operator that can clamp its own output become that operator's output
// range.

#include <algorithm>
#include <set>

#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace passes {

// A bound that is not given stays infinite. On false the outputs may already be partly written, so
// callers must ignore them.
bool clip_bounds(const ir::Node& n, const ir::Graph& g, float* lo, float* hi) {
  *lo = -INFINITY, *hi = INFINITY;
  if (n.op_type() == "Relu") {
    *lo = 0.0f;
    return true;
  }
  if (n.op_type() != "Clip") return false;
  if (g.opset < 11) {
    *lo = ir::attr_float(n, "min", *lo);
    *hi = ir::attr_float(n, "max", *hi);
  } else {
    for (int i = 1; i <= 2; ++i) {
      if (i >= n.input_size() || n.input(i).empty()) continue;
      auto it = g.constants.find(n.input(i));
      // A bound computed at run time cannot become a fixed range.
      if (it == g.constants.end() || it->second.data.size() != 1) return false;
      (i == 1 ? *lo : *hi) = it->second.data[0];
    }
  }
  // A NaN bound also fails this comparison.
  return *lo <= *hi;
}

void fuse_activations(ir::Graph* g) {
  // Operators whose lowerings (float and 8-bit) apply an output range.
  static const std::set<std::string> kClamping = {"Conv", "ConvTranspose",     "Gemm", "MatMul", "Add", "Sub", "Mul",
                                                  "Div",  "BatchNormalization"};
  const auto readers = ir::consumers(*g);
  std::vector<bool> gone(g->nodes.size(), false);
  for (size_t i = 0; i < g->nodes.size(); ++i) {
    ir::Node& n = g->nodes[i];
    if (gone[i] || !kClamping.count(n.op_type()) || n.output_size() != 1) continue;
    // Each turn absorbs one activation and takes over its output name, so the next lookup finds
    // the reader after it and a whole chain collapses.
    for (;;) {
      const int ci = ir::sole_consumer(*g, readers, n.output(0));
      if (ci < 0 || gone[ci]) break;
      const ir::Node& c = g->nodes[ci];
      float lo, hi;
      if (c.output_size() != 1 || !clip_bounds(c, *g, &lo, &hi)) break;
      // Successive clamps intersect: Relu then Clip to -1..6 gives 0..6.
      const float min = std::max(n.act_min, lo), max = std::min(n.act_max, hi);
      // Disjoint ranges cannot be merged: 0..6 followed by 8..10 always yields 8, so that Clip
      // stays a node of its own.
      if (min > max) break;
      n.act_min = min, n.act_max = max;
      n.outputs[0] = c.output(0);
      n.merged.push_back(c.label());
      gone[ci] = true;
    }
  }
  ir::erase_nodes(g, gone);
}

}  // namespace passes
}  // namespace internal
}  // namespace zdl
