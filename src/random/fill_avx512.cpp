// AVX-512 kernels (compiled with -mavx512f -mavx512bw on x86-64 only; called after dispatch).
#if defined(PVRANK_X86_KERNELS)

#define PVRANK_VECTOR_LANES 16
#include "random/fill_kernel.h"

namespace pvrank::kernels {

void fillChunksAvx512(RndmCore& state, std::uint32_t* out, std::size_t chunks, const Jumps& jumps) {
  fillChunks(state, out, chunks, jumps);
}

DrawCount countDrawsAvx512(const std::uint32_t* k, std::size_t n, std::uint32_t low, std::uint32_t span,
                         std::uint32_t accept) {
  return countDrawsVec(k, n, low, span, accept);
}

std::size_t firstBelowAvx512(const std::uint32_t* k, std::size_t n, std::uint32_t cut) {
  return firstBelowVec(k, n, cut);
}

std::size_t firstBelowEachAvx512(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n) {
  return firstBelowEachVec(k, cuts, n);
}

void belowEachBitsAvx512(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n, std::uint64_t* bits) {
  belowEachBitsVec(k, cuts, n, bits);
}

std::uint32_t smallestDrawAvx512(const std::uint32_t* k, std::size_t n) { return smallestDrawVec(k, n); }

}  // namespace pvrank::kernels

#endif
