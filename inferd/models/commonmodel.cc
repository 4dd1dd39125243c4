#include "inferd/models/commonmodel.h"

#include <cmath>

void softmax(const float* input, float* output, size_t len) {
  if (len == 0) return;
  float max_val = input[0];
  for (size_t i = 1; i < len; i++) {
    if (input[i] > max_val) max_val = input[i];
  }
  float denominator = 0;
  for (size_t i = 0; i < len; i++) {
    float const v = expf(input[i] - max_val);
    denominator += v;
    output[i] = v;
  }
  float const inv_denominator = 1.0f / denominator;
  for (size_t i = 0; i < len; i++) {
    output[i] *= inv_denominator;
  }
}

float sigmoid(float input) {
  return 1 / (1 + expf(-input));
}

float softplus(float input) {
  return log1pf(expf(input));
}
