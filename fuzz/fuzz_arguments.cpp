// libFuzzer target for the command line. The input is split at NUL bytes
// into arguments (as argv holds them). Whatever they are, the program must
// either print its lines with status 0 and nothing on standard error but one
// warning per argument not read whole, or print nothing and one message line
// (plus the usage hint for status 2) with a nonzero status. Every line on
// standard error is printable ASCII and short. Anything else, a crash, a sanitizer report or a run that
// outlasts libFuzzer's -timeout, is a failure.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/arguments.h"

namespace {

const std::string usageLine = "usage: pvrank runs noncentrality testCount refCount alpha independent df seed\n";

[[noreturn]] void fail(const char* what, const std::vector<std::string>& args, const std::string& out,
                       const std::string& err) {
  std::fprintf(stderr, "contract broken: %s\n", what);
  for (std::size_t i = 0; i < args.size(); ++i) std::fprintf(stderr, "  argv[%zu] = \"%s\"\n", i + 1, args[i].c_str());
  std::fprintf(stderr, "stdout:\n%s\nstderr:\n%s\n", out.c_str(), err.c_str());
  std::abort();
}

// Runs whose fills are legitimately many (tiny alpha, huge sets, many
// replicates) are not started: only their conversion is checked.
bool cheapToRun(const pvrank::RunParameters& p) {
  const double n = static_cast<double>(p.testCount) + p.refCount;
  const bool formula = p.noncentrality > 0x1p-126;
  // Each chi-square p-value at a noncentrality near the cap takes tens of
  // milliseconds.
  const int maxRuns = formula && p.noncentrality > 1e5 ? 2 : 8;
  return p.runs <= maxRuns && n <= 2000 && n * p.alpha >= 0.01;
}

// Integers follow strtol in base 10: whitespace, sign, digits, then range.
void checkIntegerConversion(const std::string& text) {
  const auto ours = pvrank::convertInteger(text.c_str());
  errno = 0;
  const long theirs = std::strtol(text.c_str(), nullptr, 10);
  const bool inRange = errno != ERANGE && theirs >= INT32_MIN && theirs <= INT32_MAX;
  if (inRange != ours.has_value() || (inRange && *ours != theirs)) {
    fail("convertInteger disagrees with strtol", {text}, "", "");
  }
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start != text.size()) lines.push_back(text.substr(start) + "<no newline>");
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(current);
  if (args.size() > 12) return 0;
  for (const auto& a : args) checkIntegerConversion(a);

  std::vector<const char*> argv{"pvrank"};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size()) + 1;

  pvrank::RunParameters params;
  bool converted = false;
  if (argc >= 9) {
    const auto conversion = pvrank::convertArguments(argv.data() + 1);
    converted = conversion.ok();
    params = conversion.params;
    if (converted && !cheapToRun(params)) return 0;
  }

  char* outText = nullptr;
  char* errText = nullptr;
  std::size_t outSize = 0, errSize = 0;
  std::FILE* out = open_memstream(&outText, &outSize);
  std::FILE* err = open_memstream(&errText, &errSize);
  const int status = pvrank::runCommandLine(argc, argv.data(), out, err, "0.0.0");
  std::fclose(out);
  std::fclose(err);
  const std::string outString(outText, outSize), errString(errText, errSize);
  std::free(outText);
  std::free(errText);

  const bool option = argc == 2 && (args[0] == "--help" || args[0] == "-h" || args[0] == "--version");
  // Warnings come first, one per argument that was not read whole.
  auto errLines = splitLines(errString);
  std::size_t warnings = 0;
  while (warnings < errLines.size() && errLines[warnings].rfind("pvrank: warning: ", 0) == 0) ++warnings;
  std::size_t expectedWarnings = 0;
  if (converted) {
    for (int i = 0; i < 8; ++i) {
      const bool integer = i == 0 || i == 2 || i == 3 || i == 5 || i == 7;
      expectedWarnings += pvrank::readsWhole(args[static_cast<std::size_t>(i)].c_str(), integer) ? 0 : 1;
    }
  }
  if (warnings != expectedWarnings) fail("not one warning per argument not read whole", args, outString, errString);
  for (const auto& line : errLines) {
    if (line.size() > 400 || line.find_first_not_of(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                    "[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~") != std::string::npos) {
      fail("a message line that is long or not printable ASCII", args, outString, errString);
    }
  }
  errLines.erase(errLines.begin(), errLines.begin() + static_cast<std::ptrdiff_t>(warnings));
  if (status == 0) {
    if (!errLines.empty()) fail("status 0 with a message", args, outString, errString);
    if (option) {
      if (outString.empty()) fail("an option printed nothing", args, outString, errString);
      return 0;
    }
    if (!converted) fail("status 0 for arguments that were not accepted", args, outString, errString);
    const auto lines = splitLines(outString);
    const std::size_t expected = params.runs > 0 ? static_cast<std::size_t>(params.runs) : 0;
    if (lines.size() != expected) fail("not one line per replicate", args, outString, errString);
    for (const auto& line : lines) {
      if (line.empty() || line.size() > 10 || line.find_first_not_of("0123456789") != std::string::npos ||
          (line.size() > 1 && line[0] == '0') || std::stoll(line) > params.refCount) {
        fail("a line is not a rank from 0 to refCount", args, outString, errString);
      }
    }
    return 0;
  }
  if (status != 1 && status != 2) fail("status other than 0, 1 and 2", args, outString, errString);
  if (!outString.empty()) fail("output with a nonzero status", args, outString, errString);
  const auto& lines = errLines;
  if (lines.empty() || lines[0].rfind("pvrank: ", 0) != 0) fail("no 'pvrank: ' message", args, outString, errString);
  if (lines.size() != (status == 2 ? 2u : 1u)) fail("not one message line", args, outString, errString);
  if (status == 2 && lines[1] + "\n" != usageLine) fail("no usage hint with status 2", args, outString, errString);
  if (status == 2 && converted) fail("status 2 for accepted arguments", args, outString, errString);
  return 0;
}
