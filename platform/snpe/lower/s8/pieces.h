#pragma once

// The work of the 8-bit engine's host steps in fixed pieces: a piece holds about kPieceValues
// values (a few microseconds) whatever the number of threads, so a step's results never depend
// on it.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "lower/network.h"

namespace zdl {
namespace internal {

constexpr size_t kPieceValues = 64 << 10;

// Runs each(first, end) over [0, units) in pieces of whole units (a unit: `unit` values: a row, a
// pixel, one value) on the network's threads.
template <typename Each>
void for_pieces(Network* net, size_t units, size_t unit, const Each& each) {
  const size_t per = std::max<size_t>(1, kPieceValues / std::max<size_t>(1, unit)), pieces = (units + per - 1) / per;
  net->parallel(pieces, [&](size_t p) { each(p * per, std::min(units, p * per + per)); });
}

// Runs each(in, out, u) for every unit u of `unit` int8 values, at in = storage `is` + u * unit
// and out = storage `os` + u * unit, in pieces as for_pieces.
template <typename Each>
void for_units_s8(Network* net, int is, int os, size_t units, size_t unit, const Each& each) {
  const int8_t* in = net->Q(is);
  int8_t* out = net->Q(os);
  for_pieces(net, units, unit, [&](size_t first, size_t end) {
    for (size_t u = first; u < end; ++u) each(in + u * unit, out + u * unit, u);
  });
}

}  // namespace internal
}  // namespace zdl
