// Prints, for every seed read from standard input (one signed 32-bit value a
// line), the generator's combined 32-bit values at the draw positions given
// as arguments (1-based, ascending), one line per seed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "random/rndm.h"

int main(int argc, char** argv) {
  std::vector<long long> positions;
  for (int i = 1; i < argc; ++i) positions.push_back(std::atoll(argv[i]));
  long long seed = 0;
  while (std::scanf("%lld", &seed) == 1) {
    pvrank::Rndm generator(static_cast<std::uint32_t>(seed));
    long long drawn = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      std::uint32_t value = 0;
      while (drawn < positions[i]) {
        value = generator();
        ++drawn;
      }
      std::printf("%u%c", static_cast<unsigned>(value), i + 1 == positions.size() ? '\n' : ' ');
    }
  }
  return 0;
}
