#include "network.h"

#include "error.h"

namespace zdl {
namespace internal {

std::unique_ptr<SNPE::SNPE> build_network(const onnx::ModelProto&, const BuildOptions&) {
  fail("build network", "engines not built yet");
  return nullptr;
}

}  // namespace internal
}  // namespace zdl
