#include "pvalues/ou_process.h"

#include <cmath>

namespace pvrank {

OuProcess::OuProcess(std::uint32_t seed)
    : state(0.0),
      theta(1.5),
      sigma2(50.0),
      dt(0.02),
      mu(0.0),
      stepVariance(0.0),
      drift(0.0),
      decay(0.0),
      stepsPerValue(1),
      generator(seed) {
  // The initial spread is sqrt(sigma2), wider than the stationary
  // sqrt(sigma2 / (2 theta)); the uniforms it takes come first in the stream.
  state = generator.normal(0.0, std::sqrt(sigma2));

  stepVariance = ((1.0 - std::exp((-2.0 * theta) * dt)) * sigma2) / (theta + theta);
  drift = (1.0 - std::exp((-theta) * dt)) * (mu / theta);
  decay = std::exp((-theta) * dt);
}

}  // namespace pvrank
