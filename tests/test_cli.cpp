#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "run_pvrank.h"
#include "cli/arguments.h"
#include "sim/limits.h"
#include "sim/ranking.h"

namespace pvrank {
namespace {

using testing::ProgramResult;
using testing::runPvrank;
using testing::split;

const std::string usageLine = "usage: pvrank runs noncentrality testCount refCount alpha independent df seed";

// Arguments from a space-separated list in which "_" stands for the empty
// argument.
std::vector<std::string> args(const std::string& words) {
  if (words.empty()) return {};
  auto out = split(words);
  for (auto& word : out) {
    if (word == "_") word.clear();
  }
  return out;
}

std::string describe(const std::string& words, const ProgramResult& r) {
  return "pvrank " + words + "\nstatus " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

// Each rejected input: its status, the gist of the message and the value it
// names. Nothing may reach standard output.
TEST(CommandLine, RejectedInputs) {
  const struct {
    const char* words;
    const char* gist;
    const char* value;
  } rows[] = {
      {"", "expected 8 arguments, got 0", ""},
      {"8 0 3 12 0.05 1 1", "expected 8 arguments, got 7", ""},
      {"--help 1", "expected 8 arguments, got 2", ""},
      {"2147483648 0 3 12 0.05 1 1 1", "runs is outside the signed 32-bit range", "'2147483648'"},
      {"8 0 99999999999999999999 12 0.05 1 1 1", "testCount is outside the signed 32-bit range",
       "'99999999999999999999'"},
      {"8 0 3 +2147483648x 0.05 1 1 1", "refCount is outside the signed 32-bit range", "'+2147483648x'"},
      // Control characters are escaped: the message stays one line.
      {"8 0 3 \n\t2147483648 0.05 1 1 1", "refCount is outside the signed 32-bit range", "'\\x0a\\x092147483648'"},
      {"8 0 3 12 0.05 4294967297 1 1", "independent is outside the signed 32-bit range", "'4294967297'"},
      {"8 0 3 12 0.05 1 1 -2147483649", "seed is outside the signed 32-bit range", "'-2147483649'"},
      {"8 1e309 3 12 0.05 1 1 1", "noncentrality is too large for a double", "'1e309'"},
      {"8 0 3 12 -2e308x 1 1 1", "alpha is too large for a double", "'-2e308x'"},
      // Overflow is refused even where the value would not be used.
      {"8 0 3 12 0.05 1 1e400 1", "df is too large for a double", "'1e400'"},
      {"8 -1 3 12 0.05 1 1 1", "noncentrality must not be negative", "'-1'"},
      {"8 -2e-38 3 12 0.05 1 1 1", "noncentrality must not be negative", "'-2e-38'"},
      {"8 2147483649 3 12 0.05 1 1 1", "noncentrality must be at most 2147483648", "'2147483649'"},
      {"8 0 -1 12 0.05 1 1 1", "testCount must not be negative", "'-1'"},
      {"8 0 3 -12 0.05 1 1 1", "refCount must not be negative", "'-12'"},
      {"8 0 0 0 0.05 1 1 1", "testCount + refCount must be at least 1", "'0' + '0'"},
      {"8 0 yes _ 0.05 1 1 1", "testCount + refCount must be at least 1", "'yes' + ''"},
      {"8 0 2147483647 1 0.05 1 1 1", "testCount + refCount exceeds 2147483647", "'2147483647' + '1'"},
      {"8 0 3 12 -0.5 1 1 1", "alpha must not be negative", "'-0.5'"},
      // Below 2^-126 only a chi-square test p-value (0) can be small enough.
      {"8 0 3 12 1e-38 1 1 1", "alpha must be at least 1.1754943508222875e-38", "'1e-38'"},
      {"8 0 3 12 0 0 1 1", "alpha must be at least 1.1754943508222875e-38", "'0'"},
      {"8 0 3 12 inf 1 1 1", "alpha must be at least 1.1754943508222875e-38", "'inf'"},
      {"8 4 0 12 0 1 1 1", "alpha must be at least 1.1754943508222875e-38", "'0'"},
      {"8 4 3 12 0.05 1 0 1", "df must lie between 0.1 and 1e10", "'0'"},
      {"8 4 3 12 0.05 1 -3 1", "df must lie between 0.1 and 1e10", "'-3'"},
      {"8 4 3 12 0.05 1 0.0999 1", "df must lie between 0.1 and 1e10", "'0.0999'"},
      {"8 4 3 12 0.05 1 1.0001e10 1", "df must lie between 0.1 and 1e10", "'1.0001e10'"},
      {"8 2e-38 3 12 0.05 1 nan 1", "df must lie between 0.1 and 1e10", "'nan'"},
      // Runs whose replicates would outlast a lifetime: a process p-value of
      // 0 comes once in 2^54 steps, the formula's only 0 once in 2^32 draws.
      {"8 0 0 12 1e-20 0 1 1", "alpha accepts too few fills: a replicate would need about 1.8e+16 draws", "'1e-20'"},
      {"0 0 0 12 1e-30 0 1 1", "alpha accepts too few fills: a replicate would need about 1.8e+16 draws", "'1e-30'"},
      {"8 2.5 1 999999 0 1 12 1", "alpha accepts too few fills: a replicate would need about 4.3e+15 draws", "'0'"},
      // Long values are cut, bytes beyond ASCII escaped.
      {"8 0 3 12 -0.05\x85\x85\x85\x85\x85\x85\x85\x85\x85\x85\x85\x85\x85 1 1 1", "alpha must not be negative",
       "'-0.05\\x85\\x85\\x85\\x85\\x85\\x85\\x85\\x85\\x85\\x85'... (18 bytes)"},
  };
  for (const auto& row : rows) {
    const auto result = runPvrank(args(row.words));
    const std::string message = "pvrank: " + std::string(row.gist);
    SCOPED_TRACE(describe(row.words, result));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    ASSERT_EQ(result.lines().size(), 0u);
    // One message line, then the usage hint.
    const auto newline = result.err.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const std::string first = result.err.substr(0, newline);
    EXPECT_EQ(first.rfind(message, 0), 0u);
    EXPECT_NE(first.find(row.value), std::string::npos);
    EXPECT_EQ(result.err.substr(newline + 1), usageLine + "\n");
  }
}

// Each text's value under its reading rule, and whether the rule takes it
// whole (else a warning names what it was read as).
TEST(CommandLine, ReadingRulesAndWhatTheyLeave) {
  const struct {
    const char* text;
    bool integer;
    double value;
    bool whole;
  } rows[] = {
      {"1e+05", true, 1, false},  // R's paste(100000)
      {"1e+05", false, 1e5, true},
      {"12xyz", true, 12, false},
      {"yes", true, 0, false},
      {"true", true, 0, false},
      {"5%", false, 5, false},
      {"0,05", false, 0, false},
      {"+7", true, 7, true},
      {" 42", true, 42, true},
      {"42 \t", true, 42, true},
      {"", true, 0, false},
      {" ", false, 0, false},
      {"-", true, 0, false},
      {".5", false, 0.5, true},
      {"5.", false, 5, true},
      {"1e", false, 1, false},
      {"2.5e-3x", false, 0.0025, false},
      {"12345.9", true, 12345, false},
      {"0x1A", false, 0, false},
      {"inf", false, 0, false},
      {"-0", false, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("'") + row.text + (row.integer ? "' as an integer" : "' as a decimal"));
    if (row.integer) {
      EXPECT_EQ(convertInteger(row.text), static_cast<std::int32_t>(row.value));
    } else {
      EXPECT_EQ(convertDouble(row.text), row.value);
    }
    EXPECT_EQ(readsWhole(row.text, row.integer), row.whole);
  }
}

// Texts that look odd but have a defined value print the lines of the plain
// form, with the status of the plain form; standard error names each text
// that was not read whole, and is empty when all were.
TEST(CommandLine, LookAlikesPrintThePlainRunsLines) {
  const struct {
    const char* words;
    const char* plain;
    const char* warnings;
  } rows[] = {
      {"8 0 3 12xyz 0.05 1 1 12345", "8 0 3 12 0.05 1 1 12345", "refCount '12xyz' is read as 12\n"},
      {"8 0 3 12 0.05 1 1 12345 extra 99", "8 0 3 12 0.05 1 1 12345", ""},
      {"8 -0 3 12 0.05 1 1 12345", "8 0 3 12 0.05 1 1 12345", ""},
      {"8 1e-38 3 12 0.05 1 1 12345", "8 0 3 12 0.05 1 1 12345", ""},
      {"8 -1.1754943508222875e-38 3 12 0.05 1 1 12345", "8 0 3 12 0.05 1 1 12345", ""},
      {"8 0x1A 3 12 0.05 1 1 12345", "8 0 3 12 0.05 1 1 12345", "noncentrality '0x1A' is read as 0\n"},
      {"8 inf 3 12 0.05 1 1 12345", "8 0 3 12 0.05 1 1 12345", "noncentrality 'inf' is read as 0\n"},
      {"8 nan 3 12 0.05 1 1 12345", "8 0 3 12 0.05 1 1 12345", "noncentrality 'nan' is read as 0\n"},
      {"8 0 3 12 0.05x 1 1 12345", "8 0 3 12 0.05 1 1 12345", "alpha '0.05x' is read as 0.05\n"},
      {"8 0 3 12 5e-2e3 1 1 12345", "8 0 3 12 0.05 1 1 12345", "alpha '5e-2e3' is read as 0.05\n"},
      {"8 0 3 12 .05 1 1 12345", "8 0 3 12 0.05 1 1 12345", ""},
      {"\t8 0 +3 \n0012 0.05 1 1 12345", "8 0 3 12 0.05 1 1 12345", ""},
      {"8 0 3 12 0.05 1 1 12345.9", "8 0 3 12 0.05 1 1 12345", "seed '12345.9' is read as 12345\n"},
      {"8 0 3 12 0.05 1 1e5 12345", "8 0 3 12 0.05 1 1 12345", ""},  // df unused on this path
      {"8 0 3 12 0.05 1 -7 12345", "8 0 3 12 0.05 1 1 12345", ""},
      {"6 0 2 8 0.1 yes 1 7", "6 0 2 8 0.1 0 1 7", "independent 'yes' is read as 0\n"},
      {"6 0 2 8 0.1 true 1 7", "6 0 2 8 0.1 0 1 7", "independent 'true' is read as 0\n"},
      {"6 0 2 8 0.1 _ 1 7", "6 0 2 8 0.1 0 1 7", "independent '' is read as 0\n"},
      {"6 0 2 8 0.1 -3 1 7", "6 0 2 8 0.1 1 1 7", ""},
      {"4 3 2 9 0.05 0 2.5 9", "4 3 2 9 0.05 0 2.5e0 9", ""},
      {"1e+05 0 2 8 0.1 1 1 7", "1 0 2 8 0.1 1 1 7", "runs '1e+05' is read as 1\n"},
      {"3 0 2 8 5% 1 1 7", "3 0 2 8 5 1 1 7", "alpha '5%' is read as 5\n"},
      {"3 0,5 2 8 0.1 1 1 7 ", "3 0 2 8 0.1 1 1 7", "noncentrality '0,5' is read as 0\n"},
      {"3 0 2 8 0.1 1 1 7\xc2\x85", "3 0 2 8 0.1 1 1 7", "seed '7\\xc2\\x85' is read as 7\n"},
      {"3 0 2x 8y 0.1 1 1 7", "3 0 2 8 0.1 1 1 7",
       "testCount '2x' is read as 2\npvrank: warning: refCount '8y' is read as 8\n"},
      // A refused run warns too, before its message.
      {"0 0 1 2000000000x 1 1 1 1", "0 0 1 2000000000 1 1 1 1", "refCount '2000000000x' is read as 2000000000\n"},
  };
  for (const auto& row : rows) {
    const auto result = runPvrank(args(row.words));
    const auto plain = runPvrank(args(row.plain));
    SCOPED_TRACE(describe(row.words, result));
    EXPECT_EQ(result.status, plain.status);
    EXPECT_EQ(result.out, plain.out);
    const std::string warnings = row.warnings[0] != '\0' ? std::string("pvrank: warning: ") + row.warnings : "";
    EXPECT_EQ(result.err, warnings + plain.err);
    if (plain.status == 0) {
      EXPECT_EQ(plain.err, "");
    }
  }
}

// Values at the edges of the accepted ranges run (with runs 0 the set-up
// alone, since some of them would take very many fills). The smallest
// alphas are named in the grid's warning where it changes the law.
TEST(CommandLine, EdgesOfTheAcceptedRangesRun) {
  const struct {
    const char* words;
    std::vector<std::string> lines;
    bool gridWarning;
  } rows[] = {
      {"0 0 3 12 1.1754943508222875e-38 1 1 1", {}, false},  // a null cell
      {"0 0 3 12 1.1754943508222875e-38 0 1 1", {}, true},
      {"0 2e-38 1 12 0 1 1 1", {}, true},
      {"-2147483648 0 3 12 0.05 1 1 1", {}, false},
      {"0 0 3 12 0.05 -2147483648 1 -2147483648", {}, false},
      // A p-value of exactly 0 is reachable on the formula path, so alpha 0
      // is accepted there (u = 0.5 already gives 0 with these parameters,
      // every draw does, so the grid changes nothing).
      {"3 400 1 4 0 1 1 5", {"0", "0", "0"}, false},
      {"3 400 1 4 -0 0 1 5", {"0", "0", "0"}, false},
      {"3 2147483648 2 5 0.05 1 1e10 1", {"0", "0", "0"}, false},
      {"3 2147483648 2 5 0.05 0 0.1 1", {"0", "0", "0"}, false},
      // About 4.3e14 draws a replicate: long, but below the bound.
      {"0 2.5 1 99999 0 1 12 1", {}, true},
  };
  for (const auto& row : rows) {
    const auto result = runPvrank(args(row.words));
    SCOPED_TRACE(describe(row.words, result));
    EXPECT_EQ(result.status, 0);
    if (row.gridWarning) {
      EXPECT_TRUE(std::regex_match(result.err, std::regex("pvrank: warning: alpha [^\n]* 2\\^-32 resolution [^\n]*\n")));
    } else {
      EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(result.lines(), row.lines);
  }
}

// An alpha within reach of the deviates' 2^-32 steps is named once on
// standard error; the lines and the status are those of the run.
TEST(CommandLine, GridWarningLeavesTheLines) {
  const std::string words = "6 23 1 1000 1e-12 1 1 7";
  const auto result = runPvrank(args(words));
  SCOPED_TRACE(describe(words, result));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "pvrank: warning: alpha 1e-12 is close to the 2^-32 resolution of uniform deviates: P(p <= alpha) is "
            "2.33e-10 rather than 1e-12 for a reference p-value (233 times), which changes the rank law\n");
  std::vector<std::string> lines;
  runSimulation({6, 23.0, 1, 1000, 1e-12, 1, 1.0, 7}, [&lines](std::int32_t rank) {
    lines.push_back(std::to_string(rank));
    return true;
  });
  EXPECT_EQ(result.lines(), lines);
}

TEST(CommandLine, HelpAndVersion) {
  for (const char* option : {"--help", "-h"}) {
    const auto result = runPvrank({option});
    SCOPED_TRACE(option);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind(usageLine + "\n", 0), 0u);
    for (const char* name : {"runs", "noncentrality", "testCount", "refCount", "alpha", "independent", "df", "seed"}) {
      EXPECT_TRUE(std::regex_search(result.out, std::regex(std::string("\n  ") + name + " +(integer|decimal) ")))
          << name;
    }
    EXPECT_NE(result.out.find("Exit status"), std::string::npos);
  }
  const auto version = runPvrank({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_TRUE(std::regex_match(version.out, std::regex("pvrank [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
}

TEST(CommandLine, WriteFailureIsReportedWithStatusOne) {
  for (const auto& words : {std::string("3 0 3 12 0.05 1 1 1"), std::string("--help"), std::string("--version")}) {
    const auto result = runPvrank(args(words), "/dev/full");
    SCOPED_TRACE(describe(words, result));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "pvrank: cannot write to standard output: No space left on device\n");
  }
  // Nothing written, nothing to fail.
  EXPECT_EQ(runPvrank(args("0 0 3 12 0.05 1 1 1"), "/dev/full").status, 0);
}

// A write that fails part-way (here at a file-size limit) leaves a result
// file of whole lines: the cut line is taken back off, also in append mode
// after what the file held before.
TEST(CommandLine, ResultFileHoldsOnlyWholeLines) {
  const std::string words = "2000 0 1 100000 0.5 1 1 3";
  const std::string full = runPvrank(split(words)).out;
  ASSERT_GT(full.size(), 4000u);
  const struct {
    const char* before;
    int flags;
    rlim_t limit;
  } rows[] = {{"", O_WRONLY | O_TRUNC, 1000}, {"earlier run\n", O_WRONLY | O_APPEND, 1000}, {"", O_WRONLY, 64}};  // the limit holds for standard error too
  for (const auto& row : rows) {
    char outName[] = "/tmp/pvrank-out-XXXXXX";
    char errName[] = "/tmp/pvrank-err-XXXXXX";
    const int made = mkstemp(outName);
    const int errFd = mkstemp(errName);
    ASSERT_EQ(write(made, row.before, std::strlen(row.before)), static_cast<ssize_t>(std::strlen(row.before)));
    close(made);
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit limit{row.limit, row.limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      dup2(open(outName, row.flags), 1);
      dup2(errFd, 2);
      const auto argv = split(words);
      execl(PVRANK_EXE, PVRANK_EXE, argv[0].c_str(), argv[1].c_str(), argv[2].c_str(), argv[3].c_str(),
            argv[4].c_str(), argv[5].c_str(), argv[6].c_str(), argv[7].c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    close(errFd);
    const std::string out = testing::readFile(outName), err = testing::readFile(errName);
    unlink(outName);
    unlink(errName);
    SCOPED_TRACE(std::string("before '") + row.before + "', limit " + std::to_string(row.limit));
    ASSERT_TRUE(WIFEXITED(wstatus)) << "signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    EXPECT_EQ(err, "pvrank: cannot write to standard output: File too large\n");
    EXPECT_LE(out.size(), row.limit + 0u);
    const std::string lines = out.substr(std::min(out.size(), std::strlen(row.before)));
    EXPECT_EQ(out.substr(0, std::strlen(row.before)), row.before);
    EXPECT_EQ(full.rfind(lines, 0), 0u) << "not a prefix of the run's lines";
    EXPECT_TRUE(lines.empty() || lines.back() == '\n') << "a cut line: " << lines.substr(lines.size() - 8);
    EXPECT_GT(lines.size() + 12, row.limit - std::strlen(row.before)) << "lines lost before the limit";
  }
}

// Runs pvrank with its standard output on a pipe whose reader takes the first
// line and closes it. Returns the status as runPvrank does, and what came on
// standard error.
ProgramResult readOneLineAndClose(bool ignoreSigpipe) {
  int outPipe[2], errPipe[2];
  ProgramResult result;
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, ignoreSigpipe ? SIG_IGN : SIG_DFL);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    // Every fill is accepted: lines come as fast as they can be written.
    execl(PVRANK_EXE, PVRANK_EXE, "100000000", "0", "1", "1", "1", "1", "1", "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  FILE* out = fdopen(outPipe[0], "r");
  char line[32] = {};
  if (std::fgets(line, sizeof line, out) != nullptr) result.out = line;
  std::fclose(out);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  char buffer[256];
  for (ssize_t got; (got = read(errPipe[0], buffer, sizeof buffer)) > 0;) result.err.append(buffer, static_cast<std::size_t>(got));
  close(errPipe[0]);
  return result;
}

TEST(CommandLine, ReaderClosingThePipeEndsTheRunQuietly) {
  const auto killed = readOneLineAndClose(false);
  EXPECT_TRUE(killed.out == "0\n" || killed.out == "1\n") << killed.out;
  EXPECT_EQ(killed.status, 128 + SIGPIPE);
  EXPECT_EQ(killed.err, "");

  // With SIGPIPE ignored the write fails with EPIPE instead: still no
  // message, and not a success.
  const auto ignored = readOneLineAndClose(true);
  EXPECT_TRUE(ignored.out == "0\n" || ignored.out == "1\n") << ignored.out;
  EXPECT_EQ(ignored.status, 1);
  EXPECT_EQ(ignored.err, "");
}

// With overcommit the kernel grants an allocation that the run could never
// touch in full; such a set is refused before it is allocated.
TEST(CommandLine, RecordSetTooLargeForTheMachine) {
  const std::uint64_t memory =
      static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  if (memory >= bytesForRecords(2147483647)) GTEST_SKIP() << "this machine has memory for the largest record set";
  const auto result = runPvrank(args("0 0 2000000000 147483647 1 1 1 1"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  const std::string needed = gibibytes(bytesForRecords(2147483647));
  EXPECT_EQ(result.err.rfind("pvrank: 2147483647 records (testCount + refCount) need " + needed + ", more than ", 0), 0u)
      << result.err;
}

// Runs pvrank in a child whose address space is limited; setUp, when given,
// runs in the child first (to join a cgroup). Returns status and stderr.
ProgramResult runLimited(const std::vector<std::string>& words, std::uint64_t addressSpace,
                         const std::function<bool()>& setUp = nullptr) {
  char errName[] = "/tmp/pvrank-err-XXXXXX";
  const int errFd = mkstemp(errName);
  ProgramResult result;
  const pid_t pid = fork();
  if (pid == 0) {
    if (setUp && !setUp()) _exit(126);
    if (addressSpace != 0) {
      const rlimit limit{static_cast<rlim_t>(addressSpace), static_cast<rlim_t>(addressSpace)};
      setrlimit(RLIMIT_AS, &limit);
    }
    dup2(errFd, 2);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    std::vector<char*> argv{const_cast<char*>(PVRANK_EXE)};
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv(PVRANK_EXE, argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  close(errFd);
  result.err = testing::readFile(errName);
  unlink(errName);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

// Under an address-space limit a set beyond it is refused up front, with a
// message and status 1, not an abort; a set at the figure runs (the figure
// counts the kept draws of chi-square test p-values besides the records).
TEST(CommandLine, MemoryLimitsAreMessagesNotKills) {
  if (testing::sanitizerNeedsTheAddressSpace) GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
  const std::uint64_t limit = std::uint64_t{1} << 30;
  std::int32_t fits = static_cast<std::int32_t>(limit / Ranker::bytesPerRecord);
  while (bytesForRecords(fits) > limit) --fits;
  const struct {
    std::string words;
    int status;
    std::string err;
  } rows[] = {
      {"1 0 1 99999999 1 1 1 1", 1,
       "pvrank: 100000000 records (testCount + refCount) need " + gibibytes(bytesForRecords(100000000)) +
           ", more than this machine's 1.0 GiB of memory\n"},
      {"0 2 " + std::to_string(fits - 2) + " 1 0.05 1 1 1", 0, ""},
  };
  for (const auto& row : rows) {
    const auto result = runLimited(split(row.words), limit);
    EXPECT_EQ(result.status, row.status) << row.words;
    EXPECT_EQ(result.err, row.err) << row.words;
  }
}

// The cgroup limit files as the kernel lays them out, v2 and v1, nested.
TEST(CommandLine, CgroupMemoryLimitIsTheLeastOnThePath) {
  char dirName[] = "/tmp/pvrank-cgroup-XXXXXX";
  ASSERT_NE(mkdtemp(dirName), nullptr);
  const std::string root = dirName;
  const auto put = [&root](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    std::ofstream(root + path) << text << "\n";
  };
  put("/memory.max", "max");
  put("/job/memory.max", "268435456");
  put("/job/step/memory.max", "max");
  put("/unified/user/memory.max", "1000");
  put("/memory/memory.limit_in_bytes", "9223372036854771712");
  put("/memory/slurm/job/memory.limit_in_bytes", "536870912");
  put("/memory/slurm/job/task/memory.limit_in_bytes", "9223372036854771712");
  const struct {
    const char* membership;
    std::uint64_t limit;
  } rows[] = {
      {"0::/job/step\n", 268435456},
      {"0::/\n", 0},
      {"0::/user\n", 1000},
      {"12:cpu,cpuacct:/slurm\n4:memory:/slurm/job/task\n0::/\n", 536870912},
      {"4:memory:/\n", 9223372036854771712u},
      {"4:memory:/elsewhere\n1:name=systemd:/job\n", 9223372036854771712u},
      {"garbage\n\n", 0},
  };
  for (const auto& row : rows) EXPECT_EQ(cgroupMemoryLimit(row.membership, root), row.limit) << row.membership;
  std::filesystem::remove_all(root);
}

// A run inside a 256 MiB memory cgroup, as a Slurm job with --mem would be.
// Only where this process's cgroup delegates the memory controller (cgroup
// v2), so that a child cgroup can be made without touching anyone else's.
TEST(CommandLine, RecordSetBeyondTheCgroupLimitIsRefused) {
  std::ifstream in("/proc/self/cgroup");
  std::string line, own;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) own = "/sys/fs/cgroup" + line.substr(3);
  }
  std::ifstream subtree(own + "/cgroup.subtree_control");
  std::string controllers;
  std::getline(subtree, controllers);
  if (own.empty() || (" " + controllers + " ").find(" memory ") == std::string::npos) {
    GTEST_SKIP() << "this process's cgroup does not delegate the memory controller (cgroup v2), so no child "
                    "cgroup with a memory limit can be made here";
  }
  const std::string child = own + "/pvrank-test-" + std::to_string(getpid());
  if (mkdir(child.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a child cgroup in " << own;
  std::ofstream(child + "/memory.max") << "268435456\n";
  const auto result = runLimited(split("3 0 3 19999997 0.05 1 1 1"), 0, [&child] {
    std::ofstream procs(child + "/cgroup.procs");
    procs << getpid() << "\n";
    procs.flush();
    return static_cast<bool>(procs);
  });
  rmdir(child.c_str());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "pvrank: 20000000 records (testCount + refCount) need " + gibibytes(bytesForRecords(20000000)) +
                            ", more than this machine's 0.2 GiB of memory\n");
}

}  // namespace
}  // namespace pvrank
