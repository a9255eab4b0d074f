#pragma once

// The study's files: written beside and renamed into place, so that a file
// is either whole or absent whatever stops the run; temporary names unique
// to the host, the process and the file, so that a later run of the same
// command can tell a killed run's leftovers from a live run's.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/simulation.h"

namespace pvrank::study {

// A file that cannot be written, read or created; the message quotes the
// path as pvrank quotes values, with the system's reason.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
  int error = 0;  // the errno behind it, where there is one
};
// "<what> '<path>': <strerror(error)>"
FileError fileError(const std::string& what, const std::string& path, int error);

// This host's name as it appears in temporary names (at most 64 bytes, '/'
// and '-' replaced).
const std::string& hostTag();

// The temporary name prefix for a file called `name` in a directory:
// ".<name>.tmp-<host>-"; the process id and a unique part follow.
std::string temporaryPrefix(const std::string& name);

// Removes, in `directory`, the temporary files of this host whose process
// has ended and whose names start with `prefix` followed by "<pid>-": what a
// killed run left. Nothing else is touched.
void removeStaleTemporaries(const std::string& directory, const std::string& prefix);
// The same for every file's temporaries in `directory` (OutputFile's names).
void removeAllStaleTemporaries(const std::string& directory);

// Writes a file so that it appears only complete: into a uniquely named
// file beside it (made at once, so that an unwritable place is known before
// any work), synced, then renamed over it. A path that exists and is not a
// regular file (a terminal, /dev/stdout, a pipe) is written directly.
// Throws FileError: "cannot create|write <what> '<path>'", "cannot rename
// <what> into place '<path>'". Stale temporaries of the same path are
// removed first, unless the caller has swept the directory already.
class OutputFile {
public:
  struct Options {
    std::string what;  // the file in messages: "checkpoint file"
    // Sweep the directory of the path's stale temporaries first.
    bool removeStale = true;
    // Write a terminal, a pipe or /dev/stdout directly; else the path is
    // always replaced by a regular file.
    bool writeSpecialFiles = true;
  };
  explicit OutputFile(std::string path) : OutputFile(std::move(path), Options()) {}
  OutputFile(std::string path, Options options);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(std::string_view text);
  // Makes the file appear.
  void commit();
  void commit(std::string_view text) {
    write(text);
    commit();
  }
  // Removes the temporary file (the run is given up).
  void abandon();
  const std::string& path() const { return path_; }

private:
  FileError failure(const char* verb, int error, const char* after = "") const;

  std::string path_;
  std::string what_;
  std::string temporary_;
  int fd_ = -1;
};

// Where an output path leads, for telling whether two name the same file:
// the real path of its directory and its own name (or the real path of the
// file, when it exists).
std::string outputIdentity(const std::string& path);

// Writes text to a new file atomically (OutputFile).
void writeFileAtomically(const std::string& path, std::string_view text);

// Whether the path names something other than a regular file (a terminal,
// a pipe, /dev/null), which is written directly and has no place beside it
// for another file.
bool isSpecialFile(const std::string& path);

// A small file's content, read only when it is a regular file of at most
// `most` bytes (opened without waiting for a FIFO's writer); throws
// SpecialFile, FileTooLarge or FileError.
struct SpecialFile : FileError {
  using FileError::FileError;
};
struct FileTooLarge : FileError {
  using FileError::FileError;
};
std::string readRegularFile(const std::string& path, std::uint64_t most);

// A file's whole content (path "-": standard input); throws FileError
// ("<what> '<path>': <reason>"), and Stopped when stop is set while it waits
// (a pipe, a slow disk).
// Beyond `most` bytes it throws FileTooLarge (a device that never ends, a
// design larger than the memory).
std::string readWholeFile(const std::string& path, const StopFlag* stop = nullptr, const std::string& what = "cannot read",
                          std::uint64_t most = UINT64_MAX);

}  // namespace pvrank::study
