#pragma once

// What each worker has done and is doing, for the progress reports and the
// time left. A worker writes its own lane; the thread that reports reads
// them all.

#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "study/runner.h"

namespace pvrank::study {

using CostByKind = std::array<double, costKinds>;

class PaceLedger {
public:
  // `planned`: this run's totals (chunks, replicates, cost); `costLeft`: the
  // cost of the chunks to run, by kind of cell.
  PaceLedger(std::size_t lanes, const Progress& planned, const CostByKind& costLeft);

  // Worker side, each on its own lane.
  // At the worker's start: where its CPU clock stands.
  double enter(std::size_t lane);
  // A chunk under way; the counter it reports its lines through.
  std::atomic<std::int64_t>& begin(std::size_t lane, const CellPlan& cell, std::int64_t lines);
  // The chunk under way ended; `finished` when its work counts as done.
  void end(std::size_t lane, int kind, double cost, std::int64_t replicates, bool finished, double pendingCost);
  // CPU seconds measured on the lane since its last measure, and the cost
  // of the chunks they went into, by kind.
  void paced(std::size_t lane, const CostByKind& seconds, const CostByKind& cost, double cpuMark);

  // A chunk the run found it needs (with a target), and one it found in the
  // store instead of running it.
  void extend(const CellPlan& cell, std::int64_t replicates);
  void skip(const CellPlan& cell, std::int64_t replicates);

  // Reporting side: the progress so far, chunks under way included.
  Progress snapshot();

private:
  struct Lane {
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
    CostByKind finishedCost{};
    CostByKind paceSeconds{};
    CostByKind paceCost{};
  };
  double timeLeft(const Progress& now, const CostByKind& left, const CostByKind& seconds, const CostByKind& cost,
                  const std::vector<std::pair<int, double>>& underWay);

  std::unique_ptr<Lane[]> lanes_;
  std::size_t laneCount_;
  std::mutex plannedLock_;  // extend and skip come from the workers
  Progress planned_;
  CostByKind costLeft_;
  std::chrono::steady_clock::time_point start_;
  std::deque<std::pair<double, double>> history_;  // elapsed, CPU seconds spent
};

// The CPU seconds of a worker's chunks. Reading a thread's CPU clock is a
// system call, which costs as much as a small chunk: a worker reads its own
// once a batch of chunks expected to take about batchCost, and shares what
// they took by their expected cost.
class CpuAccount {
public:
  static constexpr double batchCost = 2e5;  // CellPlan::cost units, about 0.2 ms

  CpuAccount(PaceLedger& ledger, std::size_t lane);
  void add(std::size_t cell, std::int64_t index, double cost, int kind);
  double pendingCost() const { return pendingCost_; }
  bool empty() const { return pending_.empty(); }
  // Reads the clock and shares the seconds since among the chunks added
  // since, telling `share` each one's; returns the last one's.
  double settle(const std::function<void(std::size_t cell, std::int64_t index, double seconds)>& share);

private:
  struct Pending {
    std::size_t cell;
    std::int64_t index;
    double cost;
    int kind;
  };
  PaceLedger& ledger_;
  std::size_t lane_;
  std::vector<Pending> pending_;
  double pendingCost_ = 0.0;
  double cpuMark_ = 0.0;
};

}  // namespace pvrank::study
