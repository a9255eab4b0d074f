#pragma once

#include <cstdint>
#include <string>

namespace pvrank {

// Bytes a run keeps for n records: the record set and, at most, one 32-bit
// draw per record.
std::uint64_t bytesForRecords(std::int32_t n);

// The memory this process may use, or 0 when the system does not say.
std::uint64_t memoryLimit();

// "1.5 GiB"
std::string gibibytes(std::uint64_t bytes);

// Why a run of n records should not start here, as one line: its record set
// would not fit in the memory. Under overcommit such an allocation can
// succeed and the process is killed once it is touched. Empty when it fits or
// the system does not say.
std::string memoryRefusal(std::int32_t n);

}  // namespace pvrank
