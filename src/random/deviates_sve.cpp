// Polar pairs and state scans with SVE for 256-bit vectors (compiled with
// -march=armv8.2-a+sve -msve-vector-bits=256 on AArch64 only; run after
// dispatch, and only where the machine's vectors are 256 bits).
#if defined(PVRANK_ARM_KERNELS)

#define PVRANK_VECTOR_LANES 4
#include "random/deviate_kernel.h"

namespace pvrank::kernels {

const DeviateKernels sveDeviates = deviateTable();

}  // namespace pvrank::kernels

#endif
