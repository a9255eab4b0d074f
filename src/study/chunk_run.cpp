#include "study/chunk_run.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "study/runner.h"

namespace pvrank::study {
namespace {

// The window sums of every size a chunk keeps, as the replicates come: a
// prefix sum of the ranks (and of the ranks equal to 0) at every start of a
// window, kept for the last window of each size.
class WindowTracker {
public:
  explicit WindowTracker(std::int64_t replicates) {
    for (const std::int64_t size : windowSizes(replicates)) {
      Level level;
      level.out.size = size;
      level.stride = windowStride(size);
      level.starts.assign(static_cast<std::size_t>(size / level.stride + 1), {0, 0});
      levels_.push_back(std::move(level));
    }
  }

  void add(std::int32_t rank) {
    rankSum_ += rank;
    zeroSum_ += rank == 0 ? 1 : 0;
    ++seen_;
    // Sizes 1 to 8 step by 1; size 2^j, j > 3, by 2^(j - 3): those whose
    // stride divides the replicates seen.
    for (Level& level : levels_) {
      if (seen_ % level.stride != 0) break;
      level.take(seen_, rankSum_, zeroSum_);
    }
  }

  std::vector<WindowLevel> levels() const {
    std::vector<WindowLevel> out;
    for (const Level& level : levels_) out.push_back(level.out);
    return out;
  }

private:
  struct Level {
    WindowLevel out;
    std::int64_t stride = 1;
    std::vector<std::pair<std::int64_t, std::int64_t>> starts;  // prefix sums, a ring by position / stride

    void take(std::int64_t seen, std::int64_t rankSum, std::int64_t zeroSum) {
      const auto slots = static_cast<std::int64_t>(starts.size());
      starts[static_cast<std::size_t>(seen / stride % slots)] = {rankSum, zeroSum};
      if (seen < out.size) return;
      const auto& start = starts[static_cast<std::size_t>((seen - out.size) / stride % slots)];
      add(out.rank, rankSum - start.first);
      add(out.zero, zeroSum - start.second);
      ++out.windows;
    }
    void add(WindowSums& sums, std::int64_t window) {
      if (out.windows == 0) sums.first = window;
      const auto d = static_cast<double>(window - sums.first);
      sums.sum += d;
      sums.squares += d * d;
    }
  };
  std::vector<Level> levels_;
  std::int64_t seen_ = 0;
  std::int64_t rankSum_ = 0;
  std::int64_t zeroSum_ = 0;
};

void checkStop(const StopFlag& stop) {
  if (stop.load(std::memory_order_relaxed)) throw Stopped();
}

}  // namespace

std::vector<std::int64_t> windowSizes(std::int64_t replicates) {
  std::vector<std::int64_t> sizes;
  for (std::int64_t size = 1; size <= largestWindow && 2 * size <= replicates; size *= 2) sizes.push_back(size);
  return sizes;
}

ChunkResult runChunk(const ChunkSpec& chunk, const StopFlag& stop, std::atomic<std::int64_t>& linesDone,
                     ChunkWorkspace& workspace) {
  Simulation simulation(chunk.params, RunContext{&stop, nullptr, &workspace.simulation});
  for (std::int64_t i = 0; i < chunk.burnIn; ++i) {
    if (i % chunkCheckEvery == 0) {
      checkStop(stop);
      linesDone.store(i, std::memory_order_relaxed);
    }
    simulation.next();
  }
  const std::uint64_t fillsBefore = simulation.fills();
  // Ranks run from 0 to refCount: those below denseRanks are counted in the
  // kept array, whose counts go back to 0 when the chunk ends, however.
  std::vector<std::uint64_t>& dense = workspace.counts;
  dense.resize(static_cast<std::size_t>(RankCounts::denseRanks), 0);
  const auto seen = static_cast<std::size_t>(
      std::clamp<std::int64_t>(std::int64_t{chunk.params.refCount} + 1, 0, RankCounts::denseRanks));
  struct Clear {
    std::vector<std::uint64_t>& counts;
    std::size_t seen;
    ~Clear() { std::fill(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(seen), 0); }
  } clear{dense, seen};
  std::map<std::int32_t, std::uint64_t> sparse;
  ChunkResult result;
  std::optional<WindowTracker> windows;
  if (chunk.windows) windows.emplace(chunk.replicates);
  std::uint64_t* const counts = dense.data();
  for (std::int64_t i = 0; i < chunk.replicates; ++i) {
    if (i % chunkCheckEvery == 0) {
      checkStop(stop);
      linesDone.store(chunk.burnIn + i, std::memory_order_relaxed);
    }
    const std::int32_t rank = simulation.next();
    const auto at = static_cast<std::size_t>(rank);
    if (at < seen) {
      ++counts[at];
    } else {
      ++sparse[rank];
    }
    if (windows) windows->add(rank);
  }
  result.replicates = chunk.replicates;
  result.fills = simulation.fills() - fillsBefore;
  if (windows) result.levels = windows->levels();
  for (std::size_t rank = 0; rank < seen; ++rank) {
    if (dense[rank] != 0) result.histogram.emplace_back(static_cast<std::int32_t>(rank), dense[rank]);
  }
  result.histogram.insert(result.histogram.end(), sparse.begin(), sparse.end());
  return result;
}

}  // namespace pvrank::study
