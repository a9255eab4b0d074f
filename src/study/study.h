#pragma once

// A simulation study: many cells (parameter sets), each run for its number
// of replicates, summarised with honest Monte Carlo uncertainty. Shared by
// pvrank-study and the Python and R packages.
//
// Every cell is cut into chunks whose sizes depend only on its number of
// replicates; each chunk is one exact pvrank run (its own seed, from the base
// seed, the cell's values, its replicate count and the chunk) whose first
// burn-in lines are discarded. The summary combines chunks in their order,
// so it is the same whatever ran where and when.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sim/simulation.h"
#include "study/exact_law.h"

namespace pvrank::study {

// A design as text: one row per cell. The six parameter columns
// (noncentrality, testCount, refCount, alpha, independent, df) may stand in
// any order, named in camelCase or snake_case in any letter case
// (testCount, test_count, TESTCOUNT); an optional `replicates` column gives a
// cell's own number of replicates. Every other column is carried into the
// summary as it is.
struct DesignTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  // The line of each row in its source, for messages; empty: row i is on
  // line i + 2 (the header on line 1).
  std::vector<long> lines;
};

struct Design {
  DesignTable table;
  std::string source;                // the design's name in messages
  std::vector<RunParameters> cells;  // runs and seed unset
  // Each cell's own count from the replicates column; empty: the study's.
  std::vector<std::optional<std::int64_t>> replicates;
  // Where the replicates column stands; the summary leaves it out of the
  // design's columns, since its own `replicates` column says the same.
  std::optional<std::size_t> replicatesColumn;
  long lineOf(std::size_t cell) const;
};

// A design that cannot run. The message names the source, the line and the
// column: "design.csv:3: column alpha: alpha must not be negative: '-0.5'".
struct DesignError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Which parameter (or `replicates`) a design column holds: its name without
// underscores, in lower case, against the parameter's (so that testCount,
// test_count and TestCount all name testCount). -1: none; 8: replicates.
int designColumnParameter(std::string_view name);
constexpr int replicatesColumnIndex = 8;

// Reads the six parameters of every row strictly (the whole field a decimal
// number, integers whole and within 32 bits, read the same in any locale)
// and checks them by the rules pvrank applies to its arguments. Throws
// DesignError; Stopped when stop is set.
Design parseDesign(DesignTable table, const std::string& source, const StopFlag* stop = nullptr);

// One value of parameter `index` (parameter::Index) read as the design
// reader reads a field: strictly, in any locale, whole and within 32 bits
// for integers. Sets the parameter and returns "", or returns the message
// ("alpha is not a number: 'inf'"). For front ends that hold values as text.
std::string readParameterField(int index, const std::string& field, RunParameters& params);

// The bounds of the study's options, for every front end. Messages name the
// option as here and quote the value as given:
// "replicates must lie between 1 and 1e15: '0'".
struct OptionRule {
  const char* name;
  std::int64_t least;
  std::int64_t most;
};
constexpr OptionRule replicatesRule{"replicates", 1, 1000000000000000};  // beyond, millions of chunks a cell
constexpr OptionRule burnInRule{"burn-in", 0, 1000000000};
constexpr OptionRule jobsRule{"jobs", 1, 4096};  // threads beyond any machine's
constexpr OptionRule chunkSizeRule{"chunk size", 1, 1000000000};
constexpr OptionRule shardCountRule{"--shard's N", 1, 1000000000};
// The interval level lies strictly between these.
constexpr double levelLeast = 0.0;
constexpr double levelMost = 1.0;
constexpr double defaultLevel = 0.95;

// "<name> must lie between <least> and <most>: '<text>'"
std::string rangeMessage(const OptionRule& rule, const std::string& text);
// "<name> must be a whole number: '<text>'"
std::string wholeNumberMessage(const char* name, const std::string& text);
// "level must lie strictly between 0 and 1: '<text>'"
std::string levelMessage(const std::string& text);
// Reads text (any plain decimal form of a whole number, "1e5" included) as
// the option; the message on failure, empty on success.
std::string readOption(const OptionRule& rule, std::string_view text, std::int64_t& value);
// A value that the front end has read already, checked against the rule.
std::string checkOption(const OptionRule& rule, std::int64_t value, const std::string& text);
std::string readLevel(std::string_view text, double& value);

struct StudyOptions {
  // Kept replicates per cell, for cells that do not give their own.
  std::optional<std::int64_t> replicates;
  std::int32_t seed = 1;  // base seed
  unsigned jobs = 0;      // worker threads; 0: one per core
  // Leading replicates discarded by every chunk; empty: defaultBurnIn(cell).
  std::optional<std::int64_t> burnIn;
  double level = defaultLevel;  // of every interval
  // Replicates per chunk; 0: the default plan (chunkSizes). For tests.
  std::int64_t chunkSize = 0;
};

// The first option that is out of range, as one line; empty when all are
// fine (jobs 0 is one thread per core).
std::string checkOptions(const StudyOptions& options);

// How a front end names the options that keep chunks between runs, for the
// rules that tie them together.
struct StoreOptionNames {
  const char* checkpoint;       // "--checkpoint DIR"
  const char* shard;            // "--shard"
  const char* requireComplete;  // "--require-complete"
};
// A shard keeps its chunks in a checkpoint; refusing missing chunks is for
// the summary run over a checkpoint. The first rule broken, or "".
std::string checkStoreOptions(const StoreOptionNames& names, bool checkpoint, bool shard, bool requireComplete);

// Burn-in for a cell: none with independent references (every replicate is
// drawn afresh); with the process, enough replicates that the process has
// taken 334 steps, ten relaxation times 1 / (theta dt), after which its
// start weighs e^-10 of what it did.
std::int64_t defaultBurnIn(const RunParameters& cell);

// Kept replicates of each chunk of a cell: K = min(32, max(1, R / 100))
// chunks (more if one would exceed 10^9), sizes R / K, the first R % K one
// larger.
std::vector<std::int64_t> chunkSizes(std::int64_t replicates, std::int64_t chunkSize = 0);

// The window (in replicates) of the overlapping batch means on a process
// cell: 4 (1 + rho) / (1 - rho) rounded up, for rho = exp(-theta dt
// refCount) the process's correlation across one fill, which bounds the
// ranks' correlation from one replicate to the next; at most the smallest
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
  // The eight pvrank arguments that give this chunk's lines.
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

// Sums over the overlapping windows of `window` consecutive replicates of a
// chunk: with W_j a window's sum (of ranks, or of ranks equal to 0) and
// `first` the first window's, sum = sum_j (W_j - first) and squares =
// sum_j (W_j - first)^2, in window order.
struct WindowSums {
  std::int64_t first = 0;
  double sum = 0.0;
  double squares = 0.0;
};

// What a chunk found: its kept ranks as counts, and the sums that the
// uncertainty needs.
struct ChunkResult {
  std::int64_t replicates = 0;
  std::uint64_t fills = 0;      // the burn-in's not counted
  double cpuSeconds = 0.0;      // what it took (not part of the results)
  std::int64_t windows = 0;     // replicates - window + 1, or 0
  WindowSums rankWindows;
  WindowSums zeroWindows;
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

// Where finished chunks are kept between runs (a checkpoint directory).
class ChunkStore {
public:
  virtual ~ChunkStore() = default;
  // The chunk's result when it was finished before. Throws
  // CheckpointMismatch or CheckpointDamaged for a record it cannot use.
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

// The study or one of its record sets would not fit in the memory: the
// message is limits.h's memoryRefusal.
struct MemoryRefusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Stage { planning, running, summarising };

struct Progress {
  Stage stage = Stage::planning;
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
  // Set to end the study early, at any stage: runStudy then throws Stopped.
  const StopFlag* stop = nullptr;
  // Called once, after the store has been read and before any chunk runs.
  std::function<void(const StoreSurvey&)> surveyed;
  // Without a shard: run no chunk when any is missing from the store, and
  // throw MissingChunks instead (a lost shard is noticed, not made good here).
  bool requireComplete = false;
  // How a worker thread is started (tests make it fail); empty: std::thread.
  std::function<std::thread(std::function<void()>)> startThread;
};

// Counts of ranks: dense for small ranks, sparse above.
class RankCounts {
public:
  explicit RankCounts(std::int32_t refCount = 0);
  void add(std::int32_t rank, std::uint64_t count);
  // Rank ascending, counts > 0.
  std::vector<std::pair<std::int32_t, std::uint64_t>> entries() const;
  template <class F>
  void forEach(F&& f) const {
    for (std::size_t r = 0; r < dense_.size(); ++r) {
      if (dense_[r] != 0) f(static_cast<std::int32_t>(r), dense_[r]);
    }
    for (const auto& [rank, count] : sparse_) f(rank, count);
  }
  // The memory counts for a cell may take, at most.
  static std::uint64_t bytesAtMost(std::int32_t refCount, std::int64_t replicates);

private:
  std::vector<std::uint64_t> dense_;
  std::map<std::int32_t, std::uint64_t> sparse_;
};

// What a cell's chunks found, in all, and what the summary needs of each.
struct ChunkRecord {
  bool done = false;
  std::int64_t replicates = 0;
  std::uint64_t fills = 0;
  double cpuSeconds = 0.0;
  std::int64_t windows = 0;
  WindowSums rankWindows;
  WindowSums zeroWindows;
};
struct CellResult {
  std::vector<ChunkRecord> chunks;  // in order
  RankCounts counts;                // of every chunk done
  std::uint64_t fills() const;
  double cpuSeconds() const;
};

struct StudyResult {
  Plan plan;
  std::vector<CellResult> cells;
  StoreSurvey survey;
  // Whether every chunk is done (false only with a shard).
  bool complete() const;
};

// Runs every chunk that the store does not hold, on options.jobs threads.
// Throws Stopped, MissingChunks, MemoryRefusal (the study's bookkeeping or a
// record set would not fit), the store's exceptions, DesignError, or
// whatever a callback throws (after the workers have stopped).
StudyResult runStudy(const Design& design, const StudyOptions& options, const RunControl& control = {});

struct CellSummary {
  std::int64_t replicates = 0;
  std::int64_t chunks = 0;
  std::int64_t burnIn = 0;
  double meanRank = 0.0;
  // The ranks' standard deviation (n - 1 in the denominator).
  double rankSd = 0.0;
  // Standard error of the mean: from the ranks' spread when replicates are
  // independent ("iid"); on process cells from overlapping batch means
  // ("overlapping_batch_means"), or NaN with "too_few_replicates" when the
  // replicates are too few for that. Interval at the study's level: the
  // normal quantile (iid) or Student's t with the batch means' degrees of
  // freedom.
  double meanRankSe = 0.0;
  double meanRankLo = 0.0;
  double meanRankHi = 0.0;
  const char* seMethod = "iid";
  // Effective number of independent replicates: the replicates on iid
  // cells; replicates x variance / (replicates x se^2) on process cells, at
  // most the replicates.
  double ess = 0.0;
  // P(rank = 0) with a Wilson interval; on process cells with the effective
  // number p(1 - p) / se^2 from the same batch means (the ess when p is 0 or
  // 1), and t's quantile.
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

// The statistics of every cell. Needs a complete result. Throws Stopped.
std::vector<CellSummary> summarize(const Design& design, const StudyResult& result, const StopFlag* stop = nullptr);

// The summary's own column names, after the design's.
constexpr std::size_t summaryColumnCount = 19;
extern const std::array<const char*, summaryColumnCount> summaryColumns;

// The summary: one CSV row per cell, the design's columns as given (but the
// replicates column), then the statistics, decimals in the shortest form
// that reads back as the same double. Needs a complete result.
std::string summaryCsv(const Design& design, const StudyResult& result, const std::vector<CellSummary>& summaries);
std::string summaryCsv(const Design& design, const StudyResult& result);
// The long table "cell,rank,count" (cells from 1).
std::string histogramCsv(const StudyResult& result);

// The rows of the long histogram table (one per cell and rank seen).
std::uint64_t histogramRows(const StudyResult& result);

}  // namespace pvrank::study
