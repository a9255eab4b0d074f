// Polar pairs and state scans with AVX2 (compiled with -mavx2 on x86-64
// only; run after dispatch).
#if defined(PVRANK_X86_KERNELS)

#define PVRANK_VECTOR_LANES 4
#include "random/deviate_kernel.h"

namespace pvrank::kernels {

const DeviateKernels avx2Deviates = deviateTable();

}  // namespace pvrank::kernels

#endif
