#include "random/rndm.h"

namespace pvrank {

void Rndm::setSeeds(std::uint32_t seed1, std::uint32_t seed2, std::uint32_t seed3,
                    std::uint32_t seed4, std::uint32_t seed5, std::uint32_t seed6) {
  mwcHigh = seed1;
  mwcLow = seed2;
  shiftReg = seed3;
  congruential = seed4;
  lastSubtrahend = 0;
  lagIndex = 0;
  fibPrev = seed5;
  fibCurr = seed6;
  for (std::uint32_t& entry : lagTable) {
    entry = fibCurr;
    const std::uint32_t sum = fibPrev + fibCurr;
    fibPrev = fibCurr;
    fibCurr = sum;
  }
}

}  // namespace pvrank
