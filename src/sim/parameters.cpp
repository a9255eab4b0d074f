#include "sim/parameters.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "pvalues/pvalue_bounds.h"
#include "pvalues/pvalues.h"
#include "random/isa.h"
#include "random/rndm.h"
#include "sim/numbers.h"
#include "sim/ranking.h"

namespace pvrank {

const char* const parameterNames[parameter::count] = {
    parameterRules[0].name, parameterRules[1].name, parameterRules[2].name, parameterRules[3].name,
    parameterRules[4].name, parameterRules[5].name, parameterRules[6].name, parameterRules[7].name};

double parameterValue(const RunParameters& params, int index) {
  const ParameterRule& rule = parameterRules[index];
  return rule.kind == ParameterKind::integer ? static_cast<double>(params.*rule.integer) : params.*rule.decimal;
}

namespace {

// The chance that a fill is accepted, from the chance that each test and each
// reference draw alone accepts it (draws taken as independent).
double acceptance(std::int32_t tests, double testChance, std::int32_t refs, double refChance) {
  double logNone = 0.0;
  if (tests > 0) logNone += tests * std::log1p(-testChance);
  if (refs > 0) logNone += refs * std::log1p(-refChance);
  return 0.0 - std::expm1(logNone);  // +0, not -0, when nothing accepts
}

}  // namespace

double expectedDrawsPerReplicate(const RunParameters& p) {
  const double n = static_cast<double>(p.testCount) + p.refCount;
  if (p.alpha >= 1.0) return n;
  const double allDraws = 4294967296.0;
  const double uniformChance =
      static_cast<double>(drawsBelow(std::nextafter(p.alpha, std::numeric_limits<double>::infinity()))) / allDraws;
  // Under its stationary law the process's p-value is uniform, but it is
  // computed as 1 - Phi and so comes in steps of 2^-53 near 0: it is at most
  // alpha when the exact tail is at most alpha and half a step more.
  const double refChance = p.independent != 0 ? uniformChance : std::fmin(1.0, p.alpha + 0x1p-54);
  const bool formula = usesChiSquareFormula(p.noncentrality);
  // A noncentral statistic's p-value is at most its uniform deviate, so the
  // uniform chance bounds the test draws' from below; the distribution
  // functions are called only where that bound is not enough.
  const double bound = n / acceptance(p.testCount, uniformChance, p.refCount, refChance);
  if (!formula || p.testCount == 0 || bound <= maxDrawsPerReplicate) return bound;
  const ChiSquareBounds chiSquare(p.noncentrality, p.df);
  const double testChance = static_cast<double>(acceptingTestDraws(chiSquare, p.alpha)) / allDraws;
  return n / acceptance(p.testCount, testChance, p.refCount, refChance);
}

std::string quoteValue(const std::string& text) {
  // Only printable ASCII passes: bytes from 0x80 up may be line breaks to a
  // reader (U+0085 in Latin-1 or UTF-8), and a long value is cut so that the
  // message stays a short line.
  constexpr std::size_t shown = 48;
  std::string out = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    char piece[8] = {c, 0};
    if (byte < 0x20 || byte > 0x7e || c == '\\' || c == '\'') std::snprintf(piece, sizeof piece, "\\x%02x", byte);
    const std::size_t length = std::char_traits<char>::length(piece);
    if (out.size() - 1 + length > shown) {
      return out + "'... (" + std::to_string(text.size()) + " bytes)";
    }
    out += piece;
  }
  return out + "'";
}

std::string isaProblem() {
  const ForcedIsa& forced = forcedIsa();
  switch (forced.state) {
    case ForcedIsa::State::fine: return "";
    case ForcedIsa::State::unsupported:
      return std::string("PVRANK_ISA=") + isaName(forced.isa) + ", but this machine cannot run " + isaNeeds(forced.isa);
    case ForcedIsa::State::unknown: break;
  }
  return "PVRANK_ISA is " + quoteValue(forced.given) + ", not one of " + isaNames();
}

std::string outsideInt32Message(const char* name, const std::string& text) {
  return std::string(name) + " is outside the signed 32-bit range: " + quoteValue(text);
}

std::string tooLargeForDoubleMessage(const char* name, const std::string& text) {
  return std::string(name) + " is too large for a double: " + quoteValue(text);
}

ParameterProblem findParameterProblem(const RunParameters& p, const std::string (&texts)[parameter::count]) {
  using namespace parameter;
  const auto problem = [&texts](int index, const std::string& rule) {
    return ParameterProblem{index, std::string(parameterRules[index].name) + " " + rule + ": " + quoteValue(texts[index])};
  };
  const auto sumProblem = [&texts](const std::string& rule) {
    return ParameterProblem{testCount, "testCount + refCount " + rule + ": " + quoteValue(texts[testCount]) + " + " +
                                           quoteValue(texts[refCount])};
  };
  // Conditions are written so that a NaN fails them.
  const bool formulaPath = usesChiSquareFormula(p.noncentrality);
  const std::int64_t total = std::int64_t{p.testCount} + p.refCount;
  const ParameterRule& nc = parameterRules[noncentrality];
  if (formulaPath && !(p.noncentrality >= nc.least)) return problem(noncentrality, "must not be negative");
  if (formulaPath && !(p.noncentrality <= nc.most)) {
    // Boost's noncentral law gives no value (or none in reasonable time) beyond it.
    return problem(noncentrality, "must be at most " + plainText(nc.most));
  }
  if (p.testCount < parameterRules[testCount].least) return problem(testCount, "must not be negative");
  if (p.refCount < parameterRules[refCount].least) return problem(refCount, "must not be negative");
  if (total == 0) return sumProblem("must be at least 1");
  if (total > std::numeric_limits<std::int32_t>::max()) {
    return sumProblem("exceeds " + plainText(std::numeric_limits<std::int32_t>::max()));
  }
  if (!(p.alpha >= parameterRules[alpha].least)) return problem(alpha, "must not be negative");
  if (p.alpha < Rndm::minDeviate && !(formulaPath && p.testCount > 0)) {
    // Only the formula path's test group can give a p-value below 2^-126
    // (its 0). Uniforms never do, and the process gives 0 only from a state
    // 8.3 stationary deviations out, so the fills would repeat for ever.
    return problem(alpha, "must be at least " + plainText(Rndm::minDeviate) +
                              " (2^-126) unless test p-values come from the chi-square law (noncentrality above "
                              "2^-126, testCount 1 or more)");
  }
  const ParameterRule& dfRule = parameterRules[df];
  if (formulaPath && !(p.df >= dfRule.least && p.df <= dfRule.most)) {
    return problem(df, "must lie between " + plainText(dfRule.least) + " and " + plainText(dfRule.most) +
                           " when noncentrality is above 2^-126");
  }
  const double draws = expectedDrawsPerReplicate(p);
  if (!(draws <= maxDrawsPerReplicate)) {
    char estimate[32];
    const auto end = std::to_chars(estimate, estimate + sizeof estimate, draws, std::chars_format::scientific, 1).ptr;
    return ParameterProblem{alpha, "alpha accepts too few fills: a replicate would need about " +
                                       std::string(estimate, end) + " draws (testCount + refCount per fill), more than " +
                                       plainText(maxDrawsPerReplicate) + ": " + quoteValue(texts[alpha])};
  }
  return {};
}

std::string checkParameters(const RunParameters& p, const std::string (&texts)[parameter::count]) {
  return findParameterProblem(p, texts).message;
}

}  // namespace pvrank
