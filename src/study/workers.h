#pragma once

// Worker threads for a study's chunks, and the gate that keeps the record
// sets of the chunks under way within the memory.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "study/runner.h"

namespace pvrank::study {

// Chunks run at once only while their record sets fit in memory together;
// a chunk alone always runs (its set was checked against the limit).
class MemoryGate {
public:
  // Open (nothing counted) unless `closed`.
  MemoryGate(std::uint64_t limit, bool closed) : limit_(limit), closed_(closed) {}
  // Waits for room; false when `abort` was set meanwhile.
  bool enter(std::uint64_t bytes, const StopFlag& abort);
  void leave(std::uint64_t bytes);
  // Wakes the waiting workers, to see the abort.
  void wake();

private:
  std::uint64_t limit_;
  bool closed_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t inUse_ = 0;
  std::size_t holders_ = 0;
};

// Runs work(lane) on `lanes` threads (started by `start`, or std::thread)
// while the calling thread calls report() about every 100 ms. An exception
// from report() or from starting a thread sets `abort` and is rethrown once
// every worker has ended; `wake` is called whenever abort is set, for
// workers that wait.
void runWorkers(std::size_t lanes, const ThreadStarter& start, const std::function<void(std::size_t lane)>& work,
                const std::function<void()>& report, StopFlag& abort, const std::function<void()>& wake);

// The cores this process may use.
unsigned availableCores();

}  // namespace pvrank::study
