#pragma once

// A simulation study: many cells (parameter sets), each run for the same
// number of replicates, summarised with honest Monte Carlo uncertainty.
// Shared by pvrank-study and the Python and R packages.
//
// Every cell is cut into chunks whose sizes depend only on the number of
// replicates; each chunk is one exact pvrank run (its own seed, from the base
// seed, the cell and the chunk) whose first burn-in lines are discarded. The
// summary combines chunks in their order, so it is the same whatever ran
// where and when.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/simulation.h"

namespace pvrank::study {

// A design as text: one row per cell. The six parameter columns
// (noncentrality, testCount, refCount, alpha, independent, df) may stand in
// any order; every other column is carried into the summary as it is.
struct DesignTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  // The line of each row in its source, for messages; empty: row i is on
  // line i + 2 (the header on line 1).
  std::vector<long> lines;
};

struct Design {
  DesignTable table;
  std::vector<RunParameters> cells;  // runs and seed unset
};

// A design that cannot run. The message names the source, the line and the
// column: "design.csv:3: column alpha: alpha must not be negative: '-0.5'".
struct DesignError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the six parameters of every row strictly (the whole field a decimal
// number, integers whole and within 32 bits) and checks them by the rules
// pvrank applies to its arguments. Throws DesignError.
Design parseDesign(DesignTable table, const std::string& source);

struct StudyOptions {
  std::int64_t replicates = 0;  // kept replicates per cell, at least 1
  std::int32_t seed = 1;        // base seed
  unsigned jobs = 0;            // worker threads; 0: one per core
  // Leading replicates discarded by every chunk; empty: defaultBurnIn(cell).
  std::optional<std::int64_t> burnIn;
  // Replicates per chunk; 0: the default plan (chunkSizes). For tests.
  std::int64_t chunkSize = 0;
};

// The first option that is out of range, as one line; empty when all are
// fine: replicates from 1 to 1e15, burn-in from 0 to 1e9, jobs at most 4096.
std::string checkOptions(const StudyOptions& options);

// Burn-in for a cell: none with independent references (every replicate is
// drawn afresh); with the process, enough replicates that the process has
// taken 334 steps, ten relaxation times 1 / (theta dt), after which its
// start weighs e^-10 of what it did.
std::int64_t defaultBurnIn(const RunParameters& cell);

// Kept replicates of each chunk of a cell: K = min(32, max(1, R / 100))
// chunks (more if one would exceed 10^9), sizes R / K, the first R % K one
// larger.
std::vector<std::int64_t> chunkSizes(std::int64_t replicates, std::int64_t chunkSize = 0);

// The seed of a chunk, from the base seed and the cell and chunk numbers
// (both counted from 1): with f the SplitMix64 finaliser,
// z = f(f(f(b) + cell) + chunk) for b the base seed's 32-bit pattern; the
// seed is z's high 32 bits as a signed value, or 1 if those are 0, since
// seed 0 degenerates the generator.
std::int32_t chunkSeed(std::int32_t base, std::uint64_t cell, std::uint64_t chunk);

struct ChunkSpec {
  std::size_t cell = 0;         // index into the design's cells, from 0
  std::int64_t index = 0;       // within the cell, from 0
  std::int64_t burnIn = 0;      // leading lines discarded
  std::int64_t replicates = 0;  // lines kept
  RunParameters params;         // the pvrank run: runs = burnIn + replicates
  // The eight pvrank arguments that give this chunk's lines.
  std::vector<std::string> arguments() const;
};

// What a chunk found: its kept ranks as counts, and the fills they took.
struct ChunkResult {
  std::int64_t replicates = 0;
  std::uint64_t fills = 0;
  std::vector<std::pair<std::int32_t, std::uint64_t>> histogram;  // rank ascending, counts > 0
};

// Where finished chunks are kept between runs (a checkpoint directory).
class ChunkStore {
public:
  virtual ~ChunkStore() = default;
  // The chunk's result when it was finished before.
  virtual std::optional<ChunkResult> load(const ChunkSpec& chunk) = 0;
  // Called from worker threads, once per chunk finished in this run.
  virtual void save(const ChunkSpec& chunk, const ChunkResult& result) = 0;
  // The store's name in messages (a checkpoint directory's path).
  virtual std::string name() const = 0;
  // The number of shards the chunks were shared out in, as the last shard
  // run recorded it; 0 when none did.
  virtual std::int64_t shardCount() const = 0;
};

// What a run found in its store before running anything.
struct StoreSurvey {
  std::int64_t chunksTotal = 0;  // in the whole plan
  std::int64_t chunksFound = 0;  // finished before, in the store
  std::int64_t chunksToRun = 0;  // left for this run (its shard's only, with a shard)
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

struct Progress {
  std::int64_t chunksDone = 0;   // in this run
  std::int64_t chunksTotal = 0;  // to run in this run
  std::int64_t replicatesDone = 0;
  std::int64_t replicatesTotal = 0;
};

struct RunControl {
  ChunkStore* store = nullptr;
  // Run only the chunks whose position in the whole plan (cells in order,
  // chunks in order, from 0) is shardIndex modulo shardCount.
  std::int64_t shardIndex = 0;
  std::int64_t shardCount = 1;
  // Called from the thread that called runStudy (which only waits for the
  // workers) about every 100 ms while chunks run, and once at the end. It may
  // set the stop flag, for example when the user has pressed Ctrl-C.
  std::function<void(const Progress&)> progress;
  // Set to end the study early: runStudy then throws Stopped.
  const StopFlag* stop = nullptr;
  // Called once, after the store has been read and before any chunk runs.
  std::function<void(const StoreSurvey&)> surveyed;
  // Without a shard: run no chunk when any is missing from the store, and
  // throw MissingChunks instead (a lost shard is noticed, not made good here).
  bool requireComplete = false;
};

// The plan: the chunks of every cell, in order.
std::vector<std::vector<ChunkSpec>> planChunks(const Design& design, const StudyOptions& options);

struct StudyResult {
  std::vector<std::vector<ChunkSpec>> plan;
  // Per cell and chunk; empty for chunks that this run neither ran nor found
  // in the store (only with a shard).
  std::vector<std::vector<std::optional<ChunkResult>>> chunks;
  bool complete() const;
};

// Runs every chunk that the store does not hold, on options.jobs threads.
// Throws Stopped, or std::runtime_error when a chunk cannot run (memory).
StudyResult runStudy(const Design& design, const StudyOptions& options, const RunControl& control = {});

struct CellSummary {
  std::int64_t replicates = 0;
  std::int64_t chunks = 0;
  std::int64_t burnIn = 0;
  double meanRank = 0.0;
  // Standard error of the mean: from the ranks' spread when replicates are
  // independent ("iid"), from the spread of chunk means (batch means over
  // independent runs, "batch_means") on process cells; NaN when there is
  // no estimate (a process cell of one chunk). Interval: mean -/+ the 97.5%
  // normal or Student t (chunks - 1 degrees of freedom) quantile times it.
  double meanRankSe = 0.0;
  double meanRankLo = 0.0;
  double meanRankHi = 0.0;
  const char* seMethod = "iid";
  // P(rank = 0) with a 95% Wilson interval; on process cells the interval
  // uses the effective sample size p(1 - p) / se^2 (batch means), at most
  // the number of replicates.
  double pRank0 = 0.0;
  double pRank0Lo = 0.0;
  double pRank0Hi = 0.0;
  // Quantiles: the least rank whose cumulative count reaches q of the total.
  std::int32_t rankQ50 = 0;
  std::int32_t rankQ90 = 0;
  std::int32_t rankQ99 = 0;
  double fillsPerReplicate = 0.0;
  // Null cells (test p-values uniform, independent references): the exact
  // mean r / (t + 1) and a chi-square goodness-of-fit p-value against the
  // exact law (bins pooled to an expected count of 5 or more); NaN elsewhere.
  double exactMeanRank = 0.0;
  double nullGofP = 0.0;
};

// The statistics of every cell. Needs a complete result.
std::vector<CellSummary> summarize(const Design& design, const StudyResult& result);

// The summary's own column names, after the design's.
extern const char* const summaryColumns[17];

// The summary: one CSV row per cell, the design's columns as given, then the
// statistics. Needs a complete result.
std::string summaryCsv(const Design& design, const StudyResult& result);
// The long table "cell,rank,count" (cells from 1).
std::string histogramCsv(const StudyResult& result);

// P(rank = j), j = 0 .. refCount, for testCount uniform test p-values among
// refCount independent uniform ones: C(t + r - 1 - j, t - 1) / C(t + r, t).
std::vector<double> nullRankLaw(std::int32_t testCount, std::int32_t refCount);

}  // namespace pvrank::study
