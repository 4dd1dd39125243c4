/*
 * Plays a saved GPU recording as a model. Construction loads it and runs its kernels uncaptured to
 * learn its buffers, the first execute runs them again under capture, and later ones resend the
 * captured driver commands. The add methods store pointers that each execute reads afresh, so new
 * contents of an array reach the next run.
 */
#include "inferd/runners/ruvuvemodel.h"

#include <CL/cl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "inferd/ruvuve/ruvuve.h"

namespace {

[[noreturn]] void fail(const std::string& why) {
  fflush(stdout);
  fprintf(stderr, "failed to run the recording: %s\n", why.c_str());
  exit(EXIT_FAILURE);
}

}  // namespace

std::vector<float*> ruvuve_pair_inputs(size_t recorded, float* recurrent, float* traffic_convention, float* desire,
                                       float* net_input) {
  float* const ordered[4] = {recurrent, traffic_convention, desire, net_input};
  std::vector<float*> inputs(recorded, nullptr);
  const size_t k = recorded < 4 ? recorded : 4;
  // Both sides are aligned at their ends: with two recorded inputs, slot 0 takes desire and slot 1
  // net_input; with five, slot 0 stays null and slots 1 to 4 take the four arrays.
  for (size_t i = 0; i < k; i++) inputs[recorded - k + i] = ordered[4 - k + i];
  return inputs;
}

RuvuveModel::RuvuveModel(const char* path, float* loutput, size_t loutput_size, int runtime) : output(loutput) {
  (void)loutput_size;
  (void)runtime;
  ruvuve = new Ruvuve(true);
  if (!ruvuve->failure.empty()) fail(std::string(path) + ": " + ruvuve->failure);
  ruvuve->record = 0;
  if (ruvuve->load(path) != 0) fail(std::string(path) + " cannot be loaded (see above)");
  // This run must precede find_inputs_outputs: it creates any kernel not yet made, which fills in
  // the argument names the search compares.
  const cl_int err = ruvuve->clexec();
  if (err != CL_SUCCESS)
    fail(std::string(path) + ": its kernels do not run (OpenCL status " + std::to_string(err) + ")");
  ruvuve->find_inputs_outputs();
  if (!ruvuve->failure.empty()) fail(std::string(path) + ": " + ruvuve->failure);
}

void RuvuveModel::addRecurrent(float* state, int state_size) {
  (void)state_size;
  recurrent = state;
}

void RuvuveModel::addTrafficConvention(float* state, int state_size) {
  (void)state_size;
  trafficConvention = state;
}

void RuvuveModel::addDesire(float* state, int state_size) {
  (void)state_size;
  desire = state;
}

void RuvuveModel::execute(float* net_input_buf, int buf_size) {
  (void)buf_size;
  std::vector<float*> inputs =
      ruvuve_pair_inputs(ruvuve->inputs.size(), recurrent, trafficConvention, desire, net_input_buf);
  if (!recorded) {
    ruvuve->record = RECORD_CAPTURE;
    // Inputs go in before the kernels run, since the kernels read these mapped buffers.
    ruvuve->copy_inputs(inputs.data());
    const cl_int err = ruvuve->clexec();
    if (err != CL_SUCCESS) fail("its kernels do not run (OpenCL status " + std::to_string(err) + ")");
    ruvuve->copy_output(output);
    ruvuve->stop();
    recorded = true;
    if (!ruvuve->failure.empty()) fail("its GPU commands cannot be recorded: " + ruvuve->failure);
    return;
  }
  if (ruvuve->execute(inputs.data(), output, false) != 0) fail("the replay was refused: " + ruvuve->failure);
}

void* RuvuveModel::getInputBuf() {
  return ruvuve->input_clmem.size() > 3 ? &ruvuve->input_clmem[3] : nullptr;
}

size_t RuvuveModel::output_bytes() const {
  size_t size = 0;
  // Zero means that no output was found or that its size query failed.
  if (ruvuve->output == nullptr ||
      clGetMemObjectInfo(ruvuve->output, CL_MEM_SIZE, sizeof(size), &size, nullptr) != CL_SUCCESS)
    return 0;
  return size;
}
