#pragma once

#include "DlSystem/IUserBuffer.hpp"
#include "DlSystem/TensorShape.hpp"

namespace zdl {
namespace DlSystem {

// What a network expects of the user buffer bound to one of its tensors.
class IBufferAttributes {
 public:
  virtual ~IBufferAttributes() = default;
  // The tensor's dimensions, outermost first.
  virtual const TensorShape& getDims() const = 0;
  // The element encoding the network exchanges (always float on this platform).
  virtual const UserBufferEncoding& getEncoding() const = 0;
};

}  // namespace DlSystem
}  // namespace zdl
