// netrun as a user runs it: a real process on real files, outputs read back as ONNX tensors, and
// a clear message with exit status 1 for every bad argument or file.

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "common/tests/support/param_name.h"
#include "tools/netrun/tests/netrun_support.h"

namespace {

namespace fs = std::filesystem;

// The tests append folder names to this by plain concatenation, so the macro's value has to end in
// a slash. It has to stay above kBad, which uses it in its own initialiser: within one file, such
// objects are initialised in the order they are defined.
const std::string kNodes = GAZERD_ONNX_NODE_TESTS;

using netrun_test::floats;
using netrun_test::Result;

// GoogleTest builds a new fixture object for each test, so each one works in a scratch directory
// of its own and finds no output left by another.
class Netrun : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test's body from running, so an unset variable shows up as this
  // one message.
  void SetUp() override { ASSERT_NE(getenv("GAZERD_BIN_DIR"), nullptr); }

  // Runs netrun (or `program`, which runs netrun itself) with `args`.
  Result Run(const std::vector<std::string>& args, const std::string& program = "") {
    // Every run in a test sends its streams to the same two file names in dir_, so runs must
    // follow one another. The Result holds the text itself, so an earlier one stays usable after a
    // later run.
    return netrun_test::run(dir_, args, program);
  }
  // Has to be declared before dir_: members are initialised in declaration order, and dir_ takes
  // its path from this one.
  testsupport::ScratchDir scratch_{"netrun_test"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(Netrun, RunsANodeTestAndBenchmarks) {
  const std::string t = kNodes + "test_softmax_axis_1/";
  const Result r = Run({"--runtime", "cpu", t + "model.onnx", t + "test_data_set_0/input_0.pb", "--out",
                        (dir_ / "o").string(), "--bench", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("median"), std::string::npos) << r.out;
  const auto got = floats((dir_ / "o" / "output_0.pb").string());
  const auto want = floats(t + "test_data_set_0/output_0.pb");
  // Fatal, because the loop below indexes both vectors by the size of the first.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5f);
}

// Files are matched to the model's inputs by position. A sum is the same with its operands
// exchanged, so it is the subtraction in SeveralRunsOfOneBuild that shows an exchange in the
// values.
TEST_F(Netrun, TwoInputsInOrder) {
  const std::string t = kNodes + "test_add_bcast/";
  const Result r = Run({"--runtime", "cpu", t + "model.onnx", t + "test_data_set_0/input_0.pb",
                        t + "test_data_set_0/input_1.pb", "--out", (dir_ / "o").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto got = floats((dir_ / "o" / "output_0.pb").string());
  const auto want = floats(t + "test_data_set_0/output_0.pb");
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5f);
}

// Several groups of input files run one after the other on one build, each into a folder of its
// own: the groups keep their order and their inputs theirs.
TEST_F(Netrun, SeveralRunsOfOneBuild) {
  const std::string d = kNodes + "test_sub/test_data_set_0/";
  // Four files for a model of two inputs make two groups, (0, 1) and (1, 0). The second subtracts
  // the other way round, so its result must be the first one's negated; mixed-up groups or inputs
  // would show as a wrong sign.
  const Result r = Run({"--runtime", "cpu", kNodes + "test_sub/model.onnx", d + "input_0.pb", d + "input_1.pb",
                        d + "input_1.pb", d + "input_0.pb", "--out", (dir_ / "o").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto want = floats(d + "output_0.pb");
  const auto first = floats((dir_ / "o" / "0" / "output_0.pb").string());
  const auto second = floats((dir_ / "o" / "1" / "output_0.pb").string());
  ASSERT_EQ(first.size(), want.size());
  ASSERT_EQ(second.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(first[i], want[i], 1e-5f);
    EXPECT_NEAR(second[i], -want[i], 1e-5f);
  }
  // With more than one group the outputs go only into the numbered folders, not into the --out
  // folder itself as they do for a single group.
  EXPECT_FALSE(fs::exists(dir_ / "o" / "output_0.pb"));
  // Three files do not divide into groups of two, so the whole command is refused.
  const Result odd = Run({"--runtime", "cpu", kNodes + "test_sub/model.onnx", d + "input_0.pb", d + "input_1.pb",
                          d + "input_0.pb", "--out", (dir_ / "p").string()});
  EXPECT_EQ(odd.status, 1);
  EXPECT_NE(odd.err.find("2 inputs, 3 given"), std::string::npos) << odd.err;
}

// Sizes are checked against the bytes present before anything is allocated, and only regular
// files are read: run with a 1 GiB address space, a tensor file of a few bytes that claims 2^30
// floats, /dev/zero or a fifo as a file must fail at once with a message, not exhaust memory
// or block.
TEST_F(Netrun, FilesAreCheckedBeforeTheyAreRead) {
  const std::string t = kNodes + "test_relu/";
  onnx::TensorProto huge;
  huge.set_data_type(onnx::TensorProto::FLOAT);
  // 2^30 floats take 4 GiB, four times the address space allowed below, while the data that
  // follows is 4 bytes, a single float.
  huge.add_dims(int64_t{1} << 30);
  huge.set_raw_data("abcd", 4);
  std::ofstream(dir_ / "huge.pb", std::ios::binary) << huge.SerializeAsString();
  // Nothing opens this fifo for writing, so an ordinary blocking open for reading would wait
  // forever.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string model, input, text;
  };
  // Each case spoils one of the two files and leaves the other good, so the expected message can
  // only come from the spoiled one.
  const Case cases[] = {
      {t + "model.onnx", (dir_ / "huge.pb").string(), "its shape needs 1073741824"},
      {"/dev/zero", t + "test_data_set_0/input_0.pb", "not a regular file"},
      {(dir_ / "fifo").string(), t + "test_data_set_0/input_0.pb", "not a regular file"},
      {t + "model.onnx", "/dev/zero", "not a regular file"},
      {t + "model.onnx", dir_.string(), "not a regular file"},
  };
  // AddressSanitizer reserves terabytes of address space for itself: there, without the limit.
#ifdef __SANITIZE_ADDRESS__
  const bool limit = false;
#else
  const bool limit = true;
#endif
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--runtime", "cpu", c.model, c.input, "--out", (dir_ / "o").string()};
    // The command becomes "prlimit --as=1073741824 netrun --runtime cpu ...". prlimit sets the
    // limit on itself and then executes netrun in the same process, so the limit carries over, and
    // the exit status and messages read back are netrun's own.
    if (limit) args.insert(args.begin(), {"--as=1073741824", testsupport::bin_path("netrun")});
    const Result r = Run(args, limit ? "/usr/bin/prlimit" : "");
    EXPECT_EQ(r.status, 1) << c.model << " " << c.input << ": " << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
}

struct BadArgs {
  const char* name;
  // A "%" stands for the folder of the relu node test, its closing slash included, so
  // "%model.onnx" names that test's model.
  std::vector<std::string> args;  // "@" stands for the test's directory
  // A part of the message expected on stderr, not the whole of it.
  const char* text;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// BadArgs. Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const BadArgs& c, std::ostream* os) {
  *os << c.name;
}

class NetrunBad : public Netrun, public ::testing::WithParamInterface<BadArgs> {};

// Writes the odd files the table refers to, fills in the paths, and expects exit status 1 with the
// case's text. All the files are made for every case, whether its arguments name them or not.
TEST_P(NetrunBad, ExitsOneWithMessage) {
  const std::string t = kNodes + "test_relu/";
  std::ofstream(dir_ / "junk.bin") << "definitely not protobuf \x01\x02\xff";
  std::ofstream(dir_ / "input.npy")
      << "\x93NUMPY\x01\x00v\x00{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }";
  // For out_is_file, which gives this existing file as the output directory.
  std::ofstream(dir_ / "afile") << "x";
  std::vector<std::string> args;
  // Taken by copy, since the marks are replaced in place and the table is constant.
  for (std::string a : GetParam().args) {
    // The search starts from the beginning after each replacement, so the inserted path must not
    // contain the mark itself, or the loop would not end.
    for (size_t p; (p = a.find('@')) != std::string::npos;) a.replace(p, 1, dir_.string());
    for (size_t p; (p = a.find('%')) != std::string::npos;) a.replace(p, 1, t);
    args.push_back(a);
  }
  const Result r = Run(args);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(GetParam().text), std::string::npos) << r.err;
  // Searching backwards from position 0 can match only at the very start, so nothing may be
  // printed to stderr ahead of the "netrun: " prefix.
  EXPECT_EQ(r.err.rfind("netrun: ", 0), 0u) << r.err;
}

// Apart from the fault it is named for, an entry should be a command that gets as far as that
// fault; otherwise an earlier check answers with a different message.
const BadArgs kBad[] = {
    {"no_args", {}, "--runtime is required"},
    {"unknown_runtime", {"--runtime", "tpu", "%model.onnx", "--out", "@/o"}, "unknown runtime 'tpu'"},
    {"save_off_the_gpu",
     {"--runtime", "cpu", "--save", "@/rec", "%model.onnx", "%test_data_set_0/input_0.pb", "--out", "@/o"},
     "--direct and --save are for --runtime gpu"},
    {"save_without_recording",
     {"--runtime", "gpu", "--direct", "--save", "@/rec", "%model.onnx", "%test_data_set_0/input_0.pb", "--out", "@/o"},
     "nothing to --save"},
    {"recording_with_runtime",
     {"--recording", "@/rec", "--runtime", "gpu", "%test_data_set_0/input_0.pb", "--out", "@/o"},
     "--recording takes no --runtime"},
    {"no_out", {"--runtime", "cpu", "%model.onnx", "%test_data_set_0/input_0.pb"}, "--out DIR is required"},
    {"no_model", {"--runtime", "cpu", "--out", "@/o"}, "no network file"},
    {"missing_model", {"--runtime", "cpu", "@/none.onnx", "--out", "@/o"}, "cannot read network file"},
    {"garbage_model",
     {"--runtime", "cpu", "@/junk.bin", "%test_data_set_0/input_0.pb", "--out", "@/o"},
     "failed to open container"},
    {"missing_input", {"--runtime", "cpu", "%model.onnx", "--out", "@/o"}, "1 inputs, 0 given"},
    {"garbage_input", {"--runtime", "cpu", "%model.onnx", "@/junk.bin", "--out", "@/o"}, "not an ONNX tensor file"},
    {"numpy_input",
     {"--runtime", "cpu", "%model.onnx", "@/input.npy", "--out", "@/o"},
     "not an ONNX tensor file (a NumPy file: write one array as a TensorProto with onnx.numpy_helper.from_array)"},
    {"wrong_size_input",
     {"--runtime", "cpu", "%model.onnx", kNodes + "test_add_bcast/test_data_set_0/input_1.pb", "--out", "@/o"},
     "values, input"},
    {"bad_bench",
     {"--runtime", "cpu", "%model.onnx", "%test_data_set_0/input_0.pb", "--out", "@/o", "--bench", "x"},
     "--bench needs"},
    {"out_is_file",
     {"--runtime", "cpu", "%model.onnx", "%test_data_set_0/input_0.pb", "--out", "@/afile"},
     "not a directory"},
    {"unknown_option", {"--runtime", "cpu", "--fast"}, "unknown option '--fast'"},
    {"missing_value", {"--runtime"}, "--runtime needs a value"},
    {"float_on_dsp", {"--runtime", "dsp", "%model.onnx", "%test_data_set_0/input_0.pb", "--out", "@/o"}, "quantised"},
};

// Each table entry becomes a test of its own, so a new bad command line needs only a new entry
// with a name not yet used.
INSTANTIATE_TEST_SUITE_P(Args, NetrunBad, ::testing::ValuesIn(kBad), testsupport::PrintedName());

}  // namespace
