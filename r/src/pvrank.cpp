// R's face of the engine: typed R values become the texts a user of the
// command line would type, which the engine reads by its own rules; a run
// or a study runs on worker threads while R's own thread watches for the
// user's interrupt. R is called from the calling thread only.

#include <Rcpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/limits.h"
#include "sim/parameters.h"
#include "sim/simulation.h"
#include "study/checkpoint.h"
#include "study/files.h"
#include "study/provenance.h"
#include "study/study.h"

namespace {

using pvrank::quoteValue;

// Refused input: the R wrappers turn it into stop() with this message.
[[noreturn]] void refuse(const std::string& message) { throw Rcpp::exception(message.c_str(), false); }

void check(const std::string& error) {
  if (!error.empty()) refuse(error);
}

// A number as a user would type it: whole numbers without a fraction or an
// exponent, others in their shortest round-trip form; NA, NaN and Inf as R
// prints them (no rule accepts them). Never through the locale.
std::string numberText(double x) {
  if (std::isnan(x)) return R_IsNA(x) ? "NA" : "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  char text[400];
  const bool whole = x == std::floor(x) && std::fabs(x) < 1e16;
  const auto end = whole ? std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, 0).ptr
                         : std::to_chars(text, text + sizeof text, x).ptr;
  return std::string(text, end);
}

std::string typeDescription(SEXP x) {
  if (Rf_isFactor(x)) return "a factor";
  const SEXP classes = Rf_getAttrib(x, R_ClassSymbol);
  if (TYPEOF(classes) == STRSXP && XLENGTH(classes) > 0 && Rf_isVectorAtomic(x)) {
    return std::string("a ") + Rf_translateCharUTF8(STRING_ELT(classes, 0));
  }
  switch (TYPEOF(x)) {
    case NILSXP: return "NULL";
    case STRSXP: return "a character vector";
    case LGLSXP: return "a logical value";
    case VECSXP: return "a list";
    default: return std::string("an object of type ") + Rf_type2char(static_cast<SEXPTYPE>(TYPEOF(x)));
  }
}

// A plain number, integer or logical (TRUE is 1, FALSE 0): classed values
// (factors, dates, times) are not numbers of runs.
bool plainNumber(SEXP x) {
  const int type = TYPEOF(x);
  return (type == INTSXP || type == REALSXP || type == LGLSXP) && Rf_isNull(Rf_getAttrib(x, R_ClassSymbol));
}

// One element of a plain number vector as text.
std::string elementText(SEXP x, R_xlen_t i) {
  switch (TYPEOF(x)) {
    case INTSXP: return INTEGER(x)[i] == NA_INTEGER ? "NA" : std::to_string(INTEGER(x)[i]);
    case LGLSXP: return LOGICAL(x)[i] == NA_LOGICAL ? "NA" : (LOGICAL(x)[i] != 0 ? "1" : "0");
    default: return numberText(REAL(x)[i]);
  }
}

// A single value as the text of a number; the refusal when it is none.
std::string valueText(const std::string& name, SEXP x, std::string& text) {
  if (!plainNumber(x)) {
    if (TYPEOF(x) == STRSXP && XLENGTH(x) == 1 && STRING_ELT(x, 0) != NA_STRING && Rf_isNull(Rf_getAttrib(x, R_ClassSymbol))) {
      return name + " must be a number: " + quoteValue(Rf_translateCharUTF8(STRING_ELT(x, 0)));
    }
    return name + " must be a number, not " + typeDescription(x);
  }
  if (XLENGTH(x) != 1) return name + " must be a single number, not " + std::to_string(XLENGTH(x)) + " values";
  text = elementText(x, 0);
  return "";
}

std::string textOf(const std::string& name, SEXP x) {
  std::string text;
  check(valueText(name, x, text));
  return text;
}

// A vector path forced through PVRANK_ISA that this machine cannot run is
// refused, as pvrank refuses it.
void refuseForcedPath() { check(pvrank::isaProblem()); }

// The run's arguments, converted to text in order, then read and checked by
// the engine's rules of a run.
pvrank::RunParameters readRun(const SEXP (&args)[pvrank::parameter::count]) {
  pvrank::RunParameters p;
  std::string texts[pvrank::parameter::count];
  for (int i = 0; i < pvrank::parameter::count; ++i) texts[i] = textOf(pvrank::parameterRules[i].name, args[i]);
  check(pvrank::study::readRunTexts(texts, p));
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

std::string stringText(SEXP s) {
  if (s == NA_STRING) return "NA";
  // Bytes as they are; other encodings as UTF-8.
  return Rf_getCharCE(s) == CE_BYTES ? CHAR(s) : Rf_translateCharUTF8(s);
}

// A design column's values as the texts of its CSV fields: numbers as
// numberText writes them, logicals as 1 and 0 in a parameter's column and
// TRUE and FALSE elsewhere (as write.csv writes them), NA as NA (which the
// replicates column reads as no count of the row's own).
std::vector<std::string> columnTexts(const std::string& name, SEXP column, R_xlen_t rows) {
  if (XLENGTH(column) != rows || Rf_isMatrix(column)) refuse("design column " + quoteValue(name) + " is not a plain column");
  const bool parameter = pvrank::study::designColumnParameter(name) >= 0;
  std::vector<std::string> texts(static_cast<std::size_t>(rows));
  for (R_xlen_t i = 0; i < rows; ++i) {
    std::string& text = texts[static_cast<std::size_t>(i)];
    switch (TYPEOF(column)) {
      case INTSXP:
      case REALSXP: text = elementText(column, i); break;
      case LGLSXP: {
        const int v = LOGICAL(column)[i];
        text = v == NA_LOGICAL || parameter ? elementText(column, i) : (v != 0 ? "TRUE" : "FALSE");
        break;
      }
      case STRSXP: text = stringText(STRING_ELT(column, i)); break;
      default:
        refuse("design column " + quoteValue(name) + " must hold numbers, text or logical values, not " +
               typeDescription(column));
    }
  }
  return texts;
}

// A JSON value as R: objects as named lists; arrays of strings, numbers or
// booleans alone as vectors (integer when every number is a 32-bit
// integer), other arrays as lists; null as NULL.
SEXP fromJson(const nlohmann::ordered_json& value) {
  using json = nlohmann::ordered_json;
  const auto isInt32 = [](const json& v) {
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      return n > INT32_MIN && n <= INT32_MAX;
    }
    return false;
  };
  switch (value.type()) {
    case json::value_t::null: return R_NilValue;
    case json::value_t::boolean: return Rf_ScalarLogical(value.get<bool>() ? TRUE : FALSE);
    case json::value_t::string: return Rf_ScalarString(Rf_mkCharCE(value.get<std::string>().c_str(), CE_UTF8));
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return isInt32(value) ? Rf_ScalarInteger(static_cast<int>(value.get<std::int64_t>()))
                            : Rf_ScalarReal(value.get<double>());
    case json::value_t::object: {
      const auto size = static_cast<R_xlen_t>(value.size());
      Rcpp::List out(size);
      Rcpp::CharacterVector names(size);
      R_xlen_t i = 0;
      for (auto it = value.begin(); it != value.end(); ++it, ++i) {
        out[i] = fromJson(it.value());
        names[i] = Rf_mkCharCE(it.key().c_str(), CE_UTF8);
      }
      out.attr("names") = names;
      return out;
    }
    case json::value_t::array: {
      bool strings = !value.empty(), numbers = !value.empty(), integers = !value.empty();
      for (const json& v : value) {
        strings = strings && v.is_string();
        numbers = numbers && v.is_number();
        integers = integers && isInt32(v);
      }
      const auto size = static_cast<R_xlen_t>(value.size());
      const auto at = [&value](R_xlen_t i) -> const json& { return value[static_cast<std::size_t>(i)]; };
      if (strings) {
        Rcpp::CharacterVector out(size);
        for (R_xlen_t i = 0; i < size; ++i) out[i] = Rf_mkCharCE(at(i).get<std::string>().c_str(), CE_UTF8);
        return out;
      }
      if (integers) {
        Rcpp::IntegerVector out(size);
        for (R_xlen_t i = 0; i < size; ++i) out[i] = static_cast<int>(at(i).get<std::int64_t>());
        return out;
      }
      if (numbers) {
        Rcpp::NumericVector out(size);
        for (R_xlen_t i = 0; i < size; ++i) out[i] = at(i).get<double>();
        return out;
      }
      Rcpp::List out(size);
      for (R_xlen_t i = 0; i < size; ++i) out[i] = fromJson(at(i));
      return out;
    }
    default: return R_NilValue;
  }
}

// One summary column as an R vector: integer for small whole numbers, double
// for counts that may pass R's integer range and for decimals (NA where
// there is no value, as read.csv reads an empty field), character for texts.
SEXP summaryColumn(const pvrank::study::SummaryColumn& column, const std::vector<pvrank::study::CellSummary>& summaries) {
  const auto n = static_cast<R_xlen_t>(summaries.size());
  const auto at = [&summaries](R_xlen_t i) -> const pvrank::study::CellSummary& { return summaries[static_cast<std::size_t>(i)]; };
  switch (column.kind) {
    case pvrank::study::ColumnKind::integer: {
      Rcpp::IntegerVector out(n);
      for (R_xlen_t i = 0; i < n; ++i) out[i] = static_cast<int>(at(i).*column.whole);
      return out;
    }
    case pvrank::study::ColumnKind::count: {
      Rcpp::NumericVector out(n);
      for (R_xlen_t i = 0; i < n; ++i) out[i] = static_cast<double>(at(i).*column.whole);
      return out;
    }
    case pvrank::study::ColumnKind::real: {
      Rcpp::NumericVector out(n);
      for (R_xlen_t i = 0; i < n; ++i) out[i] = std::isnan(at(i).*column.real) ? NA_REAL : at(i).*column.real;
      return out;
    }
    case pvrank::study::ColumnKind::flag: {
      Rcpp::LogicalVector out(n);
      for (R_xlen_t i = 0; i < n; ++i) {
        const std::int64_t flag = at(i).*column.whole;
        out[i] = flag < 0 ? NA_LOGICAL : (flag > 0 ? TRUE : FALSE);
      }
      return out;
    }
    case pvrank::study::ColumnKind::text: break;
  }
  Rcpp::CharacterVector out(n);
  for (R_xlen_t i = 0; i < n; ++i) out[i] = at(i).*column.text;
  return out;
}

Rcpp::List summaryColumns(const std::vector<pvrank::study::CellSummary>& summaries) {
  const auto& columns = pvrank::study::summaryColumns();
  Rcpp::List out(static_cast<R_xlen_t>(columns.size()));
  Rcpp::CharacterVector names(static_cast<R_xlen_t>(columns.size()));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    out[static_cast<R_xlen_t>(c)] = summaryColumn(columns[c], summaries);
    names[static_cast<R_xlen_t>(c)] = columns[c].name;
  }
  out.attr("names") = names;
  return out;
}

Rcpp::List histogramColumns(const pvrank::study::StudyResult& result, std::uint64_t rows) {
  Rcpp::IntegerVector cells(static_cast<R_xlen_t>(rows)), ranks(static_cast<R_xlen_t>(rows));
  Rcpp::NumericVector counts(static_cast<R_xlen_t>(rows));
  R_xlen_t i = 0;
  for (std::size_t c = 0; c < result.cells.size(); ++c) {
    result.cells[c].counts.forEach([&](std::int32_t rank, std::uint64_t count) {
      cells[i] = static_cast<int>(c) + 1;
      ranks[i] = rank;
      counts[i] = static_cast<double>(count);
      ++i;
    });
  }
  return Rcpp::List::create(Rcpp::Named("cell") = cells, Rcpp::Named("rank") = ranks, Rcpp::Named("count") = counts);
}

}  // namespace

// [[Rcpp::export(rng = false)]]
SEXP simulate_run(SEXP runs, SEXP noncentrality, SEXP test_count, SEXP ref_count, SEXP alpha, SEXP independent,
                  SEXP df, SEXP seed) {
  refuseForcedPath();
  const SEXP args[pvrank::parameter::count] = {runs, noncentrality, test_count, ref_count, alpha, independent, df, seed};
  const pvrank::RunParameters params = readRun(args);
  const std::int32_t records = params.testCount + params.refCount;
  // Under overcommit a set beyond the memory is allocated and the process
  // killed when it is touched: refuse the record set as pvrank does, then
  // the ranks kept besides.
  const std::uint64_t limit = pvrank::memoryLimit();
  check(pvrank::memoryRefusal(records, limit));
  check(pvrank::rankArrayRefusal(params.runs, records, limit));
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
    refuse(pvrank::notEnoughMemory(pvrank::recordsText(records)));
  }
  return out;
}

namespace {

// How the package names its options in the engine's messages.
const pvrank::study::OptionNames optionNames{"replicates",       "checkpoint",              "checkpoint", "shard",
                                             "require_complete", "require_complete = TRUE", "target",     "max_replicates"};

// A study option as the text a user would type; the engine reads it.
std::string optionText(const std::string& name, SEXP value) {
  if (name == "checkpoint") {
    if (TYPEOF(value) != STRSXP || XLENGTH(value) != 1 || STRING_ELT(value, 0) == NA_STRING) {
      refuse("checkpoint must be a directory's name, not " + typeDescription(value));
    }
    return stringText(STRING_ELT(value, 0));
  }
  if (name == "shard") {
    if (!plainNumber(value) || XLENGTH(value) != 2) refuse("shard must be c(I, N), share I of N");
    return elementText(value, 0) + "/" + elementText(value, 1);
  }
  return textOf(name, value);
}

// target: c(mean_rank = 0.05, p_rank0 = 0.005), or texts "mean_rank=0.05".
std::vector<std::string> targetTexts(SEXP target) {
  std::vector<std::string> texts;
  if (TYPEOF(target) == STRSXP && Rf_isNull(Rf_getAttrib(target, R_NamesSymbol))) {
    for (R_xlen_t i = 0; i < XLENGTH(target); ++i) texts.push_back(stringText(STRING_ELT(target, i)));
    return texts;
  }
  const SEXP names = Rf_getAttrib(target, R_NamesSymbol);
  if (!plainNumber(target) || TYPEOF(names) != STRSXP) {
    refuse("target must be c(mean_rank = 0.05) or \"mean_rank=0.05\", not " + typeDescription(target));
  }
  for (R_xlen_t i = 0; i < XLENGTH(target); ++i) texts.push_back(stringText(STRING_ELT(names, i)) + "=" + elementText(target, i));
  return texts;
}

// TRUE or FALSE, named as the argument is.
bool flag(const char* name, SEXP value) {
  if (TYPEOF(value) != LGLSXP || XLENGTH(value) != 1 || LOGICAL(value)[0] == NA_LOGICAL) {
    refuse(std::string(name) + " must be TRUE or FALSE");
  }
  return LOGICAL(value)[0] != 0;
}

pvrank::study::StudyOptions readOptions(const Rcpp::List& given, SEXP require_complete, SEXP exact) {
  pvrank::study::StudyOptions options;
  const Rcpp::CharacterVector names(Rf_getAttrib(given, R_NamesSymbol));
  for (R_xlen_t i = 0; i < given.size(); ++i) {
    const std::string name = Rcpp::as<std::string>(names[i]);
    if (Rf_isNull(given[i])) continue;
    // The engine's option names are the command line's: burn-in.
    std::string option = name;
    std::replace(option.begin(), option.end(), '_', '-');
    if (name == "target") {
      for (const std::string& text : targetTexts(given[i])) {
        check(pvrank::study::readStudyOption(options, option, text, optionNames));
      }
      continue;
    }
    check(pvrank::study::readStudyOption(options, option, optionText(name, given[i]), optionNames));
  }
  options.requireComplete = flag("require_complete", require_complete);
  options.exact = flag("exact", exact);
  return options;
}

// The design's columns as a list, with the data.frame's row names, which
// messages name the rows by: a row number where they are automatic.
pvrank::study::DesignTable designTable(const Rcpp::List& design) {
  pvrank::study::DesignTable table;
  const SEXP names = Rf_getAttrib(design, R_NamesSymbol);
  const R_xlen_t rows = design.size() == 0 ? 0 : XLENGTH(design[0]);
  std::vector<std::vector<std::string>> columns;
  for (R_xlen_t c = 0; c < design.size(); ++c) {
    table.header.push_back(stringText(STRING_ELT(names, c)));
    columns.push_back(columnTexts(table.header.back(), design[c], rows));
  }
  const SEXP rowNames = Rf_getAttrib(design, R_RowNamesSymbol);
  table.labels.emplace();
  for (R_xlen_t r = 0; r < XLENGTH(rowNames); ++r) {
    table.labels->push_back(TYPEOF(rowNames) == STRSXP ? stringText(STRING_ELT(rowNames, r)) : elementText(rowNames, r));
  }
  for (R_xlen_t r = 0; r < rows; ++r) {
    std::vector<std::string> row;
    for (const auto& column : columns) row.push_back(column[static_cast<std::size_t>(r)]);
    table.rows.push_back(std::move(row));
  }
  return table;
}

const char* categoryName(pvrank::study::ErrorCategory category) {
  switch (category) {
    case pvrank::study::ErrorCategory::usage: return "usage";
    case pvrank::study::ErrorCategory::refused: return "refused";
    case pvrank::study::ErrorCategory::store: return "store";
    case pvrank::study::ErrorCategory::memory: return "memory";
    case pvrank::study::ErrorCategory::interrupted: return "interrupted";
    case pvrank::study::ErrorCategory::io: return "io";
  }
  return "";
}

Rcpp::List outcomeList(const pvrank::study::StudyOutcome& outcome, const std::string& version) {
  namespace study = pvrank::study;
  const study::StoreSurvey& survey = outcome.result.survey;
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("chunks") = Rcpp::NumericVector::create(Rcpp::Named("total") = static_cast<double>(survey.chunksTotal),
                                                          Rcpp::Named("found") = static_cast<double>(survey.chunksFound),
                                                          Rcpp::Named("run") = static_cast<double>(survey.chunksToRun)),
      Rcpp::Named("replicates_column") = outcome.design.replicatesColumn
                                             ? Rcpp::wrap(static_cast<int>(*outcome.design.replicatesColumn) + 1)
                                             : R_NilValue);
  Rcpp::CharacterVector warnings;
  for (const std::string& warning : outcome.warnings) warnings.push_back(warning);
  out["warnings"] = warnings;
  if (!outcome.summarised()) return out;
  out["summary"] = summaryColumns(outcome.summaries);
  out["histogram"] = histogramColumns(outcome.result, study::histogramRows(outcome.result));
  study::ProvenanceInfo info;
  info.program = "pvrank (R package)";
  info.version = version;
  info.design = "design";
  out["provenance"] = fromJson(nlohmann::ordered_json::parse(study::provenanceJson(info, outcome.design, outcome.result)));
  return out;
}

}  // namespace

// [[Rcpp::export(rng = false)]]
SEXP study_run(Rcpp::List design, Rcpp::List options, SEXP require_complete, SEXP exact, SEXP progress,
               std::string version) {
  namespace study = pvrank::study;
  study::StudyRequest request;
  request.options = readOptions(options, require_complete, exact);
  request.table = designTable(design);
  request.names = optionNames;
  request.histogramWithDesign = true;

  pvrank::StopFlag stop{false};
  study::StudyHooks hooks;
  hooks.stop = &stop;
  const bool reporting = !Rf_isNull(progress);
  hooks.progress = [&stop, reporting, report = progress](const study::Progress& p) {
    if (stop) return;
    if (userInterrupted()) {
      stop = true;
      return;
    }
    if (reporting && p.phase == study::Phase::running) {
      // An R error here unwinds as a C++ exception, which stops the study.
      const Rcpp::Function call(report);
      call(study::phaseName(p.phase), static_cast<double>(p.chunksDone), static_cast<double>(p.chunksTotal),
           p.costDone, p.costTotal, p.secondsLeft);
    }
  };
  const study::StudyOutcome outcome = study::conductStudy(std::move(request), hooks);
  if (stop || (outcome.error && outcome.error->category == study::ErrorCategory::interrupted)) interrupted();
  if (outcome.error) {
    return Rcpp::List::create(Rcpp::Named("error") = Rcpp::List::create(
                                  Rcpp::Named("category") = categoryName(outcome.error->category),
                                  Rcpp::Named("message") = outcome.error->message));
  }
  try {
    return outcomeList(outcome, version);
  } catch (const std::bad_alloc&) {
    refuse(pvrank::notEnoughMemory("the study's tables"));
  }
}

// [[Rcpp::export(rng = false)]]
SEXP null_law(SEXP test_count, SEXP ref_count) {
  // pvrank's own rules for the two counts, through a run that breaks no other.
  const Rcpp::IntegerVector one = Rcpp::IntegerVector::create(1);
  const Rcpp::IntegerVector zero = Rcpp::IntegerVector::create(0);
  const SEXP args[pvrank::parameter::count] = {one, zero, test_count, ref_count, one, one, one, one};
  const pvrank::RunParameters p = readRun(args);
  check(pvrank::study::nullRankLawRefusal(p.refCount));
  Rcpp::NumericVector out(allocate(REALSXP, static_cast<R_xlen_t>(p.refCount) + 1));
  pvrank::study::fillNullRankLaw(p.testCount, p.refCount, REAL(out));
  return out;
}

// [[Rcpp::export(rng = false)]]
SEXP exact_law(SEXP noncentrality, SEXP test_count, SEXP ref_count, SEXP alpha, SEXP df) {
  // Independent references; runs and seed are not read by the law.
  const Rcpp::IntegerVector one = Rcpp::IntegerVector::create(1);
  const SEXP args[pvrank::parameter::count] = {one, noncentrality, test_count, ref_count, alpha, one, df, one};
  const pvrank::RunParameters p = readRun(args);
  check(pvrank::study::exactLawProblem(p));
  check(pvrank::study::exactRankLawRefusal(p.refCount));
  Rcpp::NumericVector out(allocate(REALSXP, static_cast<R_xlen_t>(p.refCount) + 1));
  pvrank::study::fillExactRankLaw(p, REAL(out));
  return out;
}

// The summary's own columns, as the engine describes them.
// [[Rcpp::export(rng = false)]]
Rcpp::DataFrame study_columns() {
  const auto& columns = pvrank::study::summaryColumns();
  Rcpp::CharacterVector name, kind, meaning, low, high;
  for (const auto& column : columns) {
    name.push_back(column.name);
    kind.push_back(pvrank::study::columnKindName(column.kind));
    meaning.push_back(column.meaning);
    low.push_back(column.low);
    high.push_back(column.high);
  }
  return Rcpp::DataFrame::create(Rcpp::Named("name") = name, Rcpp::Named("kind") = kind,
                                 Rcpp::Named("meaning") = meaning, Rcpp::Named("low") = low,
                                 Rcpp::Named("high") = high, Rcpp::Named("stringsAsFactors") = false);
}
