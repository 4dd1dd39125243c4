// The quantised form: an operator whose output goes only to a QuantizeLinear with constant
// per-tensor parameters may produce the integers directly.

#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace passes {

void recognise_qdq(ir::Graph* g) {
  const auto readers = ir::consumers(*g);
  for (auto& n : g->nodes) {
    n.quantized_by = -1;
    if (n.output_size() != 1) continue;
    const int ci = ir::sole_consumer(*g, readers, n.output(0));
    if (ci < 0) continue;
    const ir::Node& q = g->nodes[ci];
    if (q.op_type() != "QuantizeLinear" || q.output_size() != 1 || q.input_size() < 2) continue;
    auto scale = g->constants.find(q.input(1));
    if (scale == g->constants.end() || scale->second.data.size() != 1) continue;
    if (q.input_size() > 2 && !q.input(2).empty()) {
      auto zp = g->constants.find(q.input(2));
      if (zp == g->constants.end() || zp->second.data.size() != 1) continue;
    }
    n.quantized_by = ci;
  }
}

}  // namespace passes
}  // namespace internal
}  // namespace zdl
