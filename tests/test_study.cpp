#include <gtest/gtest.h>

#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "sim/simulation.h"
#include "design_table.h"
#include "study/study.h"

namespace pvrank::study {
namespace {

using testing::sixColumns;
using testing::tableOf;

Design oneCell(const std::vector<std::string>& row) { return parseDesign(tableOf({row}), "design"); }

StudyOptions withReplicates(std::int64_t replicates, std::int32_t seed = 1) {
  StudyOptions options;
  options.replicates = replicates;
  options.seed = seed;
  return options;
}

// The ranks of every chunk of a cell, by running its pvrank arguments.
std::vector<std::vector<std::int32_t>> chunkLines(const Plan& plan, std::size_t cell) {
  std::vector<std::vector<std::int32_t>> lines;
  for (std::int64_t k = 0; k < plan.cells[cell].chunkCount; ++k) {
    const ChunkSpec chunk = plan.chunk(cell, k);
    std::vector<std::int32_t> kept;
    std::int64_t line = 0;
    runSimulation(chunk.params, [&](std::int32_t rank) {
      if (line++ >= chunk.burnIn) kept.push_back(rank);
      return true;
    });
    lines.push_back(kept);
  }
  return lines;
}

// A cell's chunks are one sequence whatever the replicates: blocks of 64
// chunks, each block's twice the size of the one before, up to 2^30.
TEST(StudyPlan, ChunksAreOneSequenceWhateverTheReplicates) {
  const struct {
    std::int64_t base;
    std::int64_t chunk, size, start;
  } rows[] = {
      {4096, 0, 4096, 0},           {4096, 63, 4096, 63 * 4096},         {4096, 64, 8192, 64 * 4096},
      {4096, 128, 16384, 192 * 4096}, {1, 64 * 30, std::int64_t{1} << 30, 64 * ((std::int64_t{1} << 30) - 1)},
      {1, 64 * 30 + 5, std::int64_t{1} << 30, 64 * ((std::int64_t{1} << 30) - 1) + 5 * (std::int64_t{1} << 30)},
  };
  for (const auto& row : rows) {
    ChunkSequence sequence;
    sequence.base = row.base;
    SCOPED_TRACE(std::to_string(row.base) + " chunk " + std::to_string(row.chunk));
    EXPECT_EQ(sequence.size(row.chunk), row.size);
    EXPECT_EQ(sequence.start(row.chunk), row.start);
    EXPECT_EQ(sequence.start(row.chunk + 1), row.start + row.size);
    // The chunks that hold the first R replicates end at or after R.
    for (const std::int64_t r : {row.start + 1, row.start + row.size}) EXPECT_EQ(sequence.chunksFor(r), row.chunk + 1);
  }
  // A huge study stays a few thousand chunks a cell.
  ChunkSequence one;
  EXPECT_LT(one.chunksFor(1000000000000000), 1000000);
  // The base chunk is about 4 ms of work, a power of two; the process's
  // at least 64 replicates and 16 burn-ins.
  const struct {
    std::vector<std::string> row;
    std::int64_t base;
  } cells[] = {{{"0", "3", "12", "0.05", "1", "1"}, 32768},  // 98 ns a replicate
               {{"0", "1", "10", "0.05", "0", "1"}, 4096},
               {{"0", "1", "1", "1", "0", "1"}, 32768},
               {{"0", "1", "10000", "1", "0", "1"}, 64},
               {{"0", "1", "2", "1", "1", "1"}, 65536},
               {{"0", "1", "1000000", "1", "1", "1"}, 4}};
  for (const auto& cell : cells) {
    const RunParameters p = oneCell(cell.row).cells[0];
    EXPECT_EQ(baseChunk(p, defaultBurnIn(p)), cell.base) << cell.row[2];
  }
}

TEST(StudyPlan, OptionsOutOfRangeAreRefused) {
  const auto check = [](std::optional<std::int64_t> replicates, std::optional<std::int64_t> burnIn, unsigned jobs,
                        double level = 0.95) {
    StudyOptions options;
    options.replicates = replicates;
    options.burnIn = burnIn;
    options.jobs = jobs;
    options.level = level;
    return checkOptions(options);
  };
  EXPECT_EQ(check(1, 0, 0), "");
  EXPECT_EQ(check({}, {}, 0), "");
  EXPECT_EQ(check(1000000000000000, 1000000000, 4096, 0.999), "");
  EXPECT_EQ(check(0, {}, 0), "replicates must lie between 1 and 1e15: '0'");
  EXPECT_EQ(check(1000000000000001, {}, 0), "replicates must lie between 1 and 1e15: '1000000000000001'");
  EXPECT_EQ(check(1, -1, 0), "burn-in must lie between 0 and 1e9: '-1'");
  EXPECT_EQ(check(1, {}, 4097), "jobs must lie between 1 and 4096: '4097'");
  EXPECT_EQ(check(1, {}, 0, 1.0), "level must lie strictly between 0 and 1: '1'");
  // The front ends read their texts with the same rules and words.
  std::int64_t value = 0;
  EXPECT_EQ(readOption(replicatesRule, "1e5", value), "");
  EXPECT_EQ(value, 100000);
  EXPECT_EQ(readOption(replicatesRule, "2.5", value), "replicates must be a whole number: '2.5'");
  EXPECT_EQ(readOption(replicatesRule, "1e400", value), "replicates must lie between 1 and 1e15: '1e400'");
  EXPECT_EQ(readOption(jobsRule, "many", value), "jobs is not a number: 'many'");
  double level = 0;
  EXPECT_EQ(readLevel("0.9", level), "");
  EXPECT_EQ(level, 0.9);
  EXPECT_EQ(readLevel("0,9", level), "level must lie strictly between 0 and 1: '0,9'");
}

// A chunk's seed follows its cell's values and the chunk: not the row's
// place, nor the other rows, nor the number of replicates.
TEST(StudyPlan, SeedsBelongToTheCell) {
  RunParameters cell{1, 0.0, 3, 12, 0.05, 1, 1.0, 1};
  EXPECT_EQ(chunkSeed(1, cell, 0, 1), chunkSeed(1, cell, 0, 1));
  std::set<std::int32_t> seen;
  std::size_t made = 0;
  for (const std::int32_t base : {0, 1, -7}) {
    for (const std::int32_t refCount : {10, 12}) {
      for (const double alpha : {0.05, 0.05000000000000001}) {
        for (const std::int64_t occurrence : {0, 1}) {
          for (std::int64_t chunk = 1; chunk <= 64; ++chunk) {
            cell.refCount = refCount;
            cell.alpha = alpha;
            const std::int32_t seed = chunkSeed(base, cell, occurrence, chunk);
            EXPECT_NE(seed, 0);
            seen.insert(seed);
            ++made;
          }
        }
      }
    }
  }
  EXPECT_EQ(seen.size(), made);
}

// Adding a row, reordering rows or repeating a cell leaves every other
// cell's row of the table as it was.
TEST(StudyPlan, DesignEditsLeaveOtherCellsAlone) {
  const std::vector<std::string> header = {"label", "noncentrality", "testCount", "refCount", "alpha", "independent", "df"};
  const std::vector<std::string> a = {"a", "0", "3", "12", "0.05", "1", "1"};
  const std::vector<std::string> b = {"b", "0", "1", "10", "0.05", "0", "1"};
  const std::vector<std::string> c = {"c", "4", "1", "20", "0.05", "1", "1"};
  const std::vector<std::string> added = {"new", "0", "2", "5", "0.1", "1", "1"};
  const auto rows = [&header](const std::vector<std::vector<std::string>>& cells) {
    const Design design = parseDesign(tableOf(cells, header), "d");
    std::istringstream table(summaryCsv(design, runStudy(design, withReplicates(600, 5))));
    std::map<std::string, std::string> byLabel;
    for (std::string line; std::getline(table, line);) byLabel[line.substr(0, line.find(','))] = line;
    return byLabel;
  };
  const auto before = rows({a, b, c});
  const auto after = rows({added, c, a, b});
  for (const char* label : {"a", "b", "c"}) EXPECT_EQ(after.at(label), before.at(label)) << label;
  // A repeated cell is another sample of it, and the first keeps its numbers.
  std::vector<std::string> again = a;
  again[0] = "a2";
  const auto repeated = rows({a, again});
  EXPECT_EQ(repeated.at("a"), before.at("a"));
  EXPECT_NE(repeated.at("a2").substr(3), repeated.at("a").substr(2));
}

// Chunks kept in memory, as a checkpoint keeps them: one record a chunk
// and number of its replicates run.
class MemoryStore : public ChunkStore {
public:
  StoredChunk load(const ChunkSpec& chunk) override {
    std::lock_guard<std::mutex> lock(mutex_);
    StoredChunk out;
    const auto found = chunks_.find({chunk.key, chunk.index, chunk.replicates});
    if (found == chunks_.end()) return out;
    out.state = StoredChunk::State::found;
    out.result = found->second;
    return out;
  }
  void save(const ChunkSpec& chunk, const ChunkResult& result) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      chunks_[{chunk.key, chunk.index, chunk.replicates}] = result;
      ++saved;
    }
    if (onSave) onSave();
  }
  std::string name() const override { return "memory"; }
  std::int64_t shardCount() const override { return 0; }
  std::atomic<std::int64_t> saved{0};  // by all runs
  std::function<void()> onSave;         // after each save, from a worker

private:
  std::mutex mutex_;
  std::map<std::tuple<std::string, std::int64_t, std::int64_t>, ChunkResult> chunks_;  // key, chunk, replicates
};

const std::vector<std::vector<std::string>> threeKinds = {
    {"0", "3", "12", "0.05", "1", "1"}, {"0", "1", "10", "0.05", "0", "1"}, {"4", "1", "20", "0.05", "1", "1"}};

// The table of a run over a store, and what the run saved.
struct StoredRun {
  std::string table;
  std::int64_t saved = 0;
};

StoredRun runOver(MemoryStore& store, const Design& design, StudyOptions options, std::int64_t shardIndex = 0,
                  std::int64_t shards = 1, bool requireComplete = false) {
  RunControl control;
  control.store = &store;
  control.shardIndex = shardIndex;
  control.shardCount = shards;
  control.requireComplete = requireComplete;
  const std::int64_t before = store.saved;
  const StudyResult result = runStudy(design, options, control);
  return {result.complete() ? summaryCsv(design, result) : std::string(), store.saved - before};
}

// More or fewer replicates over one store give a fresh run's table, and run
// only the chunks not yet stored, and at most one last chunk a cell again.
TEST(StudyGrowth, MoreOrFewerReplicatesReuseTheStore) {
  const Design design = parseDesign(tableOf(threeKinds), "d");
  const auto options = [](std::int64_t replicates) {
    StudyOptions o = withReplicates(replicates, 5);
    o.chunkSize = 100;
    return o;
  };
  MemoryStore store;
  EXPECT_EQ(runOver(store, design, options(1050)).saved, 3 * 11);
  const struct {
    std::int64_t replicates;
    std::int64_t run;  // a cell
  } steps[] = {{3020, 21}, {3020, 0}, {2550, 1}, {3000, 0}, {2550, 0}, {3100, 1}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.replicates);
    const StoredRun grown = runOver(store, design, options(step.replicates));
    EXPECT_EQ(grown.saved, 3 * step.run);
    EXPECT_EQ(grown.table, summaryCsv(design, runStudy(design, options(step.replicates))));
  }
  // The same with the cells' own chunk sequences.
  MemoryStore natural;
  runOver(natural, design, withReplicates(70000, 5));
  EXPECT_EQ(runOver(natural, design, withReplicates(200000, 5)).table,
            summaryCsv(design, runStudy(design, withReplicates(200000, 5))));
}

// Rows inserted, removed, reordered or relabelled: every cell still there
// keeps its row and runs no chunk again.
TEST(StudyGrowth, RowsAddedAnywhereRunOnlyTheirOwnChunks) {
  const std::vector<std::string> header = {"label", "noncentrality", "testCount", "refCount", "alpha", "independent", "df"};
  const auto labelled = [](const char* label, std::vector<std::string> row) {
    row.insert(row.begin(), label);
    return row;
  };
  const auto a = labelled("a", threeKinds[0]);
  const auto b = labelled("b", threeKinds[1]);
  const auto c = labelled("c", threeKinds[2]);
  const auto added = labelled("new", {"0", "2", "5", "0.1", "1", "1"});
  auto renamed = a;
  renamed[0] = "A";
  MemoryStore store;
  std::map<std::string, std::string> rowOf;
  const auto run = [&](const std::vector<std::vector<std::string>>& rows) {
    const Design design = parseDesign(tableOf(rows, header), "d");
    const StoredRun done = runOver(store, design, withReplicates(20000, 5));
    std::istringstream table(done.table);
    std::string line;
    std::getline(table, line);
    std::map<std::string, std::string> rows_;
    while (std::getline(table, line)) {
      const auto comma = line.find(',');
      rows_[line.substr(0, comma)] = line.substr(comma);
    }
    return std::make_pair(rows_, done.saved);
  };
  const auto [first, saved] = run({a, b, c});
  EXPECT_GT(saved, 0);
  const struct {
    std::vector<std::vector<std::string>> rows;
    std::int64_t saved;
  } edits[] = {{{added, a, b, c}, 1}, {{c, b, a}, 0}, {{c, a}, 0}, {{renamed, c}, 0}};
  for (const auto& edit : edits) {
    const auto [rows, runs] = run(edit.rows);
    EXPECT_EQ(runs, edit.saved);
    for (const auto& [label, row] : rows) {
      if (label != "new") {
        EXPECT_EQ(row, first.at(label == "A" ? "a" : label)) << label;
      }
    }
  }
}

StudyOptions targeted(std::int64_t least, unsigned jobs = 0) {
  StudyOptions options = withReplicates(least, 9);
  options.targets = {{TargetStatistic::meanRank, 0.05}, {TargetStatistic::pRank0, 0.004}};
  options.maxReplicates = 400000;
  options.jobs = jobs;
  return options;
}

// A target run takes whole chunks in their order: the same table for any
// number of threads, after an interruption, and from shards; each cell meets
// its targets or stops at the most replicates.
TEST(StudyTarget, TheTableDependsOnlyOnTheChunksInOrder) {
  std::vector<std::vector<std::string>> rows = threeKinds;
  rows.push_back({"0", "1", "1", "1", "0", "1"});  // strongly correlated: stops at the most
  const Design design = parseDesign(tableOf(rows), "d");
  const StudyResult one = runStudy(design, targeted(1000, 1));
  const std::string table = summaryCsv(design, one);
  EXPECT_EQ(summaryCsv(design, runStudy(design, targeted(1000, 8))), table);
  const auto summaries = summarize(design, one);
  for (std::size_t c = 0; c < summaries.size(); ++c) {
    const CellSummary& s = summaries[c];
    SCOPED_TRACE(c);
    const bool met = halfWidth(s, TargetStatistic::meanRank) <= 0.05 && halfWidth(s, TargetStatistic::pRank0) <= 0.004;
    EXPECT_EQ(s.targetMet, met ? 1 : 0);
    if (!met) {
      EXPECT_EQ(s.replicates, 400000);
    }
    EXPECT_GE(s.replicates, 1000);
  }
  EXPECT_EQ(summaries[3].targetMet, 0);

  // Interrupted after a few chunks, then run again over the store.
  MemoryStore store;
  StopFlag stop{false};
  RunControl control;
  control.store = &store;
  control.stop = &stop;
  // Stopped while a worker still holds its chunk, so that a report sees it.
  store.onSave = [&stop, &store] {
    if (store.saved == 4) {
      stop = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  };
  EXPECT_THROW(runStudy(design, targeted(1000), control), Stopped);
  store.onSave = nullptr;
  EXPECT_EQ(runOver(store, design, targeted(1000)).table, table);

  // Shards of cells, then the summary from the store alone.
  MemoryStore shared;
  for (std::int64_t shard = 0; shard < 3; ++shard) runOver(shared, design, targeted(1000), shard, 3);
  const StoredRun summary = runOver(shared, design, targeted(1000), 0, 1, true);
  EXPECT_EQ(summary.saved, 0);
  EXPECT_EQ(summary.table, table);
  // A tighter target takes the chunks found and runs only what it adds.
  StudyOptions tighter = targeted(1000);
  tighter.targets[0].halfWidth = 0.03;
  const StoredRun grown = runOver(shared, design, tighter);
  EXPECT_EQ(grown.table, summaryCsv(design, runStudy(design, tighter)));
}

TEST(StudyPlan, BurnInOnlyWhereTheProcessRemembersItsStart) {
  const struct {
    std::vector<std::string> row;
    std::int64_t burnIn;
  } rows[] = {
      {{"0", "3", "12", "0.05", "1", "1"}, 0},   {{"0", "1", "10", "0.05", "0", "1"}, 34},
      {{"0", "1", "1", "0.05", "0", "1"}, 334}, {{"0", "1", "334", "0.05", "0", "1"}, 1},
      {{"0", "3", "0", "0.05", "0", "1"}, 0},
  };
  for (const auto& row : rows) EXPECT_EQ(defaultBurnIn(oneCell(row.row).cells[0]), row.burnIn) << row.row[2];
}

// A chunk's lines are those of pvrank with its arguments, less the burn-in;
// its window sums are those of its lines.
TEST(Study, ChunksAreThePvrankRunsTheyName) {
  const Design design = oneCell({"0", "1", "10", "0.05", "0", "1"});
  StudyOptions options = withReplicates(450, 77);
  options.chunkSize = 120;
  options.jobs = 3;
  const StudyResult result = runStudy(design, options);
  ASSERT_TRUE(result.complete());
  const CellPlan& cell = result.plan.cells[0];
  ASSERT_EQ(cell.chunkCount, 4);
  std::map<std::int32_t, std::uint64_t> expected;
  const auto lines = chunkLines(result.plan, 0);
  for (std::int64_t k = 0; k < cell.chunkCount; ++k) {
    const ChunkSpec chunk = result.plan.chunk(0, k);
    const auto args = chunk.arguments();
    EXPECT_EQ(args[0], std::to_string(34 + chunk.replicates));
    EXPECT_EQ(args[4], "0.05");
    const auto& kept = lines[static_cast<std::size_t>(k)];
    for (const std::int32_t rank : kept) ++expected[rank];
    // Window sums, the long way: every size, every window's start.
    const ChunkRecord& record = result.cells[0].chunks[static_cast<std::size_t>(k)];
    ASSERT_EQ(record.levels.size(), windowSizes(chunk.replicates).size());
    for (const WindowLevel& level : record.levels) {
      SCOPED_TRACE(level.size);
      const auto m = static_cast<std::size_t>(level.size);
      const auto stride = static_cast<std::size_t>(windowStride(level.size));
      std::vector<std::int64_t> sums;
      for (std::size_t j = 0; j + m <= kept.size(); j += stride) {
        sums.push_back(std::accumulate(kept.begin() + static_cast<long>(j), kept.begin() + static_cast<long>(j + m), std::int64_t{0}));
      }
      ASSERT_EQ(level.windows, static_cast<std::int64_t>(sums.size()));
      EXPECT_EQ(level.rank.first, sums.front());
      double sum = 0;
      double squares = 0;
      for (const std::int64_t w : sums) {
        sum += static_cast<double>(w - sums.front());
        squares += static_cast<double>(w - sums.front()) * static_cast<double>(w - sums.front());
      }
      EXPECT_EQ(level.rank.sum, sum);
      EXPECT_EQ(level.rank.squares, squares);
    }
  }
  const auto got = result.cells[0].counts.entries();
  const std::map<std::int32_t, std::uint64_t> counted(got.begin(), got.end());
  EXPECT_EQ(counted, expected);
}

// Workers run chunk after chunk of cells of every kind in one workspace:
// each cell's counts are those of its chunks' lines, ranks at or above the
// array's 4096 included, nothing carried from one chunk to the next.
TEST(Study, CountsAreTheChunksLinesWhateverRanBefore) {
  const Design design = parseDesign(tableOf({{"0", "1", "5000", "0.5", "1", "1"},
                                             {"3", "4", "100", "0.05", "1", "2"},
                                             {"0", "3", "12", "0.05", "1", "1"},
                                             {"3", "4", "100", "0.001", "0", "2"},
                                             {"0", "3", "12", "0.05", "1", "1"},
                                             {"0", "1", "10", "0.05", "0", "1"}}),
                                    "design");
  StudyOptions options = withReplicates(300, 5);
  options.chunkSize = 40;
  options.jobs = 2;
  const StudyResult result = runStudy(design, options);
  ASSERT_TRUE(result.complete());
  for (std::size_t c = 0; c < result.plan.cells.size(); ++c) {
    std::map<std::int32_t, std::uint64_t> expected;
    for (const auto& lines : chunkLines(result.plan, c)) {
      for (const std::int32_t rank : lines) ++expected[rank];
    }
    const auto& got = result.cells[c].counts.entries();
    const std::map<std::int32_t, std::uint64_t> counted(got.begin(), got.end());
    EXPECT_EQ(counted, expected) << "cell " << c + 1;
  }
}

// Counts merged a chunk at a time are those added one by one, in order.
TEST(Study, RankCountsMergeAsTheyAdd) {
  std::mt19937 pick(11);
  RankCounts merged, added;
  for (int chunk = 0; chunk < 200; ++chunk) {
    std::map<std::int32_t, std::uint64_t> ranks;
    const int entries = std::uniform_int_distribution<int>(0, 12)(pick);
    for (int i = 0; i < entries; ++i) ranks[std::uniform_int_distribution<std::int32_t>(0, 60)(pick)] += 1 + pick() % 5;
    std::vector<std::pair<std::int32_t, std::uint64_t>> histogram(ranks.begin(), ranks.end());
    // Now and then not ascending: taken in all the same.
    if (chunk % 17 == 0) std::reverse(histogram.begin(), histogram.end());
    merged.merge(histogram);
    for (const auto& [rank, count] : histogram) added.add(rank, count);
  }
  EXPECT_EQ(merged.entries(), added.entries());
  const auto& entries = merged.entries();
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
  EXPECT_TRUE(std::adjacent_find(entries.begin(), entries.end(),
                                 [](const auto& a, const auto& b) { return a.first == b.first; }) == entries.end());
}

TEST(Study, TableIsTheSameForAnyNumberOfThreads) {
  const Design design = parseDesign(
      tableOf({{"0", "3", "12", "0.05", "1", "1"}, {"4", "1", "20", "0.05", "1", "1"}, {"0", "1", "10", "0.05", "0", "1"}}),
      "design");
  std::string first;
  for (const unsigned jobs : {1u, 2u, 8u}) {
    StudyOptions options = withReplicates(3000);
    options.jobs = jobs;
    const std::string table = summaryCsv(design, runStudy(design, options));
    if (first.empty()) first = table;
    EXPECT_EQ(table, first) << jobs << " threads";
  }
}

// A hand-made result: ranks 0 x 6, 1 x 3, 3 x 1 over two chunks.
StudyResult handMade(const Design& design, double level) {
  StudyOptions options = withReplicates(10);
  options.chunkSize = 5;
  options.level = level;
  StudyResult result;
  result.plan = planStudy(design, options);
  result.cells.resize(1);
  result.cells[0].chunks.resize(2);
  for (auto& chunk : result.cells[0].chunks) {
    chunk.done = true;
    chunk.replicates = 5;
  }
  result.cells[0].chunks[0].fills = 5;
  result.cells[0].chunks[1].fills = 7;
  for (const auto& [rank, count] : std::vector<std::pair<int, int>>{{0, 6}, {1, 3}, {3, 1}}) {
    result.cells[0].counts.add(rank, static_cast<std::uint64_t>(count));
  }
  return result;
}

TEST(Study, NullLawAndSummaryStatistics) {
  // t = 2, r = 3: P(j) = C(4 - j, 1) / C(5, 2) = 4/10, 3/10, 2/10, 1/10.
  const auto law = nullRankLaw(2, 3);
  ASSERT_EQ(law.size(), 4u);
  const double exact[] = {0.4, 0.3, 0.2, 0.1};
  for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(law[j], exact[j], 1e-15);
  EXPECT_EQ(nullRankLaw(0, 3), (std::vector<double>{0, 0, 0, 1}));
  const auto wide = nullRankLaw(7, 100000);
  EXPECT_NEAR(std::accumulate(wide.begin(), wide.end(), 0.0), 1.0, 1e-9);

  const Design design = oneCell({"0", "2", "3", "1", "1", "1"});
  const CellSummary s = summarize(design, handMade(design, 0.95))[0];
  EXPECT_DOUBLE_EQ(s.meanRank, 0.6);
  EXPECT_DOUBLE_EQ(s.rankSd, std::sqrt((6 * 0.36 + 3 * 0.16 + 1 * 5.76) / 9.0));
  EXPECT_DOUBLE_EQ(s.meanRankSe, std::sqrt((6 * 0.36 + 3 * 0.16 + 1 * 5.76) / 9.0 / 10.0));
  EXPECT_EQ(s.ess, 10);
  EXPECT_STREQ(s.seMethod, "iid");
  EXPECT_DOUBLE_EQ(s.pRank0, 0.6);
  EXPECT_NEAR(s.pRank0Lo, 0.3126738, 1e-7);  // Wilson, n = 10
  EXPECT_NEAR(s.pRank0Hi, 0.8318197, 1e-7);
  EXPECT_EQ(s.rankQ50, 0);
  EXPECT_EQ(s.rankQ90, 1);
  EXPECT_EQ(s.rankQ99, 3);
  EXPECT_DOUBLE_EQ(s.fillsPerReplicate, 1.2);
  EXPECT_DOUBLE_EQ(s.exactMeanRank, 1.0);
  EXPECT_TRUE(std::isnan(s.nullGofP));  // 10 replicates: one bin of 5 or more
  // Numbers in the shortest form that reads back exactly.
  const std::string table = summaryCsv(design, handMade(design, 0.95));
  const std::string row = table.substr(table.find('\n') + 1);
  EXPECT_EQ(row.rfind("0,2,3,1,1,1,10,0.6,0.30550504633038933,", 0), 0u) << row;
}

// --level changes the half-widths as the quantiles say: the normal's on
// independent cells, Student's t with the same degrees of freedom on
// process cells.
TEST(Study, LevelScalesTheIntervalsByTheirQuantiles) {
  const Design iid = oneCell({"0", "3", "12", "0.05", "1", "1"});
  const Design process = oneCell({"0", "1", "10", "0.05", "0", "1"});
  for (const Design* design : {&iid, &process}) {
    std::vector<CellSummary> at;
    double dof = -1.0;
    for (const double level : {0.95, 0.8}) {
      StudyOptions options = withReplicates(2000, 3);
      options.level = level;
      const StudyResult result = runStudy(*design, options);
      at.push_back(summarize(*design, result)[0]);
      // Batch means' degrees of freedom: 1.5 (n / m - 1) a chunk, and K - 1.
      const auto& chunks = result.cells[0].chunks;
      const double m = static_cast<double>(batchSizes(design->cells[0], result.cells[0]).rank);
      dof = static_cast<double>(chunks.size()) - 1.0;
      for (const ChunkRecord& chunk : chunks) dof += 1.5 * (static_cast<double>(chunk.replicates) / m - 1.0);
    }
    EXPECT_EQ(at[0].meanRankSe, at[1].meanRankSe);
    const double ratio = (at[1].meanRankHi - at[1].meanRankLo) / (at[0].meanRankHi - at[0].meanRankLo);
    double expected = 0;
    if (design == &iid) {
      const boost::math::normal_distribution<double> normal;
      expected = boost::math::quantile(normal, 0.9) / boost::math::quantile(normal, 0.975);
    } else {
      const boost::math::students_t_distribution<double> t(dof);
      expected = boost::math::quantile(t, 0.9) / boost::math::quantile(t, 0.975);
    }
    EXPECT_NEAR(ratio, expected, 1e-12);
    EXPECT_LT(at[1].pRank0Hi - at[1].pRank0Lo, at[0].pRank0Hi - at[0].pRank0Lo);
  }
}

// On process cells the estimate comes from overlapping windows of the
// chunks' lines: here computed the long way, from the lines themselves.
TEST(StudyUncertainty, BatchMeansFromTheLinesThemselves) {
  const Design design = oneCell({"0", "2", "10", "0.1", "0", "1"});
  const StudyResult result = runStudy(design, withReplicates(700, 11));
  const CellSummary s = summarize(design, result)[0];
  ASSERT_STREQ(s.seMethod, "overlapping_batch_means");
  const auto lines = chunkLines(result.plan, 0);
  const auto size = static_cast<std::size_t>(batchSizes(design.cells[0], result.cells[0]).rank);
  const double m = static_cast<double>(size);
  double n = 0;
  double sum = 0;
  for (const auto& chunk : lines) {
    n += static_cast<double>(chunk.size());
    for (const std::int32_t rank : chunk) sum += rank;
  }
  const double mean = sum / n;
  double squares = 0;
  double windows = 0;
  double dof = static_cast<double>(lines.size()) - 1.0;
  for (const auto& chunk : lines) {
    dof += 1.5 * (static_cast<double>(chunk.size()) / m - 1.0);
    for (std::size_t j = 0; j + size <= chunk.size(); j += static_cast<std::size_t>(windowStride(static_cast<std::int64_t>(size)))) {
      double w = 0;
      for (std::size_t i = j; i < j + static_cast<std::size_t>(m); ++i) w += chunk[i];
      squares += (w / m - mean) * (w / m - mean);
      ++windows;
    }
  }
  const double variance = squares / (windows * (1.0 / m - 1.0 / n));
  EXPECT_NEAR(s.meanRankSe, std::sqrt(variance / n), 1e-9 * s.meanRankSe);
  const double q = boost::math::quantile(boost::math::students_t_distribution<double>(dof), 0.975);
  EXPECT_NEAR(s.meanRankHi - s.meanRank, q * s.meanRankSe, 1e-9);
  EXPECT_NEAR(s.ess, std::min(n, s.rankSd * s.rankSd / variance * n), 1e-6 * n);
}

// Too few replicates for any error: no error, and se_method says so: a
// single replicate of any cell, or too few for any window of a process cell.
TEST(StudyUncertainty, NoEstimateWhereThereIsNone) {
  for (const char* independent : {"0", "1"}) {
    const Design design = oneCell({"0", "1", "1", "1", independent, "1"});
    const CellSummary s = summarize(design, runStudy(design, withReplicates(1)))[0];
    EXPECT_STREQ(s.seMethod, "too_few_replicates") << independent;
    for (const double v : {s.meanRankSe, s.meanRankLo, s.meanRankHi, s.pRank0Se, s.pRank0Lo, s.pRank0Hi, s.ess}) {
      EXPECT_TRUE(std::isnan(v)) << independent;
    }
    const std::string table = summaryCsv(design, runStudy(design, withReplicates(1)));
    EXPECT_NE(table.find(",too_few_replicates,"), std::string::npos) << table;
  }
}

// On independent cells P(rank = 0)'s error is the binomial one, and the
// estimates stand beside the exact law, with their z against it.
TEST(StudyUncertainty, IndependentCellsBesideTheirExactLaw) {
  for (const auto& row : {std::vector<std::string>{"4", "2", "30", "0.05", "1", "1"},
                          std::vector<std::string>{"0", "3", "12", "0.05", "1", "1"}}) {
    const Design design = oneCell(row);
    const CellSummary s = summarize(design, runStudy(design, withReplicates(3000, 4)))[0];
    const double n = 3000;
    EXPECT_DOUBLE_EQ(s.pRank0Se, std::sqrt(s.pRank0 * (1 - s.pRank0) / n));
    const ExactMoments exact = exactMoments(design.cells[0]);
    EXPECT_NEAR(s.exactMeanRank, exact.meanRank, 1e-12 * exact.meanRank);
    EXPECT_NEAR(s.exactPRank0, exact.pRank0, 1e-12);
    EXPECT_DOUBLE_EQ(s.meanRankZ, (s.meanRank - s.exactMeanRank) / s.meanRankSe);
    EXPECT_DOUBLE_EQ(s.pRank0Z, (s.pRank0 - s.exactPRank0) / std::sqrt(s.exactPRank0 * (1 - s.exactPRank0) / n));
    EXPECT_LT(std::fabs(s.meanRankZ), 4);
    EXPECT_LT(std::fabs(s.pRank0Z), 4);
  }
  // Process cells have no exact law.
  const Design process = oneCell({"4", "2", "30", "0.05", "0", "1"});
  const CellSummary s = summarize(process, runStudy(process, withReplicates(1000)))[0];
  for (const double v : {s.exactMeanRank, s.exactPRank0, s.meanRankZ, s.pRank0Z}) EXPECT_TRUE(std::isnan(v));
  EXPECT_GT(s.pRank0Se, 0);
}

// A mean rank of nearly 0 from few replicates: the interval stays within
// the ranks' range [0, refCount].
TEST(StudyUncertainty, IntervalsStayWithinTheRanksRange) {
  const Design design = oneCell({"20", "1", "1000", "1e-8", "1", "1"});
  StudyOptions options = withReplicates(30000);
  const CellSummary s = summarize(design, runStudy(design, options))[0];
  ASSERT_GT(s.meanRank, 0);
  EXPECT_EQ(s.meanRankLo, 0);
  EXPECT_LE(s.pRank0Hi, 1);
}

// With the exact option independent cells take their law and run nothing;
// process cells run as ever.
TEST(StudyUncertainty, TheExactOptionFillsIndependentCellsFromTheirLaw) {
  const Design design = parseDesign(
      tableOf({{"4", "2", "30", "0.05", "1", "1"}, {"0", "3", "12", "0.05", "1", "1"}, {"0", "1", "10", "0.05", "0", "1"}}),
      "design");
  StudyOptions options = withReplicates(500);
  options.exact = true;
  const StudyResult result = runStudy(design, options);
  const auto summaries = summarize(design, result);
  for (std::size_t c = 0; c < 2; ++c) {
    const CellSummary& s = summaries[c];
    EXPECT_EQ(result.cells[c].chunks.size(), 0u);
    EXPECT_EQ(s.replicates, 0);
    EXPECT_STREQ(s.seMethod, "exact");
    const ExactMoments exact = exactMoments(design.cells[c]);
    EXPECT_NEAR(s.meanRank, exact.meanRank, 1e-12 * exact.meanRank);
    EXPECT_EQ(s.meanRankLo, s.meanRank);
    EXPECT_EQ(s.meanRankHi, s.meanRank);
    EXPECT_EQ(s.meanRankSe, 0);
    EXPECT_EQ(s.pRank0Lo, s.pRank0);
    EXPECT_DOUBLE_EQ(s.fillsPerReplicate, 1 / exact.acceptance);
    const auto law = exactRankLaw(design.cells[c]);
    double variance = 0;
    for (std::size_t j = 0; j < law.size(); ++j) variance += law[j] * std::pow(static_cast<double>(j) - s.meanRank, 2);
    EXPECT_NEAR(s.rankSd, std::sqrt(variance), 1e-9);
  }
  EXPECT_STREQ(summaries[2].seMethod, "overlapping_batch_means");
  EXPECT_EQ(summaries[2].replicates, 500);
  // The histogram has no rows for the exact cells.
  const std::string histogram = histogramCsv(result);
  EXPECT_EQ(histogram.find("\n1,"), std::string::npos);
  EXPECT_NE(histogram.find("\n3,"), std::string::npos);
}

// Coverage of both intervals at 95% and 80%, in one study whose design
// repeats each cell 200 times (each occurrence has seeds of its own, so the
// copies are independent studies), against each cell's truth: its exact law
// with independent references; with the process, a long run of 2e6
// consecutive replicates (base seed 987654321, as bench/study_uncertainty
// makes them; their errors are under a twentieth of the studies'). The
// widths are checked too, against the spread of the 200 estimates: an
// interval must not cover by being wide. bench/study_uncertainty measures
// the whole range.
TEST(StudyUncertainty, BothIntervalsCoverAtTheirLevelOnEveryKindOfCell) {
  constexpr int copies = 200;
  const struct Case {
    std::vector<std::string> cell;
    const char* replicates;
    double mean;
    double zero;
  } cases[] = {
      {{"0", "3", "12", "0.05", "1", "1"}, "2000", 3.0, 0.2},
      {{"4", "1", "20", "0.05", "1", "1"}, "1000", 2.4680803463367731, 0.49287844055127616},
      {{"0", "1", "1", "1", "0", "1"}, "5000", 0.498520, 0.501480},
      {{"0", "1", "5", "1", "0", "1"}, "1000", 2.4937595, 0.425412},
      {{"0", "1", "10", "1", "0", "1"}, "1000", 4.993857, 0.3745715},
      {{"0", "1", "100", "0.05", "0", "1"}, "200", 61.0782855, 0.089679},
      {{"0", "1", "1000", "0.05", "0", "1"}, "1000", 501.4409655, 0.0087655},
  };
  std::vector<std::string> header = sixColumns;
  header.push_back("replicates");
  DesignTable table;
  table.header = header;
  for (const Case& c : cases) {
    for (int i = 0; i < copies; ++i) {
      table.rows.push_back(c.cell);
      table.rows.back().push_back(c.replicates);
    }
  }
  const Design design = parseDesign(table, "design");
  StudyOptions options;
  options.seed = 2026;
  StudyResult result = runStudy(design, options);
  std::map<double, std::vector<CellSummary>> at;
  for (const double level : {0.95, 0.8}) {
    result.plan.level = level;
    at[level] = summarize(design, result);
  }
  const auto spread = [](const std::vector<double>& v) {
    const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    double squares = 0;
    for (const double x : v) squares += (x - mean) * (x - mean);
    return std::sqrt(squares / static_cast<double>(v.size() - 1));
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.cell[2] + " references, alpha " + c.cell[3] + (c.cell[4] == "1" ? ", independent" : ", process"));
    for (const auto& [level, summaries] : at) {
      double mean = 0, zero = 0, meanHalf = 0, zeroHalf = 0;
      std::vector<double> means, zeros;
      for (int i = 0; i < copies; ++i) {
        const CellSummary& s = summaries[k * copies + static_cast<std::size_t>(i)];
        mean += s.meanRankLo <= c.mean && c.mean <= s.meanRankHi;
        zero += s.pRank0Lo <= c.zero && c.zero <= s.pRank0Hi;
        meanHalf += (s.meanRankHi - s.meanRankLo) / 2 / copies;
        zeroHalf += (s.pRank0Hi - s.pRank0Lo) / 2 / copies;
        means.push_back(s.meanRank);
        zeros.push_back(s.pRank0);
      }
      // 200 copies: the binomial 99% band, +-4 points at 95%, +-7.3 at 80%.
      const double low = level == 0.95 ? 0.91 : 0.727;
      const double high = level == 0.95 ? 0.99 : 0.873;
      EXPECT_GE(mean / copies, low) << level;
      EXPECT_LE(mean / copies, high) << level;
      EXPECT_GE(zero / copies, low) << level;
      EXPECT_LE(zero / copies, high) << level;
      const double q = boost::math::quantile(boost::math::normal_distribution<double>(), (1 + level) / 2);
      // Neither wide nor narrow: the spread of 200 is known to about 5%.
      EXPECT_LE(meanHalf / (q * spread(means)), 1.3) << level;
      EXPECT_LE(zeroHalf / (q * spread(zeros)), 1.3) << level;
      EXPECT_GE(meanHalf / (q * spread(means)), 0.85) << level;
      EXPECT_GE(zeroHalf / (q * spread(zeros)), 0.85) << level;
    }
  }
}

// The process starts wider than its stationary law: without a burn-in, many
// short chunks give another mean than one long run; with the default one they
// agree.
TEST(StudyUncertainty, ShortChunksAgreeWithALongRunAfterTheBurnIn) {
  const Design design = oneCell({"0", "1", "10", "0.05", "0", "1"});
  const double longMean = 6.495731825;  // 4e7 replicates of a long run (base seed 987654321)
  const auto shortChunks = [&design](std::optional<std::int64_t> burnIn) {
    StudyOptions options = withReplicates(100000);
    options.chunkSize = 20;
    options.burnIn = burnIn;
    return summarize(design, runStudy(design, options))[0];
  };
  const CellSummary burned = shortChunks(std::nullopt);
  const CellSummary fresh = shortChunks(0);
  EXPECT_LE(std::fabs(burned.meanRank - longMean), 2 * burned.meanRankSe) << burned.meanRank;
  EXPECT_GT(std::fabs(fresh.meanRank - longMean), 3 * fresh.meanRankSe) << fresh.meanRank;
}

TEST(StudyDesign, BadDesignsNameLineAndColumn) {
  const std::vector<std::string> header = {"label", "noncentrality", "testCount", "refCount", "alpha", "independent", "df"};
  const struct {
    std::vector<std::string> header;
    std::vector<std::string> row;
    const char* message;
  } rows[] = {
      {{}, {}, "d.csv: empty design: no header line"},
      {{"label", "noncentrality", "testCount", "refCount", "alpha", "independent"}, {"a", "0", "3", "12", "0.05", "1"},
       "d.csv:1: missing column 'df'"},
      {{"alpha", "noncentrality", "testCount", "refCount", "alpha", "independent", "df"},
       {"0.05", "0", "3", "12", "0.05", "1", "1"}, "d.csv:1: column 'alpha' appears twice"},
      {{"Alpha", "noncentrality", "testCount", "refCount", "alpha", "independent", "df"},
       {"0.05", "0", "3", "12", "0.05", "1", "1"}, "d.csv:1: columns 'Alpha' and 'alpha' both name alpha"},
      {{"test_count", "noncentrality", "testCount", "refCount", "alpha", "independent", "df"},
       {"3", "0", "3", "12", "0.05", "1", "1"}, "d.csv:1: columns 'test_count' and 'testCount' both name testCount"},
      {header, {"a", "0", "3", "12", "0.05x", "1", "1"}, "d.csv:2: column alpha: alpha is not a number: '0.05x'"},
      {header, {"a", "0", "3", "12", "0,05", "1", "1"}, "d.csv:2: column alpha: alpha is not a number: '0,05'"},
      {header, {"a", "0", "2.5", "12", "0.05", "1", "1"}, "d.csv:2: column testCount: testCount must be a whole number: '2.5'"},
      {header, {"a", "0", "3", "12", "0.05", "yes", "1"}, "d.csv:2: column independent: independent is not a number: 'yes'"},
      {header, {"a", "0x1A", "3", "12", "0.05", "1", "1"}, "d.csv:2: column noncentrality: noncentrality is not a number"},
      {header, {"a", "inf", "3", "12", "0.05", "1", "1"}, "d.csv:2: column noncentrality: noncentrality is not a number"},
      {header, {"a", "0", "3", "12", "1e999", "1", "1"}, "d.csv:2: column alpha: alpha is too large for a double: '1e999'"},
      {header, {"a", "0", "3", "3e9", "0.05", "1", "1"}, "d.csv:2: column refCount: refCount is outside the signed 32-bit range: '3e9'"},
      {header, {"a", "0", "3", "12", "-0.5", "1", "1"}, "d.csv:2: column alpha: alpha must not be negative: '-0.5'"},
      {header, {"a", "4", "3", "12", "0.05", "1", "0"}, "d.csv:2: column df: df must lie between 0.1 and 1e10"},
      {header, {"a", "0", "0", "0", "0.05", "1", "1"}, "d.csv:2: column testCount: testCount + refCount must be at least 1"},
      {header, {"a", "0", "1", "12", "1e-300", "0", "1"}, "d.csv:2: column alpha: alpha must be at least"},
      {header, {"a", "0", "3", "12", "0.05", "1"}, "d.csv:2: 6 fields where the header has 7"},
      {{"noncentrality", "testCount", "refCount", "alpha", "independent", "df", "mean_rank"},
       {"0", "3", "12", "0.05", "1", "1", "x"}, "d.csv:1: column 'mean_rank' is a column of the summary"},
      {{"noncentrality", "testCount", "refCount", "alpha", "independent", "df", "ess"},
       {"0", "3", "12", "0.05", "1", "1", "x"}, "d.csv:1: column 'ess' is a column of the summary"},
      {{"noncentrality", "testCount", "refCount", "alpha", "independent", "df", "replicates"},
       {"0", "3", "12", "0.05", "1", "1", "0"}, "d.csv:2: column replicates: replicates must lie between 1 and 1e15: '0'"},
      {{"noncentrality", "testCount", "refCount", "alpha", "independent", "df", "replicates"},
       {"0", "3", "12", "0.05", "1", "1", "1.5"}, "d.csv:2: column replicates: replicates must be a whole number: '1.5'"},
  };
  for (const auto& row : rows) {
    DesignTable table;
    table.header = row.header;
    if (!row.row.empty()) table.rows = {row.row};
    try {
      parseDesign(table, "d.csv");
      ADD_FAILURE() << "accepted: " << row.message;
    } catch (const DesignError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(row.message, 0), 0u) << e.what();
    }
  }
  // Whole numbers in any decimal form; values read as pvrank reads them.
  const Design design = parseDesign(tableOf({{"x", "2.5e0", "3.0", "1e1", " 5e-2 ", "-1", "+1"}}, header), "d.csv");
  EXPECT_EQ(design.cells[0].testCount, 3);
  EXPECT_EQ(design.cells[0].refCount, 10);
  EXPECT_EQ(design.cells[0].alpha, 0.05);
  EXPECT_EQ(design.cells[0].independent, -1);
  EXPECT_EQ(design.cells[0].df, 1.0);
}

// Columns in camelCase or snake_case, in any letter case, carried through
// as given.
TEST(StudyDesign, ColumnNamesInAnyCase) {
  const std::vector<std::string> header = {"NonCentrality", "test_count", "REFCOUNT", "Alpha", "independent", "DF"};
  const Design design = parseDesign(tableOf({{"0", "3", "12", "0.05", "1", "1"}}, header), "d");
  EXPECT_EQ(design.cells[0].testCount, 3);
  EXPECT_EQ(design.cells[0].refCount, 12);
  const std::string table = summaryCsv(design, runStudy(design, withReplicates(100)));
  EXPECT_EQ(table.rfind("NonCentrality,test_count,REFCOUNT,Alpha,independent,DF,replicates,mean_rank,", 0), 0u);
  EXPECT_EQ(designColumnParameter("ref_count"), 3);
  EXPECT_EQ(designColumnParameter("Replicates"), replicatesColumnIndex);
  EXPECT_EQ(designColumnParameter("refcounts"), -1);
}

// A replicates column gives each cell its own count; -r is the default for
// rows that leave it empty, and a row without either is refused.
TEST(StudyDesign, ReplicatesColumn) {
  std::vector<std::string> header = sixColumns;
  header.insert(header.begin() + 2, "replicates");
  const Design design =
      parseDesign(tableOf({{"0", "3", "500", "12", "0.05", "1", "1"}, {"0", "3", "", "12", "0.05", "1", "1"},
                           {"0", "1", "2e3", "10", "0.05", "0", "1"}},
                          header),
                  "d");
  StudyOptions options = withReplicates(300);
  const StudyResult result = runStudy(design, options);
  const auto s = summarize(design, result);
  EXPECT_EQ(s[0].replicates, 500);
  EXPECT_EQ(s[1].replicates, 300);
  EXPECT_EQ(s[2].replicates, 2000);
  EXPECT_EQ(s[2].chunks, 1);
  // The design's replicates column is the summary's: one column, not two.
  const std::string table = summaryCsv(design, result);
  EXPECT_EQ(table.rfind("noncentrality,testCount,refCount,alpha,independent,df,replicates,mean_rank,", 0), 0u) << table;
  // A cell of its own count gets the numbers a study at that count gives it.
  const Design alone = oneCell({"0", "1", "10", "0.05", "0", "1"});
  const auto single = summarize(alone, runStudy(alone, withReplicates(2000)));
  EXPECT_EQ(single[0].meanRank, s[2].meanRank);

  options.replicates.reset();
  try {
    runStudy(design, options);
    ADD_FAILURE() << "a row without replicates ran";
  } catch (const DesignError& e) {
    EXPECT_STREQ(e.what(), "d:3: column replicates: empty, and no default number of replicates given");
  }
}

// The runner stops and joins its workers before any exception reaches the
// caller, whatever threw: a callback, the store, the start of a thread.
struct Injected : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ThrowingStore : public ChunkStore {
public:
  explicit ThrowingStore(bool onLoad) : onLoad_(onLoad) {}
  StoredChunk load(const ChunkSpec&) override {
    if (onLoad_) throw Injected("load");
    return {};
  }
  void save(const ChunkSpec& chunk, const ChunkResult&) override {
    if (chunk.index == 3) throw Injected("save");
  }
  std::string name() const override { return "store"; }
  std::int64_t shardCount() const override { return 0; }

private:
  bool onLoad_;
};

TEST(StudyRunner, ExceptionsReachTheCallerAfterTheWorkersStop) {
  const Design design = parseDesign(tableOf({{"0", "3", "12", "0.05", "1", "1"}, {"0", "1", "10", "0.05", "0", "1"}}), "d");
  StudyOptions options = withReplicates(200000);
  options.jobs = 4;
  ThrowingStore saveThrows(false);
  ThrowingStore loadThrows(true);
  int started = 0;
  const struct {
    const char* what;
    std::function<void(RunControl&)> arrange;
  } cases[] = {
      {"progress", [](RunControl& c) { c.progress = [](const Progress& p) { if (p.chunksDone > 0) throw Injected("progress"); }; }},
      {"surveyed", [](RunControl& c) { c.surveyed = [](const StoreSurvey&) { throw Injected("surveyed"); }; }},
      {"save", [&saveThrows](RunControl& c) { c.store = &saveThrows; }},
      {"load", [&loadThrows](RunControl& c) { c.store = &loadThrows; }},
      {"thread", [&started](RunControl& c) {
         c.startThread = [&started](std::function<void()> body) {
           if (++started == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
           return std::thread(std::move(body));
         };
       }},
  };
  for (const auto& c : cases) {
    RunControl control;
    c.arrange(control);
    try {
      runStudy(design, options, control);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const Injected& e) {
      EXPECT_STREQ(e.what(), c.what);
    } catch (const std::system_error& e) {
      EXPECT_STREQ(c.what, "thread");
      EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    }
  }
}

// Every stage hears the stop flag: the design, the plan, the run (set from
// a progress call, as the packages set it on Ctrl-C) and the summary.
TEST(StudyRunner, EveryStageStops) {
  StopFlag stop{true};
  std::vector<std::vector<std::string>> rows(5000, {"0", "3", "12", "0.05", "1", "1"});
  EXPECT_THROW(parseDesign(tableOf(rows), "d", &stop), Stopped);
  const Design design = parseDesign(tableOf(rows), "d");
  EXPECT_THROW(planStudy(design, withReplicates(10), &stop), Stopped);
  RunControl control;
  control.stop = &stop;
  EXPECT_THROW(runStudy(design, withReplicates(10), control), Stopped);

  StopFlag later{false};
  control.stop = &later;
  control.progress = [&later](const Progress& p) {
    if (p.phase == Phase::running) later = true;
  };
  EXPECT_THROW(runStudy(design, withReplicates(1000000), control), Stopped);
  const StudyResult done = runStudy(design, withReplicates(10));
  EXPECT_THROW(summarize(design, done, &stop), Stopped);
}

// The entry point reports the summary's phase too, and a stop there is an
// interruption like any other.
TEST(StudyEntry, SummarisingIsReportedAndStops) {
  StudyRequest request;
  request.table = tableOf(std::vector<std::vector<std::string>>(600, {"0", "3", "12", "0.05", "1", "1"}));
  request.options.replicates = 10;
  StopFlag stop{false};
  StudyHooks hooks;
  hooks.stop = &stop;
  std::vector<Phase> phases;
  hooks.progress = [&](const Progress& p) {
    phases.push_back(p.phase);
    if (p.phase == Phase::summarising) stop = true;
  };
  const StudyOutcome outcome = conductStudy(request, hooks);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->category, ErrorCategory::interrupted);
  EXPECT_EQ(phases.back(), Phase::summarising);
  EXPECT_TRUE(outcome.summaries.empty());
}

TEST(StudyRunner, ProgressCountsCostAndTimeLeft) {
  const Design design = parseDesign(tableOf({{"0", "3", "12", "0.05", "1", "1"}, {"0", "1", "10", "0.05", "0", "1"}}), "d");
  std::vector<Progress> seen;
  RunControl control;
  control.progress = [&seen](const Progress& p) { seen.push_back(p); };
  const StudyResult result = runStudy(design, withReplicates(300000), control);
  ASSERT_FALSE(seen.empty());
  const Progress& last = seen.back();
  EXPECT_EQ(last.chunksDone, result.plan.chunkCount);
  EXPECT_EQ(last.chunksTotal, result.plan.chunkCount);
  EXPECT_EQ(last.replicatesDone, 600000);
  EXPECT_DOUBLE_EQ(last.costDone, last.costTotal);
  EXPECT_EQ(last.secondsLeft, 0.0);
  for (const Progress& p : seen) EXPECT_LE(p.costDone, p.costTotal * (1 + 1e-12));
}

}  // namespace
}  // namespace pvrank::study
