#include "cli/study_command.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "cli/design_csv.h"
#include "random/rndm_core.h"
#include "sim/limits.h"
#include "sim/numbers.h"
#include "sim/parameters.h"
#include "study/checkpoint.h"
#include "study/files.h"
#include "study/provenance.h"
#include "study/study.h"

namespace pvrank {
namespace {

const char usageLine[] = "usage: pvrank-study [options] -r REPLICATES DESIGN.csv   (pvrank-study --help)";

const char helpText[] =
    "usage: pvrank-study [options] -r REPLICATES DESIGN.csv\n"
    "\n"
    "Runs every cell (row) of a design for REPLICATES replicates on all cores and\n"
    "prints one CSV row per cell: the design's columns as given, then replicates,\n"
    "mean_rank, mean_rank_se, mean_rank_lo, mean_rank_hi, p_rank0, p_rank0_lo,\n"
    "p_rank0_hi, rank_q50, rank_q90, rank_q99, fills_per_replicate,\n"
    "exact_mean_rank, null_gof_p, burn_in, chunks, se_method, rank_sd, ess.\n"
    "\n"
    "The design is CSV with a header naming noncentrality, testCount, refCount,\n"
    "alpha, independent and df in any order (test_count and any letter case do\n"
    "too); an optional replicates column gives a cell its own number of\n"
    "replicates; other columns are carried through. Each cell runs in chunks,\n"
    "each one exact pvrank run with its own seed; the table is the same for any -j.\n"
    "\n"
    "  -r, --replicates R   replicates kept per cell (required unless every row\n"
    "                       of a replicates column gives its own)\n"
    "  -s, --seed S         base seed, a signed 32-bit integer (default 1)\n"
    "  -j, --jobs N         worker threads (default: every core this process may use)\n"
    "  -o, --output FILE    write the table to FILE (default, or -: standard output)\n"
    "                       and the record of every chunk's pvrank run to FILE.json\n"
    "      --histogram FILE write the counts of every rank, as cell,rank,count\n"
    "                       (-: standard output, when -o names a file)\n"
    "      --level L        level of every interval, between 0 and 1 (default 0.95)\n"
    "      --burn-in B      replicates discarded at the start of every chunk\n"
    "                       (default: none with independent references; with the\n"
    "                       process, enough for 334 process steps)\n"
    "      --checkpoint DIR keep every finished chunk in DIR; the same command run\n"
    "                       again goes on where it stopped (the record of the\n"
    "                       chunks is DIR/study.json when the table goes to\n"
    "                       standard output)\n"
    "      --shard I/N      run only share I of N (1 <= I <= N) of the chunks into\n"
    "                       --checkpoint DIR and write no table; a run without\n"
    "                       --shard then summarises\n"
    "      --require-complete  with --checkpoint and no --shard: run no chunk when\n"
    "                       any is missing from DIR; list them and exit 1\n"
    "  -q, --quiet          no progress line on a terminal\n"
    "  -h, --help           this text\n"
    "      --version        the version\n"
    "\n"
    "Options may follow the design file; -- ends the options.\n"
    "PVRANK_ISA=scalar|avx2|avx512|neon|sve forces the generator's instruction set.\n"
    "\n"
    "Exit status: 0 success, 1 failure while running, 2 usage or design error,\n"
    "128 + the signal's number when interrupted.\n";

StopFlag interrupted{false};
volatile sig_atomic_t interruptSignal = 0;

extern "C" void onSignal(int signal) {
  interruptSignal = signal;
  interrupted.store(true);
}

void catchSignals() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  // A second signal ends the process the default way.
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

struct UsageError {
  std::string message;
};

// A path in a "path:line:" prefix: as it is when it is short plain text,
// else quoted and escaped as pvrank quotes values.
std::string messagePath(const std::string& path) {
  constexpr std::size_t shown = 48;
  bool plain = !path.empty() && path.size() <= shown;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte > 0x7e || c == '\'' || c == '\\' || c == ':') plain = false;
  }
  return plain ? path : quoteValue(path);
}

constexpr study::OptionRule seedRule{"seed", -2147483648LL, 2147483647LL};

std::int64_t optionValue(const study::OptionRule& rule, const char* text) {
  std::int64_t value = 0;
  const std::string error = study::readOption(rule, text, value);
  if (!error.empty()) throw UsageError{error};
  return value;
}

struct Options {
  std::optional<std::int64_t> replicates;
  std::int32_t seed = 1;
  unsigned jobs = 0;
  std::optional<std::string> output;  // "-": standard output
  std::string histogram;
  std::optional<std::int64_t> burnIn;
  double level = study::defaultLevel;
  std::optional<std::string> checkpoint;
  std::int64_t shardIndex = 0;
  std::int64_t shardCount = 0;
  bool quiet = false;
  bool requireComplete = false;
  std::string design;
  bool toStandardOutput() const { return !output || *output == "-"; }
  bool histogramToStandardOutput() const { return histogram == "-"; }
};

enum class Asked { help, version, run };

Asked parseOptions(int argc, char** argv, Options& o) {
  enum { histogramOption = 256, burnInOption, checkpointOption, shardOption, versionOption, requireCompleteOption,
         levelOption };
  static const option longOptions[] = {
      {"replicates", required_argument, nullptr, 'r'},
      {"seed", required_argument, nullptr, 's'},
      {"jobs", required_argument, nullptr, 'j'},
      {"output", required_argument, nullptr, 'o'},
      {"histogram", required_argument, nullptr, histogramOption},
      {"level", required_argument, nullptr, levelOption},
      {"burn-in", required_argument, nullptr, burnInOption},
      {"checkpoint", required_argument, nullptr, checkpointOption},
      {"shard", required_argument, nullptr, shardOption},
      {"require-complete", no_argument, nullptr, requireCompleteOption},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, versionOption},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  optind = 1;
  std::vector<std::string> files;
  // Options and files in any order (GNU style): the files are collected as
  // they come; "--" ends the options.
  for (;;) {
    const int c = getopt_long(argc, argv, "-:r:s:j:o:qh", longOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 1: files.emplace_back(optarg); break;
      case 'r': o.replicates = optionValue(study::replicatesRule, optarg); break;
      case 's': o.seed = static_cast<std::int32_t>(optionValue(seedRule, optarg)); break;
      case 'j': o.jobs = static_cast<unsigned>(optionValue(study::jobsRule, optarg)); break;
      case 'o':
        if (*optarg == '\0') throw UsageError{"--output needs a file name (or - for standard output): ''"};
        o.output = optarg;
        break;
      case histogramOption:
        if (*optarg == '\0') throw UsageError{"--histogram needs a file name: ''"};
        o.histogram = optarg;
        break;
      case levelOption: {
        const std::string error = study::readLevel(optarg, o.level);
        if (!error.empty()) throw UsageError{error};
        break;
      }
      case burnInOption: o.burnIn = optionValue(study::burnInRule, optarg); break;
      case checkpointOption:
        if (*optarg == '\0') throw UsageError{"--checkpoint needs a directory: ''"};
        o.checkpoint = optarg;
        break;
      case shardOption: {
        const char* slash = std::strchr(optarg, '/');
        if (slash == nullptr) throw UsageError{"--shard needs I/N, for example 3/8: " + quoteValue(optarg)};
        const std::string index(optarg, static_cast<std::size_t>(slash - optarg));
        o.shardCount = optionValue(study::shardCountRule, slash + 1);
        o.shardIndex = optionValue(study::OptionRule{"--shard's I", 1, o.shardCount}, index.c_str());
        break;
      }
      case 'q': o.quiet = true; break;
      case requireCompleteOption: o.requireComplete = true; break;
      case 'h': return Asked::help;
      case versionOption: return Asked::version;
      case ':': {
        const std::string given = argv[optind - 1];
        throw UsageError{"option " + quoteValue(given.rfind("--", 0) == 0 ? given.substr(0, given.find('=')) : given) +
                         " needs a value"};
      }
      default: {
        const std::string given = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
        throw UsageError{"unknown option " + quoteValue(given)};
      }
    }
  }
  for (int i = optind; i < argc; ++i) files.emplace_back(argv[i]);
  if (files.empty()) throw UsageError{"no design file given"};
  if (files.size() > 1) throw UsageError{"one design file only; also given " + quoteValue(files[1])};
  o.design = files[0];
  const std::string storeError = study::checkStoreOptions({"--checkpoint DIR", "--shard", "--require-complete"},
                                                          o.checkpoint.has_value(), o.shardCount > 0,
                                                          o.requireComplete);
  if (!storeError.empty()) throw UsageError{storeError};
  if (o.shardCount > 0 && (o.output || !o.histogram.empty())) {
    throw UsageError{"--shard writes no table: the run without --shard writes -o and --histogram"};
  }
  return Asked::run;
}

std::string clock(double seconds) {
  if (!(seconds < 360000.0)) return "--:--";
  const long s = std::lround(seconds);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

// One line on a terminal, rewritten in place.
class ProgressLine {
public:
  explicit ProgressLine(bool on) : on_(on) {}

  void show(const study::Progress& p) {
    if (!on_ || p.stage != study::Stage::running) return;
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    shown_ = true;
    const double rate = p.elapsedSeconds > 0 ? static_cast<double>(p.replicatesDone) / p.elapsedSeconds : 0.0;
    const double percent = p.costTotal > 0 ? 100.0 * p.costDone / p.costTotal : 100.0;
    char rateText[32];
    const auto end = std::to_chars(rateText, rateText + sizeof rateText, rate, std::chars_format::general, 3).ptr;
    std::fprintf(stderr, "\r\033[Kpvrank-study: %lld/%lld chunks, %.0f%% of the work, %s replicates/s, %s left",
                 static_cast<long long>(p.chunksDone), static_cast<long long>(p.chunksTotal), std::floor(percent),
                 std::string(rateText, end).c_str(), clock(p.secondsLeft).c_str());
    std::fflush(stderr);
  }

  void clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

private:
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_;
};

int failure(const std::string& message, int status) {
  std::fprintf(stderr, "pvrank-study: %s\n", message.c_str());
  return status;
}

bool writeStandardOutput(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    if (errno != EPIPE) failure(std::string("cannot write to standard output: ") + std::strerror(errno ? errno : EIO), 1);
    return false;
  }
  return true;
}

// The files a run writes, by what the options call them; two that lead to
// the same file are refused before any work.
void refuseCoincidingOutputs(const Options& o) {
  std::vector<std::pair<std::string, std::string>> outputs;  // what, path
  if (o.shardCount == 0) {
    if (!o.toStandardOutput()) {
      outputs.emplace_back("-o", *o.output);
      outputs.emplace_back("-o's record", *o.output + ".json");
    } else if (o.checkpoint) {
      outputs.emplace_back("the record of the study", *o.checkpoint + "/study.json");
    }
    if (!o.histogram.empty() && !o.histogramToStandardOutput()) outputs.emplace_back("--histogram", o.histogram);
    // One stream cannot hold two tables that a reader could tell apart.
    if (o.histogramToStandardOutput() && o.toStandardOutput()) {
      throw UsageError{"--histogram - and the table both go to standard output; give -o or --histogram a file"};
    }
  }
  if (o.design != "-") outputs.emplace_back("the design", o.design);
  std::vector<std::string> identities;
  for (const auto& output : outputs) identities.push_back(study::outputIdentity(output.second));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (identities[i] == identities[j]) {
        throw UsageError{outputs[j].first + " and " + outputs[i].first + " name the same file " +
                         quoteValue(outputs[i].second) + "; give them different names"};
      }
    }
  }
}

int interruptedExit(const study::CheckpointStore* store) {
  const int signal = interruptSignal != 0 ? static_cast<int>(interruptSignal) : SIGINT;
  failure(store != nullptr ? "interrupted; finished chunks are kept in " + quoteValue(store->directory()) +
                                 ": the same command goes on from there"
                           : std::string("interrupted (without --checkpoint nothing is kept)"),
          0);
  return 128 + signal;
}

}  // namespace

int runStudyCommand(int argc, char** argv, const char* version) {
  // From the start: a signal while the design is read or the plan made ends
  // the run as promptly as one while it runs.
  catchSignals();
  Options o;
  study::Design design;
  try {
    switch (parseOptions(argc, argv, o)) {
      case Asked::help: return writeStandardOutput(helpText) ? 0 : 1;
      case Asked::version: return writeStandardOutput(std::string("pvrank-study ") + version + "\n") ? 0 : 1;
      case Asked::run: break;
    }
    // A vector path forced through PVRANK_ISA that this machine cannot run.
    if (const char* problem = isaProblem(); *problem != '\0') return failure(problem, 2);
    refuseCoincidingOutputs(o);
    const std::string source = messagePath(o.design);
    design = study::parseDesign(readDesignCsv(study::readWholeFile(o.design, &interrupted, "cannot read design"), source, &interrupted), source, &interrupted);
    if (!o.replicates && !design.replicatesColumn) {
      throw UsageError{"--replicates (-r) is required (or a replicates column in the design)"};
    }
  } catch (const UsageError& e) {
    std::fprintf(stderr, "pvrank-study: %s\n%s\n", e.message.c_str(), usageLine);
    return 2;
  } catch (const study::DesignError& e) {
    return failure(e.what(), 2);
  } catch (const study::FileError& e) {
    return failure(e.what(), 2);
  } catch (const Stopped&) {
    return interruptedExit(nullptr);
  } catch (const std::bad_alloc&) {
    return failure(notEnoughMemory("the design"), 1);
  }

  study::StudyOptions options;
  options.replicates = o.replicates;
  options.seed = o.seed;
  options.jobs = o.jobs;
  options.burnIn = o.burnIn;
  options.level = o.level;
  const std::string optionError = study::checkOptions(options);
  if (!optionError.empty()) return failure(optionError, 2);

  std::unique_ptr<study::CheckpointStore> store;
  std::unique_ptr<study::OutputFile> output;
  std::unique_ptr<study::OutputFile> histogram;
  std::unique_ptr<study::OutputFile> record;
  try {
    if (o.checkpoint) store = std::make_unique<study::CheckpointStore>(*o.checkpoint);
    if (o.shardCount == 0) {
      // Unwritable places are found before the work, not after it.
      if (!o.toStandardOutput()) {
        output = std::make_unique<study::OutputFile>(*o.output);
        record = std::make_unique<study::OutputFile>(*o.output + ".json");
      } else if (store) {
        record = std::make_unique<study::OutputFile>(store->directory() + "/study.json");
      }
      if (!o.histogram.empty() && !o.histogramToStandardOutput()) {
        histogram = std::make_unique<study::OutputFile>(o.histogram);
      }
    } else {
      store->recordShardCount(o.shardCount);
    }
  } catch (const std::exception& e) {
    return failure(e.what(), 1);
  }

  ProgressLine progress(!o.quiet && isatty(STDERR_FILENO) != 0);
  study::RunControl control;
  control.store = store.get();
  control.shardIndex = o.shardCount > 0 ? o.shardIndex - 1 : 0;
  control.shardCount = o.shardCount > 0 ? o.shardCount : 1;
  control.progress = [&progress](const study::Progress& p) { progress.show(p); };
  control.stop = &interrupted;
  control.requireComplete = o.requireComplete;
  if (store && o.shardCount == 0) {
    control.surveyed = [&store](const study::StoreSurvey& s) {
      failure("found " + std::to_string(s.chunksFound) + " of " + std::to_string(s.chunksTotal) + " chunks in " +
                  quoteValue(store->directory()) +
                  (s.chunksToRun == 0 ? std::string("; none left to run")
                                      : "; running the other " + std::to_string(s.chunksToRun) + " here"),
              0);
    };
  }

  study::StudyResult result;
  std::vector<study::CellSummary> summaries;
  try {
    result = study::runStudy(design, options, control);
    progress.clear();
    if (o.shardCount > 0) return 0;
    summaries = study::summarize(design, result, &interrupted);
  } catch (const Stopped&) {
    progress.clear();
    return interruptedExit(store.get());
  } catch (const study::CheckpointMismatch& e) {
    progress.clear();
    return failure(e.what(), 2);
  } catch (const study::DesignError& e) {
    progress.clear();
    return failure(e.what(), 2);
  } catch (const study::MissingChunks& e) {
    progress.clear();
    return failure(e.message("--require-complete"), 1);
  } catch (const std::bad_alloc&) {
    progress.clear();
    return failure(notEnoughMemory("the study"), 1);
  } catch (const std::exception& e) {
    progress.clear();
    return failure(e.what(), 1);
  }

  try {
    const std::string table = study::summaryCsv(design, result, summaries);
    // Every file written in full before any is renamed into place.
    if (histogram) histogram->write(study::histogramCsv(result));
    if (record) {
      study::ProvenanceInfo info;
      info.version = version;
      info.commandLine.assign(argv, argv + argc);
      info.design = o.design;
      study::writeProvenance(info, design, result, [&record](std::string_view piece) { record->write(piece); });
    }
    if (output) output->write(table);
    if (interrupted) return interruptedExit(store.get());
    for (study::OutputFile* file : {histogram.get(), record.get(), output.get()}) {
      if (file != nullptr) file->commit();
    }
    if (!output && !writeStandardOutput(table)) return 1;
    if (o.histogramToStandardOutput() && !writeStandardOutput(study::histogramCsv(result))) return 1;
  } catch (const std::bad_alloc&) {
    return failure(notEnoughMemory("the table"), 1);
  } catch (const std::exception& e) {
    return failure(e.what(), 1);
  }
  return 0;
}

}  // namespace pvrank
