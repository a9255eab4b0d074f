#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "sim/numbers.h"
#include "sim/parameters.h"
#include "study/design.h"
#include "study/summary.h"

namespace pvrank::study {
namespace {

// The design's six columns, in command-line order (runs and seed are the
// study's own).
constexpr int designParameters[6] = {parameter::noncentrality, parameter::testCount, parameter::refCount,
                                     parameter::alpha,         parameter::independent, parameter::df};

// How often long loops look at the stop flag.
constexpr std::size_t stopCheckRows = 1024;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A column name as compared: no underscores, ASCII letters in lower case.
std::string columnKey(std::string_view name) {
  std::string key;
  for (const char c : name) {
    if (c == '_') continue;
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
}

// A field read strictly; on failure, the message.
struct Reading {
  double value = 0.0;
  std::string error;
};

Reading readNumber(const ParameterRule& rule, const std::string& field) {
  Reading out;
  const std::string text = trimmed(field);
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (text.empty() || decimalEnd(begin, end) != end) {
    out.error = std::string(rule.name) + " is not a number: " + quoteValue(field);
    return out;
  }
  const auto value = readDecimal(text);
  if (!value) {
    out.error = tooLargeForDoubleMessage(rule.name, field);
    return out;
  }
  out.value = *value;
  const bool integer = rule.kind == ParameterKind::integer;
  if (integer && out.value != std::floor(out.value)) {
    out.error = wholeNumberMessage(rule.name, field);
  } else if (integer && !(out.value >= int32Least && out.value <= int32Most)) {
    out.error = outsideInt32Message(rule.name, field);
  }
  return out;
}

}  // namespace

std::string readParameterField(int index, const std::string& field, RunParameters& params) {
  const ParameterRule& rule = parameterRules[index];
  const Reading reading = readNumber(rule, field);
  if (!reading.error.empty()) return reading.error;
  if (rule.kind == ParameterKind::integer) {
    params.*rule.integer = static_cast<std::int32_t>(reading.value);
  } else {
    params.*rule.decimal = reading.value;
  }
  return "";
}

std::string readRunTexts(const std::string (&texts)[parameter::count], RunParameters& params) {
  for (int i = 0; i < parameter::count; ++i) {
    const std::string error = readParameterField(i, texts[i], params);
    if (!error.empty()) return error;
  }
  return checkParameters(params, texts);
}

long Design::lineOf(std::size_t cell) const {
  return cell < table.lines.size() ? table.lines[cell] : static_cast<long>(cell) + 2;
}

int designColumnParameter(std::string_view name) {
  const std::string key = columnKey(name);
  for (const int p : designParameters) {
    if (key == columnKey(parameterRules[p].name)) return p;
  }
  return key == "replicates" ? replicatesColumnIndex : -1;
}

Design parseDesign(DesignTable table, const std::string& source, const StopFlag* stop) {
  const auto fail = [&source](long line, const std::string& what) -> DesignError {
    return DesignError(source + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " + what);
  };
  const auto checkStop = [stop] {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw Stopped();
  };
  if (table.header.empty()) throw fail(0, "empty design: no header line");

  // Where each of the six parameters (and the replicates) stands in a row;
  // names looked up in hash tables, so that wide designs are read in time
  // proportional to their width.
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t column[9];
  std::fill(std::begin(column), std::end(column), none);
  std::unordered_set<std::string> summary;
  for (const SummaryColumn& statistic : summaryColumns()) {
    if (designColumnParameter(statistic.name) < 0) summary.insert(statistic.name);
  }
  std::unordered_map<std::string, std::size_t> seen;
  seen.reserve(table.header.size());
  for (std::size_t c = 0; c < table.header.size(); ++c) {
    if (c % stopCheckRows == 0) checkStop();
    const std::string name = trimmed(table.header[c]);
    if (name.empty()) throw fail(1, "column " + std::to_string(c + 1) + " has no name");
    if (!seen.emplace(name, c).second) throw fail(1, "column " + quoteValue(name) + " appears twice");
    if (summary.count(name) != 0) throw fail(1, "column " + quoteValue(name) + " is a column of the summary; rename it");
    const int p = designColumnParameter(name);
    if (p < 0) continue;
    if (column[p] != none) {
      const std::string what = p == replicatesColumnIndex ? "replicates" : parameterRules[p].name;
      throw fail(1, "columns " + quoteValue(trimmed(table.header[column[p]])) + " and " + quoteValue(name) +
                        " both name " + what);
    }
    column[p] = c;
  }
  for (const int p : designParameters) {
    if (column[p] == none) {
      throw fail(1, "missing column " + quoteValue(parameterRules[p].name) +
                        " (a design names noncentrality, testCount, refCount, alpha, independent and df)");
    }
  }
  if (table.rows.empty()) throw fail(0, "no cells: the design has a header but no rows");

  Design design;
  design.source = source;
  design.cells.reserve(table.rows.size());
  design.replicates.reserve(table.rows.size());
  if (column[replicatesColumnIndex] != none) design.replicatesColumn = column[replicatesColumnIndex];
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    if (r % stopCheckRows == 0) checkStop();
    const auto& row = table.rows[r];
    const long line = r < table.lines.size() ? table.lines[r] : static_cast<long>(r) + 2;
    if (row.size() != table.header.size()) {
      throw fail(line, std::to_string(row.size()) + " fields where the header has " +
                           std::to_string(table.header.size()));
    }
    RunParameters params;
    std::string texts[parameter::count];
    for (const int p : designParameters) {
      const ParameterRule& rule = parameterRules[p];
      const std::string& field = row[column[p]];
      texts[p] = field;
      const std::string error = readParameterField(p, field, params);
      if (!error.empty()) throw fail(line, "column " + std::string(rule.name) + ": " + error);
    }
    // A run of one replicate stands for the cell: runs is the study's.
    params.runs = 1;
    params.seed = 1;
    texts[parameter::runs] = "1";
    texts[parameter::seed] = "1";
    const ParameterProblem problem = findParameterProblem(params, texts);
    if (!problem.ok()) {
      throw fail(line, "column " + std::string(parameterRules[problem.parameter].name) + ": " + problem.message);
    }
    std::optional<std::int64_t> replicates;
    if (design.replicatesColumn) {
      const std::string& field = row[*design.replicatesColumn];
      const std::string text = trimmed(field);
      if (!text.empty()) {
        std::int64_t count = 0;
        const std::string error = readOption(replicatesRule, text, count);
        if (!error.empty()) throw fail(line, "column replicates: " + error);
        replicates = count;
      }
    }
    design.cells.push_back(params);
    design.replicates.push_back(replicates);
  }
  design.table = std::move(table);
  return design;
}

}  // namespace pvrank::study
