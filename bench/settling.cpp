// Formula-path runs at a tiny alpha, where most test p-values lie within the
// margin of 0 and the exact minimum must walk much of the test group: the
// fast runner's time against the plain loop's (fill, compute every p-value,
// sort) on the same arguments, measured in this one run. Prints the ratio of
// every case and exits 1 when one exceeds the target.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "sim/reference_run.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int randomCases = argc > 1 ? std::atoi(argv[1]) : 16;
  const double target = 2.0;
  std::vector<pvrank::RunParameters> cases = {
      {1, 400, 200000, 0, 0.0, 1, 1, 1},
      {1, 400, 200000, 0, 1e-20, 1, 1, 1},
      {1, 900, 50000, 1000, 1e-15, 1, 4, 3},
      {1, 400, 20000, 1000, 0.0, 0, 1, 7},
  };
  std::mt19937_64 pick(20270113);
  const auto logUniform = [&pick](double lo, double hi) {
    return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(pick));
  };
  const double alphas[] = {0.0, 1e-20, 1e-15, 1e-14};
  const double dfs[] = {0.5, 1, 3, 10, 50};
  for (int c = 0; c < randomCases; ++c) {
    pvrank::RunParameters p;
    p.runs = 1 + static_cast<int>(pick() % 2);
    p.noncentrality = logUniform(150, 5000);
    p.df = dfs[pick() % 5];
    p.testCount = static_cast<std::int32_t>(logUniform(500, 50000));
    p.refCount = static_cast<std::int32_t>(pick() % 3 == 0 ? 0 : logUniform(1, 2000));
    p.alpha = alphas[pick() % 4];
    p.independent = static_cast<std::int32_t>(pick() % 2);
    p.seed = static_cast<std::int32_t>(pick());
    cases.push_back(p);
  }

  std::printf("%-48s %10s %10s %8s\n", "arguments", "fast s", "plain s", "ratio");
  double worst = 0.0;
  int skipped = 0;
  for (const auto& p : cases) {
    // Each side is the best of two timings; the plain loop gives up after a
    // bounded number of p-values, and such a case is not counted.
    const std::int64_t maxFills = 2000000 / (p.testCount + 1) + 2;
    double fast = 1e9, plain = 1e9;
    bool compared = true;
    for (int rep = 0; rep < 2 && compared; ++rep) {
      auto start = Clock::now();
      const auto expected = pvrank::referenceRanks(p, maxFills);
      plain = std::min(plain, secondsSince(start));
      if (!expected) {
        compared = false;
        break;
      }
      start = Clock::now();
      const auto got = pvrank::fastRanks(p);
      fast = std::min(fast, secondsSince(start));
      if (got != *expected) {
        std::printf("different lines for %d %g %d %d %g %d %g %d\n", p.runs, p.noncentrality, p.testCount,
                    p.refCount, p.alpha, p.independent, p.df, p.seed);
        return 2;
      }
    }
    char args[96];
    std::snprintf(args, sizeof args, "%d %.6g %d %d %g %d %g %d", p.runs, p.noncentrality, p.testCount, p.refCount,
                  p.alpha, p.independent, p.df, p.seed);
    if (!compared) {
      ++skipped;
      std::printf("%-48s %10s %10s %8s\n", args, "-", "gave up", "-");
      continue;
    }
    const double ratio = fast / plain;
    worst = std::max(worst, ratio);
    std::printf("%-48s %10.3f %10.3f %8.2f%s\n", args, fast, plain, ratio, ratio <= target ? "" : "  OVER");
  }
  std::printf("\nworst ratio %.2f (target <= %.1f), %d of %zu cases skipped\n", worst, target, skipped, cases.size());
  return worst <= target ? 0 : 1;
}
