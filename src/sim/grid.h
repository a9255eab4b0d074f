#pragma once

#include <cstdint>
#include <string>

#include "sim/simulation.h"

namespace pvrank {

// Uniform deviates take 2^32 values, one per 32-bit draw k: (k 2^32 + k)
// 2^-64 rounded once, or 2^-126 for k = 0. So the chance that a p-value made
// from one is at most alpha is a count of draws over 2^32, about
// (floor(alpha 2^32) + 1) 2^-32, not what the continuous model says: +0.12%
// at alpha 1e-8, +16% at 1e-9, 2.3 times at 1e-10, 233 times at 1e-12.

constexpr double drawCount = 4294967296.0;  // 2^32

// Draws whose uniform deviate is at most x.
std::uint64_t deviatesAtMost(double x);

// The continuous model's chance that a test p-value is at most x: x itself
// (within [0, 1]) when noncentrality is at most 2^-126, else the noncentral
// law's upper tail at the central law's upper x-quantile.
double testChanceModel(double x, double noncentrality, double df);

// The continuous model's chance that a test p-value as the program computes
// it is at most x. On the chi-square path a computed p-value at or below 0.5
// is a multiple of 2^-53 (0 below about 2^-54), so it is at most x when the
// statistic's exact tail is below (floor(x 2^53) + 1/2) 2^-53: this is the
// model's chance of that.
double computedTestChance(double x, double noncentrality, double df);

// Draws whose test p-value is at most x: the same with the deviates' steps.
// On the chi-square path the draw k = 0 always gives 0.
std::uint64_t testDrawsAtMost(double x, double noncentrality, double df);

// P(p <= alpha) for one p-value of each group: the grid's (counts of draws
// over 2^32) and the continuous model's (computedTestChance for the test
// group, so that the two differ by the 2^-32 steps alone). The reference
// group's are NaN for process references, whose p-values do not come from
// uniform deviates.
struct AlphaChances {
  double testGrid;
  double testModel;
  double referenceGrid;
  double referenceModel;
};
AlphaChances alphaChances(const RunParameters& params);

// One line (no program name, no newline) when the grid moves P(p <= alpha)
// by more than 1% for a group whose chance changes the rank law, else "".
// With uniform test p-values and independent references the law is the
// same for any acceptance chance, so such cells never warn; every other
// kind of cell with both groups present and alpha below 1 may.
std::string gridWarning(const RunParameters& params);

}  // namespace pvrank
