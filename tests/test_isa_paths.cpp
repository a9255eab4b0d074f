/*
 * Runs the pvrank program on each golden run under every value of PVRANK_ISA in the table.
 * ForcedPath sets the variable for one row and restores it when the row's scope ends, so no row
 * leaks into the next row or into later tests. A path the machine supports, and the empty value,
 * must exit 0 and print the golden lines. Any other value must exit 2 with no output and a
 * one-line error. The study program must refuse the same values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "golden_runs.h"
#include "random/isa.h"
#include "run_pvrank.h"

namespace pvrank {
namespace {

// Sets PVRANK_ISA for the programs this test starts, and puts it back.
class ForcedPath {
public:
  explicit ForcedPath(const char* value) {
    // The old value is copied into a string before setenv runs, because setenv may invalidate the
    // pointer that getenv returned.
    const char* old = std::getenv("PVRANK_ISA");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("PVRANK_ISA", value, 1);
  }
  // Unsets the variable when it was absent before, so that an empty value is not left in place of
  // an unset one.
  ~ForcedPath() {
    if (hadOld_) {
      setenv("PVRANK_ISA", old_.c_str(), 1);
    } else {
      unsetenv("PVRANK_ISA");
    }
  }

private:
  bool hadOld_ = false;
  std::string old_;
};

TEST(IsaPaths, EveryPathTheMachineHasPrintsTheSameLinesAndOthersAreRefused) {
  const auto runs = testing::goldenRuns();
  // The loop below needs several runs to compare, so a short golden list fails here.
  ASSERT_GE(runs.size(), 4u);
  const struct {
    const char* value;
    bool usable;
  } rows[] = {
      {"scalar", true},
      {"avx2", isaSupported(Isa::avx2)},
      {"avx512", isaSupported(Isa::avx512)},
      {"neon", isaSupported(Isa::neon)},
      {"sve", isaSupported(Isa::sve)},
      {"", true},  // as if unset
      {"sse9", false},
      {"AVX2", false},
  };
  for (const auto& row : rows) {
    ForcedPath forced(row.value);
    for (const auto& run : runs) {
      const auto result = testing::runPvrank(run.args);
      if (row.usable) {
        EXPECT_EQ(result.status, 0) << row.value;
        EXPECT_EQ(result.lines(), run.lines) << row.value << ": " << testing::joined(run.args);
      } else {
        EXPECT_EQ(result.status, 2) << row.value;
        EXPECT_EQ(result.out, "") << row.value;
        EXPECT_EQ(result.err.rfind("pvrank: PVRANK_ISA", 0), 0u) << result.err;
        // The only newline is the last character, so the refusal is exactly one line.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
      }
    }
    // The study refuses the same paths, before reading its design.
    const auto study = testing::runProgram(PVRANK_STUDY_EXE, {"-r", "10", "/nonexistent.csv"});
    // The design path does not exist, so a usable path gets as far as reading it and fails there.
    if (row.usable) {
      EXPECT_EQ(study.err.rfind("pvrank-study: cannot read design", 0), 0u) << study.err;
    } else {
      EXPECT_EQ(study.status, 2) << row.value;
      EXPECT_EQ(study.err.rfind("pvrank-study: PVRANK_ISA", 0), 0u) << study.err;
    }
  }
}

}  // namespace
}  // namespace pvrank
