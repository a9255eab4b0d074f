#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "sim/parameters.h"

namespace pvrank {
namespace {

TEST(Parameters, QuotedValuesArePrintableAsciiAndShort) {
  const struct {
    std::string text;
    std::string quoted;
  } rows[] = {
      {"12", "'12'"},
      {"", "''"},
      {"a\nb\tc", "'a\\x0ab\\x09c'"},
      {"it's a\\b", "'it\\x27s a\\x5cb'"},
      {"\x7f", "'\\x7f'"},
      {"\xc2\x85x", "'\\xc2\\x85x'"},  // U+0085, a line break for some readers
      {"\x85\xff", "'\\x85\\xff'"},
      {std::string(48, '7'), "'" + std::string(48, '7') + "'"},
      {std::string(1 << 20, '7'), "'" + std::string(48, '7') + "'... (1048576 bytes)"},
      {std::string(20, '\x85'), "'" + [] {
         std::string s;
         for (int i = 0; i < 12; ++i) s += "\\x85";
         return s;
       }() + "'... (20 bytes)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(quoteValue(row.text), row.quoted) << row.quoted;
  }
}

// Expected draws per replicate, against the closed forms: uniforms accept
// with the share of deviates at most alpha; the process's p-value is 0 with
// chance 2^-54; the chi-square formula's only p-value 0 far in the tail is
// the floor deviate's (one draw in 2^32).
TEST(Parameters, ExpectedDrawsPerReplicate) {
  const double all = 4294967296.0;
  const struct {
    RunParameters params;
    double expected;
  } rows[] = {
      {{1, 0, 3, 12, 0.05, 1, 1, 1}, 15 / (1 - std::pow(1 - 0.05, 15))},
      {{1, 0, 3, 12, 1.5, 1, 1, 1}, 15},
      {{1, 0, 0, 12, 1e-20, 0, 1, 1}, std::ldexp(1.0, 54)},
      {{1, 0, 1, 12, 1e-20, 0, 1, 1}, 13 / (1 / all + 12 * std::ldexp(1.0, -54))},
      {{1, 0, 0, 1, 1e-3, 0, 1, 1}, 1e3},
      {{1, 2.5, 3, 12, 0, 1, 12, 1}, 15 * all / 3},
      {{1, 2.5, 1, 999999, 0, 1, 12, 1}, 1e6 * all},
  };
  for (const auto& row : rows) {
    const auto& p = row.params;
    EXPECT_NEAR(expectedDrawsPerReplicate(p) / row.expected, 1.0, 1e-3)
        << p.noncentrality << ' ' << p.testCount << ' ' << p.refCount << ' ' << p.alpha << ' ' << p.independent;
  }
}

}  // namespace
}  // namespace pvrank
