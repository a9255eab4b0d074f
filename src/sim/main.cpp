/*
 * Entry point for the command line. `--help`/`-h` or `--version`, when given alone, print text and
 * exit. Otherwise it needs at least eight arguments, converts them with `convertArguments`, and
 * runs the simulation. The callback prints each replicate's rank on its own line and flushes it.
 * Exit status is 2 for command-line errors, 1 for memory or write failures and 0 otherwise.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "sim/arguments.h"
#include "sim/simulation.h"

#ifndef PVRANK_VERSION
// A build may define PVRANK_VERSION; without it `--version` prints "unknown".
#define PVRANK_VERSION "unknown"
#endif

namespace {

const char usageLine[] = "usage: pvrank runs noncentrality testCount refCount alpha independent df seed";

const char helpText[] =
    "usage: pvrank runs noncentrality testCount refCount alpha independent df seed\n"
    "\n"
    "Simulates ranked p-values: each replicate fills testCount test-group and\n"
    "refCount reference-group p-values, fills again until the smallest p-value\n"
    "is at most alpha, and prints how many reference p-values rank ahead of the\n"
    "best test-group p-value, one line per replicate.\n"
    "\n"
    "  runs           integer  number of replicates (output lines)\n"
    "  noncentrality  decimal  noncentrality of the test statistics' chi-square law;\n"
    "                          0 makes test p-values plain uniforms\n"
    "  testCount      integer  test-group p-values per fill\n"
    "  refCount       integer  reference-group p-values per fill\n"
    "  alpha          decimal  accept a fill when its smallest p-value is <= alpha\n"
    "  independent    integer  nonzero: independent uniform reference p-values;\n"
    "                          0: p-values of an Ornstein-Uhlenbeck process\n"
    "  df             decimal  degrees of freedom of the chi-square laws\n"
    "  seed           integer  generator seed (32-bit)\n"
    "\n"
    "Exit status: 0 success, 1 failure while running, 2 command-line error.\n";

// Prints the problem and then the usage line to stderr, and returns status 2 so that callers can
// return it directly.
int usageError(const std::string& what) {
  std::fprintf(stderr, "pvrank: %s\n%s\n", what.c_str(), usageLine);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Help and version are recognised only as the sole argument; "--help" among other arguments
  // falls through to the count check.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(helpText, stdout);
    // A failed flush, such as on a closed stdout, turns success into status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("pvrank %s\n", PVRANK_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // Example: argc 5 gives "expected 8 arguments, got 4"; a bare command gives "missing arguments".
  if (argc < 9) {
    return usageError(argc == 1 ? std::string("missing arguments")
                                : "expected 8 arguments, got " + std::to_string(argc - 1));
  }

  const pvrank::ConvertedArguments converted = pvrank::convertArguments(argv + 1);
  if (!converted.ok()) return usageError(converted.error);

  int writeError = 0;
  try {
    // Each line is flushed as soon as it is printed, so a reader sees every rank as it comes; on
    // the first failed print or flush the callback keeps errno and returns false.
    pvrank::runSimulation(converted.params, [&writeError](std::int32_t rank) {
      if (std::printf("%d\n", static_cast<int>(rank)) < 0 || std::fflush(stdout) != 0) {
        writeError = errno;
        return false;
      }
      return true;
    });
  } catch (const std::bad_alloc&) {
    // The sum is taken in long long, so two counts near the 32-bit maximum do not overflow.
    std::fprintf(stderr, "pvrank: not enough memory for %lld records\n",
                 static_cast<long long>(converted.params.testCount) + converted.params.refCount);
    return 1;
  }
  // A reader that closed the pipe early wanted no more lines: end quietly.
  if (writeError == EPIPE) return 1;
  // Any other write error is reported with its strerror text.
  if (writeError != 0) {
    std::fprintf(stderr, "pvrank: cannot write the results: %s\n", std::strerror(writeError));
    return 1;
  }
  return 0;
}
