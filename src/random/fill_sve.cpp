// SVE fills and counts for 256-bit vectors (compiled with
// -march=armv8.2-a+sve -msve-vector-bits=256 on AArch64 only; run after
// dispatch, and only where the machine's vectors are 256 bits).
#if defined(PVRANK_ARM_KERNELS)

#define PVRANK_VECTOR_LANES 8
#include "random/fill_kernel.h"

namespace pvrank::kernels {

const FillKernels sveFill = fillTable();

}  // namespace pvrank::kernels

#endif
