#include <benchmark/benchmark.h>

#include "random/gauss.h"

namespace {

void BM_Uniform(benchmark::State& state) {
  pvrank::Gauss generator(42);
  for (auto _ : state) benchmark::DoNotOptimize(generator.uniform());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Uniform);

void BM_CombinedValue(benchmark::State& state) {
  pvrank::Rndm generator(42);
  for (auto _ : state) benchmark::DoNotOptimize(generator());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CombinedValue);

void BM_Normal(benchmark::State& state) {
  pvrank::Gauss generator(42);
  for (auto _ : state) benchmark::DoNotOptimize(generator.normal(0.0, 1.0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Normal);

}  // namespace
