#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "pvalues/pvalues.h"

namespace pvrank {

// Ornstein-Uhlenbeck process dX = (mu - theta X) dt + sqrt(sigma2) dW, stepped
// by its exact transition. Its normal deviates come from a generator the
// caller owns (any with normal(mean, sd), such as Gauss).
class OuProcess {
public:
  // The model, fixed.
  static constexpr double theta = 1.5;
  static constexpr double sigma2 = 50.0;
  static constexpr double dt = 0.02;
  static constexpr double mu = 0.0;
  static constexpr std::int32_t stepsPerValue = 1;

  // Draws the initial state from the generator: one normal deviate of sd
  // sqrt(sigma2), wider than the stationary sqrt(sigma2 / (2 theta)), which
  // leaves the second of its pair pending.
  template <class Normal>
  explicit OuProcess(Normal& generator) : OuProcess() {
    state_ = generator.normal(0.0, std::sqrt(sigma2));
  }

  // Advances the process and returns the upper-tail p-value of the new state
  // under the stationary law: pValueAt(advance(generator)).
  template <class Normal>
  double nextPValue(Normal& generator) {
    return pValueAt(advance(generator));
  }

  // Advances by stepsPerValue steps and returns the new state.
  template <class Normal>
  double advance(Normal& generator) {
    for (std::int32_t step = 0; step < stepsPerValue; ++step) {
      const double mean = decay_ * state_ + drift_;
      state_ = stepSd_ * generator.normal(0.0, 1.0) + mean;
    }
    return state_;
  }

  // Advances by n values and writes the n states to states[0, n), exactly as
  // n calls of advance() would: the standard deviates come in one batch
  // (generator.standardNormals) to deviates[0, n), then the recursion runs
  // over them. The two arrays must not overlap.
  template <class Normal>
  void advanceMany(Normal& generator, double* deviates, double* states, std::size_t n) {
    static_assert(stepsPerValue == 1, "one deviate per value");
    generator.standardNormals(deviates, n);
    stepWith(deviates, states, n);
  }

  // The steps of the standard deviates z[0, n), in order, their states to
  // states[0, n) (a separate array).
  void stepWith(const double* z, double* states, std::size_t n);

  // Blocks that stepWith finished in one chain because its segments did not
  // meet (for tests and benchmarks).
  std::uint64_t unmergedSegments() const { return unmerged_; }

  // 1 - normalCdf(x, stationary mean, stationary sd). Far above the mean the
  // lower tail rounds to 1 and this is exactly 0; it never lies in (0, 2^-53).
  static double pValueAt(double x) { return 1.0 - normalCdf(x, stationaryMean(), stationarySd()); }

  static constexpr double stationaryMean() { return mu / theta; }
  static double stationarySd() { return std::sqrt(sigma2 / (theta + theta)); }

  double state() const { return state_; }
  void setState(double x) { state_ = x; }

  // The one-step transition: mean decay * X + drift, variance stepVariance.
  double stepVariance() const { return stepVariance_; }
  double drift() const { return drift_; }
  double decay() const { return decay_; }
  // sqrt(stepVariance), the factor of each step's standard deviate.
  double stepSd() const { return stepSd_; }

private:
  OuProcess();

  double state_ = 0.0;
  double stepVariance_;
  double drift_;
  double decay_;
  double stepSd_;
  std::uint64_t unmerged_ = 0;
};

}  // namespace pvrank
