#include <charconv>
#include <cmath>
#include <string>

#include "pvalues/ou_process.h"
#include "study/study.h"

namespace pvrank::study {
namespace {

constexpr std::int64_t maxChunk = 1000000000;
constexpr std::int64_t maxBurnIn = 1000000000;
// Beyond these a plan would hold millions of chunks per cell, or threads
// beyond any machine's.
constexpr std::int64_t maxReplicates = 1000000000000000;
constexpr unsigned maxJobs = 4096;

std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// The shortest text that reads back as the same double.
std::string shortest(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// Process steps after which the start has faded: ten relaxation times.
std::int64_t burnInSteps() {
  return static_cast<std::int64_t>(std::ceil(10.0 / (OuProcess::theta * OuProcess::dt)));
}

}  // namespace

std::string checkOptions(const StudyOptions& options) {
  if (options.replicates < 1 || options.replicates > maxReplicates) {
    return "replicates must lie between 1 and 1000000000000000 (given " + std::to_string(options.replicates) + ")";
  }
  if (options.jobs > maxJobs) return "jobs must lie between 1 and 4096 (given " + std::to_string(options.jobs) + ")";
  if (options.burnIn && (*options.burnIn < 0 || *options.burnIn > maxBurnIn)) {
    return "burn-in must lie between 0 and 1000000000 (given " + std::to_string(*options.burnIn) + ")";
  }
  if (options.chunkSize < 0 || options.chunkSize > maxChunk) {
    return "chunk size must lie between 1 and 1000000000 (given " + std::to_string(options.chunkSize) + ")";
  }
  return "";
}

std::int64_t defaultBurnIn(const RunParameters& cell) {
  if (cell.independent != 0 || cell.refCount <= 0) return 0;
  // Every replicate takes at least one fill, refCount steps.
  static const std::int64_t steps = burnInSteps();
  return (steps + cell.refCount - 1) / cell.refCount;
}

std::vector<std::int64_t> chunkSizes(std::int64_t replicates, std::int64_t chunkSize) {
  std::vector<std::int64_t> sizes;
  if (replicates <= 0) return sizes;
  if (chunkSize > 0) {
    for (std::int64_t left = replicates; left > 0; left -= chunkSize) sizes.push_back(std::min(left, chunkSize));
    return sizes;
  }
  std::int64_t count = std::min<std::int64_t>(32, std::max<std::int64_t>(1, replicates / 100));
  count = std::max(count, (replicates + maxChunk - 1) / maxChunk);
  for (std::int64_t k = 0; k < count; ++k) sizes.push_back(replicates / count + (k < replicates % count ? 1 : 0));
  return sizes;
}

std::int32_t chunkSeed(std::int32_t base, std::uint64_t cell, std::uint64_t chunk) {
  const std::uint64_t z = mix64(mix64(mix64(static_cast<std::uint32_t>(base)) + cell) + chunk);
  const auto high = static_cast<std::uint32_t>(z >> 32);
  return high == 0 ? 1 : static_cast<std::int32_t>(high);
}

std::vector<std::string> ChunkSpec::arguments() const {
  return {std::to_string(params.runs),     shortest(params.noncentrality), std::to_string(params.testCount),
          std::to_string(params.refCount), shortest(params.alpha),         std::to_string(params.independent),
          shortest(params.df),             std::to_string(params.seed)};
}

std::vector<std::vector<ChunkSpec>> planChunks(const Design& design, const StudyOptions& options) {
  std::vector<std::vector<ChunkSpec>> plan;
  const auto sizes = chunkSizes(options.replicates, options.chunkSize);
  for (std::size_t c = 0; c < design.cells.size(); ++c) {
    const RunParameters& cell = design.cells[c];
    const std::int64_t burnIn = options.burnIn ? *options.burnIn : defaultBurnIn(cell);
    std::vector<ChunkSpec> chunks;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      ChunkSpec chunk;
      chunk.cell = c;
      chunk.index = static_cast<std::int64_t>(k);
      chunk.burnIn = burnIn;
      chunk.replicates = sizes[k];
      chunk.params = cell;
      chunk.params.runs = static_cast<std::int32_t>(burnIn + sizes[k]);
      chunk.params.seed = chunkSeed(options.seed, c + 1, k + 1);
      chunks.push_back(chunk);
    }
    plan.push_back(std::move(chunks));
  }
  return plan;
}

}  // namespace pvrank::study
