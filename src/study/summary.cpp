#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "pvalues/boost_policy.h"
#include "pvalues/ou_process.h"
#include "pvalues/pvalues.h"
#include "sim/limits.h"
#include "sim/numbers.h"
#include "study/study.h"
#include "study/summary.h"

namespace pvrank::study {
namespace {

constexpr double notAvailable = std::numeric_limits<double>::quiet_NaN();
// How often the summary looks at the stop flag, in cells.
constexpr std::size_t stopCheckCells = 256;

// Null cells have a known rank law.
bool isNullCell(const RunParameters& cell) {
  return !usesChiSquareFormula(cell.noncentrality) && cell.independent != 0;
}

struct Interval {
  double lo;
  double hi;
};

// Wilson's score interval for a proportion p of n, with quantile q.
Interval wilson(double p, double n, double q) {
  const double q2 = q * q;
  const double denominator = 1.0 + q2 / n;
  const double centre = (p + q2 / (2.0 * n)) / denominator;
  const double half = q * std::sqrt(p * (1.0 - p) / n + q2 / (4.0 * n * n)) / denominator;
  return {std::fmax(0.0, centre - half), std::fmin(1.0, centre + half)};
}

// Chi-square goodness of fit of the counts against the exact null law.
// Adjacent ranks are pooled from rank 0 on until a bin expects 5 or more,
// up to the largest rank seen; the ranks above it form one last bin, and a
// last bin expecting less than 5 joins the one before. NaN with fewer than
// two bins (a degenerate law, or too few replicates).
double nullGoodnessOfFit(const std::vector<std::pair<std::int32_t, std::uint64_t>>& counts, std::int64_t replicates,
                         const RunParameters& cell) {
  if (cell.testCount <= 0 || counts.empty()) return notAvailable;
  const double total = static_cast<double>(replicates);
  const double t = cell.testCount;
  const double r = cell.refCount;
  const std::int32_t largest = counts.back().first;
  std::vector<double> expected;
  std::vector<double> observed;
  double binExpected = 0.0;
  double binObserved = 0.0;
  double seen = 0.0;  // expected count of the ranks passed so far
  double law = t / (t + r);  // P(rank = j), by P(j + 1) / P(j) = (r - j) / (t + r - 1 - j)
  auto count = counts.begin();
  for (std::int32_t j = 0; j <= largest && j <= cell.refCount; ++j) {
    binExpected += total * law;
    seen += total * law;
    if (count != counts.end() && count->first == j) {
      binObserved += static_cast<double>(count->second);
      ++count;
    }
    if (binExpected >= 5.0) {
      expected.push_back(binExpected);
      observed.push_back(binObserved);
      binExpected = binObserved = 0.0;
    }
    law *= (r - j) / (t + r - 1.0 - j);
  }
  // Ranks the law does not reach cannot occur; were one there, the fit fails.
  for (; count != counts.end(); ++count) binObserved += static_cast<double>(count->second);
  binExpected += std::fmax(0.0, total - seen);
  if (binExpected >= 5.0 || expected.empty()) {
    expected.push_back(binExpected);
    observed.push_back(binObserved);
  } else {
    expected.back() += binExpected;
    observed.back() += binObserved;
  }
  if (expected.size() < 2) return notAvailable;
  double statistic = 0.0;
  for (std::size_t b = 0; b < expected.size(); ++b) {
    const double d = observed[b] - expected[b];
    statistic += d * d / expected[b];
  }
  const boost::math::chi_squared_distribution<double, MathPolicy> law2(static_cast<double>(expected.size() - 1));
  return boost::math::cdf(boost::math::complement(law2, statistic));
}

// The shortest text that reads back as the same double, and whole numbers
// below 10^15 in full (100000, not 1e+05); empty for no value.
std::string number(double value) {
  if (std::isnan(value)) return std::string();
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 0).ptr;
    return std::string(text, end);
  }
  return shortestText(value);
}

// A CSV field: quoted when it holds a separator, a quote, a line break, or
// space at either end; quotes doubled.
std::string csvField(const std::string& text) {
  const bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' ' || text.front() == '\t' ||
                                        text.back() == '\t'));
  if (!quote) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Overlapping batch means over a cell's chunks (Meketon and Schmeiser 1984,
// pooled over independent runs): with windows of m replicates whose means
// lie around the cell's mean mu, sum (W_j / m - mu)^2 has expectation
// J sigma^2 (1 / m - 1 / N) for J windows among N replicates, sigma^2 being N
// times the variance of the mean. Degrees of freedom: 1.5 (n / m - 1) within
// each chunk of n, and K - 1 between the K chunks.
struct BatchMeans {
  bool available = false;
  double variance = 0.0;  // sigma^2 of the ranks' mean, and of P(rank = 0)'s
  double zeroVariance = 0.0;
  double dof = 0.0;
};

double windowSquares(const WindowSums& w, std::int64_t windows, double m, double mu) {
  const double shift = static_cast<double>(w.first) - m * mu;
  return (w.squares + 2.0 * shift * w.sum + static_cast<double>(windows) * shift * shift) / (m * m);
}

// The window size for a process cell's batch means: 4 (1 + rho) / (1 - rho)
// rounded up, for rho = exp(-theta dt refCount) the process's correlation
// across one fill, and the largest size every chunk keeps at or below it.
std::int64_t batchWindow(const RunParameters& cell, const CellResult& result) {
  const double relaxationSteps = 1.0 / (OuProcess::theta * OuProcess::dt);
  const double rho = std::exp(-cell.refCount * static_cast<double>(OuProcess::stepsPerValue) / relaxationSteps);
  const double wanted = std::ceil(4.0 * (1.0 + rho) / (1.0 - rho));
  std::int64_t common = largestWindow;
  for (const ChunkRecord& chunk : result.chunks) {
    common = std::min(common, chunk.levels.empty() ? 0 : chunk.levels.back().size);
  }
  std::int64_t window = 0;
  for (std::int64_t size = 1; size <= common && static_cast<double>(size) <= std::max(1.0, wanted); size *= 2) window = size;
  return window;
}

const WindowLevel* levelOf(const ChunkRecord& chunk, std::int64_t size) {
  for (const WindowLevel& level : chunk.levels) {
    if (level.size == size) return &level;
  }
  return nullptr;
}

BatchMeans batchMeans(const CellResult& cell, std::int64_t window, double n, double mean, double zeros) {
  BatchMeans out;
  const double m = static_cast<double>(window);
  if (window <= 0 || !(n > m)) return out;
  double rankSquares = 0.0;
  double zeroSquares = 0.0;
  double windows = 0.0;
  for (const ChunkRecord& chunk : cell.chunks) {
    const WindowLevel* level = levelOf(chunk, window);
    if (level == nullptr) return out;
    rankSquares += windowSquares(level->rank, level->windows, m, mean);
    zeroSquares += windowSquares(level->zero, level->windows, m, zeros);
    windows += static_cast<double>(level->windows);
    out.dof += 1.5 * (static_cast<double>(chunk.replicates) / m - 1.0);
  }
  out.dof += static_cast<double>(cell.chunks.size()) - 1.0;
  if (!(out.dof >= 1.0) || windows == 0.0) return out;
  const double scale = windows * (1.0 / m - 1.0 / n);
  out.available = true;
  out.variance = std::fmax(0.0, rankSquares / scale);
  out.zeroVariance = std::fmax(0.0, zeroSquares / scale);
  return out;
}

}  // namespace

namespace {

// Mean, P(rank = 0), spread and quantiles of the counts; returns the ranks'
// variance. Sums in rank order, so the result is the same however chunks ran.
double describeCounts(const std::vector<std::pair<std::int32_t, std::uint64_t>>& counts, CellSummary& s) {
  const double n = static_cast<double>(s.replicates);
  double sum = 0.0;
  for (const auto& [rank, count] : counts) sum += static_cast<double>(rank) * static_cast<double>(count);
  s.meanRank = sum / n;
  const double zeros = !counts.empty() && counts.front().first == 0 ? static_cast<double>(counts.front().second) : 0.0;
  s.pRank0 = zeros / n;
  double squares = 0.0;
  for (const auto& [rank, count] : counts) {
    const double d = static_cast<double>(rank) - s.meanRank;
    squares += d * d * static_cast<double>(count);
  }
  const double variance = s.replicates > 1 ? squares / (n - 1.0) : notAvailable;
  s.rankSd = std::sqrt(variance);
  // Least rank whose cumulative count reaches q of the total, in integers.
  const auto quantile = [&counts, &s](std::uint64_t percent) {
    std::uint64_t cumulative = 0;
    for (const auto& [rank, count] : counts) {
      cumulative += count;
      if (cumulative * 100 >= percent * static_cast<std::uint64_t>(s.replicates)) return rank;
    }
    return counts.back().first;
  };
  s.rankQ50 = quantile(50);
  s.rankQ90 = quantile(90);
  s.rankQ99 = quantile(99);
  return variance;
}

// Errors and intervals of independent replicates.
void iidErrors(double variance, const Quantiles& q, CellSummary& s) {
  const double n = static_cast<double>(s.replicates);
  s.seMethod = "iid";
  s.meanRankSe = std::sqrt(variance / n);
  s.meanRankLo = s.meanRank - q.normal * s.meanRankSe;
  s.meanRankHi = s.meanRank + q.normal * s.meanRankSe;
  s.ess = n;
  const Interval interval = wilson(s.pRank0, n, q.normal);
  s.pRank0Lo = interval.lo;
  s.pRank0Hi = interval.hi;
}

// Errors and intervals of a process cell's correlated replicates.
void batchErrors(const CellResult& cell, std::int64_t window, double variance, const Quantiles& q, CellSummary& s) {
  const double n = static_cast<double>(s.replicates);
  const BatchMeans batches = batchMeans(cell, window, n, s.meanRank, s.pRank0);
  if (!batches.available) {
    s.seMethod = "too_few_replicates";
    s.meanRankSe = s.meanRankLo = s.meanRankHi = notAvailable;
    s.pRank0Lo = s.pRank0Hi = s.ess = notAvailable;
    return;
  }
  s.seMethod = "overlapping_batch_means";
  const double t = q.t(batches.dof);
  s.meanRankSe = std::sqrt(batches.variance / n);
  s.meanRankLo = s.meanRank - t * s.meanRankSe;
  s.meanRankHi = s.meanRank + t * s.meanRankSe;
  s.ess = batches.variance > 0.0 && variance > 0.0 ? std::fmin(n, n * variance / batches.variance) : n;
  const bool between = s.pRank0 > 0.0 && s.pRank0 < 1.0 && batches.zeroVariance > 0.0;
  const double effective = between ? std::fmin(n, n * s.pRank0 * (1.0 - s.pRank0) / batches.zeroVariance) : s.ess;
  const Interval interval = wilson(s.pRank0, effective, t);
  s.pRank0Lo = interval.lo;
  s.pRank0Hi = interval.hi;
}

}  // namespace

Quantiles Quantiles::at(double level) {
  Quantiles q;
  q.upper = (1.0 + level) / 2.0;
  q.normal = boost::math::quantile(boost::math::normal_distribution<double, MathPolicy>(), q.upper);
  return q;
}

double Quantiles::t(double dof) const {
  return boost::math::quantile(boost::math::students_t_distribution<double, MathPolicy>(dof), upper);
}

CellSummary summariseCell(const RunParameters& cell, std::int64_t burnIn, const CellResult& result, const Quantiles& q) {
  const auto counts = result.counts.entries();
  CellSummary s;
  s.chunks = static_cast<std::int64_t>(result.chunks.size());
  s.burnIn = burnIn;
  s.replicates = result.replicates();
  const double variance = describeCounts(counts, s);
  if (cell.independent == 0 && cell.refCount > 0) {
    batchErrors(result, batchWindow(cell, result), variance, q, s);
  } else {
    iidErrors(variance, q, s);
  }
  s.fillsPerReplicate = static_cast<double>(result.fills()) / static_cast<double>(s.replicates);
  if (isNullCell(cell)) {
    s.exactMeanRank = cell.testCount > 0 ? static_cast<double>(cell.refCount) / (cell.testCount + 1.0)
                                         : static_cast<double>(cell.refCount);
    s.nullGofP = nullGoodnessOfFit(counts, s.replicates, cell);
  } else {
    s.exactMeanRank = s.nullGofP = notAvailable;
  }
  return s;
}

std::int64_t batchSize(const RunParameters& cell, const CellResult& result) { return batchWindow(cell, result); }

double halfWidth(const CellSummary& summary, TargetStatistic statistic) {
  return statistic == TargetStatistic::meanRank ? (summary.meanRankHi - summary.meanRankLo) / 2.0
                                                : (summary.pRank0Hi - summary.pRank0Lo) / 2.0;
}

bool meetsTargets(const CellSummary& summary, const std::vector<Target>& targets) {
  for (const Target& target : targets) {
    if (!(halfWidth(summary, target.statistic) <= target.halfWidth)) return false;
  }
  return true;
}

namespace {

// Whether the cell met its targets, and the replicates that would meet them
// all by the rule that the half-width falls as one over the root of the
// replicates, up to the end of a chunk.
void targetColumns(const Plan& plan, const CellPlan& cell, const CellResult& result, CellSummary& s) {
  s.targetMet = result.targetMet ? 1 : 0;
  double needed = 0.0;
  for (const Target& target : plan.targets) {
    const double ratio = halfWidth(s, target.statistic) / target.halfWidth;
    needed = std::fmax(needed, static_cast<double>(s.replicates) * ratio * ratio);
  }
  if (std::isnan(needed)) {
    s.replicatesNeeded = notAvailable;
    return;
  }
  const double most = static_cast<double>(maxReplicatesRule.most);
  const auto wanted = static_cast<std::int64_t>(std::ceil(std::fmin(std::fmax(needed, 1.0), most)));
  const std::int64_t last = cell.sequence.chunksFor(wanted) - 1;
  s.replicatesNeeded = static_cast<double>(
      std::min(cell.sequence.start(last) + cell.sequence.size(last), maxReplicatesRule.most));
}

}  // namespace

std::vector<CellSummary> summarize(const Design& design, const StudyResult& result, const StopFlag* stop,
                                   const std::function<void()>& tick) {
  if (!result.complete()) throw std::logic_error("summarize needs every chunk");
  const Plan& plan = result.plan;
  const Quantiles q = Quantiles::at(plan.level);
  std::vector<CellSummary> summaries;
  summaries.reserve(design.cells.size());
  for (std::size_t c = 0; c < design.cells.size(); ++c) {
    if (c % stopCheckCells == 0) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw Stopped();
      if (tick) tick();
    }
    CellSummary s = summariseCell(design.cells[c], plan.cells[c].burnIn, result.cells[c], q);
    s.level = plan.level;
    if (plan.targeted()) targetColumns(plan, plan.cells[c], result.cells[c], s);
    summaries.push_back(s);
  }
  return summaries;
}

namespace {

using C = CellSummary;
using K = ColumnKind;

SummaryColumn whole(const char* name, ColumnKind kind, std::int64_t C::*field, const char* meaning) {
  SummaryColumn column{name, kind, meaning};
  column.whole = field;
  return column;
}

SummaryColumn real(const char* name, double C::*field, const char* meaning, const char* low = "", const char* high = "") {
  SummaryColumn column{name, K::real, meaning};
  column.real = field;
  column.low = low;
  column.high = high;
  return column;
}

SummaryColumn text(const char* name, const char* C::*field, const char* meaning) {
  SummaryColumn column{name, K::text, meaning};
  column.text = field;
  return column;
}

}  // namespace

const char* columnKindName(ColumnKind kind) {
  switch (kind) {
    case K::integer: return "integer";
    case K::count: return "count";
    case K::real: return "real";
    case K::text: return "text";
    case K::flag: return "flag";
  }
  return "";
}

const std::vector<SummaryColumn>& summaryColumns() {
  static const std::vector<SummaryColumn> columns = {
      whole("replicates", K::count, &C::replicates, "replicates kept"),
      real("mean_rank", &C::meanRank, "the mean rank", "mean_rank_lo", "mean_rank_hi"),
      real("mean_rank_se", &C::meanRankSe, "the mean rank's standard error"),
      real("mean_rank_lo", &C::meanRankLo, "the lower end of the mean rank's interval"),
      real("mean_rank_hi", &C::meanRankHi, "the upper end of the mean rank's interval"),
      real("p_rank0", &C::pRank0, "the fraction of replicates with rank 0", "p_rank0_lo", "p_rank0_hi"),
      real("p_rank0_lo", &C::pRank0Lo, "the lower end of P(rank = 0)'s interval"),
      real("p_rank0_hi", &C::pRank0Hi, "the upper end of P(rank = 0)'s interval"),
      whole("rank_q50", K::integer, &C::rankQ50, "the least rank whose cumulative count reaches 50%"),
      whole("rank_q90", K::integer, &C::rankQ90, "the least rank whose cumulative count reaches 90%"),
      whole("rank_q99", K::integer, &C::rankQ99, "the least rank whose cumulative count reaches 99%"),
      real("fills_per_replicate", &C::fillsPerReplicate, "fills per kept replicate"),
      real("exact_mean_rank", &C::exactMeanRank, "the exact mean rank, where the law is known"),
      real("null_gof_p", &C::nullGofP, "the goodness-of-fit p-value against the exact null law"),
      whole("burn_in", K::integer, &C::burnIn, "replicates discarded at the start of every chunk"),
      whole("chunks", K::integer, &C::chunks, "the number of chunks"),
      text("se_method", &C::seMethod, "how the error was found: iid, overlapping_batch_means or too_few_replicates"),
      real("rank_sd", &C::rankSd, "the ranks' standard deviation"),
      real("ess", &C::ess, "the effective number of independent replicates"),
      whole("target_met", K::flag, &C::targetMet, "with a target: TRUE when every half-width met its target"),
      real("replicates_needed", &C::replicatesNeeded,
           "with a target: the replicates that would meet every target, to the end of a chunk"),
      real("interval_level", &C::level, "the level of every interval in the row"),
  };
  return columns;
}

std::string columnText(const SummaryColumn& column, const CellSummary& summary) {
  switch (column.kind) {
    case K::integer:
    case K::count: return std::to_string(summary.*column.whole);
    case K::real: return number(summary.*column.real);
    case K::text: return summary.*column.text;
    case K::flag: {
      const std::int64_t flag = summary.*column.whole;
      return flag < 0 ? "" : flag > 0 ? "TRUE" : "FALSE";
    }
  }
  return "";
}

std::string columnsCsv() {
  std::string out = "name,kind,low,high,meaning\n";
  for (const SummaryColumn& column : summaryColumns()) {
    out += std::string(column.name) + "," + columnKindName(column.kind) + "," + column.low + "," + column.high + "," +
           csvField(column.meaning) + "\n";
  }
  return out;
}

std::string summaryCsv(const Design& design, const std::vector<CellSummary>& summaries) {
  const auto designColumn = [&design](std::size_t c) { return !design.replicatesColumn || *design.replicatesColumn != c; };
  const auto& columns = summaryColumns();
  std::string out;
  for (std::size_t c = 0; c < design.table.header.size(); ++c) {
    if (designColumn(c)) out += csvField(design.table.header[c]) + ",";
  }
  for (std::size_t c = 0; c < columns.size(); ++c) out += std::string(columns[c].name) + (c + 1 < columns.size() ? "," : "\n");
  for (std::size_t r = 0; r < summaries.size(); ++r) {
    const auto& row = design.table.rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (designColumn(c)) out += csvField(row[c]) + ",";
    }
    for (std::size_t c = 0; c < columns.size(); ++c) {
      out += columnText(columns[c], summaries[r]) + (c + 1 < columns.size() ? "," : "\n");
    }
  }
  return out;
}

std::string summaryCsv(const Design& design, const StudyResult& result) {
  return summaryCsv(design, summarize(design, result));
}

std::uint64_t histogramRows(const StudyResult& result) {
  std::uint64_t rows = 0;
  for (const CellResult& cell : result.cells) cell.counts.forEach([&rows](std::int32_t, std::uint64_t) { ++rows; });
  return rows;
}

std::string histogramCsv(const StudyResult& result) {
  if (!result.complete()) throw std::logic_error("histogramCsv needs every chunk");
  std::string out = "cell,rank,count\n";
  for (std::size_t c = 0; c < result.cells.size(); ++c) {
    result.cells[c].counts.forEach([&out, c](std::int32_t rank, std::uint64_t count) {
      out += std::to_string(c + 1) + "," + std::to_string(rank) + "," + std::to_string(count) + "\n";
    });
  }
  return out;
}

}  // namespace pvrank::study
