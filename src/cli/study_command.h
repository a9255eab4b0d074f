#pragma once

namespace pvrank {

// The whole of pvrank-study behind main(): options, the design, the run and
// its files. Returns the exit status (0 done, 1 failure while running,
// 2 usage or design error, 128 + signal when interrupted).
int runStudyCommand(int argc, char** argv, const char* version);

}  // namespace pvrank
