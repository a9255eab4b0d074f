#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "run_pvrank.h"
#include "sim/limits.h"

namespace pvrank {
namespace {

// The limit is read once for small needs; a limit set since is seen by a
// need above the fixed size. In a child, whose address space is limited.
TEST(MemoryLimit, ReadOnceForSmallNeedsAgainForLargeOnes) {
  if (testing::sanitizerNeedsTheAddressSpace) GTEST_SKIP() << "an address-space limit under a sanitizer";
  constexpr std::uint64_t lowered = std::uint64_t{3} << 30;
  const pid_t pid = fork();
  if (pid == 0) {
    const std::uint64_t first = memoryLimitFor(1000);
    if (first <= lowered) _exit(3);  // nothing to lower here
    const rlimit limit{static_cast<rlim_t>(lowered), static_cast<rlim_t>(lowered)};
    // An emulator (qemu-user) may accept the limit without applying it.
    rlimit now{};
    if (setrlimit(RLIMIT_AS, &limit) != 0 || getrlimit(RLIMIT_AS, &now) != 0 || now.rlim_cur != limit.rlim_cur) _exit(3);
    const bool kept = memoryLimitFor(limitRereadAbove) == first;
    const bool reread = memoryLimitFor(limitRereadAbove + 1) == lowered && memoryLimit() == lowered;
    _exit(kept && reread ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the memory limit here is 3 GiB or less, or cannot be lowered";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace pvrank
