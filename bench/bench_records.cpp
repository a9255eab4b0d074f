#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sim/records.h"

namespace {

// One fill as the simulator makes it: the test group first, then the
// reference group, every p-value uniform on (0, 1).
std::vector<pvrank::PRecord> randomFill(std::int32_t testCount, std::int32_t refCount) {
  std::mt19937_64 engine(20240611);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<pvrank::PRecord> fill;
  for (std::int32_t i = 0; i < testCount + refCount; ++i)
    fill.push_back({i < testCount ? 1 : 0, uniform(engine)});
  return fill;
}

// Sorting a fresh copy of the fill; BM_CopyFill measures the copy alone.
void BM_SortFill(benchmark::State& state) {
  const auto fill = randomFill(10, static_cast<std::int32_t>(state.range(0)) - 10);
  auto work = fill;
  const auto n = static_cast<std::int32_t>(fill.size());
  for (auto _ : state) {
    work = fill;
    pvrank::sortRecords(work.data(), n);
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SortFill)->Arg(10010)->Arg(100)->Arg(1000010);

void BM_CopyFill(benchmark::State& state) {
  const auto fill = randomFill(10, static_cast<std::int32_t>(state.range(0)) - 10);
  auto work = fill;
  for (auto _ : state) {
    work = fill;
    benchmark::DoNotOptimize(work.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fill.size()));
}
BENCHMARK(BM_CopyFill)->Arg(10010);

// Sorting what is already sorted: the case a re-sorted set would meet.
void BM_SortSorted(benchmark::State& state) {
  auto work = randomFill(10, 10000);
  const auto n = static_cast<std::int32_t>(work.size());
  pvrank::sortRecords(work.data(), n);
  for (auto _ : state) {
    pvrank::sortRecords(work.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SortSorted);

}  // namespace
