// Polar pairs and state scans with Advanced SIMD (NEON; AArch64 only,
// without flags; run after dispatch).
#if defined(PVRANK_ARM_KERNELS)

#define PVRANK_VECTOR_LANES 2
#include "random/deviate_kernel.h"

namespace pvrank::kernels {

const DeviateKernels neonDeviates = deviateTable();

}  // namespace pvrank::kernels

#endif
