/*
 * Tests the number reading and writing helpers, the parameter checks and the rank-array memory
 * rule. It also checks that a comma-decimal locale set by the host process changes none of them.
 * The CommaLocale fixture switches the whole process to such a locale, building one with localedef
 * if none is installed. TearDown puts back the C locale so that later tests are unaffected.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "cli/arguments.h"
#include "sim/limits.h"
#include "sim/numbers.h"
#include "sim/parameters.h"
#include "study/checkpoint.h"
#include "study/study.h"

namespace pvrank {
namespace {

TEST(Numbers, PlainDecimalTextIsReadOnce) {
  // A NaN in the value column marks text that must be refused.
  const double none = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* text;
    double value;  // NaN: refused
  } rows[] = {
      {"0.05", 0.05},     {"+1", 1.0},   {"-2.5e-3", -2.5e-3}, {".5", 0.5},       {"5.", 5.0},
      {"1e-400", 0.0},    {"4e-320", 4e-320}, {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1e400", none},    {"-1e400", none}, {"0x10", none},    {"inf", none},     {"nan", none},
      {"", none},         {"1e", none},  {" 1", none},          {"1,5", none},     {"+-1", none},
  };
  for (const auto& row : rows) {
    // Underflow is accepted: "1e-400" reads as 0. Overflow, hex, inf, nan, a leading space, a
    // comma and an empty string are all refused.
    const auto value = readDecimal(row.text);
    SCOPED_TRACE(row.text);
    if (std::isnan(row.value)) {
      EXPECT_FALSE(value.has_value());
    } else {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, row.value);
    }
  }
  // A value that underflows to zero keeps its minus sign.
  EXPECT_TRUE(std::signbit(*readDecimal("-1e-999")));
  std::int64_t whole = 0;
  EXPECT_EQ(readWhole("1e5", whole), WholeReading::ok);
  EXPECT_EQ(whole, 100000);
  EXPECT_EQ(readWhole("2.5", whole), WholeReading::notWhole);
  // 9.3e18 is whole but above the int64 maximum of about 9.22e18, so it is out of range rather
  // than not whole.
  EXPECT_EQ(readWhole("9.3e18", whole), WholeReading::outOfRange);
  EXPECT_EQ(readWhole("1e999", whole), WholeReading::outOfRange);
  EXPECT_EQ(readWhole("ten", whole), WholeReading::notNumber);
  EXPECT_EQ(plainText(1e10), "1e10");
  EXPECT_EQ(plainText(1e-5), "1e-5");
  // 2^31 is printed in full digits, while 1e10 and 1e-5 use the short exponent form.
  EXPECT_EQ(plainText(2147483648.0), "2147483648");
  // 40/3 needs 17 significant digits to read back as the same double.
  EXPECT_EQ(shortestText(40.0 / 3.0), "13.333333333333334");
}

// Which parameter a refusal is about, from the check itself.
TEST(Numbers, ChecksNameTheParameterTheyRefuse) {
  // Each row breaks one field and names the parameter that must be blamed. When both counts are
  // zero, testCount is blamed. The last row is valid, so it expects -1.
  const struct {
    RunParameters params;
    int parameter;
  } rows[] = {
      {{1, -1, 3, 12, 0.05, 1, 1, 1}, parameter::noncentrality}, {{1, 0, -3, 12, 0.05, 1, 1, 1}, parameter::testCount},
      {{1, 0, 3, -12, 0.05, 1, 1, 1}, parameter::refCount},      {{1, 0, 0, 0, 0.05, 1, 1, 1}, parameter::testCount},
      {{1, 0, 3, 12, -1, 1, 1, 1}, parameter::alpha},             {{1, 2, 3, 12, 0.05, 1, 0.01, 1}, parameter::df},
      {{1, 0, 0, 12, 1e-20, 0, 1, 1}, parameter::alpha},     {{1, 0, 3, 12, 0.05, 1, 1, 1}, -1},
  };
  // Argument texts in the order RunParameters keeps its fields; messages quote from them.
  const std::string texts[8] = {"1", "nc", "t", "r", "a", "i", "df", "s"};
  for (const auto& row : rows) {
    const ParameterProblem problem = findParameterProblem(row.params, texts);
    EXPECT_EQ(problem.parameter, row.parameter) << problem.message;
    EXPECT_EQ(problem.ok(), row.parameter < 0);
  }
  // The table holds each parameter where a run keeps it.
  RunParameters p{8, 0.5, 3, 12, 0.05, 1, 2.5, 7};
  // Each rule's name matches parameterNames, and exactly the integer rules carry an integer
  // pointer.
  for (int i = 0; i < parameter::count; ++i) {
    const ParameterRule& rule = parameterRules[i];
    EXPECT_STREQ(rule.name, parameterNames[i]);
    EXPECT_EQ(rule.kind == ParameterKind::integer, rule.integer != nullptr);
  }
  EXPECT_EQ(parameterValue(p, parameter::df), 2.5);
  EXPECT_EQ(parameterValue(p, parameter::refCount), 12);
}

// A host that has set a comma-decimal locale (as a Python or R session may)
// reads and writes every number as the C locale does.
class CommaLocale : public ::testing::Test {
protected:
  // Tries the installed comma locales first, then builds one in a private directory. LOCPATH
  // points only this process at that directory.
  void SetUp() override {
    char made[] = "/tmp/pvrank-locale-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    dir_ = made;
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"};
    for (const char* name : names) {
      if (std::setlocale(LC_ALL, name) != nullptr) break;
    }
    if (!commaDecimal()) {
      // None installed: make one of the system's locale sources (Debian's
      // locales package) where only this process looks.
      const std::string command = "localedef -i de_DE -f UTF-8 '" + dir_ + "/de_DE.UTF-8' >/dev/null 2>&1";
      if (std::system(command.c_str()) == 0) {
        setenv("LOCPATH", dir_.c_str(), 1);
        std::setlocale(LC_ALL, "de_DE.UTF-8");
      }
    }
    if (!commaDecimal()) GTEST_SKIP() << "no comma-decimal locale here, and localedef could not make one";
  }
  // Restores the C locale so that later tests in this process do not format with commas.
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Reports whether the active locale prints 2.5 with a comma, through snprintf.
  static bool commaDecimal() {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 2.5);
    return std::string(text) == "2,5";
  }
  std::string dir_;
};

TEST_F(CommaLocale, NumbersReadAndWriteAsInTheCLocale) {
  using namespace study;
  // The design reader.
  DesignTable table;
  table.header = {"noncentrality", "testCount", "refCount", "alpha", "independent", "df", "replicates"};
  // Replicates given as "2e2" must read as the whole number 200.
  table.rows = {{"2.5", "1", "20", "0.05", "1", "1.5", "2e2"}};
  const Design design = parseDesign(table, "d");
  EXPECT_EQ(design.cells[0].noncentrality, 2.5);
  EXPECT_EQ(design.cells[0].alpha, 0.05);
  EXPECT_EQ(design.cells[0].df, 1.5);
  EXPECT_EQ(*design.replicates[0], 200);
  // A comma in a number is refused even though the active locale writes numbers that way.
  table.rows = {{"2,5", "1", "20", "0.05", "1", "1.5", ""}};
  EXPECT_THROW(parseDesign(table, "d"), DesignError);
  // pvrank's eight arguments.
  const char* args[8] = {"8", "2.5", "3", "12", "0.05", "1", "1.5", "7"};
  const ConvertedArguments converted = convertArguments(args);
  ASSERT_TRUE(converted.ok()) << converted.error;
  EXPECT_EQ(converted.params.noncentrality, 2.5);
  EXPECT_EQ(converted.params.alpha, 0.05);
  EXPECT_EQ(converted.params.df, 1.5);
  const char* partly[8] = {"8", "2.5x", "3", "12", "0.05", "1", "1.5", "7"};
  // A number followed by trailing text is read as its leading number, with a warning that quotes
  // the original text.
  EXPECT_EQ(readingWarnings(partly, convertArguments(partly).params), "pvrank: warning: noncentrality '2.5x' is read as 2.5\n");
  // The options and the messages that state numbers.
  double level = 0;
  EXPECT_EQ(readLevel("0.9", level), "");
  EXPECT_EQ(level, 0.9);
  // 1610612736 is 1.5 × 2^30.
  EXPECT_EQ(gibibytes(1610612736), "1.5 GiB");
  const std::string texts[8] = {"1", "0", "0", "12", "1e-20", "0", "1", "1"};
  // An alpha of 1e-20 on the uniform path is refused, and the message states its draw count with a
  // decimal point.
  EXPECT_NE(checkParameters({1, 0, 0, 12, 1e-20, 0, 1, 1}, texts).find("about 1.8e+16 draws"), std::string::npos);
  // The table: decimal points.
  StudyOptions options;
  options.replicates = 300;
  const StudyResult result = runStudy(design, options);
  const std::string csv = summaryCsv(design, result);
  EXPECT_NE(csv.find("\n2.5,1,20,0.05,1,1.5,200,"), std::string::npos) << csv;
  // The summary keeps commas as field separators, never semicolons.
  EXPECT_EQ(csv.find_first_of(';'), std::string::npos);
  // A chunk file written and read back in this locale.
  const ChunkSpec chunk = result.plan.chunk(0, 0);
  ChunkResult stored;
  stored.replicates = chunk.replicates;
  stored.fills = 250;
  stored.cpuSeconds = 0.125;
  // The two histogram counts add up to the chunk's replicates: replicates - 40 at rank 0 and 40 at
  // rank 3.
  stored.histogram = {{0, static_cast<std::uint64_t>(chunk.replicates) - 40}, {3, 40}};
  const std::string text = CheckpointStore::chunkText(chunk, stored);
  EXPECT_NE(text.find("\"cpu_seconds\":0.125"), std::string::npos) << text;
  EXPECT_EQ(CheckpointStore::readChunkText(text, chunk, "ckpt/x.json").result.cpuSeconds, 0.125);
}

// The packages keep a run's ranks in memory: those count with its records.
TEST(MemoryRule, RankArraysCountTheirRanksAndRecords) {
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  // Needs are 4 bytes per rank plus the records. A million ranks take about 4 MB, which fits in 1
  // GiB. 2147483647 ranks take about 8 GiB, so they are refused.
  EXPECT_EQ(rankArrayRefusal(1000000, 15, gib), "");
  EXPECT_EQ(rankArrayRefusal(2147483647, 15, gib),
            "2147483647 ranks (runs) and 15 records (testCount + refCount) need " +
                gibibytes(4 * std::uint64_t{2147483647} + bytesForRecords(15)) +
                ", more than this machine's 1.0 GiB of memory");
  // A limit of 0 means none is known, so nothing is refused.
  EXPECT_EQ(rankArrayRefusal(2147483647, 15, 0), "");  // no limit known
}

}  // namespace
}  // namespace pvrank
