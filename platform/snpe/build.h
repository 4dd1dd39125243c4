#pragma once

// Building a runnable network from a parsed model: the graph form, the passes, and the lowering
// of the engine asked for.

#include <onnx/onnx_pb.h>

#include <memory>

#include "DlSystem/DlEnums.hpp"
#include "SNPE/SNPE.hpp"
#include "graph/ir.h"

namespace zdl {
namespace internal {

struct BuildOptions {
  DlSystem::Runtime_t runtime = DlSystem::Runtime_t::CPU_FLOAT32;
  // Worker threads of the engine (1: the calling thread only).
  int threads = 1;
};

// Worker threads of the engines for `profile` (see builder.cc).
int threads_for(DlSystem::PerformanceProfile_t profile);

// Builds `model` (the bytes of its initializers without data in `file`, or null) for `options`.
// Returns null with the last-error text when the model cannot be run there. The network keeps
// no reference to `model` or `file`.
std::unique_ptr<SNPE::SNPE> build_network(const onnx::ModelProto& model, const ir::TensorFile* file,
                                          const BuildOptions& options);

}  // namespace internal
}  // namespace zdl
