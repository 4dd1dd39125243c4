// libFuzzer target: arbitrary bytes as a network file. Opening, building on both engines and
// running must end in a result or a readable error, never a crash, a hang or a sanitizer report.
// The caller's buffers end where an inaccessible page begins, so that the engine's kernels
// (built without the sanitizers) fault on any access past the end of one.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "DlContainer/IDlContainer.hpp"
#include "DlSystem/IUserBufferFactory.hpp"
#include "SNPE/SNPEBuilder.hpp"
#include "SNPE/SNPEFactory.hpp"

namespace {

// `n` floats of 0.5 that end exactly where an inaccessible page begins.
class GuardedFloats {
 public:
  explicit GuardedFloats(size_t n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (n * sizeof(float) + page - 1) / page * page + page;
    void* p = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    base_ = static_cast<char*>(p);
    if (mprotect(base_ + span_ - page, page, PROT_NONE) != 0) abort();
    data_ = reinterpret_cast<float*>(base_ + span_ - page - n * sizeof(float));
    for (size_t i = 0; i < n; ++i) data_[i] = 0.5f;
  }
  ~GuardedFloats() { munmap(base_, span_); }
  GuardedFloats(const GuardedFloats&) = delete;
  GuardedFloats& operator=(const GuardedFloats&) = delete;
  float* data() const { return data_; }

 private:
  size_t span_;
  char* base_;
  float* data_;
};

void run(zdl::SNPE::SNPE* net) {
  zdl::DlSystem::UserBufferEncodingFloat enc;
  auto& factory = zdl::SNPE::SNPEFactory::getUserBufferFactory();
  std::vector<std::unique_ptr<GuardedFloats>> data;
  std::vector<std::unique_ptr<zdl::DlSystem::IUserBuffer>> buffers;
  zdl::DlSystem::UserBufferMap in, out;
  size_t total = 0;
  auto bind = [&](const char* name, const zdl::DlSystem::TensorShape& dims, zdl::DlSystem::UserBufferMap* map) {
    size_t n = 1;
    for (size_t i = 0; i < dims.rank(); ++i) n *= dims[i];
    total += n;
    if (total > (1u << 22)) return false;
    data.push_back(std::make_unique<GuardedFloats>(n));
    auto b = factory.createUserBuffer(data.back()->data(), n * sizeof(float), std::vector<size_t>{n * sizeof(float), 4},
                                      &enc);
    if (!b) return false;
    map->add(name, b.get());
    buffers.push_back(std::move(b));
    return true;
  };
  const auto in_names = *net->getInputTensorNames();
  const auto out_names = *net->getOutputTensorNames();
  if (in_names.size() + out_names.size() > 64) return;
  for (size_t i = 0; i < in_names.size(); ++i)
    if (!bind(in_names.at(i), *net->getInputDimensions(in_names.at(i)), &in)) return;
  for (size_t i = 0; i < out_names.size(); ++i)
    if (!bind(out_names.at(i), (*net->getInputOutputBufferAttributes(out_names.at(i)))->getDims(), &out)) return;
  net->execute(in, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  auto container = zdl::DlContainer::IDlContainer::open(bytes, size);
  if (!container) return 0;
  for (auto rt : {zdl::DlSystem::Runtime_t::CPU_FLOAT32, zdl::DlSystem::Runtime_t::DSP_FIXED8_TF}) {
    zdl::SNPE::SNPEBuilder builder(container.get());
    auto net = builder.setRuntimeProcessor(rt)
                   .setUseUserSuppliedBuffers(true)
                   .setPerformanceProfile(zdl::DlSystem::PerformanceProfile_t::POWER_SAVER)
                   .build();
    if (net) run(net.get());
  }
  return 0;
}
