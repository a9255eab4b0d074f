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

// One run, a replicate at a time: the lines of pvrank with these parameters
// (params.runs is not read), in order. Owns the run's one generator, the
// process and the record set.
class Simulation {
public:
  explicit Simulation(const RunParameters& params, const StopFlag* stop = nullptr);
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // The next replicate's rank.
  std::int32_t next();
  // Fills made so far, accepted or not.
  std::uint64_t fills() const;

private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Receives each replicate's rank as soon as it is known; returning false
// ends the run early (the reader has gone away).
using RankSink = std::function<bool(std::int32_t rank)>;

// Runs every replicate and hands each result to sink, in order.
void runSimulation(const RunParameters& params, const RankSink& sink, const StopFlag* stop = nullptr);

}  // namespace pvrank
