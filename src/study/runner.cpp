#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/limits.h"
#include "sim/parameters.h"
#include "study/study.h"

namespace pvrank::study {
namespace {

unsigned availableCores() {
#ifdef CPU_COUNT
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

double threadCpuSeconds() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0.0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// How often a chunk looks at the stop flag and reports how far it is, in
// replicates: often enough to stop within milliseconds whatever a fill costs
// between the engine's own checks.
constexpr std::int64_t checkEvery = 256;
// How often the caller hears of progress, and how often planning and
// loading look at the clock for that.
constexpr auto reportEvery = std::chrono::milliseconds(100);
constexpr std::size_t clockCheckEvery = 256;

// Ranks below this are counted in an array, larger ones in a map.
constexpr std::int32_t denseRanks = 4096;

struct WindowTracker {
  explicit WindowTracker(std::int64_t window) : ring(static_cast<std::size_t>(window), 0), size(window) {}
  void add(std::int64_t i, std::int32_t rank, ChunkResult& out) {
    const std::size_t slot = static_cast<std::size_t>(i % size);
    rankSum += rank;
    zeroSum += rank == 0 ? 1 : 0;
    if (i >= size) {
      rankSum -= ring[slot];
      zeroSum -= ring[slot] == 0 ? 1 : 0;
    }
    ring[slot] = rank;
    if (i + 1 < size) return;
    if (out.windows == 0) {
      out.rankWindows.first = rankSum;
      out.zeroWindows.first = zeroSum;
    }
    ++out.windows;
    const auto d = static_cast<double>(rankSum - out.rankWindows.first);
    out.rankWindows.sum += d;
    out.rankWindows.squares += d * d;
    const auto z = static_cast<double>(zeroSum - out.zeroWindows.first);
    out.zeroWindows.sum += z;
    out.zeroWindows.squares += z * z;
  }
  std::vector<std::int32_t> ring;
  std::int64_t size;
  std::int64_t rankSum = 0;
  std::int64_t zeroSum = 0;
};

// Runs one chunk; `done` follows the lines made (burn-in included).
ChunkResult runChunk(const ChunkSpec& chunk, const StopFlag* stop, std::atomic<std::int64_t>& done) {
  const double cpuStart = threadCpuSeconds();
  const auto checkStop = [stop] {
    if (stop->load(std::memory_order_relaxed)) throw Stopped();
  };
  Simulation simulation(chunk.params, stop);
  for (std::int64_t i = 0; i < chunk.burnIn; ++i) {
    if (i % checkEvery == 0) {
      checkStop();
      done.store(i, std::memory_order_relaxed);
    }
    simulation.next();
  }
  const std::uint64_t fillsBefore = simulation.fills();
  std::vector<std::uint64_t> dense(static_cast<std::size_t>(std::min(chunk.params.refCount, denseRanks - 1)) + 1, 0);
  std::map<std::int32_t, std::uint64_t> sparse;
  ChunkResult result;
  std::optional<WindowTracker> windows;
  if (chunk.window > 0) windows.emplace(chunk.window);
  for (std::int64_t i = 0; i < chunk.replicates; ++i) {
    if (i % checkEvery == 0) {
      checkStop();
      done.store(chunk.burnIn + i, std::memory_order_relaxed);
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
  result.cpuSeconds = std::max(0.0, threadCpuSeconds() - cpuStart);
  return result;
}

// The kinds of cell whose draws cost alike: test p-values from the formula
// or uniform, references from the process or uniform.
int kindOf(const RunParameters& cell) {
  return (usesChiSquareFormula(cell.noncentrality) ? 1 : 0) + (cell.independent == 0 ? 2 : 0);
}
constexpr int kinds = 4;

void record(CellResult& cell, std::int64_t index, const ChunkResult& chunk) {
  ChunkRecord& r = cell.chunks[static_cast<std::size_t>(index)];
  r.done = true;
  r.replicates = chunk.replicates;
  r.fills = chunk.fills;
  r.cpuSeconds = chunk.cpuSeconds;
  r.windows = chunk.windows;
  r.rankWindows = chunk.rankWindows;
  r.zeroWindows = chunk.zeroWindows;
  for (const auto& [rank, count] : chunk.histogram) cell.counts.add(rank, count);
}

// Bytes of the study's own bookkeeping: every cell's plan, results and
// counts, and a record per chunk.
std::uint64_t bookkeepingBytes(const Plan& plan) {
  std::uint64_t bytes = 0;
  for (const CellPlan& cell : plan.cells) {
    bytes += sizeof(CellPlan) + sizeof(CellResult) +
             static_cast<std::uint64_t>(cell.chunkCount) * sizeof(ChunkRecord) +
             RankCounts::bytesAtMost(cell.params.refCount, cell.replicates);
  }
  return bytes;
}

}  // namespace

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

bool StudyResult::complete() const {
  for (const auto& cell : cells) {
    for (const auto& chunk : cell.chunks) {
      if (!chunk.done) return false;
    }
  }
  return true;
}

StudyResult runStudy(const Design& design, const StudyOptions& options, const RunControl& control) {
  const std::string error = checkOptions(options);
  if (!error.empty()) throw std::invalid_argument(error);
  const StopFlag never{false};
  const StopFlag& stop = control.stop != nullptr ? *control.stop : never;
  const auto start = std::chrono::steady_clock::now();
  auto lastReport = start;
  // Between the workers' reports: planning and loading call back too, so
  // that a caller that stops on a signal seen there can do so.
  const auto pulse = [&](std::size_t step) {
    if (step % clockCheckEvery != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (control.progress && now - lastReport >= reportEvery) {
      lastReport = now;
      Progress p;
      p.stage = Stage::planning;
      p.secondsLeft = std::numeric_limits<double>::quiet_NaN();
      control.progress(p);
    }
    if (stop.load()) throw Stopped();
  };

  StudyResult result;
  result.plan = planStudy(design, options, &stop);
  const Plan& plan = result.plan;

  // The memory limit, read once: the study's own records must fit, and each
  // cell's record set.
  const std::uint64_t limit = memoryLimit();
  const std::string tooLarge =
      memoryRefusal(bookkeepingBytes(plan), "the study's records (" + std::to_string(plan.chunkCount) + " chunks of " +
                                                std::to_string(plan.cells.size()) + " cells)", limit);
  if (!tooLarge.empty()) throw MemoryRefusal(tooLarge);

  result.cells.resize(plan.cells.size());
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    pulse(c);
    result.cells[c].chunks.resize(static_cast<std::size_t>(plan.cells[c].chunkCount));
    result.cells[c].counts = RankCounts(plan.cells[c].params.refCount);
  }

  // What the store holds; what this run will do.
  const auto mine = [&control](std::int64_t position) {
    return control.shardCount <= 1 || position % control.shardCount == control.shardIndex;
  };
  StoreSurvey& survey = result.survey;
  survey.chunksTotal = plan.chunkCount;
  std::vector<MissingChunks::Chunk> missing;
  constexpr std::size_t missingListed = 5;
  std::int64_t missingCount = 0;
  Progress progress;
  progress.stage = Stage::running;
  std::size_t step = 0;
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    const CellPlan& cell = plan.cells[c];
    for (std::int64_t k = 0; k < cell.chunkCount; ++k) {
      pulse(++step);
      if (control.store != nullptr) {
        if (const auto found = control.store->load(plan.chunk(c, k))) {
          record(result.cells[c], k, *found);
          ++survey.chunksFound;
          continue;
        }
      }
      ++missingCount;
      const std::int64_t position = cell.firstChunk + k;
      if (missing.size() < missingListed) missing.push_back({c, k, position});
      if (mine(position)) {
        ++survey.chunksToRun;
        const std::int64_t size = cell.chunkReplicates(k);
        progress.replicatesTotal += size;
        progress.costTotal += static_cast<double>(cell.burnIn + size) * cell.cost;
      }
    }
  }
  progress.chunksTotal = survey.chunksToRun;
  if (control.requireComplete && control.shardCount <= 1 && missingCount > 0) {
    const std::string name = control.store != nullptr ? control.store->name() : std::string();
    const std::int64_t shards = control.store != nullptr ? control.store->shardCount() : 0;
    std::vector<std::int64_t> shardsMissing;
    if (shards > 0) {
      std::vector<bool> hit(static_cast<std::size_t>(std::min(shards, plan.chunkCount)), false);
      for (std::size_t c = 0; c < plan.cells.size(); ++c) {
        for (std::int64_t k = 0; k < plan.cells[c].chunkCount; ++k) {
          const std::int64_t position = plan.cells[c].firstChunk + k;
          if (!result.cells[c].chunks[static_cast<std::size_t>(k)].done && position % shards < static_cast<std::int64_t>(hit.size())) {
            hit[static_cast<std::size_t>(position % shards)] = true;
          }
        }
      }
      for (std::size_t s = 0; s < hit.size(); ++s) {
        if (hit[s]) shardsMissing.push_back(static_cast<std::int64_t>(s) + 1);
      }
    }
    throw MissingChunks(missingCount, survey.chunksTotal, std::move(missing), name, shards, std::move(shardsMissing));
  }
  if (control.surveyed) control.surveyed(survey);

  // Each cell's record set must fit alone; chunks run at once only while
  // theirs fit together.
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    pulse(c);
    const RunParameters& p = plan.cells[c].params;
    const std::string refusal = memoryRefusal(p.testCount + p.refCount, limit);
    if (!refusal.empty()) throw MemoryRefusal(refusal);
  }

  // The workers take chunks in plan order.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t nextCell = 0;
  std::int64_t nextChunk = 0;
  const auto advance = [&]() -> bool {  // to the next chunk this run runs; false at the end
    for (; nextCell < plan.cells.size(); ++nextCell, nextChunk = 0) {
      const CellPlan& cell = plan.cells[nextCell];
      for (; nextChunk < cell.chunkCount; ++nextChunk) {
        if (!result.cells[nextCell].chunks[static_cast<std::size_t>(nextChunk)].done &&
            mine(cell.firstChunk + nextChunk)) {
          return true;
        }
      }
    }
    return false;
  };
  std::uint64_t memoryInUse = 0;
  std::size_t running = 0;
  std::exception_ptr failure;
  StopFlag abort{false};

  // What each worker is doing, for the progress report.
  struct Slot {
    std::atomic<std::int64_t> done{0};
    const CellPlan* cell = nullptr;  // under the mutex; null when idle
    std::int64_t lines = 0;
    std::chrono::steady_clock::time_point since;
  };
  const std::size_t wanted = options.jobs == 0 ? availableCores() : options.jobs;
  const std::size_t jobs = std::min<std::size_t>(wanted, static_cast<std::size_t>(std::max<std::int64_t>(survey.chunksToRun, 1)));
  std::unique_ptr<Slot[]> slots(new Slot[jobs]);
  // Seconds and cost of the work done so far, by kind of cell.
  double paceSeconds[kinds] = {};
  double paceCost[kinds] = {};
  double costLeft[kinds] = {};
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    const CellPlan& cell = plan.cells[c];
    for (std::int64_t k = 0; k < cell.chunkCount; ++k) {
      if (!result.cells[c].chunks[static_cast<std::size_t>(k)].done && mine(cell.firstChunk + k)) {
        costLeft[kindOf(cell.params)] += static_cast<double>(cell.burnIn + cell.chunkReplicates(k)) * cell.cost;
      }
    }
  }
  bool more = advance();

  const auto work = [&](std::size_t me) {
    Slot& slot = slots[me];
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (!more || abort) break;
      const ChunkSpec chunk = plan.chunk(nextCell, nextChunk);
      const CellPlan& cell = plan.cells[nextCell];
      const std::uint64_t bytes = bytesForRecords(chunk.params.testCount + chunk.params.refCount);
      if (limit != 0 && running > 0 && memoryInUse + bytes > limit) {
        changed.wait(lock);
        continue;
      }
      ++nextChunk;
      more = advance();
      ++running;
      memoryInUse += bytes;
      slot.done.store(0, std::memory_order_relaxed);
      slot.cell = &cell;
      slot.lines = chunk.burnIn + chunk.replicates;
      slot.since = std::chrono::steady_clock::now();
      lock.unlock();
      std::exception_ptr caught;
      ChunkResult chunkResult;
      try {
        chunkResult = runChunk(chunk, &abort, slot.done);
        if (control.store != nullptr) control.store->save(chunk, chunkResult);
      } catch (const Stopped&) {
        caught = nullptr;
      } catch (...) {
        caught = std::current_exception();
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - slot.since).count();
      lock.lock();
      slot.cell = nullptr;
      --running;
      memoryInUse -= bytes;
      if (caught && !failure) failure = caught;
      if (caught) abort = true;
      if (!caught && !abort) {
        record(result.cells[chunk.cell], chunk.index, chunkResult);
        const double cost = static_cast<double>(slot.lines) * cell.cost;
        const int kind = kindOf(cell.params);
        paceSeconds[kind] += seconds;
        paceCost[kind] += cost;
        costLeft[kind] -= cost;
        progress.costDone += cost;
        ++progress.chunksDone;
        progress.replicatesDone += chunk.replicates;
      }
      changed.notify_all();
    }
  };

  // The progress so far, chunks under way included; under the mutex.
  const auto snapshot = [&]() {
    Progress now = progress;
    now.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double seconds[kinds];
    double cost[kinds];
    double left[kinds];
    std::copy(paceSeconds, paceSeconds + kinds, seconds);
    std::copy(paceCost, paceCost + kinds, cost);
    std::copy(costLeft, costLeft + kinds, left);
    const auto clock = std::chrono::steady_clock::now();
    double longest = 0.0;  // a chunk under way that outlasts the rest
    struct Under {
      int kind;
      double costLeft;
    };
    std::vector<Under> under;
    for (std::size_t j = 0; j < jobs; ++j) {
      const Slot& slot = slots[j];
      if (slot.cell == nullptr) continue;
      const auto lines = std::min(slot.done.load(std::memory_order_relaxed), slot.lines);
      const double doneCost = static_cast<double>(lines) * slot.cell->cost;
      const int kind = kindOf(slot.cell->params);
      now.costDone += doneCost;
      now.replicatesDone += std::max<std::int64_t>(0, lines - slot.cell->burnIn);
      seconds[kind] += std::chrono::duration<double>(clock - slot.since).count();
      cost[kind] += doneCost;
      left[kind] -= doneCost;
      under.push_back({kind, static_cast<double>(slot.lines - lines) * slot.cell->cost});
    }
    double allSeconds = 0.0;
    double allCost = 0.0;
    for (int k = 0; k < kinds; ++k) {
      allSeconds += seconds[k];
      allCost += cost[k];
    }
    const auto pace = [&](int k) {
      if (cost[k] > 0.0 && seconds[k] > 0.0) return seconds[k] / cost[k];
      return allCost > 0.0 && allSeconds > 0.0 ? allSeconds / allCost : std::numeric_limits<double>::quiet_NaN();
    };
    double sequential = 0.0;
    for (int k = 0; k < kinds; ++k) {
      if (left[k] > 0.0) sequential += left[k] * pace(k);
    }
    for (const Under& u : under) longest = std::max(longest, u.costLeft * pace(u.kind));
    now.secondsLeft = now.costDone >= now.costTotal ? 0.0 : std::max(sequential / static_cast<double>(jobs), longest);
    return now;
  };

  std::vector<std::thread> workers;
  bool stopped = false;
  const auto stopWorkers = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      abort = true;
    }
    changed.notify_all();
    for (auto& worker : workers) {
      if (worker.joinable()) worker.join();
    }
  };
  try {
    for (std::size_t j = 0; j < jobs; ++j) {
      if (control.startThread) {
        workers.push_back(control.startThread([&work, j] { work(j); }));
      } else {
        workers.emplace_back(work, j);
      }
    }
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      const bool done = (!more || abort) && running == 0;
      if (done) break;
      changed.wait_for(lock, reportEvery);
      const Progress now = snapshot();
      lock.unlock();
      if (control.progress) control.progress(now);
      const bool stopNow = stop.load();
      lock.lock();
      if (stopNow && !abort) {
        stopped = true;
        abort = true;
        changed.notify_all();
      }
    }
  } catch (...) {
    stopWorkers();
    throw;
  }
  for (auto& worker : workers) worker.join();
  if (failure) std::rethrow_exception(failure);
  if (stopped) throw Stopped();
  if (control.progress) {
    std::lock_guard<std::mutex> lock(mutex);
    Progress last = snapshot();
    last.secondsLeft = 0.0;
    control.progress(last);
  }
  return result;
}

}  // namespace pvrank::study
