#include "inferd/runners/snpemodel.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/check.h"
#include "common/util.h"
#include "inferd/runners/ruvuvemodel.h"
#include "inferd/ruvuve/ruvuve.h"

namespace {

// A build that keeps failing is retried this many times, this far apart, unless an exit is requested.
constexpr int BUILD_ATTEMPTS = 10;
constexpr int BUILD_RETRY_MS = 500;

zdl::DlSystem::Runtime_t runtime_for(int runtime) {
  switch (runtime) {
    case USE_GPU_MODEL:
      return zdl::DlSystem::Runtime_t::GPU_FLOAT32_16_HYBRID;
    case USE_DSP_MODEL:
      return zdl::DlSystem::Runtime_t::DSP_FIXED8_TF;
    default:
      return zdl::DlSystem::Runtime_t::CPU_FLOAT32;
  }
}

// Byte strides of a dense row-major float tensor of these dimensions, outermost first.
std::vector<size_t> dense_float_strides(const std::vector<size_t>& dims) {
  std::vector<size_t> strides(dims.size());
  size_t stride = sizeof(float);
  for (size_t i = dims.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= dims[i];
  }
  return strides;
}

zdl::DlSystem::UserBufferEncodingFloat user_buffer_encoding_float;

std::atomic<bool> throw_failures{false};

// The one way the runner fails: the reason on standard error, exit status 1 (or thrown, for a
// program that asked for that).
[[noreturn]] void fail(const std::string& text) {
  if (throw_failures) throw SNPEModelError(text);
  fprintf(stderr, "%s\n", text.c_str());
  fflush(stderr);
  std::exit(EXIT_FAILURE);
}

[[noreturn]] void fail_load(const char* path, const std::string& why) {
  fail(std::string("failed to load network ") + path + ": " + why);
}

std::string shape_text(const std::vector<size_t>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); i++) text += (i ? ", " : "") + std::to_string(dims[i]);
  return text + "]";
}

std::vector<size_t> dims_of(const zdl::DlSystem::TensorShape& shape) {
  std::vector<size_t> dims;
  for (size_t i = 0; i < shape.rank(); i++) dims.push_back(shape[i]);
  return dims;
}

// The element count of a shape; false when it is 0 or does not fit a byte size.
bool element_count(const std::vector<size_t>& dims, size_t* count) {
  size_t n = 1;
  for (size_t d : dims) {
    if (__builtin_mul_overflow(n, d, &n)) return false;
  }
  *count = n;
  return n > 0 && n <= SIZE_MAX / sizeof(float);
}

}  // namespace

void snpemodel_throw_failures(bool on) {
  throw_failures = on;
}

void PrintErrorStringAndExit() {
  fail(zdl::DlSystem::getLastErrorString());
}

SNPEModel::SNPEModel(const char* path, float* loutput, size_t loutput_size, int runtime, size_t linput_size,
                     std::function<bool()> should_exit)
    : Runtime(runtime_for(runtime)), output(loutput), output_size(loutput_size) {
  if (!zdl::SNPE::SNPEFactory::isRuntimeAvailable(Runtime)) {
    fail_load(path, "engine " + std::to_string(static_cast<int>(Runtime)) + " is not available on this device");
  }

  model_data = util::read_file(path);
  if (model_data.empty()) fail_load(path, "the file is missing, empty or not a regular file");

  std::unique_ptr<zdl::DlContainer::IDlContainer> container =
      zdl::DlContainer::IDlContainer::open(reinterpret_cast<const uint8_t*>(model_data.data()), model_data.size());
  if (!container) PrintErrorStringAndExit();
  printf("loaded model with size: %lu\n", model_data.size());

  // A build can fail for passing reasons (the engine busy); it is tried again after a pause, a
  // bounded number of times, and an exit request ends the wait.
  // A reason is printed when it is new, not again on every attempt; the last one ends the message.
  zdl::SNPE::SNPEBuilder snpe_builder(container.get());
  std::string reason;
  for (int attempt = 1; !snpe; attempt++) {
    snpe = snpe_builder.setOutputLayers({})
               .setRuntimeProcessor(Runtime)
               .setUseUserSuppliedBuffers(true)
               .setPerformanceProfile(zdl::DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE)
               .build();
    if (snpe) break;
    const std::string last = zdl::DlSystem::getLastErrorString();
    if (attempt == BUILD_ATTEMPTS)
      fail_load(path, "gave up building it after " + std::to_string(attempt) + " attempts: " + last);
    if (last != reason) fprintf(stderr, "%s (trying again)\n", last.c_str());
    reason = last;
    bool stop = false;
    for (int waited = 0; waited < BUILD_RETRY_MS && !(stop = should_exit && should_exit()); waited += 10) {
      util::sleep_for(10);
    }
    if (stop) return;
  }

  zdl::DlSystem::Optional<zdl::DlSystem::StringList> strListi = snpe->getInputTensorNames();
  if (!strListi || (*strListi).size() == 0) fail_load(path, "Error obtaining Input tensor names");
  const char* input_tensor_name = (*strListi).at(0);

  zdl::DlSystem::Optional<zdl::DlSystem::StringList> output_names = snpe->getOutputTensorNames();
  if (!output_names) fail_load(path, "Error obtaining Output tensor names");
  const zdl::DlSystem::StringList& strListo = *output_names;
  if (strListo.size() != 1) fail_load(path, std::to_string(strListo.size()) + " outputs where one is bound");
  const char* output_tensor_name = strListo.at(0);

  printf("model: %s -> %s\n", input_tensor_name, output_tensor_name);

  zdl::DlSystem::IUserBufferFactory& ub_factory = zdl::SNPE::SNPEFactory::getUserBufferFactory();

  // The input: read in place from the caller's array at every execute, so the network must take
  // exactly what the caller hands over, never more.
  {
    zdl::DlSystem::Optional<zdl::DlSystem::TensorShape> bufferShape = snpe->getInputDimensions(input_tensor_name);
    if (!bufferShape) fail_load(path, "Error obtaining the input shape");
    const std::vector<size_t> dims = dims_of(*bufferShape);
    size_t product = 0;
    if (!element_count(dims, &product)) fail_load(path, "input of shape " + shape_text(dims) + " has no usable size");
    if (linput_size != 0 && product != linput_size) {
      fail_load(path, "input of shape " + shape_text(dims) + " takes " + std::to_string(product) + " floats where " +
                          std::to_string(linput_size) + " are bound");
    }
    printf("input product is %lu\n", product);
    inputBuffer = ub_factory.createUserBuffer(nullptr, product * sizeof(float), dense_float_strides(dims),
                                              &user_buffer_encoding_float);
    if (!inputBuffer) PrintErrorStringAndExit();
    inputMap.add(input_tensor_name, inputBuffer.get());
  }

  // The output: written in place into the caller's array, n floats in the output's own order
  // whatever its shape ([1, n] for a head, [1, C, H, W] for a map): the flat buffer has the
  // output's element count.
  {
    zdl::DlSystem::Optional<const zdl::DlSystem::IBufferAttributes*> attributes =
        snpe->getInputOutputBufferAttributes(output_tensor_name);
    if (!attributes) fail_load(path, "Error obtaining the output shape");
    const std::vector<size_t> dims = dims_of((*attributes)->getDims());
    size_t product = 0;
    if (!element_count(dims, &product)) fail_load(path, "output of shape " + shape_text(dims) + " has no usable size");
    if (output_size != 0 && output_size != product) {
      fail_load(path,
                "output of " + std::to_string(product) + " floats where " + std::to_string(output_size) + " are bound");
    }
    output_size = product;
    std::vector<size_t> output_strides = {output_size * sizeof(float), sizeof(float)};
    outputBuffer =
        ub_factory.createUserBuffer(output, output_size * sizeof(float), output_strides, &user_buffer_encoding_float);
    if (!outputBuffer) PrintErrorStringAndExit();
    outputMap.add(output_tensor_name, outputBuffer.get());
  }
  fflush(stdout);  // the lines above tell that the network is loaded
}

SNPEModel::~SNPEModel() {
  // The recorder lives until the process ends, and its recording names the GPU buffers of this
  // network (its inputs stay mapped): the network stays as long, and both stay reachable.
  if (ruvuve != nullptr) {
    static auto* recorded = new std::vector<std::pair<Ruvuve*, std::unique_ptr<zdl::SNPE::SNPE>>>;
    recorded->emplace_back(ruvuve, std::move(snpe));
  }
}

std::unique_ptr<zdl::DlSystem::IUserBuffer> SNPEModel::addExtra(float* state, int state_size, int idx) {
  zdl::DlSystem::Optional<zdl::DlSystem::StringList> strListi = snpe->getInputTensorNames();
  if (!strListi || static_cast<size_t>(idx) >= (*strListi).size()) fail("Error obtaining Input tensor names");
  const char* input_tensor_name = (*strListi).at(idx);
  printf("adding index %d: %s\n", idx, input_tensor_name);

  zdl::DlSystem::IUserBufferFactory& ub_factory = zdl::SNPE::SNPEFactory::getUserBufferFactory();
  std::vector<size_t> strides = {state_size * sizeof(float), sizeof(float)};
  std::unique_ptr<zdl::DlSystem::IUserBuffer> ret =
      ub_factory.createUserBuffer(state, state_size * sizeof(float), strides, &user_buffer_encoding_float);
  if (!ret) PrintErrorStringAndExit();
  inputMap.add(input_tensor_name, ret.get());
  return ret;
}

void SNPEModel::addRecurrent(float* state, int state_size) {
  recurrent = state;
  recurrent_size = state_size;
  recurrentBuffer = addExtra(state, state_size, 3);
}

void SNPEModel::addTrafficConvention(float* state, int state_size) {
  trafficConvention = state;
  trafficConventionBuffer = addExtra(state, state_size, 2);
}

void SNPEModel::addDesire(float* state, int state_size) {
  desire = state;
  desireBuffer = addExtra(state, state_size, 1);
}

void SNPEModel::run_sdk(float* net_input_buf) {
  // The input array is the caller's own: a buffer that refuses it is the program's mistake.
  bool ret = inputBuffer->setBufferAddress(net_input_buf);
  CHECK(ret == true);
  if (!snpe->execute(inputMap, outputMap)) PrintErrorStringAndExit();
}

void SNPEModel::keep_sdk(const std::string& why) {
  printf("ruvuve: %s; the network runs through the SDK\n", why.c_str());
  fflush(stdout);
  sdk_only = true;
}

void SNPEModel::execute(float* net_input_buf, int buf_size) {
  (void)buf_size;
  CHECK(snpe != nullptr);  // an unbuilt runner (the exit request came first) is only destroyed
  if (Runtime != zdl::DlSystem::Runtime_t::GPU_FLOAT32_16_HYBRID || sdk_only) return run_sdk(net_input_buf);
  if (ruvuve == nullptr) return record_gpu(net_input_buf);
  std::vector<float*> inputs =
      ruvuve_pair_inputs(ruvuve->inputs.size(), recurrent, trafficConvention, desire, net_input_buf);
  CHECK(ruvuve->execute(inputs.data(), output, false) == 0);  // a sound recording only refuses by mistake
}

void SNPEModel::record_gpu(float* net_input_buf) {
  // The first run compiles every kernel for its work sizes, so the recorded run only launches.
  run_sdk(net_input_buf);
  if (recurrent) memset(recurrent, 0, recurrent_size * sizeof(float));
  // (Without the hooks no allocation is seen; the recorder then says what is missing itself.)
  if (g_fd == -1 && ruvuve_hooks_present()) {
    return keep_sdk("no GPU memory has been allocated, so there is nothing to record");
  }
  ruvuve = new Ruvuve(false);  // never destroyed: it stays current for the life of the process
  if (!ruvuve->failure.empty()) return keep_sdk("the recorder cannot be made: " + ruvuve->failure);
  run_sdk(net_input_buf);
  ruvuve->stop();
  if (!ruvuve->failure.empty()) return keep_sdk("the run cannot be recorded: " + ruvuve->failure);
  printf("ruvuve cached\n");

  // The replay must give the recorded run's result bit for bit.
  std::vector<float> reference(output, output + output_size);
  memset(output, 0, output_size * sizeof(float));
  if (recurrent) memset(recurrent, 0, recurrent_size * sizeof(float));
  std::vector<float*> inputs =
      ruvuve_pair_inputs(ruvuve->inputs.size(), recurrent, trafficConvention, desire, net_input_buf);
  if (ruvuve->execute(inputs.data(), output, false) != 0) {
    run_sdk(net_input_buf);
    return keep_sdk("the recording cannot be replayed: " + ruvuve->failure);
  }
  if (memcmp(output, reference.data(), output_size * sizeof(float)) != 0) {
    for (size_t i = 0; i < output_size; i++) printf("mismatch %3zu: %f %f\n", i, output[i], reference[i]);
    fflush(stdout);
    CHECK(false);
  }
  printf("ruvuve selftest passed\n");
  fflush(stdout);
}
