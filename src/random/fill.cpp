// The dispatcher: each path's tables as DrawKernels, the chunked fills with
// their jump-ahead, and the scalar loop that finishes every fill.

#include <cstdint>

#include "random/draw_kernels.h"
#include "random/kernel_tables.h"
#include "random/rndm.h"

namespace pvrank {
namespace {

// Works on a copy of the state's words and stores them back, so the state ends as n single steps
// leave it; it also finishes each chunked fill.
void fillScalar(GeneratorState& state, std::uint32_t* out, std::size_t n) {
  Rndm::Words w = Rndm::Words::of(state);
  for (std::size_t i = 0; i < n; ++i) out[i] = Rndm::step(w, state.lagTable);
  w.storeTo(state);
}

// Builds the maps that advance each of the four generator parts by `segment` steps, so laneStarts
// can start each lane one segment after the last. The congruential step x -> 69069 x + 1234567
// composes in wrapping 32-bit arithmetic: for segment 2, mul = 69069^2 and add = 69069 * 1234567 +
// 1234567.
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
  // Each multiply-with-carry part jumps by a^segment modulo a * 2^16 - 1, the multiplier jumpMwc
  // applies.
  const auto power = [segment](std::uint64_t a) {
    const std::uint64_t modulus = a * 65536u - 1u;
    std::uint64_t p = 1;
    for (std::uint32_t i = 0; i < segment; ++i) p = p * a % modulus;
    return static_cast<std::uint32_t>(p);
  };
  j.mwcHighMul = power(36969u);
  j.mwcLowMul = power(18000u);
  std::uint32_t image[32];
  // The xorshift step is linear over bits, so the images of the 32 single bits fix the whole map.
  for (int b = 0; b < 32; ++b) {
    std::uint32_t v = 1u << b;
    for (std::uint32_t i = 0; i < segment; ++i) {
      v ^= v << 17;
      v ^= v >> 13;
      v ^= v << 5;
    }
    image[b] = v;
  }
  // A byte's image is the XOR of its set bits' images, so laneStarts jumps a word by XORing four
  // lookups.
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

// A multiply-with-carry word w = carry * 2^16 + value steps to a * w modulo
// a * 2^16 - 1 once it is below that modulus (the modulus itself is a fixed
// point); a seed above it takes plain steps first.
std::uint32_t jumpMwc(std::uint32_t w, std::uint64_t a, std::uint32_t multiplier, std::uint32_t steps) {
  const std::uint64_t modulus = a * 65536u - 1u;
  // Below the modulus one multiply makes every step.
  if (w < modulus) return static_cast<std::uint32_t>(std::uint64_t{multiplier} * w % modulus);
  while (w > modulus && steps > 0) {
    w = static_cast<std::uint32_t>(a * (w & 0xFFFFu) + (w >> 16));
    --steps;
  }
  // At the fixed point itself, or still above the modulus when the steps run out, the word is
  // returned as stepped.
  if (w >= modulus) return w;
  std::uint64_t p = 1;
  for (std::uint32_t i = 0; i < steps; ++i) p = p * a % modulus;
  return static_cast<std::uint32_t>(p * w % modulus);
}

// The jump-ahead of a fill in `lanes` lanes, built when first needed.
const kernels::Jumps& jumpsFor(int lanes) {
  // Segments of chunk / lanes spread the lanes' starts evenly across one chunk; lane counts other
  // than 8 and 16 get 32. Each table is built once, on its first call.
  switch (lanes) {
    case 8: {
      static const kernels::Jumps jumps = makeJumps(kernels::chunk / 8);
      return jumps;
    }
    case 16: {
      static const kernels::Jumps jumps = makeJumps(kernels::chunk / 16);
      return jumps;
    }
    default: {
      static const kernels::Jumps jumps = makeJumps(kernels::chunk / 32);
      return jumps;
    }
  }
}

// A path's tables where this build has its kernels; any other path gets the
// scalar ones.
struct PathTables {
  kernels::FillKernels fill;
  kernels::DeviateKernels deviates;
};

PathTables tablesOf(Isa isa) {
  switch (isa) {
#if defined(PVRANK_X86_KERNELS)
    case Isa::avx2:
      return {kernels::avx2Fill, kernels::avx2Deviates};
    case Isa::avx512:
      return {kernels::avx512Fill, kernels::avx512Deviates};
#endif
#if defined(PVRANK_ARM_KERNELS)
    case Isa::neon:
      return {kernels::neonFill, kernels::neonDeviates};
    case Isa::sve:
      return {kernels::sveFill, kernels::sveDeviates};
#endif
    default:
      return {kernels::scalarFill, kernels::scalarDeviates};
  }
}

}  // namespace

namespace kernels {

// Lane 0 starts at the given words and each later lane one segment after the one before; the loop
// breaks before jumping past the last lane.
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

// A path the machine lacks becomes the scalar path here, so isa() and the tables agree.
DrawKernels::DrawKernels(Isa isa) : isa_(isaSupported(isa) ? isa : Isa::scalar) {
  const PathTables tables = tablesOf(isa_);
  fill_ = tables.fill;
  deviates_ = tables.deviates;
}

const DrawKernels& drawKernels(Isa isa) {
  // Indexed by the Isa's value, so the entries keep the enumeration's order.
  static const DrawKernels tables[isaCount] = {DrawKernels(Isa::scalar), DrawKernels(Isa::avx2),
                                               DrawKernels(Isa::avx512), DrawKernels(Isa::neon),
                                               DrawKernels(Isa::sve)};
  return tables[static_cast<int>(isa)];
}

void DrawKernels::fill(GeneratorState& state, std::uint32_t* out, std::size_t n) const {
  // Whole chunks on the path's kernel, the rest on the scalar loop.
  std::size_t done = 0;
  // For n = 2 chunks + 5, the kernel fills 2 chunks and fillScalar the last 5; a path without a
  // chunk kernel fills everything on the scalar loop.
  if (fill_.fillChunks != nullptr && n >= kernels::chunk) {
    const std::size_t chunks = n / kernels::chunk;
    fill_.fillChunks(state, out, chunks, jumpsFor(fill_.lanes));
    done = chunks * kernels::chunk;
  }
  fillScalar(state, out + done, n - done);
}

void fillCombined(GeneratorState& state, std::uint32_t* out, std::size_t n, Isa isa) {
  drawKernels(isa).fill(state, out, n);
}

DrawCount DrawKernels::countDraws(const std::uint32_t* k, std::size_t n, std::uint64_t low, std::uint64_t span,
                                  std::uint64_t accept) const {
  if (low >= (std::uint64_t{1} << 32)) {
    // Every value is below; the window is empty.
    return {n, n, n > 0 && firstBelow(k, n, accept) < n};
  }
  // Since low + span <= 2^32, this span means low = 0, so the first value stops the scan.
  if (span >= (std::uint64_t{1} << 32)) return {0, 0, false};  // every value is in the window
  const auto low32 = static_cast<std::uint32_t>(low);
  const auto span32 = static_cast<std::uint32_t>(span);
  // Every scanned value lies below such an accept, so the count runs with accept 0, below which
  // nothing lies, and the flag is set if anything was scanned.
  if (accept >= (std::uint64_t{1} << 32)) {
    DrawCount c = countDraws(k, n, low, span, 0);
    c.anyBelowAccept = c.scanned > 0;
    return c;
  }
  return fill_.countDraws(k, n, low32, span32, static_cast<std::uint32_t>(accept));
}

std::size_t DrawKernels::firstBelow(const std::uint32_t* k, std::size_t n, std::uint64_t cut) const {
  // No 32-bit value reaches such a cut, so the answer is index 0, which also holds for n = 0.
  if (cut >= (std::uint64_t{1} << 32)) return 0;
  return fill_.firstBelow(k, n, static_cast<std::uint32_t>(cut));
}

}  // namespace pvrank
