// AVX2 fills and counts (compiled with -mavx2 on x86-64 only; run after
// dispatch).
#if defined(PVRANK_X86_KERNELS)

#define PVRANK_VECTOR_LANES 8
#include "random/fill_kernel.h"

namespace pvrank::kernels {

const FillKernels avx2Fill = fillTable();

}  // namespace pvrank::kernels

#endif
