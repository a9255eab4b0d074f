#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "pvalues/pvalues.h"
#include "sim/simulation.h"

namespace pvrank {

// What a run accepts, shared by every front end (the command line, the study,
// the Python and R packages) so that they refuse the same inputs with the
// same words.

// The df range accepted when test p-values come from the chi-square formula.
// Below it Boost's noncentral quantile returns NaN for some deviates (seen up
// to df 0.033); above it the central law loses accuracy (a 1% error in p by
// df 3e11) and later returns NaN.
constexpr double minFormulaDf = 0.1;
constexpr double maxFormulaDf = 1e10;

// The eight parameters, in command-line order: how each is read and where it
// lives. Every front end and the study's design reader read them from here.
enum class ParameterKind { integer, decimal };
struct ParameterRule {
  const char* name;
  ParameterKind kind;
  // The bounds a run accepts. noncentrality's and df's hold on the
  // chi-square path only (|noncentrality| above 2^-126); alpha has a further
  // floor where no p-value can reach below 2^-126 (see checkParameters);
  // testCount + refCount must lie between 1 and 2147483647.
  double least;
  double most;
  std::int32_t RunParameters::*integer;  // for integers
  double RunParameters::*decimal;        // for decimals
};

namespace parameter {
enum Index : int { runs, noncentrality, testCount, refCount, alpha, independent, df, seed, count };
}

constexpr double int32Least = std::numeric_limits<std::int32_t>::min();
constexpr double int32Most = std::numeric_limits<std::int32_t>::max();
constexpr ParameterRule parameterRules[parameter::count] = {
    {"runs", ParameterKind::integer, int32Least, int32Most, &RunParameters::runs, nullptr},
    {"noncentrality", ParameterKind::decimal, 0.0, maxNoncentrality, nullptr, &RunParameters::noncentrality},
    {"testCount", ParameterKind::integer, 0.0, int32Most, &RunParameters::testCount, nullptr},
    {"refCount", ParameterKind::integer, 0.0, int32Most, &RunParameters::refCount, nullptr},
    {"alpha", ParameterKind::decimal, 0.0, std::numeric_limits<double>::infinity(), nullptr, &RunParameters::alpha},
    {"independent", ParameterKind::integer, int32Least, int32Most, &RunParameters::independent, nullptr},
    {"df", ParameterKind::decimal, minFormulaDf, maxFormulaDf, nullptr, &RunParameters::df},
    {"seed", ParameterKind::integer, int32Least, int32Most, &RunParameters::seed, nullptr},
};

// The parameters' names, in command-line order.
extern const char* const parameterNames[parameter::count];

// A parameter's value as a double, whatever its kind.
double parameterValue(const RunParameters& params, int index);

// The most draws (records filled) that one replicate may be expected to
// need: at 2 to 20 ns a draw, 23 to 231 days. Beyond it a run is refused.
constexpr double maxDrawsPerReplicate = 1e15;

// The expected number of draws per replicate, testCount + refCount per fill
// over the chance that a fill is accepted: exact for uniforms, from the
// acceptance cut on the chi-square path, from the stationary law on the
// process path. Infinite when no fill can be accepted. The parameters must
// have passed the other rules.
double expectedDrawsPerReplicate(const RunParameters& params);

// A value as given, in quotes, every byte outside printable ASCII (and the
// quote and backslash) as \xHH, so that a message stays one line of plain
// text; beyond 48 characters the value is cut: 'first 48'... (N bytes).
std::string quoteValue(const std::string& text);

// Empty when PVRANK_ISA is unset or names a path this machine has; else why
// it cannot be used, one line.
std::string isaProblem();

// The messages for a value that its type cannot hold.
std::string outsideInt32Message(const char* name, const std::string& text);
std::string tooLargeForDoubleMessage(const char* name, const std::string& text);

// The first rule that the parameters break: which parameter (its index; the
// sum testCount + refCount counts as testCount, and a replicate that would
// take too long as alpha) and one line naming it and quoting its text
// (texts[i] is how parameter i was given). `runs` is not checked: 0 or less
// is a run of no lines.
struct ParameterProblem {
  int parameter = -1;  // -1: none, the run can start
  std::string message;
  bool ok() const { return parameter < 0; }
};
ParameterProblem findParameterProblem(const RunParameters& params, const std::string (&texts)[parameter::count]);

// The message of findParameterProblem; empty when the run can start.
std::string checkParameters(const RunParameters& params, const std::string (&texts)[parameter::count]);

}  // namespace pvrank
