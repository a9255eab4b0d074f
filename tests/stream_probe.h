#pragma once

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

}  // namespace pvrank::testing
