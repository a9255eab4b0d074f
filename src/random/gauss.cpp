#include "random/gauss.h"

#include <algorithm>
#include <cmath>

namespace pvrank {

// Pairs are drawn in batches from the values ahead: coordinates, acceptance
// and the compress of accepted pairs at the path's vector width, then one
// logarithm per pair (the platform's, as Gauss::emit takes it), then the
// shared factor and both deviates at vector width. The factor is the same
// for both deviates of a pair, so taking it once gives the values that two
// calls give. normal(0, 1) returns z * 1 + 0, which is z itself: z is never
// -0 (|x| >= 2^-32 and the factor is positive).
template <>
void Gauss<BufferedGenerator>::standardNormals(double* out, std::size_t n) {
  std::size_t i = 0;
  if (n > 0 && pending != 0) out[i++] = emit(0.0, 1.0);
  const DrawKernels& kernels = generator_.kernels();
  constexpr std::size_t batch = 256;  // pairs
  alignas(64) double a1[batch + DrawKernels::polarSlack];
  alignas(64) double a2[batch + DrawKernels::polarSlack];
  alignas(64) double as[batch + DrawKernels::polarSlack];
  alignas(64) double logS[batch];
  while (i < n) {
    std::size_t available = 0;
    const std::uint32_t* k = generator_.ahead(available);
    if (available < 2) {
      // An attempt across the end of the values ahead: this pair the plain way.
      drawPair();
      out[i++] = emit(0.0, 1.0);
      if (i < n) out[i++] = emit(0.0, 1.0);
      continue;
    }
    const std::size_t wanted = std::min((n - i + 1) / 2, batch);
    std::size_t used = 0;
    const std::size_t found = kernels.polarPairs(k, available / 2, wanted, a1, a2, as, &used);
    generator_.consume(used);
    if (found == 0) continue;
    for (std::size_t j = 0; j < found; ++j) logS[j] = std::log(as[j]);
    // When one deviate is wanted of the last pair, its second waits pending.
    const bool half = 2 * found > n - i;
    const std::size_t whole = half ? found - 1 : found;
    kernels.polarDeviates(a1, a2, as, logS, whole, out + i);
    i += 2 * whole;
    x1 = a1[found - 1];
    x2 = a2[found - 1];
    s = as[found - 1];
    pending = 0;
    if (half) out[i++] = emit(0.0, 1.0);
  }
}

}  // namespace pvrank
