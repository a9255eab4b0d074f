#include "sim/grid.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/non_central_chi_squared.hpp>

#include "pvalues/boost_policy.h"
#include "pvalues/pvalues.h"
#include "sim/numbers.h"
#include "sim/ranking.h"

namespace pvrank {
namespace {

constexpr double notAvailable = std::numeric_limits<double>::quiet_NaN();

// Three significant digits, the same in every locale.
std::string brief(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 3).ptr;
  return std::string(text, end);
}

// How far the grid moves a chance, relative to the model's; infinite when
// the model's is 0 and the grid's is not.
double move(double grid, double model) {
  if (model > 0.0) return std::fabs(grid - model) / model;
  return grid > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// "2.33e-10 rather than 1e-12 for a reference p-value (233 times)"
std::string described(double grid, double model, const char* group) {
  std::string text = brief(grid) + " rather than " + brief(model) + " for a " + group + " p-value";
  if (model > 0.0) {
    const double ratio = grid / model;
    text += ratio >= 2.0 ? " (" + brief(ratio) + " times)" : " (" + std::string(ratio >= 1.0 ? "+" : "") +
                                                                   brief(100.0 * (ratio - 1.0)) + "%)";
  }
  return text;
}

}  // namespace

std::uint64_t deviatesAtMost(double x) {
  return drawsBelow(std::nextafter(x, std::numeric_limits<double>::infinity()));
}

double testChanceModel(double x, double noncentrality, double df) {
  if (!(x > 0.0)) return 0.0;
  if (x >= 1.0) return 1.0;
  if (!usesChiSquareFormula(noncentrality)) return x;
  const boost::math::chi_squared_distribution<double, MathPolicy> central(df);
  const boost::math::non_central_chi_squared_distribution<double, MathPolicy> shifted(df, noncentrality);
  const double statistic = boost::math::quantile(boost::math::complement(central, x));
  return boost::math::cdf(boost::math::complement(shifted, statistic));
}

double computedTestChance(double x, double noncentrality, double df) {
  if (!usesChiSquareFormula(noncentrality) || !(x >= 0.0) || x >= 0.5) {
    return testChanceModel(x, noncentrality, df);
  }
  return testChanceModel((std::floor(x * 0x1p53) + 0.5) * 0x1p-53, noncentrality, df);
}

std::uint64_t testDrawsAtMost(double x, double noncentrality, double df) {
  if (!(x >= 0.0)) return 0;
  if (x >= 1.0) return static_cast<std::uint64_t>(drawCount);
  const std::uint64_t draws = deviatesAtMost(computedTestChance(x, noncentrality, df));
  // On the chi-square path draw 0 (the deviate 2^-126) gives 0, however
  // small the chance.
  return draws > 0 || !usesChiSquareFormula(noncentrality) ? draws : 1;
}

AlphaChances alphaChances(const RunParameters& p) {
  AlphaChances out{};
  out.testGrid = static_cast<double>(testDrawsAtMost(p.alpha, p.noncentrality, p.df)) / drawCount;
  out.testModel = computedTestChance(p.alpha, p.noncentrality, p.df);
  if (p.independent != 0) {
    out.referenceGrid = static_cast<double>(deviatesAtMost(p.alpha)) / drawCount;
    out.referenceModel = p.alpha >= 1.0 ? 1.0 : std::fmax(p.alpha, 0.0);
  } else {
    out.referenceGrid = out.referenceModel = notAvailable;
  }
  return out;
}

std::string gridWarning(const RunParameters& p) {
  // Without both groups the rank is fixed; from alpha 1 every fill is taken.
  if (p.testCount <= 0 || p.refCount <= 0 || !(p.alpha < 1.0)) return "";
  const bool formula = usesChiSquareFormula(p.noncentrality);
  const bool independent = p.independent != 0;
  // Uniform test p-values among independent uniform ones are exchangeable:
  // the rank law does not depend on which fills are accepted.
  if (!formula && independent) return "";
  const AlphaChances c = alphaChances(p);
  constexpr double threshold = 0.01;
  std::string changes;
  if (independent && move(c.referenceGrid, c.referenceModel) > threshold) {
    changes = described(c.referenceGrid, c.referenceModel, "reference");
  }
  if (move(c.testGrid, c.testModel) > threshold) {
    changes += (changes.empty() ? "" : " and ") + described(c.testGrid, c.testModel, "test");
  }
  if (changes.empty()) return "";
  return "alpha " + shortestText(p.alpha) + " is close to the 2^-32 resolution of uniform deviates: P(p <= alpha) is " +
         changes + ", which changes the rank law";
}

}  // namespace pvrank
