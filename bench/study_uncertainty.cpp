// How honest pvrank-study's intervals are, measured: seeded, and the same
// figures on every run. Each case is one study whose design repeats a cell
// 200 times (occurrences of a cell have seeds of their own, so the copies
// are independent studies), summarised at 95% and at 80%, against the
// cell's truth: its exact law on independent cells, a long run elsewhere
// (whose integrated autocorrelation time, from the autocorrelation of its
// consecutive ranks, gives R / IAT for the ess). Prints, per cell and R:
// the coverage of both intervals at both levels (a binomial 95% band of
// 200 is about +-3 points at 95%, +-5.5 at 80%), the mean half-width over
// the 95% quantile times the spread of the 200 estimates, and the median
// ess over R / IAT.
//
// Usage: study_uncertainty [coverage|skewed|target|all] [threads]
// Long runs are cached in study_uncertainty.truth in the working directory.
// Leaves out: cells other than those listed; the figures' own noise is
// that of 200 seeds.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulation.h"
#include "study/study.h"

namespace {

using namespace pvrank;
using namespace pvrank::study;

constexpr int copies = 200;
const std::vector<std::string> sixColumns = {"noncentrality", "testCount", "refCount", "alpha", "independent", "df"};

std::vector<std::string> fieldsOf(const std::string& cell) {
  std::vector<std::string> fields;
  std::stringstream in(cell);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  return fields;
}

Design repeated(const std::string& cell, int times) {
  DesignTable table;
  table.header = sixColumns;
  for (int i = 0; i < times; ++i) table.rows.push_back(fieldsOf(cell));
  return parseDesign(table, "bench");
}

struct Truth {
  double mean = 0;
  double zero = 0;
  double iat = 1;      // of the ranks
  double zeroIat = 1;  // of the indicator of rank 0
  double meanSe = 0;   // the truth's own error
};

// Sokal's windowed estimate: tau = 1 + 2 sum_{k <= M} rho_k for the least M
// with M >= 6 tau.
double integratedTime(const std::vector<double>& x) {
  const std::size_t n = x.size();
  const double mean = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(n);
  double c0 = 0;
  for (const double v : x) c0 += (v - mean) * (v - mean);
  if (c0 == 0) return 1.0;
  double tau = 1.0;
  for (std::size_t k = 1; k < n / 10; ++k) {
    double c = 0;
    for (std::size_t i = 0; i + k < n; ++i) c += (x[i] - mean) * (x[i + k] - mean);
    tau += 2.0 * c / c0;
    if (static_cast<double>(k) >= 6.0 * tau) break;
  }
  return tau;
}

Truth longRun(const std::string& cell, std::int64_t n) {
  const Design design = repeated(cell, 1);
  RunParameters p = design.cells[0];
  if (p.independent != 0) {
    const ExactMoments m = exactMoments(p);
    return {m.meanRank, m.pRank0, 1.0, 1.0, 0.0};
  }
  p.runs = static_cast<std::int32_t>(n + defaultBurnIn(p));
  p.seed = 987654321;
  Simulation simulation(p);
  for (std::int64_t i = 0; i < defaultBurnIn(p); ++i) simulation.next();
  std::vector<double> ranks(static_cast<std::size_t>(n));
  std::vector<double> zeros(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int32_t r = simulation.next();
    ranks[static_cast<std::size_t>(i)] = r;
    zeros[static_cast<std::size_t>(i)] = r == 0 ? 1.0 : 0.0;
  }
  Truth t;
  t.mean = std::accumulate(ranks.begin(), ranks.end(), 0.0) / static_cast<double>(n);
  t.zero = std::accumulate(zeros.begin(), zeros.end(), 0.0) / static_cast<double>(n);
  t.iat = integratedTime(ranks);
  t.zeroIat = integratedTime(zeros);
  double squares = 0;
  for (const double r : ranks) squares += (r - t.mean) * (r - t.mean);
  t.meanSe = std::sqrt(squares / static_cast<double>(n - 1) * t.iat / static_cast<double>(n));
  return t;
}

// Long runs, cached by cell.
class Truths {
public:
  explicit Truths(std::int64_t n) : n_(n) {
    std::ifstream in("study_uncertainty.truth");
    std::string cell;
    Truth t;
    while (in >> cell >> t.mean >> t.zero >> t.iat >> t.zeroIat >> t.meanSe) known_[cell] = t;
  }
  // Computes the missing ones on `threads` threads.
  void prepare(const std::vector<std::string>& cells, unsigned threads) {
    std::vector<std::string> missing;
    for (const auto& c : cells) {
      if (!known_.count(c)) missing.push_back(c);
    }
    std::mutex mutex;
    std::size_t next = 0;
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < threads; ++w) {
      pool.emplace_back([&] {
        for (;;) {
          std::string cell;
          {
            std::lock_guard<std::mutex> lock(mutex);
            if (next >= missing.size()) return;
            cell = missing[next++];
          }
          const Truth t = longRun(cell, n_);
          std::lock_guard<std::mutex> lock(mutex);
          known_[cell] = t;
        }
      });
    }
    for (auto& t : pool) t.join();
    std::ofstream out("study_uncertainty.truth");
    out.precision(17);
    for (const auto& [cell, t] : known_) {
      out << cell << ' ' << t.mean << ' ' << t.zero << ' ' << t.iat << ' ' << t.zeroIat << ' ' << t.meanSe << '\n';
    }
  }
  const Truth& operator[](const std::string& cell) const { return known_.at(cell); }

private:
  std::int64_t n_;
  std::map<std::string, Truth> known_;
};

double sd(const std::vector<double>& v) {
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  double squares = 0;
  for (const double x : v) squares += (x - mean) * (x - mean);
  return std::sqrt(squares / static_cast<double>(v.size() - 1));
}

double median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double cover95 = 0, cover80 = 0, zero95 = 0, zero80 = 0;
  double width = 0, zeroWidth = 0;  // mean half-width over 1.96 x the spread
  double essRatio = 0;              // median ess over R / IAT
  double bias = 0, biasSe = 0;      // of the mean against the truth, and its error over 200
  double meanReplicates = 0;
  int none = 0;  // cells without an interval
};

bool inside(double lo, double x, double hi) { return lo <= x && x <= hi; }

Figures measure(const Design& design, StudyOptions options, const Truth& truth) {
  StudyResult result = runStudy(design, options);
  Figures f;
  std::vector<double> means, zeros, ess;
  double half = 0, zeroHalf = 0;
  for (const double level : {0.95, 0.8}) {
    result.plan.level = level;
    const auto summaries = summarize(design, result);
    for (const CellSummary& s : summaries) {
      const bool mean = inside(s.meanRankLo, truth.mean, s.meanRankHi);
      const bool zero = inside(s.pRank0Lo, truth.zero, s.pRank0Hi);
      if (level == 0.95) {
        f.cover95 += mean;
        f.zero95 += zero;
        f.none += std::isnan(s.meanRankSe);
        means.push_back(s.meanRank);
        zeros.push_back(s.pRank0);
        half += (s.meanRankHi - s.meanRankLo) / 2;
        zeroHalf += (s.pRank0Hi - s.pRank0Lo) / 2;
        ess.push_back(s.ess);
        f.meanReplicates += static_cast<double>(s.replicates) / copies;
      } else {
        f.cover80 += mean;
        f.zero80 += zero;
      }
    }
  }
  for (double* x : {&f.cover95, &f.cover80, &f.zero95, &f.zero80}) *x /= copies;
  f.width = half / copies / (1.959963984540054 * sd(means));
  f.zeroWidth = zeroHalf / copies / (1.959963984540054 * sd(zeros));
  const double replicates = options.replicates ? static_cast<double>(*options.replicates) : 0.0;
  f.essRatio = median(ess) / (replicates / truth.iat);
  f.bias = std::accumulate(means.begin(), means.end(), 0.0) / copies - truth.mean;
  f.biasSe = sd(means) / std::sqrt(static_cast<double>(copies));
  return f;
}

void coverage(Truths& truths, unsigned threads) {
  std::vector<std::string> cells;
  for (const char* refCount : {"1", "2", "5", "10", "20", "100", "1000"}) {
    for (const char* alpha : {"0.05", "0.5", "1"}) cells.push_back(std::string("0,1,") + refCount + "," + alpha + ",0,1");
  }
  truths.prepare(cells, threads);
  std::printf("Process cells (noncentrality,testCount,refCount,alpha,independent,df), %d seeds each\n", copies);
  std::printf("%-18s %6s %6s | %6s %6s %6s %6s | %5s %5s | %5s | %s\n", "cell", "R", "IAT", "m95", "m80", "p95", "p80",
              "wM", "wP", "ess", "none");
  for (const auto& cell : cells) {
    const Design design = repeated(cell, copies);
    for (const std::int64_t r : {1000, 5000}) {
      StudyOptions options;
      options.replicates = r;
      options.seed = 20260101;
      options.jobs = threads;
      const Truth& t = truths[cell];
      const Figures f = measure(design, options, t);
      std::printf("%-18s %6lld %6.2f | %6.3f %6.3f %6.3f %6.3f | %5.2f %5.2f | %5.2f | %d\n", cell.c_str(),
                  static_cast<long long>(r), t.iat, f.cover95, f.cover80, f.zero95, f.zero80, f.width, f.zeroWidth,
                  f.essRatio, f.none);
      std::fflush(stdout);
    }
  }
}

void skewed(Truths& truths, unsigned threads) {
  const std::vector<std::string> cells = {"4,3,20,0.05,0,1", "20,1,1000,1e-8,1,1", "4,1,20,0.05,1,1", "8,1,100,0.01,0,1"};
  truths.prepare(cells, threads);
  std::printf("Skewed cells, %d seeds each: coverage at 95%% and 80%% by R\n", copies);
  std::printf("%-20s %6s | %6s %6s %6s %6s | %5s %5s | %s\n", "cell", "R", "m95", "m80", "p95", "p80", "wM", "wP", "none");
  for (const auto& cell : cells) {
    const Design design = repeated(cell, copies);
    for (const std::int64_t r : {100, 200, 500, 1000, 2000, 5000}) {
      StudyOptions options;
      options.replicates = r;
      options.seed = 20260102;
      options.jobs = threads;
      const Figures f = measure(design, options, truths[cell]);
      std::printf("%-20s %6lld | %6.3f %6.3f %6.3f %6.3f | %5.2f %5.2f | %d\n", cell.c_str(), static_cast<long long>(r),
                  f.cover95, f.cover80, f.zero95, f.zero80, f.width, f.zeroWidth, f.none);
      std::fflush(stdout);
    }
  }
}

// Target runs: each copy stops at its own number of replicates.
void target(Truths& truths, unsigned threads) {
  struct Case {
    const char* cell;
    double halfWidth;  // of the mean rank
  };
  const std::vector<Case> cases = {{"0,3,12,0.05,1,1", 0.01},    {"20,1,1000,1e-8,1,1", 0.0005},
                                   {"4,1,20,0.05,1,1", 0.01},   {"0,1,10,0.05,0,1", 0.05},
                                   {"0,1,1,1,0,1", 0.01},       {"4,3,20,0.05,0,1", 0.02},
                                   {"0,1,1000,1,0,1", 2.0},     {"8,1,100,0.01,0,1", 0.05}};
  std::vector<std::string> cells;
  for (const auto& c : cases) cells.push_back(c.cell);
  truths.prepare(cells, threads);
  std::printf("Target runs (--target mean_rank=H, -r 1), %d seeds each: coverage, and the mean's bias in its own "
              "errors\n",
              copies);
  std::printf("%-20s %7s %9s | %6s %6s %6s %6s | %9s %8s %6s\n", "cell", "H", "mean R", "m95", "m80", "p95", "p80",
              "bias", "its se", "z");
  for (const auto& c : cases) {
    const Design design = repeated(c.cell, copies);
    StudyOptions options;
    options.replicates = 1;
    options.seed = 20260103;
    options.jobs = threads;
    options.targets = {{TargetStatistic::meanRank, c.halfWidth}};
    const Figures f = measure(design, options, truths[c.cell]);
    // The bias's error: the 200 estimates' and the long run's own.
    const double se = std::hypot(f.biasSe, truths[c.cell].meanSe);
    std::printf("%-20s %7g %9.0f | %6.3f %6.3f %6.3f %6.3f | %9.2e %8.2e %6.2f\n", c.cell, c.halfWidth, f.meanReplicates,
                f.cover95, f.cover80, f.zero95, f.zero80, f.bias, se, f.bias / se);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 4;
  Truths truths(2000000);
  if (what == "coverage" || what == "all") coverage(truths, threads);
  if (what == "skewed" || what == "all") skewed(truths, threads);
  if (what == "target" || what == "all") target(truths, threads);
  return 0;
}
