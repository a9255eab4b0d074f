// Polar pairs and state scans as plain loops: the scalar path's table, and
// the vector kernels' tails.

#include <cmath>

#include "random/kernel_tables.h"
#include "random/rndm.h"

namespace pvrank::kernels {

// Each attempt reads two values and is accepted only when 0 < s < 1. Rejected attempts still count
// toward *used: with wanted = 1, a rejected first attempt and an accepted second give *used = 4.
std::size_t polarPairsScalar(const std::uint32_t* k, std::size_t attempts, std::size_t wanted, double* x1, double* x2,
                             double* s, std::size_t* used) {
  std::size_t found = 0;
  *used = 0;
  if (wanted == 0) return 0;
  for (std::size_t a = 0; a < attempts; ++a) {
    const double a1 = Rndm::coordinate(k[2 * a]);
    const double a2 = Rndm::coordinate(k[2 * a + 1]);
    const double sum = a1 * a1 + a2 * a2;
    // s = 0 is turned away because the deviate factor later divides by s.
    if (sum >= 1.0 || sum == 0.0) continue;
    x1[found] = a1;
    x2[found] = a2;
    s[found] = sum;
    if (++found == wanted) {
      *used = 2 * (a + 1);
      return found;
    }
  }
  *used = 2 * attempts;
  return found;
}

void polarDeviatesScalar(const double* x1, const double* x2, const double* s, const double* logS, std::size_t pairs,
                         double* out) {
  for (std::size_t i = 0; i < pairs; ++i) {
    // ln s comes from the caller, and the one factor serves both deviates of the pair, which go
    // out as x1 then x2.
    const double f = std::sqrt((logS[i] * -2.0) / s[i]);
    out[2 * i] = x1[i] * f;
    out[2 * i + 1] = x2[i] * f;
  }
}

BandScan scanBandsScalar(const double* x, std::size_t n, double lower1, double upper1, double lower2, double upper2) {
  std::size_t above = 0;
  bool any = false;
  std::size_t i = 0;
  for (; i < n; ++i) {
    const double v = x[i];
    // The in-band value stops the scan without being counted. The returned index is how many
    // values were scanned, which the vector kernel adds to its own offset.
    if ((v >= lower1 && v <= upper1) || (v >= lower2 && v <= upper2)) break;
    above += v > upper1 ? 1u : 0u;
    any = any || v > upper2;
  }
  return {i, above, any};
}

const DeviateKernels scalarDeviates = {polarPairsScalar, polarDeviatesScalar, scanBandsScalar};

}  // namespace pvrank::kernels
