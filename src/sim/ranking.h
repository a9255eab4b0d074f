#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pvalues/ou_process.h"
#include "pvalues/pvalue_bounds.h"
#include "pvalues/pvalues.h"
#include "random/gauss.h"
#include "sim/records.h"
#include "sim/simulation.h"

namespace pvrank {

// Runs replicates with the draws, fills and results of the plain loop (fill
// every record, sort, take the first test record) but without sorting, and
// without computing p-values that cannot change a result.
//
// A fill's rank depends only on m, its smallest test p-value: it is the
// number of reference p-values below m, unless one equals m and there are
// more than smallRange (16) records; then the fill is replayed in full and
// sorted, since the sort's order among equal p-values decides. On the
// chi-square path m starts as coarse bounds and is narrowed (coarse then fine
// grid bounds, the p-value of the smallest u less its margin, then the exact
// minimum) only when a reference p-value falls between its bounds.
class Ranker {
public:
  // With a stop flag, a replicate looks at it as it works (within fills too)
  // and throws Stopped once it is set.
  Ranker(const RunParameters& params, RunGenerator& generator, OuProcess& process, const StopFlag* stop = nullptr);

  // Memory per record of the fill, at most: the record set kept for replaying
  // tied fills, and the kept draws.
  static constexpr std::size_t bytesPerRecord = sizeof(PRecord) + sizeof(std::uint32_t);

  // Fills until one is accepted and returns its rank.
  std::int32_t replicate();

  // Fills made so far, accepted or not.
  std::uint64_t fills() const { return fills_; }

private:
  // How far m has been narrowed: bounds at alpha, grid bounds (coarse
  // cells, then fine ones), bounds around p(u_min), the exact value.
  enum class Stage { coarse, grid, fine, point, exact };
  // What is known of m, the fill's smallest test p-value: lower <= m <= upper.
  struct SmallestTestPValue {
    double lower;
    double upper;
    Stage stage;
  };
  // Where a reference p-value lies against m.
  enum class Side { below, above, tied };
  enum class Outcome { rejected, accepted, tie };
  struct Count {
    std::int32_t below = 0;
    bool tie = false;
  };
  struct DrawWindow;

  void drawChecked(std::uint32_t* out, std::size_t n);
  void findAlphaCut();
  bool anyTestDrawAccepts();
  void collectDrawsAbove(std::uint32_t from, std::size_t limit);
  std::int32_t replicateStored();
  std::size_t nextStoredHit(const std::uint32_t* k, std::size_t available, std::size_t count);
  SmallestTestPValue drawTestGroup();
  SmallestTestPValue boundsFromSmallestTestDraw() const;
  bool judgeTestGroup(SmallestTestPValue& m);
  void refine(SmallestTestPValue& m);
  bool narrowFromGrid(SmallestTestPValue& m, double smallestU, ChiSquareBounds::Grid grid);
  void narrowToPoint(SmallestTestPValue& m);
  double octaveValue(int e);
  void settle(SmallestTestPValue& m);
  Side sideOfDraw(SmallestTestPValue& m, DrawWindow& window, std::uint32_t k);
  template <bool trackSmallest>
  Outcome countReferences(SmallestTestPValue& m, bool testAccepts, std::int32_t& rank);
  Outcome uniformReferences(SmallestTestPValue& m, bool testAccepts, std::int32_t& rank);
  Outcome storedUniformReferences(SmallestTestPValue& m, std::int32_t& rank);
  Outcome processReferences(SmallestTestPValue& m, bool testAccepts, std::int32_t& rank);
  void resolveState(double x, SmallestTestPValue& m, StateCuts::Cut& cuts, bool& accepted, bool aboveAlpha, Count& count);
  Outcome finish(bool accepted, const Count& count, std::int32_t& rank) const;
  std::int32_t rankOfKeptDraws();


  const RunParameters params_;
  RunGenerator& generator_;
  OuProcess& process_;
  StopCheck stopCheck_;
  const std::int32_t n_;
  const bool formula_;
  const bool independent_;
  const bool replayTies_;
  bool storeReferences_ = false;

  // Combined values of the test group (chi-square path), or of the whole
  // fill when the reference draws are kept.
  std::vector<std::uint32_t> draws_;
  std::uint32_t smallestTestDraw_ = 0;
  double smallestTestP_ = 0.0;  // its p-value, from the point stage on
  // The record set for replaying a tied fill, allocated without touching
  // its pages: with uniform p-values as draws, otherwise as p-values.
  const bool uniformDraws_;
  std::unique_ptr<DrawRecord[]> drawRecords_;
  std::unique_ptr<PRecord[]> records_;
  // Where the fill began, for replaying a tied fill.
  struct FillStart {
    RunGenerator::Snapshot generator;
    double state;
  };
  FillStart fillStart_{};
  std::uint64_t fills_ = 0;

  // Draws k < acceptedDraws_ have a p-value <= alpha as uniforms. On the
  // formula path a smallest test draw below testAcceptedDraws_ certainly
  // gives m <= alpha, one at or above testRejectedDraws_ certainly m > alpha.
  std::uint64_t acceptedDraws_ = 0;
  std::uint64_t belowAlphaDraws_ = 0;  // and k below it, a p-value < alpha
  std::uint64_t testAcceptedDraws_ = 0;
  std::uint64_t testRejectedDraws_ = 0;
  // Between the two, when few draws lie there: whether each draw's p-value
  // is at most alpha (0 not yet known, 1 yes, -1 no), so that the test group
  // is judged from its draws alone.
  std::vector<std::int8_t> windowVerdicts_;
  // For fills drawn in one loop: the cut of each position of the values
  // ahead, a fill starting at position 0 (empty when a cut is 2^32).
  std::vector<std::uint32_t> storedCuts_;
  // Which of the values ahead lie below their cuts, from stream position
  // hitsFrom_ (a fill's start) on, for the values ahead that end at hitsEnd_.
  std::vector<std::uint64_t> storedHits_;
  std::uint64_t hitsFrom_ = 0;
  std::uint64_t hitsEnd_ = 0;
  std::size_t hitsCount_ = 0;
  // The next smallest test draws, for settling the exact minimum.
  std::vector<std::uint32_t> ascending_;
  std::optional<ChiSquareBounds> chiSquare_;
  std::vector<double> octaveValues_;  // p-values at u = 2^-i, NaN until needed
  std::optional<StateCuts> stateCuts_;
  std::vector<double> states_;  // a block of process states
  std::vector<double> deviates_;  // and the deviates that drive them
  StateCuts::Cut alphaCut_{0.0, 0.0};
};

// The number of combined values k whose deviate is below q.
std::uint64_t drawsBelow(double q);

// On the chi-square path, where the smallest test draw decides acceptance:
// draws below `accepted` certainly give a p-value <= alpha, draws at or above
// `rejected` certainly one above it.
struct AlphaCut {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
};
AlphaCut findAlphaCut(const ChiSquareBounds& bounds, double alpha);

// Test draws whose p-value is at most alpha, out of 2^32: exact when the
// draws between the cuts are few enough to compute, else the upper cut.
std::uint64_t acceptingTestDraws(const ChiSquareBounds& bounds, double alpha);

// Draws the settling of the exact minimum may keep in hand for a test group
// of this size; its memory is counted in the run's per-record figure.
std::size_t settleBufferSize(std::int32_t testCount);

// The plain fill: every record drawn, in order, with its p-value.
// With a stop check, looks at it as it goes.
template <class Generator>
void fillRecords(const RunParameters& params, Generator& generator, OuProcess& process, PRecord* records,
                 StopCheck* stop = nullptr) {
  const std::int32_t n = params.testCount + params.refCount;
  const std::size_t testWork = usesChiSquareFormula(params.noncentrality) ? StopCheck::pValueWork : 1;
  std::int32_t j = 0;
  for (; j < params.testCount; ++j) {
    const double u = generator.uniform();
    records[j] = PRecord{1, noncentralChiSquarePValue(u, params.noncentrality, params.df)};
    if (stop != nullptr) (*stop)(testWork);
  }
  for (; j < n; ++j) {
    records[j] = PRecord{0, params.independent != 0 ? generator.uniform() : process.nextPValue(generator)};
    if (stop != nullptr) (*stop)(1);
  }
}

// The rank of a filled record set (test records first, as a fill leaves
// them), as sorting it and taking the first test record gives: the number of reference p-values below the smallest test
// p-value, or n without test records. Only when a reference p-value equals it
// among more than smallRange records does it sort (the order may then reverse).
// With a stop check, looks at it as it goes.
std::int32_t rankOfFill(PRecord* records, std::int32_t n, StopCheck* stop = nullptr);
std::int32_t rankOfFill(DrawRecord* records, std::int32_t n, StopCheck* stop = nullptr);

}  // namespace pvrank
