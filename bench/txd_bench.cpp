// The fixed-width and gzip drivers over a generated registry-like file of
// about 100 MB and its gzip form, beside `cat` and `zcat` of the same files in
// the same run: opening each and reading every record in order. Each
// benchmark reports its time per pass, the anchor's and their ratio (goals:
// the fixed-width read at most 3 times cat, the gzip read at most 1.5 times
// zcat, whose inflating is the floor).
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

#include "gzipfile.h"
#include "txdfile.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kTargetBytes = 100ull * 1024 * 1024;

// Runs a program with its output to a file (or /dev/null); returns seconds.
double Run(std::vector<std::string> args, const std::string& sOutput) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, sOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  double dSeconds = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  posix_spawn_file_actions_destroy(&actions);
  return dSeconds;
}

double Best(const std::vector<std::string>& args) {
  double d = 1e9;
  for (int i = 0; i < 5; ++i) d = std::min(d, Run(args, "/dev/null"));
  return d;
}

// Registry-like lines: ids, codes, dates, counts and rates in fixed columns.
class RegistryFiles {
 public:
  RegistryFiles() {
    m_dir = fs::temp_directory_path() / ("velmora_txd_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(m_dir);
    const std::string sBase = (m_dir / "registry").string();
    struct Column {
      const char* sName;
      char cType;
      int16_t sLength;
      int16_t sPrecision;
    };
    const Column columns[] = {{"Id", 'I', 10, 0},     {"Site", 'S', 4, 0},     {"Sex", 'S', 2, 0},
                              {"Race", 'S', 2, 0},    {"Birth", 'D', 8, 0},    {"Diagnosis", 'D', 8, 0},
                              {"Age", 'N', 6, 1},     {"Stage", 'A', 12, 0},   {"Count", 'I', 8, 0},
                              {"Rate", 'N', 12, 5},   {"Survival", 'N', 10, 6}, {"Note", 'A', 30, 0}};
    vecXqFieldVector fields;
    uint16_t usOffset = 0;
    for (const Column& c : columns) {
      auto* p = new XqField();
      p->SetName(c.sName);
      p->SetType(c.cType);
      p->SetLength(c.sLength);
      p->SetPrecision(c.sPrecision);
      p->SetByteOffset(usOffset);
      usOffset = static_cast<uint16_t>(usOffset + c.sLength);
      fields.push_back(p);
    }
    TXDFile().Create(sBase.c_str(), fields, 0, false);
    {
      TXDFile file((sBase + ".txd").c_str(), 1);
      std::unique_ptr<TXDRec> r(static_cast<TXDRec*>(file.GetNewRecord()));
      std::mt19937 rng(11);
      // Lines are written straight to the file: the driver's append journals each one.
      std::ofstream out(sBase + ".txd", std::ios::binary);
      const char* stages[] = {"Localized", "Regional", "Distant", "Unstaged"};
      char sDate[9];
      for (uint64_t ull = 0; ull < kTargetBytes; ull += r->GetBufferLength()) {
        r->Clear();
        r->PutLong(0, static_cast<int32_t>(ull / 122));
        r->PutShort(1, static_cast<int16_t>(rng() % 900));
        r->PutShort(2, static_cast<int16_t>(1 + rng() % 2));
        r->PutShort(3, static_cast<int16_t>(rng() % 9));
        std::snprintf(sDate, sizeof sDate, "%04u%02u%02u", static_cast<unsigned>(1900 + rng() % 100),
                      static_cast<unsigned>(1 + rng() % 12), static_cast<unsigned>(1 + rng() % 28));
        r->PutAlpha(4, sDate);
        std::snprintf(sDate, sizeof sDate, "%04u%02u%02u", static_cast<unsigned>(1975 + rng() % 45),
                      static_cast<unsigned>(1 + rng() % 12), static_cast<unsigned>(1 + rng() % 28));
        r->PutAlpha(5, sDate);
        r->PutNumber(6, (rng() % 1000) / 10.0);
        r->PutAlpha(7, stages[rng() % 4]);
        r->PutLong(8, static_cast<int32_t>(rng() % 100000));
        r->PutNumber(9, (rng() % 10000000) / 1e5);
        r->PutNumber(10, (rng() % 1000000) / 1e6);
        if (rng() % 50 == 0) r->PutAlpha(11, "followed up by the registry");
        out.write(r->GetLine(), r->GetBufferLength());
        ++m_ulRecords;
      }
    }
    fs::copy_file(sBase + ".xqs", sBase + "z.xqs");
    Run({"gzip", "-c", sBase + ".txd"}, sBase + "z.gz");
    m_sText = sBase + ".txd";
    m_sGzip = sBase + "z.gz";
    m_dCat = Best({"cat", m_sText});
    m_dZcat = Best({"zcat", m_sGzip});
  }
  ~RegistryFiles() { fs::remove_all(m_dir); }

  fs::path m_dir;
  std::string m_sText, m_sGzip;
  uint32_t m_ulRecords = 0;
  double m_dCat = 0, m_dZcat = 0;
};

const RegistryFiles& Files() {
  static RegistryFiles files;
  return files;
}

template <class Pass>
void Timed(benchmark::State& state, double dAnchor, const char* sAnchor, Pass pass) {
  double dTotal = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    dTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double dPass = dTotal / static_cast<double>(state.iterations());
  state.counters["pass_ms"] = dPass * 1e3;
  state.counters[std::string(sAnchor) + "_ms"] = dAnchor * 1e3;
  state.counters[std::string("x_") + sAnchor] = dPass / dAnchor;
  state.counters["records"] = Files().m_ulRecords;
}

void BM_Cat(benchmark::State& state) {
  Files();
  for (auto _ : state) benchmark::DoNotOptimize(Run({"cat", Files().m_sText}, "/dev/null"));
}
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Zcat(benchmark::State& state) {
  Files();
  for (auto _ : state) benchmark::DoNotOptimize(Run({"zcat", Files().m_sGzip}, "/dev/null"));
}
BENCHMARK(BM_Zcat)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opens the file and reads every record in order.
void BM_TXDReadEveryRecord(benchmark::State& state) {
  Files();
  Timed(state, Files().m_dCat, "cat", [] {
    TXDFile file(Files().m_sText.c_str());
    const uint32_t ulCount = file.GetNumRecords();
    for (uint32_t n = 1; n <= ulCount; ++n) file.GotoRecord(n, nullptr);
    benchmark::DoNotOptimize(file.GetCurrentRecord());
  });
}
BENCHMARK(BM_TXDReadEveryRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with one numeric field read from each record.
void BM_TXDReadEveryRecordAndANumber(benchmark::State& state) {
  Files();
  Timed(state, Files().m_dCat, "cat", [] {
    TXDFile file(Files().m_sText.c_str());
    const uint32_t ulCount = file.GetNumRecords();
    double dSum = 0;
    for (uint32_t n = 1; n <= ulCount; ++n) {
      file.GotoRecord(n, nullptr);
      dSum += file.GetCurrentRecord()->GetNumber(9);
    }
    benchmark::DoNotOptimize(dSum);
  });
}
BENCHMARK(BM_TXDReadEveryRecordAndANumber)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opens the gzip form (which inflates it once to count its records) and reads
// every record in order.
void BM_GZipOpenAndReadEveryRecord(benchmark::State& state) {
  Files();
  Timed(state, Files().m_dZcat, "zcat", [] {
    GZipFile file(Files().m_sGzip.c_str());
    const uint32_t ulCount = file.GetNumRecords();
    for (uint32_t n = 2; n <= ulCount; ++n) file.GotoRecord(n, nullptr);
    benchmark::DoNotOptimize(file.GetCurrentRecord());
  });
}
BENCHMARK(BM_GZipOpenAndReadEveryRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reading pass alone, the file already open.
void BM_GZipReadEveryRecord(benchmark::State& state) {
  Files();
  GZipFile file(Files().m_sGzip.c_str());
  const uint32_t ulCount = file.GetNumRecords();
  Timed(state, Files().m_dZcat, "zcat", [&] {
    for (uint32_t n = 1; n <= ulCount; ++n) file.GotoRecord(n, nullptr);
    benchmark::DoNotOptimize(file.GetCurrentRecord());
  });
}
BENCHMARK(BM_GZipReadEveryRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// Appending records one by one, each a journaled edit, to a file in the
// benchmark's folder.
void BM_TXDAppend(benchmark::State& state) {
  Files();
  const std::string sBase = (Files().m_dir / "appended").string();
  fs::remove(sBase + ".txd");
  fs::remove(sBase + ".xqs");
  fs::copy_file((Files().m_dir / "registry.xqs").string(), sBase + ".xqs");
  { std::ofstream(sBase + ".txd", std::ios::binary); }
  TXDFile file((sBase + ".txd").c_str(), 3);
  std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
  r->Clear();
  r->PutLong(0, 1);
  for (auto _ : state) file.DataAppend(r.get());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TXDAppend)->Unit(benchmark::kMicrosecond);

}  // namespace
