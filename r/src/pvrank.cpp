// R's face of the engine: typed R values become a run or a study, which runs
// on worker threads while R's own thread watches for the user's interrupt.
// R is called from the calling thread only.

#include <Rcpp.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "random/rndm_core.h"
#include "sim/limits.h"
#include "sim/parameters.h"
#include "sim/simulation.h"
#include "study/study.h"

namespace {

using pvrank::quoteValue;

// Refused input: the R wrappers turn it into stop() with this message.
[[noreturn]] void refuse(const std::string& message) { throw Rcpp::exception(message.c_str(), false); }

// A number as a user would type it: whole numbers without a fraction or an
// exponent, others in their shortest round-trip form.
std::string numberText(double x) {
  if (std::isnan(x)) return R_IsNA(x) ? "NA" : "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  char text[40];
  if (x == std::floor(x) && std::fabs(x) < 1e16) {
    std::snprintf(text, sizeof text, "%.0f", x);
    return text;
  }
  const auto end = std::to_chars(text, text + sizeof text, x).ptr;
  return std::string(text, end);
}

std::string typeDescription(SEXP x) {
  if (Rf_isFactor(x)) return "a factor";
  switch (TYPEOF(x)) {
    case NILSXP: return "NULL";
    case STRSXP: return "a character vector";
    case LGLSXP: return "a logical value";
    case VECSXP: return "a list";
    default: return std::string("an object of type ") + Rf_type2char(static_cast<SEXPTYPE>(TYPEOF(x)));
  }
}

// A single number, NA excluded; logical TRUE/FALSE only where a flag is
// wanted. Returns the refusal, or "" with value and text set.
std::string readNumber(const std::string& name, SEXP x, bool flag, double& value, std::string& text) {
  const int type = TYPEOF(x);
  const bool numeric = (type == INTSXP && !Rf_isFactor(x)) || type == REALSXP || (flag && type == LGLSXP);
  // A bare NA is logical in R.
  if (type == LGLSXP && XLENGTH(x) == 1 && LOGICAL(x)[0] == NA_LOGICAL) return name + " must be a number: 'NA'";
  if (!numeric) {
    if (type == STRSXP && XLENGTH(x) == 1 && STRING_ELT(x, 0) != NA_STRING) {
      return name + " must be a number: " + quoteValue(Rf_translateCharUTF8(STRING_ELT(x, 0)));
    }
    return name + " must be a number, not " + typeDescription(x);
  }
  if (XLENGTH(x) != 1) return name + " must be a single number, not " + std::to_string(XLENGTH(x)) + " values";
  if (type == REALSXP) {
    value = REAL(x)[0];
    text = numberText(value);
    if (std::isnan(value)) return name + " must be a number: " + quoteValue(text);
    return "";
  }
  const int v = type == INTSXP ? INTEGER(x)[0] : LOGICAL(x)[0];
  if (v == NA_INTEGER) return name + " must be a number: 'NA'";
  value = v;
  text = type == INTSXP ? std::to_string(v) : (v != 0 ? "TRUE" : "FALSE");
  return "";
}

std::string readInt32(const std::string& name, SEXP x, bool flag, std::int32_t& value, std::string& text) {
  double number = 0.0;
  std::string error = readNumber(name, x, flag, number, text);
  if (!error.empty()) return error;
  if (std::isfinite(number) && number != std::floor(number)) return name + " must be a whole number: " + quoteValue(text);
  if (!(number >= -2147483648.0 && number <= 2147483647.0)) return pvrank::outsideInt32Message(name.c_str(), text);
  value = static_cast<std::int32_t>(number);
  return "";
}

std::string readInt64(const std::string& name, SEXP x, std::int64_t& value) {
  double number = 0.0;
  std::string text;
  std::string error = readNumber(name, x, false, number, text);
  if (!error.empty()) return error;
  if (std::isfinite(number) && number != std::floor(number)) return name + " must be a whole number: " + quoteValue(text);
  // 2^63 is the first double past the range.
  if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) {
    return name + " is outside the signed 64-bit range: " + quoteValue(text);
  }
  value = static_cast<std::int64_t>(number);
  return "";
}

std::string readDouble(const std::string& name, SEXP x, double& value, std::string& text) {
  std::string error = readNumber(name, x, false, value, text);
  if (!error.empty()) return error;
  if (std::isinf(value)) return pvrank::tooLargeForDoubleMessage(name.c_str(), text);
  return "";
}

void check(const std::string& error) {
  if (!error.empty()) refuse(error);
}

// A vector path forced through PVRANK_ISA that this machine cannot run is
// refused, as pvrank refuses it.
void refuseForcedPath() { check(pvrank::isaProblem()); }

// The run's arguments, read and checked as pvrank reads and checks its own:
// all converted first, in order, then the run's rules.
pvrank::RunParameters readRun(const SEXP (&args)[8]) {
  pvrank::RunParameters p;
  std::string texts[8];
  for (int i = 0; i < 8; ++i) {
    const pvrank::ParameterRule& rule = pvrank::parameterRules[i];
    // independent is a flag: TRUE and FALSE are its natural R values.
    check(rule.kind == pvrank::ParameterKind::integer
              ? readInt32(rule.name, args[i], i == pvrank::parameter::independent, p.*rule.integer, texts[i])
              : readDouble(rule.name, args[i], p.*rule.decimal, texts[i]));
  }
  check(pvrank::checkParameters(p, texts));

  // Under overcommit a record set beyond the memory is allocated and the
  // process killed when it is touched: refuse it first, as pvrank does.
  check(pvrank::memoryRefusal(p.testCount + p.refCount));
  return p;
}

void checkInterrupt(void*) { R_CheckUserInterrupt(); }

// Whether the user has pressed Ctrl-C (or sent SIGINT). R_CheckUserInterrupt
// would longjmp over C++ frames; under R_ToplevelExec the jump ends there.
bool userInterrupted() { return R_ToplevelExec(checkInterrupt, nullptr) == FALSE; }

// Rcpp's wrapper signals R's interrupt condition once this function's
// frames are gone.
[[noreturn]] void interrupted() { throw Rcpp::internal::InterruptedException(); }

// Runs work on a worker thread while this thread checks about every 100 ms
// for the user's interrupt, which stops the work through the flag.
void runWatched(const std::function<void(const pvrank::StopFlag&)>& work) {
  pvrank::StopFlag stop{false};
  std::packaged_task<void()> task([&work, &stop] { work(stop); });
  std::future<void> done = task.get_future();
  std::thread worker(std::move(task));
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (!stop && userInterrupted()) stop = true;
  }
  worker.join();
  try {
    done.get();
  } catch (const pvrank::Stopped&) {
    interrupted();
  }
  // Finished as the user pressed Ctrl-C: the interrupt still stands.
  if (stop) interrupted();
}

SEXP allocate(SEXPTYPE type, R_xlen_t n) {
  // An allocation failure is an R error: let it unwind these frames first.
  return Rcpp::unwindProtect([type, n] { return Rf_allocVector(type, n); });
}

// A design column's values as the texts a CSV file of it would hold.
std::vector<std::string> columnTexts(const std::string& name, SEXP column, R_xlen_t rows) {
  if (XLENGTH(column) != rows || Rf_isMatrix(column)) refuse("design column " + quoteValue(name) + " is not a plain column");
  std::vector<std::string> texts(static_cast<std::size_t>(rows));
  for (R_xlen_t i = 0; i < rows; ++i) {
    std::string& text = texts[static_cast<std::size_t>(i)];
    switch (TYPEOF(column)) {
      case INTSXP: {
        const int v = INTEGER(column)[i];
        text = v == NA_INTEGER ? "NA" : std::to_string(v);
        break;
      }
      case REALSXP: text = numberText(REAL(column)[i]); break;
      case LGLSXP: {
        const int v = LOGICAL(column)[i];
        text = v == NA_LOGICAL ? "NA" : (v != 0 ? "TRUE" : "FALSE");
        break;
      }
      case STRSXP: {
        const SEXP s = STRING_ELT(column, i);
        text = s == NA_STRING ? "NA" : Rf_translateCharUTF8(s);
        break;
      }
      default:
        refuse("design column " + quoteValue(name) + " must hold numbers, text or logical values, not " +
               typeDescription(column));
    }
  }
  return texts;
}

}  // namespace

// [[Rcpp::export(rng = false)]]
SEXP simulate_run(SEXP runs, SEXP noncentrality, SEXP test_count, SEXP ref_count, SEXP alpha, SEXP independent,
                  SEXP df, SEXP seed) {
  refuseForcedPath();
  const SEXP args[8] = {runs, noncentrality, test_count, ref_count, alpha, independent, df, seed};
  const pvrank::RunParameters params = readRun(args);
  const R_xlen_t n = params.runs > 0 ? params.runs : 0;
  Rcpp::IntegerVector out(allocate(INTSXP, n));
  if (n == 0) return out;
  int* ranks = INTEGER(out);
  try {
    runWatched([&params, ranks, n](const pvrank::StopFlag& stop) {
      pvrank::Simulation simulation(params, &stop);
      for (R_xlen_t k = 0; k < n; ++k) ranks[k] = simulation.next();
    });
  } catch (const std::bad_alloc&) {
    refuse(pvrank::notEnoughMemory(pvrank::recordsText(params.testCount + params.refCount)));
  }
  return out;
}

// [[Rcpp::export(rng = false)]]
std::string study_table(Rcpp::List design, SEXP replicates, SEXP seed, SEXP jobs, SEXP burn_in) {
  refuseForcedPath();
  pvrank::study::StudyOptions options;
  std::int64_t replicateCount = 0;
  check(readInt64("replicates", replicates, replicateCount));
  options.replicates = replicateCount;
  std::string seedText;
  check(readInt32("seed", seed, false, options.seed, seedText));
  if (!Rf_isNull(jobs)) {
    std::int32_t count = 0;
    std::string text;
    check(readInt32("jobs", jobs, false, count, text));
    // NULL is one thread per core; the engine takes that as 0, so 0 here is refused.
    check(pvrank::study::checkOption(pvrank::study::jobsRule, count, text));
    options.jobs = static_cast<unsigned>(count);
  }
  if (!Rf_isNull(burn_in)) {
    std::int64_t burnIn = 0;
    check(readInt64("burn_in", burn_in, burnIn));
    options.burnIn = burnIn;
  }
  check(pvrank::study::checkOptions(options));

  pvrank::study::DesignTable table;
  const SEXP names = Rf_getAttrib(design, R_NamesSymbol);
  const R_xlen_t rows = design.size() == 0 ? 0 : XLENGTH(design[0]);
  std::vector<std::vector<std::string>> columns;
  for (R_xlen_t c = 0; c < design.size(); ++c) {
    table.header.emplace_back(Rf_translateCharUTF8(STRING_ELT(names, c)));
    columns.push_back(columnTexts(table.header.back(), design[c], rows));
  }
  // Messages number rows as the lines of the design written as CSV (header on
  // line 1), as pvrank-study and the Python package do.
  for (R_xlen_t r = 0; r < rows; ++r) {
    std::vector<std::string> row;
    for (const auto& column : columns) row.push_back(column[static_cast<std::size_t>(r)]);
    table.rows.push_back(std::move(row));
    table.lines.push_back(static_cast<long>(r) + 2);
  }

  std::optional<pvrank::study::Design> parsed;
  try {
    parsed = pvrank::study::parseDesign(std::move(table), "design");
  } catch (const pvrank::study::DesignError& e) {
    refuse(e.what());
  }

  pvrank::StopFlag stop{false};
  pvrank::study::RunControl control;
  control.stop = &stop;
  control.progress = [&stop](const pvrank::study::Progress&) {
    if (!stop && userInterrupted()) stop = true;
  };
  std::string csv;
  bool stopped = false;
  try {
    const pvrank::study::StudyResult result = pvrank::study::runStudy(*parsed, options, control);
    csv = pvrank::study::summaryCsv(*parsed, result);
  } catch (const pvrank::Stopped&) {
    stopped = true;
  } catch (const std::bad_alloc&) {
    refuse(pvrank::notEnoughMemory("the study"));
  } catch (const std::exception& e) {
    refuse(e.what());
  }
  if (stopped || stop) interrupted();
  return csv;
}

// [[Rcpp::export(rng = false)]]
SEXP null_law(SEXP test_count, SEXP ref_count) {
  // pvrank's own rules for the two counts, through a run that breaks no other.
  pvrank::RunParameters p;
  std::string texts[8] = {"1", "0", "", "", "1", "1", "1", "1"};
  check(readInt32(pvrank::parameterNames[2], test_count, false, p.testCount, texts[2]));
  check(readInt32(pvrank::parameterNames[3], ref_count, false, p.refCount, texts[3]));
  p.runs = 1;
  p.alpha = 1.0;
  p.independent = 1;
  p.df = 1.0;
  p.seed = 1;
  check(pvrank::checkParameters(p, texts));

  std::vector<double> law;
  try {
    law = pvrank::study::nullRankLaw(p.testCount, p.refCount);
  } catch (const std::bad_alloc&) {
    refuse("not enough memory for " + texts[3] + " + 1 probabilities");
  }
  Rcpp::NumericVector out(allocate(REALSXP, static_cast<R_xlen_t>(law.size())));
  std::copy(law.begin(), law.end(), out.begin());
  return out;
}
