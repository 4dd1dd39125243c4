// The GPU engine of the SDK stand-in on the default network, two pairs measured interleaved
// (one run of each side per step, so that the machine's load falls on both alike):
//
//   ReplayVsDirect: the SNPE runner's replay of the recorded run (the recorded driver submission
//   reissued, inputs through persistent mappings) against the GPU engine run through the SDK
//   (input written, every kernel's arguments set and launched, queue finished, output read).
//   Counters replay_ms, direct_ms (medians), ratio = replay_ms / direct_ms.
//
//   GpuVsFloat: the GPU engine run through the SDK against the float engine on every core.
//   Counters gpu_ms, cpu_ms (medians), ratio = gpu_ms / cpu_ms, max_rel_diff of the outputs.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DlContainer/IDlContainer.hpp"
#include "DlSystem/DlError.hpp"
#include "DlSystem/IUserBufferFactory.hpp"
#include "SNPE/SNPEBuilder.hpp"
#include "SNPE/SNPEFactory.hpp"
#include "common/timing.h"
#include "dmnet.h"
#include "inferd/runners/snpemodel.h"

namespace {

using zdl::DlSystem::Runtime_t;

// The default network built by the SDK for one engine, bound to its own input and output.
class SdkNetwork {
 public:
  SdkNetwork(const std::string& model, Runtime_t runtime, const std::vector<float>& input) : input_(input) {
    container_ = zdl::DlContainer::IDlContainer::open(reinterpret_cast<const uint8_t*>(model.data()), model.size());
    if (!container_) throw std::runtime_error(zdl::DlSystem::getLastErrorString());
    zdl::SNPE::SNPEBuilder builder(container_.get());
    net_ = builder.setOutputLayers({})
               .setRuntimeProcessor(runtime)
               .setUseUserSuppliedBuffers(true)
               .setPerformanceProfile(zdl::DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE)
               .build();
    if (!net_) throw std::runtime_error(zdl::DlSystem::getLastErrorString());
    output_.assign(dmnet::kOutputs, 0.0f);
    zdl::DlSystem::UserBufferEncodingFloat encoding;
    auto& factory = zdl::SNPE::SNPEFactory::getUserBufferFactory();
    const size_t c = dmnet::kChannels, h = dmnet::kHeight, w = dmnet::kWidth;
    in_buf_ =
        factory.createUserBuffer(input_.data(), input_.size() * 4, {c * h * w * 4, h * w * 4, w * 4, 4}, &encoding);
    out_buf_ = factory.createUserBuffer(output_.data(), output_.size() * 4, {output_.size() * 4, 4}, &encoding);
    in_map_.add((*net_->getInputTensorNames()).at(0), in_buf_.get());
    out_map_.add((*net_->getOutputTensorNames()).at(0), out_buf_.get());
  }
  void run() {
    if (!net_->execute(in_map_, out_map_)) throw std::runtime_error(zdl::DlSystem::getLastErrorString());
  }
  const std::vector<float>& output() const { return output_; }

 private:
  std::vector<float> input_, output_;
  std::unique_ptr<zdl::DlContainer::IDlContainer> container_;
  std::unique_ptr<zdl::SNPE::SNPE> net_;
  std::unique_ptr<zdl::DlSystem::IUserBuffer> in_buf_, out_buf_;
  zdl::DlSystem::UserBufferMap in_map_, out_map_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <typename A, typename B>
void interleave(benchmark::State& state, A a, B b, const char* a_name, const char* b_name) {
  std::vector<double> ta, tb;
  for (auto _ : state) {
    double t0 = millis_since_boot();
    a();
    ta.push_back(millis_since_boot() - t0);
    t0 = millis_since_boot();
    b();
    tb.push_back(millis_since_boot() - t0);
  }
  state.counters[a_name] = median(ta);
  state.counters[b_name] = median(tb);
  state.counters["ratio"] = median(ta) / median(tb);
}

const std::string& model_bytes() {
  static const std::string bytes = dmnet::to_onnx(dmnet::make(), false).SerializeAsString();
  return bytes;
}

void ReplayVsDirect(benchmark::State& state) {
  const std::vector<float> input = dmnet::sample_input(5);
  // The runner takes a file: the default network in a temporary one.
  char path[] = "/tmp/gpuengine_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, model_bytes().data(), model_bytes().size()) != static_cast<ssize_t>(model_bytes().size()))
    throw std::runtime_error("cannot write the network file");
  close(fd);
  std::vector<float> out(dmnet::kOutputs), in = input;
  SNPEModel runner(path, out.data(), out.size(), USE_GPU_MODEL);
  unlink(path);
  runner.execute(in.data(), static_cast<int>(in.size()));  // records
  SdkNetwork direct(model_bytes(), Runtime_t::GPU_FLOAT32_16_HYBRID, input);
  direct.run();
  interleave(
      state, [&] { runner.execute(in.data(), static_cast<int>(in.size())); }, [&] { direct.run(); }, "replay_ms",
      "direct_ms");
}

void GpuVsFloat(benchmark::State& state) {
  const std::vector<float> input = dmnet::sample_input(5);
  SdkNetwork gpu(model_bytes(), Runtime_t::GPU_FLOAT32_16_HYBRID, input);
  SdkNetwork cpu(model_bytes(), Runtime_t::CPU_FLOAT32, input);
  gpu.run();
  cpu.run();
  interleave(
      state, [&] { gpu.run(); }, [&] { cpu.run(); }, "gpu_ms", "cpu_ms");
  float scale = 1.0f, gap = 0.0f;
  for (float v : cpu.output()) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < cpu.output().size(); i++) gap = std::max(gap, std::fabs(gpu.output()[i] - cpu.output()[i]));
  state.counters["max_rel_diff"] = gap / scale;
}

BENCHMARK(ReplayVsDirect)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(GpuVsFloat)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
