#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pvrank {

// The chi-square p-value rises with u, but the computed one only up to
// rounding and the quantile's tolerance: as u rises it never falls by more
// than margin(p). Exact values at grid points in u, computed on first use,
// then bound the p-value of any u without calling the distribution functions.
class ChiSquareBounds {
public:
  // Margin = relativeMargin * p + absoluteMargin; see docs/performance.md.
  static constexpr double relativeMargin = 1e-6;
  static constexpr double absoluteMargin = 256 * 0x1p-53;
  static double margin(double p) { return relativeMargin * p + absoluteMargin; }

  ChiSquareBounds(double noncentrality, double df);

  double exact(double u) const;

  // Roughly the u whose p-value is q (NaN if the distributions give none);
  // callers check it with exact().
  double estimateU(double q) const;

  // lower <= the p-value of every u' >= u; upper >= the p-value of u.
  struct Range {
    double lower;
    double upper;
  };
  // Cells in u: the exponent and the top 6 bits of the significand (each
  // under 1.6% of its values), or 9 bits (under 0.2%) where a coarse cell's
  // range is too wide to decide.
  enum class Grid { coarse, fine };
  // From grid values, computing those not yet known.
  Range around(double u, Grid grid = Grid::coarse);
  // The same, but only once u's cell has come up before: a short run then
  // pays for no grid values it would use once.
  std::optional<Range> aroundIfRecurring(double u, Grid grid = Grid::coarse);

private:
  struct Cells {
    explicit Cells(int bits);  // bits = the shift that leaves a cell number
    std::uint64_t cellOf(double u) const;
    double point(std::uint64_t cell) const;

    int shift;
    std::size_t count;
    std::vector<double> values;  // NaN until computed; allocated on first use
    std::vector<std::uint8_t> seen;
  };
  Cells& cells(Grid grid) { return grid == Grid::coarse ? coarse_ : fine_; }
  double valueAt(Cells& cells, std::uint64_t cell);

  double noncentrality_;
  double df_;
  Cells coarse_;
  Cells fine_;
};

// Cuts in state space for the process's p-value 1 - normalCdf(x, mean, sd),
// which falls as x rises: below `lower` every p-value exceeds the upper end
// of a range, above `upper` every p-value is under its lower end.
class StateCuts {
public:
  // Computed p-values lie within this of the exact upper tail.
  static constexpr double pValueError = 16 * 0x1p-53;

  StateCuts(double mean, double sd);

  struct Cut {
    double lower;
    double upper;
  };
  // Exact cuts for the range [qLow, qHigh], from the normal quantile.
  Cut exact(double qLow, double qHigh) const;
  // Cuts no tighter than exact(), from cached grid values in q (cheap).
  Cut cached(double qLow, double qHigh);

private:
  double stateAbove(double q) const;  // states above it have p < q
  double stateBelow(double q) const;  // states below it have p > q

  double mean_;
  double sd_;
  std::vector<double> above_;  // per grid point in q, NaN until computed
  std::vector<double> below_;
};

}  // namespace pvrank
