#pragma once

#include <cstddef>

// Small single-precision helpers shared by model code. Nothing is clamped: large inputs overflow the
// way expf does.

// output[i] = exp(input[i] - max) / sum, the maximum being the first largest input. Writes nothing
// when len is 0. `input` and `output` may be the same array.
void softmax(const float* input, float* output, size_t len);

// 1 / (1 + exp(-x)).
float sigmoid(float input);

// log(1 + exp(x)): near 0 for very negative x, infinity once exp(x) overflows.
float softplus(float input);
