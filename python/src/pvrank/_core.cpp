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
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

using Texts = std::array<std::string, parameter::count>;

// The eight values, given as texts, read as the design reader reads fields
// and checked by the rules of a run.
RunParameters readRun(const Texts& given) {
  RunParameters params;
  std::string texts[parameter::count];
  std::copy(given.begin(), given.end(), texts);
  refuseIf(study::readRunTexts(texts, params));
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

py::array_t<double> exactLaw(const std::string& noncentrality, const std::string& testCount, const std::string& refCount,
                             const std::string& alpha, const std::string& df) {
  // Independent references; runs and seed are not read by the law.
  const RunParameters params = readRun({"1", noncentrality, testCount, refCount, alpha, "1", df, "1"});
  refuseIf(study::exactLawProblem(params));
  refuseIf(study::exactRankLawRefusal(params.refCount), PyExc_MemoryError);
  py::array_t<double> law(static_cast<py::ssize_t>(params.refCount) + 1);
  study::fillExactRankLaw(params, law.mutable_data());
  return law;
}

template <class T>
py::array_t<T> array(const std::vector<T>& values) {
  py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// One summary column as an array of its kind: int64 for whole numbers,
// float64 (NaN: no value) for decimals, a list of str for texts.
py::object summaryArray(const study::SummaryColumn& column, const std::vector<study::CellSummary>& summaries) {
  switch (column.kind) {
    case study::ColumnKind::integer:
    case study::ColumnKind::count: {
      std::vector<std::int64_t> values;
      for (const auto& s : summaries) values.push_back(s.*column.whole);
      return array(values);
    }
    case study::ColumnKind::real: {
      std::vector<double> values;
      for (const auto& s : summaries) values.push_back(s.*column.real);
      return array(values);
    }
    case study::ColumnKind::flag: {
      py::list values;
      for (const auto& s : summaries) {
        const std::int64_t flag = s.*column.whole;
        if (flag < 0) {
          values.append(py::none());
        } else {
          values.append(py::bool_(flag > 0));
        }
      }
      return std::move(values);
    }
    case study::ColumnKind::text: break;
  }
  py::list values;
  for (const auto& s : summaries) values.append(s.*column.text);
  return std::move(values);
}

// The summary's columns as arrays, by name, in the table's order.
py::dict summaryArrays(const std::vector<study::CellSummary>& summaries) {
  py::dict out;
  for (const study::SummaryColumn& column : study::summaryColumns()) out[column.name] = summaryArray(column, summaries);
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

// How the package names its options in the engine's messages.
const study::OptionNames optionNames{"replicates",       "checkpoint",            "checkpoint", "shard",
                                     "require_complete", "require_complete=True", "target",     "max_replicates"};

// The exception a study's failure raises.
PyObject* exceptionFor(study::ErrorCategory category) {
  switch (category) {
    case study::ErrorCategory::usage:
    case study::ErrorCategory::refused: return PyExc_ValueError;
    case study::ErrorCategory::store: return PyExc_RuntimeError;
    case study::ErrorCategory::memory: return PyExc_MemoryError;
    case study::ErrorCategory::io: return PyExc_OSError;
    case study::ErrorCategory::interrupted: return PyExc_KeyboardInterrupt;
  }
  return PyExc_RuntimeError;
}

// The study's options, each given as the text a user would type (None: not
// given), read by the engine's one reader.
study::StudyOptions readOptions(const std::vector<std::pair<std::string, std::string>>& given, bool requireComplete,
                                bool exact) {
  study::StudyOptions options;
  for (const auto& [name, text] : given) refuseIf(study::readStudyOption(options, name, text, optionNames));
  options.requireComplete = requireComplete;
  options.exact = exact;
  return options;
}

py::dict outcomeDict(const study::StudyOutcome& outcome, const std::optional<study::Shard>& shard,
                     const std::string& program) {
  py::dict out;
  if (shard) out["shard"] = py::make_tuple(shard->index, shard->count);
  const study::StoreSurvey& survey = outcome.result.survey;
  out["chunks"] = py::make_tuple(survey.chunksTotal, survey.chunksFound, survey.chunksToRun);
  out["replicates_column"] = outcome.design.replicatesColumn ? py::cast(*outcome.design.replicatesColumn) : py::none();
  out["warnings"] = py::cast(outcome.warnings);
  if (!outcome.summarised()) return out;
  try {
    out["summary"] = summaryArrays(outcome.summaries);
    out["histogram"] = histogramArrays(outcome.result);
    study::ProvenanceInfo info;
    info.program = program;
    info.version = PVRANK_VERSION;
    info.design = "design";
    out["provenance"] = py::bytes(study::provenanceJson(info, outcome.design, outcome.result));
  } catch (const std::bad_alloc&) {
    raise(PyExc_MemoryError, notEnoughMemory("the study's tables"));
  }
  return out;
}

// labels: each row's index label, which messages name it by.
py::dict runStudy(std::vector<std::string> header, std::vector<std::vector<std::string>> rows,
                  std::vector<std::string> labels, const std::vector<std::pair<std::string, std::string>>& options,
                  bool requireComplete, bool exact, const std::string& program, const py::object& progress) {
  study::StudyRequest request;
  request.table.header = std::move(header);
  request.table.rows = std::move(rows);
  request.table.labels = std::move(labels);
  request.options = readOptions(options, requireComplete, exact);
  request.names = optionNames;
  request.histogramWithDesign = true;
  const std::optional<study::Shard> shard = request.options.shard;

  // The engine calls back here, on this thread, about every 100 ms: the
  // place to look for Ctrl-C and to show progress.
  StopFlag stop{false};
  bool raised = false;  // a Python exception is set: Ctrl-C's, or progress's
  study::StudyHooks hooks;
  hooks.stop = &stop;
  hooks.progress = [&](const study::Progress& p) {
    if (raised) return;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
      raised = true;
    } else if (!progress.is_none()) {
      try {
        progress(study::phaseName(p.phase), p.chunksDone, p.chunksTotal, p.costDone, p.costTotal, p.secondsLeft);
      } catch (py::error_already_set& e) {
        e.restore();
        raised = true;
      }
    }
    if (raised) stop = true;
  };
  std::optional<study::StudyOutcome> outcome;
  {
    py::gil_scoped_release release;
    outcome = study::conductStudy(std::move(request), hooks);
  }
  // Ctrl-C or a progress callback's exception: it is set.
  if (raised) throw py::error_already_set();
  if (outcome->error) raise(exceptionFor(outcome->error->category), outcome->error->message);
  return outcomeDict(*outcome, shard, program);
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
  py::list described;
  for (const study::SummaryColumn& column : study::summaryColumns()) {
    statistics.append(column.name);
    described.append(py::make_tuple(column.name, study::columnKindName(column.kind), column.meaning, column.low,
                                    column.high));
  }
  m.attr("summary_columns") = py::tuple(statistics);
  // (name, kind, meaning, low, high): an estimate names its interval's columns.
  m.attr("summary_column_info") = py::tuple(described);
  m.def("quote_value", [](const py::bytes& text) { return quoteValue(text); });
  m.def("design_column_parameter", [](const py::bytes& name) {
    const int p = study::designColumnParameter(std::string(name));
    return p;
  });
  m.attr("replicates_column") = study::replicatesColumnIndex;
  m.def("simulate", &simulate);
  m.def("null_law", &nullLaw);
  m.def("exact_law", &exactLaw);
  m.def("study", &runStudy);
}
