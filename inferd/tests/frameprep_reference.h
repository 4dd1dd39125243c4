#pragma once

// The GPU frame preparation done on the CPU, one pixel at a time, straight from its rules, for the
// tests to compare with and the benchmark to measure against. It shares no code with the kernels
// or their host side. `Real` is the arithmetic: double for the tests' reference, float for the
// benchmark's CPU path.
//
// Warp: output pixel (x, y) of the luma reads the input at P (x, y, 1) after the perspective
// division; a chroma pixel (x, y) goes to the centre of its luma pixels (2x + 0.5, 2y + 0.5),
// through P, and back to chroma coordinates ((X - 0.5) / 2, (Y - 0.5) / 2). The value is the
// bilinear blend of the four neighbours, each clamped to the plane, rounded to the nearest byte
// (halves up).
// Floats: byte b becomes (b - 128) / 128, in the order Y[even rows][even columns], Y[odd][even],
// Y[even][odd], Y[odd][odd] (each (W/2) x (H/2)), U, V.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace frameprep_reference {

struct I420 {  // w x h, planes tightly packed
  int w = 0, h = 0;
  std::vector<uint8_t> data;
  I420(int w_, int h_) : w(w_), h(h_), data(static_cast<size_t>(w_) * h_ * 3 / 2) {}
  uint8_t* y() { return data.data(); }
  uint8_t* u() { return y() + static_cast<size_t>(w) * h; }
  uint8_t* v() { return u() + static_cast<size_t>(w / 2) * (h / 2); }
  const uint8_t* y() const { return data.data(); }
  const uint8_t* u() const { return y() + static_cast<size_t>(w) * h; }
  const uint8_t* v() const { return u() + static_cast<size_t>(w / 2) * (h / 2); }
};

inline I420 random_frame(int w, int h, uint32_t seed) {
  I420 f(w, h);
  std::mt19937 rng(seed);
  for (auto& b : f.data) b = static_cast<uint8_t>(rng());
  return f;
}

template <typename Real>
uint8_t sample(const uint8_t* plane, int w, int h, Real x, Real y) {
  // Far outside, every neighbour is the border: bound the position so that it stays an int.
  x = std::min<Real>(std::max<Real>(x, -2), static_cast<Real>(w + 1));
  y = std::min<Real>(std::max<Real>(y, -2), static_cast<Real>(h + 1));
  const Real fx = std::floor(x), fy = std::floor(y);
  const Real ax = x - fx, ay = y - fy;
  auto at = [&](int col, int row) -> Real {
    col = std::clamp(col, 0, w - 1);
    row = std::clamp(row, 0, h - 1);
    return plane[static_cast<size_t>(row) * w + col];
  };
  const int c = static_cast<int>(fx), r = static_cast<int>(fy);
  const Real top = at(c, r) * (1 - ax) + at(c + 1, r) * ax;
  const Real bottom = at(c, r + 1) * (1 - ax) + at(c + 1, r + 1) * ax;
  const Real v = top * (1 - ay) + bottom * ay;
  return static_cast<uint8_t>(std::clamp<Real>(std::floor(v + Real(0.5)), 0, 255));
}

// `p`: nine values, row-major, output luma pixel -> input luma pixel.
template <typename Real>
I420 warp(const I420& in, const Real* p, int out_w, int out_h) {
  I420 out(out_w, out_h);
  auto project = [p](Real x, Real y, Real* px, Real* py) {
    const Real w = p[6] * x + p[7] * y + p[8];
    const Real inv = w != 0 ? 1 / w : 0;
    *px = (p[0] * x + p[1] * y + p[2]) * inv;
    *py = (p[3] * x + p[4] * y + p[5]) * inv;
  };
  for (int y = 0; y < out_h; y++) {
    for (int x = 0; x < out_w; x++) {
      Real sx, sy;
      project(x, y, &sx, &sy);
      out.y()[static_cast<size_t>(y) * out_w + x] = sample(in.y(), in.w, in.h, sx, sy);
    }
  }
  const int cw = out_w / 2, ch = out_h / 2;
  for (int y = 0; y < ch; y++) {
    for (int x = 0; x < cw; x++) {
      Real lx, ly;
      project(2 * x + Real(0.5), 2 * y + Real(0.5), &lx, &ly);
      const Real sx = (lx - Real(0.5)) / 2, sy = (ly - Real(0.5)) / 2;
      out.u()[static_cast<size_t>(y) * cw + x] = sample(in.u(), in.w / 2, in.h / 2, sx, sy);
      out.v()[static_cast<size_t>(y) * cw + x] = sample(in.v(), in.w / 2, in.h / 2, sx, sy);
    }
  }
  return out;
}

inline float to_float(uint8_t b) {
  return (b - 128) / 128.0f;
}

// W * H * 3 / 2 floats from `img` (W, H even).
inline void to_floats(const I420& img, float* out) {
  const int cw = img.w / 2, ch = img.h / 2;
  const size_t plane = static_cast<size_t>(cw) * ch;
  for (int r = 0; r < ch; r++) {
    const uint8_t* even = img.y() + static_cast<size_t>(2 * r) * img.w;
    const uint8_t* odd = even + img.w;
    for (int c = 0; c < cw; c++) {
      const size_t i = static_cast<size_t>(r) * cw + c;
      out[i] = to_float(even[2 * c]);
      out[plane + i] = to_float(odd[2 * c]);
      out[2 * plane + i] = to_float(even[2 * c + 1]);
      out[3 * plane + i] = to_float(odd[2 * c + 1]);
      out[4 * plane + i] = to_float(img.u()[i]);
      out[5 * plane + i] = to_float(img.v()[i]);
    }
  }
}

}  // namespace frameprep_reference
