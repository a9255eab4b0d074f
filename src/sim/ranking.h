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

// Room for values that a run writes before it reads them: it grows without
// copying or zeroing (its pages stay untouched until written), and a
// workspace keeps it for the next run.
template <class T>
class Scratch {
public:
  void resize(std::size_t n) {
    if (n > capacity_) {
      data_.reset(new T[n]);
      capacity_ = n;
    }
    size_ = n;
  }
  // Gives the room back when it is more than `bytes`.
  void trim(std::size_t bytes) {
    if (capacity_ > bytes / sizeof(T)) {
      data_.reset();
      capacity_ = 0;
    }
    size_ = 0;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T* data() { return data_.get(); }
  T* begin() { return data_.get(); }
  T* end() { return data_.get() + size_; }
  T& operator[](std::size_t i) { return data_[i]; }

private:
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// On the chi-square path, where the smallest test draw decides acceptance:
// draws below `accepted` certainly give a p-value <= alpha, draws at or above
// `rejected` certainly one above it.
struct AlphaCut {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
};

// What runs on the chi-square path learn of p(u) for one noncentrality and
// df, and of the alpha cut for one alpha: exact values only, so that a later
// run with the same values finds the same ranks with fewer p-values (a study
// runs a cell as many chunks).
struct ChiSquareFacts {
  ChiSquareFacts(double noncentrality, double df);
  // Whether these are the facts of those values (bit for bit).
  bool of(double noncentrality, double df) const;

  ChiSquareBounds bounds;
  std::vector<double> octaveValues;  // p-values at u = 2^-i, NaN until needed
  // The cut for alphaBits (empty: none yet) and, between its ends when few
  // draws lie there, whether each draw's p-value is at most alpha (0 not yet
  // known, 1 yes, -1 no).
  std::optional<std::uint64_t> alphaBits;
  AlphaCut cut;
  std::vector<std::int8_t> verdicts;

private:
  std::uint64_t noncentralityBits_;
  std::uint64_t dfBits_;
};

// The memory a run works in besides its generator. A workspace keeps one
// from run to run: the buffers keep their room (up to keptBytes each), the
// facts are used again by a run with the same values.
struct RankerMemory {
  static constexpr std::size_t keptBytes = std::size_t{1} << 20;

  Scratch<std::uint32_t> draws;
  Scratch<std::uint32_t> storedCuts;
  // What storedCuts holds: the cuts of fills of n records, tests of them
  // first, against testCut and referenceCut.
  struct CutPattern {
    std::int32_t n = 0;
    std::int32_t tests = 0;
    std::uint64_t testCut = 0;
    std::uint64_t referenceCut = 0;
    bool operator==(const CutPattern& o) const {
      return n == o.n && tests == o.tests && testCut == o.testCut && referenceCut == o.referenceCut;
    }
  };
  std::optional<CutPattern> storedCutsHold;
  Scratch<std::uint64_t> storedHits;
  std::vector<std::uint32_t> ascending;
  Scratch<double> states;
  Scratch<double> deviates;
  Scratch<DrawRecord> drawRecords;
  Scratch<PRecord> records;
  std::optional<ChiSquareFacts> chiSquare;
  std::optional<StateCuts> stateCuts;

  // After a run: buffers beyond keptBytes are given back, so that a worker
  // holds no large record set between runs.
  void trim();
};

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
  // and throws Stopped once it is set; poll, when given, is called each time.
  // memory: a workspace's, which this ranker uses alone while it lives;
  // none: its own.
  Ranker(const RunParameters& params, RunGenerator& generator, OuProcess& process, const StopFlag* stop = nullptr,
         const StopPoll* poll = nullptr, RankerMemory* memory = nullptr);
  ~Ranker();
  Ranker(const Ranker&) = delete;
  Ranker& operator=(const Ranker&) = delete;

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

  std::unique_ptr<RankerMemory> ownMemory_;
  RankerMemory& memory_;

  // Combined values of the test group (chi-square path), or of the whole
  // fill when the reference draws are kept.
  Scratch<std::uint32_t>& draws_;
  std::uint32_t smallestTestDraw_ = 0;
  double smallestTestP_ = 0.0;  // its p-value, from the point stage on
  // The record set for replaying a tied fill, allocated without touching
  // its pages: with uniform p-values as draws, otherwise as p-values.
  const bool uniformDraws_;
  Scratch<DrawRecord>& drawRecords_;
  Scratch<PRecord>& records_;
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
  // Between the two, when few draws lie there, each draw's verdict (the
  // facts'); empty otherwise.
  std::vector<std::int8_t>* windowVerdicts_ = nullptr;
  // For fills drawn in one loop: the cut of each position of the values
  // ahead, a fill starting at position 0 (empty when a cut is 2^32).
  Scratch<std::uint32_t>& storedCuts_;
  // Which of the values ahead lie below their cuts, from stream position
  // hitsFrom_ (a fill's start) on, for the values ahead that end at hitsEnd_.
  Scratch<std::uint64_t>& storedHits_;
  std::uint64_t hitsFrom_ = 0;
  std::uint64_t hitsEnd_ = 0;
  std::size_t hitsCount_ = 0;
  // The next smallest test draws, for settling the exact minimum.
  std::vector<std::uint32_t>& ascending_;
  ChiSquareBounds* chiSquare_ = nullptr;
  StateCuts* stateCuts_ = nullptr;
  Scratch<double>& states_;  // a block of process states
  Scratch<double>& deviates_;  // and the deviates that drive them
  StateCuts::Cut alphaCut_{0.0, 0.0};
};

// The number of combined values k whose deviate is below q.
std::uint64_t drawsBelow(double q);

// The alpha cut of one alpha.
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
