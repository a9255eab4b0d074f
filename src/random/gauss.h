#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "random/rndm.h"
#include "random/buffered_generator.h"

namespace pvrank {

// Normal deviates by Marsaglia's polar method on a generator of combined
// values (Rndm, BufferedGenerator): an adaptor that owns its generator, whose
// uniforms and normals come from the one stream. The second deviate of a
// pair is held as (x2, s) and scaled by the call that returns it.
template <class Generator = Rndm>
class Gauss {
public:
  explicit Gauss(std::uint32_t seed) : generator_(seed) {}
  Gauss(std::uint32_t seed, Isa isa) : generator_(seed, isa) {}

  void setSeeds(std::uint32_t seed1, std::uint32_t seed2, std::uint32_t seed3, std::uint32_t seed4,
                std::uint32_t seed5, std::uint32_t seed6) {
    generator_.setSeeds(seed1, seed2, seed3, seed4, seed5, seed6);
    clearPair();
  }
  void setSeed(std::uint32_t seed) {
    generator_.setSeed(seed);
    clearPair();
  }

  double normal(double mean, double sd) {
    if (pending == 0) drawPair();
    return emit(mean, sd);
  }

  // The next n deviates of normal(0, 1), as n calls would give them, with
  // the same uniforms consumed and the same pair left pending.
  void standardNormals(double* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = normal(0.0, 1.0);
  }

  // The underlying generator's uniforms and combined values.
  double uniform() { return generator_.uniform(); }
  using result_type = typename Generator::result_type;
  static constexpr result_type min() { return Generator::min(); }
  static constexpr result_type max() { return Generator::max(); }
  result_type operator()() { return generator_(); }

  Generator& generator() { return generator_; }
  const Generator& generator() const { return generator_; }

  // The stream's place and the held pair, to return to (the latest only;
  // for a generator that can mark its place).
  struct Snapshot {
    typename Generator::Mark stream;
    double x1, x2, s;
    std::int32_t pending;
  };
  Snapshot snapshot() { return {generator_.mark(), x1, x2, s, pending}; }
  void restore(const Snapshot& at) {
    generator_.rewind(at.stream);
    x1 = at.x1;
    x2 = at.x2;
    s = at.s;
    pending = at.pending;
  }

  // Whether the second deviate of a pair waits to be returned.
  bool isPending() const { return pending != 0; }

protected:
  // Attempts until 0 < s < 1; both uniforms of an attempt are always drawn.
  void drawPair() {
    do {
      x1 = Rndm::coordinate(generator_());
      x2 = Rndm::coordinate(generator_());
      s = x1 * x1 + x2 * x2;
    } while (s >= 1.0 || s == 0.0);
  }

  // The factor both deviates of the pair (x1, x2, s) share.
  static double factor(double s) { return std::sqrt((std::log(s) * -2.0) / s); }

  // Returns the deviate of the held pair that is due and flips `pending`.
  double emit(double mean, double sd) {
    const double z = (pending == 0 ? x1 : x2) * factor(s);
    pending = 1 - pending;
    return z * sd + mean;
  }

  void clearPair() {
    x1 = 0.0;
    x2 = 0.0;
    s = 0.0;
    pending = 0;
  }

  Generator generator_;
  double x1 = 0.0;
  double x2 = 0.0;
  double s = 0.0;
  std::int32_t pending = 0;
};

// The run's generator: the stream drawn ahead in bulk, with normal deviates.
using RunGenerator = Gauss<BufferedGenerator>;

// Batches of polar pairs at vector width over the values drawn ahead.
template <>
void Gauss<BufferedGenerator>::standardNormals(double* out, std::size_t n);

}  // namespace pvrank
