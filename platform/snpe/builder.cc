// The builder and the engine queries.

#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>

#include "SNPE/SNPEBuilder.hpp"
#include "SNPE/SNPEFactory.hpp"
#include "build.h"
#include "container.h"
#include "error.h"
#include "lower/gpu/device.h"

namespace zdl {
namespace internal {

// The most threads a network of the CPU and 8-bit engines may run on. The high-performance
// profiles may use every core this process may run on; the network chooses among fewer as the
// machine lets it (ThreadChoice in lower/network.h: on a busy device a pool with as many threads
// as cores collapses, every operator waiting for the worker that the kernel preempted). The
// balanced profile keeps to 2 threads and never more than half of the cores, the power savers to
// the calling thread.
int threads_for(DlSystem::PerformanceProfile_t profile) {
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = std::max(1, CPU_COUNT(&set));
  switch (profile) {
    case DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE:
    case DlSystem::PerformanceProfile_t::BURST:
      return cores;
    case DlSystem::PerformanceProfile_t::POWER_SAVER:
    case DlSystem::PerformanceProfile_t::LOW_POWER_SAVER:
      return 1;
    default:
      return std::max(1, std::min(2, cores / 2));
  }
}

}  // namespace internal

namespace SNPE {
namespace {

const char* runtime_name(DlSystem::Runtime_t runtime) {
  switch (runtime) {
    case DlSystem::Runtime_t::CPU_FLOAT32:
      return "CPU_FLOAT32";
    case DlSystem::Runtime_t::GPU_FLOAT32_16_HYBRID:
      return "GPU_FLOAT32_16_HYBRID";
    case DlSystem::Runtime_t::DSP_FIXED8_TF:
      return "DSP_FIXED8_TF";
  }
  return "unknown";
}

}  // namespace

bool SNPEFactory::isRuntimeAvailable(DlSystem::Runtime_t runtime) {
  if (runtime == DlSystem::Runtime_t::GPU_FLOAT32_16_HYBRID) {
    std::string why;
    return internal::gpu::device(&why) != nullptr;
  }
  return runtime == DlSystem::Runtime_t::CPU_FLOAT32 || runtime == DlSystem::Runtime_t::DSP_FIXED8_TF;
}

SNPEBuilder::SNPEBuilder(DlContainer::IDlContainer* container) : container_(container) {}
SNPEBuilder::~SNPEBuilder() = default;

SNPEBuilder& SNPEBuilder::setOutputLayers(const DlSystem::StringList& layers) {
  output_layers_ = layers;
  return *this;
}
SNPEBuilder& SNPEBuilder::setRuntimeProcessor(DlSystem::Runtime_t runtime) {
  runtime_ = runtime;
  return *this;
}
SNPEBuilder& SNPEBuilder::setUseUserSuppliedBuffers(bool use) {
  user_buffers_ = use;
  return *this;
}
SNPEBuilder& SNPEBuilder::setPerformanceProfile(DlSystem::PerformanceProfile_t profile) {
  profile_ = profile;
  return *this;
}

std::unique_ptr<SNPE> SNPEBuilder::build() {
  const std::string what = "build network";
  auto* onnx_container = dynamic_cast<internal::OnnxContainer*>(container_);
  if (onnx_container == nullptr) return internal::fail(what, "no container"), nullptr;
  if (!SNPEFactory::isRuntimeAvailable(runtime_)) {
    return internal::fail(what, std::string("runtime ") + runtime_name(runtime_) + " is not available"), nullptr;
  }
  if (!user_buffers_) return internal::fail(what, "only user-supplied buffers are offered"), nullptr;
  const auto& outputs = onnx_container->model().graph().output();
  for (size_t i = 0; i < output_layers_.size(); ++i) {
    const std::string name = output_layers_.at(i);
    bool own = std::any_of(outputs.begin(), outputs.end(), [&](const auto& o) { return o.name() == name; });
    if (!own) return internal::fail(what, "output layer '" + name + "' is not an output of the model"), nullptr;
  }
  internal::BuildOptions options;
  options.runtime = runtime_;
  options.threads = internal::threads_for(profile_);
  return internal::build_network(onnx_container->model(), onnx_container->file(), options);
}

}  // namespace SNPE
}  // namespace zdl
