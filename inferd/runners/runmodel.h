#pragma once

// The interface through which model code drives a network without knowing the engine that runs it.
//
// Ownership: a runner never owns the caller's arrays. The output array given at construction and every
// array registered with an add operation must outlive the runner; the input handed to `execute` must
// outlive that call. Calling order: construct; optionally register each extra input once, before the
// first `execute`; `execute` any number of times; destroy through a `RunModel` pointer. A runner is
// used by one thread.
//
// Runners take the same constructor arguments: the network file path, the output array, its length in
// floats (0 = take it from the network, where the runner supports that) and the engine selector
// (0 = CPU, 1 = GPU, 2 = DSP).
class RunModel {
 public:
  virtual ~RunModel() {}
  // Registers `state` (`state_size` floats) as the recurrent-state input; read at every later execute.
  virtual void addRecurrent(float* state, int state_size) = 0;
  // Registers the desire input.
  virtual void addDesire(float* state, int state_size) = 0;
  // Registers the traffic-convention input.
  virtual void addTrafficConvention(float* state, int state_size) = 0;
  // Runs the network once, synchronously, on `net_input_buf` (`buf_size` floats) and the registered
  // extra inputs; on return the results are in the output array given at construction.
  virtual void execute(float* net_input_buf, int buf_size) = 0;
  // A runner-specific handle to the runner's own GPU input buffer (a pointer to an OpenCL memory
  // handle), or null when the runner has none.
  virtual void* getInputBuf() { return nullptr; }
};

// Engine selectors of the runners' constructors.
constexpr int USE_CPU_MODEL = 0;
constexpr int USE_GPU_MODEL = 1;
constexpr int USE_DSP_MODEL = 2;
