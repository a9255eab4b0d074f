#pragma once

// The statistics of every cell, and the table's columns described once for
// the CSV writer, the packages' conversions, the plot program and the manual
// page's check.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "study/design.h"
#include "study/runner.h"

namespace pvrank::study {

struct CellSummary {
  std::int64_t replicates = 0;
  std::int64_t chunks = 0;
  std::int64_t burnIn = 0;
  double meanRank = 0.0;
  // The ranks' standard deviation (n - 1 in the denominator).
  double rankSd = 0.0;
  // Standard error of the mean: from the ranks' spread when replicates are
  // independent ("iid"); on process cells from overlapping batch means
  // ("overlapping_batch_means") of a window size chosen from the data; NaN
  // with "too_few_replicates" for a single replicate, or too few for any
  // window; 0 with "exact" for a cell filled from its exact law. Interval
  // at the study's level, within [0, refCount]: the normal quantile (iid)
  // or Student's t with the batch means' degrees of freedom.
  double meanRankSe = 0.0;
  double meanRankLo = 0.0;
  double meanRankHi = 0.0;
  const char* seMethod = "iid";
  // Effective number of independent replicates: the replicates on iid
  // cells; replicates x variance / (replicates x se^2) on process cells, at
  // most the replicates.
  double ess = 0.0;
  // P(rank = 0), its standard error (binomial on iid cells, batch means of
  // the indicator of rank 0 on process cells) and a Wilson interval; on
  // process cells with the effective number p(1 - p) / se^2 (the ess when
  // p is 0 or 1), and t's quantile.
  double pRank0 = 0.0;
  double pRank0Se = 0.0;
  double pRank0Lo = 0.0;
  double pRank0Hi = 0.0;
  // Quantiles: the least rank whose cumulative count reaches q of the total.
  std::int64_t rankQ50 = 0;
  std::int64_t rankQ90 = 0;
  std::int64_t rankQ99 = 0;
  double fillsPerReplicate = 0.0;
  // Cells with independent references: the exact mean rank and P(rank = 0)
  // (exact_law.h), and the estimates' distance from them in standard errors
  // (P(rank = 0)'s by the binomial error of the exact value); NaN elsewhere.
  double exactMeanRank = std::numeric_limits<double>::quiet_NaN();
  double exactPRank0 = std::numeric_limits<double>::quiet_NaN();
  double meanRankZ = std::numeric_limits<double>::quiet_NaN();
  double pRank0Z = std::numeric_limits<double>::quiet_NaN();
  // Null cells (test p-values uniform, independent references): a chi-square
  // goodness-of-fit p-value against the exact law (bins pooled to an
  // expected count of 5 or more); NaN elsewhere.
  double nullGofP = std::numeric_limits<double>::quiet_NaN();
  // With a target: 1 when every target was met, 0 when the cell stopped at
  // its most replicates; -1 without. The replicates that would meet them.
  std::int64_t targetMet = -1;
  double replicatesNeeded = std::numeric_limits<double>::quiet_NaN();
  double level = 0.0;  // of the intervals
};

// The quantiles of every interval at a level.
struct Quantiles {
  double upper;  // (1 + level) / 2
  double normal;
  static Quantiles at(double level);
  double t(double dof) const;
};

// The statistics of one cell from what its chunks found.
CellSummary summariseCell(const RunParameters& cell, std::int64_t burnIn, const CellResult& result, const Quantiles& q);
// The window sizes of a process cell's batch means, of the ranks and of the
// indicator of rank 0; 0 where there is no estimate (and on other cells).
struct BatchSizes {
  std::int64_t rank = 0;
  std::int64_t zero = 0;
};
BatchSizes batchSizes(const RunParameters& cell, const CellResult& result);
// A cell filled from its exact law, with no replicate (the study's exact
// option): the law's numbers, errors 0 and intervals collapsed on them.
// Throws std::invalid_argument for a cell without one, MemoryRefusal when
// its law would not fit.
CellSummary exactCellSummary(const RunParameters& cell);
// Half the width of a statistic's interval; NaN when it has none.
double halfWidth(const CellSummary& summary, TargetStatistic statistic);
bool meetsTargets(const CellSummary& summary, const std::vector<Target>& targets);

// The statistics of every cell. Needs a complete result. Throws Stopped;
// calls tick every few hundred cells.
std::vector<CellSummary> summarize(const Design& design, const StudyResult& result, const StopFlag* stop = nullptr,
                                   const std::function<void()>& tick = {});

// How a column's values are held: whole numbers that fit 32 bits, whole
// numbers that may not (R keeps those as doubles), decimals (NaN: no
// value, an empty field), texts, and flags (TRUE, FALSE or empty, as R's
// and pandas' readers take them; held as 1, 0 and -1).
enum class ColumnKind { integer, count, real, text, flag };
const char* columnKindName(ColumnKind kind);

// One column of the summary, after the design's: its name, how it is held,
// what it means, and where a cell's summary keeps it.
struct SummaryColumn {
  const char* name;
  ColumnKind kind;
  const char* meaning;
  std::int64_t CellSummary::*whole = nullptr;  // integer, count and flag columns
  double CellSummary::*real = nullptr;         // real columns
  const char* CellSummary::*text = nullptr;    // text columns
  // For an estimate, the columns of its interval; empty otherwise.
  const char* low = "";
  const char* high = "";
};

// The summary's own columns, in the table's order.
const std::vector<SummaryColumn>& summaryColumns();
// A column's value for a cell as the table writes it: shortest round-trip
// decimals, empty for no value.
std::string columnText(const SummaryColumn& column, const CellSummary& summary);
// The description as CSV (name,kind,low,high,meaning), one row per column:
// low and high name an estimate's interval columns.
std::string columnsCsv();

// The summary: one CSV row per cell, the design's columns as given (but the
// replicates column), then the statistics, decimals in the shortest form
// that reads back as the same double. Needs a complete result.
std::string summaryCsv(const Design& design, const std::vector<CellSummary>& summaries);
std::string summaryCsv(const Design& design, const StudyResult& result);
// The long table "cell,rank,count" (cells from 1).
std::string histogramCsv(const StudyResult& result);

// The rows of the long histogram table (one per cell and rank seen).
std::uint64_t histogramRows(const StudyResult& result);

}  // namespace pvrank::study
