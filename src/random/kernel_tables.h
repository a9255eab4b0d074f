#pragma once

// The bulk operations of each instruction-set path as a table of functions,
// one table of fills and counts over combined values and one of polar pairs
// a path; each kernel file defines its path's tables and the dispatcher
// (DrawKernels) picks one of each. Free of inline functions so that the
// kernel files, compiled with their own instruction sets, can include it
// without lending their code to baseline callers.

#include <cstddef>
#include <cstdint>

#include "random/generator_state.h"
#include "random/isa.h"

namespace pvrank {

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

// Fills and counts over 32-bit combined values (see DrawKernels for what
// each computes). 32-bit cuts: the dispatcher handles those at 2^32.
struct FillKernels {
  // A fill of whole chunks runs in `lanes` lanes, each making chunk / lanes
  // values of a chunk from a start that jumps segments of that length; no
  // chunked fill (null) on the scalar path.
  int lanes;
  void (*fillChunks)(GeneratorState& state, std::uint32_t* out, std::size_t chunks, const Jumps& jumps);
  DrawCount (*countDraws)(const std::uint32_t* k, std::size_t n, std::uint32_t low, std::uint32_t span,
                          std::uint32_t accept);
  std::size_t (*firstBelow)(const std::uint32_t* k, std::size_t n, std::uint32_t cut);
  std::size_t (*firstBelowEach)(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n);
  void (*belowEachBits)(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n, std::uint64_t* bits);
  std::uint32_t (*smallestDraw)(const std::uint32_t* k, std::size_t n);
};

// Polar pairs over combined values and the scan of the states they drive.
struct DeviateKernels {
  std::size_t (*polarPairs)(const std::uint32_t* k, std::size_t attempts, std::size_t wanted, double* x1,
                            double* x2, double* s, std::size_t* used);
  void (*polarDeviates)(const double* x1, const double* x2, const double* s, const double* logS,
                        std::size_t pairs, double* out);
  BandScan (*scanBands)(const double* x, std::size_t n, double lower1, double upper1, double lower2,
                        double upper2);
};

// Each path's tables, defined in its kernel files; those of another
// architecture are not built.
extern const FillKernels scalarFill, avx2Fill, avx512Fill, neonFill, sveFill;
extern const DeviateKernels scalarDeviates, avx2Deviates, avx512Deviates, neonDeviates, sveDeviates;

// The scalar kernels, with which the vector kernels finish their tails, so
// that the scalar arithmetic is written once.
DrawCount countDrawsScalar(const std::uint32_t* k, std::size_t n, std::uint32_t low, std::uint32_t span,
                           std::uint32_t accept);
std::size_t firstBelowScalar(const std::uint32_t* k, std::size_t n, std::uint32_t cut);
std::size_t firstBelowEachScalar(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n);
void belowEachBitsScalar(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n, std::uint64_t* bits);
std::uint32_t smallestDrawScalar(const std::uint32_t* k, std::size_t n);
std::size_t polarPairsScalar(const std::uint32_t* k, std::size_t attempts, std::size_t wanted, double* x1, double* x2,
                             double* s, std::size_t* used);
void polarDeviatesScalar(const double* x1, const double* x2, const double* s, const double* logS, std::size_t pairs,
                         double* out);
BandScan scanBandsScalar(const double* x, std::size_t n, double lower1, double upper1, double lower2, double upper2);

}  // namespace kernels
}  // namespace pvrank
