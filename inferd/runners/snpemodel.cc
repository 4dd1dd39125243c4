#include "inferd/runners/snpemodel.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "common/check.h"
#include "common/util.h"
#include "inferd/exit_handler.h"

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

}  // namespace

void PrintErrorStringAndExit() {
  fprintf(stderr, "%s\n", zdl::DlSystem::getLastErrorString());
  fflush(stderr);
  std::exit(EXIT_FAILURE);
}

SNPEModel::SNPEModel(const char* path, float* loutput, size_t loutput_size, int runtime)
    : Runtime(runtime_for(runtime)), output(loutput), output_size(loutput_size) {
  CHECK(zdl::SNPE::SNPEFactory::isRuntimeAvailable(Runtime));

  model_data = util::read_file(path);
  CHECK(model_data.size() > 0);

  std::unique_ptr<zdl::DlContainer::IDlContainer> container =
      zdl::DlContainer::IDlContainer::open(reinterpret_cast<const uint8_t*>(model_data.data()), model_data.size());
  if (!container) PrintErrorStringAndExit();
  printf("loaded model with size: %lu\n", model_data.size());

  // A build can fail for passing reasons (the engine busy); it is tried again after a pause, a
  // bounded number of times, and an exit request ends the wait.
  zdl::SNPE::SNPEBuilder snpe_builder(container.get());
  for (int attempt = 1; !snpe; attempt++) {
    snpe = snpe_builder.setOutputLayers({})
               .setRuntimeProcessor(Runtime)
               .setUseUserSuppliedBuffers(true)
               .setPerformanceProfile(zdl::DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE)
               .build();
    if (snpe) break;
    fprintf(stderr, "%s\n", zdl::DlSystem::getLastErrorString());
    if (attempt == BUILD_ATTEMPTS) {
      fprintf(stderr, "failed to build the network %s: gave up after %d attempts\n", path, attempt);
      fflush(stderr);
      std::exit(EXIT_FAILURE);
    }
    for (int waited = 0; waited < BUILD_RETRY_MS && !ExitHandler::do_exit; waited += 10) util::sleep_for(10);
    if (ExitHandler::do_exit) {
      fflush(stderr);
      std::exit(EXIT_SUCCESS);
    }
  }

  // the input tensor
  zdl::DlSystem::Optional<zdl::DlSystem::StringList> strListi = snpe->getInputTensorNames();
  if (!strListi) throw std::runtime_error("Error obtaining Input tensor names");
  const char* input_tensor_name = (*strListi).at(0);

  zdl::DlSystem::Optional<zdl::DlSystem::StringList> output_names = snpe->getOutputTensorNames();
  if (!output_names) throw std::runtime_error("Error obtaining Output tensor names");
  const zdl::DlSystem::StringList& strListo = *output_names;
  CHECK(strListo.size() == 1);
  const char* output_tensor_name = strListo.at(0);

  printf("model: %s -> %s\n", input_tensor_name, output_tensor_name);

  zdl::DlSystem::IUserBufferFactory& ub_factory = zdl::SNPE::SNPEFactory::getUserBufferFactory();

  {
    zdl::DlSystem::Optional<zdl::DlSystem::TensorShape> bufferShape = snpe->getInputDimensions(input_tensor_name);
    if (!bufferShape) throw std::runtime_error("Error obtaining the input shape");
    std::vector<size_t> dims;
    size_t product = 1;
    for (size_t i = 0; i < bufferShape->rank(); i++) {
      dims.push_back((*bufferShape)[i]);
      product *= (*bufferShape)[i];
    }
    printf("input product is %lu\n", product);
    inputBuffer = ub_factory.createUserBuffer(nullptr, product * sizeof(float), dense_float_strides(dims),
                                              &user_buffer_encoding_float);
    CHECK(inputBuffer != nullptr);
    inputMap.add(input_tensor_name, inputBuffer.get());
  }

  {
    zdl::DlSystem::Optional<const zdl::DlSystem::IBufferAttributes*> attributes =
        snpe->getInputOutputBufferAttributes(output_tensor_name);
    if (!attributes) throw std::runtime_error("Error obtaining the output shape");
    const zdl::DlSystem::TensorShape bufferShape = (*attributes)->getDims();
    if (output_size != 0) {
      CHECK(output_size == bufferShape[1]);
    } else {
      output_size = bufferShape[1];
    }
    std::vector<size_t> output_strides = {output_size * sizeof(float), sizeof(float)};
    outputBuffer =
        ub_factory.createUserBuffer(output, output_size * sizeof(float), output_strides, &user_buffer_encoding_float);
    CHECK(outputBuffer != nullptr);
    outputMap.add(output_tensor_name, outputBuffer.get());
  }
}

SNPEModel::~SNPEModel() = default;

std::unique_ptr<zdl::DlSystem::IUserBuffer> SNPEModel::addExtra(float* state, int state_size, int idx) {
  zdl::DlSystem::Optional<zdl::DlSystem::StringList> strListi = snpe->getInputTensorNames();
  if (!strListi) throw std::runtime_error("Error obtaining Input tensor names");
  const char* input_tensor_name = (*strListi).at(idx);
  printf("adding index %d: %s\n", idx, input_tensor_name);

  zdl::DlSystem::IUserBufferFactory& ub_factory = zdl::SNPE::SNPEFactory::getUserBufferFactory();
  std::vector<size_t> strides = {state_size * sizeof(float), sizeof(float)};
  std::unique_ptr<zdl::DlSystem::IUserBuffer> ret =
      ub_factory.createUserBuffer(state, state_size * sizeof(float), strides, &user_buffer_encoding_float);
  CHECK(ret != nullptr);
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

void SNPEModel::execute(float* net_input_buf, int buf_size) {
  (void)buf_size;
  // The GPU engine records its work on the first run and replays it afterwards; until the recorder
  // exists that engine never gets this far (it is reported unavailable at construction).
  bool ret = inputBuffer->setBufferAddress(net_input_buf);
  CHECK(ret == true);
  if (!snpe->execute(inputMap, outputMap)) {
    PrintErrorStringAndExit();
  }
}
