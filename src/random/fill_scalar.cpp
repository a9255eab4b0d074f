// The counts over combined values as plain loops: the scalar path's table,
// and the vector kernels' tails.

#include "random/kernel_tables.h"

namespace pvrank::kernels {

// Unsigned wraparound makes k[i] - low < span one test for low <= k[i] < low + span. With low 10
// and span 5, a value of 12 gives 2 and stops the scan, while 3 wraps past span and counts as
// below; scanned is the stopping index, or n.
DrawCount countDrawsScalar(const std::uint32_t* k, std::size_t n, std::uint32_t low, std::uint32_t span,
                           std::uint32_t accept) {
  std::size_t below = 0;
  bool any = false;
  std::size_t i = 0;
  for (; i < n; ++i) {
    if (k[i] - low < span) break;
    below += k[i] < low ? 1u : 0u;
    any = any || k[i] < accept;
  }
  return {i, below, any};
}

std::size_t firstBelowScalar(const std::uint32_t* k, std::size_t n, std::uint32_t cut) {
  std::size_t i = 0;
  while (i < n && k[i] >= cut) ++i;
  return i;
}

std::size_t firstBelowEachScalar(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n) {
  std::size_t i = 0;
  while (i < n && k[i] >= cuts[i]) ++i;
  return i;
}

void belowEachBitsScalar(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n, std::uint64_t* bits) {
  // Clears every word the n bits touch before bits are or-ed in: n of 70 clears two words, and n
  // of 0 clears none.
  for (std::size_t w = 0; w * 64 < n; ++w) bits[w] = 0;
  for (std::size_t i = 0; i < n; ++i) bits[i / 64] |= std::uint64_t{k[i] < cuts[i] ? 1u : 0u} << (i % 64);
}

std::uint32_t smallestDrawScalar(const std::uint32_t* k, std::size_t n) {
  // Starts at the largest value, so an empty range returns 0xFFFFFFFF, which leaves a caller's
  // minimum over a tail unchanged.
  std::uint32_t smallest = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) smallest = k[i] < smallest ? k[i] : smallest;
  return smallest;
}

// The scalar loop fills every value itself: no chunked fill.
const FillKernels scalarFill = {0,
                                nullptr,
                                countDrawsScalar,
                                firstBelowScalar,
                                firstBelowEachScalar,
                                belowEachBitsScalar,
                                smallestDrawScalar};

}  // namespace pvrank::kernels
