#include "study/exact_law.h"

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/non_central_chi_squared.hpp>
#include <boost/math/quadrature/gauss.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "pvalues/boost_policy.h"
#include "pvalues/pvalues.h"
#include "random/rndm.h"
#include "sim/grid.h"
#include "sim/limits.h"
#include "sim/parameters.h"
#include "study/study.h"

namespace pvrank::study {
namespace {

// ---------------------------------------------------------------------------
// The model. Let w be the best test draw's place among the 2^32 draws, as a
// fraction: P(w >= v) = (1 - v)^t. Let rho be the chance that one reference
// p-value lies below the best test p-value, a function of w. The test group
// accepts the fill when w < aTest, a reference when its draw is below aRef.
// Given w, the rank is binomial(r, rho) counted among fills that some record
// accepts, so
//   P(rank = j, accepted) = E[w < aTest] b_j(rho)
//                         + E[w >= aTest] C(r, j) (rho^j - (rho - aRef)^j) (1 - rho)^(r - j),
// the second term being the fills that only a reference accepts (every
// reference at most alpha lies below a best test p-value above alpha).
// Summed over j it is P(accepted) = 1 - (1 - aTest)^t (1 - aRef)^r.

// (1 - w)^t.
double atOrAbove(double w, double t) { return w >= 1.0 ? 0.0 : std::exp(t * std::log1p(-w)); }

// (1 - a)^t - (1 - b)^t for a <= b, without cancellation.
double between(double a, double b, double t) {
  if (!(b > a)) return 0.0;
  const double upper = atOrAbove(a, t);
  if (b >= 1.0) return upper;
  return -upper * std::expm1(t * std::log1p((a - b) / (1.0 - a)));
}

// -expm1(n log1p(-a)) = 1 - (1 - a)^n.
double someOf(double n, double a) { return a >= 1.0 ? (n > 0.0 ? 1.0 : 0.0) : -std::expm1(n * std::log1p(-a)); }

// (1 - a)^t - (1 - b)^t in either order.
double signedBetween(double a, double b, double t) { return a <= b ? between(a, b, t) : -between(b, a, t); }

// A point of the law of rho: where the grid's steps decide it, or what the
// grid adds to (or takes from) a continuous stretch at its ends.
struct Point {
  double rho;
  double mass;
};

// A stretch of best test p-values T where rho = T, with the density of the
// continuous law of T.
struct Segment {
  double lo;
  double hi;
};

// The law of rho in two parts, the fills the test group accepts and those
// it does not.
struct Parts {
  double t = 0.0;
  double r = 0.0;
  double aTest = 0.0;
  double aRef = 0.0;
  bool formula = false;
  double noncentrality = 0.0;
  double df = 0.0;
  std::vector<Point> accepted;
  std::vector<Point> rejected;
  std::optional<Segment> acceptedSegment;
  std::optional<Segment> rejectedSegment;
  // P(accepted).
  double acceptance() const { return -std::expm1(t * std::log1p(-aTest) + r * std::log1p(-aRef)); }
};

// The smallest computed chi-square p-value that is not 0 lies above this
// exact tail; below it the p-value is 0.
constexpr double zeroTail = 0x1p-54;
// The grid's steps followed one by one, where they matter.
constexpr std::uint32_t fineSteps = 1024;
constexpr std::uint32_t nearSteps = 64;

void addPieces(Parts& parts, std::uint64_t from, std::uint64_t to, std::uint64_t testCut, double rho) {
  const double t = parts.t;
  const std::uint64_t split = std::clamp(testCut, from, to);
  const double accepted = between(static_cast<double>(from) / drawCount, static_cast<double>(split) / drawCount, t);
  const double rejected = between(static_cast<double>(split) / drawCount, static_cast<double>(to) / drawCount, t);
  if (accepted > 0.0) parts.accepted.push_back({rho, accepted});
  if (rejected > 0.0) parts.rejected.push_back({rho, rejected});
}

// The best test p-values from lo to hi, whose draws span the fractions wLo
// to wHi: a continuous stretch whose density the continuous law gives, and
// at either end a point for the difference between that law's chance there
// and the grid's (each within one draw of the other).
void addSegment(Parts& parts, bool accepted, double lo, double hi, double wLo, double wHi) {
  if (!(wHi > wLo)) return;
  const double t = parts.t;
  const auto chance = [&parts](double p) {
    return parts.formula ? testChanceModel(p, parts.noncentrality, parts.df) : p;
  };
  const double gLo = chance(lo);
  const double gHi = hi > lo ? chance(hi) : gLo;
  const double floor = accepted ? 0.0 : parts.aRef;
  auto& points = accepted ? parts.accepted : parts.rejected;
  if (hi > lo) (accepted ? parts.acceptedSegment : parts.rejectedSegment) = Segment{lo, hi};
  const double below = signedBetween(wLo, gLo, t);
  const double above = signedBetween(gHi, wHi, t);
  if (below != 0.0) points.push_back({std::fmax(lo, floor), below});
  if (above != 0.0) points.push_back({std::fmax(hi, floor), above});
}

Parts partsOf(const RunParameters& cell) {
  Parts parts;
  parts.t = cell.testCount;
  parts.r = cell.refCount;
  parts.formula = usesChiSquareFormula(cell.noncentrality);
  parts.noncentrality = cell.noncentrality;
  parts.df = cell.df;
  const AlphaChances chances = alphaChances(cell);
  parts.aRef = chances.referenceGrid;
  const double t = parts.t;
  double wLo = 0.0;  // where the continuous stretch begins, as a draw fraction
  double tLo = 0.0;  // and as a best test p-value
  double split = 0.0;
  if (!parts.formula) {
    // Both groups on the same grid: with ties neglected the rank is that of
    // exchangeable continuous values, so rho = w and any acceptance will do.
    parts.aTest = parts.aRef;
    wLo = tLo = zeroTail;
    parts.accepted.push_back({0.0, between(0.0, zeroTail, t)});
    split = parts.aTest;
  } else {
    const std::uint64_t testCut = testDrawsAtMost(cell.alpha, cell.noncentrality, cell.df);
    parts.aTest = static_cast<double>(testCut) / drawCount;
    // rho = m 2^-32 while the best test p-value lies between the deviates of
    // draws m - 1 and m: below every reference for m = 0 (a computed 0).
    const bool fine = deviatesAtMost(cell.alpha) < nearSteps ||
                      t * testChanceModel(Rndm::deviate(nearSteps), cell.noncentrality, cell.df) > 0.01;
    const std::uint32_t steps = fine ? fineSteps : 0;
    std::uint64_t from = 0;
    std::uint32_t m = 0;
    for (;; ++m) {
      const std::uint64_t to = testDrawsAtMost(Rndm::deviate(m), cell.noncentrality, cell.df);
      addPieces(parts, from, to, testCut, static_cast<double>(m) / drawCount);
      from = to;
      if (m == steps || to >= static_cast<std::uint64_t>(drawCount)) break;
    }
    wLo = static_cast<double>(from) / drawCount;
    tLo = m == 0 ? zeroTail : Rndm::deviate(m);
    split = std::fmin(cell.alpha, 1.0);
  }
  split = std::fmax(split, tLo);
  addSegment(parts, true, tLo, split, wLo, parts.aTest);
  addSegment(parts, false, split, 1.0, std::fmax(wLo, parts.aTest), 1.0);
  return parts;
}

// ---------------------------------------------------------------------------
// The best test p-value's density, with respect to log T: t (1 - G)^(t - 1)
// G'(T) T, G the continuous chance that one test p-value is at most T.
class BestTestDensity {
public:
  explicit BestTestDensity(const Parts& parts)
      : t_(parts.t), formula_(parts.formula), central_(parts.formula ? parts.df : 1.0),
        shifted_(parts.formula ? parts.df : 1.0, parts.formula ? parts.noncentrality : 0.0) {}

  double operator()(double p) const {
    if (!formula_) return t_ * std::exp((t_ - 1.0) * std::log1p(-p)) * p;
    const double x = boost::math::quantile(boost::math::complement(central_, p));
    const double chance = boost::math::cdf(boost::math::complement(shifted_, x));
    // (1 - G)^(t - 1), from the lower tail itself where 1 - G is small.
    double none = 1.0;
    if (t_ != 1.0) {
      const double logNone =
          chance <= 0.5 ? std::log1p(-chance) : std::log(boost::math::cdf(shifted_, x));
      none = std::exp((t_ - 1.0) * logNone);
    }
    const double slope = boost::math::pdf(shifted_, x) / boost::math::pdf(central_, x);
    const double density = t_ * none * slope * p;
    return std::isfinite(density) ? density : 0.0;
  }

private:
  double t_;
  bool formula_;
  boost::math::chi_squared_distribution<double, MathPolicy> central_;
  boost::math::non_central_chi_squared_distribution<double, MathPolicy> shifted_;
};

// ---------------------------------------------------------------------------
// Adaptive Gauss-Kronrod (10 and 21 points) on panels in log T.

using Kronrod = boost::math::quadrature::gauss_kronrod<double, 21>;
using Gauss = boost::math::quadrature::gauss<double, 10>;

// Relative error allowed in each of a segment's integrals, as |Kronrod -
// Gauss| (which overstates the Kronrod sum's own error by far).
constexpr double tolerance = 1e-12;
constexpr std::size_t panelCap = 4000;
constexpr double firstPanelWidth = 4.0;

// The integrals the moments need: of 1, rho and (1 - rho)^r.
struct Sums {
  double value[3] = {0.0, 0.0, 0.0};
};

constexpr std::size_t kronrodPoints = 21;

struct Panel {
  double a;
  double b;
  Sums kronrod;
  Sums error;
  std::array<double, kronrodPoints> density;  // at the nodes, in eachNode's order
};

// What rho is at T in a segment: rho itself among accepted fills; among
// rejected ones never below aRef (every reference at most alpha lies below).
double rhoAt(double p, double floor) { return std::fmax(p, floor); }

template <class F>
void eachNode(double a, double b, const F& f) {
  const double half = 0.5 * (b - a);
  const double mid = 0.5 * (a + b);
  const auto& x = Kronrod::abscissa();
  const auto& kw = Kronrod::weights();
  const auto& gw = Gauss::weights();
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Gauss's 10 points are Kronrod's odd ones; 0 is Kronrod's alone.
    const double gauss = i % 2 == 1 ? gw[i / 2] : 0.0;
    f(mid + half * x[i], half * kw[i], half * gauss);
    if (i > 0) f(mid - half * x[i], half * kw[i], half * gauss);
  }
}

class SegmentQuadrature {
public:
  SegmentQuadrature(const BestTestDensity& density, double r, double rhoFloor, bool withZero)
      : density_(density), r_(r), rhoFloor_(rhoFloor), components_(withZero ? 3 : 2) {}

  // Panels whose Kronrod sums meet the tolerance, covering [lo, hi]: each
  // integral's error within tolerance of its total plus `floor`, what the
  // rest of the law adds to the same sum.
  std::vector<Panel> integrate(double lo, double hi, const Sums& floor = {}) const {
    std::vector<Panel> panels;
    const double sLo = std::log(lo);
    const double sHi = std::log(hi);
    const double count = std::fmax(1.0, std::ceil((sHi - sLo) / firstPanelWidth));
    for (double k = 0.0; k < count; k += 1.0) {
      const double a = sLo + (sHi - sLo) * k / count;
      const double b = k + 1.0 == count ? sHi : sLo + (sHi - sLo) * (k + 1.0) / count;
      panels.push_back(panel(a, b));
    }
    while (panels.size() < panelCap) {
      Sums total;
      Sums error;
      for (const Panel& p : panels) {
        for (int c = 0; c < components_; ++c) {
          total.value[c] += p.kronrod.value[c];
          error.value[c] += p.error.value[c];
        }
      }
      double scale[3];
      bool done = true;
      for (int c = 0; c < components_; ++c) {
        scale[c] = std::fabs(total.value[c]) + floor.value[c];
        if (error.value[c] > tolerance * scale[c]) done = false;
      }
      if (done) break;
      // Split the panel that weighs most in the worst error.
      std::size_t worst = 0;
      double worstShare = -1.0;
      for (std::size_t k = 0; k < panels.size(); ++k) {
        double share = 0.0;
        for (int c = 0; c < components_; ++c) {
          if (scale[c] > 0.0) share = std::fmax(share, panels[k].error.value[c] / scale[c]);
        }
        if (share > worstShare) {
          worstShare = share;
          worst = k;
        }
      }
      const double a = panels[worst].a;
      const double b = panels[worst].b;
      const double mid = 0.5 * (a + b);
      if (!(mid > a && mid < b)) break;  // as fine as doubles go
      panels[worst] = panel(a, mid);
      panels.push_back(panel(mid, b));
    }
    return panels;
  }

private:
  Panel panel(double a, double b) const {
    Panel out{a, b, {}, {}, {}};
    Sums gauss;
    std::size_t node = 0;
    eachNode(a, b, [&](double s, double kronrod, double gaussWeight) {
      const double p = std::exp(s);
      const double f = density_(p);
      out.density[node++] = f;
      const double rho = rhoAt(p, rhoFloor_);
      const double values[3] = {f, f * rho, f * std::exp(r_ * std::log1p(-rho))};
      for (int c = 0; c < components_; ++c) {
        out.kronrod.value[c] += kronrod * values[c];
        gauss.value[c] += gaussWeight * values[c];
      }
    });
    for (int c = 0; c < components_; ++c) out.error.value[c] = std::fabs(out.kronrod.value[c] - gauss.value[c]);
    return out;
  }

  const BestTestDensity& density_;
  double r_;
  double rhoFloor_;
  int components_;
};

// The three integrals over points; with `magnitude`, of their masses'
// magnitudes (the scale of their sums, for the tolerance).
Sums pointSums(const std::vector<Point>& points, double r, bool magnitude = false) {
  Sums out;
  for (const Point& p : points) {
    const double mass = magnitude ? std::fabs(p.mass) : p.mass;
    out.value[0] += mass;
    out.value[1] += mass * p.rho;
    out.value[2] += mass * std::exp(r * std::log1p(-p.rho));
  }
  return out;
}

// The three integrals over a segment; `rest` is the scale of what the
// points add to them.
Sums segmentSums(const Parts& parts, const Segment& segment, bool accepted, const Sums& rest) {
  Sums out;
  const BestTestDensity density(parts);
  const SegmentQuadrature quadrature(density, parts.r, accepted ? 0.0 : parts.aRef, accepted);
  for (const Panel& p : quadrature.integrate(segment.lo, segment.hi, rest)) {
    for (int c = 0; c < 3; ++c) out.value[c] += p.kronrod.value[c];
  }
  return out;
}

// ---------------------------------------------------------------------------
// The whole law: binomial laws of the rank, mixed over rho.

// Adds weight x P(binomial(r, rho) = j) x (1 - (1 - beta)^j) to law[j],
// for every j whose term is not negligible (beta 1: the factor is 1 but at
// j = 0, where it is 0; the accepted part passes beta = -1 for no factor).
void addBinomial(std::vector<double>& law, std::int32_t r, double rho, double weight, double beta) {
  if (weight == 0.0) return;
  if (rho <= 0.0 || rho >= 1.0) {
    const std::int32_t j = rho <= 0.0 ? 0 : r;
    const double factor = beta < 0.0 ? 1.0 : (j == 0 ? 0.0 : someOf(j, beta));
    law[static_cast<std::size_t>(j)] += weight * factor;
    return;
  }
  const double n = r;
  const auto mode = static_cast<std::int32_t>(std::min(n, std::floor((n + 1.0) * rho)));
  const double top = boost::math::pdf(boost::math::binomial_distribution<double, MathPolicy>(n, rho), mode);
  const double cut = top * 1e-18;
  const double odds = rho / (1.0 - rho);
  std::int32_t lo = mode;
  double term = top;
  while (lo > 0) {
    const double next = term * lo / (n - lo + 1.0) / odds;
    if (next < cut) break;
    term = next;
    --lo;
  }
  // Upward from lo, so the factor's recurrence runs forwards.
  double value = term;
  double factor = beta < 0.0 ? 1.0 : (lo == 0 ? 0.0 : someOf(lo, beta));
  for (std::int32_t j = lo; j <= r; ++j) {
    if (j > mode && value < cut) break;
    law[static_cast<std::size_t>(j)] += weight * value * factor;
    if (beta >= 0.0) factor += (1.0 - factor) * beta;
    value *= (n - j) / (j + 1.0) * odds;
  }
}

void fillLaw(const Parts& parts, std::int32_t refCount, std::vector<double>& law) {
  const double r = parts.r;
  for (const Point& p : parts.accepted) addBinomial(law, refCount, p.rho, p.mass, -1.0);
  for (const Point& p : parts.rejected) addBinomial(law, refCount, p.rho, p.mass, std::fmin(1.0, parts.aRef / p.rho));
  // Panels fine enough for the density, cut further so that each spans at
  // most two standard deviations of the binomial's spread in arcsin(sqrt rho),
  // 1 / (2 sqrt r), so the kernels are smooth on it.
  const double step = 2.0 / std::sqrt(r);
  const BestTestDensity density(parts);
  for (const bool accepted : {true, false}) {
    const auto& segment = accepted ? parts.acceptedSegment : parts.rejectedSegment;
    if (!segment) continue;
    const double rhoFloor = accepted ? 0.0 : parts.aRef;
    const SegmentQuadrature quadrature(density, r, rhoFloor, accepted);
    struct Node {
      double rho;
      double weight;
    };
    std::vector<Node> nodes;
    const Sums floor = pointSums(accepted ? parts.accepted : parts.rejected, r, true);
    for (const Panel& panel : quadrature.integrate(segment->lo, segment->hi, floor)) {
      const double thetaA = std::asin(std::sqrt(std::exp(panel.a)));
      const double thetaB = std::asin(std::sqrt(std::fmin(1.0, std::exp(panel.b))));
      const auto pieces = static_cast<int>(std::max(1.0, std::ceil((thetaB - thetaA) / step)));
      double a = panel.a;
      for (int k = 1; k <= pieces; ++k) {
        const double theta = thetaA + (thetaB - thetaA) * k / pieces;
        const double sine = std::sin(theta);
        const double b = k == pieces ? panel.b : std::log(sine * sine);
        std::size_t node = 0;
        eachNode(a, b, [&](double s, double kronrod, double) {
          const double p = std::exp(s);
          const double weight = kronrod * (pieces == 1 ? panel.density[node++] : density(p));
          nodes.push_back({rhoAt(p, rhoFloor), weight});
        });
        a = b;
      }
    }
    for (const Node& node : nodes) {
      addBinomial(law, refCount, node.rho, node.weight, accepted ? -1.0 : parts.aRef / node.rho);
    }
  }
  const double acceptance = parts.acceptance();
  for (double& p : law) p /= acceptance;
}

std::string refusal(const std::string& name, std::int32_t refCount) {
  // A law of up to 2^31 doubles (16 GiB) may not fit; one of a few million
  // always does, and then the limit (a few system calls) is not read.
  const std::uint64_t bytes = (static_cast<std::uint64_t>(std::max(refCount, 0)) + 1) * sizeof(double);
  if (bytes <= (std::uint64_t{1} << 26)) return "";
  return memoryRefusal(bytes, name + std::to_string(refCount) + " + 1 probabilities", memoryLimit());
}

void requireExactLaw(const RunParameters& cell) {
  const std::string problem = exactLawProblem(cell);
  if (!problem.empty()) throw std::invalid_argument(problem);
}

}  // namespace

std::string nullRankLawRefusal(std::int32_t refCount) { return refusal("the null law's ", refCount); }

void fillNullRankLaw(std::int32_t testCount, std::int32_t refCount, double* law) {
  const auto size = static_cast<std::size_t>(refCount) + 1;
  std::fill(law, law + size, 0.0);
  if (testCount == 0) {
    // No test p-value: every rank is refCount.
    law[size - 1] = 1.0;
    return;
  }
  // P(0) = t / (t + r); P(j + 1) / P(j) = (r - j) / (t + r - 1 - j).
  const double t = testCount;
  const double r = refCount;
  law[0] = t / (t + r);
  for (std::int32_t j = 0; j < refCount; ++j) {
    law[static_cast<std::size_t>(j) + 1] = law[static_cast<std::size_t>(j)] * (r - j) / (t + r - 1.0 - j);
  }
}

std::vector<double> nullRankLaw(std::int32_t testCount, std::int32_t refCount) {
  if (testCount < 0 || refCount < 0) return {};
  const std::string refusal = nullRankLawRefusal(refCount);
  if (!refusal.empty()) throw MemoryRefusal(refusal);
  std::vector<double> law(static_cast<std::size_t>(refCount) + 1);
  fillNullRankLaw(testCount, refCount, law.data());
  return law;
}

std::string exactLawProblem(const RunParameters& cell) {
  if (cell.independent == 0) return "process references have no exact rank law, only independent ones";
  if (cell.testCount < 0 || cell.refCount < 0) return "testCount and refCount must not be negative";
  const std::int64_t n = std::int64_t{cell.testCount} + cell.refCount;
  if (n < 1 || n > std::numeric_limits<std::int32_t>::max()) return "testCount + refCount must lie between 1 and 2147483647";
  if (!(cell.alpha >= 0.0)) return "alpha must not be negative";
  const bool formula = usesChiSquareFormula(cell.noncentrality);
  if (formula && !(cell.noncentrality >= 0.0 && cell.noncentrality <= maxNoncentrality)) {
    return "noncentrality must lie between 0 and " + std::to_string(static_cast<std::int64_t>(maxNoncentrality));
  }
  if (formula && !(cell.df >= minFormulaDf && cell.df <= maxFormulaDf)) {
    return "df must lie between 0.1 and 1e10 when noncentrality is above 2^-126";
  }
  // Some fill must be acceptable: a test p-value of 0, or a deviate.
  if (!(formula && cell.testCount > 0) && cell.alpha < Rndm::minDeviate) {
    return "alpha below 2^-126 accepts no fill unless test p-values come from the chi-square law";
  }
  return "";
}

std::string exactRankLawRefusal(std::int32_t refCount) { return refusal("the exact law's ", refCount); }

void fillExactRankLaw(const RunParameters& cell, double* out) {
  requireExactLaw(cell);
  const auto size = static_cast<std::size_t>(cell.refCount) + 1;
  if (cell.testCount == 0 || cell.refCount == 0) {
    // The rank is refCount without a test record, 0 without references.
    std::fill(out, out + size, 0.0);
    out[cell.testCount == 0 ? size - 1 : 0] = 1.0;
    return;
  }
  std::vector<double> law(size, 0.0);
  fillLaw(partsOf(cell), cell.refCount, law);
  std::copy(law.begin(), law.end(), out);
}

std::vector<double> exactRankLaw(const RunParameters& cell) {
  requireExactLaw(cell);
  const std::string refused = exactRankLawRefusal(cell.refCount);
  if (!refused.empty()) throw MemoryRefusal(refused);
  std::vector<double> law(static_cast<std::size_t>(cell.refCount) + 1);
  fillExactRankLaw(cell, law.data());
  return law;
}

namespace {

double acceptanceOf(const RunParameters& cell) {
  const AlphaChances c = alphaChances(cell);
  return -std::expm1(cell.testCount * std::log1p(-c.testGrid) + cell.refCount * std::log1p(-c.referenceGrid));
}

}  // namespace

ExactMoments exactMoments(const RunParameters& cell) {
  requireExactLaw(cell);
  if (cell.testCount == 0) return {static_cast<double>(cell.refCount), cell.refCount == 0 ? 1.0 : 0.0, acceptanceOf(cell)};
  if (cell.refCount == 0) return {0.0, 1.0, acceptanceOf(cell)};
  const Parts parts = partsOf(cell);
  const double r = parts.r;
  Sums accepted = pointSums(parts.accepted, r);
  Sums rejected = pointSums(parts.rejected, r);
  if (parts.acceptedSegment) {
    const Sums s = segmentSums(parts, *parts.acceptedSegment, true, pointSums(parts.accepted, r, true));
    for (int c = 0; c < 3; ++c) accepted.value[c] += s.value[c];
  }
  if (parts.rejectedSegment) {
    const Sums s = segmentSums(parts, *parts.rejectedSegment, false, pointSums(parts.rejected, r, true));
    for (int c = 0; c < 2; ++c) rejected.value[c] += s.value[c];
  }
  // E[rank; accepted] = r (E[rho; w < aTest] + E[rho - (rho - aRef)(1 - aRef)^(r-1); w >= aTest]),
  // written as a sum of positive terms.
  const double fewer = someOf(r - 1.0, parts.aRef);
  const double total =
      accepted.value[1] + fewer * rejected.value[1] + (1.0 - fewer) * parts.aRef * rejected.value[0];
  const double acceptance = parts.acceptance();
  return {r * total / acceptance, accepted.value[2] / acceptance, acceptance};
}

}  // namespace pvrank::study
