// Networks exported by the training framework (tests/export/export_nets.py: residual,
// inverted-bottleneck with squeeze-excite and hardswish, channel-shuffle, dense-concat, an
// upsampling head, vision transformers, shifted windows, ConvNeXt, a segmentation head; with
// --long the framework's own networks at full size; random weights, generated at test time into
// the build tree): the float and GPU engines against the framework's own output, their QDQ forms
// (made by tools/quantise) on the 8-bit and the float engine against the same float output, and
// netrun printing the same numbers on every engine.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "common/tests/support/prerequisite.h"
#include "plan.h"
#include "zdl_runner.h"

namespace {

namespace fs = std::filesystem;
using zdl::DlSystem::Runtime_t;

// Where the exports are (in the build tree): the fixture test "snpe_export_networks" writes them
// before this runs; run on its own, the first test writes them.
fs::path export_dir() {
  const char* d = getenv("GAZERD_EXPORT_DIR");
  return d ? fs::path(d) : fs::path(GAZERD_DEFAULT_EXPORT_DIR);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What each network expects of the 8-bit engine.
struct Net {
  const char* name;
  bool all_int8;              // every node of its QDQ form runs on integers (transposed convolutions aside)
  float int8_tolerance;       // of the output's range, against the framework
  bool int8_refused = false;  // it holds an operator without an 8-bit form: the build names it
};

void PrintTo(const Net& n, std::ostream* os) {
  *os << n.name;
}

class Exported : public ::testing::TestWithParam<Net> {
 protected:
  static void SetUpTestSuite() {
    const fs::path dir = export_dir();
    if (fs::exists(dir / "done") || fs::exists(dir / "unavailable")) return;
    const char* src = getenv("GAZERD_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::vector<std::string> args = {std::string(src) + "/platform/snpe/tests/export/export_nets.py", dir.string()};
#ifdef GAZERD_EXPORT_LONG
    args.push_back("--long");
#endif
    const int status = testsupport::Child("/usr/bin/python3", args).wait(-1);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "export failed, status " << status;
  }
  void SetUp() override {
    const fs::path why = export_dir() / "unavailable";
    if (fs::exists(why)) GAZERD_MISSING_PREREQUISITE("export tests skipped: " << slurp(why));
  }
  fs::path file(const std::string& suffix) const {
    return export_dir() / (std::string(GetParam().name) + suffix);
  }

  std::vector<float> Run(const std::string& model, Runtime_t runtime, zdl_test::ZdlRunner* r) {
    if (!r->build(slurp(file(model)), runtime)) {
      ADD_FAILURE() << r->error;
      return {};
    }
    std::vector<zdl_test::Tensor> out;
    EXPECT_TRUE(r->run({zdl_test::load_tensor(file("_in.pb").string()).values}, &out)) << r->error;
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? std::vector<float>() : out[0].values;
  }
};

// Largest difference and the reference's range.
struct Diff {
  float max = 0, range = 0;
};
Diff compare(const std::vector<float>& got, const std::vector<float>& want) {
  Diff d;
  EXPECT_EQ(got.size(), want.size());
  float lo = 0, hi = 0;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    d.max = std::max(d.max, std::fabs(got[i] - want[i]));
    lo = std::min(lo, want[i]), hi = std::max(hi, want[i]);
  }
  d.range = hi - lo;
  return d;
}

// Float: within 1e-4 of the output's range (float32 rounding in a different order).
TEST_P(Exported, FloatEngineMatchesTheFramework) {
  zdl_test::ZdlRunner r;
  const auto got = Run(".onnx", Runtime_t::CPU_FLOAT32, &r);
  const Diff d = compare(got, zdl_test::load_tensor(file("_out.pb").string()).values);
  EXPECT_LE(d.max, 1e-4f * std::max(d.range, 1.0f)) << "range " << d.range;
}

// 8-bit: within the network's tolerance of the output's range of the float framework (convolution
// networks 10 %, seen 0.1 % to 9 %); a network with an operator that has no 8-bit form is refused
// at build, naming it.
TEST_P(Exported, EightBitEngineNearTheFramework) {
  const Net& net = GetParam();
  zdl_test::ZdlRunner r;
  if (net.int8_refused) {
    EXPECT_FALSE(r.build(slurp(file("_qdq.onnx")), Runtime_t::DSP_FIXED8_TF));
    EXPECT_NE(r.error.find("(LayerNormalization) has no 8-bit form"), std::string::npos) << r.error;
    return;
  }
  const auto got = Run("_qdq.onnx", Runtime_t::DSP_FIXED8_TF, &r);
  const Diff d = compare(got, zdl_test::load_tensor(file("_out.pb").string()).values);
  printf("%s: 8-bit max difference %.4f of a range of %.4f\n", net.name, d.max, d.range);
  EXPECT_LE(d.max, net.int8_tolerance * d.range);
  // Every node runs on integers, but the one whose 8-bit form the kernels lack: transposed
  // convolution with per-channel weights.
  const std::set<std::string> kFloatOnly = {"(ConvTranspose)"};
  const auto floats = zdl_test::float_steps(*r.net());
  printf("%s: %zu steps in float on the 8-bit engine\n", net.name, floats.size());
  for (const auto& line : floats) {
    bool allowed = !net.all_int8;
    for (const auto& op : kFloatOnly) allowed = allowed || line.find(op) != std::string::npos;
    EXPECT_TRUE(allowed) << "runs in float: " << line;
  }
}

// The QDQ form on the float engine (QuantizeLinear and DequantizeLinear emulated exactly): the
// same tolerance, refused by nothing.
TEST_P(Exported, QuantisedFormOnTheFloatEngine) {
  zdl_test::ZdlRunner r;
  const auto got = Run("_qdq.onnx", Runtime_t::CPU_FLOAT32, &r);
  const Diff d = compare(got, zdl_test::load_tensor(file("_out.pb").string()).values);
  EXPECT_LE(d.max, GetParam().int8_tolerance * d.range);
}

// netrun, as a user runs it on the exported files, prints the framework's numbers and writes
// them in the output's shape: the float file on the CPU engine within the float tolerance, on the
// GPU through the runner (recorded once, replayed: an output of any shape) within the half-float
// one, the QDQ file on the 8-bit engine within the 8-bit one.
TEST_P(Exported, NetrunPrintsTheFrameworksNumbers) {
  const zdl_test::Tensor want = zdl_test::load_tensor(file("_out.pb").string());
  struct Run {
    const char* runtime;
    bool quantised;
    float tolerance;  // of the output's range (at least 1 for the float ones)
  };
  std::vector<Run> runs = {{"cpu", false, 1e-4f}, {"gpu", false, 1e-2f}};
  if (!GetParam().int8_refused) runs.push_back({"dsp", true, GetParam().int8_tolerance});
  for (const Run& run : runs) {
    testsupport::ScratchDir scratch("snpe_export_netrun");
    const fs::path dir = scratch.path();
    const fs::path out = dir / "stdout";
    testsupport::Child::Options options;
    options.out_file = out.string();
    const int status =
        testsupport::Child(testsupport::bin_path("netrun"),
                           {"--runtime", run.runtime, file(run.quantised ? "_qdq.onnx" : ".onnx").string(),
                            file("_in.pb").string(), "--out", (dir / "o").string(), "--print"},
                           options)
            .wait(-1);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.runtime << ": " << status;
    std::stringstream printed(slurp(out));
    std::string line, name;
    // The GPU runner prints its loading lines first; the outputs are the last line.
    for (std::string l; std::getline(printed, l);)
      if (l.rfind("output:", 0) == 0) line = l;
    std::stringstream values(line);
    values >> name;
    EXPECT_EQ(name, "output:") << run.runtime;  // the quantiser keeps the network's output name
    std::vector<float> got;
    for (float v; values >> v;) got.push_back(v);
    const Diff d = compare(got, want.values);
    EXPECT_LE(d.max, run.tolerance * (run.quantised ? d.range : std::max(d.range, 1.0f))) << run.runtime;
    EXPECT_EQ(zdl_test::load_tensor((dir / "o" / "output_0.pb").string()).dims, want.dims) << run.runtime;
  }
}

// The GPU engine stores every value in half floats: within 1 % of the output's range, on every
// architecture (the channel shuffle and the upsampling head included).
TEST_P(Exported, GpuEngineNearTheFramework) {
  zdl_test::ZdlRunner r;
  const auto got = Run(".onnx", Runtime_t::GPU_FLOAT32_16_HYBRID, &r);
  const Diff d = compare(got, zdl_test::load_tensor(file("_out.pb").string()).values);
  printf("%s: GPU engine max difference %.6f of a range of %.4f\n", GetParam().name, d.max, d.range);
  EXPECT_LE(d.max, 1e-2f * std::max(d.range, 1.0f));
}

#ifndef GAZERD_EXPORT_LONG
const Net kNets[] = {
    {"resnet18", true, 0.1f},
    {"mobilenet_v3_small", true, 0.1f},
    {"shufflenet_v2", true, 0.1f},
    {"densenet", true, 0.1f},
    {"upsampling_head", true, 0.1f},
    // Attention, GELU and layer normalisation (opset 13 writes it out; 17 as LayerNormalization,
    // which the 8-bit engine runs between 8-bit values): partly in float on the 8-bit engine
    // (attention; written out, each row's epsilon and square root), whose per-tensor 8 bits
    // cost a normalised row its smallest deviations (seen 12 %; the opset 17 forms 4 % and
    // 1.3 %). ConvNeXt at opset 17 runs wholly on integers.
    {"vit", false, 0.2f},
    {"vit_op17", false, 0.2f},
    {"swin", false, 0.1f},
    {"convnext", false, 0.1f},
    {"convnext_op17", true, 0.1f},
    {"lraspp", true, 0.1f},
    // A wider vision transformer whose attention values are larger than the GPU's images (held in a
    // layout of their own there); 8 bits per tensor cost its one wide layer more (seen 19 %).
    {"vit_64", false, 0.3f},
};
#else
// At 224 the transformers hold values of 197 x 1 x 768 and 64 x 49 x 288, which the GPU engine
// holds in a layout of their own (their images as their shapes map them would be taller than the
// device's). The 8-bit error of the deep networks
// grows layer by layer (random weights, one calibration input): seen 8 % and 10.3 % for the large
// residual networks, 29 % for DeepLabV3 (its per-pixel classes agree on 55 % of the pixels).
const Net kNets[] = {
    {"vit_b_16", false, 0.2f},
    {"convnext_tiny", false, 0.1f},
    {"convnext_tiny_op17", true, 0.1f},
    // Shifted windows at full size through LayerNormalization in 8 bits: seen 10.2 % (the QDQ
    // form on the float engine 9.8 %), a transformer's tolerance.
    {"swin_t", false, 0.2f},
    {"alexnet", true, 0.1f},
    {"vgg11", true, 0.1f},
    {"lraspp_mobilenet_v3_large", true, 0.1f},
    {"deeplabv3_mobilenet_v3_large", true, 0.35f},
    {"resnext50_32x4d", true, 0.15f},
    {"wide_resnet50_2", true, 0.15f},
    {"efficientnet_v2_s", true, 0.1f},
};
#endif

INSTANTIATE_TEST_SUITE_P(Torch, Exported, ::testing::ValuesIn(kNets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
