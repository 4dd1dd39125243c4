// Networks exported by the training framework (tests/export/export_nets.py: residual,
// inverted-bottleneck with squeeze-excite and hardswish, channel-shuffle, dense-concat, and an
// upsampling head; random weights, generated at test time into the build tree): the float
// engine against the framework's own output, their QDQ forms on the 8-bit engine against the
// same float output, and netrun printing the same numbers.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

class Exported : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    const fs::path dir = export_dir();
    if (fs::exists(dir / "done") || fs::exists(dir / "unavailable")) return;
    const char* src = getenv("GAZERD_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    const int status =
        testsupport::Child("/usr/bin/python3",
                           {std::string(src) + "/platform/snpe/tests/export/export_nets.py", dir.string()})
            .wait(-1);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "export failed, status " << status;
  }
  void SetUp() override {
    const fs::path why = export_dir() / "unavailable";
    if (fs::exists(why)) GAZERD_MISSING_PREREQUISITE("export tests skipped: " << slurp(why));
  }
  fs::path file(const std::string& suffix) const { return export_dir() / (std::string(GetParam()) + suffix); }

  std::vector<float> Run(const std::string& model, Runtime_t runtime, zdl_test::ZdlRunner* r) {
    EXPECT_TRUE(r->build(slurp(file(model)), runtime)) << r->error;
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

// 8-bit: within 10% of the output's range of the float framework (seen: 0.1% to 2%).
TEST_P(Exported, EightBitEngineNearTheFramework) {
  zdl_test::ZdlRunner r;
  const auto got = Run("_qdq.onnx", Runtime_t::DSP_FIXED8_TF, &r);
  const Diff d = compare(got, zdl_test::load_tensor(file("_out.pb").string()).values);
  printf("%s: 8-bit max difference %.4f of a range of %.4f\n", GetParam(), d.max, d.range);
  EXPECT_LE(d.max, 0.1f * d.range);
  // Every node runs on integers, but the one whose 8-bit form the kernels lack: transposed
  // convolution with per-channel weights.
  const std::set<std::string> kFloatOnly = {"(ConvTranspose)"};
  for (const auto& line : zdl_test::float_steps(*r.net())) {
    bool allowed = false;
    for (const auto& op : kFloatOnly) allowed = allowed || line.find(op) != std::string::npos;
    EXPECT_TRUE(allowed) << "runs in float: " << line;
  }
}

// netrun, as a user runs it on the exported files, prints the framework's numbers: the float
// file on the CPU engine within the float tolerance, the QDQ file on the 8-bit engine within the
// 8-bit one.
TEST_P(Exported, NetrunPrintsTheFrameworksNumbers) {
  const std::vector<float> want = zdl_test::load_tensor(file("_out.pb").string()).values;
  for (bool q : {false, true}) {
    testsupport::ScratchDir scratch("snpe_export_netrun");
    const fs::path dir = scratch.path();
    const fs::path out = dir / "stdout";
    testsupport::Child::Options options;
    options.out_file = out.string();
    const int status =
        testsupport::Child(testsupport::bin_path("netrun"),
                           {"--runtime", std::string(q ? "dsp" : "cpu"), file(q ? "_qdq.onnx" : ".onnx").string(),
                            file("_in.pb").string(), "--out", (dir / "o").string(), "--print"},
                           options)
            .wait(-1);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::stringstream printed(slurp(out));
    std::string name;
    printed >> name;
    EXPECT_EQ(name, "output:");  // the quantiser keeps the network's output name
    std::vector<float> got;
    for (float v; printed >> v;) got.push_back(v);
    const Diff d = compare(got, want);
    EXPECT_LE(d.max, q ? 0.1f * d.range : 1e-4f * std::max(d.range, 1.0f)) << (q ? "8-bit" : "float");
  }
}

// The GPU engine stores every value in half floats: within 1 % of the output's range, on every
// architecture (the channel shuffle and the upsampling head included).
TEST_P(Exported, GpuEngineNearTheFramework) {
  zdl_test::ZdlRunner r;
  const auto got = Run(".onnx", Runtime_t::GPU_FLOAT32_16_HYBRID, &r);
  const Diff d = compare(got, zdl_test::load_tensor(file("_out.pb").string()).values);
  printf("%s: GPU engine max difference %.6f of a range of %.4f\n", GetParam(), d.max, d.range);
  EXPECT_LE(d.max, 1e-2f * std::max(d.range, 1.0f));
}

INSTANTIATE_TEST_SUITE_P(Torch, Exported,
                         ::testing::Values("resnet18", "mobilenet_v3_small", "shufflenet_v2", "densenet",
                                           "upsampling_head"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
