#include <gtest/gtest.h>

#include <dirent.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_pvrank.h"
#include "sim/limits.h"

namespace pvrank {
namespace {

using testing::ProgramResult;
using testing::readFile;
using testing::runProgram;
using testing::runPvrank;

ProgramResult runStudy(const std::vector<std::string>& args) { return runProgram(PVRANK_STUDY_EXE, args); }

// In a forked child: becomes pvrank-study with args, its output discarded.
[[noreturn]] void execStudy(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(PVRANK_STUDY_EXE)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  freopen("/dev/null", "w", stdout);
  execv(PVRANK_STUDY_EXE, argv.data());
  _exit(127);
}

class StudyCommand : public ::testing::Test {
protected:
  void SetUp() override {
    char name[] = "/tmp/pvrank-study-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  std::vector<std::string> files(const std::string& sub = "") const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path(sub).c_str())) {
      while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.' || std::string(e->d_name).rfind(".tmp", 0) == 0) names.push_back(e->d_name);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n == "." || n == ".."; }),
                names.end());
    return names;
  }

  std::string dir_;
};

const char design[] =
    "label,noncentrality,testCount,refCount,alpha,independent,df\n"
    "null,0,3,12,0.05,1,1\n"
    "\"alt, one\",4,1,20,0.05,1,1\n"
    "process,0,1,10,0.05,0,1\n"
    "formula process,2.5,2,8,1e-2,0,2\n";

TEST_F(StudyCommand, SameBytesForAnyNumberOfJobs) {
  const std::string d = write("design.csv", design);
  const auto one = runStudy({"-r", "3000", "-s", "5", "-j", "1", d});
  const auto eight = runStudy({"-r", "3e3", "--seed", "5", "--jobs", "8", d});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(eight.out, one.out);
  // The design's columns as given open every row.
  EXPECT_EQ(one.out.substr(0, one.out.find('\n')),
            "label,noncentrality,testCount,refCount,alpha,independent,df,replicates,mean_rank,mean_rank_se,"
            "mean_rank_lo,mean_rank_hi,p_rank0,p_rank0_lo,p_rank0_hi,rank_q50,rank_q90,rank_q99,"
            "fills_per_replicate,exact_mean_rank,null_gof_p,burn_in,chunks,se_method");
  EXPECT_NE(one.out.find("\n\"alt, one\",4,1,20,0.05,1,1,3000,"), std::string::npos);
}

// Every chunk of the record, run again with plain pvrank, gives back the
// cell's counts.
TEST_F(StudyCommand, SidecarChunksRerunWithPvrank) {
  const std::string d = write("design.csv", design);
  const auto run = runStudy({"-r", "1000", "-o", path("table.csv"), "--histogram", path("ranks.csv"), d});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const auto record = nlohmann::json::parse(readFile(path("table.csv.json")));
  EXPECT_EQ(record.at("base_seed"), 1);
  std::map<std::pair<int, int>, std::uint64_t> rerun;
  for (const auto& cell : record.at("cells")) {
    const int number = cell.at("cell");
    for (const auto& chunk : cell.at("chunks")) {
      const auto lines = runPvrank(chunk.at("pvrank").get<std::vector<std::string>>()).lines();
      const std::size_t discard = chunk.at("discard");
      ASSERT_EQ(lines.size(), discard + chunk.at("replicates").get<std::size_t>());
      for (std::size_t i = discard; i < lines.size(); ++i) ++rerun[{number, std::stoi(lines[i])}];
    }
  }
  std::map<std::pair<int, int>, std::uint64_t> counts;
  std::istringstream ranks(readFile(path("ranks.csv")));
  std::string line;
  std::getline(ranks, line);
  EXPECT_EQ(line, "cell,rank,count");
  for (int cell, rank; ranks >> cell;) {
    std::uint64_t count;
    ranks.ignore(1) >> rank;
    ranks.ignore(1) >> count;
    counts[{cell, rank}] = count;
  }
  EXPECT_EQ(counts, rerun);
  EXPECT_EQ(files(), (std::vector<std::string>{"design.csv", "ranks.csv", "table.csv", "table.csv.json"}));
}

// Killed part-way, the same command goes on from the stored chunks, runs
// only those missing and prints the table of an uninterrupted run.
TEST_F(StudyCommand, ResumeAfterAKillEqualsAnUninterruptedRun) {
  std::string cells = "noncentrality,testCount,refCount,alpha,independent,df\n";
  for (int i = 0; i < 6; ++i) cells += "0,1,10,0.0" + std::to_string(i + 2) + ",0,1\n";
  const std::string d = write("design.csv", cells);
  const std::vector<std::string> args = {"-r", "64000", "-j", "2", "--checkpoint", path("ckpt"), d};

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execStudy(args);
  }
  // Kill it outright once a few chunks are stored.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (files("ckpt").size() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the study ended before it could be killed";
  const auto kept = files("ckpt");
  ASSERT_GE(kept.size(), 5u);
  ASSERT_LT(kept.size(), 6u * 32u);
  std::map<std::string, std::string> before;
  for (const auto& name : kept) before[name] = readFile(path("ckpt/" + name));

  const auto resumed = runStudy(args);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  const auto whole = runStudy({"-r", "64000", "-j", "8", d});
  EXPECT_EQ(resumed.out, whole.out);
  for (const auto& [name, text] : before) {
    if (name.rfind("cell-", 0) == 0) {
      EXPECT_EQ(readFile(path("ckpt/" + name)), text) << name;
    }
  }
  // No leftovers beside the chunks but the record of the study.
  const auto after = files("ckpt");
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& n) { return n.rfind("cell-", 0) == 0; }),
            6 * 32);
  EXPECT_NE(std::find(after.begin(), after.end(), "study.json"), after.end());
}

TEST_F(StudyCommand, InterruptKeepsFinishedChunksAndWritesNoTable) {
  const std::string d = write("design.csv", "noncentrality,testCount,refCount,alpha,independent,df\n0,1,10,1e-3,0,1\n");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  const std::string out = path("table.csv");
  const std::string err = path("err.txt");
  if (pid == 0) {
    freopen(err.c_str(), "w", stderr);
    execl(PVRANK_STUDY_EXE, PVRANK_STUDY_EXE, "-r", "100000000", "-o", out.c_str(), "--checkpoint",
          path("ckpt").c_str(), d.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto sent = std::chrono::steady_clock::now();
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
  EXPECT_NE(readFile(err).find("pvrank-study: interrupted; finished chunks are kept in"), std::string::npos)
      << readFile(err);
  EXPECT_EQ(files(), (std::vector<std::string>{"ckpt", "design.csv", "err.txt"}));
}

// Shards share one checkpoint directory; the run without --shard only
// summarises, and prints what one run prints.
TEST_F(StudyCommand, ShardsThenSummaryEqualOneRun) {
  const std::string d = write("design.csv", design);
  for (const char* shard : {"1/3", "2/3", "3/3"}) {
    const auto part = runStudy({"-r", "5000", "-s", "9", "--shard", shard, "--checkpoint", path("ckpt"), d});
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_EQ(part.out, "");
  }
  EXPECT_EQ(files("ckpt").size(), 4u * 32u + 1u);  // and the record of the shard count
  const auto summary = runStudy({"-r", "5000", "-s", "9", "--require-complete", "--checkpoint", path("ckpt"), d});
  const auto single = runStudy({"-r", "5000", "-s", "9", d});
  ASSERT_EQ(summary.status, 0) << summary.err;
  EXPECT_EQ(summary.out, single.out);
  EXPECT_EQ(summary.err, "pvrank-study: found 128 of 128 chunks in '" + path("ckpt") + "'; running the other 0 here\n");
  // A checkpoint of another study is refused, not mixed in.
  const auto other = runStudy({"-r", "5000", "-s", "10", "--checkpoint", path("ckpt"), d});
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.err.find("belongs to another study"), std::string::npos) << other.err;
}

// A lost shard is noticed: the summary run says what it found, and with
// --require-complete runs nothing and names the shards to run again.
TEST_F(StudyCommand, SummaryRunAccountsForMissingChunks) {
  const std::string d = write("design.csv", design);
  const std::string ckpt = path("ckpt");
  for (const char* shard : {"1/4", "3/4", "4/4"}) {
    ASSERT_EQ(runStudy({"-r", "5000", "--shard", shard, "--checkpoint", ckpt, d}).status, 0);
  }
  const auto refused = runStudy({"-r", "5000", "--require-complete", "--checkpoint", ckpt, "-o", path("t.csv"), d});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // Shard 2 of 4 holds plan positions 1, 5, 9, ...: cell 1's chunks 2, 6, 10, 14, 18 first.
  EXPECT_EQ(refused.err, "pvrank-study: 32 of 128 chunks are missing from '" + ckpt +
                             "' (cell 1 chunk 2, cell 1 chunk 6, cell 1 chunk 10, cell 1 chunk 14, cell 1 chunk 18, "
                             "...); their shards (of 4): 2; run those again, or leave out --require-complete to run "
                             "them here\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"ckpt", "design.csv"}));

  // Without the record of the shard count the shards are not named.
  ASSERT_EQ(unlink((ckpt + "/shards.json").c_str()), 0);
  ASSERT_EQ(unlink((ckpt + "/cell-4-chunk-32.json").c_str()), 0);
  const auto unnamed = runStudy({"-r", "5000", "--require-complete", "--checkpoint", ckpt, d});
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_NE(unnamed.err.find("(cell 1 chunk 2, cell 1 chunk 6, cell 1 chunk 10, cell 1 chunk 14, cell 1 chunk 18, "
                             "...); run those again"),
            std::string::npos)
      << unnamed.err;

  const auto filled = runStudy({"-r", "5000", "--checkpoint", ckpt, d});
  ASSERT_EQ(filled.status, 0) << filled.err;
  EXPECT_EQ(filled.err, "pvrank-study: found 95 of 128 chunks in '" + ckpt + "'; running the other 33 here\n");
  EXPECT_EQ(filled.out, runStudy({"-r", "5000", d}).out);
}

TEST_F(StudyCommand, BadDesignFilesAndUsage) {
  const std::string header = "noncentrality,testCount,refCount,alpha,independent,df\n";
  const struct {
    std::string text;  // the design file; empty: none
    std::vector<std::string> args;
    int status;
    std::string message;
  } rows[] = {
      {"noncentrality,testCount,refCount,alpha,independent\n0,3,12,0.05,1\n", {}, 2, "D:1: missing column 'df'"},
      {header + "0,3,12,0.05,1,1\n0,3,12,five,1,1\n", {}, 2, "D:3: column alpha: alpha is not a number: 'five'"},
      {header + "0,2.5,12,0.05,1,1\n", {}, 2, "D:2: column testCount: testCount must be a whole number: '2.5'"},
      {"", {}, 2, "D: empty design: no header line"},
      {"\n\n", {}, 2, "D: empty design: no header line"},
      {header, {}, 2, "D: no cells: the design has a header but no rows"},
      {"df,noncentrality,testCount,refCount,alpha,independent,df\n", {}, 2, "D:1: column 'df' appears twice"},
      {header + "0,3,12,\"0.05,1,1\n", {}, 2, "D:2: not CSV"},
      {header + "0,3,12,0.05,1,1\n", {"-r", "0"}, 2, "pvrank-study: --replicates must lie between 1 and"},
      {header + "0,3,12,0.05,1,1\n", {"-j", "2"}, 2, "pvrank-study: --replicates (-r) is required"},
      {header + "0,3,12,0.05,1,1\n", {"-r", "5", "--shard", "1/2"}, 2, "pvrank-study: --shard needs --checkpoint"},
      {header + "0,3,12,0.05,1,1\n", {"-r", "5", "--shard", "3/2", "--checkpoint", "C"}, 2,
       "pvrank-study: --shard's I must lie between 1 and 2: '3'"},
      {header + "0,3,12,0.05,1,1\n", {"-r", "5", "--frobnicate"}, 2, "pvrank-study: unknown option '--frobnicate'"},
      {header + "0,3,12,0.05,1,1\n", {"-r", "5", "--require-complete"}, 2,
       "pvrank-study: --require-complete needs --checkpoint DIR"},
      {header + "0,3,12,0.05,1,1\n", {"-r", "5", "--require-complete", "--shard", "1/2", "--checkpoint", "C"}, 2,
       "pvrank-study: --require-complete is for the summary run, without --shard"},
      {header + "0,3,12,0.05,1,1\n", {"-r", "5", "-o", "/nonexistent/dir/t.csv"}, 1,
       "pvrank-study: cannot create /nonexistent/dir/t.csv: No such file or directory"},
      {header + "0,3,12,0.05,1,1\n", {"-r", "5", "-o", "/dev/full"}, 1, "pvrank-study: cannot write /dev/full"},
  };
  for (const auto& row : rows) {
    const std::string d = write("D", row.text);
    std::vector<std::string> args = row.args;
    if (args.empty()) args = {"-r", "10"};
    args.push_back("D");
    const auto files0 = files();
    const std::string cwd = dir_;
    // Run from the test directory so that "D" names the file as given.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    const auto result = runStudy(args);
    ASSERT_EQ(chdir(old), 0);
    SCOPED_TRACE(row.text + " | " + row.message);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.out, "");
    const std::string first = result.err.substr(0, result.err.find('\n'));
    const std::string expected = row.message.rfind("pvrank-study: ", 0) == 0 ? row.message : "pvrank-study: " + row.message;
    EXPECT_EQ(first.rfind(expected, 0), 0u) << result.err;
    EXPECT_EQ(files(), files0);
  }
}

// What pvrank-study writes to a terminal on standard error.
std::string onTerminal(const std::vector<std::string>& args) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execStudy(args);
  }
  std::string seen;
  char buffer[4096];
  for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(got));
  close(master);
  waitpid(pid, nullptr, 0);
  return seen;
}

TEST_F(StudyCommand, ProgressLineOnlyOnATerminal) {
  const std::string d = write("design.csv", design);
  const std::string shown = onTerminal({"-r", "20000", d});
  EXPECT_NE(shown.find("\r\033[Kpvrank-study: "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" chunks, "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
  EXPECT_EQ(onTerminal({"-q", "-r", "20000", d}), "");
  // Not a terminal: nothing (the other tests see empty standard error too).
  EXPECT_EQ(runStudy({"-r", "20000", d}).err, "");
}

// A cell whose record set cannot fit is refused before any work, as pvrank
// refuses it.
TEST_F(StudyCommand, RecordSetBeyondMemoryIsRefused) {
  if (memoryLimit() >= bytesForRecords(2147483647)) GTEST_SKIP() << "this machine has memory for the largest record set";
  const std::string d = write("design.csv",
                              "noncentrality,testCount,refCount,alpha,independent,df\n0,147483647,2000000000,1,1,1\n");
  const auto run = runStudy({"-r", "10", "-o", path("t.csv"), d});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("pvrank-study: 2147483647 records (testCount + refCount) need"), std::string::npos) << run.err;
  EXPECT_EQ(files(), std::vector<std::string>{"design.csv"});
}

}  // namespace
}  // namespace pvrank
