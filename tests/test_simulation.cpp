#include <gtest/gtest.h>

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

// A replicate that would take far too many fills ends soon after the flag
// is set, on every path that loops over fills.
TEST(Simulation, StopFlagEndsALongReplicate) {
  const RunParameters rows[] = {
      {1, 0.0, 1, 1, 1.2e-38, 1, 1.0, 1},    // whole fills drawn in one loop
      {1, 0.0, 1, 1, 1.2e-38, 0, 1.0, 1},    // process references
      {1, 0.0, 1, 20, 1.2e-38, 1, 1.0, 1},   // ties replayed (17 or more records)
  };
  for (const auto& params : rows) {
    StopFlag stop{false};
    std::thread setter([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    Simulation simulation(params, &stop);
    EXPECT_THROW(simulation.next(), Stopped);
    setter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace pvrank
