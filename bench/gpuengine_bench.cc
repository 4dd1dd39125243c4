// The GPU engine of the SDK stand-in on the default network, two pairs measured interleaved
// (one run of each side per step, so that the machine's load falls on both alike):
//
//   ReplayVsDirect: the SNPE runner's replay of the recorded run (the recorded driver submission
//   reissued, inputs through persistent mappings) against the GPU engine run through the SDK
//   (input written, every kernel's arguments set and launched, queue finished, output read).
//   Counters replay_ms, direct_ms (medians), ratio = replay_ms / direct_ms.
//
//   GpuVsFloat: the GPU engine run through the SDK against the float engine (high-performance
//   profile). Counters gpu_ms, cpu_ms (medians), ratio = gpu_ms / cpu_ms, max_rel_diff of the
//   outputs. GpuVsFloatExported/<architecture>: the same on the architectures the export test wrote
//   with torch (build/snpe_exports, or GAZERD_EXPORT_DIR), those the GPU engine runs; an error
//   line when they have not been exported.
//
//   GpuVsFloatLayer/<kind>: the same on one layer (with its Relu) of the sizes those networks
//   have, one per convolution kernel of the GPU engine, pooling and a fully connected head:
//   what each kernel achieves, without the launches of a whole network around it.

#include <benchmark/benchmark.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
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
#include "tests/onnx_builder.h"

namespace {

using zdl::DlSystem::Runtime_t;

// Byte strides of a dense float tensor of `dims`.
std::vector<size_t> dense_strides(const zdl::DlSystem::TensorShape& dims) {
  std::vector<size_t> strides(dims.rank());
  size_t stride = 4;
  for (size_t i = dims.rank(); i-- > 0;) {
    strides[i] = stride;
    stride *= dims[i];
  }
  return strides;
}

// A network built by the SDK for one engine, bound to its own input and output.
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
    zdl::DlSystem::UserBufferEncodingFloat encoding;
    auto& factory = zdl::SNPE::SNPEFactory::getUserBufferFactory();
    in_buf_ = factory.createUserBuffer(input_.data(), input_.size() * 4, dense_strides(*net_->getInputDimensions()),
                                       &encoding);
    const zdl::DlSystem::TensorShape out_dims =
        (*net_->getInputOutputBufferAttributes((*net_->getOutputTensorNames()).at(0)))->getDims();
    size_t count = 1;
    for (size_t i = 0; i < out_dims.rank(); i++) count *= out_dims[i];
    output_.assign(count, 0.0f);
    out_buf_ = factory.createUserBuffer(output_.data(), output_.size() * 4, dense_strides(out_dims), &encoding);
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

void gpu_vs_float(benchmark::State& state, const std::string& model, const std::vector<float>& input) {
  SdkNetwork gpu(model, Runtime_t::GPU_FLOAT32_16_HYBRID, input);
  SdkNetwork cpu(model, Runtime_t::CPU_FLOAT32, input);
  gpu.run();
  cpu.run();
  interleave(
      state, [&] { gpu.run(); }, [&] { cpu.run(); }, "gpu_ms", "cpu_ms");
  float scale = 1.0f, gap = 0.0f;
  for (float v : cpu.output()) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < cpu.output().size(); i++) gap = std::max(gap, std::fabs(gpu.output()[i] - cpu.output()[i]));
  state.counters["max_rel_diff"] = gap / scale;
}

void GpuVsFloat(benchmark::State& state) {
  gpu_vs_float(state, model_bytes(), dmnet::sample_input(5));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void GpuVsFloatExported(benchmark::State& state, const std::string& name) {
  const char* env = getenv("GAZERD_EXPORT_DIR");
  const std::string dir = env ? env : GAZERD_DEFAULT_EXPORT_DIR;
  const std::string model = slurp(dir + "/" + name + ".onnx"), in = slurp(dir + "/" + name + "_in.pb");
  onnx::TensorProto t;
  if (model.empty() || !t.ParseFromString(in) || t.raw_data().empty()) {
    state.SkipWithError(("no export of " + name + " in " + dir + " (run ctest -R snpe_export first)").c_str());
    return;
  }
  std::vector<float> input(t.raw_data().size() / 4);
  memcpy(input.data(), t.raw_data().data(), input.size() * 4);
  gpu_vs_float(state, model, input);
}

struct Layer {
  int c, h, w, m, k, stride, group;  // m 0: MaxPool, -1: x * Sigmoid(x), -2: Concat(x, x); h and w 1: Gemm
};

void GpuVsFloatLayer(benchmark::State& state, Layer l) {
  zdl_test::GraphBuilder g;
  if (l.h == 1 && l.w == 1) {
    g.input("x", {1, l.c})
        .floats("w", {l.c, l.m}, zdl_test::random_floats(static_cast<size_t>(l.c) * l.m, 5, -0.1f, 0.1f))
        .floats("b", {l.m}, zdl_test::random_floats(l.m, 6))
        .node("Gemm", {"x", "w", "b"}, {"t"});
  } else if (l.m == -1) {
    g.input("x", {1, l.c, l.h, l.w}).node("Sigmoid", {"x"}, {"s"}).node("Mul", {"x", "s"}, {"t"});
  } else if (l.m == -2) {
    g.input("x", {1, l.c, l.h, l.w}).node("Concat", {"x", "x"}, {"t"}).attr_int("axis", 1);
  } else if (l.m == 0) {
    g.input("x", {1, l.c, l.h, l.w})
        .node("MaxPool", {"x"}, {"t"})
        .attr_ints("kernel_shape", {l.k, l.k})
        .attr_ints("strides", {l.stride, l.stride})
        .attr_ints("pads", {l.k / 2, l.k / 2, l.k / 2, l.k / 2});
  } else {
    const size_t weights = static_cast<size_t>(l.m) * (l.c / l.group) * l.k * l.k;
    g.input("x", {1, l.c, l.h, l.w})
        .floats("w", {l.m, l.c / l.group, l.k, l.k}, zdl_test::random_floats(weights, 5, -0.1f, 0.1f))
        .floats("b", {l.m}, zdl_test::random_floats(l.m, 6))
        .node("Conv", {"x", "w", "b"}, {"t"})
        .attr_ints("strides", {l.stride, l.stride})
        .attr_ints("pads", {l.k / 2, l.k / 2, l.k / 2, l.k / 2})
        .attr_int("group", l.group);
  }
  g.node("Relu", {"t"}, {"y"}).output("y");
  gpu_vs_float(state, g.bytes(), zdl_test::random_floats(static_cast<size_t>(l.c) * l.h * l.w, 7));
}

BENCHMARK(ReplayVsDirect)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(GpuVsFloat)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(GpuVsFloatExported, resnet18, std::string("resnet18"))->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(GpuVsFloatExported, mobilenet_v3_small, std::string("mobilenet_v3_small"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(GpuVsFloatExported, densenet, std::string("densenet"))->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(GpuVsFloatExported, shufflenet_v2, std::string("shufflenet_v2"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(GpuVsFloatExported, upsampling_head, std::string("upsampling_head"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The default network's widest and deepest 3 x 3 layers, a 1 x 1 and a depthwise layer of the exported
// mobile networks' sizes, the default network's pooling, and an image classifier's head.
BENCHMARK_CAPTURE(GpuVsFloatLayer, conv3x3_32ch_80x40, Layer{32, 80, 40, 32, 3, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(GpuVsFloatLayer, conv3x3_256ch_10x5, Layer{256, 10, 5, 256, 3, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(GpuVsFloatLayer, conv3x3_s2_6to32ch_320x160, Layer{6, 320, 160, 32, 3, 2, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(GpuVsFloatLayer, conv1x1_64to128ch_28x28, Layer{64, 28, 28, 128, 1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(GpuVsFloatLayer, depthwise3x3_96ch_28x28, Layer{96, 28, 28, 96, 3, 1, 96})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(GpuVsFloatLayer, maxpool3x3_s2_32ch_160x80, Layer{32, 160, 80, 0, 3, 2, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
// Element-wise: a unary kernel, a binary one, and the Relu after it.
BENCHMARK_CAPTURE(GpuVsFloatLayer, swish_32ch_160x80, Layer{32, 160, 80, -1, 1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
// Channel concats whose second part starts inside a texel, and at a texel bound.
BENCHMARK_CAPTURE(GpuVsFloatLayer, concat_30ch_160x80, Layer{30, 160, 80, -2, 1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(GpuVsFloatLayer, concat_32ch_160x80, Layer{32, 160, 80, -2, 1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(GpuVsFloatLayer, fully_connected_512to1000, Layer{512, 1, 1, 1000, 1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
// The same network shape with almost no arithmetic: what a run of four launches costs by itself.
BENCHMARK_CAPTURE(GpuVsFloatLayer, fully_connected_4to4, Layer{4, 1, 1, 4, 1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
