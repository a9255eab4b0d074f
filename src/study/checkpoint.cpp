/*
 * Keeps each chunk's result as a JSON file in a checkpoint directory, named by the chunk's key,
 * its 1-based index and, for a chunk run in part, its replicate count. Opening the store creates
 * the directory, refuses one holding the older row-named chunk files, and only then sweeps stale
 * temporaries. save writes chunkText through an OutputFile; load reads a regular file no larger
 * than largestChunkFile allows and hands it to ChunkReader. ChunkReader reports a file of another
 * study as CheckpointMismatch and a malformed or impossible file as CheckpointDamaged, checking
 * the checksum last over the canonical text of the values it parsed.
 */
#include "study/checkpoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

using Json = nlohmann::json;

const char shardsFile[] = "shards.json";

// Creates every prefix that ends before a '/', then the whole path on the last pass, since find
// then returns npos and substr takes everything; an existing prefix (EEXIST) is not an error. For
// "/a/b" the prefixes are "/a" and "/a/b".
void makeDirectories(const std::string& path) {
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    const std::string prefix = path.substr(0, at);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) throw fileError("cannot create directory", prefix, errno);
  }
  struct stat info {};
  // Reaching past this line means the path is not a usable directory. errno is kept before
  // readlink can change it, so a symbolic link whose target is absent (ENOENT) gets its own
  // message; anything else is reported as ENOTDIR.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
  const int error = errno;
  // readlink does not terminate the text, so the returned length bounds the string built from
  // target.
  char target[4096];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  if (length >= 0 && error == ENOENT) {
    throw FileError("checkpoint directory " + quoteValue(path) + " is a symbolic link to " +
                    quoteValue(std::string(target, static_cast<std::size_t>(length))) + ", which does not exist");
  }
  throw fileError("cannot use checkpoint directory", path, ENOTDIR);
}

// Chunk files of pvrank-study before the chunks of a cell were one endless
// sequence: named by row, "cell-<row>-chunk-<k>.json".
bool olderChunkFile(const std::string& name) {
  unsigned row = 0;
  unsigned chunk = 0;
  char end = 0;
  // The %c takes the character after "jso", so three conversions with an 'n' there are needed; a
  // name cut short before the n fails.
  return std::sscanf(name.c_str(), "cell-%u-chunk-%u.jso%c", &row, &chunk, &end) == 3 && end == 'n';
}

void refuseOlderChunkFiles(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  // An unreadable directory is not refused here; only the first older file found is named in the
  // message.
  if (dir == nullptr) return;
  std::string older;
  while (const dirent* entry = ::readdir(dir)) {
    if (olderChunkFile(entry->d_name)) {
      older = entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  if (!older.empty()) {
    throw CheckpointMismatch("checkpoint directory " + quoteValue(directory) +
                             " belongs to another study (its chunk files, such as " + quoteValue(older) +
                             ", were written by an older pvrank-study, of seed function version 2); use another "
                             "--checkpoint directory, or delete them to run the study anew");
  }
}

// FNV-1a, 64 bits: not a defence against someone who means harm, but any
// edit of the values changes it.
std::uint64_t fnv1a(std::string_view text) {
  // The standard 64-bit FNV-1a offset basis and prime; each byte is taken unsigned so that chars
  // above 127 hash the same on every platform.
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

std::string hex(std::uint64_t value) {
  // Sixteen zero-padded hex digits plus the terminator, so every checksum has the same length.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The six values as the chunk's pvrank arguments give them.
std::vector<std::string> cellTexts(const ChunkSpec& chunk) {
  const auto arguments = chunk.arguments();
  // Skips the first argument and takes the next six.
  return {arguments.begin() + 1, arguments.begin() + 7};
}

// What identifies a chunk, apart from how many of its replicates ran.
Json identity(const ChunkSpec& chunk) {
  // Shared by chunkText, checkIdentity and canonical, so a field added here is written, required
  // on reading and covered by the checksum at once. The chunk index is stored 1-based, as in
  // pathOf.
  Json id;
  id["seed_function_version"] = seedFunctionVersion;
  id["key"] = chunk.key;
  id["cell"] = cellTexts(chunk);
  id["occurrence"] = chunk.occurrence;
  id["base_seed"] = chunk.baseSeed;
  id["chunk"] = chunk.index + 1;
  id["size"] = chunk.size;
  id["discard"] = chunk.burnIn;
  return id;
}

Json levelsJson(const std::vector<WindowLevel>& levels) {
  Json out = Json::array();
  for (const WindowLevel& l : levels) {
    // Eight numbers in a fixed order (size, windows, then first, sum and squares for rank and for
    // zero), which readLevel reads back by position.
    out.push_back({l.size, l.windows, l.rank.first, l.rank.sum, l.rank.squares, l.zero.first, l.zero.sum,
                   l.zero.squares});
  }
  return out;
}

// The values of a chunk in one canonical text, whatever the file's layout.
std::string canonical(const ChunkSpec& chunk, const ChunkResult& r) {
  // Built from values, not from the file's text, so key order and spacing in the JSON do not
  // matter; doubles go through shortestText so the text rebuilt from parsed values matches the one
  // written.
  std::string text = "pvrank-study chunk " + std::to_string(CheckpointStore::format) + ";" + identity(chunk).dump() +
                     ";pvrank=";
  for (const auto& argument : chunk.arguments()) text += argument + ",";
  text += ";replicates=" + std::to_string(r.replicates) + ";fills=" + std::to_string(r.fills) +
          ";cpu_seconds=" + shortestText(r.cpuSeconds) + ";histogram=";
  for (const auto& [rank, count] : r.histogram) text += std::to_string(rank) + ":" + std::to_string(count) + ",";
  text += ";windows=";
  for (const WindowLevel& l : r.levels) {
    text += std::to_string(l.size) + "," + std::to_string(l.windows);
    for (const WindowSums* w : {&l.rank, &l.zero}) {
      text += "," + std::to_string(w->first) + "," + shortestText(w->sum) + "," + shortestText(w->squares);
    }
    text += ";";
  }
  return text;
}

std::string checksumOf(const ChunkSpec& chunk, const ChunkResult& r) { return "fnv1a64:" + hex(fnv1a(canonical(chunk, r))); }

// Reads one chunk file's content against the chunk the plan expects.
class ChunkReader {
public:
  ChunkReader(const ChunkSpec& chunk, const std::string& where) : chunk_(chunk) {
    // The file's own name apart from its directory's, so that a long
    // directory cut short in the message leaves the name to be read.
    const auto slash = where.find_last_of('/');
    // With no slash the whole path is quoted as the name.
    named_ = slash == std::string::npos ? "chunk file " + quoteValue(where)
                                        : "chunk file " + quoteValue(where.substr(slash + 1)) + " in " +
                                              quoteValue(where.substr(0, slash));
  }

  // Never returns, so a caller such as load needs no value after calling it.
  [[noreturn]] void refuse(const std::string& why) const { throw damaged(why); }

  // Order matters: format and identity come first so that another study's file is a mismatch, not
  // damage; a different replicate count returns otherLength before any further field is checked;
  // the checksum is checked last, over the values that passed the range checks.
  StoredChunk read(const std::string& text) {
    try {
      json_ = Json::parse(text);
    } catch (const Json::exception&) {
      throw damaged("not a chunk file: not JSON");
    }
    if (!json_.is_object()) throw damaged("not a chunk file");
    checkIdentity();
    StoredChunk stored;
    if (unsignedField("replicates") != static_cast<std::uint64_t>(chunk_.replicates)) {
      stored.state = StoredChunk::State::otherLength;
      return stored;
    }
    checkArguments();
    ChunkResult& r = stored.result;
    r.replicates = chunk_.replicates;
    readCounts(r);
    readLevels(r);
    const auto& checksum = field("checksum");
    // The checksum is recomputed from the planned chunk and the parsed result, so an edit that
    // keeps every value in range still fails here.
    if (!checksum.is_string() || checksum.get<std::string>() != checksumOf(chunk_, r)) {
      throw damaged("its checksum does not match its content");
    }
    stored.state = StoredChunk::State::found;
    return stored;
  }

private:
  CheckpointDamaged damaged(const std::string& why) const {
    return CheckpointDamaged(named_ + " is damaged (" + why +
                             "): delete it and run the same command again, which runs that chunk anew");
  }
  CheckpointMismatch another(const std::string& why) const {
    return CheckpointMismatch(named_ + " belongs to another study (" + why +
                              "); use another --checkpoint directory, or delete the file to run that chunk again");
  }
  const Json& field(const char* key) const {
    const auto found = json_.find(key);
    // A missing field is damage, even in checkIdentity.
    if (found == json_.end()) throw damaged(std::string("no ") + key);
    return *found;
  }
  std::uint64_t whole(const Json& value, const std::string& what) const {
    // nlohmann's is_number_unsigned is false for negative and floating-point values, so both are
    // refused.
    if (!value.is_number_unsigned()) throw damaged(what + " is not a whole number of 0 or more");
    return value.get<std::uint64_t>();
  }
  std::uint64_t unsignedField(const char* key) const { return whole(field(key), key); }

  // A file without a format, or of another one, is a mismatch before any identity key is compared;
  // each key of the expected identity must then be present and equal.
  void checkIdentity() const {
    const auto written = json_.find("format");
    if (written == json_.end() || !written->is_number_unsigned() ||
        written->get<std::uint64_t>() != CheckpointStore::format) {
      throw another("written by another version of pvrank-study");
    }
    const Json expected = identity(chunk_);
    for (const auto& [key, value] : expected.items()) {
      if (field(key.c_str()) != value) throw another("its " + key + " differs");
    }
  }

  void checkArguments() const {
    const auto& arguments = field("pvrank");
    // The count and the all-texts test are damage; a difference in any text from the plan is a
    // mismatch.
    if (!arguments.is_array() || arguments.size() != parameter::count ||
        !std::all_of(arguments.begin(), arguments.end(), [](const Json& a) { return a.is_string(); })) {
      throw damaged("its pvrank arguments are not eight texts");
    }
    const auto planned = chunk_.arguments();
    for (std::size_t i = 0; i < planned.size(); ++i) {
      if (arguments[i].get<std::string>() != planned[i]) throw another("its pvrank arguments differ");
    }
  }

  void readCounts(ChunkResult& r) const {
    const auto replicates = static_cast<std::uint64_t>(chunk_.replicates);
    r.fills = unsignedField("fills");
    // A fill draws at least one value: days of a fast machine's work at most.
    if (r.fills < replicates || r.fills > (std::uint64_t{1} << 56)) throw damaged("fills that cannot be");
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
      // A large unsigned rank is clamped to 2^40 before the signed cast, so a value such as 2^63 +
      // 5 cannot wrap negative and slip past the range test below; it fails as out of range
      // instead.
      const auto rank = entry[0].is_number_unsigned()
                            ? static_cast<std::int64_t>(std::min<std::uint64_t>(entry[0].get<std::uint64_t>(), std::uint64_t{1} << 40))
                            : entry[0].get<std::int64_t>();
      if (rank < 0 || rank > chunk_.params.refCount) {
        throw damaged("rank " + std::to_string(rank) + " outside 0 to refCount " + std::to_string(chunk_.params.refCount));
      }
      // Strictly ascending ranks also rule out a rank listed twice.
      if (rank <= previous) throw damaged("ranks not strictly ascending");
      previous = rank;
      const std::uint64_t count = whole(entry[1], "a count");
      // total never exceeds replicates, so the subtraction cannot wrap and the sum cannot
      // overflow. With 10 replicates and 7 counted, a count of 4 exceeds the 3 left and is
      // refused.
      if (count < 1 || count > replicates - total) throw damaged("its counts do not add up to its replicates");
      total += count;
      r.histogram.emplace_back(static_cast<std::int32_t>(rank), count);
    }
    // Counts that stop short of the replicates are refused here.
    if (total != replicates) throw damaged("its counts do not add up to its replicates");
  }

  // One window size's sums, which must be possible for windows of ranks
  // from 0 to refCount (and of indicators from 0 to 1).
  void readLevel(const Json& entry, std::int64_t size, WindowLevel& level) const {
    const std::string what = "its windows of " + std::to_string(size);
    if (!entry.is_array() || entry.size() != 8 || !std::all_of(entry.begin(), entry.end(), [](const Json& v) {
          return v.is_number();
        })) {
      throw damaged(what + " are not eight numbers");
    }
    level.size = size;
    if (whole(entry[0], what) != static_cast<std::uint64_t>(size)) throw damaged(what + " are not where they belong");
    // The window count follows from the replicates and the stride; with a stride of 50, 1000
    // replicates and windows of 100 give 900 / 50 + 1 = 19.
    const std::int64_t expected = (chunk_.replicates - size) / windowStride(size) + 1;
    if (whole(entry[1], what) != static_cast<std::uint64_t>(expected)) throw damaged(what + " do not fit its replicates");
    level.windows = expected;
    const double windows = static_cast<double>(expected);
    // A window of ranks sums to at most size × refCount (a negative refCount counts as 0); a
    // window of 0/1 indicators sums to at most size.
    const double largest[] = {static_cast<double>(size) * std::max(chunk_.params.refCount, 0), static_cast<double>(size)};
    WindowSums* sums[] = {&level.rank, &level.zero};
    for (int i = 0; i < 2; ++i) {
      const Json& first = entry[static_cast<std::size_t>(2 + 3 * i)];
      if (!first.is_number_integer()) throw damaged(what + " cannot be");
      sums[i]->first = first.get<std::int64_t>();
      sums[i]->sum = entry[static_cast<std::size_t>(3 + 3 * i)].get<double>();
      sums[i]->squares = entry[static_cast<std::size_t>(4 + 3 * i)].get<double>();
      // Each window's distance from the first lies within +-largest: so the
      // sums, and (Cauchy-Schwarz) sum^2 <= windows x squares.
      const double bound = largest[i];
      // The tolerances, 1e-12 relative and 1e-9 absolute, allow for rounding in the accumulated
      // sums without letting an impossible pair through.
      const bool possible = sums[i]->first >= 0 && static_cast<double>(sums[i]->first) <= bound &&
                            std::fabs(sums[i]->sum) <= windows * bound && sums[i]->squares >= 0.0 &&
                            sums[i]->squares <= windows * bound * bound &&
                            sums[i]->sum * sums[i]->sum <= windows * sums[i]->squares * (1.0 + 1e-12) + 1e-9;
      if (!possible) throw damaged(what + " cannot be");
    }
  }

  void readLevels(ChunkResult& r) const {
    const auto& windows = field("windows");
    if (!windows.is_array()) throw damaged("its windows are not a list");
    // A chunk without windows must store an empty list; otherwise one entry per size from
    // windowSizes, in that order.
    const auto sizes = chunk_.windows ? windowSizes(chunk_.replicates) : std::vector<std::int64_t>();
    if (windows.size() != sizes.size()) throw damaged("its windows do not fit its replicates");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      WindowLevel level;
      readLevel(windows[i], sizes[i], level);
      r.levels.push_back(level);
    }
  }

  const ChunkSpec& chunk_;
  std::string named_;
  Json json_;
};

// The largest chunk file a chunk can have: its fields and one histogram
// entry for every rank it may hold.
std::uint64_t largestChunkFile(const ChunkSpec& chunk) {
  // At most one histogram entry per distinct rank, which is never more than the replicates or
  // refCount + 1. With refCount 99 and a million replicates: 100 ranks, 65536 + 4800 = 70336
  // bytes.
  const auto ranks = static_cast<std::uint64_t>(std::min<std::int64_t>(chunk.replicates, std::int64_t{chunk.params.refCount} + 1));
  return 65536 + 48 * ranks;
}

}  // namespace

bool isStoreFileName(const std::string& name) {
  // True for the shard count file and for any name pathOf can give.
  if (name == shardsFile) return true;
  // "<16 hex digits>-<k>.json" or "-<k>-<r>.json".
  if (name.size() < 23 || name.compare(name.size() - 5, 5, ".json") != 0 || name[16] != '-') return false;
  // Only lowercase hex is accepted; position 16 is the '-', so any result below 16 marks a bad
  // digit.
  if (name.find_first_not_of("0123456789abcdef") < 16) return false;
  // The text between the '-' after the key and ".json": one number, or two joined by a single '-';
  // leading, trailing or doubled dashes are refused.
  const std::string numbers = name.substr(17, name.size() - 22);
  if (numbers.empty() || numbers.front() == '-' || numbers.back() == '-') return false;
  return numbers.find_first_not_of("0123456789-") == std::string::npos &&
         std::count(numbers.begin(), numbers.end(), '-') <= 1;
}

std::string storeDirectory(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

CheckpointStore::CheckpointStore(std::string directory) : directory_(storeDirectory(std::move(directory))) {
  // Temporaries are swept only after the directory exists and is not another study's.
  makeDirectories(directory_);
  refuseOlderChunkFiles(directory_);
  // Files half-written by killed runs of this host.
  removeAllStaleTemporaries(directory_);
}

std::string CheckpointStore::pathOf(const ChunkSpec& chunk) const {
  // A chunk run in part has a name of its own: a study of fewer replicates
  // keeps the whole chunk for one of more.
  const std::string part = chunk.replicates < chunk.size ? "-" + std::to_string(chunk.replicates) : "";
  return directory_ + "/" + chunk.key + "-" + std::to_string(chunk.index + 1) + part + ".json";
}

std::int64_t CheckpointStore::shardCount() const {
  const std::string path = directory_ + "/" + shardsFile;
  struct stat info {};
  // No file, an unreadable or unparsable one, a missing key, or a value above shardCountRule.most
  // all give 0.
  if (::stat(path.c_str(), &info) != 0) return 0;
  try {
    // json.at throws a Json::exception for a missing key, caught below.
    const auto json = Json::parse(readRegularFile(path, 4096));
    const auto& shards = json.at("shards");
    return shards.is_number_unsigned() && shards.get<std::uint64_t>() <= static_cast<std::uint64_t>(shardCountRule.most)
               ? shards.get<std::int64_t>()
               : 0;
  } catch (const Json::exception&) {
    return 0;
  } catch (const FileError&) {
    return 0;
  }
}

void CheckpointStore::recordShardCount(std::int64_t shards) {
  writeFileAtomically(directory_ + "/" + shardsFile, "{\"shards\":" + std::to_string(shards) + "}\n");
}

std::string CheckpointStore::chunkText(const ChunkSpec& chunk, const ChunkResult& r) {
  Json out;
  out["format"] = format;
  const Json id = identity(chunk);
  // Identity keys sit at the top level beside format, where checkIdentity looks them up.
  for (const auto& [key, value] : id.items()) out[key] = value;
  out["pvrank"] = chunk.arguments();
  out["replicates"] = r.replicates;
  out["fills"] = r.fills;
  out["cpu_seconds"] = r.cpuSeconds;
  Json histogram = Json::array();
  for (const auto& [rank, count] : r.histogram) histogram.push_back({rank, count});
  out["histogram"] = std::move(histogram);
  out["windows"] = levelsJson(r.levels);
  // The checksum is taken from the same values written above, which ChunkReader rebuilds in the
  // same canonical text.
  out["checksum"] = checksumOf(chunk, r);
  return out.dump() + "\n";
}

StoredChunk CheckpointStore::readChunkText(const std::string& text, const ChunkSpec& chunk, const std::string& path) {
  // The path only names the file in messages; the text is what is checked.
  return ChunkReader(chunk, path).read(text);
}

StoredChunk CheckpointStore::load(const ChunkSpec& chunk) {
  const std::string path = pathOf(chunk);
  // Not blocking on a FIFO, and nothing but a regular file of a size a chunk
  // can have: a device or a pipe in its place is damage, not a chunk.
  const ChunkReader reader(chunk, path);
  std::string text;
  try {
    text = readRegularFile(path, largestChunkFile(chunk));
  } catch (const SpecialFile&) {
    reader.refuse("not a regular file");
  } catch (const FileTooLarge&) {
    reader.refuse("larger than a chunk file can be");
  } catch (const FileError& e) {
    // Absent (or deleted since a listing): run that chunk. Asking again
    // would race with another shard putting it in place meanwhile.
    if (e.error == ENOENT) return {};
    throw;
  }
  return readChunkText(text, chunk, path);
}

void CheckpointStore::save(const ChunkSpec& chunk, const ChunkResult& result) {
  // Several workers, and several shards on other machines, write here; the
  // directory was swept of stale temporaries when the store was opened.
  OutputFile file(pathOf(chunk), {"checkpoint file", false, false});
  file.commit(chunkText(chunk, result));
}

}  // namespace pvrank::study
