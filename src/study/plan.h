#pragma once

// The plan of a study: every cell's endless sequence of chunks, each one
// exact pvrank run with a seed of its own, and how many of them a study
// uses: as many as its replicates need, or, with a precision target, as
// many as the target needs.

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

// What one replicate of a cell is expected to cost, in nanoseconds of a
// typical machine: a fill's fixed part, its test draws and its reference
// draws, over the chance that a fill is accepted. Computed with the basic
// operations of IEEE arithmetic alone, so that it is the same on every
// platform: the chunk sizes rest on it.
double replicateCost(const RunParameters& cell);

// A cell's chunks: `blockChunks` chunks of `base` replicates, then as many of
// twice that, and so on up to `largest` replicates a chunk. The sequence is
// fixed by the cell, never by how many replicates a study asks for: the
// first R replicates of a cell are the first R of this sequence.
struct ChunkSequence {
  static constexpr std::int64_t largest = std::int64_t{1} << 30;  // runs stay within 32 bits with any burn-in
  static constexpr std::int64_t blockChunks = 64;
  std::int64_t base = 1;
  bool grows = true;  // false: every chunk `base` (tests)
  // The nominal replicates of chunk k (from 0), and those before it.
  std::int64_t size(std::int64_t chunk) const;
  std::int64_t start(std::int64_t chunk) const;
  // The chunks that hold the first `replicates` (the last may hold them
  // only in part).
  std::int64_t chunksFor(std::int64_t replicates) const;
};

// The base chunk of a cell: the power of two of replicates that takes about
// 4 ms (so that a study of one cell keeps every core busy from 10^6
// replicates on), at most 2^16; with the process at least 16 burn-ins and 64
// replicates, so that the burn-in costs little and a chunk has windows for
// its batch means.
std::int64_t baseChunk(const RunParameters& cell, std::int64_t burnIn);

// The seed of a chunk. With f the SplitMix64 finaliser and z = f(b) for b
// the base seed's 32-bit pattern, z = f(z + w) for each word w in turn: the
// bit patterns of noncentrality, testCount, refCount, alpha, independent
// and df (doubles as IEEE 754 binary64, integers as 32-bit two's
// complement), the cell's occurrence (0 for the first cell with these six
// values, 1 for the next, ...) and the chunk (from 1). The seed is z's high
// 32 bits as a signed value, or 1 if those are 0, since seed 0 degenerates
// the generator. Other rows do not enter it, nor the row's place, nor the
// number of replicates.
std::int32_t chunkSeed(std::int32_t base, const RunParameters& cell, std::int64_t occurrence, std::int64_t chunk);
// Changes whenever chunkSeed or the chunk sequence does; recorded with the
// study and in every chunk file.
constexpr int seedFunctionVersion = 3;

// Where a cell's chunk files are found: a hash of what fixes its chunks (the
// base seed, the six values, the occurrence, the burn-in and the base
// chunk), as 16 hexadecimal digits.
std::string cellKey(std::int32_t baseSeed, const RunParameters& cell, std::int64_t occurrence, std::int64_t burnIn,
                    std::int64_t baseChunk);

struct ChunkSpec {
  std::size_t cell = 0;         // index into the design's cells, from 0
  std::int64_t index = 0;       // within the cell, from 0
  std::int64_t burnIn = 0;      // leading lines discarded
  std::int64_t replicates = 0;  // lines kept: the chunk's size, or less for the last one a study uses
  std::int64_t size = 0;        // the chunk's nominal size in its sequence
  bool windows = false;         // keeps window sums for batch means (process cells)
  std::string key;              // its cell's
  RunParameters params;         // the pvrank run: runs = burnIn + replicates
  std::int64_t occurrence = 0;
  std::int32_t baseSeed = 1;
  // The pvrank arguments that give this chunk's lines.
  std::vector<std::string> arguments() const;
};

// One cell's share of the plan.
struct CellPlan {
  RunParameters params;         // runs and seed unset
  std::int64_t occurrence = 0;  // of identical cells (six values) before it
  std::int64_t burnIn = 0;
  ChunkSequence sequence;
  std::string key;
  // The replicates it runs (without a target), or the most it may run (with
  // one); with a target, at least `minimum`, in whole chunks.
  std::int64_t limit = 0;
  std::int64_t minimum = 0;
  // Chunks to run: all of them without a target; with one, those the
  // minimum needs, until the run decides.
  std::int64_t chunkCount = 0;
  std::int64_t firstChunk = 0;  // its first chunk's place in the whole plan (without a target)
  // Filled from the exact law (the exact option): no chunk.
  bool exact = false;
  // Expected cost of one replicate (for the time left, not for results).
  double cost = 0.0;
  // The replicates chunk k keeps: its size, or what is left of the limit.
  std::int64_t chunkReplicates(std::int64_t chunk) const;
  // The expected cost of a chunk that keeps `replicates`: its burn-in runs too.
  double chunkCost(std::int64_t replicates) const { return static_cast<double>(burnIn + replicates) * cost; }
};

// The plan: the chunks of every cell, in order, made on demand.
struct Plan {
  std::vector<CellPlan> cells;
  std::int64_t chunkCount = 0;  // in all, without a target
  std::int32_t seed = 1;
  std::optional<std::int64_t> burnIn;  // as asked; empty: each cell's default
  double level = defaultLevel;
  std::vector<Target> targets;  // none: every cell runs its replicates
  std::int64_t maxReplicates = 0;
  bool targeted() const { return !targets.empty(); }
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
