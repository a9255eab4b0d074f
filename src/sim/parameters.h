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

// A value as given, in quotes, with control characters escaped so that a
// message stays on one line.
std::string quoteValue(const std::string& text);

// The messages for a value that its type cannot hold.
std::string outsideInt32Message(const char* name, const std::string& text);
std::string tooLargeForDoubleMessage(const char* name, const std::string& text);

// The first rule that the parameters break, as one line naming the parameter
// and quoting its text (texts[i] is how parameter i was given); empty when
// the run can start. `runs` is not checked: 0 or less is a run of no lines.
std::string checkParameters(const RunParameters& params, const std::string (&texts)[8]);

}  // namespace pvrank
