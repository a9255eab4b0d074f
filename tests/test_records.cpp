#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sim/records.h"

namespace pvrank {
namespace {

using Positions = std::vector<std::int32_t>;

std::int32_t count(const std::vector<PRecord>& records) {
  return static_cast<std::int32_t>(records.size());
}

// Fill positions lo, lo+1, ..., hi (or downwards when lo > hi).
Positions run(std::int32_t lo, std::int32_t hi) {
  Positions out;
  for (std::int32_t i = lo;; i += lo <= hi ? 1 : -1) {
    out.push_back(i);
    if (i == hi) break;
  }
  return out;
}

Positions concat(Positions a, const Positions& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Ranked {
  Positions order;        // fill positions in sorted order
  std::vector<double> p;  // p-values in sorted order
  std::int32_t firstTest;
};

// Sorts a fill given as (group, p) per position. The sort ignores labels, so
// the fill position rides in the label and the groups are put back after.
Ranked rank(const std::vector<std::int32_t>& groups, const std::vector<double>& p) {
  std::vector<PRecord> records;
  for (std::size_t i = 0; i < p.size(); ++i) records.push_back({static_cast<std::int32_t>(i), p[i]});
  sortRecords(records.data(), count(records));
  Ranked out;
  for (PRecord& r : records) {
    out.order.push_back(r.label);
    out.p.push_back(r.p);
    r.label = groups[static_cast<std::size_t>(r.label)];
  }
  out.firstTest = firstTestIndex(records.data(), count(records));
  return out;
}

Positions sortEqual(std::int32_t n) {
  return rank(std::vector<std::int32_t>(static_cast<std::size_t>(n), 0),
              std::vector<double>(static_cast<std::size_t>(n), 0.5))
      .order;
}

TEST(SortRecords, EqualPValuesLeaveTheOrderOfTheProcedure) {
  struct Case {
    std::int32_t n;
    Positions expected;
  };
  const Case cases[] = {
      {1, {0}},
      {16, run(0, 15)},  // insertion sort only: fill order
      {17, run(16, 0)},  // one partition swaps every pair across the middle
      {18, run(17, 0)},
      {20, run(19, 0)},
      {33, concat(run(32, 17), run(0, 16))},  // the lower half is partitioned twice
  };
  for (const Case& c : cases) EXPECT_EQ(sortEqual(c.n), c.expected) << "n = " << c.n;
}

TEST(SortRecords, SmallSetKeepsTestRecordAheadOfEqualReference) {
  const Ranked r = rank({1, 1, 0, 0}, {0.5, 0.25, 0.25, 0.125});
  EXPECT_EQ(r.order, (Positions{3, 1, 2, 0}));
  EXPECT_EQ(r.firstTest, 1);
}

TEST(SortRecords, PartitionCanRankReferenceAheadOfEqualTestRecord) {
  std::vector<std::int32_t> groups(20, 0);
  std::vector<double> p(20, 0.5);
  groups[0] = groups[1] = groups[2] = 1;
  p[0] = 0.1;
  p[1] = p[2] = 0.3;
  p[10] = 0.1;
  const Ranked r = rank(groups, p);
  EXPECT_EQ(Positions(r.order.begin(), r.order.begin() + 4), (Positions{10, 0, 2, 1}));
  EXPECT_TRUE(std::is_sorted(r.p.begin(), r.p.end()));
  EXPECT_EQ(r.firstTest, 1);  // a stable sort would give 0
}

TEST(FirstTestIndex, CountsRecordsBeforeTheFirstTestRecord) {
  struct Case {
    std::string name;
    std::vector<PRecord> records;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"single test record", {{1, 0.3}}, 0},
      {"single reference record", {{0, 0.3}}, 1},
      {"no test record", {{0, 0.1}, {0, 0.2}, {0, 0.3}}, 3},
      {"test record last", {{0, 0.1}, {0, 0.2}, {1, 0.3}}, 2},
  };
  for (const Case& c : cases) {
    std::vector<PRecord> records = c.records;
    sortRecords(records.data(), count(records));
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].label, c.records[i].label) << c.name;
      EXPECT_EQ(records[i].p, c.records[i].p) << c.name;
    }
    EXPECT_EQ(firstTestIndex(records.data(), count(records)), c.expected) << c.name;
  }
}

// Median-of-three killer of length 2k: every pivot lands next to an end of
// its range, so the quicksort would go quadratic without the depth limit.
std::vector<PRecord> medianOf3Killer(std::int32_t k) {
  std::vector<PRecord> out(static_cast<std::size_t>(2 * k));
  for (std::int32_t i = 1; i <= k; ++i) {
    if (i % 2 == 1) {
      out[static_cast<std::size_t>(i - 1)] = {0, static_cast<double>(i)};
      out[static_cast<std::size_t>(i)] = {0, static_cast<double>(k + i)};
    }
    out[static_cast<std::size_t>(k + i - 1)] = {0, static_cast<double>(2 * i)};
  }
  return out;
}

bool sameRecords(const std::vector<PRecord>& a, const std::vector<PRecord>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PRecord& x, const PRecord& y) {
    return x.label == y.label && x.p == y.p;
  });
}

TEST(SortRecords, DepthLimitHandsAKillerSequenceToHeapSort) {
  const std::vector<PRecord> input = medianOf3Killer(500);
  std::vector<PRecord> traced = input;
  SortTrace trace;
  sortRecordsTraced(traced.data(), count(traced), &trace);

  EXPECT_EQ(trace.heapSorts, 1);
  EXPECT_GT(trace.heapSortedRecords, 900);  // the depth ran out on almost everything
  EXPECT_EQ(trace.partitions, 18);          // 2 * floor(log2 1000)
  for (std::size_t i = 0; i < traced.size(); ++i)
    ASSERT_EQ(traced[i].p, static_cast<double>(i + 1)) << "at " << i;  // 1 ... 1000, each once

  std::vector<PRecord> plain = input;
  sortRecords(plain.data(), count(plain));
  EXPECT_TRUE(sameRecords(plain, traced));
}

TEST(SortRecords, HeapSortOrderAmongEqualPValues) {
  // Depth limit 0: the whole set goes straight to the heap sort, and the
  // order its sift leaves among ties survives the insertion pass.
  std::vector<PRecord> records;
  for (std::int32_t i = 0; i < 17; ++i) records.push_back({i, 0.5});
  SortTrace trace;
  trace.depthLimit = 0;
  sortRecordsTraced(records.data(), count(records), &trace);
  EXPECT_EQ(trace.heapSorts, 1);
  EXPECT_EQ(trace.partitions, 0);
  Positions order;
  for (const PRecord& r : records) order.push_back(r.label);
  EXPECT_EQ(order, (Positions{8, 10, 4, 16, 12, 3, 9, 1, 11, 5, 15, 13, 7, 0, 2, 6, 14}));
}

TEST(SortRecords, NaNStaysInsideTheArray) {
  // With this one NaN the smallest value ends up outside the first 16
  // positions, so an unguarded final insertion would walk below position 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> p = {5, 5, 0, 5, 5, 0, 2, 5, 3, 4, 5, 1, 5, 1, 3, 3, 7, 5, 6, 2, 6, 7, 0,
                                 7, 3, 7, 3, 4, 5, 4, 6, 6, 2, nan, 6, 7, 4, 2, 6, 2, 6, 7, 1, 7, 6, 7,
                                 1, 2, 2, 2, 3, 4, 2, 1, 1, 5, 6, 4, 7, 7, 1, 7, 1, 2, 4, 3, 2};
  const double inf = std::numeric_limits<double>::infinity();
  // Guards: +inf would draw a runaway walk in, -inf stops it inside the buffer.
  std::vector<PRecord> buffer = {{-1, -inf}, {-2, inf}};
  for (std::size_t i = 0; i < p.size(); ++i) buffer.push_back({static_cast<std::int32_t>(i), p[i]});
  buffer.push_back({-3, -inf});
  const auto n = static_cast<std::int32_t>(p.size());

  sortRecords(buffer.data() + 2, n);

  EXPECT_EQ(buffer[0].label, -1);
  EXPECT_EQ(buffer[1].label, -2);
  EXPECT_EQ(buffer.back().label, -3);
  std::vector<std::int32_t> labels;
  for (std::int32_t i = 0; i < n; ++i) labels.push_back(buffer[static_cast<std::size_t>(i + 2)].label);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, run(0, n - 1));
}

TEST(SortRecords, DistinctPValuesSortAndRankAtManySizes) {
  enum class Shape { Random, Ascending, Descending };
  std::mt19937_64 engine(97);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const std::int32_t sizes[] = {1, 2, 3, 7, 15, 16, 17, 18, 31, 32, 33, 64, 100, 257, 1000, 1023, 3001};

  for (std::int32_t n : sizes) {
    for (Shape shape : {Shape::Random, Shape::Ascending, Shape::Descending}) {
      std::set<double> distinct;
      while (static_cast<std::int32_t>(distinct.size()) < n) distinct.insert(uniform(engine));
      std::vector<double> p(distinct.begin(), distinct.end());
      if (shape == Shape::Random) std::shuffle(p.begin(), p.end(), engine);
      if (shape == Shape::Descending) std::reverse(p.begin(), p.end());
      // Anywhere from no test record to all of them, test group first.
      const auto testCount = static_cast<std::int32_t>(engine() % static_cast<std::uint64_t>(n + 1));

      std::vector<PRecord> input;
      double bestTest = std::numeric_limits<double>::infinity();
      for (std::int32_t i = 0; i < n; ++i) {
        const double value = p[static_cast<std::size_t>(i)];
        input.push_back({i < testCount ? 1 : 0, value});
        if (i < testCount) bestTest = std::min(bestTest, value);
      }
      const auto refAhead = static_cast<std::int32_t>(std::count_if(
          input.begin(), input.end(), [&](const PRecord& r) { return r.label == 0 && r.p < bestTest; }));

      std::vector<PRecord> records = input;
      sortRecords(records.data(), n);
      std::vector<PRecord> expected = input;
      std::sort(expected.begin(), expected.end(), [](const PRecord& a, const PRecord& b) { return a.p < b.p; });

      const std::string where = "n = " + std::to_string(n) + ", shape " +
                                std::to_string(static_cast<int>(shape));
      EXPECT_TRUE(sameRecords(records, expected)) << where;  // ascending, and a permutation of the input
      EXPECT_EQ(firstTestIndex(records.data(), n), refAhead) << where;

      std::vector<PRecord> traced = input;
      SortTrace trace;
      sortRecordsTraced(traced.data(), n, &trace);
      EXPECT_TRUE(sameRecords(traced, records)) << where;
    }
  }
}

}  // namespace
}  // namespace pvrank
