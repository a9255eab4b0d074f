// End-to-end cost of the standard workloads, per record, as a multiple of
// the cost of one scalar draw (and, on the process path, of one normal
// deviate plus one process step on the scalar path) measured in the same
// run; the workloads themselves run on the path chosen at start-up.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pvalues/ou_process.h"
#include "sim/ranking.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

volatile double sink;

struct Stepper {
  pvrank::RunGenerator generator{42, pvrank::Isa::scalar};
  pvrank::OuProcess process{generator};
};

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
  return bestNsPerCall(
      10000000,
      [] { return pvrank::RndmStream(42, pvrank::Isa::scalar); },
      [](pvrank::RndmStream& g) { return g.uniform(); });
}

double stepNs() {
  return bestNsPerCall(
      2000000,
      [] { return std::make_unique<Stepper>(); },
      [](std::unique_ptr<Stepper>& p) { return p->process.advance(p->generator); });
}

double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

enum class Base { draw, step, firstWorkload };

struct Workload {
  const char* name;
  pvrank::RunParameters params;
  double target;
  Base base;
};

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  const Workload workloads[] = {
      {"W1", {2000, 0, 10, 10000, 0.05, 1, 1, 42}, 0.5, Base::draw},
      {"W2", {200, 0, 2, 8, 1e-4, 1, 1, 42}, 0.8, Base::draw},
      {"W3", {200, 5, 100, 1000, 0.05, 1, 1, 42}, 1.0, Base::draw},
      {"W5", {200, 5, 2, 8, 1e-4, 1, 1, 42}, 1.0, Base::draw},
      {"W4", {200, 0, 10, 10000, 0.05, 0, 1, 42}, 1.1, Base::step},
      // A large record set: its cost per record against W1's.
      {"W6", {1, 0, 10, 1000000000, 0.05, 1, 1, 42}, 1.5, Base::firstWorkload},
  };
  std::printf("path in use: %s\n\n", pvrank::isaName(pvrank::activeIsa()));
  std::printf("%-4s %-32s %10s %10s %10s %8s %8s\n", "", "arguments", "records", "ns/record", "base ns", "ratio",
              "target");
  bool allMet = true;
  double firstNs = 0;
  for (const Workload& w : workloads) {
    double best = 1e9;
    double base = 1e9;
    std::uint64_t records = 0;
    // A short workload is run several times after each base timing, so that
    // one preemption of a shared machine cannot decide its figure.
    int runsPerRepeat = 1;
    for (int rep = 0; rep < repeats; ++rep) {
      base = w.base == Base::firstWorkload ? firstNs : std::min(base, w.base == Base::step ? stepNs() : drawNs());
      for (int again = 0; again < runsPerRepeat; ++again) {
        const auto start = Clock::now();
        pvrank::RunGenerator generator(static_cast<std::uint32_t>(w.params.seed));
        pvrank::OuProcess process(generator);
        pvrank::Ranker ranker(w.params, generator, process);
        long total = 0;
        for (int k = 0; k < w.params.runs; ++k) total += ranker.replicate();
        const double seconds = secondsSince(start);
        records = ranker.fills() * static_cast<std::uint64_t>(w.params.testCount + w.params.refCount);
        best = std::min(best, seconds * 1e9 / static_cast<double>(records));
        sink = static_cast<double>(total);
        runsPerRepeat = std::max(1, std::min(20, static_cast<int>(0.02 / seconds)));
      }
    }
    if (&w == &workloads[0]) firstNs = best;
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
  const double peak = peakMiB();
  const bool memoryMet = peak < 1024.0;
  allMet = allMet && memoryMet;
  std::printf("%-4s peak memory %.0f MiB (target under 1024) %s\n", "W6", peak, memoryMet ? "ok" : "OVER");
  std::printf(
      "\nbase: one draw on the scalar path (W4: one normal deviate plus one process step on the scalar path;\n"
      "W6: ns per record of W1), in the same run\n");
  return allMet ? 0 : 1;
}
