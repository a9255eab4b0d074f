// The vector kernels, written once for a vector of PVRANK_VECTOR_LANES
// 32-bit lanes; each kernel file includes this with its own instruction-set
// flags and defines its path's table with fillTable(). Everything here has
// internal linkage: a shared inline copy compiled for AVX (or SVE) could
// otherwise be picked by the linker for baseline callers. Tails shorter than
// a vector go to the scalar kernels.
//
// A fill runs in chunks. The table part X(n) = X(n-222) - X(n-236) - borrow
// is computed in stream order over a straight copy of the table, 32 draws at
// a time: each draw's borrow is first taken to be [X(n-222) < X(n-237)],
// then the exact borrows of the group are resolved as an adder's carry chain
// and the few words that differ are corrected. The four small words run in
// lanes of consecutive segments, started by jump-ahead, and are transposed
// back to stream order.

#include <cstddef>
#include <cstdint>

#include "random/kernel_tables.h"
#include "random/vector_isa.h"

namespace pvrank::kernels {
namespace {

constexpr int width = PVRANK_VECTOR_LANES;
constexpr int chains = 2;  // two independent chains hide the multiply latency
constexpr int lanes = width * chains;
constexpr int segment = static_cast<int>(chunk) / lanes;
constexpr int lagSpan = 237;  // X(n-237) .. X(n-1) precede each chunk

typedef std::uint32_t Vec __attribute__((vector_size(width * 4)));
typedef std::int32_t MVec __attribute__((vector_size(width * 4)));
// The transposes work on tiles of tile x tile values.
constexpr int tile = width < 8 ? width : 8;
typedef std::uint32_t Tile __attribute__((vector_size(tile * 4)));

// Unaligned loads and stores through memcpy, which compiles to one vector
// move and keeps the code free of type punning.
template <class V>
V load(const std::uint32_t* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
void store(std::uint32_t* p, V v) {
  __builtin_memcpy(p, &v, sizeof v);
}

unsigned bitsOf(M8 mask) { return maskBits(mask); }
unsigned laneBits(MVec mask) { return maskBits(mask); }
bool anyOf(MVec mask) { return anyLane(mask); }

// Computes x[lagSpan + t] = X for the chunk's draws t; x[0, lagSpan) holds
// the 237 values before it. Returns the borrow of the chunk's last draw.
std::uint32_t subtractWithBorrow(std::uint32_t* x, bool first, std::uint32_t lastSubtrahend, std::uint32_t borrow) {
  for (std::size_t g = 0; g < chunk; g += 32) {
    std::uint32_t lt = 0, le = 0;
    for (int q = 0; q < 4; ++q) {
      std::uint32_t* p = x + g + 8 * q;
      const V8 minuend = load<V8>(p + 15);
      const V8 lagged = load<V8>(p + 1);
      const V8 previous = load<V8>(p);
      const M8 below = minuend < previous;
      const M8 belowNext = minuend < previous + 1u;
      store(p + lagSpan, minuend - lagged + (V8)below);
      lt |= bitsOf(below) << (8 * q);
      le |= bitsOf(belowNext) << (8 * q);
    }
    const std::uint32_t guess = lt;
    if (first && g == 0) {
      // The first draw compares with the stored subtrahend itself.
      const std::uint32_t b = x[15] < lastSubtrahend ? 1u : 0u;
      lt = (lt & ~1u) | b;
      le = (le & ~1u) | b;
    }
    // borrow(p) = borrow(p-1) ? le_p : lt_p.
    std::uint32_t exact = 0;
    if ((lt & ~le) == 0) {
      // Generate lt, propagate le & ~lt: one addition gives every carry.
      const std::uint64_t carries =
          (std::uint64_t{le} + std::uint64_t{lt} + borrow) ^ std::uint64_t{le} ^ std::uint64_t{lt};
      exact = static_cast<std::uint32_t>(carries >> 1);
    } else {
      // An inversion (X(n-237) = 0xFFFFFFFF): step through the group.
      std::uint32_t b = borrow;
      for (int p = 0; p < 32; ++p) {
        b = ((b != 0 ? le : lt) >> p) & 1u;
        exact |= b << p;
      }
    }
    borrow = exact >> 31;
    for (std::uint32_t d = exact ^ guess; d != 0; d &= d - 1) {
      const int p = __builtin_ctz(d);
      x[lagSpan + g + static_cast<std::size_t>(p)] += ((guess >> p) & 1u) != 0 ? 1u : 0xFFFFFFFFu;
    }
  }
  return borrow;
}

// Eight columns of one chain, in stream order, plus the table term: lane l
// of the chain makes the values (chain * width + l) * segment + column + j.
void emit(const Vec columns[8], int chain, int column, std::uint32_t* out, const std::uint32_t* x) {
  for (int group = 0; group < 8; group += tile) {
    for (int part = 0; part < width / tile; ++part) {
      Tile r[tile];
      const std::size_t offset = sizeof(Tile) * static_cast<std::size_t>(part);
      for (int j = 0; j < tile; ++j) {
        __builtin_memcpy(&r[j], reinterpret_cast<const char*>(&columns[group + j]) + offset, sizeof(Tile));
      }
      transpose(r);
      for (int j = 0; j < tile; ++j) {
        const std::size_t t = static_cast<std::size_t>((chain * width + part * tile + j) * segment + column + group);
        store(out + t, r[j] + load<Tile>(x + t + 1));
      }
    }
  }
}

void fillChunks(GeneratorState& s, std::uint32_t* out, std::size_t chunks, const Jumps& jumps) {
  alignas(64) std::uint32_t x[lagSpan + chunk + 8];
  const std::uint8_t index = s.lagIndex;
  for (int d = 0; d < lagSpan; ++d) x[d] = s.lagTable[static_cast<std::uint8_t>(index + d)];
  std::uint32_t words[4] = {s.mwcHigh, s.mwcLow, s.shiftReg, s.congruential};
  std::uint32_t borrow = 0;
  for (std::size_t c = 0; c < chunks; ++c, out += chunk) {
    if (c > 0) {
      // The chunk's last 237 table values precede the next one.
      for (int d = 0; d < lagSpan; d += 8) {
        store(x + d, load<V8>(x + chunk + static_cast<std::size_t>(d)));
      }
    }
    borrow = subtractWithBorrow(x, c == 0, s.lastSubtrahend, borrow);

    alignas(64) std::uint32_t starts[4][32];
    laneStarts(words, jumps, lanes, starts);
    Vec high[chains], low[chains], shift[chains], congruential[chains];
    for (int k = 0; k < chains; ++k) {
      high[k] = load<Vec>(starts[0] + k * width);
      low[k] = load<Vec>(starts[1] + k * width);
      shift[k] = load<Vec>(starts[2] + k * width);
      congruential[k] = load<Vec>(starts[3] + k * width);
    }
    for (int column = 0; column < segment; column += 8) {
      Vec block[chains][8];
      for (int j = 0; j < 8; ++j) {
        for (int k = 0; k < chains; ++k) {
          high[k] = 36969u * (high[k] & 0xFFFFu) + (high[k] >> 16);
          low[k] = 18000u * (low[k] & 0xFFFFu) + (low[k] >> 16);
          shift[k] ^= shift[k] << 17;
          shift[k] ^= shift[k] >> 13;
          shift[k] ^= shift[k] << 5;
          congruential[k] = 69069u * congruential[k] + 1234567u;
          block[k][j] = (((high[k] << 16) + low[k]) ^ congruential[k]) + shift[k];
        }
      }
      for (int k = 0; k < chains; ++k) emit(block[k], k, column, out, x);
    }
    // The last lane ends where the chunk ends.
    words[0] = high[chains - 1][width - 1];
    words[1] = low[chains - 1][width - 1];
    words[2] = shift[chains - 1][width - 1];
    words[3] = congruential[chains - 1][width - 1];
  }
  // The last 256 values written, the 19 never read again included.
  for (std::size_t t = chunk - 256; t < chunk; ++t) {
    s.lagTable[static_cast<std::uint8_t>(index + lagSpan + t)] = x[lagSpan + t];
  }
  s.lastSubtrahend = x[chunk] + borrow;
  s.mwcHigh = words[0];
  s.mwcLow = words[1];
  s.shiftReg = words[2];
  s.congruential = words[3];
}

constexpr std::size_t block = 4 * width;

DrawCount countDrawsVec(const std::uint32_t* k, std::size_t n, std::uint32_t low, std::uint32_t span,
                        std::uint32_t accept) {
  std::size_t i = 0;
  std::size_t below = 0;
  MVec acceptMask = {};
  while (i + block <= n) {
    MVec counts = {};
    MVec window = {};
    MVec accepted = {};
    for (std::size_t j = 0; j < block; j += width) {
      const Vec v = load<Vec>(k + i + j);
      counts -= v < low;
      window |= (v - low) < span;
      accepted |= v < accept;
    }
    if (anyOf(window)) break;
    for (int j = 0; j < width; ++j) below += static_cast<std::uint32_t>(counts[j]);
    acceptMask |= accepted;
    i += block;
  }
  const DrawCount tail = countDrawsScalar(k + i, n - i, low, span, accept);
  return {i + tail.scanned, below + tail.below, anyOf(acceptMask) || tail.anyBelowAccept};
}

std::size_t firstBelowVec(const std::uint32_t* k, std::size_t n, std::uint32_t cut) {
  std::size_t i = 0;
  for (; i + block <= n; i += block) {
    MVec found = {};
    for (std::size_t j = 0; j < block; j += width) found |= load<Vec>(k + i + j) < cut;
    if (anyOf(found)) break;
  }
  // The block with the value, then the rest, a vector at a time.
  for (; i + width <= n; i += width) {
    const unsigned bits = laneBits(load<Vec>(k + i) < cut);
    if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
  return i + firstBelowScalar(k + i, n - i, cut);
}

std::size_t firstBelowEachVec(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n) {
  std::size_t i = 0;
  for (; i + block <= n; i += block) {
    MVec found = {};
    for (std::size_t j = 0; j < block; j += width) found |= load<Vec>(k + i + j) < load<Vec>(cuts + i + j);
    if (anyOf(found)) break;
  }
  for (; i + width <= n; i += width) {
    const unsigned bits = laneBits(load<Vec>(k + i) < load<Vec>(cuts + i));
    if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(bits));
  }
  return i + firstBelowEachScalar(k + i, cuts + i, n - i);
}

void belowEachBitsVec(const std::uint32_t* k, const std::uint32_t* cuts, std::size_t n, std::uint64_t* bits) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    std::uint64_t word = 0;
    for (int j = 0; j < 64; j += width) {
      const std::size_t at = i + static_cast<std::size_t>(j);
      word |= std::uint64_t{laneBits(load<Vec>(k + at) < load<Vec>(cuts + at))} << j;
    }
    bits[i / 64] = word;
  }
  belowEachBitsScalar(k + i, cuts + i, n - i, bits + i / 64);
}

std::uint32_t smallestDrawVec(const std::uint32_t* k, std::size_t n) {
  std::size_t i = 0;
  std::uint32_t smallest = 0xFFFFFFFFu;
  if (n >= block) {
    Vec least = load<Vec>(k);
    for (; i + width <= n; i += width) {
      const Vec v = load<Vec>(k + i);
      least = v < least ? v : least;
    }
    for (int j = 0; j < width; ++j) smallest = least[j] < smallest ? least[j] : smallest;
  }
  const std::uint32_t tail = smallestDrawScalar(k + i, n - i);
  return tail < smallest ? tail : smallest;
}

// The path's table, for its kernel file to define.
constexpr FillKernels fillTable() {
  return {lanes, fillChunks, countDrawsVec, firstBelowVec, firstBelowEachVec, belowEachBitsVec, smallestDrawVec};
}

}  // namespace
}  // namespace pvrank::kernels
