// The few operations of the vector kernels that GCC's vector extensions do
// not spell portably, for the instruction set a kernel file is compiled
// with: lanes of a comparison as bits, whether any lane is set, transposes,
// compress and square root. Included only by the kernel headers; everything
// here has internal linkage (see fill_kernel.h).
//
// x86-64: AVX2 and AVX-512 intrinsics. AArch64: Advanced SIMD (NEON)
// intrinsics, and SVE compiled for vectors of exactly 256 bits
// (-msve-vector-bits=256; the engine takes that path only where the
// machine's vectors are 256 bits), where GCC lowers 32-byte vectors of the
// extensions to SVE and the fixed-length ACLE types convert to them.

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#if defined(__ARM_FEATURE_SVE)
#include <arm_sve.h>
#endif
#endif

namespace pvrank::kernels {
namespace {

typedef std::uint32_t V4 __attribute__((vector_size(16)));
typedef std::uint32_t V8 __attribute__((vector_size(32)));
typedef std::int32_t M4 __attribute__((vector_size(16)));
typedef std::int32_t M8 __attribute__((vector_size(32)));

#if defined(__ARM_FEATURE_SVE) && __ARM_FEATURE_SVE_BITS == 256
typedef svuint32_t SveU32 __attribute__((arm_sve_vector_bits(256)));
typedef svuint64_t SveU64 __attribute__((arm_sve_vector_bits(256)));
typedef svfloat64_t SveF64 __attribute__((arm_sve_vector_bits(256)));
#endif

// Lane i of a comparison's result (all ones or zero) as bit i. M is a
// vector of 4, 8 or 16 32-bit lanes or of 2, 4 or 8 64-bit lanes.
template <class M>
unsigned maskBits(M mask) {
  constexpr std::size_t bytes = sizeof(M);
  constexpr std::size_t laneBytes = sizeof(mask[0]);
#if defined(__x86_64__)
  if constexpr (bytes == 64 && laneBytes == 4) {
    return _mm512_test_epi32_mask((__m512i)mask, (__m512i)mask);
  } else if constexpr (bytes == 64) {
    return static_cast<unsigned>(_mm512_test_epi64_mask((__m512i)mask, (__m512i)mask));
  } else if constexpr (bytes == 32 && laneBytes == 4) {
    return static_cast<unsigned>(_mm256_movemask_ps((__m256)mask));
  } else {
    static_assert(bytes == 32, "an AVX mask");
    return static_cast<unsigned>(_mm256_movemask_pd((__m256d)mask));
  }
#elif defined(__aarch64__)
#if defined(__ARM_FEATURE_SVE) && __ARM_FEATURE_SVE_BITS == 256
  if constexpr (bytes == 32 && laneBytes == 4) {
    const SveU32 weights = V8{1, 2, 4, 8, 16, 32, 64, 128};
    return static_cast<unsigned>(svaddv_u32(svptrue_b32(), svand_u32_x(svptrue_b32(), (SveU32)mask, weights)));
  } else if constexpr (bytes == 32) {
    typedef std::uint64_t U64x4 __attribute__((vector_size(32)));
    const SveU64 weights = U64x4{1, 2, 4, 8};
    return static_cast<unsigned>(svaddv_u64(svptrue_b64(), svand_u64_x(svptrue_b64(), (SveU64)mask, weights)));
  } else
#endif
  if constexpr (laneBytes == 4) {
    // A quarter of the lanes at a time.
    const uint32x4_t weights = {1, 2, 4, 8};
    unsigned bits = 0;
    for (std::size_t q = 0; q < bytes / 16; ++q) {
      uint32x4_t part;
      __builtin_memcpy(&part, reinterpret_cast<const char*>(&mask) + 16 * q, 16);
      bits |= vaddvq_u32(vandq_u32(part, weights)) << (4 * q);
    }
    return bits;
  } else {
    const uint64x2_t weights = {1, 2};
    unsigned bits = 0;
    for (std::size_t q = 0; q < bytes / 16; ++q) {
      uint64x2_t part;
      __builtin_memcpy(&part, reinterpret_cast<const char*>(&mask) + 16 * q, 16);
      bits |= static_cast<unsigned>(vaddvq_u64(vandq_u64(part, weights))) << (2 * q);
    }
    return bits;
  }
#endif
}

// Whether any lane of a comparison's result is set.
template <class M>
bool anyLane(M mask) {
#if defined(__x86_64__)
  if constexpr (sizeof(M) == 32 && sizeof(mask[0]) == 4) {
    return _mm256_testz_si256((__m256i)mask, (__m256i)mask) == 0;
  } else {
    return maskBits(mask) != 0;
  }
#elif defined(__aarch64__)
#if defined(__ARM_FEATURE_SVE) && __ARM_FEATURE_SVE_BITS == 256
  if constexpr (sizeof(M) == 32) {
    return svptest_any(svptrue_b32(), svcmpne_n_u32(svptrue_b32(), (SveU32)mask, 0));
  } else
#endif
  {
    // The largest 32-bit piece of each quarter, then of all.
    uint32x4_t any = vdupq_n_u32(0);
    for (std::size_t q = 0; q < sizeof(M) / 16; ++q) {
      uint32x4_t part;
      __builtin_memcpy(&part, reinterpret_cast<const char*>(&mask) + 16 * q, 16);
      any = vorrq_u32(any, part);
    }
    return vmaxvq_u32(any) != 0;
  }
#endif
}

#if defined(__x86_64__)
[[maybe_unused]] void transpose(V8 rows[8]) {
  __m256i r[8];
  for (int j = 0; j < 8; ++j) r[j] = (__m256i)rows[j];
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  rows[0] = (V8)_mm256_permute2x128_si256(u0, u4, 0x20);
  rows[1] = (V8)_mm256_permute2x128_si256(u1, u5, 0x20);
  rows[2] = (V8)_mm256_permute2x128_si256(u2, u6, 0x20);
  rows[3] = (V8)_mm256_permute2x128_si256(u3, u7, 0x20);
  rows[4] = (V8)_mm256_permute2x128_si256(u0, u4, 0x31);
  rows[5] = (V8)_mm256_permute2x128_si256(u1, u5, 0x31);
  rows[6] = (V8)_mm256_permute2x128_si256(u2, u6, 0x31);
  rows[7] = (V8)_mm256_permute2x128_si256(u3, u7, 0x31);
}
#else
// Interleaves of the low and the high halves (zip1 and zip2 on AArch64).
[[maybe_unused]] V8 interleaveLow(V8 a, V8 b) { return __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
[[maybe_unused]] V8 interleaveHigh(V8 a, V8 b) { return __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15); }
[[maybe_unused]] V4 interleaveLow(V4 a, V4 b) { return __builtin_shufflevector(a, b, 0, 4, 1, 5); }
[[maybe_unused]] V4 interleaveHigh(V4 a, V4 b) { return __builtin_shufflevector(a, b, 2, 6, 3, 7); }

// n rows of n lanes: interleaving row i with row i + n/2, log2 n times,
// leaves lane j of row i in lane i of row j.
template <class V, std::size_t n>
void transposeByInterleaves(V rows[n]) {
  for (std::size_t stage = 1; stage < n; stage *= 2) {
    V next[n];
    for (std::size_t i = 0; i < n / 2; ++i) {
      next[2 * i] = interleaveLow(rows[i], rows[i + n / 2]);
      next[2 * i + 1] = interleaveHigh(rows[i], rows[i + n / 2]);
    }
    for (std::size_t i = 0; i < n; ++i) rows[i] = next[i];
  }
}
[[maybe_unused]] void transpose(V8 rows[8]) { transposeByInterleaves<V8, 8>(rows); }
[[maybe_unused]] void transpose(V4 rows[4]) { transposeByInterleaves<V4, 4>(rows); }
#endif

// The lanes of v whose bit is set, moved to the front in order; the lanes
// behind them are unspecified. V holds 2, 4 or 8 doubles.
template <class V>
V compress(V v, unsigned bits) {
  constexpr std::size_t lanes = sizeof(V) / 8;
#if defined(__x86_64__)
  if constexpr (lanes == 8) {
    return (V)_mm512_maskz_compress_pd(static_cast<__mmask8>(bits), (__m512d)v);
  } else {
    static_assert(lanes == 4, "an AVX vector of doubles");
    // Per mask, the 32-bit lanes that bring the chosen doubles forward.
    alignas(32) static const std::int32_t order[16][8] = {
        {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, {2, 3, 0, 1, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7},
        {4, 5, 0, 1, 2, 3, 6, 7}, {0, 1, 4, 5, 2, 3, 6, 7}, {2, 3, 4, 5, 0, 1, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7},
        {6, 7, 0, 1, 2, 3, 4, 5}, {0, 1, 6, 7, 2, 3, 4, 5}, {2, 3, 6, 7, 0, 1, 4, 5}, {0, 1, 2, 3, 6, 7, 4, 5},
        {4, 5, 6, 7, 0, 1, 2, 3}, {0, 1, 4, 5, 6, 7, 2, 3}, {2, 3, 4, 5, 6, 7, 0, 1}, {0, 1, 2, 3, 4, 5, 6, 7},
    };
    const __m256i order8 = _mm256_load_si256(reinterpret_cast<const __m256i*>(order[bits]));
    return (V)_mm256_permutevar8x32_epi32((__m256i)v, order8);
  }
#elif defined(__aarch64__)
  if constexpr (lanes == 2) {
    // Only the second lane alone moves.
    return bits == 2u ? __builtin_shufflevector(v, v, 1, 0) : v;
  } else {
#if defined(__ARM_FEATURE_SVE) && __ARM_FEATURE_SVE_BITS == 256
    static_assert(lanes == 4, "an SVE vector of doubles");
    typedef std::uint64_t U64x4 __attribute__((vector_size(32)));
    const SveU64 selected = U64x4{bits & 1u, bits & 2u, bits & 4u, bits & 8u};
    return (V)svcompact_f64(svcmpne_n_u64(svptrue_b64(), selected, 0), (SveF64)v);
#else
    static_assert(lanes == 2, "a NEON vector of doubles");
#endif
  }
#endif
}

// The IEEE square root of each lane, exactly rounded as the scalar one.
template <class V>
V squareRoot(V v) {
#if defined(__x86_64__)
  if constexpr (sizeof(V) == 64) {
    // Every lane, zero-masked: the unmasked form passes an undefined vector
    // that gcc 12 reports as maybe uninitialized.
    return (V)_mm512_maskz_sqrt_pd(static_cast<__mmask8>(0xFF), (__m512d)v);
  } else {
    return (V)_mm256_sqrt_pd((__m256d)v);
  }
#elif defined(__aarch64__)
#if defined(__ARM_FEATURE_SVE) && __ARM_FEATURE_SVE_BITS == 256
  if constexpr (sizeof(V) == 32) {
    return (V)svsqrt_f64_x(svptrue_b64(), (SveF64)v);
  } else
#endif
  {
    static_assert(sizeof(V) == 16, "a NEON vector of doubles");
    return (V)vsqrtq_f64((float64x2_t)v);
  }
#endif
}

}  // namespace
}  // namespace pvrank::kernels
