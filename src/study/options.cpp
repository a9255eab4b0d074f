/*
 * Turns the text a user gave each study option into a StudyOptions value, then checks the finished
 * set against the bounds and cross-option rules declared in options.h. readStudyOption dispatches
 * by option name to readOption for whole numbers, readLevel, or the private shard and target
 * readers. Each reader returns an empty string on success and a one-line message otherwise, and
 * writes its field only on success. checkOptions then rechecks values however they were set, and
 * the OptionNames passed to both let every message spell options as the calling front end does.
 */
#include "study/options.h"

#include <cmath>

#include "sim/numbers.h"
#include "sim/parameters.h"
#include "study/design.h"
#include "study/summary.h"

namespace pvrank::study {

// The user's text is quoted as given rather than the parsed value, so the message shows exactly
// what was typed, for example '0' for replicates.
std::string rangeMessage(const OptionRule& rule, const std::string& text) {
  return std::string(rule.name) + " must lie between " + plainText(static_cast<double>(rule.least)) + " and " +
         plainText(static_cast<double>(rule.most)) + ": " + quoteValue(text);
}

std::string wholeNumberMessage(const char* name, const std::string& text) {
  return std::string(name) + " must be a whole number: " + quoteValue(text);
}

std::string levelMessage(const std::string& text) {
  return "level must lie strictly between " + plainText(levelLeast) + " and " + plainText(levelMost) + ": " +
         quoteValue(text);
}

namespace {

// A target's statistic is an estimate of the table: its column by role.
ColumnRole roleOf(TargetStatistic statistic) {
  // Any statistic other than meanRank maps to zeroShare; with the two enumerators shown, that is
  // pRank0.
  return statistic == TargetStatistic::meanRank ? ColumnRole::meanRank : ColumnRole::zeroShare;
}

}  // namespace

// The name is read off the summary table's column of that role, so --target accepts exactly the
// column names the table prints.
const char* targetName(TargetStatistic statistic) { return columnOfRole(roleOf(statistic))->name; }

// readWhole classifies the text before any range check: "2.5" gets the whole-number message, a
// value beyond int64 gets the range message, and letters get "is not a number". Only a clean whole
// number reaches checkOption, and `value` is written only when that passes, so "0" for jobs leaves
// the caller's value as it was.
std::string readOption(const OptionRule& rule, std::string_view text, std::int64_t& value) {
  std::int64_t read = 0;
  switch (readWhole(text, read)) {
    case WholeReading::ok: break;
    case WholeReading::notWhole: return wholeNumberMessage(rule.name, std::string(text));
    case WholeReading::outOfRange: return rangeMessage(rule, std::string(text));
    case WholeReading::notNumber: return std::string(rule.name) + " is not a number: " + quoteValue(std::string(text));
  }
  const std::string error = checkOption(rule, read, std::string(text));
  if (error.empty()) value = read;
  return error;
}

// Inclusive at both ends: with jobsRule, 1 and 4096 pass while 0 and 4097 fail. `text` is used
// only in the message.
std::string checkOption(const OptionRule& rule, std::int64_t value, const std::string& text) {
  return value >= rule.least && value <= rule.most ? std::string() : rangeMessage(rule, text);
}

std::string readLevel(std::string_view text, double& value) {
  const auto read = readDecimal(text);
  // Written as a negated conjunction so that NaN is refused too, since every comparison with NaN
  // is false; 0 and 1 themselves are refused, 0.95 passes.
  if (!read || !(*read > levelLeast && *read < levelMost)) return levelMessage(std::string(text));
  value = *read;
  return "";
}

namespace {

// "I/N": N by shardCountRule, I from 1 to N; both named as the front end
// names the option.
std::string readShard(const std::string& text, const OptionNames& names, Shard& shard) {
  // The split is at the first '/': "3/8" gives I "3" and N "8", and in "3/8/2" the N text "8/2"
  // must still read as a whole number on its own.
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::string(names.shard) + " needs I/N, for example 3/8: " + quoteValue(text);
  const std::string countName = std::string(names.shard) + "'s N";
  const std::string indexName = std::string(names.shard) + "'s I";
  std::int64_t count = 0;
  std::string error = readOption({countName.c_str(), shardCountRule.least, shardCountRule.most}, text.substr(slash + 1), count);
  if (!error.empty()) return error;
  std::int64_t index = 0;
  error = readOption({indexName.c_str(), 1, count}, text.substr(0, slash), index);
  if (!error.empty()) return error;
  shard = {index, count};
  return "";
}

// "STAT=HALFWIDTH": a statistic with an interval and a positive half-width.
std::string readTarget(const std::string& text, const OptionNames& names, std::vector<Target>& targets) {
  // Built before any parsing because both a missing '=' and an unknown statistic name return this
  // same message.
  const std::string form = std::string(names.target) + " needs STAT=HALFWIDTH, STAT " +
                           targetName(TargetStatistic::meanRank) + " or " + targetName(TargetStatistic::pRank0) +
                           ": " + quoteValue(text);
  const auto equals = text.find('=');
  if (equals == std::string::npos) return form;
  const std::string name = text.substr(0, equals);
  Target target;
  if (name == targetName(TargetStatistic::meanRank)) {
    target.statistic = TargetStatistic::meanRank;
  } else if (name == targetName(TargetStatistic::pRank0)) {
    target.statistic = TargetStatistic::pRank0;
  } else {
    return form;
  }
  const auto width = readDecimal(text.substr(equals + 1));
  // The half-width must be finite and above zero: "0", "-0.1" and "inf" all fail, and NaN fails
  // because NaN > 0 is false.
  if (!width || !(*width > 0.0) || !std::isfinite(*width)) {
    return std::string(names.target) + "'s half-width must be a number above 0: " + quoteValue(text);
  }
  // Checked after the width, so a bad width is reported before a duplicate; a second target for
  // the same statistic is refused rather than replacing the first, which keeps each statistic at
  // most once in `targets`.
  for (const Target& given : targets) {
    if (given.statistic == target.statistic) return std::string(names.target) + " " + name + " is given twice";
  }
  target.halfWidth = *width;
  targets.push_back(target);
  return "";
}

}  // namespace

std::string readStudyOption(StudyOptions& options, std::string_view name, const std::string& text,
                            const OptionNames& names) {
  std::int64_t value = 0;
  std::string error;
  if (name == "replicates") {
    error = readOption(replicatesRule, text, value);
    if (error.empty()) options.replicates = value;
  } else if (name == "seed") {
    // Read as pvrank reads its seed argument in a design field: strictly.
    RunParameters params;
    // The seed goes through the design reader on a scratch RunParameters, so it accepts exactly
    // what a design's seed field accepts; only the seed is copied back.
    error = readParameterField(parameter::seed, text, params);
    if (error.empty()) options.seed = params.seed;
  } else if (name == "jobs") {
    error = readOption(jobsRule, text, value);
    // jobsRule has already bounded the value to 1..4096, so the cast to unsigned keeps it.
    if (error.empty()) options.jobs = static_cast<unsigned>(value);
  } else if (name == "burn-in") {
    error = readOption(burnInRule, text, value);
    if (error.empty()) options.burnIn = value;
  } else if (name == "level") {
    // readLevel writes options.level directly and only on success, so a refused level leaves the
    // default or earlier value.
    error = readLevel(text, options.level);
  } else if (name == "checkpoint") {
    // checkOptions repeats this test for a StudyOptions filled in without this reader.
    if (text.empty()) return std::string(names.checkpointValue) + " needs a directory: ''";
    options.checkpoint = text;
  } else if (name == "shard") {
    Shard shard;
    error = readShard(text, names, shard);
    if (error.empty()) options.shard = shard;
  } else if (name == "target") {
    error = readTarget(text, names, options.targets);
  } else if (name == "max-replicates") {
    // The rule is rebuilt with the front end's own name for the option so the range message spells
    // it as the user does, while the bounds stay maxReplicatesRule's.
    error = readOption({names.maxReplicates, maxReplicatesRule.least, maxReplicatesRule.most}, text, value);
    if (error.empty()) options.maxReplicates = value;
  } else {
    // An unknown name changes nothing in `options`.
    error = "no option " + quoteValue(std::string(name));
  }
  return error;
}

// Stored values carry no original text, so range messages quote std::to_string of the number.
// Unset optionals are skipped, and so are jobs 0 and chunkSize 0, which mean one thread per core
// and the default chunk plan. Checks run in a fixed order and only the first failure is returned.
std::string checkOptions(const StudyOptions& options, const OptionNames& names) {
  if (options.replicates) {
    const std::string error = checkOption(replicatesRule, *options.replicates, std::to_string(*options.replicates));
    if (!error.empty()) return error;
  }
  if (options.jobs != 0) {
    const std::string error = checkOption(jobsRule, options.jobs, std::to_string(options.jobs));
    if (!error.empty()) return error;
  }
  if (options.burnIn) {
    const std::string error = checkOption(burnInRule, *options.burnIn, std::to_string(*options.burnIn));
    if (!error.empty()) return error;
  }
  // The level is always checked because it has a default instead of an empty state; shortestText
  // renders the stored double for the message.
  if (!(options.level > levelLeast && options.level < levelMost)) return levelMessage(shortestText(options.level));
  if (options.chunkSize != 0) {
    const std::string error = checkOption(chunkSizeRule, options.chunkSize, std::to_string(options.chunkSize));
    if (!error.empty()) return error;
  }
  if (options.checkpoint && options.checkpoint->empty()) return std::string(names.checkpointValue) + " needs a directory: ''";
  // A shard keeps its chunks in a checkpoint; refusing missing chunks is for
  // the summary run over a checkpoint.
  const std::string requireComplete = names.requireComplete;
  if (options.requireComplete && !options.checkpoint) {
    return requireComplete + " needs " + names.checkpoint + ", where the shards keep their chunks";
  }
  if (options.requireComplete && options.shard) return requireComplete + " is for the summary run, without " + names.shard;
  if (options.shard && !options.checkpoint) return std::string(names.shard) + " needs " + names.checkpoint + " to keep its chunks";
  if (options.shard && !(options.shard->index >= 1 && options.shard->index <= options.shard->count)) {
    return std::string(names.shard) + " needs I/N with 1 <= I <= N";
  }
  if (options.maxReplicates && options.targets.empty()) {
    return std::string(names.maxReplicates) + " is for a study with " + names.target;
  }
  // With targets, replicates is the least a cell runs and maxReplicates its ceiling: replicates
  // 5000 with maximum 1000 is refused, 1000 with 1000 passes.
  if (options.maxReplicates && options.replicates && *options.replicates > *options.maxReplicates) {
    return std::string(names.replicates) + " (the least with " + names.target + ") is more than " +
           names.maxReplicates + ": " + std::to_string(*options.replicates) + " > " +
           std::to_string(*options.maxReplicates);
  }
  return "";
}

}  // namespace pvrank::study
