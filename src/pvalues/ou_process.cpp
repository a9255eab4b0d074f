#include "pvalues/ou_process.h"

#include <cmath>

namespace pvrank {

OuProcess::OuProcess()
    : stepVariance_(((1.0 - std::exp((-2.0 * theta) * dt)) * sigma2) / (theta + theta)),
      drift_((1.0 - std::exp((-theta) * dt)) * (mu / theta)),
      decay_(std::exp((-theta) * dt)),
      stepSd_(std::sqrt(stepVariance_)) {}

namespace {

// Chains stepped side by side, each over its own segment of a block.
constexpr std::size_t chains = 4;
// Steps a chain started from a wrong state takes to become bitwise equal to
// the true chain: 1,100 to 1,360 were seen (the gap shrinks by decay per
// step until rounding absorbs it); the budget leaves a margin.
constexpr std::size_t mergeBudget = 2000;
// Shorter blocks are stepped in one chain.
constexpr std::size_t minSegmentedSteps = 4096;

}  // namespace

// The recursion x = sd z + decay x is bound by the latency of one multiply
// and one add per step. Long blocks are split into `chains` segments stepped
// side by side: chain 0 from the true state, the others from the stationary
// mean, each running mergeBudget steps into the next one's segment. Where a
// chain's state equals, bit for bit, the state the next chain left at the
// same step, the next chain is on the true path from there on (the same
// recursion from the same state); the lower chain writes last, so every
// state is the true one. If a chain does not meet the next within its
// budget, the block is finished in one chain from its last state.
void OuProcess::stepWith(const double* z, double* states, std::size_t n) {
  double x = state_;
  if (drift_ != 0.0) {
    for (std::size_t i = 0; i < n; ++i) {
      x = stepSd_ * z[i] + (decay_ * x + drift_);
      states[i] = x;
    }
    state_ = x;
    return;
  }
  // decay x + 0 can differ from decay x only as -0 against +0, and adding
  // sd * z, never 0, makes them equal: the drift's add is left out.
  const double sd = stepSd_;
  const double decay = decay_;
  std::size_t from = 0;
  if (n >= minSegmentedSteps) {
    const std::size_t spacing = (n - mergeBudget + chains - 1) / chains;
    const std::size_t length = spacing + mergeBudget;  // steps of every chain but the last
    double v[chains];
    v[0] = x;
    for (std::size_t j = 1; j < chains; ++j) v[j] = stationaryMean();
    // Until the next chain's segment begins there is nothing to meet.
    for (std::size_t t = 0; t < spacing; ++t) {
#pragma GCC unroll 4
      for (std::size_t j = 0; j < chains; ++j) {
        const std::size_t i = j * spacing + t;
        v[j] = sd * z[i] + decay * v[j];
        states[i] = v[j];
      }
    }
    bool met[chains - 1] = {};
    const std::size_t lastStart = (chains - 1) * spacing;
    for (std::size_t t = spacing; t < length; ++t) {
#pragma GCC unroll 3
      for (std::size_t j = 0; j + 1 < chains; ++j) {
        const std::size_t i = j * spacing + t;
        v[j] = sd * z[i] + decay * v[j];
        met[j] = met[j] | (v[j] == states[i]);
        states[i] = v[j];
      }
      const std::size_t i = lastStart + t;
      if (i < n) {
        v[chains - 1] = sd * z[i] + decay * v[chains - 1];
        states[i] = v[chains - 1];
      }
    }
    for (std::size_t i = lastStart + length; i < n; ++i) {
      v[chains - 1] = sd * z[i] + decay * v[chains - 1];
      states[i] = v[chains - 1];
    }
    from = n;
    for (std::size_t j = 0; j + 1 < chains; ++j) {
      if (!met[j]) {
        // Chain j's states are true; the next ones may not be.
        ++unmerged_;
        from = j * spacing + length;
        x = states[from - 1];
        break;
      }
    }
    if (from == n) x = states[n - 1];
  }
  for (std::size_t i = from; i < n; ++i) {
    x = sd * z[i] + decay * x;
    states[i] = x;
  }
  state_ = x;
}

}  // namespace pvrank
