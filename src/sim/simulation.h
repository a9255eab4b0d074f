#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "sim/stop.h"

namespace pvrank {

// The run's parameters, in command-line order.
struct RunParameters {
  std::int32_t runs = 0;
  double noncentrality = 0.0;
  std::int32_t testCount = 0;
  std::int32_t refCount = 0;
  double alpha = 0.0;
  std::int32_t independent = 0;
  double df = 0.0;
  std::int32_t seed = 0;
};

struct RankerMemory;
template <class Generator>
class Gauss;
class BufferedGenerator;

// Memory kept from one run to the next by a caller that makes many runs one
// after another (a study's worker, a package's calls): buffers keep their
// room and are not zeroed again, and what a run learned of its p-value
// function is used again by a run with the same values. A run uses it alone;
// a run started while another uses it gets memory of its own.
class SimulationWorkspace {
public:
  SimulationWorkspace();
  ~SimulationWorkspace();
  SimulationWorkspace(const SimulationWorkspace&) = delete;
  SimulationWorkspace& operator=(const SimulationWorkspace&) = delete;

private:
  friend class Simulation;
  std::unique_ptr<RankerMemory> memory_;
  std::unique_ptr<Gauss<BufferedGenerator>> generator_;
  bool inUse_ = false;
};

// What a run is given besides its parameters, all optional.
struct RunContext {
  // Set from any thread, it ends the run: Simulation::next throws Stopped.
  const StopFlag* stop = nullptr;
  // Called on the run's thread each time the run looks at stop.
  const StopPoll* poll = nullptr;
  SimulationWorkspace* workspace = nullptr;
};

// One run, a replicate at a time: the lines of pvrank with these parameters
// (params.runs is not read), in order. Owns the run's one generator, the
// process and the record set, or takes the generator and the memory from its
// workspace.
class Simulation {
public:
  explicit Simulation(const RunParameters& params, const StopFlag* stop = nullptr);
  Simulation(const RunParameters& params, const RunContext& context);
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // The next replicate's rank.
  std::int32_t next();
  // Fills made so far, accepted or not.
  std::uint64_t fills() const;

private:
  struct Parts;
  SimulationWorkspace* borrowed_ = nullptr;
  std::unique_ptr<Parts> parts_;
};

// Receives each replicate's rank as soon as it is known; returning false
// ends the run early (the reader has gone away).
using RankSink = std::function<bool(std::int32_t rank)>;

// Runs every replicate and hands each result to sink, in order.
void runSimulation(const RunParameters& params, const RankSink& sink, const StopFlag* stop = nullptr);

}  // namespace pvrank
