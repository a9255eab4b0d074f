#pragma once

#include <cmath>
#include <cstdint>

#include "random/rndm.h"

namespace pvrank {

// Normal deviates by Marsaglia's polar method on the Rndm stream. The second
// deviate of a pair is held as (x2, s) and scaled by the call that returns it.
class Gauss : public Rndm {
public:
  explicit Gauss(std::uint32_t seed) : Rndm(seed) {}

  void setSeeds(std::uint32_t seed1, std::uint32_t seed2, std::uint32_t seed3,
                std::uint32_t seed4, std::uint32_t seed5, std::uint32_t seed6) override {
    Rndm::setSeeds(seed1, seed2, seed3, seed4, seed5, seed6);
    clearPair();
  }
  void setSeed(std::uint32_t seed) override {
    Rndm::setSeed(seed);
    clearPair();
  }

  double normal(double mean, double sd) {
    if (pending == 0) drawPair();
    return emit(mean, sd);
  }

  // The stream's place and the held pair, to return to (the latest only).
  struct Snapshot {
    Rndm::Mark stream;
    double x1, x2, s;
    std::int32_t pending;
  };
  Snapshot snapshot() { return {mark(), x1, x2, s, pending}; }
  void restore(const Snapshot& at) {
    rewind(at.stream);
    x1 = at.x1;
    x2 = at.x2;
    s = at.s;
    pending = at.pending;
  }

protected:
  // Attempts until 0 < s < 1; both uniforms of an attempt are always drawn.
  void drawPair() {
    do {
      x1 = coordinate(next());
      x2 = coordinate(next());
      s = x1 * x1 + x2 * x2;
    } while (s >= 1.0 || s == 0.0);
  }

  // Returns the deviate of the held pair that is due and flips `pending`.
  double emit(double mean, double sd) {
    const double z = (pending == 0 ? x1 : x2) * std::sqrt((std::log(s) * -2.0) / s);
    pending = 1 - pending;
    return z * sd + mean;
  }

  void clearPair() {
    x1 = 0.0;
    x2 = 0.0;
    s = 0.0;
    pending = 0;
  }

  double x1 = 0.0;
  double x2 = 0.0;
  double s = 0.0;
  std::int32_t pending = 0;
};

}  // namespace pvrank
