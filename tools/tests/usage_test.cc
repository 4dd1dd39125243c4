// Every program a user runs from bin/ answers for its command line the same way: -h and --help
// print its usage on standard output with status 0 (and do nothing else); a wrong argument
// prints one line that names the program and what is wrong, then the same usage, on standard
// error, with a non-zero status.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/support/child.h"
#include "common/tests/support/isolation.h"

namespace {

const ::testing::Environment* const kIsolation =
    ::testing::AddGlobalTestEnvironment(new testsupport::SerialisedOrIsolated);

using testsupport::Child;

struct Ran {
  int status = -1;
  std::string out, err;
};

class Usage : public ::testing::Test {
 protected:
  // Runs `tool` of bin/ in the scratch folder, its input closed, until it ends.
  Ran Start(const std::string& tool, const std::vector<std::string>& args) {
    Child::Options o{{"-ZMQ"}};
    o.cwd = dir_.path();
    o.err_file = dir_ / "err";
    Child c(testsupport::bin_path(tool), args, o);
    Ran r;
    r.status = c.finish(&r.out);
    std::ifstream in(dir_ / "err");
    std::stringstream text;
    text << in.rdbuf();
    r.err = text.str();
    return r;
  }
  // Whatever the tool left in its working folder besides the error file.
  std::vector<std::string> Left() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      if (e.path().filename() != "err") names.push_back(e.path().filename());
    }
    return names;
  }
  testsupport::ScratchDir dir_{"gazerd_test_usage"};
};

bool exited_with(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

const char* const kTools[] = {"attentiond", "busdump", "camera_replay", "gazerd", "modelgen", "netrun", "synthdriver"};

TEST_F(Usage, HelpPrintsTheUsageAndDoesNothingElse) {
  for (const char* tool : kTools) {
    for (const char* flag : {"-h", "--help"}) {
      const Ran r = Start(tool, {flag});
      EXPECT_TRUE(exited_with(r.status, 0)) << tool << " " << flag << ": " << r.status << " " << r.err;
      EXPECT_EQ(0u, r.out.rfind(std::string("usage: ") + tool, 0)) << tool << " " << flag << ": " << r.out;
      EXPECT_EQ("", r.err) << tool << " " << flag;
      EXPECT_TRUE(Left().empty()) << tool << " " << flag << " wrote " << Left()[0];
    }
  }
}

// Each tool, a wrong argument and the words its one-line error must hold.
struct WrongArgument {
  const char* tool;
  std::vector<std::string> args;
  const char* says;
};

void PrintTo(const WrongArgument& c, std::ostream* os) {
  *os << c.tool;
  for (const std::string& a : c.args) *os << " " << a;
}

class UsageWrong : public Usage, public ::testing::WithParamInterface<WrongArgument> {};

TEST_P(UsageWrong, SaysWhatIsWrongThenTheUsage) {
  const WrongArgument& c = GetParam();
  const std::string help = Start(c.tool, {"--help"}).out;
  ASSERT_FALSE(help.empty());
  const Ran r = Start(c.tool, c.args);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) != 0) << r.status;
  EXPECT_EQ("", r.out);
  const size_t eol = r.err.find('\n');
  ASSERT_NE(std::string::npos, eol) << r.err;
  const std::string first = r.err.substr(0, eol);
  EXPECT_NE(std::string::npos, first.find(c.tool)) << first;
  EXPECT_NE(std::string::npos, first.find(c.says)) << first;
  EXPECT_EQ(help, r.err.substr(eol + 1)) << "the usage follows the one line";
  EXPECT_TRUE(Left().empty()) << Left()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Tools, UsageWrong,
    ::testing::Values(WrongArgument{"attentiond", {"--no-such-option"}, "--no-such-option"},
                      WrongArgument{"busdump", {"--no-such-option"}, "--no-such-option"},
                      WrongArgument{"busdump", {}, "no service"},
                      WrongArgument{"busdump", {"driverstate"}, "did you mean driverState?"},
                      WrongArgument{"busdump", {"--list", "driverState"}, "--list takes no services"},
                      WrongArgument{"camera_replay", {"--no-such-option"}, "--no-such-option"},
                      WrongArgument{"camera_replay", {"--rate", "fast"}, "bad --rate"},
                      WrongArgument{"camera_replay", {"a.y4m", "b.y4m"}, "b.y4m"},
                      WrongArgument{"gazerd", {"--no-such-option"}, "--no-such-option"},
                      WrongArgument{"modelgen", {"--no-such-option"}, "--no-such-option"},
                      WrongArgument{"modelgen", {}, "no folder"}, WrongArgument{"modelgen", {"a", "b"}, "one folder"},
                      WrongArgument{"netrun", {"--no-such-option"}, "--no-such-option"},
                      WrongArgument{"netrun", {"--runtime", "tpu"}, "tpu"},
                      WrongArgument{"synthdriver", {"--no-such-option"}, "--no-such-option"},
                      WrongArgument{"synthdriver", {}, "no command"},
                      WrongArgument{"synthdriver", {"scenes", "--count", "many"}, "--count"},
                      WrongArgument{"synthdriver", {"render", "scenes.txt"}, "SCENES and OUT"}),
    [](const ::testing::TestParamInfo<WrongArgument>& i) {
      std::string name = i.param.tool;
      for (const std::string& a : i.param.args) {
        for (char ch : a) name += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return name + "_" + std::to_string(i.index);
    });

// busdump --list: one line per service with its name, port and frequency, after a heading.
TEST_F(Usage, BusdumpListsTheServices) {
  const Ran r = Start("busdump", {"--list"});
  EXPECT_TRUE(exited_with(r.status, 0)) << r.status << " " << r.err;
  std::istringstream lines(r.out);
  std::string heading, line;
  std::getline(lines, heading);
  EXPECT_EQ("name                      port frequency", heading);
  std::vector<std::string> rows;
  while (std::getline(lines, line)) rows.push_back(line);
  ASSERT_EQ(44u, rows.size());
  EXPECT_EQ("sensorEvents              8001       100", rows[0]);
  EXPECT_EQ("driverState               8035        10", rows[33]);
  EXPECT_EQ("testJoystick              8045         0", rows[43]);
}

}  // namespace
