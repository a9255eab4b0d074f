#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "sim/simulation.h"

namespace pvrank {

// Text-to-number conversions of the command line: leading white space, an
// optional sign, then the longest leading run of plain decimal form; text
// without such a run converts to 0. Hexadecimal, "inf" and "nan" are not
// decimal forms, so they stop at their first non-decimal character.
// An empty optional means the value is outside the type's range.
std::optional<std::int32_t> convertInteger(const char* text);
std::optional<double> convertDouble(const char* text);

// Whether the reading rule takes all of text but for white space around the
// number; false for text without a number.
bool readsWhole(const char* text, bool integer);

// One line "pvrank: warning: <name> '<text>' is read as <value>" for each of
// the eight arguments whose text is not wholly read (trailing characters
// other than white space) or holds no number at all; empty when all are.
std::string readingWarnings(const char* const args[8], const RunParameters& params);

// The eight positional arguments as the run's parameters, checked for what a
// run can do. On failure, error holds the one-line reason with the value.
struct ConvertedArguments {
  RunParameters params;
  std::string error;
  bool ok() const { return error.empty(); }
};
ConvertedArguments convertArguments(const char* const args[8]);

// The whole program behind main(): options, conversion, the run and its
// output. Results go to out, messages to err; returns the exit status
// (0 done, 1 failure while running, 2 command-line error).
int runCommandLine(int argc, const char* const argv[], std::FILE* out, std::FILE* err, const char* version);

}  // namespace pvrank
