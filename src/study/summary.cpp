#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "pvalues/boost_policy.h"
#include "pvalues/pvalues.h"
#include "sim/limits.h"
#include "sim/numbers.h"
#include "study/study.h"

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

// The shortest text that reads back as the same double; empty for no value.
std::string number(double value) { return std::isnan(value) ? std::string() : shortestText(value); }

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

BatchMeans batchMeans(const CellResult& cell, std::int64_t window, double n, double mean, double zeros) {
  BatchMeans out;
  const double m = static_cast<double>(window);
  if (window <= 0 || !(n > m)) return out;
  double rankSquares = 0.0;
  double zeroSquares = 0.0;
  double windows = 0.0;
  for (const ChunkRecord& chunk : cell.chunks) {
    rankSquares += windowSquares(chunk.rankWindows, chunk.windows, m, mean);
    zeroSquares += windowSquares(chunk.zeroWindows, chunk.windows, m, zeros);
    windows += static_cast<double>(chunk.windows);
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

RankCounts::RankCounts(std::int32_t refCount)
    : dense_(static_cast<std::size_t>(std::clamp<std::int32_t>(refCount, 0, 4095)) + 1, 0) {}

void RankCounts::add(std::int32_t rank, std::uint64_t count) {
  if (rank >= 0 && static_cast<std::size_t>(rank) < dense_.size()) {
    dense_[static_cast<std::size_t>(rank)] += count;
  } else {
    sparse_[rank] += count;
  }
}

std::vector<std::pair<std::int32_t, std::uint64_t>> RankCounts::entries() const {
  std::vector<std::pair<std::int32_t, std::uint64_t>> out;
  forEach([&out](std::int32_t rank, std::uint64_t count) { out.emplace_back(rank, count); });
  return out;
}

std::uint64_t RankCounts::bytesAtMost(std::int32_t refCount, std::int64_t replicates) {
  const std::int64_t ranks = std::max<std::int64_t>(refCount, 0) + 1;
  const std::int64_t dense = std::min<std::int64_t>(ranks, 4096);
  // A map entry: the node, its key and count, and the allocator's share.
  constexpr std::uint64_t mapEntry = 64;
  return static_cast<std::uint64_t>(dense) * sizeof(std::uint64_t) +
         static_cast<std::uint64_t>(std::min<std::int64_t>(ranks - dense, std::max<std::int64_t>(replicates, 0))) * mapEntry;
}

std::uint64_t CellResult::fills() const {
  std::uint64_t total = 0;
  for (const auto& chunk : chunks) total += chunk.fills;
  return total;
}

double CellResult::cpuSeconds() const {
  double total = 0.0;
  for (const auto& chunk : chunks) total += chunk.cpuSeconds;
  return total;
}

const std::array<const char*, summaryColumnCount> summaryColumns = {
    "replicates", "mean_rank", "mean_rank_se", "mean_rank_lo", "mean_rank_hi", "p_rank0",
    "p_rank0_lo", "p_rank0_hi", "rank_q50",    "rank_q90",     "rank_q99",     "fills_per_replicate",
    "exact_mean_rank", "null_gof_p", "burn_in", "chunks",     "se_method",    "rank_sd",
    "ess"};

std::vector<CellSummary> summarize(const Design& design, const StudyResult& result, const StopFlag* stop) {
  if (!result.complete()) throw std::logic_error("summarize needs every chunk");
  const Plan& plan = result.plan;
  const double upper = (1.0 + plan.level) / 2.0;
  const double z = boost::math::quantile(boost::math::normal_distribution<double, MathPolicy>(), upper);
  std::vector<CellSummary> summaries;
  summaries.reserve(design.cells.size());
  for (std::size_t c = 0; c < design.cells.size(); ++c) {
    if (c % stopCheckCells == 0 && stop != nullptr && stop->load(std::memory_order_relaxed)) throw Stopped();
    const RunParameters& cell = design.cells[c];
    const CellResult& cellResult = result.cells[c];
    const auto counts = cellResult.counts.entries();
    CellSummary s;
    s.chunks = plan.cells[c].chunkCount;
    s.burnIn = plan.cells[c].burnIn;
    for (const auto& chunk : cellResult.chunks) s.replicates += chunk.replicates;
    const double n = static_cast<double>(s.replicates);

    // Sums in rank order, so the result is the same however chunks ran.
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

    const std::int64_t window = plan.cells[c].window;
    if (window > 0) {
      const BatchMeans batches = batchMeans(cellResult, window, n, s.meanRank, s.pRank0);
      if (batches.available) {
        s.seMethod = "overlapping_batch_means";
        const double q = boost::math::quantile(
            boost::math::students_t_distribution<double, MathPolicy>(batches.dof), upper);
        s.meanRankSe = std::sqrt(batches.variance / n);
        s.meanRankLo = s.meanRank - q * s.meanRankSe;
        s.meanRankHi = s.meanRank + q * s.meanRankSe;
        s.ess = batches.variance > 0.0 && variance > 0.0 ? std::fmin(n, n * variance / batches.variance) : n;
        const bool between = s.pRank0 > 0.0 && s.pRank0 < 1.0 && batches.zeroVariance > 0.0;
        const double effective =
            between ? std::fmin(n, n * s.pRank0 * (1.0 - s.pRank0) / batches.zeroVariance) : s.ess;
        const Interval interval = wilson(s.pRank0, effective, q);
        s.pRank0Lo = interval.lo;
        s.pRank0Hi = interval.hi;
      } else {
        s.seMethod = "too_few_replicates";
        s.meanRankSe = s.meanRankLo = s.meanRankHi = notAvailable;
        s.pRank0Lo = s.pRank0Hi = s.ess = notAvailable;
      }
    } else {
      s.seMethod = "iid";
      s.meanRankSe = std::sqrt(variance / n);
      s.meanRankLo = s.meanRank - z * s.meanRankSe;
      s.meanRankHi = s.meanRank + z * s.meanRankSe;
      s.ess = n;
      const Interval interval = wilson(s.pRank0, n, z);
      s.pRank0Lo = interval.lo;
      s.pRank0Hi = interval.hi;
    }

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
    s.fillsPerReplicate = static_cast<double>(cellResult.fills()) / n;

    if (isNullCell(cell)) {
      s.exactMeanRank = cell.testCount > 0 ? static_cast<double>(cell.refCount) / (cell.testCount + 1.0)
                                           : static_cast<double>(cell.refCount);
      s.nullGofP = nullGoodnessOfFit(counts, s.replicates, cell);
    } else {
      s.exactMeanRank = s.nullGofP = notAvailable;
    }
    summaries.push_back(s);
  }
  return summaries;
}

std::string summaryCsv(const Design& design, const StudyResult& result, const std::vector<CellSummary>& summaries) {
  const auto designColumn = [&design](std::size_t c) { return !design.replicatesColumn || *design.replicatesColumn != c; };
  std::string out;
  for (std::size_t c = 0; c < design.table.header.size(); ++c) {
    if (designColumn(c)) out += csvField(design.table.header[c]) + ",";
  }
  for (std::size_t c = 0; c < summaryColumnCount; ++c) out += std::string(summaryColumns[c]) + (c + 1 < summaryColumnCount ? "," : "\n");
  for (std::size_t r = 0; r < summaries.size(); ++r) {
    const auto& row = design.table.rows[r];
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (designColumn(c)) out += csvField(row[c]) + ",";
    }
    const CellSummary& s = summaries[r];
    const std::string fields[summaryColumnCount] = {
        std::to_string(s.replicates), number(s.meanRank),         number(s.meanRankSe),      number(s.meanRankLo),
        number(s.meanRankHi),         number(s.pRank0),           number(s.pRank0Lo),        number(s.pRank0Hi),
        std::to_string(s.rankQ50),    std::to_string(s.rankQ90),  std::to_string(s.rankQ99), number(s.fillsPerReplicate),
        number(s.exactMeanRank),      number(s.nullGofP),         std::to_string(s.burnIn),  std::to_string(s.chunks),
        s.seMethod,                   number(s.rankSd),           number(s.ess)};
    for (std::size_t c = 0; c < summaryColumnCount; ++c) out += fields[c] + (c + 1 < summaryColumnCount ? "," : "\n");
  }
  (void)result;
  return out;
}

std::string summaryCsv(const Design& design, const StudyResult& result) {
  return summaryCsv(design, result, summarize(design, result));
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
