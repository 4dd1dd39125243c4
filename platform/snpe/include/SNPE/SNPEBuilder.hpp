#pragma once

#include <memory>

#include "DlContainer/IDlContainer.hpp"
#include "DlSystem/DlEnums.hpp"
#include "DlSystem/StringList.hpp"
#include "SNPE/SNPE.hpp"

namespace zdl {
namespace SNPE {

// Builds networks from a container. The container must outlive the builder (not the networks
// it builds). The setters return the builder for chaining.
class SNPEBuilder {
 public:
  explicit SNPEBuilder(DlContainer::IDlContainer* container);
  ~SNPEBuilder();
  SNPEBuilder(const SNPEBuilder&) = delete;
  SNPEBuilder& operator=(const SNPEBuilder&) = delete;

  // Extra layers whose results should be outputs; empty: the model's own outputs. Only the
  // model's own output tensors may be named.
  SNPEBuilder& setOutputLayers(const DlSystem::StringList& layers);
  // The engine to build for (default CPU_FLOAT32).
  SNPEBuilder& setRuntimeProcessor(DlSystem::Runtime_t runtime);
  // Inputs and outputs through user buffers (the only mode this platform offers).
  SNPEBuilder& setUseUserSuppliedBuffers(bool use);
  // Default: DEFAULT.
  SNPEBuilder& setPerformanceProfile(DlSystem::PerformanceProfile_t profile);

  // Builds the network. Returns null, with the last-error text naming what was refused (an
  // unavailable engine, an unsupported operator by name, a float network on the 8-bit engine,
  // shapes that do not fit), when it cannot be built.
  std::unique_ptr<SNPE> build();

 private:
  DlContainer::IDlContainer* container_;
  DlSystem::StringList output_layers_;
  DlSystem::Runtime_t runtime_ = DlSystem::Runtime_t::CPU_FLOAT32;
  bool user_buffers_ = false;
  DlSystem::PerformanceProfile_t profile_ = DlSystem::PerformanceProfile_t::DEFAULT;
};

}  // namespace SNPE
}  // namespace zdl
