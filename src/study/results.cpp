// What the chunks found, gathered by cell.

#include <algorithm>

#include "sim/parameters.h"
#include "study/runner.h"

namespace pvrank::study {

const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::planning: return "planning";
    case Phase::running: return "running";
    case Phase::summarising: return "summarising";
  }
  return "";
}

void RankCounts::add(std::int32_t rank, std::uint64_t count) {
  if (rank >= 0 && rank < denseRanks) {
    // Sized by the ranks seen, not by refCount: most cells see few.
    const auto at = static_cast<std::size_t>(rank);
    if (at >= dense_.size()) dense_.resize(at + 1, 0);
    dense_[at] += count;
  } else {
    sparse_[rank] += count;
  }
}

std::vector<std::pair<std::int32_t, std::uint64_t>> RankCounts::entries() const {
  std::vector<std::pair<std::int32_t, std::uint64_t>> out;
  forEach([&out](std::int32_t rank, std::uint64_t count) { out.emplace_back(rank, count); });
  return out;
}

std::uint64_t RankCounts::bytesAtMost(std::int32_t refCount, std::int64_t replicates) {
  const std::int64_t ranks = std::max<std::int64_t>(refCount, 0) + 1;
  const std::int64_t dense = std::min<std::int64_t>(ranks, denseRanks);
  // A map entry: the node, its key and count, and the allocator's share.
  constexpr std::uint64_t mapEntry = 64;
  return static_cast<std::uint64_t>(dense) * sizeof(std::uint64_t) +
         static_cast<std::uint64_t>(std::min<std::int64_t>(ranks - dense, std::max<std::int64_t>(replicates, 0))) * mapEntry;
}

std::uint64_t CellResult::fills() const {
  std::uint64_t total = 0;
  for (const auto& chunk : chunks) total += chunk.fills;
  return total;
}

double CellResult::cpuSeconds() const {
  double total = 0.0;
  for (const auto& chunk : chunks) total += chunk.cpuSeconds;
  return total;
}

std::int64_t CellResult::replicates() const {
  std::int64_t total = 0;
  for (const auto& chunk : chunks) total += chunk.replicates;
  return total;
}

void CellResult::record(std::int64_t index, const ChunkResult& chunk) {
  if (static_cast<std::size_t>(index) >= chunks.size()) chunks.resize(static_cast<std::size_t>(index) + 1);
  ChunkRecord& r = chunks[static_cast<std::size_t>(index)];
  r.done = true;
  r.replicates = chunk.replicates;
  r.fills = chunk.fills;
  r.cpuSeconds = chunk.cpuSeconds;
  r.levels = chunk.levels;
  for (const auto& [rank, count] : chunk.histogram) counts.add(rank, count);
}

bool StudyResult::complete() const {
  for (const auto& cell : cells) {
    if (plan.targeted() && !cell.decided) return false;
    for (const auto& chunk : cell.chunks) {
      if (!chunk.done) return false;
    }
  }
  return true;
}

MissingChunks::MissingChunks(std::int64_t missing_, std::int64_t total_, std::vector<Chunk> first_, std::string store_,
                             std::int64_t shards_, std::vector<std::int64_t> shardsMissing_)
    : std::runtime_error(""),
      missing(missing_),
      total(total_),
      first(std::move(first_)),
      store(std::move(store_)),
      shards(shards_),
      shardsMissing(std::move(shardsMissing_)) {
  static_cast<std::runtime_error&>(*this) = std::runtime_error(message("--require-complete"));
}

std::string MissingChunks::message(const std::string& option) const {
  std::string text = std::to_string(missing) + " of " + std::to_string(total) + " chunks are missing from " +
                     quoteValue(store) + " (";
  for (std::size_t i = 0; i < first.size(); ++i) {
    text += (i > 0 ? ", " : "") + std::string("cell ") + std::to_string(first[i].cell + 1) + " chunk " +
            std::to_string(first[i].index + 1);
  }
  text += static_cast<std::int64_t>(first.size()) < missing ? ", ...)" : ")";
  if (shards > 0) {
    text += "; their shards (of " + std::to_string(shards) + "): ";
    for (std::size_t i = 0; i < shardsMissing.size(); ++i) text += (i > 0 ? "," : "") + std::to_string(shardsMissing[i]);
  }
  return text + "; run those again, or leave out " + option + " to run them here";
}

}  // namespace pvrank::study
