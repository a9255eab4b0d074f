// Advanced SIMD (NEON) kernels: AArch64's baseline, so compiled without
// flags, on AArch64 only; called after dispatch.
#if defined(PVRANK_ARM_KERNELS)

#define PVRANK_VECTOR_LANES 4
#include "random/fill_kernel.h"

namespace pvrank::kernels {

void fillChunksNeon(RndmCore& state, std::uint32_t* out, std::size_t chunks, const Jumps& jumps) {
  fillChunks(state, out, chunks, jumps);
}

DrawCount countDrawsNeon(const std::uint32_t* k, std::size_t n, std::uint32_t low, std::uint32_t span,
                         std::uint32_t accept) {
  return countDrawsVec(k, n, low, span, accept);
}

std::size_t firstBelowNeon(const std::uint32_t* k, std::size_t n, std::uint32_t cut) {
  return firstBelowVec(k, n, cut);
}

std::size_t firstBelowEachNeon(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n) {
  return firstBelowEachVec(k, cuts, n);
}

void belowEachBitsNeon(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n, std::uint64_t* bits) {
  belowEachBitsVec(k, cuts, n, bits);
}

std::uint32_t smallestDrawNeon(const std::uint32_t* k, std::size_t n) { return smallestDrawVec(k, n); }

}  // namespace pvrank::kernels

#endif
