#pragma once

#include <atomic>
#include <stdexcept>
#include <string>

#include "study/study.h"

namespace pvrank {

// A checkpoint directory that does not belong to this study.
struct CheckpointMismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Finished chunks as files in a directory, one JSON file per chunk written
// beside and renamed into place, so that a file is either whole or absent
// whatever stops the run. Each file records the chunk's pvrank arguments; a
// file whose arguments differ from the plan's is not this study's and is
// refused rather than used.
class CheckpointStore : public study::ChunkStore {
public:
  // Creates the directory (and its parents) when missing.
  explicit CheckpointStore(std::string directory);

  std::optional<study::ChunkResult> load(const study::ChunkSpec& chunk) override;
  void save(const study::ChunkSpec& chunk, const study::ChunkResult& result) override;

  std::string name() const override { return directory_; }
  std::int64_t shardCount() const override;
  // Notes that the chunks are being shared out in `shards` shards, for the
  // summary run's account of what is missing.
  void recordShardCount(std::int64_t shards);

  const std::string& directory() const { return directory_; }
  std::string pathOf(const study::ChunkSpec& chunk) const;

private:
  std::string directory_;
  std::string host_;
  std::atomic<unsigned> saved_{0};
};

// Writes text to path so that the file appears only complete: into a file
// beside it, synced, then renamed over it. Paths that are not regular files
// (a terminal, /dev/stdout, a pipe) are written directly. Throws
// std::runtime_error with the reason.
class AtomicFile {
public:
  // Opens the file beside path now, so that an unwritable place is known
  // before any work is done.
  explicit AtomicFile(std::string path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void commit(const std::string& text);
  // Removes the file beside (for an interrupted run).
  void abandon();

private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
};

}  // namespace pvrank
