// Measures how far the chi-square p-value adapter falls as u rises: over
// dense grids of u for a range of noncentralities and degrees of freedom,
// the largest drop below an earlier value, absolute (in units of 2^-53) and
// relative, and the largest drop as a share of the margin that the fast
// ranking allows (which must stay below 1).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "pvalues/pvalue_bounds.h"
#include "pvalues/pvalues.h"
#include "random/rndm.h"

int main() {
  const double lambdas[] = {2e-38, 0.01, 0.3, 1, 5, 20, 100, 400, 2000, 20000};
  const double dfs[] = {0.1, 0.5, 1, 2, 5, 20, 100, 1000, 1e6, 1e10};
  double worstAbsolute = 0, worstRelative = 0, worstShare = 0;
  bool marginHolds = true;
  std::printf("%10s %8s %14s %16s %14s %14s\n", "lambda", "df", "points", "drop/2^-53", "drop/p", "drop/margin");
  for (const double lambda : lambdas) {
    for (const double df : dfs) {
      // Log-spaced u over the generator's range, and runs of consecutive
      // deviates, where the quantile's own tolerance shows.
      std::vector<double> us;
      for (int i = 0; i <= 6000; ++i) us.push_back(std::pow(2.0, -32.0 * (1.0 - i / 6000.0)));
      for (const double centre : {3e-10, 1e-7, 1e-4, 0.01, 0.2, 0.5, 0.9, 0.999}) {
        const auto k0 = static_cast<std::uint32_t>(centre / pvrank::Rndm::scale);
        for (std::uint32_t k = k0; k < k0 + 500; ++k) us.push_back(pvrank::Rndm::deviate(k));
      }
      // Neighbouring doubles: the grid points of the bounds need not be deviates.
      for (int e = 0; e < 64; ++e) {
        double u = std::pow(10.0, -9.5 * e / 64.0);
        for (int i = 0; i < 60; ++i) {
          us.push_back(u);
          for (int step = 0; step <= i % 5; ++step) u = std::nextafter(u, 2.0);
        }
      }
      std::sort(us.begin(), us.end());
      double runningMax = -1, floorSoFar = -1, absDrop = 0, relDrop = 0, share = 0;
      for (const double u : us) {
        const double p = pvrank::noncentralChiSquarePValue(u, lambda, df);
        if (p < floorSoFar) marginHolds = false;
        if (runningMax > p) {
          absDrop = std::fmax(absDrop, (runningMax - p) / 0x1p-53);
          if (p > 0) relDrop = std::fmax(relDrop, (runningMax - p) / p);
          share = std::fmax(share, (runningMax - p) / pvrank::ChiSquareBounds::margin(p));
        }
        runningMax = std::fmax(runningMax, p);
        floorSoFar = std::fmax(floorSoFar, p - pvrank::ChiSquareBounds::margin(p));
      }
      std::printf("%10g %8g %14zu %16.3g %14.3g %14.3g\n", lambda, df, us.size(), absDrop, relDrop, share);
      worstAbsolute = std::fmax(worstAbsolute, absDrop);
      worstRelative = std::fmax(worstRelative, relDrop);
      worstShare = std::fmax(worstShare, share);
    }
  }
  std::printf("\nlargest drop: %.3g x 2^-53 absolute, %.3g relative, %.3g of the margin\n", worstAbsolute,
              worstRelative, worstShare);
  std::printf("margin: %.3g x 2^-53 + %.3g p -- %s\n", pvrank::ChiSquareBounds::absoluteMargin / 0x1p-53,
              pvrank::ChiSquareBounds::relativeMargin, marginHolds ? "holds" : "VIOLATED");
  return marginHolds ? 0 : 1;
}
