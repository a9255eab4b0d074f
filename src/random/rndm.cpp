/*
 * Seeds the combined generator from six words and compares two generators over their full state,
 * lag table included.
 */
#include "random/rndm.h"

#include <cstring>

namespace pvrank {

void Rndm::setSeeds(std::uint32_t seed1, std::uint32_t seed2, std::uint32_t seed3, std::uint32_t seed4,
                    std::uint32_t seed5, std::uint32_t seed6) {
  state_.mwcHigh = seed1;
  state_.mwcLow = seed2;
  state_.shiftReg = seed3;
  state_.congruential = seed4;
  state_.lastSubtrahend = 0;
  state_.lagIndex = 0;
  state_.fibPrev = seed5;
  state_.fibCurr = seed6;
  // Fills the 256 lag-table entries with successive Fibonacci terms modulo 2^32, the first being
  // seed6 after seed5. The pair that would come next stays in fibPrev and fibCurr.
  for (std::uint32_t& entry : state_.lagTable) {
    entry = state_.fibCurr;
    const std::uint32_t sum = state_.fibPrev + state_.fibCurr;
    state_.fibPrev = state_.fibCurr;
    state_.fibCurr = sum;
  }
}

bool operator==(const Rndm& a, const Rndm& b) {
  const GeneratorState& x = a.state_;
  const GeneratorState& y = b.state_;
  return x.mwcHigh == y.mwcHigh && x.mwcLow == y.mwcLow && x.shiftReg == y.shiftReg &&
         x.congruential == y.congruential && x.lastSubtrahend == y.lastSubtrahend && x.fibPrev == y.fibPrev &&
         x.fibCurr == y.fibCurr && x.lagIndex == y.lagIndex &&
         std::memcmp(x.lagTable, y.lagTable, sizeof x.lagTable) == 0;
}

}  // namespace pvrank
