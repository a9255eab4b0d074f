#include "pvalues/pvalue_bounds.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/non_central_chi_squared.hpp>
#include <boost/math/distributions/normal.hpp>

#include "pvalues/boost_policy.h"
#include "pvalues/pvalues.h"

namespace pvrank {
namespace {

std::uint64_t bitsOf(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

double fromBits(std::uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

constexpr double notYet = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Grids in u: the exponent and the top bits of the significand. They start
// below the smallest nonzero deviate, 2^-32 + 2^-64.
constexpr int coarseShift = 46;
constexpr int fineShift = 43;
constexpr double uGridStart = 0x1p-33;

// Grid in q for the state cuts: 8 points per octave.
constexpr int qShift = 49;
constexpr double qGridStart = 0x1p-64;

// z with upper tail y under the standard normal law, 0 < y < 1.
double upperTailQuantile(double y) {
  const boost::math::normal_distribution<double, MathPolicy> standard(0.0, 1.0);
  return boost::math::quantile(boost::math::complement(standard, y));
}

}  // namespace

ChiSquareBounds::Cells::Cells(int bits)
    : shift(bits), count(static_cast<std::size_t>((bitsOf(1.0) >> bits) - (bitsOf(uGridStart) >> bits) + 2)) {}

std::uint64_t ChiSquareBounds::Cells::cellOf(double u) const { return bitsOf(u) >> shift; }

double ChiSquareBounds::Cells::point(std::uint64_t cell) const {
  const double point = fromBits(cell << shift);
  return point < 1.0 ? point : 1.0;
}

ChiSquareBounds::ChiSquareBounds(double noncentrality, double df)
    : noncentrality_(noncentrality), df_(df), coarse_(coarseShift), fine_(fineShift) {}

double ChiSquareBounds::exact(double u) const { return noncentralChiSquarePValue(u, noncentrality_, df_); }

double ChiSquareBounds::estimateU(double q) const {
  // p(u) = q where the statistic sits at the central law's upper q-quantile.
  const boost::math::chi_squared_distribution<double, MathPolicy> central(df_);
  const boost::math::non_central_chi_squared_distribution<double, MathPolicy> shifted(df_, noncentrality_);
  const double x = boost::math::quantile(boost::math::complement(central, q));
  if (!std::isfinite(x)) return std::numeric_limits<double>::quiet_NaN();
  return boost::math::cdf(boost::math::complement(shifted, x));
}

double ChiSquareBounds::valueAt(Cells& cells, std::uint64_t cell) {
  if (cells.values.empty()) cells.values.assign(cells.count, notYet);
  double& value = cells.values[static_cast<std::size_t>(cell - cells.cellOf(uGridStart))];
  if (std::isnan(value)) value = exact(cells.point(cell));
  return value;
}

ChiSquareBounds::Range ChiSquareBounds::around(double u, Grid grid) {
  Cells& cells = this->cells(grid);
  const double upperFactor = 1.0 / (1.0 - relativeMargin);
  if (u < uGridStart) {
    // Only the floor deviate 2^-126 lies here; p-values are never negative.
    return {0.0, (valueAt(cells, cells.cellOf(uGridStart)) + absoluteMargin) * upperFactor};
  }
  const std::uint64_t cell = cells.cellOf(u < 1.0 ? u : 1.0);
  const double below = valueAt(cells, cell);
  const double above = valueAt(cells, cell + 1);
  // p(u') >= p(g) - margin(p(g)) for u' >= g; p(u) <= p(g') + margin(p(u)) for g' >= u.
  return {below - margin(below), (above + absoluteMargin) * upperFactor};
}

std::optional<ChiSquareBounds::Range> ChiSquareBounds::aroundIfRecurring(double u, Grid grid) {
  if (u >= uGridStart) {
    Cells& cells = this->cells(grid);
    const std::uint64_t cell = cells.cellOf(u < 1.0 ? u : 1.0);
    if (cells.seen.empty()) cells.seen.assign(cells.count, 0);
    std::uint8_t& seen = cells.seen[static_cast<std::size_t>(cell - cells.cellOf(uGridStart))];
    if (seen == 0) {
      seen = 1;
      return std::nullopt;
    }
  }
  return around(u, grid);
}

StateCuts::StateCuts(double mean, double sd)
    : mean_(mean),
      sd_(sd),
      above_(static_cast<std::size_t>((bitsOf(1.0) >> qShift) - (bitsOf(qGridStart) >> qShift) + 2), notYet),
      below_(above_.size(), notYet) {}

double StateCuts::stateAbove(double q) const {
  const double y = q - pValueError;
  if (!(y > 0.0)) return infinity;
  if (y >= 1.0) return -infinity;
  const double x = mean_ + sd_ * upperTailQuantile(y);
  return x + 1e-9 * (std::fabs(x) + 1.0);
}

double StateCuts::stateBelow(double q) const {
  const double y = q + pValueError;
  if (!(y < 1.0)) return -infinity;
  const double x = mean_ + sd_ * upperTailQuantile(y);
  return x - 1e-9 * (std::fabs(x) + 1.0);
}

StateCuts::Cut StateCuts::exact(double qLow, double qHigh) const { return {stateBelow(qHigh), stateAbove(qLow)}; }

StateCuts::Cut StateCuts::cached(double qLow, double qHigh) {
  const std::uint64_t base = bitsOf(qGridStart) >> qShift;
  const std::uint64_t top = bitsOf(1.0) >> qShift;
  // Grid point at or above qHigh: its cut is no higher than qHigh's.
  std::uint64_t high = qHigh < qGridStart ? base : (bitsOf(qHigh) >> qShift) + 1;
  // Grid point at or below qLow: its cut is no lower than qLow's.
  double lower = -infinity;
  if (high <= top) {
    double& cached = below_[static_cast<std::size_t>(high - base)];
    if (std::isnan(cached)) cached = stateBelow(fromBits(high << qShift));
    lower = cached;
  }
  double upper = infinity;
  if (qLow >= qGridStart) {
    const std::uint64_t low = std::min(bitsOf(qLow) >> qShift, top);
    double& cached = above_[static_cast<std::size_t>(low - base)];
    if (std::isnan(cached)) cached = stateAbove(fromBits(low << qShift));
    upper = cached;
  }
  return {lower, upper};
}

}  // namespace pvrank
