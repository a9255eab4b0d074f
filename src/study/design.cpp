#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "sim/parameters.h"
#include "study/study.h"

namespace pvrank::study {
namespace {

// The design's six columns, in command-line order (runs and seed are the
// study's own).
constexpr int designParameters[6] = {1, 2, 3, 4, 5, 6};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Whether text is wholly a plain decimal number: sign, digits with an
// optional point, an optional exponent. No hexadecimal, inf or nan.
bool isDecimal(const std::string& text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == text.size();
}

// A field read strictly; on failure, the message.
struct Reading {
  double value = 0.0;
  std::string error;
};

Reading readNumber(const char* name, const std::string& field, bool integer) {
  Reading out;
  const std::string text = trimmed(field);
  if (!isDecimal(text)) {
    out.error = std::string(name) + " is not a number: " + quoteValue(field);
    return out;
  }
  // The C locale's strtod reads plain decimal text, rounding once, as pvrank does.
  errno = 0;
  out.value = std::strtod(text.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(out.value)) {
    out.error = tooLargeForDoubleMessage(name, field);
  } else if (integer && out.value != std::floor(out.value)) {
    out.error = std::string(name) + " must be a whole number: " + quoteValue(field);
  } else if (integer && !(out.value >= std::numeric_limits<std::int32_t>::min() &&
                          out.value <= std::numeric_limits<std::int32_t>::max())) {
    out.error = outsideInt32Message(name, field);
  }
  return out;
}

}  // namespace

Design parseDesign(DesignTable table, const std::string& source) {
  const auto fail = [&source](long line, const std::string& what) -> DesignError {
    return DesignError(source + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + what);
  };
  if (table.header.empty()) throw fail(0, "empty design: no header line");

  // Where each of the six parameters stands in a row.
  std::size_t column[8] = {};
  bool found[8] = {};
  for (std::size_t c = 0; c < table.header.size(); ++c) {
    const std::string name = trimmed(table.header[c]);
    if (name.empty()) throw fail(1, "column " + std::to_string(c + 1) + " has no name");
    for (std::size_t other = 0; other < c; ++other) {
      if (trimmed(table.header[other]) == name) throw fail(1, "column " + quoteValue(name) + " appears twice");
    }
    for (const char* summary : summaryColumns) {
      if (name == summary) throw fail(1, "column " + quoteValue(name) + " is a column of the summary; rename it");
    }
    for (const int p : designParameters) {
      if (name == parameterNames[p]) {
        column[p] = c;
        found[p] = true;
      }
    }
  }
  for (const int p : designParameters) {
    if (!found[p]) {
      throw fail(1, "missing column " + quoteValue(parameterNames[p]) +
                        " (a design names noncentrality, testCount, refCount, alpha, independent and df)");
    }
  }
  if (table.rows.empty()) throw fail(0, "no cells: the design has a header but no rows");

  Design design;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    const long line = r < table.lines.size() ? table.lines[r] : static_cast<long>(r) + 2;
    if (row.size() != table.header.size()) {
      throw fail(line, std::to_string(row.size()) + " fields where the header has " +
                           std::to_string(table.header.size()));
    }
    RunParameters params;
    std::int32_t* integers[8] = {nullptr, nullptr, &params.testCount, &params.refCount,
                                 nullptr, &params.independent, nullptr, nullptr};
    double* doubles[8] = {nullptr, &params.noncentrality, nullptr, nullptr, &params.alpha, nullptr, &params.df, nullptr};
    std::string texts[8];
    for (const int p : designParameters) {
      const std::string& field = row[column[p]];
      texts[p] = field;
      const Reading reading = readNumber(parameterNames[p], field, integers[p] != nullptr);
      if (!reading.error.empty()) throw fail(line, "column " + std::string(parameterNames[p]) + ": " + reading.error);
      if (integers[p] != nullptr) {
        *integers[p] = static_cast<std::int32_t>(reading.value);
      } else {
        *doubles[p] = reading.value;
      }
    }
    // A run of one replicate stands for the cell: runs is the study's.
    params.runs = 1;
    params.seed = 1;
    texts[0] = "1";
    texts[7] = "1";
    const std::string error = checkParameters(params, texts);
    if (!error.empty()) {
      // Messages start with the parameter they are about; one that names
      // none is about how long a replicate would take, which alpha decides.
      std::size_t p = 1;
      while (p < 7 && error.compare(0, std::string(parameterNames[p]).size(), parameterNames[p]) != 0) ++p;
      throw fail(line, "column " + std::string(p < 7 ? parameterNames[p] : "alpha") + ": " + error);
    }
    design.cells.push_back(params);
  }
  design.table = std::move(table);
  return design;
}

}  // namespace pvrank::study
