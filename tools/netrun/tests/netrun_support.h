// What the netrun tests share: running netrun as a child process, and reading the tensor files
// it writes.

#ifndef GAZERD_TOOLS_NETRUN_TESTS_NETRUN_SUPPORT_H_
#define GAZERD_TOOLS_NETRUN_TESTS_NETRUN_SUPPORT_H_

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/child.h"

namespace netrun_test {

struct Result {
  int status;  // the exit status, or -1 when the program did not exit by itself
  std::string out, err;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The floats of a tensor file, from its raw bytes or its float list.
inline std::vector<float> floats(const std::filesystem::path& path) {
  onnx::TensorProto t;
  EXPECT_TRUE(t.ParseFromString(slurp(path))) << path;
  std::vector<float> v(t.raw_data().size() / 4);
  if (!v.empty()) memcpy(v.data(), t.raw_data().data(), v.size() * 4);
  if (t.float_data_size()) v.assign(t.float_data().begin(), t.float_data().end());
  return v;
}

// Runs `program` (netrun when empty) with `args`, its output streams kept in files in `dir`.
inline Result run(const std::filesystem::path& dir, const std::vector<std::string>& args,
                  const std::string& program = "") {
  const std::filesystem::path out = dir / "stdout", err = dir / "stderr";
  testsupport::Child::Options options;
  options.out_file = out;
  options.err_file = err;
  const std::string path = program.empty() ? testsupport::bin_path("netrun") : program;
  const int status = testsupport::Child(path, args, options).wait(-1);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

}  // namespace netrun_test

#endif  // GAZERD_TOOLS_NETRUN_TESTS_NETRUN_SUPPORT_H_
