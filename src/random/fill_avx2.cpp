// AVX2 kernels (compiled with -mavx2 on x86-64 only; called after dispatch).
#if defined(PVRANK_X86_KERNELS)

#define PVRANK_VECTOR_LANES 8
#include "random/fill_kernel.h"

namespace pvrank::kernels {

void fillChunksAvx2(RndmCore& state, std::uint32_t* out, std::size_t chunks, const Jumps& jumps) {
  fillChunks(state, out, chunks, jumps);
}

DrawCount countDrawsAvx2(const std::uint32_t* k, std::size_t n, std::uint32_t low, std::uint32_t span,
                         std::uint32_t accept) {
  return countDrawsVec(k, n, low, span, accept);
}

std::size_t firstBelowAvx2(const std::uint32_t* k, std::size_t n, std::uint32_t cut) {
  return firstBelowVec(k, n, cut);
}

std::size_t firstBelowEachAvx2(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n) {
  return firstBelowEachVec(k, cuts, n);
}

void belowEachBitsAvx2(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n, std::uint64_t* bits) {
  belowEachBitsVec(k, cuts, n, bits);
}

std::uint32_t smallestDrawAvx2(const std::uint32_t* k, std::size_t n) { return smallestDrawVec(k, n); }

}  // namespace pvrank::kernels

#endif
