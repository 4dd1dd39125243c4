// libFuzzer target: arbitrary bytes as a network file. Opening, building on both engines and
// running must end in a result or a readable error, never a crash, a hang or a sanitizer report.
// The caller's buffers end where an inaccessible page begins (zdl_test::GuardedFloats).

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DlContainer/IDlContainer.hpp"
#include "DlSystem/IUserBufferFactory.hpp"
#include "SNPE/SNPEBuilder.hpp"
#include "SNPE/SNPEFactory.hpp"
#include "guarded_floats.h"

namespace {

void run(zdl::SNPE::SNPE* net) {
  zdl::DlSystem::UserBufferEncodingFloat enc;
  auto& factory = zdl::SNPE::SNPEFactory::getUserBufferFactory();
  std::vector<std::unique_ptr<zdl_test::GuardedFloats>> data;
  std::vector<std::unique_ptr<zdl::DlSystem::IUserBuffer>> buffers;
  zdl::DlSystem::UserBufferMap in, out;
  size_t total = 0;
  auto bind = [&](const char* name, const zdl::DlSystem::TensorShape& dims, zdl::DlSystem::UserBufferMap* map) {
    size_t n = 1;
    for (size_t i = 0; i < dims.rank(); ++i) n *= dims[i];
    total += n;
    if (total > (1u << 22)) return false;
    data.push_back(std::make_unique<zdl_test::GuardedFloats>(n));
    std::fill(data.back()->data(), data.back()->data() + n, 0.5f);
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
  // Every name the network lists must be one it can describe.
  for (size_t i = 0; i < in_names.size(); ++i) {
    const auto dims = net->getInputDimensions(in_names.at(i));
    if (!dims) std::abort();
    if (!bind(in_names.at(i), *dims, &in)) return;
  }
  for (size_t i = 0; i < out_names.size(); ++i) {
    const auto attributes = net->getInputOutputBufferAttributes(out_names.at(i));
    if (!attributes || !*attributes) std::abort();
    if (!bind(out_names.at(i), (*attributes)->getDims(), &out)) return;
  }
  net->execute(in, out);
}

void build_and_run(zdl::DlContainer::IDlContainer* container) {
  for (auto rt : {zdl::DlSystem::Runtime_t::CPU_FLOAT32, zdl::DlSystem::Runtime_t::DSP_FIXED8_TF}) {
    zdl::SNPE::SNPEBuilder builder(container);
    auto net = builder.setRuntimeProcessor(rt)
                   .setUseUserSuppliedBuffers(true)
                   .setPerformanceProfile(zdl::DlSystem::PerformanceProfile_t::POWER_SAVER)
                   .build();
    if (net) run(net.get());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (auto container = zdl::DlContainer::IDlContainer::open(bytes, size)) build_and_run(container.get());
  // The same bytes as a file opened by name: its messages read field by field, the larger
  // weights left in the file.
  const int fd = memfd_create("fuzz.dlc", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t have = 0; have < size;) {
    const ssize_t n = write(fd, bytes + have, size - have);
    if (n <= 0) std::abort();
    have += static_cast<size_t>(n);
  }
  if (auto container = zdl::DlContainer::IDlContainer::open("/proc/self/fd/" + std::to_string(fd)))
    build_and_run(container.get());
  close(fd);
  return 0;
}
