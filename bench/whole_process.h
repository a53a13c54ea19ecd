// Whole-process figures: a command timed as users run the program, as a new
// process that opens its file once, beside an anchor run the same way.
//
// Every run goes through a fresh copy of the benchmark program (--measure),
// which starts the command, waits for it and reports the command's wall and
// processor time and its peak resident memory. (A new program image inherits
// the peak of the process that started it: started from this small launcher,
// the command's peak starts from the launcher's few MiB, printed as
// floor_MiB, not from the benchmark's own.) Our side of a comparison is the
// benchmark program itself started with --child=NAME, which runs the routine
// registered under NAME with WholeProcessMain and exits.
//
// A comparison runs each command once to warm up (the page cache holds the
// file, as after it was written), then A B A B ..., and reports medians:
// each command's wall time, processor time and peak memory, and the median
// of the pairs' ratios, so that a drift of the machine's speed during the
// run moves both sides of a pair alike.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "xqexcept.h"

extern char** environ;

namespace wholeprocess {

// A command and whether its standard output is kept (our children print a
// short result to check) or thrown away (zcat's content).
struct Command {
  std::vector<std::string> argv;
  bool bKeepOutput = false;
};

// One finished run.
struct Run {
  double dWall = 0;   // seconds
  double dCpu = 0;    // user + system seconds
  double dPeakMiB = 0;
  double dFloorMiB = 0;  // the launcher's own peak, below which no peak reads
  std::string sOutput;   // what the command printed, when kept
};

inline std::string SelfPath() {
  std::vector<char> path(4096);
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) throw std::runtime_error("cannot find the benchmark program");
  return std::string(path.data(), static_cast<size_t>(n));
}

// A benchmark program (this one, or the same source built against an
// earlier release) started as child NAME with the arguments.
inline Command ChildCommand(const std::string& sProgram, const std::string& sName, std::vector<std::string> args) {
  Command command;
  command.argv = {sProgram, "--child=" + sName};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.bKeepOutput = true;
  return command;
}

// This benchmark program started as child NAME with the arguments.
inline Command Self(const std::string& sName, std::vector<std::string> args) {
  return ChildCommand(SelfPath(), sName, std::move(args));
}

// The processor time this process has used, in seconds: for a child's own
// figures of the steps it times.
inline double ProcessSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline Command Tool(std::vector<std::string> argv) { return Command{std::move(argv), false}; }

inline double MiB(long lKiB) { return static_cast<double>(lKiB) / 1024.0; }

inline long OwnPeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string sLine;
  while (std::getline(status, sLine))
    if (sLine.rfind("VmHWM:", 0) == 0) return std::strtol(sLine.c_str() + 6, nullptr, 10);
  return 0;
}

// Runs the command through a new launcher and reads back what it measured.
inline Run RunOnce(const Command& command) {
  std::vector<std::string> argv = {SelfPath(), "--measure", command.bKeepOutput ? "1" : "0", "--"};
  argv.insert(argv.end(), command.argv.begin(), command.argv.end());
  std::vector<char*> cargv;
  for (std::string& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = 0;
  const int iSpawn = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (iSpawn != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start the launcher");
  }
  std::string sOut;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    sOut.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int iStatus = 0;
  ::waitpid(pid, &iStatus, 0);
  const size_t ulAt = sOut.rfind("@measured ");
  Run run;
  int iChildStatus = -1;
  if (ulAt == std::string::npos ||
      std::sscanf(sOut.c_str() + ulAt, "@measured %lf %lf %lf %lf %d", &run.dWall, &run.dCpu, &run.dPeakMiB,
                  &run.dFloorMiB, &iChildStatus) != 5)
    throw std::runtime_error("the launcher reported nothing for " + command.argv[0]);
  if (iChildStatus != 0)
    throw std::runtime_error(command.argv[0] + (command.argv.size() > 1 ? " " + command.argv[1] : std::string()) +
                             " failed (status " + std::to_string(iChildStatus) + "): " + sOut.substr(0, ulAt));
  run.sOutput = sOut.substr(0, ulAt);
  return run;
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Figures {
  double dOursMs = 0, dAnchorMs = 0, dRatio = 0;
  double dOursCpuMs = 0, dAnchorCpuMs = 0, dCpuRatio = 0;
  double dOursPeakMiB = 0, dAnchorPeakMiB = 0, dFloorMiB = 0;
  int iPairs = 0;
  std::string sOurOutput;  // what our side printed, for the caller's check
};

// A B A B ... after one warm-up run of each.
inline Figures Paired(const Command& ours, const Command& anchor, int iPairs) {
  RunOnce(ours);
  RunOnce(anchor);
  std::vector<double> wall[2], cpu[2], peak[2], ratio, cpuRatio, floor;
  Figures f;
  for (int i = 0; i < iPairs; ++i) {
    const Run a = RunOnce(ours);
    const Run b = RunOnce(anchor);
    wall[0].push_back(a.dWall);
    wall[1].push_back(b.dWall);
    cpu[0].push_back(a.dCpu);
    cpu[1].push_back(b.dCpu);
    peak[0].push_back(a.dPeakMiB);
    peak[1].push_back(b.dPeakMiB);
    floor.push_back(std::max(a.dFloorMiB, b.dFloorMiB));
    if (b.dWall > 0) ratio.push_back(a.dWall / b.dWall);
    if (b.dCpu > 0) cpuRatio.push_back(a.dCpu / b.dCpu);
    f.sOurOutput = a.sOutput;
  }
  f.dOursMs = Median(wall[0]) * 1e3;
  f.dAnchorMs = Median(wall[1]) * 1e3;
  f.dRatio = Median(ratio);
  f.dOursCpuMs = Median(cpu[0]) * 1e3;
  f.dAnchorCpuMs = Median(cpu[1]) * 1e3;
  f.dCpuRatio = Median(cpuRatio);
  f.dOursPeakMiB = Median(peak[0]);
  f.dAnchorPeakMiB = Median(peak[1]);
  f.dFloorMiB = Median(floor);
  f.iPairs = iPairs;
  return f;
}

// Both figures and their ratio as counters: ours_ms, <anchor>_ms, x_<anchor>
// (the goal's figure), the same in processor time, and both peaks.
inline void Report(benchmark::State& state, const Figures& f, const std::string& sAnchor) {
  state.counters["ours_ms"] = f.dOursMs;
  state.counters[sAnchor + "_ms"] = f.dAnchorMs;
  state.counters["x_" + sAnchor] = f.dRatio;
  state.counters["ours_cpu_ms"] = f.dOursCpuMs;
  state.counters[sAnchor + "_cpu_ms"] = f.dAnchorCpuMs;
  state.counters["x_" + sAnchor + "_cpu"] = f.dCpuRatio;
  state.counters["ours_MiB"] = f.dOursPeakMiB;
  state.counters[sAnchor + "_MiB"] = f.dAnchorPeakMiB;
  state.counters["floor_MiB"] = f.dFloorMiB;
  state.counters["pairs"] = f.iPairs;
}

// How many pairs a comparison runs: VELMORA_BENCH_PAIRS, else the default.
inline int Pairs(int iDefault) {
  const char* s = std::getenv("VELMORA_BENCH_PAIRS");
  const int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : iDefault;
}

// A folder for the generated files of one run, removed when the program
// ends.
class Scratch {
 public:
  static const std::filesystem::path& Folder() {
    static Scratch scratch;
    return scratch.m_path;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

 private:
  Scratch() {
    m_path = std::filesystem::temp_directory_path() /
             ("velmora_bench_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(m_path);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  std::filesystem::path m_path;
};

// Prints, once, where the generated files go and the free space of its disk.
inline void NoteDisk() {
  static bool bNoted = false;
  if (bNoted) return;
  bNoted = true;
  const std::filesystem::space_info space = std::filesystem::space(Scratch::Folder());
  std::fprintf(stderr, "scratch: %s, %.1f GiB free\n", Scratch::Folder().string().c_str(),
               static_cast<double>(space.available) / (1024.0 * 1024 * 1024));
}

// The same benchmark source built against an earlier release, named by
// VELMORA_BENCH_PREVIOUS: the anchor of a comparison with it; "" when unset.
inline std::string Previous() {
  const char* s = std::getenv("VELMORA_BENCH_PREVIOUS");
  return s != nullptr ? s : "";
}

// Child "make PATH COUNT" of a benchmark program: true once it printed
// "records COUNT", the table it made holding them all.
inline bool MadeTable(const std::string& sProgram, const std::string& sPath, const std::string& sCount) {
  const std::string sOutput = RunOnce(ChildCommand(sProgram, "make", {sPath, sCount})).sOutput;
  return sOutput.find("records " + sCount) != std::string::npos;
}

// Our table and, given an earlier release, that release's own (it may not
// read what this one writes), each made by its program's child "make" as
// FOLDER/ours/FILE and FOLDER/previous/FILE in the scratch folder. False,
// the benchmark skipped saying why, when either was not made.
inline bool MadeTables(benchmark::State& state, const std::string& sFolder, const std::string& sFile,
                       const std::string& sCount, std::string& sOurs, std::string& sTheirs) {
  NoteDisk();
  const std::filesystem::path dir = Scratch::Folder() / sFolder;
  std::filesystem::create_directories(dir / "ours");
  std::filesystem::create_directories(dir / "previous");
  sOurs = (dir / "ours" / sFile).string();
  sTheirs = (dir / "previous" / sFile).string();
  if (!MadeTable(SelfPath(), sOurs, sCount)) {
    state.SkipWithError("the table was not made");
    return false;
  }
  if (!Previous().empty() && !MadeTable(Previous(), sTheirs, sCount)) {
    state.SkipWithError("the previous release's table was not made");
    return false;
  }
  return true;
}

// The figures a run printed of its own steps: the first two are wall and
// processor time.
using StepParser = std::function<std::vector<double>(const std::string& sOutput)>;

// Our child and, when there is one, the earlier release's (pTheirs), each
// run once to warm up and then A B A B; reports as counters each figure's
// median on each side (ours_NAME, previous_NAME) and the medians of the
// pairs' ratios of the first two (x_previous, x_previous_cpu).
inline void PairedWithPrevious(benchmark::State& state, const Command& ours, const Command* pTheirs,
                               const StepParser& parse, const std::vector<std::string>& names, int iPairs) {
  parse(RunOnce(ours).sOutput);
  if (pTheirs != nullptr) parse(RunOnce(*pTheirs).sOutput);
  std::vector<std::vector<double>> mine(names.size()), theirs(names.size());
  std::vector<double> ratio, cpuRatio;
  for (int i = 0; i < iPairs; ++i) {
    const std::vector<double> a = parse(RunOnce(ours).sOutput);
    for (size_t j = 0; j < names.size(); ++j) mine[j].push_back(a.at(j));
    if (pTheirs == nullptr) continue;
    const std::vector<double> b = parse(RunOnce(*pTheirs).sOutput);
    for (size_t j = 0; j < names.size(); ++j) theirs[j].push_back(b.at(j));
    ratio.push_back(a.at(0) / b.at(0));
    cpuRatio.push_back(a.at(1) / b.at(1));
  }
  for (size_t j = 0; j < names.size(); ++j) {
    state.counters["ours_" + names[j]] = Median(mine[j]);
    if (pTheirs != nullptr) state.counters["previous_" + names[j]] = Median(theirs[j]);
  }
  if (pTheirs != nullptr) {
    state.counters["x_previous"] = Median(ratio);
    state.counters["x_previous_cpu"] = Median(cpuRatio);
  }
  state.counters["pairs"] = iPairs;
}

using Child = std::function<int(int argc, char** argv)>;

namespace detail {

// --measure KEEP -- PROGRAM ARGS...: runs the program and prints
// "@measured WALL CPU PEAK_MiB FLOOR_MiB STATUS" after its own output.
inline int Measure(int argc, char** argv) {
  if (argc < 5) return 2;
  const bool bKeep = std::strcmp(argv[2], "1") == 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!bKeep) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const long lFloor = OwnPeakKiB();
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int iStatus = 127;
  struct rusage usage {};
  if (posix_spawnp(&pid, argv[4], &actions, nullptr, argv + 4, environ) == 0) {
    while (::wait4(pid, &iStatus, 0, &usage) < 0 && errno == EINTR) {
    }
  }
  const double dWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  const double dCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  const int iExit = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128 + WTERMSIG(iStatus);
  std::printf("\n@measured %.9f %.9f %.3f %.3f %d\n", dWall, dCpu, MiB(usage.ru_maxrss), MiB(lFloor), iExit);
  return 0;
}

}  // namespace detail

// The benchmark program's main: a launcher (--measure), one of the children
// (--child=NAME ARGS...), or the benchmarks.
inline int WholeProcessMain(int argc, char** argv, const std::map<std::string, Child>& children) {
  if (argc >= 2 && std::strcmp(argv[1], "--measure") == 0) return detail::Measure(argc, argv);
  if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0) {
    const auto it = children.find(argv[1] + 8);
    if (it == children.end()) {
      std::fprintf(stderr, "no child named %s\n", argv[1] + 8);
      return 2;
    }
    try {
      return it->second(argc - 2, argv + 2);
    } catch (XqException& e) {
      std::fprintf(stderr, "%s\n", e.GetErrorMessage());
      return 1;
    } catch (std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace wholeprocess
