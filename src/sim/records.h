#pragma once

#include <cstdint>

namespace pvrank {

// One simulated p-value and its group: label 1 test group, 0 reference group.
struct PRecord {
  std::int32_t label;
  double p;
};

// Records are ordered by p alone, with floating-point less-than.
inline bool operator<(const PRecord& a, const PRecord& b) { return a.p < b.p; }

// Sorts records[0, n) in place into ascending p with the introspective sort
// whose order among equal p-values the printed results depend on. n >= 1.
void sortRecords(PRecord* records, std::int32_t n);

// Position of the first test-group record, or n when there is none.
std::int32_t firstTestIndex(const PRecord* records, std::int32_t n);

}  // namespace pvrank
