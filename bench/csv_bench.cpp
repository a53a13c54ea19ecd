// The comma-separated driver over a generated cohort-like file of about
// 100 MB: counting its records, reading every record in order (which must
// cost time linear in the file), and going to records at random.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "csvfile.h"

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
  }
  ~CohortFile() { fs::remove(m_path); }

  std::string Path() const { return m_path.string(); }
  uint32_t Records() const { return m_ulRecords; }

 private:
  fs::path m_path;
  uint32_t m_ulRecords = 0;
};

const CohortFile& TheFile() {
  static CohortFile file;
  return file;
}

void BM_CountRecords(benchmark::State& state) {
  CSVFile file;
  file.GuessOpen(TheFile().Path().c_str(), 1, true);
  for (auto _ : state) benchmark::DoNotOptimize(file.CalculateNumberOfRecords('"'));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(TheFile().Path())));
}
BENCHMARK(BM_CountRecords)->Unit(benchmark::kMillisecond);

void BM_ReadAllInOrder(benchmark::State& state) {
  CSVFile file;
  file.GuessOpen(TheFile().Path().c_str(), 1, true);
  const uint16_t uwScale = file.GetFieldNumber("Scale");
  for (auto _ : state) {
    double dSum = 0;
    for (uint32_t n = 1; n <= file.GetNumRecords(); ++n) {
      file.GotoRecord(n, nullptr);
      dSum += file.GetCurrentRecord()->GetNumber(uwScale);
    }
    benchmark::DoNotOptimize(dSum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * file.GetNumRecords());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(TheFile().Path())));
}
BENCHMARK(BM_ReadAllInOrder)->Unit(benchmark::kMillisecond);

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
