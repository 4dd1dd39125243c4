// netrun on the GPU, as a user runs it: the default network through the SNPE runner's recording
// (recorded once, self-tested, replayed), against the float engine and the GPU engine run
// directly; a saved recording run again through the recorded-GPU runner; damaged recordings.

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "inferd/ruvuve/serialize.h"
#include "tools/netrun/tests/netrun_support.h"

namespace {

namespace fs = std::filesystem;

using netrun_test::floats;
using netrun_test::Result;
using netrun_test::slurp;

// The largest difference relative to the reference's largest magnitude (at least 1).
float relative_gap(const std::vector<float>& got, const std::vector<float>& ref) {
  EXPECT_EQ(got.size(), ref.size());
  float scale = 1.0f, gap = 0.0f;
  for (float v : ref) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < std::min(got.size(), ref.size()); ++i) gap = std::max(gap, std::fabs(got[i] - ref[i]));
  return gap / scale;
}

class NetrunGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("GAZERD_BIN_DIR"), nullptr);
    model_ = fs::path(GAZERD_MODELS_DIR) / "dmonitoring_model.dlc";
    ASSERT_TRUE(fs::exists(model_)) << model_;
    inputs_[0] = fs::path(GAZERD_SAMPLE_INPUT);
    ASSERT_TRUE(fs::exists(inputs_[0])) << inputs_[0];
    // A second input: the first one mirrored left to right and darkened.
    onnx::TensorProto t;
    ASSERT_TRUE(t.ParseFromString(slurp(inputs_[0])));
    std::vector<float> v(t.raw_data().size() / 4);
    ASSERT_EQ(v.size(), 6u * 320 * 160);
    memcpy(v.data(), t.raw_data().data(), v.size() * 4);
    for (size_t row = 0; row < v.size() / 160; ++row) std::reverse(v.begin() + row * 160, v.begin() + row * 160 + 160);
    for (float& f : v) f = f * 0.5f - 0.25f;
    t.set_raw_data(v.data(), v.size() * 4);
    inputs_[1] = dir_ / "second.pb";
    std::ofstream(inputs_[1], std::ios::binary) << t.SerializeAsString();
  }

  Result Run(const std::vector<std::string>& args) { return netrun_test::run(dir_, args); }
  // Runs the default network on `runtime` (with `extra` options) on input `i`; its output.
  std::vector<float> Network(const std::string& runtime, int i, const std::vector<std::string>& extra = {},
                             Result* result = nullptr) {
    const fs::path out = dir_ / ("out_" + runtime + std::to_string(i) + std::to_string(runs_++));
    std::vector<std::string> args = {"--runtime", runtime};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {model_.string(), inputs_[i].string(), "--out", out.string()});
    const Result r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (result) *result = r;
    return floats(out / "output_0.pb");
  }
  std::vector<float> Recording(const fs::path& recording, int i) {
    const fs::path out = dir_ / ("rec_out" + std::to_string(runs_++));
    const Result r = Run({"--recording", recording.string(), inputs_[i].string(), "--out", out.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return floats(out / "output_0.pb");
  }

  testsupport::ScratchDir scratch_{"netrun_gpu_test"};
  const fs::path dir_ = scratch_.path();
  fs::path model_, inputs_[2];
  int runs_ = 0;
};

// The replayed result is the GPU engine's own, bit for bit; it stays within half-float storage
// (1 % of the largest output) of the float engine; a second input gives its own result, so the
// replay reads new data.
TEST_F(NetrunGpu, ReplayMatchesTheEnginesForEachInput) {
  std::vector<float> replayed[2];
  for (int i = 0; i < 2; ++i) {
    Result r;
    replayed[i] = Network("gpu", i, {}, &r);
    EXPECT_NE(r.out.find("ruvuve cached\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ruvuve selftest passed\n"), std::string::npos) << r.out;
    const std::vector<float> cpu = Network("cpu", i), direct = Network("gpu", i, {"--direct"});
    EXPECT_LT(relative_gap(replayed[i], cpu), 1e-2f) << "input " << i;
    ASSERT_EQ(direct.size(), replayed[i].size());
    EXPECT_EQ(memcmp(direct.data(), replayed[i].data(), direct.size() * 4), 0) << "input " << i;
  }
  // Twice the engines' tolerance: results that far apart cannot both be the same input's. (How far
  // the two inputs' results lie apart is the network's doing; the default one gives about 0.05.)
  EXPECT_GT(relative_gap(replayed[1], replayed[0]), 2e-2f) << "the second input gave the first one's result";
}

// A saved recording, run through the recorded-GPU runner, gives the live replay's bytes, for the
// input it was recorded with and for another; with device binaries as with sources.
TEST_F(NetrunGpu, SavedRecordingGivesTheLiveReplaysBytes) {
  for (const bool binaries : {false, true}) {
    const fs::path rec = dir_ / (binaries ? "binaries.rec" : "sources.rec");
    std::vector<std::string> save = {"--save", rec.string()};
    if (binaries) save.push_back("--save-binaries");
    const std::vector<float> live = Network("gpu", 0, save);
    ASSERT_TRUE(fs::exists(rec));
    // The engine launches its convolutions in work groups of its own choosing: those launches
    // carry their local sizes into the recording (all of them given), the others none.
    ::Recording parsed;
    std::string why;
    ASSERT_EQ(ruvuve_parse_recording(slurp(rec), &parsed, &why), 0) << why;
    int grouped = 0;
    for (const RecordingKernel& k : parsed.kernels) {
      const bool given = k.local_work_size[0] != 0;
      if (k.name == "conv2d" || k.name == "conv2d_narrow") {
        EXPECT_TRUE(given) << "a convolution without its work groups";
      }
      grouped += given;
      for (unsigned d = 0; d < k.work_dim; ++d) EXPECT_EQ(k.local_work_size[d] != 0, given) << k.name;
    }
    EXPECT_GT(grouped, 0);
    const std::vector<float> again = Recording(rec, 0);
    ASSERT_EQ(again.size(), live.size());
    EXPECT_EQ(memcmp(again.data(), live.data(), live.size() * 4), 0) << "binaries " << binaries;
    const std::vector<float> other = Recording(rec, 1), other_live = Network("gpu", 1);
    ASSERT_EQ(other.size(), other_live.size());
    EXPECT_EQ(memcmp(other.data(), other_live.data(), other.size() * 4), 0) << "binaries " << binaries;
  }
}

// A recording that is cut short, overwritten in its middle, not a recording at all or missing
// gets a clear error and exit status 1, never a crash; so does an input of the wrong size.
TEST_F(NetrunGpu, DamagedRecordingIsRefused) {
  const fs::path rec = dir_ / "good.rec";
  Network("gpu", 0, {"--save", rec.string()});
  const std::string bytes = slurp(rec);
  ASSERT_GT(bytes.size(), 4096u);
  std::string middle = bytes;
  for (size_t i = 0; i < 64; ++i) middle[bytes.size() / 2 + i] = static_cast<char>(0xff);
  std::string header = bytes;
  for (size_t i = 8; i < 40; ++i) header[i] = '}';
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {{"cut", bytes.substr(0, bytes.size() / 3)},
                        {"header", header},
                        {"junk", "not a recording at all"},
                        {"empty", ""}};
  for (const Case& c : cases) {
    const fs::path bad = dir_ / (std::string(c.name) + ".rec");
    std::ofstream(bad, std::ios::binary) << c.bytes;
    const Result r = Run({"--recording", bad.string(), inputs_[0].string(), "--out", (dir_ / "o").string()});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("failed to run the recording"), std::string::npos) << c.name << ": " << r.err;
  }
  const Result missing =
      Run({"--recording", (dir_ / "none.rec").string(), inputs_[0].string(), "--out", (dir_ / "o").string()});
  EXPECT_EQ(missing.status, 1) << missing.err;
  // Bytes overwritten inside the payload of a buffer cannot be told from data: the recording runs.
  std::ofstream(dir_ / "middle.rec", std::ios::binary) << middle;
  const Result mid =
      Run({"--recording", (dir_ / "middle.rec").string(), inputs_[0].string(), "--out", (dir_ / "o").string()});
  EXPECT_TRUE(mid.status == 0 || mid.status == 1) << mid.err;
  const Result small = Run({"--recording", rec.string(), (dir_ / "good.rec").string(), "--out", (dir_ / "o").string()});
  EXPECT_EQ(small.status, 1) << small.err;
}

// A network of four inputs (network input, desire, traffic convention, recurrent state, joined in
// that order): each input file reaches its own part of the output, live and from a saved recording.
// The live run zeroes the recurrent state on its first run (its part of the output is 0); the
// recording run keeps it.
TEST_F(NetrunGpu, FourInputsPairWithTheirFiles) {
  onnx::ModelProto model;
  model.set_ir_version(7);
  model.add_opset_import()->set_version(13);
  onnx::GraphProto* g = model.mutable_graph();
  const char* names[] = {"x", "desire", "traffic", "recurrent"};
  const int64_t sizes[] = {2, 3, 1, 2};
  onnx::NodeProto* cat = g->add_node();
  cat->set_op_type("Concat");
  cat->add_output("y");
  onnx::AttributeProto* axis = cat->add_attribute();
  axis->set_name("axis");
  axis->set_type(onnx::AttributeProto::INT);
  axis->set_i(1);
  std::vector<std::string> files;
  float next = 1.0f;
  for (int i = 0; i < 4; i++) {
    onnx::ValueInfoProto* v = g->add_input();
    v->set_name(names[i]);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    t->mutable_shape()->add_dim()->set_dim_value(1);
    t->mutable_shape()->add_dim()->set_dim_value(sizes[i]);
    cat->add_input(names[i]);
    onnx::TensorProto data;
    data.set_data_type(onnx::TensorProto::FLOAT);
    data.add_dims(1);
    data.add_dims(sizes[i]);
    std::vector<float> values;
    for (int64_t k = 0; k < sizes[i]; k++) values.push_back(next++);
    data.set_raw_data(values.data(), values.size() * 4);
    files.push_back((dir_ / (std::string(names[i]) + ".pb")).string());
    std::ofstream(files.back(), std::ios::binary) << data.SerializeAsString();
  }
  onnx::ValueInfoProto* y = g->add_output();
  y->set_name("y");
  y->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  const fs::path net = dir_ / "four.onnx", rec = dir_ / "four.rec";
  std::ofstream(net, std::ios::binary) << model.SerializeAsString();
  std::vector<std::string> args = {"--runtime", "gpu", "--save", rec.string(), net.string()};
  args.insert(args.end(), files.begin(), files.end());
  args.insert(args.end(), {"--out", (dir_ / "live").string()});
  Result r = Run(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ruvuve selftest passed\n"), std::string::npos) << r.out;
  EXPECT_EQ(floats(dir_ / "live" / "output_0.pb"), std::vector<float>({1, 2, 3, 4, 5, 6, 0, 0}));
  args = {"--recording", rec.string()};
  args.insert(args.end(), files.begin(), files.end());
  args.insert(args.end(), {"--out", (dir_ / "rec").string()});
  r = Run(args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(floats(dir_ / "rec" / "output_0.pb"), std::vector<float>({1, 2, 3, 4, 5, 6, 7, 8}));
  // The files in another order do not fit the recording's inputs.
  std::swap(args[2], args[3]);
  r = Run(args);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the recording's input takes"), std::string::npos) << r.err;
}

}  // namespace
