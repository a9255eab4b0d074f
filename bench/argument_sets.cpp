// Runs many argument sets as pvrank would, in one process: reads sets of
// eight arguments, one set a line, from standard input and prints for each
// its number (from 1), the number of lines pvrank prints for it, and a hash
// (64-bit FNV-1a) of those lines, its messages and its exit status. Builds
// or machines whose outputs are equal print the same lines for every set;
// under an emulator this spares a start-up per set
// (.ci/checks/45-aarch64.sh).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/arguments.h"

namespace {

std::uint64_t fnv1a(const char* data, std::size_t size, std::uint64_t hash) {
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

int main() {
  std::string line;
  for (long number = 1; std::getline(std::cin, line); ++number) {
    std::istringstream words(line);
    std::vector<std::string> args{"pvrank"};
    for (std::string word; words >> word;) args.push_back(word);
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    char* outText = nullptr;
    char* errText = nullptr;
    std::size_t outSize = 0, errSize = 0;
    std::FILE* out = open_memstream(&outText, &outSize);
    std::FILE* err = open_memstream(&errText, &errSize);
    if (out == nullptr || err == nullptr) return 1;
    const int status = pvrank::runCommandLine(static_cast<int>(args.size()), argv.data(), out, err, "");
    std::fclose(out);
    std::fclose(err);

    std::uint64_t hash = 14695981039346656037ull;
    hash = fnv1a(outText, outSize, hash);
    hash = fnv1a(errText, errSize, hash);
    const std::string tail = "status " + std::to_string(status);
    hash = fnv1a(tail.data(), tail.size(), hash);
    std::size_t lines = 0;
    for (std::size_t i = 0; i < outSize; ++i) lines += outText[i] == '\n' ? 1 : 0;
    std::printf("%ld %zu %016llx\n", number, lines, static_cast<unsigned long long>(hash));
    std::free(outText);
    std::free(errText);
  }
  return 0;
}
