#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "sim/limits.h"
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
  for (std::size_t c = 0; c < result.plan.size(); ++c) {
    result.chunks[c].resize(result.plan[c].size());
    for (std::size_t k = 0; k < result.plan[c].size(); ++k, ++position) {
      const ChunkSpec& chunk = result.plan[c][k];
      if (control.store != nullptr) result.chunks[c][k] = control.store->load(chunk);
      const bool mine = control.shardCount <= 1 || position % control.shardCount == control.shardIndex;
      if (!result.chunks[c][k] && mine) {
        todo.push_back(&chunk);
        replicatesTotal += chunk.replicates;
      }
    }
  }

  // Chunks run at once only while their record sets fit in memory together;
  // a set that does not fit alone is refused as pvrank refuses it.
  const std::uint64_t limit = memoryLimit();
  for (const ChunkSpec* chunk : todo) {
    const std::int32_t n = chunk->params.testCount + chunk->params.refCount;
    if (limit != 0 && bytesForRecords(n) > limit) {
      throw std::runtime_error(std::to_string(n) + " records (testCount + refCount) need " +
                               gibibytes(bytesForRecords(n)) + ", more than this machine's " + gibibytes(limit) +
                               " of memory");
    }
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
