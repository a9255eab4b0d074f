#pragma once

#include <cmath>

namespace pvrank {

// Upper-tail p-value under the central chi-square law (df degrees of freedom)
// of the noncentral chi-square statistic whose lower-tail probability is
// 1 - u. Returns u itself when |noncentrality| <= 2^-126.
//
// Otherwise the arguments must satisfy df > 0 and 0 <= noncentrality <=
// maxNoncentrality, both finite, and 0 <= u <= 1; anything else gives NaN
// rather than a number. When 1 - u rounds to 1 (u <= 2^-54) the result is 0,
// the formula's limit as u goes to 0.
double noncentralChiSquarePValue(double u, double noncentrality, double df);

// Whether test p-values come from the chi-square formula rather than being the
// deviates themselves: |noncentrality| above 2^-126 (a NaN included).
inline bool usesChiSquareFormula(double noncentrality) { return !(std::fabs(noncentrality) <= 0x1p-126); }

// The largest noncentrality the formula path accepts. Boost indexes the
// Poisson weights of the noncentral law with an int near noncentrality / 2
// and counts on from there; just below 2^32 that index overflows and a call
// runs for minutes. Half that keeps a wide margin (calls at the cap take
// milliseconds).
constexpr double maxNoncentrality = 0x1p31;

// Noncentral chi-square quantile at this lower-tail probability; +inf at 1,
// NaN for arguments outside the domain above.
double noncentralChiSquareQuantile(double lowerTail, double noncentrality, double df);

// Central chi-square lower tail at x >= 0 (NaN for x < 0, df <= 0 or non-finite).
double chiSquareCdf(double x, double df);

// Lower-tail probability of the normal law with this mean and sd at x.
// NaN unless sd > 0.
double normalCdf(double x, double mean, double sd);

}  // namespace pvrank
