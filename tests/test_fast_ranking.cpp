#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <random>
#include <sstream>
#include <string>

#include "pvalues/pvalue_bounds.h"
#include "pvalues/pvalues.h"
#include "sim/ranking.h"
#include "sim/reference_run.h"

namespace pvrank {
namespace {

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
    std::uint64_t fills = 0, expectedFills = 0;
    const auto expected = referenceRanks(p, maxFills, &expectedFills);
    if (!expected) {
      ++skipped;
      continue;
    }
    ++compared;
    ASSERT_EQ(fastRanks(p, &fills), *expected) << describe(p);
    ASSERT_EQ(fills, expectedFills) << describe(p);
  }
  EXPECT_GT(compared, 3 * skipped) << compared << " compared, " << skipped << " skipped";
}

// Runs one after another in one workspace, as a study's worker and a
// package's calls make them: each finds buffers sized by a larger run before
// it, and grid values, octave values, alpha cuts and verdicts found by runs
// with the same noncentrality and df. A few values of each, so that runs
// meet what others left; each must print the plain loop's lines, with its
// fills.
TEST(FastRanking, RunsSharingAWorkspaceMatchThePlainLoop) {
  std::mt19937_64 pick(20251215);
  const auto uniformInt = [&pick](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(pick); };
  const double lambdas[] = {0.0, 3, 40, 400};
  const double dfs[] = {1, 2};
  const double formulaAlphas[] = {0.05, 1e-3, 3e-14, 1e-15};
  const double uniformAlphas[] = {0.05, 1e-3, 0.5};
  SimulationWorkspace workspace;
  int compared = 0;
  for (int c = 0; c < 800; ++c) {
    RunParameters p;
    p.runs = uniformInt(1, 5);
    p.noncentrality = lambdas[uniformInt(0, 3)];
    const bool formula = p.noncentrality != 0.0;
    p.df = dfs[uniformInt(0, 1)];
    p.alpha = formula ? formulaAlphas[uniformInt(0, 3)] : uniformAlphas[uniformInt(0, 2)];
    p.independent = uniformInt(0, 1);
    p.seed = static_cast<std::int32_t>(pick());
    const int shape = uniformInt(0, 9);
    const int n = shape < 6 ? uniformInt(2, 40) : (shape < 9 ? uniformInt(15, 18) : uniformInt(200, 3000));
    p.testCount = uniformInt(1, std::min(n - 1, 60));
    p.refCount = n - p.testCount;

    const std::int64_t maxFills = formula ? 4000 / (p.testCount + 1) + 20 : 200000 / n + 50;
    std::uint64_t expectedFills = 0;
    const auto expected = referenceRanks(p, maxFills, &expectedFills);
    if (!expected) continue;
    ++compared;
    Simulation simulation(p, RunContext{nullptr, nullptr, &workspace});
    std::vector<std::int32_t> ranks;
    for (std::int32_t k = 0; k < p.runs; ++k) ranks.push_back(simulation.next());
    ASSERT_EQ(ranks, *expected) << describe(p);
    ASSERT_EQ(simulation.fills(), expectedFills) << describe(p);
  }
  EXPECT_GT(compared, 500);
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
        // Below about 2.8e-14 every test p-value near 0 lies within the
        // margin, so the exact minimum walks much of the group.
        // Around the margin, p(u_min) alone may not settle acceptance.
        for (const double alpha : {1e-4, 3e-14, 1e-14, 1e-15, 0.0}) {
          const RunParameters p{3, row.lambda, 40, 25, alpha, independent, row.df, seed};
          std::uint64_t fills = 0, expectedFills = 0;
          const auto expected = referenceRanks(p, INT64_MAX, &expectedFills);
          ASSERT_EQ(fastRanks(p, &fills), *expected) << describe(p);
          ASSERT_EQ(fills, expectedFills) << describe(p);
        }
      }
    }
  }
}

// Smallest test p-values near a tiny alpha, within the margin of it, where
// p(u_min) alone decides acceptance unless it lies just above alpha. Every
// line is 0 here (no reference p-value comes near alpha), so the fills are
// what tells a wrong acceptance.
TEST(FastRanking, SmallestTestPValueNearATinyAlpha) {
  for (const double lambda : {30.0, 36.0, 45.0}) {
    for (const double alpha : {1e-15, 5e-15, 2e-14}) {
      for (std::int32_t seed = 1; seed <= 6; ++seed) {
        const RunParameters p{5, lambda, 40, 25, alpha, seed % 2, 1, seed};
        std::uint64_t fills = 0, expectedFills = 0;
        const auto expected = referenceRanks(p, INT64_MAX, &expectedFills);
        ASSERT_EQ(fastRanks(p, &fills), *expected) << describe(p);
        ASSERT_EQ(fills, expectedFills) << describe(p);
      }
    }
  }
}

// Long runs of small formula cells: grid cells recur, so most fills are
// ranked from coarse and then fine grid bounds on m.
TEST(FastRanking, LongFormulaRunsMatchThePlainLoop) {
  const RunParameters rows[] = {
      {4000, 3, 4, 100, 0.05, 1, 2, 42},
      {4000, 3, 4, 100, 0.05, 0, 2, 7},
      {6000, 1, 2, 12, 0.2, 1, 1, -5},  // up to smallRange records: ties keep fill order
      {3000, 20, 3, 40, 1e-3, 1, 4, 99},
  };
  for (const auto& p : rows) {
    ASSERT_EQ(fastRanks(p), *referenceRanks(p)) << describe(p);
  }
}

// rankOfFill must give what sorting the set and taking the first test record
// gives, ties included, for sets laid out as fills are (test records first).
TEST(FastRanking, RankOfFillAgreesWithTheSortOnTies) {
  struct Case {
    const char* name;
    std::vector<PRecord> records;
  };
  std::vector<Case> cases;
  {
    std::vector<PRecord> twenty(20, PRecord{0, 0.5});
    twenty[0] = {1, 0.1};
    twenty[1] = {1, 0.3};
    twenty[2] = {1, 0.3};
    twenty[10] = {0, 0.1};
    cases.push_back({"twenty-record example", twenty});
  }
  cases.push_back({"four-record example", {{1, 0.5}, {1, 0.25}, {0, 0.25}, {0, 0.125}}});
  for (const int n : {2, 16, 17, 18, 20, 33}) {
    std::vector<PRecord> equal(static_cast<std::size_t>(n), PRecord{0, 0.25});
    equal[0].label = 1;
    cases.push_back({"all equal, one test", equal});
    equal[1].label = 1;
    cases.push_back({"all equal, two tests", equal});
  }
  // Random sets over a few values, so that ties are common.
  std::mt19937 pick(17);
  for (int c = 0; c < 3000; ++c) {
    std::vector<PRecord> records(static_cast<std::size_t>(std::uniform_int_distribution<int>(1, 70)(pick)));
    const int tests = std::uniform_int_distribution<int>(0, static_cast<int>(records.size()))(pick);
    for (std::size_t j = 0; j < records.size(); ++j) {
      records[j] = {static_cast<int>(j) < tests ? 1 : 0, 0.125 * std::uniform_int_distribution<int>(1, 4)(pick)};
    }
    cases.push_back({"random", records});
  }
  for (auto& c : cases) {
    std::vector<PRecord> sorted = c.records;
    const auto n = static_cast<std::int32_t>(sorted.size());
    sortRecords(sorted.data(), n);
    EXPECT_EQ(rankOfFill(c.records.data(), n), firstTestIndex(sorted.data(), n)) << c.name << ", n = " << n;
  }
}

// Uniform fills are replayed as (draw, label) records: the same sort must
// leave them in the order that sorting their p-values gives, ties included.
TEST(FastRanking, DrawRecordsSortAsTheirPValues) {
  std::mt19937 pick(23);
  for (int c = 0; c < 3000; ++c) {
    const int n = std::uniform_int_distribution<int>(1, c % 10 == 0 ? 3000 : 70)(pick);
    const int tests = std::uniform_int_distribution<int>(0, n)(pick);
    // Few distinct draws, 0 and 2^32 - 1 among them, so ties are common.
    const std::uint32_t values[] = {0u, 1u, 2u, 77u, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    std::vector<DrawRecord> draws(static_cast<std::size_t>(n));
    std::vector<PRecord> records(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j) {
      const std::uint32_t k = values[std::uniform_int_distribution<int>(0, 6)(pick)];
      draws[static_cast<std::size_t>(j)] = {k, j < tests ? 1 : 0};
      records[static_cast<std::size_t>(j)] = {j < tests ? 1 : 0, Rndm::deviate(k)};
    }
    std::vector<DrawRecord> sortedDraws = draws;
    sortRecords(sortedDraws.data(), n);
    sortRecords(records.data(), n);
    for (int j = 0; j < n; ++j) {
      ASSERT_EQ(Rndm::deviate(sortedDraws[static_cast<std::size_t>(j)].k), records[static_cast<std::size_t>(j)].p);
      ASSERT_EQ(sortedDraws[static_cast<std::size_t>(j)].label, records[static_cast<std::size_t>(j)].label)
          << "case " << c << ", n " << n << ", position " << j;
    }
    EXPECT_EQ(rankOfFill(draws.data(), n), firstTestIndex(records.data(), n)) << "case " << c;
  }
}

// Generator seeds whose stream repeats the first combined value j draws
// later: with one test record and j + 1 or more records in all, a reference
// draw ties with the test draw exactly (found by a search over seeds).
TEST(FastRanking, TiedDrawsFromTheGeneratorAgreeWithTheSort) {
  const struct {
    std::uint32_t seeds[6];
    int repeatAt;
  } rows[] = {
      {{4239659667u, 549364720u, 229902741u, 3937490811u, 8688253u, 416980531u}, 21},
      {{3425710747u, 4059052977u, 3141815838u, 3334646401u, 4074996458u, 1470465157u}, 24},
      {{347604983u, 3153378824u, 1884267946u, 986940722u, 2008300900u, 403461878u}, 10},
      {{3913517359u, 2079559275u, 1285098754u, 3479137093u, 914348368u, 141700859u}, 4},
      {{2540870019u, 1001163726u, 1625838466u, 3531456360u, 663339359u, 890461835u}, 3},
  };
  for (const auto& row : rows) {
    for (const int n : {row.repeatAt + 1, 16, 17, 30}) {
      if (n <= row.repeatAt) continue;
      const RunParameters p{1, 0.0, 1, n - 1, 1.0, 1, 1.0, 1};
      const auto& s = row.seeds;
      RunGenerator generator(1);
      OuProcess process(generator);
      generator.setSeeds(s[0], s[1], s[2], s[3], s[4], s[5]);
      Gauss<Rndm> plainGenerator(1);
      OuProcess plain(plainGenerator);
      plainGenerator.setSeeds(s[0], s[1], s[2], s[3], s[4], s[5]);

      Rndm stream(0);
      stream.setSeeds(s[0], s[1], s[2], s[3], s[4], s[5]);
      const std::uint32_t first = stream();
      for (int j = 1; j < row.repeatAt; ++j) stream();
      ASSERT_EQ(stream(), first) << "the seeds no longer give a tie";

      std::vector<PRecord> records(static_cast<std::size_t>(n));
      fillRecords(p, plainGenerator, plain, records.data());
      sortRecords(records.data(), n);
      Ranker ranker(p, generator, process);
      EXPECT_EQ(ranker.replicate(), firstTestIndex(records.data(), n)) << "repeat at " << row.repeatAt << ", n " << n;
      // Both consumed the same draws.
      EXPECT_EQ(generator(), plainGenerator());
    }
  }
}

// drawsBelow(q) is the exact boundary between deviates below q and the rest.
TEST(FastRanking, DrawsBelowIsExact) {
  std::mt19937_64 pick(3);
  std::vector<double> qs = {0.0, -1.0, 0x1p-126, 0x1p-125, Rndm::scale, Rndm::deviate(1), 1.0, 1.5,
                            Rndm::deviate(4294967294u), std::nextafter(1.0, 0.0)};
  for (int i = 0; i < 20000; ++i) {
    const double q = std::pow(2.0, -33.0 * std::uniform_real_distribution<double>(0, 1)(pick));
    qs.push_back(q);
    qs.push_back(Rndm::deviate(static_cast<std::uint32_t>(pick())));  // exactly a deviate
  }
  for (const double q : qs) {
    const std::uint64_t k = drawsBelow(q);
    ASSERT_LE(k, std::uint64_t{1} << 32);
    if (k > 0) {
      ASSERT_LT(Rndm::deviate(static_cast<std::uint32_t>(k - 1)), q) << q;
    }
    if (k < (std::uint64_t{1} << 32)) {
      ASSERT_GE(Rndm::deviate(static_cast<std::uint32_t>(k)), q) << q;
    }
  }
}

// The margin the bounds rely on: as u rises, the computed p-value never
// falls below an earlier one by more than margin(earlier), on dense grids
// (log-spaced u, runs of consecutive deviates, runs of neighbouring doubles).
// bench/monotonicity measures the largest drop on a wider grid.
TEST(FastRanking, PValueNeverFallsByMoreThanTheMargin) {
  const struct {
    double lambda, df;
  } rows[] = {{0.3, 0.5}, {5, 1}, {5, 2}, {20, 20}, {400, 1}, {2000, 100}, {0.01, 1000}};
  for (const auto& row : rows) {
    std::vector<double> us;
    for (int i = 0; i <= 1500; ++i) us.push_back(std::pow(2.0, -32.0 * (1.0 - i / 1500.0)));
    for (const double centre : {1e-7, 0.01, 0.5, 0.99}) {
      const auto k0 = static_cast<std::uint32_t>(centre / Rndm::scale);
      for (std::uint32_t k = k0; k < k0 + 200; ++k) us.push_back(Rndm::deviate(k));
      double u = centre;
      for (int i = 0; i < 200; ++i, u = std::nextafter(u, 2.0)) us.push_back(u);
    }
    std::sort(us.begin(), us.end());
    double floor = 0.0;
    for (const double u : us) {
      const double p = noncentralChiSquarePValue(u, row.lambda, row.df);
      ASSERT_GE(p, floor) << "lambda " << row.lambda << " df " << row.df << " u " << u;
      floor = std::fmax(floor, p - ChiSquareBounds::margin(p));
    }
  }
}

// Grid bounds hold for every u in a cell; state cuts classify every state.
TEST(FastRanking, BoundsAndCutsHold) {
  ChiSquareBounds bounds(5.0, 1.0);
  std::mt19937_64 pick(5);
  for (const auto grid : {ChiSquareBounds::Grid::coarse, ChiSquareBounds::Grid::fine}) {
    for (int i = 0; i < 300; ++i) {
      const double u = std::pow(2.0, -32.0 * std::uniform_real_distribution<double>(0, 1)(pick));
      const auto range = bounds.around(u, grid);
      const double p = bounds.exact(u);
      ASSERT_LE(range.lower, p) << u;
      ASSERT_GE(range.upper, p) << u;
      ASSERT_LE(range.lower, bounds.exact(std::fmin(1.0, u * 1.01))) << u;
    }
  }
  // A fine cell lies within its coarse cell, so its range does too (up to
  // the margins, which are the same).
  for (int i = 0; i < 300; ++i) {
    const double u = std::pow(2.0, -32.0 * std::uniform_real_distribution<double>(0, 1)(pick));
    const auto coarse = bounds.around(u, ChiSquareBounds::Grid::coarse);
    const auto fine = bounds.around(u, ChiSquareBounds::Grid::fine);
    ASSERT_GE(fine.lower, coarse.lower) << u;
    ASSERT_LE(fine.upper, coarse.upper) << u;
  }

  StateCuts cuts(0.0, OuProcess::stationarySd());
  for (int i = 0; i < 400; ++i) {
    const double q = i % 10 == 0 ? 0x1p-53 * (i % 7) : std::pow(10.0, -17.0 * std::uniform_real_distribution<double>(0, 1)(pick));
    for (const auto cut : {cuts.exact(q, q), cuts.cached(q, q)}) {
      ASSERT_LE(cut.lower, cut.upper);
      // States on a fine grid on both sides of each cut.
      for (const double edge : {cut.lower, cut.upper}) {
        if (!std::isfinite(edge)) continue;
        for (int j = -200; j <= 200; ++j) {
          const double x = edge + j * 1e-7 * (std::fabs(edge) + 1.0);
          const double p = OuProcess::pValueAt(x);
          if (x < cut.lower) {
            ASSERT_GT(p, q) << "state " << x << " q " << q;
          }
          if (x > cut.upper) {
            ASSERT_LT(p, q) << "state " << x << " q " << q;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace pvrank

namespace pvrank {
namespace {

// At a tiny alpha the draws that accept are a few near 0, counted one by one
// (here p rises with k from p(0) = 0).
TEST(FastRanking, AcceptingTestDrawsAtATinyAlpha) {
  const ChiSquareBounds bounds(2.5, 12);
  EXPECT_EQ(acceptingTestDraws(bounds, 0.0), 1u);
  EXPECT_EQ(acceptingTestDraws(bounds, bounds.exact(Rndm::deviate(3))), 4u);
  const AlphaCut cut = findAlphaCut(bounds, 0.0);
  EXPECT_LE(cut.accepted, 1u);
  EXPECT_LE(cut.rejected, 256u) << "a fill far from 0 must be judged without a p-value";
}

}  // namespace
}  // namespace pvrank
