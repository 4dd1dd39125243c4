#pragma once

// Engine and performance-profile selectors of the network SDK.

namespace zdl {
namespace DlSystem {

// The engine a network runs on.
enum class Runtime_t {
  // Float32 arithmetic on the CPU cores.
  CPU_FLOAT32 = 0,
  // Float32 arithmetic with half-float storage on the GPU.
  GPU_FLOAT32_16_HYBRID = 1,
  // 8-bit fixed-point arithmetic on the DSP; needs a quantised network.
  DSP_FIXED8_TF = 2,
  // Short names of the same engines.
  CPU = CPU_FLOAT32,
  GPU = GPU_FLOAT32_16_HYBRID,
  DSP = DSP_FIXED8_TF,
};

// How much of the device a network may use while it runs. On this host HIGH_PERFORMANCE and
// BURST use every core, POWER_SAVER and LOW_POWER_SAVER one core, the others half of the cores.
enum class PerformanceProfile_t {
  DEFAULT = 0,
  HIGH_PERFORMANCE = 1,
  POWER_SAVER = 2,
  SYSTEM_SETTINGS = 3,
  SUSTAINED_HIGH_PERFORMANCE = 4,
  BURST = 5,
  LOW_POWER_SAVER = 6,
  HIGH_POWER_SAVER = 7,
  BALANCED = 8,
};

}  // namespace DlSystem
}  // namespace zdl
