/*
 * Works out how much memory the process may use and words the refusal messages for runs that would
 * need more. memoryLimit takes the least of several sources, where 0 always means no known limit,
 * so least skips zeros. cgroupMemoryLimit parses the cgroup membership text and walks each path up
 * to its hierarchy root. memoryLimitFor caches the result for small needs, and the refusal
 * functions turn a byte count and a limit into one line that is empty when the need fits or no
 * limit is known.
 */
#include "sim/limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/ranking.h"

namespace pvrank {

std::uint64_t bytesForRecords(std::int32_t n) {
  return static_cast<std::uint64_t>(n) * Ranker::bytesPerRecord + sizeof(std::uint32_t) * settleBufferSize(n);
}

namespace {

// The number a limit file holds, or 0 for "max", no file or no number.
std::uint64_t readLimit(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  // The first token must be all decimal digits, so "max", an empty file or a missing file give 0,
  // as does a value too large for strtoull.
  if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0 ? static_cast<std::uint64_t>(value) : 0;
}

std::uint64_t least(std::uint64_t a, std::uint64_t b) {
  // A 0 on either side means no limit and yields the other: least(0, 5) is 5 and least(3, 5) is 3.
  if (a == 0) return b;
  return b == 0 ? a : std::min(a, b);
}

// The least limit in `file` from base + path up to base itself.
std::uint64_t leastOnPath(const std::string& base, std::string path, const char* file) {
  std::uint64_t limit = 0;
  // For path "/a/b" the files read are base/a/b/file, base/a/file and base/file. Erasing after the
  // last '/' and stripping trailing slashes gives "/a", then "", and the empty path ends the loop
  // after the base's own file.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    limit = least(limit, readLimit(base + path + "/" + file));
    if (path.empty()) return limit;
    path.erase(path.rfind('/') + 1);
  }
}

}  // namespace

std::uint64_t cgroupMemoryLimit(const std::string& membership, const std::string& root) {
  std::uint64_t limit = 0;
  std::istringstream lines(membership);
  for (std::string line; std::getline(lines, line);) {
    // hierarchy-ID:controller-list:path
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    // Commas around the list make ",memory," match only a whole controller name; the empty list of
    // the v2 hierarchy becomes ",,".
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    // Everything after the second colon is the path, so a path that itself contains ':' stays
    // whole.
    const std::string path = line.substr(second + 1);
    // leastOnPath needs this leading '/': its rfind relies on every non-empty path still holding a
    // slash.
    if (path.empty() || path[0] != '/') continue;
    if (controllers == ",,") {
      limit = least(limit, leastOnPath(root, path, "memory.max"));
      limit = least(limit, leastOnPath(root + "/unified", path, "memory.max"));
    } else if (controllers.find(",memory,") != std::string::npos) {
      limit = least(limit, leastOnPath(root + "/memory", path, "memory.limit_in_bytes"));
    }
  }
  return limit;
}

std::uint64_t memoryLimit() {
  std::uint64_t limit = 0;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) limit = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);

  std::ifstream in("/proc/self/cgroup");
  std::ostringstream membership;
  // A missing or unreadable file leaves membership empty, and then no cgroup limit is applied.
  membership << in.rdbuf();
  limit = least(limit, cgroupMemoryLimit(membership.str(), "/sys/fs/cgroup"));

  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit current{};
    if (getrlimit(resource, &current) == 0 && current.rlim_cur != RLIM_INFINITY) {
      // A limit of 0 is raised to 1 byte so that least does not read it as no limit.
      limit = least(limit, std::max<std::uint64_t>(1, current.rlim_cur));
    }
  }
  // On 32 bits no object may exceed PTRDIFF_MAX bytes.
  return least(limit, static_cast<std::uint64_t>(PTRDIFF_MAX));
}

std::uint64_t memoryLimitFor(std::uint64_t needed) {
  if (needed > limitRereadAbove) return memoryLimit();
  // Set on the first call only, so small needs never see a limit that changes later.
  static const std::uint64_t once = memoryLimit();
  return once;
}

std::string gibibytes(std::uint64_t bytes) {
  // Not printf: the process's locale may write a decimal comma.
  char text[48];
  // One fixed decimal of bytes over 2^30: 1610612736 bytes gives "1.5".
  const auto end = std::to_chars(text, text + sizeof text, static_cast<double>(bytes) / 1073741824.0,
                                 std::chars_format::fixed, 1).ptr;
  return std::string(text, end) + " GiB";
}

std::string memoryRefusal(std::uint64_t needed, const std::string& what, std::uint64_t limit) {
  if (limit == 0 || needed <= limit) return "";
  return what + " need " + gibibytes(needed) + ", more than this machine's " + gibibytes(limit) + " of memory";
}

std::string recordsText(std::int32_t n) { return std::to_string(n) + " records (testCount + refCount)"; }

std::string memoryRefusal(std::int32_t n, std::uint64_t limit) {
  return memoryRefusal(bytesForRecords(n), recordsText(n), limit);
}

std::string memoryRefusal(std::int32_t n) { return memoryRefusal(n, memoryLimit()); }

std::uint64_t bytesForRankArray(std::int32_t runs, std::int32_t n) {
  // A runs of 0 or less keeps no ranks, so a negative count does not wrap when it is cast to
  // unsigned.
  const std::uint64_t ranks = runs > 0 ? static_cast<std::uint64_t>(runs) : 0;
  return ranks * sizeof(std::int32_t) + bytesForRecords(n);
}

std::string rankArrayRefusal(std::int32_t runs, std::int32_t n, std::uint64_t limit) {
  const std::uint64_t ranks = runs > 0 ? static_cast<std::uint64_t>(runs) : 0;
  return memoryRefusal(bytesForRankArray(runs, n), std::to_string(ranks) + " ranks (runs) and " + recordsText(n), limit);
}

std::string notEnoughMemory(const std::string& what) { return "not enough memory for " + what; }

}  // namespace pvrank
