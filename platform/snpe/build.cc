// The stages of a build, in order: graph form, passes, lowering.

#include "build.h"

#include <mutex>

#include "error.h"
#include "graph/ir.h"
#include "lower/gpu/lowering.h"
#include "lower/lowering.h"
#include "passes/passes.h"

namespace zdl {
namespace internal {

// Takes one local graph through every stage in turn; the first stage that fails ends the build
// with null.
std::unique_ptr<SNPE::SNPE> build_network(const onnx::ModelProto& model, const ir::TensorFile* file,
                                          const BuildOptions& options) {
  static std::once_flag once;
  static xnn_status init = xnn_status_uninitialized;
  // Runs once per process and keeps its status, so a failed initialisation fails every later build
  // too, GPU ones included.
  std::call_once(once, [] { init = xnn_initialize(nullptr); });
  if (init != xnn_status_success) return fail("build network", "the CPU kernels cannot be initialised"), nullptr;
  ir::Graph graph;
  if (!ir::import_model(model, file, &graph)) return nullptr;
  const bool gpu = options.runtime == DlSystem::Runtime_t::GPU_FLOAT32_16_HYBRID;
  // A foldable op passes even when the chosen engine has no rule for it.
  const auto known = [gpu](const std::string& op) {
    return (gpu ? gpu::gpu_rules().count(op) : f32_rules().count(op)) > 0 || passes::foldable(op) || op == "Dropout";
  };
  // Comes before the passes rewrite the graph, so the check sees the operators as imported.
  if (!passes::validate(graph, known)) return nullptr;
  passes::remove_noops(&graph);
  if (!passes::fold_constants(&graph)) return nullptr;
  passes::fold_batchnorm(&graph);
  passes::fuse_activations(&graph);
  passes::recognise_qdq(&graph);
  if (gpu) {
    if (!ir::load_constants(&graph)) return nullptr;
    return gpu::lower_gpu(graph);
  }
  // Both CPU_FLOAT32 and DSP_FIXED8_TF arrive here; the thread count matters only on this path.
  Lowering lowering(graph, options.runtime, options.threads);
  return lowering.run();
}

}  // namespace internal
}  // namespace zdl
