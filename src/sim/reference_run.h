#pragma once

// The straightforward loop: every fill's records drawn with their p-values,
// sorted, and the first test record taken. The fast runner must match it;
// the tests and the benchmarks compare with it.

#include <cstdint>
#include <optional>
#include <vector>

#include "pvalues/ou_process.h"
#include "random/gauss.h"
#include "sim/ranking.h"
#include "sim/simulation.h"

namespace pvrank {

// Gives up (empty) after maxFills fills, so random cases stay cheap. With
// fillsMade, counts the fills there (accepted or not): a fill accepted
// wrongly need not change a line, but it changes the count.
inline std::optional<std::vector<std::int32_t>> referenceRanks(const RunParameters& params,
                                                              std::int64_t maxFills = INT64_MAX,
                                                              std::uint64_t* fillsMade = nullptr) {
  // The plain generator, one scalar step per draw.
  Gauss<Rndm> generator(static_cast<std::uint32_t>(params.seed));
  OuProcess process(generator);
  std::vector<PRecord> records(static_cast<std::size_t>(params.testCount + params.refCount), PRecord{0, 0.0});
  std::vector<std::int32_t> ranks;
  std::int64_t fills = 0;
  for (std::int32_t k = 0; k < params.runs; ++k) {
    for (;;) {
      if (++fills > maxFills) return std::nullopt;
      fillRecords(params, generator, process, records.data());
      sortRecords(records.data(), static_cast<std::int32_t>(records.size()));
      if (params.alpha >= records[0].p) break;
    }
    ranks.push_back(firstTestIndex(records.data(), static_cast<std::int32_t>(records.size())));
  }
  if (fillsMade != nullptr) *fillsMade = static_cast<std::uint64_t>(fills);
  return ranks;
}

// The lines of the fast runner, as pvrank prints them, and its fills.
inline std::vector<std::int32_t> fastRanks(const RunParameters& params, std::uint64_t* fillsMade = nullptr) {
  std::vector<std::int32_t> ranks;
  Simulation simulation(params);
  for (std::int32_t k = 0; k < params.runs; ++k) ranks.push_back(simulation.next());
  if (fillsMade != nullptr) *fillsMade = simulation.fills();
  return ranks;
}

}  // namespace pvrank
