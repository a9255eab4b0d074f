#include "sim/simulation.h"

#include "pvalues/ou_process.h"
#include "sim/ranking.h"

namespace pvrank {

// The process owns the only generator and draws its initial state first,
// whatever the reference branch and the number of runs.
Simulation::Simulation(const RunParameters& params, const StopFlag* stop)
    : process_(std::make_unique<OuProcess>(static_cast<std::uint32_t>(params.seed))),
      ranker_(std::make_unique<Ranker>(params, *process_, stop)) {}

Simulation::~Simulation() = default;

std::int32_t Simulation::next() { return ranker_->replicate(); }

std::uint64_t Simulation::fills() const { return ranker_->fills(); }

void runSimulation(const RunParameters& params, const RankSink& sink, const StopFlag* stop) {
  Simulation simulation(params, stop);
  for (std::int32_t k = 0; k < params.runs; ++k) {
    if (!sink(simulation.next())) return;
  }
}

}  // namespace pvrank
