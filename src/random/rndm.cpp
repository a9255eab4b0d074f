#include "random/rndm.h"

#include <algorithm>
#include <cstring>

#include "random/rndm_stream.h"

namespace pvrank {

void Rndm::setSeeds(std::uint32_t seed1, std::uint32_t seed2, std::uint32_t seed3, std::uint32_t seed4,
                    std::uint32_t seed5, std::uint32_t seed6) {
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
}

bool operator==(const Rndm& a, const Rndm& b) {
  const RndmCore& x = a.core_;
  const RndmCore& y = b.core_;
  return x.mwcHigh == y.mwcHigh && x.mwcLow == y.mwcLow && x.shiftReg == y.shiftReg &&
         x.congruential == y.congruential && x.lastSubtrahend == y.lastSubtrahend && x.fibPrev == y.fibPrev &&
         x.fibCurr == y.fibCurr && x.lagIndex == y.lagIndex &&
         std::memcmp(x.lagTable, y.lagTable, sizeof x.lagTable) == 0;
}

RndmStream::RndmStream(std::uint32_t seed, Isa isa) : engine_(seed), kernels_(&drawKernels(isa)) { setSeed(seed); }

void RndmStream::setSeeds(std::uint32_t seed1, std::uint32_t seed2, std::uint32_t seed3, std::uint32_t seed4,
                          std::uint32_t seed5, std::uint32_t seed6) {
  engine_.setSeeds(seed1, seed2, seed3, seed4, seed5, seed6);
  // Nothing of the earlier stream stays ahead.
  base_ = engine_.core();
  cursor_ = aheadSize;
  filled_ = 0;
  ++generation_;
  mark_ = {~std::uint64_t{0}, 0};
}

void RndmStream::refill() {
  if (mark_.generation == generation_) {
    markBase_ = base_;
    markFilled_ = filled_;
  }
  base_ = engine_.core();
  kernels_->fill(engine_.core(), ahead_, aheadSize);
  filled_ += aheadSize;
  ++generation_;
  cursor_ = 0;
}

void RndmStream::draw(std::uint32_t* out, std::size_t n) {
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

RndmStream::Mark RndmStream::mark() {
  // A mark always lies inside drawn values, so that it can be drawn again.
  if (cursor_ == aheadSize) refill();
  mark_ = {generation_, cursor_};
  return mark_;
}

void RndmStream::rewind(const Mark& m) {
  if (m.generation != generation_) {
    // The marked values were replaced: draw them again from their base.
    engine_.core() = markBase_;
    base_ = markBase_;
    kernels_->fill(engine_.core(), ahead_, aheadSize);
    filled_ = markFilled_;
    generation_ = m.generation;
  }
  cursor_ = m.cursor;
}

}  // namespace pvrank
