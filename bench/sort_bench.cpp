// The external merge sort against the system's sort.
//
// 10^6 records of 100 bytes (a line each: a 10-character site code, '|', an
// 8-digit number, '|', 79 bytes of payload and '\n') are sorted by the two
// fields: by XqSort from the file into another file, with a heap of `nodes`
// records, and by `LC_ALL=C sort -t'|' -k1,1 -k2,2` on the very same file in
// the same run. Counters: both times, their ratio (goal <= 1.5), the sort's
// bounded memory (heap plus merge heap plus file buffers) and the process's
// peak resident size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "xqprogress.h"
#include "xqsort.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRecords = 1000000;
constexpr uint32_t kLength = 100;

// The two fields at their fixed places, the first one most significant.
class TwoFields : public XqSortCriterion {
 public:
  bool IsEqual(const void* a, const void* b) const override { return Compare(a, b) == 0; }
  bool IsLess(const void* a, const void* b) const override { return Compare(a, b) < 0; }
  bool IsGreater(const void* a, const void* b) const override { return Compare(a, b) > 0; }
  XqSortCriterion* Clone() const override { return new TwoFields(); }

 private:
  static int Compare(const void* a, const void* b) {
    const char* p = static_cast<const char*>(a);
    const char* q = static_cast<const char*>(b);
    const int i = std::memcmp(p, q, 10);
    return i != 0 ? i : std::memcmp(p + 11, q + 11, 8);
  }
};

struct Files {
  fs::path dir;
  std::string sInput, sOutput, sSortOutput;
  Files() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("velmora_sort_bench_" + std::to_string(rd()));
    fs::create_directories(dir);
    sInput = (dir / "records.txt").string();
    sOutput = (dir / "xqsort.out").string();
    sSortOutput = (dir / "sort.out").string();
    std::mt19937_64 rng(2024);
    std::ofstream out(sInput, std::ios::binary);
    std::string line(kLength, 'x');
    for (uint32_t i = 0; i < kRecords; ++i) {
      // About 2000 distinct sites, so that the second field decides often.
      const uint64_t r = rng();
      std::snprintf(line.data(), 21, "S%09u|%08u|", static_cast<unsigned>(r % 2000),
                    static_cast<unsigned>((r >> 20) % 100000000));
      for (uint32_t k = 20; k < kLength - 1; ++k) line[k] = static_cast<char>('a' + (rng() % 26));
      line[kLength - 1] = '\n';
      out.write(line.data(), kLength);
    }
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ExternalSort(benchmark::State& state) {
  static Files files;
  const uint32_t ulNodes = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kFiles = 16;
  constexpr uint32_t kCache = kFiles * 1024 * 1024;
  TwoFields criterion;
  const std::string sCommand = "LC_ALL=C sort -t'|' -k1,1 -k2,2 '" + files.sInput + "' -o '" + files.sSortOutput + "'";
  double dXq = 0, dSort = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      XqSortIOWrapper input(files.sInput.c_str(), kLength, 1024 * 1024, false, false);
      XqSortIOWrapper output(files.sOutput.c_str(), kLength, 1024 * 1024, true, true);
      XqSort sort(&criterion, files.dir.c_str(), kFiles, ulNodes, kCache);
      sort.Sort(input, output, gXqNullProgress);
      state.counters["runs"] = sort.GetInitialRuns();
      state.counters["passes"] = sort.GetMergePasses();
    }
    const double dOne = Seconds(t0);
    state.SetIterationTime(dOne);
    dXq += dOne;
    t0 = std::chrono::steady_clock::now();
    if (std::system(sCommand.c_str()) != 0) state.SkipWithError("sort failed");
    dSort += Seconds(t0);
  }
  // Both outputs order the keys alike (equal keys may differ in payload order).
  {
    std::ifstream a(files.sOutput, std::ios::binary), b(files.sSortOutput, std::ios::binary);
    std::string x(kLength, '\0'), y(kLength, '\0');
    for (uint32_t i = 0; i < kRecords; ++i) {
      a.read(x.data(), kLength);
      b.read(y.data(), kLength);
      if (!a || !b || x.compare(0, 19, y, 0, 19) != 0) {
        state.SkipWithError("the two sorts disagree");
        break;
      }
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["xqsort_s"] = dXq / n;
  state.counters["sort_s"] = dSort / n;
  state.counters["ratio"] = dXq / dSort;
  state.counters["bounded_MB"] =
      (static_cast<double>(ulNodes + 1 + kFiles / 2 + 1) * kLength + kCache + 2.0 * 1024 * 1024) / (1024.0 * 1024.0);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_ExternalSort)->Arg(1 << 17)->Arg(1 << 14)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
