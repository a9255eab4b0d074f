/*
 * Reads and writes numbers without the process locale. `decimalEnd` and `integerEnd` scan the
 * plain-decimal grammar. `readDecimal` first requires the whole text to match that grammar, then
 * converts it with `from_chars`. An out-of-range result becomes either overflow (empty) or a
 * signed zero. `readWhole` builds on `readDecimal`, and rescans with `decimalEnd` to tell overflow
 * from text that is not a number. `plainText` rewrites `to_chars` output with a bare exponent.
 */
#include "sim/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace pvrank {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Returns begin unless the mantissa or the fraction has a digit: "5." and ".5" are numbers, but
// "+", "." and "-." are not.
const char* decimalEnd(const char* begin, const char* end) {
  const char* c = begin;
  if (c != end && (*c == '+' || *c == '-')) ++c;
  const char* mantissa = c;
  while (c != end && isDigit(*c)) ++c;
  bool digits = c != mantissa;
  if (c != end && *c == '.') {
    const char* fraction = ++c;
    while (c != end && isDigit(*c)) ++c;
    digits = digits || c != fraction;
  }
  if (!digits) return begin;
  // An 'e' with no digits after it, as in "1e" or "1e+", is left outside the number, so
  // `readDecimal` refuses such text.
  if (c != end && (*c == 'e' || *c == 'E')) {
    const char* e = c + 1;
    if (e != end && (*e == '+' || *e == '-')) ++e;
    if (e != end && isDigit(*e)) {
      while (e != end && isDigit(*e)) ++e;
      c = e;
    }
  }
  return c;
}

const char* integerEnd(const char* begin, const char* end) {
  const char* c = begin;
  if (c != end && (*c == '+' || *c == '-')) ++c;
  const char* digits = c;
  while (c != end && isDigit(*c)) ++c;
  return c != digits ? c : begin;
}

std::optional<double> readDecimal(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // Matching the grammar first keeps "inf" and "nan", which `from_chars` would accept, out.
  if (text.empty() || decimalEnd(begin, end) != end) return std::nullopt;
  // The sign is removed and put back afterwards, so "-0" reads as -0.0.
  const bool negative = *begin == '-';
  // std::from_chars takes no '+'; it reads the rest in the C locale's form.
  const char* digits = (*begin == '+' || *begin == '-') ? begin + 1 : begin;
  double value = 0.0;
  const auto result = std::from_chars(digits, end, value, std::chars_format::general);
  if (result.ec == std::errc() && result.ptr == end) return negative ? -value : value;
  if (result.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: too large, or so small that it rounds to zero. Which, from
  // the decimal exponent of the first significant digit.
  std::int64_t exponent = 0;
  bool seenPoint = false;
  bool significant = false;
  const char* c = digits;
  // Finds the decimal exponent of the first nonzero digit. "0.0001" gives -4, since each zero
  // after the point and the first digit itself count down. "123" gives 2, since each later digit
  // before the point counts up.
  for (; c != end && (isDigit(*c) || *c == '.'); ++c) {
    if (*c == '.') {
      seenPoint = true;
      continue;
    }
    if (!significant && *c == '0') {
      if (seenPoint) --exponent;
      continue;
    }
    if (!significant) {
      significant = true;
      if (seenPoint) --exponent;
      continue;
    }
    if (!seenPoint) ++exponent;
  }
  if (c != end) {  // the exponent part, saturated
    ++c;
    const bool down = *c == '-';
    if (*c == '+' || *c == '-') ++c;
    std::int64_t e = 0;
    // Saturates at 2^40 so that a long string of exponent digits cannot overflow.
    for (; c != end; ++c) e = std::min<std::int64_t>(e * 10 + (*c - '0'), std::int64_t{1} << 40);
    exponent += down ? -e : e;
  }
  // A positive exponent means the magnitude is at least 10, so the result overflowed. Example:
  // "12e400" has exponent 401. Otherwise the value underflowed: "1e-400" has exponent -400.
  if (exponent > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

WholeReading readWhole(std::string_view text, std::int64_t& value) {
  const auto number = readDecimal(text);
  if (!number) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // Text that matches the grammar yet failed to read can only have overflowed.
    return !text.empty() && decimalEnd(begin, end) == end ? WholeReading::outOfRange : WholeReading::notNumber;
  }
  // "12.0" and "1e5" pass this check; "12.5" is notWhole.
  if (*number != std::floor(*number)) return WholeReading::notWhole;
  // 2^63 is the first double past the range.
  if (!(*number >= -9223372036854775808.0 && *number < 9223372036854775808.0)) return WholeReading::outOfRange;
  value = static_cast<std::int64_t>(*number);
  return WholeReading::ok;
}

std::string shortestText(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string plainText(double value) {
  std::string text = shortestText(value);
  const auto e = text.find('e');
  if (e == std::string::npos) return text;
  std::string exponent = text.substr(e + 1);
  std::string sign;
  if (exponent[0] == '+' || exponent[0] == '-') {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  // At least one exponent digit is kept: "1e+16" becomes "1e16", "1e-05" becomes "1e-5", and
  // "1e+00" becomes "1e0".
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return text.substr(0, e + 1) + sign + exponent;
}

}  // namespace pvrank
