#pragma once

#include <string>

#include "study/store.h"

namespace pvrank::study {

// A checkpoint directory as the store names it: without trailing slashes.
std::string storeDirectory(std::string path);
// Whether a checkpoint directory's file of this name is the store's own (a
// chunk file, or the record of the shard count), which no output may take.
bool isStoreFileName(const std::string& name);

// Finished chunks as files in a directory, one JSON file per chunk written
// beside and renamed into place, so that a file is either whole or absent
// whatever stops the run. A chunk's file is named by its cell's key and its
// place in the cell's sequence ("<key>-<k>.json", or "<key>-<k>-<r>.json"
// for the first r replicates of the chunk, the last chunk of a study), so
// that rows may be added, removed or reordered and the number of replicates
// changed; it records what identifies the chunk (the cell's
// values and occurrence, the base seed, the burn-in, its place and size),
// its pvrank arguments and a checksum of its content. A file of the same
// chunk run for another number of replicates is the last chunk of a study
// of other replicates, to be run again. A file whose identity differs from
// the plan's is another study's and is refused with CheckpointMismatch, as
// is a directory holding an older pvrank-study's chunk files; a file that is
// not whole, not a regular file, not consistent (ranks, counts, fills and
// window sums that cannot be) or whose checksum does not match is refused
// with CheckpointDamaged.
class CheckpointStore : public ChunkStore {
public:
  // Creates the directory (and its parents) when missing, refuses one of an
  // older pvrank-study, and removes what killed runs of this host left
  // half-written there.
  explicit CheckpointStore(std::string directory);

  StoredChunk load(const ChunkSpec& chunk) override;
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
  static StoredChunk readChunkText(const std::string& text, const ChunkSpec& chunk, const std::string& path);
  static constexpr int format = 3;

private:
  std::string directory_;
};

}  // namespace pvrank::study
