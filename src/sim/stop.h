#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>

namespace pvrank {

// Set from another thread to end a run; the run then throws Stopped. Front
// ends that answer Ctrl-C or a user interrupt use it.
using StopFlag = std::atomic<bool>;

// Called on the run's own thread each time it looks at its stop flag: a
// front end that runs the engine on its caller's thread looks for the user's
// interrupt there (no thread of its own to watch) and sets the flag.
using StopPoll = std::function<void()>;

struct Stopped : std::exception {
  const char* what() const noexcept override { return "stopped"; }
};

// Looks at a stop flag once every `interval` units of work (a unit is a
// value drawn or a record handled, 1 to 20 ns: a look every 0.3 ms at most)
// and throws Stopped once it is set. Without a flag it does nothing.
class StopCheck {
public:
  static constexpr std::size_t interval = std::size_t{1} << 14;
  // The units an exact p-value counts for (a few microseconds).
  static constexpr std::size_t pValueWork = 1024;

  explicit StopCheck(const StopFlag* flag = nullptr, const StopPoll* poll = nullptr) : flag_(flag), poll_(poll) {}

  void operator()(std::size_t units) {
    unchecked_ += units;
    if (unchecked_ >= interval) {
      unchecked_ = 0;
      now();
    }
  }

  void now() const {
    if (poll_ != nullptr) (*poll_)();
    if (flag_ != nullptr && flag_->load(std::memory_order_relaxed)) throw Stopped();
  }

private:
  const StopFlag* flag_;
  const StopPoll* poll_;
  std::size_t unchecked_ = 0;
};

}  // namespace pvrank
