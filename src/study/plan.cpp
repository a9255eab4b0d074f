#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "pvalues/ou_process.h"
#include "sim/numbers.h"
#include "sim/parameters.h"
#include "study/plan.h"

namespace pvrank::study {
namespace {

constexpr std::int64_t maxChunk = 1000000000;
constexpr std::int64_t maxChunksByDefault = 32;
constexpr std::int64_t replicatesPerDefaultChunk = 100;
// The batch means' window, in (1 + rho) / (1 - rho) replicates: the bias of
// the variance falls as one over it, the degrees of freedom as well. With 4,
// intervals on process cells of refCount 10 to 1000 cover at their level
// from 200 replicates on (the study tests check it).
constexpr double windowPerCorrelationTime = 4.0;

std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

std::uint64_t bitsOf(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::uint64_t bitsOf(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// Steps for the process's start to fade by e: 1 / (theta dt).
constexpr double relaxationSteps = 1.0 / (OuProcess::theta * OuProcess::dt);

// What a replicate is expected to cost, in nanoseconds of a typical machine:
// each fill's fixed part, its test draws (a chi-square p-value where the
// formula is used, which the ranking mostly avoids) and its reference draws
// (a process step with a normal deviate, or a vectorised uniform). Only the
// ratios between cells matter: the pace is measured as the study runs.
double expectedCost(const RunParameters& cell) {
  const double records = static_cast<double>(cell.testCount) + cell.refCount;
  const double fills = expectedDrawsPerReplicate(cell) / records;
  const bool formula = usesChiSquareFormula(cell.noncentrality);
  const double perFill = 40.0 + cell.testCount * (formula ? 100.0 : 1.0) + cell.refCount * (cell.independent != 0 ? 0.8 : 30.0);
  return fills * perFill;
}

}  // namespace

int costKind(const RunParameters& cell) {
  return (usesChiSquareFormula(cell.noncentrality) ? 1 : 0) + (cell.independent == 0 ? 2 : 0);
}

std::int64_t defaultBurnIn(const RunParameters& cell) {
  if (cell.independent != 0 || cell.refCount <= 0) return 0;
  // Process steps after which the start has faded: ten relaxation times.
  static const auto steps = static_cast<std::int64_t>(std::ceil(10.0 * relaxationSteps));
  // Every replicate takes at least one fill, refCount steps.
  return (steps + cell.refCount - 1) / cell.refCount;
}

namespace {

std::int64_t chunkCountFor(std::int64_t replicates, std::int64_t chunkSize) {
  if (replicates <= 0) return 0;
  if (chunkSize > 0) return (replicates + chunkSize - 1) / chunkSize;
  const std::int64_t count =
      std::min(maxChunksByDefault, std::max<std::int64_t>(1, replicates / replicatesPerDefaultChunk));
  return std::max(count, (replicates + maxChunk - 1) / maxChunk);
}

}  // namespace

std::vector<std::int64_t> chunkSizes(std::int64_t replicates, std::int64_t chunkSize) {
  CellPlan cell;
  cell.replicates = replicates;
  cell.chunkSize = chunkSize;
  cell.chunkCount = chunkCountFor(replicates, chunkSize);
  std::vector<std::int64_t> sizes;
  for (std::int64_t k = 0; k < cell.chunkCount; ++k) sizes.push_back(cell.chunkReplicates(k));
  return sizes;
}

std::int64_t CellPlan::chunkReplicates(std::int64_t chunk) const {
  if (chunkSize > 0) return std::min(chunkSize, replicates - chunk * chunkSize);
  return replicates / chunkCount + (chunk < replicates % chunkCount ? 1 : 0);
}

std::int64_t batchWindow(const RunParameters& cell, std::int64_t smallestChunk) {
  if (cell.independent != 0 || cell.refCount <= 0) return 0;
  const double rho = std::exp(-cell.refCount * static_cast<double>(OuProcess::stepsPerValue) / relaxationSteps);
  const double wanted = std::ceil(windowPerCorrelationTime * (1.0 + rho) / (1.0 - rho));
  return std::max<std::int64_t>(1, std::min(static_cast<std::int64_t>(wanted), smallestChunk));
}

std::int32_t chunkSeed(std::int32_t base, const RunParameters& cell, std::int64_t occurrence, std::int64_t replicates,
                       std::int64_t chunk) {
  const std::uint64_t words[] = {bitsOf(cell.noncentrality),
                                 bitsOf(cell.testCount),
                                 bitsOf(cell.refCount),
                                 bitsOf(cell.alpha),
                                 bitsOf(cell.independent),
                                 bitsOf(cell.df),
                                 static_cast<std::uint64_t>(occurrence),
                                 static_cast<std::uint64_t>(replicates),
                                 static_cast<std::uint64_t>(chunk)};
  std::uint64_t z = mix64(static_cast<std::uint32_t>(base));
  for (const std::uint64_t w : words) z = mix64(z + w);
  const auto high = static_cast<std::uint32_t>(z >> 32);
  return high == 0 ? 1 : static_cast<std::int32_t>(high);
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
  chunk.window = c.window;
  chunk.params = c.params;
  chunk.params.runs = static_cast<std::int32_t>(c.burnIn + chunk.replicates);
  chunk.params.seed = chunkSeed(seed, c.params, c.occurrence, c.replicates, index + 1);
  return chunk;
}

Plan planStudy(const Design& design, const StudyOptions& options, const StopFlag* stop) {
  Plan plan;
  plan.seed = options.seed;
  plan.burnIn = options.burnIn;
  plan.level = options.level;
  plan.cells.reserve(design.cells.size());
  // Identical cells (six values and replicates) get occurrence numbers.
  using Key = std::tuple<std::uint64_t, std::int32_t, std::int32_t, std::uint64_t, std::int32_t, std::uint64_t, std::int64_t>;
  std::map<Key, std::int64_t> occurrences;
  // Chunk counts, costs and windows depend on few things; they are computed
  // once for each distinct value.
  for (std::size_t c = 0; c < design.cells.size(); ++c) {
    if (c % 1024 == 0 && stop != nullptr && stop->load(std::memory_order_relaxed)) throw Stopped();
    CellPlan cell;
    cell.params = design.cells[c];
    const auto& own = c < design.replicates.size() ? design.replicates[c] : std::nullopt;
    if (!own && !options.replicates) {
      throw DesignError(design.source + ":" + std::to_string(design.lineOf(c)) +
                        (design.replicatesColumn ? ": column replicates: empty, and no default number of replicates given"
                                                 : ": no number of replicates given"));
    }
    cell.replicates = own ? *own : *options.replicates;
    const RunParameters& p = cell.params;
    cell.occurrence = occurrences[Key{bitsOf(p.noncentrality), p.testCount, p.refCount, bitsOf(p.alpha), p.independent,
                                      bitsOf(p.df), cell.replicates}]++;
    cell.burnIn = options.burnIn ? *options.burnIn : defaultBurnIn(p);
    cell.chunkSize = options.chunkSize;
    cell.chunkCount = chunkCountFor(cell.replicates, options.chunkSize);
    // The last chunk is the smallest.
    cell.window = batchWindow(p, cell.chunkReplicates(cell.chunkCount - 1));
    cell.firstChunk = plan.chunkCount;
    cell.cost = expectedCost(p);
    plan.chunkCount += cell.chunkCount;
    plan.cells.push_back(cell);
  }
  return plan;
}

}  // namespace pvrank::study
