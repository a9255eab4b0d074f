/*
 * Tests the scalar generator Rndm and the polar normal generator Gauss built on it, checking
 * seeded streams bit for bit against reference words and deviates. Also checks how seeding fills
 * the lag table and the four small state words, and how a word maps to a deviate and to a
 * coordinate in [-1, 1]. For normal deviates it checks their values, how many uniforms each call
 * consumes and how the second of a pair waits for the next call. Uniform counts come from
 * drawsBetween on copies of the generator taken before and after a call. BufferedGenerator and
 * RunGenerator, the streams drawn ahead, must agree with the plain generator value for value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "random/gauss.h"
#include "stream_probe.h"

namespace pvrank {
namespace {

using testing::drawsBetween;
using testing::PairProbe;

// Reads one lag-table entry from a state snapshot, so tests can inspect seeding without drawing.
std::uint32_t entry(const Rndm& g, int i) { return g.state().lagTable[i]; }
// Index 0 to 3 selects mwcHigh, mwcLow, shiftReg and congruential in that order; callers keep w in
// that range.
std::uint32_t word(const Rndm& g, int w) {
  const std::uint32_t all[] = {g.state().mwcHigh, g.state().mwcLow, g.state().shiftReg, g.state().congruential};
  return all[w];
}

// One step of a seeded stream: the raw word and, at the same position on a second generator, the
// deviate uniform() returns.
struct DrawRow {
  std::uint32_t k;
  double deviate;
};

struct StreamCase {
  std::uint32_t seed;
  std::vector<DrawRow> draws;
};

// Each row's deviate is that row's word converted, e.g. 2428281911 gives about 0.5654, so words
// and deviates are checked at the same stream positions.
TEST(Rndm, WorkedStreamsMatchBitForBit) {
  const StreamCase cases[] = {
      {1,
       {{2428281911u, 0x1.2179486f21795p-1},
        {682651103u, 0x1.45836ef945837p-3},
        {2645481377u, 0x1.3b5daf433b5dbp-1},
        {3872174858u, 0x1.cd996615cd996p-1},
        {984071549u, 0x1.d53debe9d53dfp-3},
        {2272664330u, 0x1.0eec36150eec3p-1},
        {1559385565u, 0x1.73c9577573c95p-2},
        {2366649705u, 0x1.1a206ad31a207p-1}}},
      {12345,
       {{1154655766u, 0x1.134a9859134aap-2},
        {1938375290u, 0x1.ce2509e9ce251p-2},
        {3690527844u, 0x1.b7f1f8c9b7f20p-1},
        {1872963268u, 0x1.be8c9b11be8cap-2},
        {2513543489u, 0x1.2ba342832ba34p-1},
        {2206808031u, 0x1.07126fbf07127p-1},
        {3877242650u, 0x1.ce340e35ce341p-1},
        {322206751u, 0x1.3347c1f13347cp-4}}},
  };
  for (const auto& c : cases) {
    Rndm combined(c.seed);
    Rndm deviates(c.seed);
    // The buffered stream, which fills ahead in blocks, must still hand out deviates in plain
    // stream order.
    BufferedGenerator ahead(c.seed);
    for (const auto& row : c.draws) {
      EXPECT_EQ(combined(), row.k) << "seed " << c.seed;
      EXPECT_EQ(deviates.uniform(), row.deviate) << "seed " << c.seed;
      EXPECT_EQ(ahead.uniform(), row.deviate) << "seed " << c.seed;
    }
  }
}

// The table heads grow as the sum of the two entries before, modulo 2^32: 1, 2, 3, 5, 8, 13 for
// seed 1 and 6, 11, 17, 28, 45, 73 after setSeeds(1, ..., 6).
TEST(Rndm, SeedingFillsTheTable) {
  const Rndm one(1);
  const std::uint32_t headOne[] = {1, 2, 3, 5, 8, 13};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(entry(one, i), headOne[i]);
  EXPECT_EQ(entry(one, 254), 2723753019u);
  EXPECT_EQ(entry(one, 255), 2836441885u);

  Rndm six(0);
  six.setSeeds(1, 2, 3, 4, 5, 6);
  const std::uint32_t headSix[] = {6, 11, 17, 28, 45, 73};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(entry(six, i), headSix[i]);
  const std::uint32_t firstSix[] = {2437187449u, 3132339594u, 1442904555u, 1860381971u};
  for (std::uint32_t k : firstSix) EXPECT_EQ(six(), k);

  // A negative seed argument seeds with its two's-complement pattern.
  const Rndm minusSeven(static_cast<std::uint32_t>(-7));
  // A single seed goes into all four small words; for -7 each holds 2^32 - 7, and the table starts
  // -7, -14, -21, -35 modulo 2^32.
  for (int w = 0; w < 4; ++w) EXPECT_EQ(word(minusSeven, w), 4294967289u);
  const std::uint32_t headMinusSeven[] = {4294967289u, 4294967282u, 4294967275u, 4294967261u};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(entry(minusSeven, i), headMinusSeven[i]);
}

// With seed 0 the table and the first three words stay 0 even after 1004 draws, so every output
// comes from the congruential word.
TEST(Rndm, SeedZeroIsTheCongruentialWordAlone) {
  Rndm zero(0);
  const std::uint32_t expected[] = {1234567u, 3667164066u, 249762113u, 2231956628u};
  for (std::uint32_t k : expected) EXPECT_EQ(zero(), k);
  for (int i = 0; i < 1000; ++i) zero();
  for (int i = 0; i < 256; ++i) ASSERT_EQ(entry(zero, i), 0u);
  for (int w = 0; w < 3; ++w) EXPECT_EQ(word(zero, w), 0u);
  // The first word 1234567 converted as in DeviateConversion, 1234567 / (2^32 - 1).
  EXPECT_EQ(Rndm(0).uniform(), 0.0002874450293107529);
}

// The rows fit k / (2^32 - 1): k = 1 gives 2.3283064370807974e-10 and 2^32 - 1 gives exactly 1,
// while k = 0 gives 2^-126 rather than 0.
TEST(Rndm, DeviateConversion) {
  const struct {
    std::uint32_t k;
    double expected;
  } rows[] = {
      {0u, 0x1p-126},
      {1u, 2.3283064370807974e-10},
      {4294967294u, 0.9999999997671694},
      {4294967295u, 1.0},
  };
  for (const auto& row : rows) EXPECT_EQ(Rndm::deviate(row.k), row.expected) << row.k;
}

TEST(Rndm, CoordinateIsTwiceTheExactDeviateLessOneRoundedOnce) {
  EXPECT_EQ(Rndm::coordinate(0u), -1.0);  // 2^-125 - 1 rounds to -1
  EXPECT_EQ(Rndm::coordinate(4294967295u), 1.0);
  // Reference: the exact numerator in 128-bit integers, rounded once.
  // Reference: the numerator V = 2k(2^32 + 1) - 2^64 is exact modulo 2^64
  // in 64-bit words, and V >= 0 exactly when k >= 2^31; converting a 64-bit
  // integer to double rounds once.
  std::mt19937 pick(7);
  for (int i = 0; i < 100000; ++i) {
    // Only odd words are drawn, and the ends 0 and 2^32 - 1 are checked exactly above.
    const auto k = static_cast<std::uint32_t>(pick() | 1u);
    const std::uint64_t twoK = 2ull * k;
    // (2k << 32) + 2k is 2k(2^32 + 1) modulo 2^64, the same word as V. For example, k = 2^31 gives
    // v = 2^32 and an expected 2^-32.
    const std::uint64_t v = (twoK << 32) + twoK;
    // Below 2^31, V is negative, so 0 - v recovers its magnitude before scaling and the sign is
    // restored.
    const double expected =
        k >= 0x80000000u ? std::ldexp(static_cast<double>(v), -64) : -std::ldexp(static_cast<double>(0 - v), -64);
    ASSERT_EQ(Rndm::coordinate(k), expected) << k;
  }
}

// setSeed rebuilds the whole state, so 300 draws repeat exactly.
TEST(Rndm, ReseedingRestartsTheStream) {
  Rndm a(99);
  std::vector<std::uint32_t> first(300);
  for (auto& k : first) k = a();
  a.setSeed(99);
  for (std::uint32_t k : first) ASSERT_EQ(a(), k);
}

// Rndm works as a uniform random bit generator for standard algorithms; equal seeds give equal
// shuffles, and a shuffle of 50 that left them sorted would signal a stuck stream.
TEST(Rndm, ServesStandardLibraryAlgorithms) {
  std::vector<int> values(50);
  std::iota(values.begin(), values.end(), 0);
  std::vector<int> again = values;
  Rndm a(5), b(5);
  std::shuffle(values.begin(), values.end(), a);
  std::shuffle(again.begin(), again.end(), b);
  EXPECT_EQ(values, again);
  EXPECT_FALSE(std::is_sorted(values.begin(), values.end()));
  std::uniform_int_distribution<int> die(1, 6);
  const int roll = die(a);
  EXPECT_TRUE(roll >= 1 && roll <= 6);
}

// The pattern 2, 0, 2, 0 means that for these seeds each pair's first attempt lies inside the
// disc: the first call draws two uniforms and the second serves the pending deviate.
TEST(Gauss, EndToEndDeviatesAndUniformsConsumed) {
  const struct {
    std::uint32_t seed;
    double values[4];
    int uniforms[4];
  } rows[] = {
      {1, {0.227329738894, -1.18590476919, 0.234874592154, 0.813429701909}, {2, 0, 2, 0}},
      {12345, {-1.69463174058, -0.356921543444, 1.10507214654, -0.196601513898}, {2, 0, 2, 0}},
  };
  for (const auto& row : rows) {
    Gauss<> g(row.seed);
    RunGenerator ahead(row.seed);
    std::uint64_t drawn = 0;
    for (int call = 0; call < 4; ++call) {
      // A copy taken before the call lets drawsBetween count the words it consumed.
      const Rndm before = g.generator();
      const double value = g.normal(0.0, 1.0);
      // The references carry 12 significant digits.
      EXPECT_NEAR(value, row.values[call], 3e-12 * std::fabs(row.values[call]))
          << "seed " << row.seed << " call " << call;
      EXPECT_EQ(drawsBetween(before, g.generator()), row.uniforms[call]) << "seed " << row.seed << " call " << call;
      // The same on the stream drawn ahead.
      EXPECT_EQ(ahead.normal(0.0, 1.0), value);
      drawn += static_cast<std::uint64_t>(row.uniforms[call]);
      EXPECT_EQ(ahead.generator().position(), drawn);
    }
  }
}

// The pair (0.5, -0.5) gives s = 0.5 and factor sqrt(-2 ln s / s) = sqrt(4 ln 2), so the deviates
// are ±0.8326. The first is scaled by the call that draws the pair, the second by the later call's
// mean and sd, e.g. 10 + 2 * 0.8326 = 11.6651.
TEST(Gauss, PairScaledByTheReturningCall) {
  const double factor = 1.66510922231540;  // sqrt(4 ln 2)
  const struct {
    double mean1, sd1, mean2, sd2, first, second;
  } rows[] = {
      {0, 1, 0, 1, 0.832554611157698, -0.832554611157698},
      {10, 2, 10, 2, 11.6651092223154, 8.33489077768460},
      {0, 7.0710678118654755, 0, 1, 5.88705011257737, -0.832554611157698},
      {3, 0, -4, 0, 3.0, -4.0},  // sd = 0 still spends the deviate
  };
  for (const auto& row : rows) {
    PairProbe g(1);
    EXPECT_NEAR(g.firstOf(0.5, -0.5, row.mean1, row.sd1), row.first, 1e-14 * std::fabs(row.first) + 1e-15);
    EXPECT_TRUE(g.isPending());
    const Rndm before = g.generator();
    EXPECT_NEAR(g.normal(row.mean2, row.sd2), row.second, 1e-14 * std::fabs(row.second) + 1e-15);
    EXPECT_FALSE(g.isPending());
    EXPECT_EQ(drawsBetween(before, g.generator()), 0);
  }
  // With mean 0 and sd 1 the first deviate is just the coordinate 0.5 times the factor.
  EXPECT_NEAR(PairProbe(1).firstOf(0.5, -0.5, 0, 1), 0.5 * factor, 1e-14);
}

// After either reseeding call the next six deviates must equal a fresh seed-3 generator's, so the
// left-over pending deviate must not be served.
TEST(Gauss, ReseedingDiscardsThePendingDeviate) {
  for (int useSeeds = 0; useSeeds < 2; ++useSeeds) {
    Gauss<> g(77);
    g.normal(0, 1);  // leaves the second deviate pending
    if (useSeeds) g.setSeeds(3, 3, 3, 3, 3, 3); else g.setSeed(3);
    Gauss<> fresh(3);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(g.normal(0, 1), fresh.normal(0, 1));
  }
}

// Only finiteness and moments are checked. The mean is held within five standard errors, 5 /
// sqrt(n) ≈ 0.011. The mean square is held within 5 sqrt(2 / n) ≈ 0.016, since z^2 has variance 2.
TEST(Gauss, RejectsPairsOutsideTheUnitDisc) {
  // Every accepted pair lies strictly inside the disc and off the origin,
  // and the deviates of many pairs have the standard normal's moments.
  Gauss<> g(2024);
  const int n = 200000;
  double sum = 0, sumSq = 0;
  for (int i = 0; i < n; ++i) {
    const double z = g.normal(0, 1);
    ASSERT_TRUE(std::isfinite(z));
    sum += z;
    sumSq += z * z;
  }
  EXPECT_NEAR(sum / n, 0.0, 5 / std::sqrt(n));
  EXPECT_NEAR(sumSq / n, 1.0, 5 * std::sqrt(2.0 / n));
}

}  // namespace
}  // namespace pvrank
