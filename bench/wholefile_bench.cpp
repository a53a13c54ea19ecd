// The whole-file operations as users run them, beside `cp` of the same
// files in the same run: a pack of a clustered table (records added in
// random key order, so that its leaves are half empty) and a new password
// for a fixed-width table (given, then taken off, in turn), each as a new
// process that opens its table once. Tables of 25 and 100 MB show whether
// the time and the peak memory follow the table's size (goal: within 3
// times cp, memory flat in the size). A third process shows the floor
// under both in the same run: what any rewrite of the files in place that
// survives a kill and a power cut must do at least, with no work on the
// content (every byte copied into a journal beside them and forced, every
// byte written back in place and forced, the journal dropped).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pad_table.h"
#include "port/xqport.h"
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

// The floor: the files named, journaled whole and written back in place,
// each step forced as an edit forces it, through the same port calls.
int DurableFloor(int argc, char** argv) {
  if (argc < 1) return 2;
  std::vector<char> block(1u << 20);
  auto copy = [&](int iFrom, int iTo, uint64_t ullTo) {
    for (uint64_t ull = 0;;) {
      const int64_t n = xqport::ReadFileAt(iFrom, ull, block.data(), block.size());
      if (n < 0) return false;
      if (n == 0) return true;
      if (xqport::WriteFileAt(iTo, ullTo + ull, block.data(), static_cast<size_t>(n)) != n) return false;
      xqport::StartWriteBack(iTo, ullTo + ull, static_cast<uint64_t>(n));
      ull += static_cast<uint64_t>(n);
    }
  };
  const xqport::ScopedFile journal(xqport::CreateUnnamedFileBeside(argv[0]));
  if (journal.Get() < 0) return 1;
  std::vector<std::unique_ptr<xqport::ScopedFile>> files;
  uint64_t ullAt = 0;
  for (int i = 0; i < argc; ++i) {
    files.push_back(std::make_unique<xqport::ScopedFile>(xqport::OpenFile(argv[i], xqport::kOpenRead | xqport::kOpenWrite, false)));
    if (files.back()->Get() < 0 || !copy(files.back()->Get(), journal.Get(), ullAt)) return 1;
    ullAt += static_cast<uint64_t>(xqport::FileSize(files.back()->Get()));
  }
  if (!xqport::SyncFile(journal.Get())) return 1;
  for (const auto& f : files)
    if (!copy(f->Get(), f->Get(), 0) || !xqport::SyncFile(f->Get())) return 1;
  std::printf("%llu\n", static_cast<unsigned long long>(ullAt));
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
  wholeprocess::Figures f, floor;
  for (auto _ : state) {
    f = wholeprocess::Paired(wholeprocess::Self(sChild, {sPath}), wholeprocess::Tool(cp), wholeprocess::Pairs(3));
    floor = wholeprocess::Paired(wholeprocess::Self("floor", files), wholeprocess::Tool(cp), wholeprocess::Pairs(3));
  }
  wholeprocess::Report(state, f, "cp");
  state.counters["floor_ms"] = floor.dOursMs;
  state.counters["floor_x_cp"] = floor.dRatio;
  state.counters["MB"] = static_cast<double>(ullBytes) / 1e6;
}

// A table of state.range(0) MiB that make builds in a folder of its own;
// cp copies it with its companion file.
template <class Make>
void TableBesideCp(benchmark::State& state, const char* sChild, Make make, const char* sCompanion) {
  XqInitialize();
  wholeprocess::NoteDisk();
  const fs::path dir = wholeprocess::Scratch::Folder() / (sChild + std::to_string(state.range(0)));
  fs::create_directories(dir);
  const std::string sPath = make(dir, static_cast<uint64_t>(state.range(0)) << 20);
  Compare(state, sChild, sPath, {sPath, (dir / sCompanion).string()});
  fs::remove_all(dir);
}

void BM_PackBesideCp(benchmark::State& state) { TableBesideCp(state, "pack", MakeClustered, "pack.xqx"); }
BENCHMARK(BM_PackBesideCp)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_NewPasswordBesideCp(benchmark::State& state) {
  TableBesideCp(state, "new_password", MakeFixedWidth, "registry.xqs");
}
BENCHMARK(BM_NewPasswordBesideCp)->Arg(25)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return wholeprocess::WholeProcessMain(argc, argv, {{"pack", Pack}, {"new_password", NewPassword}, {"floor", DurableFloor}});
}
