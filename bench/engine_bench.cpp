// The cohort computation: one cohort of 86 single-age rows, and a run of 200
// cohorts read from a generated data file and computed as the main window
// computes them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../tests/engine/memory_source.h"
#include "csvfile.h"
#include "pLook.h"
#include "pLookCSV.h"
#include "xqinit.h"

namespace {

// Two age bands of three periods each, as real cohort files lay them out.
std::vector<TCohortRecord> SixSetCohort() {
  std::vector<TCohortRecord> records;
  const char* bands[2][2] = {{"0", "44"}, {"45", "87"}};
  const char* periods[3][2] = {{"1890", "1949"}, {"1950", "1979"}, {"1980", "2004"}};
  for (auto& band : bands)
    for (auto& period : periods) {
      TCohortRecord r = DefaultCohortRecord();
      r["StartAge"] = band[0];
      r["EndAge"] = band[1];
      r["StartYear"] = period[0];
      r["EndYear"] = period[1];
      records.push_back(r);
    }
  return records;
}

TPLook Compute(TMemoryParameterSource& source, int16_t iScheme, int16_t iRecords) {
  const XqString site("Site"), sex("Sex"), none("");
  return TPLook(&source, 1, 2000, 2010, iScheme, true, false, false, 65.0, iRecords, site, sex, none, none, nullptr,
                nullptr, nullptr, nullptr, false, 0, 0, false);
}

void BM_OneCohortSingleAges(benchmark::State& state) {
  const auto records = SixSetCohort();
  TMemoryParameterSource source(records);
  for (auto _ : state) {
    TPLook cohort = Compute(source, 2, static_cast<int16_t>(records.size()));
    benchmark::DoNotOptimize(cohort.GetCompleteIndex(85));
  }
}
BENCHMARK(BM_OneCohortSingleAges)->Unit(benchmark::kMillisecond);

// A cohort data file of kCohorts cohorts of six records each, cohort i with
// Site i + 1 and its own survival scale, in a fresh temporary folder.
constexpr int kCohorts = 200;

class CohortDataFile {
 public:
  CohortDataFile() {
    m_folder = std::filesystem::temp_directory_path() / ("velmora_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(m_folder);
    m_path = m_folder / "cohorts.txt";
    std::ofstream out(m_path, std::ios::binary);
    const auto records = SixSetCohort();
    bool bFirst = true;
    for (const auto& field : records[0]) {
      out << (bFirst ? "" : ",") << field.first;
      bFirst = false;
    }
    out << "\r\n";
    for (int i = 0; i < kCohorts; ++i) {
      for (TCohortRecord r : records) {
        r["Site"] = std::to_string(i + 1);
        r["Scale"] = std::to_string(0.2 + 0.001 * i);
        bFirst = true;
        for (const auto& field : r) {
          out << (bFirst ? "" : ",") << field.second;
          bFirst = false;
        }
        out << "\r\n";
      }
    }
  }
  ~CohortDataFile() {
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
  }
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_folder;
  std::filesystem::path m_path;
};

void BM_TwoHundredCohortsFromFile(benchmark::State& state) {
  static const bool bLibrary = (XqInitialize(), true);
  benchmark::DoNotOptimize(bLibrary);
  const CohortDataFile data;
  const XqString site("Site"), sex("Sex"), none("");
  for (auto _ : state) {
    CSVFile file(',', '"', nullptr, nullptr);
    file.GuessOpen(data.Path().c_str(), 1, true);
    std::vector<TPLook> cohorts;
    for (int i = 0; i < kCohorts; ++i)
      cohorts.push_back(MakeCohort(&file, 1 + 6 * i, 2000, 2010, 0, true, false, false, 65.0, 6, site, sex, none, none,
                                   nullptr, nullptr, nullptr, nullptr, false, 0, 0, false));
    file.Close();
    benchmark::DoNotOptimize(cohorts.back().GetCompleteIndex(17));
  }
}
BENCHMARK(BM_TwoHundredCohortsFromFile)->Unit(benchmark::kMillisecond);

// The three variance paths on a one-set cohort: analytical standard errors of
// 86 single ages, numerical ones of 18 age groups, and the diagnosed-up-to-age
// counts with their variance.
TPLook ComputeOneSet(bool bAnalytical, bool bNumerical, int16_t iScheme, bool bToAge) {
  TMemoryParameterSource source({DefaultCohortRecord()});
  const XqString site("Site"), sex("Sex"), none("");
  std::vector<double> counts(86, 120.0), counts2(86, 15.0), population(86, 50000.0);
  return TPLook(&source, 1, 2000, 2010, iScheme, bAnalytical, bNumerical, false, 65.0, 1, site, sex, none, none,
                counts.data(), population.data(), nullptr, counts2.data(), bToAge, 19, 0, false);
}

void BM_AnalyticalVariance(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ComputeOneSet(true, false, 2, false).GetIndexStdErr(85));
}
BENCHMARK(BM_AnalyticalVariance)->Unit(benchmark::kMillisecond);

void BM_NumericalVariance(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ComputeOneSet(false, true, 0, false).GetIndexStdErr(17));
}
BENCHMARK(BM_NumericalVariance)->Unit(benchmark::kMillisecond);

void BM_DiagnosedToAgeVariance(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ComputeOneSet(true, false, 2, true).GetExtPrevalenceVariance(85));
}
BENCHMARK(BM_DiagnosedToAgeVariance)->Unit(benchmark::kMillisecond);

}  // namespace
