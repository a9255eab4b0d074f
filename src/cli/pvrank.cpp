#include <csignal>
#include <cstdio>

#include "cli/arguments.h"

#ifndef PVRANK_VERSION
#define PVRANK_VERSION "unknown"
#endif

// SIGPIPE keeps its inherited disposition: by default a reader that closes
// the pipe early ends the run silently, like any other filter. SIGXFSZ is
// ignored, so that a write beyond a file-size limit fails and the cut line
// is taken back off instead of the process dying mid-line.
int main(int argc, char** argv) {
  std::signal(SIGXFSZ, SIG_IGN);
  return pvrank::runCommandLine(argc, argv, stdout, stderr, PVRANK_VERSION);
}
