#pragma once

// Readable, stable names for parameterised tests whose parameters are structs.
//
// GoogleTest prints a struct without a printer as its raw bytes (pointers included), and the
// test names CTest registers carry that text, so they would change from run to run. A test
// gives its parameter struct a PrintTo overload, beside the struct, that writes a name made of
// letters, digits and underscores, and instantiates with PrintedName so that the test's own
// name is the same text:
//
//   void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
//   INSTANTIATE_TEST_SUITE_P(Group, CaseTest, ::testing::ValuesIn(kCases), testsupport::PrintedName());

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

struct PrintedName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return ::testing::PrintToString(info.param);
  }
};

}  // namespace testsupport
