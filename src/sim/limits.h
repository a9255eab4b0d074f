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

// "1.5 GiB"
std::string gibibytes(std::uint64_t bytes);

// Why a run of n records should not start here, as one line: its record set
// would not fit in the memory. Under overcommit such an allocation can
// succeed and the process is killed once it is touched. Empty when it fits or
// the system does not say.
std::string memoryRefusal(std::int32_t n);

}  // namespace pvrank
