#pragma once

#include <cstddef>

#include "DlSystem/TensorShape.hpp"

namespace zdl {
namespace DlSystem {

// An SDK-owned tensor. This platform exchanges data through user buffers only; the type
// exists so that code written against the tensor interface still compiles.
class ITensor {
 public:
  virtual ~ITensor() = default;
  virtual TensorShape getShape() const = 0;
  virtual size_t getSize() const = 0;
};

}  // namespace DlSystem
}  // namespace zdl
