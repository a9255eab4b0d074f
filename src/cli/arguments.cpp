#include "cli/arguments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>

#include "sim/grid.h"
#include "sim/limits.h"
#include "sim/numbers.h"
#include "sim/parameters.h"

namespace pvrank {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipSpace(const char* text) {
  while (isSpace(*text)) ++text;
  return text;
}

const char usageLine[] = "usage: pvrank runs noncentrality testCount refCount alpha independent df seed";

const char helpText[] =
    "usage: pvrank runs noncentrality testCount refCount alpha independent df seed\n"
    "       pvrank --help | -h | --version\n"
    "\n"
    "Simulates ranked p-values: each replicate fills testCount test-group and\n"
    "refCount reference-group p-values, fills again until the smallest p-value\n"
    "is at most alpha, and prints how many reference p-values rank ahead of the\n"
    "best test-group p-value, one line per replicate.\n"
    "\n"
    "  runs           integer  number of replicates (output lines); 0 or less: none\n"
    "  noncentrality  decimal  noncentrality of the test statistics' chi-square law,\n"
    "                          at most 2147483648; |value| <= 2^-126 makes the test\n"
    "                          p-values plain uniforms\n"
    "  testCount      integer  test-group p-values per fill, 0 or more\n"
    "  refCount       integer  reference-group p-values per fill, 0 or more;\n"
    "                          testCount + refCount from 1 to 2147483647\n"
    "  alpha          decimal  accept a fill when its smallest p-value is <= alpha;\n"
    "                          0 or more, and at least 2^-126 unless test p-values\n"
    "                          come from the chi-square law (testCount >= 1)\n"
    "  independent    integer  nonzero: independent uniform reference p-values;\n"
    "                          0: p-values of an Ornstein-Uhlenbeck process\n"
    "  df             decimal  degrees of freedom of the chi-square laws; from 0.1\n"
    "                          to 1e10 unless |noncentrality| <= 2^-126\n"
    "  seed           integer  generator seed (32-bit two's complement)\n"
    "\n"
    "Numbers are read like atoi/atof: '12xyz' is 12, 'yes' is 0, '0x1A' is 0;\n"
    "each argument not read whole is named in a warning on standard error, and so\n"
    "is an alpha small enough that the 2^-32 steps of uniform deviates change the\n"
    "chance that a p-value is at most alpha by more than 1%.\n"
    "A run whose replicate would need more than 1e15 draws is refused.\n"
    "Arguments after the eighth are ignored. Integers must fit in 32 bits.\n"
    "PVRANK_ISA=scalar|avx2|avx512|neon|sve forces the generator's instruction set\n"
    "(the lines are the same on every path).\n"
    "\n"
    "Exit status: 0 success, 1 failure while running, 2 command-line error.\n";

int usageError(std::FILE* err, const std::string& what) {
  std::fprintf(err, "pvrank: %s\n%s\n", what.c_str(), usageLine);
  return 2;
}

int writeFailure(std::FILE* err, int error) {
  // A reader that closed the pipe early wanted no more lines: end quietly,
  // as a filter killed by SIGPIPE would (this is reached when it is ignored).
  if (error == EPIPE) return 1;
  std::fprintf(err, "pvrank: cannot write to standard output: %s\n", std::strerror(error));
  return 1;
}

// Writes whole lines: each text goes to the stream's descriptor in one
// write(2), so that on a pipe a line (at most PIPE_BUF bytes) arrives whole
// or not at all, and on a regular file a line cut short by a failed write
// (a full disk, a file-size limit) is cut back off. Streams without a
// descriptor (in memory) are written through stdio.
class LineWriter {
public:
  explicit LineWriter(std::FILE* out) : out_(out) {
    fd_ = std::fflush(out) == 0 ? fileno(out) : -1;
    struct stat status {};
    regular_ = fd_ >= 0 && fstat(fd_, &status) == 0 && S_ISREG(status.st_mode);
  }

  // 0, or the errno of the failure.
  int write(const std::string& text) {
    errno = 0;
    if (fd_ < 0) {
      if (std::fputs(text.c_str(), out_) < 0 || std::fflush(out_) != 0) return errno != 0 ? errno : EIO;
      return 0;
    }
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t wrote = ::write(fd_, text.data() + done, text.size() - done);
      if (wrote > 0) {
        done += static_cast<std::size_t>(wrote);
      } else if (wrote < 0 && errno == EINTR) {
        continue;
      } else {
        const int error = wrote < 0 ? errno : EIO;
        cutBack(done);
        return error;
      }
    }
    return 0;
  }

private:
  void cutBack(std::size_t partial) const {
    if (!regular_ || partial == 0) return;
    // The offset is just past the partial line, with O_APPEND too.
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(partial)) (void)!ftruncate(fd_, end - static_cast<off_t>(partial));
  }

  std::FILE* out_;
  int fd_ = -1;
  bool regular_ = false;
};

int writeText(std::FILE* out, std::FILE* err, const std::string& text) {
  const int error = LineWriter(out).write(text);
  return error != 0 ? writeFailure(err, error) : 0;
}

}  // namespace

std::optional<std::int32_t> convertInteger(const char* text) {
  const char* c = skipSpace(text);
  bool negative = false;
  if (*c == '+' || *c == '-') negative = *c++ == '-';
  std::int64_t magnitude = 0;
  for (; isDigit(*c); ++c) {
    magnitude = magnitude * 10 + (*c - '0');
    if (magnitude > std::int64_t{1} << 31) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<double> convertDouble(const char* text) {
  const char* start = skipSpace(text);
  const char* c = decimalEnd(start, start + std::strlen(start));
  if (c == start) return 0.0;
  // The prefix is plain decimal, read by the C locale's rules whatever the
  // process's locale, rounded once; underflow gives the tiny or zero value,
  // as atof does.
  return readDecimal(std::string_view(start, static_cast<std::size_t>(c - start)));
}

bool readsWhole(const char* text, bool integer) {
  const char* start = skipSpace(text);
  const char* stop = start + std::strlen(start);
  const char* end = integer ? integerEnd(start, stop) : decimalEnd(start, stop);
  return end != start && *skipSpace(end) == '\0';
}

std::string readingWarnings(const char* const args[8], const RunParameters& p) {
  std::string warnings;
  for (int i = 0; i < parameter::count; ++i) {
    const ParameterRule& rule = parameterRules[i];
    const bool integer = rule.kind == ParameterKind::integer;
    if (readsWhole(args[i], integer)) continue;
    const std::string value = integer ? std::to_string(p.*rule.integer) : shortestText(p.*rule.decimal);
    warnings += std::string("pvrank: warning: ") + rule.name + " " + quoteValue(args[i]) + " is read as " + value + "\n";
  }
  return warnings;
}

ConvertedArguments convertArguments(const char* const args[8]) {
  ConvertedArguments out;
  RunParameters& p = out.params;
  for (int i = 0; i < parameter::count; ++i) {
    const ParameterRule& rule = parameterRules[i];
    if (rule.kind == ParameterKind::integer) {
      const auto value = convertInteger(args[i]);
      if (!value) {
        out.error = outsideInt32Message(rule.name, args[i]);
        return out;
      }
      p.*rule.integer = *value;
    } else {
      const auto value = convertDouble(args[i]);
      if (!value) {
        out.error = tooLargeForDoubleMessage(rule.name, args[i]);
        return out;
      }
      p.*rule.decimal = *value;
    }
  }

  std::string texts[8];
  for (int i = 0; i < 8; ++i) texts[i] = args[i];
  out.error = checkParameters(p, texts);
  return out;
}

int runCommandLine(int argc, const char* const argv[], std::FILE* out, std::FILE* err, const char* version) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    return writeText(out, err, helpText);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    return writeText(out, err, std::string("pvrank ") + version + "\n");
  }
  // A vector path forced through PVRANK_ISA that this machine cannot run.
  if (const std::string problem = isaProblem(); !problem.empty()) {
    std::fprintf(err, "pvrank: %s\n", problem.c_str());
    return 2;
  }
  if (argc < 9) {
    return usageError(err, "expected 8 arguments, got " + std::to_string(argc < 1 ? 0 : argc - 1));
  }

  const ConvertedArguments converted = convertArguments(argv + 1);
  if (!converted.ok()) return usageError(err, converted.error);
  const RunParameters& params = converted.params;
  // Text that the reading rules take only in part still runs, but not
  // silently: "1e+05" as runs is 1 run, "5%" as alpha is 5.
  std::fputs(readingWarnings(argv + 1, params).c_str(), err);
  // An alpha this small changes the model itself, not just the run's length.
  if (const std::string grid = gridWarning(params); !grid.empty()) std::fprintf(err, "pvrank: warning: %s\n", grid.c_str());
  const std::int32_t n = params.testCount + params.refCount;

  // The record set lives for the whole run and every fill writes all of it.
  const std::string refusal = memoryRefusal(n);
  if (!refusal.empty()) {
    std::fprintf(err, "pvrank: %s\n", refusal.c_str());
    return 1;
  }

  int writeError = 0;
  try {
    LineWriter lines(out);
    runSimulation(params, [&lines, &writeError](std::int32_t rank) {
      writeError = lines.write(std::to_string(rank) + "\n");
      return writeError == 0;
    });
  } catch (const std::bad_alloc&) {
    std::fprintf(err, "pvrank: %s\n", notEnoughMemory(recordsText(n)).c_str());
    return 1;
  } catch (const std::length_error&) {  // beyond what a vector can hold
    std::fprintf(err, "pvrank: %s\n", notEnoughMemory(recordsText(n)).c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(err, "pvrank: %s\n", e.what());
    return 1;
  }
  if (writeError != 0) return writeFailure(err, writeError);
  return 0;
}

}  // namespace pvrank
