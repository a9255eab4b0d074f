/*
 * Turns eight text arguments into a RunParameters and at most one error message. convertInteger
 * and convertDouble each read a leading number, ignore any text after it and give 0 when there are
 * no digits, but report values that do not fit instead of wrapping or saturating. convertArguments
 * reads each argument slot as an integer or a double and stops at the first conversion failure. It
 * then checks ranges in a fixed order, so only the first broken rule is reported.
 */
#include "sim/arguments.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace pvrank {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipSpace(const char* text) {
  while (isSpace(*text)) ++text;
  return text;
}

// 2^-126: p-values below it only come from the formula path.
constexpr double smallestUniform = 1.1754943508222875e-38;

std::string quoted(const char* text) { return std::string("'") + text + "'"; }

}  // namespace

std::optional<std::int32_t> convertInteger(const char* text) {
  const char* c = skipSpace(text);
  bool negative = false;
  if (*c == '+' || *c == '-') negative = *c++ == '-';
  std::int64_t magnitude = 0;
  for (; isDigit(*c); ++c) {
    magnitude = magnitude * 10 + (*c - '0');
    // Stopping once the magnitude passes 2^31 keeps the 64-bit sum far from overflow and leaves
    // exactly 2^31 for the sign to decide: "-2147483648" gives the int32 minimum, while
    // "2147483648" is refused by the maximum check below.
    if (magnitude > std::int64_t{1} << 31) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<double> convertDouble(const char* text) {
  const char* start = skipSpace(text);
  const char* c = start;
  if (*c == '+' || *c == '-') ++c;
  const char* mantissa = c;
  while (isDigit(*c)) ++c;
  bool digits = c != mantissa;
  if (*c == '.') {
    const char* fraction = ++c;
    while (isDigit(*c)) ++c;
    digits = digits || c != fraction;
  }
  // No digits before or after the point, as in "", ".", "inf" or "nan", gives 0.0 and not an
  // error.
  if (!digits) return 0.0;
  // An exponent is taken only when at least one digit follows, so "1e" and "1e+" read as 1.
  if (*c == 'e' || *c == 'E') {
    const char* e = c + 1;
    if (*e == '+' || *e == '-') ++e;
    if (isDigit(*e)) {
      while (isDigit(*e)) ++e;
      c = e;
    }
  }
  // The prefix is plain decimal, so strtod reads exactly it and rounds once.
  const std::string prefix(start, c);
  errno = 0;
  const double value = std::strtod(prefix.c_str(), nullptr);
  // Only overflow to infinity is refused; an underflowing value keeps whatever small result strtod
  // returned.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

ConvertedArguments convertArguments(const char* const args[8]) {
  static const char* const names[8] = {"runs", "noncentrality", "testCount", "refCount",
                                       "alpha", "independent", "df", "seed"};
  ConvertedArguments out;
  RunParameters& p = out.params;
  // Each slot is non-null in exactly one of the two tables, in the order of names, and that
  // decides whether args[i] is read as an integer or a double.
  std::int32_t* integers[8] = {&p.runs, nullptr, &p.testCount, &p.refCount, nullptr, &p.independent, nullptr, &p.seed};
  double* doubles[8] = {nullptr, &p.noncentrality, nullptr, nullptr, &p.alpha, nullptr, &p.df, nullptr};

  for (int i = 0; i < 8; ++i) {
    if (integers[i] != nullptr) {
      const auto value = convertInteger(args[i]);
      if (!value) {
        out.error = std::string(names[i]) + " is outside the signed 32-bit range: " + quoted(args[i]);
        return out;
      }
      *integers[i] = *value;
    } else {
      const auto value = convertDouble(args[i]);
      if (!value) {
        out.error = std::string(names[i]) + " is too large for a double: " + quoted(args[i]);
        return out;
      }
      *doubles[i] = *value;
    }
  }

  // The path is chosen by magnitude, so a noncentrality of -1e-40 is not on the formula path and
  // passes the sign check below.
  const bool formulaPath = std::fabs(p.noncentrality) > smallestUniform;
  // Only the first failing rule in this chain sets error. Sums of the counts are taken in 64 bits,
  // so two counts near 2147483647 cannot overflow before they are compared.
  if (p.testCount < 0) {
    out.error = "testCount must not be negative: " + quoted(args[2]);
  } else if (p.refCount < 0) {
    out.error = "refCount must not be negative: " + quoted(args[3]);
  } else if (std::int64_t{p.testCount} + p.refCount == 0) {
    out.error = "testCount + refCount must be at least 1: " + quoted(args[2]) + " + " + quoted(args[3]);
  } else if (std::int64_t{p.testCount} + p.refCount > std::numeric_limits<std::int32_t>::max()) {
    out.error = "testCount + refCount exceeds 2147483647: " + quoted(args[2]) + " + " + quoted(args[3]);
  } else if (std::isnan(p.alpha) || p.alpha < 0.0) {
    out.error = "alpha must not be negative: " + quoted(args[4]);
  } else if (p.alpha < smallestUniform && !(formulaPath && p.testCount > 0)) {
    // Only the formula path's test group can give a p-value below 2^-126
    // (its 0); uniforms never do, and the process gives 0 only from a state
    // 8.3 stationary deviations out, so the fills would repeat for ever.
    out.error = "alpha is below 1.1754943508222875e-38, the smallest p-value this run can draw: " + quoted(args[4]);
  } else if (formulaPath && p.noncentrality < 0.0) {
    out.error = "noncentrality must not be negative: " + quoted(args[1]);
  } else if (formulaPath && !(p.df > 0.0)) {
    out.error = "df must be positive when noncentrality is not 0: " + quoted(args[6]);
  }
  // After a conversion failure, params may be only partly filled; an empty error means every check
  // passed.
  return out;
}

}  // namespace pvrank
