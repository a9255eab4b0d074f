#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "pvalues/pvalue_bounds.h"
#include "pvalues/pvalues.h"
#include "reference_run.h"
#include "sim/ranking.h"

namespace pvrank {
namespace {

using testing::fastRanks;
using testing::referenceRanks;

std::string describe(const RunParameters& p) {
  std::ostringstream out;
  out.precision(17);
  out << p.runs << ' ' << p.noncentrality << ' ' << p.testCount << ' ' << p.refCount << ' ' << p.alpha << ' '
      << p.independent << ' ' << p.df << ' ' << p.seed;
  return out.str();
}

// Random argument sets over the four paths (uniform or chi-square test group,
// independent or process reference group): the fast runner must print the
// lines of the plain loop.
TEST(FastRanking, MatchesThePlainLoop) {
  std::mt19937_64 pick(20261214);
  const auto uniformInt = [&pick](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(pick); };
  const auto logUniform = [&pick](double lo, double hi) {
    return std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(pick));
  };
  const double lambdas[] = {0.3, 2, 5, 12, 40, 150, 400, 1500};
  const double dfs[] = {0.5, 1, 2, 3.5, 8, 30};

  int compared = 0, skipped = 0;
  for (int c = 0; c < 4000; ++c) {
    const bool formula = c % 4 >= 2;
    const bool independent = c % 2 == 0;
    RunParameters p;
    p.runs = uniformInt(1, 4);
    p.noncentrality = formula ? lambdas[uniformInt(0, 7)] : (c % 8 == 1 ? -1e-39 : 0.0);
    p.df = formula ? dfs[uniformInt(0, 5)] : 1.0;
    p.independent = independent ? uniformInt(1, 3) : 0;
    p.seed = static_cast<std::int32_t>(pick());
    // Sizes: often around the 16/17 boundary, sometimes large.
    const int shape = uniformInt(0, 9);
    int n = shape < 5 ? uniformInt(1, 40) : (shape < 9 ? uniformInt(15, 18) : uniformInt(200, 3000));
    p.testCount = uniformInt(0, std::min(n, shape == 9 ? 60 : n));
    p.refCount = n - p.testCount;
    if (n - p.testCount == 0 && uniformInt(0, 1) == 0) p.refCount = uniformInt(1, 5);
    if (p.testCount + p.refCount == 0) p.refCount = 1;
    p.alpha = uniformInt(0, 9) == 0 ? logUniform(1.0, 3.0) : logUniform(1e-4, 1.0);

    // The plain loop computes every chi-square p-value, so keep its fills few.
    const std::int64_t maxFills = formula ? 4000 / (p.testCount + 1) + 20 : 200000 / (p.testCount + p.refCount) + 50;
    const auto expected = referenceRanks(p, maxFills);
    if (!expected) {
      ++skipped;
      continue;
    }
    ++compared;
    ASSERT_EQ(fastRanks(p), *expected) << describe(p);
  }
  EXPECT_GT(compared, 3 * skipped) << compared << " compared, " << skipped << " skipped";
  std::printf("%d compared, %d skipped\n", compared, skipped);
}

// A fill whose smallest test p-value is tiny: p-values come in steps of
// 2^-53 and many draws share one, so the band around the smallest u matters.
TEST(FastRanking, TinyPValuesOnTheFormulaPath) {
  const struct {
    double lambda, df;
  } rows[] = {{400, 1}, {900, 4}, {2000, 10}, {300, 0.5}};
  for (const auto& row : rows) {
    for (std::int32_t seed = 1; seed <= 12; ++seed) {
      for (const int independent : {0, 1}) {
        const RunParameters p{3, row.lambda, 40, 25, 1e-4, independent, row.df, seed};
        const auto expected = referenceRanks(p);
        ASSERT_EQ(fastRanks(p), *expected) << describe(p);
      }
    }
  }
}

}  // namespace
}  // namespace pvrank
