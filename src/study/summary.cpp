#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>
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
// each chunk of n that holds windows of m, and K - 1 between the K such
// chunks. A chunk too short for windows of m still counts in the mean.
struct BatchMeans {
  bool available = false;
  std::int64_t size = 0;
  double variance = 0.0;  // sigma^2
  double dof = 0.0;
};

double windowSquares(const WindowSums& w, std::int64_t windows, double m, double mu) {
  const double shift = static_cast<double>(w.first) - m * mu;
  return (w.squares + 2.0 * shift * w.sum + static_cast<double>(windows) * shift * shift) / (m * m);
}

const WindowLevel* levelOf(const ChunkRecord& chunk, std::int64_t size) {
  for (const WindowLevel& level : chunk.levels) {
    if (level.size == size) return &level;
  }
  return nullptr;
}

// The estimate at one window size, of the ranks or of the indicator of rank 0.
BatchMeans batchMeansAt(const CellResult& cell, std::int64_t size, double n, double mu, WindowSums WindowLevel::*of) {
  BatchMeans out;
  out.size = size;
  const double m = static_cast<double>(size);
  double squares = 0.0;
  double windows = 0.0;
  double chunks = 0.0;
  for (const ChunkRecord& chunk : cell.chunks) {
    const WindowLevel* level = levelOf(chunk, size);
    if (level == nullptr || level->windows == 0) continue;
    squares += windowSquares(level->*of, level->windows, m, mu);
    windows += static_cast<double>(level->windows);
    out.dof += 1.5 * (static_cast<double>(chunk.replicates) / m - 1.0);
    ++chunks;
  }
  out.dof += chunks - 1.0;
  if (windows == 0.0 || !(n > m) || !(out.dof >= 1.0)) return out;
  out.available = true;
  out.variance = std::fmax(0.0, squares / (windows * (1.0 / m - 1.0 / n)));
  return out;
}

// The window size, chosen from the data by the self-consistent window of
// Sokal ("Monte Carlo methods in statistical mechanics", 1997; Madras and
// Sokal 1988) read for batch means: the least stored size m with
// m >= windowFactor tau(m), tau(m) = sigma^2(m) / s^2 the integrated
// autocorrelation time that windows of m see (s^2 the variance of one
// replicate). sigma^2(m) falls short of sigma^2 by about tau / (2 m) of it
// for correlations that decay geometrically, so by about 1 / (2 windowFactor).
// When no size is long enough, the longest that has an estimate.
constexpr double windowFactor = 10.0;

BatchMeans chooseBatchMeans(const CellResult& cell, double n, double mu, double variance, WindowSums WindowLevel::*of) {
  BatchMeans chosen;
  for (std::int64_t size = 1; size <= largestWindow; size *= 2) {
    const BatchMeans at = batchMeansAt(cell, size, n, mu, of);
    if (!at.available) break;
    chosen = at;
    if (!(variance > 0.0) || static_cast<double>(size) * variance >= windowFactor * at.variance) break;
  }
  return chosen;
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

// No error where there is none to estimate: a single replicate, or too few
// for any window of a process cell.
void noErrors(CellSummary& s) {
  s.seMethod = "too_few_replicates";
  s.meanRankSe = s.meanRankLo = s.meanRankHi = notAvailable;
  s.pRank0Se = s.pRank0Lo = s.pRank0Hi = s.ess = notAvailable;
}

// The ranks lie in [0, refCount]: so does the mean's interval.
void meanInterval(double quantile, double refCount, CellSummary& s) {
  s.meanRankLo = std::fmax(0.0, s.meanRank - quantile * s.meanRankSe);
  s.meanRankHi = std::fmin(refCount, s.meanRank + quantile * s.meanRankSe);
}

// Errors and intervals of independent replicates; P(rank = 0)'s error is
// the binomial one.
void iidErrors(double variance, double refCount, const Quantiles& q, CellSummary& s) {
  const double n = static_cast<double>(s.replicates);
  if (s.replicates < 2) return noErrors(s);
  s.seMethod = "iid";
  s.meanRankSe = std::sqrt(variance / n);
  meanInterval(q.normal, refCount, s);
  s.ess = n;
  s.pRank0Se = std::sqrt(s.pRank0 * (1.0 - s.pRank0) / n);
  const Interval interval = wilson(s.pRank0, n, q.normal);
  s.pRank0Lo = interval.lo;
  s.pRank0Hi = interval.hi;
}

// The batch means of both statistics, each with the window size its own
// correlation asks for; P(rank = 0)'s takes the ranks' when every replicate
// has rank 0 or none has.
struct CellBatchMeans {
  BatchMeans rank;
  BatchMeans zero;
};

CellBatchMeans cellBatchMeans(const CellResult& cell, double variance, const CellSummary& s) {
  const double n = static_cast<double>(s.replicates);
  CellBatchMeans out;
  out.rank = chooseBatchMeans(cell, n, s.meanRank, variance, &WindowLevel::rank);
  const bool between = s.pRank0 > 0.0 && s.pRank0 < 1.0;
  out.zero = between ? chooseBatchMeans(cell, n, s.pRank0, s.pRank0 * (1.0 - s.pRank0) * n / (n - 1.0), &WindowLevel::zero)
                     : batchMeansAt(cell, out.rank.size, n, s.pRank0, &WindowLevel::zero);
  return out;
}

// Errors and intervals of a process cell's correlated replicates.
void batchErrors(const CellResult& cell, double variance, double refCount, const Quantiles& q, CellSummary& s) {
  const double n = static_cast<double>(s.replicates);
  const CellBatchMeans batches = cellBatchMeans(cell, variance, s);
  if (!batches.rank.available || !batches.zero.available) return noErrors(s);
  s.seMethod = "overlapping_batch_means";
  s.meanRankSe = std::sqrt(batches.rank.variance / n);
  meanInterval(q.t(batches.rank.dof), refCount, s);
  s.ess = batches.rank.variance > 0.0 && variance > 0.0 ? std::fmin(n, n * variance / batches.rank.variance) : n;
  s.pRank0Se = std::sqrt(batches.zero.variance / n);
  const bool between = s.pRank0 > 0.0 && s.pRank0 < 1.0 && batches.zero.variance > 0.0;
  const double effective = between ? std::fmin(n, n * s.pRank0 * (1.0 - s.pRank0) / batches.zero.variance) : s.ess;
  const Interval interval = wilson(s.pRank0, effective, q.t(batches.zero.dof));
  s.pRank0Lo = interval.lo;
  s.pRank0Hi = interval.hi;
}

bool hasWindows(const RunParameters& cell) { return cell.independent == 0 && cell.refCount > 0; }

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
  const double refCount = cell.refCount;
  if (hasWindows(cell)) {
    batchErrors(result, variance, refCount, q, s);
  } else {
    iidErrors(variance, refCount, q, s);
  }
  s.fillsPerReplicate = static_cast<double>(result.fills()) / static_cast<double>(s.replicates);
  s.nullGofP = isNullCell(cell) ? nullGoodnessOfFit(counts, s.replicates, cell) : notAvailable;
  return s;
}

BatchSizes batchSizes(const RunParameters& cell, const CellResult& result) {
  if (!hasWindows(cell) || result.replicates() < 2) return {};
  CellSummary s;
  s.replicates = result.replicates();
  const double variance = describeCounts(result.counts.entries(), s);
  const CellBatchMeans batches = cellBatchMeans(result, variance, s);
  return {batches.rank.available ? batches.rank.size : 0, batches.zero.available ? batches.zero.size : 0};
}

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

namespace {

// The exact mean rank and P(rank = 0) of a cell with independent
// references: in closed form on null cells, r / (t + 1) and t / (t + r).
std::optional<ExactMoments> momentsOf(const RunParameters& cell) {
  if (cell.independent == 0 || !hasExactLaw(cell)) return std::nullopt;
  if (!isNullCell(cell)) return exactMoments(cell);
  const double t = cell.testCount;
  const double r = cell.refCount;
  ExactMoments m;
  m.meanRank = t > 0 ? r / (t + 1.0) : r;
  m.pRank0 = t > 0 ? t / (t + r) : (r == 0 ? 1.0 : 0.0);
  return m;
}

// The same for every cell of a design: identical cells computed once.
class ExactMomentsCache {
public:
  std::optional<ExactMoments> operator()(const RunParameters& cell) {
    const Key key{bitsOf(cell.noncentrality), cell.testCount, cell.refCount, bitsOf(cell.alpha), cell.independent,
                  bitsOf(cell.df)};
    const auto found = known_.find(key);
    if (found != known_.end()) return found->second;
    return known_[key] = momentsOf(cell);
  }

private:
  static std::uint64_t bitsOf(double x) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
  }
  using Key = std::tuple<std::uint64_t, std::int32_t, std::int32_t, std::uint64_t, std::int32_t, std::uint64_t>;
  std::map<Key, std::optional<ExactMoments>> known_;
};

// The exact values beside the estimates, and the estimates' z against them.
void exactColumns(const std::optional<ExactMoments>& exact, CellSummary& s) {
  if (!exact) return;
  s.exactMeanRank = exact->meanRank;
  s.exactPRank0 = exact->pRank0;
  if (s.meanRankSe > 0.0) s.meanRankZ = (s.meanRank - exact->meanRank) / s.meanRankSe;
  const double binomial = std::sqrt(exact->pRank0 * (1.0 - exact->pRank0) / static_cast<double>(s.replicates));
  if (binomial > 0.0) s.pRank0Z = (s.pRank0 - exact->pRank0) / binomial;
}

}  // namespace

CellSummary exactCellSummary(const RunParameters& cell) {
  const auto moments = momentsOf(cell);
  if (!moments) throw std::invalid_argument(exactLawProblem(cell));
  const std::string refusal = exactRankLawRefusal(cell.refCount);
  if (!refusal.empty()) throw MemoryRefusal(refusal);
  const std::vector<double> law = exactRankLaw(cell);
  CellSummary s;
  s.seMethod = "exact";
  s.meanRank = s.meanRankLo = s.meanRankHi = s.exactMeanRank = moments->meanRank;
  s.pRank0 = s.pRank0Lo = s.pRank0Hi = s.exactPRank0 = moments->pRank0;
  s.meanRankSe = s.pRank0Se = 0.0;
  s.ess = notAvailable;
  double squares = 0.0;
  for (std::size_t j = 0; j < law.size(); ++j) squares += law[j] * (static_cast<double>(j) - s.meanRank) * (static_cast<double>(j) - s.meanRank);
  s.rankSd = std::sqrt(squares);
  // The least rank whose cumulative probability reaches q, allowing for the
  // rounding of the sum.
  const auto quantile = [&law](double q) {
    double cumulative = 0.0;
    for (std::size_t j = 0; j < law.size(); ++j) {
      cumulative += law[j];
      if (cumulative >= q - 1e-12) return static_cast<std::int64_t>(j);
    }
    return static_cast<std::int64_t>(law.size()) - 1;
  };
  s.rankQ50 = quantile(0.5);
  s.rankQ90 = quantile(0.9);
  s.rankQ99 = quantile(0.99);
  s.fillsPerReplicate = 1.0 / exactMoments(cell).acceptance;
  return s;
}

std::vector<CellSummary> summarize(const Design& design, const StudyResult& result, const StopFlag* stop,
                                   const std::function<void()>& tick) {
  if (!result.complete()) throw std::logic_error("summarize needs every chunk");
  const Plan& plan = result.plan;
  const Quantiles q = Quantiles::at(plan.level);
  ExactMomentsCache exact;
  std::vector<CellSummary> summaries;
  summaries.reserve(design.cells.size());
  for (std::size_t c = 0; c < design.cells.size(); ++c) {
    if (c % stopCheckCells == 0) {
      if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw Stopped();
      if (tick) tick();
    }
    const RunParameters& cell = design.cells[c];
    CellSummary s;
    if (plan.cells[c].exact) {
      s = exactCellSummary(cell);
    } else {
      s = summariseCell(cell, plan.cells[c].burnIn, result.cells[c], q);
      exactColumns(exact(cell), s);
    }
    s.level = plan.level;
    if (plan.cells[c].exact && plan.targeted()) {
      s.targetMet = 1;
      s.replicatesNeeded = 0.0;
    } else if (plan.targeted()) {
      targetColumns(plan, plan.cells[c], result.cells[c], s);
    }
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
      real("p_rank0_se", &C::pRank0Se, "P(rank = 0)'s standard error"),
      real("p_rank0_lo", &C::pRank0Lo, "the lower end of P(rank = 0)'s interval"),
      real("p_rank0_hi", &C::pRank0Hi, "the upper end of P(rank = 0)'s interval"),
      whole("rank_q50", K::integer, &C::rankQ50, "the least rank whose cumulative count reaches 50%"),
      whole("rank_q90", K::integer, &C::rankQ90, "the least rank whose cumulative count reaches 90%"),
      whole("rank_q99", K::integer, &C::rankQ99, "the least rank whose cumulative count reaches 99%"),
      real("fills_per_replicate", &C::fillsPerReplicate, "fills per kept replicate"),
      real("exact_mean_rank", &C::exactMeanRank, "the exact mean rank, where the law is known"),
      real("exact_p_rank0", &C::exactPRank0, "the exact P(rank = 0), where the law is known"),
      real("mean_rank_z", &C::meanRankZ, "(mean_rank - exact_mean_rank) / mean_rank_se"),
      real("p_rank0_z", &C::pRank0Z, "(p_rank0 - exact_p_rank0) over the binomial error of exact_p_rank0"),
      real("null_gof_p", &C::nullGofP, "the goodness-of-fit p-value against the exact null law"),
      whole("burn_in", K::integer, &C::burnIn, "replicates discarded at the start of every chunk"),
      whole("chunks", K::integer, &C::chunks, "the number of chunks"),
      text("se_method", &C::seMethod, "how the error was found: iid, overlapping_batch_means, too_few_replicates or exact"),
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
