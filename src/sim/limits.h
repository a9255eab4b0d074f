#pragma once

#include <cstdint>
#include <string>

namespace pvrank {

// Bytes a run keeps for n records: the record set and, at most, one 32-bit
// draw per record.
std::uint64_t bytesForRecords(std::int32_t n);

// The memory this process may use, or 0 when the system does not say: the
// least of the physical memory, the memory cgroup's limit (what a Slurm job's
// --mem sets), the address-space and data-segment limits, and the largest
// object the platform can address.
std::uint64_t memoryLimit();

// The least memory limit on the cgroup path of a process whose
// /proc/PID/cgroup reads `membership`, over that path and its parents, in the
// cgroup file systems under `root` (v2 memory.max at root or root/unified, v1
// memory.limit_in_bytes under root/memory); 0 when none is set.
std::uint64_t cgroupMemoryLimit(const std::string& membership, const std::string& root);

// The limit for something needing `needed` bytes: read once per process for
// needs up to limitRereadAbove (16 MiB), which no limit set since could
// sensibly refuse, and read again for larger ones (a call that checks it
// each time, as the packages' small calls do, costs tens of microseconds).
std::uint64_t memoryLimitFor(std::uint64_t needed);
constexpr std::uint64_t limitRereadAbove = std::uint64_t{16} << 20;

// "1.5 GiB"
std::string gibibytes(std::uint64_t bytes);

// Why something needing `needed` bytes should not be started here, as one
// line in the one wording every front end uses: "<what> need 1.5 GiB, more
// than this machine's 1.0 GiB of memory". Under overcommit such an
// allocation can succeed and the process is killed once it is touched. Empty
// when it fits or the limit (from memoryLimit(), read once by the caller) is
// 0, unknown.
std::string memoryRefusal(std::uint64_t needed, const std::string& what, std::uint64_t limit);

// The same for the record set of a run of n records: "<n> records
// (testCount + refCount) need ...".
std::string memoryRefusal(std::int32_t n, std::uint64_t limit);
std::string memoryRefusal(std::int32_t n);  // reads the limit

// The same for a run whose ranks are kept in memory (a package's array):
// "<runs> ranks (runs) and <n> records (testCount + refCount) need ...".
std::string rankArrayRefusal(std::int32_t runs, std::int32_t n, std::uint64_t limit);
// What such a run needs: its ranks and its record set.
std::uint64_t bytesForRankArray(std::int32_t runs, std::int32_t n);

// When an allocation fails all the same: "not enough memory for <what>".
std::string notEnoughMemory(const std::string& what);

// What a run of n records is, in those messages.
std::string recordsText(std::int32_t n);

}  // namespace pvrank
