#include "random/isa.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#if defined(PVRANK_ARM_KERNELS)
#include <sys/auxv.h>
#include <sys/prctl.h>
#endif

namespace pvrank {
namespace {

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

// Each path, in the order of Isa: its name in PVRANK_ISA and what a machine
// must run for it.
struct PathName {
  Isa isa;
  const char* name;
  const char* needs;
};
constexpr PathName paths[isaCount] = {
    {Isa::scalar, "scalar", ""},
    {Isa::avx2, "avx2", "AVX2"},
    {Isa::avx512, "avx512", "AVX-512 (F and BW)"},
    {Isa::neon, "neon", "Advanced SIMD (NEON)"},
    {Isa::sve, "sve", "SVE with 256-bit vectors"},
};

struct Choice {
  Isa isa = Isa::scalar;
  ForcedIsa forced;
};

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
  for (const PathName& path : paths) {
    if (std::strcmp(forced, path.name) != 0) continue;
    if (isaSupported(path.isa)) {
      c.isa = path.isa;
    } else {
      c.forced = {ForcedIsa::State::unsupported, forced, path.isa};
    }
    return c;
  }
  c.forced = {ForcedIsa::State::unknown, forced, Isa::scalar};
  return c;
}

const Choice& choice() {
  static const Choice chosen = choose();
  return chosen;
}

}  // namespace

bool isaSupported(Isa isa) {
  static const bool supported[isaCount] = {true, cpuHas(Isa::avx2), cpuHas(Isa::avx512), cpuHas(Isa::neon),
                                           cpuHas(Isa::sve)};
  return supported[static_cast<int>(isa)];
}

const char* isaName(Isa isa) { return paths[static_cast<int>(isa)].name; }

Isa activeIsa() { return choice().isa; }

const char* isaNeeds(Isa isa) { return paths[static_cast<int>(isa)].needs; }

std::string isaNames() {
  std::string names;
  for (const PathName& path : paths) names += (names.empty() ? "" : ", ") + std::string(path.name);
  return names;
}

const ForcedIsa& forcedIsa() { return choice().forced; }

}  // namespace pvrank
