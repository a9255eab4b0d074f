#include "pvalues/pvalues.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/non_central_chi_squared.hpp>
#include <boost/math/distributions/normal.hpp>

#include "pvalues/boost_policy.h"

namespace pvrank {
namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// Written so that NaN fails every comparison and infinities fail the bounds.
bool inDomain(double noncentrality, double df) {
  return df > 0.0 && df <= DBL_MAX && noncentrality >= 0.0 && noncentrality <= maxNoncentrality;
}

double quantileUnchecked(double lowerTail, double noncentrality, double df) {
  const boost::math::non_central_chi_squared_distribution<double, MathPolicy> law(df, noncentrality);
  return boost::math::quantile(law, lowerTail);
}

}  // namespace

double noncentralChiSquareQuantile(double lowerTail, double noncentrality, double df) {
  if (!inDomain(noncentrality, df) || !(lowerTail >= 0.0 && lowerTail <= 1.0)) return notANumber;
  if (lowerTail == 1.0) return std::numeric_limits<double>::infinity();
  return quantileUnchecked(lowerTail, noncentrality, df);
}

double chiSquareCdf(double x, double df) {
  return boost::math::cdf(boost::math::chi_squared_distribution<double, MathPolicy>(df), x);
}

double noncentralChiSquarePValue(double u, double noncentrality, double df) {
  // A NaN noncentrality fails this test and ends up as NaN below.
  if (!usesChiSquareFormula(noncentrality)) return u;

  const double lowerTail = 1.0 - u;
  // Bad arguments get NaN here rather than Boost's reaction to them; reading
  // them from the command line is where they should be turned away.
  if (!inDomain(noncentrality, df) || !(lowerTail >= 0.0 && lowerTail <= 1.0)) return notANumber;
  // No finite quantile exists at 1 (the generator's floor 2^-126 lands here).
  if (lowerTail == 1.0) return 0.0;

  const double x = quantileUnchecked(lowerTail, noncentrality, df);
  // The upper tail is formed by subtraction on purpose: results at or below
  // 0.5 are multiples of 2^-53 and tails below about 2^-54 become 0.
  return 1.0 - chiSquareCdf(x, df);
}

double normalCdf(double x, double mean, double sd) {
  if (!(sd > 0.0)) return notANumber;
  // Standardise first, then take the standard law's lower tail.
  const double z = (x - mean) / sd;
  return boost::math::cdf(boost::math::normal_distribution<double, MathPolicy>(0.0, 1.0), z);
}

}  // namespace pvrank
