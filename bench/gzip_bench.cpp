// The gzip driver over a generated fixed-width file of about 80 MB
// uncompressed, beside `zcat` of the same file in the same iteration:
// opening it (which counts the records) and reading every record in order.
// Reports the time of a pass, zcat's, and their ratio in wall and processor
// time (goal: at most 1 times zcat).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "gzipfile.h"
#include "xqinit.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRecords = 1000000;
constexpr int16_t kRecordLength = 78;  // 80 bytes a line with CR LF

// Registry-like fixed-width lines: codes, years, counts and rates.
class GzipData {
 public:
  GzipData() {
    XqInitialize();
    m_base = fs::temp_directory_path() / ("velmora_gzip_bench_" + std::to_string(std::random_device{}()));
    vecXqFieldVector fields;
    auto* p = new XqField();
    p->SetName("line");
    p->SetType('A');
    p->SetLength(kRecordLength);
    fields.push_back(p);
    GZipFile().Create(m_base.string().c_str(), fields, 0, false);
    gzFile out = gzopen(Path().c_str(), "wb");
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> rate(0.0, 250.0);
    char line[128];
    for (uint32_t n = 0; n < kRecords; ++n) {
      const int iLength = std::snprintf(line, sizeof line, "%02u%1u%1u%04u%03u%8u%10.4f%10.4f%10.4f%12.6f%15u", n % 20,
                                        n % 2 + 1, n % 3, 1975 + n % 45, n % 86, n * 7 % 99991, rate(rng), rate(rng),
                                        rate(rng), rate(rng) / 100, n);
      std::string s(line, static_cast<size_t>(iLength));
      s.resize(kRecordLength, ' ');
      s += "\r\n";
      gzwrite(out, s.data(), static_cast<unsigned>(s.size()));
    }
    gzclose(out);
  }
  ~GzipData() {
    fs::remove(Path());
    fs::remove(m_base.string() + ".xqs");
  }
  std::string Path() const { return m_base.string() + ".gz"; }

  // One run of `zcat FILE > /dev/null`: wall seconds, processor seconds added.
  double RunZcat(double& dCpu) const {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string sPath = Path();
    char sZcat[] = "zcat";
    char* argv[] = {sZcat, sPath.data(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "zcat", &actions, nullptr, argv, environ) != 0) return 0;
    int iStatus = 0;
    struct rusage usage {};
    wait4(pid, &iStatus, 0, &usage);
    const auto stop = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    dCpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return std::chrono::duration<double>(stop - start).count();
  }

 private:
  fs::path m_base;
};

const GzipData& TheData() {
  static GzipData* pData = [] {
    try {
      return new GzipData();
    } catch (XqException& e) {
      std::fprintf(stderr, "%s\n", e.GetErrorMessage());
      std::abort();
    }
  }();
  return *pData;
}

double CpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Each iteration: zcat of the file, then the driver's open and a read of
// every record; both figures and the ratio are printed.
void BM_OpenAndReadEveryRecord(benchmark::State& state) {
  TheData();
  double dPass = 0, dZcat = 0, dPassCpu = 0, dZcatCpu = 0;
  uint64_t ullChecksum = 0;
  for (auto _ : state) {
    dZcat += TheData().RunZcat(dZcatCpu);
    const double dCpu0 = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    try {
      GZipFile file(TheData().Path().c_str());
      const uint32_t ulCount = file.GetNumRecords();
      XqFileRecord* pRecord = file.GetCurrentRecord();
      char s[kRecordLength + 1];
      for (uint32_t n = 1; n <= ulCount; ++n) {
        file.GotoRecord(n, nullptr);
        ullChecksum += static_cast<unsigned char>(pRecord->GetAlpha(0, s, sizeof s, false)[1]);
      }
    } catch (XqException& e) {
      state.SkipWithError(e.GetErrorMessage());
      break;
    }
    dPass += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    dPassCpu += CpuSeconds() - dCpu0;
  }
  benchmark::DoNotOptimize(ullChecksum);
  const double dIterations = static_cast<double>(state.iterations());
  state.counters["pass_ms"] = dPass / dIterations * 1e3;
  state.counters["zcat_ms"] = dZcat / dIterations * 1e3;
  state.counters["x_zcat"] = dPass / dZcat;
  if (dZcatCpu > 0) state.counters["x_zcat_cpu"] = dPassCpu / dZcatCpu;
}
BENCHMARK(BM_OpenAndReadEveryRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
