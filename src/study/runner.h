#pragma once

// Running a plan: what the store already holds, the chunks left to run on
// worker threads, and what every cell's chunks found.

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "study/plan.h"
#include "study/store.h"

namespace pvrank::study {

// What a run found in its store before running anything.
struct StoreSurvey {
  std::string store;             // the store's name; empty: none
  bool targeted = false;         // with a target, cells decide how many chunks they need
  std::int64_t chunksTotal = 0;  // in the whole plan; with a target, those known to be needed
  std::int64_t chunksFound = 0;  // finished before, in the store
  std::int64_t chunksToRun = 0;  // left for this run (its shard's only, with a shard)
  // Of those to run, the last chunks of studies of other replicates, found
  // in the store for another number of replicates and run again.
  std::int64_t chunksRunAgain = 0;
};

// A summary run that was told not to run missing chunks found some missing.
struct MissingChunks : std::runtime_error {
  struct Chunk {
    std::size_t cell = 0;       // from 0
    std::int64_t index = 0;     // within the cell, from 0
    std::int64_t position = 0;  // in the whole plan, from 0
  };
  MissingChunks(std::int64_t missing, std::int64_t total, std::vector<Chunk> first, std::string store,
                std::int64_t shards, std::vector<std::int64_t> shardsMissing);
  std::int64_t missing;
  std::int64_t total;
  std::vector<Chunk> first;  // the first few, in plan order
  std::string store;         // the store's name
  std::int64_t shards;       // as the store records it; 0 unknown
  std::vector<std::int64_t> shardsMissing;  // from 1, ascending, when shards is known
  // The one-line message; `option` names the switch that asked for this.
  std::string message(const std::string& option) const;
};

// The study or one of its record sets would not fit in the memory: the
// message is limits.h's memoryRefusal.
struct MemoryRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where a study is: reading and planning, running chunks, summarising.
enum class Phase { planning, running, summarising };
const char* phaseName(Phase phase);

struct Progress {
  Phase phase = Phase::planning;
  std::int64_t chunksDone = 0;   // in this run
  std::int64_t chunksTotal = 0;  // to run in this run
  std::int64_t replicatesDone = 0;  // kept, of chunks done and under way
  std::int64_t replicatesTotal = 0;
  // Expected cost (CellPlan::cost units) of this run's chunks, and of the
  // part done, chunks under way included.
  double costDone = 0.0;
  double costTotal = 0.0;
  double elapsedSeconds = 0.0;  // since the chunks started
  // Time left, from the expected cost of what is left at the pace measured
  // so far on each kind of cell; NaN until there is a pace to go by.
  double secondsLeft = 0.0;
};

using ThreadStarter = std::function<std::thread(std::function<void()>)>;

struct RunControl {
  ChunkStore* store = nullptr;
  // Run only the chunks whose position in the whole plan (cells in order,
  // chunks in order, from 0) is shardIndex modulo shardCount; with a target,
  // whose number of chunks the run decides, the cells whose place is.
  std::int64_t shardIndex = 0;
  std::int64_t shardCount = 1;
  // Called from the thread that called runStudy (which only waits for the
  // workers) about every 100 ms while chunks run, and once at the end. It may
  // set the stop flag, for example when the user has pressed Ctrl-C.
  std::function<void(const Progress&)> progress;
  // Set to end the study early, at any stage: runStudy then throws Stopped.
  const StopFlag* stop = nullptr;
  // Called once, after the store has been read and before any chunk runs.
  std::function<void(const StoreSurvey&)> surveyed;
  // Without a shard: run no chunk when any is missing from the store, and
  // throw MissingChunks instead (a lost shard is noticed, not made good here).
  bool requireComplete = false;
  // How a worker thread is started (tests make it fail); empty: std::thread.
  ThreadStarter startThread;
};

// Counts of ranks: the ranks seen and their counts, rank ascending, so that
// a cell takes what its ranks need (a cell of 100 replicates at most 100
// entries, whatever its refCount).
class RankCounts {
public:
  void add(std::int32_t rank, std::uint64_t count);
  // Adds a chunk's counts, rank ascending.
  void merge(const std::vector<std::pair<std::int32_t, std::uint64_t>>& counts);
  // Rank ascending, counts > 0.
  const std::vector<std::pair<std::int32_t, std::uint64_t>>& entries() const { return entries_; }
  template <class F>
  void forEach(F&& f) const {
    for (const auto& [rank, count] : entries_) f(rank, count);
  }
  // The memory counts for a cell may take, at most.
  static std::uint64_t bytesAtMost(std::int32_t refCount, std::int64_t replicates);
  // A chunk counts ranks below this in an array.
  static constexpr std::int32_t denseRanks = 4096;

private:
  std::vector<std::pair<std::int32_t, std::uint64_t>> entries_;
};

// What a cell's chunks found, in all, and what the summary needs of each.
struct ChunkRecord {
  bool done = false;
  std::int64_t replicates = 0;
  std::uint64_t fills = 0;
  double cpuSeconds = 0.0;
  std::vector<WindowLevel> levels;
};
struct CellResult {
  std::vector<ChunkRecord> chunks;  // in order: those the cell uses
  RankCounts counts;                // of every chunk done
  // With a target: whether the cell has run what it needs, and whether it
  // met every target (or reached the most replicates it may run).
  bool decided = false;
  bool targetMet = false;
  std::uint64_t fills() const;
  double cpuSeconds() const;
  std::int64_t replicates() const;
  // Takes a finished chunk's result in.
  void record(std::int64_t index, const ChunkResult& chunk);
};

struct StudyResult {
  Plan plan;
  std::vector<CellResult> cells;
  StoreSurvey survey;
  // Whether every chunk is done and every cell decided (false only with a
  // shard).
  bool complete() const;
};

// Runs every chunk that the store does not hold, on options.jobs threads.
// Throws Stopped, MissingChunks, MemoryRefusal (the study's bookkeeping or a
// record set would not fit), the store's exceptions, DesignError, or
// whatever a callback throws (after the workers have stopped).
StudyResult runStudy(const Design& design, const StudyOptions& options, const RunControl& control = {});

}  // namespace pvrank::study
