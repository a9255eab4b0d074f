/*
 * Times p-value and process-step calls with Google Benchmark: the noncentral chi-square p-value
 * over several (noncentrality, df) pairs and at noncentrality 0, the normal CDF, OuProcess's
 * nextPValue and advance, and a bare normal deviate. The stateless calls cycle through one table
 * of 4096 uniforms seeded at 42, so the inputs vary but repeat identically on every run.
 */
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "pvalues/ou_process.h"
#include "pvalues/pvalues.h"
#include "random/gauss.h"

namespace {

// A fixed spread of deviates, as the driver would draw them.
std::vector<double> deviates() {
  // The fixed seed makes every benchmark and every run see the same 4096 inputs.
  pvrank::Rndm generator(42);
  std::vector<double> us(4096);
  for (double& u : us) u = generator.uniform();
  return us;
}

// Arguments: noncentrality, df.
void BM_NoncentralChiSquarePValue(benchmark::State& state) {
  const double lambda = static_cast<double>(state.range(0));
  const double df = static_cast<double>(state.range(1));
  const std::vector<double> us = deviates();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pvrank::noncentralChiSquarePValue(us[i], lambda, df));
    // Wrapping modulo the table size keeps reads in bounds however many iterations the framework
    // chooses.
    i = (i + 1) % us.size();
  }
  state.SetItemsProcessed(state.iterations());
}
// range() gives integers, so each pair is whole-numbered noncentrality and df, e.g. {100, 10}
// times lambda 100.0 with df 10.0.
BENCHMARK(BM_NoncentralChiSquarePValue)->Args({1, 1})->Args({1, 2})->Args({4, 2})->Args({10, 4})->Args({100, 10});

void BM_NoncentralChiSquarePValueBypass(benchmark::State& state) {
  const std::vector<double> us = deviates();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pvrank::noncentralChiSquarePValue(us[i], 0.0, 2.0));
    i = (i + 1) % us.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoncentralChiSquarePValueBypass);

void BM_NormalCdf(benchmark::State& state) {
  const std::vector<double> us = deviates();
  std::size_t i = 0;
  for (auto _ : state) {
    // 20u - 10 spreads u in [0, 1) over [-10, 10); u = 0.5 gives 0, the mean.
    benchmark::DoNotOptimize(pvrank::normalCdf(20.0 * us[i] - 10.0, 0.0, 4.08248290463863));
    i = (i + 1) % us.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NormalCdf);

void BM_OuNextPValue(benchmark::State& state) {
  // The process is built from this generator and each step draws from the same one.
  pvrank::RunGenerator generator(42);
  pvrank::OuProcess ou(generator);
  for (auto _ : state) benchmark::DoNotOptimize(ou.nextPValue(generator));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OuNextPValue);

void BM_OuAdvance(benchmark::State& state) {
  pvrank::RunGenerator generator(42);
  pvrank::OuProcess ou(generator);
  for (auto _ : state) benchmark::DoNotOptimize(ou.advance(generator));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OuAdvance);

// The deviate alone, for comparison with a step.
void BM_GaussNormal(benchmark::State& state) {
  pvrank::RunGenerator generator(42);
  for (auto _ : state) benchmark::DoNotOptimize(generator.normal(0.0, 1.0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GaussNormal);

}  // namespace
