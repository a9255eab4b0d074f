#include "sim/simulation.h"

#include "pvalues/ou_process.h"
#include "random/gauss.h"
#include "sim/ranking.h"

namespace pvrank {

namespace {

// A kept generator seeded anew is the generator a new one would be: the
// stream from the seed, nothing held ahead, no pair pending.
RunGenerator& seeded(RunGenerator& generator, std::int32_t seed) {
  generator.setSeed(static_cast<std::uint32_t>(seed));
  return generator;
}

}  // namespace

// The generator comes first, then the process, which draws its initial
// state from it whatever the reference branch and the number of runs.
struct Simulation::Parts {
  Parts(const RunParameters& params, const RunContext& context, SimulationWorkspace* workspace)
      : own(workspace != nullptr ? nullptr : std::make_unique<RunGenerator>(static_cast<std::uint32_t>(params.seed))),
        generator(workspace != nullptr ? seeded(*workspace->generator_, params.seed) : *own),
        process(generator),
        ranker(params, generator, process, context.stop, context.poll,
               workspace != nullptr ? workspace->memory_.get() : nullptr) {}

  std::unique_ptr<RunGenerator> own;
  RunGenerator& generator;
  OuProcess process;
  Ranker ranker;
};

// The generator holds its values ahead (16 KB): allocated once, not a chunk
// at a time among the study's small records.
SimulationWorkspace::SimulationWorkspace()
    : memory_(std::make_unique<RankerMemory>()), generator_(std::make_unique<RunGenerator>(1u)) {}

SimulationWorkspace::~SimulationWorkspace() = default;

Simulation::Simulation(const RunParameters& params, const StopFlag* stop) : Simulation(params, RunContext{stop, nullptr, nullptr}) {}

Simulation::Simulation(const RunParameters& params, const RunContext& context) {
  SimulationWorkspace* workspace = context.workspace;
  if (workspace != nullptr && !workspace->inUse_) {
    workspace->inUse_ = true;
    borrowed_ = workspace;
  }
  try {
    parts_ = std::make_unique<Parts>(params, context, borrowed_);
  } catch (...) {
    if (borrowed_ != nullptr) borrowed_->inUse_ = false;
    throw;
  }
}

Simulation::~Simulation() {
  parts_.reset();
  if (borrowed_ != nullptr) borrowed_->inUse_ = false;
}

std::int32_t Simulation::next() { return parts_->ranker.replicate(); }

std::uint64_t Simulation::fills() const { return parts_->ranker.fills(); }

void runSimulation(const RunParameters& params, const RankSink& sink, const StopFlag* stop) {
  Simulation simulation(params, stop);
  for (std::int32_t k = 0; k < params.runs; ++k) {
    if (!sink(simulation.next())) return;
  }
}

}  // namespace pvrank
