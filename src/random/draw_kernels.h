#pragma once

// The bulk operations of one instruction-set path as a table, chosen once.
// Not included by the kernel files: its inline members must be compiled
// for the baseline only.

#include <cstddef>
#include <cstdint>

#include "random/rndm_core.h"

namespace pvrank {

// The bulk operations of one path, resolved once: a generator holds the
// table of its path, so that its fills and its counts take the same path.
class DrawKernels {
public:
  explicit DrawKernels(Isa isa);

  Isa isa() const { return isa_; }

  void fill(RndmCore& state, std::uint32_t* out, std::size_t n) const { fillCombined(state, out, n, isa_); }

  // Counts values below `low` and notes one below `accept`, stopping at the
  // first value in the window [low, low + span) (not counted, not noted).
  // low + span <= 2^32.
  DrawCount countDraws(const std::uint32_t* k, std::size_t n, std::uint64_t low, std::uint64_t span,
                       std::uint64_t accept) const;

  // Index of the first value below `cut`, or n.
  std::size_t firstBelow(const std::uint32_t* k, std::size_t n, std::uint64_t cut) const;

  // Index of the first k[i] below cuts[i], or n.
  std::size_t firstBelowEach(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n) const {
    return firstBelowEach_(k, cuts, n);
  }

  // The smallest of n >= 1 values.
  std::uint32_t smallestDraw(const std::uint32_t* k, std::size_t n) const { return smallestDraw_(k, n); }

private:
  Isa isa_;
  DrawCount (*countDraws_)(const std::uint32_t*, std::size_t, std::uint32_t, std::uint32_t, std::uint32_t);
  std::size_t (*firstBelow_)(const std::uint32_t*, std::size_t, std::uint32_t);
  std::size_t (*firstBelowEach_)(const std::uint32_t*, const std::uint32_t*, std::size_t);
  std::uint32_t (*smallestDraw_)(const std::uint32_t*, std::size_t);
};

// The table of a path, built once; a path this machine lacks gets the
// scalar loops.
const DrawKernels& drawKernels(Isa isa);

}  // namespace pvrank
