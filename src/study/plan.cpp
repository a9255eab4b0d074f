/*
 * Builds the study's plan: for each design cell its burn-in, chunk sequence, replicate bounds,
 * cost per replicate and store key, and for each chunk a seed. Seeds and keys come from chaining a
 * 64-bit mixer over the bit patterns of the base seed, the cell's six values, its occurrence among
 * identical cells and further numbers, so they depend only on those. Chunk sizes start from a base
 * power of two chosen so a chunk costs about baseChunkCost, and in the default plan double every
 * blockChunks chunks up to `largest`. Plan::chunk turns a cell and chunk index into the ChunkSpec
 * a worker runs.
 */
#include "study/plan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <tuple>

#include "pvalues/ou_process.h"
#include "pvalues/pvalues.h"
#include "sim/numbers.h"
#include "sim/parameters.h"
#include "sim/ranking.h"
#include "study/exact_law.h"

namespace pvrank::study {
namespace {

std::uint64_t mix64(std::uint64_t z) {
  // Shifts, xors and wrapping unsigned multiplies only, so the result is the same on every
  // platform.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

std::uint64_t bitsOf(double value) {
  std::uint64_t bits = 0;
  // Doubles enter by bit pattern, so values differing only in their last bit give different words,
  // as do 0.0 and -0.0.
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Through uint32, so a negative value is not sign-extended: -1 becomes 0xffffffff.
std::uint64_t bitsOf(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// The six values' words, in command-line order.
std::vector<std::uint64_t> cellWords(const RunParameters& cell) {
  return {bitsOf(cell.noncentrality), bitsOf(cell.testCount), bitsOf(cell.refCount),
          bitsOf(cell.alpha),         bitsOf(cell.independent), bitsOf(cell.df)};
}

// z = f(b), then z = f(z + w) for each word.
std::uint64_t chain(std::int32_t base, const std::vector<std::uint64_t>& words) {
  std::uint64_t z = mix64(static_cast<std::uint32_t>(base));
  for (const std::uint64_t w : words) z = mix64(z + w);
  return z;
}

// Steps for the process's start to fade by e: 1 / (theta dt).
constexpr double relaxationSteps = 1.0 / (OuProcess::theta * OuProcess::dt);

// x^n by squaring: exact rounding at every step, so the same on every
// platform, as pow() need not be.
double power(double x, std::int64_t n) {
  // With n at 0 or below the result is 1, so a count of 0 contributes a factor of 1.
  double result = 1.0;
  while (n > 0) {
    if (n & 1) result *= x;
    x *= x;
    n >>= 1;
  }
  return result;
}

// About 4 ms of one core's work a chunk of the base size.
constexpr double baseChunkCost = 4e6;
constexpr std::int64_t largestBase = std::int64_t{1} << 16;
constexpr std::int64_t leastProcessChunk = 64;
constexpr std::int64_t burnInsPerChunk = 16;

std::int64_t powerOfTwoAtLeast(std::int64_t n) {
  std::int64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

int costKind(const RunParameters& cell) {
  // Four kinds, 0 to 3: 1 is added for test p-values from the chi-square formula and 2 for process
  // cells (independent 0).
  return (usesChiSquareFormula(cell.noncentrality) ? 1 : 0) + (cell.independent == 0 ? 2 : 0);
}

std::int64_t defaultBurnIn(const RunParameters& cell) {
  // Only process cells with references need a burn-in.
  if (cell.independent != 0 || cell.refCount <= 0) return 0;
  // Process steps after which the start has faded: ten relaxation times.
  static const auto steps = static_cast<std::int64_t>(std::ceil(10.0 * relaxationSteps));
  // Every replicate takes at least one fill, refCount steps.
  return (steps + cell.refCount - 1) / cell.refCount;
}

// The expected cost of one kept replicate: the cost of a fill divided by the chance that a fill is
// accepted, that is, that at least one test or reference p-value is at most alpha. For example,
// with no formula, 10 tests and 10 independent references, perFill is 40 + 10 + 8 = 58; at alpha
// near 0.05, none is about 0.95^20, roughly 0.36, so the cost is about 58 / 0.64, roughly 90.
double replicateCost(const RunParameters& cell) {
  // A test p-value from the formula is at most its uniform deviate, so the
  // uniform chance bounds a test draw's chance of acceptance from below.
  const double draws = 4294967296.0;
  const double uniform = cell.alpha >= 1.0 ? 1.0
                                           : static_cast<double>(drawsBelow(std::nextafter(
                                                 cell.alpha, std::numeric_limits<double>::infinity()))) /
                                                 draws;
  // The process's p-value comes in steps of 2^-54 near 0.
  const double reference = cell.independent != 0 ? uniform : std::fmin(1.0, cell.alpha + 0x1p-54);
  const double none = power(1.0 - uniform, cell.testCount) * power(1.0 - reference, cell.refCount);
  // The floor keeps the cost finite when alpha is so small that no draw can fall under it.
  const double accepted = std::fmax(1.0 - none, 1e-300);
  const bool formula = usesChiSquareFormula(cell.noncentrality);
  const double perFill = 40.0 + cell.testCount * (formula ? 100.0 : 1.0) +
                         cell.refCount * (cell.independent != 0 ? 0.8 : 30.0);
  return perFill / accepted;
}

std::int64_t ChunkSequence::size(std::int64_t chunk) const {
  // Example with base 64, blockChunks 4, largest 256: chunks 0 to 3 have 64 replicates, 4 to 7
  // have 128, and every later chunk has 256.
  if (!grows) return base;
  std::int64_t size = base;
  for (std::int64_t block = chunk / blockChunks; block > 0 && size < largest; --block) size *= 2;
  return std::min(size, largest);
}

std::int64_t ChunkSequence::start(std::int64_t chunk) const {
  // Same example: chunk 9 starts after 4×64 + 4×128 = 768 replicates and one 256-chunk, at 1024.
  if (!grows) return chunk * base;
  std::int64_t before = 0;
  std::int64_t size = base;
  std::int64_t left = chunk;
  while (left >= blockChunks && size < largest) {
    before += blockChunks * size;
    left -= blockChunks;
    size = std::min(size * 2, largest);
  }
  return before + left * size;
}

std::int64_t ChunkSequence::chunksFor(std::int64_t replicates) const {
  if (replicates <= 0) return 0;
  // Same example: 1000 replicates take 4 chunks of 64, 4 of 128, then ceil(232 / 256) = 1 more, 9
  // chunks in all.
  if (!grows) return (replicates + base - 1) / base;
  std::int64_t chunks = 0;
  std::int64_t size = base;
  while (size < largest && replicates > blockChunks * size) {
    replicates -= blockChunks * size;
    chunks += blockChunks;
    size = std::min(size * 2, largest);
  }
  return chunks + (replicates + size - 1) / size;
}

std::int64_t baseChunk(const RunParameters& cell, std::int64_t burnIn) {
  // The largest power of two not above the wanted count, between 1 and 2^16: a cost of 90 wants
  // about 44444 and gives 32768.
  const double wanted = baseChunkCost / replicateCost(cell);
  std::int64_t base = 1;
  while (base < largestBase && static_cast<double>(base * 2) <= wanted) base *= 2;
  if (cell.independent == 0) {
    // Process cells are raised to at least 64 and to a power of two no less than 16 burn-ins, so
    // burn-in is at most a sixteenth of the chunk: burn-in 34 needs 544, giving 1024.
    base = std::max({base, leastProcessChunk, powerOfTwoAtLeast(burnInsPerChunk * burnIn)});
  }
  return base;
}

std::int32_t chunkSeed(std::int32_t base, const RunParameters& cell, std::int64_t occurrence, std::int64_t chunk) {
  std::vector<std::uint64_t> words = cellWords(cell);
  words.push_back(static_cast<std::uint64_t>(occurrence));
  words.push_back(static_cast<std::uint64_t>(chunk));
  // Only the upper 32 bits are kept, and 0 becomes 1, so a chunk never gets seed 0.
  const auto high = static_cast<std::uint32_t>(chain(base, words) >> 32);
  return high == 0 ? 1 : static_cast<std::int32_t>(high);
}

// Rendered as 16 lowercase hex digits. Burn-in and base chunk enter the key but not the seeds, so
// changing either gives a different key for the same seeds.
std::string cellKey(std::int32_t baseSeed, const RunParameters& cell, std::int64_t occurrence, std::int64_t burnIn,
                    std::int64_t baseChunk) {
  // A chain of its own, apart from the seeds': a leading word no seed has.
  std::vector<std::uint64_t> words = {0x63656c6c2d6b6579u};  // "cell-key"
  const auto values = cellWords(cell);
  words.insert(words.end(), values.begin(), values.end());
  words.push_back(static_cast<std::uint64_t>(occurrence));
  words.push_back(static_cast<std::uint64_t>(burnIn));
  words.push_back(static_cast<std::uint64_t>(baseChunk));
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(chain(baseSeed, words)));
  return text;
}

std::int64_t CellPlan::chunkReplicates(std::int64_t chunk) const {
  // The last chunk is cut at the limit: size 256 starting at 768 with limit 1000 runs 232.
  return std::min(sequence.size(chunk), limit - sequence.start(chunk));
}

std::vector<std::string> ChunkSpec::arguments() const {
  return {std::to_string(params.runs),     shortestText(params.noncentrality), std::to_string(params.testCount),
          std::to_string(params.refCount), shortestText(params.alpha),         std::to_string(params.independent),
          shortestText(params.df),         std::to_string(params.seed)};
}

ChunkSpec Plan::chunk(std::size_t cell, std::int64_t index) const {
  const CellPlan& c = cells[cell];
  ChunkSpec chunk;
  chunk.cell = cell;
  chunk.index = index;
  chunk.burnIn = c.burnIn;
  chunk.replicates = c.chunkReplicates(index);
  chunk.size = c.sequence.size(index);
  chunk.windows = c.params.independent == 0 && c.params.refCount > 0;
  chunk.key = c.key;
  chunk.params = c.params;
  // A chunk runs its burn-in lines again ahead of its replicates. Chunk numbers start at 1 in the
  // seed, hence index + 1.
  chunk.params.runs = static_cast<std::int32_t>(c.burnIn + chunk.replicates);
  chunk.params.seed = chunkSeed(seed, c.params, c.occurrence, index + 1);
  chunk.occurrence = c.occurrence;
  chunk.baseSeed = seed;
  return chunk;
}

Plan planStudy(const Design& design, const StudyOptions& options, const StopFlag* stop) {
  Plan plan;
  plan.seed = options.seed;
  plan.burnIn = options.burnIn;
  plan.level = options.level;
  plan.targets = options.targets;
  plan.maxReplicates = options.maxReplicates.value_or(defaultMaxReplicates);
  plan.cells.reserve(design.cells.size());
  // Identical cells (the six values) get occurrence numbers.
  using Key = std::tuple<std::uint64_t, std::int32_t, std::int32_t, std::uint64_t, std::int32_t, std::uint64_t>;
  std::map<Key, std::int64_t> occurrences;
  for (std::size_t c = 0; c < design.cells.size(); ++c) {
    // Polled every 1024 cells, so a long design can be stopped while being planned.
    if (c % 1024 == 0 && stop != nullptr && stop->load(std::memory_order_relaxed)) throw Stopped();
    CellPlan cell;
    cell.params = design.cells[c];
    // A cell's own count overrides the default; with neither, the DesignError names the cell's
    // place.
    const auto& own = c < design.replicates.size() ? design.replicates[c] : std::nullopt;
    if (!own && !options.replicates) {
      throw DesignError(design.placeOf(c) +
                        (design.replicatesColumn ? ": column replicates: empty, and no default number of replicates given"
                                                 : ": no number of replicates given"));
    }
    const std::int64_t replicates = own ? *own : *options.replicates;
    const RunParameters& p = cell.params;
    // The map's post-increment gives the first of identical cells 0 and the next 1, so identical
    // cells get different keys and seeds.
    cell.occurrence = occurrences[Key{bitsOf(p.noncentrality), p.testCount, p.refCount, bitsOf(p.alpha), p.independent,
                                      bitsOf(p.df)}]++;
    cell.burnIn = options.burnIn ? *options.burnIn : defaultBurnIn(p);
    cell.sequence.base = options.chunkSize > 0 ? options.chunkSize : baseChunk(p, cell.burnIn);
    cell.sequence.grows = options.chunkSize == 0;
    cell.key = cellKey(plan.seed, p, cell.occurrence, cell.burnIn, cell.sequence.base);
    if (options.exact && hasExactLaw(p)) {
      cell.exact = true;
      // An exact cell runs no chunk.
      cell.limit = cell.minimum = 0;
    } else if (plan.targeted()) {
      // At least the replicates asked for, in whole chunks, and at most the maximum.
      cell.limit = plan.maxReplicates;
      // Only the minimum is planned in chunks here; chunks beyond it up to the limit are added as
      // the run finds it needs them.
      cell.minimum = std::min(replicates, cell.limit);
    } else {
      cell.limit = cell.minimum = replicates;
    }
    cell.chunkCount = cell.sequence.chunksFor(cell.minimum);
    // The cell's chunks are numbered from here within the whole plan.
    cell.firstChunk = plan.chunkCount;
    cell.cost = replicateCost(p);
    plan.chunkCount += cell.chunkCount;
    plan.cells.push_back(std::move(cell));
  }
  return plan;
}

}  // namespace pvrank::study
