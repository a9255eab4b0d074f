#pragma once

#include <cstddef>
#include <cstdint>

#include "random/draw_kernels.h"
#include "random/generator_state.h"
#include "random/isa.h"
#include "random/kernel_tables.h"
#include "random/rndm.h"

namespace pvrank {

// The Rndm stream drawn ahead, a few thousand values at a time (with vector
// kernels where the CPU has them), and read in order: every caller sees the
// one stream, whichever path filled it. The path is the object's, for its
// fills and for the counting kernels that its readers run over the values
// ahead alike.
//
// Holds its look-ahead buffer (16 KB) and is not copied: a run owns one.
class BufferedGenerator {
public:
  using result_type = std::uint32_t;

  // Values drawn ahead at a time.
  static constexpr std::size_t aheadSize = kernels::chunk;

  explicit BufferedGenerator(std::uint32_t seed, Isa isa = activeIsa());
  BufferedGenerator(const BufferedGenerator&) = delete;
  BufferedGenerator& operator=(const BufferedGenerator&) = delete;

  void setSeeds(std::uint32_t seed1, std::uint32_t seed2, std::uint32_t seed3, std::uint32_t seed4,
                std::uint32_t seed5, std::uint32_t seed6);
  void setSeed(std::uint32_t seed) { setSeeds(seed, seed, seed, seed, seed, seed); }

  // Next uniform deviate in [2^-126, 1], rounded once to a double.
  double uniform() { return Rndm::deviate(next()); }

  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0xFFFFFFFFu; }
  result_type operator()() { return next(); }

  // Values drawn ahead and not yet read, at least one: a loop may read any
  // number of them and then consume() those it used.
  const std::uint32_t* ahead(std::size_t& count) {
    if (cursor_ == aheadSize) refill();
    count = aheadSize - cursor_;
    return ahead_ + cursor_;
  }
  void consume(std::size_t count) { cursor_ += static_cast<std::uint32_t>(count); }

  // Copies the next n combined values to out.
  void draw(std::uint32_t* out, std::size_t n);

  // Makes `count` draws and hands each combined value to visit(k), which
  // must not use this generator.
  template <class Visit>
  void drawEach(std::int64_t count, Visit&& visit);

  // A place in the stream to come back to. Only the latest mark can be
  // returned to; marking is cheap, returning may draw the values ahead again.
  struct Mark {
    std::uint64_t generation;
    std::uint32_t cursor;
  };
  Mark mark();
  void rewind(const Mark& m);

  // Values read since the last seeding.
  std::uint64_t position() const { return filled_ - (aheadSize - cursor_); }

  // The path of the fills and of the kernels below.
  Isa path() const { return kernels_->isa(); }
  const DrawKernels& kernels() const { return *kernels_; }

private:
  std::uint32_t next() {
    if (cursor_ == aheadSize) refill();
    return ahead_[cursor_++];
  }
  void refill();

  // The stream is read from ahead_[cursor_, aheadSize); engine_ is the state
  // after those values and base_ the state they were drawn from.
  Rndm engine_;
  GeneratorState base_;
  GeneratorState markBase_;  // base_ of the marked generation, once that is refilled
  std::uint64_t markFilled_ = 0;
  std::uint64_t filled_ = 0;  // values drawn ahead since seeding
  std::uint64_t generation_ = 0;
  Mark mark_{~std::uint64_t{0}, 0};
  std::uint32_t cursor_ = aheadSize;
  const DrawKernels* kernels_;
  alignas(64) std::uint32_t ahead_[aheadSize];
};

template <class Visit>
void BufferedGenerator::drawEach(std::int64_t count, Visit&& visit) {
  while (count > 0) {
    std::size_t available = 0;
    const std::uint32_t* k = ahead(available);
    const std::size_t take =
        static_cast<std::uint64_t>(count) < available ? static_cast<std::size_t>(count) : available;
    for (std::size_t i = 0; i < take; ++i) visit(k[i]);
    consume(take);
    count -= static_cast<std::int64_t>(take);
  }
}

}  // namespace pvrank
