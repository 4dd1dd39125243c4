#pragma once

// The 512-bit vector intrinsics of the 8-bit engine's own kernels (dot.cc, depthwise.cc), on
// x86-64 only (GAZERD_S8_AVX512); each kernel function names the instruction sets it needs and
// runs only where the CPU has them. Included by those kernel files alone.

#if defined(__x86_64__)
#include <immintrin.h>
#define GAZERD_S8_AVX512 1
// GCC 12's 512-bit conversions start from an undefined vector, which its uninitialised-value
// warning takes for a read of one.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif
