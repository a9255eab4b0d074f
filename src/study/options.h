#pragma once

// A study's options: their bounds, the one reader of their texts, and the
// rules that tie them together, for every front end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pvrank::study {

// The bounds of the study's options. Messages name the option as here and
// quote the value as given: "replicates must lie between 1 and 1e15: '0'".
struct OptionRule {
  const char* name;
  std::int64_t least;
  std::int64_t most;
};
constexpr OptionRule replicatesRule{"replicates", 1, 1000000000000000};  // beyond, millions of chunks a cell
constexpr OptionRule burnInRule{"burn-in", 0, 1000000000};
constexpr OptionRule jobsRule{"jobs", 1, 4096};  // threads beyond any machine's
constexpr OptionRule chunkSizeRule{"chunk size", 1, 1000000000};
constexpr OptionRule shardCountRule{"--shard's N", 1, 1000000000};
constexpr OptionRule seedRule{"seed", -2147483648LL, 2147483647LL};
constexpr OptionRule maxReplicatesRule{"max-replicates", 1, 1000000000000000};
// Without --max-replicates a target cell runs at most this many replicates.
constexpr std::int64_t defaultMaxReplicates = 10000000;
// The interval level lies strictly between these.
constexpr double levelLeast = 0.0;
constexpr double levelMost = 1.0;
constexpr double defaultLevel = 0.95;

// "<name> must lie between <least> and <most>: '<text>'"
std::string rangeMessage(const OptionRule& rule, const std::string& text);
// "<name> must be a whole number: '<text>'"
std::string wholeNumberMessage(const char* name, const std::string& text);
// "level must lie strictly between 0 and 1: '<text>'"
std::string levelMessage(const std::string& text);
// Reads text (any plain decimal form of a whole number, "1e5" included) as
// the option; the message on failure, empty on success.
std::string readOption(const OptionRule& rule, std::string_view text, std::int64_t& value);
// A value that the front end has read already, checked against the rule.
std::string checkOption(const OptionRule& rule, std::int64_t value, const std::string& text);
std::string readLevel(std::string_view text, double& value);

// One share of the chunks: index from 1 to count.
struct Shard {
  std::int64_t index = 1;
  std::int64_t count = 1;
};

// A precision target: the half-width of a statistic's interval (at the
// study's level) that every cell must reach.
enum class TargetStatistic { meanRank, pRank0 };
struct Target {
  TargetStatistic statistic = TargetStatistic::meanRank;
  double halfWidth = 0.0;
};
// The statistic's name, as in the table and in --target.
const char* targetName(TargetStatistic statistic);

struct StudyOptions {
  // Kept replicates per cell, for cells that do not give their own.
  std::optional<std::int64_t> replicates;
  std::int32_t seed = 1;  // base seed
  unsigned jobs = 0;      // worker threads; 0: one per core
  // Leading replicates discarded by every chunk; empty: defaultBurnIn(cell).
  std::optional<std::int64_t> burnIn;
  double level = defaultLevel;  // of every interval
  // Replicates per chunk; 0: the default plan (chunkSizes). For tests.
  std::int64_t chunkSize = 0;
  // Where finished chunks are kept between runs.
  std::optional<std::string> checkpoint;
  // Run only this share of the chunks into the checkpoint; summarise nothing.
  std::optional<Shard> shard;
  // Run no chunk when any is missing from the checkpoint (a summary run).
  bool requireComplete = false;
  // Run each cell chunk after chunk until every target is met; `replicates`
  // is then the least a cell runs.
  std::vector<Target> targets;
  std::optional<std::int64_t> maxReplicates;
  // Cells with independent references take their exact law and run no
  // replicate; process cells run as ever.
  bool exact = false;
};

// How a front end spells its options in messages: the command line's
// "--checkpoint DIR", Python's "checkpoint", ...
struct OptionNames {
  const char* replicates = "replicates";
  const char* checkpoint = "checkpoint";  // in rules: "--shard needs --checkpoint DIR"
  const char* checkpointValue = "checkpoint";  // of its value: "--checkpoint needs a directory"
  const char* shard = "shard";
  const char* requireComplete = "require_complete";
  // The option as set, in "leave out <it> to run them here".
  const char* requireCompleteSet = "require_complete";
  const char* target = "target";
  const char* maxReplicates = "max_replicates";
};

// Reads one option from the text a user gave it, by its name: replicates,
// seed, jobs, burn-in, level, checkpoint (a directory), shard ("I/N"),
// target ("mean_rank=0.05"; each adds one), max-replicates. The message when
// refused, else "" with the option set.
std::string readStudyOption(StudyOptions& options, std::string_view name, const std::string& text,
                            const OptionNames& names = {});

// The first option that is out of range, or that breaks a rule tying the
// store's options together, as one line; empty when all are fine (jobs 0 is
// one thread per core).
std::string checkOptions(const StudyOptions& options, const OptionNames& names = {});

}  // namespace pvrank::study
