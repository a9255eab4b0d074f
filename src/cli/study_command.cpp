/*
 * Runs the pvrank-study command: it reads the options, refuses outputs that coincide, hands the
 * design and options to the study engine, and writes the table, histogram and record that come
 * back. Control passes from runStudyCommand through readCommandLine (parseOptions,
 * checkCommandLine, refuseCoincidingOutputs) to conductStudy. The engine's ready hook opens every
 * output before any work, and writeResults writes all of them beside their places before it
 * commits any. The interrupted flag and interruptSignal are shared by the signal handler, the
 * engine's stop hook and the exit paths, which turn a caught signal into status 128 plus its
 * number.
 */
#include "cli/study_command.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
#include "sim/limits.h"
#include "sim/parameters.h"
#include "study/checkpoint.h"
#include "study/files.h"
#include "study/provenance.h"
#include "study/study.h"

namespace pvrank {
namespace {

const char usageLine[] = "usage: pvrank-study [options] -r REPLICATES DESIGN.csv   (pvrank-study --help)";

// The summary's columns, as the help lists them: wrapped at 78 characters.
std::string columnList() {
  // The lead text counts toward the first line's length.
  std::string text = "prints one CSV row per cell: the design's columns as given, then";
  std::size_t line = text.size();
  const auto& columns = study::summaryColumns();
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const std::string word = std::string(columns[c].name) + (c + 1 < columns.size() ? "," : ".");
    // A word starts a new line when a space plus the word would pass 78 characters: at 75
    // characters, a five-character word would make 81, so it wraps.
    if (line + 1 + word.size() > 78) {
      text += "\n" + word;
      line = word.size();
    } else {
      text += " " + word;
      line += 1 + word.size();
    }
  }
  return text + "\n";
}

// Built on each call, because the column list comes from study::summaryColumns at run time.
std::string helpText() {
  return "usage: pvrank-study [options] -r REPLICATES DESIGN.csv\n"
         "\n"
         "Runs every cell (row) of a design for REPLICATES replicates on all cores and\n" +
         columnList() +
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
         "                       (none beside a terminal, a pipe or /dev/null)\n"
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
         "      --target STAT=H  run each cell chunk after chunk until the half-width of\n"
         "                       its interval of STAT (mean_rank or p_rank0) is at most\n"
         "                       H; may be given for both; -r is then the least\n"
         "      --max-replicates N  with --target: at most N replicates a cell (default\n"
         "                       1e7)\n"
         "      --exact          cells with independent references take their exact law\n"
         "                       and run nothing (se_method exact, replicates 0)\n"
         "  -q, --quiet          no progress line on a terminal\n"
         "      --columns        the table's columns as CSV: name, kind, an estimate's\n"
         "                       interval columns (low, high) and meaning\n"
         "  -h, --help           this text\n"
         "      --version        the version\n"
         "\n"
         "Options may follow the design file; -- ends the options.\n"
         "PVRANK_ISA=scalar|avx2|avx512|neon|sve forces the generator's instruction set.\n"
         "\n"
         "Exit status: 0 success, 1 failure while running, 2 usage or design error,\n"
         "128 + the signal's number when interrupted.\n";
}

// How the command line names its options in the engine's messages.
const study::OptionNames optionNames{"--replicates (-r)", "--checkpoint DIR",   "--checkpoint", "--shard",
                                     "--require-complete", "--require-complete", "--target",     "--max-replicates"};

// Handed to the engine as its stop flag, and read again by exitFor and writeResults.
StopFlag interrupted{false};
// Holds the number of the last caught signal, so that the exit status can name it.
volatile sig_atomic_t interruptSignal = 0;

extern "C" void onSignal(int signal) {
  // The handler touches only these two objects, both of kinds that a handler may write.
  interruptSignal = signal;
  interrupted.store(true);
}

void catchSignals() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  // A second signal ends the process the default way.
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  // With an empty mask, other signals are not blocked while the handler runs.
  sigemptyset(&action.sa_mask);
  // SA_RESTART is not set, so a blocking call cut short by one of these signals fails with EINTR
  // instead of resuming.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

// Thrown while the command line is read, and turned into status 2 with the usage line by
// readCommandLine.
struct UsageError {
  std::string message;
};

// A path in a "path:line:" prefix: as it is when it is short plain text,
// else quoted and escaped as pvrank quotes values.
std::string messagePath(const std::string& path) {
  // Plain means non-empty, at most 48 bytes, and only printable ASCII other than space, quote,
  // backslash and colon. A colon would blur the "path:line:" split, so "designs/a.csv" stays as it
  // is while "my design.csv" is quoted.
  constexpr std::size_t shown = 48;
  bool plain = !path.empty() && path.size() <= shown;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte > 0x7e || c == '\'' || c == '\\' || c == ':') plain = false;
  }
  return plain ? path : quoteValue(path);
}

struct CommandLine {
  study::StudyOptions study;
  // Empty when -o is absent; both that and "-" send the table to standard output.
  std::optional<std::string> output;  // "-": standard output
  // Empty means no histogram is written.
  std::string histogram;
  bool quiet = false;
  std::string design;
  bool toStandardOutput() const { return !output || *output == "-"; }
  // -o names a file beside which its record goes; a terminal, a pipe or
  // /dev/null has no such place, and the record goes where it goes for
  // standard output (into --checkpoint DIR, or nowhere).
  bool recordBesideOutput() const { return !toStandardOutput() && !study::isSpecialFile(*output); }
  bool histogramToStandardOutput() const { return histogram == "-"; }
  bool shard() const { return study.shard.has_value(); }
};

enum class Asked { help, version, columns, run };

// Option text is parsed and checked by the study engine; a non-empty error becomes a usage error.
void readOption(CommandLine& o, const char* name, const char* text) {
  const std::string error = study::readStudyOption(o.study, name, text, optionNames);
  if (!error.empty()) throw UsageError{error};
}

// The files given after the options and among them, and the rules that tie
// the command line's own options together.
void checkCommandLine(CommandLine& o, const std::vector<std::string>& files) {
  if (files.empty()) throw UsageError{"no design file given"};
  if (files.size() > 1) throw UsageError{"one design file only; also given " + quoteValue(files[1])};
  o.design = files[0];
  const std::string error = study::checkOptions(o.study, optionNames);
  if (!error.empty()) throw UsageError{error};
  // A shard only fills the checkpoint directory, so any output request made with --shard is
  // refused.
  if (o.shard() && (o.output || !o.histogram.empty())) {
    throw UsageError{"--shard writes no table: the run without --shard writes -o and --histogram"};
  }
}

// An option getopt did not take: unknown, or the start of more than one.
std::string unknownOption(const std::string& given, const option* longOptions) {
  // Only long options are checked for ambiguity. Their text runs from after "--" up to any "=", or
  // to the end when there is none.
  if (given.rfind("--", 0) == 0) {
    const std::string start = given.substr(2, given.find('=') - 2);
    std::string matches;
    for (const option* o = longOptions; o->name != nullptr; ++o) {
      // "--re" matches both replicates and require-complete, which makes it ambiguous. One match
      // or none falls through to "unknown option".
      if (!start.empty() && std::string(o->name).rfind(start, 0) == 0) matches += (matches.empty() ? "--" : ", --") + std::string(o->name);
    }
    if (matches.find(',') != std::string::npos) return "ambiguous option " + quoteValue(given) + ": " + matches;
  }
  return "unknown option " + quoteValue(given);
}

Asked parseOptions(int argc, char** argv, CommandLine& o) {
  // The codes start at 256, so they never collide with a short option's character.
  enum { histogramOption = 256, burnInOption, checkpointOption, shardOption, versionOption, requireCompleteOption,
         levelOption, columnsOption, targetOption, maxReplicatesOption, exactOption };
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
      {"target", required_argument, nullptr, targetOption},
      {"max-replicates", required_argument, nullptr, maxReplicatesOption},
      {"exact", no_argument, nullptr, exactOption},
      {"quiet", no_argument, nullptr, 'q'},
      {"columns", no_argument, nullptr, columnsOption},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, versionOption},
      {nullptr, 0, nullptr, 0}};
  // opterr 0 silences getopt's own messages; optind 1 makes the scan start at argv[1].
  opterr = 0;
  optind = 1;
  std::vector<std::string> files;
  // Options and files in any order (GNU style): the files are collected as
  // they come; "--" ends the options.
  for (;;) {
    // The leading "-" returns each non-option as code 1, in place. The ":" makes a missing value
    // return ':' instead of '?'.
    const int c = getopt_long(argc, argv, "-:r:s:j:o:qh", longOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 1: files.emplace_back(optarg); break;
      case 'r': readOption(o, "replicates", optarg); break;
      case 's': readOption(o, "seed", optarg); break;
      case 'j': readOption(o, "jobs", optarg); break;
      case 'o':
        // "--output=" gives an empty value rather than a missing one, so it is caught here.
        if (*optarg == '\0') throw UsageError{"--output needs a file name (or - for standard output): ''"};
        o.output = optarg;
        break;
      case histogramOption:
        if (*optarg == '\0') throw UsageError{"--histogram needs a file name: ''"};
        o.histogram = optarg;
        break;
      case levelOption: readOption(o, "level", optarg); break;
      case burnInOption: readOption(o, "burn-in", optarg); break;
      case checkpointOption: readOption(o, "checkpoint", optarg); break;
      case shardOption: readOption(o, "shard", optarg); break;
      case targetOption: readOption(o, "target", optarg); break;
      case maxReplicatesOption: readOption(o, "max-replicates", optarg); break;
      case 'q': o.quiet = true; break;
      case requireCompleteOption: o.study.requireComplete = true; break;
      case exactOption: o.study.exact = true; break;
      // Help, version and columns return at once: later options are not read, and no design file
      // is needed.
      case columnsOption: return Asked::columns;
      case 'h': return Asked::help;
      case versionOption: return Asked::version;
      case ':': {
        // The word just scanned, cut at "=" for a long option, so that a bare "--seed" at the end
        // reads "option '--seed' needs a value".
        const std::string given = argv[optind - 1];
        throw UsageError{"option " + quoteValue(given.rfind("--", 0) == 0 ? given.substr(0, given.find('=')) : given) +
                         " needs a value"};
      }
      // optopt holds the character of an unknown short option ("-x"); otherwise the whole argument
      // word is named.
      default: throw UsageError{unknownOption(optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1],
                                              longOptions)};
    }
  }
  // Whatever follows "--" is taken as files.
  for (int i = optind; i < argc; ++i) files.emplace_back(argv[i]);
  checkCommandLine(o, files);
  return Asked::run;
}

// Seconds as a clock reads them: "1:05", "2:03:04".
std::string clockText(double seconds) {
  // NaN, infinity and anything from 100 hours up show as "--:--".
  if (!(seconds < 360000.0)) return "--:--";
  // 65 seconds gives "1:05"; 3724.4 rounds to 3724 and gives "1:02:04".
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
    if (!on_ || p.phase != study::Phase::running) return;
    const auto now = std::chrono::steady_clock::now();
    // Redrawn at most every 250 ms; the first call always draws.
    if (shown_ && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    shown_ = true;
    const double rate = p.elapsedSeconds > 0 ? static_cast<double>(p.replicatesDone) / p.elapsedSeconds : 0.0;
    // A study with no cost to do shows 100%. floor keeps 99.9% from showing as 100% before the
    // work is done.
    const double percent = p.costTotal > 0 ? 100.0 * p.costDone / p.costTotal : 100.0;
    char rateText[32];
    // Three significant digits, so that the line keeps a steady width.
    const auto end = std::to_chars(rateText, rateText + sizeof rateText, rate, std::chars_format::general, 3).ptr;
    // "\r\033[K" returns to the start of the line and erases it before the new text.
    std::fprintf(stderr, "\r\033[Kpvrank-study: %lld/%lld chunks, %.0f%% of the work, %s replicates/s, %s left",
                 static_cast<long long>(p.chunksDone), static_cast<long long>(p.chunksTotal), std::floor(percent),
                 std::string(rateText, end).c_str(), clockText(p.secondsLeft).c_str());
    std::fflush(stderr);
  }

  void clear() {
    // Erased only when something was drawn, so a run with no progress line leaves stderr
    // untouched.
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

private:
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_;
};

// One line on standard error: "pvrank-study: <message>".
void say(const std::string& message) { std::fprintf(stderr, "pvrank-study: %s\n", message.c_str()); }

int failure(const std::string& message, int status) {
  say(message);
  return status;
}

int usageFailure(const std::string& message) {
  std::fprintf(stderr, "pvrank-study: %s\n%s\n", message.c_str(), usageLine);
  return 2;
}

bool writeStandardOutput(const std::string& text) {
  // Cleared so that a stale errno is not reported. When the stream sets none, EIO is named
  // instead.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    // A closed pipe fails quietly; every other failure is named. Both return false.
    if (errno != EPIPE) say(std::string("cannot write to standard output: ") + std::strerror(errno ? errno : EIO));
    return false;
  }
  return true;
}

// The files a run writes, by what the options call them; two that lead to
// the same file are refused before any work.
void refuseCoincidingOutputs(const CommandLine& o) {
  std::vector<std::pair<std::string, std::string>> outputs;  // what, path
  // A shard writes no table, record or histogram, so only the design is checked against the
  // checkpoint directory.
  if (!o.shard()) {
    if (!o.toStandardOutput()) outputs.emplace_back("-o", *o.output);
    if (o.recordBesideOutput()) {
      outputs.emplace_back("-o's record", *o.output + ".json");
    } else if (o.study.checkpoint) {
      outputs.emplace_back("the record of the study", *o.study.checkpoint + "/study.json");
    }
    if (!o.histogram.empty() && !o.histogramToStandardOutput()) outputs.emplace_back("--histogram", o.histogram);
    // One stream cannot hold two tables that a reader could tell apart.
    if (o.histogramToStandardOutput() && o.toStandardOutput()) {
      throw UsageError{"--histogram - and the table both go to standard output; give -o or --histogram a file"};
    }
  }
  // "-" means standard input, which is no file that an output could overwrite.
  if (o.design != "-") outputs.emplace_back("the design", o.design);
  std::vector<std::string> identities;
  // Paths are compared through study::outputIdentity, not as the text given.
  for (const auto& output : outputs) identities.push_back(study::outputIdentity(output.second));
  // Nothing written over the checkpoint's own files, whether the directory
  // is there yet or not.
  if (o.study.checkpoint) {
    const std::string store = study::outputIdentity(*o.study.checkpoint);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      // The directory part of each identity is compared with the checkpoint directory's identity,
      // and the name part is checked by isStoreFileName.
      const auto slash = identities[i].find_last_of('/');
      if (slash != std::string::npos && identities[i].substr(0, slash) == store &&
          study::isStoreFileName(identities[i].substr(slash + 1))) {
        throw UsageError{outputs[i].first + " names " + quoteValue(outputs[i].second) +
                         ", a file that --checkpoint DIR keeps; give it another name"};
      }
    }
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Each pair is compared once, and the earlier output is named first.
    for (std::size_t j = 0; j < i; ++j) {
      if (identities[i] == identities[j]) {
        throw UsageError{outputs[j].first + " and " + outputs[i].first + " name the same file " +
                         quoteValue(outputs[i].second) + "; give them different names"};
      }
    }
  }
}

// The table, the histogram and the record, each written in full beside its
// place and renamed into place only once all are written.
struct Outputs {
  std::unique_ptr<study::OutputFile> table;
  std::unique_ptr<study::OutputFile> histogram;
  std::unique_ptr<study::OutputFile> record;

  // Unwritable places are found before the work, not after it.
  void open(const CommandLine& o, const std::string& storeDirectory) {
    // Shards write none of these files.
    if (o.shard()) return;
    if (!o.toStandardOutput()) table = std::make_unique<study::OutputFile>(*o.output);
    if (o.recordBesideOutput()) {
      record = std::make_unique<study::OutputFile>(*o.output + ".json");
    } else if (!storeDirectory.empty()) {
      // Without a record beside -o, the record goes into the store directory as study.json; with
      // neither, there is no record.
      record = std::make_unique<study::OutputFile>(storeDirectory + "/study.json");
    }
    if (!o.histogram.empty() && !o.histogramToStandardOutput()) {
      histogram = std::make_unique<study::OutputFile>(o.histogram);
    }
  }
};

int interruptedExit(const std::string& store) {
  // Falls back to SIGINT when the flag is set but no number was recorded. SIGINT gives 130 and
  // SIGTERM gives 143.
  const int signal = interruptSignal != 0 ? static_cast<int>(interruptSignal) : SIGINT;
  say(!store.empty() ? "interrupted; finished chunks are kept in " + quoteValue(store) +
                           ": the same command goes on from there"
                     : std::string("interrupted (without --checkpoint nothing is kept)"));
  return 128 + signal;
}

int exitFor(const study::StudyError& error, const std::string& store) {
  // A signal that cut a system call short (an output's open, a write) is
  // the interruption, whatever the call then said.
  if (interrupted) return interruptedExit(store);
  // Usage errors also print the usage line, and refusals exit 2 without it. Store, memory and io
  // errors exit 1.
  switch (error.category) {
    case study::ErrorCategory::usage: return usageFailure(error.message);
    case study::ErrorCategory::refused: return failure(error.message, 2);
    case study::ErrorCategory::interrupted: return interruptedExit(store);
    case study::ErrorCategory::store:
    case study::ErrorCategory::memory:
    case study::ErrorCategory::io: break;
  }
  return failure(error.message, 1);
}

void sayFound(const study::StoreSurvey& s) {
  // The suffix is added only when some found chunks were made for another number of replicates.
  const std::string again =
      s.chunksRunAgain == 0 ? std::string()
                            : " (" + std::to_string(s.chunksRunAgain) + " of them found for another number of replicates)";
  // A targeted study has no fixed chunk total, so only the chunks found are counted.
  if (s.targeted) {
    say("found " + std::to_string(s.chunksFound) + " chunks in " + quoteValue(s.store) +
        (s.chunksToRun == 0 ? std::string("; every cell has met its target or its most replicates")
                            : "; running " + std::to_string(s.chunksToRun) + " more here" + again +
                                  ", and more as the cells need them"));
    return;
  }
  say("found " + std::to_string(s.chunksFound) + " of " + std::to_string(s.chunksTotal) + " chunks in " +
      quoteValue(s.store) +
      (s.chunksToRun == 0 ? std::string("; none left to run")
                          : "; running the other " + std::to_string(s.chunksToRun) + " here" + again));
}

// Writes the table, the histogram and the record of a summarised study.
int writeResults(const CommandLine& o, Outputs& files, const study::StudyOutcome& outcome, int argc, char** argv,
                 const char* version) {
  // The table is built first, so that a failure here leaves every file unwritten.
  const std::string table = study::summaryCsv(outcome.design, outcome.summaries);
  // Every file written in full before any is renamed into place.
  if (files.histogram) files.histogram->write(study::histogramCsv(outcome.result));
  if (files.record) {
    study::ProvenanceInfo info;
    info.version = version;
    info.commandLine.assign(argv, argv + argc);
    info.design = o.design;
    study::writeProvenance(info, outcome.design, outcome.result,
                           [&files](std::string_view piece) { files.record->write(piece); });
  }
  if (files.table) files.table->write(table);
  // An interruption after writing but before committing leaves none of the files renamed into
  // place.
  if (interrupted) return interruptedExit(outcome.storeName);
  // Committed only after all three are written, so that a failure while writing renames none of
  // them.
  for (study::OutputFile* file : {files.histogram.get(), files.record.get(), files.table.get()}) {
    if (file != nullptr) file->commit();
  }
  // Standard output receives the table only after every file has been committed.
  if (!files.table && !writeStandardOutput(table)) return 1;
  if (o.histogramToStandardOutput() && !writeStandardOutput(study::histogramCsv(outcome.result))) return 1;
  return 0;
}

// Reads the options; the exit status when there is nothing to run (help,
// an error).
std::optional<int> readCommandLine(int argc, char** argv, const char* version, CommandLine& o) {
  try {
    switch (parseOptions(argc, argv, o)) {
      // Help, version and columns exit 1 when standard output cannot be written.
      case Asked::help: return writeStandardOutput(helpText()) ? 0 : 1;
      case Asked::version: return writeStandardOutput(std::string("pvrank-study ") + version + "\n") ? 0 : 1;
      case Asked::columns: return writeStandardOutput(study::columnsCsv()) ? 0 : 1;
      case Asked::run: break;
    }
    // Runs only for Asked::run, once the files and the checkpoint directory are known.
    refuseCoincidingOutputs(o);
  } catch (const UsageError& e) {
    return usageFailure(e.message);
  }
  return std::nullopt;
}

// The design file as a table; a file that cannot be read refuses the design,
// and so does one whose text and table would not fit in memory (a device
// that never ends).
study::DesignTable readDesign(const std::string& path, const std::string& source, const StopFlag* stop) {
  // A design's table takes several times its text; 10^7 rows are a few
  // hundred MB of text.
  const std::uint64_t limit = memoryLimit();
  // The design may take a quarter of the memory limit, capped at 1 GiB: a 2 GiB limit allows 512
  // MiB. A limit of 0 leaves only the 1 GiB cap.
  const std::uint64_t most = std::min<std::uint64_t>(limit == 0 ? UINT64_MAX : limit / 4, std::uint64_t{1} << 30);
  try {
    // Both the file read and the CSV parsing check the stop flag, so a signal ends even a long
    // read.
    return readDesignCsv(study::readWholeFile(path, stop, "cannot read design", most), source, stop);
  } catch (const study::FileTooLarge&) {
    throw study::DesignError("design " + quoteValue(path) + " holds more than " + gibibytes(most) +
                             ": its table would not fit in this machine's memory");
  } catch (const study::FileError& e) {
    // Other file errors keep their message but become design errors, so they exit as a refused
    // design does.
    throw study::DesignError(e.what());
  }
}

}  // namespace

int runStudyCommand(int argc, char** argv, const char* version) {
  // From the start: a signal while the design is read or the plan made ends
  // the run as promptly as one while it runs.
  catchSignals();
  CommandLine o;
  // The signal handlers are already in place, so a signal during option reading is still recorded.
  if (const auto status = readCommandLine(argc, argv, version, o)) return *status;
  study::StudyRequest request;
  request.source = messagePath(o.design);
  // The design is read by the engine through this call, which captures the command line by
  // reference and the source label by value.
  request.readTable = [&o, source = request.source](const StopFlag* stop) { return readDesign(o.design, source, stop); };
  request.options = o.study;
  request.names = optionNames;

  Outputs files;
  // The progress line is drawn only when it is not quieted and standard error is a terminal.
  ProgressLine progress(!o.quiet && isatty(STDERR_FILENO) != 0);
  study::StudyHooks hooks;
  hooks.stop = &interrupted;
  hooks.progress = [&progress](const study::Progress& p) { progress.show(p); };
  hooks.surveyed = sayFound;
  // Opens the outputs once the engine is ready, before any chunk runs, inside the checkpoint's
  // store directory when one is given.
  hooks.ready = [&files, &o] { files.open(o, o.study.checkpoint ? study::storeDirectory(*o.study.checkpoint) : ""); };
  const study::StudyOutcome outcome = study::conductStudy(std::move(request), hooks);
  // Cleared before the warnings, so that none is written over the progress line.
  progress.clear();
  for (const std::string& warning : outcome.warnings) say("warning: " + warning);
  if (outcome.error) return exitFor(*outcome.error, outcome.storeName);
  // A shard's work ends in the checkpoint directory; there is no table to write.
  if (o.shard()) return 0;
  try {
    return writeResults(o, files, outcome, argc, argv, version);
  } catch (const std::bad_alloc&) {
    return failure(notEnoughMemory("the table"), 1);
  } catch (const std::exception& e) {
    return failure(e.what(), 1);
  }
}

}  // namespace pvrank
