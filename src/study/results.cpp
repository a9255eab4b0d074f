// What the chunks found, gathered by cell.

#include <algorithm>

#include "sim/parameters.h"
#include "study/runner.h"

namespace pvrank::study {

// The three named phases each return their name; any other value gives an empty string.
const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::planning: return "planning";
    case Phase::running: return "running";
    case Phase::summarising: return "summarising";
  }
  return "";
}

// Entries stay sorted by rank, one per rank. lower_bound finds the first entry not below the rank,
// which either is that rank, so the counts add, or is the spot where inserting keeps the order.
void RankCounts::add(std::int32_t rank, std::uint64_t count) {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), rank,
                                   [](const auto& entry, std::int32_t r) { return entry.first < r; });
  if (at != entries_.end() && at->first == rank) {
    at->second += count;
  } else {
    entries_.insert(at, {rank, count});
  }
}

void RankCounts::merge(const std::vector<std::pair<std::int32_t, std::uint64_t>>& counts) {
  // Merged in place from the back, after growing by the ranks not yet seen
  // (a chunk's ranks are strictly ascending; others are added one by one).
  std::size_t fresh = 0;
  auto have = entries_.begin();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::int32_t rank = counts[i].first;
    // Nothing has been changed when this check fails, so the fallback adds every count exactly
    // once.
    if (i > 0 && !(counts[i - 1].first < rank)) {
      for (const auto& [r, count] : counts) add(r, count);
      return;
    }
    while (have != entries_.end() && have->first < rank) ++have;
    if (have == entries_.end() || have->first != rank) ++fresh;
  }
  // Merges from the back into the grown tail. With entries {0:5, 2:1} and counts {1:3, 2:4}, one
  // rank is fresh, so the size becomes 3. Slot 2 takes {2:5} and slot 1 takes {1:3}. The loop then
  // ends with to equal to from, leaving {0:5} already in place.
  std::size_t to = entries_.size() + fresh;
  std::size_t from = entries_.size();
  entries_.resize(to);
  for (std::size_t next = counts.size(); next > 0;) {
    const auto& [rank, count] = counts[next - 1];
    if (from > 0 && entries_[from - 1].first > rank) {
      entries_[--to] = entries_[--from];
    } else if (from > 0 && entries_[from - 1].first == rank) {
      entries_[--to] = {rank, entries_[--from].second + count};
      --next;
    } else {
      entries_[--to] = {rank, count};
      --next;
    }
  }
}

std::uint64_t RankCounts::bytesAtMost(std::int32_t refCount, std::int64_t replicates) {
  // At most refCount + 1 distinct ranks, from 0 to refCount, and no more than the replicates.
  // Negative inputs clamp to 0. With refCount 99 and 1000 replicates this gives 100 ranks, twice
  // the pair size each.
  const std::int64_t ranks = std::min<std::int64_t>(std::int64_t{std::max(refCount, 0)} + 1, std::max<std::int64_t>(replicates, 0));
  // An entry, and the room a vector grows by.
  return static_cast<std::uint64_t>(ranks) * 2 * sizeof(std::pair<std::int32_t, std::uint64_t>);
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

// Grows the vector up to the index, so chunks may arrive out of order and skipped slots stay not
// done. Each call adds the histogram onto the cell's counts.
void CellResult::record(std::int64_t index, const ChunkResult& chunk) {
  if (static_cast<std::size_t>(index) >= chunks.size()) chunks.resize(static_cast<std::size_t>(index) + 1);
  ChunkRecord& r = chunks[static_cast<std::size_t>(index)];
  r.done = true;
  r.replicates = chunk.replicates;
  r.fills = chunk.fills;
  r.cpuSeconds = chunk.cpuSeconds;
  r.levels = chunk.levels;
  counts.merge(chunk.histogram);
}

// With a target, a cell's chunks hold only those taken in, so its decided flag is what shows it
// finished.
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
  // The base is built with an empty text and then replaced, because the message reads members that
  // are set only after the base.
  static_cast<std::runtime_error&>(*this) = std::runtime_error(message("--require-complete"));
}

// Lists the first chunks as "cell 1 chunk 2" and appends "..." when fewer are listed than are
// missing. The shard list is added only when the store knows its shard count.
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
