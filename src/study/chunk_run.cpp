#include "study/chunk_run.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "study/runner.h"

namespace pvrank::study {
namespace {

// The sums over every window of `size` consecutive replicates, kept as
// the replicates come.
class WindowTracker {
public:
  explicit WindowTracker(std::int64_t size) : ring_(static_cast<std::size_t>(size), 0), size_(size) {}

  void add(std::int64_t i, std::int32_t rank, ChunkResult& out) {
    const std::size_t slot = static_cast<std::size_t>(i % size_);
    rankSum_ += rank;
    zeroSum_ += rank == 0 ? 1 : 0;
    if (i >= size_) {
      rankSum_ -= ring_[slot];
      zeroSum_ -= ring_[slot] == 0 ? 1 : 0;
    }
    ring_[slot] = rank;
    if (i + 1 < size_) return;
    if (out.windows == 0) {
      out.rankWindows.first = rankSum_;
      out.zeroWindows.first = zeroSum_;
    }
    ++out.windows;
    const auto d = static_cast<double>(rankSum_ - out.rankWindows.first);
    out.rankWindows.sum += d;
    out.rankWindows.squares += d * d;
    const auto z = static_cast<double>(zeroSum_ - out.zeroWindows.first);
    out.zeroWindows.sum += z;
    out.zeroWindows.squares += z * z;
  }

private:
  std::vector<std::int32_t> ring_;
  std::int64_t size_;
  std::int64_t rankSum_ = 0;
  std::int64_t zeroSum_ = 0;
};

void checkStop(const StopFlag& stop) {
  if (stop.load(std::memory_order_relaxed)) throw Stopped();
}

}  // namespace

ChunkResult runChunk(const ChunkSpec& chunk, const StopFlag& stop, std::atomic<std::int64_t>& linesDone) {
  Simulation simulation(chunk.params, &stop);
  for (std::int64_t i = 0; i < chunk.burnIn; ++i) {
    if (i % chunkCheckEvery == 0) {
      checkStop(stop);
      linesDone.store(i, std::memory_order_relaxed);
    }
    simulation.next();
  }
  const std::uint64_t fillsBefore = simulation.fills();
  const auto denseSize = static_cast<std::size_t>(std::min(chunk.params.refCount, RankCounts::denseRanks - 1)) + 1;
  std::vector<std::uint64_t> dense(denseSize, 0);
  std::map<std::int32_t, std::uint64_t> sparse;
  ChunkResult result;
  std::optional<WindowTracker> windows;
  if (chunk.window > 0) windows.emplace(chunk.window);
  for (std::int64_t i = 0; i < chunk.replicates; ++i) {
    if (i % chunkCheckEvery == 0) {
      checkStop(stop);
      linesDone.store(chunk.burnIn + i, std::memory_order_relaxed);
    }
    const std::int32_t rank = simulation.next();
    if (static_cast<std::size_t>(rank) < dense.size()) {
      ++dense[static_cast<std::size_t>(rank)];
    } else {
      ++sparse[rank];
    }
    if (windows) windows->add(i, rank, result);
  }
  result.replicates = chunk.replicates;
  result.fills = simulation.fills() - fillsBefore;
  for (std::size_t rank = 0; rank < dense.size(); ++rank) {
    if (dense[rank] != 0) result.histogram.emplace_back(static_cast<std::int32_t>(rank), dense[rank]);
  }
  result.histogram.insert(result.histogram.end(), sparse.begin(), sparse.end());
  return result;
}

}  // namespace pvrank::study
