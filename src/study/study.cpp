// The one entry point of a study, for every front end.

#include "study/study.h"

#include <chrono>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

#include "sim/grid.h"
#include "sim/limits.h"
#include "sim/parameters.h"
#include "study/checkpoint.h"
#include "study/files.h"

namespace pvrank::study {
namespace {

// A study that ends early, with the category its front end answers.
struct Refusal {
  ErrorCategory category;
  std::string message;
};

// The check functions passed here return an empty string when there is no problem, so only a
// non-empty message ends the study, with the category chosen by the caller.
void refuseIf(ErrorCategory category, const std::string& message) {
  if (!message.empty()) throw Refusal{category, message};
}

// The packages repeat the design's columns beside the histogram's own.
void refuseHistogramColumns(const DesignTable& table) {
  // Each of the histogram's own names is compared exactly, case included, against every design
  // header; the first clash found ends the study before the design is parsed.
  for (const char* own : {"rank", "count"}) {
    for (const std::string& name : table.header) {
      if (name == own) {
        throw Refusal{ErrorCategory::refused,
                      "design column " + quoteValue(name) + " is a column of the histogram; rename it"};
      }
    }
  }
}

// One line for every cell whose law the grid changes: how many, and the
// first named with its warning.
std::vector<std::string> gridWarnings(const Design& design, const StopFlag* stop) {
  std::size_t count = 0;
  std::string first;
  for (std::size_t c = 0; c < design.cells.size(); ++c) {
    // The stop flag is read on cell 0 and then every 1024th cell, so even a one-cell design can be
    // interrupted here.
    if (c % 1024 == 0 && stop != nullptr && stop->load(std::memory_order_relaxed)) throw Stopped();
    const std::string warning = gridWarning(design.cells[c]);
    if (warning.empty()) continue;
    // Only the first warning is kept in full; the post-increment makes the count include this cell
    // either way.
    if (count++ == 0) first = design.placeOf(c) + ": " + warning;
  }
  if (count == 0) return {};
  // With 3 warned cells this gives the first place and warning, then " (and 2 more cells whose law
  // the grid changes)"; with 2 it says "1 more cell"; with 1 there is no suffix.
  return {first + (count > 1 ? " (and " + std::to_string(count - 1) + " more cell" + (count > 2 ? "s" : "") +
                                   " whose law the grid changes)"
                             : "")};
}

// Bytes of one row of the packages' long histogram: cell, rank and count,
// and a reference to each design field repeated in it.
std::uint64_t histogramRowBytes(const Design& design) { return 24 + 8 * design.table.header.size(); }

// Progress in the phases around the run, at most every 100 ms.
class PhaseReporter {
public:
  explicit PhaseReporter(const StudyHooks& hooks) : hooks_(hooks) {}
  void operator()(Phase phase, bool now = false) {
    if (!hooks_.progress) return;
    const auto at = std::chrono::steady_clock::now();
    // Unless forced by now, a call within 100 ms of the last report is dropped, and last_ moves
    // only when a report is sent.
    if (!now && at - last_ < std::chrono::milliseconds(100)) return;
    last_ = at;
    Progress p;
    p.phase = phase;
    // No time estimate is given in these phases, so it is NaN.
    p.secondsLeft = std::numeric_limits<double>::quiet_NaN();
    hooks_.progress(p);
  }

private:
  const StudyHooks& hooks_;
  std::chrono::steady_clock::time_point last_;
};

RunControl controlFor(const StudyOptions& options, ChunkStore* store, const StudyHooks& hooks) {
  RunControl control;
  control.store = store;
  if (options.shard) {
    // The shard index in the options counts from 1; the run control counts from 0.
    control.shardIndex = options.shard->index - 1;
    control.shardCount = options.shard->count;
  }
  control.requireComplete = options.requireComplete;
  control.progress = hooks.progress;
  control.stop = hooks.stop;
  // The survey hook is passed on only when a checkpoint is open and the run is not a shard.
  if (store != nullptr && !options.shard) control.surveyed = hooks.surveyed;
  control.startThread = hooks.startThread;
  return control;
}

void conduct(StudyRequest& request, const StudyHooks& hooks, StudyOutcome& outcome) {
  const StudyOptions& options = request.options;
  refuseIf(ErrorCategory::refused, isaProblem());
  refuseIf(ErrorCategory::usage, checkOptions(options, request.names));
  // The table is read only after the platform and option checks pass, as the request's contract
  // for readTable asks.
  if (request.readTable) request.table = request.readTable(hooks.stop);
  // This has to run before parseDesign, which takes the table by move.
  if (request.histogramWithDesign) refuseHistogramColumns(request.table);
  outcome.design = parseDesign(std::move(request.table), request.source, hooks.stop);
  outcome.warnings = gridWarnings(outcome.design, hooks.stop);
  // The design's cell warnings are already recorded when this refusal is thrown.
  if (!options.replicates && !outcome.design.replicatesColumn) {
    throw Refusal{ErrorCategory::usage,
                  std::string(request.names.replicates) + " is required (or a replicates column in the design)"};
  }
  std::unique_ptr<CheckpointStore> store;
  if (options.checkpoint) {
    store = std::make_unique<CheckpointStore>(*options.checkpoint);
    outcome.storeName = store->directory();
  }
  if (options.shard) store->recordShardCount(options.shard->count);
  // The ready hook runs after the store is open and before any chunk runs, so an unwritable output
  // is found before the work.
  if (hooks.ready) hooks.ready();

  outcome.result = runStudy(outcome.design, options, controlFor(options, store.get(), hooks));
  // A shard run stops after its chunks, with no summaries, so summarised() is false.
  if (options.shard) return;
  PhaseReporter report(hooks);
  // Forcing the first report makes the summarising phase show at once; later ticks are throttled
  // to 100 ms.
  report(Phase::summarising, true);
  outcome.summaries = summarize(outcome.design, outcome.result, hooks.stop, [&report] { report(Phase::summarising); });
  if (request.histogramWithDesign) {
    // For example, 1000 histogram rows with a 3-column design header need 1000 × (24 + 8 × 3) =
    // 48000 bytes, which is checked against the memory limit.
    const std::uint64_t rows = histogramRows(outcome.result);
    refuseIf(ErrorCategory::memory, memoryRefusal(rows * histogramRowBytes(outcome.design),
                                                  "the histogram's " + std::to_string(rows) + " rows", memoryLimit()));
  }
}

}  // namespace

StudyOutcome conductStudy(StudyRequest request, const StudyHooks& hooks) {
  StudyOutcome outcome;
  // Clearing the summaries makes summarised() false after any failure, even one raised after
  // summarising.
  const auto fail = [&outcome](ErrorCategory category, std::string message) {
    outcome.error = StudyError{category, std::move(message)};
    outcome.summaries.clear();
  };
  try {
    conduct(request, hooks, outcome);
  } catch (const Refusal& e) {
    fail(e.category, e.message);
  } catch (const Stopped&) {
    fail(ErrorCategory::interrupted, "interrupted");
  } catch (const DesignError& e) {
    fail(ErrorCategory::refused, e.what());
  } catch (const CheckpointMismatch& e) {
    fail(ErrorCategory::refused, e.what());
  } catch (const CheckpointDamaged& e) {
    fail(ErrorCategory::store, e.what());
  } catch (const MissingChunks& e) {
    fail(ErrorCategory::store, e.message(request.names.requireCompleteSet));
  } catch (const MemoryRefusal& e) {
    fail(ErrorCategory::memory, e.what());
  } catch (const std::bad_alloc&) {
    fail(ErrorCategory::memory, notEnoughMemory("the study"));
  } catch (const FileError& e) {
    fail(ErrorCategory::io, e.what());
  } catch (const std::system_error& e) {
    // A thread that cannot start: most often too little memory for its stack.
    const unsigned jobs = request.options.jobs;
    // When jobs is 0 the message uses the thread-per-core wording instead of a count.
    fail(ErrorCategory::memory, "cannot start " + (jobs > 0 ? std::to_string(jobs) : std::string("a thread a core:")) +
                                    " worker threads: " + e.code().message() + "; ask for fewer jobs");
  }
  return outcome;
}

}  // namespace pvrank::study
