// What the runner relies on, through the zdl interface: tensor names, dimensions and byte
// strides, user buffers and their addresses, and readable failures for every bad input.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "DlContainer/IDlContainer.hpp"
#include "DlSystem/DlError.hpp"
#include "DlSystem/IUserBufferFactory.hpp"
#include "SNPE/SNPEBuilder.hpp"
#include "SNPE/SNPEFactory.hpp"
#include "common/tests/support/param_name.h"
#include "container.h"
#include "dmnet.h"
#include "onnx_builder.h"
#include "zdl_runner.h"

namespace {

using zdl::DlSystem::Runtime_t;
using zdl::DlSystem::TensorShape;
using zdl::DlSystem::UserBufferEncodingFloat;
using zdl::DlSystem::UserBufferMap;

zdl::DlSystem::IUserBufferFactory& factory() {
  return zdl::SNPE::SNPEFactory::getUserBufferFactory();
}

// Dense byte strides of `dims`, computed as the runner does.
std::vector<size_t> runner_strides(const TensorShape& dims) {
  // Strides are built from the last axis outwards, each being the one to its right times that
  // axis's length. For {2, 3, 4}: 4, then 4*4 = 16, then 16*3 = 48, giving {48, 16, 4}. The rank
  // must be at least 1, because the last entry is written without a check.
  std::vector<size_t> strides(dims.rank());
  strides[strides.size() - 1] = sizeof(float);
  size_t stride = strides[strides.size() - 1];
  // dims[0] never enters a stride: it only decides how many outermost steps the buffer holds.
  // Stopping at i > 0 also keeps the unsigned i - 1 from wrapping.
  for (size_t i = dims.rank() - 1; i > 0; i--) {
    stride *= dims[i];
    strides[i - 1] = stride;
  }
  return strides;
}

// Builds `g` on the CPU engine exactly as the runner does; null with the error on failure.
class Built {
 public:
  explicit Built(const zdl_test::GraphBuilder& g, Runtime_t rt = Runtime_t::CPU_FLOAT32) : bytes_(g.bytes()) {
    // When open fails the constructor returns early and net stays null, so a test has one pointer
    // to check and reads the reason from getLastErrorString().
    container_ = zdl::DlContainer::IDlContainer::open(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size());
    if (!container_) return;
    zdl::SNPE::SNPEBuilder b(container_.get());
    net = b.setOutputLayers({})
              .setRuntimeProcessor(rt)
              .setUseUserSuppliedBuffers(true)
              .setPerformanceProfile(zdl::DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE)
              .build();
  }
  std::unique_ptr<zdl::SNPE::SNPE> net;

 private:
  // Kept as a member so that the pointer handed to open() stays valid after the constructor
  // returns.
  std::string bytes_;
  std::unique_ptr<zdl::DlContainer::IDlContainer> container_;
};

// --- shapes and strides as the runner computes them

struct StrideCase {
  // The input shape declared in the model; strides holds the expected byte strides and product the
  // expected element count, not a byte count.
  std::vector<int64_t> dims;
  std::vector<size_t> strides;
  size_t product;
};

void PrintTo(const StrideCase& c, std::ostream* os) {
  *os << "dims";
  // Writes {2, 3, 4} as dims_2x3x4. Only letters, digits and underscores appear, which is what
  // gtest accepts in the name of a parameterised case.
  for (size_t i = 0; i < c.dims.size(); i++) *os << (i ? "x" : "_") << c.dims[i];
}

class InputStrides : public ::testing::TestWithParam<StrideCase> {};

// Takes one shape through the whole path: a Relu model is built, its input name and dimensions are
// read back, strides are derived from those dimensions rather than from the case, and a run
// through buffers with these strides must give the right values.
TEST_P(InputStrides, DenseFloatTensor) {
  const StrideCase c = GetParam();
  zdl_test::GraphBuilder g;
  g.input("x", c.dims).node("Relu", {"x"}, {"y"}).output("y");
  Built b(g);
  ASSERT_TRUE(b.net) << zdl::DlSystem::getLastErrorString();
  const auto names = b.net->getInputTensorNames();
  ASSERT_TRUE(names);
  ASSERT_EQ((*names).size(), 1u);
  EXPECT_STREQ((*names).at(0), "x");
  const auto dims_opt = b.net->getInputDimensions((*names).at(0));
  ASSERT_TRUE(dims_opt);
  const TensorShape& dims = *dims_opt;
  ASSERT_EQ(dims.rank(), c.dims.size());
  size_t product = 1;
  for (size_t i = 0; i < dims.rank(); ++i) product *= dims[i];
  EXPECT_EQ(product, c.product);
  EXPECT_EQ(runner_strides(dims), c.strides);
  UserBufferEncodingFloat enc;
  std::vector<float> in(product), out(product);
  // The values cycle through -3 to 3, so even the five-element shape has negative numbers, which
  // Relu must clear, and positive ones, which it must keep.
  for (size_t i = 0; i < product; ++i) in[i] = static_cast<float>(i % 7) - 3.0f;
  // Created without memory, as a buffer may be; the address has to follow through setBufferAddress
  // before execute, which refuses a buffer that has none.
  auto ib = factory().createUserBuffer(nullptr, product * sizeof(float), runner_strides(dims), &enc);
  ASSERT_TRUE(ib) << zdl::DlSystem::getLastErrorString();
  auto ob = factory().createUserBuffer(out.data(), product * sizeof(float), runner_strides(dims), &enc);
  ASSERT_TRUE(ob);
  UserBufferMap im, om;
  im.add("x", ib.get());
  om.add("y", ob.get());
  ASSERT_TRUE(ib->setBufferAddress(in.data()));
  ASSERT_TRUE(b.net->execute(im, om)) << zdl::DlSystem::getLastErrorString();
  // Exact comparison is right here: Relu either copies a value or writes zero, so nothing is
  // rounded.
  for (size_t i = 0; i < product; ++i) EXPECT_EQ(out[i], std::max(in[i], 0.0f));
}

// Worked through for {1, 6, 320, 160}: 4, 160*4 = 640, 640*320 = 204800, 204800*6 = 1228800, and
// 6*320*160 = 307200 elements. The single-axis shape covers the case where the stride loop does
// not run at all.
const StrideCase kStrides[] = {
    {{2, 3, 4}, {48, 16, 4}, 24},
    {{5}, {4}, 5},
    {{1, 6, 320, 160}, {1228800, 204800, 640, 4}, 307200},
    {{1, 39}, {156, 4}, 39},
};

INSTANTIATE_TEST_SUITE_P(Zdl, InputStrides, ::testing::ValuesIn(kStrides), testsupport::PrintedName());

// --- the default network as the daemon's runner sees it

class DaemonNetwork : public ::testing::Test {
 protected:
  // gtest skips the test body after a fatal failure in SetUp, so the tests of this fixture may
  // dereference snpe_ without checking it.
  void SetUp() override {
    dmnet::Net n = dmnet::make();
    dmnet::calibrate(&n);
    // The second argument asks for the quantised form, which goes with the fixed-point runtime
    // chosen below.
    bytes_ = dmnet::to_onnx(n, true).SerializeAsString();
    container_ = zdl::DlContainer::IDlContainer::open(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size());
    ASSERT_TRUE(container_) << zdl::DlSystem::getLastErrorString();
    zdl::SNPE::SNPEBuilder b(container_.get());
    snpe_ = b.setOutputLayers({})
                .setRuntimeProcessor(Runtime_t::DSP_FIXED8_TF)
                .setUseUserSuppliedBuffers(true)
                .setPerformanceProfile(zdl::DlSystem::PerformanceProfile_t::HIGH_PERFORMANCE)
                .build();
    ASSERT_TRUE(snpe_) << zdl::DlSystem::getLastErrorString();
  }
  // Members are destroyed in reverse order of declaration: the network goes first, then the
  // container it was built from, then the bytes the container was opened on. Keep this order when
  // adding members.
  std::string bytes_;
  std::unique_ptr<zdl::DlContainer::IDlContainer> container_;
  std::unique_ptr<zdl::SNPE::SNPE> snpe_;
};

TEST_F(DaemonNetwork, ShapesAsTheRunnerReadsThem) {
  const zdl::DlSystem::StringList in = *snpe_->getInputTensorNames();
  const zdl::DlSystem::StringList out = *snpe_->getOutputTensorNames();
  ASSERT_EQ(out.size(), 1u);
  const TensorShape& ishape = *snpe_->getInputDimensions(in.at(0));
  EXPECT_EQ(ishape, (TensorShape{1, 6, 320, 160}));
  const TensorShape& oshape = snpe_->getInputOutputBufferAttributes(out.at(0))->getDims();
  ASSERT_EQ(oshape.rank(), 2u);
  EXPECT_EQ(oshape[1], 39u);  // the runner's output size when it is given 0
}

// Runs input a, then b, then a again, changing only the addresses inside buffers that are already
// in the maps. An ignored output address would leave out3 at zeros and fail the first comparison;
// an ignored input address would make out1 equal out2 and fail the second.
TEST_F(DaemonNetwork, BuffersMayMoveBetweenRuns) {
  const zdl::DlSystem::StringList in_names = *snpe_->getInputTensorNames();
  const zdl::DlSystem::StringList out_names = *snpe_->getOutputTensorNames();
  const char* in_name = in_names.at(0);
  const char* out_name = out_names.at(0);
  UserBufferEncodingFloat enc;
  std::vector<float> a = dmnet::sample_input(1), b = dmnet::sample_input(2);
  std::vector<float> out1(39), out2(39), out3(39);
  auto ib = factory().createUserBuffer(nullptr, a.size() * 4, runner_strides(TensorShape{1, 6, 320, 160}), &enc);
  // 39 floats are 156 bytes, and with a leading axis of 1 the outer stride equals the whole size:
  // {156, 4}.
  auto ob = factory().createUserBuffer(out1.data(), 39 * 4, std::vector<size_t>{39 * 4, 4}, &enc);
  ASSERT_TRUE(ib && ob);
  UserBufferMap im, om;
  im.add(in_name, ib.get());
  om.add(out_name, ob.get());
  ASSERT_TRUE(ib->setBufferAddress(a.data()));
  ASSERT_TRUE(snpe_->execute(im, om));
  ASSERT_TRUE(ib->setBufferAddress(b.data()));
  ASSERT_TRUE(ob->setBufferAddress(out2.data()));
  ASSERT_TRUE(snpe_->execute(im, om));
  ASSERT_TRUE(ib->setBufferAddress(a.data()));
  ASSERT_TRUE(ob->setBufferAddress(out3.data()));
  ASSERT_TRUE(snpe_->execute(im, om));
  EXPECT_EQ(out1, out3);  // same input, same result, wherever the output lives
  // Guards the comparison above against passing for the wrong reason, such as a network whose
  // result does not depend on its input.
  EXPECT_NE(out1, out2);
}

// The output needs 39 * 4 = 156 bytes. The small buffer holds 152 and the big one 160, so each is
// off by a single float and the size check has to be exact, not just a minimum.
TEST_F(DaemonNetwork, WrongBindingsFailExecuteAndChangeNothing) {
  const zdl::DlSystem::StringList in_names = *snpe_->getInputTensorNames();
  const zdl::DlSystem::StringList out_names = *snpe_->getOutputTensorNames();
  const char* in_name = in_names.at(0);
  const char* out_name = out_names.at(0);
  UserBufferEncodingFloat enc;
  // Forty floats, so the buffer that is too large still has real memory behind it. The fill of 7
  // is what shows at the end that no refused run wrote to it.
  std::vector<float> in = dmnet::sample_input(3), out(40, 7.0f);
  auto ib = factory().createUserBuffer(in.data(), in.size() * 4, runner_strides(TensorShape{1, 6, 320, 160}), &enc);
  auto small = factory().createUserBuffer(out.data(), 38 * 4, std::vector<size_t>{38 * 4, 4}, &enc);
  auto big = factory().createUserBuffer(out.data(), 40 * 4, std::vector<size_t>{40 * 4, 4}, &enc);
  auto unset = factory().createUserBuffer(nullptr, 39 * 4, std::vector<size_t>{39 * 4, 4}, &enc);
  struct Case {
    const char* what;
    UserBufferMap in, out;
    const char* text;
  };
  // The size must equal the number of entries filled in below: a Case left at its defaults has a
  // null text, which the search in the loop cannot take.
  std::vector<Case> cases(5);
  cases[0] = {"no input", {}, {}, "no user buffer bound to input"};
  // This output is itself the wrong size, yet the expected text is about the input: the missing
  // input is what gets reported.
  cases[0].out.add(out_name, big.get());
  cases[1] = {"no output", {}, {}, "no user buffer bound to output"};
  cases[1].in.add(in_name, ib.get());
  cases[2] = {"output too small", {}, {}, "holds 152 bytes"};
  cases[2].in.add(in_name, ib.get());
  cases[2].out.add(out_name, small.get());
  cases[3] = {"output too large", {}, {}, "holds 160 bytes"};
  cases[3].in.add(in_name, ib.get());
  cases[3].out.add(out_name, big.get());
  cases[4] = {"no memory", {}, {}, "has no memory"};
  cases[4].in.add(in_name, ib.get());
  cases[4].out.add(out_name, unset.get());
  // EXPECT rather than ASSERT, so one wrong case does not hide the results of the others; the
  // error is read right after the execute that set it.
  for (const Case& c : cases) {
    EXPECT_FALSE(snpe_->execute(c.in, c.out)) << c.what;
    EXPECT_NE(std::string(zdl::DlSystem::getLastErrorString()).find(c.text), std::string::npos)
        << c.what << ": " << zdl::DlSystem::getLastErrorString();
  }
  // The three outputs with memory behind them share this vector, so a partial write by one of the
  // refused runs would show here.
  EXPECT_EQ(out, std::vector<float>(40, 7.0f));
  // Unknown names give an empty result instead of an error the caller must catch. A null address
  // is refused here although createUserBuffer accepts one: a buffer may start without memory but
  // not be set back to none.
  EXPECT_FALSE(snpe_->getInputDimensions("nope"));
  EXPECT_FALSE(snpe_->getInputOutputBufferAttributes("nope"));
  EXPECT_FALSE(ib->setBufferAddress(nullptr));
}

TEST(Zdl, TwoOutputsAreReported) {
  zdl_test::GraphBuilder g;
  // Both operators read x, so neither output depends on the other, and the names must come back in
  // the order in which the model declares them.
  g.input("x", {1, 8}).node("Relu", {"x"}, {"a"}).node("Sigmoid", {"x"}, {"b"}).output("a").output("b");
  Built b(g);
  ASSERT_TRUE(b.net) << zdl::DlSystem::getLastErrorString();
  const auto names = b.net->getOutputTensorNames();
  ASSERT_TRUE(names);
  ASSERT_EQ((*names).size(), 2u);  // the runner refuses such a network on this count
  EXPECT_STREQ((*names).at(0), "a");
  EXPECT_STREQ((*names).at(1), "b");
  zdl_test::ZdlRunner r;
  ASSERT_TRUE(r.build(g.model(), Runtime_t::CPU_FLOAT32));
  std::vector<zdl_test::Tensor> out;
  ASSERT_TRUE(r.run({{-1, 0, 1, 2, -2, 3, -3, 4}}, &out)) << r.error;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].values[0], 0.0f);
  // The first input is -1: Relu gives 0 and Sigmoid gives 1 / (1 + e), about 0.269. The tolerance
  // leaves room for an approximated exponential.
  EXPECT_NEAR(out[1].values[0], 1.0f / (1.0f + std::exp(1.0f)), 1e-6f);
}

// The nodes read traffic last although the model declares it third. An order taken from first use
// would swap traffic and state, which the checks of positions 1 and 3 and the positional run below
// would reveal.
TEST(Zdl, ExtraInputsKeepModelOrder) {
  zdl_test::GraphBuilder g;
  g.input("net_input", {1, 4}).input("desire", {1, 4}).input("traffic", {1, 2}).input("state", {1, 4});
  g.node("Add", {"net_input", "desire"}, {"s"}).node("Add", {"s", "state"}, {"t"});
  g.node("Concat", {"t", "traffic"}, {"y"}).attr_int("axis", 1).output("y");
  zdl_test::ZdlRunner r;
  ASSERT_TRUE(r.build(g.model(), Runtime_t::CPU_FLOAT32)) << r.error;
  const auto names = *r.net()->getInputTensorNames();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_STREQ(names.at(1), "desire");
  EXPECT_STREQ(names.at(3), "state");
  std::vector<zdl_test::Tensor> out;
  ASSERT_TRUE(r.run({{1, 2, 3, 4}, {10, 20, 30, 40}, {7, 8}, {100, 200, 300, 400}}, &out)) << r.error;
  // First element: 1 + 10 + 100 = 111. The two traffic values follow unchanged, since Concat joins
  // along axis 1.
  EXPECT_EQ(out[0].values, (std::vector<float>{111, 222, 333, 444, 7, 8}));
}

// A dense buffer has a last stride of one float, strides that divide evenly into the next outer
// one, and a size that the outermost stride divides. The calls below break these one at a time.
TEST(Zdl, UserBufferFactoryRefusesWhatIsNotDense) {
  UserBufferEncodingFloat enc;
  float mem[8];
  // One row of 32 / 4 = 8 floats. The next call is two rows of 16 / 4 = 4 floats, and it may leave
  // the address for later.
  EXPECT_TRUE(factory().createUserBuffer(mem, 32, std::vector<size_t>{32, 4}, &enc));
  EXPECT_TRUE(factory().createUserBuffer(nullptr, 32, std::vector<size_t>{16, 4}, &enc));
  // A last stride of 8 would leave a gap of four bytes after each float.
  EXPECT_FALSE(factory().createUserBuffer(mem, 32, std::vector<size_t>{32, 8}, &enc));
  EXPECT_FALSE(factory().createUserBuffer(mem, 32, std::vector<size_t>{}, &enc));
  // 30 bytes hold neither a whole row of 32 nor a whole number of floats.
  EXPECT_FALSE(factory().createUserBuffer(mem, 30, std::vector<size_t>{32, 4}, &enc));
  // The inner strides fit, 8 being two floats, but 12 is not a multiple of 8, so no axis length
  // can produce it.
  EXPECT_FALSE(factory().createUserBuffer(mem, 32, std::vector<size_t>{12, 8, 4}, &enc));
  EXPECT_FALSE(factory().createUserBuffer(mem, 32, std::vector<size_t>{32, 4}, nullptr));
  // Reads the reason left by the call just above, so no other failing call may be put between
  // them.
  EXPECT_NE(std::string(zdl::DlSystem::getLastErrorString()).find("encoding"), std::string::npos);
}

// --- network files opened by name: the larger weights stay in the file until a build reads them

// The files the tests wrote, removed when the process ends.
struct WrittenFiles {
  std::vector<std::string> paths;
  // Runs when static objects are destroyed at a normal exit. The result of unlink is ignored
  // because a recorded file may never have been created.
  ~WrittenFiles() {
    for (const std::string& p : paths) unlink(p.c_str());
  }
} g_written;

// `bytes` written to a new file named `name` in the test's temporary folder; its path. The
// folder is shared and ctest runs the cases of a table as processes of their own at the same
// time, so the file's name starts with this process's id.
std::string write_file(const std::string& name, const std::string& bytes) {
  const std::string path = ::testing::TempDir() + "/" + std::to_string(getpid()) + "-" + name;
  // Tests write the same name repeatedly, so a path is recorded only once. It is recorded before
  // the file is opened, which means a file left half written by a failure is removed too.
  if (std::find(g_written.paths.begin(), g_written.paths.end(), path) == g_written.paths.end())
    g_written.paths.push_back(path);
  // Opening with "wb" empties an existing file, so a second call with the same name replaces the
  // content under the same path. The test of a changed file depends on that.
  FILE* f = fopen(path.c_str(), "wb");
  // ASSERT needs a function returning void, so the failure is noted with EXPECT and the path is
  // returned anyway; the caller's open then reports the missing file.
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) return path;
  EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  fclose(f);
  return path;
}

// How many initializers of the container opened from `path` left their bytes in the file.
int initializers_in_file(const std::string& path) {
  auto c = zdl::DlContainer::IDlContainer::open(path);
  // The cast gives null for a failed open as well as for another kind of container. Both count as
  // 0, so a caller expecting more than zero fails instead of crashing.
  const auto* onnx = dynamic_cast<const zdl::internal::OnnxContainer*>(c.get());
  if (onnx == nullptr || onnx->file() == nullptr) return 0;
  int in_file = 0;
  size_t size;
  for (const auto& t : onnx->model().graph().initializer()) in_file += onnx->file()->holds(t, &size) ? 1 : 0;
  return in_file;
}

// For both the float and the quantised form, a network built from bytes in memory sets the
// expected result, and one built from the file must match it exactly, on its first build and after
// a rebuild from the same container.
TEST(FileContainer, WeightsLeftInTheFileBuildTheSameNetworkAgainAndAgain) {
  dmnet::Net n = dmnet::make();
  dmnet::calibrate(&n);
  // A fixed seed, so that a mismatch can be reproduced.
  std::mt19937 e(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> input(6 * 320 * 160);
  for (float& v : input) v = u(e);
  for (bool quantised : {false, true}) {
    SCOPED_TRACE(quantised ? "quantised" : "float");
    const std::string bytes = dmnet::to_onnx(n, quantised).SerializeAsString();
    const std::string path = write_file(quantised ? "q.dlc" : "f.dlc", bytes);
    // Without this check the comparison could pass with all weights loaded at opening, and would
    // then say nothing about reading them from the file later.
    EXPECT_GT(initializers_in_file(path), 0);
    std::vector<Runtime_t> runtimes = {quantised ? Runtime_t::DSP_FIXED8_TF : Runtime_t::CPU_FLOAT32};
    // The GPU runs both forms where it is available; elsewhere the test covers only the runtime
    // that suits the form.
    if (zdl::SNPE::SNPEFactory::isRuntimeAvailable(Runtime_t::GPU_FLOAT32_16_HYBRID))
      runtimes.push_back(Runtime_t::GPU_FLOAT32_16_HYBRID);
    for (Runtime_t rt : runtimes) {
      zdl_test::ZdlRunner memory, file;
      ASSERT_TRUE(memory.build(bytes, rt)) << memory.error;
      ASSERT_TRUE(file.build_file(path, rt)) << file.error;
      std::vector<zdl_test::Tensor> want, got, again;
      ASSERT_TRUE(memory.run({input}, &want)) << memory.error;
      ASSERT_TRUE(file.run({input}, &got)) << file.error;
      // The container reads its weights from the file again for a second build.
      ASSERT_TRUE(file.rebuild(rt)) << file.error;
      ASSERT_TRUE(file.run({input}, &again)) << file.error;
      // Exact equality, with no tolerance: both networks run on the same runtime, so the only
      // difference allowed is where the weights were read from.
      EXPECT_EQ(got[0].values, want[0].values);
      EXPECT_EQ(again[0].values, want[0].values);
    }
  }
}

TEST(FileContainer, AFileChangedAfterOpeningFailsTheBuildWithTheReason) {
  dmnet::Net n = dmnet::make();
  dmnet::calibrate(&n);
  // The float form's weights are read when the graph is (their values are checked finite), the
  // 8-bit form's when each node is lowered: both reads find the change.
  for (bool quantised : {false, true}) {
    SCOPED_TRACE(quantised ? "quantised" : "float");
    const Runtime_t rt = quantised ? Runtime_t::DSP_FIXED8_TF : Runtime_t::CPU_FLOAT32;
    const std::string bytes = dmnet::to_onnx(n, quantised).SerializeAsString();
    const std::string path = write_file("changed.dlc", bytes);
    zdl_test::ZdlRunner r;
    // The first build has to succeed on the intact file, so that the failure below can only come
    // from the change.
    ASSERT_TRUE(r.build_file(path, rt)) << r.error;
    // Same name and same process, hence the same path: the file the container was opened from is
    // cut to half its length beneath it.
    write_file("changed.dlc", bytes.substr(0, bytes.size() / 2));
    EXPECT_FALSE(r.rebuild(rt));
    EXPECT_NE(r.error.find("changed since it was opened"), std::string::npos) << r.error;
  }
}

// --- bad network files: a null container or a failed build, with a readable reason

TEST(BadFiles, GarbageAndTruncationNeverCrash) {
  dmnet::Net n = dmnet::make();
  dmnet::calibrate(&n);
  const std::string good = dmnet::to_onnx(n, true).SerializeAsString();
  EXPECT_FALSE(zdl::DlContainer::IDlContainer::open(nullptr, 0));
  EXPECT_FALSE(zdl::DlContainer::IDlContainer::open(std::string("/nonexistent/model.dlc")));
  std::mt19937_64 e(42);
  int containers = 0;
  // i % 4 pairs the kinds of damage with the ways of opening: 0 is random bytes from memory, 1
  // truncated from memory, 2 random by name, 3 truncated by name.
  for (int i = 0; i < 200; ++i) {
    std::string bytes;
    if (i % 2) {
      // The length is below good.size(), so at least one byte is missing, and it may be zero,
      // which covers the empty file.
      bytes = good.substr(0, e() % good.size());  // truncated
    } else {
      bytes.resize(e() % 4096);
      for (char& c : bytes) c = static_cast<char>(e());
    }
    // Every other one opened by name: the file's own reading of the messages.
    auto c = i % 4 < 2
                 ? zdl::DlContainer::IDlContainer::open(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())
                 : zdl::DlContainer::IDlContainer::open(write_file("garbage.dlc", bytes));
    if (!c) {
      EXPECT_NE(std::string(zdl::DlSystem::getLastErrorString()), "");
      continue;
    }
    ++containers;
    zdl::SNPE::SNPEBuilder b(c.get());
    // Only the truncated models opened from memory (i % 4 == 1) go to the fixed-point runtime; the
    // rest are built for the CPU.
    auto net = b.setRuntimeProcessor(i % 4 == 1 ? Runtime_t::DSP_FIXED8_TF : Runtime_t::CPU_FLOAT32)
                   .setUseUserSuppliedBuffers(true)
                   .build();
    if (!net) {
      EXPECT_NE(std::string(zdl::DlSystem::getLastErrorString()), "");
    }
  }
  // The number of parsed containers is given for information and not checked, since a cut model
  // may still parse.
  SUCCEED() << containers << " of 200 inputs parsed as containers";
}

// make fills an empty builder with one faulty model. at_open records which stage must refuse it,
// so moving a check from build to open, or back, means changing this flag.
struct BadModel {
  const char* what;
  std::function<void(zdl_test::GraphBuilder&)> make;
  const char* text;  // part of the error text
  bool at_open;      // refused by open rather than by build
};

void PrintTo(const BadModel& c, std::ostream* os) {
  *os << c.what;
}

class BadModels : public ::testing::TestWithParam<BadModel> {};

// Opens the model from memory and then by name; both ways must refuse it at the stage given by
// at_open and with the expected text.
TEST_P(BadModels, RefusedWithReason) {
  const BadModel c = GetParam();
  zdl_test::GraphBuilder g;
  c.make(g);
  const std::string bytes = g.bytes();
  auto cont = zdl::DlContainer::IDlContainer::open(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::string error;
  if (cont) {
    EXPECT_FALSE(c.at_open) << "opened";
    zdl::SNPE::SNPEBuilder b(cont.get());
    for (Runtime_t rt : {Runtime_t::CPU_FLOAT32, Runtime_t::DSP_FIXED8_TF}) {
      EXPECT_FALSE(b.setRuntimeProcessor(rt).setUseUserSuppliedBuffers(true).build());
      error = zdl::DlSystem::getLastErrorString();
      // The fixed-point build must fail too, but its wording is left free; only the CPU's reason
      // is matched.
      if (rt == Runtime_t::CPU_FLOAT32) {
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
      }
    }
  } else {
    EXPECT_TRUE(c.at_open) << zdl::DlSystem::getLastErrorString();
    error = zdl::DlSystem::getLastErrorString();
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
  }
  // Opened by name (the larger weights left in the file), it is refused the same way.
  auto by_name = zdl::DlContainer::IDlContainer::open(write_file("bad.dlc", bytes));
  if (by_name) {
    EXPECT_FALSE(c.at_open) << "opened by name";
    zdl::SNPE::SNPEBuilder b(by_name.get());
    EXPECT_FALSE(b.setRuntimeProcessor(Runtime_t::CPU_FLOAT32).setUseUserSuppliedBuffers(true).build());
  } else {
    EXPECT_TRUE(c.at_open) << "refused by name: " << zdl::DlSystem::getLastErrorString();
  }
  // Read after both branches: it is the reason from open if that refused the file, otherwise the
  // one from the failed build.
  const std::string by_name_error = zdl::DlSystem::getLastErrorString();
  EXPECT_NE(by_name_error.find(c.text), std::string::npos) << by_name_error;
}

using G = zdl_test::GraphBuilder;
// The cases refused at open concern the container itself: a missing graph or inputs, dimensions
// that are not positive or multiply to too much, and initializers whose bytes do not match their
// shape. Faults in names, operators and their operands are left to the build.
const BadModel kBad[] = {
    {"unsupported_op",
     [](G& g) {
       g.input("x", {1, 4}).node("Einsum", {"x"}, {"y"}).output("y");
     },
     "Einsum", false},
    {"foreign_domain",
     [](G& g) {
       g.input("x", {1, 4}).node("Relu", {"x"}, {"y"}).output("y");
       // validate() looks at the domain before the operator type, so even Relu is refused here,
       // and its message joins the two as com.example.Relu.
       const_cast<onnx::ModelProto&>(g.model()).mutable_graph()->mutable_node(0)->set_domain("com.example");
     },
     "com.example.Relu", false},
    {"no_graph", [](G& g) { const_cast<onnx::ModelProto&>(g.model()).clear_graph(); }, "no graph", true},
    {"no_inputs", [](G& g) { g.floats("c", {1}, {1}).node("Relu", {"c"}, {"y"}).output("y"); }, "no inputs", true},
    {"reduce_mean_without_input",
     [](G& g) {
       // The loop over inputs in validate() finds nothing to object to in a node with an empty
       // list, so this case needs a check of its own on the operator's operand.
       g.input("x", {1, 4}).node("ReduceMean", {}, {"m"}).node("Sub", {"x", "m"}, {"y"}).output("y");
     },
     "input 0 is missing", false},
    {"zero_dim",
     [](G& g) {
       g.input("x", {1, 0}).node("Relu", {"x"}, {"y"}).output("y");
     },
     "positive", true},
    {"short_initializer",
     [](G& g) {
       // The shape asks for 16 floats, 64 bytes, and 15 are given: 60 bytes.
       g.input("x", {1, 4}).floats("w", {4, 4}, std::vector<float>(15)).node("MatMul", {"x", "w"}, {"y"}).output("y");
     },
     "holds 60 bytes", true},
    {"short_initializer_of_the_file",  // large enough to stay in the file when opened by name
     [](G& g) {
       // 4 * 1024 floats take 16384 bytes; one float fewer leaves 16380.
       g.input("x", {1, 4})
           .floats("w", {4, 1024}, std::vector<float>(4095))
           .node("MatMul", {"x", "w"}, {"y"})
           .output("y");
     },
     "holds 16380 bytes", true},
    {"weight_not_finite",
     [](G& g) {
       std::vector<float> w(4096, 0.5f);
       // Placed near the end of 4096 values, so a check that samples only the beginning would miss
       // it.
       w[4000] = INFINITY;
       g.input("x", {1, 4}).floats("w", {4, 1024}, w).node("MatMul", {"x", "w"}, {"y"}).output("y");
     },
     "not finite", false},
    {"undefined_value",
     [](G& g) {
       g.input("x", {1, 4}).node("Add", {"x", "z"}, {"y"}).output("y");
     },
     "'z'", false},
    {"missing_output",
     [](G& g) {
       g.input("x", {1, 4}).node("Relu", {"x"}, {"y"}).output("q");
     },
     "'q'", false},
    {"conv_channels",
     [](G& g) {
       // The weights expect 2 input channels, but x has 3 and the group count defaults to 1.
       g.input("x", {1, 3, 8, 8})
           .floats("w", {4, 2, 3, 3}, std::vector<float>(72))
           .node("Conv", {"x", "w"}, {"y"})
           .output("y");
     },
     "do not fit", false},
    {"conv_window_too_big",
     [](G& g) {
       g.input("x", {1, 1, 2, 2})
           .floats("w", {1, 1, 3, 3}, std::vector<float>(9))
           .node("Conv", {"x", "w"}, {"y"})
           .output("y");
     },
     "larger than", false},
    {"conv_dynamic_weights",
     [](G& g) {
       // The shape of w would suit the convolution; what is refused is that it is a graph input
       // and so unknown at build time.
       g.input("x", {1, 1, 4, 4}).input("w", {1, 1, 3, 3}).node("Conv", {"x", "w"}, {"y"}).output("y");
     },
     "constant weights", false},
    {"gemm_mismatch",
     [](G& g) {
       g.input("x", {2, 5}).floats("w", {4, 3}, std::vector<float>(12)).node("Gemm", {"x", "w"}, {"y"}).output("y");
     },
     "cannot multiply", false},
    {"reshape_count",
     [](G& g) {
       // Twelve elements cannot be split into rows of 5, so there is no whole number to put in
       // place of -1.
       g.input("x", {2, 6}).int64s("s", {2}, {5, -1}).node("Reshape", {"x", "s"}, {"y"}).output("y");
     },
     "infer", false},
    {"add_broadcast",
     [](G& g) {
       g.input("x", {2, 3}).input("z", {2, 4}).node("Add", {"x", "z"}, {"y"}).output("y");
     },
     "broadcast", false},
    {"reshape_huge_dim",
     [](G& g) {
       g.input("x", {2, 6}).int64s("s", {2}, {int64_t{1} << 60, -1}).node("Reshape", {"x", "s"}, {"y"}).output("y");
     },
     "out of range", false},
    {"zero_point_out_of_range",
     [](G& g) {
       g.input("x", {1, 4}).floats("s", {}, {0.5f}).int32s("z", {}, {2147483647});
       g.node("DequantizeLinear", {"x", "s", "z"}, {"y"}).output("y");
     },
     "zero point", false},
    {"denormal_scale",
     [](G& g) {
       // 1e-40 is positive but below the smallest normal float, about 1.2e-38, so a test for zero
       // alone would let it through. The scale of the QuantizeLinear before it is valid.
       g.input("x", {1, 4}).floats("s", {}, {0.5f}).int8s("z", {}, {0}).floats("t", {}, {1e-40f});
       g.node("QuantizeLinear", {"x", "s", "z"}, {"q"}).node("DequantizeLinear", {"q", "t", "z"}, {"y"}).output("y");
     },
     "scale", false},
    {"zero_scale",
     [](G& g) {
       g.input("x", {1, 4}).floats("s", {}, {0.0f}).int8s("z", {}, {0});
       g.node("QuantizeLinear", {"x", "s", "z"}, {"y"}).output("y");
     },
     "scale", false},
    {"nan_weights",
     [](G& g) {
       g.input("x", {1, 2}).floats("w", {2, 2}, {1, NAN, 0, 1}).node("MatMul", {"x", "w"}, {"y"}).output("y");
     },
     "not finite", false},
    // Every size product is checked before it is formed: [4, 2^62 + 1] must not wrap to 4.
    {"wrapping_initializer_dims",
     [](G& g) {
       // 4 * (2^62 + 1) is 2^64 + 4, which wraps to 4 in 64 bits. Exactly four floats are
       // supplied, so after a wrap the byte count would appear to match.
       g.input("x", {1, 4}).floats("w", {4, (int64_t{1} << 62) + 1}, std::vector<float>(4));
       g.node("MatMul", {"x", "w"}, {"y"}).output("y");
     },
     "too large", true},
    {"wrapping_input_dims",
     [](G& g) {
       g.input("x", {4, (int64_t{1} << 62) + 1}).node("Relu", {"x"}, {"y"}).output("y");
     },
     "too large", true},
    // Constants without elements are valid ONNX, but never an operand.
    {"empty_constant_flattened",
     [](G& g) {
       // Unlike the input in zero_dim, an initializer with a zero dimension passes open; it is
       // refused once a node uses it.
       g.input("x", {1, 4}).floats("c", {0, 4}, {}).node("Flatten", {"c"}, {"f"});
       g.node("Add", {"x", "f"}, {"y"}).output("y");
     },
     "without elements", false},
    {"empty_conv_weights",
     [](G& g) {
       g.input("x", {1, 1, 4, 4}).floats("w", {0, 1, 3, 3}, {}).node("Conv", {"x", "w"}, {"y"}).output("y");
     },
     "without elements", false},
    {"huge_kernel",
     [](G& g) {
       // The window is also larger than the input, but the expected text is about the kernel size
       // itself, not the message of conv_window_too_big.
       g.input("x", {1, 1, 4, 4}).node("MaxPool", {"x"}, {"y"}).attr_ints("kernel_shape", {5000, 2}).output("y");
     },
     "kernel size", false},
    // Names a caller could never pass as C strings (found by the fuzzer).
    {"nul_in_output_name",
     [](G& g) {
       // The length is passed explicitly because a string built from the literal alone would end
       // at the NUL and be just "y".
       const std::string y("y\0z", 3);
       g.input("x", {1, 4}).node("Relu", {"x"}, {y}).output(y);
     },
     "output's name holds a NUL byte", false},
    {"nul_in_input_name",
     [](G& g) {
       const std::string x("x\0z", 3);
       g.input(x, {1, 4}).node("Relu", {x}, {"y"}).output("y");
     },
     "input's name holds a NUL byte", false},
};

INSTANTIATE_TEST_SUITE_P(Zdl, BadModels, ::testing::ValuesIn(kBad), testsupport::PrintedName());

// A scalar (rank 0) through an operator that computes with constants of its own (found by the
// fuzzer: the constants' rank once exceeded the result's).
TEST(Zdl, ScalarInputThroughHardSigmoid) {
  zdl_test::GraphBuilder g;
  // Without axes ReduceMean reduces over all of them, and keepdims 0 drops them, which leaves rank
  // 0.
  g.input("x", {1, 2}).node("ReduceMean", {"x"}, {"m"}).attr_int("keepdims", 0);
  g.node("HardSigmoid", {"m"}, {"y"}).attr_float("alpha", 0.5f).output("y");
  zdl_test::ZdlRunner r;
  ASSERT_TRUE(r.build(g.model(), Runtime_t::CPU_FLOAT32)) << r.error;
  std::vector<zdl_test::Tensor> out;
  ASSERT_TRUE(r.run({{0.2f, 0.6f}}, &out)) << r.error;
  ASSERT_EQ(out.size(), 1u);
  // The mean of 0.2 and 0.6 is 0.4, and HardSigmoid with alpha 0.5 and its default beta of 0.5
  // gives 0.5 * 0.4 + 0.5 = 0.7.
  EXPECT_FLOAT_EQ(out[0].values.at(0), 0.7f);
}

// Requantisation scales the 8-bit kernels cannot take (tiny or huge) run in float instead of
// reaching the kernels' own checks.
TEST(Zdl, ExtremeQuantisationFallsBackToFloat) {
  // The requantisation factor is input scale times weight scale over output scale: 0.01 * 1e-6 /
  // 1e-12 = 1e4 in the first round and 0.01 * 1e-6 / 1e12 = 1e-20 in the second.
  for (float out_scale : {1e-12f, 1e12f}) {
    zdl_test::GraphBuilder g;
    g.input("x", {1, 2, 4, 4}).qdq("x", "xd", 0.01f, 0);
    g.int8s("wq", {2, 2, 1, 1}, {1, 2, 3, 4}).floats("ws", {}, {1e-6f}).int8s("wz", {}, {0});
    g.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"});
    g.node("Conv", {"xd", "w"}, {"y"}).qdq("y", "yd", out_scale, 0).output("yd");
    zdl_test::ZdlRunner cpu, dsp;
    ASSERT_TRUE(cpu.build(g.model(), Runtime_t::CPU_FLOAT32)) << cpu.error;
    // This build succeeding is half of the test: such a scale must not make the fixed-point
    // runtime refuse the network.
    ASSERT_TRUE(dsp.build(g.model(), Runtime_t::DSP_FIXED8_TF)) << dsp.error;
    const auto in = zdl_test::random_floats(32, 5);
    std::vector<zdl_test::Tensor> a, b;
    ASSERT_TRUE(cpu.run({in}, &a));
    ASSERT_TRUE(dsp.run({in}, &b));
    // The results may differ by one step of the output scale, as when the two runtimes round a
    // value to neighbouring integers; the extra one percent absorbs float error in the comparison.
    for (size_t i = 0; i < a[0].values.size(); ++i) EXPECT_NEAR(a[0].values[i], b[0].values[i], out_scale * 1.01f);
  }
}

}  // namespace
