#include "sim/simulation.h"

#include "pvalues/ou_process.h"
#include "sim/ranking.h"

namespace pvrank {

void runSimulation(const RunParameters& params, const RankSink& sink) {
  // The process owns the only generator and draws its initial state now,
  // whatever the reference branch and the number of runs.
  OuProcess process(static_cast<std::uint32_t>(params.seed));
  Ranker ranker(params, process);
  for (std::int32_t k = 0; k < params.runs; ++k) {
    if (!sink(ranker.replicate())) return;
  }
}

}  // namespace pvrank
