#include "pvalues/ou_process.h"

#include <cmath>

namespace pvrank {

OuProcess::OuProcess()
    : stepVariance_(((1.0 - std::exp((-2.0 * theta) * dt)) * sigma2) / (theta + theta)),
      drift_((1.0 - std::exp((-theta) * dt)) * (mu / theta)),
      decay_(std::exp((-theta) * dt)),
      stepSd_(std::sqrt(stepVariance_)) {}

}  // namespace pvrank
