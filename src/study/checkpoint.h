#pragma once

#include <string>

#include "study/store.h"

namespace pvrank::study {

// A checkpoint directory as the store names it: without trailing slashes.
std::string storeDirectory(std::string path);

// Finished chunks as files in a directory, one JSON file per chunk written
// beside and renamed into place, so that a file is either whole or absent
// whatever stops the run. Each file records the chunk's pvrank arguments and
// a checksum of its content. A file whose arguments differ from the plan's
// is another study's and is refused with CheckpointMismatch; a file that is
// not whole, not consistent (ranks, counts and fills that cannot be) or whose
// checksum does not match is refused with CheckpointDamaged.
class CheckpointStore : public ChunkStore {
public:
  // Creates the directory (and its parents) when missing, and removes what
  // killed runs of this host left half-written there.
  explicit CheckpointStore(std::string directory);

  std::optional<ChunkResult> load(const ChunkSpec& chunk) override;
  void save(const ChunkSpec& chunk, const ChunkResult& result) override;
  std::string name() const override { return directory_; }
  std::int64_t shardCount() const override;
  // Notes that the chunks are being shared out in `shards` shards, for the
  // summary run's account of what is missing.
  void recordShardCount(std::int64_t shards);

  const std::string& directory() const { return directory_; }
  std::string pathOf(const ChunkSpec& chunk) const;

  // A chunk file's text, and the result it holds (throwing as load does;
  // `path` names the file in messages).
  static std::string chunkText(const ChunkSpec& chunk, const ChunkResult& result);
  static ChunkResult readChunkText(const std::string& text, const ChunkSpec& chunk, const std::string& path);
  static constexpr int format = 2;

private:
  std::string directory_;
};

}  // namespace pvrank::study
