// The gzip driver over a generated file of 1,000,000 fixed-width lines (80
// MB uncompressed), beside `zcat` of the same file: opening it (which counts
// the records) and reading every record in order. The goal's figure is a
// whole process, as users run the program: a new process that opens the
// file and reads every record, beside zcat run the same way (A B A B,
// medians; whole_process.h), in time (goal: at most 1 times zcat) and in
// peak memory (near zcat's). The in-process figure is kept beside it, against
// zcat in the same iteration.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gzipfile.h"
#include "whole_process.h"
#include "xqinit.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRecords = 1000000;
constexpr int16_t kRecordLength = 78;  // 80 bytes a line with CR LF

// Registry-like fixed-width lines: codes, years, counts and rates.
class GzipData {
 public:
  GzipData() {
    XqInitialize();
    m_base = wholeprocess::Scratch::Folder() / "lines";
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
    if (gzclose(out) != Z_OK) throw std::runtime_error("cannot write " + Path());
    wholeprocess::NoteDisk();
  }
  ~GzipData() {
    fs::remove(Path());
    fs::remove(m_base.string() + ".xqs");
  }
  std::string Path() const { return m_base.string() + ".gz"; }

  wholeprocess::Command Zcat() const { return wholeprocess::Tool({"zcat", Path()}); }

  // One run of zcat as a process of its own: wall seconds, processor seconds added.
  double RunZcat(double& dCpu) const {
    const wholeprocess::Run run = wholeprocess::RunOnce(Zcat());
    dCpu += run.dCpu;
    return run.dWall;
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

// Opens the file and reads every record in order; returns the number read
// and adds a check sum of their bytes to *pSum.
uint32_t ReadEveryRecord(const std::string& sPath, uint64_t* pSum) {
  GZipFile file(sPath.c_str());
  const uint32_t ulCount = file.GetNumRecords();
  XqFileRecord* pRecord = file.GetCurrentRecord();
  char s[kRecordLength + 8] = {};
  for (uint32_t n = 1; n <= ulCount; ++n) {
    file.GotoRecord(n, nullptr);
    pRecord->GetAlpha(0, s, kRecordLength + 1, false);
    // A light check of every byte: the sum of the line's 8-byte words.
    for (size_t i = 0; i < kRecordLength; i += 8) {
      uint64_t ullWord = 0;
      std::memcpy(&ullWord, s + i, 8);
      *pSum += ullWord;
    }
  }
  return ulCount;
}

// The open and the read as a new process beside zcat as a new process.
void BM_WholeOpenAndReadEveryRecord(benchmark::State& state) {
  TheData();
  for (auto _ : state) {
    const wholeprocess::Figures f = wholeprocess::Paired(wholeprocess::Self("gzip_read", {TheData().Path()}),
                                                         TheData().Zcat(), wholeprocess::Pairs(5));
    wholeprocess::Report(state, f, "zcat");
    if (std::strtoul(f.sOurOutput.c_str(), nullptr, 10) != kRecords) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_WholeOpenAndReadEveryRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Where the goal's figure stands, beside zcat in the same way: the open
// counts the records in one pass over the whole content, and reading them
// without keeping the content inflates the file a second time. The same open
// and read with the whole content kept (one pass, memory of the content's
// size), and one pass of zlib alone into a small buffer (no records), show
// what the second pass costs and what a single zlib pass reaches; the
// driver inflates with ISA-L.
void BM_WholeOpenAndReadEveryRecordContentKept(benchmark::State& state) {
  TheData();
  for (auto _ : state) {
    const wholeprocess::Figures f = wholeprocess::Paired(wholeprocess::Self("gzip_read_kept", {TheData().Path()}),
                                                         TheData().Zcat(), wholeprocess::Pairs(5));
    wholeprocess::Report(state, f, "zcat");
    if (std::strtoul(f.sOurOutput.c_str(), nullptr, 10) != kRecords) state.SkipWithError("wrong count");
  }
}
BENCHMARK(BM_WholeOpenAndReadEveryRecordContentKept)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_WholeInflateOnce(benchmark::State& state) {
  TheData();
  for (auto _ : state) {
    const wholeprocess::Figures f = wholeprocess::Paired(wholeprocess::Self("inflate_once", {TheData().Path()}),
                                                         TheData().Zcat(), wholeprocess::Pairs(5));
    wholeprocess::Report(state, f, "zcat");
    if (std::strtoull(f.sOurOutput.c_str(), nullptr, 10) != uint64_t{kRecords} * (kRecordLength + 2))
      state.SkipWithError("wrong size");
  }
}
BENCHMARK(BM_WholeInflateOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One pass of zlib over the file into a 128 KiB buffer: the content's size.
uint64_t InflateOnce(const char* sPath) {
  gzFile in = gzopen(sPath, "rb");
  if (in == nullptr) throw std::runtime_error(std::string("cannot open ") + sPath);
  gzbuffer(in, 256u * 1024u);
  std::vector<char> buffer(128u * 1024u);
  uint64_t ullSize = 0;
  for (int n; (n = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0;)
    ullSize += static_cast<uint64_t>(n);
  int iCode = Z_OK;
  gzerror(in, &iCode);
  gzclose(in);
  if (iCode != Z_OK) throw std::runtime_error(std::string("damaged: ") + sPath);
  return ullSize;
}

// The same in this process, each iteration after a run of zcat.
void BM_OpenAndReadEveryRecord(benchmark::State& state) {
  TheData();
  double dPass = 0, dZcat = 0, dPassCpu = 0, dZcatCpu = 0;
  uint64_t ullChecksum = 0;
  for (auto _ : state) {
    dZcat += TheData().RunZcat(dZcatCpu);
    const double dCpu0 = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    try {
      ReadEveryRecord(TheData().Path(), &ullChecksum);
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

int main(int argc, char** argv) {
  return wholeprocess::WholeProcessMain(argc, argv,
                                        {{"gzip_read", [](int argc, char** argv) {
                                            if (argc != 1) return 2;
                                            XqInitialize();
                                            uint64_t ullSum = 0;
                                            const uint32_t ulCount = ReadEveryRecord(argv[0], &ullSum);
                                            std::printf("%u %llu\n", ulCount, static_cast<unsigned long long>(ullSum));
                                            return 0;
                                          }},
                                         {"gzip_read_kept",
                                          [](int argc, char** argv) {
                                            if (argc != 1) return 2;
                                            XqInitialize();
                                            GZipFile::SetKeptContentLimit(uint64_t{1} << 40);
                                            uint64_t ullSum = 0;
                                            const uint32_t ulCount = ReadEveryRecord(argv[0], &ullSum);
                                            std::printf("%u %llu\n", ulCount, static_cast<unsigned long long>(ullSum));
                                            return 0;
                                          }},
                                         {"inflate_once", [](int argc, char** argv) {
                                            if (argc != 1) return 2;
                                            std::printf("%llu\n", static_cast<unsigned long long>(InflateOnce(argv[0])));
                                            return 0;
                                          }}});
}
