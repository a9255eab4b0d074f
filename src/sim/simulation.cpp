#include "sim/simulation.h"

#include "pvalues/ou_process.h"
#include "random/gauss.h"
#include "sim/ranking.h"

namespace pvrank {

// The generator comes first, then the process, which draws its initial
// state from it whatever the reference branch and the number of runs.
struct Simulation::Parts {
  Parts(const RunParameters& params, const StopFlag* stop)
      : generator(static_cast<std::uint32_t>(params.seed)), process(generator), ranker(params, generator, process, stop) {}

  RunGenerator generator;
  OuProcess process;
  Ranker ranker;
};

Simulation::Simulation(const RunParameters& params, const StopFlag* stop)
    : parts_(std::make_unique<Parts>(params, stop)) {}

Simulation::~Simulation() = default;

std::int32_t Simulation::next() { return parts_->ranker.replicate(); }

std::uint64_t Simulation::fills() const { return parts_->ranker.fills(); }

void runSimulation(const RunParameters& params, const RankSink& sink, const StopFlag* stop) {
  Simulation simulation(params, stop);
  for (std::int32_t k = 0; k < params.runs; ++k) {
    if (!sink(simulation.next())) return;
  }
}

}  // namespace pvrank
