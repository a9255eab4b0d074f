// The standard workloads, end to end, each against an independent floor
// timed beside it: ratios are medians over paired, interleaved runs (floor,
// then workload, repeated), so that a shared machine slows both alike.
//
// Floors, written here apart from the engine:
//   uniform work: a tight scalar loop over the combined generator, one step
//     and one deviate per value;
//   process work: one normal deviate (polar method, the factor taken per
//     deviate) plus one process step per record, scalar;
//   counted work (W7): the tight scalar loop with a comparison and a count
//     per value, what a cell costs if nothing but its draws were looked at.
// Each workload is timed in-process (set-up to last replicate, lines not
// printed) and as the whole command (pvrank ARGS >/dev/null: CPU time of the
// child, start-up and one write per line included); the whole command less
// the in-process time and less the start-up (the same command with runs 0),
// per line, is the output's cost. Usage:
//   workloads [repeats] [--compare OTHER_PVRANK] [--only W1,W7,T1,...]
// Then the slow corners (T1-T5), each against the same arguments with a
// larger alpha, as ratios of paired runs.

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pvalues/ou_process.h"
#include "random/gauss.h"
#include "sim/ranking.h"

namespace {

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

volatile double sink;

// The combined generator once more, plainly: four small words and the
// lagged subtract-with-borrow table, one step per value. The loop that uses
// it keeps it in locals, so that the words stay in registers (table stores
// cannot alias them).
struct PlainGenerator {
  std::uint32_t high, low, shift, congruential, subtrahend = 0;
  std::uint8_t index = 0;
  std::uint32_t table[256];

  explicit PlainGenerator(std::uint32_t seed) : high(seed), low(seed), shift(seed), congruential(seed) {
    std::uint32_t previous = seed, current = seed;
    for (std::uint32_t& entry : table) {
      entry = current;
      const std::uint32_t sum = previous + current;
      previous = current;
      current = sum;
    }
  }
  std::uint32_t next() {
    high = 36969u * (high & 0xFFFFu) + (high >> 16);
    low = 18000u * (low & 0xFFFFu) + (low >> 16);
    shift ^= shift << 17;
    shift ^= shift >> 13;
    shift ^= shift << 5;
    congruential = 69069u * congruential + 1234567u;
    const std::uint32_t minuend = table[static_cast<std::uint8_t>(index + 15)];
    const std::uint32_t borrow = minuend < subtrahend ? 1u : 0u;
    const std::uint32_t lagged = table[static_cast<std::uint8_t>(index + 1)];
    subtrahend = lagged + borrow;
    table[static_cast<std::uint8_t>(index + 237)] = minuend - subtrahend;
    ++index;
    return (((high << 16) + low) ^ congruential) + shift + lagged;
  }
  double uniform() {
    const double u = static_cast<double>(next()) * 2.3283064370807974e-10;
    return u < 0x1p-126 ? 0x1p-126 : u;
  }
};

// ns per value of the tight scalar loop.
double uniformFloorNs() {
  PlainGenerator g(42);
  const long n = 1 << 22;
  double sum = 0;
  const double start = cpuSeconds();
  for (long i = 0; i < n; ++i) sum += g.uniform();
  const double seconds = cpuSeconds() - start;
  sink = sum;
  return seconds * 1e9 / static_cast<double>(n);
}

// ns per value of the tight scalar loop that also compares each value with
// a threshold and counts those below it.
double countFloorNs() {
  PlainGenerator g(42);
  const long n = 1 << 22;
  long below = 0;
  const double start = cpuSeconds();
  for (long i = 0; i < n; ++i) below += g.uniform() < 0.05 ? 1 : 0;
  const double seconds = cpuSeconds() - start;
  sink = static_cast<double>(below);
  return seconds * 1e9 / static_cast<double>(n);
}

// ns per record of one polar deviate plus one process step.
double processFloorNs() {
  PlainGenerator g(42);
  const double decay = std::exp(-1.5 * 0.02);
  const double sd = std::sqrt(((1.0 - std::exp(-3.0 * 0.02)) * 50.0) / 3.0);
  double x1 = 0, x2 = 0, s = 0, state = 0, sum = 0;
  bool pending = false;
  const long n = 1 << 20;
  const double start = cpuSeconds();
  for (long i = 0; i < n; ++i) {
    double coordinate;
    if (!pending) {
      do {
        x1 = 2.0 * g.uniform() - 1.0;
        x2 = 2.0 * g.uniform() - 1.0;
        s = x1 * x1 + x2 * x2;
      } while (s >= 1.0 || s == 0.0);
      coordinate = x1;
    } else {
      coordinate = x2;
    }
    pending = !pending;
    const double z = coordinate * std::sqrt((std::log(s) * -2.0) / s);
    state = sd * z + (decay * state + 0.0);
    sum += state;
  }
  const double seconds = cpuSeconds() - start;
  sink = sum;
  return seconds * 1e9 / static_cast<double>(n);
}

struct Run {
  double seconds;
  std::uint64_t records;
};

Run inProcess(const pvrank::RunParameters& p) {
  const double start = cpuSeconds();
  pvrank::RunGenerator generator(static_cast<std::uint32_t>(p.seed));
  pvrank::OuProcess process(generator);
  pvrank::Ranker ranker(p, generator, process);
  long total = 0;
  for (int k = 0; k < p.runs; ++k) total += ranker.replicate();
  const double seconds = cpuSeconds() - start;
  sink = static_cast<double>(total);
  return {seconds, ranker.fills() * static_cast<std::uint64_t>(p.testCount + p.refCount)};
}

// CPU seconds (user + system) of `program ARGS >/dev/null`.
double wholeCommand(const char* program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execv(program, argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "workloads: %s failed\n", program);
    std::exit(2);
  }
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

enum class Floor { uniform, process, count };

struct Workload {
  const char* name;
  pvrank::RunParameters params;
  Floor floor;
  double target;    // whole command against the floor; 0: none
  bool whole;       // also timed as the whole command
  double inTarget;  // in-process against the floor; 0: none
};

std::vector<std::string> argumentsOf(const pvrank::RunParameters& p) {
  char text[8][32];
  std::snprintf(text[0], 32, "%d", p.runs);
  std::snprintf(text[1], 32, "%g", p.noncentrality);
  std::snprintf(text[2], 32, "%d", p.testCount);
  std::snprintf(text[3], 32, "%d", p.refCount);
  std::snprintf(text[4], 32, "%g", p.alpha);
  std::snprintf(text[5], 32, "%d", p.independent);
  std::snprintf(text[6], 32, "%g", p.df);
  std::snprintf(text[7], 32, "%d", p.seed);
  return {text[0], text[1], text[2], text[3], text[4], text[5], text[6], text[7]};
}

// A slow corner against a reference run that differs from it in one
// argument: both timed in-process and as the whole command, interleaved.
struct Corner {
  const char* name;
  pvrank::RunParameters params;
  pvrank::RunParameters reference;
  double target;  // whole command against the reference; 0: none
};

bool selected(const char* name, const char* only) {
  if (only == nullptr) return true;
  const std::string list = std::string(",") + only + ",";
  return list.find(std::string(",") + name + ",") != std::string::npos;
}

std::string describe(const pvrank::RunParameters& p) {
  std::string text;
  for (const auto& a : argumentsOf(p)) text += (text.empty() ? "" : " ") + a;
  return text;
}

bool runCorners(int repeats, const char* only) {
  pvrank::RunParameters tiny{200, 2000, 1000, 10, 1e-15, 1, 1, 42};
  const auto withAlpha = [](pvrank::RunParameters p, double alpha) {
    p.alpha = alpha;
    return p;
  };
  const pvrank::RunParameters hugeDf{20, 1e5, 1000, 10, 1e-15, 1, 1e6, 42};
  const pvrank::RunParameters process{20, 2000, 1000, 1000, 1e-15, 0, 1, 42};
  const pvrank::RunParameters millions{1, 2000, 2000000, 10, 1e-15, 1, 1, 42};
  const Corner corners[] = {
      {"T1", tiny, withAlpha(tiny, 1e-13), 3.0},
      {"T2", withAlpha(tiny, 0.0), withAlpha(tiny, 1e-13), 0},
      {"T3", hugeDf, withAlpha(hugeDf, 1e-13), 0},
      {"T4", process, withAlpha(process, 1e-13), 0},
      {"T5", millions, withAlpha(millions, 1e-13), 0},
  };
  bool allMet = true;
  bool header = false;
  for (const Corner& c : corners) {
    if (!selected(c.name, only)) continue;
    if (!header) {
      std::printf("\n%-3s %-34s %-9s | %9s %9s %7s | %9s %9s %7s %9s\n", "", "corner", "ref alpha", "in ms",
                  "ref ms", "ratio", "cmd ms", "ref ms", "ratio", "target");
      header = true;
    }
    std::vector<double> in, inRef, inRatio, cmd, cmdRef, cmdRatio;
    for (int rep = 0; rep < repeats; ++rep) {
      const double ref = inProcess(c.reference).seconds * 1e3;
      const double own = inProcess(c.params).seconds * 1e3;
      inRef.push_back(ref);
      in.push_back(own);
      inRatio.push_back(own / ref);
      const double refCmd = wholeCommand(PVRANK_EXE, argumentsOf(c.reference)) * 1e3;
      const double ownCmd = wholeCommand(PVRANK_EXE, argumentsOf(c.params)) * 1e3;
      cmdRef.push_back(refCmd);
      cmd.push_back(ownCmd);
      cmdRatio.push_back(ownCmd / refCmd);
    }
    const bool met = c.target == 0 || median(cmdRatio) <= c.target;
    allMet = allMet && met;
    char target[24] = "-";
    if (c.target > 0) std::snprintf(target, sizeof target, "%.1f %s", c.target, met ? "ok" : "OVER");
    std::printf("%-3s %-34s %-9g | %9.2f %9.2f %7.2f | %9.2f %9.2f %7.2f %9s\n", c.name, describe(c.params).c_str(),
                c.reference.alpha, median(in), median(inRef), median(inRatio), median(cmd), median(cmdRef),
                median(cmdRatio), target);
  }
  if (header) {
    std::printf(
        "corners: a slow case against the same arguments with a larger alpha (ref alpha), in-process CPU and\n"
        "the whole command's CPU (start-up and output included), medians of paired runs; target: cmd ratio.\n");
  }
  return allMet;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 5;
  const char* other = nullptr;
  const char* only = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--compare") == 0 && i + 1 < argc) {
      other = argv[++i];
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      repeats = std::max(1, std::atoi(argv[i]));
    }
  }
  const Workload workloads[] = {
      {"W1", {2000, 0, 10, 10000, 0.05, 1, 1, 42}, Floor::uniform, 0, true, 0},
      {"W2", {2000, 0, 2, 8, 1e-4, 1, 1, 42}, Floor::uniform, 0, true, 0},
      {"W3", {2000, 5, 100, 1000, 0.05, 1, 1, 42}, Floor::uniform, 0, true, 0},
      {"W5", {1000000, 5, 2, 8, 1e-4, 1, 1, 42}, Floor::uniform, 0, true, 0},
      {"W4", {2000, 0, 10, 10000, 0.05, 0, 1, 42}, Floor::process, 0.45, true, 0},
      {"W6", {1, 0, 10, 1000000000, 0.05, 1, 1, 42}, Floor::uniform, 0, false, 0},
      // A formula cell with a moderate alpha: about one fill in nine has a
      // reference p-value near the smallest test p-value. The target holds
      // on the vector paths.
      {"W7", {1000000, 3, 4, 100, 0.05, 1, 2, 42}, Floor::count, 0, true, 1.0},
  };
  std::printf("path in use: %s; medians of %d paired runs\n\n", pvrank::isaName(pvrank::activeIsa()), repeats);
  std::printf("%-3s %-30s %11s | %8s %8s %7s | %8s %7s %6s %8s %12s", "", "arguments", "records", "in ns/rec",
              "floor", "ratio", "cmd ns", "ratio", "st ms", "out/line", "target");
  if (other != nullptr) std::printf(" | %8s %7s", "other ns", "cmd/oth");
  std::printf("\n");
  bool allMet = true;
  const bool vectorPath = pvrank::activeIsa() != pvrank::Isa::scalar;
  for (const Workload& w : workloads) {
    if (!selected(w.name, only)) continue;
    std::vector<double> inNs, inRatio, cmdNs, cmdRatio, outNs, startMs, otherNs, otherRatio;
    std::uint64_t records = 0;
    const auto args = argumentsOf(w.params);
    auto noRuns = args;
    noRuns[0] = "0";
    for (int rep = 0; rep < repeats; ++rep) {
      const double floor =
          w.floor == Floor::uniform ? uniformFloorNs() : (w.floor == Floor::count ? countFloorNs() : processFloorNs());
      const Run run = inProcess(w.params);
      records = run.records;
      const double ns = run.seconds * 1e9 / static_cast<double>(records);
      inNs.push_back(ns);
      inRatio.push_back(ns / floor);
      if (!w.whole) continue;
      const double cmd = wholeCommand(PVRANK_EXE, args) * 1e9 / static_cast<double>(records);
      const double start = wholeCommand(PVRANK_EXE, noRuns);
      cmdNs.push_back(cmd);
      cmdRatio.push_back(cmd / floor);
      startMs.push_back(start * 1e3);
      outNs.push_back(((cmd - ns) * static_cast<double>(records) - start * 1e9) / w.params.runs);
      if (other != nullptr) {
        const double old = wholeCommand(other, args) * 1e9 / static_cast<double>(records);
        otherNs.push_back(old);
        otherRatio.push_back(cmd / old);
      }
    }
    const auto& p = w.params;
    char text[96];
    std::snprintf(text, sizeof text, "%d %g %d %d %g %d %g %d", p.runs, p.noncentrality, p.testCount, p.refCount,
                  p.alpha, p.independent, p.df, p.seed);
    std::printf("%-3s %-30s %11llu | %8.2f %8.2f %7.2f |", w.name, text, static_cast<unsigned long long>(records),
                median(inNs), median(inNs) / median(inRatio), median(inRatio));
    // The in-process target is the vector paths' own.
    const bool inTargeted = w.inTarget > 0 && vectorPath;
    const bool met = (w.target == 0 || (w.whole && median(cmdRatio) <= w.target)) &&
                     (!inTargeted || median(inRatio) <= w.inTarget);
    allMet = allMet && met;
    char target[24] = "-";
    if (w.target > 0) std::snprintf(target, sizeof target, "cmd %.2f %s", w.target, met ? "ok" : "OVER");
    if (inTargeted) std::snprintf(target, sizeof target, "in %.2f %s", w.inTarget, met ? "ok" : "OVER");
    if (w.whole) {
      std::printf(" %8.2f %7.2f %6.1f %8.0f %12s", median(cmdNs), median(cmdRatio), median(startMs), median(outNs),
                  target);
      if (other != nullptr) std::printf(" | %8.2f %7.2f", median(otherNs), median(otherRatio));
    } else {
      std::printf(" %8s %7s %6s %8s %12s", "", "", "", "", target);
    }
    std::printf("\n");
  }
  if (selected("W6", only)) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const bool memoryMet = peak < 1024.0;
    allMet = allMet && memoryMet;
    std::printf("W6 peak memory %.0f MiB (target under 1024) %s\n", peak, memoryMet ? "ok" : "OVER");
  }
  std::printf(
      "\nin ns/rec: in-process CPU per record (set-up to last replicate, no output); floor: ns per value of the\n"
      "tight scalar fill (W1-W3, W5, W6), of the same loop with a comparison and a count per value (W7), or per\n"
      "record of a scalar deviate plus step (W4), timed beside it; cmd ns: CPU (user + system) per record of the\n"
      "whole command with its output to /dev/null; st ms: its start-up (runs 0); out/line: ns per line of the rest,\n"
      "the output's cost (one write and flush per line); target: the whole command's ratio (cmd, W4) or the\n"
      "in-process ratio (in, W7, on the vector paths); other ns, cmd/oth: the other pvrank's whole command, and\n"
      "this one's against it.\n");
  allMet = runCorners(repeats, only) && allMet;
  return allMet ? 0 : 1;
}
