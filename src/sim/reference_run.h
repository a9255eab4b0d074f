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

// Gives up (empty) after maxFills fills, so random cases stay cheap.
inline std::optional<std::vector<std::int32_t>> referenceRanks(const RunParameters& params,
                                                              std::int64_t maxFills = INT64_MAX) {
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
  return ranks;
}

// The lines of the fast runner, as pvrank prints them.
inline std::vector<std::int32_t> fastRanks(const RunParameters& params) {
  std::vector<std::int32_t> ranks;
  runSimulation(params, [&ranks](std::int32_t rank) {
    ranks.push_back(rank);
    return true;
  });
  return ranks;
}

}  // namespace pvrank
