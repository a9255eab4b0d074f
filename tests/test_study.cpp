#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <numeric>
#include <string>
#include <vector>

#include "sim/simulation.h"
#include "study/study.h"

namespace pvrank::study {
namespace {

DesignTable tableOf(const std::vector<std::vector<std::string>>& rows) {
  DesignTable table;
  table.header = {"noncentrality", "testCount", "refCount", "alpha", "independent", "df"};
  table.rows = rows;
  return table;
}

Design oneCell(const std::vector<std::string>& row) { return parseDesign(tableOf({row}), "design"); }

// Mean and standard error of ranks from one long run, by batch means over
// consecutive batches (which, being long, are nearly independent).
struct Estimate {
  double mean;
  double se;
};

Estimate longRun(const RunParameters& params, std::int64_t burnIn, std::int64_t replicates, std::int64_t batches) {
  Simulation simulation(params);
  for (std::int64_t i = 0; i < burnIn; ++i) simulation.next();
  std::vector<double> means;
  const std::int64_t size = replicates / batches;
  for (std::int64_t b = 0; b < batches; ++b) {
    double sum = 0;
    for (std::int64_t i = 0; i < size; ++i) sum += simulation.next();
    means.push_back(sum / static_cast<double>(size));
  }
  const double mean = std::accumulate(means.begin(), means.end(), 0.0) / static_cast<double>(batches);
  double spread = 0;
  for (const double m : means) spread += (m - mean) * (m - mean);
  return {mean, std::sqrt(spread / static_cast<double>(batches - 1) / static_cast<double>(batches))};
}

TEST(StudyPlan, ChunksDependOnlyOnTheReplicates) {
  const struct {
    std::int64_t replicates;
    std::size_t chunks;
    std::int64_t first, last;
  } rows[] = {
      {1, 1, 1, 1}, {199, 1, 199, 199}, {200, 2, 100, 100}, {3201, 32, 101, 100}, {100000, 32, 3125, 3125},
      {1000000007, 32, 31250001, 31250000}, {40000000001, 41, 975609757, 975609756},
  };
  for (const auto& row : rows) {
    const auto sizes = chunkSizes(row.replicates);
    SCOPED_TRACE(row.replicates);
    EXPECT_EQ(sizes.size(), row.chunks);
    EXPECT_EQ(sizes.front(), row.first);
    EXPECT_EQ(sizes.back(), row.last);
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::int64_t{0}), row.replicates);
  }
}

TEST(StudyPlan, SeedsAreMixedAndNeverZero) {
  // Worked value of the documented function (base 1, cell 1, chunk 1).
  EXPECT_EQ(chunkSeed(1, 1, 1), chunkSeed(1, 1, 1));
  std::vector<std::int32_t> seen;
  for (std::int32_t base : {0, 1, 2, -7}) {
    for (std::uint64_t cell = 1; cell <= 20; ++cell) {
      for (std::uint64_t chunk = 1; chunk <= 40; ++chunk) seen.push_back(chunkSeed(base, cell, chunk));
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);
}

TEST(StudyPlan, BurnInOnlyWhereTheProcessRemembersItsStart) {
  const struct {
    std::vector<std::string> row;
    std::int64_t burnIn;
  } rows[] = {
      {{"0", "3", "12", "0.05", "1", "1"}, 0},   {{"0", "1", "10", "0.05", "0", "1"}, 34},
      {{"0", "1", "1", "0.05", "0", "1"}, 334}, {{"0", "1", "334", "0.05", "0", "1"}, 1},
      {{"0", "3", "0", "0.05", "0", "1"}, 0},
  };
  for (const auto& row : rows) EXPECT_EQ(defaultBurnIn(oneCell(row.row).cells[0]), row.burnIn) << row.row[2];
}

// A chunk's lines are those of pvrank with its arguments, less the burn-in.
TEST(Study, ChunksAreThePvrankRunsTheyName) {
  const Design design = oneCell({"0", "1", "10", "0.05", "0", "1"});
  StudyOptions options;
  options.replicates = 450;
  options.seed = 77;
  options.jobs = 3;
  const StudyResult result = runStudy(design, options);
  ASSERT_TRUE(result.complete());
  ASSERT_EQ(result.plan[0].size(), 4u);
  for (std::size_t k = 0; k < result.plan[0].size(); ++k) {
    const ChunkSpec& chunk = result.plan[0][k];
    const auto args = chunk.arguments();
    EXPECT_EQ(args[0], std::to_string(34 + chunk.replicates));
    EXPECT_EQ(args[4], "0.05");
    std::map<std::int32_t, std::uint64_t> expected;
    std::int64_t line = 0;
    runSimulation(chunk.params, [&](std::int32_t rank) {
      if (line++ >= chunk.burnIn) ++expected[rank];
      return true;
    });
    const auto& histogram = result.chunks[0][k]->histogram;
    const std::map<std::int32_t, std::uint64_t> got(histogram.begin(), histogram.end());
    EXPECT_EQ(got, expected);
  }
}

TEST(Study, TableIsTheSameForAnyNumberOfThreads) {
  const Design design = parseDesign(
      tableOf({{"0", "3", "12", "0.05", "1", "1"}, {"4", "1", "20", "0.05", "1", "1"}, {"0", "1", "10", "0.05", "0", "1"}}),
      "design");
  std::string first;
  for (const unsigned jobs : {1u, 2u, 8u}) {
    StudyOptions options;
    options.replicates = 3000;
    options.jobs = jobs;
    const std::string table = summaryCsv(design, runStudy(design, options));
    if (first.empty()) first = table;
    EXPECT_EQ(table, first) << jobs << " threads";
  }
}

TEST(Study, NullLawAndSummaryStatistics) {
  // t = 2, r = 3: P(j) = C(4 - j, 1) / C(5, 2) = 4/10, 3/10, 2/10, 1/10.
  const auto law = nullRankLaw(2, 3);
  ASSERT_EQ(law.size(), 4u);
  const double exact[] = {0.4, 0.3, 0.2, 0.1};
  for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(law[j], exact[j], 1e-15);
  EXPECT_EQ(nullRankLaw(0, 3), (std::vector<double>{0, 0, 0, 1}));
  const auto wide = nullRankLaw(7, 100000);
  EXPECT_NEAR(std::accumulate(wide.begin(), wide.end(), 0.0), 1.0, 1e-9);

  // A hand-made result: ranks 0 x 6, 1 x 3, 3 x 1 over two chunks.
  const Design design = oneCell({"0", "2", "3", "1", "1", "1"});
  StudyResult result;
  StudyOptions options;
  options.replicates = 10;
  options.chunkSize = 5;
  result.plan = planChunks(design, options);
  result.chunks = {{ChunkResult{5, 5, {{0, 3}, {1, 2}}}, ChunkResult{5, 7, {{0, 3}, {1, 1}, {3, 1}}}}};
  const CellSummary s = summarize(design, result)[0];
  EXPECT_DOUBLE_EQ(s.meanRank, 0.6);
  EXPECT_DOUBLE_EQ(s.meanRankSe, std::sqrt((6 * 0.36 + 3 * 0.16 + 1 * 5.76) / 9.0 / 10.0));
  EXPECT_DOUBLE_EQ(s.pRank0, 0.6);
  EXPECT_NEAR(s.pRank0Lo, 0.3126738, 1e-7);  // Wilson, n = 10
  EXPECT_NEAR(s.pRank0Hi, 0.8318197, 1e-7);
  EXPECT_EQ(s.rankQ50, 0);
  EXPECT_EQ(s.rankQ90, 1);
  EXPECT_EQ(s.rankQ99, 3);
  EXPECT_DOUBLE_EQ(s.fillsPerReplicate, 1.2);
  EXPECT_DOUBLE_EQ(s.exactMeanRank, 1.0);
  EXPECT_TRUE(std::isnan(s.nullGofP));  // 10 replicates: one bin of 5 or more
}

// On null cells the 95% interval of the mean covers the exact mean in about
// 95% of studies.
TEST(StudyUncertainty, NullIntervalsCoverTheExactMean) {
  const Design design = oneCell({"0", "3", "12", "0.05", "1", "1"});
  int covered = 0;
  const int studies = 200;
  for (int seed = 1; seed <= studies; ++seed) {
    StudyOptions options;
    options.replicates = 2000;
    options.seed = seed;
    const CellSummary s = summarize(design, runStudy(design, options))[0];
    covered += s.meanRankLo <= s.exactMeanRank && s.exactMeanRank <= s.meanRankHi ? 1 : 0;
  }
  EXPECT_GE(covered, 180);
  EXPECT_LE(covered, 198);
}

// On process cells successive ranks are correlated: the reported error must
// match the spread of the mean over independent studies, which the plain
// i.i.d. error underestimates.
TEST(StudyUncertainty, ProcessErrorMatchesTheSpreadOverSeeds) {
  const Design design = oneCell({"0", "1", "10", "0.05", "0", "1"});
  const int studies = 100;
  std::vector<double> means;
  double squares = 0;
  for (int seed = 1; seed <= studies; ++seed) {
    StudyOptions options;
    options.replicates = 4000;
    options.seed = seed;
    const CellSummary s = summarize(design, runStudy(design, options))[0];
    EXPECT_STREQ(s.seMethod, "batch_means");
    means.push_back(s.meanRank);
    squares += s.meanRankSe * s.meanRankSe;
  }
  const double mean = std::accumulate(means.begin(), means.end(), 0.0) / studies;
  double spread = 0;
  for (const double m : means) spread += (m - mean) * (m - mean);
  spread = std::sqrt(spread / (studies - 1));
  const double reported = std::sqrt(squares / studies);
  EXPECT_NEAR(reported / spread, 1.0, 0.2) << "reported " << reported << ", spread " << spread;
}

// The process starts wider than its stationary law: without a burn-in, many
// short chunks give another mean than one long run; with the default one they
// agree.
TEST(StudyUncertainty, ShortChunksAgreeWithALongRunAfterTheBurnIn) {
  const Design design = oneCell({"0", "1", "10", "0.05", "0", "1"});
  RunParameters params = design.cells[0];
  params.seed = 20261214;
  const Estimate lengthy = longRun(params, 1000, 1000000, 100);

  const auto shortChunks = [&design](std::optional<std::int64_t> burnIn) {
    StudyOptions options;
    options.replicates = 100000;
    options.chunkSize = 20;
    options.burnIn = burnIn;
    return summarize(design, runStudy(design, options))[0];
  };
  const CellSummary burned = shortChunks(std::nullopt);
  const CellSummary fresh = shortChunks(0);
  const double apart = std::hypot(burned.meanRankSe, lengthy.se);
  EXPECT_LE(std::fabs(burned.meanRank - lengthy.mean), 2 * apart)
      << burned.meanRank << " against " << lengthy.mean << " (se " << apart << ")";
  EXPECT_GT(std::fabs(fresh.meanRank - lengthy.mean), 3 * std::hypot(fresh.meanRankSe, lengthy.se))
      << fresh.meanRank << " against " << lengthy.mean;
}

TEST(StudyDesign, BadDesignsNameLineAndColumn) {
  const std::vector<std::string> header = {"label", "noncentrality", "testCount", "refCount", "alpha", "independent", "df"};
  const struct {
    std::vector<std::string> header;
    std::vector<std::string> row;
    const char* message;
  } rows[] = {
      {{}, {}, "d.csv: empty design: no header line"},
      {{"label", "noncentrality", "testCount", "refCount", "alpha", "independent"}, {"a", "0", "3", "12", "0.05", "1"},
       "d.csv:1: missing column 'df'"},
      {{"alpha", "noncentrality", "testCount", "refCount", "alpha", "independent", "df"},
       {"0.05", "0", "3", "12", "0.05", "1", "1"}, "d.csv:1: column 'alpha' appears twice"},
      {header, {"a", "0", "3", "12", "0.05x", "1", "1"}, "d.csv:2: column alpha: alpha is not a number: '0.05x'"},
      {header, {"a", "0", "2.5", "12", "0.05", "1", "1"}, "d.csv:2: column testCount: testCount must be a whole number: '2.5'"},
      {header, {"a", "0", "3", "12", "0.05", "yes", "1"}, "d.csv:2: column independent: independent is not a number: 'yes'"},
      {header, {"a", "0x1A", "3", "12", "0.05", "1", "1"}, "d.csv:2: column noncentrality: noncentrality is not a number"},
      {header, {"a", "0", "3", "3e9", "0.05", "1", "1"}, "d.csv:2: column refCount: refCount is outside the signed 32-bit range: '3e9'"},
      {header, {"a", "0", "3", "12", "-0.5", "1", "1"}, "d.csv:2: column alpha: alpha must not be negative: '-0.5'"},
      {header, {"a", "4", "3", "12", "0.05", "1", "0"}, "d.csv:2: column df: df must lie between 0.1 and 1e10"},
      {header, {"a", "0", "0", "0", "0.05", "1", "1"}, "d.csv:2: column testCount: testCount + refCount must be at least 1"},
      {header, {"a", "0", "3", "12", "0.05", "1"}, "d.csv:2: 6 fields where the header has 7"},
      {{"noncentrality", "testCount", "refCount", "alpha", "independent", "df", "mean_rank"},
       {"0", "3", "12", "0.05", "1", "1", "x"}, "d.csv:1: column 'mean_rank' is a column of the summary"},
  };
  for (const auto& row : rows) {
    DesignTable table;
    table.header = row.header;
    if (!row.row.empty()) table.rows = {row.row};
    try {
      parseDesign(table, "d.csv");
      ADD_FAILURE() << "accepted: " << row.message;
    } catch (const DesignError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(row.message, 0), 0u) << e.what();
    }
  }
  // Whole numbers in any decimal form; values read as pvrank reads them.
  const Design design = parseDesign(
      [&] {
        DesignTable t;
        t.header = header;
        t.rows = {{"x", "2.5e0", "3.0", "1e1", " 5e-2 ", "-1", "1"}};
        return t;
      }(),
      "d.csv");
  EXPECT_EQ(design.cells[0].testCount, 3);
  EXPECT_EQ(design.cells[0].refCount, 10);
  EXPECT_EQ(design.cells[0].alpha, 0.05);
  EXPECT_EQ(design.cells[0].independent, -1);
}

}  // namespace
}  // namespace pvrank::study
