#include "sim/ranking.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "pvalues/pvalues.h"

namespace pvrank {
namespace {

constexpr std::uint64_t allDraws = std::uint64_t{1} << 32;
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double smallestUniform = Rndm::minDeviate;

double nextUp(double x) { return std::nextafter(x, infinity); }

std::uint64_t bitsOf(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// What a fill costs beside its records, in the stop check's units.
constexpr std::size_t fillWork = 16;

// Process states computed at a time: long enough for the recursion to run
// in segments, short enough to stay in the second-level cache.
constexpr std::size_t stateBlock = 16384;

}  // namespace

std::uint64_t drawsBelow(double q) {
  if (!(q > smallestUniform)) return 0;
  if (q > 1.0) return allDraws;
  // The deviate rises strictly with k; start from the quotient and step to
  // the exact boundary.
  const double estimate = q / Rndm::scale;
  std::uint64_t k = estimate >= 4294967296.0 ? allDraws : static_cast<std::uint64_t>(estimate);
  while (k < allDraws && Rndm::deviate(static_cast<std::uint32_t>(k)) < q) ++k;
  while (k > 0 && Rndm::deviate(static_cast<std::uint32_t>(k - 1)) >= q) --k;
  return k;
}

namespace {

double valueOf(const PRecord& r) { return r.p; }
double valueOf(const DrawRecord& r) { return r.k; }

template <class Record>
std::int32_t rankOf(Record* records, std::int32_t n, StopCheck* stop) {
  StopCheck none;
  StopCheck& check = stop != nullptr ? *stop : none;
  double m = std::numeric_limits<double>::infinity();
  for (std::int32_t j = 0; j < n; ++j) {
    if (records[j].label == 1 && valueOf(records[j]) < m) m = valueOf(records[j]);
    check(1);
  }
  std::int32_t below = 0;
  bool tie = false;
  for (std::int32_t j = 0; j < n; ++j) {
    if (records[j].label != 1) {
      below += valueOf(records[j]) < m ? 1 : 0;
      tie = tie || valueOf(records[j]) == m;
    }
    check(1);
  }
  if (m == std::numeric_limits<double>::infinity()) return n;
  if (!tie || n <= smallRange) return below;
  sortRecords(records, n, check);
  return firstTestIndex(records, n);
}

}  // namespace

std::int32_t rankOfFill(PRecord* records, std::int32_t n, StopCheck* stop) { return rankOf(records, n, stop); }

std::int32_t rankOfFill(DrawRecord* records, std::int32_t n, StopCheck* stop) { return rankOf(records, n, stop); }

// Which reference draws need a closer look: those below `low` have a p-value
// below m, those in [low, low + span) may lie on either side of it or equal it.
struct Ranker::DrawWindow {
  std::uint64_t low = 0;
  std::uint64_t span = 0;

  void set(const Ranker& ranker, const SmallestTestPValue& m) {
    if (m.stage == Stage::exact && !ranker.formula_ && ranker.params_.testCount > 0) {
      // Deviates are distinct, so only the smallest test draw itself ties.
      low = ranker.smallestTestDraw_;
      span = 1;
      return;
    }
    // Bounds at alpha are common (a fill judged by its test group alone).
    const double alpha = ranker.params_.alpha;
    low = m.lower == alpha ? ranker.belowAlphaDraws_ : drawsBelow(m.lower);
    const std::uint64_t high = m.upper == alpha ? ranker.acceptedDraws_ : drawsBelow(nextUp(m.upper));
    span = high > low ? high - low : 0;
  }
};

ChiSquareFacts::ChiSquareFacts(double noncentrality, double df)
    : bounds(noncentrality, df), noncentralityBits_(bitsOf(noncentrality)), dfBits_(bitsOf(df)) {}

bool ChiSquareFacts::of(double noncentrality, double df) const {
  return bitsOf(noncentrality) == noncentralityBits_ && bitsOf(df) == dfBits_;
}

void RankerMemory::trim() {
  draws.trim(keptBytes);
  storedCuts.trim(keptBytes);
  storedHits.trim(keptBytes);
  states.trim(keptBytes);
  deviates.trim(keptBytes);
  drawRecords.trim(keptBytes);
  records.trim(keptBytes);
  if (storedCuts.data() == nullptr) storedCutsHold.reset();
  if (ascending.capacity() * sizeof(std::uint32_t) > keptBytes) std::vector<std::uint32_t>().swap(ascending);
}

Ranker::Ranker(const RunParameters& params, RunGenerator& generator, OuProcess& process, const StopFlag* stop,
               const StopPoll* poll, RankerMemory* memory)
    : params_(params),
      generator_(generator),
      process_(process),
      stopCheck_(stop, poll),
      n_(params.testCount + params.refCount),
      formula_(usesChiSquareFormula(params.noncentrality)),
      independent_(params.independent != 0),
      replayTies_(n_ > smallRange),
      ownMemory_(memory == nullptr ? std::make_unique<RankerMemory>() : nullptr),
      memory_(memory == nullptr ? *ownMemory_ : *memory),
      draws_(memory_.draws),
      uniformDraws_(!formula_ && independent_),
      drawRecords_(memory_.drawRecords),
      records_(memory_.records),
      storedCuts_(memory_.storedCuts),
      storedHits_(memory_.storedHits),
      ascending_(memory_.ascending),
      states_(memory_.states),
      deviates_(memory_.deviates) {
  // Whatever an earlier run left, this one sizes what it uses.
  memory_.trim();
  // The pages stay untouched until a tie needs them.
  if (uniformDraws_) {
    drawRecords_.resize(static_cast<std::size_t>(n_));
  } else {
    records_.resize(static_cast<std::size_t>(n_));
  }
  const std::int32_t refs = params.refCount;
  acceptedDraws_ = drawsBelow(nextUp(params.alpha));
  belowAlphaDraws_ = drawsBelow(params.alpha);
  if (refs > 0 && independent_) {
    // When the reference group rarely accepts a fill, keep its draws and
    // rank only the accepted fills.
    const double acceptance = 1.0 - std::exp(refs * std::log1p(-std::fmin(params.alpha, 1.0)));
    storeReferences_ = acceptance < 0.5;
  }
  // Sized once: growing a test group of millions would copy it.
  if (storeReferences_) {
    draws_.resize(static_cast<std::size_t>(n_));
  } else if (formula_ && params.testCount > 0) {
    draws_.resize(static_cast<std::size_t>(params.testCount));
  }
  if (formula_ && params.testCount > 0) {
    std::optional<ChiSquareFacts>& facts = memory_.chiSquare;
    if (!facts || !facts->of(params.noncentrality, params.df)) facts.emplace(params.noncentrality, params.df);
    chiSquare_ = &facts->bounds;
    findAlphaCut();
  }
  if (storeReferences_) {
    // Each position of a fill against its own group's cut: a test draw
    // may accept below the test cut, a reference draw below alpha's.
    const std::uint64_t testCut = formula_ ? testRejectedDraws_ : acceptedDraws_;
    if (static_cast<std::size_t>(n_) <= BufferedGenerator::aheadSize && testCut < allDraws && acceptedDraws_ < allDraws) {
      const std::uint32_t* const held = storedCuts_.data();
      storedCuts_.resize(BufferedGenerator::aheadSize);
      storedHits_.resize(BufferedGenerator::aheadSize / 64);
      // The cuts an earlier run left serve when they are this run's.
      const RankerMemory::CutPattern pattern{n_, params.testCount, testCut, acceptedDraws_};
      if (storedCuts_.data() != held || !(memory_.storedCutsHold == pattern)) {
        const auto n = static_cast<std::size_t>(n_);
        for (std::size_t j = 0; j < n; ++j) {
          storedCuts_[j] = static_cast<std::uint32_t>(j < static_cast<std::size_t>(params.testCount) ? testCut : acceptedDraws_);
        }
        for (std::size_t j = n; j < storedCuts_.size(); ++j) storedCuts_[j] = storedCuts_[j - n];
        memory_.storedCutsHold = pattern;
      }
    }
  }
  if (refs > 0 && !independent_) {
    if (!memory_.stateCuts) memory_.stateCuts.emplace(OuProcess::stationaryMean(), OuProcess::stationarySd());
    stateCuts_ = &*memory_.stateCuts;
    alphaCut_ = stateCuts_->exact(params.alpha, params.alpha);
    states_.resize(std::min<std::size_t>(static_cast<std::size_t>(refs), stateBlock));
    deviates_.resize(states_.size());
  }
}

Ranker::~Ranker() { memory_.trim(); }

std::size_t settleBufferSize(std::int32_t testCount) {
  const auto t = static_cast<std::size_t>(testCount > 0 ? testCount : 0);
  return std::min(t, std::max<std::size_t>(4096, t / 64));
}

AlphaCut findAlphaCut(const ChiSquareBounds& bounds, double alpha) {
  if (alpha >= 1.0) return {allDraws, allDraws};
  if (!(alpha >= 0.0)) return {0, 0};  // nothing is accepted
  // p(u') <= p(g) + margin for u' <= g, and p(u') >= p(g) - margin(p(g)) for
  // u' >= g: so p(g) at most acceptBelow accepts every smaller draw, and p(g)
  // above rejectAbove rejects every larger one.
  const double acceptBelow = alpha * (1.0 - ChiSquareBounds::relativeMargin) - ChiSquareBounds::absoluteMargin;
  const double rejectAbove = (alpha + ChiSquareBounds::absoluteMargin) / (1.0 - ChiSquareBounds::relativeMargin);
  const auto locate = [&bounds](double q) {
    const double u = bounds.estimateU(q);
    if (u > 0.0 && u <= 1.0) return u;
    double lo = 0x1p-33, hi = 1.0;
    for (int i = 0; i < 40; ++i) {
      const double mid = 0.5 * (lo + hi);
      (bounds.exact(mid) <= q ? lo : hi) = mid;
    }
    return lo;
  };
  // Where the margin is small beside alpha one search serves both cuts; at a
  // tiny alpha the margin dominates and each cut has its own target.
  const bool apart = rejectAbove > alpha * (1.0 + 1e-3);
  // (Each search may take 40 p-values, some milliseconds each at a huge
  // noncentrality: only the ones used are made.)
  const double u = apart ? 0.0 : locate(alpha);
  const double steps[] = {1e-5, 1e-3, 3e-2, 0.3};
  AlphaCut cut;
  if (acceptBelow > 0.0) {
    const double uAccept = apart ? locate(acceptBelow) : u;
    for (const double step : steps) {
      const double g = uAccept * (1.0 - step);
      if (bounds.exact(g) <= acceptBelow) {
        cut.accepted = drawsBelow(nextUp(g));
        break;
      }
    }
  }
  cut.rejected = allDraws;
  const double uReject = apart ? locate(rejectAbove) : u;
  for (const double step : steps) {
    const double g = std::fmin(1.0, uReject * (1.0 + step));
    if (bounds.exact(g) > rejectAbove) {
      cut.rejected = drawsBelow(g);
      break;
    }
    if (g == 1.0) break;
  }
  return cut;
}

namespace {
// Draws between the cuts whose p-values are worth computing one by one.
constexpr std::uint64_t exactWindow = 4096;
}  // namespace

std::uint64_t acceptingTestDraws(const ChiSquareBounds& bounds, double alpha) {
  const AlphaCut cut = findAlphaCut(bounds, alpha);
  if (cut.rejected - cut.accepted > 16 || cut.rejected <= cut.accepted) return cut.rejected;
  std::uint64_t count = cut.accepted;
  for (std::uint64_t k = cut.accepted; k < cut.rejected; ++k) {
    if (bounds.exact(Rndm::deviate(static_cast<std::uint32_t>(k))) <= alpha) ++count;
  }
  return count;
}

// Finds draws of the smallest test u below which m <= alpha for certain, and
// from which m > alpha, so that most fills are judged without a p-value.
// The cut and the verdicts of an earlier run with this alpha are kept.
void Ranker::findAlphaCut() {
  ChiSquareFacts& facts = *memory_.chiSquare;
  const std::uint64_t alphaBits = bitsOf(params_.alpha);
  if (facts.alphaBits != alphaBits) {
    facts.cut = pvrank::findAlphaCut(*chiSquare_, params_.alpha);
    facts.alphaBits = alphaBits;
    facts.verdicts.clear();
    // At a tiny alpha the draws between the cuts are a few near 0: knowing
    // each one's verdict makes every fill cost its draws, not a p-value.
    const AlphaCut& cut = facts.cut;
    if (cut.rejected > cut.accepted && cut.rejected - cut.accepted <= exactWindow) {
      facts.verdicts.assign(static_cast<std::size_t>(cut.rejected - cut.accepted), 0);
    }
  }
  testAcceptedDraws_ = facts.cut.accepted;
  testRejectedDraws_ = facts.cut.rejected;
  if (!facts.verdicts.empty()) windowVerdicts_ = &facts.verdicts;
}

// Copies the next n values, looking at the stop check between pieces.
void Ranker::drawChecked(std::uint32_t* out, std::size_t n) {
  BufferedGenerator& generator = generator_.generator();
  for (std::size_t done = 0; done < n;) {
    const std::size_t piece = std::min(n - done, StopCheck::interval);
    generator.draw(out + done, piece);
    stopCheck_(piece);
    done += piece;
  }
}

// Whether a test draw between the cuts has a p-value at most alpha.
bool Ranker::anyTestDrawAccepts() {
  const std::uint32_t* const draws = draws_.data();
  for (std::int32_t j = 0; j < params_.testCount; ++j) {
    const std::uint32_t k = draws[j];
    stopCheck_(1);
    if (k >= testRejectedDraws_) continue;
    if (k < testAcceptedDraws_) return true;
    std::int8_t& verdict = (*windowVerdicts_)[static_cast<std::size_t>(k - testAcceptedDraws_)];
    if (verdict == 0) {
      verdict = chiSquare_->exact(Rndm::deviate(k)) <= params_.alpha ? 1 : -1;
      stopCheck_(StopCheck::pValueWork);
    }
    if (verdict > 0) return true;
  }
  return false;
}

std::int32_t Ranker::replicate() {
  if (storeReferences_) return replicateStored();
  const std::int32_t tests = params_.testCount;
  for (;;) {
    ++fills_;
    stopCheck_(static_cast<std::size_t>(n_) + fillWork);
    if (replayTies_) fillStart_ = {generator_.snapshot(), process_.state()};

    SmallestTestPValue m{infinity, infinity, Stage::exact};
    bool testAccepts = false;
    if (tests > 0) {
      m = drawTestGroup();
      testAccepts = judgeTestGroup(m);
    }

    std::int32_t rank = tests > 0 ? 0 : params_.refCount;
    Outcome outcome;
    if (params_.refCount <= 0) {
      outcome = testAccepts ? Outcome::accepted : Outcome::rejected;
    } else if (!independent_) {
      outcome = processReferences(m, testAccepts, rank);
    } else {
      outcome = uniformReferences(m, testAccepts, rank);
    }

    if (outcome == Outcome::tie) {
      // A tied fill is accepted (ties are only looked at then): replay it.
      generator_.restore(fillStart_.generator);
      process_.setState(fillStart_.state);
      if (uniformDraws_) {
        std::int32_t j = 0;
        generator_.generator().drawEach(n_, [this, &j, tests](std::uint32_t k) {
          drawRecords_[static_cast<std::size_t>(j)] = {k, j < tests ? 1 : 0};
          ++j;
          stopCheck_(1);
        });
        return rankOfFill(drawRecords_.data(), n_, &stopCheck_);
      }
      fillRecords(params_, generator_, process_, records_.data(), &stopCheck_);
      return rankOfFill(records_.data(), n_, &stopCheck_);
    }
    if (outcome == Outcome::accepted) return rank;
  }
}

// The reference group seldom accepts: draw whole fills in one tight loop,
// keeping only the last fill's draws and the minima of both groups, until
// one may be accepted; only that fill is looked at closer.
std::int32_t Ranker::replicateStored() {
  const std::int32_t tests = params_.testCount;
  const std::int32_t refs = params_.refCount;
  // A smallest test draw below this may accept the fill.
  const std::uint64_t testCut = formula_ ? testRejectedDraws_ : acceptedDraws_;
  // A fill that may be accepted has a draw below this; with no test
  // records, an empty test group may accept by itself (smallest 2^32 - 1).
  const std::uint64_t testHit = tests > 0 ? testCut : (0xFFFFFFFFu < testCut ? allDraws : 0);
  const std::uint64_t cut = std::max(testHit, acceptedDraws_);
  const auto n = static_cast<std::size_t>(n_);
  BufferedGenerator& generator = generator_.generator();
  const DrawKernels& kernels = generator.kernels();
  for (;;) {
    std::uint32_t smallestTest = 0xFFFFFFFFu;
    std::uint32_t smallestReference = 0xFFFFFFFFu;
    const auto smallestOf = [&](const std::uint32_t* k) {
      if (tests > 0) smallestTest = kernels.smallestDraw(k, static_cast<std::size_t>(tests));
      smallestReference = kernels.smallestDraw(k + tests, static_cast<std::size_t>(refs));
      return smallestTest < testCut || smallestReference < acceptedDraws_;
    };
    bool candidate = false;
    while (!candidate) {
      std::size_t available = 0;
      const std::uint32_t* k = generator.ahead(available);
      if (available < n) {
        // The fill runs past the values drawn ahead.
        drawChecked(draws_.data(), n);
        ++fills_;
        stopCheck_(fillWork);
        candidate = smallestOf(draws_.data());
        continue;
      }
      // Whole fills among the values ahead: skip to the first with a draw
      // below the cut and look at that one closer.
      // At most aheadSize values: 32-bit divisions.
      const std::size_t whole = static_cast<std::uint32_t>(available) / static_cast<std::uint32_t>(n);
      const std::size_t first =
          storedCuts_.empty() ? kernels.firstBelow(k, whole * n, cut) : nextStoredHit(k, available, whole * n);
      const std::size_t hit = static_cast<std::uint32_t>(first) / static_cast<std::uint32_t>(n);
      fills_ += hit;
      // The counts carry over from replicate to replicate: a replicate of
      // one or two fills still looks at the flag.
      stopCheck_(std::min(hit + 1, whole) * (n + fillWork));
      if (hit == whole) {
        generator.consume(whole * n);
        continue;
      }
      const std::uint32_t* fill = k + hit * n;
      ++fills_;
      candidate = smallestOf(fill);
      if (candidate) std::copy(fill, fill + n, draws_.begin());
      generator.consume((hit + 1) * n);
    }

    SmallestTestPValue m{infinity, infinity, Stage::exact};
    bool testAccepts = false;
    if (tests > 0) {
      smallestTestDraw_ = smallestTest;
      m = boundsFromSmallestTestDraw();
      testAccepts = judgeTestGroup(m);
    }
    if (!testAccepts && !(smallestReference < acceptedDraws_)) continue;
    if (tests == 0) return refs;

    std::int32_t rank = 0;
    if (storedUniformReferences(m, rank) == Outcome::accepted) return rank;
    // A tie among more than smallRange records: the kept draws are the whole fill.
    if (uniformDraws_) return rankOfKeptDraws();
    for (std::int32_t j = 0; j < n_; ++j) {
      const double u = Rndm::deviate(draws_[static_cast<std::size_t>(j)]);
      records_[static_cast<std::size_t>(j)] =
          j < tests ? PRecord{1, noncentralChiSquarePValue(u, params_.noncentrality, params_.df)} : PRecord{0, u};
      stopCheck_(j < tests ? StopCheck::pValueWork : 1);
    }
    return rankOfFill(records_.data(), n_, &stopCheck_);
  }
}

// The first of the `count` values at k (whole fills, starting a fill) below
// its position's cut, or count. The values ahead are compared once, when
// first scanned, into a bitset: a replicate of a few fills then finds its
// candidate with a bit scan instead of a pass that ends at an unpredictable
// place. Fills lie back to back within the values ahead, so the positions'
// phase holds until they are drawn again.
std::size_t Ranker::nextStoredHit(const std::uint32_t* k, std::size_t available, std::size_t count) {
  const BufferedGenerator& generator = generator_.generator();
  const std::uint64_t at = generator.position();
  if (at + available != hitsEnd_) {
    hitsEnd_ = at + available;
    hitsFrom_ = at;
    hitsCount_ = count;
    generator.kernels().belowEachBits(k, storedCuts_.data(), count, storedHits_.data());
  }
  const auto offset = static_cast<std::size_t>(at - hitsFrom_);
  for (std::size_t i = offset; i < hitsCount_; i = (i / 64 + 1) * 64) {
    const std::uint64_t word = storedHits_[i / 64] >> (i % 64);
    if (word != 0) return std::min(i + static_cast<std::size_t>(__builtin_ctzll(word)), hitsCount_) - offset;
  }
  return hitsCount_ - offset;
}

// Whether the test group alone accepts the fill; narrows m by what it learns.
bool Ranker::judgeTestGroup(SmallestTestPValue& m) {
  const double alpha = params_.alpha;
  if (!formula_) return m.upper <= alpha;
  bool accepted;
  if (smallestTestDraw_ < testAcceptedDraws_) {
    accepted = true;
  } else if (smallestTestDraw_ >= testRejectedDraws_) {
    accepted = false;
  } else if (windowVerdicts_ != nullptr) {
    accepted = anyTestDrawAccepts();
  } else {
    // p(u_min) nearly always decides: at most alpha, m is too; more than a
    // margin above it, no larger u comes down to alpha. Only in between is
    // the exact minimum needed (at a tiny alpha with a large noncentrality
    // it would walk most of the group).
    if (m.stage != Stage::point) narrowToPoint(m);
    if (smallestTestP_ <= alpha) {
      accepted = true;
    } else if (smallestTestP_ - ChiSquareBounds::margin(smallestTestP_) > alpha) {
      accepted = false;
    } else {
      settle(m);
      return m.upper <= alpha;
    }
  }
  if (accepted) {
    m.upper = alpha < m.upper ? alpha : m.upper;
  } else {
    m.lower = alpha > m.lower ? alpha : m.lower;
  }
  return accepted;
}

Ranker::SmallestTestPValue Ranker::drawTestGroup() {
  BufferedGenerator& generator = generator_.generator();
  const DrawKernels& kernels = generator.kernels();
  const auto tests = static_cast<std::size_t>(params_.testCount);
  if (formula_) {
    drawChecked(draws_.data(), tests);
    smallestTestDraw_ = kernels.smallestDraw(draws_.data(), tests);
  } else {
    std::uint32_t smallest = 0xFFFFFFFFu;
    for (std::size_t left = tests; left > 0;) {
      std::size_t available = 0;
      const std::uint32_t* k = generator.ahead(available);
      const std::size_t take = std::min(left, available);
      smallest = std::min(smallest, kernels.smallestDraw(k, take));
      generator.consume(take);
      left -= take;
      stopCheck_(take);
    }
    smallestTestDraw_ = smallest;
  }
  return boundsFromSmallestTestDraw();
}

Ranker::SmallestTestPValue Ranker::boundsFromSmallestTestDraw() const {
  if (!formula_) {
    const double m = Rndm::deviate(smallestTestDraw_);
    return {m, m, Stage::exact};
  }
  return {0.0, 1.0, Stage::coarse};
}

// Narrows m by one stage, or two where one has nothing to offer.
void Ranker::refine(SmallestTestPValue& m) {
  const double smallestU = Rndm::deviate(smallestTestDraw_);
  if (m.stage == Stage::coarse) {
    m.stage = Stage::grid;
    if (narrowFromGrid(m, smallestU, ChiSquareBounds::Grid::coarse)) return;
    // A cell seen once: bounds from the edges of u's octave, which nearly
    // every fill shares, before paying for an exact p-value.
    if (smallestU >= 0x1p-33) {
      const int e = std::ilogb(smallestU);
      const double below = octaveValue(e);
      const double above = e < 0 ? octaveValue(e + 1) : below;
      m.lower = std::fmax(m.lower, below - ChiSquareBounds::margin(below));
      m.upper = std::fmin(m.upper, (above + ChiSquareBounds::absoluteMargin) / (1.0 - ChiSquareBounds::relativeMargin));
      if (m.lower < m.upper) return;
    }
  } else if (m.stage == Stage::grid) {
    // A coarse cell leaves a band some 1.6% wide in u; an eighth of it costs
    // fewer exact p-values over a long run.
    m.stage = Stage::fine;
    if (narrowFromGrid(m, smallestU, ChiSquareBounds::Grid::fine)) return;
  }
  if (m.stage == Stage::grid || m.stage == Stage::fine) {
    narrowToPoint(m);
  } else {
    settle(m);
  }
}

bool Ranker::narrowFromGrid(SmallestTestPValue& m, double smallestU, ChiSquareBounds::Grid grid) {
  const auto range = chiSquare_->aroundIfRecurring(smallestU, grid);
  if (!range) return false;
  m.lower = std::fmax(m.lower, range->lower);
  m.upper = std::fmin(m.upper, range->upper);
  return true;
}

// Bounds from p(u_min): every other test u is larger, so its p-value is at
// most a margin lower.
void Ranker::narrowToPoint(SmallestTestPValue& m) {
  smallestTestP_ = chiSquare_->exact(Rndm::deviate(smallestTestDraw_));
  m = {std::fmax(m.lower, smallestTestP_ - ChiSquareBounds::margin(smallestTestP_)),
       std::fmin(m.upper, smallestTestP_), Stage::point};
  // A p-value of 0 (p-values are never negative) is the minimum itself.
  if (m.lower >= m.upper) m.stage = Stage::exact;
}

// The p-value at u = 2^e, -33 <= e <= 0, computed once.
double Ranker::octaveValue(int e) {
  std::vector<double>& values = memory_.chiSquare->octaveValues;
  if (values.empty()) values.assign(34, std::numeric_limits<double>::quiet_NaN());
  double& value = values[static_cast<std::size_t>(-e)];
  if (std::isnan(value)) value = chiSquare_->exact(std::ldexp(1.0, e));
  return value;
}

// The `limit` smallest test draws above `from`, ascending, in ascending_
// (fewer when fewer lie above it): one pass with a bounded max-heap.
void Ranker::collectDrawsAbove(std::uint32_t from, std::size_t limit) {
  std::vector<std::uint32_t>& heap = ascending_;
  heap.clear();
  const std::uint32_t* const end = draws_.begin() + params_.testCount;
  for (const std::uint32_t* it = draws_.begin(); it != end; ++it) {
    const std::uint32_t k = *it;
    stopCheck_(1);
    if (k <= from) continue;
    if (heap.size() < limit) {
      heap.push_back(k);
      if (heap.size() == limit) std::make_heap(heap.begin(), heap.end());
    } else if (k < heap.front()) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = k;
      std::push_heap(heap.begin(), heap.end());
    }
  }
  std::sort(heap.begin(), heap.end());
}

// The exact minimum: test p-values in ascending order of u, until one lies a
// margin above the least so far, which no larger u can then undercut. The
// draws come in batches that grow up to settleBufferSize, so that a settle
// that walks most of a large group (tiny alpha, most p-values within the
// margin of 0) costs O(t log t) besides its p-values, not a pass per draw.
void Ranker::settle(SmallestTestPValue& m) {
  if (m.stage == Stage::exact) return;
  if (m.stage != Stage::point) {
    narrowToPoint(m);
    if (m.stage == Stage::exact) return;
  }
  double best = smallestTestP_;
  std::uint32_t from = smallestTestDraw_;
  const std::size_t largest = std::max<std::size_t>(1, settleBufferSize(params_.testCount));
  // Nothing lies below the lower bound (0 at least): reaching it settles m.
  bool settled = best <= m.lower;
  for (std::size_t limit = std::min<std::size_t>(8, largest); !settled; limit = std::min(limit * 8, largest)) {
    collectDrawsAbove(from, limit);
    // A batch that is not full holds every draw left.
    settled = ascending_.size() < limit;
    for (const std::uint32_t k : ascending_) {
      if (k == from) continue;  // the same draw again
      from = k;
      const double p = chiSquare_->exact(Rndm::deviate(k));
      stopCheck_(StopCheck::pValueWork);
      best = std::fmin(best, p);
      if (best <= m.lower || p - ChiSquareBounds::margin(p) >= best) {
        settled = true;
        break;
      }
    }
  }
  m = {best, best, Stage::exact};
}

// The rank of a uniform fill whose draws are in draws_.
std::int32_t Ranker::rankOfKeptDraws() {
  for (std::int32_t j = 0; j < n_; ++j) {
    drawRecords_[static_cast<std::size_t>(j)] = {draws_[static_cast<std::size_t>(j)], j < params_.testCount ? 1 : 0};
    stopCheck_(1);
  }
  return rankOfFill(drawRecords_.data(), n_, &stopCheck_);
}

Ranker::Outcome Ranker::finish(bool accepted, const Count& count, std::int32_t& rank) const {
  if (!accepted) return Outcome::rejected;
  if (params_.testCount <= 0) return Outcome::accepted;  // rank stays refCount
  // Up to smallRange records the sort keeps a test record ahead of an equal one.
  if (count.tie && replayTies_) return Outcome::tie;
  rank = count.below;
  return Outcome::accepted;
}

// A reference draw inside the window: narrows m until the draw falls
// clearly on one side of it, or ties with it exactly. Kept out of line so
// that the drawing loops keep their registers.
__attribute__((noinline)) Ranker::Side Ranker::sideOfDraw(SmallestTestPValue& m, DrawWindow& window,
                                                          std::uint32_t k) {
  while (m.stage != Stage::exact) {
    refine(m);
    window.set(*this, m);
    if (k < window.low) return Side::below;
    if (k - window.low >= window.span) return Side::above;
  }
  return Side::tied;
}

template <bool trackSmallest>
Ranker::Outcome Ranker::countReferences(SmallestTestPValue& m, bool testAccepts, std::int32_t& rank) {
  DrawWindow window;
  window.set(*this, m);
  // Without tracking, no draw is looked at for acceptance.
  const std::uint64_t accept = trackSmallest ? acceptedDraws_ : 0;
  std::size_t below = 0;
  bool tie = false;
  bool anyAccepts = false;
  BufferedGenerator& generator = generator_.generator();
  const DrawKernels& kernels = generator.kernels();
  for (auto left = static_cast<std::size_t>(params_.refCount); left > 0;) {
    std::size_t available = 0;
    const std::uint32_t* k = generator.ahead(available);
    const std::size_t take = std::min(left, available);
    for (std::size_t i = 0; i < take;) {
      const DrawCount c = kernels.countDraws(k + i, take - i, window.low, window.span, accept);
      below += c.below;
      anyAccepts = anyAccepts || c.anyBelowAccept;
      i += c.scanned;
      if (i < take) {
        // A draw inside the window.
        anyAccepts = anyAccepts || k[i] < accept;
        const Side side = sideOfDraw(m, window, k[i]);
        below += side == Side::below ? 1 : 0;
        tie = tie || side == Side::tied;
        ++i;
      }
    }
    generator.consume(take);
    left -= take;
    stopCheck_(take);
  }
  Count count;
  count.below = static_cast<std::int32_t>(below);
  count.tie = tie;
  return finish(testAccepts || anyAccepts, count, rank);
}

Ranker::Outcome Ranker::uniformReferences(SmallestTestPValue& m, bool testAccepts, std::int32_t& rank) {
  // Once the test group accepts, the reference draws need only be counted.
  return testAccepts ? countReferences<false>(m, true, rank) : countReferences<true>(m, false, rank);
}

// Ranks an accepted fill whose draws are stored.
Ranker::Outcome Ranker::storedUniformReferences(SmallestTestPValue& m, std::int32_t& rank) {
  DrawWindow window;
  window.set(*this, m);
  Count count;
  const std::uint32_t* const end = draws_.end();
  for (const std::uint32_t* it = draws_.begin() + params_.testCount; it != end; ++it) {
    const std::uint32_t k = *it;
    stopCheck_(1);
    count.below += k < window.low ? 1 : 0;
    if (k - window.low < window.span) {
      const Side side = sideOfDraw(m, window, k);
      count.below += side == Side::below ? 1 : 0;
      count.tie = count.tie || side == Side::tied;
    }
  }
  return finish(true, count, rank);
}

Ranker::Outcome Ranker::processReferences(SmallestTestPValue& m, bool testAccepts, std::int32_t& rank) {
  const bool ranked = params_.testCount > 0;
  StateCuts::Cut cuts{infinity, infinity};
  if (ranked) {
    // The grid's cuts leave a band some 9% wide in q whose states each need
    // a p-value; over many steps the exact cuts, two quantiles, cost less.
    cuts = params_.refCount >= 1024 ? stateCuts_->exact(m.lower, m.upper) : stateCuts_->cached(m.lower, m.upper);
  }
  bool accepted = testAccepts;
  Count count;
  const StateCuts::Cut alphaCut = alphaCut_;
  std::size_t below = 0;
  bool aboveAlpha = false;
  const DrawKernels& kernels = generator_.generator().kernels();
  const auto refs = static_cast<std::size_t>(params_.refCount);
  for (std::size_t done = 0; done < refs;) {
    // The states of a block: deviates in a batch, then the recursion.
    const std::size_t block = std::min(refs - done, states_.size());
    process_.advanceMany(generator_, deviates_.data(), states_.data(), block);
    stopCheck_(block);
    done += block;
    for (std::size_t i = 0; i < block; ++i) {
      // Most states lie clear of both bands, where a comparison decides:
      // they are counted at vector width up to the first that does not.
      const BandScan scan =
          kernels.scanBands(states_.data() + i, block - i, cuts.lower, cuts.upper, alphaCut.lower, alphaCut.upper);
      below += scan.above;
      aboveAlpha = aboveAlpha || scan.aboveSecond;
      i += scan.scanned;
      if (i < block) resolveState(states_[i], m, cuts, accepted, aboveAlpha, count);
    }
  }
  count.below += static_cast<std::int32_t>(below);
  accepted = accepted || aboveAlpha;
  return finish(accepted, count, rank);
}

// A state inside one of the bands: whether it accepts the fill, and where
// it ranks against m (narrowing m until a comparison decides).
void Ranker::resolveState(double x, SmallestTestPValue& m, StateCuts::Cut& cuts, bool& accepted, bool aboveAlpha,
                          Count& count) {
  accepted = accepted || aboveAlpha;
  if (!accepted &&
      (x > alphaCut_.upper || (x >= alphaCut_.lower && OuProcess::pValueAt(x) <= params_.alpha))) {
    accepted = true;
  }
  if (params_.testCount <= 0) return;
  for (;;) {
    if (x < cuts.lower) return;
    if (x > cuts.upper) {
      ++count.below;
      return;
    }
    if (m.stage != Stage::exact) {
      refine(m);
      cuts = stateCuts_->cached(m.lower, m.upper);
      continue;
    }
    const double p = OuProcess::pValueAt(x);
    if (p < m.lower) ++count.below;
    if (p == m.lower) count.tie = true;
    return;
  }
}

}  // namespace pvrank
