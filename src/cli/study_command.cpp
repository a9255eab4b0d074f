#include "cli/study_command.h"

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "cli/checkpoint.h"
#include "cli/design_csv.h"
#include "random/rndm_core.h"
#include "sim/parameters.h"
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
    "exact_mean_rank, null_gof_p, burn_in, chunks, se_method (95% intervals).\n"
    "\n"
    "The design is CSV with a header naming noncentrality, testCount, refCount,\n"
    "alpha, independent and df in any order; other columns are carried through.\n"
    "Each cell runs in chunks, each one exact pvrank run with its own seed; the\n"
    "table is the same for any -j.\n"
    "\n"
    "  -r, --replicates R   replicates kept per cell (required)\n"
    "  -s, --seed S         base seed, a signed 32-bit integer (default 1)\n"
    "  -j, --jobs N         worker threads (default: every core this process may use)\n"
    "  -o, --output FILE    write the table to FILE (default: standard output) and\n"
    "                       the record of every chunk's pvrank run to FILE.json\n"
    "      --histogram FILE write the counts of every rank, as cell,rank,count\n"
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
    "  -q, --quiet          no progress line on a terminal\n"
    "  -h, --help           this text\n"
    "      --version        the version\n"
    "\n"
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

// A whole number given as decimal text (1e5 included), within [low, high].
std::int64_t wholeNumber(const char* option, const char* text, double low, double high) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  const bool numeric = end != text && *end == '\0' && std::strpbrk(text, "xXnNiI") == nullptr;
  if (!numeric || value != std::floor(value)) {
    throw UsageError{std::string(option) + " needs a whole number: " + quoteValue(text)};
  }
  if (!(value >= low && value <= high)) {
    char range[96];
    std::snprintf(range, sizeof range, " must lie between %.0f and %.0f: ", low, high);
    throw UsageError{std::string(option) + range + quoteValue(text)};
  }
  return static_cast<std::int64_t>(value);
}

struct Options {
  std::optional<std::int64_t> replicates;
  std::int32_t seed = 1;
  unsigned jobs = 0;
  std::string output;
  std::string histogram;
  std::optional<std::int64_t> burnIn;
  std::string checkpoint;
  std::int64_t shardIndex = 0;
  std::int64_t shardCount = 0;
  bool quiet = false;
  std::string design;
};

enum class Asked { help, version, run };

Asked parseOptions(int argc, char** argv, Options& o) {
  enum { histogramOption = 256, burnInOption, checkpointOption, shardOption, versionOption };
  static const option longOptions[] = {
      {"replicates", required_argument, nullptr, 'r'}, {"seed", required_argument, nullptr, 's'},
      {"jobs", required_argument, nullptr, 'j'},       {"output", required_argument, nullptr, 'o'},
      {"histogram", required_argument, nullptr, histogramOption},
      {"burn-in", required_argument, nullptr, burnInOption},
      {"checkpoint", required_argument, nullptr, checkpointOption},
      {"shard", required_argument, nullptr, shardOption},
      {"quiet", no_argument, nullptr, 'q'},            {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, versionOption}, {nullptr, 0, nullptr, 0}};
  opterr = 0;
  optind = 1;
  for (;;) {
    const int c = getopt_long(argc, argv, "+r:s:j:o:qh", longOptions, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'r': o.replicates = wholeNumber("--replicates", optarg, 1, 1e15); break;
      case 's': o.seed = static_cast<std::int32_t>(wholeNumber("--seed", optarg, -2147483648.0, 2147483647.0)); break;
      case 'j': o.jobs = static_cast<unsigned>(wholeNumber("--jobs", optarg, 1, 4096)); break;
      case 'o': o.output = optarg; break;
      case histogramOption: o.histogram = optarg; break;
      case burnInOption: o.burnIn = wholeNumber("--burn-in", optarg, 0, 1e9); break;
      case checkpointOption: o.checkpoint = optarg; break;
      case shardOption: {
        const char* slash = std::strchr(optarg, '/');
        if (slash == nullptr) throw UsageError{"--shard needs I/N, for example 3/8: " + quoteValue(optarg)};
        const std::string index(optarg, static_cast<std::size_t>(slash - optarg));
        o.shardCount = wholeNumber("--shard's N", slash + 1, 1, 1e9);
        o.shardIndex = wholeNumber("--shard's I", index.c_str(), 1, static_cast<double>(o.shardCount));
        break;
      }
      case 'q': o.quiet = true; break;
      case 'h': return Asked::help;
      case versionOption: return Asked::version;
      case ':': throw UsageError{"option " + quoteValue(argv[optind - 1]) + " needs a value"};
      default: throw UsageError{"unknown option " + quoteValue(argv[optind - 1])};
    }
  }
  if (optind == argc) throw UsageError{"no design file given"};
  if (argc - optind > 1) throw UsageError{"one design file only; also given " + quoteValue(argv[optind + 1])};
  o.design = argv[optind];
  if (!o.replicates) throw UsageError{"--replicates (-r) is required"};
  if (o.shardCount > 0 && o.checkpoint.empty()) throw UsageError{"--shard needs --checkpoint DIR to keep its chunks"};
  if (o.shardCount > 0 && (!o.output.empty() || !o.histogram.empty())) {
    throw UsageError{"--shard writes no table: the run without --shard writes -o and --histogram"};
  }
  return Asked::run;
}

std::string readDesignText(const std::string& path) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) throw UsageError{"cannot read design " + quoteValue(path) + ": " + std::strerror(errno)};
    in = &file;
  }
  std::string text((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
  if (in->bad()) throw UsageError{"cannot read design " + quoteValue(path)};
  return text;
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
  explicit ProgressLine(bool on) : on_(on), start_(std::chrono::steady_clock::now()) {}

  void show(const study::Progress& p) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    shown_ = true;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0 ? static_cast<double>(p.replicatesDone) / elapsed : 0.0;
    const double left = rate > 0 ? static_cast<double>(p.replicatesTotal - p.replicatesDone) / rate : INFINITY;
    std::fprintf(stderr, "\r\033[Kpvrank-study: %lld/%lld chunks, %.3g replicates/s, %s left",
                 static_cast<long long>(p.chunksDone), static_cast<long long>(p.chunksTotal), rate,
                 p.replicatesDone > 0 ? clock(left).c_str() : "--:--");
    std::fflush(stderr);
  }

  void clear() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

private:
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

std::string sidecar(const study::Design& design, const study::StudyResult& result, const Options& o, int argc,
                    char** argv, const char* version) {
  nlohmann::ordered_json json;
  json["program"] = "pvrank-study";
  json["version"] = version;
  json["command_line"] = std::vector<std::string>(argv, argv + argc);
  json["design"] = o.design;
  json["base_seed"] = o.seed;
  json["replicates"] = *o.replicates;
  json["seed_function"] =
      "chunk c of cell k (both from 1): z = f(f(f(b) + k) + c) for b the base seed's 32-bit pattern and f the "
      "SplitMix64 finaliser (z ^= z >> 30; z *= 0xbf58476d1ce4e5b9; z ^= z >> 27; z *= 0x94d049bb133111eb; "
      "z ^= z >> 31), all modulo 2^64; the seed is the high 32 bits of z as a signed integer, 1 in place of 0";
  json["chunk_rule"] = "each chunk runs pvrank with its arguments and discards the first 'discard' lines";
  auto& cells = json["cells"] = nlohmann::ordered_json::array();
  for (std::size_t c = 0; c < result.plan.size(); ++c) {
    nlohmann::ordered_json cell;
    cell["cell"] = c + 1;
    cell["line"] = c < design.table.lines.size() ? design.table.lines[c] : static_cast<long>(c) + 2;
    nlohmann::ordered_json fields;
    for (std::size_t f = 0; f < design.table.header.size(); ++f) fields[design.table.header[f]] = design.table.rows[c][f];
    cell["design"] = fields;
    auto& chunks = cell["chunks"] = nlohmann::ordered_json::array();
    for (const auto& chunk : result.plan[c]) {
      chunks.push_back({{"chunk", chunk.index + 1},
                        {"pvrank", chunk.arguments()},
                        {"discard", chunk.burnIn},
                        {"replicates", chunk.replicates}});
    }
    cells.push_back(cell);
  }
  return json.dump(1) + "\n";
}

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

}  // namespace

int runStudyCommand(int argc, char** argv, const char* version) {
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
    design = study::parseDesign(readDesignCsv(readDesignText(o.design), o.design), o.design);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "pvrank-study: %s\n%s\n", e.message.c_str(), usageLine);
    return 2;
  } catch (const study::DesignError& e) {
    return failure(e.what(), 2);
  }

  study::StudyOptions options;
  options.replicates = *o.replicates;
  options.seed = o.seed;
  options.jobs = o.jobs;
  options.burnIn = o.burnIn;
  const std::string optionError = study::checkOptions(options);
  if (!optionError.empty()) return failure(optionError, 2);

  std::unique_ptr<CheckpointStore> store;
  std::unique_ptr<AtomicFile> output;
  std::unique_ptr<AtomicFile> histogram;
  std::unique_ptr<AtomicFile> record;
  try {
    if (!o.checkpoint.empty()) store = std::make_unique<CheckpointStore>(o.checkpoint);
    if (o.shardCount == 0) {
      // Unwritable places are found before the work, not after it.
      if (!o.output.empty()) {
        output = std::make_unique<AtomicFile>(o.output);
        record = std::make_unique<AtomicFile>(o.output + ".json");
      } else if (store) {
        record = std::make_unique<AtomicFile>(store->directory() + "/study.json");
      }
      if (!o.histogram.empty()) histogram = std::make_unique<AtomicFile>(o.histogram);
    }
  } catch (const std::exception& e) {
    return failure(e.what(), 1);
  }

  catchSignals();
  ProgressLine progress(!o.quiet && isatty(STDERR_FILENO) != 0);
  study::RunControl control;
  control.store = store.get();
  control.shardIndex = o.shardCount > 0 ? o.shardIndex - 1 : 0;
  control.shardCount = o.shardCount > 0 ? o.shardCount : 1;
  control.progress = [&progress](const study::Progress& p) { progress.show(p); };
  control.stop = &interrupted;

  study::StudyResult result;
  try {
    result = study::runStudy(design, options, control);
    progress.clear();
  } catch (const Stopped&) {
    progress.clear();
    const int signal = interruptSignal != 0 ? static_cast<int>(interruptSignal) : SIGINT;
    failure(store ? "interrupted; finished chunks are kept in " + store->directory() +
                        ": the same command goes on from there"
                  : std::string("interrupted (without --checkpoint nothing is kept)"),
            0);
    return 128 + signal;
  } catch (const CheckpointMismatch& e) {
    progress.clear();
    return failure(e.what(), 2);
  } catch (const std::bad_alloc&) {
    progress.clear();
    return failure("not enough memory", 1);
  } catch (const std::exception& e) {
    progress.clear();
    return failure(e.what(), 1);
  }
  if (o.shardCount > 0) return 0;

  try {
    const std::string table = study::summaryCsv(design, result);
    if (histogram) histogram->commit(study::histogramCsv(result));
    if (record) record->commit(sidecar(design, result, o, argc, argv, version));
    if (output) {
      output->commit(table);
    } else if (!writeStandardOutput(table)) {
      return 1;
    }
  } catch (const std::exception& e) {
    return failure(e.what(), 1);
  }
  return 0;
}

}  // namespace pvrank
