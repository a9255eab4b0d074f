/*
 * Admits chunks while their byte counts fit a limit, runs one worker thread per lane, and counts
 * the usable cores. A closed gate lets a caller enter when nothing is held or its bytes fit beside
 * those in use; each successful enter must be matched by a leave with the same bytes. runWorkers
 * polls for the lanes' end, reporting between polls.
 */
#include "study/workers.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace pvrank::study {

bool MemoryGate::enter(std::uint64_t bytes, const StopFlag& abort) {
  // closed_ is fixed at construction, so an open gate takes no lock in enter or leave.
  if (!closed_) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  // With no holders a chunk passes even above the limit.
  freed_.wait(lock, [&] { return holders_ == 0 || inUse_ + bytes <= limit_ || abort.load(); });
  // Nothing is counted here, so the caller must not call leave.
  if (abort.load()) return false;
  ++holders_;
  inUse_ += bytes;
  return true;
}

void MemoryGate::leave(std::uint64_t bytes) {
  if (!closed_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --holders_;
    inUse_ -= bytes;
  }
  freed_.notify_all();
}

void MemoryGate::wake() {
  // Under the lock, so that a worker between its test and its wait hears it.
  { std::lock_guard<std::mutex> lock(mutex_); }
  freed_.notify_all();
}

void runWorkers(std::size_t lanes, const ThreadStarter& start, const std::function<void(std::size_t)>& work,
                const std::function<void()>& report, StopFlag& abort, const std::function<void()>& wake) {
  constexpr auto reportEvery = std::chrono::milliseconds(100);
  std::mutex finishMutex;
  std::condition_variable finished;
  std::size_t running = lanes;
  const auto body = [&](std::size_t lane) {
    work(lane);
    std::lock_guard<std::mutex> lock(finishMutex);
    if (--running == 0) finished.notify_all();
  };
  std::vector<std::thread> workers;
  const auto stopAll = [&] {
    abort = true;
    wake();
    for (auto& worker : workers) {
      if (worker.joinable()) worker.join();
    }
  };
  try {
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      if (start) {
        workers.push_back(start([&body, lane] { body(lane); }));
      } else {
        workers.emplace_back(body, lane);
      }
    }
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(finishMutex);
        // Each 100 ms timeout without all lanes done calls report.
        if (finished.wait_for(lock, reportEvery, [&] { return running == 0; })) break;
      }
      report();
    }
  } catch (...) {
    stopAll();
    throw;
  }
  for (auto& worker : workers) worker.join();
}

unsigned availableCores() {
#ifdef CPU_COUNT
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  // hardware_concurrency may return 0, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace pvrank::study
