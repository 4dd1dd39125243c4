#pragma once

#include "DlSystem/DlOptional.hpp"
#include "DlSystem/IBufferAttributes.hpp"
#include "DlSystem/StringList.hpp"
#include "DlSystem/TensorShape.hpp"
#include "DlSystem/UserBufferMap.hpp"

namespace zdl {
namespace SNPE {

// A built network, ready to run on its engine. One thread at a time may use it.
class SNPE {
 public:
  virtual ~SNPE() = default;

  // The network's input tensor names, in the model's order.
  virtual DlSystem::Optional<DlSystem::StringList> getInputTensorNames() const = 0;
  // The network's output tensor names, in the model's order.
  virtual DlSystem::Optional<DlSystem::StringList> getOutputTensorNames() const = 0;
  // The dimensions of input `name`; absent (with the last-error text) for an unknown name.
  virtual DlSystem::Optional<DlSystem::TensorShape> getInputDimensions(const char* name) const = 0;
  // The dimensions of the network's first input.
  virtual DlSystem::Optional<DlSystem::TensorShape> getInputDimensions() const = 0;
  // The attributes of input or output tensor `name`, owned by the network and valid while it
  // lives; absent (with the last-error text) for an unknown name.
  virtual DlSystem::Optional<const DlSystem::IBufferAttributes*> getInputOutputBufferAttributes(
      const char* name) const = 0;

  // Runs the network once, synchronously: reads every input from the buffer bound to its name in
  // `input`, writes every output into the buffer bound in `output`. Every buffer must have the
  // tensor's dense float size and strides and a memory address. Returns false, with the
  // last-error text set and nothing else changed, when a binding is missing or does not fit.
  virtual bool execute(const DlSystem::UserBufferMap& input, const DlSystem::UserBufferMap& output) = 0;
};

}  // namespace SNPE
}  // namespace zdl
