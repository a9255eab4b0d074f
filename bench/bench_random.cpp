#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "random/gauss.h"
#include "random/isa.h"

namespace {

// Draws are timed in runs of 1024 summed into a local, as a simulation loop
// uses them; a per-draw DoNotOptimize would time a store and reload of the
// generator's words instead.
constexpr int run = 1024;

void BM_Uniform(benchmark::State& state) {
  pvrank::BufferedGenerator generator(42);
  for (auto _ : state) {
    double sum = 0;
    for (int i = 0; i < run; ++i) sum += generator.uniform();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * run);
}
BENCHMARK(BM_Uniform);

void BM_CombinedValue(benchmark::State& state) {
  pvrank::BufferedGenerator generator(42);
  for (auto _ : state) {
    std::uint32_t sum = 0;
    for (int i = 0; i < run; ++i) sum += generator();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * run);
}
BENCHMARK(BM_CombinedValue);

void BM_BlockDraws(benchmark::State& state) {
  pvrank::BufferedGenerator generator(42);
  for (auto _ : state) {
    std::uint32_t sum = 0;
    generator.drawEach(run, [&sum](std::uint32_t k) { sum += k; });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * run);
}
BENCHMARK(BM_BlockDraws);

void BM_Normal(benchmark::State& state) {
  pvrank::RunGenerator generator(42);
  for (auto _ : state) {
    double sum = 0;
    for (int i = 0; i < run; ++i) sum += generator.normal(0.0, 1.0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * run);
}
BENCHMARK(BM_Normal);

}  // namespace

namespace {

// One chunk of combined values on each path (first argument: an Isa), alone or
// followed by the ranking's count below a threshold (second argument 1).
void BM_Fill(benchmark::State& state) {
  const auto isa = static_cast<pvrank::Isa>(state.range(0));
  const bool count = state.range(1) != 0;
  if (!pvrank::isaSupported(isa)) {
    state.SkipWithError("path not supported here");
    return;
  }
  state.SetLabel(std::string(pvrank::isaName(isa)) + (count ? " + count" : ""));
  pvrank::GeneratorState words = pvrank::Rndm(42).state();
  const pvrank::DrawKernels& kernels = pvrank::drawKernels(isa);
  alignas(64) static std::uint32_t values[4096];
  for (auto _ : state) {
    pvrank::fillCombined(words, values, 4096, isa);
    benchmark::DoNotOptimize(values);
    if (count) {
      const pvrank::DrawCount c = kernels.countDraws(values, 4096, 214748365u, 1, 214748365u);
      benchmark::DoNotOptimize(c);
    }
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_Fill)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}});

}  // namespace
