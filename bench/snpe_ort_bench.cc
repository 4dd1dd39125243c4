// Each engine of the SDK stand-in against ONNX Runtime's CPU library on the same file and the
// same input, in one run: the daemon's default pair (float file on the
// CPU engine, quantised file on the 8-bit engine), the network generator's random pair of the
// same shapes, and the networks the export tests write (build/snpe_exports, and the long set's
// build/snpe_exports_long; float and QDQ forms). Every case is measured quiet and with half of
// the cores kept busy by spinning processes (started by the benchmark, for both peers alike).
//
// ONNX Runtime runs in a node process (bench/snpe_ort.js over the npm package
// onnxruntime-node; bench/snpe_ort_setup installs it into build/ort); runs of the two alternate
// in blocks of ten. Counters: sdk_ms and ort_ms (medians), ratio = sdk_ms / ort_ms, threads (the
// count the stand-in's network settled on by the last run), ort_threads (ONNX Runtime's
// intraOpNumThreads: 3, or each of GAZERD_ORT_THREADS), busy (spinning processes), max_diff
// between the two outputs. Cases whose files are missing
// (no exports yet, ONNX Runtime not installed) are skipped with the reason.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DlContainer/IDlContainer.hpp"
#include "DlSystem/DlError.hpp"
#include "DlSystem/IUserBufferFactory.hpp"
#include "SNPE/SNPEBuilder.hpp"
#include "SNPE/SNPEFactory.hpp"
#include "common/timing.h"
#include "dmnet.h"
#include "onnx/onnx_pb.h"
#include "plan.h"

namespace {

namespace fs = std::filesystem;
using zdl::DlSystem::Runtime_t;

std::string source_dir() {
  return GAZERD_SOURCE_DIR;
}
std::string build_dir() {
  return GAZERD_BUILD_DIR;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A network file and one input for it.
struct Case {
  std::string model;  // path
  std::vector<int64_t> dims;
  std::vector<float> input;
};

// Float values and dims of an ONNX tensor file (float raw data, as the exports write them).
bool load_tensor(const fs::path& p, std::vector<int64_t>* dims, std::vector<float>* v) {
  onnx::TensorProto t;
  if (!t.ParseFromString(slurp(p)) || t.data_type() != onnx::TensorProto::FLOAT) return false;
  dims->assign(t.dims().begin(), t.dims().end());
  v->resize(t.raw_data().size() / 4);
  std::memcpy(v->data(), t.raw_data().data(), v->size() * 4);
  return true;
}

// The case NAME: "trained" (the daemon's committed pair in models/), "default" (the random pair of
// the network generator, written into build/), or an export.
bool make_case(const std::string& name, bool quantised, Case* c, std::string* why) {
  if (name == "default") {
    static const dmnet::Net* net = [] {
      auto* n = new dmnet::Net(dmnet::make());
      dmnet::calibrate(n);
      return n;
    }();
    c->model = build_dir() + (quantised ? "/snpe_bench_default_q.onnx" : "/snpe_bench_default.onnx");
    std::ofstream(c->model, std::ios::binary) << dmnet::to_onnx(*net, quantised).SerializeAsString();
    c->dims = {1, dmnet::kChannels, dmnet::kHeight, dmnet::kWidth};
    c->input = dmnet::sample_input(dmnet::kSeed);
    return true;
  }
  if (name == "trained") {
    // The daemon's own files, as committed: the container is the ONNX model itself.
    c->model = std::string(GAZERD_SOURCE_DIR) +
               (quantised ? "/models/dmonitoring_model_q.dlc" : "/models/dmonitoring_model.dlc");
    c->dims = {1, dmnet::kChannels, dmnet::kHeight, dmnet::kWidth};
    c->input = dmnet::sample_input(dmnet::kSeed);
    return true;
  }
  // The default export set, the long one (ctest -L long) for the networks at full size, or the
  // benchmark's own (bench/snpe_ort_exports.py).
  fs::path dir = build_dir() + "/snpe_exports";
  for (const char* other : {"/snpe_exports_long", "/snpe_exports_bench"})
    if (!fs::exists(dir / (name + ".onnx"))) dir = build_dir() + other;
  c->model = (dir / (name + (quantised ? "_qdq.onnx" : ".onnx"))).string();
  if (!fs::exists(c->model) || !load_tensor(dir / (name + "_in.pb"), &c->dims, &c->input)) {
    *why =
        c->model + " missing: run the export tests first (ctest -R snpe_export, -L long) or bench/snpe_ort_exports.py";
    return false;
  }
  return true;
}

// The network on the SDK stand-in, bound as the runner binds it.
class Sdk {
 public:
  Sdk(const Case& c, bool q) : bytes_(slurp(c.model)) {
    container_ = zdl::DlContainer::IDlContainer::open(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size());
    if (!container_) throw std::runtime_error(zdl::DlSystem::getLastErrorString());
    zdl::SNPE::SNPEBuilder b(container_.get());
    snpe_ = b.setOutputLayers({})
                .setRuntimeProcessor(q ? Runtime_t::DSP_FIXED8_TF : Runtime_t::CPU_FLOAT32)
                .setUseUserSuppliedBuffers(true)
                .setPerformanceProfile(zdl::DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE)
                .build();
    if (!snpe_) throw std::runtime_error(zdl::DlSystem::getLastErrorString());
    zdl::DlSystem::UserBufferEncodingFloat enc;
    auto& f = zdl::SNPE::SNPEFactory::getUserBufferFactory();
    auto strides = [](const zdl::DlSystem::TensorShape& d) {
      std::vector<size_t> s(d.rank(), 4);
      for (size_t i = d.rank(); i-- > 1;) s[i - 1] = s[i] * d[i];
      return s;
    };
    const zdl::DlSystem::StringList ins = *snpe_->getInputTensorNames(), outs = *snpe_->getOutputTensorNames();
    const char* in_name = ins.at(0);
    const char* out_name = outs.at(0);
    const auto in_dims = *snpe_->getInputDimensions(in_name);
    const auto out_dims = (*snpe_->getInputOutputBufferAttributes(out_name))->getDims();
    size_t n = 1;
    for (size_t i = 0; i < out_dims.rank(); ++i) n *= out_dims[i];
    output.resize(n);
    in_ = f.createUserBuffer(nullptr, c.input.size() * 4, strides(in_dims), &enc);
    out_ = f.createUserBuffer(output.data(), n * 4, strides(out_dims), &enc);
    in_map_.add(in_name, in_.get());
    out_map_.add(out_name, out_.get());
  }
  void run(const float* input) {
    in_->setBufferAddress(const_cast<float*>(input));
    if (!snpe_->execute(in_map_, out_map_)) throw std::runtime_error(zdl::DlSystem::getLastErrorString());
  }
  int threads() const { return zdl::internal::network_threads(*snpe_); }
  std::vector<float> output;

 private:
  std::string bytes_;
  std::unique_ptr<zdl::DlContainer::IDlContainer> container_;
  std::unique_ptr<zdl::SNPE::SNPE> snpe_;
  std::unique_ptr<zdl::DlSystem::IUserBuffer> in_, out_;
  zdl::DlSystem::UserBufferMap in_map_, out_map_;
};

// ONNX Runtime in a node process, over pipes.
class Ort {
 public:
  Ort(const Case& c, int threads) {
    const std::string module = build_dir() + "/ort/node_modules/onnxruntime-node";
    if (!fs::exists(module)) throw std::runtime_error("ONNX Runtime not installed: run bench/snpe_ort_setup");
    const std::string raw = build_dir() + "/snpe_bench_input.raw";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(c.input.data()), c.input.size() * 4);
    std::string dims;
    for (size_t i = 0; i < c.dims.size(); ++i) dims += (i ? "," : "") + std::to_string(c.dims[i]);
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(to[0], 0);
      dup2(from[1], 1);
      close(to[1]);
      close(from[0]);
      setenv("GAZERD_ORT_MODULE", module.c_str(), 1);
      const std::string script = source_dir() + "/bench/snpe_ort.js";
      const std::string t = std::to_string(threads);
      execlp("node", "node", script.c_str(), c.model.c_str(), t.c_str(), raw.c_str(), dims.c_str(), nullptr);
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    in_ = fdopen(to[1], "w");
    out_ = fdopen(from[0], "r");
    if (line() != "ready") throw std::runtime_error("ONNX Runtime did not start on " + c.model);
  }
  ~Ort() {
    if (in_) fclose(in_);
    if (out_) fclose(out_);
    if (pid_ > 0) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
  }
  std::vector<double> run(int n) {
    fprintf(in_, "run %d\n", n);
    fflush(in_);
    std::vector<double> ms;
    for (std::string l; (l = line()) != "ok";) {
      if (l.empty()) throw std::runtime_error("ONNX Runtime stopped");
      ms.push_back(std::stod(l));
    }
    return ms;
  }
  std::vector<float> output() {
    fputs("out\n", in_);
    fflush(in_);
    std::vector<float> v;
    std::stringstream s(line());
    for (std::string x; std::getline(s, x, ',');) v.push_back(std::stof(x));
    return v;
  }

 private:
  std::string line() {
    std::string l;
    for (int ch; (ch = fgetc(out_)) != EOF && ch != '\n';) l += static_cast<char>(ch);
    return l;
  }
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// Processes that spin on `n` cores while alive: the load of a busy device.
class Busy {
 public:
  explicit Busy(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t p = fork();
      if (p == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
        for (volatile uint64_t x = 0;; x = x + 1) {
        }
      }
      pids_.push_back(p);
    }
  }
  ~Busy() {
    for (pid_t p : pids_) kill(p, SIGKILL), waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// A pause between the two peers' blocks: threads that one peer leaves spinning after its last
// run would otherwise take cores from the other's first runs (both peers' workers spin for a
// while after runs that follow each other at once), which measures the hand-over, not the engines.
void settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ONNX Runtime's thread count unless GAZERD_ORT_THREADS adds others: the stand-in's earlier
// fixed count, so that the first column compares with the tables before it.
constexpr int kOrtThreads = 3;

// A positive whole number from the environment variable `name`, else `fallback`.
int env_count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  char* end = nullptr;
  const long n = v ? std::strtol(v, &end, 10) : 0;
  return v && *v && *end == '\0' && n > 0 && n < 100000 ? static_cast<int>(n) : fallback;
}

// `ort_threads`: ONNX Runtime's intraOpNumThreads, 0 for kOrtThreads.
void BM_VsOrt(benchmark::State& state, const std::string& name, bool q, bool loaded, int ort_threads) {
  Case c;
  std::string why;
  if (!make_case(name, q, &c, &why)) {
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
    return;
  }
  const int theirs_threads = ort_threads > 0 ? ort_threads : kOrtThreads;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  try {
    Sdk sdk(c, q);
    Ort ort(c, theirs_threads);
    std::unique_ptr<Busy> busy;
    if (loaded) busy = std::make_unique<Busy>(cores / 2);
    // Enough runs for the stand-in's thread choice to climb to its count (it moves one count
    // at a time, after two won probes 16 runs apart): 120, or as many as 5 s allow, at least 40.
    const double warm_from = millis_since_boot();
    for (int i = 0; i < 120 && (i < 40 || millis_since_boot() - warm_from < 5000); ++i) sdk.run(c.input.data());
    ort.run(3);
    constexpr int kBlock = 10, kSkip = 2;
    std::vector<double> s, o;
    for (auto _ : state) {
      double total = 0;
      for (int i = 0; i < kBlock; ++i) {
        const double t0 = millis_since_boot();
        sdk.run(c.input.data());
        const double t1 = millis_since_boot();
        if (i >= kSkip) s.push_back(t1 - t0), total += t1 - t0;
      }
      settle();
      const std::vector<double> r = ort.run(kBlock);
      o.insert(o.end(), r.begin() + kSkip, r.end());
      settle();
      state.SetIterationTime(total / (kBlock - kSkip) / 1000.0);
    }
    const std::vector<float> theirs = ort.output();
    float diff = 0;
    for (size_t i = 0; i < std::min(theirs.size(), sdk.output.size()); ++i)
      diff = std::max(diff, std::fabs(theirs[i] - sdk.output[i]));
    state.counters["threads"] = sdk.threads();
    state.counters["ort_threads"] = theirs_threads;
    state.counters["busy"] = loaded ? cores / 2 : 0;
    state.counters["sdk_ms"] = median(s);
    state.counters["ort_ms"] = median(o);
    state.counters["ratio"] = median(s) / median(o);
    state.counters["max_diff"] = diff;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    for (auto _ : state) {
    }
  }
}

void register_all() {
  const char* names[] = {"trained",
                         "default",
                         "resnet18",
                         "mobilenet_v3_small",
                         "shufflenet_v2",
                         "densenet",
                         "upsampling_head",
                         "vit",
                         "vit_op17",
                         "swin",
                         "convnext",
                         "convnext_op17",
                         "lraspp",
                         "vit_b_16",
                         "convnext_tiny",
                         "convnext_tiny_op17",
                         "swin_t",
                         "alexnet",
                         "vgg11",
                         "lraspp_mobilenet_v3_large",
                         "deeplabv3_mobilenet_v3_large",
                         "resnext50_32x4d",
                         "wide_resnet50_2",
                         "efficientnet_v2_s",
                         "mnasnet1_0",
                         "squeezenet1_1",
                         "mobilenet_v3_large"};
  // GAZERD_ORT_THREADS: ONNX Runtime's thread counts besides the stand-in's own, comma-separated
  // (e.g. "6,15": ONNX Runtime at its best against the stand-in's profile); GAZERD_ORT_BLOCKS:
  // blocks of ten runs per case (24).
  std::vector<int> ort_threads = {0};
  if (const char* list = std::getenv("GAZERD_ORT_THREADS")) {
    std::stringstream s(list);
    for (std::string x; std::getline(s, x, ',');)
      if (const int n = std::atoi(x.c_str()); n > 0) ort_threads.push_back(n);
  }
  const int blocks = env_count("GAZERD_ORT_BLOCKS", 24);
  for (bool loaded : {false, true})
    for (const char* name : names)
      for (bool q : {false, true})
        for (int t : ort_threads) {
          std::string label = std::string(name) + (q ? "/int8" : "/float") + (loaded ? "/loaded" : "/quiet");
          if (t > 0) label += "/ort_threads:" + std::to_string(t);
          benchmark::RegisterBenchmark(label.c_str(), BM_VsOrt, std::string(name), q, loaded, t)
              ->UseManualTime()
              ->Iterations(blocks)
              ->Unit(benchmark::kMillisecond);
        }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
