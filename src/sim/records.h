#pragma once

#include <cstdint>

#include "sim/stop.h"

namespace pvrank {

// One simulated p-value and its group: label 1 test group, 0 reference group.
struct PRecord {
  std::int32_t label;
  double p;
};

// Records are ordered by p alone, with floating-point less-than.
inline bool operator<(const PRecord& a, const PRecord& b) { return a.p < b.p; }

// The sort leaves ranges of at most this many records to its final
// insertion pass, which never moves a record past an equal one: a set this
// small keeps equal p-values in fill order, a larger one may reorder them.
// The ranking's rule for ties rests on this.
constexpr std::int32_t smallRange = 16;

// Sorts records[0, n) in place into ascending p with the introspective sort
// whose order among equal p-values the printed results depend on. n >= 1.
// A NaN p-value leaves the order unspecified but never a write outside the
// range.
void sortRecords(PRecord* records, std::int32_t n);

// Position of the first test-group record, or n when there is none.
std::int32_t firstTestIndex(const PRecord* records, std::int32_t n);

// A uniform p-value as its combined value k: the deviate rises strictly
// with k, so the same sort by k leaves records in the very order that
// sorting their p-values gives, at half the size.
struct DrawRecord {
  std::uint32_t k;
  std::int32_t label;
};
void sortRecords(DrawRecord* records, std::int32_t n);
std::int32_t firstTestIndex(const DrawRecord* records, std::int32_t n);

// The same sorts, looking at a stop check as they go: a tie replayed in a
// fill of a billion records takes a minute to sort.
void sortRecords(PRecord* records, std::int32_t n, StopCheck& stop);
void sortRecords(DrawRecord* records, std::int32_t n, StopCheck& stop);

// Test seam: the same sort, reporting which paths it took. depthLimit, when
// not negative, replaces the limit derived from n, so the heap-sort fallback
// can be reached on small inputs.
struct SortTrace {
  std::int32_t depthLimit = -1;
  std::int32_t partitions = 0;
  std::int32_t heapSorts = 0;
  std::int32_t heapSortedRecords = 0;
};
void sortRecordsTraced(PRecord* records, std::int32_t n, SortTrace* trace);

}  // namespace pvrank
