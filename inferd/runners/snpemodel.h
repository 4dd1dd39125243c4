#pragma once

#include <DlContainer/IDlContainer.hpp>
#include <DlSystem/DlError.hpp>
#include <DlSystem/IUserBuffer.hpp>
#include <DlSystem/IUserBufferFactory.hpp>
#include <DlSystem/UserBufferMap.hpp>
#include <SNPE/SNPE.hpp>
#include <SNPE/SNPEBuilder.hpp>
#include <SNPE/SNPEFactory.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "inferd/runners/runmodel.h"

class Ruvuve;

// Runs a network file through the neural-network SDK on the CPU, GPU or DSP engine, exchanging
// inputs and outputs through the caller's arrays (no copies: the SDK reads and writes them in place).
//
// The constructor loads and builds the network and ends the process when it cannot (assertion
// failures for installation faults; the SDK's error text and status 1 for a file the SDK refuses or a
// build that keeps failing). The output array and every registered extra input must outlive the
// runner. One thread.
class SNPEModel : public RunModel {
 public:
  // `path`: the network file. `loutput`: the caller's array of `loutput_size` floats (0 = as many as
  // the network outputs). `runtime`: 1 GPU, 2 DSP, anything else CPU.
  SNPEModel(const char* path, float* loutput, size_t loutput_size, int runtime);
  ~SNPEModel() override;
  SNPEModel(const SNPEModel&) = delete;
  SNPEModel& operator=(const SNPEModel&) = delete;

  void addRecurrent(float* state, int state_size) override;
  void addTrafficConvention(float* state, int state_size) override;
  void addDesire(float* state, int state_size) override;
  // `net_input_buf` must hold at least as many floats as the network's input; `buf_size` is not used.
  void execute(float* net_input_buf, int buf_size) override;

 private:
  std::unique_ptr<zdl::DlSystem::IUserBuffer> addExtra(float* state, int state_size, int idx);

  Ruvuve* ruvuve = nullptr;  // the GPU command recorder; unused until the GPU engine records
  std::string model_data;
  zdl::DlSystem::Runtime_t Runtime;
  std::unique_ptr<zdl::SNPE::SNPE> snpe;

  zdl::DlSystem::UserBufferMap inputMap;
  std::unique_ptr<zdl::DlSystem::IUserBuffer> inputBuffer;

  zdl::DlSystem::UserBufferMap outputMap;
  std::unique_ptr<zdl::DlSystem::IUserBuffer> outputBuffer;
  float* output;
  size_t output_size;

  float* recurrent = nullptr;
  size_t recurrent_size = 0;
  std::unique_ptr<zdl::DlSystem::IUserBuffer> recurrentBuffer;
  float* trafficConvention = nullptr;
  std::unique_ptr<zdl::DlSystem::IUserBuffer> trafficConventionBuffer;
  float* desire = nullptr;
  std::unique_ptr<zdl::DlSystem::IUserBuffer> desireBuffer;
};

// Writes the SDK's last error text and a line break to standard error and exits with status 1.
[[noreturn]] void PrintErrorStringAndExit();
