#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "sim/limits.h"
#include "sim/parameters.h"
#include "study/study.h"

namespace pvrank::study {
namespace {

unsigned availableCores() {
#ifdef CPU_COUNT
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// Ranks up to this many are counted in an array, larger ones in a map.
constexpr std::int32_t denseRanks = 1 << 16;

ChunkResult runChunk(const ChunkSpec& chunk, const StopFlag* stop) {
  Simulation simulation(chunk.params, stop);
  for (std::int64_t i = 0; i < chunk.burnIn; ++i) simulation.next();
  const std::uint64_t fillsBefore = simulation.fills();
  std::vector<std::uint64_t> dense(static_cast<std::size_t>(std::min(chunk.params.refCount, denseRanks - 1)) + 1, 0);
  std::map<std::int32_t, std::uint64_t> sparse;
  for (std::int64_t i = 0; i < chunk.replicates; ++i) {
    const std::int32_t rank = simulation.next();
    if (static_cast<std::size_t>(rank) < dense.size()) {
      ++dense[static_cast<std::size_t>(rank)];
    } else {
      ++sparse[rank];
    }
  }
  ChunkResult result;
  result.replicates = chunk.replicates;
  result.fills = simulation.fills() - fillsBefore;
  for (std::size_t rank = 0; rank < dense.size(); ++rank) {
    if (dense[rank] != 0) result.histogram.emplace_back(static_cast<std::int32_t>(rank), dense[rank]);
  }
  result.histogram.insert(result.histogram.end(), sparse.begin(), sparse.end());
  return result;
}

}  // namespace

MissingChunks::MissingChunks(std::int64_t missing_, std::int64_t total_, std::vector<Chunk> first_, std::string store_,
                             std::int64_t shards_, std::vector<std::int64_t> shardsMissing_)
    : std::runtime_error(""),
      missing(missing_),
      total(total_),
      first(std::move(first_)),
      store(std::move(store_)),
      shards(shards_),
      shardsMissing(std::move(shardsMissing_)) {
  static_cast<std::runtime_error&>(*this) = std::runtime_error(message("--require-complete"));
}

std::string MissingChunks::message(const std::string& option) const {
  std::string text = std::to_string(missing) + " of " + std::to_string(total) + " chunks are missing from " +
                     quoteValue(store) + " (";
  for (std::size_t i = 0; i < first.size(); ++i) {
    text += (i > 0 ? ", " : "") + std::string("cell ") + std::to_string(first[i].cell + 1) + " chunk " +
            std::to_string(first[i].index + 1);
  }
  text += static_cast<std::int64_t>(first.size()) < missing ? ", ...)" : ")";
  if (shards > 0) {
    text += "; their shards (of " + std::to_string(shards) + "): ";
    for (std::size_t i = 0; i < shardsMissing.size(); ++i) text += (i > 0 ? "," : "") + std::to_string(shardsMissing[i]);
  }
  return text + "; run those again, or leave out " + option + " to run them here";
}

bool StudyResult::complete() const {
  for (const auto& cell : chunks) {
    for (const auto& chunk : cell) {
      if (!chunk) return false;
    }
  }
  return true;
}

StudyResult runStudy(const Design& design, const StudyOptions& options, const RunControl& control) {
  const std::string error = checkOptions(options);
  if (!error.empty()) throw std::invalid_argument(error);

  StudyResult result;
  result.plan = planChunks(design, options);
  result.chunks.resize(result.plan.size());
  std::vector<const ChunkSpec*> todo;
  std::int64_t position = 0;
  std::int64_t replicatesTotal = 0;
  StoreSurvey survey;
  std::vector<MissingChunks::Chunk> missing;
  constexpr std::size_t missingListed = 5;
  std::int64_t missingCount = 0;
  for (std::size_t c = 0; c < result.plan.size(); ++c) {
    result.chunks[c].resize(result.plan[c].size());
    for (std::size_t k = 0; k < result.plan[c].size(); ++k, ++position) {
      const ChunkSpec& chunk = result.plan[c][k];
      if (control.store != nullptr) result.chunks[c][k] = control.store->load(chunk);
      ++survey.chunksTotal;
      if (result.chunks[c][k]) {
        ++survey.chunksFound;
        continue;
      }
      ++missingCount;
      if (missing.size() < missingListed) missing.push_back({c, static_cast<std::int64_t>(k), position});
      const bool mine = control.shardCount <= 1 || position % control.shardCount == control.shardIndex;
      if (mine) {
        todo.push_back(&chunk);
        replicatesTotal += chunk.replicates;
      }
    }
  }
  survey.chunksToRun = static_cast<std::int64_t>(todo.size());
  if (control.requireComplete && control.shardCount <= 1 && missingCount > 0) {
    const std::string name = control.store != nullptr ? control.store->name() : std::string();
    const std::int64_t shards = control.store != nullptr ? control.store->shardCount() : 0;
    std::vector<std::int64_t> shardsMissing;
    if (shards > 0) {
      std::vector<bool> hit(static_cast<std::size_t>(shards), false);
      std::int64_t at = 0;
      for (std::size_t c = 0; c < result.plan.size(); ++c) {
        for (std::size_t k = 0; k < result.plan[c].size(); ++k, ++at) {
          if (!result.chunks[c][k]) hit[static_cast<std::size_t>(at % shards)] = true;
        }
      }
      for (std::int64_t s = 0; s < shards; ++s) {
        if (hit[static_cast<std::size_t>(s)]) shardsMissing.push_back(s + 1);
      }
    }
    throw MissingChunks(missingCount, survey.chunksTotal, std::move(missing), name, shards, std::move(shardsMissing));
  }
  if (control.surveyed) control.surveyed(survey);

  // Chunks run at once only while their record sets fit in memory together;
  // a set that does not fit alone is refused as pvrank refuses it.
  const std::uint64_t limit = memoryLimit();
  for (const ChunkSpec* chunk : todo) {
    const std::string refusal = memoryRefusal(chunk->params.testCount + chunk->params.refCount);
    if (!refusal.empty()) throw std::runtime_error(refusal);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0;
  std::uint64_t memoryInUse = 0;
  std::size_t running = 0;
  Progress progress;
  progress.chunksTotal = static_cast<std::int64_t>(todo.size());
  progress.replicatesTotal = replicatesTotal;
  std::exception_ptr failure;
  StopFlag abort{false};

  const auto work = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (next == todo.size() || abort) break;
      const ChunkSpec& chunk = *todo[next];
      const std::uint64_t bytes = bytesForRecords(chunk.params.testCount + chunk.params.refCount);
      if (limit != 0 && running > 0 && memoryInUse + bytes > limit) {
        changed.wait(lock);
        continue;
      }
      ++next;
      ++running;
      memoryInUse += bytes;
      lock.unlock();
      std::exception_ptr caught;
      try {
        ChunkResult chunkResult = runChunk(chunk, &abort);
        if (control.store != nullptr) control.store->save(chunk, chunkResult);
        result.chunks[chunk.cell][static_cast<std::size_t>(chunk.index)] = std::move(chunkResult);
      } catch (const Stopped&) {
      } catch (...) {
        caught = std::current_exception();
      }
      lock.lock();
      --running;
      memoryInUse -= bytes;
      if (caught && !failure) failure = caught;
      if (caught) abort = true;
      if (!caught && !abort) {
        ++progress.chunksDone;
        progress.replicatesDone += chunk.replicates;
      }
      changed.notify_all();
    }
  };

  const std::size_t wanted = options.jobs == 0 ? availableCores() : options.jobs;
  const std::size_t jobs = std::min(wanted, std::max<std::size_t>(todo.size(), 1));
  std::vector<std::thread> workers;
  for (std::size_t j = 0; j < jobs; ++j) workers.emplace_back(work);
  bool stopped = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      const bool done = (next == todo.size() || abort) && running == 0;
      if (done) break;
      changed.wait_for(lock, std::chrono::milliseconds(100));
      const Progress now = progress;
      lock.unlock();
      if (control.progress) control.progress(now);
      const bool stopNow = control.stop != nullptr && control.stop->load();
      lock.lock();
      if (stopNow && !abort) {
        stopped = true;
        abort = true;
        changed.notify_all();
      }
    }
  }
  for (auto& worker : workers) worker.join();
  if (failure) std::rethrow_exception(failure);
  if (stopped) throw Stopped();
  if (control.progress) control.progress(progress);
  return result;
}

}  // namespace pvrank::study
