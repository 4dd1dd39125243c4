#pragma once

// Test helpers: ONNX files and tensors, and a small driver of the public zdl interface.

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DlContainer/IDlContainer.hpp"
#include "DlSystem/DlEnums.hpp"
#include "SNPE/SNPE.hpp"
#include "guarded_floats.h"

namespace zdl_test {

struct Tensor {
  std::vector<int64_t> dims;
  std::vector<float> values;
};

std::string read_bytes(const std::string& path);
onnx::ModelProto load_model(const std::string& path);
// A tensor file's values as floats (float, 8-bit, int32 and int64 files).
Tensor load_tensor(const std::string& path);
onnx::TensorProto float_tensor(const std::string& name, const Tensor& t);

// The steps of `net` that compute in float although they belong to a node of the network (the
// conversions at the edges and the QuantizeLinear of a float value excepted), one line each:
// empty when the 8-bit engine runs the whole network on integers.
std::vector<std::string> float_steps(const zdl::SNPE::SNPE& net);

// Builds a network from `model` on `runtime` and runs it on float inputs, through user buffers,
// exactly as the runner binds them (in guarded memory).
class ZdlRunner {
 public:
  // False with `error` set when the container or the build is refused.
  bool build(const std::string& bytes, zdl::DlSystem::Runtime_t runtime,
             zdl::DlSystem::PerformanceProfile_t profile = zdl::DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE);
  bool build(const onnx::ModelProto& model, zdl::DlSystem::Runtime_t runtime,
             zdl::DlSystem::PerformanceProfile_t profile = zdl::DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE) {
    return build(model.SerializeAsString(), runtime, profile);
  }
  // The same from the file at `path`, opened by name.
  bool build_file(const std::string& path, zdl::DlSystem::Runtime_t runtime,
                  zdl::DlSystem::PerformanceProfile_t profile = zdl::DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE);
  // Builds again from the container of the last build.
  bool rebuild(zdl::DlSystem::Runtime_t runtime,
               zdl::DlSystem::PerformanceProfile_t profile = zdl::DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE);
  // Runs once; `outputs` get the network's output shapes. False with `error` on failure.
  bool run(const std::vector<std::vector<float>>& inputs, std::vector<Tensor>* outputs);

  zdl::SNPE::SNPE* net() { return net_.get(); }
  std::string error;

 private:
  std::unique_ptr<zdl::DlContainer::IDlContainer> container_;
  std::unique_ptr<zdl::SNPE::SNPE> net_;
};

}  // namespace zdl_test
