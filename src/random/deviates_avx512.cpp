// Polar pairs and state scans with AVX-512 (compiled with -mavx512f
// -mavx512bw on x86-64 only; run after dispatch).
#if defined(PVRANK_X86_KERNELS)

#define PVRANK_VECTOR_LANES 8
#include "random/deviate_kernel.h"

namespace pvrank::kernels {

const DeviateKernels avx512Deviates = deviateTable();

}  // namespace pvrank::kernels

#endif
