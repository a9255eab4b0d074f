#include <gtest/gtest.h>

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/quadrature/tanh_sinh.hpp>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "pvalues/pvalues.h"
#include "random/rndm.h"
#include "sim/grid.h"
#include "sim/ranking.h"
#include "sim/simulation.h"
#include "study/exact_law.h"
#include "study/study.h"

namespace pvrank {
namespace {

using study::exactMoments;
using study::exactRankLaw;

RunParameters cellOf(double noncentrality, std::int32_t testCount, std::int32_t refCount, double alpha, double df,
                     std::int32_t independent = 1) {
  RunParameters cell;
  cell.noncentrality = noncentrality;
  cell.testCount = testCount;
  cell.refCount = refCount;
  cell.alpha = alpha;
  cell.independent = independent;
  cell.df = df;
  return cell;
}

std::string describe(const RunParameters& c) {
  return "noncentrality " + std::to_string(c.noncentrality) + " testCount " + std::to_string(c.testCount) +
         " refCount " + std::to_string(c.refCount) + " alpha " + std::to_string(c.alpha) + " df " +
         std::to_string(c.df);
}

// With uniform test p-values the rank law is the null law whatever alpha
// accepts, so the quadrature must give it, among the smallest alphas too.
TEST(ExactLaw, UniformTestPValuesGiveTheNullLaw) {
  const struct {
    double noncentrality;
    std::int32_t t, r;
    double alpha;
  } rows[] = {
      {0.0, 3, 12, 0.05},  {0.0, 1, 1000, 1e-12}, {1e-38, 5, 40, 1.0},      {0.0, 2, 1, 1e-9},
      {0.0, 50, 7, 0.3},   {0.0, 1, 1, 2e-38},    {0.0, 100000, 20, 1e-6}, {0.0, 2, 20000, 1e-10},
  };
  for (const auto& row : rows) {
    const RunParameters cell = cellOf(row.noncentrality, row.t, row.r, row.alpha, 1.0);
    SCOPED_TRACE(describe(cell));
    const auto law = exactRankLaw(cell);
    const auto null = study::nullRankLaw(row.t, row.r);
    ASSERT_EQ(law.size(), null.size());
    double largest = 0.0;
    for (double p : null) largest = std::fmax(largest, p);
    for (std::size_t j = 0; j < law.size(); ++j) EXPECT_NEAR(law[j], null[j], 1e-12 * largest) << "rank " << j;
    const auto moments = exactMoments(cell);
    const double t = row.t;
    const double r = row.r;
    EXPECT_NEAR(moments.meanRank, r / (t + 1.0), 1e-10 * r / (t + 1.0));
    EXPECT_NEAR(moments.pRank0, t / (t + r), 1e-10 * t / (t + r));
  }
}

// The quadrature against an independent one (tanh-sinh over p-values y) on
// cells where every fill is accepted and the grid adds only the draws whose
// test p-value is 0, a fraction w0 of all: the best test p-value exceeds y
// with chance S(y) = (1 - max(G(y), w0))^t, so the mean rank is r times the
// integral of S and P(rank = 0) the integral of r (1 - y)^(r - 1) (1 - S).
TEST(ExactLaw, MomentsMatchAnIndependentIntegral) {
  const struct {
    double noncentrality;
    std::int32_t t, r;
    double df;
  } rows[] = {{4.0, 3, 20, 2.5}, {9.0, 1, 500, 0.5}, {1.5, 10, 3, 7.0}, {0.2, 2, 100000, 1.0}};
  boost::math::quadrature::tanh_sinh<double> integrator(15);
  for (const auto& row : rows) {
    const RunParameters cell = cellOf(row.noncentrality, row.t, row.r, 1.0, row.df);
    SCOPED_TRACE(describe(cell));
    const double zeros = static_cast<double>(testDrawsAtMost(0.0, row.noncentrality, row.df)) / drawCount;
    const double t = row.t;
    const double r = row.r;
    const auto above = [&](double y) {
      return std::pow(1.0 - std::fmax(testChanceModel(y, row.noncentrality, row.df), zeros), t);
    };
    const double mean = r * integrator.integrate(above, 0.0, 1.0, 1e-14);
    const double zero =
        integrator.integrate([&](double y) { return r * std::pow(1.0 - y, r - 1.0) * (1.0 - above(y)); }, 0.0, 1.0, 1e-14);
    const auto moments = exactMoments(cell);
    EXPECT_NEAR(moments.meanRank, mean, 1e-10 * mean);
    EXPECT_NEAR(moments.pRank0, zero, 1e-10 * zero);
  }
}

// Histograms of the engine's own runs against the law (a chi-square test
// over ranks pooled to an expected count of 5 or more), and the mean within
// four standard errors. Seeded, so the outcome is fixed; a law wrong by a
// few percent in any bin fails.
TEST(ExactLaw, MatchesTheSimulatedRanks) {
  const struct {
    double noncentrality;
    std::int32_t t, r;
    double alpha, df;
    std::int32_t runs, seed;
  } rows[] = {
      {4.0, 3, 20, 0.05, 2.5, 20000, 11},    {9.0, 2, 50, 1e-4, 0.5, 20000, 12},
      {1.5, 5, 200, 0.01, 1.0, 20000, 13},   {12.0, 1, 2000, 1e-6, 1.0, 20000, 14},
      {2.0, 4, 30, 1e-5, 3.7, 20000, 15},    {6.0, 8, 3, 0.2, 1.3, 20000, 16},
      {0.3, 2, 6, 1.0, 0.7, 20000, 17},
  };
  for (const auto& row : rows) {
    RunParameters cell = cellOf(row.noncentrality, row.t, row.r, row.alpha, row.df);
    SCOPED_TRACE(describe(cell));
    const auto law = exactRankLaw(cell);
    cell.seed = row.seed;
    Simulation simulation(cell);
    std::vector<double> counts(law.size(), 0.0);
    double sum = 0.0;
    double squares = 0.0;
    for (std::int32_t i = 0; i < row.runs; ++i) {
      const std::int32_t rank = simulation.next();
      ASSERT_GE(rank, 0);
      ASSERT_LE(rank, row.r);
      counts[static_cast<std::size_t>(rank)] += 1.0;
      sum += rank;
      squares += static_cast<double>(rank) * rank;
    }
    const double n = row.runs;
    double statistic = 0.0;
    double expected = 0.0;
    double observed = 0.0;
    int bins = 0;
    for (std::size_t j = 0; j < law.size(); ++j) {
      expected += n * law[j];
      observed += counts[j];
      if (expected >= 5.0 || j + 1 == law.size()) {
        statistic += (observed - expected) * (observed - expected) / expected;
        expected = observed = 0.0;
        ++bins;
      }
    }
    ASSERT_GE(bins, 2);
    const boost::math::chi_squared_distribution<double> fit(bins - 1);
    EXPECT_GT(boost::math::cdf(boost::math::complement(fit, statistic)), 1e-3) << bins << " bins";
    const double mean = sum / n;
    const double se = std::sqrt((squares / n - mean * mean) / n);
    const auto moments = exactMoments(cell);
    EXPECT_NEAR(mean, moments.meanRank, 4.0 * se);
    double lawMean = 0.0;
    for (std::size_t j = 0; j < law.size(); ++j) lawMean += static_cast<double>(j) * law[j];
    EXPECT_NEAR(lawMean, moments.meanRank, 1e-10 * moments.meanRank);
    EXPECT_NEAR(law[0], moments.pRank0, 1e-10 * moments.pRank0);
  }
}

// At alpha 1e-12 a reference p-value is at most alpha with chance 2^-32, 233
// times alpha, so 2.3% of fills are accepted by a reference alone and rank 1
// or more, where the continuous model expects about 1e-4 (runs of pvrank
// gave 48 such ranks in 2,000). Each such fill costs some 2^32 draws, so the
// run here is short: its count of nonzero ranks is checked against the law.
TEST(ExactLaw, TinyAlphaFollowsTheGrid) {
  RunParameters cell = cellOf(23.0, 1, 1000000, 1e-12, 1.0);
  const auto moments = exactMoments(cell);
  const double nonzero = 1.0 - moments.pRank0;
  EXPECT_GT(nonzero, 0.022);
  EXPECT_LT(nonzero, 0.025);
  cell.seed = 5;
  Simulation simulation(cell);
  const int runs = 40;
  int seen = 0;
  for (int i = 0; i < runs; ++i) seen += simulation.next() != 0 ? 1 : 0;
  const boost::math::binomial_distribution<double> law(runs, nonzero);
  EXPECT_GT(boost::math::cdf(law, seen), 1e-3) << seen;
  if (seen > 0) {
    EXPECT_GT(boost::math::cdf(boost::math::complement(law, seen - 1)), 1e-3) << seen;
  }
}

// With one reference the law needs the best test draw only where it accepts
// the fill, so on cells whose accepting test draws are few it can be summed
// draw by draw from the program's own p-values: P(rank = 1, accepted) is
// the sum over accepting draws k of P(best draw k) P(reference below p_k),
// plus the fills only the reference accepts.
TEST(ExactLaw, GridStepsMatchThePValuesDrawByDraw) {
  const struct {
    double noncentrality, alpha, df;
    std::int32_t t;
  } rows[] = {
      {0.5, 1e-12, 1.0, 1}, {3.0, 3e-10, 2.5, 3}, {1.0, 2e-9, 0.5, 1}, {5.0, 0.0, 1.0, 2}, {0.05, 1e-13, 4.0, 3},
  };
  for (const auto& row : rows) {
    const RunParameters cell = cellOf(row.noncentrality, row.t, 1, row.alpha, row.df);
    SCOPED_TRACE(describe(cell));
    const double all = drawCount;
    const double t = row.t;
    double acceptedByTest = 0.0;
    std::uint64_t k = 0;
    for (;; ++k) {
      const double p = noncentralChiSquarePValue(Rndm::deviate(static_cast<std::uint32_t>(k)), row.noncentrality, row.df);
      if (p > row.alpha) break;
      ASSERT_LT(k, 100000u);
      const double w = static_cast<double>(k) / all;
      const double best = std::pow(1.0 - w, t) - std::pow(1.0 - w - 1.0 / all, t);
      acceptedByTest += best * static_cast<double>(drawsBelow(p)) / all;
    }
    const double testChance = static_cast<double>(k) / all;
    const double refChance = static_cast<double>(drawsBelow(std::nextafter(row.alpha, 1.0))) / all;
    const double onlyReference = refChance * std::pow(1.0 - testChance, t);
    const double acceptance = 1.0 - std::pow(1.0 - testChance, t) * (1.0 - refChance);
    const auto law = exactRankLaw(cell);
    EXPECT_NEAR(law[1], (acceptedByTest + onlyReference) / acceptance, 1e-9 * law[1]);
  }
}

TEST(ExactLaw, WhichCellsHaveOne) {
  EXPECT_TRUE(study::hasExactLaw(cellOf(4.0, 3, 20, 0.05, 2.5)));
  EXPECT_TRUE(study::hasExactLaw(cellOf(4.0, 3, 20, 0.0, 2.5)));  // a test p-value of 0 accepts
  const struct {
    RunParameters cell;
    const char* gist;
  } rows[] = {
      {cellOf(4.0, 3, 20, 0.05, 2.5, 0), "process references"},
      {cellOf(0.0, 3, 20, 0.0, 1.0), "alpha below 2^-126"},
      {cellOf(4.0, 0, 20, 0.0, 1.0), "alpha below 2^-126"},
      {cellOf(4.0, 3, 20, -0.1, 1.0), "alpha must not be negative"},
      {cellOf(4.0, 3, 20, 0.05, 0.05), "df must lie between"},
      {cellOf(-1.0, 3, 20, 0.05, 1.0), "noncentrality must lie between"},
      {cellOf(0.0, 0, 0, 0.05, 1.0), "testCount + refCount"},
      {cellOf(0.0, -1, 3, 0.05, 1.0), "must not be negative"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(describe(row.cell));
    EXPECT_NE(study::exactLawProblem(row.cell).find(row.gist), std::string::npos) << study::exactLawProblem(row.cell);
    EXPECT_THROW(exactRankLaw(row.cell), std::invalid_argument);
    EXPECT_THROW(exactMoments(row.cell), std::invalid_argument);
  }
  // A group alone fixes the rank.
  EXPECT_EQ(exactRankLaw(cellOf(4.0, 0, 3, 0.05, 1.0)), (std::vector<double>{0, 0, 0, 1}));
  EXPECT_EQ(exactRankLaw(cellOf(4.0, 2, 0, 0.05, 1.0)), (std::vector<double>{1}));
  EXPECT_EQ(exactMoments(cellOf(4.0, 0, 3, 0.05, 1.0)).meanRank, 3.0);
  EXPECT_EQ(study::exactRankLawRefusal(1000), "");
}

// The chances the grid gives, and the warning, on a table of alphas and
// cell kinds: uniform test p-values among independent references (the null
// cells) never warn; the others do once the grid moves P(p <= alpha) of a
// group by more than 1%.
TEST(GridWarning, AlphasAndCellKinds) {
  const double step = 1.0 / drawCount;
  EXPECT_EQ(alphaChances(cellOf(0.0, 1, 1, 1e-12, 1.0)).referenceGrid, step);
  EXPECT_EQ(alphaChances(cellOf(0.0, 1, 1, 1e-9, 1.0)).referenceGrid, 5 * step);
  EXPECT_EQ(alphaChances(cellOf(0.0, 1, 1, 1e-8, 1.0)).referenceGrid, 43 * step);
  EXPECT_EQ(alphaChances(cellOf(4.0, 1, 1, 0.0, 1.0)).testGrid, step);  // the draw 0 gives a p-value of 0
  EXPECT_TRUE(std::isnan(alphaChances(cellOf(4.0, 1, 1, 0.05, 1.0, 0)).referenceGrid));
  const struct {
    double noncentrality;
    std::int32_t t, r;
    double alpha;
    std::int32_t independent;
    const char* says;  // "" for no warning
  } rows[] = {
      {0.0, 3, 12, 1e-12, 1, ""},
      {0.0, 3, 12, 1e-30, 1, ""},
      {0.0, 3, 12, 1e-12, 0, "2.33e-10 rather than 1e-12 for a test p-value (233 times)"},
      {0.0, 3, 12, 1e-10, 0, "2.33e-10 rather than 1e-10 for a test p-value (2.33 times)"},
      {0.0, 3, 12, 1e-9, 0, "1.16e-09 rather than 1e-09 for a test p-value (+16.4%)"},
      {0.0, 3, 12, 2.3e-9, 0, "for a test p-value (+1.23%)"},
      {0.0, 3, 12, 1e-8, 0, ""},  // +0.12%
      {23.0, 1, 1000, 1e-12, 1, "2.33e-10 rather than 1e-12 for a reference p-value (233 times), which"},
      {23.0, 1, 1000, 1e-12, 0, ""},  // the test group's chance is 0.0099, far above the steps
      {23.0, 1, 1000, 1e-8, 1, ""},
      {0.5, 2, 10, 1e-12, 1, "for a reference p-value (233 times) and "},
      // A computed p-value of 0 means an exact tail below 2^-54: 9.18e-11 of
      // the statistics here, and the draw 0 on the grid.
      {4.0, 2, 10, 0.0, 1, "2.33e-10 rather than 9.18e-11 for a test p-value (2.53 times), which"},
      {4.0, 2, 10, 0.0, 0, "2.33e-10 rather than 9.18e-11 for a test p-value"},
      {400.0, 1, 4, 0.0, 1, ""},  // every test p-value is 0
      {23.0, 0, 1000, 1e-12, 1, ""},  // without a test group every rank is refCount
      {23.0, 1, 0, 1e-12, 1, ""},     // without references every rank is 0
      {23.0, 1, 1000, 1.0, 1, ""},
  };
  for (const auto& row : rows) {
    const RunParameters cell = cellOf(row.noncentrality, row.t, row.r, row.alpha, 1.0, row.independent);
    SCOPED_TRACE(describe(cell) + " independent " + std::to_string(row.independent));
    const std::string warning = gridWarning(cell);
    if (row.says[0] == '\0') {
      EXPECT_EQ(warning, "");
    } else {
      EXPECT_EQ(warning.rfind("alpha ", 0), 0u) << warning;
      EXPECT_NE(warning.find(row.says), std::string::npos) << warning;
      EXPECT_EQ(warning.find('\n'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace pvrank
