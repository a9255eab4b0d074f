#include "cli/study_command.h"

#ifndef PVRANK_VERSION
#define PVRANK_VERSION "unknown"
#endif

int main(int argc, char** argv) { return pvrank::runStudyCommand(argc, argv, PVRANK_VERSION); }
