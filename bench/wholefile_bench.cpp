// The whole-file operations as users run them, beside `cp` of the same
// files in the same run: a pack of a clustered table (records added in
// random key order, so that its leaves are half empty) and a new password
// for a fixed-width table (given, then taken off, in turn), each as a new
// process that opens its table once. Tables of 25 and 100 MB show whether
// the time and the peak memory follow the table's size (goal: within 3
// times cp, memory flat in the size).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pad_table.h"
#include "padfile.h"
#include "txdfile.h"
#include "whole_process.h"
#include "xqinit.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "registry key";

std::string TextOf(uint32_t u) {
  static const char* kWords[] = {"Localized", "Regional", "Distant", "Unstaged", "followed up"};
  return std::string(kWords[u % 5]) + " " + std::to_string(u % 977);
}

// A clustered table of about ullBytes (data and index) of records added in
// random key order; answers the data file's name.
std::string MakeClustered(const fs::path& dir, uint64_t ullBytes) {
  const std::string sPath = (dir / "pack.xqf").string();
  CreatePadFile(sPath);
  PADFileClustered file(sPath.c_str(), 3);
  std::unique_ptr<XqFileRecord> rec(file.GetNewRecord());
  std::mt19937 rng(7);
  uint32_t ulAdded = 0;
  while (fs::file_size(sPath) + fs::file_size(dir / "pack.xqx") < ullBytes) {
    XqTransaction* t = file.BeginTransaction(true);
    for (int i = 0; i < 100000; ++i, ++ulAdded) {
      const uint32_t k = rng();
      rec->Clear();
      rec->PutLong(0, static_cast<int32_t>(k & 0x7fffffff));
      rec->PutNumber(1, ulAdded / 4.0);
      rec->PutAlpha(2, TextOf(k).c_str());
      try {
        file.DataAdd(rec.get());
      } catch (XqException&) {  // a key drawn twice
      }
    }
    file.EndTransaction(t);
  }
  return sPath;
}

// A fixed-width table of about ullBytes of registry-like lines, written
// straight to the file; answers the data file's name.
std::string MakeFixedWidth(const fs::path& dir, uint64_t ullBytes) {
  const std::string sBase = (dir / "registry").string();
  vecXqFieldVector fields;
  uint16_t usOffset = 0;
  for (auto [sName, cType, sLength] : {std::tuple{"Id", 'I', 10}, {"Site", 'S', 4}, {"Birth", 'D', 8},
                                       {"Stage", 'A', 12}, {"Rate", 'N', 12}, {"Note", 'A', 30}}) {
    auto* p = new XqField();
    p->SetName(sName);
    p->SetType(cType);
    p->SetLength(static_cast<int16_t>(sLength));
    p->SetByteOffset(usOffset);
    usOffset = static_cast<uint16_t>(usOffset + sLength);
    fields.push_back(p);
  }
  TXDFile().Create(sBase.c_str(), fields, 0, false);
  std::mt19937 rng(11);
  std::ofstream out(sBase + ".txd", std::ios::binary);
  std::string sLine(static_cast<size_t>(usOffset) + 2, ' ');
  for (uint64_t ull = 0; ull < ullBytes; ull += sLine.size()) {
    std::snprintf(sLine.data(), sLine.size(), "%10u%4u%04u%02u%02u%-12s%12.5f%-30s", static_cast<unsigned>(ull / 78),
                  static_cast<unsigned>(rng() % 900), static_cast<unsigned>(1900 + rng() % 100),
                  static_cast<unsigned>(1 + rng() % 12), static_cast<unsigned>(1 + rng() % 28),
                  TextOf(rng()).substr(0, 12).c_str(), (rng() % 10000000) / 1e5, rng() % 50 ? "" : "followed up");
    sLine[sLine.size() - 2] = '\r';
    sLine[sLine.size() - 1] = '\n';
    out.write(sLine.data(), static_cast<std::streamsize>(sLine.size()));
  }
  return sBase + ".txd";
}

int Pack(int argc, char** argv) {
  if (argc < 1) return 2;
  XqInitialize();
  PADFileClustered file(argv[0], 3);
  file.PackData();
  std::printf("%u\n", file.GetNumRecords());
  return 0;
}

int NewPassword(int argc, char** argv) {
  if (argc < 1) return 2;
  XqInitialize();
  // Given when the table has none, taken off when it has one.
  try {
    TXDFile file(argv[0], 3);
    file.Encrypt(kKey);
    std::printf("%u\n", file.GetNumRecords());
  } catch (XqException& e) {
    if (std::string(e.GetErrorMessage()) != "Invalid password") throw;
    TXDFile file(argv[0], 3, kKey);
    file.Decrypt(kKey);
    std::printf("%u\n", file.GetNumRecords());
  }
  return 0;
}

void Compare(benchmark::State& state, const char* sChild, const std::string& sPath,
             const std::vector<std::string>& files) {
  const fs::path copies = fs::path(sPath).parent_path() / "copies";
  fs::create_directories(copies);
  std::vector<std::string> cp = {"cp"};
  cp.insert(cp.end(), files.begin(), files.end());
  cp.push_back(copies.string());
  uint64_t ullBytes = 0;
  for (const std::string& s : files) ullBytes += fs::file_size(s);
  wholeprocess::Figures f;
  for (auto _ : state)
    f = wholeprocess::Paired(wholeprocess::Self(sChild, {sPath}), wholeprocess::Tool(cp), wholeprocess::Pairs(3));
  wholeprocess::Report(state, f, "cp");
  state.counters["MB"] = static_cast<double>(ullBytes) / 1e6;
}

void BM_PackBesideCp(benchmark::State& state) {
  XqInitialize();
  wholeprocess::NoteDisk();
  const fs::path dir = wholeprocess::Scratch::Folder() / ("pack" + std::to_string(state.range(0)));
  fs::create_directories(dir);
  const std::string sPath = MakeClustered(dir, static_cast<uint64_t>(state.range(0)) << 20);
  Compare(state, "pack", sPath, {sPath, (dir / "pack.xqx").string()});
  fs::remove_all(dir);
}
BENCHMARK(BM_PackBesideCp)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_NewPasswordBesideCp(benchmark::State& state) {
  XqInitialize();
  wholeprocess::NoteDisk();
  const fs::path dir = wholeprocess::Scratch::Folder() / ("password" + std::to_string(state.range(0)));
  fs::create_directories(dir);
  const std::string sPath = MakeFixedWidth(dir, static_cast<uint64_t>(state.range(0)) << 20);
  Compare(state, "new_password", sPath, {sPath, (dir / "registry.xqs").string()});
  fs::remove_all(dir);
}
BENCHMARK(BM_NewPasswordBesideCp)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return wholeprocess::WholeProcessMain(argc, argv, {{"pack", Pack}, {"new_password", NewPassword}});
}
