#pragma once

// The generator's state as plain data, and the bulk operations on combined
// values with a scalar loop and vector kernels. Kept free of inline
// functions so that the kernel files, compiled with their own instruction
// sets, can include it without lending their code to baseline callers.

#include <cstddef>
#include <cstdint>

namespace pvrank {

// Every word of the combined generator (see Rndm).
struct RndmCore {
  std::uint32_t mwcHigh;
  std::uint32_t mwcLow;
  std::uint32_t shiftReg;
  std::uint32_t congruential;
  std::uint32_t lagTable[256];
  std::uint32_t lastSubtrahend;
  std::uint32_t fibPrev;
  std::uint32_t fibCurr;
  std::uint8_t lagIndex;
};

// The instruction sets a bulk fill can use: x86-64's AVX2 and AVX-512 (F
// and BW), AArch64's Advanced SIMD (NEON) and SVE with 256-bit vectors.
enum class Isa : std::uint8_t { scalar, avx2, avx512, neon, sve };
constexpr int isaCount = 5;

// Whether this CPU and OS run the path (scalar always).
bool isaSupported(Isa isa);
const char* isaName(Isa isa);

// The path chosen at start-up: PVRANK_ISA=scalar|avx2|avx512|neon|sve when
// set and usable, otherwise the widest the machine supports.
Isa activeIsa();

// Empty when PVRANK_ISA is unset or names a path this machine has; else why
// it cannot be used.
const char* isaProblem();

// Fills out[0, n) with the next n combined values and leaves the state as n
// single steps would, on any path. Short fills, and paths this machine
// lacks, use the scalar loop.
void fillCombined(RndmCore& state, std::uint32_t* out, std::size_t n, Isa isa);

// Counting states against two bands, for the ranking's loops.
struct BandScan {
  std::size_t scanned;  // values looked at: up to the first in a band, or n
  std::size_t above;    // of those, the number above the first band
  bool aboveSecond;     // whether one of those lies above the second band
};

// Counting over combined values, for the ranking's loops.
struct DrawCount {
  std::size_t scanned;  // values looked at: up to the first in the window, or n
  std::size_t below;    // of those, the number below `low`
  bool anyBelowAccept;  // whether one of those is below `accept`
};

namespace kernels {

// Values per kernel chunk; a multiple of 256, so a chunk leaves the table
// index where it was.
constexpr std::size_t chunk = 4096;

// Jump-ahead by `segment` steps for the four small words.
struct Jumps {
  std::uint32_t segment;
  std::uint32_t congruentialMul, congruentialAdd;
  std::uint32_t mwcHighMul, mwcLowMul;  // a^segment modulo a * 2^16 - 1
  std::uint32_t shift[4][256];          // the xorshift matrix power, by byte
};

// Lane j's start: the words (mwcHigh, mwcLow, shiftReg, congruential)
// advanced by j segments, for j < lanes.
void laneStarts(const std::uint32_t words[4], const Jumps& jumps, int lanes, std::uint32_t starts[4][32]);

void fillChunksAvx2(RndmCore& state, std::uint32_t* out, std::size_t chunks, const Jumps& jumps);
DrawCount countDrawsAvx2(const std::uint32_t* k, std::size_t n, std::uint32_t low, std::uint32_t span,
                         std::uint32_t accept);
std::size_t firstBelowAvx2(const std::uint32_t* k, std::size_t n, std::uint32_t cut);
std::size_t firstBelowEachAvx2(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n);
void belowEachBitsAvx2(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n, std::uint64_t* bits);
std::uint32_t smallestDrawAvx2(const std::uint32_t* k, std::size_t n);

void fillChunksAvx512(RndmCore& state, std::uint32_t* out, std::size_t chunks, const Jumps& jumps);
DrawCount countDrawsAvx512(const std::uint32_t* k, std::size_t n, std::uint32_t low, std::uint32_t span,
                           std::uint32_t accept);
std::size_t firstBelowAvx512(const std::uint32_t* k, std::size_t n, std::uint32_t cut);
std::size_t firstBelowEachAvx512(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n);
void belowEachBitsAvx512(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n, std::uint64_t* bits);
std::uint32_t smallestDrawAvx512(const std::uint32_t* k, std::size_t n);

void fillChunksNeon(RndmCore& state, std::uint32_t* out, std::size_t chunks, const Jumps& jumps);
DrawCount countDrawsNeon(const std::uint32_t* k, std::size_t n, std::uint32_t low, std::uint32_t span,
                         std::uint32_t accept);
std::size_t firstBelowNeon(const std::uint32_t* k, std::size_t n, std::uint32_t cut);
std::size_t firstBelowEachNeon(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n);
void belowEachBitsNeon(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n, std::uint64_t* bits);
std::uint32_t smallestDrawNeon(const std::uint32_t* k, std::size_t n);

void fillChunksSve(RndmCore& state, std::uint32_t* out, std::size_t chunks, const Jumps& jumps);
DrawCount countDrawsSve(const std::uint32_t* k, std::size_t n, std::uint32_t low, std::uint32_t span,
                        std::uint32_t accept);
std::size_t firstBelowSve(const std::uint32_t* k, std::size_t n, std::uint32_t cut);
std::size_t firstBelowEachSve(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n);
void belowEachBitsSve(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n, std::uint64_t* bits);
std::uint32_t smallestDrawSve(const std::uint32_t* k, std::size_t n);

// Polar pairs: attempts on k[0, 2 * attempts) until `wanted` are accepted,
// their x1, x2 and s compressed to the arrays' fronts (which hold wanted
// plus 8 doubles); *used is the values up to the last accepted attempt, or
// all. Then the deviates of accepted pairs from their logarithms of s.
std::size_t polarPairsScalar(const std::uint32_t* k, std::size_t attempts, std::size_t wanted, double* x1, double* x2,
                             double* s, std::size_t* used);
void polarDeviatesScalar(const double* x1, const double* x2, const double* s, const double* logS, std::size_t pairs,
                         double* out);
BandScan scanBandsScalar(const double* x, std::size_t n, double lower1, double upper1, double lower2, double upper2);
std::size_t polarPairsAvx2(const std::uint32_t* k, std::size_t attempts, std::size_t wanted, double* x1, double* x2,
                           double* s, std::size_t* used);
void polarDeviatesAvx2(const double* x1, const double* x2, const double* s, const double* logS, std::size_t pairs,
                       double* out);
BandScan scanBandsAvx2(const double* x, std::size_t n, double lower1, double upper1, double lower2, double upper2);
std::size_t polarPairsAvx512(const std::uint32_t* k, std::size_t attempts, std::size_t wanted, double* x1, double* x2,
                             double* s, std::size_t* used);
void polarDeviatesAvx512(const double* x1, const double* x2, const double* s, const double* logS, std::size_t pairs,
                         double* out);
BandScan scanBandsAvx512(const double* x, std::size_t n, double lower1, double upper1, double lower2, double upper2);
std::size_t polarPairsNeon(const std::uint32_t* k, std::size_t attempts, std::size_t wanted, double* x1, double* x2,
                           double* s, std::size_t* used);
void polarDeviatesNeon(const double* x1, const double* x2, const double* s, const double* logS, std::size_t pairs,
                       double* out);
BandScan scanBandsNeon(const double* x, std::size_t n, double lower1, double upper1, double lower2, double upper2);
std::size_t polarPairsSve(const std::uint32_t* k, std::size_t attempts, std::size_t wanted, double* x1, double* x2,
                          double* s, std::size_t* used);
void polarDeviatesSve(const double* x1, const double* x2, const double* s, const double* logS, std::size_t pairs,
                      double* out);
BandScan scanBandsSve(const double* x, std::size_t n, double lower1, double upper1, double lower2, double upper2);

}  // namespace kernels
}  // namespace pvrank
