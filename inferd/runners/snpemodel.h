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
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "inferd/runners/runmodel.h"

class Ruvuve;

// Runs a network file through the neural-network SDK on the CPU, GPU or DSP engine, exchanging
// inputs and outputs through the caller's arrays (no copies: the SDK reads and writes them in place).
//
// The constructor loads and builds the network. Whatever keeps it from doing so (an engine the
// device lacks, a file that is missing or not a network, a network whose input or output does not
// fit the caller's arrays, a build that keeps failing) ends the process the same way: the reason on
// standard error and exit status 1. The output array and every registered extra input must
// outlive the runner. One thread.
class SNPEModel : public RunModel {
 public:
  // `path`: the network file. `loutput`: the caller's array of `loutput_size` floats (0 = as many as
  // the network outputs). `runtime`: 1 GPU, 2 DSP, anything else CPU. `linput_size`: the floats the
  // caller hands to every execute; the network's input must be exactly that many (0 = whatever the
  // network takes). `should_exit`: asked between build attempts; when it says so, the constructor
  // returns with the network unbuilt, and the runner must then only be destroyed.
  SNPEModel(const char* path, float* loutput, size_t loutput_size, int runtime, size_t linput_size = 0,
            std::function<bool()> should_exit = nullptr);
  ~SNPEModel() override;
  SNPEModel(const SNPEModel&) = delete;
  SNPEModel& operator=(const SNPEModel&) = delete;

  void addRecurrent(float* state, int state_size) override;
  void addTrafficConvention(float* state, int state_size) override;
  void addDesire(float* state, int state_size) override;
  // `net_input_buf` must hold as many floats as the network's input; `buf_size` is not used.
  void execute(float* net_input_buf, int buf_size) override;

 private:
  std::unique_ptr<zdl::DlSystem::IUserBuffer> addExtra(float* state, int state_size, int idx);
  // One run through the SDK with `net_input_buf` as the input.
  void run_sdk(float* net_input_buf);
  // The GPU engine's first execute: records a run, checks its replay, and replays from then on.
  void record_gpu(float* net_input_buf);
  // Gives the recording up for good: the SDK runs every later execute. Says why, once.
  void keep_sdk(const std::string& why);

  Ruvuve* ruvuve = nullptr;  // the GPU command recorder; unused until the GPU engine records
  bool sdk_only = false;     // the GPU engine could not be recorded: the SDK runs every execute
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

// Writes the SDK's last error text and a line break to standard error and exits with status 1
// (or throws it, see snpemodel_throw_failures).
[[noreturn]] void PrintErrorStringAndExit();

// A runner's failure, thrown instead of ending the process when snpemodel_throw_failures(true)
// was called. what() is the text the process would have written to standard error.
class SNPEModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Process-wide choice of what a runner's failures do: false (the default, the daemon's way) ends
// the process with the reason on standard error and exit status 1; true throws SNPEModelError
// with the same reason, for a program that goes on without the network (the Python module, where
// a network file that cannot be used must not take the interpreter with it). A runner whose
// constructor throws is not made; one whose execute throws may be destroyed or run again.
void snpemodel_throw_failures(bool on);
