#pragma once

#include <cstdint>
#include <functional>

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

// Receives each replicate's rank as soon as it is known; returning false
// ends the run early (the reader has gone away).
using RankSink = std::function<bool(std::int32_t rank)>;

// Runs every replicate and hands each result to sink, in order.
void runSimulation(const RunParameters& params, const RankSink& sink);

}  // namespace pvrank
