// netrun: runs a network file on one engine, or a recording of the GPU command recorder.
//
//   netrun --runtime cpu|dsp|gpu [--profile high|balanced|power_saver] [--direct]
//          [--save FILE [--save-binaries]] MODEL INPUT.pb... --out DIR [--bench N] [--print]
//   netrun --recording FILE INPUT.pb... --out DIR [--bench N] [--print]
//
// Inputs are ONNX TensorProto files, one per network input in the network's order; they are fed
// to the network as float32. The outputs are written as float TensorProto files
// DIR/output_0.pb, DIR/output_1.pb, ... Several groups of input files (not through a runner)
// make one run each, built once: run K's outputs go to DIR/K/output_J.pb. With --bench N the
// network runs N more times and the median time of one run is printed. With --print every output
// is printed as a line "NAME: v0 v1 ..." (9 significant digits).
//
// On the GPU the network runs through the SNPE runner, which records its first run and replays
// the recording from then on (the output is the replayed result); --save writes that recording
// (--save-binaries: with device binaries instead of program sources), --direct runs the GPU
// engine itself every time instead. --recording runs a saved recording through the recorded-GPU
// runner, without the SDK. Such a network has one output; its inputs are the network input, then
// desire, traffic convention and recurrent state. --memory prints the memory the CPU or DSP
// engine plans for the network's values; --steps, where the time of a run goes step by step.

#include <fcntl.h>
#include <onnx/onnx_pb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DlContainer/IDlContainer.hpp"
#include "DlSystem/DlError.hpp"
#include "DlSystem/IUserBufferFactory.hpp"
#include "SNPE/SNPE.hpp"
#include "SNPE/SNPEBuilder.hpp"
#include "SNPE/SNPEFactory.hpp"
#include "common/timing.h"
#include "common/usage.h"
#include "inferd/runners/ruvuvemodel.h"
#include "inferd/runners/snpemodel.h"
#include "inferd/ruvuve/ruvuve.h"
#include "plan.h"

namespace {

constexpr char kUsage[] =
    "usage: netrun --runtime cpu|dsp|gpu [--profile high|balanced|power_saver] [--direct] "
    "[--save FILE [--save-binaries]] MODEL INPUT.pb... --out DIR [--bench N [--steps]] [--print] [--memory]\n"
    "       netrun --recording FILE INPUT.pb... --out DIR [--bench N] [--print]\n"
    "Runs the network file MODEL (ONNX) on one engine of the SDK: cpu (float), dsp (8-bit; the network\n"
    "must be quantised, QDQ) or gpu (half floats between operators).\n"
    "  INPUT.pb...      ONNX TensorProto files, one per network input in the network's order; more\n"
    "                   groups of them make one run each (outputs in DIR/K/)\n"
    "  --out DIR        where the outputs go, as DIR/output_0.pb, DIR/output_1.pb, ...\n"
    "  --print          also prints every output as a line \"NAME: v0 v1 ...\"\n"
    "  --bench N        runs N more times and prints the median time of one run\n"
    "  --profile P      the engine's performance profile (default high)\n"
    "  --memory         prints the memory the cpu or dsp engine plans for the network's values\n"
    "  --steps          with --bench, cpu or dsp: prints where a run's time goes, step by step\n"
    "                   (slowest first) and by engine operator\n"
    "  --direct         gpu: runs the GPU engine every time instead of recording the first run and\n"
    "                   replaying it\n"
    "  --save FILE      gpu: writes the recording of the first run (--save-binaries: with device\n"
    "                   binaries instead of program sources)\n"
    "  --recording FILE runs a saved recording without the SDK (one output; its inputs are the network\n"
    "                   input, then desire, traffic convention and recurrent state)\n";

[[noreturn]] void die(const std::string& message) {
  fprintf(stderr, "netrun: %s\n", message.c_str());
  exit(1);
}

// A wrong argument: what is wrong, then the usage, on standard error; status 1 as every failure.
[[noreturn]] void bad_usage(const std::string& message) {
  exit(usage::fail("netrun", kUsage, 1, "%s", message.c_str()));
}

// The regular file at `path` opened for reading (into `fd`): a fifo, a device or a directory is
// refused before anything is read. False with `why` otherwise.
bool open_regular(const std::string& path, int* fd, struct stat* st, std::string* why) {
  *fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (*fd < 0) return *why = strerror(errno), false;
  bool ok = fstat(*fd, st) == 0;
  if (!ok) {
    *why = strerror(errno);
  } else if (!S_ISREG(st->st_mode)) {
    *why = "not a regular file";
    ok = false;
  }
  if (!ok) close(*fd);
  return ok;
}

bool readable_file(const std::string& path, std::string* why) {
  int fd;
  struct stat st;
  if (!open_regular(path, &fd, &st, why)) return false;
  close(fd);
  return true;
}

// The bytes of the regular file at `path` (see open_regular), at most as many as its size when
// opened. False with `why` otherwise.
bool read_file(const std::string& path, std::string* out, std::string* why) {
  int fd;
  struct stat st;
  if (!open_regular(path, &fd, &st, why)) return false;
  bool ok = true;
  out->resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  while (have < out->size()) {
    const ssize_t n = read(fd, &(*out)[have], out->size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;  // the file shrank
    have += static_cast<size_t>(n);
  }
  out->resize(have);
  close(fd);
  return ok;
}

// Element `i` of the raw (little-endian) data of a tensor.
template <typename V>
V raw_element(const std::string& raw, size_t i) {
  V v;
  memcpy(&v, raw.data() + sizeof(V) * i, sizeof(V));
  return v;
}

// Number of elements of a tensor of `dims`.
size_t element_count(const zdl::DlSystem::TensorShape& dims) {
  size_t count = 1;
  for (size_t d = 0; d < dims.rank(); ++d) count *= dims[d];
  return count;
}

// The values of a tensor file as floats, or an error text.
bool tensor_values(const onnx::TensorProto& t, std::vector<float>* out, std::string* why) {
  size_t count = 1;
  for (int64_t d : t.dims()) {
    if (d < 0 || d > (int64_t{1} << 30)) return *why = "has a bad dimension", false;
    count *= static_cast<size_t>(d);
    if (count > (size_t{1} << 30)) return *why = "is too large", false;
  }
  const std::string& raw = t.raw_data();
  // The values present are checked against the shape before anything is allocated for them.
  auto need = [&](size_t esize, size_t have) {
    if ((t.has_raw_data() ? raw.size() : have * esize) != count * esize) {
      *why = "holds " + std::to_string(t.has_raw_data() ? raw.size() / esize : have) + " values, its shape needs " +
             std::to_string(count);
      return false;
    }
    out->resize(count);
    return true;
  };
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
      if (!need(4, t.float_data_size())) return false;
      for (size_t i = 0; i < count; ++i) (*out)[i] = t.has_raw_data() ? raw_element<float>(raw, i) : t.float_data(i);
      return true;
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::INT8:
    case onnx::TensorProto::INT32: {
      const size_t esize = t.data_type() == onnx::TensorProto::INT32 ? 4 : 1;
      if (!need(esize, t.int32_data_size())) return false;
      for (size_t i = 0; i < count; ++i) {
        int32_t v;
        if (!t.has_raw_data()) {
          v = t.int32_data(i);
        } else if (t.data_type() == onnx::TensorProto::UINT8) {
          v = raw_element<uint8_t>(raw, i);
        } else if (t.data_type() == onnx::TensorProto::INT8) {
          v = raw_element<int8_t>(raw, i);
        } else {
          v = raw_element<int32_t>(raw, i);
        }
        (*out)[i] = static_cast<float>(v);
      }
      return true;
    }
    case onnx::TensorProto::INT64:
      if (!need(8, t.int64_data_size())) return false;
      for (size_t i = 0; i < count; ++i)
        (*out)[i] = static_cast<float>(t.has_raw_data() ? raw_element<int64_t>(raw, i) : t.int64_data(i));
      return true;
    default:
      return *why = "has unsupported element type " + std::to_string(t.data_type()), false;
  }
}

struct Options {
  zdl::DlSystem::Runtime_t runtime = zdl::DlSystem::Runtime_t::CPU_FLOAT32;
  bool runtime_set = false;
  zdl::DlSystem::PerformanceProfile_t profile = zdl::DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE;
  std::string model, out, save, recording;
  bool direct = false, save_binaries = false;
  std::vector<std::string> inputs;
  long bench = 0;
  bool print = false;
  bool memory = false;
  bool steps = false;
};

Options parse(int argc, char** argv) {
  Options o;
  auto value = [&](int* i) -> std::string {
    if (*i + 1 >= argc) bad_usage(std::string(argv[*i]) + " needs a value");
    return argv[++*i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (usage::is_help(a.c_str())) {
      usage::help(kUsage);
    } else if (a == "--runtime") {
      const std::string r = value(&i);
      if (r == "cpu") {
        o.runtime = zdl::DlSystem::Runtime_t::CPU_FLOAT32;
      } else if (r == "dsp") {
        o.runtime = zdl::DlSystem::Runtime_t::DSP_FIXED8_TF;
      } else if (r == "gpu") {
        o.runtime = zdl::DlSystem::Runtime_t::GPU_FLOAT32_16_HYBRID;
      } else {
        bad_usage("unknown runtime '" + r + "' (cpu, dsp or gpu)");
      }
      o.runtime_set = true;
    } else if (a == "--profile") {
      const std::string p = value(&i);
      if (p == "high") {
        o.profile = zdl::DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE;
      } else if (p == "balanced") {
        o.profile = zdl::DlSystem::PerformanceProfile_t::BALANCED;
      } else if (p == "power_saver") {
        o.profile = zdl::DlSystem::PerformanceProfile_t::POWER_SAVER;
      } else {
        bad_usage("unknown profile '" + p + "' (high, balanced or power_saver)");
      }
    } else if (a == "--direct") {
      o.direct = true;
    } else if (a == "--save") {
      o.save = value(&i);
    } else if (a == "--save-binaries") {
      o.save_binaries = true;
    } else if (a == "--recording") {
      o.recording = value(&i);
    } else if (a == "--out") {
      o.out = value(&i);
    } else if (a == "--print") {
      o.print = true;
    } else if (a == "--memory") {
      o.memory = true;
    } else if (a == "--steps") {
      o.steps = true;
    } else if (a == "--bench") {
      const std::string n = value(&i);
      char* end = nullptr;
      errno = 0;
      o.bench = strtol(n.c_str(), &end, 10);
      if (n.empty() || *end || errno || o.bench < 1 || o.bench > 1000000)
        bad_usage("--bench needs a count from 1 to 1000000, not '" + n + "'");
    } else if (a.size() > 1 && a[0] == '-') {
      bad_usage("unknown option '" + a + "'");
    } else if (o.model.empty() && o.recording.empty()) {
      o.model = a;
    } else {
      o.inputs.push_back(a);
    }
  }
  if (o.steps && (o.bench == 0 || o.runtime == zdl::DlSystem::Runtime_t::GPU_FLOAT32_16_HYBRID || !o.recording.empty()))
    bad_usage("--steps needs --bench N and the cpu or dsp runtime");
  if (!o.recording.empty()) {
    if (o.runtime_set || o.direct || !o.save.empty() || o.save_binaries)
      bad_usage("--recording takes no --runtime, --direct or --save");
  } else {
    if (!o.runtime_set) bad_usage("--runtime is required");
    if (o.model.empty()) bad_usage("no network file given");
    const bool gpu = o.runtime == zdl::DlSystem::Runtime_t::GPU_FLOAT32_16_HYBRID;
    if ((o.direct || !o.save.empty()) && !gpu) bad_usage("--direct and --save are for --runtime gpu");
    if (o.direct && !o.save.empty()) bad_usage("--direct runs without recording: there is nothing to --save");
    if (o.save_binaries && o.save.empty()) bad_usage("--save-binaries needs --save FILE");
  }
  if (o.out.empty()) bad_usage("--out DIR is required");
  return o;
}

// The values of the tensor file at `path`.
std::vector<float> read_input(const std::string& path) {
  std::string bytes, why;
  if (!read_file(path, &bytes, &why)) die("cannot read input file '" + path + "': " + why);
  onnx::TensorProto t;
  if (!t.ParseFromString(bytes)) {
    // A NumPy file is the usual mistake: say how to make the TensorProto.
    const bool numpy = bytes.compare(0, 6, "\x93NUMPY") == 0;
    die(path + ": not an ONNX tensor file" +
        (numpy ? std::string(" (a NumPy file: write one array as a TensorProto with onnx.numpy_helper.from_array)")
               : std::string()));
  }
  std::vector<float> values;
  if (!tensor_values(t, &values, &why)) die(path + ": the tensor " + why);
  return values;
}

void make_output_dir(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (mkdir(dir.c_str(), 0755) != 0) die("cannot create output directory '" + dir + "': " + strerror(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    die("'" + dir + "' is not a directory");
  }
}

void write_output(const std::string& dir, size_t j, const std::string& name, const std::vector<size_t>& dims,
                  const std::vector<float>& values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::FLOAT);
  for (size_t d : dims) t.add_dims(static_cast<int64_t>(d));
  t.set_raw_data(values.data(), values.size() * sizeof(float));
  const std::string path = dir + "/output_" + std::to_string(j) + ".pb";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f || !t.SerializeToOstream(&f) || !f.flush()) die("cannot write '" + path + "'");
}

// Writes output `j` to DIR/output_J.pb, and with --print as a line of text.
void write_output(const Options& o, size_t j, const std::string& name, const std::vector<size_t>& dims,
                  const std::vector<float>& values) {
  write_output(o.out, j, name, dims, values);
  if (!o.print) return;
  printf("%s:", name.c_str());
  for (float v : values) printf(" %.9g", v);
  printf("\n");
}

// Runs `execute` `runs` times and prints the median time of one run.
template <typename F>
void bench(long runs, F execute) {
  if (runs <= 0) return;
  std::vector<double> ms;
  for (long i = 0; i < runs; ++i) {
    const double t0 = millis_since_boot();
    execute();
    ms.push_back(millis_since_boot() - t0);
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  printf("median %.3f ms over %ld runs\n", median, runs);
}

// The time of each step per run, slowest first (the 40 slowest), then summed by engine operator.
void print_steps(const zdl::SNPE::SNPE& net) {
  const zdl::internal::StepTimes t = zdl::internal::network_step_times(net);
  const std::vector<zdl::internal::PlanStep> plan = zdl::internal::network_plan(net);
  if (t.runs == 0 || t.ms.size() != plan.size()) return;
  double total = 0;
  for (double ms : t.ms) total += ms / t.runs;
  std::vector<size_t> order(plan.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return t.ms[a] > t.ms[b]; });
  printf("steps: %.3f ms per run in %zu steps (mean of %zu runs)\n", total, plan.size(), t.runs);
  printf("%9s %6s  %-5s %-32s %-20s %s\n", "ms/run", "share", "step", "kernel", "op", "node");
  for (size_t k = 0; k < order.size() && k < 40; ++k) {
    const size_t i = order[k];
    const double ms = t.ms[i] / t.runs;
    printf("%9.4f %5.1f%%  %-5zu %-32s %-20s %s\n", ms, total > 0 ? 100 * ms / total : 0.0, i, plan[i].kernel.c_str(),
           plan[i].op.c_str(), plan[i].node.c_str());
  }
  std::map<std::string, std::pair<double, int>> by_kernel;
  for (size_t i = 0; i < plan.size(); ++i) {
    auto& k = by_kernel[plan[i].kernel];
    k.first += t.ms[i] / t.runs;
    ++k.second;
  }
  std::vector<std::pair<std::string, std::pair<double, int>>> kernels(by_kernel.begin(), by_kernel.end());
  std::stable_sort(kernels.begin(), kernels.end(),
                   [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  printf("%9s %6s  %-5s %s\n", "ms/run", "share", "steps", "kernel");
  for (const auto& k : kernels)
    printf("%9.4f %5.1f%%  %-5d %s\n", k.second.first, total > 0 ? 100 * k.second.first / total : 0.0, k.second.second,
           k.first.c_str());
}

// The network of `o` built by the SDK for its engine.
std::unique_ptr<zdl::SNPE::SNPE> build(const Options& o) {
  if (!zdl::SNPE::SNPEFactory::isRuntimeAvailable(o.runtime))
    die("the requested runtime is not available on this device");
  std::string why;
  if (!readable_file(o.model, &why)) die("cannot read network file '" + o.model + "': " + why);
  // Opened by name, the container leaves the weights in the file until the build reads them:
  // they are not held in memory beside the built network's own copies.
  auto container = zdl::DlContainer::IDlContainer::open(o.model);
  if (!container) die(o.model + ": " + zdl::DlSystem::getLastErrorString());
  zdl::SNPE::SNPEBuilder builder(container.get());
  auto net = builder.setOutputLayers({})
                 .setRuntimeProcessor(o.runtime)
                 .setUseUserSuppliedBuffers(true)
                 .setPerformanceProfile(o.profile)
                 .build();
  if (!net) die(o.model + ": " + zdl::DlSystem::getLastErrorString());
  return net;
}

// A network through a runner (the SNPE runner on the GPU, or the recorded-GPU runner): the
// network input and up to three extra inputs (desire, traffic convention, recurrent state), one
// output of any shape (the runner's flat array holds all its elements).
void run_through_runner(const Options& o) {
  if (o.inputs.empty() || o.inputs.size() > 4) die("a network run through a runner takes 1 to 4 inputs");
  std::vector<std::vector<float>> in(o.inputs.size());
  for (size_t i = 0; i < in.size(); ++i) in[i] = read_input(o.inputs[i]);
  std::vector<float> out;
  std::unique_ptr<RunModel> model;
  std::string out_name = "output";
  std::vector<size_t> out_dims;  // the network's output shape; a recording's is [1, n]
  if (!o.recording.empty()) {
    auto* r = new RuvuveModel(o.recording.c_str(), nullptr, 0, USE_GPU_MODEL);
    model.reset(r);
    const size_t bytes = r->output_bytes();
    if (bytes == 0 || bytes % sizeof(float)) die(o.recording + ": the recording has no float output");
    out.assign(bytes / sizeof(float), 0.0f);
    r->setOutput(out.data());
    const std::vector<size_t>& sizes = g_ruvuve->input_sizes;
    if (sizes.size() != in.size())
      die("the recording has " + std::to_string(sizes.size()) + " inputs, " + std::to_string(in.size()) + " given");
    for (size_t i = 0; i < in.size(); ++i) {
      const size_t want = sizes[sizes.size() - 1 - i];
      if (in[i].size() * sizeof(float) != want)
        die(o.inputs[i] + ": holds " + std::to_string(in[i].size()) + " values, the recording's input takes " +
            std::to_string(want / sizeof(float)));
    }
  } else {
    // The network's own shapes, from a build through the SDK, check the inputs and size the output.
    std::unique_ptr<zdl::SNPE::SNPE> net = build(o);
    const zdl::DlSystem::StringList in_names = *net->getInputTensorNames();
    const zdl::DlSystem::StringList out_names = *net->getOutputTensorNames();
    if (in_names.size() != in.size())
      die("the network has " + std::to_string(in_names.size()) + " inputs, " + std::to_string(in.size()) + " given");
    if (out_names.size() != 1) die("the network has " + std::to_string(out_names.size()) + " outputs, not one");
    for (size_t i = 0; i < in.size(); ++i) {
      const size_t want = element_count(*net->getInputDimensions(in_names.at(i)));
      if (in[i].size() != want)
        die(o.inputs[i] + ": holds " + std::to_string(in[i].size()) + " values, input '" + in_names.at(i) + "' needs " +
            std::to_string(want));
    }
    out_name = out_names.at(0);
    const zdl::DlSystem::TensorShape dims = (*net->getInputOutputBufferAttributes(out_names.at(0)))->getDims();
    out_dims.clear();
    for (size_t d = 0; d < dims.rank(); ++d) out_dims.push_back(dims[d]);
    out.assign(element_count(dims), 0.0f);
    net.reset();
    model.reset(new SNPEModel(o.model.c_str(), out.data(), out.size(), USE_GPU_MODEL, in[0].size()));
  }
  if (in.size() > 1) model->addDesire(in[1].data(), static_cast<int>(in[1].size()));
  if (in.size() > 2) model->addTrafficConvention(in[2].data(), static_cast<int>(in[2].size()));
  if (in.size() > 3) model->addRecurrent(in[3].data(), static_cast<int>(in[3].size()));
  model->execute(in[0].data(), static_cast<int>(in[0].size()));
  fflush(stdout);
  if (!o.save.empty()) {
    if (g_ruvuve == nullptr || !g_ruvuve->failure.empty()) die("there is no recording to save");
    if (g_ruvuve->save(o.save.c_str(), o.save_binaries) != 0) die("cannot write the recording '" + o.save + "'");
  }
  make_output_dir(o.out);
  if (out_dims.empty()) out_dims = {1, out.size()};
  write_output(o, 0, out_name, out_dims, out);
  bench(o.bench, [&] { model->execute(in[0].data(), static_cast<int>(in[0].size())); });
}

// A network through the SDK itself, on any engine and with any number of inputs and outputs.
// The input files come in groups of the network's input count, one run per group: one group
// writes DIR/output_J.pb; several write run K's outputs to DIR/K/output_J.pb (K from 0), and the
// network is built once for all of them.
void run_through_sdk(const Options& o) {
  std::unique_ptr<zdl::SNPE::SNPE> net = build(o);
  if (o.memory) {
    const zdl::internal::ValueMemory m = zdl::internal::network_value_memory(*net);
    printf("value memory: %.1f MiB at once as planned, %.1f MiB if every value kept its own\n", m.peak / 1048576.0,
           m.separate / 1048576.0);
  }
  const zdl::DlSystem::StringList in_names = *net->getInputTensorNames();
  const zdl::DlSystem::StringList out_names = *net->getOutputTensorNames();
  if (o.inputs.empty() || o.inputs.size() % in_names.size() != 0) {
    die("the network has " + std::to_string(in_names.size()) + " inputs, " + std::to_string(o.inputs.size()) +
        " given (one file per input, or a whole number of such groups)");
  }
  const size_t runs = o.inputs.size() / in_names.size();
  zdl::DlSystem::UserBufferEncodingFloat encoding;
  auto& factory = zdl::SNPE::SNPEFactory::getUserBufferFactory();
  std::vector<std::vector<float>> in_data(in_names.size()), out_data(out_names.size());
  std::vector<std::unique_ptr<zdl::DlSystem::IUserBuffer>> buffers;
  zdl::DlSystem::UserBufferMap in_map, out_map;
  std::vector<std::vector<size_t>> out_dims(out_names.size());
  auto bind = [&](const char* name, std::vector<float>* data, const zdl::DlSystem::TensorShape& dims,
                  zdl::DlSystem::UserBufferMap* map) {
    std::vector<size_t> strides(std::max<size_t>(dims.rank(), 1), sizeof(float));
    for (size_t i = dims.rank(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
    auto b = factory.createUserBuffer(data->data(), data->size() * sizeof(float), strides, &encoding);
    if (!b) die(std::string("tensor '") + name + "': " + zdl::DlSystem::getLastErrorString());
    map->add(name, b.get());
    buffers.push_back(std::move(b));
  };
  // The buffers are bound once; each run reads its files into them.
  auto read_group = [&](size_t run) {
    for (size_t i = 0; i < in_names.size(); ++i) {
      const std::string& path = o.inputs[run * in_names.size() + i];
      std::vector<float> values = read_input(path);
      if (values.size() != in_data[i].size()) {
        die(path + ": holds " + std::to_string(values.size()) + " values, input '" + in_names.at(i) + "' needs " +
            std::to_string(in_data[i].size()));
      }
      std::copy(values.begin(), values.end(), in_data[i].begin());
    }
  };
  for (size_t i = 0; i < in_names.size(); ++i) {
    const zdl::DlSystem::TensorShape dims = *net->getInputDimensions(in_names.at(i));
    in_data[i].assign(element_count(dims), 0.0f);
    bind(in_names.at(i), &in_data[i], dims, &in_map);
  }
  for (size_t j = 0; j < out_names.size(); ++j) {
    const zdl::DlSystem::TensorShape dims = (*net->getInputOutputBufferAttributes(out_names.at(j)))->getDims();
    for (size_t d = 0; d < dims.rank(); ++d) out_dims[j].push_back(dims[d]);
    out_data[j].assign(element_count(dims), 0.0f);
    bind(out_names.at(j), &out_data[j], dims, &out_map);
  }
  auto execute = [&] {
    if (!net->execute(in_map, out_map)) die(std::string("execute failed: ") + zdl::DlSystem::getLastErrorString());
  };
  make_output_dir(o.out);
  for (size_t run = 0; run < runs; ++run) {
    read_group(run);
    execute();
    Options each = o;
    if (runs > 1) {
      each.out = o.out + "/" + std::to_string(run);
      make_output_dir(each.out);
    }
    for (size_t j = 0; j < out_names.size(); ++j) write_output(each, j, out_names.at(j), out_dims[j], out_data[j]);
  }
  if (o.steps) zdl::internal::network_time_steps(*net, true);
  bench(o.bench, execute);
  if (o.steps) print_steps(*net);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (!o.recording.empty() || (o.runtime == zdl::DlSystem::Runtime_t::GPU_FLOAT32_16_HYBRID && !o.direct)) {
    run_through_runner(o);
  } else {
    run_through_sdk(o);
  }
  return 0;
}
