#include <csignal>

#include "cli/study_command.h"

#ifndef PVRANK_VERSION
#define PVRANK_VERSION "unknown"
#endif

// SIGXFSZ is ignored, so that a write beyond a file-size limit fails with a
// message (and the temporary file is removed) instead of killing the run.
int main(int argc, char** argv) {
  std::signal(SIGXFSZ, SIG_IGN);
  return pvrank::runStudyCommand(argc, argv, PVRANK_VERSION);
}
