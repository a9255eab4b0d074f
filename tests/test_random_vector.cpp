/*
 * Holds the vector paths of the generator and of the draw kernels to the scalar code bit for bit.
 * Fills through fillCombined on every supported Isa must give the same words and leave the whole
 * GeneratorState equal, including on adversarial tables and small words. Buffered streams must
 * keep stream order and replay from a snapshot. Each path's count kernels and polar and band
 * kernels must match plain loops, and each build must offer only its own architecture's paths.
 * Kernel inputs and outputs sit in Guarded buffers, so any access past a call's length is caught.
 * Tests that need a vector path skip on machines without one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "random/draw_kernels.h"
#include "random/gauss.h"
#include "random/isa.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC signals AddressSanitizer with __SANITIZE_ADDRESS__ and Clang through __has_feature; either
// way this macro turns on the guard poisoning in Guarded.
#define PVRANK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PVRANK_TEST_ASAN 1
#endif
#endif
#if defined(PVRANK_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace pvrank {
namespace {

// Room for exactly n values and behind it a guard of sentinel bytes, so that
// a kernel that reads or writes past n is caught: writes by intact(), and
// under AddressSanitizer, which has the guard poisoned, reads and writes at
// once. last(m) gives m <= n values that also end at the guard, so that one
// buffer serves calls of every length.
template <class T>
class Guarded {
public:
  // The n values are value-initialised; the guard is filled before it is poisoned, since writing
  // poisoned bytes would itself be reported.
  explicit Guarded(std::size_t n) : n_(n), all_(new T[n + guardValues]()) {
    std::fill_n(all_.get() + n, guardValues, sentinel());
    poison(true);
  }
  // Copies only into the first n values and leaves the guard untouched.
  Guarded(const T* values, std::size_t n) : Guarded(n) { std::copy(values, values + n, all_.get()); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  // Unpoisons before unique_ptr frees the block, because members are destroyed after this body
  // runs. Copying is deleted so that exactly one object owns the block and its poisoning.
  ~Guarded() { poison(false); }

  T* data() { return all_.get(); }
  // Requires m <= n. The view starts at n - m, e.g. offset 7 for n = 10 and m = 3, so that one
  // value too many already reaches the guard.
  T* last(std::size_t m) { return all_.get() + (n_ - m); }
  T& operator[](std::size_t i) { return all_[i]; }
  std::size_t size() const { return n_; }

  // The guard is unpoisoned only while the test reads it, so the check itself raises no report,
  // and is compared bytewise so any T works.
  bool intact() {
    poison(false);
    const T expected = sentinel();
    const T* guard = all_.get() + n_;
    const bool same = std::all_of(guard, guard + guardValues,
                                  [&expected](const T& v) { return std::memcmp(&v, &expected, sizeof(T)) == 0; });
    poison(true);
    return same;
  }

private:
  // 128 bytes give 32 guard values of 32 bits, or 16 of 64 bits.
  static constexpr std::size_t guardBytes = 128;  // two 512-bit vectors
  static constexpr std::size_t guardValues = guardBytes / sizeof(T);

  // A value of bytes 0xA5, compared bit for bit.
  static T sentinel() {
    unsigned char bytes[sizeof(T)];
    std::memset(bytes, 0xA5, sizeof bytes);
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }

  // Without AddressSanitizer this does nothing, and only writes into the guard are detected,
  // through intact().
  void poison(bool on) {
#if defined(PVRANK_TEST_ASAN)
    if (on) {
      ASAN_POISON_MEMORY_REGION(all_.get() + n_, guardBytes);
    } else {
      ASAN_UNPOISON_MEMORY_REGION(all_.get() + n_, guardBytes);
    }
#else
    (void)on;
#endif
  }

  // The count of usable values; all_ holds n_ values plus the guard.
  std::size_t n_;
  std::unique_ptr<T[]> all_;
};

// The vector paths this machine can run (the scalar loop is the reference).
std::vector<Isa> vectorPaths() {
  // The scalar path is left out; tests that also check the scalar kernels append it themselves.
  std::vector<Isa> paths;
  for (const Isa isa : {Isa::avx2, Isa::avx512, Isa::neon, Isa::sve}) {
    if (isaSupported(isa)) paths.push_back(isa);
  }
  return paths;
}

::testing::AssertionResult sameState(const GeneratorState& a, const GeneratorState& b) {
  // Compares all eight small words and all 256 table entries, and names the first one that
  // differs, so a failure points at the word that diverged.
  const std::uint32_t wa[] = {a.mwcHigh, a.mwcLow, a.shiftReg, a.congruential, a.lastSubtrahend, a.fibPrev, a.fibCurr,
                              a.lagIndex};
  const std::uint32_t wb[] = {b.mwcHigh, b.mwcLow, b.shiftReg, b.congruential, b.lastSubtrahend, b.fibPrev, b.fibCurr,
                              b.lagIndex};
  for (int i = 0; i < 8; ++i) {
    if (wa[i] != wb[i]) return ::testing::AssertionFailure() << "word " << i << ": " << wa[i] << " vs " << wb[i];
  }
  for (int i = 0; i < 256; ++i) {
    if (a.lagTable[i] != b.lagTable[i]) {
      return ::testing::AssertionFailure() << "table entry " << i << ": " << a.lagTable[i] << " vs " << b.lagTable[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// The longest fill the tests make.
constexpr std::size_t mostValues = 64 * kernels::chunk;

// Fills n values on the scalar loop and on each vector path, and checks the
// values and the whole state; every state moves on.
::testing::AssertionResult fillsAgree(GeneratorState& scalar, std::vector<GeneratorState>& vector,
                                      const std::vector<Isa>& paths, std::size_t n) {
  // Allocated once: fresh buffers of a megabyte a call would slow the
  // sanitizer builds several times over.
  static Guarded<std::uint32_t> expectedRoom(mostValues), gotRoom(mostValues);
  // A longer fill is refused rather than run past the static buffers.
  if (n > mostValues) return ::testing::AssertionFailure() << "a fill of " << n << " is longer than the buffers";
  // Each call's values end at the guard, so a write one value too far is seen by intact().
  std::uint32_t* expected = expectedRoom.last(n);
  std::uint32_t* got = gotRoom.last(n);
  // Every state, scalar and per path, advances by the same n words, so all of them stay at the
  // same stream position for the next call.
  fillCombined(scalar, expected, n, Isa::scalar);
  if (!expectedRoom.intact()) return ::testing::AssertionFailure() << "scalar fill of " << n << " wrote past them";
  for (std::size_t p = 0; p < paths.size(); ++p) {
    fillCombined(vector[p], got, n, paths[p]);
    if (!gotRoom.intact()) {
      return ::testing::AssertionFailure() << isaName(paths[p]) << " fill of " << n << " wrote past them";
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (expected[i] != got[i]) {
        return ::testing::AssertionFailure() << isaName(paths[p]) << ", value " << i << " of " << n << ": " << got[i]
                                             << ", expected " << expected[i];
      }
    }
    // Equal output is not enough; a difference in a hidden word such as the borrow or lag index
    // would only surface later.
    const auto same = sameState(scalar, vector[p]);
    if (!same) return ::testing::AssertionFailure() << isaName(paths[p]) << ", " << same.message();
  }
  return ::testing::AssertionSuccess();
}

// A copy of a freshly seeded state, so a fill starts where Rndm(seed) would.
GeneratorState seeded(std::uint32_t seed) { return Rndm(seed).state(); }

// The expected words are those the scalar Rndm tests expect for the same seeds, so each vector
// path must reproduce them from its first word.
TEST(VectorFill, WorkedValuesOnEveryPath) {
  const struct {
    std::uint32_t seed;
    std::uint32_t first[4];
  } rows[] = {
      {1, {2428281911u, 682651103u, 2645481377u, 3872174858u}},
      {12345, {1154655766u, 1938375290u, 3690527844u, 1872963268u}},
      {0, {1234567u, 3667164066u, 249762113u, 2231956628u}},
  };
  for (const Isa isa : vectorPaths()) {
    for (const auto& row : rows) {
      BufferedGenerator g(row.seed, isa);
      for (const std::uint32_t k : row.first) EXPECT_EQ(g(), k) << isaName(isa) << " seed " << row.seed;
    }
    BufferedGenerator six(0, isa);
    six.setSeeds(1, 2, 3, 4, 5, 6);
    for (const std::uint32_t k : {2437187449u, 3132339594u, 1442904555u, 1860381971u}) EXPECT_EQ(six(), k);
  }
}

// Long streams in fills of mixed lengths, whole state compared after each.
TEST(VectorFill, LongStreamsMatchTheScalarLoop) {
  // Each of the five starting states runs 10^8 words through every vector path.
  const std::uint64_t perSeed = 100000000;
  std::vector<GeneratorState> starts = {seeded(0), seeded(1), seeded(12345), seeded(static_cast<std::uint32_t>(-7))};
  Rndm six(0);
  six.setSeeds(1, 2, 3, 4, 5, 6);
  starts.push_back(six.state());
  const std::vector<Isa> paths = vectorPaths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this machine";
  std::mt19937 pick(11);
  for (std::size_t s = 0; s < starts.size(); ++s) {
    GeneratorState scalar = starts[s];
    std::vector<GeneratorState> vector(paths.size(), starts[s]);
    for (std::uint64_t done = 0; done < perSeed;) {
      // Mostly several chunks at once, sometimes a short or ragged fill.
      const std::size_t n = pick() % 4 == 0 ? 1 + pick() % 5000 : kernels::chunk * (1 + pick() % 64);
      ASSERT_TRUE(fillsAgree(scalar, vector, paths, n)) << "start " << s << ", after " << done;
      done += n;
    }
  }
}

TEST(VectorFill, EveryLengthMixedWithSingleDraws) {
  const std::vector<Isa> paths = vectorPaths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this machine";
  GeneratorState scalar = seeded(99);
  std::vector<GeneratorState> vector(paths.size(), scalar);
  // Every length up to three chunks plus 300, each followed by a single draw, so the next fill
  // starts at a shifted offset within a chunk.
  for (std::size_t n = 1; n <= 3 * kernels::chunk + 300; ++n) {
    ASSERT_TRUE(fillsAgree(scalar, vector, paths, n)) << "length " << n;
    ASSERT_TRUE(fillsAgree(scalar, vector, paths, 1)) << "single draw after length " << n;
  }
}

// Tables of 0, 1, 0xFFFFFFFE and 0xFFFFFFFF make equal and wrapping lagged
// words frequent, so borrows are copied and inverted; the small words start
// at the multiply-with-carry moduli and their neighbours.
TEST(VectorFill, BorrowStressAndEdgeWords) {
  // The two moduli are 36969 * 65536 - 1 and 18000 * 65536 - 1.
  const std::uint32_t table[] = {0u, 1u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  const std::uint32_t highModulus = 36969u * 65536u - 1u, lowModulus = 18000u * 65536u - 1u;
  const std::uint32_t words[] = {0u,          1u,          highModulus - 1, highModulus, highModulus + 1,
                                 lowModulus - 1, lowModulus, lowModulus + 1, 0xFFFFFFFFu, 0x80000000u};
  const std::vector<Isa> paths = vectorPaths();
  if (paths.empty()) GTEST_SKIP() << "no vector path on this machine";
  std::mt19937 pick(5);
  for (int trial = 0; trial < 3000; ++trial) {
    GeneratorState start = seeded(static_cast<std::uint32_t>(pick()));
    // The whole table is overwritten with those four values. The lag index takes any of its 256
    // positions and the last subtrahend comes from the table in even trials.
    for (std::uint32_t& entry : start.lagTable) entry = table[pick() % 4];
    // Casting to 8 bits keeps the random index inside the 256 entries.
    start.lagIndex = static_cast<std::uint8_t>(pick());
    start.lastSubtrahend = trial % 2 == 0 ? table[pick() % 4] : static_cast<std::uint32_t>(pick());
    start.mwcHigh = words[pick() % 10];
    start.mwcLow = words[pick() % 10];
    if (trial % 3 == 0) start.shiftReg = words[pick() % 10];
    GeneratorState scalar = start;
    std::vector<GeneratorState> vector(paths.size(), start);
    ASSERT_TRUE(fillsAgree(scalar, vector, paths, kernels::chunk * (1 + pick() % 3) + pick() % 40))
        << "trial " << trial;
  }
}

// The buffered stream: bulk reads, single draws and normal deviates come in
// stream order on every path, and a mark brings back the same values.
TEST(VectorFill, BufferedStreamKeepsOrderAndReplaysFromAMark) {
  // The scalar path is included here, so buffering itself is tested and not only the vector fills.
  std::vector<Isa> paths = vectorPaths();
  paths.push_back(Isa::scalar);
  for (const Isa isa : paths) {
    // The reference's call operator yields raw words, so bulk reads on the buffered stream are
    // compared with them one by one.
    Gauss<Rndm> reference(2024);
    RunGenerator g(2024, isa);
    ASSERT_EQ(g.generator().path(), isa);
    std::mt19937 pick(3);
    std::vector<std::uint32_t> got, expected;
    for (int round = 0; round < 300; ++round) {
      const std::size_t n = pick() % 6000;
      got.resize(n);
      // A length of 0 to 5999 words, often crossing a refill; the normal() that follows keeps both
      // pending states in step.
      g.generator().draw(got.data(), n);
      expected.resize(n);
      for (auto& k : expected) k = reference();
      ASSERT_EQ(got, expected) << isaName(isa) << ", round " << round;
      ASSERT_EQ(g.normal(0, 1), reference.normal(0, 1));

      // Replay: read on past several refills, then go back.
      const RunGenerator::Snapshot at = g.snapshot();
      const std::uint64_t position = g.generator().position();
      std::vector<std::uint32_t> first(pick() % 20000), again(first.size());
      g.generator().draw(first.data(), first.size());
      const double deviate = g.normal(0, 1);
      g.restore(at);
      g.generator().draw(again.data(), again.size());
      ASSERT_EQ(first, again) << isaName(isa) << ", round " << round;
      ASSERT_EQ(g.normal(0, 1), deviate);
      // The second restore rewinds past the replayed reads, so g is again at the reference's
      // position for the next round.
      g.restore(at);
      ASSERT_EQ(g.generator().position(), position);
    }
  }
}

// Each path's table (the scalar loops included) against plain loops.
TEST(CountKernels, AgreeWithThePlainLoops) {
  // The plain loops below define the expected results, and every path, scalar included, must match
  // them.
  std::vector<Isa> paths = vectorPaths();
  paths.push_back(Isa::scalar);
  std::mt19937 pick(9);
  std::vector<std::uint32_t> k(700), cuts(700);
  for (int trial = 0; trial < 20000; ++trial) {
    // Few distinct values near the cuts, or spread over the whole range.
    const bool narrow = trial % 2 == 0;
    // Narrow trials crowd values into 64 numbers around the cuts and window, so ties and
    // boundaries are frequent. Wide trials spread values over all 32 bits, with cuts shifted down
    // by 8 to 31 bits.
    for (auto& v : k) v = narrow ? 1000u + pick() % 64 : static_cast<std::uint32_t>(pick());
    for (auto& v : cuts) v = narrow ? 1000u + pick() % 64 : static_cast<std::uint32_t>(pick() >> (8 + pick() % 24));
    const std::size_t n = pick() % k.size();
    const std::uint32_t low = narrow ? 1000u + pick() % 64 : static_cast<std::uint32_t>(pick());
    const std::uint32_t span = trial % 5 == 0 ? 0u : static_cast<std::uint32_t>(narrow ? pick() % 3 : pick() % 4000000);
    const std::uint32_t accept = narrow ? 1000u + pick() % 64 : static_cast<std::uint32_t>(pick() >> (pick() % 32));
    // The window low to low + span must fit in 32 bits; span is 0 in one trial in five, an empty
    // window.
    if (static_cast<std::uint64_t>(low) + span > 0xFFFFFFFFu) continue;

    std::size_t i = 0, below = 0;
    bool any = false;
    // k - low wraps for values below low, so the test reads low <= k < low + span. For example,
    // with low = 1000 and span = 2, 999 wraps to 2^32 - 1, while 1001 gives 1 and stops the scan.
    for (; i < n && !(k[i] - low < span); ++i) {
      below += k[i] < low ? 1u : 0u;
      any = any || k[i] < accept;
    }
    // The index of the first value below accept, or n when none is.
    std::size_t first = 0;
    while (first < n && k[first] >= accept) ++first;
    // The first index whose value lies below its own cut, or n when none does.
    std::size_t firstEach = 0;
    while (firstEach < n && k[firstEach] >= cuts[firstEach]) ++firstEach;
    // Zero for an empty input, but smallestDraw is only checked when n > 0.
    const std::uint32_t smallest = n > 0 ? *std::min_element(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(n)) : 0;
    // Copies of exactly n values, so under AddressSanitizer any read past n is reported.
    Guarded<std::uint32_t> values(k.data(), n), valueCuts(cuts.data(), n);
    for (const Isa isa : paths) {
      const DrawKernels& kernels = drawKernels(isa);
      ASSERT_EQ(kernels.isa(), isa);
      const DrawCount c = kernels.countDraws(values.data(), n, low, span, accept);
      ASSERT_EQ(c.scanned, i) << isaName(isa) << " trial " << trial;
      ASSERT_EQ(c.below, below) << isaName(isa) << " trial " << trial;
      ASSERT_EQ(c.anyBelowAccept, any) << isaName(isa) << " trial " << trial;
      ASSERT_EQ(kernels.firstBelow(values.data(), n, accept), first) << isaName(isa) << " trial " << trial;
      ASSERT_EQ(kernels.firstBelowEach(values.data(), valueCuts.data(), n), firstEach)
          << isaName(isa) << " trial " << trial;
      // Words of stale bits, which the kernel must clear beyond n.
      Guarded<std::uint64_t> bits((n + 63) / 64);
      for (std::size_t w = 0; w < bits.size(); ++w) bits[w] = 0x5555u;
      kernels.belowEachBits(values.data(), valueCuts.data(), n, bits.data());
      ASSERT_TRUE(bits.intact()) << isaName(isa) << " trial " << trial << ": bits written past their words";
      // Every bit of every word is checked, up to a multiple of 64. With n = 70 there are two
      // words, and bits 70 to 127 must be cleared.
      for (std::size_t j = 0; j < bits.size() * 64; ++j) {
        const bool isBelow = j < n && k[j] < cuts[j];
        ASSERT_EQ((bits[j / 64] >> (j % 64)) & 1u, isBelow ? 1u : 0u) << isaName(isa) << " trial " << trial << " at " << j;
      }
      if (n > 0) {
        ASSERT_EQ(kernels.smallestDraw(values.data(), n), smallest) << isaName(isa) << " trial " << trial;
      }
    }
    ASSERT_TRUE(values.intact() && valueCuts.intact()) << "trial " << trial << ": input written";
  }
  // Cuts at 2^32: everything below, nothing in an empty window.
  for (const Isa isa : paths) {
    const DrawKernels& kernels = drawKernels(isa);
    // The bounds are 64-bit, so 2^32 lies above every word.
    const std::uint64_t all = std::uint64_t{1} << 32;
    // A low of 2^32 with span 0 puts no value in the window, so the scan covers all 100 values,
    // each below low and below accept.
    const DrawCount c = kernels.countDraws(k.data(), 100, all, 0, all);
    EXPECT_EQ(c.scanned, 100u);
    EXPECT_EQ(c.below, 100u);
    EXPECT_TRUE(c.anyBelowAccept);
    // Low 0 with span 2^32 puts every word in the window, so the scan stops at once; the values
    // are whatever the last trial left.
    EXPECT_EQ(kernels.countDraws(k.data(), 100, 0, all, 0).scanned, 0u);
    EXPECT_EQ(kernels.firstBelow(k.data(), 100, all), 0u);
  }
}

// Polar attempts and the state scan on each path against plain loops, with
// the values that make coordinates of -1, 1 and near 0 among random ones.
TEST(DeviateKernels, AgreeWithThePlainLoops) {
  // About one word in six is one of the edge values, which map to coordinates of -1, 1 or near 0,
  // so rejection at the rim and at the origin is exercised.
  std::vector<Isa> paths = vectorPaths();
  paths.push_back(Isa::scalar);
  std::mt19937 pick(13);
  const std::uint32_t edges[] = {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  std::vector<std::uint32_t> k(1200);
  std::vector<double> x(700);
  for (int trial = 0; trial < 4000; ++trial) {
    for (auto& v : k) v = pick() % 6 == 0 ? edges[pick() % 7] : static_cast<std::uint32_t>(pick());
    const std::size_t attempts = pick() % (k.size() / 2);
    // In one trial in three, wanted equals attempts; otherwise it ranges up to attempts + 1, so
    // sometimes more pairs are wanted than can be found.
    const std::size_t wanted = pick() % 3 == 0 ? attempts : pick() % (attempts + 2);
    // The plain loop.
    std::vector<double> e1, e2, es;
    std::size_t expectedUsed = 2 * attempts;
    // An attempt is rejected when s >= 1 or s == 0. Used counts the words up to the accepted
    // attempt that completes wanted, else all 2 * attempts. For example, with wanted 2 and
    // acceptances at attempts 0 and 3, used is 8.
    for (std::size_t a = 0; a < attempts && e1.size() < wanted; ++a) {
      const double a1 = Rndm::coordinate(k[2 * a]), a2 = Rndm::coordinate(k[2 * a + 1]);
      const double sum = a1 * a1 + a2 * a2;
      if (sum >= 1.0 || sum == 0.0) continue;
      e1.push_back(a1);
      e2.push_back(a2);
      es.push_back(sum);
      if (e1.size() == wanted) expectedUsed = 2 * (a + 1);
    }
    // One value in five is an integer from -3 to 3, which can land exactly on a band edge; the
    // rest lie on a 2^-29 grid in [-4, 4).
    for (auto& v : x) v = pick() % 5 == 0 ? static_cast<double>(pick() % 7) - 3.0 : std::ldexp(static_cast<double>(pick()), -29) - 4.0;
    const std::size_t n = pick() % x.size();
    // Every seventh trial collapses the first band to a single point. Every fifth trial moves the
    // second band to infinity, where no finite value can land.
    const double lower1 = static_cast<double>(pick() % 9) - 4.0, upper1 = trial % 7 == 0 ? lower1 : lower1 + 0.01;
    const double infinity = std::numeric_limits<double>::infinity();
    const double lower2 = trial % 5 == 0 ? infinity : 2.5, upper2 = trial % 5 == 0 ? infinity : 2.75;
    std::size_t scanned = 0, above = 0;
    bool aboveSecond = false;
    // The scan stops at the first value inside either closed band. Above counts earlier values
    // over upper1, and aboveSecond records whether any exceeded upper2.
    for (; scanned < n; ++scanned) {
      const double v = x[scanned];
      if ((v >= lower1 && v <= upper1) || (v >= lower2 && v <= upper2)) break;
      above += v > upper1 ? 1u : 0u;
      aboveSecond = aboveSecond || v > upper2;
    }
    Guarded<std::uint32_t> values(k.data(), 2 * attempts);
    Guarded<double> states(x.data(), n);
    for (const Isa isa : paths) {
      const DrawKernels& kernels = drawKernels(isa);
      // The outputs hold wanted plus DrawKernels::polarSlack entries, and the guards check that no
      // path writes past that room.
      const std::size_t room = wanted + DrawKernels::polarSlack;
      Guarded<double> a1(room), a2(room), as(room);
      std::size_t used = 0;
      const std::size_t found =
          kernels.polarPairs(values.data(), attempts, wanted, a1.data(), a2.data(), as.data(), &used);
      ASSERT_TRUE(a1.intact() && a2.intact() && as.intact()) << isaName(isa) << " trial " << trial << ": pairs past room";
      ASSERT_EQ(found, e1.size()) << isaName(isa) << " trial " << trial;
      // With wanted 0 a path must consume nothing.
      ASSERT_EQ(used, wanted == 0 ? 0 : expectedUsed) << isaName(isa) << " trial " << trial;
      // The deviates from exactly the pairs found.
      Guarded<double> p1(a1.data(), found), p2(a2.data(), found), ps(as.data(), found), logS(found), out(2 * found);
      for (std::size_t j = 0; j < found; ++j) {
        ASSERT_EQ(a1[j], e1[j]) << isaName(isa) << " trial " << trial;
        ASSERT_EQ(a2[j], e2[j]) << isaName(isa) << " trial " << trial;
        ASSERT_EQ(as[j], es[j]) << isaName(isa) << " trial " << trial;
        logS[j] = std::log(as[j]);
      }
      kernels.polarDeviates(p1.data(), p2.data(), ps.data(), logS.data(), found, out.data());
      ASSERT_TRUE(out.intact()) << isaName(isa) << " trial " << trial << ": deviates past 2 * pairs";
      for (std::size_t j = 0; j < found; ++j) {
        // Exact equality needs the same operations in the same order: -2 ln s, divided by s, then
        // the square root, with ln s supplied through logS.
        const double f = std::sqrt((std::log(es[j]) * -2.0) / es[j]);
        ASSERT_EQ(out[2 * j], e1[j] * f) << isaName(isa) << " trial " << trial;
        ASSERT_EQ(out[2 * j + 1], e2[j] * f) << isaName(isa) << " trial " << trial;
      }
      // The band scan uses the same state buffer on every path, so each path's result is compared
      // with one plain loop.
      const BandScan scan = kernels.scanBands(states.data(), n, lower1, upper1, lower2, upper2);
      ASSERT_EQ(scan.scanned, scanned) << isaName(isa) << " trial " << trial;
      ASSERT_EQ(scan.above, above) << isaName(isa) << " trial " << trial;
      ASSERT_EQ(scan.aboveSecond, aboveSecond) << isaName(isa) << " trial " << trial;
      ASSERT_TRUE(p1.intact() && p2.intact() && ps.intact() && logS.intact()) << isaName(isa) << " trial " << trial;
    }
    ASSERT_TRUE(values.intact() && states.intact()) << "trial " << trial << ": input written";
  }
}

// A generator's counts take its own path, whatever path the process chose.
TEST(CountKernels, FollowTheGeneratorsPath) {
  // Each generator must report the path it was built for and use that path's kernel table.
  std::vector<Isa> paths = vectorPaths();
  paths.push_back(Isa::scalar);
  for (const Isa isa : paths) {
    const BufferedGenerator g(1, isa);
    EXPECT_EQ(g.path(), isa);
    EXPECT_EQ(g.kernels().isa(), isa);
  }
}

// A build has its architecture's kernels, and only those: every AArch64
// machine runs NEON, and no machine runs another architecture's paths.
TEST(IsaChoice, EachArchitectureHasItsOwnPaths) {
#if defined(__aarch64__)
  // NEON is always reported on AArch64.
  EXPECT_TRUE(isaSupported(Isa::neon));
  // A set PVRANK_ISA environment variable may select another path, so that case is allowed.
  EXPECT_TRUE(activeIsa() == Isa::neon || activeIsa() == Isa::sve || std::getenv("PVRANK_ISA") != nullptr);
#else
  EXPECT_FALSE(isaSupported(Isa::neon));
  EXPECT_FALSE(isaSupported(Isa::sve));
#endif
#if !defined(__x86_64__)
  EXPECT_FALSE(isaSupported(Isa::avx2));
  EXPECT_FALSE(isaSupported(Isa::avx512));
#endif
  // drawKernels returns the scalar table for any path the machine cannot run.
  for (const Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512, Isa::neon, Isa::sve}) {
    // A path this machine lacks gets the scalar table.
    EXPECT_EQ(drawKernels(isa).isa(), isaSupported(isa) ? isa : Isa::scalar) << isaName(isa);
  }
}

}  // namespace
}  // namespace pvrank
