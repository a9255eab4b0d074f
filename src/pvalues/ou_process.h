#pragma once

#include <cmath>
#include <cstdint>

#include "pvalues/pvalues.h"
#include "random/gauss.h"

namespace pvrank {

// Ornstein-Uhlenbeck process dX = (mu - theta X) dt + sqrt(sigma2) dW, stepped
// by its exact transition; also the owner of the run's only generator.
class OuProcess {
public:
  // Seeds the generator and draws the initial state from it (one normal
  // deviate, leaving the second of its pair pending).
  explicit OuProcess(std::uint32_t seed);

  // Advances the process and returns the upper-tail p-value of the new state
  // under the stationary law: pValueAt(advance()).
  double nextPValue() { return pValueAt(advance()); }

  // Advances by stepsPerValue steps and returns the new state.
  double advance() {
    // stepVariance is fixed after construction, so one root serves every step.
    const double sigma = std::sqrt(stepVariance);
    for (std::int32_t step = 0; step < stepsPerValue; ++step) {
      const double mean = decay * state + drift;
      state = sigma * generator.normal(0.0, 1.0) + mean;
    }
    return state;
  }

  // 1 - normalCdf(x, stationary mean, stationary sd). Far above the mean the
  // lower tail rounds to 1 and this is exactly 0; it never lies in (0, 2^-53).
  double pValueAt(double x) const {
    return 1.0 - normalCdf(x, mu / theta, std::sqrt(sigma2 / (theta + theta)));
  }

  double state;
  double theta;
  double sigma2;
  double dt;
  double mu;
  double stepVariance;
  double drift;
  double decay;
  std::int32_t stepsPerValue;
  Gauss generator;
};

}  // namespace pvrank
