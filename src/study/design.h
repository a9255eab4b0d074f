#pragma once

// A study's design: one row per cell, six parameter columns and whatever
// else the user carries along.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/parameters.h"
#include "sim/simulation.h"

namespace pvrank::study {

// A design as text: one row per cell. The six parameter columns
// (noncentrality, testCount, refCount, alpha, independent, df) may stand in
// any order, named in camelCase or snake_case in any letter case
// (testCount, test_count, TESTCOUNT); an optional `replicates` column gives a
// cell's own number of replicates (empty or NA: the study's). Every other column is carried into the
// summary as it is. A first column with an empty name holds the rows' own
// labels (the row names of R's write.csv, the index of pandas' to_csv) and
// is carried like any other.
struct DesignTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  // The line of each row in its source, for messages; empty: row i is on
  // line i + 2 (the header on line 1).
  std::vector<long> lines;
  // Each row's name as its user knows it (a DataFrame's index label, a
  // data.frame's row name); given, messages name rows by it ("design row
  // 'a': ...") instead of by line, and the header by no line at all.
  std::optional<std::vector<std::string>> labels;
};

struct Design {
  DesignTable table;
  std::string source;                // the design's name in messages
  std::vector<RunParameters> cells;  // runs and seed unset
  // Each cell's own count from the replicates column; empty: the study's.
  std::vector<std::optional<std::int64_t>> replicates;
  // Where the replicates column stands; the summary leaves it out of the
  // design's columns, since its own `replicates` column says the same.
  std::optional<std::size_t> replicatesColumn;
  long lineOf(std::size_t cell) const;
  // A cell as messages name it: "design.csv:3", or "design row 'a'" when
  // the table has labels.
  std::string placeOf(std::size_t cell) const;
};

// A design that cannot run. The message names the place and the column:
// "design.csv:3: column alpha: alpha must not be negative: '-0.5'".
struct DesignError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Which parameter (or `replicates`) a design column holds: its name without
// underscores, in lower case, against the parameter's (so that testCount,
// test_count and TestCount all name testCount). -1: none; 8: replicates.
int designColumnParameter(std::string_view name);
constexpr int replicatesColumnIndex = 8;

// Reads the six parameters of every row strictly (the whole field a decimal
// number, integers whole and within 32 bits, read the same in any locale)
// and checks them by the rules pvrank applies to its arguments. -0 is read
// as 0, so that the two are one cell. Throws DesignError; Stopped when stop
// is set.
Design parseDesign(DesignTable table, const std::string& source, const StopFlag* stop = nullptr);

// One value of parameter `index` (parameter::Index) read as the design
// reader reads a field: strictly, in any locale, whole and within 32 bits
// for integers; independent may also be true or false in any letter case
// (as R and pandas write logicals). Sets the parameter and returns "", or returns the message
// ("alpha is not a number: 'inf'"). For front ends that hold values as text.
std::string readParameterField(int index, const std::string& field, RunParameters& params);

// The eight values of a pvrank run given as texts (a package's arguments),
// each read as a design field, then checked by the rules of a run. The
// first message, or "" with params set.
std::string readRunTexts(const std::string (&texts)[parameter::count], RunParameters& params);

}  // namespace pvrank::study
