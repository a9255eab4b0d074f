#pragma once

#include <cstdint>

#include "random/gauss.h"
#include "random/rndm.h"

namespace pvrank::testing {

// Number of draws that take the stream `before` to `after` (whole states
// compared), or -1 if not within `limit`.
inline int drawsBetween(Rndm before, const Rndm& after, int limit = 64) {
  for (int n = 0; n <= limit; ++n) {
    if (before == after) return n;
    before();
  }
  return -1;
}

// A Gauss on which a test places a chosen polar pair, as if its uniforms had
// produced it, without widening the public interface.
class PairProbe : public Gauss<Rndm> {
public:
  using Gauss::Gauss;
  // The first deviate of the pair (a, b), leaving the second pending.
  double firstOf(double a, double b, double mean, double sd) {
    x1 = a;
    x2 = b;
    s = a * a + b * b;
    pending = 0;
    return emit(mean, sd);
  }
};

}  // namespace pvrank::testing
