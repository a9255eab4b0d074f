// Running a plan, in stages: plan, survey the store, schedule, run,
// collect.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "sim/limits.h"
#include "study/chunk_run.h"
#include "study/pace.h"
#include "study/runner.h"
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
             RankCounts::bytesAtMost(cell.params.refCount, cell.replicates);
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

// Whether a chunk, by its place in the whole plan, is this run's to run.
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
};

// Marks every chunk the store holds as done and lists what is left.
Schedule surveyStore(StudyResult& result, const RunControl& control, const ShardFilter& mine, PlanningBeat& beat) {
  constexpr std::size_t missingListed = 5;
  const Plan& plan = result.plan;
  Schedule schedule;
  StoreSurvey& survey = result.survey;
  survey.chunksTotal = plan.chunkCount;
  if (control.store != nullptr) survey.store = control.store->name();
  std::size_t step = 0;
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    const CellPlan& cell = plan.cells[c];
    for (std::int64_t k = 0; k < cell.chunkCount; ++k) {
      beat(++step);
      if (control.store != nullptr) {
        if (const auto found = control.store->load(plan.chunk(c, k))) {
          result.cells[c].record(k, *found);
          ++survey.chunksFound;
          continue;
        }
      }
      ++schedule.missing;
      const std::int64_t position = cell.firstChunk + k;
      if (schedule.firstMissing.size() < missingListed) schedule.firstMissing.push_back({c, k, position});
      if (!mine(position)) continue;
      ++survey.chunksToRun;
      const std::int64_t size = cell.chunkReplicates(k);
      const double cost = static_cast<double>(cell.burnIn + size) * cell.cost;
      schedule.planned.replicatesTotal += size;
      schedule.planned.costTotal += cost;
      schedule.costLeft[static_cast<std::size_t>(costKind(cell.params))] += cost;
    }
  }
  schedule.planned.phase = Phase::running;
  schedule.planned.chunksTotal = survey.chunksToRun;
  return schedule;
}

// The shards (from 1) that the missing chunks belong to, when the store
// knows how many shards there were.
std::vector<std::int64_t> shardsOfMissing(const StudyResult& result, std::int64_t shards) {
  std::vector<std::int64_t> out;
  if (shards <= 0) return out;
  const Plan& plan = result.plan;
  std::vector<bool> hit(static_cast<std::size_t>(std::min(shards, plan.chunkCount)), false);
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    for (std::int64_t k = 0; k < plan.cells[c].chunkCount; ++k) {
      const std::int64_t shard = (plan.cells[c].firstChunk + k) % shards;
      if (!result.cells[c].chunks[static_cast<std::size_t>(k)].done && shard < static_cast<std::int64_t>(hit.size())) {
        hit[static_cast<std::size_t>(shard)] = true;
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
  return MissingChunks(schedule.missing, result.survey.chunksTotal, std::move(schedule.firstMissing), name, shards,
                       shardsOfMissing(result, shards));
}

// The chunks left, claimed by the workers in plan order through one atomic
// counter of plan positions: with hundreds of thousands of small chunks one
// shared lock a chunk would cost more than the chunks.
class ChunkQueue {
public:
  ChunkQueue(const StudyResult& result, ShardFilter mine) : result_(result), mine_(mine) {
    for (const CellPlan& cell : result.plan.cells) firsts_.push_back(cell.firstChunk);
  }
  std::optional<ChunkSpec> next(const StopFlag& abort) {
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

private:
  const StudyResult& result_;
  ShardFilter mine_;
  std::vector<std::int64_t> firsts_;
  std::atomic<std::int64_t> next_{0};
};

// The run proper: workers take chunks from the queue, run them, save them
// and record them in their cell, while the calling thread reports.
class ChunkRunner {
public:
  ChunkRunner(StudyResult& result, const RunControl& control, const StopFlag& stop, const Schedule& schedule,
              std::size_t lanes, std::uint64_t limit)
      : result_(result),
        control_(control),
        stop_(stop),
        queue_(result, {control.shardIndex, control.shardCount}),
        ledger_(lanes, schedule.planned, schedule.costLeft),
        gate_(limit, limit != 0 && largestRecordSet(result.plan) > limit / lanes),
        lanes_(lanes) {}

  void run() {
    runWorkers(
        lanes_, control_.startThread, [this](std::size_t lane) { work(lane); }, [this] { report(); }, abort_,
        [this] { gate_.wake(); });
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
    }
  }

  void work(std::size_t lane) {
    CpuAccount account(ledger_, lane);
    while (const auto chunk = queue_.next(abort_)) {
      const std::uint64_t bytes = bytesForRecords(chunk->params.testCount + chunk->params.refCount);
      if (!gate_.enter(bytes, abort_)) break;
      runOne(lane, *chunk, account);
      gate_.leave(bytes);
      if (account.pendingCost() >= CpuAccount::batchCost) account.settle(shareCpu());
    }
    if (!account.empty()) account.settle(shareCpu());
  }

  void runOne(std::size_t lane, const ChunkSpec& chunk, CpuAccount& account) {
    const CellPlan& cell = result_.plan.cells[chunk.cell];
    const double cost = static_cast<double>(chunk.burnIn + chunk.replicates) * cell.cost;
    const int kind = costKind(cell.params);
    std::atomic<std::int64_t>& lines = ledger_.begin(lane, cell, chunk.burnIn + chunk.replicates);
    bool finished = false;
    try {
      ChunkResult found = runChunk(chunk, abort_, lines);
      account.add(chunk.cell, chunk.index, cost, kind);
      // With a store, whose writes cost far more, the clock is read a chunk.
      if (control_.store != nullptr) {
        found.cpuSeconds = account.settle(shareCpu());
        control_.store->save(chunk, found);
      }
      if (!abort_.load()) {
        std::lock_guard<std::mutex> lock(cellLock(chunk.cell));
        result_.cells[chunk.cell].record(chunk.index, found);
        finished = true;
      }
    } catch (const Stopped&) {
    } catch (...) {
      fail(std::current_exception());
    }
    ledger_.end(lane, kind, cost, chunk.replicates, finished, account.pendingCost());
  }

  std::function<void(std::size_t, std::int64_t, double)> shareCpu() {
    return [this](std::size_t cell, std::int64_t index, double seconds) {
      std::lock_guard<std::mutex> lock(cellLock(cell));
      result_.cells[cell].chunks[static_cast<std::size_t>(index)].cpuSeconds = seconds;
    };
  }

  void fail(std::exception_ptr caught) {
    {
      std::lock_guard<std::mutex> lock(failureMutex_);
      if (!failure_) failure_ = caught;
    }
    abort_ = true;
    gate_.wake();
  }

  // Counts merge into their cell under one of a few locks.
  std::mutex& cellLock(std::size_t cell) { return cellLocks_[cell % cellLockCount]; }
  static constexpr std::size_t cellLockCount = 64;

  StudyResult& result_;
  const RunControl& control_;
  const StopFlag& stop_;
  ChunkQueue queue_;
  PaceLedger ledger_;
  MemoryGate gate_;
  std::size_t lanes_;
  StopFlag abort_{false};
  bool stopped_ = false;
  std::mutex failureMutex_;
  std::exception_ptr failure_;
  std::mutex cellLocks_[cellLockCount];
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
    result.cells[c].chunks.resize(static_cast<std::size_t>(plan.cells[c].chunkCount));
  }

  const ShardFilter mine{control.shardIndex, control.shardCount};
  Schedule schedule = surveyStore(result, control, mine, beat);
  if (control.requireComplete && control.shardCount <= 1 && schedule.missing > 0) {
    throw missingChunks(result, schedule, control.store);
  }
  if (control.surveyed) control.surveyed(result.survey);
  refuseRecordSets(plan, limit, beat);

  const std::size_t wanted = options.jobs == 0 ? availableCores() : options.jobs;
  const auto lanes = std::min<std::size_t>(wanted, static_cast<std::size_t>(std::max<std::int64_t>(result.survey.chunksToRun, 1)));
  ChunkRunner(result, control, stop, schedule, lanes, limit).run();
  return result;
}

}  // namespace pvrank::study
