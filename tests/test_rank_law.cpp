#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "pvalues/pvalues.h"
#include "sim/simulation.h"

namespace pvrank {
namespace {

std::vector<std::int32_t> ranksOf(const RunParameters& params) {
  std::vector<std::int32_t> ranks;
  runSimulation(params, [&ranks](std::int32_t rank) {
    ranks.push_back(rank);
    return true;
  });
  return ranks;
}

double choose(int n, int k) { return std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0)); }

// With noncentrality 0, independent uniforms and every fill accepted, the
// rank of the best of t uniforms among r others has the law
// P(rank = j) = C(t + r - 1 - j, t - 1) / C(t + r, t).
TEST(RankLaw, NullRanksFollowTheExactLaw) {
  const struct {
    int t, r;
    std::int32_t seed;
  } rows[] = {{1, 9, 11}, {3, 12, 12}, {5, 40, 13}, {2, 30, 14}};
  for (const auto& row : rows) {
    const int runs = 6000;
    const auto ranks = ranksOf({runs, 0.0, row.t, row.r, 1.0, 1, 1.0, row.seed});
    ASSERT_EQ(ranks.size(), static_cast<std::size_t>(runs));
    std::vector<double> observed(static_cast<std::size_t>(row.r + 1), 0.0);
    for (auto rank : ranks) {
      ASSERT_GE(rank, 0);
      ASSERT_LE(rank, row.r);
      observed[static_cast<std::size_t>(rank)] += 1;
    }
    // Pearson chi-square over cells pooled to an expected count of >= 20.
    double chi2 = 0, pooledObserved = 0, pooledExpected = 0;
    int cells = 0;
    for (int j = 0; j <= row.r; ++j) {
      pooledObserved += observed[static_cast<std::size_t>(j)];
      pooledExpected += runs * choose(row.t + row.r - 1 - j, row.t - 1) / choose(row.t + row.r, row.t);
      if (pooledExpected >= 20 || j == row.r) {
        chi2 += (pooledObserved - pooledExpected) * (pooledObserved - pooledExpected) / pooledExpected;
        pooledObserved = pooledExpected = 0;
        ++cells;
      }
    }
    // Wilson-Hilferty: the 1e-6 upper quantile of chi-square(cells - 1).
    const double df = cells - 1;
    const double z = 4.753;
    const double critical = df * std::pow(1 - 2 / (9 * df) + z * std::sqrt(2 / (9 * df)), 3);
    EXPECT_LT(chi2, critical) << "t " << row.t << " r " << row.r << " cells " << cells;
  }
}

// With one test record and alpha >= 1, E[rank / r] = E[p] for the test p-value;
// integrate the adapter over u for an independent value.
TEST(RankLaw, FormulaPathMeanRankMatchesTheMeanPValue) {
  const struct {
    double lambda, df;
    std::int32_t seed;
  } rows[] = {{4.0, 2.0, 3}, {9.0, 5.0, 4}};
  for (const auto& row : rows) {
    const int r = 50, runs = 4000;
    const auto ranks = ranksOf({runs, row.lambda, 1, r, 1.0, 1, row.df, row.seed});
    double sum = 0, sumSq = 0;
    for (auto rank : ranks) {
      const double x = static_cast<double>(rank) / r;
      sum += x;
      sumSq += x * x;
    }
    const double mean = sum / runs;
    const double se = std::sqrt((sumSq / runs - mean * mean) / runs);

    const int steps = 20000;  // midpoint rule on (0, 1)
    double integral = 0;
    for (int i = 0; i < steps; ++i) integral += noncentralChiSquarePValue((i + 0.5) / steps, row.lambda, row.df);
    integral /= steps;
    EXPECT_NEAR(mean, integral, 5 * se) << "lambda " << row.lambda << " df " << row.df;
  }
}

}  // namespace
}  // namespace pvrank
