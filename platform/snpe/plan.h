#pragma once

// What a built network runs, step by step: for tests and tools that must know which engine
// operator each node became, and in which element type it computes.

#include <string>
#include <vector>

#include "SNPE/SNPE.hpp"

namespace zdl {
namespace internal {

struct PlanStep {
  std::string node;                 // the node's name (its first output's when unnamed); "" for the edges
  std::string op;                   // its operator ("input"/"output" for the conversions at the edges)
  std::string kernel;               // the engine operator, e.g. "convolution2d_nhwc_qc8", "host_concat"
  bool int8 = false;                // computes on 8-bit integers
  std::vector<std::string> merged;  // nodes folded into it (BatchNormalization, activations)
};

// The steps of `net` in execution order; empty for a network this library did not build.
std::vector<PlanStep> network_plan(const SNPE::SNPE& net);

// The memory of the values of a CPU or DSP network: `peak` bytes as planned (values whose
// lifetimes do not overlap share memory: the most alive at once), against `separate`, the sum of
// all of them; both 0 for a network of another engine.
struct ValueMemory {
  size_t peak = 0, separate = 0;
};
ValueMemory network_value_memory(const SNPE::SNPE& net);

// Where a CPU or DSP network's time goes: once timing is on, every run adds each step's time to
// `ms` (one entry per step of network_plan()) and counts itself in `runs`. Timing costs two clock
// reads per step; it is off unless a tool turns it on. False for a network of another engine.
struct StepTimes {
  size_t runs = 0;
  std::vector<double> ms;
};
bool network_time_steps(SNPE::SNPE& net, bool on);
StepTimes network_step_times(const SNPE::SNPE& net);

// The thread count that a CPU or DSP network's recent runs chose; 0 for a network of another
// engine.
int network_threads(const SNPE::SNPE& net);

}  // namespace internal
}  // namespace zdl
