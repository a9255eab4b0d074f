// Polar pairs, and the scan of the states they drive, at vector width,
// written once for PVRANK_VECTOR_LANES doubles per vector; each kernel file
// includes this with its own instruction-set flags and defines its path's
// table with deviateTable(). Everything here has internal linkage (see
// fill_kernel.h); tails go to the scalar kernels. The arithmetic is the scalar
// Gauss's, operation for operation, so that every value is the same:
// coordinates and s formed exactly as Rndm::coordinate and Gauss::drawPair
// form them, IEEE division and square root.

#include <cstddef>
#include <cstdint>

#include "random/kernel_tables.h"
#include "random/vector_isa.h"


namespace pvrank::kernels {
namespace {

constexpr int width = PVRANK_VECTOR_LANES;  // doubles per vector

typedef double VD __attribute__((vector_size(width * 8)));
typedef double VD2 __attribute__((vector_size(width * 16)));
typedef std::int64_t VM __attribute__((vector_size(width * 8)));
typedef std::uint32_t VU __attribute__((vector_size(width * 4)));
typedef std::int32_t VI __attribute__((vector_size(width * 4)));
typedef std::uint32_t VU2 __attribute__((vector_size(width * 8)));

template <class V, class T>
V loadVec(const T* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <class V, class T>
void storeVec(T* p, const V& v) {
  __builtin_memcpy(p, &v, sizeof v);
}

unsigned bitsOf(VM mask) { return maskBits(mask); }

// Rndm::coordinate for the lanes: with d = k - 2^31 (exact from the signed
// conversion of k with its top bit flipped), 2k = 2d + 2^32 and
// (2k - 2^32) 2^32 = 2d 2^32 are the scalar form's exact terms, and their
// sum its one rounding.
VD coordinates(VU k) {
  const VD d = __builtin_convertvector((VI)(k ^ 0x80000000u), VD);
  const VD twoD = d + d;
  const VD twoK = twoD + 4294967296.0;
  const VD high = twoD * 4294967296.0;
  return (high + twoK) * 5.421010862427522e-20;  // 2^-64
}

// Attempts on the values k[0, 2 * attempts), in order, until `wanted` are
// accepted: their x1, x2 and s go to the fronts of the arrays (which hold
// wanted + width doubles). Returns the attempts accepted; *used is the values
// up to and including the last accepted attempt, or all of them.
std::size_t polarPairsVec(const std::uint32_t* k, std::size_t attempts, std::size_t wanted, double* x1, double* x2,
                          double* s, std::size_t* used) {
  std::size_t found = 0;
  std::size_t a = 0;
  if (wanted == 0) {
    *used = 0;
    return 0;
  }
  for (; a + width <= attempts; a += width) {
    const VU2 raw = loadVec<VU2>(k + 2 * a);
#if PVRANK_VECTOR_LANES == 8
    const VU first = __builtin_shufflevector(raw, raw, 0, 2, 4, 6, 8, 10, 12, 14);
    const VU second = __builtin_shufflevector(raw, raw, 1, 3, 5, 7, 9, 11, 13, 15);
#elif PVRANK_VECTOR_LANES == 4
    const VU first = __builtin_shufflevector(raw, raw, 0, 2, 4, 6);
    const VU second = __builtin_shufflevector(raw, raw, 1, 3, 5, 7);
#else
    const VU first = __builtin_shufflevector(raw, raw, 0, 2);
    const VU second = __builtin_shufflevector(raw, raw, 1, 3);
#endif
    const VD a1 = coordinates(first);
    const VD a2 = coordinates(second);
    const VD sum = a1 * a1 + a2 * a2;
    const unsigned accepted = bitsOf((sum < 1.0) & (sum != 0.0));
    storeVec(x1 + found, compress(a1, accepted));
    storeVec(x2 + found, compress(a2, accepted));
    storeVec(s + found, compress(sum, accepted));
    const auto count = static_cast<std::size_t>(__builtin_popcount(accepted));
    if (found + count >= wanted) {
      // The attempt that completes the batch: skip the accepted ones before it.
      unsigned rest = accepted;
      for (std::size_t skip = wanted - found - 1; skip > 0; --skip) rest &= rest - 1;
      *used = 2 * (a + static_cast<std::size_t>(__builtin_ctz(rest)) + 1);
      return wanted;
    }
    found += count;
  }
  std::size_t tailUsed = 0;
  found += polarPairsScalar(k + 2 * a, attempts - a, wanted - found, x1 + found, x2 + found, s + found, &tailUsed);
  *used = 2 * a + tailUsed;
  return found;
}

// The deviates of accepted pairs, in stream order, from their logarithms of
// s: out[2i] = x1[i] f, out[2i + 1] = x2[i] f with f = sqrt((ln s * -2) / s),
// the factor both deviates of a pair share.
void polarDeviatesVec(const double* x1, const double* x2, const double* s, const double* logS, std::size_t pairs,
                      double* out) {
  std::size_t i = 0;
  for (; i + width <= pairs; i += width) {
    const VD sv = loadVec<VD>(s + i);
    const VD f = squareRoot((loadVec<VD>(logS + i) * -2.0) / sv);
    const VD z1 = loadVec<VD>(x1 + i) * f;
    const VD z2 = loadVec<VD>(x2 + i) * f;
#if PVRANK_VECTOR_LANES == 8
    const VD2 both = __builtin_shufflevector(z1, z2, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
#elif PVRANK_VECTOR_LANES == 4
    const VD2 both = __builtin_shufflevector(z1, z2, 0, 4, 1, 5, 2, 6, 3, 7);
#else
    const VD2 both = __builtin_shufflevector(z1, z2, 0, 2, 1, 3);
#endif
    storeVec(out + 2 * i, both);
  }
  polarDeviatesScalar(x1 + i, x2 + i, s + i, logS + i, pairs - i, out + 2 * i);
}

// Counts values above upper1 and notes one above upper2, stopping at the
// first value in [lower1, upper1] or [lower2, upper2] (not counted, not noted).
BandScan scanBandsVec(const double* x, std::size_t n, double lower1, double upper1, double lower2, double upper2) {
  constexpr std::size_t block = 4 * width;
  std::size_t i = 0;
  std::size_t above = 0;
  VM aboveSecond = {};
  for (; i + block <= n; i += block) {
    VM counts = {};
    VM inBand = {};
    VM beyond = {};
    for (std::size_t j = 0; j < block; j += width) {
      const VD v = loadVec<VD>(x + i + j);
      inBand |= ((v >= lower1) & (v <= upper1)) | ((v >= lower2) & (v <= upper2));
      counts -= v > upper1;
      beyond |= v > upper2;
    }
    if (anyLane(inBand)) break;
    for (int j = 0; j < width; ++j) above += static_cast<std::size_t>(counts[j]);
    aboveSecond |= beyond;
  }
  const BandScan tail = scanBandsScalar(x + i, n - i, lower1, upper1, lower2, upper2);
  return {i + tail.scanned, above + tail.above, anyLane(aboveSecond) || tail.aboveSecond};
}

// The path's table, for its kernel file to define.
constexpr DeviateKernels deviateTable() { return {polarPairsVec, polarDeviatesVec, scanBandsVec}; }

}  // namespace
}  // namespace pvrank::kernels
