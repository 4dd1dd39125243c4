#include "lower/f32/row_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// Each kernel is a plain loop the compiler vectorises; on x86-64 it is built three times (512-bit
// vectors, AVX2 with FMA, the base instruction set) and the loader picks the one the CPU runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define GAZERD_ROW_KERNEL __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define GAZERD_ROW_KERNEL
#endif

namespace zdl {
namespace internal {
namespace rows {
namespace {

constexpr size_t kLanes = 16;  // partial sums per row, on every CPU

inline float bits_to_float(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}
inline uint32_t float_to_bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// c[0] x^(n-1) + ... + c[n-1] by Horner's rule.
template <size_t N>
inline float horner(float x, const float (&c)[N]) {
  float p = c[0];
  for (size_t i = 1; i < N; ++i) p = p * x + c[i];
  return p;
}

// e^x: x = n ln2 + r with |r| <= ln2 / 2 (ln2 in two parts, so r is exact), e^r by its series'
// minimax polynomial, 2^n put into the exponent. Below -86.6 (where 2^n would leave the normal
// range) the result is 0, above 88.72 infinity; NaN stays NaN.
constexpr float kExpLow = -86.6f, kExpHigh = 88.72283f;
inline float exp1(float x) {
  const float c = x > kExpLow ? (x < kExpHigh ? x : kExpHigh) : kExpLow;
  const float n = (c * 1.44269504088896341f + 12582912.0f) - 12582912.0f;  // rounded to an integer
  float r = c - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  constexpr float kExp[] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                            4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
  const float p = horner(r, kExp) * (r * r) + r + 1.0f;
  const uint32_t e = static_cast<uint32_t>(static_cast<int32_t>(n)) << 23;
  float y = bits_to_float(float_to_bits(p) + e);
  y = x < kExpLow ? 0.0f : y;
  y = x > kExpHigh ? INFINITY : y;
  return x != x ? x : y;
}

// The two fits of the error function below, highest degree first.
constexpr float kErfSmall[] = {7.897490286268294e-05f, -0.0008024125127121806f, 0.005190025549381971f,
                               -0.02685479260981083f,  0.11283612251281738f,    -0.3761262893676758f,
                               0.12837916612625122f};
constexpr float kErfLarge[] = {-3.8358666643034667e-07f, 1.6588725202382193e-06f,  -4.009317308373284e-06f,
                               1.4425625522562768e-05f,  -5.8942729083355516e-05f, 0.00021283231035340577f,
                               -0.0007337129791267216f,  0.002466092584654689f,    -0.008001474663615227f,
                               0.024938173592090607f,    -0.0743473619222641f,     0.21080635488033295f};

// erf x for |x| < 1: x + x Q(x^2), Q fitted to erf(x) / x - 1 (relative error weighted); for
// 1 <= |x| < 4: 1 - e^(-x^2) R(x), R fitted to erfc(x) e^(x^2) around 2.5; from 4 on erf rounds to
// +-1 in float. Both branches are computed and one is chosen, so the loop vectorises.
inline float erf1(float x) {
  const float a = std::fabs(x);
  const float ac = a < 4.0f ? a : 4.0f;  // NaN is handled at the end
  const float t = ac * ac;
  const float small = ac + ac * horner(t, kErfSmall);
  const float s = horner(ac - 2.5f, kErfLarge);
  const float big = 1.0f - exp1(-t) * s;
  const float r = std::copysign(ac < 1.0f ? small : big, x);
  return x != x ? x : r;
}

}  // namespace

GAZERD_ROW_KERNEL void exp(const float* x, float* y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] = exp1(x[i]);
}

GAZERD_ROW_KERNEL void erf(const float* x, float* y, size_t n) {
  for (size_t i = 0; i < n; ++i) y[i] = erf1(x[i]);
}

GAZERD_ROW_KERNEL void gelu(const float* x, float* y, size_t n, float div, float add, float mul) {
  for (size_t i = 0; i < n; ++i) {
    const float v = x[i];
    y[i] = (v * (erf1(v / div) + add)) * mul;
  }
}

namespace {

// The sum of the lanes in a fixed order.
inline float lane_sum(const float* acc) {
  float s = 0.0f;
  for (size_t j = 0; j < kLanes; ++j) s += acc[j];
  return s;
}

inline float row_sum(const float* x, size_t len) {
  float acc[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= len; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) acc[j] += x[i + j];
  for (size_t j = 0; i + j < len; ++j) acc[j] += x[i + j];
  return lane_sum(acc);
}

}  // namespace

GAZERD_ROW_KERNEL float mean(const float* x, size_t len) {
  return row_sum(x, len) / static_cast<float>(len);
}

GAZERD_ROW_KERNEL void softmax(const float* x, float* y, size_t len) {
  // The largest element. A NaN is passed over here; its exponential makes the sum, and so the
  // whole row, NaN.
  float mx[kLanes];
  for (size_t j = 0; j < kLanes; ++j) mx[j] = -INFINITY;
  size_t i = 0;
  for (; i + kLanes <= len; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) mx[j] = x[i + j] > mx[j] ? x[i + j] : mx[j];
  for (size_t j = 0; i + j < len; ++j) mx[j] = x[i + j] > mx[j] ? x[i + j] : mx[j];
  float m = -INFINITY;
  for (size_t j = 0; j < kLanes; ++j) m = mx[j] > m ? mx[j] : m;
  for (size_t k = 0; k < len; ++k) y[k] = exp1(x[k] - m);
  const float inv = 1.0f / row_sum(y, len);
  for (size_t k = 0; k < len; ++k) y[k] *= inv;
}

GAZERD_ROW_KERNEL void layer_norm(const float* x, float* y, size_t len, float eps, const float* gamma,
                                  const float* beta) {
  const float m = row_sum(x, len) / static_cast<float>(len);
  float acc[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= len; i += kLanes)
    for (size_t j = 0; j < kLanes; ++j) {
      const float d = x[i + j] - m;
      acc[j] += d * d;
    }
  for (size_t j = 0; i + j < len; ++j) {
    const float d = x[i + j] - m;
    acc[j] += d * d;
  }
  const float inv = 1.0f / std::sqrt(lane_sum(acc) / static_cast<float>(len) + eps);
  if (gamma && beta) {
    for (size_t k = 0; k < len; ++k) y[k] = (x[k] - m) * inv * gamma[k] + beta[k];
  } else {
    for (size_t k = 0; k < len; ++k) y[k] = (x[k] - m) * inv;
  }
}

}  // namespace rows
}  // namespace internal
}  // namespace zdl
