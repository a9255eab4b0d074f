#pragma once

#include <string>

// The instruction-set paths of the bulk draws and counts, and the one the
// process takes.

#include <cstdint>

namespace pvrank {

// The instruction sets a bulk fill can use: x86-64's AVX2 and AVX-512 (F
// and BW), AArch64's Advanced SIMD (NEON) and SVE with 256-bit vectors.
enum class Isa : std::uint8_t { scalar, avx2, avx512, neon, sve };
constexpr int isaCount = 5;

// Whether this CPU and OS run the path (scalar always).
bool isaSupported(Isa isa);
const char* isaName(Isa isa);

// The path chosen at start-up: PVRANK_ISA=scalar|avx2|avx512|neon|sve when
// set and usable, otherwise the widest the machine supports.
Isa activeIsa();

// What PVRANK_ISA asked for when it cannot be had: a name of no path, or a
// path this machine lacks. The message is the front ends' (sim/parameters.h
// isaProblem), in the project's one quoting of values.
struct ForcedIsa {
  enum class State { fine, unknown, unsupported };
  State state = State::fine;
  std::string given;
  Isa isa = Isa::scalar;
};
const ForcedIsa& forcedIsa();
// What a path needs of the machine ("AVX-512F and AVX-512BW"), and the
// names of every path.
const char* isaNeeds(Isa isa);
std::string isaNames();

}  // namespace pvrank
