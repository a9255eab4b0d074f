#pragma once

// What a finished chunk found, and where finished chunks are kept between
// runs.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "study/plan.h"

namespace pvrank::study {

// Sums over windows of consecutive replicates of a chunk: with W_j a
// window's sum (of ranks, or of ranks equal to 0) and `first` the first
// window's, sum = sum_j (W_j - first) and squares = sum_j (W_j - first)^2,
// in window order.
struct WindowSums {
  std::int64_t first = 0;
  double sum = 0.0;
  double squares = 0.0;
};

// The windows of one size in a chunk: every window of `size` replicates
// that starts a multiple of windowStride(size) replicates into the chunk.
struct WindowLevel {
  std::int64_t size = 0;
  std::int64_t windows = 0;
  WindowSums rank;
  WindowSums zero;
};

// The window sizes a chunk of a process cell keeps, for batch means whose
// size the summary chooses from the data: powers of two up to half the
// chunk and at most 2^16; windows of size m start every max(1, m / 8)
// replicates, so that keeping them all costs a few additions a replicate.
std::vector<std::int64_t> windowSizes(std::int64_t replicates);
constexpr std::int64_t largestWindow = std::int64_t{1} << 16;
constexpr std::int64_t windowStride(std::int64_t size) { return size >= 8 ? size / 8 : 1; }

// What a chunk found: its kept ranks as counts, and the sums that the
// uncertainty needs.
struct ChunkResult {
  std::int64_t replicates = 0;
  std::uint64_t fills = 0;      // the burn-in's not counted
  double cpuSeconds = 0.0;      // what it took (not part of the results)
  std::vector<WindowLevel> levels;  // process cells only, by size ascending
  std::vector<std::pair<std::int32_t, std::uint64_t>> histogram;  // rank ascending, counts > 0
};

// A chunk file or record that cannot be used: another study's (the run is
// refused as a usage error), or damaged (refused as a failure).
struct CheckpointMismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct CheckpointDamaged : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the store holds of a chunk: nothing, the same chunk run for another
// number of replicates (the last chunk of a study of other replicates, to
// be run again), or the chunk.
struct StoredChunk {
  enum class State { absent, otherLength, found };
  State state = State::absent;
  ChunkResult result;
  bool found() const { return state == State::found; }
};

// Where finished chunks are kept between runs (a checkpoint directory).
class ChunkStore {
public:
  virtual ~ChunkStore() = default;
  // The chunk's result when it was finished before. Throws
  // CheckpointMismatch or CheckpointDamaged for a record it cannot use.
  virtual StoredChunk load(const ChunkSpec& chunk) = 0;
  // Called from worker threads, once per chunk finished in this run.
  virtual void save(const ChunkSpec& chunk, const ChunkResult& result) = 0;
  // The store's name in messages (a checkpoint directory's path).
  virtual std::string name() const = 0;
  // The number of shards the chunks were shared out in, as the last shard
  // run recorded it; 0 when none did.
  virtual std::int64_t shardCount() const = 0;
};

}  // namespace pvrank::study
