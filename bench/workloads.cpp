// End-to-end cost of the standard workloads, per record, as a multiple of
// the cost of one draw (and, on the process path, of one normal deviate plus
// one process step) measured in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pvalues/ou_process.h"
#include "sim/ranking.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

volatile double sink;

// Each base cost is the best of several short timings, taken between the
// workload's own repeats, so that a shared, noisy machine slows both alike.
template <class Make, class Call>
double bestNsPerCall(long count, Make make, Call call) {
  double best = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    auto object = make();
    double sum = 0;
    const auto start = Clock::now();
    for (long i = 0; i < count; ++i) sum += call(object);
    best = std::min(best, secondsSince(start) * 1e9 / static_cast<double>(count));
    sink = sum;
  }
  return best;
}

double drawNs() {
  return bestNsPerCall(10000000, [] { return pvrank::Gauss(42); }, [](pvrank::Gauss& g) { return g.uniform(); });
}

double stepNs() {
  return bestNsPerCall(2000000, [] { return pvrank::OuProcess(42); }, [](pvrank::OuProcess& p) { return p.advance(); });
}

struct Workload {
  const char* name;
  pvrank::RunParameters params;
  double target;
  bool processPath;
};

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  const Workload workloads[] = {
      {"W1", {2000, 0, 10, 10000, 0.05, 1, 1, 42}, 1.4, false},
      {"W2", {200, 0, 2, 8, 1e-4, 1, 1, 42}, 1.8, false},
      {"W3", {200, 5, 100, 1000, 0.05, 1, 1, 42}, 3.0, false},
      {"W5", {200, 5, 2, 8, 1e-4, 1, 1, 42}, 2.0, false},
      {"W4", {200, 0, 10, 10000, 0.05, 0, 1, 42}, 1.25, true},
  };
  std::printf("%-4s %-32s %10s %10s %10s %8s %8s\n", "", "arguments", "records", "ns/record", "base ns", "ratio",
              "target");
  bool allMet = true;
  for (const Workload& w : workloads) {
    double best = 1e9;
    double base = 1e9;
    std::uint64_t records = 0;
    // A short workload is run several times after each base timing, so that
    // one preemption of a shared machine cannot decide its figure.
    int runsPerRepeat = 1;
    for (int rep = 0; rep < repeats; ++rep) {
      base = std::min(base, w.processPath ? stepNs() : drawNs());
      for (int again = 0; again < runsPerRepeat; ++again) {
        const auto start = Clock::now();
        pvrank::OuProcess process(static_cast<std::uint32_t>(w.params.seed));
        pvrank::Ranker ranker(w.params, process);
        long total = 0;
        for (int k = 0; k < w.params.runs; ++k) total += ranker.replicate();
        const double seconds = secondsSince(start);
        records = ranker.fills() * static_cast<std::uint64_t>(w.params.testCount + w.params.refCount);
        best = std::min(best, seconds * 1e9 / static_cast<double>(records));
        sink = static_cast<double>(total);
        runsPerRepeat = std::max(1, std::min(20, static_cast<int>(0.02 / seconds)));
      }
    }
    const double ratio = best / base;
    const bool met = ratio <= w.target;
    allMet = allMet && met;
    const auto& p = w.params;
    char args[96];
    std::snprintf(args, sizeof args, "%d %g %d %d %g %d %g %d", p.runs, p.noncentrality, p.testCount, p.refCount,
                  p.alpha, p.independent, p.df, p.seed);
    std::printf("%-4s %-32s %10llu %10.2f %10.2f %8.2f %8.2f %s\n", w.name, args,
                static_cast<unsigned long long>(records), best, base, ratio, w.target, met ? "ok" : "OVER");
  }
  std::printf("\nbase: one draw (W4: one normal deviate plus one process step), in the same run\n");
  return allMet ? 0 : 1;
}
