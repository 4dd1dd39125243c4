#pragma once

// The parsed network file: an ONNX model, checked for consistency at open.

#include <onnx/onnx_pb.h>

#include <string>

#include "DlContainer/IDlContainer.hpp"

namespace zdl {
namespace internal {

class OnnxContainer : public DlContainer::IDlContainer {
 public:
  explicit OnnxContainer(onnx::ModelProto model) : model_(std::move(model)) {}
  const onnx::ModelProto& model() const { return model_; }

 private:
  onnx::ModelProto model_;
};

// Checks what a network build relies on in `tensor`: a known element type, dimensions that are
// not negative, and stored data that matches their product. Returns false with the last-error
// text otherwise.
bool check_initializer(const onnx::TensorProto& tensor);

// What is wrong with `tensor` as a constant (its element type, dimensions or stored data), in
// words that follow its name ("has a negative dimension"), or empty when it is usable.
std::string tensor_problem(const onnx::TensorProto& tensor);

}  // namespace internal
}  // namespace zdl
