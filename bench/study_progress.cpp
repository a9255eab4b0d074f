// How true the study's time left is: a design whose cells differ about
// 100-fold in cost per replicate, the cheap ones first, run on every core;
// every report's time left against the time the run then still took. Prints
// the worst ratio (either way) once a tenth of the work is done (target <= 2).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "study/study.h"

int main(int argc, char** argv) {
  using namespace pvrank::study;
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  DesignTable table;
  table.header = {"noncentrality", "testCount", "refCount", "alpha", "independent", "df", "replicates"};
  const auto count = [scale](double n) { return std::to_string(static_cast<long long>(n * scale)); };
  // About 80 ns a replicate, then about 8 us (process steps).
  for (int i = 0; i < 16; ++i) table.rows.push_back({"0", "3", "12", "0.05", "1", "1", count(4e6)});
  for (int i = 0; i < 16; ++i) table.rows.push_back({"0", "1", "250", "0.05", "0", "1", count(4e5)});
  const Design design = parseDesign(table, "progress");

  struct Report {
    double elapsed;
    double left;
    double share;
  };
  std::vector<Report> reports;
  RunControl control;
  control.progress = [&reports](const Progress& p) {
    if (p.phase == Phase::running && p.costTotal > 0) {
      reports.push_back({p.elapsedSeconds, p.secondsLeft, p.costDone / p.costTotal});
    }
  };
  const auto start = std::chrono::steady_clock::now();
  StudyOptions options;
  runStudy(design, options, control);
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (std::getenv("PVRANK_PROGRESS_TRACE")) {
    for (const Report& r : reports) std::printf("%.2f s %.3f share: left %.2f, real %.2f\n", r.elapsed, r.share, r.left, total - r.elapsed);
  }
  double worst = 1.0;
  double at = 0.0;
  std::size_t judged = 0;
  for (const Report& r : reports) {
    const double real = total - r.elapsed;
    if (r.share < 0.1 || real < 1.0) continue;
    ++judged;
    const double ratio = std::isnan(r.left) ? INFINITY : std::max(r.left / real, real / r.left);
    if (ratio > worst) {
      worst = ratio;
      at = r.share;
    }
  }
  std::printf("%.1f s in all, %zu reports judged: worst time left off by a factor %.2f (at %.0f%% of the work; "
              "target <= 2)\n",
              total, judged, worst, 100 * at);
  return 0;
}
