#pragma once

// The exact runs of tests/golden_runs.txt, which every test and check of
// pvrank's lines reads.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pvrank::testing {

struct GoldenRun {
  std::vector<std::string> args;   // the eight arguments
  std::vector<std::string> lines;  // what pvrank prints, a line each
};

inline std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The runs of the file, in order; a line that is not a comment and has no
// colon is a run without arguments, which the tests reject.
inline std::vector<GoldenRun> goldenRuns() {
  std::ifstream in(PVRANK_SOURCE_DIR "/tests/golden_runs.txt");
  std::vector<GoldenRun> runs;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || words(line).empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      runs.push_back({});
      continue;
    }
    runs.push_back({words(line.substr(0, colon)), words(line.substr(colon + 1))});
  }
  return runs;
}

// The arguments as one text, for messages.
inline std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace pvrank::testing
