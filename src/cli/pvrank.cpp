#include <cstdio>

#include "cli/arguments.h"

#ifndef PVRANK_VERSION
#define PVRANK_VERSION "unknown"
#endif

// SIGPIPE keeps its inherited disposition: by default a reader that closes
// the pipe early ends the run silently, like any other filter.
int main(int argc, char** argv) { return pvrank::runCommandLine(argc, argv, stdout, stderr, PVRANK_VERSION); }
