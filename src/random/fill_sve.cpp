// SVE kernels for 256-bit vectors (compiled with -march=armv8.2-a+sve
// -msve-vector-bits=256 on AArch64 only; called after dispatch, and only where
// the machine's vectors are 256 bits).
#if defined(PVRANK_ARM_KERNELS)

#define PVRANK_VECTOR_LANES 8
#include "random/fill_kernel.h"

namespace pvrank::kernels {

void fillChunksSve(RndmCore& state, std::uint32_t* out, std::size_t chunks, const Jumps& jumps) {
  fillChunks(state, out, chunks, jumps);
}

DrawCount countDrawsSve(const std::uint32_t* k, std::size_t n, std::uint32_t low, std::uint32_t span,
                         std::uint32_t accept) {
  return countDrawsVec(k, n, low, span, accept);
}

std::size_t firstBelowSve(const std::uint32_t* k, std::size_t n, std::uint32_t cut) {
  return firstBelowVec(k, n, cut);
}

std::size_t firstBelowEachSve(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n) {
  return firstBelowEachVec(k, cuts, n);
}

void belowEachBitsSve(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n, std::uint64_t* bits) {
  belowEachBitsVec(k, cuts, n, bits);
}

std::uint32_t smallestDrawSve(const std::uint32_t* k, std::size_t n) { return smallestDrawVec(k, n); }

}  // namespace pvrank::kernels

#endif
