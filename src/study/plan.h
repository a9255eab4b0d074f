#pragma once

// The plan of a study: every cell cut into chunks, each one exact pvrank
// run with a seed of its own, made on demand.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "study/design.h"
#include "study/options.h"

namespace pvrank::study {

// Burn-in for a cell: none with independent references (every replicate is
// drawn afresh); with the process, enough replicates that the process has
// taken 334 steps, ten relaxation times 1 / (theta dt), after which its
// start weighs e^-10 of what it did.
std::int64_t defaultBurnIn(const RunParameters& cell);

// Kept replicates of each chunk of a cell: K = min(32, max(1, R / 100))
// chunks (more while one would pass 10^9), sizes R / K, the first R % K one
// larger.
std::vector<std::int64_t> chunkSizes(std::int64_t replicates, std::int64_t chunkSize = 0);

// The window (in replicates) of the overlapping batch means on a process
// cell: 4 (1 + rho) / (1 - rho) rounded up, for rho = exp(-theta dt
// refCount) the process's correlation across one fill; at most the smallest
// chunk. 0 on independent cells, whose replicates are independent.
std::int64_t batchWindow(const RunParameters& cell, std::int64_t smallestChunk);

// The seed of a chunk. With f the SplitMix64 finaliser and z = f(b) for b
// the base seed's 32-bit pattern, z = f(z + w) for each word w in turn: the
// bit patterns of noncentrality, testCount, refCount, alpha, independent
// and df (doubles as IEEE 754 binary64, integers as 32-bit two's
// complement), the cell's occurrence (0 for the first cell with these six
// values and this replicate count, 1 for the next, ...), its replicate
// count and the chunk (from 1). The seed is z's high 32 bits as a signed
// value, or 1 if those are 0, since seed 0 degenerates the generator. Other
// rows do not enter it, and neither does the row's place.
std::int32_t chunkSeed(std::int32_t base, const RunParameters& cell, std::int64_t occurrence, std::int64_t replicates,
                       std::int64_t chunk);
// Changes whenever chunkSeed does; recorded with the study.
constexpr int seedFunctionVersion = 2;

struct ChunkSpec {
  std::size_t cell = 0;         // index into the design's cells, from 0
  std::int64_t index = 0;       // within the cell, from 0
  std::int64_t burnIn = 0;      // leading lines discarded
  std::int64_t replicates = 0;  // lines kept
  std::int64_t window = 0;      // of the batch means; 0: none
  RunParameters params;         // the pvrank run: runs = burnIn + replicates
  // The pvrank arguments that give this chunk's lines.
  std::vector<std::string> arguments() const;
};

// One cell's share of the plan.
struct CellPlan {
  RunParameters params;         // runs and seed unset
  std::int64_t replicates = 0;  // kept, in all
  std::int64_t occurrence = 0;  // of identical cells (six values, replicates) before it
  std::int64_t burnIn = 0;
  std::int64_t window = 0;
  std::int64_t chunkCount = 0;
  std::int64_t chunkSize = 0;   // fixed size (tests); 0: chunkSizes' rule
  std::int64_t firstChunk = 0;  // its first chunk's place in the whole plan
  // Expected cost of one replicate, in draws weighted by what each kind of
  // draw takes (for the time left, not for results).
  double cost = 0.0;
  std::int64_t chunkReplicates(std::int64_t chunk) const;
};

// The plan: the chunks of every cell, in order, made on demand.
struct Plan {
  std::vector<CellPlan> cells;
  std::int64_t chunkCount = 0;  // in all
  std::int32_t seed = 1;
  std::optional<std::int64_t> burnIn;  // as asked; empty: each cell's default
  double level = defaultLevel;
  ChunkSpec chunk(std::size_t cell, std::int64_t index) const;
};

// Throws DesignError for a cell without a replicate count; Stopped.
Plan planStudy(const Design& design, const StudyOptions& options, const StopFlag* stop = nullptr);

// Cells whose draws cost alike: test p-values from the formula or uniform,
// references from the process or uniform. The pace of each kind is measured
// apart.
int costKind(const RunParameters& cell);
constexpr int costKinds = 4;

}  // namespace pvrank::study
