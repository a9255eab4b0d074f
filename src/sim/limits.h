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

}  // namespace pvrank
