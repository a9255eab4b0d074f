#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sim/simulation.h"

namespace pvrank {
namespace {

TEST(Simulation, StepsGiveTheLinesOfTheRun) {
  const RunParameters params{8, 0.0, 3, 12, 0.05, 1, 1.0, 12345};
  Simulation simulation(params);
  std::vector<std::int32_t> ranks;
  for (int i = 0; i < params.runs; ++i) ranks.push_back(simulation.next());
  EXPECT_EQ(ranks, (std::vector<std::int32_t>{2, 3, 0, 4, 4, 7, 2, 1}));
  EXPECT_EQ(simulation.fills(), 14u);  // 1, 4, 1, 1, 1, 1, 3 and 2 fills
}

// Two runs at once on one workspace (a package's call from within another's
// interrupt check): the second takes memory of its own, and each gives the
// lines it gives alone, as does a run on the workspace after both.
TEST(Simulation, RunsAtOnceOnOneWorkspaceKeepTheirLines) {
  const RunParameters first{40, 3.0, 4, 100, 0.05, 1, 2.0, 42};
  const RunParameters second{40, 0.0, 3, 12, 0.05, 1, 1.0, 7};
  const auto alone = [](const RunParameters& p) {
    Simulation simulation(p);
    std::vector<std::int32_t> ranks;
    for (std::int32_t k = 0; k < p.runs; ++k) ranks.push_back(simulation.next());
    return ranks;
  };
  SimulationWorkspace workspace;
  std::vector<std::int32_t> a, b;
  {
    Simulation one(first, RunContext{nullptr, nullptr, &workspace});
    Simulation two(second, RunContext{nullptr, nullptr, &workspace});
    for (std::int32_t k = 0; k < first.runs; ++k) {
      a.push_back(one.next());
      b.push_back(two.next());
    }
  }
  EXPECT_EQ(a, alone(first));
  EXPECT_EQ(b, alone(second));
  Simulation again(second, RunContext{nullptr, nullptr, &workspace});
  std::vector<std::int32_t> c;
  for (std::int32_t k = 0; k < second.runs; ++k) c.push_back(again.next());
  EXPECT_EQ(c, alone(second));
}

// Runs that would go on for hours end once the flag is set, on every path:
// replicates of one or two fills each (the look at the flag must carry over
// from replicate to replicate), replicates of endless fills, and single fills
// of many records. The flag is set once the run shows that it works (its
// first line, or its first replicate begun); the bound is only there so that
// a failure ends.
TEST(Simulation, StopFlagEndsALongRun) {
  const struct {
    const char* name;
    RunParameters params;
  } rows[] = {
      {"two fills a replicate, uniform", {2000000000, 0.0, 3, 12, 0.05, 1, 1.0, 1}},
      {"two fills a replicate, formula", {2000000000, 5.0, 3, 12, 0.05, 1, 1.0, 1}},
      {"two fills a replicate, process", {2000000000, 0.0, 3, 12, 0.05, 0, 1.0, 1}},
      {"one fill a replicate, many records", {2000000000, 0.0, 10, 100000, 0.5, 1, 1.0, 1}},
      {"endless fills drawn in one loop", {1, 0.0, 1, 1, 1.2e-38, 1, 1.0, 1}},
      {"endless fills, process", {1, 0.0, 1, 1, 1.2e-38, 0, 1.0, 1}},
      {"endless fills, ties replayed", {1, 0.0, 1, 20, 1.2e-38, 1, 1.0, 1}},
      {"endless fills of 2e7 process steps", {1, 0.0, 1, 20000000, 1e-300, 0, 1.0, 1}},
  };
  for (const auto& row : rows) {
    StopFlag stop{false};
    std::atomic<bool> working{false};
    std::atomic<bool> stopped{false};
    std::atomic<std::int64_t> lines{0};
    std::thread run([&] {
      try {
        Simulation simulation(row.params, &stop);
        // A replicate that never ends shows no line: beginning it is the sign.
        if (row.params.runs == 1) working = true;
        for (std::int32_t k = 0; k < row.params.runs; ++k) {
          simulation.next();
          ++lines;
          working = true;
        }
      } catch (const Stopped&) {
        stopped = true;
      }
    });
    while (!working) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    stop = true;
    run.join();
    EXPECT_TRUE(stopped) << row.name;
    EXPECT_LT(lines, row.params.runs) << row.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << row.name;
  }
}

}  // namespace
}  // namespace pvrank
