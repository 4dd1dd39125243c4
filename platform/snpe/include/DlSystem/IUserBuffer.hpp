#pragma once

#include <cstddef>
#include <cstdint>

#include "DlSystem/TensorShape.hpp"

namespace zdl {
namespace DlSystem {

// How the elements of a user buffer are stored.
class UserBufferEncoding {
 public:
  enum class ElementType_t {
    UNKNOWN = 0,
    FLOAT = 1,
    UNSIGNED8BIT = 2,
    TF8 = 10,
  };

  explicit UserBufferEncoding(ElementType_t type) : type_(type) {}
  virtual ~UserBufferEncoding() = default;

  ElementType_t getElementType() const { return type_; }
  // Bytes per element: 4 for FLOAT, 1 for the 8-bit types, 0 for UNKNOWN.
  virtual size_t getElementSize() const;

 private:
  ElementType_t type_;
};

// Dense 32-bit float elements.
class UserBufferEncodingFloat : public UserBufferEncoding {
 public:
  UserBufferEncodingFloat() : UserBufferEncoding(ElementType_t::FLOAT) {}
};

// A tensor's memory owned by the caller. The buffer never owns or frees the memory; the memory
// must stay valid while the buffer is bound in a map that a network executes.
class IUserBuffer {
 public:
  virtual ~IUserBuffer() = default;

  // Byte strides, outermost first, as given at creation.
  virtual const TensorShape& getStrides() const = 0;
  // Byte size of the memory, as given at creation.
  virtual size_t getSize() const = 0;
  // Bytes the network actually reads or writes (equal to getSize on this platform).
  virtual size_t getOutputSize() const = 0;
  // Points the buffer at other memory of the same byte size. Returns true when accepted
  // (null is refused). The buffer then reads from, or writes to, that memory.
  virtual bool setBufferAddress(void* buffer) = 0;
  // The current memory (null until set).
  virtual void* getBuffer() const = 0;
  virtual const UserBufferEncoding& getEncoding() const = 0;
};

}  // namespace DlSystem
}  // namespace zdl
