#pragma once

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

// Empty when PVRANK_ISA is unset or names a path this machine has; else why
// it cannot be used.
const char* isaProblem();

}  // namespace pvrank
