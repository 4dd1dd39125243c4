#pragma once

#include <cstddef>
#include <vector>

#include "inferd/runners/runmodel.h"

class Ruvuve;

// The recorder's input buffers, in the order it found them, paired with a runner's arrays:
// networks take their inputs in the order recurrent state, traffic convention, desire, network
// input, and the GPU engine feeds them last first, so a network with k inputs has the last k of
// these four (the network input alone for one input; all four, in this order, for four). An
// input past four gets null (left as it is).
std::vector<float*> ruvuve_pair_inputs(size_t recorded, float* recurrent, float* traffic_convention, float* desire,
                                       float* net_input);

// Runs a recording of the GPU command recorder (a file saved by Ruvuve::save): no SDK at all. The
// recording's kernels run once to find its inputs and output, the first execute records the GPU
// driver commands they cause, and every later execute replays those commands.
//
// A recording that cannot be loaded, or that the recorder cannot replay, ends the process with a
// line on standard error and exit status 1. The caller's arrays must outlive the runner.
class RuvuveModel : public RunModel {
 public:
  // `loutput_size` and `runtime` are not used: the recording knows its sizes and runs on the GPU.
  RuvuveModel(const char* path, float* loutput, size_t loutput_size, int runtime);
  ~RuvuveModel() override = default;
  RuvuveModel(const RuvuveModel&) = delete;
  RuvuveModel& operator=(const RuvuveModel&) = delete;

  void addRecurrent(float* state, int state_size) override;
  void addTrafficConvention(float* state, int state_size) override;
  void addDesire(float* state, int state_size) override;
  void execute(float* net_input_buf, int buf_size) override;
  // The fourth recorded input buffer (a cl_mem pointer) when there are more than three, else null.
  void* getInputBuf() override;

  // Bytes of the recording's output buffer, and a new output array of at least that many, for a
  // caller that learns the output's size from the recording.
  size_t output_bytes() const;
  void setOutput(float* loutput) { output = loutput; }

 private:
  Ruvuve* ruvuve;  // never destroyed: recorders live until the process ends
  bool recorded = false;
  float* output;
  float* recurrent = nullptr;
  float* trafficConvention = nullptr;
  float* desire = nullptr;
};
