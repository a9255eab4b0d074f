#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "pvalues/ou_process.h"
#include "random/gauss.h"
#include "random/rndm.h"
#include "stream_probe.h"

namespace pvrank {
namespace {

using testing::drawsBetween;
using testing::PairProbe;

void expectRelative(double actual, double expected, double tolerance, const char* what) {
  EXPECT_NEAR(actual, expected, tolerance * std::fabs(expected)) << what;
}

TEST(OuProcess, ConstantsAndDerivedFields) {
  static_assert(OuProcess::theta == 1.5 && OuProcess::sigma2 == 50.0 && OuProcess::dt == 0.02 &&
                OuProcess::mu == 0.0 && OuProcess::stepsPerValue == 1);
  Gauss<> generator(7);
  const OuProcess ou(generator);
  EXPECT_EQ(ou.drift(), 0.0);
  // References carry 15 significant digits.
  expectRelative(ou.decay(), 0.970445533548508, 1e-15, "decay");
  expectRelative(ou.stepVariance(), 0.970591106929188, 1e-15, "stepVariance");
  expectRelative(ou.stepSd(), 0.985185823552688, 1e-15, "step sd");
  expectRelative(OuProcess::stationarySd(), 4.08248290463863, 1e-15, "stationary sd");
  EXPECT_EQ(OuProcess::stationaryMean(), 0.0);
}

TEST(OuProcess, PValueOfAState) {
  EXPECT_EQ(OuProcess::pValueAt(0.0), 0.5);
  EXPECT_NEAR(OuProcess::pValueAt(4.08248290463863), 0.158655253931, 1e-12);
  EXPECT_NEAR(OuProcess::pValueAt(9.70445533548508), 0.00872476404221, 1e-14);
  EXPECT_EQ(OuProcess::pValueAt(-40.0), 1.0);
}

// 1 - (lower tail in [0.5, 1)) is exact, so above the mean p sits on the
// 2^-53 grid, and from about 8.3 stationary sd (33.85) it is exactly 0.
TEST(OuProcess, FarUpperStatesGiveZeroNeverLessThanTheGridStep) {
  double lastNonzero = 0.0;
  for (int i = 0; i <= 400000; ++i) {
    const double x = i * 1e-4;  // 0 ... 40
    const double p = OuProcess::pValueAt(x);
    const double scaled = std::ldexp(p, 53);
    ASSERT_EQ(scaled, std::floor(scaled)) << x;
    ASSERT_TRUE(p == 0.0 || p >= 0x1p-53) << x;
    if (p > 0.0) lastNonzero = x;
  }
  EXPECT_GT(lastNonzero, 33.8);
  EXPECT_LT(lastNonzero, 33.9);
  EXPECT_EQ(OuProcess::pValueAt(1e6), 0.0);
}

TEST(OuProcess, StepAppliesTheExactTransition) {
  // A pending deviate of 0: the step is the mean decay * state + drift alone.
  PairProbe generator(7);
  OuProcess ou(generator);
  generator.firstOf(0.6, 0.0, 0.0, 1.0);
  ou.setState(10.0);
  const double p = ou.nextPValue(generator);
  expectRelative(ou.state(), 9.70445533548508, 1e-15, "state");
  expectRelative(p, 0.00872476404221, 1e-11, "p");
}

// Construction on the pair (0.5, -0.5): the constructor's draw is replayed
// on that pair; the first step then takes the pending -0.832554611157698
// with sd 1 and draws nothing, and the second draws a fresh pair.
TEST(OuProcess, FirstStepUsesThePendingDeviateOfTheInitialPair) {
  PairProbe generator(1);
  OuProcess ou(generator);
  ou.setState(generator.firstOf(0.5, -0.5, 0.0, 7.0710678118654755));
  expectRelative(ou.state(), 5.88705011257737, 1e-14, "initial state");

  const Rndm beforeFirst = generator.generator();
  const double p = ou.nextPValue(generator);
  expectRelative(ou.state(), 4.89284048728097, 1e-14, "state");
  expectRelative(p, 0.115361939328, 1e-11, "p");
  EXPECT_EQ(drawsBetween(beforeFirst, generator.generator()), 0);

  const Rndm beforeSecond = generator.generator();
  ou.nextPValue(generator);
  const int draws = drawsBetween(beforeSecond, generator.generator());
  EXPECT_GE(draws, 2);
  EXPECT_EQ(draws % 2, 0);
}

// The whole chain from a seed: two uniforms for the initial pair, then steps
// that alternate between the pending deviate and a fresh pair. A twin on the
// stream drawn ahead, driven through advance() and pValueAt(), must agree
// bit for bit and read as many values.
TEST(OuProcess, EndToEndFromASeed) {
  const struct {
    std::uint32_t seed;
    double initial;
    double states[3];
    double pValues[3];
  } rows[] = {
      {1, 1.60746399937, {0.391619691843, 0.611440699302, 1.39474930644},
       {0.461789338094, 0.440472340349, 0.366310007732}},
      {12345, -11.9828559538, {-11.9803430842, -10.5375690237, -10.4198258179},
       {0.998329963776, 0.995076649254, 0.994649677401}},
  };
  const int drawsPerCall[] = {0, 2, 0};
  for (const auto& row : rows) {
    Gauss<> generator(row.seed);
    OuProcess ou(generator);
    RunGenerator twinGenerator(row.seed);
    OuProcess twin(twinGenerator);
    // References carry 12 significant digits.
    expectRelative(ou.state(), row.initial, 1e-11, "initial state");
    EXPECT_EQ(drawsBetween(Rndm(row.seed), generator.generator()), 2) << row.seed;
    int drawn = 2;
    for (int call = 0; call < 3; ++call) {
      const Rndm before = generator.generator();
      const double p = ou.nextPValue(generator);
      expectRelative(ou.state(), row.states[call], 1e-11, "state");
      expectRelative(p, row.pValues[call], 1e-11, "p");
      EXPECT_EQ(drawsBetween(before, generator.generator()), drawsPerCall[call]) << row.seed << " call " << call;
      drawn += drawsPerCall[call];

      const double twinState = twin.advance(twinGenerator);
      EXPECT_EQ(twinState, ou.state());
      EXPECT_EQ(OuProcess::pValueAt(twinState), p);
      EXPECT_EQ(twinGenerator.generator().position(), static_cast<std::uint64_t>(drawn));
    }
  }
}

}  // namespace
}  // namespace pvrank

namespace pvrank {
namespace {

std::vector<Isa> everyPath() {
  std::vector<Isa> paths = {Isa::scalar};
  for (const Isa isa : {Isa::avx2, Isa::avx512, Isa::neon, Isa::sve}) {
    if (isaSupported(isa)) paths.push_back(isa);
  }
  return paths;
}

// The batched steps (deviates in batches at vector width, the recursion in
// segments) against the plain loop, one normal() and one step at a time on
// the scalar generator: every one of 10^7 states bit for bit, on every path,
// in blocks of many sizes (odd ones leave a deviate pending, long ones run
// in segments), with uniforms drawn in between as a fill's test group does.
TEST(OuProcess, BatchedStatesEqualThePlainLoopBitForBit) {
  constexpr std::size_t total = 10000000;
  for (const Isa isa : everyPath()) {
    Gauss<Rndm> plainGenerator(2024);
    OuProcess plain(plainGenerator);
    RunGenerator generator(2024, isa);
    OuProcess batched(generator);
    ASSERT_EQ(batched.state(), plain.state());
    std::mt19937 pick(7);
    std::vector<double> deviates, states;
    std::size_t done = 0;
    while (done < total) {
      const std::uint32_t shape = pick() % 8;
      const std::size_t n = std::min<std::size_t>(
          total - done, shape < 3 ? 1 + pick() % 40 : shape < 6 ? pick() % 5000 : 4096 + pick() % 40000);
      deviates.resize(n);
      states.resize(n);
      batched.advanceMany(generator, deviates.data(), states.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        const double expected = plain.advance(plainGenerator);
        ASSERT_EQ(std::memcmp(&states[i], &expected, sizeof expected), 0)
            << isaName(isa) << ", state " << done + i << ": " << states[i] << " vs " << expected;
      }
      done += n;
      ASSERT_EQ(batched.state(), plain.state());
      ASSERT_EQ(generator.isPending(), plainGenerator.isPending());
      for (auto u = pick() % 12; u > 0; --u) ASSERT_EQ(generator.uniform(), plainGenerator.uniform());
      if (pick() % 4 == 0) {
        ASSERT_EQ(generator.normal(0.0, 1.0), plainGenerator.normal(0.0, 1.0));
      }
    }
    // Both read the same number of values.
    Rndm replay(2024);
    for (std::uint64_t i = 0; i < generator.generator().position(); ++i) replay();
    EXPECT_TRUE(replay == plainGenerator.generator()) << isaName(isa);
    EXPECT_LT(batched.unmergedSegments(), 5u) << isaName(isa) << ": segments rarely fail to meet";
  }
}

// Segments that cannot meet: with no noise the true chain decays towards 0
// for far longer than the merge budget, while the chains started at the
// stationary mean sit at 0. The block is then finished in one chain.
TEST(OuProcess, SegmentsThatDoNotMeetAreSteppedInOneChain) {
  Gauss<> generator(1);
  OuProcess segmented(generator);
  OuProcess plain(generator);
  segmented.setState(5.0);
  plain.setState(5.0);
  const std::size_t n = 20000;
  std::vector<double> z(n, 0.0), states(n);
  segmented.stepWith(z.data(), states.data(), n);
  EXPECT_EQ(segmented.unmergedSegments(), 1u);
  double x = 5.0;
  for (std::size_t i = 0; i < n; ++i) {
    x = plain.stepSd() * z[i] + (plain.decay() * x + plain.drift());
    ASSERT_EQ(states[i], x) << i;
  }
  EXPECT_EQ(segmented.state(), x);
  EXPECT_GT(x, 0.0);
}

}  // namespace
}  // namespace pvrank
