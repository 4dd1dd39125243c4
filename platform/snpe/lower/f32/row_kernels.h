#pragma once

// The float engine's element-wise and row kernels for the transformer operators: exponential,
// error function, GELU, and per-row softmax, mean and layer normalisation. One source, compiled
// for 512-bit vectors, for AVX2 with FMA and for any CPU, chosen when the library loads by the
// CPU's features. Every row is summed in sixteen lanes in the same order on every CPU, so a
// result does not depend on how the rows are shared among threads; the kernels keep no state and
// may run on any number of threads at once over disjoint outputs.

#include <cstddef>

namespace zdl {
namespace internal {
namespace rows {

// y[i] = exp(x[i]), within 2 ulp where the result is a normal float; 0 below e^-86.6, infinity
// above 88.72. `y` may be `x`.
void exp(const float* x, float* y, size_t n);
// y[i] = erf(x[i]), within 2 ulp (the unit test states the measured bound). `y` may be `x`.
void erf(const float* x, float* y, size_t n);
// y[i] = (x[i] * (erf(x[i] / div) + add)) * mul: the error-function GELU as the framework writes
// it (div = sqrt 2, add = 1, mul = 0.5), in one pass.
void gelu(const float* x, float* y, size_t n, float div, float add, float mul);
// One row of `len` elements: y = exp(x - max x) / sum. `y` may be `x`.
void softmax(const float* x, float* y, size_t len);
// The mean of one row of `len` elements.
float mean(const float* x, size_t len);
// One row: (x - mean) / sqrt(variance + eps) * gamma + beta (gamma, beta: `len` values each, or
// null for 1 and 0).
void layer_norm(const float* x, float* y, size_t len, float eps, const float* gamma, const float* beta);

}  // namespace rows
}  // namespace internal
}  // namespace zdl
