#include "sim/simulation.h"

#include <vector>

#include "pvalues/ou_process.h"
#include "pvalues/pvalues.h"
#include "sim/records.h"

namespace pvrank {

void runSimulation(const RunParameters& params, const RankSink& sink) {
  // The process owns the only generator and draws its initial state now,
  // whatever the reference branch and the number of runs.
  OuProcess process(static_cast<std::uint32_t>(params.seed));
  Gauss& generator = process.generator;

  const std::int32_t n = params.testCount + params.refCount;
  std::vector<PRecord> records(static_cast<std::size_t>(n), PRecord{0, 0.0});

  for (std::int32_t k = 0; k < params.runs; ++k) {
    for (;;) {
      std::int32_t j = 0;
      for (; j < params.testCount; ++j) {
        const double u = generator.uniform();
        records[static_cast<std::size_t>(j)] =
            PRecord{1, noncentralChiSquarePValue(u, params.noncentrality, params.df)};
      }
      for (; j < n; ++j) {
        const double p = params.independent != 0 ? generator.uniform() : process.nextPValue();
        records[static_cast<std::size_t>(j)] = PRecord{0, p};
      }
      if (n > 0) sortRecords(records.data(), n);
      if (params.alpha >= records[0].p) break;
    }
    if (!sink(firstTestIndex(records.data(), n))) return;
  }
}

}  // namespace pvrank
