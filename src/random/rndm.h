#pragma once

#include <cstdint>

#include "random/generator_state.h"

namespace pvrank {

// Combined uniform generator: two multiply-with-carry halves, a xorshift
// register, a linear congruential word and a lagged subtract-with-borrow
// table, summed into one 32-bit value per draw.
//
// A small value: its whole state (about 1 KB, mostly the table), one scalar
// step per draw. BufferedGenerator draws the same stream ahead in bulk.
//
// Also a UniformRandomBitGenerator, so it can drive <random> and
// std::shuffle; operator() and uniform() advance the same stream.
class Rndm {
public:
  using result_type = std::uint32_t;

  // 2^-126: the floor of a deviate, the value a combined 0 turns into.
  static constexpr double minDeviate = 1.1754943508222875e-38;
  // 2^-32 + 2^-64, the double nearest to 1 / (2^32 - 1).
  static constexpr double scale = 2.3283064370807974e-10;

  explicit Rndm(std::uint32_t seed) { setSeed(seed); }

  void setSeeds(std::uint32_t seed1, std::uint32_t seed2, std::uint32_t seed3, std::uint32_t seed4,
                std::uint32_t seed5, std::uint32_t seed6);
  void setSeed(std::uint32_t seed) { setSeeds(seed, seed, seed, seed, seed, seed); }

  // Next uniform deviate in [2^-126, 1], rounded once to a double.
  double uniform() { return deviate(next()); }

  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return 0xFFFFFFFFu; }
  // The next combined value.
  result_type operator()() { return next(); }

  // The deviate k * (2^-32 + 2^-64) of a combined value, rounded once.
  // Both factors are exact doubles, so the product is one rounding.
  static double deviate(std::uint32_t k) {
    const double u = static_cast<double>(k) * scale;
    return u < minDeviate ? minDeviate : u;
  }

  // 2u - 1 for the exact deviate of k, rounded once. Its exact value is
  // (2k(2^32 + 1) - 2^64) 2^-64 = ((2k - 2^32) 2^32 + 2k) 2^-64: both terms
  // are exact doubles, so their sum is the only rounding. For k = 0 the
  // floored deviate 2^-126 gives -1 as well.
  static double coordinate(std::uint32_t k) {
    const double twoK = 2.0 * static_cast<double>(k);
    const double high = (twoK - 4294967296.0) * 4294967296.0;
    return (high + twoK) * 5.421010862427522e-20;  // 2^-64
  }

  // The generator's words.
  const GeneratorState& state() const { return state_; }
  GeneratorState& state() { return state_; }

  // The words that change with every draw, apart from the table: a tight
  // loop keeps them in registers.
  struct Words {
    std::uint32_t mwcHigh, mwcLow, shiftReg, congruential, lastSubtrahend;
    std::uint8_t lagIndex;
    static Words of(const GeneratorState& c) {
      return {c.mwcHigh, c.mwcLow, c.shiftReg, c.congruential, c.lastSubtrahend, c.lagIndex};
    }
    void storeTo(GeneratorState& c) const {
      c.mwcHigh = mwcHigh;
      c.mwcLow = mwcLow;
      c.shiftReg = shiftReg;
      c.congruential = congruential;
      c.lastSubtrahend = lastSubtrahend;
      c.lagIndex = lagIndex;
    }
  };

  // One step of every component; returns the combined value.
  static std::uint32_t step(Words& w, std::uint32_t* lagTable) {
    w.mwcHigh = 36969u * (w.mwcHigh & 0xFFFFu) + (w.mwcHigh >> 16);
    w.mwcLow = 18000u * (w.mwcLow & 0xFFFFu) + (w.mwcLow >> 16);
    w.shiftReg ^= w.shiftReg << 17;
    w.shiftReg ^= w.shiftReg >> 13;
    w.shiftReg ^= w.shiftReg << 5;
    w.congruential = 69069u * w.congruential + 1234567u;

    const std::uint8_t i = w.lagIndex;
    const std::uint32_t minuend = lagTable[static_cast<std::uint8_t>(i + 15)];
    // The borrow compares against the previous draw's subtrahend.
    const std::uint32_t borrow = minuend < w.lastSubtrahend ? 1u : 0u;
    const std::uint32_t lagged = lagTable[static_cast<std::uint8_t>(i + 1)];
    const std::uint32_t subtrahend = lagged + borrow;
    lagTable[static_cast<std::uint8_t>(i + 237)] = minuend - subtrahend;
    w.lastSubtrahend = subtrahend;
    w.lagIndex = static_cast<std::uint8_t>(i + 1);

    // The table term is the entry read above, without the borrow.
    return (((w.mwcHigh << 16) + w.mwcLow) ^ w.congruential) + w.shiftReg + lagged;
  }

  // Whole states, the seeding pair included.
  friend bool operator==(const Rndm& a, const Rndm& b);
  friend bool operator!=(const Rndm& a, const Rndm& b) { return !(a == b); }

private:
  std::uint32_t next() {
    Words w = Words::of(state_);
    const std::uint32_t k = step(w, state_.lagTable);
    w.storeTo(state_);
    return k;
  }

  GeneratorState state_;
};

}  // namespace pvrank
