// User buffers over caller memory and their process-wide factory.

#include <memory>
#include <string>

#include "DlSystem/IUserBufferFactory.hpp"
#include "SNPE/SNPEFactory.hpp"
#include "error.h"

namespace zdl {
namespace DlSystem {

// Zero stands for an encoding without a known size; createUserBuffer turns it into a refusal
// before using it as a divisor.
size_t UserBufferEncoding::getElementSize() const {
  switch (type_) {
    case ElementType_t::FLOAT:
      return 4;
    case ElementType_t::UNSIGNED8BIT:
    case ElementType_t::TF8:
      return 1;
    default:
      return 0;
  }
}

}  // namespace DlSystem

namespace internal {
namespace {

using DlSystem::TensorShape;
using DlSystem::UserBufferEncoding;

// A view of memory that belongs to the caller: nothing here allocates or frees it, so it must stay
// valid while the buffer is in use.
class UserBuffer : public DlSystem::IUserBuffer {
 public:
  UserBuffer(void* memory, size_t size, const TensorShape& strides, UserBufferEncoding::ElementType_t type)
      : memory_(memory), size_(size), strides_(strides), encoding_(type) {}

  const TensorShape& getStrides() const override { return strides_; }
  size_t getSize() const override { return size_; }
  size_t getOutputSize() const override { return size_; }
  bool setBufferAddress(void* buffer) override {
    // A refused null leaves the previous address in place. Size and strides do not change with the
    // address, so new memory must fit the same layout.
    if (buffer == nullptr) return fail("set user buffer address", "the address is null");
    memory_ = buffer;
    return true;
  }
  void* getBuffer() const override { return memory_; }
  const UserBufferEncoding& getEncoding() const override { return encoding_; }

 private:
  void* memory_;
  size_t size_;
  TensorShape strides_;
  // Built from the element type alone, so the caller's encoding object is not referenced after
  // creation.
  UserBufferEncoding encoding_;
};

class UserBufferFactory : public DlSystem::IUserBufferFactory {
 public:
  std::unique_ptr<DlSystem::IUserBuffer> createUserBuffer(void* buffer, size_t size, const TensorShape& strides,
                                                          UserBufferEncoding* encoding) override {
    const std::string what = "create user buffer";
    // In these returns the comma operator calls fail for its effect, drops its result and yields
    // the null pointer.
    if (encoding == nullptr) return fail(what, "no encoding"), nullptr;
    const size_t element = encoding->getElementSize();
    if (element == 0) return fail(what, "unknown element encoding"), nullptr;
    // Must precede the innermost check, where rank() - 1 would wrap around for an empty list.
    if (strides.rank() == 0) return fail(what, "no strides"), nullptr;
    // Dense layout only: the innermost stride is one element, and the outermost stride covers
    // the whole buffer; between them each stride must be a multiple of the next.
    if (strides[strides.rank() - 1] != element) {
      return fail(what, "innermost stride " + std::to_string(strides[strides.rank() - 1]) +
                            " is not the element size " + std::to_string(element)),
             nullptr;
    }
    // With 4-byte elements {48, 16, 4} passes, while {40, 16, 4} fails because 40 % 16 is 8. The
    // zero test comes first to keep the modulo defined, and the less-than test catches an outer
    // stride of 0, whose remainder is also 0.
    for (size_t i = 0; i + 1 < strides.rank(); ++i) {
      if (strides[i + 1] == 0 || strides[i] % strides[i + 1] != 0 || strides[i] < strides[i + 1]) {
        return fail(what, "stride " + std::to_string(strides[i]) + " does not hold a whole number of stride " +
                              std::to_string(strides[i + 1])),
               nullptr;
      }
    }
    // For floats, 12 bytes pass as three elements, but 10 bytes are refused.
    if (size == 0 || size % element != 0) {
      return fail(what, "byte size " + std::to_string(size) + " is not a positive number of elements"), nullptr;
    }
    return std::make_unique<UserBuffer>(buffer, size, strides, encoding->getElementType());
  }
};

}  // namespace
}  // namespace internal

namespace SNPE {

// The static is initialised once even with concurrent first calls, and since it is never deleted,
// code running during static destruction can still use it.
DlSystem::IUserBufferFactory& SNPEFactory::getUserBufferFactory() {
  static internal::UserBufferFactory* factory = new internal::UserBufferFactory();  // lives until exit
  return *factory;
}

}  // namespace SNPE
}  // namespace zdl
