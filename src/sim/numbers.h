#pragma once

// Numbers as text, read and written by the C locale's rules whatever the
// process's locale: a Python or R session may have set LC_NUMERIC to a
// comma-decimal locale, and "0.05" must still be 0.05.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pvrank {

// The end of the plain decimal number at the start of text (an optional
// sign, digits with an optional point and fraction, an optional exponent),
// or text.begin() when there is none. Hexadecimal, "inf" and "nan" are not
// plain decimal.
const char* decimalEnd(const char* begin, const char* end);
// The same for an integer: an optional sign and digits.
const char* integerEnd(const char* begin, const char* end);

// A plain decimal number (the whole of text), rounded once to the nearest
// double. Overflow gives an empty optional; underflow gives the tiny or zero
// value, as atof does. Text that is not wholly plain decimal also gives an
// empty optional: check with decimalEnd first when the reason matters.
std::optional<double> readDecimal(std::string_view text);

// A whole number within the signed 64-bit range, in any plain decimal form
// ("1e5", "12.0"). Reports what is wrong.
enum class WholeReading { ok, notNumber, notWhole, outOfRange };
WholeReading readWhole(std::string_view text, std::int64_t& value);

// The shortest text that reads back as the same double ("13.333333333333334",
// "0.05", "1e+16"), as std::to_chars writes it.
std::string shortestText(double value);

// A number for a message: shortest, with the exponent written plainly
// ("1e10", "1e-5", "2147483648").
std::string plainText(double value);

}  // namespace pvrank
