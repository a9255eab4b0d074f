#include <algorithm>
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

// A flag written as R and pandas write logicals: TRUE, True, true, ...
// The value it stands for, or the field itself.
std::string flagText(const std::string& field) {
  std::string key = trimmed(field);
  for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return key == "true" ? "1" : key == "false" ? "0" : field;
}

// UTF-8's byte-order mark. Some tools write one before the one a file
// already has; a reader drops only the first.
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

std::string_view withoutByteOrderMarks(std::string_view name) {
  while (name.substr(0, byteOrderMark.size()) == byteOrderMark) name.remove_prefix(byteOrderMark.size());
  return name;
}

// A row's label in a message: a row number as it is, anything else quoted.
std::string labelText(const std::string& label) {
  const bool number = !label.empty() && label.find_first_not_of("0123456789") == std::string::npos;
  return number ? label : quoteValue(label);
}

long lineIn(const DesignTable& table, std::size_t row) {
  return row < table.lines.size() ? table.lines[row] : static_cast<long>(row) + 2;
}

std::string placeIn(const DesignTable& table, const std::string& source, std::size_t row) {
  if (table.labels && row < table.labels->size()) return source + " row " + labelText((*table.labels)[row]);
  return source + ":" + std::to_string(lineIn(table, row));
}

}  // namespace

std::string readParameterField(int index, const std::string& field, RunParameters& params) {
  const ParameterRule& rule = parameterRules[index];
  const Reading reading = readNumber(rule, index == parameter::independent ? flagText(field) : field);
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

long Design::lineOf(std::size_t cell) const { return lineIn(table, cell); }

std::string Design::placeOf(std::size_t cell) const { return placeIn(table, source, cell); }

int designColumnParameter(std::string_view name) {
  const std::string key = columnKey(name);
  for (const int p : designParameters) {
    if (key == columnKey(parameterRules[p].name)) return p;
  }
  return key == "replicates" ? replicatesColumnIndex : -1;
}

namespace {

constexpr std::size_t noColumn = static_cast<std::size_t>(-1);
// Where each of the six parameters (and the replicates) stands in a row.
struct ColumnPlaces {
  std::size_t at[replicatesColumnIndex + 1];
  std::size_t& operator[](int p) { return at[p]; }
  std::size_t operator[](int p) const { return at[p]; }
};

DesignError designError(const std::string& place, const std::string& what) { return DesignError(place + ": " + what); }

void checkStop(const StopFlag* stop) {
  if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw Stopped();
}

// Names looked up in hash tables, so that wide designs are read in time
// proportional to their width. `header` is the header's place in messages.
ColumnPlaces findColumns(const DesignTable& table, const std::string& header, const StopFlag* stop) {
  ColumnPlaces column;
  std::fill(std::begin(column.at), std::end(column.at), noColumn);
  std::unordered_set<std::string> summary;
  for (const SummaryColumn& statistic : summaryColumns()) {
    if (designColumnParameter(statistic.name) < 0) summary.insert(statistic.name);
  }
  const auto nameOf = [&table](std::size_t c) {
    return trimmed(std::string(c == 0 ? withoutByteOrderMarks(table.header[0]) : table.header[c]));
  };
  std::unordered_map<std::string, std::size_t> seen;
  seen.reserve(table.header.size());
  for (std::size_t c = 0; c < table.header.size(); ++c) {
    if (c % stopCheckRows == 0) checkStop(stop);
    const std::string name = nameOf(c);
    // An unnamed first column holds the rows' labels.
    if (name.empty() && c == 0) continue;
    if (name.empty()) throw designError(header, "column " + std::to_string(c + 1) + " has no name");
    if (!seen.emplace(name, c).second) throw designError(header, "column " + quoteValue(name) + " appears twice");
    if (summary.count(name) != 0) {
      throw designError(header, "column " + quoteValue(name) + " is a column of the summary; rename it");
    }
    const int p = designColumnParameter(name);
    if (p < 0) continue;
    if (column[p] != noColumn) {
      const std::string what = p == replicatesColumnIndex ? "replicates" : parameterRules[p].name;
      throw designError(header, "columns " + quoteValue(nameOf(column[p])) + " and " + quoteValue(name) +
                                    " both name " + what);
    }
    column[p] = c;
  }
  for (const int p : designParameters) {
    if (column[p] == noColumn) {
      throw designError(header, "missing column " + quoteValue(parameterRules[p].name) +
                                    " (a design names noncentrality, testCount, refCount, alpha, independent and df)");
    }
  }
  return column;
}

// A row's place in messages, made only when a message needs it.
struct RowPlace {
  const DesignTable& table;
  const std::string& source;
  std::size_t row;
  std::string operator()() const { return placeIn(table, source, row); }
};

// One row's cell; a run of one replicate stands for it (runs is the study's).
RunParameters readCell(const std::vector<std::string>& row, const ColumnPlaces& column, const RowPlace& place) {
  RunParameters params;
  std::string texts[parameter::count];
  for (const int p : designParameters) {
    const ParameterRule& rule = parameterRules[p];
    texts[p] = row[column[p]];
    const std::string error = readParameterField(p, texts[p], params);
    if (!error.empty()) throw designError(place(), "column " + std::string(rule.name) + ": " + error);
    // -0 and 0 are one cell: the same seeds, one occurrence count.
    if (rule.kind == ParameterKind::decimal && params.*rule.decimal == 0.0) params.*rule.decimal = 0.0;
  }
  params.runs = 1;
  params.seed = 1;
  texts[parameter::runs] = "1";
  texts[parameter::seed] = "1";
  const ParameterProblem problem = findParameterProblem(params, texts);
  if (!problem.ok()) {
    throw designError(place(), "column " + std::string(parameterRules[problem.parameter].name) + ": " + problem.message);
  }
  return params;
}

// A row's own replicate count, if it gives one. NA: R's missing value, as
// write.csv writes it.
std::optional<std::int64_t> readReplicates(const std::string& field, const RowPlace& place) {
  const std::string text = trimmed(field);
  if (text.empty() || text == "NA") return std::nullopt;
  std::int64_t count = 0;
  const std::string error = readOption(replicatesRule, text, count);
  if (!error.empty()) throw designError(place(), "column replicates: " + error);
  return count;
}

}  // namespace

Design parseDesign(DesignTable table, const std::string& source, const StopFlag* stop) {
  // A file's header is its line 1; a frame's has no line.
  const std::string header = table.labels ? source : source + ":1";
  if (table.header.empty()) throw designError(source, "empty design: no header line");
  const ColumnPlaces column = findColumns(table, header, stop);
  if (table.rows.empty()) throw designError(source, "no cells: the design has a header but no rows");

  Design design;
  design.source = source;
  design.cells.reserve(table.rows.size());
  design.replicates.reserve(table.rows.size());
  if (column[replicatesColumnIndex] != noColumn) design.replicatesColumn = column[replicatesColumnIndex];
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    if (r % stopCheckRows == 0) checkStop(stop);
    const auto& row = table.rows[r];
    const RowPlace place{table, source, r};
    if (row.size() != table.header.size()) {
      throw designError(place(), std::to_string(row.size()) + " fields where the header has " +
                                   std::to_string(table.header.size()));
    }
    design.cells.push_back(readCell(row, column, place));
    design.replicates.push_back(design.replicatesColumn ? readReplicates(row[*design.replicatesColumn], place)
                                                        : std::nullopt);
  }
  design.table = std::move(table);
  return design;
}

}  // namespace pvrank::study
