/*
 * Tests that CHECK lets a true condition pass and dies on a false one, printing its location and
 * text.
 */
#include "common/check.h"

#include <gtest/gtest.h>

#define WRAPPED_CHECK(x) CHECK(0 == (x))

TEST(CheckTest, PassingConditionDoesNothing) {
  CHECK(1 + 1 == 2);
}

TEST(CheckDeathTest, FailureNamesUnitLineFunctionAndCondition) {
  EXPECT_DEATH(CHECK(2 + 2 == 5), "check_test.cc:[0-9]+: .*TestBody.*: Assertion `2 \\+ 2 == 5' failed\\.");
}

TEST(CheckDeathTest, WrapperArgumentsAreExpandedLikeAssert) {
  // The argument yields 1, so 0 == 1 fails; NULL prints as __null because WRAPPED_CHECK expands it
  // before CHECK.
  EXPECT_DEATH(WRAPPED_CHECK(NULL != nullptr ? 0 : 1), "Assertion `0 == \\(__null != nullptr \\? 0 : 1\\)' failed");
}
