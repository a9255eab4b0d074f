/*
 * Writes output files so that readers see either the old file or a complete new one, and reads
 * input files with size limits. OutputFile opens an exclusively created temporary beside the
 * target, named from the target, the host and the process id; commit syncs it, renames it over the
 * target and syncs the directory, while abandon, also run by the destructor, closes and unlinks
 * it. Before a temporary is made, temporaries left on this host by processes that no longer exist
 * can be swept. readRegularFile refuses non-regular or oversized files, and readWholeFile streams
 * a path or standard input under a byte limit while polling a stop flag.
 */
#include "study/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/parameters.h"

namespace pvrank::study {
namespace {

// "a" gives ".", "/a" gives "/", "a/b" gives "a"; a trailing slash gives the path without it.
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// "a/b" gives "b" and "a/" gives "", which outputIdentity takes as the end of its walk.
std::string baseOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A rename is durable once the directory is synced too.
void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

FileError fileError(const std::string& what, const std::string& path, int error) {
  FileError e(what + " " + quoteValue(path) + ": " + std::strerror(error));
  e.error = error;
  return e;
}

// Computed once per process. The buffer is zeroed and gethostname gets one byte less, so the name
// stays terminated. '/' and '-' become '_' so the tag can hold no path separator and no dash, the
// character removeStaleTemporaries splits on.
const std::string& hostTag() {
  static const std::string tag = [] {
    char host[256] = {};
    std::string name = ::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' ? host : "host";
    name = name.substr(0, 64);
    for (char& c : name) {
      if (c == '/' || c == '-') c = '_';
    }
    return name;
  }();
  return tag;
}

// For "out.csv" on host h this gives ".out.csv.tmp-h-", to which OutputFile appends
// "<pid>-<counter>.<attempt>".
std::string temporaryPrefix(const std::string& name) { return "." + name + ".tmp-" + hostTag() + "-"; }

// The field after the prefix must be 1 to 10 digits and not this process's id. Names are collected
// first and unlinked only after the directory is closed, so the listing is not changed while it is
// read.
void removeStaleTemporaries(const std::string& directory, const std::string& prefix) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || !allDigits(rest.substr(0, dash)) || dash > 10) continue;
    const long pid = std::strtol(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    // Only a process that no longer exists: a live run keeps its files.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) ::unlink((directory + "/" + name).c_str());
}

// Every distinct prefix found, including those of other targets, is handed to
// removeStaleTemporaries; sorting and unique keep each prefix to one scan.
void removeAllStaleTemporaries(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  // ".<name>.tmp-<host>-<pid>-...", and the chunk files' older ".tmp-<host>-<pid>-...".
  const std::string marker = ".tmp-" + hostTag() + "-";
  std::vector<std::string> prefixes;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() < 2 || name[0] != '.') continue;
    const auto at = name.find(marker);
    if (at != std::string_view::npos) prefixes.emplace_back(name.substr(0, at + marker.size()));
  }
  ::closedir(dir);
  std::sort(prefixes.begin(), prefixes.end());
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  for (const auto& prefix : prefixes) removeStaleTemporaries(directory, prefix);
}

OutputFile::OutputFile(std::string path, Options options) : path_(std::move(path)), what_(std::move(options.what)) {
  struct stat info {};
  // An existing non-regular target such as a device or FIFO is written directly, with no
  // temporary, so commit returns at once and the destructor only closes it.
  if (options.writeSpecialFiles && ::stat(path_.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw failure("cannot open", errno);
    return;
  }
  const std::string directory = parentOf(path_);
  const std::string prefix = temporaryPrefix(baseOf(path_));
  if (options.removeStale) removeStaleTemporaries(directory, prefix);
  // O_EXCL with a name of this process's own (mkstemp would leave the
  // mode at 0600, and umask cannot be read safely beside other threads).
  static std::atomic<unsigned> made{0};
  // The counter is shared by all threads, so their names differ. On EEXIST the attempt number
  // rises; at attempt 100, or on any other error, the constructor throws.
  for (int attempt = 0;; ++attempt) {
    const std::string name = directory + "/" + prefix + std::to_string(::getpid()) + "-" +
                             std::to_string(made.fetch_add(1)) + "." + std::to_string(attempt);
    // Mode 0666 lets the umask set the final mode, as for any newly created file.
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temporary_ = name;
      return;
    }
    if (errno != EEXIST || attempt == 100) throw failure("cannot create", errno);
  }
}

OutputFile::~OutputFile() { abandon(); }

// With verb "cannot write" and what "checkpoint" the message reads "cannot write checkpoint
// <quoted path>: <strerror text>".
FileError OutputFile::failure(const char* verb, int error, const char* after) const {
  return fileError(std::string(verb) + (what_.empty() ? "" : " " + what_) + after, path_, error);
}

// Partial writes continue from where they stopped and EINTR retries. On any other error the
// temporary is removed before the throw, so the target is untouched.
void OutputFile::write(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd_, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      abandon();
      throw failure("cannot write", error);
    }
    done += static_cast<std::size_t>(wrote);
  }
}

// The data is synced and closed before the rename; renaming first could leave a partial file under
// the final name after a crash. fail saves errno before abandon, whose close and unlink may change
// it. fd_ is set to -1 before close so abandon does not close it again when close fails.
void OutputFile::commit() {
  if (temporary_.empty()) return;
  const auto fail = [this](const char* verb, const char* after = "") {
    const int error = errno;
    abandon();
    return failure(verb, error, after);
  };
  if (::fsync(fd_) != 0) throw fail("cannot write");
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw fail("cannot write");
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw fail("cannot rename", " into place");
  temporary_.clear();
  // The temporary name is cleared, since after the rename it is the target; a failed directory
  // sync is ignored.
  syncDirectory(parentOf(path_));
}

void OutputFile::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

// Trace: for "/tmp/x/new/../f" with only /tmp/x existing, rest collects "f", "..", "new"; /tmp/x
// resolves, and replaying gives /tmp/x/new, then /tmp/x, then /tmp/x/f. If no ancestor resolves,
// the path is returned as given.
std::string outputIdentity(const std::string& path) {
  // The longest part that exists, resolved; the rest, which a run may yet
  // create (a checkpoint directory), taken name by name.
  std::vector<std::string> rest;
  std::string known = path.empty() ? "." : path;
  while (known.size() > 1 && known.back() == '/') known.pop_back();
  char resolved[PATH_MAX];
  while (::realpath(known.c_str(), resolved) == nullptr) {
    const std::string base = baseOf(known);
    if (base.empty() || known == "/" || known == ".") return path;
    rest.push_back(base);
    const std::string parent = parentOf(known);
    if (parent == known) return path;
    known = parent;
  }
  std::string out = resolved;
  for (auto name = rest.rbegin(); name != rest.rend(); ++name) {
    if (name->empty() || *name == ".") continue;
    if (*name == "..") {
      const auto slash = out.find_last_of('/');
      out = slash == 0 || slash == std::string::npos ? "/" : out.substr(0, slash);
      continue;
    }
    out += (out.back() == '/' ? "" : "/") + *name;
  }
  return out;
}

bool isSpecialFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

void writeFileAtomically(const std::string& path, std::string_view text) {
  OutputFile file(path);
  file.commit(text);
}

// O_NONBLOCK keeps the open from waiting on a FIFO's writer, and fstat checks what was opened, not
// the name. If the file shrinks, read returns 0 and this is reported as EIO; if it grows, only the
// stat size is read.
std::string readRegularFile(const std::string& path, std::uint64_t most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw fileError("cannot read", path, errno);
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (!regular || size > most) {
    ::close(fd);
    if (!regular) throw SpecialFile("not a regular file: " + quoteValue(path));
    throw FileTooLarge("larger than " + std::to_string(most) + " bytes: " + quoteValue(path));
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::read(fd, &text[done], text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int error = got < 0 ? errno : EIO;
      ::close(fd);
      throw fileError("cannot read", path, error);
    }
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return text;
}

// "-" reads standard input, which is never closed. The stop flag is checked only between reads.
// The limit is tested before appending, so text never exceeds most bytes.
std::string readWholeFile(const std::string& path, const StopFlag* stop, const std::string& what, std::uint64_t most) {
  const bool standardInput = path == "-";
  const auto stopped = [stop] { return stop != nullptr && stop->load(); };
  int fd = STDIN_FILENO;
  if (!standardInput) {
    // Opening a FIFO waits for its writer: a signal then interrupts it.
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
      if (stopped()) throw Stopped();
    }
    if (fd < 0) throw fileError(what, path, errno);
  }
  const auto finish = [fd, standardInput] {
    if (!standardInput) ::close(fd);
  };
  std::string text;
  char buffer[65536];
  for (;;) {
    if (stopped()) {
      finish();
      throw Stopped();
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      finish();
      throw standardInput ? FileError(what + " from standard input: " + std::strerror(error))
                          : fileError(what, path, error);
    }
    if (got == 0) break;
    if (text.size() + static_cast<std::size_t>(got) > most) {
      finish();
      throw FileTooLarge(what + " " + (standardInput ? std::string("standard input") : quoteValue(path)) +
                         ": more than " + std::to_string(most) + " bytes");
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  finish();
  return text;
}

}  // namespace pvrank::study
