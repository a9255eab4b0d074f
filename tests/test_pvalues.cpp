#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "pvalues/pvalues.h"

namespace pvrank {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

bool isMultipleOfEpsilonHalf(double p) {
  const double scaled = std::ldexp(p, 53);
  return scaled == std::floor(scaled);
}

TEST(NoncentralChiSquarePValue, WorkedValues) {
  const struct {
    double u, lambda, df, x, p;
  } rows[] = {
      {0.5, 1, 2, 2.17704, 0.336715},
      {0.05, 4, 2, 14.6402, 6.62092e-4},
      {0.05, 4, 1, 13.2850, 2.67544e-4},
      {0.3, 10, 4, 16.8634, 2.05467e-3},
  };
  for (const auto& row : rows) {
    const double x = noncentralChiSquareQuantile(1.0 - row.u, row.lambda, row.df);
    const double p = noncentralChiSquarePValue(row.u, row.lambda, row.df);
    // The references carry six significant digits.
    EXPECT_NEAR(x, row.x, 6e-6 * row.x) << row.u << " " << row.lambda << " " << row.df;
    EXPECT_NEAR(p, row.p, 6e-6 * row.p) << row.u << " " << row.lambda << " " << row.df;
  }
}

// Closed forms check both distribution functions far beyond six digits:
// with two degrees of freedom the central upper tail is exp(-x/2), and with
// one the noncentral law is that of (Z + sqrt(lambda))^2.
TEST(NoncentralChiSquarePValue, AgreesWithClosedForms) {
  for (double lambda : {0.5, 4.0, 30.0}) {
    for (double u : {0.9, 0.5, 0.05, 1e-4, 1e-9}) {
      const double x2 = noncentralChiSquareQuantile(1.0 - u, lambda, 2.0);
      EXPECT_NEAR(noncentralChiSquarePValue(u, lambda, 2.0), std::exp(-x2 / 2), 1e-13 * std::exp(-x2 / 2) + 1e-16)
          << lambda << " " << u;

      const double x1 = noncentralChiSquareQuantile(1.0 - u, lambda, 1.0);
      const double root = std::sqrt(lambda);
      const double lowerTail = normalCdf(std::sqrt(x1) - root, 0, 1) - normalCdf(-std::sqrt(x1) - root, 0, 1);
      EXPECT_NEAR(lowerTail, 1.0 - u, 1e-12) << lambda << " " << u;
    }
  }
}

TEST(NoncentralChiSquarePValue, ExactEnds) {
  // u = 1: quantile 0, central tail 0, p exactly 1.
  for (double df : {0.5, 1.0, 2.0, 7.5}) {
    for (double lambda : {2e-38, 1.0, 400.0}) EXPECT_EQ(noncentralChiSquarePValue(1.0, lambda, df), 1.0) << df;
  }
  // A statistic near 400 with one degree of freedom: true tail about 5.5e-89.
  EXPECT_EQ(noncentralChiSquarePValue(0.5, 400.0, 1.0), 0.0);
  // 1 - u rounds to 1: the formula's limit, without a quantile at 1.
  for (double u : {0x1p-126, 0x1p-54, 0.0}) EXPECT_EQ(noncentralChiSquarePValue(u, 1.0, 2.0), 0.0) << u;
  // The smallest u whose 1 - u stays below 1 still gets a finite quantile.
  const double p = noncentralChiSquarePValue(0x1p-53, 1.0, 2.0);
  EXPECT_TRUE(p >= 0.0 && p < 1e-15) << p;
}

TEST(NoncentralChiSquarePValue, TinyNoncentralityReturnsTheDeviateBitForBit) {
  const double us[] = {0x1p-126, 2.3283064370807974e-10, 0.1 + 0x1p-56, 0.5, 0.9999999997671694, 1.0};
  for (double lambda : {0.0, -0.0, 1e-38, -1e-38, 0x1p-126, -0x1p-126}) {
    for (double df : {2.0, 0.0, -3.0, nan}) {
      for (double u : us) {
        EXPECT_EQ(bits(noncentralChiSquarePValue(u, lambda, df)), bits(u)) << lambda << " " << df << " " << u;
      }
    }
  }
}

TEST(NoncentralChiSquarePValue, JustAboveTheBypassTakesTheFormula) {
  for (double u : {0.9, 0.5, 0.123, 0.01}) {
    EXPECT_NEAR(noncentralChiSquarePValue(u, 2e-38, 3.0), u, 1e-12 * u) << u;
  }
  // The formula path, unlike the bypass, needs a positive df.
  EXPECT_TRUE(std::isnan(noncentralChiSquarePValue(0.5, 2e-38, 0.0)));
  EXPECT_EQ(noncentralChiSquarePValue(0.5, 1e-38, 0.0), 0.5);
}

// Over a grid of u: p in [0, 1], nondecreasing in u, no larger than u (the
// noncentral law lies above the central one), and on the 2^-53 grid at or
// below 0.5 because it is formed as 1 - Pc.
TEST(NoncentralChiSquarePValue, ShapeOverTheUnitInterval) {
  const struct {
    double lambda, df;
  } laws[] = {{0.25, 1}, {4, 2}, {25, 5}, {3, 0.5}};
  for (const auto& law : laws) {
    double previous = 0.0;
    for (int i = 1; i <= 400; ++i) {
      const double u = std::pow(10.0, -12.0 * (1.0 - i / 400.0));  // 1e-12 ... 1
      const double p = noncentralChiSquarePValue(u, law.lambda, law.df);
      ASSERT_TRUE(p >= 0.0 && p <= 1.0) << law.lambda << " " << law.df << " " << u;
      EXPECT_LE(p, u * (1 + 1e-12)) << law.lambda << " " << law.df << " " << u;
      EXPECT_GE(p, previous * (1 - 1e-12)) << law.lambda << " " << law.df << " " << u;
      if (p <= 0.5) {
        EXPECT_TRUE(isMultipleOfEpsilonHalf(p)) << p;
      }
      previous = p;
    }
  }
}

// No value is defined for these; each call must come back, as NaN.
TEST(NoncentralChiSquarePValue, ArgumentsOutsideTheDomainGiveNaN) {
  const struct {
    double u, lambda, df;
  } rows[] = {
      {0.5, 1, 0},     {0.5, 1, -1},      {0.5, 1, nan},  {0.5, 1, inf},      {0.5, 1, -inf},
      {0.5, -1, 2},    {0.5, -2e-38, 2},  {0.5, nan, 2},  {0.5, inf, 2},      {0.5, -inf, 2},
      {nan, 1, 2},     {1.5, 1, 2},       {-0.5, 1, 2},   {0x1p-126, 1, -1},  {0.5, 1e10, 1},
      {0.5, 1e300, 1}, {0.5, 0x1.01p31, 1},
  };
  for (const auto& row : rows) {
    EXPECT_TRUE(std::isnan(noncentralChiSquarePValue(row.u, row.lambda, row.df)))
        << row.u << " " << row.lambda << " " << row.df;
    EXPECT_TRUE(std::isnan(noncentralChiSquareQuantile(1.0 - row.u, row.lambda, row.df)))
        << row.u << " " << row.lambda << " " << row.df;
  }
}

// The corners of the accepted domain, up to the cap that keeps the library's
// series index from overflowing: every call must come back (in milliseconds;
// just past the cap the library would loop for minutes).
TEST(NoncentralChiSquarePValue, ExtremeArgumentsInsideTheDomainFinish) {
  const double us[] = {0x1p-53, 0.5, 1.0 - 0x1p-53};
  const struct {
    double lambda, df;
  } laws[] = {{maxNoncentrality, 1}, {maxNoncentrality, 1e-300}, {1e6, 1e300}, {1, 1e-300}, {1e-37, 1e300}};
  for (const auto& law : laws) {
    for (double u : us) {
      const double p = noncentralChiSquarePValue(u, law.lambda, law.df);
      // Far outside any useful range the library may lose the value, but
      // never returns garbage outside [0, 1].
      EXPECT_TRUE(std::isnan(p) || (p >= 0.0 && p <= 1.0)) << law.lambda << " " << law.df << " " << u << " " << p;
    }
  }
}

TEST(NormalCdf, LowerTailWithThePointFirst) {
  EXPECT_NEAR(normalCdf(3, 1, 2), 0.841344746068543, 1e-15);  // Phi(1), not Phi(-1)
  for (double m : {-7.5, 0.0, 2.0, 1e6}) {
    for (double s : {1e-3, 1.0, 4.08248290463863}) EXPECT_EQ(normalCdf(m, m, s), 0.5) << m << " " << s;
  }
  // The lower tail is computed directly, so it stays accurate far out.
  EXPECT_NEAR(normalCdf(-8, 0, 1), 6.22096057427178e-16, 1e-13 * 6.22096057427178e-16);
  EXPECT_NEAR(normalCdf(-14, 10, 3), 6.22096057427178e-16, 1e-13 * 6.22096057427178e-16);
  EXPECT_EQ(normalCdf(inf, 0, 1), 1.0);
  EXPECT_EQ(normalCdf(-inf, 0, 1), 0.0);
  for (double sd : {0.0, -1.0, nan}) EXPECT_TRUE(std::isnan(normalCdf(1, 0, sd))) << sd;
  EXPECT_TRUE(std::isnan(normalCdf(nan, 0, 1)));
}

}  // namespace
}  // namespace pvrank
