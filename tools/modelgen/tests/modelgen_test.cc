// The generator as the build runs it: a real process writing into a fresh directory, the same
// bytes every time, and a network the daemon's engine accepts with the daemon's shapes.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"
#include "dmnet.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int run_modelgen(const std::string& dir) {
  testsupport::Child::Options options;
  options.inherit_stdout = true;
  const int status = testsupport::Child(testsupport::bin_path("modelgen"), {dir}, options).wait(-1);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Modelgen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("GAZERD_BIN_DIR"), nullptr);
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "b");
  }
  testsupport::ScratchDir scratch_{"modelgen_test"};
  const fs::path root_ = scratch_.path();
};

TEST_F(Modelgen, SameBytesOnEveryRun) {
  ASSERT_EQ(run_modelgen((root_ / "a").string()), 0);
  ASSERT_EQ(run_modelgen((root_ / "b").string()), 0);
  for (const char* f : {"dmonitoring_model_q.dlc", "dmonitoring_model.dlc", "dmonitoring_sample_input.pb"}) {
    const std::string a = slurp(root_ / "a" / f), b = slurp(root_ / "b" / f);
    EXPECT_GT(a.size(), 1000u) << f;
    EXPECT_EQ(a, b) << f;
  }
  // Only the finished files are left: no temporary names.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(root_ / "a")) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
}

TEST_F(Modelgen, FailsCleanlyWithoutItsDirectory) {
  EXPECT_EQ(run_modelgen((root_ / "missing" / "dir").string()), 1);
}

TEST(DefaultNetwork, RealisticCost) {
  const dmnet::Net n = dmnet::make();
  EXPECT_GT(dmnet::macs(n), 200u * 1000 * 1000);
  EXPECT_LT(dmnet::macs(n), 600u * 1000 * 1000);
  EXPECT_EQ(n.shapes[0].c, 6);
  EXPECT_EQ(n.shapes[0].h, 320);
  EXPECT_EQ(n.shapes[0].w, 160);
  EXPECT_EQ(n.shapes[n.output].c, 39);
}

}  // namespace
