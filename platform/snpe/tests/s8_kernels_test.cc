// The 8-bit engine's vector kernels (lower/s8/kernels.h): every path this CPU runs gives the
// portable loop's bits, over lengths that meet every remainder of the vectors, and the portable
// loop agrees with a plain reference in double.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "lower/s8/kernels.h"

namespace {

namespace s8k = zdl::internal::s8k;
using s8k::Isa;

const Isa kVectorIsas[] = {Isa::AVX2, Isa::AVX512};
// Lengths around the vectors' widths (8, 16, 32, 64) and one past the sums' inner blocks.
const size_t kLengths[] = {0, 1, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 96, 127, 200, 768, 70000};

std::vector<int8_t> random_int8(size_t n, uint64_t seed) {
  std::mt19937_64 e(seed);
  std::vector<int8_t> v(n);
  for (auto& x : v) x = static_cast<int8_t>(static_cast<int>(e() % 256) - 128);
  return v;
}

std::vector<float> random_floats(size_t n, uint64_t seed, float lo, float hi) {
  std::mt19937_64 e(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(e);
  return v;
}

TEST(S8Kernels, LookupMapsEveryValueThroughItsTable) {
  const std::vector<int8_t> table = random_int8(256, 1);
  for (size_t n : kLengths) {
    const std::vector<int8_t> in = random_int8(n, n + 7);
    std::vector<int8_t> want(n), got(n, 0);
    for (size_t i = 0; i < n; ++i) want[i] = table[in[i] + 128];
    for (Isa isa : {Isa::PORTABLE, Isa::AVX2, Isa::AVX512}) {
      if (!s8k::available(isa)) continue;
      std::fill(got.begin(), got.end(), 0);
      s8k::lookup(in.data(), got.data(), n, table.data(), isa);
      EXPECT_EQ(got, want) << "isa " << static_cast<int>(isa) << ", " << n << " values";
    }
    // In place.
    std::vector<int8_t> same = in;
    s8k::lookup(same.data(), same.data(), n, table.data());
    EXPECT_EQ(same, want) << n << " values in place";
  }
}

TEST(S8Kernels, RowSumsAreExact) {
  for (size_t n : kLengths) {
    // All -128 (the largest squares) as well as random values.
    for (bool extreme : {false, true}) {
      const std::vector<int8_t> in = extreme ? std::vector<int8_t>(n, -128) : random_int8(n, n + 11);
      int64_t sum = 0, squares = 0;
      for (int8_t v : in) sum += v, squares += v * v;
      for (Isa isa : {Isa::PORTABLE, Isa::AVX2, Isa::AVX512}) {
        if (!s8k::available(isa)) continue;
        int64_t s = -1, q = -1;
        s8k::row_sums(in.data(), n, &s, &q, isa);
        EXPECT_EQ(s, sum) << "isa " << static_cast<int>(isa) << ", " << n << " values";
        EXPECT_EQ(q, squares) << "isa " << static_cast<int>(isa) << ", " << n << " values";
      }
    }
  }
}

TEST(S8Kernels, AffineAgreesOnEveryPathAndWithDouble) {
  for (size_t n : kLengths) {
    const std::vector<int8_t> in = random_int8(n, n + 13);
    // Scales that push some values past the int8 range both ways (saturation), and shifts.
    const std::vector<float> g = random_floats(n, n + 17, -60.0f, 60.0f), b = random_floats(n, n + 19, -20.0f, 20.0f);
    const float mean = -3.25f, a = 0.0371f;
    // The full range, and bounds of a fused activation.
    for (const auto& bounds : {std::make_pair(-128.0f, 127.0f), std::make_pair(-7.0f, 90.0f)}) {
      const float lo = bounds.first, hi = bounds.second;
      std::vector<int8_t> want(n);
      s8k::affine(in.data(), want.data(), n, mean, a, g.data(), b.data(), lo, hi, Isa::PORTABLE);
      for (size_t i = 0; i < n; ++i) {
        const double y = (in[i] - static_cast<double>(mean)) * a * g[i] + b[i];
        const double r = std::max<double>(lo, std::min<double>(hi, std::nearbyint(y)));
        EXPECT_LE(std::fabs(want[i] - r), 1.0) << i << " of " << n;  // float rounding at a half
        if (std::fabs(y - std::nearbyint(y)) < 0.49 || y < lo - 1 || y > hi + 1) {
          EXPECT_EQ(want[i], r) << i << " of " << n;
        }
      }
      for (Isa isa : kVectorIsas) {
        if (!s8k::available(isa)) continue;
        std::vector<int8_t> got(n, 0);
        s8k::affine(in.data(), got.data(), n, mean, a, g.data(), b.data(), lo, hi, isa);
        EXPECT_EQ(got, want) << "isa " << static_cast<int>(isa) << ", " << n << " values";
      }
    }
  }
}

TEST(S8Kernels, TheBestPathIsAvailable) {
  EXPECT_TRUE(s8k::available(Isa::PORTABLE));
  EXPECT_TRUE(s8k::available(s8k::best()));
}

}  // namespace
