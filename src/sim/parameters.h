#pragma once

#include <cstdint>
#include <string>

#include "sim/simulation.h"

namespace pvrank {

// What a run accepts, shared by every front end (the command line, the study,
// the Python and R packages) so that they refuse the same inputs with the
// same words.

// The parameters' names, in command-line order.
extern const char* const parameterNames[8];

// The df range accepted when test p-values come from the chi-square formula.
// Below it Boost's noncentral quantile returns NaN for some deviates (seen up
// to df 0.033); above it the central law loses accuracy (a 1% error in p by
// df 3e11) and later returns NaN.
constexpr double minFormulaDf = 0.1;
constexpr double maxFormulaDf = 1e10;

// The most draws (records filled) that one replicate may be expected to
// need: at 2 to 20 ns a draw, days to weeks. Beyond it a run is refused.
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

// The messages for a value that its type cannot hold.
std::string outsideInt32Message(const char* name, const std::string& text);
std::string tooLargeForDoubleMessage(const char* name, const std::string& text);

// The first rule that the parameters break, as one line naming the parameter
// and quoting its text (texts[i] is how parameter i was given); empty when
// the run can start. `runs` is not checked: 0 or less is a run of no lines.
std::string checkParameters(const RunParameters& params, const std::string (&texts)[8]);

}  // namespace pvrank
