// How much the process path depends on the platform's logarithm: the
// deviates, states and p-values of one long process run, written by builds
// (or libm variants) to compare, and the comparison.
//
//   log_dependence write STEPS SEED FILE   the run's STEPS standard deviates,
//                                           states and p-values, as doubles
//   log_dependence compare FILE FILE        how many of each differ, and by
//                                           how much at most (relative)
//
// bench/log_dependence.sh runs it under glibc's two x86-64 logarithms and
// under qemu-aarch64's arm64 glibc.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pvalues/ou_process.h"
#include "random/gauss.h"

namespace {

int write(std::size_t steps, std::int32_t seed, const char* path) {
  pvrank::RunGenerator generator(static_cast<std::uint32_t>(seed));
  pvrank::OuProcess process(generator);
  std::vector<double> deviates(steps), states(steps), pValues(steps);
  constexpr std::size_t block = 16384;
  for (std::size_t done = 0; done < steps; done += block) {
    const std::size_t n = steps - done < block ? steps - done : block;
    process.advanceMany(generator, deviates.data() + done, states.data() + done, n);
  }
  for (std::size_t i = 0; i < steps; ++i) pValues[i] = pvrank::OuProcess::pValueAt(states[i]);
  std::FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return 1;
  for (const auto* v : {&deviates, &states, &pValues}) std::fwrite(v->data(), sizeof(double), steps, out);
  return std::fclose(out) == 0 ? 0 : 1;
}

std::vector<double> readAll(const char* path) {
  std::vector<double> all;
  std::FILE* in = std::fopen(path, "rb");
  if (in == nullptr) return all;
  double buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, sizeof(double), 4096, in)) > 0;) {
    all.insert(all.end(), buffer, buffer + got);
  }
  std::fclose(in);
  return all;
}

int compare(const char* pathA, const char* pathB) {
  const std::vector<double> a = readAll(pathA), b = readAll(pathB);
  if (a.size() != b.size() || a.size() % 3 != 0 || a.empty()) {
    std::fprintf(stderr, "log_dependence: %s and %s are not runs of the same length\n", pathA, pathB);
    return 1;
  }
  const std::size_t steps = a.size() / 3;
  const char* names[] = {"deviates", "states", "p-values"};
  for (std::size_t part = 0; part < 3; ++part) {
    std::size_t differ = 0, first = steps;
    double largest = 0.0;
    for (std::size_t i = part * steps; i < (part + 1) * steps; ++i) {
      if (std::memcmp(&a[i], &b[i], sizeof(double)) == 0) continue;
      if (differ++ == 0) first = i - part * steps;
      const double scale = std::fabs(a[i]) > std::fabs(b[i]) ? std::fabs(a[i]) : std::fabs(b[i]);
      if (scale > 0.0) largest = std::fmax(largest, std::fabs(a[i] - b[i]) / scale);
    }
    std::printf("%-9s %zu of %zu differ (%.3g)", names[part], differ, steps,
                static_cast<double>(differ) / static_cast<double>(steps));
    if (differ > 0) std::printf(", the first at step %zu, by at most %.3g relative", first, largest);
    std::printf("\n");
  }
  // A p-value of an equal state differs through the distribution function
  // (Boost's, on the platform's exp), not through the deviates.
  std::size_t sameState = 0;
  for (std::size_t i = 0; i < steps; ++i) {
    const bool stateDiffers = std::memcmp(&a[steps + i], &b[steps + i], sizeof(double)) != 0;
    const bool pDiffers = std::memcmp(&a[2 * steps + i], &b[2 * steps + i], sizeof(double)) != 0;
    sameState += pDiffers && !stateDiffers ? 1 : 0;
  }
  std::printf("p-values  %zu of those of equal states\n", sameState);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "write") {
    return write(std::strtoull(argv[2], nullptr, 10), static_cast<std::int32_t>(std::strtol(argv[3], nullptr, 10)),
                 argv[4]);
  }
  if (argc == 4 && std::string(argv[1]) == "compare") return compare(argv[2], argv[3]);
  std::fprintf(stderr, "usage: log_dependence write STEPS SEED FILE | compare FILE FILE\n");
  return 2;
}
