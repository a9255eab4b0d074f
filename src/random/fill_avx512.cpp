// AVX-512 fills and counts (compiled with -mavx512f -mavx512bw on x86-64
// only; run after dispatch).
#if defined(PVRANK_X86_KERNELS)

#define PVRANK_VECTOR_LANES 16
#include "random/fill_kernel.h"

namespace pvrank::kernels {

const FillKernels avx512Fill = fillTable();

}  // namespace pvrank::kernels

#endif
