#pragma once

// Runs the pvrank executable as a user would and captures what it prints.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace pvrank::testing {

struct ProgramResult {
  int status = -1;  // exit status, or 128 + signal
  bool timedOut = false;
  std::string out;
  std::string err;
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
};

// Arguments from a space-separated list; every space separates, so two in a
// row give an empty argument.
inline std::vector<std::string> split(const std::string& words) {
  std::vector<std::string> out;
  std::string word;
  for (char c : words) {
    if (c == ' ') {
      out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  out.push_back(word);
  return out;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Runs the program exe with args; standard output goes to stdoutPath when
// given (for example /dev/full), else it is captured.
inline ProgramResult runProgram(const std::string& exe, const std::vector<std::string>& args,
                                const std::string& stdoutPath = "") {
  char outName[] = "/tmp/pvrank-out-XXXXXX";
  char errName[] = "/tmp/pvrank-err-XXXXXX";
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
  const std::string target = stdoutPath.empty() ? std::string(outName) : stdoutPath;

  std::vector<char*> argv;
  std::string program = exe;
  argv.push_back(program.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  ProgramResult result;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int wstatus = 0;
    // A run that hangs is killed after a minute and fails its test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        result.timedOut = true;
        break;
      }
      usleep(1000);
    }
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(outFd);
  close(errFd);
  result.out = readFile(outName);
  result.err = readFile(errName);
  unlink(outName);
  unlink(errName);
  return result;
}

inline ProgramResult runPvrank(const std::vector<std::string>& args, const std::string& stdoutPath = "") {
  return runProgram(PVRANK_EXE, args, stdoutPath);
}

// Whether the programs run under AddressSanitizer or ThreadSanitizer (g++
// or clang), which reserve more address space than a test's RLIMIT_AS leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizerNeedsTheAddressSpace = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitizerNeedsTheAddressSpace = true;
#else
constexpr bool sanitizerNeedsTheAddressSpace = false;
#endif
#else
constexpr bool sanitizerNeedsTheAddressSpace = false;
#endif

}  // namespace pvrank::testing
