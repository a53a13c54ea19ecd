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

// The benchmark program started as child NAME with the arguments.
inline Command Self(const std::string& sName, std::vector<std::string> args) {
  Command command;
  command.argv = {SelfPath(), "--child=" + sName};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.bKeepOutput = true;
  return command;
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
