#pragma once

#include "DlSystem/ITensor.hpp"

namespace zdl {
namespace DlSystem {

// Factory of SDK-owned tensors; not offered on this platform (see ITensor).
class ITensorFactory {
 public:
  virtual ~ITensorFactory() = default;
};

}  // namespace DlSystem
}  // namespace zdl
