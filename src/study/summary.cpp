#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "pvalues/boost_policy.h"
#include "pvalues/pvalues.h"
#include "study/study.h"

namespace pvrank::study {
namespace {

constexpr double notAvailable = std::numeric_limits<double>::quiet_NaN();
constexpr double z975 = 1.959963984540054;  // the standard normal's 97.5% quantile

// Null cells have a known rank law.
bool isNullCell(const RunParameters& cell) {
  return !usesChiSquareFormula(cell.noncentrality) && cell.independent != 0;
}

// Process cells: successive ranks of a run are correlated.
bool isProcessCell(const RunParameters& cell) { return cell.independent == 0 && cell.refCount > 0; }

struct Wilson {
  double lo;
  double hi;
};

Wilson wilson(double p, double n) {
  const double z2 = z975 * z975;
  const double denominator = 1.0 + z2 / n;
  const double centre = (p + z2 / (2.0 * n)) / denominator;
  const double half = z975 * std::sqrt(p * (1.0 - p) / n + z2 / (4.0 * n * n)) / denominator;
  return {std::fmax(0.0, centre - half), std::fmin(1.0, centre + half)};
}

// Chi-square goodness of fit of the counts against the exact null law.
// Adjacent ranks are pooled from rank 0 on until a bin expects 5 or more,
// up to the largest rank seen; the ranks above it form one last bin, and a
// last bin expecting less than 5 joins the one before. NaN with fewer than
// two bins (a degenerate law, or too few replicates).
double nullGoodnessOfFit(const std::map<std::int32_t, std::uint64_t>& counts, std::int64_t replicates,
                         const RunParameters& cell) {
  if (cell.testCount <= 0 || counts.empty()) return notAvailable;
  const double total = static_cast<double>(replicates);
  const double t = cell.testCount;
  const double r = cell.refCount;
  const std::int32_t largest = counts.rbegin()->first;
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

// Ten significant digits: far beyond any Monte Carlo precision, and the same
// text wherever the doubles agree.
std::string number(double value) {
  if (std::isnan(value)) return "";
  char text[40];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 10);
  return std::string(text, result.ptr);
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

std::map<std::int32_t, std::uint64_t> cellCounts(const std::vector<std::optional<ChunkResult>>& chunks) {
  std::map<std::int32_t, std::uint64_t> counts;
  for (const auto& chunk : chunks) {
    for (const auto& [rank, count] : chunk->histogram) counts[rank] += count;
  }
  return counts;
}

}  // namespace

const char* const summaryColumns[17] = {
    "replicates", "mean_rank", "mean_rank_se", "mean_rank_lo", "mean_rank_hi", "p_rank0",
    "p_rank0_lo", "p_rank0_hi", "rank_q50",    "rank_q90",     "rank_q99",     "fills_per_replicate",
    "exact_mean_rank", "null_gof_p", "burn_in", "chunks",     "se_method"};

std::vector<double> nullRankLaw(std::int32_t testCount, std::int32_t refCount) {
  if (testCount < 0 || refCount < 0) return {};
  std::vector<double> law(static_cast<std::size_t>(refCount) + 1, 0.0);
  if (testCount == 0) {
    // No test p-value: every rank is refCount.
    law.back() = 1.0;
    return law;
  }
  // P(0) = t / (t + r); P(j + 1) / P(j) = (r - j) / (t + r - 1 - j).
  const double t = testCount;
  const double r = refCount;
  law[0] = t / (t + r);
  for (std::int32_t j = 0; j < refCount; ++j) {
    law[static_cast<std::size_t>(j) + 1] = law[static_cast<std::size_t>(j)] * (r - j) / (t + r - 1.0 - j);
  }
  return law;
}

std::vector<CellSummary> summarize(const Design& design, const StudyResult& result) {
  if (!result.complete()) throw std::logic_error("summarize needs every chunk");
  std::vector<CellSummary> summaries;
  for (std::size_t c = 0; c < design.cells.size(); ++c) {
    const RunParameters& cell = design.cells[c];
    const auto& chunks = result.chunks[c];
    const auto counts = cellCounts(chunks);
    CellSummary s;
    s.chunks = static_cast<std::int64_t>(chunks.size());
    s.burnIn = result.plan[c].empty() ? 0 : result.plan[c].front().burnIn;
    std::uint64_t fills = 0;
    for (const auto& chunk : chunks) {
      s.replicates += chunk->replicates;
      fills += chunk->fills;
    }
    const double n = static_cast<double>(s.replicates);

    // Sums in rank order, so the result is the same however chunks ran.
    double sum = 0.0;
    for (const auto& [rank, count] : counts) sum += static_cast<double>(rank) * static_cast<double>(count);
    s.meanRank = sum / n;
    const auto zeros = counts.find(0);
    s.pRank0 = zeros == counts.end() ? 0.0 : static_cast<double>(zeros->second) / n;

    double effective = n;
    if (isProcessCell(cell)) {
      // Batch means over the chunks, which are independent runs.
      s.seMethod = "batch_means";
      if (chunks.size() >= 2) {
        double spreadMean = 0.0;
        double spreadZero = 0.0;
        for (const auto& chunk : chunks) {
          double chunkSum = 0.0;
          double chunkZeros = 0.0;
          for (const auto& [rank, count] : chunk->histogram) {
            chunkSum += static_cast<double>(rank) * static_cast<double>(count);
            if (rank == 0) chunkZeros = static_cast<double>(count);
          }
          const double size = static_cast<double>(chunk->replicates);
          const double dMean = chunkSum / size - s.meanRank;
          const double dZero = chunkZeros / size - s.pRank0;
          spreadMean += size * dMean * dMean;
          spreadZero += size * dZero * dZero;
        }
        const double batches = static_cast<double>(chunks.size());
        s.meanRankSe = std::sqrt(spreadMean / (batches - 1.0) / n);
        const boost::math::students_t_distribution<double, MathPolicy> t(batches - 1.0);
        const double q = boost::math::quantile(t, 0.975);
        s.meanRankLo = s.meanRank - q * s.meanRankSe;
        s.meanRankHi = s.meanRank + q * s.meanRankSe;
        const double varianceZero = spreadZero / (batches - 1.0) / n;
        if (varianceZero > 0.0) effective = std::fmin(n, s.pRank0 * (1.0 - s.pRank0) / varianceZero);
      } else {
        s.meanRankSe = s.meanRankLo = s.meanRankHi = notAvailable;
      }
    } else {
      double squares = 0.0;
      for (const auto& [rank, count] : counts) {
        const double d = static_cast<double>(rank) - s.meanRank;
        squares += d * d * static_cast<double>(count);
      }
      s.meanRankSe = s.replicates > 1 ? std::sqrt(squares / (n - 1.0) / n) : notAvailable;
      s.meanRankLo = s.meanRank - z975 * s.meanRankSe;
      s.meanRankHi = s.meanRank + z975 * s.meanRankSe;
    }
    const Wilson interval = wilson(s.pRank0, effective);
    s.pRank0Lo = interval.lo;
    s.pRank0Hi = interval.hi;

    // Least rank whose cumulative count reaches q of the total, in integers.
    const auto quantile = [&counts, &s](std::uint64_t percent) {
      std::uint64_t cumulative = 0;
      for (const auto& [rank, count] : counts) {
        cumulative += count;
        if (cumulative * 100 >= percent * static_cast<std::uint64_t>(s.replicates)) return rank;
      }
      return counts.rbegin()->first;
    };
    s.rankQ50 = quantile(50);
    s.rankQ90 = quantile(90);
    s.rankQ99 = quantile(99);
    s.fillsPerReplicate = static_cast<double>(fills) / n;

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

std::string summaryCsv(const Design& design, const StudyResult& result) {
  const auto summaries = summarize(design, result);
  std::string out;
  for (std::size_t c = 0; c < design.table.header.size(); ++c) out += csvField(design.table.header[c]) + ",";
  for (std::size_t c = 0; c < 17; ++c) out += std::string(summaryColumns[c]) + (c + 1 < 17 ? "," : "\n");
  for (std::size_t r = 0; r < summaries.size(); ++r) {
    for (const auto& field : design.table.rows[r]) out += csvField(field) + ",";
    const CellSummary& s = summaries[r];
    const std::string fields[17] = {std::to_string(s.replicates), number(s.meanRank),       number(s.meanRankSe),
                                    number(s.meanRankLo),         number(s.meanRankHi),     number(s.pRank0),
                                    number(s.pRank0Lo),           number(s.pRank0Hi),       std::to_string(s.rankQ50),
                                    std::to_string(s.rankQ90),    std::to_string(s.rankQ99), number(s.fillsPerReplicate),
                                    number(s.exactMeanRank),      number(s.nullGofP),       std::to_string(s.burnIn),
                                    std::to_string(s.chunks),     s.seMethod};
    for (std::size_t c = 0; c < 17; ++c) out += fields[c] + (c + 1 < 17 ? "," : "\n");
  }
  return out;
}

std::string histogramCsv(const StudyResult& result) {
  if (!result.complete()) throw std::logic_error("histogramCsv needs every chunk");
  std::string out = "cell,rank,count\n";
  for (std::size_t c = 0; c < result.chunks.size(); ++c) {
    for (const auto& [rank, count] : cellCounts(result.chunks[c])) {
      out += std::to_string(c + 1) + "," + std::to_string(rank) + "," + std::to_string(count) + "\n";
    }
  }
  return out;
}

}  // namespace pvrank::study
