// Designs as researchers have them: the row labels and logicals of R's and
// pandas' writers, rows named by their labels in messages, -0, byte-order
// marks.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "cli/design_csv.h"
#include "design_table.h"
#include "study/study.h"

namespace pvrank::study {
namespace {

using testing::sixColumns;
using testing::tableOf;

std::string refusal(const DesignTable& table) {
  try {
    parseDesign(table, "design");
  } catch (const DesignError& e) {
    return e.what();
  }
  return "accepted";
}

StudyOptions withReplicates(std::int64_t replicates) {
  StudyOptions options;
  options.replicates = replicates;
  return options;
}

// The table of a design as pvrank-study writes it.
std::string tableFor(const Design& design) { return summaryCsv(design, runStudy(design, withReplicates(200))); }

// A file names a row by its line; a package names it by the label its user
// knows (an index label, a row name), and the header by no line.
TEST(DesignMessages, RowsByLineOrByLabel) {
  const std::vector<std::string> good = {"0", "3", "12", "0.05", "1", "1"};
  const std::vector<std::string> bad = {"0", "3", "12", "-1", "1", "1"};
  const std::string alpha = ": column alpha: alpha must not be negative: '-1'";
  const std::string missing = ": missing column 'df' (a design names noncentrality, testCount, refCount, alpha, independent and df)";
  const struct {
    std::vector<std::string> header;
    std::optional<std::vector<std::string>> labels;
    std::string message;
  } cases[] = {
      {sixColumns, std::nullopt, "design:3" + alpha},
      {sixColumns, std::vector<std::string>{"0", "1"}, "design row 1" + alpha},
      {sixColumns, std::vector<std::string>{"a", "b"}, "design row 'b'" + alpha},
      // A label that is not a plain row number is quoted, escaped as values are.
      {sixColumns, std::vector<std::string>{"1", "-2"}, "design row '-2'" + alpha},
      {sixColumns, std::vector<std::string>{"x", "\x1b[7m"}, "design row '\\x1b[7m'" + alpha},
      {sixColumns, std::vector<std::string>{"x", ""}, "design row ''" + alpha},
      {{"noncentrality", "testCount", "refCount", "alpha", "independent", "x"}, std::nullopt, "design:1" + missing},
      {{"noncentrality", "testCount", "refCount", "alpha", "independent", "x"}, std::vector<std::string>{"1", "2"},
       "design" + missing},
  };
  for (const auto& c : cases) {
    DesignTable table = tableOf({good, bad}, c.header);
    table.labels = c.labels;
    EXPECT_EQ(refusal(table), c.message);
  }
  // The same names where a cell is looked up later.
  DesignTable table = tableOf({good, good});
  table.labels = std::vector<std::string>{"7", "b"};
  const Design design = parseDesign(table, "design");
  EXPECT_EQ(design.placeOf(0), "design row 7");
  EXPECT_EQ(design.placeOf(1), "design row 'b'");
  EXPECT_EQ(parseDesign(tableOf({good, good}), "d.csv").placeOf(1), "d.csv:3");
}

// An unnamed first column holds the rows' labels: carried into the table as
// its first column, with the empty name the file gave it. An unnamed column
// elsewhere is still refused.
TEST(DesignLabels, AnUnnamedFirstColumnIsCarried) {
  std::vector<std::string> header = sixColumns;
  header.insert(header.begin(), "");
  const Design labelled = parseDesign(tableOf({{"a", "0", "3", "12", "0.05", "1", "1"}, {"b", "0", "1", "10", "0.05", "0", "1"}}, header), "d");
  const Design plain = parseDesign(tableOf({{"0", "3", "12", "0.05", "1", "1"}, {"0", "1", "10", "0.05", "0", "1"}}), "d");
  const std::string table = tableFor(labelled);
  const std::string expected = tableFor(plain);
  const auto rest = [](const std::string& line) { return line.substr(line.find(',') + 1); };
  EXPECT_EQ(table.rfind(",noncentrality,testCount,", 0), 0u) << table;
  EXPECT_NE(table.find("\na,0,3,12,"), std::string::npos) << table;
  EXPECT_NE(table.find("\nb,0,1,10,"), std::string::npos) << table;
  // The labels change nothing else.
  std::string stripped;
  for (std::size_t at = 0; at < table.size();) {
    const std::size_t end = table.find('\n', at) + 1;
    stripped += rest(table.substr(at, end - at));
    at = end;
  }
  EXPECT_EQ(stripped, expected);

  header[3] = " ";
  EXPECT_EQ(refusal(tableOf({{"a", "0", "3", "12", "0.05", "1", "1"}}, header)), "design:1: column 4 has no name");
}

// independent as R and pandas write logicals, in any letter case; the
// table keeps the text as written, the cell is the one of 1 or 0.
TEST(DesignLabels, LogicalsInIndependent) {
  const auto cell = [](const std::string& independent) {
    return parseDesign(tableOf({{"0", "3", "12", "0.05", independent, "1"}}), "d").cells[0].independent;
  };
  for (const char* yes : {"TRUE", "True", "true", " tRuE "}) EXPECT_EQ(cell(yes), 1) << yes;
  for (const char* no : {"FALSE", "False", "false"}) EXPECT_EQ(cell(no), 0) << no;
  for (const char* refused : {"T", "yes", "truth", "\"TRUE\"", "tr_ue"}) {
    EXPECT_EQ(refusal(tableOf({{"0", "3", "12", "0.05", refused, "1"}})),
              "design:2: column independent: independent is not a number: '" + std::string(refused) + "'");
  }
  // Only the flag: other integer columns stay numbers.
  EXPECT_EQ(refusal(tableOf({{"0", "TRUE", "12", "0.05", "1", "1"}})),
            "design:2: column testCount: testCount is not a number: 'TRUE'");
  const Design logical = parseDesign(tableOf({{"0", "3", "12", "0.05", "False", "1"}}), "d");
  const Design number = parseDesign(tableOf({{"0", "3", "12", "0.05", "0", "1"}}), "d");
  const std::string table = tableFor(logical);
  EXPECT_NE(table.find("\n0,3,12,0.05,False,1,200,"), std::string::npos) << table;
  EXPECT_EQ(table.substr(table.find(",200,")), tableFor(number).substr(tableFor(number).find(",200,")));
}

// -0 is 0: one cell, with the seeds of 0; a second row of it is the cell's
// second occurrence, as a repeated row is.
TEST(DesignLabels, MinusZeroIsZero) {
  const Design minus = parseDesign(tableOf({{"-0", "3", "12", "0.05", "1", "-0.0"}, {"0", "3", "12", "0.05", "1", "0"}}), "d");
  const Design plus = parseDesign(tableOf({{"0", "3", "12", "0.05", "1", "0"}, {"-0e5", "3", "12", "0.05", "1", "-0"}}), "d");
  const Plan a = planStudy(minus, withReplicates(300));
  const Plan b = planStudy(plus, withReplicates(300));
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_FALSE(std::signbit(minus.cells[c].noncentrality));
    EXPECT_FALSE(std::signbit(minus.cells[c].df));
    EXPECT_EQ(a.cells[c].occurrence, static_cast<std::int64_t>(c));
    EXPECT_EQ(a.chunk(c, 0).params.seed, b.chunk(c, 0).params.seed);
    EXPECT_EQ(a.chunk(c, 0).arguments(), b.chunk(c, 0).arguments());
  }
  EXPECT_EQ(a.chunk(0, 0).arguments()[1], "0");
  // The table shows each field as written.
  EXPECT_NE(tableFor(minus).find("\n-0,3,12,0.05,1,-0.0,"), std::string::npos);
}

// Byte-order marks before the header, however many a tool wrote; a frame
// read by a reader that drops only one has the rest in its first name.
TEST(DesignLabels, ByteOrderMarks) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string rows = "noncentrality,testCount,refCount,alpha,independent,df\n0,3,12,0.05,1,1\n";
  for (const std::string& marks : {std::string(), bom, bom + bom, bom + bom + bom}) {
    const DesignTable table = readDesignCsv(marks + rows, "d.csv");
    EXPECT_EQ(table.header[0], "noncentrality");
    EXPECT_EQ(parseDesign(table, "d.csv").cells[0].refCount, 12);
  }
  // A quoted first name after the marks is still CSV.
  EXPECT_EQ(readDesignCsv(bom + bom + "\"noncentrality\",x\n0,1\n", "d.csv").header[0], "noncentrality");
  // A label column's empty name after marks (R's write.csv to a marked file).
  EXPECT_EQ(readDesignCsv(bom + ",noncentrality\n", "d.csv").header[0], "");

  std::vector<std::string> header = sixColumns;
  header[0] = bom + "noncentrality";
  EXPECT_EQ(parseDesign(tableOf({{"0", "3", "12", "0.05", "1", "1"}}, header), "d").cells[0].testCount, 3);
  header[0] = bom + bom;
  header.push_back("noncentrality");
  EXPECT_EQ(parseDesign(tableOf({{"a", "3", "12", "0.05", "1", "1", "0"}}, header), "d").cells[0].testCount, 3);
  // Not before a later name: that is a name of its own.
  header = sixColumns;
  header[5] = bom + "df";
  EXPECT_EQ(refusal(tableOf({{"0", "3", "12", "0.05", "1", "1"}}, header)).rfind("design:1: missing column 'df'", 0), 0u);
}

}  // namespace
}  // namespace pvrank::study
