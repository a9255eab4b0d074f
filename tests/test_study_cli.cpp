#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <numeric>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "run_pvrank.h"
#include "sim/limits.h"
#include "study/files.h"

namespace pvrank {
namespace {

using testing::ProgramResult;
using testing::readFile;
using testing::runProgram;
using testing::runPvrank;
using Clock = std::chrono::steady_clock;

ProgramResult runStudy(const std::vector<std::string>& args) { return runProgram(PVRANK_STUDY_EXE, args); }

// Starts pvrank-study with args in a child, its standard output to outPath
// (or discarded) and its standard error to errPath; `setup` runs in the
// child first (limits, for example).
// errPath "|": to the pipe errPipe (for a child whose files are limited).
pid_t startStudy(const std::vector<std::string>& args, const std::string& errPath, const std::string& outPath = "",
                 const std::function<void()>& setup = {}, const int* errPipe = nullptr) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  std::vector<char*> argv{const_cast<char*>(PVRANK_STUDY_EXE)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (!freopen(outPath.empty() ? "/dev/null" : outPath.c_str(), "w", stdout)) _exit(126);
  if (errPipe != nullptr) {
    dup2(errPipe[1], STDERR_FILENO);
    close(errPipe[0]);
    close(errPipe[1]);
  } else if (!freopen(errPath.c_str(), "w", stderr)) {
    _exit(126);
  }
  if (setup) setup();
  execv(PVRANK_STUDY_EXE, argv.data());
  _exit(127);
}

// Waits for the child; its exit status, or 128 + its signal; -1 when it had
// to be killed after the deadline.
int finish(pid_t pid, std::chrono::seconds patience = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + patience;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::seconds patience = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + patience;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether the process waits in opening a FIFO no one has opened from the
// other side: the kernel's wait channel, else the system call it is in.
bool blockedOpening(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  if (readFile(proc + "wchan").find("partner") != std::string::npos) return true;
  long call = -1;
  std::istringstream(readFile(proc + "syscall")) >> call;
#ifdef SYS_open
  if (call == SYS_open) return true;
#endif
  return call == SYS_openat;
}

// A process id that no longer runs: a child that has ended.
pid_t deadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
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
  // Every name in the directory, hidden ones (temporaries) included.
  std::vector<std::string> files(const std::string& sub = "") const {
    std::vector<std::string> names;
    if (DIR* d = opendir(path(sub).c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The chunk files of a checkpoint: "<16 hex digits>-<k>.json", or
  // "-<k>-<r>.json" for a chunk run in part.
  static bool isChunkFile(const std::string& name) {
    static const std::regex pattern("[0-9a-f]{16}-[0-9]+(-[0-9]+)?\\.json");
    return std::regex_match(name, pattern);
  }
  std::vector<std::string> chunkFiles(const std::string& sub = "ckpt") const {
    auto names = files(sub);
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !isChunkFile(n); }),
                names.end());
    return names;
  }
  // Runs with the test directory as the working directory.
  ProgramResult runHere(const std::vector<std::string>& args) const {
    char old[4096];
    if (getcwd(old, sizeof old) == nullptr || chdir(dir_.c_str()) != 0) return {};
    const auto result = runStudy(args);
    if (chdir(old) != 0) return {};
    return result;
  }

  std::string dir_;
};

const char design[] =
    "label,noncentrality,testCount,refCount,alpha,independent,df\n"
    "null,0,3,12,0.05,1,1\n"
    "\"alt, one\",4,1,20,0.05,1,1\n"
    "process,0,1,10,0.05,0,1\n"
    "formula process,2.5,2,8,1e-2,0,2\n";

const char header[] = "noncentrality,testCount,refCount,alpha,independent,df\n";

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
            "fills_per_replicate,exact_mean_rank,null_gof_p,burn_in,chunks,se_method,rank_sd,ess,"
            "p_rank0_se,exact_p_rank0,mean_rank_z,p_rank0_z,target_met,replicates_needed,interval_level");
  EXPECT_NE(one.out.find("\n\"alt, one\",4,1,20,0.05,1,1,3000,"), std::string::npos);
  EXPECT_NE(one.out.find(",overlapping_batch_means,"), std::string::npos);
}

// Every chunk of the record, run again with plain pvrank, gives back the
// cell's counts; the record holds the level, the costs and the rules.
TEST_F(StudyCommand, SidecarChunksRerunWithPvrank) {
  const std::string d = write("design.csv", design);
  const auto run = runStudy({"-r", "1000", "--level", "0.9", "-o", path("table.csv"), "--histogram", path("ranks.csv"), d});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const auto record = nlohmann::json::parse(readFile(path("table.csv.json")));
  EXPECT_EQ(record.at("base_seed"), 1);
  EXPECT_EQ(record.at("level"), 0.9);
  EXPECT_EQ(record.at("seed_function_version"), 3);
  EXPECT_EQ(record.at("columns").at(0), "label");
  std::map<std::pair<int, int>, std::uint64_t> rerun;
  for (const auto& cell : record.at("cells")) {
    const int number = cell.at("cell");
    EXPECT_GE(cell.at("fills").get<std::uint64_t>(), 1000u);
    EXPECT_GE(cell.at("cpu_seconds").get<double>(), 0.0);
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

// The number of chunks of each cell, from the record of a run.
std::vector<std::size_t> chunksOfCells(const nlohmann::json& record) {
  std::vector<std::size_t> out;
  for (const auto& cell : record.at("cells")) out.push_back(cell.at("chunks").size());
  return out;
}

// Killed part-way, the same command goes on from the stored chunks, runs
// only those missing and prints the table of an uninterrupted run.
TEST_F(StudyCommand, ResumeAfterAKillEqualsAnUninterruptedRun) {
  std::string cells = header;
  for (int i = 0; i < 6; ++i) cells += "0,1,10,0.0" + std::to_string(i + 2) + ",0,1\n";
  const std::string d = write("design.csv", cells);
  const std::vector<std::string> args = {"-r", "64000", "-j", "2", "--checkpoint", path("ckpt"), d};

  const pid_t pid = startStudy(args, path("err.txt"));
  ASSERT_GT(pid, 0);
  // Kill it outright once a few chunks are stored.
  ASSERT_EQ(runStudy({"-r", "64000", "-q", "-o", path("whole.csv"), d}).status, 0);
  const auto counts = chunksOfCells(nlohmann::json::parse(readFile(path("whole.csv.json"))));
  const std::size_t total = std::accumulate(counts.begin(), counts.end(), std::size_t{0});
  waitUntil([&] { return chunkFiles().size() >= 5; });
  kill(pid, SIGKILL);
  ASSERT_EQ(finish(pid), 128 + SIGKILL) << "the study ended before it could be killed";
  std::map<std::string, std::string> before;
  for (const auto& name : chunkFiles()) before[name] = readFile(path("ckpt/" + name));
  ASSERT_LT(before.size(), total);
  ASSERT_GE(before.size(), 4u);

  const auto resumed = runStudy(args);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err, "pvrank-study: found " + std::to_string(before.size()) + " of " + std::to_string(total) +
                             " chunks in '" + path("ckpt") + "'; running the other " +
                             std::to_string(total - before.size()) + " here\n");
  EXPECT_EQ(resumed.out, readFile(path("whole.csv")));
  for (const auto& [name, text] : before) EXPECT_EQ(readFile(path("ckpt/" + name)), text) << name;
  // No leftovers beside the chunks but the record of the study.
  EXPECT_EQ(chunkFiles().size(), total);
  auto after = files("ckpt");
  after.erase(std::remove_if(after.begin(), after.end(), isChunkFile), after.end());
  EXPECT_EQ(after, std::vector<std::string>{"study.json"});
}

// What a killed run left half-written, the next run of the same command
// removes: only files of its own pattern, of this host, of processes gone.
TEST_F(StudyCommand, TemporariesOfKilledRunsAreRemovedAndNothingElse) {
  const std::string d = write("design.csv", std::string(header) + "0,3,12,0.05,1,1\n");
  const std::string host = study::hostTag();
  const std::string dead = std::to_string(deadPid());
  const std::string live = std::to_string(getpid());
  ASSERT_EQ(mkdir(path("ckpt").c_str(), 0777), 0);
  const std::vector<std::string> stale = {
      "ckpt/.tmp-" + host + "-" + dead + "-0-cell-1-chunk-1.json",
      ".t.csv.tmp-" + host + "-" + dead + "-0.0",
      ".t.csv.json.tmp-" + host + "-" + dead + "-3.0",
      ".h.csv.tmp-" + host + "-" + dead + "-1.0",
  };
  const std::vector<std::string> others = {
      "ckpt/.tmp-otherhost-" + dead + "-0-cell-1-chunk-1.json",  // another host's: it may still run
      ".t.csv.tmp-" + host + "-" + live + "-0.0",                // a live process's
      ".u.csv.tmp-" + host + "-" + dead + "-0.0",                // another file's
      "t.csv.tmp" + dead,                                        // not the pattern
      "ckpt/notes.txt",
  };
  for (const auto& name : stale) write(name, "half");
  for (const auto& name : others) write(name, "keep");
  const auto run = runStudy({"-r", "100", "-o", path("t.csv"), "--histogram", path("h.csv"), "--checkpoint",
                             path("ckpt"), d});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& name : stale) EXPECT_NE(access(path(name).c_str(), F_OK), 0) << name;
  for (const auto& name : others) EXPECT_EQ(readFile(path(name)), "keep") << name;
}

// Every signal, at every stage, ends the run promptly with 128 + the signal:
// no table, no temporary file, and the chunks finished so far kept whole.
TEST_F(StudyCommand, SignalsAtEveryStage) {
  // Quick chunks first (the sign that it runs), then a cell of slow ones.
  const std::string small = write("design.csv", "replicates,noncentrality,testCount,refCount,alpha,independent,df\n"
                                                "3200,0,3,12,0.05,1,1\n100000000,0,1,1000,0.05,0,1\n");
  const struct {
    const char* stage;
    int signal;
  } cases[] = {
      {"reading", SIGINT}, {"planning", SIGINT}, {"running", SIGINT}, {"running", SIGTERM}, {"running", SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stage) + " " + strsignal(c.signal));
    std::system(("rm -rf '" + path("ckpt") + "' '" + path("fifo") + "'").c_str());
    std::string designPath = small;
    int fifo = -1;
    if (std::string(c.stage) != "running") {
      ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
      designPath = path("fifo");
    }
    const pid_t pid = startStudy({"-r", "100", "-o", path("t.csv"), "--checkpoint", path("ckpt"), designPath},
                                 path("err.txt"));
    ASSERT_GT(pid, 0);
    if (std::string(c.stage) == "running") {
      // Ready: a chunk has been stored.
      ASSERT_TRUE(waitUntil([&] {
        for (const auto& name : files("ckpt")) {
          if (isChunkFile(name)) return true;
        }
        return false;
      }));
    } else {
      // Ready: the study has opened the design (the open returns then).
      fifo = open(path("fifo").c_str(), O_WRONLY);
      ASSERT_GE(fifo, 0);
      std::string text = header;
      if (std::string(c.stage) == "planning") {
        // Many slow cells: the signal comes while they are read and planned.
        for (int i = 0; i < 200000; ++i) text += "0,1,1000,0.05,0,1\n";
      }
      ASSERT_EQ(::write(fifo, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      if (std::string(c.stage) == "planning") {
        close(fifo);
        fifo = -1;
      }
    }
    const auto sent = Clock::now();
    kill(pid, c.signal);
    const int status = finish(pid);
    const auto waited = Clock::now() - sent;
    if (fifo >= 0) close(fifo);
    EXPECT_EQ(status, 128 + c.signal) << readFile(path("err.txt"));
    // Stopping takes milliseconds; this bound only catches a hang.
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_NE(readFile(path("err.txt")).find("pvrank-study: interrupted"), std::string::npos) << readFile(path("err.txt"));
    for (const auto& name : files()) EXPECT_TRUE(name == "ckpt" || name == "design.csv" || name == "err.txt" || name == "fifo") << name;
    for (const auto& name : files("ckpt")) {
      EXPECT_TRUE(isChunkFile(name) || name == "study.json") << name;
      if (isChunkFile(name)) {
        EXPECT_FALSE(nlohmann::json::parse(readFile(path("ckpt/" + name)), nullptr, false).is_discarded()) << name;
      }
    }
  }
}

// A signal while an output is opened (a FIFO no one reads yet) ends the run
// as any other; a second signal ends it the default way, as the manual page
// says, even where the first cannot (a table stuck in a pipe no one reads).
TEST_F(StudyCommand, SignalsWhileWritingAndASecondSignal) {
  const std::string d = write("design.csv", std::string(header) + "0,3,12,0.05,1,1\n");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const pid_t opening = startStudy({"-r", "100", "-o", path("fifo"), d}, path("err.txt"));
  // A slow start (a sanitizer, a loaded machine) must not turn this into a
  // signal before the handlers are in place.
  EXPECT_TRUE(waitUntil([&] { return blockedOpening(opening); }, std::chrono::seconds(30)));
  kill(opening, SIGINT);
  EXPECT_EQ(finish(opening), 128 + SIGINT);
  EXPECT_NE(readFile(path("err.txt")).find("pvrank-study: interrupted"), std::string::npos) << readFile(path("err.txt"));

  // A table larger than a pipe holds, to a reader that never reads.
  std::string cells = header;
  for (int i = 0; i < 3000; ++i) cells += "0,3," + std::to_string(12 + i) + ",0.05,1,1\n";
  const std::string many = write("many.csv", cells);
  const pid_t stuck = startStudy({"-r", "20", "-j", "2", "-o", path("fifo"), many}, path("err.txt"));
  const int reader = open(path("fifo").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  char first;
  ASSERT_EQ(read(reader, &first, 1), 1);  // the table has begun
  kill(stuck, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(stuck, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(stuck, &status, 0), stuck);
  close(reader);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
}

// Shards share one checkpoint directory; the run without --shard only
// summarises, and prints what one run prints. A study with another seed
// keeps its own chunks beside.
TEST_F(StudyCommand, ShardsThenSummaryEqualOneRun) {
  const std::string d = write("design.csv", design);
  for (const char* shard : {"1/3", "2/3", "3/3"}) {
    const auto part = runStudy({"-r", "50000", "-s", "9", "--shard", shard, "--checkpoint", path("ckpt"), d});
    ASSERT_EQ(part.status, 0) << part.err;
    EXPECT_EQ(part.out, "");
  }
  const auto summary = runStudy({"-r", "50000", "-s", "9", "--require-complete", "--checkpoint", path("ckpt"), d});
  const auto single = runStudy({"-r", "50000", "-s", "9", "-o", path("single.csv"), d});
  ASSERT_EQ(summary.status, 0) << summary.err;
  EXPECT_EQ(summary.out, readFile(path("single.csv")));
  const auto counts = chunksOfCells(nlohmann::json::parse(readFile(path("single.csv.json"))));
  const std::size_t total = std::accumulate(counts.begin(), counts.end(), std::size_t{0});
  EXPECT_EQ(chunkFiles().size(), total);
  EXPECT_EQ(summary.err, "pvrank-study: found " + std::to_string(total) + " of " + std::to_string(total) + " chunks in '" +
                             path("ckpt") + "'; none left to run\n");
  const auto other = runStudy({"-r", "50000", "-s", "10", "--checkpoint", path("ckpt"), d});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.err.rfind("pvrank-study: found 0 of ", 0), 0u) << other.err;
  EXPECT_EQ(chunkFiles().size(), 2 * total);
}

// Shards of a target study running at once, as an array's tasks do: each
// looks at chunks that another may be putting in place at that moment.
TEST_F(StudyCommand, TargetShardsAtOnceThenSummaryEqualOneRun) {
  const std::string d = write("design.csv", std::string(header) +
                                                "0,3,12,0.05,1,1\n4,1,20,0.05,1,1\n0,1,10,0.05,0,1\n2.5,2,30,0.01,1,2.5\n");
  // The target options, then `more`.
  const auto target = [](std::vector<std::string> more) {
    std::vector<std::string> args{"-r", "3200", "-s", "7", "--target", "mean_rank=0.05", "--target", "p_rank0=0.01",
                                  "--max-replicates", "1e6", "-j", "1"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const auto single = runStudy(target({d}));
  ASSERT_EQ(single.status, 0) << single.err;
  // The race is narrow: a few rounds, each with a new store.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::system(("rm -rf '" + path("ckpt") + "'").c_str());
    std::vector<pid_t> shards;
    for (int i = 1; i <= 4; ++i) {
      shards.push_back(startStudy(target({"--shard", std::to_string(i) + "/4", "--checkpoint", path("ckpt"), d}),
                                  path("err" + std::to_string(i) + ".txt")));
    }
    for (int i = 1; i <= 4; ++i) {
      EXPECT_EQ(finish(shards[static_cast<std::size_t>(i - 1)]), 0) << readFile(path("err" + std::to_string(i) + ".txt"));
    }
    const auto summary = runStudy(target({"--require-complete", "--checkpoint", path("ckpt"), d}));
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(summary.out, single.out);
  }
}

// A lost shard is noticed: the summary run says what it found, and with
// --require-complete runs nothing and names the shards to run again.
TEST_F(StudyCommand, SummaryRunAccountsForMissingChunks) {
  const std::string d = write("design.csv", design);
  const std::string ckpt = path("ckpt");
  ASSERT_EQ(runStudy({"-r", "200000", "-o", path("single.csv"), d}).status, 0);
  const auto counts = chunksOfCells(nlohmann::json::parse(readFile(path("single.csv.json"))));
  for (const char* shard : {"1/4", "3/4", "4/4"}) {
    ASSERT_EQ(runStudy({"-r", "200000", "--shard", shard, "--checkpoint", ckpt, d}).status, 0);
  }
  const auto refused = runStudy({"-r", "200000", "--require-complete", "--checkpoint", ckpt, "-o", path("t.csv"), d});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // Shard 2 of 4 holds plan positions 1, 5, 9, ...
  std::vector<std::string> lost;
  std::size_t position = 0;
  for (std::size_t cell = 0; cell < counts.size(); ++cell) {
    for (std::size_t chunk = 0; chunk < counts[cell]; ++chunk, ++position) {
      if (position % 4 == 1) lost.push_back("cell " + std::to_string(cell + 1) + " chunk " + std::to_string(chunk + 1));
    }
  }
  const std::size_t total = position;
  ASSERT_GT(lost.size(), 5u);
  std::string listed;
  for (std::size_t i = 0; i < 5; ++i) listed += lost[i] + ", ";
  EXPECT_EQ(refused.err, "pvrank-study: " + std::to_string(lost.size()) + " of " + std::to_string(total) +
                             " chunks are missing from '" + ckpt + "' (" + listed +
                             "...); their shards (of 4): 2; run those again, or leave out --require-complete to run "
                             "them here\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"ckpt", "design.csv", "single.csv", "single.csv.json"}));

  // Without the record of the shard count the shards are not named.
  ASSERT_EQ(unlink((ckpt + "/shards.json").c_str()), 0);
  const auto unnamed = runStudy({"-r", "200000", "--require-complete", "--checkpoint", ckpt, d});
  EXPECT_EQ(unnamed.status, 1);
  EXPECT_NE(unnamed.err.find("(" + listed + "...); run those again"), std::string::npos) << unnamed.err;

  const auto filled = runStudy({"-r", "200000", "--checkpoint", ckpt, d});
  ASSERT_EQ(filled.status, 0) << filled.err;
  EXPECT_EQ(filled.err, "pvrank-study: found " + std::to_string(total - lost.size()) + " of " + std::to_string(total) +
                            " chunks in '" + ckpt + "'; running the other " + std::to_string(lost.size()) + " here\n");
  EXPECT_EQ(filled.out, readFile(path("single.csv")));
}

// What "found F of T chunks ...; running the other N here" says.
struct Found {
  std::size_t found = 0, total = 0, run = 0;
};
Found foundLine(const std::string& err) {
  std::smatch m;
  Found f;
  if (std::regex_search(err, m, std::regex("found ([0-9]+) of ([0-9]+) chunks .*running the other ([0-9]+) here"))) {
    f = {std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[3])};
  } else if (std::regex_search(err, m, std::regex("found ([0-9]+) of ([0-9]+) chunks .*none left to run"))) {
    f = {std::stoul(m[1]), std::stoul(m[2]), 0};
  }
  return f;
}

// More replicates, fewer, and rows added anywhere, over one checkpoint: the
// table of a fresh run, and only the new chunks run (and at most the last
// one of each cell again).
TEST_F(StudyCommand, AStudyGrowsOverItsCheckpoint) {
  const std::string d = write("design.csv", design);
  const std::string ckpt = path("ckpt");
  std::size_t before = 0;
  for (const char* replicates : {"100000", "300000", "250000", "300000"}) {
    SCOPED_TRACE(replicates);
    const auto run = runStudy({"-r", replicates, "--checkpoint", ckpt, d});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, runStudy({"-r", replicates, d}).out);
    const Found f = foundLine(run.err);
    EXPECT_EQ(f.found + f.run, f.total) << run.err;
    EXPECT_LE(f.run, f.total > before ? f.total - before + 4 : 4) << run.err;
    before = f.total;
  }
  EXPECT_EQ(foundLine(runStudy({"-r", "300000", "--checkpoint", ckpt, d}).err).run, 0u);
  const auto grown = runStudy({"-r", "300000", d});
  const std::string shuffled = write("shuffled.csv", std::string("label,noncentrality,testCount,refCount,alpha,independent,df\n") +
                                                          "new,0,2,5,0.1,1,1\nprocess,0,1,10,0.05,0,1\nnull,0,3,12,0.05,1,1\n");
  const auto edited = runStudy({"-r", "300000", "--checkpoint", ckpt, shuffled});
  ASSERT_EQ(edited.status, 0) << edited.err;
  const Found f = foundLine(edited.err);
  EXPECT_EQ(f.run, foundLine(runStudy({"-r", "300000", "--checkpoint", path("alone"), write("new.csv", std::string(header) + "0,2,5,0.1,1,1\n")}).err).run);
  for (const char* row : {"\nprocess,", "\nnull,"}) {
    const auto line = [row](const std::string& table) {
      const auto at = table.find(row);
      return table.substr(at, table.find('\n', at + 1) - at);
    };
    EXPECT_EQ(line(edited.out), line(grown.out)) << row;
  }
}

// A chunk file is used only when it is whole and consistent: every kind of
// damage is refused with the file's name and what to do; another study's
// file as a usage error. The file is left as it was, and no table written.
TEST_F(StudyCommand, TamperedCheckpointsAreRefused) {
  const std::string d = write("design.csv", std::string(header) + "0,3,12,0.05,1,1\n0,1,10,0.5,0,1\n");
  const std::vector<std::string> args = {"-r", "1000", "--checkpoint", path("ckpt"), "-o", path("t.csv"), d};
  ASSERT_EQ(runStudy(args).status, 0);
  const auto chunks = chunkFiles();
  ASSERT_EQ(chunks.size(), 2u);
  // One file of each cell: the null cell's and the process cell's (with windows).
  std::map<bool, std::string> byKind;
  for (const auto& name : chunks) {
    const auto json = nlohmann::json::parse(readFile(path("ckpt/" + name)));
    byKind[!json.at("windows").empty()] = name;
  }
  ASSERT_EQ(byKind.size(), 2u);
  using Edit = std::function<void(nlohmann::json&)>;
  const double huge = 1.7e308;
  const struct {
    const char* kind;
    bool process;
    Edit edit;
    std::string text;  // instead of an edit
    int status;
    const char* message;
  } cases[] = {
      {"rank beyond refCount", false, [](nlohmann::json& j) { j["histogram"].back()[0] = 999999; }, "", 1,
       "is damaged (rank 999999 outside 0 to refCount 12)"},
      {"negative rank", false, [](nlohmann::json& j) { j["histogram"][0][0] = -1; }, "", 1,
       "is damaged (rank -1 outside 0 to refCount 12)"},
      {"duplicate rank", false, [](nlohmann::json& j) { j["histogram"][1][0] = j["histogram"][0][0]; }, "", 1,
       "is damaged (ranks not strictly ascending)"},
      {"counts that wrap", false, [](nlohmann::json& j) {
         j["histogram"] = nlohmann::json::array({{0, 9223372036854775808u}, {1, 9223372036854775808u}, {2, 1000}});
       }, "", 1, "is damaged (its counts do not add up to its replicates)"},
      {"count -1", false, [](nlohmann::json& j) { j["histogram"][0][1] = -1; }, "", 1, "is damaged (a count is not a whole number"},
      {"count 0", false, [](nlohmann::json& j) { j["histogram"][0][1] = 0; }, "", 1, "is damaged (its counts do not add up"},
      {"fills below replicates", false, [](nlohmann::json& j) { j["fills"] = 99; }, "", 1, "is damaged (fills that cannot be)"},
      {"fills of 2^63", false, [](nlohmann::json& j) { j["fills"] = 9223372036854775808u; }, "", 1,
       "is damaged (fills that cannot be)"},
      {"fills edited", false, [](nlohmann::json& j) { j["fills"] = j["fills"].get<int>() + 1; }, "", 1,
       "is damaged (its checksum does not match its content)"},
      {"counts moved, total kept", false, [](nlohmann::json& j) {
         j["histogram"][0][1] = j["histogram"][0][1].get<int>() + 1;
         j["histogram"][1][1] = j["histogram"][1][1].get<int>() - 1;
       }, "", 1, "is damaged (its checksum does not match its content)"},
      {"no checksum", false, [](nlohmann::json& j) { j.erase("checksum"); }, "", 1, "is damaged (no checksum)"},
      {"cut short", false, {}, "{\"format\":3,", 1, "is damaged (not a chunk file: not JSON)"},
      {"not an object", false, {}, "[1,2,3]", 1, "is damaged (not a chunk file)"},
      {"arguments not eight texts", false, [](nlohmann::json& j) { j["pvrank"][7] = 12345; }, "", 1,
       "is damaged (its pvrank arguments are not eight texts)"},
      {"another seed", false, [](nlohmann::json& j) { j["pvrank"][7] = "12345"; }, "", 2,
       "belongs to another study (its pvrank arguments differ)"},
      {"another version", false, [](nlohmann::json& j) { j.erase("format"); }, "", 2,
       "belongs to another study (written by another version of pvrank-study)"},
      {"another burn-in", true, [](nlohmann::json& j) { j["discard"] = 7; }, "", 2, "belongs to another study (its discard differs)"},
      {"another cell", false, [](nlohmann::json& j) { j["cell"][1] = "4"; }, "", 2, "belongs to another study (its cell differs)"},
      {"another place", true, [](nlohmann::json& j) { j["chunk"] = 2; }, "", 2, "belongs to another study (its chunk differs)"},
      {"windows missing", true, [](nlohmann::json& j) { j["windows"] = nlohmann::json::array(); }, "", 1,
       "is damaged (its windows do not fit its replicates)"},
      {"windows not a list", true, [](nlohmann::json& j) { j["windows"] = 3; }, "", 1, "is damaged (its windows are not a list)"},
      {"window count", true, [](nlohmann::json& j) { j["windows"][2][1] = 5; }, "", 1,
       "is damaged (its windows of 4 do not fit its replicates)"},
      {"window size", true, [](nlohmann::json& j) { j["windows"][2][0] = 8; }, "", 1,
       "is damaged (its windows of 4 are not where they belong)"},
      {"window squares too large", true, [huge](nlohmann::json& j) { j["windows"][3][4] = huge; }, "", 1,
       "is damaged (its windows of 8 cannot be)"},
      {"window sum too large", true, [](nlohmann::json& j) { j["windows"][3][3] = -1e300; }, "", 1,
       "is damaged (its windows of 8 cannot be)"},
      {"sum beyond its squares", true, [](nlohmann::json& j) {
         j["windows"][3][3] = -1000.0;
         j["windows"][3][4] = 1.0;
       }, "", 1, "is damaged (its windows of 8 cannot be)"},
      {"zero windows above 1 a replicate", true, [](nlohmann::json& j) { j["windows"][3][5] = 9; }, "", 1,
       "is damaged (its windows of 8 cannot be)"},
      {"window not eight numbers", true, [](nlohmann::json& j) { j["windows"][0] = nlohmann::json::array({1, 2}); }, "", 1,
       "is damaged (its windows of 1 are not eight numbers)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string name = byKind.at(c.process);
    const std::string file = path("ckpt/" + name);
    const std::string original = readFile(file);
    std::string text = c.text;
    if (c.edit) {
      nlohmann::json edited = nlohmann::json::parse(original);
      c.edit(edited);
      text = edited.dump();
    }
    write("ckpt/" + name, text);
    unlink(path("t.csv").c_str());
    const auto run = runStudy(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err.rfind("pvrank-study: chunk file '" + name + "' in '" + path("ckpt") + "' " + c.message, 0), 0u)
        << run.err;
    if (c.status == 1) {
      EXPECT_NE(run.err.find("delete it and run the same command again"), std::string::npos) << run.err;
    }
    EXPECT_EQ(readFile(file), text);
    EXPECT_NE(access(path("t.csv").c_str(), F_OK), 0);
    write("ckpt/" + name, original);
  }
  // Deleted, it is run again, to the same counts.
  const std::string file = path("ckpt/" + byKind.at(false));
  const auto before = nlohmann::json::parse(readFile(file));
  unlink(file.c_str());
  EXPECT_EQ(runStudy(args).status, 0);
  EXPECT_EQ(nlohmann::json::parse(readFile(file)).at("histogram"), before.at("histogram"));
}

// A chunk file that is no regular file (a pipe, a device) is damage, found
// at once: no hang, no memory without end.
TEST_F(StudyCommand, SpecialFilesInPlaceOfChunks) {
  const std::string d = write("design.csv", std::string(header) + "0,3,12,0.05,1,1\n");
  const std::vector<std::string> args = {"-r", "1000", "--checkpoint", path("ckpt"), d};
  ASSERT_EQ(runStudy(args).status, 0);
  const std::string name = chunkFiles().at(0);
  const std::string file = path("ckpt/" + name);
  const struct {
    const char* kind;
    std::function<void()> make;
  } cases[] = {
      {"a FIFO", [&file] { ASSERT_EQ(mkfifo(file.c_str(), 0666), 0); }},
      {"a link to /dev/zero", [&file] { ASSERT_EQ(symlink("/dev/zero", file.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    unlink(file.c_str());
    c.make();
    const auto run = runStudy(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("pvrank-study: chunk file '" + name + "' in '" + path("ckpt") + "' is damaged (not a regular file)", 0), 0u)
        << run.err;
  }
}

// A checkpoint of an older pvrank-study, whose chunks were another sequence,
// is another study's.
TEST_F(StudyCommand, OlderCheckpointsAreAnotherStudys) {
  const std::string d = write("design.csv", std::string(header) + "0,3,12,0.05,1,1\n");
  ASSERT_EQ(mkdir(path("ckpt").c_str(), 0777), 0);
  write("ckpt/cell-1-chunk-1.json", "{}");
  const auto run = runStudy({"-r", "100", "--checkpoint", path("ckpt"), d});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("belongs to another study (its chunk files, such as 'cell-1-chunk-1.json', were written by an "
                         "older pvrank-study"),
            std::string::npos)
      << run.err;
}

TEST_F(StudyCommand, BadDesignFilesAndUsage) {
  const std::string cell = std::string(header) + "0,3,12,0.05,1,1\n";
  const struct {
    std::string text;  // the design file "D"
    std::vector<std::string> args;
    int status;
    std::string message;
  } rows[] = {
      {"noncentrality,testCount,refCount,alpha,independent\n0,3,12,0.05,1\n", {}, 2, "D:1: missing column 'df'"},
      {std::string(header) + "0,3,12,0.05,1,1\n0,3,12,five,1,1\n", {}, 2, "D:3: column alpha: alpha is not a number: 'five'"},
      {std::string(header) + "0,2.5,12,0.05,1,1\n", {}, 2, "D:2: column testCount: testCount must be a whole number: '2.5'"},
      // Lines end with CR alone: still the right line.
      {"noncentrality,testCount,refCount,alpha,independent,df\r0,3,12,0.05,1,1\r0,3,12,-1,1,1\r", {}, 2,
       "D:3: column alpha: alpha must not be negative: '-1'"},
      {std::string(header) + "0,3,12,0.05,1,1\r\n\r\n0,3,-12,0.05,1,1\r\n", {}, 2,
       "D:4: column refCount: refCount must not be negative: '-12'"},
      {"", {}, 2, "D: empty design: no header line"},
      {"\n\n", {}, 2, "D: empty design: no header line"},
      {header, {}, 2, "D: no cells: the design has a header but no rows"},
      {"df,noncentrality,testCount,refCount,alpha,independent,df\n", {}, 2, "D:1: column 'df' appears twice"},
      {std::string(header) + "0,3,12,\"0.05,1,1\n", {}, 2, "D:2: not CSV"},
      {cell, {"-r", "0"}, 2, "replicates must lie between 1 and 1e15: '0'"},
      {cell, {"-r", "1e16"}, 2, "replicates must lie between 1 and 1e15: '1e16'"},
      {cell, {"-r", "2.5"}, 2, "replicates must be a whole number: '2.5'"},
      {cell, {"-r", "10", "-j", "0"}, 2, "jobs must lie between 1 and 4096: '0'"},
      {cell, {"-r", "10", "--level", "95"}, 2, "level must lie strictly between 0 and 1: '95'"},
      {cell, {"-j", "2"}, 2, "--replicates (-r) is required"},
      {std::string("noncentrality,testCount,refCount,alpha,independent,df,replicates\n0,3,12,0.05,1,1,\n"), {"-s", "3"}, 2,
       "D:2: column replicates: empty, and no default number of replicates given"},
      {cell, {"-r", "5", "--shard", "1/2"}, 2, "--shard needs --checkpoint"},
      {cell, {"-r", "5", "--shard", "3/2", "--checkpoint", "C"}, 2, "--shard's I must lie between 1 and 2: '3'"},
      {cell, {"-r", "5", "--frobnicate"}, 2, "unknown option '--frobnicate'"},
      {cell, {"-r", "5", "-x"}, 2, "unknown option '-x'"},
      {cell, {"-r", "5", "--require-complete"}, 2, "--require-complete needs --checkpoint DIR"},
      {cell, {"-r", "5", "--require-complete", "--shard", "1/2", "--checkpoint", "C"}, 2,
       "--require-complete is for the summary run, without --shard"},
      {cell, {"-r", "5", "--checkpoint", ""}, 2, "--checkpoint needs a directory: ''"},
      {cell, {"-r", "5", "-o", "/nonexistent/dir/t.csv"}, 1,
       "cannot create '/nonexistent/dir/t.csv': No such file or directory"},
      {cell, {"-r", "5", "-o", "/dev/full"}, 1, "cannot write '/dev/full'"},
      {cell, {"-r", "5", "-o", "D"}, 2, "-o and the design name the same file 'D'"},
      {cell, {"-r", "5", "-o", "T", "--histogram", "T"}, 2, "-o and --histogram name the same file 'T'"},
      {cell, {"-r", "5", "-o", "T", "--histogram", "./T.json"}, 2,
       "-o's record and --histogram name the same file './T.json'"},
      {cell, {"-r", "5", "--checkpoint", ".", "--histogram", "study.json"}, 2,
       "the record of the study and --histogram name the same file 'study.json'"},
      // Outputs inside a checkpoint directory that is not there yet.
      {cell, {"-r", "5", "--checkpoint", "new", "--histogram", "./new/study.json"}, 2,
       "the record of the study and --histogram name the same file './new/study.json'"},
      {cell, {"-r", "5", "--checkpoint", "new", "-o", "new/t.csv", "--histogram", "./new/../new/t.csv"}, 2,
       "-o and --histogram name the same file './new/../new/t.csv'"},
      // Nor on the checkpoint's own files.
      {cell, {"-r", "5", "--checkpoint", "new/", "-o", "t.csv", "--histogram", "new/0123456789abcdef-1.json"}, 2,
       "--histogram names 'new/0123456789abcdef-1.json', a file that --checkpoint DIR keeps"},
      {cell, {"-r", "5", "--checkpoint", "new", "-o", "new/shards.json"}, 2,
       "-o names 'new/shards.json', a file that --checkpoint DIR keeps"},
      {cell, {"-r", "5", "--re", "4"}, 2, "ambiguous option '--re': --replicates, --require-complete"},
      {cell, {"-r", "5", "--checkpoint", "dangling"}, 1,
       "checkpoint directory 'dangling' is a symbolic link to 'nowhere', which does not exist"},
  };
  ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
  for (const auto& row : rows) {
    write("D", row.text);
    std::vector<std::string> args = row.args;
    if (args.empty()) args = {"-r", "10"};
    args.push_back("D");
    const auto files0 = files();
    // Run from the test directory so that "D" names the file as given.
    const auto result = runHere(args);
    SCOPED_TRACE(row.text + " | " + row.message);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.out, "");
    const std::string first = result.err.substr(0, result.err.find('\n'));
    EXPECT_EQ(first.rfind("pvrank-study: " + row.message, 0), 0u) << result.err;
    EXPECT_EQ(files(), files0);
  }
}

// A table to a terminal, a pipe or /dev/null has no record beside it: the
// record goes into the checkpoint, or nowhere.
TEST_F(StudyCommand, NoRecordBesideASpecialFile) {
  write("D", std::string(header) + "0,3,12,0.05,1,1\n");
  ASSERT_EQ(mkfifo(path("pipe").c_str(), 0666), 0);
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> files;
  } cases[] = {
      {{"-r", "50", "-o", "/dev/null", "D"}, {"D", "pipe"}},
      {{"-r", "50", "-o", "/dev/null", "--checkpoint", "ck", "D"}, {"D", "ck", "pipe"}},
  };
  for (const auto& c : cases) {
    const auto run = runHere(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(files(), c.files);
  }
  EXPECT_EQ(access("/dev/null.json", F_OK), -1);
  EXPECT_EQ(access(path("ck/study.json").c_str(), F_OK), 0);
  // A pipe as -o: the table comes through it, and no record is looked for beside it.
  std::string seen;
  std::thread reader([&seen, this] { seen = readFile(path("pipe")); });
  const auto piped = runHere({"-r", "50", "-o", "pipe", "D"});
  reader.join();
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(seen, runHere({"-r", "50", "D"}).out);
}

// Options in any order (GNU style), with -- ending them; -o - is standard
// output; an option without its value says so.
TEST_F(StudyCommand, OptionsInAnyOrder) {
  write("D", std::string(header) + "0,3,12,0.05,1,1\n");
  write("-D", std::string(header) + "0,3,12,0.05,1,1\n");
  const auto plain = runHere({"-r", "300", "D"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"D", "-r", "300"}, {"-o", "-", "D", "--replicates=300"}, {"-r", "300", "--", "-D"}}) {
    const auto run = runHere(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, plain.out);
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"-D", "D"}));
  // --histogram - is standard output too, once the table has a file.
  const auto counts = runHere({"-r", "300", "-o", "T", "--histogram", "H", "D"});
  const auto piped = runHere({"-r", "300", "-o", "T", "--histogram", "-", "D"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, readFile(path("H")));
  EXPECT_EQ(counts.out, "");
  const auto both = runHere({"-r", "300", "--histogram", "-", "D"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err.rfind("pvrank-study: --histogram - and the table both go to standard output", 0), 0u) << both.err;
  EXPECT_EQ(files(), (std::vector<std::string>{"-D", "D", "H", "T", "T.json"}));
  for (const auto& option : {"-o", "-r", "--output", "--histogram", "--level"}) {
    const auto run = runHere({"D", option});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err.rfind("pvrank-study: option '" + std::string(option) + "' needs a value\n", 0), 0u) << run.err;
  }
}

// Names, labels and headers with any bytes: the table is written as given,
// the record holds them in its documented form, messages escape them.
TEST_F(StudyCommand, AnyBytesInNamesLabelsAndHeaders) {
  const std::string odd = "\xff\x1b[7mEVIL";
  const std::string d = write("d\xff.csv", "lab" + odd + ",noncentrality,testCount,refCount,alpha,independent,df\n" + odd +
                                              ",0,3,12,0.05,1,1\n");
  const std::string out = path("t\xfe.csv");
  const auto run = runStudy({"-r", "100", "-o", out, "--checkpoint", path("ck\xfd"), d});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(out).rfind("lab" + odd + ",noncentrality,", 0), 0u);
  EXPECT_NE(readFile(out).find("\n" + odd + ",0,3,12,"), std::string::npos);
  const auto record = nlohmann::json::parse(readFile(out + ".json"));
  EXPECT_EQ(record.at("columns").at(0), nlohmann::json({{"hex", "6c6162ff1b5b376d4556494c"}}));
  EXPECT_EQ(record.at("cells").at(0).at("design").at(0), nlohmann::json({{"hex", "ff1b5b376d4556494c"}}));
  const std::string name = record.at("design").at("hex");
  EXPECT_EQ(name.substr(name.size() - 12), "64ff2e637376");
  EXPECT_EQ(record.at("columns").at(1), "noncentrality");
  // Messages quote such paths escaped and cut to 48 characters.
  const std::string evil = "/nonexistent/" + odd + "/" + std::string(3000, 'x') + ".csv";
  const auto refused = runStudy({"-r", "100", "-o", evil, d});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find('\xff'), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("'/nonexistent/\\xff\\x1b[7mEVIL/"), std::string::npos) << refused.err;
  EXPECT_LT(refused.err.size(), 200u) << refused.err;
  // A design's name in a "file:line:" prefix is escaped the same way.
  write("bad\x1b.csv", std::string(header) + "0,3,-1,0.05,1,1\n");
  const auto bad = runStudy({"-r", "100", path("bad\x1b.csv")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.find('\x1b'), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("\\x1b.csv':2: column refCount"), std::string::npos) << bad.err;
}

// A file-size limit or a full disk: a message and status 1, no temporary
// file left, no table half-written.
TEST_F(StudyCommand, FileSizeLimitsAndFullDisks) {
  std::string cells = header;
  for (int i = 0; i < 40; ++i) cells += "0,3,12,0.05,1,1\n";
  const std::string d = write("design.csv", cells);
  const auto limited = [](rlim_t bytes) {
    return [bytes] {
      const rlimit limit{bytes, bytes};
      setrlimit(RLIMIT_FSIZE, &limit);
    };
  };
  const struct {
    const char* what;
    std::vector<std::string> args;
    rlim_t limit;
    const char* message;
  } cases[] = {
      {"table", {"-r", "100", "-o", path("t.csv"), d}, 4000, "pvrank-study: cannot write '"},
      {"checkpoint", {"-r", "100", "--checkpoint", path("ckpt"), d}, 200, "pvrank-study: cannot write checkpoint file '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Standard error to a pipe: the limit is for files.
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t pid = startStudy(c.args, "", "", limited(c.limit), pipeEnds);
    close(pipeEnds[1]);
    std::string err;
    char buffer[4096];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    EXPECT_EQ(finish(pid), 1);
    if (err.rfind("pvrank-study: found", 0) == 0) err.erase(0, err.find('\n') + 1);
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    EXPECT_NE(err.find("File too large"), std::string::npos) << err;
    for (const auto& name : files()) EXPECT_TRUE(name == "ckpt" || name == "design.csv") << name;
    for (const auto& name : files("ckpt")) EXPECT_TRUE(isChunkFile(name)) << name;
  }
  // Standard output on a full disk.
  const auto full = testing::runProgram(PVRANK_STUDY_EXE, {"-r", "100", d}, "/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "pvrank-study: cannot write to standard output: No space left on device\n");
}

// A plan whose own records would not fit in the memory is refused at once,
// with the memory rule's message, rather than killed part-way.
TEST_F(StudyCommand, PlanBeyondMemoryIsRefused) {
  if (testing::sanitizerNeedsTheAddressSpace) GTEST_SKIP() << "the sanitizer needs more address space than the limit leaves";
  std::string cells = header;
  for (int i = 0; i < 20; ++i) cells += "0,3,12,0.05,1,1\n";
  const std::string d = write("design.csv", cells);
  const pid_t pid = startStudy({"-r", "1e15", "-o", path("t.csv"), "--checkpoint", path("ckpt"), d}, path("err.txt"), "", [] {
    const rlimit limit{256u << 20, 256u << 20};
    setrlimit(RLIMIT_AS, &limit);
  });
  EXPECT_EQ(finish(pid, std::chrono::seconds(30)), 1);
  const std::string err = readFile(path("err.txt"));
  EXPECT_TRUE(std::regex_search(err, std::regex("^pvrank-study: the study's records \\([0-9]+ chunks of 20 cells\\) need ")))
      << err;
  EXPECT_NE(err.find(", more than this machine's 0.2 GiB of memory\n"), std::string::npos) << err;
  EXPECT_EQ(files(), (std::vector<std::string>{"ckpt", "design.csv", "err.txt"}));
  EXPECT_TRUE(files("ckpt").empty());
}

// A design that gives each cell its own count needs no -r.
TEST_F(StudyCommand, ReplicatesColumn) {
  const std::string d = write("design.csv", "label,replicates,noncentrality,testCount,refCount,alpha,independent,df\n"
                                            "a,300,0,3,12,0.05,1,1\nb,,0,3,12,0.05,1,1\n");
  const auto alone = runStudy({"-r", "200", d});
  ASSERT_EQ(alone.status, 0) << alone.err;
  EXPECT_NE(alone.out.find("\na,0,3,12,0.05,1,1,300,"), std::string::npos) << alone.out;
  EXPECT_NE(alone.out.find("\nb,0,3,12,0.05,1,1,200,"), std::string::npos) << alone.out;
  const auto refused = runStudy({d});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("design.csv:3: column replicates: empty"), std::string::npos) << refused.err;
}

// The fields of every line of a CSV text without quotes, from field `from` on.
std::vector<std::string> fieldsFrom(const std::string& text, std::size_t from) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::size_t at = 0;
    for (std::size_t k = 0; k < from; ++k) at = line.find(',', at) + 1;
    lines.push_back(line.substr(at));
  }
  return lines;
}

// Designs as R's write.csv and pandas' to_csv write them by default: the row
// labels in a first column without a name (quoted by R), logicals as TRUE or
// True, whole numbers as 0.0, a missing count as NA or nothing; a tool may
// put a second byte-order mark before them. Each is read as the plain design
// it stands for, its labels carried as the table's first column, with the
// empty name the file gave it.
TEST_F(StudyCommand, DesignsFromRAndPandasWriters) {
  const std::string plain = "noncentrality,testCount,refCount,alpha,independent,df,replicates\n"
                            "0,3,12,0.05,1,1,\n4,1,20,0.05,1,1,500\n0,1,10,0.05,0,1,\n";
  const std::string pandas = ",noncentrality,testCount,refCount,alpha,independent,df,replicates\n"
                             "0,0.0,3,12,0.05,True,1,\n1,4.0,1,20,0.05,True,1,500.0\n2,0.0,1,10,0.05,False,1,\n";
  const std::string r = "\"\",\"noncentrality\",\"testCount\",\"refCount\",\"alpha\",\"independent\",\"df\",\"replicates\"\r\n"
                        "\"a\",0,3,12,0.05,TRUE,1,NA\r\n\"b\",4,1,20,0.05,TRUE,1,500\r\n\"c\",0,1,10,0.05,FALSE,1,NA\r\n";
  const std::string bom = "\xEF\xBB\xBF";
  const auto expected = runStudy({"-r", "300", write("plain.csv", plain)});
  ASSERT_EQ(expected.status, 0) << expected.err;
  const struct {
    std::string text;
    std::vector<std::string> rows;  // each row in the table, to its replicates
  } files[] = {
      {pandas, {"0,0.0,3,12,0.05,True,1,300", "1,4.0,1,20,0.05,True,1,500", "2,0.0,1,10,0.05,False,1,300"}},
      {bom + bom + pandas, {"0,0.0,3,12,0.05,True,1,300", "1,4.0,1,20,0.05,True,1,500", "2,0.0,1,10,0.05,False,1,300"}},
      {r, {"a,0,3,12,0.05,TRUE,1,300", "b,4,1,20,0.05,TRUE,1,500", "c,0,1,10,0.05,FALSE,1,300"}},
  };
  for (const auto& file : files) {
    const auto run = runStudy({"-r", "300", write("d.csv", file.text)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind(",noncentrality,testCount,refCount,alpha,independent,df,replicates,mean_rank,", 0), 0u)
        << run.out;
    EXPECT_EQ(fieldsFrom(run.out, 7), fieldsFrom(expected.out, 6));
    for (const auto& row : file.rows) EXPECT_NE(run.out.find("\n" + row + ","), std::string::npos) << row;
  }
  // Messages name the line, labels or not.
  const auto bad = runStudy({"-r", "300", write("d.csv", pandas + "3,0.0,3,12,-0.05,True,1,\n")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.rfind("pvrank-study: " + path("d.csv") + ":5: column alpha: alpha must not be negative", 0), 0u)
      << bad.err;
}

// What pvrank-study writes to a terminal on standard error.
std::string onTerminal(const std::vector<std::string>& args) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(PVRANK_STUDY_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execv(PVRANK_STUDY_EXE, argv.data());
    _exit(127);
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
  const std::string shown = onTerminal({"-r", "200000", d});
  EXPECT_NE(shown.find("\r\033[Kpvrank-study: "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" chunks, "), std::string::npos) << shown;
  EXPECT_NE(shown.find("% of the work"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
  EXPECT_EQ(onTerminal({"-q", "-r", "20000", d}), "");
  // Not a terminal: nothing (the other tests see empty standard error too).
  EXPECT_EQ(runStudy({"-r", "20000", d}).err, "");
}

// A cell whose record set cannot fit is refused before any work, as pvrank
// refuses it.
TEST_F(StudyCommand, RecordSetBeyondMemoryIsRefused) {
  if (memoryLimit() >= bytesForRecords(2147483647)) GTEST_SKIP() << "this machine has memory for the largest record set";
  const std::string d = write("design.csv", std::string(header) + "0,147483647,2000000000,1,1,1\n");
  const auto run = runStudy({"-r", "10", "-o", path("t.csv"), d});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("pvrank-study: 2147483647 records (testCount + refCount) need"), std::string::npos) << run.err;
  EXPECT_EQ(files(), std::vector<std::string>{"design.csv"});
}

// A cell whose rank law the 2^-32 grid changes is named in one warning line,
// with the count of the others; the table and the status are as ever. With
// --exact the independent cells run nothing, so tiny alphas cost nothing.
TEST_F(StudyCommand, TheGridIsSaidOutLoudOnce) {
  const struct {
    const char* cell;
    bool warns;
  } rows[] = {
      {"4,1,20,1e-8,1,1", false},   // +0.12%
      {"4,1,20,1e-9,1,1", true},    // +16%
      {"4,1,20,1e-10,1,1", true},   // 2.3 times
      {"4,1,20,1e-12,1,1", true},   // 233 times
      {"0,1,20,1e-12,1,1", false},  // a null cell: its law ignores which fills are accepted
      {"4,1,20,0.05,1,1", false},
      {"4,0,20,1e-12,1,1", false},  // no test p-value: the rank is fixed
  };
  std::string all = header;
  for (const auto& row : rows) {
    const auto run = runStudy({"--exact", "-r", "1", write("one.csv", std::string(header) + row.cell + "\n")});
    EXPECT_EQ(run.status, 0) << row.cell << run.err;
    EXPECT_EQ(run.err.find("pvrank-study: warning: ") != std::string::npos, row.warns) << row.cell << run.err;
    all += std::string(row.cell) + "\n";
  }
  const std::string d = write("all.csv", all);
  const auto run = runStudy({"--exact", "-r", "1", d});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "pvrank-study: warning: " + d +
                         ":3: alpha 1e-09 is close to the 2^-32 resolution of uniform deviates: P(p <= alpha) is "
                         "1.16e-09 rather than 1e-09 for a reference p-value (+16.4%), which changes the rank law "
                         "(and 2 more cells whose law the grid changes)\n");
}

// --exact fills the independent cells from their law, marked as such, and
// runs the process cells as ever.
TEST_F(StudyCommand, ExactCellsRunNothing) {
  const std::string d = write("design.csv", design);
  const auto run = runStudy({"--exact", "-r", "2000", "--histogram", path("h.csv"), "-o", path("t.csv"), d});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string table = readFile(path("t.csv"));
  EXPECT_NE(table.find("\nnull,0,3,12,0.05,1,1,0,3,0,3,3,0.2,0.2,0.2,"), std::string::npos) << table;
  EXPECT_NE(table.find(",exact,"), std::string::npos);
  EXPECT_NE(table.find("\nprocess,0,1,10,0.05,0,1,2000,"), std::string::npos) << table;
  const std::string histogram = readFile(path("h.csv"));
  EXPECT_EQ(histogram.find("\n1,"), std::string::npos);
  EXPECT_EQ(histogram.find("\n2,"), std::string::npos);
  EXPECT_NE(histogram.find("\n3,"), std::string::npos);
  const auto record = nlohmann::json::parse(readFile(path("t.csv.json")));
  EXPECT_EQ(record.at("cells").at(0).at("chunks").size(), 0u);
  EXPECT_EQ(record.at("cells").at(0).at("exact_law"), true);
}

// The manual page lists every column of the table, and only those, in its
// OUTPUT section.
TEST(StudyManual, OutputSectionListsEveryColumn) {
  const std::string page = readFile(std::string(PVRANK_SOURCE_DIR) + "/docs/pvrank-study.1");
  const auto start = page.find("\n.SH OUTPUT\n");
  ASSERT_NE(start, std::string::npos);
  const auto end = page.find("\n.SH ", start + 1);
  std::istringstream section(page.substr(start, end - start));
  std::set<std::string> listed;
  std::string line;
  bool tag = false;
  const std::regex name("[a-z][a-z0-9_]*");
  while (std::getline(section, line)) {
    if (tag) {
      // ".BR mean_rank \", \" mean_rank_se": the names, without the macro.
      const std::string names = line.substr(line.find(' ') + 1);
      for (auto m = std::sregex_iterator(names.begin(), names.end(), name); m != std::sregex_iterator(); ++m) {
        listed.insert(m->str());
      }
    }
    tag = line == ".TP";
  }
  std::set<std::string> columns;
  std::istringstream described(runStudy({"--columns"}).out);
  std::getline(described, line);
  while (std::getline(described, line)) columns.insert(line.substr(0, line.find(',')));
  EXPECT_EQ(listed, columns);
}

}  // namespace
}  // namespace pvrank
