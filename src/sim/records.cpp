#include "sim/records.h"

#include <cstddef>

namespace pvrank {
namespace {

using Index = std::ptrdiff_t;

constexpr Index kSmallRange = smallRange;

double key(const PRecord& r) { return r.p; }
std::uint32_t key(const DrawRecord& r) { return r.k; }

// Median value of three keys. Only the value matters: the pivot is a copy,
// so which of two equal candidates wins cannot change the result.
template <class Key>
Key medianOf3(Key a, Key b, Key c) {
  if (a < b) {
    if (b < c) return b;
    if (a < c) return c;
    return a;
  }
  if (a < c) return a;
  if (b < c) return c;
  return b;
}

// Hoare partition around the pivot value v. The scans carry no bounds test:
// the record holding v stops both on the first round, and every swap leaves
// a stopper behind for the next one. Records equal to v stop both scans and
// are swapped, which is what decides the order among ties.
template <class Record, class Key, class Trace>
Record* partition(Record* first, Record* last, Key v, Trace& trace) {
  for (;;) {
    while (key(*first) < v) ++first;
    --last;
    while (v < key(*last)) --last;
    if (!(first < last)) return first;
    const Record held = *first;
    *first = *last;
    *last = held;
    ++first;
    trace.work(4);
  }
}

// Moves the larger child up into the hole down to a leaf, then lets value
// rise back from there: fewer comparisons than a plain sift-down.
template <class Record>
void sift(Record* base, Index hole, Index len, Record value) {
  const Index top = hole;
  Index child = 2 * hole + 2;
  while (child < len) {
    if (key(base[child]) < key(base[child - 1])) --child;
    base[hole] = base[child];
    hole = child;
    child = 2 * child + 2;
  }
  if (child == len) {
    base[hole] = base[len - 1];
    hole = len - 1;
  }
  while (hole > top) {
    const Index parent = (hole - 1) / 2;
    if (!(key(base[parent]) < key(value))) break;
    base[hole] = base[parent];
    hole = parent;
  }
  base[hole] = value;
}

template <class Record, class Trace>
void heapSort(Record* base, Index len, Trace& trace) {
  if (len >= 2) {
    for (Index parent = (len - 2) / 2;; --parent) {
      sift(base, parent, len, base[parent]);
      trace.work(32);
      if (parent == 0) break;
    }
  }
  while (len > 1) {
    const Record value = base[len - 1];
    base[len - 1] = base[0];
    --len;
    sift(base, 0, len, value);
    trace.work(32);
  }
}

// What a sort reports as it goes: nothing, the paths it took, or its work
// to a stop check.
struct NoTrace {
  void partitioned() {}
  void heapSorted(Index) {}
  void work(Index) {}
};

struct CountingTrace {
  SortTrace* trace;
  void partitioned() { ++trace->partitions; }
  void heapSorted(Index len) {
    ++trace->heapSorts;
    trace->heapSortedRecords += static_cast<std::int32_t>(len);
  }
  void work(Index) {}
};

struct StopTrace {
  StopCheck* stop;
  void partitioned() {}
  void heapSorted(Index) {}
  void work(Index units) { (*stop)(static_cast<std::size_t>(units)); }
};

template <class Record, class Trace>
void partitionLoop(Record* first, Record* last, int depth, Trace& trace) {
  while (last - first > kSmallRange) {
    if (depth == 0) {
      trace.heapSorted(last - first);
      heapSort(first, last - first, trace);
      return;
    }
    --depth;
    const auto v = medianOf3(key(*first), key(first[(last - first) / 2]), key(last[-1]));
    Record* const cut = partition(first, last, v, trace);
    trace.partitioned();
    partitionLoop(cut, last, depth, trace);
    last = cut;
  }
}

template <class Record>
void unguardedInsert(Record* k, Record value) {
  Record* prev = k - 1;
  while (key(value) < key(*prev)) {
    *k = *prev;
    k = prev;
    --prev;
  }
  *k = value;
}

// Each record either goes to the front, past every record before it, or
// walks down until it meets one it is not less than; it never passes an
// equal record, so ties keep their order here.
template <class Record>
void guardedInsert(Record* first, Record* k) {
  const Record value = *k;
  if (key(value) < key(*first)) {
    for (Record* to = k; to != first; --to) *to = to[-1];
    *first = value;
  } else {
    unguardedInsert(k, value);
  }
}

int depthLimit(std::int32_t n) {
  int halvings = 0;
  for (std::int32_t m = n; m > 1; m /= 2) ++halvings;
  return 2 * halvings;
}

template <class Record, class Trace>
void introsort(Record* records, std::int32_t n, int depth, Trace& trace) {
  if (n <= 1) return;
  Record* const last = records + n;
  partitionLoop(records, last, depth, trace);
  if (n > kSmallRange) {
    for (Record* k = records + 1; k != records + kSmallRange; ++k) guardedInsert(records, k);
    // The smallest record now sits at the front, so the unguarded walk would
    // stop there; the front test costs one predictable branch per record and
    // keeps a NaN, which breaks that guarantee, from walking off the array.
    for (Record* k = records + kSmallRange; k != last; ++k) {
      guardedInsert(records, k);
      trace.work(1);
    }
  } else {
    for (Record* k = records + 1; k != last; ++k) guardedInsert(records, k);
  }
}

}  // namespace

void sortRecords(PRecord* records, std::int32_t n) {
  NoTrace trace;
  introsort(records, n, depthLimit(n), trace);
}

void sortRecords(DrawRecord* records, std::int32_t n) {
  NoTrace trace;
  introsort(records, n, depthLimit(n), trace);
}

void sortRecords(PRecord* records, std::int32_t n, StopCheck& stop) {
  StopTrace trace{&stop};
  introsort(records, n, depthLimit(n), trace);
}

void sortRecords(DrawRecord* records, std::int32_t n, StopCheck& stop) {
  StopTrace trace{&stop};
  introsort(records, n, depthLimit(n), trace);
}

void sortRecordsTraced(PRecord* records, std::int32_t n, SortTrace* trace) {
  CountingTrace counting{trace};
  introsort(records, n, trace->depthLimit < 0 ? depthLimit(n) : trace->depthLimit, counting);
}

std::int32_t firstTestIndex(const PRecord* records, std::int32_t n) {
  std::int32_t i = 0;
  while (i < n && records[i].label != 1) ++i;
  return i;
}

std::int32_t firstTestIndex(const DrawRecord* records, std::int32_t n) {
  std::int32_t i = 0;
  while (i < n && records[i].label != 1) ++i;
  return i;
}

}  // namespace pvrank
