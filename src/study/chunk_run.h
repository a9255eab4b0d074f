#pragma once

// One chunk run: its pvrank run, the burn-in discarded, the kept ranks
// counted with the window sums of the batch means.

#include <atomic>
#include <cstdint>
#include <vector>

#include "sim/simulation.h"
#include "study/store.h"

namespace pvrank::study {

// How often a chunk looks at the stop flag and reports how far it is, in
// replicates: often enough to stop within milliseconds whatever a fill costs
// between the engine's own checks.
constexpr std::int64_t chunkCheckEvery = 256;

// What a worker keeps from chunk to chunk: its runs' memory, and counts of
// the small ranks, all 0 between chunks.
struct ChunkWorkspace {
  SimulationWorkspace simulation;
  std::vector<std::uint64_t> counts;
};

// Runs the chunk; `linesDone` follows the lines made (burn-in included).
// Throws Stopped once stop is set.
ChunkResult runChunk(const ChunkSpec& chunk, const StopFlag& stop, std::atomic<std::int64_t>& linesDone,
                     ChunkWorkspace& workspace);

}  // namespace pvrank::study
