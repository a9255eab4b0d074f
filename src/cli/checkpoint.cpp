/*
 * Keeps finished study chunks as JSON files in a directory, and writes other files so that they
 * appear only whole. AtomicFile opens a temporary file beside its target in the constructor.
 * commit writes it, syncs it, closes it and renames it over the target, and abandon, called on any
 * failure and by the destructor, closes it and removes it. CheckpointStore::save repeats the same
 * write, sync and rename sequence, naming each temporary by host, process and per-store counter so
 * that concurrent writers never share one. load checks a chunk file's recorded arguments, burn-in
 * and replicate count against the chunk before it uses the histogram.
 */
#include "cli/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace pvrank {
namespace {

std::runtime_error systemError(const std::string& what, const std::string& path) {
  // errno is read when the exception is built, so callers build it straight after the failing
  // call, before anything else can change errno.
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

void writeAll(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      throw systemError("cannot write", path);
    }
    done += static_cast<std::size_t>(wrote);
  }
}

std::string parentOf(const std::string& path) {
  // "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".".
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename is durable once the directory is synced too.
void syncDirectory(const std::string& directory) {
  // A directory that cannot be opened or synced is passed over: the rename has already happened,
  // and only its durability is at stake.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void makeDirectories(const std::string& path) {
  std::string prefix;
  // Tries every prefix that ends before a slash, then the whole path. "a/b/c" tries "a", "a/b" and
  // "a/b/c"; "/a/b" tries "/a" and "/a/b", because the search starts past the first character.
  std::size_t at = 0;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    prefix = path.substr(0, at);
    if (prefix.empty()) continue;
    // EEXIST is accepted for every prefix, even one that is a plain file; the stat below is what
    // proves that the whole path is a directory.
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) throw systemError("cannot create directory", prefix);
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    // Set by hand so that the message reads "Not a directory" when stat succeeded on something
    // else.
    errno = ENOTDIR;
    throw systemError("cannot use checkpoint directory", path);
  }
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
  struct stat info {};
  // An existing non-regular path (a device, a pipe, a terminal) is opened as it is, without
  // O_CREAT or O_TRUNC. temporary_ stays empty, so commit only writes.
  if (::stat(path_.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw systemError("cannot open", path_);
    return;
  }
  // The process id keeps two processes that target the same path from sharing one temporary.
  temporary_ = path_ + ".tmp" + std::to_string(::getpid());
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    // Cleared so that abandon does not unlink a file this object never created.
    temporary_.clear();
    throw systemError("cannot create", path_);
  }
}

AtomicFile::~AtomicFile() { abandon(); }

void AtomicFile::commit(const std::string& text) {
  try {
    writeAll(fd_, text, path_);
    if (!temporary_.empty()) {
      // The data is synced before the rename, so the name never leads to a file whose contents are
      // still unwritten.
      if (::fsync(fd_) != 0) throw systemError("cannot write", path_);
      if (::close(fd_) != 0) {
        // The descriptor is released even when close fails; -1 keeps abandon from closing it a
        // second time.
        fd_ = -1;
        throw systemError("cannot write", path_);
      }
      fd_ = -1;
      if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw systemError("cannot rename into place", path_);
      // Cleared once the rename succeeds, so that a later abandon cannot unlink the file now at
      // path_.
      temporary_.clear();
      syncDirectory(parentOf(path_));
    }
  } catch (...) {
    abandon();
    throw;
  }
}

// Safe to call repeatedly: each step checks its own state and then resets it.
void AtomicFile::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

CheckpointStore::CheckpointStore(std::string directory) : directory_(std::move(directory)) {
  while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
  makeDirectories(directory_);
  char host[256] = {};
  // One byte is held back so that a truncated name still ends in a NUL. On failure host_ stays
  // empty.
  if (::gethostname(host, sizeof host - 1) == 0) host_ = host;
}

namespace {
const char shardsFile[] = "shards.json";
}

std::int64_t CheckpointStore::shardCount() const {
  std::ifstream in(directory_ + "/" + shardsFile);
  // A missing, unreadable or malformed file, a missing key, or a value of 0 or less all read as 0
  // shards.
  if (!in) return 0;
  try {
    const auto json = nlohmann::json::parse(in);
    const auto shards = json.at("shards").get<std::int64_t>();
    return shards > 0 ? shards : 0;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
}

void CheckpointStore::recordShardCount(std::int64_t shards) {
  // Written through AtomicFile so that a reader sees either the old count or the new one.
  AtomicFile file(directory_ + "/" + shardsFile);
  file.commit(nlohmann::json{{"shards", shards}}.dump() + "\n");
}

std::string CheckpointStore::pathOf(const study::ChunkSpec& chunk) const {
  // Cell and index count from 0 and names count from 1: cell 0, index 2 is "cell-1-chunk-3.json".
  return directory_ + "/cell-" + std::to_string(chunk.cell + 1) + "-chunk-" + std::to_string(chunk.index + 1) +
         ".json";
}

std::optional<study::ChunkResult> CheckpointStore::load(const study::ChunkSpec& chunk) {
  const std::string path = pathOf(chunk);
  struct stat info {};
  // Only ENOENT means that no chunk was saved. Any other stat failure falls through to the open,
  // which reports it.
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
  std::ifstream in(path);
  if (!in) throw systemError("cannot read", path);
  const auto refuse = [&path](const std::string& why) {
    return CheckpointMismatch(path + " " + why + "; use another --checkpoint directory, or remove the file to run "
                              "that chunk again");
  };
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception&) {
    throw refuse("is not a chunk file");
  }
  study::ChunkResult result;
  try {
    if (json.at("pvrank").get<std::vector<std::string>>() != chunk.arguments() ||
        json.at("discard").get<std::int64_t>() != chunk.burnIn ||
        json.at("replicates").get<std::int64_t>() != chunk.replicates) {
      // CheckpointMismatch is not a JSON exception, so the catch below lets it pass unchanged.
      throw refuse("belongs to another study (its pvrank arguments differ)");
    }
    result.replicates = chunk.replicates;
    result.fills = json.at("fills").get<std::uint64_t>();
    std::int64_t total = 0;
    for (const auto& entry : json.at("histogram")) {
      const auto rank = entry.at(0).get<std::int32_t>();
      const auto count = entry.at(1).get<std::uint64_t>();
      result.histogram.emplace_back(rank, count);
      total += static_cast<std::int64_t>(count);
    }
    // A chunk of 1000 replicates whose counts are 600 and 399 is refused.
    if (total != chunk.replicates) throw refuse("is damaged (its counts do not add up)");
  } catch (const nlohmann::json::exception&) {
    throw refuse("is not a chunk file");
  }
  return result;
}

void CheckpointStore::save(const study::ChunkSpec& chunk, const study::ChunkResult& result) {
  nlohmann::json json;
  json["pvrank"] = chunk.arguments();
  json["discard"] = chunk.burnIn;
  json["replicates"] = chunk.replicates;
  json["fills"] = result.fills;
  json["histogram"] = nlohmann::json::array();
  for (const auto& [rank, count] : result.histogram) json["histogram"].push_back({rank, count});
  const std::string path = pathOf(chunk);
  // Several workers, and several shards on other machines, write here.
  const std::string temporary = directory_ + "/.tmp-" + host_ + "-" + std::to_string(::getpid()) + "-" +
                                std::to_string(saved_.fetch_add(1)) + "-" + path.substr(directory_.size() + 1);
  // saved_ is atomic, so threads of one store get distinct counters; host and pid separate
  // processes and machines sharing the directory.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw systemError("cannot write checkpoint file", temporary);
  try {
    writeAll(fd, json.dump() + "\n", temporary);
    if (::fsync(fd) != 0) throw systemError("cannot write checkpoint file", temporary);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  // rename replaces any file already at path in one step. On failure the temporary is removed so
  // that it does not pile up.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw systemError("cannot rename checkpoint file into place", path);
  }
  syncDirectory(directory_);
}

}  // namespace pvrank
