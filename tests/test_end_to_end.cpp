#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "golden_runs.h"
#include "random/gauss.h"
#include "run_pvrank.h"

namespace pvrank {
namespace {

using testing::runPvrank;
using testing::split;

TEST(EndToEnd, ExactRuns) {
  const auto runs = testing::goldenRuns();
  ASSERT_GE(runs.size(), 4u);
  for (const auto& run : runs) {
    ASSERT_EQ(run.args.size(), 8u) << testing::joined(run.args);
    const auto result = runPvrank(run.args);
    EXPECT_EQ(result.status, 0) << testing::joined(run.args);
    EXPECT_EQ(result.lines(), run.lines) << testing::joined(run.args);
    EXPECT_EQ(result.err, "") << testing::joined(run.args);
  }
}

TEST(EndToEnd, DefinedCornerCases) {
  const struct {
    const char* args;
    std::vector<std::string> lines;
  } rows[] = {
      {"0 0 3 12 0.05 1 1 1", {}},
      {"-5 0 3 12 0.05 1 1 1", {}},
      {"4 0 0 7 0.5 1 1 3", {"7", "7", "7", "7"}},    // no test record: n on every line
      {"4 0 0 7 0.5 0 1 3", {"7", "7", "7", "7"}},
      {"3 0 5 0 0.5 1 1 3", {"0", "0", "0"}},          // no reference record
      {"3 2.5 5 0 0.5 1 3 3", {"0", "0", "0"}},
  };
  for (const auto& row : rows) {
    const auto result = runPvrank(split(row.args));
    EXPECT_EQ(result.status, 0) << row.args;
    EXPECT_EQ(result.lines(), row.lines) << row.args;
  }
}

// With alpha >= 1 every fill is accepted, so with both groups uniform a
// replicate is exactly n draws after the set-up's normal deviate, and for
// n <= 16 its rank is the number of reference draws below the best test draw.
TEST(EndToEnd, AlphaOfOneTakesOneFillPerReplicate) {
  const int t = 3, r = 9, runs = 50;
  const auto result = runPvrank({std::to_string(runs), "0", std::to_string(t), std::to_string(r), "1", "1", "1", "99"});
  ASSERT_EQ(result.status, 0);
  Gauss<> g(99);
  g.normal(0.0, 7.0710678118654755);
  std::vector<std::string> expected;
  for (int k = 0; k < runs; ++k) {
    double best = 2.0;
    for (int i = 0; i < t; ++i) best = std::min(best, g.uniform());
    int rank = 0;
    for (int i = 0; i < r; ++i) rank += g.uniform() < best ? 1 : 0;
    expected.push_back(std::to_string(rank));
  }
  EXPECT_EQ(result.lines(), expected);
}

TEST(EndToEnd, IndependentIsAnyNonzeroInteger) {
  const auto args = [](const std::string& independent) {
    return std::vector<std::string>{"12", "0", "2", "20", "0.2", independent, "1", "5"};
  };
  const auto uniform = runPvrank(args("1")).out;
  const auto process = runPvrank(args("0")).out;
  ASSERT_NE(uniform, process);
  EXPECT_EQ(runPvrank(args("-3")).out, uniform);
  EXPECT_EQ(runPvrank(args("7abc")).out, uniform);
  EXPECT_EQ(runPvrank(args("yes")).out, process);
  EXPECT_EQ(runPvrank(args("")).out, process);
}

// A reader of a pipe must see each line as soon as its replicate ends, not
// when the buffer fills or the run finishes.
TEST(EndToEnd, LinesAreFlushedAsTheyAreProduced) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // About 10^7 fills per replicate: a line every fraction of a second, and
    // the whole run far longer than the test waits.
    execl(PVRANK_EXE, PVRANK_EXE, "5000", "0", "1", "1", "5e-8", "1", "1", "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  char line[64] = {};
  const bool gotLine = std::fgets(line, sizeof line, in) != nullptr;
  int wstatus = 0;
  const bool stillRunning = waitpid(pid, &wstatus, WNOHANG) == 0;
  kill(pid, SIGKILL);
  waitpid(pid, &wstatus, 0);
  std::fclose(in);
  EXPECT_TRUE(gotLine);
  EXPECT_TRUE(stillRunning);
}

}  // namespace
}  // namespace pvrank
