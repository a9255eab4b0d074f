#include "study/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "sim/numbers.h"
#include "sim/parameters.h"
#include "study/files.h"

namespace pvrank::study {
namespace {

const char shardsFile[] = "shards.json";

void makeDirectories(const std::string& path) {
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    const std::string prefix = path.substr(0, at);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) throw fileError("cannot create directory", prefix, errno);
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw fileError("cannot use checkpoint directory", path, ENOTDIR);
  }
}

// FNV-1a, 64 bits: not a defence against someone who means harm, but any
// edit of the values changes it.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The values of a chunk in one canonical text, whatever the file's layout.
std::string canonical(const std::vector<std::string>& arguments, std::int64_t discard, std::int64_t window,
                      const ChunkResult& r) {
  std::string text = "pvrank-study chunk " + std::to_string(CheckpointStore::format) + ";pvrank=";
  for (const auto& argument : arguments) text += argument + ",";
  text += ";discard=" + std::to_string(discard) + ";replicates=" + std::to_string(r.replicates) +
          ";window=" + std::to_string(window) + ";fills=" + std::to_string(r.fills) +
          ";cpu_seconds=" + shortestText(r.cpuSeconds) + ";histogram=";
  for (const auto& [rank, count] : r.histogram) text += std::to_string(rank) + ":" + std::to_string(count) + ",";
  text += ";windows=" + std::to_string(r.windows);
  for (const WindowSums* w : {&r.rankWindows, &r.zeroWindows}) {
    text += ";" + std::to_string(w->first) + "," + shortestText(w->sum) + "," + shortestText(w->squares);
  }
  return text;
}

std::string checksumOf(const std::vector<std::string>& arguments, std::int64_t discard, std::int64_t window,
                       const ChunkResult& r) {
  return "fnv1a64:" + hex(fnv1a(canonical(arguments, discard, window, r)));
}

}  // namespace

std::string storeDirectory(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

CheckpointStore::CheckpointStore(std::string directory) : directory_(storeDirectory(std::move(directory))) {
  makeDirectories(directory_);
  // Files half-written by killed runs of this host.
  removeAllStaleTemporaries(directory_);
}

std::string CheckpointStore::pathOf(const ChunkSpec& chunk) const {
  return directory_ + "/cell-" + std::to_string(chunk.cell + 1) + "-chunk-" + std::to_string(chunk.index + 1) +
         ".json";
}

std::int64_t CheckpointStore::shardCount() const {
  const std::string path = directory_ + "/" + shardsFile;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  try {
    const auto json = nlohmann::json::parse(readWholeFile(path));
    const auto& shards = json.at("shards");
    return shards.is_number_unsigned() && shards.get<std::uint64_t>() <= static_cast<std::uint64_t>(shardCountRule.most)
               ? shards.get<std::int64_t>()
               : 0;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
}

void CheckpointStore::recordShardCount(std::int64_t shards) {
  writeFileAtomically(directory_ + "/" + shardsFile, "{\"shards\":" + std::to_string(shards) + "}\n");
}

std::string CheckpointStore::chunkText(const ChunkSpec& chunk, const ChunkResult& r) {
  const auto arguments = chunk.arguments();
  std::string text = "{\"format\":" + std::to_string(format) + ",\"pvrank\":[";
  for (std::size_t i = 0; i < arguments.size(); ++i) text += (i > 0 ? ",\"" : "\"") + arguments[i] + "\"";
  text += "],\"discard\":" + std::to_string(chunk.burnIn) + ",\"replicates\":" + std::to_string(r.replicates) +
          ",\"window\":" + std::to_string(chunk.window) + ",\"fills\":" + std::to_string(r.fills) +
          ",\"cpu_seconds\":" + shortestText(r.cpuSeconds) + ",\"histogram\":[";
  for (std::size_t i = 0; i < r.histogram.size(); ++i) {
    text += (i > 0 ? ",[" : "[") + std::to_string(r.histogram[i].first) + "," + std::to_string(r.histogram[i].second) + "]";
  }
  text += "],\"windows\":" + std::to_string(r.windows);
  const char* names[] = {"rank_windows", "zero_windows"};
  const WindowSums* sums[] = {&r.rankWindows, &r.zeroWindows};
  for (int i = 0; i < 2; ++i) {
    text += std::string(",\"") + names[i] + "\":[" + std::to_string(sums[i]->first) + "," + shortestText(sums[i]->sum) +
            "," + shortestText(sums[i]->squares) + "]";
  }
  return text + ",\"checksum\":\"" + checksumOf(arguments, chunk.burnIn, chunk.window, r) + "\"}\n";
}

ChunkResult CheckpointStore::readChunkText(const std::string& text, const ChunkSpec& chunk, const std::string& where) {
  // The file's own name apart from its directory's, so that a long
  // directory cut short in the message leaves the name to be read.
  const auto slash = where.find_last_of('/');
  const std::string named = slash == std::string::npos
                                ? "chunk file " + quoteValue(where)
                                : "chunk file " + quoteValue(where.substr(slash + 1)) + " in " +
                                      quoteValue(where.substr(0, slash));
  const auto damaged = [&named](const std::string& why) {
    return CheckpointDamaged(named + " is damaged (" + why +
                             "): delete it and run the same command again, which runs that chunk anew");
  };
  const auto another = [&named](const std::string& why) {
    return CheckpointMismatch(named + " belongs to another study (" + why +
                              "); use another --checkpoint directory, or delete the file to run that chunk again");
  };
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    throw damaged("not a chunk file: not JSON");
  }
  if (!json.is_object()) throw damaged("not a chunk file");
  const auto field = [&json, &damaged](const char* key) -> const nlohmann::json& {
    const auto found = json.find(key);
    if (found == json.end()) throw damaged(std::string("no ") + key);
    return *found;
  };
  const auto unsignedField = [&](const nlohmann::json& value, const char* what) {
    if (!value.is_number_unsigned()) throw damaged(std::string(what) + " is not a whole number of 0 or more");
    return value.get<std::uint64_t>();
  };
  const auto written = json.find("format");
  if (written == json.end() || !written->is_number_unsigned() || written->get<std::uint64_t>() != CheckpointStore::format) {
    throw another("written by another version of pvrank-study");
  }
  const auto& arguments = field("pvrank");
  if (!arguments.is_array() || arguments.size() != 8 ||
      !std::all_of(arguments.begin(), arguments.end(), [](const nlohmann::json& a) { return a.is_string(); })) {
    throw damaged("its pvrank arguments are not eight texts");
  }
  const auto planned = chunk.arguments();
  for (std::size_t i = 0; i < 8; ++i) {
    if (arguments[i].get<std::string>() != planned[i]) throw another("its pvrank arguments differ");
  }
  if (unsignedField(field("discard"), "discard") != static_cast<std::uint64_t>(chunk.burnIn) ||
      unsignedField(field("replicates"), "replicates") != static_cast<std::uint64_t>(chunk.replicates) ||
      unsignedField(field("window"), "window") != static_cast<std::uint64_t>(chunk.window)) {
    throw another("its burn-in, replicates or window differ");
  }

  ChunkResult r;
  r.replicates = chunk.replicates;
  const auto replicates = static_cast<std::uint64_t>(chunk.replicates);
  r.fills = unsignedField(field("fills"), "fills");
  if (r.fills < replicates) throw damaged("fewer fills than replicates");
  const auto& cpu = field("cpu_seconds");
  if (!cpu.is_number() || !std::isfinite(cpu.get<double>()) || cpu.get<double>() < 0.0) {
    throw damaged("cpu_seconds is not a time");
  }
  r.cpuSeconds = cpu.get<double>();

  const auto& histogram = field("histogram");
  if (!histogram.is_array()) throw damaged("its histogram is not a list");
  std::uint64_t total = 0;
  std::int64_t previous = -1;
  for (const auto& entry : histogram) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_integer()) {
      throw damaged("its histogram holds something other than [rank, count] pairs");
    }
    const auto rank = entry[0].is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                          entry[0].get<std::uint64_t>(), std::uint64_t{1} << 40))
                                                    : entry[0].get<std::int64_t>();
    if (rank < 0 || rank > chunk.params.refCount) {
      throw damaged("rank " + std::to_string(rank) + " outside 0 to refCount " + std::to_string(chunk.params.refCount));
    }
    if (rank <= previous) throw damaged("ranks not strictly ascending");
    previous = rank;
    const std::uint64_t count = unsignedField(entry[1], "a count");
    if (count < 1 || count > replicates - total) throw damaged("its counts do not add up to its replicates");
    total += count;
    r.histogram.emplace_back(static_cast<std::int32_t>(rank), count);
  }
  if (total != replicates) throw damaged("its counts do not add up to its replicates");

  r.windows = static_cast<std::int64_t>(std::min<std::uint64_t>(unsignedField(field("windows"), "windows"), replicates + 1));
  const std::int64_t expected = chunk.window > 0 ? chunk.replicates - chunk.window + 1 : 0;
  if (r.windows != expected) throw damaged("its number of windows does not fit its replicates");
  const char* names[] = {"rank_windows", "zero_windows"};
  WindowSums* sums[] = {&r.rankWindows, &r.zeroWindows};
  const std::int64_t largest[] = {chunk.window * std::max<std::int64_t>(chunk.params.refCount, 0), chunk.window};
  for (int i = 0; i < 2; ++i) {
    const auto& w = field(names[i]);
    if (!w.is_array() || w.size() != 3 || !w[0].is_number_integer() || !w[1].is_number() || !w[2].is_number()) {
      throw damaged(std::string(names[i]) + " is not three numbers");
    }
    sums[i]->first = w[0].is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                     w[0].get<std::uint64_t>(), std::uint64_t{1} << 62))
                                               : w[0].get<std::int64_t>();
    sums[i]->sum = w[1].get<double>();
    sums[i]->squares = w[2].get<double>();
    if (sums[i]->first < 0 || sums[i]->first > largest[i] || !std::isfinite(sums[i]->sum) ||
        !(sums[i]->squares >= 0.0) || !std::isfinite(sums[i]->squares)) {
      throw damaged(std::string(names[i]) + " cannot be");
    }
  }
  const auto& checksum = field("checksum");
  if (!checksum.is_string() || checksum.get<std::string>() != checksumOf(planned, chunk.burnIn, chunk.window, r)) {
    throw damaged("its checksum does not match its content");
  }
  return r;
}

std::optional<ChunkResult> CheckpointStore::load(const ChunkSpec& chunk) {
  const std::string path = pathOf(chunk);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw fileError("cannot read", path, errno);
  }
  return readChunkText(readWholeFile(path), chunk, path);
}

void CheckpointStore::save(const ChunkSpec& chunk, const ChunkResult& result) {
  // Several workers, and several shards on other machines, write here; the
  // directory was swept of stale temporaries when the store was opened.
  OutputFile file(pathOf(chunk), {"checkpoint file", false, false});
  file.commit(chunkText(chunk, result));
}

}  // namespace pvrank::study
