// Advanced SIMD (NEON) fills and counts: AArch64's baseline, so compiled
// without flags, on AArch64 only; run after dispatch.
#if defined(PVRANK_ARM_KERNELS)

#define PVRANK_VECTOR_LANES 4
#include "random/fill_kernel.h"

namespace pvrank::kernels {

const FillKernels neonFill = fillTable();

}  // namespace pvrank::kernels

#endif
