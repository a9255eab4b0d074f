#include "sim/limits.h"

#include <unistd.h>

#include <cstdio>

#include "sim/ranking.h"

namespace pvrank {

std::uint64_t bytesForRecords(std::int32_t n) {
  return static_cast<std::uint64_t>(n) * Ranker::bytesPerRecord + sizeof(std::uint32_t) * settleBufferSize(n);
}

std::uint64_t memoryLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::string gibibytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / 1073741824.0);
  return text;
}

}  // namespace pvrank
