#pragma once

// The bulk operations of one instruction-set path, chosen once. Not
// included by the kernel files: its inline members must be compiled for the
// baseline only.

#include <cstddef>
#include <cstdint>

#include "random/generator_state.h"
#include "random/isa.h"
#include "random/kernel_tables.h"

namespace pvrank {

// The bulk operations of one path, its kernel files' tables: a generator
// holds the kernels of its path, so that its fills and its counts take the
// same path.
class DrawKernels {
public:
  explicit DrawKernels(Isa isa);

  Isa isa() const { return isa_; }

  // Fills out[0, n) with the next n combined values and leaves the state as
  // n single steps would.
  void fill(GeneratorState& state, std::uint32_t* out, std::size_t n) const;

  // Counts values below `low` and notes one below `accept`, stopping at the
  // first value in the window [low, low + span) (not counted, not noted).
  // low + span <= 2^32.
  DrawCount countDraws(const std::uint32_t* k, std::size_t n, std::uint64_t low, std::uint64_t span,
                       std::uint64_t accept) const;

  // Index of the first value below `cut`, or n.
  std::size_t firstBelow(const std::uint32_t* k, std::size_t n, std::uint64_t cut) const;

  // Index of the first k[i] below cuts[i], or n.
  std::size_t firstBelowEach(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n) const {
    return fill_.firstBelowEach(k, cuts, n);
  }

  // Bit i % 64 of bits[i / 64] tells whether k[i] < cuts[i], for i < n
  // (the bits of the last word beyond n are 0).
  void belowEachBits(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n, std::uint64_t* bits) const {
    fill_.belowEachBits(k, cuts, n, bits);
  }

  // The smallest of n >= 1 values.
  std::uint32_t smallestDraw(const std::uint32_t* k, std::size_t n) const {
    if (n > 16) return fill_.smallestDraw(k, n);
    // A few values: no call.
    std::uint32_t smallest = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) smallest = k[i] < smallest ? k[i] : smallest;
    return smallest;
  }

  // Polar attempts on the values k[0, 2 * attempts), in order, until `wanted`
  // are accepted (0 < s < 1): their coordinates and s go to the fronts of x1,
  // x2 and s, which hold wanted + polarSlack doubles. Returns the attempts
  // accepted; *used is the values up to and including the last of them, or
  // all 2 * attempts when fewer were accepted (none when none are wanted).
  static constexpr std::size_t polarSlack = 8;
  std::size_t polarPairs(const std::uint32_t* k, std::size_t attempts, std::size_t wanted, double* x1, double* x2,
                         double* s, std::size_t* used) const {
    return deviates_.polarPairs(k, attempts, wanted, x1, x2, s, used);
  }

  // The deviates of `pairs` accepted pairs in stream order, given ln s of
  // each: x1 f and x2 f with f = sqrt((ln s * -2) / s), as Gauss forms them.
  void polarDeviates(const double* x1, const double* x2, const double* s, const double* logS, std::size_t pairs,
                     double* out) const {
    deviates_.polarDeviates(x1, x2, s, logS, pairs, out);
  }

  // Counts values above upper1 and notes one above upper2, stopping at the
  // first value inside [lower1, upper1] or [lower2, upper2] (not counted,
  // not noted). No value may be NaN.
  BandScan scanBands(const double* x, std::size_t n, double lower1, double upper1, double lower2,
                     double upper2) const {
    return deviates_.scanBands(x, n, lower1, upper1, lower2, upper2);
  }

private:
  Isa isa_;
  kernels::FillKernels fill_;
  kernels::DeviateKernels deviates_;
};

// The kernels of a path, built once; a path this machine lacks gets the
// scalar loops.
const DrawKernels& drawKernels(Isa isa);

// drawKernels(isa).fill: on any path the values and the state that n single
// steps give.
void fillCombined(GeneratorState& state, std::uint32_t* out, std::size_t n, Isa isa);

}  // namespace pvrank
