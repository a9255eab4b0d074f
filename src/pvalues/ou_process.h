#pragma once

#include <cstdint>

#include "random/gauss.h"

namespace pvrank {

// Ornstein-Uhlenbeck process dX = (mu - theta X) dt + sqrt(sigma2) dW, stepped
// by its exact transition; also the owner of the run's only generator.
class OuProcess {
public:
  explicit OuProcess(std::uint32_t seed);

  // Advances the process and returns the upper-tail p-value of the new state
  // under the stationary law: pValueAt(advance()).
  double nextPValue();

  // Advances by stepsPerValue steps and returns the new state.
  double advance();

  // 1 - normalCdf(x, stationary mean, stationary sd).
  double pValueAt(double x) const;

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
