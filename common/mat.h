#pragma once

// A 3 x 3 single-precision matrix in row-major order: v[0..2] is the first row.
typedef struct mat3 {
  float v[3 * 3];
} mat3;

static_assert(sizeof(mat3) == 36, "mat3 is nine packed floats");

// The ordinary matrix product a * b.
inline mat3 matmul3(const mat3& a, const mat3& b) {
  mat3 ret = {{0.0f}};
  for (int r = 0; r < 3; r++) {
    for (int c = 0; c < 3; c++) {
      float v = 0.0f;
      for (int k = 0; k < 3; k++) v += a.v[r * 3 + k] * b.v[k * 3 + c];
      ret.v[r * 3 + c] = v;
    }
  }
  return ret;
}
