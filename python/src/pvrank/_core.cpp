// pvrank._core: the engine behind the Python package. The typed reading of
// Python values is in __init__.py; every rule about what a run or a
// study accepts is the engine's own.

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
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "random/rndm_core.h"
#include "sim/limits.h"
#include "sim/parameters.h"
#include "sim/simulation.h"
#include "study/study.h"

namespace py = pybind11;

namespace pvrank {
namespace {

using Texts = std::array<std::string, 8>;

[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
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

RunParameters runParameters(std::int32_t runs, double noncentrality, std::int32_t testCount, std::int32_t refCount,
                            double alpha, std::int32_t independent, double df, std::int32_t seed) {
  RunParameters p;
  p.runs = runs;
  p.noncentrality = noncentrality;
  p.testCount = testCount;
  p.refCount = refCount;
  p.alpha = alpha;
  p.independent = independent;
  p.df = df;
  p.seed = seed;
  return p;
}

// The first rule the parameters break, as pvrank words it; empty when none.
std::string check(const RunParameters& params, const Texts& given) {
  std::string texts[8];
  for (std::size_t i = 0; i < 8; ++i) texts[i] = given[i];
  return checkParameters(params, texts);
}

// A vector path forced through PVRANK_ISA that this machine cannot run is
// refused, as pvrank refuses it.
void refuseForcedPath() {
  if (const char* problem = isaProblem(); *problem != '\0') raise(PyExc_ValueError, problem);
}

void refuseTooLarge(std::int32_t records) {
  const std::string refusal = memoryRefusal(records);
  if (!refusal.empty()) raise(PyExc_MemoryError, refusal);
}

py::array_t<std::int32_t> simulate(std::int32_t runs, double noncentrality, std::int32_t testCount,
                                   std::int32_t refCount, double alpha, std::int32_t independent, double df,
                                   std::int32_t seed, const Texts& texts) {
  refuseForcedPath();
  const RunParameters params = runParameters(runs, noncentrality, testCount, refCount, alpha, independent, df, seed);
  const std::string error = check(params, texts);
  if (!error.empty()) raise(PyExc_ValueError, error);
  refuseTooLarge(testCount + refCount);

  const auto count = static_cast<py::ssize_t>(runs > 0 ? runs : 0);
  py::array_t<std::int32_t> ranks(count);
  if (count == 0) return ranks;
  std::int32_t* out = ranks.mutable_data();
  try {
    runInterruptibly([&](const StopFlag& stop) {
      Simulation simulation(params, &stop);
      for (py::ssize_t i = 0; i < count; ++i) out[i] = simulation.next();
    });
  } catch (const std::bad_alloc&) {
    raise(PyExc_MemoryError, notEnoughMemory(recordsText(testCount + refCount)));
  }
  return ranks;
}

std::string studyTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                       std::int64_t replicates, std::int32_t seed, std::int32_t jobs, std::optional<std::int64_t> burnIn) {
  refuseForcedPath();
  study::DesignTable table;
  table.header = header;
  table.rows = rows;
  // Messages number lines as in the design written as CSV (the header on
  // line 1), as pvrank-study would for that file.
  study::Design design;
  try {
    design = study::parseDesign(std::move(table), "design");
  } catch (const study::DesignError& e) {
    raise(PyExc_ValueError, e.what());
  }

  study::StudyOptions options;
  options.replicates = replicates;
  options.seed = seed;
  options.jobs = static_cast<unsigned>(jobs);
  options.burnIn = burnIn;
  const std::string error = study::checkOptions(options);
  if (!error.empty()) raise(PyExc_ValueError, error);
  for (const RunParameters& cell : design.cells) refuseTooLarge(cell.testCount + cell.refCount);

  // runStudy waits for its workers on this thread and calls back here about
  // every 100 ms: the place to look for Ctrl-C.
  StopFlag stop{false};
  bool interrupted = false;
  study::RunControl control;
  control.stop = &stop;
  control.progress = [&](const study::Progress&) {
    if (interrupted) return;
    interrupted = signalRaised();
    if (interrupted) stop = true;
  };
  std::optional<study::StudyResult> result;
  try {
    py::gil_scoped_release release;
    result = study::runStudy(design, options, control);
  } catch (const Stopped&) {
    if (interrupted) throw py::error_already_set();
    throw;
  } catch (const study::MemoryRefusal& e) {
    raise(PyExc_MemoryError, e.what());
  } catch (const std::bad_alloc&) {
    raise(PyExc_MemoryError, notEnoughMemory("the study"));
  }
  // Ctrl-C seen by the last call, after the work was done: its exception is set.
  if (interrupted) throw py::error_already_set();
  return study::summaryCsv(design, *result);
}

py::array_t<double> nullLaw(std::int32_t testCount, std::int32_t refCount, const Texts& texts) {
  // The record counts obey the rules of a run; the other parameters are
  // ones that every run accepts.
  const RunParameters params = runParameters(1, 0.0, testCount, refCount, 1.0, 1, 1.0, 1);
  const std::string error = check(params, texts);
  if (!error.empty()) raise(PyExc_ValueError, error);
  const std::vector<double> law = study::nullRankLaw(testCount, refCount);
  py::array_t<double> out(static_cast<py::ssize_t>(law.size()));
  std::copy(law.begin(), law.end(), out.mutable_data());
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
  py::list statistics;
  for (const char* name : study::summaryColumns) statistics.append(name);
  m.attr("summary_columns") = py::tuple(statistics);
  py::list kinds;
  for (const ParameterRule& rule : parameterRules) kinds.append(rule.kind == ParameterKind::integer ? "integer" : "decimal");
  m.attr("parameter_kinds") = py::tuple(kinds);
  m.def("check_option", [](const std::string& name, std::int64_t value, const std::string& text) {
    for (const study::OptionRule* rule : {&study::replicatesRule, &study::burnInRule, &study::jobsRule}) {
      if (name == rule->name) return study::checkOption(*rule, value, text);
    }
    throw std::invalid_argument("no option " + name);
  });
  m.def("quote_value", &quoteValue);
  m.def("outside_int32_message", [](const std::string& name, const std::string& text) {
    return outsideInt32Message(name.c_str(), text);
  });
  m.def("too_large_for_double_message", [](const std::string& name, const std::string& text) {
    return tooLargeForDoubleMessage(name.c_str(), text);
  });
  m.def("simulate", &simulate);
  m.def("study", &studyTable);
  m.def("null_law", &nullLaw);
}
