// Polar pairs and state scans with Advanced SIMD (NEON; AArch64 only, without
// flags; called after dispatch).
#if defined(PVRANK_ARM_KERNELS)

#define PVRANK_VECTOR_LANES 2
#include "random/deviate_kernel.h"

namespace pvrank::kernels {

std::size_t polarPairsNeon(const std::uint32_t* k, std::size_t attempts, std::size_t wanted, double* x1, double* x2,
                          double* s, std::size_t* used) {
  return polarPairsVec(k, attempts, wanted, x1, x2, s, used);
}

void polarDeviatesNeon(const double* x1, const double* x2, const double* s, const double* logS, std::size_t pairs,
                      double* out) {
  polarDeviatesVec(x1, x2, s, logS, pairs, out);
}

BandScan scanBandsNeon(const double* x, std::size_t n, double lower1, double upper1, double lower2, double upper2) {
  return scanBandsVec(x, n, lower1, upper1, lower2, upper2);
}

}  // namespace pvrank::kernels

#endif
