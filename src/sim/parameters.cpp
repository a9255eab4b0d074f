#include "sim/parameters.h"

#include <cstdio>
#include <limits>

#include "pvalues/pvalues.h"
#include "random/rndm.h"

namespace pvrank {

const char* const parameterNames[8] = {"runs", "noncentrality", "testCount", "refCount",
                                       "alpha", "independent", "df", "seed"};

std::string quoteValue(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\' || c == '\'') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string outsideInt32Message(const char* name, const std::string& text) {
  return std::string(name) + " is outside the signed 32-bit range: " + quoteValue(text);
}

std::string tooLargeForDoubleMessage(const char* name, const std::string& text) {
  return std::string(name) + " is too large for a double: " + quoteValue(text);
}

std::string checkParameters(const RunParameters& p, const std::string (&texts)[8]) {
  // Conditions are written so that a NaN fails them.
  const bool formulaPath = usesChiSquareFormula(p.noncentrality);
  const std::int64_t total = std::int64_t{p.testCount} + p.refCount;
  if (formulaPath && !(p.noncentrality >= 0.0)) return "noncentrality must not be negative: " + quoteValue(texts[1]);
  if (formulaPath && !(p.noncentrality <= maxNoncentrality)) {
    // Boost's noncentral law gives no value (or none in reasonable time) beyond it.
    return "noncentrality must be at most 2147483648: " + quoteValue(texts[1]);
  }
  if (p.testCount < 0) return "testCount must not be negative: " + quoteValue(texts[2]);
  if (p.refCount < 0) return "refCount must not be negative: " + quoteValue(texts[3]);
  if (total == 0) {
    return "testCount + refCount must be at least 1: " + quoteValue(texts[2]) + " + " + quoteValue(texts[3]);
  }
  if (total > std::numeric_limits<std::int32_t>::max()) {
    return "testCount + refCount exceeds 2147483647: " + quoteValue(texts[2]) + " + " + quoteValue(texts[3]);
  }
  if (!(p.alpha >= 0.0)) return "alpha must not be negative: " + quoteValue(texts[4]);
  if (p.alpha < Rndm::minDeviate && !(formulaPath && p.testCount > 0)) {
    // Only the formula path's test group can give a p-value below 2^-126
    // (its 0). Uniforms never do, and the process gives 0 only from a state
    // 8.3 stationary deviations out, so the fills would repeat for ever.
    return "alpha must be at least 1.1754943508222875e-38 (2^-126) unless test p-values come from "
           "the chi-square law (noncentrality above 2^-126, testCount 1 or more): " + quoteValue(texts[4]);
  }
  if (formulaPath && !(p.df >= minFormulaDf && p.df <= maxFormulaDf)) {
    return "df must lie between 0.1 and 1e10 when noncentrality is above 2^-126: " + quoteValue(texts[6]);
  }
  return "";
}

}  // namespace pvrank
