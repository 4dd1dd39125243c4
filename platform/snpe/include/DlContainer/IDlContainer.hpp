#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zdl {
namespace DlContainer {

// A network file held in memory: an ONNX model (see doc/container.md). The container keeps its
// own copy of what it needs; the bytes passed to open may be released afterwards.
class IDlContainer {
 public:
  virtual ~IDlContainer() = default;

  // Parses `size` bytes at `buffer`. Returns the container, or null with the last-error text set
  // when the bytes are not a usable model (not ONNX, no graph, no inputs or outputs,
  // inconsistent tensors). Operators are checked only when a network is built.
  static std::unique_ptr<IDlContainer> open(const uint8_t* buffer, size_t size);
  // Reads and parses the file at `filename`; null with the last-error text on failure.
  static std::unique_ptr<IDlContainer> open(const std::string& filename);
};

}  // namespace DlContainer
}  // namespace zdl
