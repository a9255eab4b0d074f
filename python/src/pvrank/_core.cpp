// pvrank._core: the engine behind the Python package. __init__.py turns
// Python values into the texts a user would type and the results into
// DataFrames; every rule about what a run or a study accepts is the
// engine's own, applied here to those texts.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "random/rndm_core.h"
#include "sim/limits.h"
#include "sim/numbers.h"
#include "sim/parameters.h"
#include "sim/simulation.h"
#include "study/checkpoint.h"
#include "study/files.h"
#include "study/provenance.h"
#include "study/study.h"

namespace py = pybind11;

namespace pvrank {
namespace {

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void refuseIf(const std::string& error, PyObject* type = PyExc_ValueError) {
  if (!error.empty()) raise(type, error);
}

// Looks for a pending signal (Ctrl-C) from the calling thread, with the GIL,
// as Python runs its handlers only there. True when a handler raised; its
// exception is then set.
bool signalRaised() {
  py::gil_scoped_acquire gil;
  return PyErr_CheckSignals() != 0;
}

// Runs work on a thread of its own while the calling thread, without the
// GIL, looks for signals about every 100 ms; a handler's exception (the
// KeyboardInterrupt of Ctrl-C) sets the stop flag and is raised once the
// work has ended.
void runInterruptibly(const std::function<void(const StopFlag&)>& work) {
  StopFlag stop{false};
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool interrupted = false;
  {
    py::gil_scoped_release release;
    std::thread worker([&] {
      try {
        work(stop);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      finished.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    while (!finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
      if (interrupted) continue;
      lock.unlock();
      interrupted = signalRaised();
      if (interrupted) stop = true;
      lock.lock();
    }
    lock.unlock();
    worker.join();
  }
  if (interrupted) throw py::error_already_set();
  if (failure) std::rethrow_exception(failure);
}

// A vector path forced through PVRANK_ISA that this machine cannot run is
// refused, as pvrank refuses it.
void refuseForcedPath() { refuseIf(isaProblem()); }

using Texts = std::array<std::string, 8>;

// The eight values, given as texts, read as the design reader reads fields
// and checked by the rules of a run.
RunParameters readRun(const Texts& given) {
  RunParameters params;
  std::string texts[8];
  for (int i = 0; i < parameter::count; ++i) {
    texts[i] = given[static_cast<std::size_t>(i)];
    refuseIf(study::readParameterField(i, texts[i], params));
  }
  refuseIf(checkParameters(params, texts));
  return params;
}

py::array_t<std::int32_t> simulate(const Texts& texts) {
  refuseForcedPath();
  const RunParameters params = readRun(texts);
  const std::int32_t records = params.testCount + params.refCount;
  // The record set as pvrank refuses it, then the ranks kept besides.
  const std::uint64_t limit = memoryLimit();
  refuseIf(memoryRefusal(records, limit), PyExc_MemoryError);
  refuseIf(rankArrayRefusal(params.runs, records, limit), PyExc_MemoryError);

  const auto count = static_cast<py::ssize_t>(params.runs > 0 ? params.runs : 0);
  py::array_t<std::int32_t> ranks(count);
  if (count == 0) return ranks;
  std::int32_t* out = ranks.mutable_data();
  try {
    runInterruptibly([&](const StopFlag& stop) {
      Simulation simulation(params, &stop);
      for (py::ssize_t i = 0; i < count; ++i) out[i] = simulation.next();
    });
  } catch (const std::bad_alloc&) {
    raise(PyExc_MemoryError, notEnoughMemory(recordsText(records)));
  }
  return ranks;
}

py::array_t<double> nullLaw(const std::string& testCount, const std::string& refCount) {
  // The counts obey the rules of a run; the other values are ones every run accepts.
  const RunParameters params = readRun({"1", "0", testCount, refCount, "1", "1", "1", "1"});
  refuseIf(study::nullRankLawRefusal(params.refCount), PyExc_MemoryError);
  py::array_t<double> law(static_cast<py::ssize_t>(params.refCount) + 1);
  study::fillNullRankLaw(params.testCount, params.refCount, law.mutable_data());
  return law;
}

// An option of the study given as text, read by its rule.
std::int64_t readOption(const std::string& name, const std::string& text) {
  for (const study::OptionRule* rule : {&study::replicatesRule, &study::burnInRule, &study::jobsRule}) {
    if (name == rule->name) {
      std::int64_t value = 0;
      refuseIf(study::readOption(*rule, text, value));
      return value;
    }
  }
  throw std::invalid_argument("no option " + name);
}

std::int32_t readSeed(const std::string& text) {
  RunParameters params;
  refuseIf(study::readParameterField(parameter::seed, text, params));
  return params.seed;
}

double readLevel(const std::string& text) {
  double level = study::defaultLevel;
  refuseIf(study::readLevel(text, level));
  return level;
}

// shard=(I, N): share I of N.
std::pair<std::int64_t, std::int64_t> readShard(const std::string& index, const std::string& count) {
  study::OptionRule countRule = study::shardCountRule;
  countRule.name = "shard's N";
  std::int64_t n = 0;
  refuseIf(study::readOption(countRule, count, n));
  std::int64_t i = 0;
  refuseIf(study::readOption(study::OptionRule{"shard's I", 1, n}, index, i));
  return {i, n};
}

const char* stageName(study::Stage stage) {
  switch (stage) {
    case study::Stage::planning: return "planning";
    case study::Stage::running: return "running";
    case study::Stage::summarising: return "summarising";
  }
  return "";
}

template <class T>
py::array_t<T> array(const std::vector<T>& values) {
  py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// The summary's columns as arrays, by name, in the table's order.
py::dict summaryArrays(const std::vector<study::CellSummary>& summaries) {
  const std::size_t n = summaries.size();
  std::vector<std::int64_t> replicates(n), burnIn(n), chunks(n), q50(n), q90(n), q99(n);
  std::vector<double> meanRank(n), meanSe(n), meanLo(n), meanHi(n), p0(n), p0Lo(n), p0Hi(n), fills(n), exact(n),
      gof(n), sd(n), ess(n);
  py::list method;
  for (std::size_t i = 0; i < n; ++i) {
    const study::CellSummary& s = summaries[i];
    replicates[i] = s.replicates;
    meanRank[i] = s.meanRank;
    meanSe[i] = s.meanRankSe;
    meanLo[i] = s.meanRankLo;
    meanHi[i] = s.meanRankHi;
    p0[i] = s.pRank0;
    p0Lo[i] = s.pRank0Lo;
    p0Hi[i] = s.pRank0Hi;
    q50[i] = s.rankQ50;
    q90[i] = s.rankQ90;
    q99[i] = s.rankQ99;
    fills[i] = s.fillsPerReplicate;
    exact[i] = s.exactMeanRank;
    gof[i] = s.nullGofP;
    burnIn[i] = s.burnIn;
    chunks[i] = s.chunks;
    method.append(s.seMethod);
    sd[i] = s.rankSd;
    ess[i] = s.ess;
  }
  const py::object columns[study::summaryColumnCount] = {
      array(replicates), array(meanRank), array(meanSe), array(meanLo), array(meanHi), array(p0),
      array(p0Lo),       array(p0Hi),     array(q50),    array(q90),    array(q99),    array(fills),
      array(exact),      array(gof),      array(burnIn), array(chunks), method,        array(sd),
      array(ess)};
  py::dict out;
  for (std::size_t c = 0; c < study::summaryColumnCount; ++c) out[study::summaryColumns[c]] = columns[c];
  return out;
}

// The long histogram: cell (from 0), rank and count, one row per rank seen.
py::tuple histogramArrays(const study::StudyResult& result) {
  const std::uint64_t rows = study::histogramRows(result);
  std::vector<std::int64_t> cells, counts;
  std::vector<std::int32_t> ranks;
  cells.reserve(rows);
  ranks.reserve(rows);
  counts.reserve(rows);
  for (std::size_t c = 0; c < result.cells.size(); ++c) {
    result.cells[c].counts.forEach([&](std::int32_t rank, std::uint64_t count) {
      cells.push_back(static_cast<std::int64_t>(c));
      ranks.push_back(rank);
      counts.push_back(static_cast<std::int64_t>(count));
    });
  }
  return py::make_tuple(array(cells), array(ranks), array(counts));
}

struct StudyCall {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::optional<std::int64_t> replicates;
  std::int32_t seed = 1;
  std::int64_t jobs = 0;
  std::optional<std::int64_t> burnIn;
  double level = study::defaultLevel;
  std::optional<std::string> checkpoint;
  std::optional<std::pair<std::int64_t, std::int64_t>> shard;
  bool requireComplete = false;
  std::string program;
  std::string version;
  // Bytes of a histogram row besides the design's columns, and of each
  // design field repeated in it: for the memory the caller's table takes.
  std::uint64_t rowBytes = 0;
};

py::dict runStudy(StudyCall call, const py::object& progress) {
  refuseForcedPath();
  refuseIf(study::checkStoreOptions({"checkpoint", "shard", "require_complete"}, call.checkpoint.has_value(),
                                    call.shard.has_value(), call.requireComplete));
  study::DesignTable table;
  table.header = std::move(call.header);
  table.rows = std::move(call.rows);
  // Messages number lines as in the design written as CSV (the header on
  // line 1), as pvrank-study would for that file.
  study::Design design;
  try {
    design = study::parseDesign(std::move(table), "design");
  } catch (const study::DesignError& e) {
    raise(PyExc_ValueError, e.what());
  }
  if (!call.replicates && !design.replicatesColumn) {
    raise(PyExc_ValueError, "replicates is required (or a replicates column in the design)");
  }

  study::StudyOptions options;
  options.replicates = call.replicates;
  options.seed = call.seed;
  options.jobs = static_cast<unsigned>(call.jobs);
  options.burnIn = call.burnIn;
  options.level = call.level;
  refuseIf(study::checkOptions(options));

  std::unique_ptr<study::CheckpointStore> store;
  try {
    if (call.checkpoint) store = std::make_unique<study::CheckpointStore>(*call.checkpoint);
    if (call.shard) store->recordShardCount(call.shard->second);
  } catch (const study::FileError& e) {
    raise(PyExc_OSError, e.what());
  }

  // runStudy waits for its workers on this thread and calls back here about
  // every 100 ms: the place to look for Ctrl-C and to show progress.
  StopFlag stop{false};
  bool raised = false;  // a Python exception is set: Ctrl-C's, or progress's
  study::RunControl control;
  control.stop = &stop;
  control.store = store.get();
  if (call.shard) {
    control.shardIndex = call.shard->first - 1;
    control.shardCount = call.shard->second;
  }
  control.requireComplete = call.requireComplete;
  control.progress = [&](const study::Progress& p) {
    if (raised) return;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
      raised = true;
    } else if (!progress.is_none()) {
      try {
        progress(stageName(p.stage), p.chunksDone, p.chunksTotal, p.costDone, p.costTotal, p.secondsLeft);
      } catch (py::error_already_set& e) {
        e.restore();
        raised = true;
      }
    }
    if (raised) stop = true;
  };

  std::optional<study::StudyResult> result;
  std::vector<study::CellSummary> summaries;
  try {
    py::gil_scoped_release release;
    result = study::runStudy(design, options, control);
    if (result->complete()) summaries = study::summarize(design, *result, &stop);
  } catch (const Stopped&) {
    if (raised) throw py::error_already_set();
    throw;
  } catch (const study::MissingChunks& e) {
    raise(PyExc_RuntimeError, e.message("require_complete=True"));
  } catch (const study::MemoryRefusal& e) {
    raise(PyExc_MemoryError, e.what());
  } catch (const study::CheckpointMismatch& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const study::CheckpointDamaged& e) {
    raise(PyExc_RuntimeError, e.what());
  } catch (const study::FileError& e) {
    raise(PyExc_OSError, e.what());
  } catch (const study::DesignError& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::bad_alloc&) {
    raise(PyExc_MemoryError, notEnoughMemory("the study"));
  }
  // Ctrl-C seen by the last call, after the work was done: its exception is set.
  if (raised) throw py::error_already_set();

  py::dict out;
  out["chunks"] = py::make_tuple(result->survey.chunksTotal, result->survey.chunksFound, result->survey.chunksToRun);
  out["replicates_column"] = design.replicatesColumn ? py::cast(*design.replicatesColumn) : py::none();
  if (!result->complete()) return out;

  const std::uint64_t rows = study::histogramRows(*result);
  const std::uint64_t rowBytes = call.rowBytes + 8 * design.table.header.size();
  const std::string what = "the histogram's " + std::to_string(rows) + " rows";
  refuseIf(memoryRefusal(rows * rowBytes, what, memoryLimit()), PyExc_MemoryError);
  try {
    out["summary"] = summaryArrays(summaries);
    out["histogram"] = histogramArrays(*result);
    study::ProvenanceInfo info;
    info.program = call.program;
    info.version = call.version;
    info.design = "design";
    out["provenance"] = py::bytes(study::provenanceJson(info, design, *result));
  } catch (const std::bad_alloc&) {
    raise(PyExc_MemoryError, notEnoughMemory(what));
  }
  return out;
}

}  // namespace
}  // namespace pvrank

PYBIND11_MODULE(_core, m) {
  using namespace pvrank;
  m.doc() = "The pvrank engine; use the functions of the pvrank package.";
  m.attr("__version__") = PVRANK_VERSION;
  py::list names;
  for (const char* name : parameterNames) names.append(name);
  m.attr("parameter_names") = py::tuple(names);
  py::list kinds;
  for (const ParameterRule& rule : parameterRules) kinds.append(rule.kind == ParameterKind::integer ? "integer" : "decimal");
  m.attr("parameter_kinds") = py::tuple(kinds);
  py::list statistics;
  for (const char* name : study::summaryColumns) statistics.append(name);
  m.attr("summary_columns") = py::tuple(statistics);
  m.def("quote_value", [](const py::bytes& text) { return quoteValue(text); });
  m.def("design_column_parameter", [](const py::bytes& name) {
    const int p = study::designColumnParameter(std::string(name));
    return p;
  });
  m.attr("replicates_column") = study::replicatesColumnIndex;
  m.def("simulate", &simulate);
  m.def("null_law", &nullLaw);
  m.def("read_option", &readOption);
  m.def("read_seed", &readSeed);
  m.def("read_level", &readLevel);
  m.def("read_shard", &readShard);
  m.def(
      "study",
      [](std::vector<std::string> header, std::vector<std::vector<std::string>> rows,
         std::optional<std::int64_t> replicates, std::int32_t seed, std::int64_t jobs,
         std::optional<std::int64_t> burnIn, double level, std::optional<std::string> checkpoint,
         std::optional<std::pair<std::int64_t, std::int64_t>> shard, bool requireComplete, std::string program,
         std::uint64_t rowBytes, const py::object& progress) {
        StudyCall call;
        call.header = std::move(header);
        call.rows = std::move(rows);
        call.replicates = replicates;
        call.seed = seed;
        call.jobs = jobs;
        call.burnIn = burnIn;
        call.level = level;
        call.checkpoint = std::move(checkpoint);
        call.shard = shard;
        call.requireComplete = requireComplete;
        call.program = std::move(program);
        call.version = PVRANK_VERSION;
        call.rowBytes = rowBytes;
        return runStudy(std::move(call), progress);
      });
}
