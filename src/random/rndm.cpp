#include "random/rndm.h"

#include <algorithm>

namespace pvrank {

void Rndm::setSeeds(std::uint32_t seed1, std::uint32_t seed2, std::uint32_t seed3,
                    std::uint32_t seed4, std::uint32_t seed5, std::uint32_t seed6) {
  core_.mwcHigh = seed1;
  core_.mwcLow = seed2;
  core_.shiftReg = seed3;
  core_.congruential = seed4;
  core_.lastSubtrahend = 0;
  core_.lagIndex = 0;
  core_.fibPrev = seed5;
  core_.fibCurr = seed6;
  for (std::uint32_t& entry : core_.lagTable) {
    entry = core_.fibCurr;
    const std::uint32_t sum = core_.fibPrev + core_.fibCurr;
    core_.fibPrev = core_.fibCurr;
    core_.fibCurr = sum;
  }
  // Nothing of the earlier stream stays ahead.
  base_ = core_;
  cursor_ = aheadSize;
  ++generation_;
  mark_ = {~std::uint64_t{0}, 0};
}

void Rndm::refill() {
  if (mark_.generation == generation_) markBase_ = base_;
  base_ = core_;
  fillCombined(core_, ahead_, aheadSize, isa_);
  ++generation_;
  cursor_ = 0;
}

void Rndm::draw(std::uint32_t* out, std::size_t n) {
  while (n > 0) {
    std::size_t available = 0;
    const std::uint32_t* k = ahead(available);
    const std::size_t take = std::min(n, available);
    std::copy(k, k + take, out);
    consume(take);
    out += take;
    n -= take;
  }
}

Rndm::Mark Rndm::mark() {
  // A mark always lies inside drawn values, so that it can be drawn again.
  if (cursor_ == aheadSize) refill();
  mark_ = {generation_, cursor_};
  return mark_;
}

void Rndm::rewind(const Mark& m) {
  if (m.generation != generation_) {
    // The marked values were replaced: draw them again from their base.
    core_ = markBase_;
    base_ = core_;
    fillCombined(core_, ahead_, aheadSize, isa_);
    generation_ = m.generation;
  }
  cursor_ = m.cursor;
}

}  // namespace pvrank
