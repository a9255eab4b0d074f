#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <optional>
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

double cpuSeconds(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return 0.0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double threadCpuSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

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

  // The workers claim chunks in plan order through one atomic counter of
  // plan positions; what each has done it keeps in a slot of its own, which
  // the caller's thread reads every report. With hundreds of thousands of
  // small chunks one shared lock a chunk would cost more than the chunks.
  std::vector<std::int64_t> firsts(plan.cells.size());
  for (std::size_t c = 0; c < plan.cells.size(); ++c) firsts[c] = plan.cells[c].firstChunk;
  std::atomic<std::int64_t> nextPosition{0};
  StopFlag abort{false};
  const auto claim = [&]() -> std::optional<std::pair<std::size_t, std::int64_t>> {
    for (;;) {
      const std::int64_t position = nextPosition.fetch_add(1, std::memory_order_relaxed);
      if (position >= plan.chunkCount || abort.load(std::memory_order_relaxed)) return std::nullopt;
      const auto at = std::upper_bound(firsts.begin(), firsts.end(), position) - firsts.begin() - 1;
      const auto cell = static_cast<std::size_t>(at);
      const std::int64_t index = position - firsts[cell];
      // The store's chunks were marked before the workers started.
      if (mine(position) && !result.cells[cell].chunks[static_cast<std::size_t>(index)].done) {
        return std::make_pair(cell, index);
      }
    }
  };

  // Chunks run at once only while their record sets fit in memory together;
  // where they always do, nothing is counted.
  std::uint64_t largestSet = 0;
  for (const CellPlan& cell : plan.cells) {
    largestSet = std::max(largestSet, bytesForRecords(cell.params.testCount + cell.params.refCount));
  }
  const std::size_t wanted = options.jobs == 0 ? availableCores() : options.jobs;
  const std::size_t jobs = std::min<std::size_t>(wanted, static_cast<std::size_t>(std::max<std::int64_t>(survey.chunksToRun, 1)));
  const bool gateMemory = limit != 0 && largestSet > limit / jobs;
  std::mutex memoryMutex;
  std::condition_variable memoryFreed;
  std::uint64_t memoryInUse = 0;
  std::size_t memoryHolders = 0;

  // Counts merge into their cell under one of a few locks.
  constexpr std::size_t cellLockCount = 64;
  std::unique_ptr<std::mutex[]> cellLocks(new std::mutex[cellLockCount]);

  std::mutex failureMutex;
  std::exception_ptr failure;
  std::mutex finishMutex;
  std::condition_variable finished;
  std::size_t workersLeft = jobs;

  // The pace is measured in CPU seconds. Reading a thread's CPU clock is a
  // system call, which costs as much as a small chunk: a worker reads its
  // own once a batch of chunks expected to take about batchCost, and shares
  // what they took by their expected cost; with a store, whose writes cost
  // far more, once a chunk. The reports read a busy worker's clock from
  // outside.
  constexpr double batchCost = 2e5;  // CellPlan::cost units, about 0.2 ms
  struct Slot {
    std::mutex lock;  // between its worker and the reports
    std::atomic<std::int64_t> done{0};
    clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
    bool ownClock = false;
    const CellPlan* cell = nullptr;  // the chunk under way; null when idle
    std::int64_t lines = 0;
    double cpuMark = 0.0;      // the clock when last read
    double pendingCost = 0.0;  // of chunks done since
    std::int64_t chunksDone = 0;
    std::int64_t replicatesDone = 0;
    double finishedCost[kinds] = {};
    double paceSeconds[kinds] = {};
    double paceCost[kinds] = {};
  };
  std::unique_ptr<Slot[]> slots(new Slot[jobs]);
  double costLeft[kinds] = {};
  for (std::size_t c = 0; c < plan.cells.size(); ++c) {
    const CellPlan& cell = plan.cells[c];
    for (std::int64_t k = 0; k < cell.chunkCount; ++k) {
      if (!result.cells[c].chunks[static_cast<std::size_t>(k)].done && mine(cell.firstChunk + k)) {
        costLeft[kindOf(cell.params)] += static_cast<double>(cell.burnIn + cell.chunkReplicates(k)) * cell.cost;
      }
    }
  }

  const auto work = [&](std::size_t me) {
    Slot& slot = slots[me];
    struct Pending {
      std::size_t cell;
      std::int64_t index;
      double cost;
      int kind;
    };
    std::vector<Pending> pending;
    double pendingCost = 0.0;
    double cpuMark = threadCpuSeconds();
    {
      std::lock_guard<std::mutex> lock(slot.lock);
      slot.ownClock = pthread_getcpuclockid(pthread_self(), &slot.clock) == 0;
      slot.cpuMark = cpuMark;
    }
    // Reads the clock and shares what it says among the chunks since.
    const auto measure = [&]() -> double {
      const double now = threadCpuSeconds();
      const double spent = std::max(0.0, now - cpuMark);
      cpuMark = now;
      double seconds[kinds] = {};
      double cost[kinds] = {};
      double last = 0.0;
      for (const Pending& p : pending) {
        last = pendingCost > 0.0 ? spent * p.cost / pendingCost : spent / static_cast<double>(pending.size());
        seconds[p.kind] += last;
        cost[p.kind] += p.cost;
        std::lock_guard<std::mutex> lock(cellLocks[p.cell % cellLockCount]);
        result.cells[p.cell].chunks[static_cast<std::size_t>(p.index)].cpuSeconds = last;
      }
      pending.clear();
      pendingCost = 0.0;
      std::lock_guard<std::mutex> lock(slot.lock);
      for (int k = 0; k < kinds; ++k) {
        slot.paceSeconds[k] += seconds[k];
        slot.paceCost[k] += cost[k];
      }
      slot.cpuMark = cpuMark;
      slot.pendingCost = 0.0;
      return last;
    };
    for (;;) {
      const auto next = claim();
      if (!next) break;
      const ChunkSpec chunk = plan.chunk(next->first, next->second);
      const CellPlan& cell = plan.cells[next->first];
      const double cost = static_cast<double>(chunk.burnIn + chunk.replicates) * cell.cost;
      const int kind = kindOf(cell.params);
      const std::uint64_t bytes = bytesForRecords(chunk.params.testCount + chunk.params.refCount);
      if (gateMemory) {
        std::unique_lock<std::mutex> lock(memoryMutex);
        memoryFreed.wait(lock, [&] { return memoryHolders == 0 || memoryInUse + bytes <= limit || abort.load(); });
        if (abort.load()) break;
        ++memoryHolders;
        memoryInUse += bytes;
      }
      {
        std::lock_guard<std::mutex> lock(slot.lock);
        slot.done.store(0, std::memory_order_relaxed);
        slot.cell = &cell;
        slot.lines = chunk.burnIn + chunk.replicates;
      }
      std::exception_ptr caught;
      bool finishedChunk = false;
      try {
        ChunkResult chunkResult = runChunk(chunk, &abort, slot.done);
        pending.push_back({next->first, chunk.index, cost, kind});
        pendingCost += cost;
        if (control.store != nullptr) {
          chunkResult.cpuSeconds = measure();
          control.store->save(chunk, chunkResult);
        }
        if (!abort.load()) {
          std::lock_guard<std::mutex> lock(cellLocks[next->first % cellLockCount]);
          record(result.cells[next->first], chunk.index, chunkResult);
          finishedChunk = true;
        }
      } catch (const Stopped&) {
      } catch (...) {
        caught = std::current_exception();
      }
      if (gateMemory) {
        {
          std::lock_guard<std::mutex> lock(memoryMutex);
          --memoryHolders;
          memoryInUse -= bytes;
        }
        memoryFreed.notify_all();
      }
      if (caught) {
        {
          std::lock_guard<std::mutex> lock(failureMutex);
          if (!failure) failure = caught;
        }
        abort = true;
        memoryFreed.notify_all();
      }
      {
        std::lock_guard<std::mutex> lock(slot.lock);
        slot.cell = nullptr;
        if (finishedChunk) {
          slot.finishedCost[kind] += cost;
          slot.pendingCost = pendingCost;
          ++slot.chunksDone;
          slot.replicatesDone += chunk.replicates;
        }
      }
      if (pendingCost >= batchCost) measure();
    }
    if (!pending.empty()) measure();
    std::lock_guard<std::mutex> lock(finishMutex);
    if (--workersLeft == 0) finished.notify_all();
  };

  // The progress so far, chunks under way included.
  constexpr double rateWindowSeconds = 10.0;
  std::deque<std::pair<double, double>> history;  // elapsed, CPU seconds spent
  const auto snapshot = [&]() {
    Progress now = progress;
    now.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double seconds[kinds] = {};
    double cost[kinds] = {};
    double left[kinds];
    std::copy(costLeft, costLeft + kinds, left);
    struct Under {
      int kind;
      double costLeft;
    };
    std::vector<Under> under;
    for (std::size_t j = 0; j < jobs; ++j) {
      Slot& slot = slots[j];
      std::lock_guard<std::mutex> lock(slot.lock);
      now.chunksDone += slot.chunksDone;
      now.replicatesDone += slot.replicatesDone;
      for (int k = 0; k < kinds; ++k) {
        now.costDone += slot.finishedCost[k];
        left[k] -= slot.finishedCost[k];
        seconds[k] += slot.paceSeconds[k];
        cost[k] += slot.paceCost[k];
      }
      if (slot.cell == nullptr) continue;
      const auto lines = std::min(slot.done.load(std::memory_order_relaxed), slot.lines);
      const double doneCost = static_cast<double>(lines) * slot.cell->cost;
      const int kind = kindOf(slot.cell->params);
      now.costDone += doneCost;
      now.replicatesDone += std::max<std::int64_t>(0, lines - slot.cell->burnIn);
      left[kind] -= doneCost;
      // The time since the clock was last read went into the chunks done
      // since and the one under way (of the same cell, mostly).
      if (slot.ownClock) {
        seconds[kind] += std::max(0.0, cpuSeconds(slot.clock) - slot.cpuMark);
        cost[kind] += slot.pendingCost + doneCost;
      }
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
    // CPU seconds left at each kind's pace, spent at the rate CPU seconds
    // have been spent so far; a chunk under way that outlasts the rest sets
    // a floor.
    double cpuLeft = 0.0;
    for (int k = 0; k < kinds; ++k) {
      if (left[k] > 0.0) cpuLeft += left[k] * pace(k);
    }
    // The rate of the last few seconds: other work on the machine comes
    // and goes.
    history.emplace_back(now.elapsedSeconds, allSeconds);
    while (history.size() > 2 && now.elapsedSeconds - history[1].first >= rateWindowSeconds) history.pop_front();
    const double span = now.elapsedSeconds - history.front().first;
    const double rate = span >= 1.0 ? (allSeconds - history.front().second) / span
                        : now.elapsedSeconds > 0.0 ? allSeconds / now.elapsedSeconds
                                                   : 0.0;
    double longest = 0.0;
    for (const Under& u : under) longest = std::max(longest, u.costLeft * pace(u.kind));
    now.secondsLeft = now.costDone >= now.costTotal ? 0.0
                      : rate > 0.0                  ? std::max(cpuLeft / rate, longest)
                                                    : std::numeric_limits<double>::quiet_NaN();
    return now;
  };

  std::vector<std::thread> workers;
  bool stopped = false;
  const auto stopWorkers = [&] {
    abort = true;
    memoryFreed.notify_all();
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
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(finishMutex);
        if (finished.wait_for(lock, reportEvery, [&] { return workersLeft == 0; })) break;
      }
      if (control.progress) control.progress(snapshot());
      if (stop.load() && !abort.load()) {
        stopped = true;
        abort = true;
        memoryFreed.notify_all();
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
    Progress last = snapshot();
    last.secondsLeft = 0.0;
    control.progress(last);
  }
  return result;
}

}  // namespace pvrank::study
