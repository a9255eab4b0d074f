/*
 * Collects each worker's progress and measured CPU time in its own lane and turns them into a
 * Progress snapshot with an estimate of seconds left. A worker calls enter once, begin and end
 * around each chunk, and paced whenever its CpuAccount settles; the reporting thread calls
 * snapshot, which sums the lanes under each lane's mutex and adds planned totals that extend and
 * skip adjust under plannedLock_. Time left is each kind's remaining cost times that kind's
 * observed seconds per cost unit, divided by the recent rate at which all workers together spend
 * CPU seconds.
 */
#include "study/pace.h"

#include <pthread.h>

#include <algorithm>
#include <limits>

namespace pvrank::study {
namespace {

double cpuSecondsOf(clockid_t clock) {
  timespec now{};
  // A failed read gives 0.0; callers take differences against a mark through max(0, ...), so such
  // a read never produces negative time.
  if (clock_gettime(clock, &now) != 0) return 0.0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double threadCpuSeconds() { return cpuSecondsOf(CLOCK_THREAD_CPUTIME_ID); }

// The rate of CPU seconds spent is taken over the last few seconds: other
// work on the machine comes and goes.
constexpr double rateWindowSeconds = 10.0;
// NaN marks "no estimate yet" and carries through any arithmetic into secondsLeft.
constexpr double notYet = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// The lanes are a plain array because Lane holds a mutex and an atomic, neither of which can be
// moved. elapsedSeconds counts from this construction.
PaceLedger::PaceLedger(std::size_t lanes, const Progress& planned, const CostByKind& costLeft)
    : lanes_(new Lane[lanes]),
      laneCount_(lanes),
      planned_(planned),
      costLeft_(costLeft),
      start_(std::chrono::steady_clock::now()) {}

double PaceLedger::enter(std::size_t lane) {
  Lane& l = lanes_[lane];
  const double mark = threadCpuSeconds();
  std::lock_guard<std::mutex> lock(l.lock);
  // Obtains a clock id through which the reporting thread can read this worker's CPU time; when
  // that fails ownClock stays false and snapshot leaves this lane's unsettled time out.
  l.ownClock = pthread_getcpuclockid(pthread_self(), &l.clock) == 0;
  l.cpuMark = mark;
  return mark;
}

std::atomic<std::int64_t>& PaceLedger::begin(std::size_t lane, const CellPlan& cell, std::int64_t lines) {
  Lane& l = lanes_[lane];
  std::lock_guard<std::mutex> lock(l.lock);
  // The counter is reset and the cell set under the same lock, so a snapshot never pairs the new
  // cell with the previous chunk's count. The worker then stores into the returned counter without
  // the lock; snapshot caps what it reads at `lines`.
  l.done.store(0, std::memory_order_relaxed);
  l.cell = &cell;
  l.lines = lines;
  return l.done;
}

void PaceLedger::end(std::size_t lane, int kind, double cost, std::int64_t replicates, bool finished,
                     double pendingCost) {
  Lane& l = lanes_[lane];
  std::lock_guard<std::mutex> lock(l.lock);
  // The cell is cleared even for an unfinished chunk, so its partial lines drop out of the
  // progress; only a finished chunk adds its cost, counts, and the CpuAccount's unsettled cost.
  l.cell = nullptr;
  if (!finished) return;
  l.finishedCost[static_cast<std::size_t>(kind)] += cost;
  l.pendingCost = pendingCost;
  ++l.chunksDone;
  l.replicatesDone += replicates;
}

void PaceLedger::paced(std::size_t lane, const CostByKind& seconds, const CostByKind& cost, double cpuMark) {
  Lane& l = lanes_[lane];
  std::lock_guard<std::mutex> lock(l.lock);
  for (std::size_t k = 0; k < costKinds; ++k) {
    l.paceSeconds[k] += seconds[k];
    l.paceCost[k] += cost[k];
  }
  // The mark moves to the moment of the settle and pendingCost drops to zero, since the chunks
  // behind both are now in paceSeconds and paceCost.
  l.cpuMark = cpuMark;
  l.pendingCost = 0.0;
}

void PaceLedger::extend(const CellPlan& cell, std::int64_t replicates) {
  // The cost is computed before locking as it reads only the cell; the new chunk raises both the
  // totals and its kind's cost left.
  const double cost = cell.chunkCost(replicates);
  std::lock_guard<std::mutex> lock(plannedLock_);
  ++planned_.chunksTotal;
  planned_.replicatesTotal += replicates;
  planned_.costTotal += cost;
  costLeft_[static_cast<std::size_t>(costKind(cell.params))] += cost;
}

void PaceLedger::skip(const CellPlan& cell, std::int64_t replicates) {
  // A stored chunk counts as done and leaves cost left, but never enters paceSeconds or paceCost,
  // so it does not distort the measured pace.
  const double cost = cell.chunkCost(replicates);
  std::lock_guard<std::mutex> lock(plannedLock_);
  ++planned_.chunksDone;
  planned_.replicatesDone += replicates;
  planned_.costDone += cost;
  costLeft_[static_cast<std::size_t>(costKind(cell.params))] -= cost;
}

Progress PaceLedger::snapshot() {
  Progress now;
  CostByKind left;
  {
    // Planned totals are copied under their own lock first, then each lane under its own, so no
    // two locks are ever held at once.
    std::lock_guard<std::mutex> lock(plannedLock_);
    now = planned_;
    left = costLeft_;
  }
  now.phase = Phase::running;
  now.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  CostByKind seconds{};
  CostByKind cost{};
  std::vector<std::pair<int, double>> underWay;  // kind, cost left of a chunk under way
  for (std::size_t j = 0; j < laneCount_; ++j) {
    Lane& l = lanes_[j];
    std::lock_guard<std::mutex> lock(l.lock);
    now.chunksDone += l.chunksDone;
    now.replicatesDone += l.replicatesDone;
    for (std::size_t k = 0; k < costKinds; ++k) {
      now.costDone += l.finishedCost[k];
      left[k] -= l.finishedCost[k];
      seconds[k] += l.paceSeconds[k];
      cost[k] += l.paceCost[k];
    }
    if (l.cell == nullptr) continue;
    // The worker may store past `lines`, hence the cap.
    const auto lines = std::min(l.done.load(std::memory_order_relaxed), l.lines);
    const double doneCost = static_cast<double>(lines) * l.cell->cost;
    const auto kind = static_cast<std::size_t>(costKind(l.cell->params));
    now.costDone += doneCost;
    // Burn-in lines count as cost but not as kept replicates: with burn-in 20 and 50 lines done,
    // 30 replicates.
    now.replicatesDone += std::max<std::int64_t>(0, lines - l.cell->burnIn);
    left[kind] -= doneCost;
    // The time since the clock was last read went into the chunks done
    // since and the one under way (of the same cell, mostly).
    if (l.ownClock) {
      // The unsettled seconds are paired with pendingCost plus the partial chunk's cost, so their
      // ratio stays seconds per cost unit.
      seconds[kind] += std::max(0.0, cpuSecondsOf(l.clock) - l.cpuMark);
      cost[kind] += l.pendingCost + doneCost;
    }
    // The cost left of the chunk under way: with 1000 lines, 400 done and a cost of 50 per line,
    // 30000.
    underWay.emplace_back(static_cast<int>(kind), static_cast<double>(l.lines - lines) * l.cell->cost);
  }
  now.secondsLeft = timeLeft(now, left, seconds, cost, underWay);
  return now;
}

// CPU seconds left at each kind's pace, spent at the rate CPU seconds have
// been spent lately; a chunk under way that outlasts the rest sets a floor.
double PaceLedger::timeLeft(const Progress& now, const CostByKind& left, const CostByKind& seconds,
                            const CostByKind& cost, const std::vector<std::pair<int, double>>& underWay) {
  double allSeconds = 0.0;
  double allCost = 0.0;
  for (std::size_t k = 0; k < costKinds; ++k) {
    allSeconds += seconds[k];
    allCost += cost[k];
  }
  // A kind not yet measured borrows the pace of all kinds together, and with nothing measured at
  // all the pace is NaN.
  const auto pace = [&](std::size_t k) {
    if (cost[k] > 0.0 && seconds[k] > 0.0) return seconds[k] / cost[k];
    return allCost > 0.0 && allSeconds > 0.0 ? allSeconds / allCost : notYet;
  };
  double cpuLeft = 0.0;
  for (std::size_t k = 0; k < costKinds; ++k) {
    if (left[k] > 0.0) cpuLeft += left[k] * pace(k);
  }
  // The front entry stays the newest sample at least rateWindowSeconds old, with at least two
  // kept. The rate is CPU seconds per wall second, above 1 with several workers busy, so cpuLeft /
  // rate is wall time; under one second of span it falls back to the average since the start.
  history_.emplace_back(now.elapsedSeconds, allSeconds);
  while (history_.size() > 2 && now.elapsedSeconds - history_[1].first >= rateWindowSeconds) history_.pop_front();
  const double span = now.elapsedSeconds - history_.front().first;
  const double rate = span >= 1.0                 ? (allSeconds - history_.front().second) / span
                      : now.elapsedSeconds > 0.0 ? allSeconds / now.elapsedSeconds
                                                 : 0.0;
  double longest = 0.0;
  // A chunk runs on one worker alone, so its own remaining CPU time bounds the wall time: 40 CPU
  // seconds left at rate 4 gives 10 s, but a chunk with 15 s left raises that to 15.
  for (const auto& [kind, costLeft] : underWay) longest = std::max(longest, costLeft * pace(static_cast<std::size_t>(kind)));
  // Comes after the history update so that every snapshot still adds its sample.
  if (now.costDone >= now.costTotal) return 0.0;
  return rate > 0.0 ? std::max(cpuLeft / rate, longest) : notYet;
}

CpuAccount::CpuAccount(PaceLedger& ledger, std::size_t lane) : ledger_(ledger), lane_(lane) {
  cpuMark_ = ledger_.enter(lane_);
}

void CpuAccount::add(std::size_t cell, std::int64_t index, double cost, int kind) {
  pending_.push_back({cell, index, cost, kind});
  pendingCost_ += cost;
}

// The seconds since the last read are split by expected cost: 0.003 s over chunks of cost 1e5 and
// 3e5 gives 0.00075 s and 0.00225 s. When every cost is zero the split is equal. Returns 0 when
// nothing was pending.
double CpuAccount::settle(const std::function<void(std::size_t, std::int64_t, double)>& share) {
  const double now = threadCpuSeconds();
  const double spent = std::max(0.0, now - cpuMark_);
  cpuMark_ = now;
  CostByKind seconds{};
  CostByKind cost{};
  double last = 0.0;
  for (const Pending& p : pending_) {
    last = pendingCost_ > 0.0 ? spent * p.cost / pendingCost_ : spent / static_cast<double>(pending_.size());
    seconds[static_cast<std::size_t>(p.kind)] += last;
    cost[static_cast<std::size_t>(p.kind)] += p.cost;
    share(p.cell, p.index, last);
  }
  pending_.clear();
  pendingCost_ = 0.0;
  // Hands the ledger the same mark it keeps here, so the ledger's unsettled time in snapshot
  // starts where this settle ended.
  ledger_.paced(lane_, seconds, cost, cpuMark_);
  return last;
}

}  // namespace pvrank::study
