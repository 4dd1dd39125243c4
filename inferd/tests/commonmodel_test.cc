/*
 * Checks softmax, sigmoid and softplus against fixed values and double-precision formulas. The
 * softmax tests cover known cases, an empty input, one buffer as both input and output, and seeded
 * random vectors; the last two take their expected values from reference_softmax.
 */
#include "inferd/models/commonmodel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Double-precision reference of the softmax.
std::vector<double> reference_softmax(const std::vector<float>& in) {
  // Reads in[0], so the input must not be empty. Subtracting the maximum keeps the exponents at or
  // below zero: {1000, 1000} gives e^0 twice, then 0.5 each, where e^1000 would overflow a double.
  double max_val = in[0];
  for (float v : in) max_val = std::max<double>(max_val, v);
  std::vector<double> out;
  double sum = 0;
  for (float v : in) {
    out.push_back(std::exp(v - max_val));
    sum += out.back();
  }
  for (double& v : out) v /= sum;
  return out;
}

struct SoftmaxCase {
  std::vector<float> in;
  std::vector<float> expected;
};

TEST(Softmax, KnownValues) {
  const SoftmaxCase cases[] = {
      {{1, 2, 3}, {0.0900306f, 0.244728f, 0.665241f}},
      {{1000, 1000}, {0.5f, 0.5f}},
      {{-1000, 0}, {0.0f, 1.0f}},
      {{7}, {1.0f}},
      {{3, 3, 3, 3}, {0.25f, 0.25f, 0.25f, 0.25f}},
  };
  for (const auto& c : cases) {
    // No softmax value is negative, so an element left unwritten fails the comparison.
    std::vector<float> out(c.in.size(), -1);
    softmax(c.in.data(), out.data(), c.in.size());
    for (size_t i = 0; i < out.size(); i++) EXPECT_NEAR(out[i], c.expected[i], 1e-6) << "index " << i;
  }
}

TEST(Softmax, EmptyWritesNothing) {
  float out[2] = {42, 43};
  softmax(nullptr, out, 0);
  EXPECT_EQ(out[0], 42);
  EXPECT_EQ(out[1], 43);
}

TEST(Softmax, InPlace) {
  std::vector<float> v = {0.5f, -2, 4};
  const auto ref = reference_softmax(v);
  softmax(v.data(), v.data(), v.size());
  for (size_t i = 0; i < v.size(); i++) EXPECT_NEAR(v[i], ref[i], 1e-6);
}

TEST(Softmax, MatchesReferenceOnSeededInputs) {
  srand(1234);
  for (int trial = 0; trial < 50; trial++) {
    std::vector<float> in(1 + rand() % 64);
    // Steps of 0.01 from -100 to 100.
    for (float& v : in) v = (rand() % 20001 - 10000) / 100.0f;
    std::vector<float> out(in.size());
    softmax(in.data(), out.data(), in.size());
    const auto ref = reference_softmax(in);
    double sum = 0;
    for (size_t i = 0; i < in.size(); i++) {
      EXPECT_NEAR(out[i], ref[i], 1e-5) << "trial " << trial << " index " << i;
      sum += out[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-4);
  }
}

TEST(Sigmoid, Values) {
  EXPECT_EQ(sigmoid(0), 0.5f);
  EXPECT_NEAR(sigmoid(2), 1 / (1 + std::exp(-2.0)), 1e-7);
  EXPECT_NEAR(sigmoid(-2), 1 / (1 + std::exp(2.0)), 1e-7);
  EXPECT_EQ(sigmoid(-1000), 0.0f);
  EXPECT_EQ(sigmoid(1000), 1.0f);
}

TEST(Softplus, Values) {
  EXPECT_NEAR(softplus(0), std::log(2.0), 1e-7);
  EXPECT_NEAR(softplus(3), std::log1p(std::exp(3.0)), 1e-6);
  // e^-100 is about 3.7e-44, which adding to 1 would round away in a float; log1pf keeps it.
  EXPECT_EQ(softplus(-100), log1pf(expf(-100)));
  EXPECT_GE(softplus(-100), 0.0f);
  EXPECT_LT(softplus(-100), 1e-40f);
  // e^100 is about 2.7e43, above the float limit near 3.4e38, so infinity is expected.
  EXPECT_EQ(softplus(100), std::numeric_limits<float>::infinity());
}

}  // namespace
