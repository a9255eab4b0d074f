// Running a plan, in stages: plan, survey the store, schedule, run,
// collect.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "sim/limits.h"
#include "study/chunk_run.h"
#include "study/pace.h"
#include "study/runner.h"
#include "study/summary.h"
#include "study/workers.h"

namespace pvrank::study {
namespace {

// Planning and the survey call back too, so that a caller that stops on a
// signal seen there can do so: a look at the clock every few hundred steps,
// a report at most every 100 ms.
class PlanningBeat {
public:
  PlanningBeat(const RunControl& control, const StopFlag& stop) : control_(control), stop_(stop) {}
  void operator()(std::size_t step) {
    if (step % 256 != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (control_.progress && now - last_ >= std::chrono::milliseconds(100)) {
      last_ = now;
      Progress p;
      p.phase = Phase::planning;
      p.secondsLeft = std::numeric_limits<double>::quiet_NaN();
      control_.progress(p);
    }
    if (stop_.load()) throw Stopped();
  }

private:
  const RunControl& control_;
  const StopFlag& stop_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Bytes of the study's own bookkeeping: every cell's plan, results and
// counts, and a record per chunk.
std::uint64_t bookkeepingBytes(const Plan& plan) {
  std::uint64_t bytes = 0;
  for (const CellPlan& cell : plan.cells) {
    bytes += sizeof(CellPlan) + sizeof(CellResult) + static_cast<std::uint64_t>(cell.chunkCount) * sizeof(ChunkRecord) +
             RankCounts::bytesAtMost(cell.params.refCount, cell.minimum);
  }
  return bytes;
}

void refuseBookkeeping(const Plan& plan, std::uint64_t limit) {
  const std::string refusal =
      memoryRefusal(bookkeepingBytes(plan), "the study's records (" + std::to_string(plan.chunkCount) + " chunks of " +
                                                std::to_string(plan.cells.size()) + " cells)", limit);
  if (!refusal.empty()) throw MemoryRefusal(refusal);
}

// Each cell's record set must fit alone.
void refuseRecordSets(const Plan& plan, std::uint64_t limit, PlanningBeat& beat) {
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    beat(c);
    const RunParameters& p = plan.cells[c].params;
    const std::string refusal = memoryRefusal(p.testCount + p.refCount, limit);
    if (!refusal.empty()) throw MemoryRefusal(refusal);
  }
}

// Which part of the study is this run's: chunks by their place in the whole
// plan, or, with a target, cells by theirs.
struct ShardFilter {
  std::int64_t index = 0;
  std::int64_t count = 1;
  bool operator()(std::int64_t position) const { return count <= 1 || position % count == index; }
};

// What this run has to do once the store is read.
struct Schedule {
  Progress planned;        // chunks, replicates and cost to run
  CostByKind costLeft{};   // the same cost, by kind of cell
  std::int64_t missing = 0;                        // from the store, any shard's
  std::vector<MissingChunks::Chunk> firstMissing;  // the first few, in plan order

  void add(const CellPlan& cell, std::int64_t replicates) {
    const double cost = cell.chunkCost(replicates);
    ++planned.chunksTotal;
    planned.replicatesTotal += replicates;
    planned.costTotal += cost;
    costLeft[static_cast<std::size_t>(costKind(cell.params))] += cost;
  }
  void miss(std::size_t cell, std::int64_t index, std::int64_t position) {
    constexpr std::size_t listed = 5;
    ++missing;
    if (firstMissing.size() < listed) firstMissing.push_back({cell, index, position});
  }
};

// A target cell is decided once it has run its least chunks and meets every
// target, or has reached the most replicates it may run. Until
// leastOffMode replicates lie off the commonest rank the interval is not
// trusted (the study of skewed cells in bench/study_uncertainty): a cell
// that rarely leaves rank 0 would otherwise stop on its first few rare
// ranks, or on none, with an interval that misses its mean more often than
// its level says and a mean biased low. Cells whose rank is fixed (no test
// or no reference p-value) need none.
constexpr std::uint64_t leastOffMode = 25;

bool trusted(const RunParameters& params, const CellResult& cell) {
  if (params.testCount == 0 || params.refCount == 0) return true;
  std::uint64_t total = 0;
  std::uint64_t mode = 0;
  cell.counts.forEach([&](std::int32_t, std::uint64_t count) {
    total += count;
    mode = std::max(mode, count);
  });
  return total - mode >= leastOffMode;
}

void decide(const Plan& plan, std::size_t c, CellResult& cell) {
  const CellPlan& p = plan.cells[c];
  const bool atLimit = cell.replicates() >= p.limit;
  if (!atLimit && static_cast<std::int64_t>(cell.chunks.size()) < p.chunkCount) return;
  const CellSummary summary = summariseCell(p.params, p.burnIn, cell, Quantiles::at(plan.level));
  cell.targetMet = trusted(p.params, cell) && meetsTargets(summary, plan.targets);
  cell.decided = cell.targetMet || atLimit;
}

// Without a target: marks every chunk the store holds as done and lists
// what is left.
Schedule surveyFixed(StudyResult& result, const RunControl& control, const ShardFilter& mine, PlanningBeat& beat) {
  const Plan& plan = result.plan;
  Schedule schedule;
  StoreSurvey& survey = result.survey;
  std::size_t step = 0;
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    const CellPlan& cell = plan.cells[c];
    for (std::int64_t k = 0; k < cell.chunkCount; ++k) {
      beat(++step);
      const std::int64_t position = cell.firstChunk + k;
      const StoredChunk stored = control.store != nullptr ? control.store->load(plan.chunk(c, k)) : StoredChunk();
      if (stored.found()) {
        result.cells[c].record(k, stored.result);
        ++survey.chunksFound;
        continue;
      }
      schedule.miss(c, k, position);
      if (!mine(position)) continue;
      if (stored.state == StoredChunk::State::otherLength) ++survey.chunksRunAgain;
      schedule.add(cell, cell.chunkReplicates(k));
    }
  }
  survey.chunksTotal = plan.chunkCount;
  return schedule;
}

// With a target: takes in, for each of this run's cells, the stored chunks
// from its first on while the cell is undecided; what its least chunks need
// beyond is left to run.
Schedule surveyTargeted(StudyResult& result, const RunControl& control, const ShardFilter& mine, PlanningBeat& beat) {
  const Plan& plan = result.plan;
  Schedule schedule;
  StoreSurvey& survey = result.survey;
  survey.targeted = true;
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    beat(c);
    const CellPlan& cell = plan.cells[c];
    CellResult& cellResult = result.cells[c];
    const bool own = mine(static_cast<std::int64_t>(c));
    if (cell.exact) cellResult.decided = cellResult.targetMet = true;
    std::int64_t k = 0;
    for (; !cellResult.decided; ++k) {
      if (k % 256 == 0) beat(0);
      const StoredChunk stored = control.store != nullptr ? control.store->load(plan.chunk(c, k)) : StoredChunk();
      if (!stored.found()) {
        if (own && stored.state == StoredChunk::State::otherLength) ++survey.chunksRunAgain;
        break;
      }
      cellResult.record(k, stored.result);
      ++survey.chunksFound;
      decide(plan, c, cellResult);
    }
    if (cellResult.decided) continue;
    schedule.miss(c, k, static_cast<std::int64_t>(c));
    if (!own) continue;
    for (std::int64_t next = k; next < std::max(k + 1, cell.chunkCount); ++next) schedule.add(cell, cell.chunkReplicates(next));
  }
  survey.chunksTotal = survey.chunksFound + schedule.planned.chunksTotal;
  return schedule;
}

// The shards (from 1) that the missing chunks belong to, when the store
// knows how many shards there were.
std::vector<std::int64_t> shardsOfMissing(const StudyResult& result, std::int64_t shards) {
  std::vector<std::int64_t> out;
  if (shards <= 0) return out;
  const Plan& plan = result.plan;
  std::vector<bool> hit(static_cast<std::size_t>(shards), false);
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    const CellResult& cell = result.cells[c];
    if (plan.targeted()) {
      if (!cell.decided) hit[c % static_cast<std::size_t>(shards)] = true;
      continue;
    }
    for (std::int64_t k = 0; k < plan.cells[c].chunkCount; ++k) {
      if (!cell.chunks[static_cast<std::size_t>(k)].done) {
        hit[static_cast<std::size_t>((plan.cells[c].firstChunk + k) % shards)] = true;
      }
    }
  }
  for (std::size_t s = 0; s < hit.size(); ++s) {
    if (hit[s]) out.push_back(static_cast<std::int64_t>(s) + 1);
  }
  return out;
}

MissingChunks missingChunks(const StudyResult& result, Schedule& schedule, const ChunkStore* store) {
  const std::string name = store != nullptr ? store->name() : std::string();
  const std::int64_t shards = store != nullptr ? store->shardCount() : 0;
  const std::int64_t total = result.plan.targeted() ? result.survey.chunksFound + schedule.missing : result.survey.chunksTotal;
  return MissingChunks(schedule.missing, total, std::move(schedule.firstMissing), name, shards,
                       shardsOfMissing(result, shards));
}

// Where the workers take their chunks from, and where the chunks go.
class ChunkSource {
public:
  virtual ~ChunkSource() = default;
  // The next chunk to run; none once this run's work is done or abort set.
  virtual std::optional<ChunkSpec> next(const StopFlag& abort) = 0;
  // A chunk run here or found in the store; false when its result does not
  // count (the run was aborted).
  virtual void finished(const ChunkSpec& chunk, const ChunkResult& found) = 0;
  // Wakes workers that wait for work, to see an abort.
  virtual void wake() {}
  // Whether a chunk handed out may be in the store already.
  virtual bool mayBeStored() const { return false; }
  // The CPU seconds a chunk took, measured after it was handed back.
  virtual void setCpuSeconds(std::size_t cell, std::int64_t index, double seconds) = 0;
};

// Without a target the chunks are known: the workers claim them in plan
// order through one atomic counter of plan positions (with hundreds of
// thousands of small chunks one shared lock a chunk would cost more than
// the chunks), and a finished one is recorded in its cell under one of a
// few locks.
class FixedSource : public ChunkSource {
public:
  FixedSource(StudyResult& result, ShardFilter mine) : result_(result), mine_(mine) {
    for (const CellPlan& cell : result.plan.cells) firsts_.push_back(cell.firstChunk);
  }
  std::optional<ChunkSpec> next(const StopFlag& abort) override {
    for (;;) {
      const std::int64_t position = next_.fetch_add(1, std::memory_order_relaxed);
      if (position >= result_.plan.chunkCount || abort.load(std::memory_order_relaxed)) return std::nullopt;
      const auto cell = static_cast<std::size_t>(std::upper_bound(firsts_.begin(), firsts_.end(), position) - firsts_.begin() - 1);
      const std::int64_t index = position - firsts_[cell];
      // The store's chunks were marked before the workers started.
      if (mine_(position) && !result_.cells[cell].chunks[static_cast<std::size_t>(index)].done) {
        return result_.plan.chunk(cell, index);
      }
    }
  }
  void finished(const ChunkSpec& chunk, const ChunkResult& found) override {
    std::lock_guard<std::mutex> lock(locks_[chunk.cell % lockCount]);
    result_.cells[chunk.cell].record(chunk.index, found);
  }
  void setCpuSeconds(std::size_t cell, std::int64_t index, double seconds) override {
    std::lock_guard<std::mutex> lock(locks_[cell % lockCount]);
    result_.cells[cell].chunks[static_cast<std::size_t>(index)].cpuSeconds = seconds;
  }

private:
  static constexpr std::size_t lockCount = 64;
  StudyResult& result_;
  ShardFilter mine_;
  std::vector<std::int64_t> firsts_;
  std::atomic<std::int64_t> next_{0};
  std::mutex locks_[lockCount];
};

// With a target a cell's chunks are taken in, in order, until it decides;
// meanwhile the workers run ahead on undecided cells, so that every core
// stays busy. Chunks run ahead and not needed stay in the store (a later,
// tighter target uses them) but never enter the table, which so depends
// only on the chunks in their order.
class TargetSource : public ChunkSource {
public:
  TargetSource(StudyResult& result, ShardFilter mine, std::size_t workers, PaceLedger& ledger)
      : result_(result), ledger_(ledger), ahead_(static_cast<std::int64_t>(workers)) {
    for (std::size_t c = 0; c < result.plan.cells.size(); ++c) {
      const CellResult& cell = result.cells[c];
      Cell state;
      state.issued = static_cast<std::int64_t>(cell.chunks.size());
      state.required = std::max(state.issued + 1, result.plan.cells[c].chunkCount);
      state.planned = state.required;
      if (mine(static_cast<std::int64_t>(c)) && !cell.decided) open_.push_back(c);
      cells_.push_back(state);
    }
  }

  std::optional<ChunkSpec> next(const StopFlag& abort) override {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (abort.load()) return std::nullopt;
      if (const auto chunk = pick()) return chunk;
      if (open_.empty() && running_ == 0) return std::nullopt;
      changed_.wait(lock);
    }
  }

  void finished(const ChunkSpec& chunk, const ChunkResult& found) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      Cell& state = cells_[chunk.cell];
      CellResult& cell = result_.cells[chunk.cell];
      if (!cell.decided) {
        state.waiting.emplace(chunk.index, found);
        takeIn(chunk.cell, state, cell);
      }
    }
    changed_.notify_all();
  }

  void wake() override {
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
  }
  bool mayBeStored() const override { return true; }
  // Only for chunks taken in by then: those run ahead keep their own.
  void setCpuSeconds(std::size_t cell, std::int64_t index, double seconds) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& chunks = result_.cells[cell].chunks;
    if (static_cast<std::size_t>(index) < chunks.size()) chunks[static_cast<std::size_t>(index)].cpuSeconds = seconds;
  }

private:
  struct Cell {
    std::int64_t issued = 0;    // chunks handed out or taken in
    std::int64_t required = 0;  // chunks known to be needed
    std::int64_t planned = 0;   // chunks in the survey's totals
    std::map<std::int64_t, ChunkResult> waiting;  // finished ahead of their turn
  };

  // Needed chunks first, in cell order; else one ahead for the undecided
  // cell that has the fewest out, while the limit allows.
  std::optional<ChunkSpec> pick() {
    const Plan& plan = result_.plan;
    std::size_t best = open_.size();
    for (std::size_t i = 0; i < open_.size(); ++i) {
      const Cell& state = cells_[open_[i]];
      const CellPlan& cell = plan.cells[open_[i]];
      if (cell.sequence.start(state.issued) >= cell.limit) continue;
      if (state.issued < state.required) return issue(open_[i]);
      const std::int64_t out = state.issued - static_cast<std::int64_t>(result_.cells[open_[i]].chunks.size());
      if (out < ahead_ && (best == open_.size() || out < outOf(open_[best]))) best = i;
    }
    if (best == open_.size()) return std::nullopt;
    return issue(open_[best]);
  }

  std::int64_t outOf(std::size_t c) const {
    return cells_[c].issued - static_cast<std::int64_t>(result_.cells[c].chunks.size());
  }

  // Hands out the cell's next chunk; the progress counts it from now on.
  ChunkSpec issue(std::size_t c) {
    ++running_;
    Cell& state = cells_[c];
    const ChunkSpec chunk = result_.plan.chunk(c, state.issued++);
    if (state.issued > state.planned) ledger_.extend(result_.plan.cells[c], chunk.replicates);
    return chunk;
  }

  // Takes in the cell's chunks that are next in order, deciding after each.
  void takeIn(std::size_t c, Cell& state, CellResult& cell) {
    for (;;) {
      const auto next = state.waiting.find(static_cast<std::int64_t>(cell.chunks.size()));
      if (next == state.waiting.end()) return;
      cell.record(next->first, next->second);
      state.waiting.erase(next);
      decide(result_.plan, c, cell);
      if (cell.decided) {
        state.waiting.clear();
        open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
        return;
      }
      state.required = std::max(state.required, static_cast<std::int64_t>(cell.chunks.size()) + 1);
    }
  }

  StudyResult& result_;
  PaceLedger& ledger_;
  std::int64_t ahead_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Cell> cells_;
  std::vector<std::size_t> open_;  // this run's undecided cells, in order
  std::int64_t running_ = 0;
};

// The run proper: workers take chunks from the source, run them (or find
// them in the store), save them and hand them back, while the calling
// thread reports.
class ChunkRunner {
public:
  ChunkRunner(StudyResult& result, const RunControl& control, const StopFlag& stop, const Schedule& schedule,
              std::size_t lanes, std::uint64_t limit)
      : result_(result),
        control_(control),
        stop_(stop),
        ledger_(lanes, schedule.planned, schedule.costLeft),
        gate_(limit, limit != 0 && largestRecordSet(result.plan) > limit / lanes),
        lanes_(lanes) {
    const ShardFilter mine{control.shardIndex, control.shardCount};
    if (result.plan.targeted()) {
      source_ = std::make_unique<TargetSource>(result, mine, lanes, ledger_);
    } else {
      source_ = std::make_unique<FixedSource>(result, mine);
    }
  }

  void run() {
    runWorkers(
        lanes_, control_.startThread, [this](std::size_t lane) { work(lane); }, [this] { report(); }, abort_,
        [this] {
          gate_.wake();
          source_->wake();
        });
    if (failure_) std::rethrow_exception(failure_);
    if (stopped_) throw Stopped();
    if (control_.progress) {
      Progress last = ledger_.snapshot();
      last.secondsLeft = 0.0;
      control_.progress(last);
    }
  }

private:
  static std::uint64_t largestRecordSet(const Plan& plan) {
    std::uint64_t largest = 0;
    for (const CellPlan& cell : plan.cells) {
      largest = std::max(largest, bytesForRecords(cell.params.testCount + cell.params.refCount));
    }
    return largest;
  }

  void report() {
    if (control_.progress) control_.progress(ledger_.snapshot());
    if (stop_.load() && !abort_.load()) {
      stopped_ = true;
      abort_ = true;
      gate_.wake();
      source_->wake();
    }
  }

  void work(std::size_t lane) {
    CpuAccount account(ledger_, lane);
    try {
      // Kept from chunk to chunk: thousands of small chunks would each set
      // up their memory again.
      ChunkWorkspace workspace;
      while (const auto chunk = source_->next(abort_)) {
        if (source_->mayBeStored() && control_.store != nullptr) {
          const StoredChunk stored = control_.store->load(*chunk);
          if (stored.found()) {
            ledger_.skip(result_.plan.cells[chunk->cell], chunk->replicates);
            source_->finished(*chunk, stored.result);
            continue;
          }
        }
        const std::uint64_t bytes = bytesForRecords(chunk->params.testCount + chunk->params.refCount);
        if (!gate_.enter(bytes, abort_)) break;
        runOne(lane, *chunk, account, workspace);
        gate_.leave(bytes);
        if (account.pendingCost() >= CpuAccount::batchCost) account.settle(shareCpu());
      }
    } catch (...) {
      fail(std::current_exception());
    }
    if (!account.empty()) account.settle(shareCpu());
  }

  void runOne(std::size_t lane, const ChunkSpec& chunk, CpuAccount& account, ChunkWorkspace& workspace) {
    const CellPlan& cell = result_.plan.cells[chunk.cell];
    const double cost = cell.chunkCost(chunk.replicates);
    const int kind = costKind(cell.params);
    std::atomic<std::int64_t>& lines = ledger_.begin(lane, cell, chunk.burnIn + chunk.replicates);
    bool finished = false;
    try {
      ChunkResult found = runChunk(chunk, abort_, lines, workspace);
      account.add(chunk.cell, chunk.index, cost, kind);
      // With a store, whose writes cost far more, the clock is read a chunk.
      if (control_.store != nullptr) {
        found.cpuSeconds = account.settle(shareCpu());
        control_.store->save(chunk, found);
      }
      if (!abort_.load()) {
        source_->finished(chunk, found);
        finished = true;
      }
    } catch (const Stopped&) {
    } catch (...) {
      fail(std::current_exception());
    }
    ledger_.end(lane, kind, cost, chunk.replicates, finished, account.pendingCost());
  }

  std::function<void(std::size_t, std::int64_t, double)> shareCpu() {
    return [this](std::size_t cell, std::int64_t index, double seconds) { source_->setCpuSeconds(cell, index, seconds); };
  }

  void fail(std::exception_ptr caught) {
    {
      std::lock_guard<std::mutex> lock(failureMutex_);
      if (!failure_) failure_ = caught;
    }
    abort_ = true;
    gate_.wake();
    source_->wake();
  }

  StudyResult& result_;
  const RunControl& control_;
  const StopFlag& stop_;
  PaceLedger ledger_;
  MemoryGate gate_;
  std::size_t lanes_;
  std::unique_ptr<ChunkSource> source_;
  StopFlag abort_{false};
  bool stopped_ = false;
  std::mutex failureMutex_;
  std::exception_ptr failure_;
};

}  // namespace

StudyResult runStudy(const Design& design, const StudyOptions& options, const RunControl& control) {
  const std::string error = checkOptions(options);
  if (!error.empty()) throw std::invalid_argument(error);
  const StopFlag never{false};
  const StopFlag& stop = control.stop != nullptr ? *control.stop : never;
  PlanningBeat beat(control, stop);

  StudyResult result;
  result.plan = planStudy(design, options, &stop);
  const Plan& plan = result.plan;
  // The memory limit, read once: the study's own records must fit, and each
  // cell's record set.
  const std::uint64_t limit = memoryLimit();
  refuseBookkeeping(plan, limit);
  result.cells.resize(plan.cells.size());
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    beat(c);
    if (!plan.targeted()) result.cells[c].chunks.resize(static_cast<std::size_t>(plan.cells[c].chunkCount));
  }

  const ShardFilter mine{control.shardIndex, control.shardCount};
  if (control.store != nullptr) result.survey.store = control.store->name();
  Schedule schedule = plan.targeted() ? surveyTargeted(result, control, mine, beat) : surveyFixed(result, control, mine, beat);
  result.survey.chunksToRun = schedule.planned.chunksTotal;
  if (control.requireComplete && control.shardCount <= 1 && schedule.missing > 0) {
    throw missingChunks(result, schedule, control.store);
  }
  if (control.surveyed) control.surveyed(result.survey);
  refuseRecordSets(plan, limit, beat);

  const std::size_t wanted = options.jobs == 0 ? availableCores() : options.jobs;
  // With a target, cells run ahead: every worker finds work.
  const std::int64_t chunks = plan.targeted() && result.survey.chunksToRun > 0 ? static_cast<std::int64_t>(wanted)
                                                                               : result.survey.chunksToRun;
  const auto lanes = std::min<std::size_t>(wanted, static_cast<std::size_t>(std::max<std::int64_t>(chunks, 1)));
  ChunkRunner(result, control, stop, schedule, lanes, limit).run();
  return result;
}

}  // namespace pvrank::study
