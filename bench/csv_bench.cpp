// The comma-separated driver beside `wc -l` on the same file, on generated
// files of two shapes:
//   - short: 88-byte lines of 12 ordinary numbers, as a registry export has,
//     of 100 MB and of 1 GB;
//   - long: cohort parameter lines of about 1,400 bytes of 17-digit values,
//     of 100 MB.
// The goals' figures are whole processes, as users run the program: a new
// process that opens the file once (the guess, the count and the first
// record; goal: at most 2 times wc -l on the short lines), and one that
// opens it and reads every numeric field of every record as a double (goal:
// at most 8 times wc -l), each beside wc -l run the same way (A B A B,
// medians; whole_process.h). The in-process figures of the open, a recount
// and the read are kept beside them, each against wc -l in the same
// iteration.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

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
#include "whole_process.h"

namespace fs = std::filesystem;

namespace {

using wholeprocess::Command;

enum Shape { kShort, kLong };

// The generated files, each made once when a benchmark first needs it.
enum Which { kShort100MB, kShort1GB, kLong100MB };

class CohortFile {
 public:
  CohortFile(Shape shape, uint64_t ullTargetBytes) {
    m_path = wholeprocess::Scratch::Folder() /
             ((shape == kShort ? "short_" : "long_") + std::to_string(ullTargetBytes >> 20) + "MiB.csv");
    std::ofstream out(m_path, std::ios::binary);
    std::string line = shape == kShort ? HeaderShort() : HeaderLong();
    out << line << "\r\n";
    std::mt19937_64 rng(42);
    uint64_t ullBytes = line.size() + 2;
    for (uint32_t n = 0; ullBytes < ullTargetBytes; ++n) {
      line = shape == kShort ? LineShort(n, rng) : LineLong(n, rng);
      out << line << "\r\n";
      ullBytes += line.size() + 2;
      ++m_ulRecords;
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write " + m_path.string());
    wholeprocess::NoteDisk();
  }
  ~CohortFile() {
    std::error_code ec;
    fs::remove(m_path, ec);
  }

  std::string Path() const { return m_path.string(); }
  uint32_t Records() const { return m_ulRecords; }
  int64_t Bytes() const { return static_cast<int64_t>(fs::file_size(m_path)); }
  double LineBytes() const { return static_cast<double>(Bytes()) / (m_ulRecords + 1); }

  Command WcL() const { return wholeprocess::Tool({"wc", "-l", Path()}); }

  // One run of wc -l on the file as a process of its own: its wall time in
  // seconds, and the processor time it used added to *pCpu.
  double RunWc(double* pCpu = nullptr) const {
    const wholeprocess::Run run = wholeprocess::RunOnce(WcL());
    if (pCpu) *pCpu += run.dCpu;
    return run.dWall;
  }

 private:
  // Site, sex, race, year of diagnosis, age, cases, population, rate,
  // standard error, lower and upper limits, a code: 12 numbers, 88 bytes.
  static std::string HeaderShort() {
    return "Site,Sex,Race,Year,Age,Cases,Population,Rate,SE,Lower,Upper,Flag";
  }
  static std::string LineShort(uint32_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> rate(0.5, 999.0);
    std::uniform_int_distribution<uint32_t> cases(1, 99999);
    std::uniform_int_distribution<uint32_t> population(1000000, 9999999);
    const double dRate = rate(rng);
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "%u,%u,%u,%u,%u,%u,%u,%.8f,%.10f,%.8f,%.8f,%u", 20010 + n / 60 % 90,
                  n / 6 % 2 + 1, n % 3 + 1, 1975 + n / 1000 % 45, 10 + n % 76, cases(rng), population(rng), dRate,
                  dRate / 731.0, dRate * 0.9137, dRate * 1.0891, 100 + n % 900);
    return buffer;
  }
  // Grouping codes, a model letter, and many parameters with full precision,
  // as a cohort parameter file holds them; now and then a quoted text.
  static std::string HeaderLong() {
    std::string line = "Site,Sex,Race,Model,Validation,Note";
    for (int i = 1; i <= 7; ++i) line += ",Inc" + std::to_string(i);
    for (int i = 1; i <= 7; ++i)
      for (int j = i; j <= 7; ++j) line += ",IncCov" + std::to_string(i) + "_" + std::to_string(j);
    for (int i = 1; i <= 6; ++i)
      for (int j = i; j <= 6; ++j) line += ",SurvCov" + std::to_string(i) + "_" + std::to_string(j);
    for (const char* s : {"PropNotCured", "Scale", "Shape", "AgeCoef", "PeriodCoef", "AgeRef", "StartAge", "EndAge",
                          "StartYear", "EndYear"})
      line += std::string(",") + s;
    return line;
  }
  static std::string LineLong(uint32_t n, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> value(-5.0, 5.0);
    std::string line = std::to_string(n / 60 % 20) + "," + std::to_string(n / 6 % 2 + 1) + "," +
                       std::to_string(n % 3) + ",P,1," + (n % 97 == 0 ? "\"note, with comma\"" : "");
    char buffer[32];
    for (int k = 0; k < 7 + 28 + 21 + 6; ++k) {
      std::snprintf(buffer, sizeof buffer, ",%.17g", value(rng));
      line += buffer;
    }
    line += ",0,44,1890,1949";
    return line;
  }

  fs::path m_path;
  uint32_t m_ulRecords = 0;
};

const CohortFile& TheFile(Which which) {
  constexpr uint64_t kMB = 1000ull * 1000;
  switch (which) {
    case kShort1GB: {
      static CohortFile file(kShort, 1000 * kMB);
      return file;
    }
    case kLong100MB: {
      static CohortFile file(kLong, 100 * kMB);
      return file;
    }
    default: {
      static CohortFile file(kShort, 100 * kMB);
      return file;
    }
  }
}

// The routines of the whole-process children, shared with the in-process
// benchmarks: the open, and the open followed by reading every number.
uint32_t OpenAndCount(const std::string& sPath) {
  CSVFile csv;
  csv.GuessOpen(sPath.c_str(), 1, true);
  return csv.GetNumRecords();
}

// Returns the number of values read; their sum goes to *pSum.
uint64_t OpenAndReadEveryNumber(const std::string& sPath, double* pSum) {
  CSVFile csv;
  csv.GuessOpen(sPath.c_str(), 1, true);
  std::vector<uint16_t> numeric;
  for (uint16_t f = 0; f < csv.GetNumFields(); ++f)
    if (csv.FieldGetInfo(f)->GetType() == 'N') numeric.push_back(f);
  XqFileRecord* pRecord = csv.GetCurrentRecord();
  double dSum = 0;
  for (uint32_t n = 1; n <= csv.GetNumRecords(); ++n) {
    csv.GotoRecord(n, nullptr);
    for (uint16_t f : numeric) dSum += pRecord->GetNumber(f);
  }
  *pSum = dSum;
  return static_cast<uint64_t>(numeric.size()) * csv.GetNumRecords();
}

const char* NameOf(Which which) {
  return which == kShort1GB ? "short_1GB" : which == kLong100MB ? "long_100MB" : "short_100MB";
}

// ---- Whole processes ----------------------------------------------------------------------

// Child NAME on the file as a new process beside wc -l as a new process;
// answers what the child printed.
std::string BesideWcL(benchmark::State& state, const char* sChild) {
  const Which which = static_cast<Which>(state.range(0));
  state.SetLabel(NameOf(which));
  const CohortFile& file = TheFile(which);
  const wholeprocess::Figures f =
      wholeprocess::Paired(wholeprocess::Self(sChild, {file.Path()}), file.WcL(), wholeprocess::Pairs(5));
  wholeprocess::Report(state, f, "wc_l");
  state.counters["line_bytes"] = file.LineBytes();
  return f.sOurOutput;
}

// Both benchmarks run on each generated file.
void EveryFile(benchmark::internal::Benchmark* b) {
  b->Arg(kShort100MB)->Arg(kShort1GB)->Arg(kLong100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

// The open.
void BM_WholeOpenAndCount(benchmark::State& state) {
  for (auto _ : state)
    if (std::stoul(BesideWcL(state, "csv_open_count")) != TheFile(static_cast<Which>(state.range(0))).Records())
      state.SkipWithError("wrong count");
}
BENCHMARK(BM_WholeOpenAndCount)->Apply(EveryFile);

// The open and the read of every number.
void BM_WholeOpenAndReadEveryNumber(benchmark::State& state) {
  for (auto _ : state) {
    unsigned long long ullValues = 0;
    double dSum = 0;
    if (std::sscanf(BesideWcL(state, "csv_read_numbers").c_str(), "%llu %lf", &ullValues, &dSum) != 2 ||
        ullValues == 0)
      state.SkipWithError("no values read");
    state.counters["values"] = static_cast<double>(ullValues);
  }
}
BENCHMARK(BM_WholeOpenAndReadEveryNumber)->Apply(EveryFile);

// ---- In process ---------------------------------------------------------------------------

// Runs pass once per iteration, each time right after one run of wc -l on
// the same file (outside the timing), so that both meet the same load; reports
// the mean time of a pass, wc -l's, and their ratio, in wall time and (less
// sensitive to other work on the machine) in processor time.
double CpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

template <class Pass>
void TimedAgainstWc(benchmark::State& state, const CohortFile& file, Pass pass) {
  double dTotal = 0;
  double dWc = 0;
  double dCpu = 0;
  double dWcCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    dWc += file.RunWc(&dWcCpu);
    state.ResumeTiming();
    const double dCpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    pass();
    dTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    dCpu += CpuSeconds() - dCpuStart;
  }
  const double dIterations = static_cast<double>(state.iterations());
  state.counters["pass_ms"] = dTotal / dIterations * 1e3;
  state.counters["wc_l_ms"] = dWc / dIterations * 1e3;
  state.counters["x_wc_l"] = dTotal / dWc;
  if (dWcCpu > 0) state.counters["x_wc_l_cpu"] = dCpu / dWcCpu;
  state.counters["line_bytes"] = file.LineBytes();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.Bytes());
}

// The anchor itself, run as a benchmark of its own.
void BM_WcL(benchmark::State& state) {
  const CohortFile& file = TheFile(static_cast<Which>(state.range(0)));
  state.SetLabel(NameOf(static_cast<Which>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(file.RunWc());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.Bytes());
}
BENCHMARK(BM_WcL)->Arg(kShort100MB)->Arg(kLong100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole open in this process: the guess from the first lines, the count
// of every record with its line table, the first record read.
void BM_OpenAndCount(benchmark::State& state) {
  const CohortFile& file = TheFile(static_cast<Which>(state.range(0)));
  state.SetLabel(NameOf(static_cast<Which>(state.range(0))));
  uint32_t ulRecords = 0;
  TimedAgainstWc(state, file, [&] { ulRecords = OpenAndCount(file.Path()); });
  if (ulRecords != file.Records()) state.SkipWithError("wrong count");
}
BENCHMARK(BM_OpenAndCount)->Arg(kShort100MB)->Arg(kLong100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A second count of an open file, for comparison with the whole open.
void BM_Recount(benchmark::State& state) {
  const CohortFile& file = TheFile(static_cast<Which>(state.range(0)));
  state.SetLabel(NameOf(static_cast<Which>(state.range(0))));
  CSVFile csv;
  csv.GuessOpen(file.Path().c_str(), 1, true);
  TimedAgainstWc(state, file, [&] { benchmark::DoNotOptimize(csv.CalculateNumberOfRecords('"')); });
}
BENCHMARK(BM_Recount)->Arg(kShort100MB)->Arg(kLong100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opens the file (the count included) and reads every numeric field of every
// record as a double, as the engine reads a cohort's parameters.
void BM_OpenAndReadEveryNumber(benchmark::State& state) {
  const CohortFile& file = TheFile(static_cast<Which>(state.range(0)));
  state.SetLabel(NameOf(static_cast<Which>(state.range(0))));
  uint64_t ullValues = 0;
  TimedAgainstWc(state, file, [&] {
    double dSum = 0;
    ullValues = OpenAndReadEveryNumber(file.Path(), &dSum);
    benchmark::DoNotOptimize(dSum);
  });
  state.counters["values"] = static_cast<double>(ullValues);
}
BENCHMARK(BM_OpenAndReadEveryNumber)
    ->Arg(kShort100MB)
    ->Arg(kLong100MB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);  // several passes: one alone varies with the load

void BM_GotoRandomRecord(benchmark::State& state) {
  CSVFile file;
  file.GuessOpen(TheFile(kLong100MB).Path().c_str(), 1, true);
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

int main(int argc, char** argv) {
  return wholeprocess::WholeProcessMain(
      argc, argv,
      {{"csv_open_count",
        [](int argc, char** argv) {
          if (argc != 1) return 2;
          std::printf("%u\n", OpenAndCount(argv[0]));
          return 0;
        }},
       {"csv_read_numbers", [](int argc, char** argv) {
          if (argc != 1) return 2;
          double dSum = 0;
          const uint64_t ullValues = OpenAndReadEveryNumber(argv[0], &dSum);
          std::printf("%llu %.17g\n", static_cast<unsigned long long>(ullValues), dSum);
          return 0;
        }}});
}
