#include "random/buffered_generator.h"

#include <algorithm>

namespace pvrank {

BufferedGenerator::BufferedGenerator(std::uint32_t seed, Isa isa) : engine_(seed), kernels_(&drawKernels(isa)) { setSeed(seed); }

void BufferedGenerator::setSeeds(std::uint32_t seed1, std::uint32_t seed2, std::uint32_t seed3, std::uint32_t seed4,
                          std::uint32_t seed5, std::uint32_t seed6) {
  engine_.setSeeds(seed1, seed2, seed3, seed4, seed5, seed6);
  // Nothing of the earlier stream stays ahead.
  base_ = engine_.state();
  cursor_ = aheadSize;
  filled_ = 0;
  ++generation_;
  mark_ = {~std::uint64_t{0}, 0};
}

void BufferedGenerator::refill() {
  if (mark_.generation == generation_) {
    markBase_ = base_;
    markFilled_ = filled_;
  }
  base_ = engine_.state();
  kernels_->fill(engine_.state(), ahead_, aheadSize);
  filled_ += aheadSize;
  ++generation_;
  cursor_ = 0;
}

void BufferedGenerator::draw(std::uint32_t* out, std::size_t n) {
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

BufferedGenerator::Mark BufferedGenerator::mark() {
  // A mark always lies inside drawn values, so that it can be drawn again.
  if (cursor_ == aheadSize) refill();
  mark_ = {generation_, cursor_};
  return mark_;
}

void BufferedGenerator::rewind(const Mark& m) {
  if (m.generation != generation_) {
    // The marked values were replaced: draw them again from their base.
    engine_.state() = markBase_;
    base_ = markBase_;
    kernels_->fill(engine_.state(), ahead_, aheadSize);
    filled_ = markFilled_;
    generation_ = m.generation;
  }
  cursor_ = m.cursor;
}

}  // namespace pvrank
