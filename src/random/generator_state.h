#pragma once

// The combined generator's state as plain data, apart from Rndm's inline
// step so that the kernel files, compiled with their own instruction sets,
// can include it without lending their code to baseline callers.

#include <cstdint>

namespace pvrank {

// Every word of the combined generator (see Rndm).
struct GeneratorState {
  std::uint32_t mwcHigh;
  std::uint32_t mwcLow;
  std::uint32_t shiftReg;
  std::uint32_t congruential;
  std::uint32_t lagTable[256];
  std::uint32_t lastSubtrahend;
  std::uint32_t fibPrev;
  std::uint32_t fibCurr;
  std::uint8_t lagIndex;
};

}  // namespace pvrank
