#pragma once

#include <cstdint>

#include "random/gauss.h"
#include "random/rndm.h"

namespace pvrank::testing {

// Number of draws that take the stream `before` to `after` (compared over
// their next eight values), or -1 if not within `limit`.
inline int drawsBetween(Rndm before, const Rndm& after, int limit = 64) {
  for (int n = 0; n <= limit; ++n) {
    Rndm a = before;
    Rndm b = after;
    bool same = true;
    for (int i = 0; i < 8; ++i) same = same && a() == b();
    if (same) return n;
    before();
  }
  return -1;
}

// A Gauss on which a test places a chosen polar pair, as if its uniforms had
// produced it, without widening the public interface.
class PairProbe : public Gauss {
public:
  using Gauss::Gauss;
  explicit PairProbe(const Gauss& g) : Gauss(g) {}
  // The first deviate of the pair (a, b), leaving the second pending.
  double firstOf(double a, double b, double mean, double sd) {
    x1 = a;
    x2 = b;
    s = a * a + b * b;
    pending = 0;
    return emit(mean, sd);
  }
  std::int32_t isPending() const { return pending; }
};

}  // namespace pvrank::testing
