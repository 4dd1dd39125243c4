#pragma once

#include "DlSystem/DlEnums.hpp"
#include "DlSystem/IUserBufferFactory.hpp"

namespace zdl {
namespace SNPE {

class SNPEFactory {
 public:
  // True when networks can be built for `runtime` on this device. On this host: the CPU and
  // the DSP engines are available, the GPU engine is not.
  static bool isRuntimeAvailable(DlSystem::Runtime_t runtime);
  // The process-wide user-buffer factory; lives until the process ends. Thread-safe.
  static DlSystem::IUserBufferFactory& getUserBufferFactory();
};

}  // namespace SNPE
}  // namespace zdl
