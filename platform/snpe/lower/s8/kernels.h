#pragma once

// Vector kernels of the 8-bit engine's host steps, chosen once by the CPU's features (AVX-512,
// AVX2, or a portable loop); every path gives the same bits. None keeps a pointer.

#include <cstddef>
#include <cstdint>

namespace zdl {
namespace internal {
namespace s8k {

// The instruction sets a kernel has a path for, best last.
enum class Isa { PORTABLE, AVX2, AVX512 };
// Whether this CPU runs the path for `isa`.
bool available(Isa isa);
// The best path this CPU runs.
Isa best();

// out[i] = table[in[i] + 128] for `n` values (`in` and `out` may be the same memory).
void lookup(const int8_t* in, int8_t* out, size_t n, const int8_t* table, Isa isa = best());

// The sum and the sum of squares of `n` int8 values.
void row_sums(const int8_t* in, size_t n, int64_t* sum, int64_t* squares, Isa isa = best());

// out[i] = round_half_even(clamp(fma((in[i] - mean) * a, g[i], b[i]), lo, hi)) for `n` values
// (lo and hi within -128 .. 127): a row of a normalisation, or a requantisation with a constant
// per element of the row, its scales folded into `a` and `g`, its shifts and zero point into `b`.
void affine(const int8_t* in, int8_t* out, size_t n, float mean, float a, const float* g, const float* b, float lo,
            float hi, Isa isa = best());

}  // namespace s8k
}  // namespace internal
}  // namespace zdl
