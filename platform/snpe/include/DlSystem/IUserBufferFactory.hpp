#pragma once

#include <cstddef>
#include <memory>

#include "DlSystem/IUserBuffer.hpp"
#include "DlSystem/TensorShape.hpp"

namespace zdl {
namespace DlSystem {

// Creates user buffers over caller memory.
class IUserBufferFactory {
 public:
  virtual ~IUserBufferFactory() = default;

  // A user buffer over `buffer` (which may be null until setBufferAddress) of `size` bytes with
  // byte `strides`, outermost first, and element `encoding` (copied; the pointer is not kept).
  // Returns null, with the last-error text set, when the arguments do not describe a dense
  // tensor of `size` bytes or the encoding is missing or unsupported.
  virtual std::unique_ptr<IUserBuffer> createUserBuffer(void* buffer, size_t size, const TensorShape& strides,
                                                        UserBufferEncoding* encoding) = 0;
};

}  // namespace DlSystem
}  // namespace zdl
