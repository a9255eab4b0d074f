#pragma once

// A simulation study: many cells (parameter sets), each run for its number
// of replicates, summarised with honest Monte Carlo uncertainty. The one
// entry point of pvrank-study and the Python and R packages.
//
// Every cell's chunks are one sequence fixed by the cell; each chunk is one
// exact pvrank run (its own seed, from the base seed, the cell's values and
// the chunk's place) whose first burn-in lines are discarded. The summary
// combines chunks in their order, so it is the same whatever ran where and
// when, and more replicates only add chunks.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "study/design.h"
#include "study/exact_law.h"
#include "study/options.h"
#include "study/plan.h"
#include "study/runner.h"
#include "study/store.h"
#include "study/summary.h"

namespace pvrank::study {

// What a front end asks for: a design and the options, as typed values
// (options read from text by readStudyOption).
struct StudyRequest {
  DesignTable table;
  // Where the table comes from when it is read here (a file): called once
  // the options are known good; a DesignError thrown refuses the design.
  std::function<DesignTable(const StopFlag* stop)> readTable;
  std::string source = "design";  // the design's name in messages
  StudyOptions options;
  OptionNames names;
  // The packages repeat the design's columns in the histogram, beside its
  // own rank and count, and keep the histogram in memory.
  bool histogramWithDesign = false;
};

// Why a study did not end: each front end answers a category in its own
// idiom (an exit status, an exception class, an R condition).
enum class ErrorCategory {
  usage,        // options that cannot go together, or a required one missing
  refused,      // a design or checkpoint that cannot be used as it is
  store,        // a damaged checkpoint, or chunks missing from it
  memory,       // what would not fit in memory
  interrupted,  // the stop flag was set
  io,           // a file or directory that cannot be read or written
};
struct StudyError {
  ErrorCategory category;
  std::string message;
};

struct StudyHooks {
  // Called on the calling thread about every 100 ms, in every phase; may set
  // the stop flag.
  std::function<void(const Progress&)> progress;
  const StopFlag* stop = nullptr;
  // What the checkpoint holds, before any chunk runs (not for shard runs).
  std::function<void(const StoreSurvey&)> surveyed;
  // After the design is read and the store opened, before any chunk runs:
  // the place to open output files, so that an unwritable one is found
  // before the work. A FileError thrown here ends the study with it.
  std::function<void()> ready;
  ThreadStarter startThread;  // tests
};

struct StudyOutcome {
  std::optional<StudyError> error;
  Design design;
  StudyResult result;
  // One per cell; empty after a shard run, which summarises nothing.
  std::vector<CellSummary> summaries;
  // The checkpoint directory as the store names it, once it is open.
  std::string storeName;
  // Lines a front end shows as warnings (without a program name): the cells
  // whose rank law the 2^-32 grid of the deviates changes.
  std::vector<std::string> warnings;
  bool ok() const { return !error; }
  bool summarised() const { return ok() && !summaries.empty(); }
};

// Reads the design, opens the checkpoint, runs or resumes the study and
// summarises it. The engine's own failures come back as the outcome's error;
// an exception thrown by a hook reaches the caller unchanged once the
// workers have stopped.
StudyOutcome conductStudy(StudyRequest request, const StudyHooks& hooks = {});

}  // namespace pvrank::study
