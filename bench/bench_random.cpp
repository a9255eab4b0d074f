#include <benchmark/benchmark.h>

#include <cstdint>

#include "random/gauss.h"

namespace {

// Draws are timed in runs of 1024 summed into a local, as a simulation loop
// uses them; a per-draw DoNotOptimize would time a store and reload of the
// generator's words instead.
constexpr int run = 1024;

void BM_Uniform(benchmark::State& state) {
  pvrank::Gauss generator(42);
  for (auto _ : state) {
    double sum = 0;
    for (int i = 0; i < run; ++i) sum += generator.uniform();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * run);
}
BENCHMARK(BM_Uniform);

void BM_CombinedValue(benchmark::State& state) {
  pvrank::Rndm generator(42);
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (int i = 0; i < run; ++i) sum += generator();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * run);
}
BENCHMARK(BM_CombinedValue);

void BM_BlockDraws(benchmark::State& state) {
  pvrank::Rndm generator(42);
  for (auto _ : state) {
    std::uint32_t sum = 0;
    generator.drawEach(run, [&sum](std::uint32_t k) { sum += k; });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * run);
}
BENCHMARK(BM_BlockDraws);

void BM_Normal(benchmark::State& state) {
  pvrank::Gauss generator(42);
  for (auto _ : state) {
    double sum = 0;
    for (int i = 0; i < run; ++i) sum += generator.normal(0.0, 1.0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * run);
}
BENCHMARK(BM_Normal);

}  // namespace
