// The checks every lowering relies on, with errors that name the node.

#include <set>

#include "error.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {
namespace passes {

bool validate(const ir::Graph& g, const std::function<bool(const std::string&)>& known) {
  const std::string what = "build network";
  // Callers name inputs and outputs by C strings, so a name with a NUL byte could never be
  // bound (the error leaves the name out: it would end there).
  for (const auto& in : g.inputs)
    if (in.name.find('\0') != std::string::npos) return fail(what, "an input's name holds a NUL byte");
  for (const auto& o : g.outputs)
    if (o.find('\0') != std::string::npos) return fail(what, "an output's name holds a NUL byte");
  std::set<std::string> defined;
  for (const auto& c : g.constants) defined.insert(c.first);
  for (const auto& in : g.inputs) defined.insert(in.name);
  for (const ir::Node& n : g.nodes) {
    if (!n.domain().empty() && n.domain() != "ai.onnx") {
      return fail(what, "operator " + n.domain() + "." + n.op_type() + " is not supported");
    }
    auto node_fail = [&](const std::string& reason) {
      return fail(what, "node '" + n.label() + "' (" + n.op_type() + ") " + reason);
    };
    if (n.outputs.empty() || n.outputs[0].empty()) return node_fail("has no output");
    if (!known(n.op_type())) {
      return fail(what, "operator " + n.op_type() + " (node '" + n.label() + "') is not supported");
    }
    for (const auto& in : n.inputs) {
      if (!in.empty() && !defined.count(in)) return node_fail("reads '" + in + "', which no earlier node produces");
    }
    for (const auto& out : n.outputs) {
      if (out.empty()) continue;
      if (!defined.insert(out).second) return fail(what, "value '" + out + "' is produced twice");
    }
  }
  for (const auto& o : g.outputs) {
    if (!defined.count(o)) return fail(what, "output '" + o + "' is not produced by the graph");
  }
  return true;
}

}  // namespace passes
}  // namespace internal
}  // namespace zdl
