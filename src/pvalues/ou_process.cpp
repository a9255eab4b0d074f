#include "pvalues/ou_process.h"

#include <cmath>

namespace pvrank {

OuProcess::OuProcess()
    : stepVariance_(((1.0 - std::exp((-2.0 * theta) * dt)) * sigma2) / (theta + theta)),
      drift_((1.0 - std::exp((-theta) * dt)) * (mu / theta)),
      decay_(std::exp((-theta) * dt)),
      stepSd_(std::sqrt(stepVariance_)) {}

void OuProcess::stepWith(double* z, std::size_t n) {
  double x = state_;
  if (drift_ == 0.0) {
    // decay x + 0 can differ from decay x only as -0 against +0, and adding
    // the step's sd * z, never 0, makes them equal: the chain keeps its
    // latency to one multiply and one add.
    for (std::size_t i = 0; i < n; ++i) {
      x = stepSd_ * z[i] + decay_ * x;
      z[i] = x;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      x = stepSd_ * z[i] + (decay_ * x + drift_);
      z[i] = x;
    }
  }
  state_ = x;
}

}  // namespace pvrank
