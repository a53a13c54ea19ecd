// Opening a wide comma-separated file (thousands of columns, as a data file
// of model parameters or an export of survey items may have): the structure
// the driver guesses is an ini object of one section per field, so every
// field's lookup must cost the same however many fields there are. Printed
// per width: nanoseconds per column (flat when opening is linear) and the
// ratio to reading the same file's bytes (the anchor, measured in the same
// iteration).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "csvfile.h"
#include "xqini.h"

namespace fs = std::filesystem;

namespace {

fs::path MakeWideFile(int iColumns) {
  const fs::path p = fs::temp_directory_path() /
                     ("velmora_wide_bench_" + std::to_string(iColumns) + "_" + std::to_string(std::random_device{}()) + ".csv");
  std::ofstream out(p, std::ios::binary);
  std::string line;
  for (int c = 1; c <= iColumns; ++c) line += (c > 1 ? ",Item" : "Item") + std::to_string(c);
  out << line << "\r\n";
  for (int r = 0; r < 20; ++r) {
    line.clear();
    for (int c = 1; c <= iColumns; ++c) line += (c > 1 ? "," : "") + std::to_string((r * 7 + c) % 1000);
    out << line << "\r\n";
  }
  return p;
}

void BM_OpenWideFile(benchmark::State& state) {
  const int iColumns = static_cast<int>(state.range(0));
  const fs::path p = MakeWideFile(iColumns);
  double dOpen = 0, dRead = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      std::ifstream in(p, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      benchmark::DoNotOptimize(bytes.data());
    }
    auto t1 = std::chrono::steady_clock::now();
    {
      CSVFile file;
      file.GuessOpen(p.string().c_str(), 1, true);
      benchmark::DoNotOptimize(file.GetNumRecords());
    }
    auto t2 = std::chrono::steady_clock::now();
    dRead += std::chrono::duration<double>(t1 - t0).count();
    dOpen += std::chrono::duration<double>(t2 - t1).count();
  }
  fs::remove(p);
  const double n = static_cast<double>(state.iterations());
  state.counters["open_s"] = dOpen / n;
  state.counters["read_bytes_s"] = dRead / n;
  state.counters["ratio_to_read"] = dOpen / dRead;
  state.counters["ns_per_column"] = dOpen / n / iColumns * 1e9;
}
BENCHMARK(BM_OpenWideFile)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The lookups alone: an in-memory ini object of one section per field, each
// found by name once, as a structure is read.
void BM_SectionLookups(benchmark::State& state) {
  const int iSections = static_cast<int>(state.range(0));
  XqIniFile ini;
  for (int i = 1; i <= iSections; ++i) ini.AddSection(("Field" + std::to_string(i)).c_str())->SetString("FieldName", "x");
  for (auto _ : state) {
    int64_t llSum = 0;
    for (int i = 1; i <= iSections; ++i) llSum += ini.GetSectionIndex(("Field" + std::to_string(i)).c_str());
    benchmark::DoNotOptimize(llSum);
  }
  state.counters["ns_per_lookup"] =
      benchmark::Counter(static_cast<double>(iSections), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SectionLookups)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond);

}  // namespace
