// The comma-separated driver over a generated cohort-like file of about
// 100 MB, beside `wc -l` on the same file in the same run: counting its
// records, opening it and reading every numeric field of every record as a
// double, and going to records at random. Each benchmark reports its time
// per pass, wc -l's time and their ratio (goals: the count at most 2 times
// wc -l; the full read at most 8 times).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "csvfile.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kTargetBytes = 100ull * 1024 * 1024;

// Grouping codes, a model letter, and many parameters with full precision,
// as a cohort parameter file holds them; now and then a quoted text.
class CohortFile {
 public:
  CohortFile() {
    m_path = fs::temp_directory_path() / ("velmora_csv_bench_" + std::to_string(std::random_device{}()) + ".csv");
    std::ofstream out(m_path, std::ios::binary);
    std::string line = "Site,Sex,Race,Model,Validation,Note";
    for (int i = 1; i <= 7; ++i) line += ",Inc" + std::to_string(i);
    for (int i = 1; i <= 7; ++i)
      for (int j = i; j <= 7; ++j) line += ",IncCov" + std::to_string(i) + "_" + std::to_string(j);
    for (int i = 1; i <= 6; ++i)
      for (int j = i; j <= 6; ++j) line += ",SurvCov" + std::to_string(i) + "_" + std::to_string(j);
    for (const char* s : {"PropNotCured", "Scale", "Shape", "AgeCoef", "PeriodCoef", "AgeRef", "StartAge", "EndAge",
                          "StartYear", "EndYear"})
      line += std::string(",") + s;
    out << line << "\r\n";
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> value(-5.0, 5.0);
    uint64_t ullBytes = line.size() + 2;
    char buffer[32];
    for (uint32_t n = 0; ullBytes < kTargetBytes; ++n) {
      line = std::to_string(n / 60 % 20) + "," + std::to_string(n / 6 % 2 + 1) + "," + std::to_string(n % 3) + ",P,1," +
             (n % 97 == 0 ? "\"note, with comma\"" : "");
      for (int k = 0; k < 7 + 28 + 21 + 6; ++k) {
        std::snprintf(buffer, sizeof buffer, ",%.17g", value(rng));
        line += buffer;
      }
      line += ",0,44,1890,1949";
      out << line << "\r\n";
      ullBytes += line.size() + 2;
      ++m_ulRecords;
    }
    out.close();
    m_dWcSeconds = MeasureWc();
  }
  ~CohortFile() { fs::remove(m_path); }

  std::string Path() const { return m_path.string(); }
  uint32_t Records() const { return m_ulRecords; }
  int64_t Bytes() const { return static_cast<int64_t>(fs::file_size(m_path)); }
  // The best of a few runs of `wc -l` on the file, in seconds.
  double WcSeconds() const { return m_dWcSeconds; }

  // One run of `wc -l FILE > /dev/null`, in seconds.
  double RunWc() const {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string sPath = Path();
    char sWc[] = "wc";
    char sL[] = "-l";
    std::vector<char> path(sPath.begin(), sPath.end());
    path.push_back('\0');
    char* argv[] = {sWc, sL, path.data(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "wc", &actions, nullptr, argv, environ) != 0) return 0;
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    const auto stop = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double>(stop - start).count();
  }

 private:
  double MeasureWc() const {
    double dBest = 1e9;
    for (int i = 0; i < 7; ++i) dBest = std::min(dBest, RunWc());
    return dBest;
  }

  fs::path m_path;
  uint32_t m_ulRecords = 0;
  double m_dWcSeconds = 0;
};

const CohortFile& TheFile() {
  static CohortFile file;
  return file;
}

// Runs pass once per iteration, timing it, and reports the mean time of a
// pass beside wc -l's and their ratio.
template <class Pass>
void TimedAgainstWc(benchmark::State& state, Pass pass) {
  TheFile();
  double dTotal = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    dTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double dPass = dTotal / static_cast<double>(state.iterations());
  state.counters["pass_ms"] = dPass * 1e3;
  state.counters["wc_l_ms"] = TheFile().WcSeconds() * 1e3;
  state.counters["x_wc_l"] = dPass / TheFile().WcSeconds();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * TheFile().Bytes());
}

// The anchor itself, run as a benchmark of its own.
void BM_WcL(benchmark::State& state) {
  TheFile();  // made before the timing
  for (auto _ : state) benchmark::DoNotOptimize(TheFile().RunWc());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * TheFile().Bytes());
}
BENCHMARK(BM_WcL)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CountRecords(benchmark::State& state) {
  CSVFile file;
  file.GuessOpen(TheFile().Path().c_str(), 1, true);
  TimedAgainstWc(state, [&] { benchmark::DoNotOptimize(file.CalculateNumberOfRecords('"')); });
}
BENCHMARK(BM_CountRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opens the file (the count included) and reads every numeric field of every
// record as a double.
void BM_OpenAndReadEveryNumber(benchmark::State& state) {
  uint64_t ullValues = 0;
  TimedAgainstWc(state, [&] {
    CSVFile file;
    file.GuessOpen(TheFile().Path().c_str(), 1, true);
    std::vector<uint16_t> numeric;
    for (uint16_t f = 0; f < file.GetNumFields(); ++f)
      if (file.FieldGetInfo(f)->GetType() == 'N') numeric.push_back(f);
    XqFileRecord* pRecord = file.GetCurrentRecord();
    double dSum = 0;
    for (uint32_t n = 1; n <= file.GetNumRecords(); ++n) {
      file.GotoRecord(n, nullptr);
      for (uint16_t f : numeric) dSum += pRecord->GetNumber(f);
    }
    ullValues = static_cast<uint64_t>(numeric.size()) * file.GetNumRecords();
    benchmark::DoNotOptimize(dSum);
  });
  state.counters["values"] = static_cast<double>(ullValues);
}
BENCHMARK(BM_OpenAndReadEveryNumber)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GotoRandomRecord(benchmark::State& state) {
  CSVFile file;
  file.GuessOpen(TheFile().Path().c_str(), 1, true);
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> pick(1, file.GetNumRecords());
  for (auto _ : state) {
    file.GotoRecord(pick(rng), nullptr);
    benchmark::DoNotOptimize(file.GetCurrentRecord());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_GotoRandomRecord);

}  // namespace
