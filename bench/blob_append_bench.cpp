// Appends to a fixed-width table, each record with a 100-byte blob, at
// 10,000 and 200,000 records: the time per append (wall and processor),
// which should not grow with the table beyond the writing of the blob
// store's table that every edit does. Each size runs as new processes that
// open the table once and append, A B A B after a warm-up
// (bench/whole_process.h); given VELMORA_BENCH_PREVIOUS, the path of this
// benchmark built against an earlier release, that program is the anchor,
// run the same way on a table it made itself (an earlier release may not
// read the store this one writes), and the pairs' ratio is printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "txdfile.h"
#include "whole_process.h"
#include "xqblobfile.h"

namespace fs = std::filesystem;

namespace {

constexpr int kAppendsPerRun = 20;

std::string BlobOf(int32_t id) {
  std::string s = "note " + std::to_string(id) + " ";
  s.resize(100, 'x');  // printable: the driver keeps its first 12 characters in the line too
  return s;
}

// make PATH N: a table of N records, record i naming blob i. The first goes
// through the driver (it gives the line's layout); the rest are written as
// lines, and their blobs by the store used alone, in one pass each.
int Make(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string sBase = argv[0];
  const int32_t n = std::atoi(argv[1]);
  vecXqFieldVector fields;
  fields.push_back(new XqField("id", 0, 'I', 8, 0, 0));
  fields.push_back(new XqField("note", 1, 'B', 20, 0, 0));
  fields[1]->SetByteOffset(8);
  TXDFile().Create(sBase.c_str(), fields, 0, false);
  const std::string sData = sBase + ".txd";
  { std::ofstream(sData, std::ios::binary); }
  {
    TXDFile file(sData.c_str(), 3);
    std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
    r->Clear();
    r->PutLong(0, 1);
    const std::string sBlob = BlobOf(1);
    r->PutBLOB(1, XqBlob(sBlob.data(), static_cast<uint32_t>(sBlob.size())));
    file.DataAppend(r.get());
  }
  std::string sLine;
  {
    std::ifstream in(sData, std::ios::binary);
    sLine.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string sEol = sLine.substr(28);
  {
    std::ofstream out(sData, std::ios::binary | std::ios::app);
    for (int32_t i = 2; i <= n; ++i) {
      std::string s = std::to_string(i);
      s.resize(8, ' ');
      std::string sNote = std::to_string(i);
      sNote.resize(8, ' ');
      sNote += BlobOf(i).substr(0, 12);
      s += sNote;
      s.resize(28, ' ');
      out << s << sEol;
    }
  }
  XqBlobFile store(sData.c_str(), 3);
  for (int32_t i = 2; i <= n; ++i) {
    const std::string sBlob = BlobOf(i);
    const int32_t lId = store.AddBlob(new XqBlob(sBlob.data(), static_cast<uint32_t>(sBlob.size())));
    if (lId != i) throw std::runtime_error("the store gave an unexpected number");
    store.IncrementReferenceCount(lId);
  }
  store.Close();
  TXDFile check(sData.c_str(), 1);
  std::printf("records %u\n", check.GetNumRecords());
  return check.GetNumRecords() == static_cast<uint32_t>(n) ? 0 : 1;
}

// append PATH K: opens the table once and appends K records with blobs;
// prints the first append's time and the rest's mean, wall and processor.
int Append(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string sData = std::string(argv[0]) + ".txd";
  const int iCount = std::atoi(argv[1]);
  TXDFile file(sData.c_str(), 3);
  const int32_t lFirst = static_cast<int32_t>(file.GetNumRecords()) + 1;
  double dFirst = 0, dFirstCpu = 0, dRest = 0, dRestCpu = 0;
  for (int i = 0; i < iCount; ++i) {
    std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
    r->Clear();
    r->PutLong(0, lFirst + i);
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = wholeprocess::ProcessSeconds();
    const std::string sBlob = BlobOf(lFirst + i);
    r->PutBLOB(1, XqBlob(sBlob.data(), static_cast<uint32_t>(sBlob.size())));
    file.DataAppend(r.get());
    const double dWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double dCpu = wholeprocess::ProcessSeconds() - c0;
    if (i == 0) {
      dFirst = dWall;
      dFirstCpu = dCpu;
    } else {
      dRest += dWall;
      dRestCpu += dCpu;
    }
  }
  const double dRuns = iCount > 1 ? iCount - 1 : 1;
  std::printf("@append %.6f %.6f %.6f %.6f\n", dFirst * 1e3, dFirstCpu * 1e3, dRest / dRuns * 1e3,
              dRestCpu / dRuns * 1e3);
  return 0;
}

// first_ms, first_cpu_ms, ms_per_append, cpu_ms_per_append as printed;
// returned with the mean append first.
std::vector<double> Parse(const std::string& sOutput) {
  const size_t at = sOutput.find("@append ");
  if (at == std::string::npos) throw std::runtime_error("an append run failed: " + sOutput);
  std::istringstream in(sOutput.substr(at + 8));
  double dFirstMs = 0, dFirstCpuMs = 0, dMs = 0, dCpuMs = 0;
  in >> dFirstMs >> dFirstCpuMs >> dMs >> dCpuMs;
  return {dMs, dCpuMs, dFirstMs};
}

void BM_AppendWithABlob(benchmark::State& state) {
  const std::string sCount = std::to_string(state.range(0));
  std::string sOurs, sTheirs;
  if (!wholeprocess::MadeTables(state, "append" + sCount, "t", sCount, sOurs, sTheirs)) return;
  const std::string sSelf = wholeprocess::SelfPath();
  const std::string sPrevious = wholeprocess::Previous();
  const std::string sAppends = std::to_string(kAppendsPerRun);
  const wholeprocess::Command ours = wholeprocess::ChildCommand(sSelf, "append", {sOurs, sAppends});
  const wholeprocess::Command theirs =
      wholeprocess::ChildCommand(sPrevious, "append", {sTheirs, sAppends});
  for (auto _ : state)
    wholeprocess::PairedWithPrevious(state, ours, sPrevious.empty() ? nullptr : &theirs, Parse,
                                     {"ms_per_append", "cpu_ms_per_append", "first_ms"}, wholeprocess::Pairs(3));
}
BENCHMARK(BM_AppendWithABlob)->Arg(10000)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return wholeprocess::WholeProcessMain(argc, argv, {{"make", Make}, {"append", Append}}); }
