#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "random/draw_kernels.h"
#include "random/rndm.h"
#include "random/rndm_core.h"

#if defined(PVRANK_ARM_KERNELS)
#include <sys/auxv.h>
#include <sys/prctl.h>
#endif

namespace pvrank {
namespace {

void fillScalar(RndmCore& state, std::uint32_t* out, std::size_t n) {
  Rndm::Words w = Rndm::Words::of(state);
  for (std::size_t i = 0; i < n; ++i) out[i] = Rndm::step(w, state.lagTable);
  w.storeTo(state);
}

#if defined(PVRANK_X86_KERNELS) || defined(PVRANK_ARM_KERNELS)
#define PVRANK_VECTOR_KERNELS 1
#endif

// Whether this CPU and OS run the path; paths of another architecture are
// never run.
bool cpuHas(Isa isa) {
#if defined(PVRANK_X86_KERNELS)
  // libgcc sets these only when the OS also saves the wider registers.
  __builtin_cpu_init();
  if (isa == Isa::avx2) return __builtin_cpu_supports("avx2");
  if (isa == Isa::avx512) return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#elif defined(PVRANK_ARM_KERNELS)
  // The kernel reports what it lets user code run.
  constexpr unsigned long asimd = 1ul << 1, sve = 1ul << 22;  // HWCAP_ASIMD, HWCAP_SVE
  const unsigned long hwcap = getauxval(AT_HWCAP);
  if (isa == Isa::neon) return (hwcap & asimd) != 0;
  if (isa == Isa::sve) {
    // The SVE kernels are compiled for 256-bit vectors and are right only there.
#if defined(PR_SVE_GET_VL)
    if ((hwcap & sve) == 0) return false;
    const int vl = prctl(PR_SVE_GET_VL, 0, 0, 0, 0);
    return vl >= 0 && (vl & PR_SVE_VL_LEN_MASK) == 32;
#else
    return false;
#endif
  }
#endif
  return isa == Isa::scalar;
}

const char* whyUnsupported(Isa isa) {
  switch (isa) {
    case Isa::avx2:
      return "PVRANK_ISA=avx2, but this machine cannot run AVX2";
    case Isa::avx512:
      return "PVRANK_ISA=avx512, but this machine cannot run AVX-512 (F and BW)";
    case Isa::neon:
      return "PVRANK_ISA=neon, but this machine cannot run Advanced SIMD (NEON)";
    case Isa::sve:
      return "PVRANK_ISA=sve, but this machine cannot run SVE with 256-bit vectors";
    default:
      return "";
  }
}

struct Choice {
  Isa isa = Isa::scalar;
  std::string problem;
};

// The value as text, control and non-ASCII bytes as \xHH.
std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out += *c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    }
  }
  return out + "\"";
}

constexpr Isa everyIsa[isaCount] = {Isa::scalar, Isa::avx2, Isa::avx512, Isa::neon, Isa::sve};

Choice choose() {
  Choice c;
  // The widest path this machine has.
  for (const Isa isa : {Isa::avx512, Isa::avx2, Isa::sve, Isa::neon}) {
    if (isaSupported(isa)) {
      c.isa = isa;
      break;
    }
  }
  const char* forced = std::getenv("PVRANK_ISA");
  if (forced == nullptr || *forced == '\0') return c;
  for (const Isa isa : everyIsa) {
    if (std::strcmp(forced, isaName(isa)) != 0) continue;
    if (isaSupported(isa)) {
      c.isa = isa;
    } else {
      c.problem = whyUnsupported(isa);
    }
    return c;
  }
  c.problem = "PVRANK_ISA is " + quoted(forced) + ", not one of scalar, avx2, avx512, neon, sve";
  return c;
}

const Choice& choice() {
  static const Choice chosen = choose();
  return chosen;
}

#if defined(PVRANK_VECTOR_KERNELS)
kernels::Jumps makeJumps(std::uint32_t segment) {
  kernels::Jumps j{};
  j.segment = segment;
  std::uint32_t mul = 1, add = 0;
  for (std::uint32_t i = 0; i < segment; ++i) {
    mul *= 69069u;
    add = 69069u * add + 1234567u;
  }
  j.congruentialMul = mul;
  j.congruentialAdd = add;
  const auto power = [segment](std::uint64_t a) {
    const std::uint64_t modulus = a * 65536u - 1u;
    std::uint64_t p = 1;
    for (std::uint32_t i = 0; i < segment; ++i) p = p * a % modulus;
    return static_cast<std::uint32_t>(p);
  };
  j.mwcHighMul = power(36969u);
  j.mwcLowMul = power(18000u);
  std::uint32_t image[32];
  for (int b = 0; b < 32; ++b) {
    std::uint32_t v = 1u << b;
    for (std::uint32_t i = 0; i < segment; ++i) {
      v ^= v << 17;
      v ^= v >> 13;
      v ^= v << 5;
    }
    image[b] = v;
  }
  for (int byte = 0; byte < 4; ++byte) {
    for (std::uint32_t v = 0; v < 256; ++v) {
      std::uint32_t sum = 0;
      for (int b = 0; b < 8; ++b) {
        if ((v >> b) & 1u) sum ^= image[8 * byte + b];
      }
      j.shift[byte][v] = sum;
    }
  }
  return j;
}
#endif

// A multiply-with-carry word w = carry * 2^16 + value steps to a * w modulo
// a * 2^16 - 1 once it is below that modulus (the modulus itself is a fixed
// point); a seed above it takes plain steps first.
std::uint32_t jumpMwc(std::uint32_t w, std::uint64_t a, std::uint32_t multiplier, std::uint32_t steps) {
  const std::uint64_t modulus = a * 65536u - 1u;
  if (w < modulus) return static_cast<std::uint32_t>(std::uint64_t{multiplier} * w % modulus);
  while (w > modulus && steps > 0) {
    w = static_cast<std::uint32_t>(a * (w & 0xFFFFu) + (w >> 16));
    --steps;
  }
  if (w >= modulus) return w;
  std::uint64_t p = 1;
  for (std::uint32_t i = 0; i < steps; ++i) p = p * a % modulus;
  return static_cast<std::uint32_t>(p * w % modulus);
}

}  // namespace

bool isaSupported(Isa isa) {
  static const bool supported[isaCount] = {true, cpuHas(Isa::avx2), cpuHas(Isa::avx512), cpuHas(Isa::neon),
                                           cpuHas(Isa::sve)};
  return supported[static_cast<int>(isa)];
}

const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::avx2:
      return "avx2";
    case Isa::avx512:
      return "avx512";
    case Isa::neon:
      return "neon";
    case Isa::sve:
      return "sve";
    default:
      return "scalar";
  }
}

Isa activeIsa() { return choice().isa; }

const char* isaProblem() { return choice().problem.c_str(); }

namespace kernels {

void laneStarts(const std::uint32_t words[4], const Jumps& jumps, int lanes, std::uint32_t starts[4][32]) {
  std::uint32_t high = words[0], low = words[1], shift = words[2], congruential = words[3];
  for (int lane = 0;; ++lane) {
    starts[0][lane] = high;
    starts[1][lane] = low;
    starts[2][lane] = shift;
    starts[3][lane] = congruential;
    if (lane + 1 == lanes) break;
    high = jumpMwc(high, 36969u, jumps.mwcHighMul, jumps.segment);
    low = jumpMwc(low, 18000u, jumps.mwcLowMul, jumps.segment);
    shift = jumps.shift[0][shift & 0xFFu] ^ jumps.shift[1][(shift >> 8) & 0xFFu] ^
            jumps.shift[2][(shift >> 16) & 0xFFu] ^ jumps.shift[3][shift >> 24];
    congruential = jumps.congruentialMul * congruential + jumps.congruentialAdd;
  }
}

}  // namespace kernels

void fillCombined(RndmCore& state, std::uint32_t* out, std::size_t n, Isa isa) {
  std::size_t done = 0;
#if defined(PVRANK_VECTOR_KERNELS)
  // A path the CPU lacks falls back to the scalar loop. A kernel runs twice
  // its vector's 32-bit lanes, each making chunk / lanes values of a chunk.
  const std::size_t chunks = isaSupported(isa) ? n / kernels::chunk : 0;
  if (chunks > 0) {
    done = chunks * kernels::chunk;
    switch (isa) {
#if defined(PVRANK_X86_KERNELS)
      case Isa::avx512: {
        static const kernels::Jumps jumps = makeJumps(kernels::chunk / 32);
        kernels::fillChunksAvx512(state, out, chunks, jumps);
        break;
      }
      case Isa::avx2: {
        static const kernels::Jumps jumps = makeJumps(kernels::chunk / 16);
        kernels::fillChunksAvx2(state, out, chunks, jumps);
        break;
      }
#endif
#if defined(PVRANK_ARM_KERNELS)
      case Isa::sve: {
        static const kernels::Jumps jumps = makeJumps(kernels::chunk / 16);
        kernels::fillChunksSve(state, out, chunks, jumps);
        break;
      }
      case Isa::neon: {
        static const kernels::Jumps jumps = makeJumps(kernels::chunk / 8);
        kernels::fillChunksNeon(state, out, chunks, jumps);
        break;
      }
#endif
      default:
        done = 0;
    }
  }
#else
  (void)isa;
#endif
  fillScalar(state, out + done, n - done);
}

namespace {

DrawCount countDrawsScalar(const std::uint32_t* k, std::size_t n, std::uint32_t low, std::uint32_t span,
                           std::uint32_t accept) {
  std::size_t below = 0;
  bool any = false;
  std::size_t i = 0;
  for (; i < n; ++i) {
    if (k[i] - low < span) break;
    below += k[i] < low ? 1u : 0u;
    any = any || k[i] < accept;
  }
  return {i, below, any};
}

std::size_t firstBelowScalar(const std::uint32_t* k, std::size_t n, std::uint32_t cut) {
  std::size_t i = 0;
  while (i < n && k[i] >= cut) ++i;
  return i;
}

std::size_t firstBelowEachScalar(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n) {
  std::size_t i = 0;
  while (i < n && k[i] >= cuts[i]) ++i;
  return i;
}

void belowEachBitsScalar(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n, std::uint64_t* bits) {
  for (std::size_t w = 0; w * 64 < n; ++w) bits[w] = 0;
  for (std::size_t i = 0; i < n; ++i) bits[i / 64] |= std::uint64_t{k[i] < cuts[i] ? 1u : 0u} << (i % 64);
}

std::uint32_t smallestDrawScalar(const std::uint32_t* k, std::size_t n) {
  std::uint32_t smallest = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) smallest = k[i] < smallest ? k[i] : smallest;
  return smallest;
}

}  // namespace

// The vector kernels finish their tails with these, so that the scalar
// arithmetic is written once.
namespace kernels {

std::size_t polarPairsScalar(const std::uint32_t* k, std::size_t attempts, std::size_t wanted, double* x1, double* x2,
                             double* s, std::size_t* used) {
  std::size_t found = 0;
  *used = 0;
  if (wanted == 0) return 0;
  for (std::size_t a = 0; a < attempts; ++a) {
    const double a1 = Rndm::coordinate(k[2 * a]);
    const double a2 = Rndm::coordinate(k[2 * a + 1]);
    const double sum = a1 * a1 + a2 * a2;
    if (sum >= 1.0 || sum == 0.0) continue;
    x1[found] = a1;
    x2[found] = a2;
    s[found] = sum;
    if (++found == wanted) {
      *used = 2 * (a + 1);
      return found;
    }
  }
  *used = 2 * attempts;
  return found;
}

void polarDeviatesScalar(const double* x1, const double* x2, const double* s, const double* logS, std::size_t pairs,
                         double* out) {
  for (std::size_t i = 0; i < pairs; ++i) {
    const double f = std::sqrt((logS[i] * -2.0) / s[i]);
    out[2 * i] = x1[i] * f;
    out[2 * i + 1] = x2[i] * f;
  }
}

BandScan scanBandsScalar(const double* x, std::size_t n, double lower1, double upper1, double lower2, double upper2) {
  std::size_t above = 0;
  bool any = false;
  std::size_t i = 0;
  for (; i < n; ++i) {
    const double v = x[i];
    if ((v >= lower1 && v <= upper1) || (v >= lower2 && v <= upper2)) break;
    above += v > upper1 ? 1u : 0u;
    any = any || v > upper2;
  }
  return {i, above, any};
}

}  // namespace kernels

DrawKernels::DrawKernels(Isa isa)
    : isa_(isaSupported(isa) ? isa : Isa::scalar),
      countDraws_(countDrawsScalar),
      firstBelow_(firstBelowScalar),
      firstBelowEach_(firstBelowEachScalar),
      belowEachBits_(belowEachBitsScalar),
      smallestDraw_(smallestDrawScalar),
      polarPairs_(kernels::polarPairsScalar),
      polarDeviates_(kernels::polarDeviatesScalar),
      scanBands_(kernels::scanBandsScalar) {
#if defined(PVRANK_X86_KERNELS)
  if (isa_ == Isa::avx512) {
    countDraws_ = kernels::countDrawsAvx512;
    firstBelow_ = kernels::firstBelowAvx512;
    firstBelowEach_ = kernels::firstBelowEachAvx512;
    belowEachBits_ = kernels::belowEachBitsAvx512;
    smallestDraw_ = kernels::smallestDrawAvx512;
    polarPairs_ = kernels::polarPairsAvx512;
    polarDeviates_ = kernels::polarDeviatesAvx512;
    scanBands_ = kernels::scanBandsAvx512;
  } else if (isa_ == Isa::avx2) {
    countDraws_ = kernels::countDrawsAvx2;
    firstBelow_ = kernels::firstBelowAvx2;
    firstBelowEach_ = kernels::firstBelowEachAvx2;
    belowEachBits_ = kernels::belowEachBitsAvx2;
    smallestDraw_ = kernels::smallestDrawAvx2;
    polarPairs_ = kernels::polarPairsAvx2;
    polarDeviates_ = kernels::polarDeviatesAvx2;
    scanBands_ = kernels::scanBandsAvx2;
  }
#endif
#if defined(PVRANK_ARM_KERNELS)
  if (isa_ == Isa::sve) {
    countDraws_ = kernels::countDrawsSve;
    firstBelow_ = kernels::firstBelowSve;
    firstBelowEach_ = kernels::firstBelowEachSve;
    belowEachBits_ = kernels::belowEachBitsSve;
    smallestDraw_ = kernels::smallestDrawSve;
    polarPairs_ = kernels::polarPairsSve;
    polarDeviates_ = kernels::polarDeviatesSve;
    scanBands_ = kernels::scanBandsSve;
  } else if (isa_ == Isa::neon) {
    countDraws_ = kernels::countDrawsNeon;
    firstBelow_ = kernels::firstBelowNeon;
    firstBelowEach_ = kernels::firstBelowEachNeon;
    belowEachBits_ = kernels::belowEachBitsNeon;
    smallestDraw_ = kernels::smallestDrawNeon;
    polarPairs_ = kernels::polarPairsNeon;
    polarDeviates_ = kernels::polarDeviatesNeon;
    scanBands_ = kernels::scanBandsNeon;
  }
#endif
}

const DrawKernels& drawKernels(Isa isa) {
  static const DrawKernels tables[isaCount] = {DrawKernels(Isa::scalar), DrawKernels(Isa::avx2),
                                               DrawKernels(Isa::avx512), DrawKernels(Isa::neon),
                                               DrawKernels(Isa::sve)};
  return tables[static_cast<int>(isa)];
}

DrawCount DrawKernels::countDraws(const std::uint32_t* k, std::size_t n, std::uint64_t low, std::uint64_t span,
                                  std::uint64_t accept) const {
  if (low >= (std::uint64_t{1} << 32)) {
    // Every value is below; the window is empty.
    return {n, n, n > 0 && firstBelow(k, n, accept) < n};
  }
  if (span >= (std::uint64_t{1} << 32)) return {0, 0, false};  // every value is in the window
  const auto low32 = static_cast<std::uint32_t>(low);
  const auto span32 = static_cast<std::uint32_t>(span);
  if (accept >= (std::uint64_t{1} << 32)) {
    DrawCount c = countDraws(k, n, low, span, 0);
    c.anyBelowAccept = c.scanned > 0;
    return c;
  }
  return countDraws_(k, n, low32, span32, static_cast<std::uint32_t>(accept));
}

std::size_t DrawKernels::firstBelow(const std::uint32_t* k, std::size_t n, std::uint64_t cut) const {
  if (cut >= (std::uint64_t{1} << 32)) return 0;
  return firstBelow_(k, n, static_cast<std::uint32_t>(cut));
}

}  // namespace pvrank
