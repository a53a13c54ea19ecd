// Clustered files beside SQLite: 10^6 inserts in random key order, then
// 10^6 lookups by key and 10^6 by record number, and the size of the files.
//
// Both sides keep the same records (a long key, a number and a 16-character
// text) in files on disk, the inserts in one transaction. SQLite's table
// has the key as its INTEGER PRIMARY KEY; its lookups are prepared
// "SELECT v, s FROM t WHERE k = ?" statements. SQLite has no lookup by
// position in key order short of a scan, so the anchor of the lookups by
// number is the same point lookup by key (for SQLite the rowid). SQLite is
// measured twice: with its default settings (the anchor of the goals) and
// tuned, with a page cache that holds the whole database and memory-mapped
// reads (the tuned_* figures).
//
// Goals: insert_ratio and both lookup ratios <= 1 (time per operation,
// ours over SQLite's); size_ratio <= 1.2 (data and index file over the
// database file), here and at the other counts of the size benchmark.
//
// Whole processes, as users run the program: a new process that makes a
// clustered file of N records in one transaction beside a new process that
// makes SQLite's database of the same rows (A B A B, medians;
// whole_process.h): both times and both peak memories at 1.1 million
// records (goal: a few times SQLite's memory), and both files' sizes at
// every 50,000 records from 100,000 to 1.1 million (goal: at most 1.2 times
// SQLite's at every count), with the leaves' fill that sets ours.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pad_table.h"
#include "padfile.h"
#include "whole_process.h"
#include "xqinit.h"

namespace {

constexpr int32_t kRecords = 1000000;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Check(int rc, sqlite3* db, const char* sWhat) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(sWhat) + ": " + sqlite3_errmsg(db));
}

struct Data {
  std::vector<int32_t> keys;     // insertion order
  std::vector<int32_t> probes;   // lookup order
  std::vector<uint32_t> numbers; // record numbers to read
  Data() {
    std::mt19937 rng(7);
    keys.resize(kRecords);
    for (int32_t i = 0; i < kRecords; ++i) keys[static_cast<size_t>(i)] = 3 * i + 1;
    std::shuffle(keys.begin(), keys.end(), rng);
    probes = keys;
    std::shuffle(probes.begin(), probes.end(), rng);
    numbers.resize(kRecords);
    for (uint32_t& n : numbers) n = static_cast<uint32_t>(rng() % kRecords) + 1;
  }
};

std::string TextOf(int32_t k) {
  char s[17];
  std::snprintf(s, sizeof s, "row %012d", k);
  return s;
}

struct Result {
  double dInsert = 0, dByKey = 0, dByNumber = 0, dBytes = 0;
};

// The rows of the keys, through one prepared statement.
void InsertKeys(sqlite3* db, const std::vector<int32_t>& keys) {
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO t(k, v, s) VALUES(?, ?, ?)", -1, &insert, nullptr), db, "prepare");
  for (int32_t k : keys) {
    const std::string text = TextOf(k);
    sqlite3_bind_int(insert, 1, k);
    sqlite3_bind_double(insert, 2, k / 4.0);
    sqlite3_bind_text(insert, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    Check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
}

Result MeasureSqlite(const Data& data, const std::filesystem::path& dir, bool bTuned) {
  Result r;
  const std::string path = (dir / (bTuned ? "tuned.db" : "anchor.db")).string();
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db, "open");
  // Tuned, SQLite runs at its fastest: a page cache that holds the whole
  // database and reads through a memory map, as the clustered file reads
  // its leaves. Otherwise it keeps its default settings.
  if (bTuned)
    Check(sqlite3_exec(db, "PRAGMA cache_size=-262144; PRAGMA mmap_size=1073741824", nullptr, nullptr, nullptr), db,
          "pragma");
  Check(sqlite3_exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v REAL, s TEXT)", nullptr, nullptr, nullptr), db,
        "create");
  auto t0 = std::chrono::steady_clock::now();
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  InsertKeys(db, data.keys);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  r.dInsert = Seconds(std::chrono::steady_clock::now() - t0);

  sqlite3_stmt* select = nullptr;
  Check(sqlite3_prepare_v2(db, "SELECT v, s FROM t WHERE k = ?", -1, &select, nullptr), db, "prepare select");
  double dSum = 0;
  auto lookups = [&](auto key) {
    const auto t1 = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < kRecords; ++i) {
      sqlite3_bind_int(select, 1, key(i));
      if (sqlite3_step(select) == SQLITE_ROW) dSum += sqlite3_column_double(select, 0) + sqlite3_column_bytes(select, 1);
      sqlite3_reset(select);
    }
    return Seconds(std::chrono::steady_clock::now() - t1);
  };
  r.dByKey = lookups([&](int32_t i) { return data.probes[static_cast<size_t>(i)]; });
  // The record numbers' keys: the n-th key in order is 3 (n - 1) + 1.
  r.dByNumber = lookups([&](int32_t i) { return static_cast<int32_t>(3 * (data.numbers[static_cast<size_t>(i)] - 1) + 1); });
  benchmark::DoNotOptimize(dSum);
  sqlite3_finalize(select);
  sqlite3_close(db);
  r.dBytes = static_cast<double>(std::filesystem::file_size(path));
  return r;
}

// The records of the keys added in one transaction.
void AddRecords(PADFileClustered& file, const std::vector<int32_t>& keys) {
  std::unique_ptr<XqFileRecord> rec(file.GetNewRecord());
  XqTransaction* t = file.BeginTransaction(true);
  for (int32_t k : keys) {
    rec->Clear();
    rec->PutLong(0, k);
    rec->PutNumber(1, k / 4.0);
    rec->PutAlpha(2, TextOf(k).c_str());
    file.DataAdd(rec.get());
  }
  file.EndTransaction(t);
}

Result MeasurePad(const Data& data, const std::filesystem::path& dir) {
  Result r;
  const std::string path = (dir / "pad.xqf").string();
  CreatePadFile(path);
  PADFileClustered file(path.c_str(), 3);
  std::unique_ptr<XqFileRecord> rec(file.GetNewRecord());
  auto t0 = std::chrono::steady_clock::now();
  AddRecords(file, data.keys);
  r.dInsert = Seconds(std::chrono::steady_clock::now() - t0);
  if (file.GetNumRecords() != static_cast<uint32_t>(kRecords)) throw std::runtime_error("records lost");

  std::unique_ptr<XqFileRecord> key(file.GetNewRecord());
  double dSum = 0;
  auto t1 = std::chrono::steady_clock::now();
  for (int32_t k : data.probes) {
    key->PutLong(0, k);
    if (file.GotoRecordByPrimaryKeys(key.get(), rec.get()) != 0) dSum += rec->GetNumber(1);
  }
  r.dByKey = Seconds(std::chrono::steady_clock::now() - t1);
  t1 = std::chrono::steady_clock::now();
  for (uint32_t n : data.numbers) {
    file.GotoRecord(n, rec.get());
    dSum += rec->GetNumber(1);
  }
  r.dByNumber = Seconds(std::chrono::steady_clock::now() - t1);
  benchmark::DoNotOptimize(dSum);
  r.dBytes = static_cast<double>(std::filesystem::file_size(path) + std::filesystem::file_size(dir / "pad.xqx"));
  return r;
}

void BM_ClusteredFileBesideSqlite(benchmark::State& state) {
  XqInitialize();
  static const Data data;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pad_bench_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  Result pad, anchor, tuned;
  for (auto _ : state) {
    pad = MeasurePad(data, dir);
    anchor = MeasureSqlite(data, dir, false);
    tuned = MeasureSqlite(data, dir, true);
  }
  std::filesystem::remove_all(dir);
  state.counters["xq_insert_s"] = pad.dInsert;
  state.counters["sqlite_insert_s"] = anchor.dInsert;
  state.counters["insert_ratio"] = pad.dInsert / anchor.dInsert;
  state.counters["xq_by_key_s"] = pad.dByKey;
  state.counters["sqlite_by_key_s"] = anchor.dByKey;
  state.counters["by_key_ratio"] = pad.dByKey / anchor.dByKey;
  state.counters["xq_by_number_s"] = pad.dByNumber;
  state.counters["sqlite_by_number_s"] = anchor.dByNumber;
  state.counters["by_number_ratio"] = pad.dByNumber / anchor.dByNumber;
  state.counters["xq_MB"] = pad.dBytes / 1e6;
  state.counters["sqlite_MB"] = anchor.dBytes / 1e6;
  state.counters["size_ratio"] = pad.dBytes / anchor.dBytes;
  state.counters["tuned_insert_ratio"] = pad.dInsert / tuned.dInsert;
  state.counters["tuned_by_key_ratio"] = pad.dByKey / tuned.dByKey;
  state.counters["tuned_by_number_ratio"] = pad.dByNumber / tuned.dByNumber;
}

BENCHMARK(BM_ClusteredFileBesideSqlite)->Unit(benchmark::kSecond)->Iterations(1);

// The keys 3 i + 1 of n records, shuffled (random) or ascending, as records
// numbered in turn arrive.
std::vector<int32_t> Keys(int32_t n, bool bAscending) {
  std::vector<int32_t> keys(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) keys[static_cast<size_t>(i)] = 3 * i + 1;
  std::mt19937 rng(11);
  if (!bAscending) std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

// What MakePadFile made: the record count, the bytes of the data and index
// files, and the leaf minimum degree d (a leaf holds d to 2d records).
struct PadMade {
  uint32_t ulCount = 0;
  uint64_t ullData = 0, ullIndex = 0;
  uint32_t ulDegree = 0;
  uint64_t Bytes() const { return ullData + ullIndex; }
};

// Makes the clustered file PATH (any old one removed) of the records in one
// transaction.
PadMade MakePadFile(const std::vector<int32_t>& keys, const std::filesystem::path& path) {
  for (const char* sExtension : {".xqf", ".xqs", ".xqx"}) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(path).replace_extension(sExtension), ec);
  }
  CreatePadFile(path);
  PadMade made;
  {
    PADFileClustered file(path.c_str(), 3);
    AddRecords(file, keys);
    made.ulCount = file.GetNumRecords();
    made.ulDegree = file.GetProvider()->GetDegree();
  }
  made.ullData = std::filesystem::file_size(path);
  made.ullIndex = std::filesystem::file_size(std::filesystem::path(path).replace_extension(".xqx"));
  return made;
}

// SQLite's database PATH made anew of the same rows in one transaction, with
// its default settings; returns its bytes.
uint64_t MakeSqliteFile(const std::vector<int32_t>& keys, const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  sqlite3* db = nullptr;
  Check(sqlite3_open(path.c_str(), &db), db, "open");
  Check(sqlite3_exec(db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v REAL, s TEXT); BEGIN", nullptr, nullptr, nullptr), db,
        "create");
  InsertKeys(db, keys);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_close(db);
  return std::filesystem::file_size(path);
}

// The size goal at other counts: the same records, in random order (and in
// ascending order), in one transaction each side; the files once closed.
void BM_ClusteredFileSizeBesideSqlite(benchmark::State& state) {
  XqInitialize();
  // Second argument 1: ascending keys.
  const std::vector<int32_t> keys = Keys(static_cast<int32_t>(state.range(0)), state.range(1) != 0);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pad_size_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  double dPad = 0, dSqlite = 0;
  for (auto _ : state) {
    dPad = static_cast<double>(MakePadFile(keys, dir / "pad.xqf").Bytes());
    dSqlite = static_cast<double>(MakeSqliteFile(keys, dir / "size.db"));
  }
  std::filesystem::remove_all(dir);
  state.counters["xq_MB"] = dPad / 1e6;
  state.counters["sqlite_MB"] = dSqlite / 1e6;
  state.counters["size_ratio"] = dPad / dSqlite;
}

BENCHMARK(BM_ClusteredFileSizeBesideSqlite)
    ->Args({100000, 0})->Args({300000, 0})->Args({900000, 0})->Args({1000000, 0})->Args({1100000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kSecond)->Iterations(1);


// ---- Whole processes ------------------------------------------------------------------------

// Children: the clustered file PATH, or SQLite's database, of N records in
// one transaction; each prints its record count and its files' bytes (ours
// also the data and index files' bytes apart and the leaf degree).
int MakePad(int32_t n, bool bAscending, const std::string& path) {
  XqInitialize();
  const PadMade made = MakePadFile(Keys(n, bAscending), path);
  std::printf("%u %llu %llu %llu %u\n", made.ulCount, static_cast<unsigned long long>(made.Bytes()),
              static_cast<unsigned long long>(made.ullData), static_cast<unsigned long long>(made.ullIndex),
              made.ulDegree);
  return 0;
}

// Child: opens the clustered file PATH (mode 1 read-only, 3 writable), as a
// user's first look at a table does, and prints its record count; timed from
// outside, two builds side by side. With a third argument N it opens the
// file N times and prints also the fastest and the median open in
// microseconds (a loaded machine moves whole processes' times too much).
int OpenPad(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  XqInitialize();
  const int32_t lMode = static_cast<int32_t>(std::atol(argv[1]));
  const int iTimes = argc == 3 ? std::max(1, std::atoi(argv[2])) : 1;
  std::vector<double> times;
  uint32_t ulCount = 0;
  for (int i = 0; i < iTimes; ++i) {
    const auto start = std::chrono::steady_clock::now();
    PADFileClustered file(argv[0], lMode);
    ulCount = file.GetNumRecords();
    times.push_back(Seconds(std::chrono::steady_clock::now() - start) * 1e6);
  }
  std::sort(times.begin(), times.end());
  if (argc == 3)
    std::printf("%u %.0f %.0f\n", ulCount, times.front(), times[times.size() / 2]);
  else
    std::printf("%u\n", ulCount);
  return 0;
}

int MakeSqlite(int32_t n, bool bAscending, const std::string& path) {
  const uint64_t ullBytes = MakeSqliteFile(Keys(n, bAscending), path);
  std::printf("%d %llu\n", n, static_cast<unsigned long long>(ullBytes));
  return 0;
}

unsigned long long BytesPrinted(const std::string& sOutput) {
  unsigned long ulCount = 0;
  unsigned long long ullBytes = 0;
  return std::sscanf(sOutput.c_str(), "%lu %llu", &ulCount, &ullBytes) == 2 ? ullBytes : 0;
}

// Each make's command, making its file anew.
wholeprocess::Command MakeCommand(const char* sChild, int64_t llCount, bool bAscending, const std::string& sPath) {
  return wholeprocess::Self(sChild, {std::to_string(llCount), bAscending ? "ascending" : "random", sPath});
}

// A make's folder, named by the benchmark's arguments (second: ascending
// keys), with our file's and SQLite's paths in it; removed at the end.
struct MakeFolder {
  std::filesystem::path dir;
  std::string sPad, sDb;
  bool bAscending;
  MakeFolder(benchmark::State& state, const char* sPrefix) : bAscending(state.range(1) != 0) {
    state.SetLabel(bAscending ? "ascending" : "random");
    dir = wholeprocess::Scratch::Folder() /
          (sPrefix + std::to_string(state.range(0)) + (bAscending ? "_a" : "_r"));
    std::filesystem::create_directories(dir);
    wholeprocess::NoteDisk();
    sPad = (dir / "pad.xqf").string();
    sDb = (dir / "anchor.db").string();
  }
  MakeFolder(const MakeFolder&) = delete;
  MakeFolder& operator=(const MakeFolder&) = delete;
  // The makes of ours and of SQLite's file of the benchmark's count.
  wholeprocess::Command Ours(const benchmark::State& state) const {
    return MakeCommand("pad_make", state.range(0), bAscending, sPad);
  }
  wholeprocess::Command Anchor(const benchmark::State& state) const {
    return MakeCommand("sqlite_make", state.range(0), bAscending, sDb);
  }
  ~MakeFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The whole make, ours beside SQLite's, as new processes: both times, both
// peak memories and both files' sizes. Second argument 1: ascending keys.
void BM_WholeMakeBesideSqlite(benchmark::State& state) {
  const MakeFolder folder(state, "make_");
  for (auto _ : state) {
    const wholeprocess::Figures f =
        wholeprocess::Paired(folder.Ours(state), folder.Anchor(state), wholeprocess::Pairs(static_cast<int>(state.range(2))));
    wholeprocess::Report(state, f, "sqlite");
    const double dOurs = static_cast<double>(BytesPrinted(f.sOurOutput));
    const double dTheirs = static_cast<double>(std::filesystem::file_size(folder.sDb));
    if (dOurs == 0) state.SkipWithError("no file made");
    state.counters["xq_MB"] = dOurs / 1e6;
    state.counters["sqlite_MB"] = dTheirs / 1e6;
    state.counters["size_ratio"] = dOurs / dTheirs;
  }
}
// Time and memory at 1.1 million records (three pairs).
BENCHMARK(BM_WholeMakeBesideSqlite)
    ->ArgNames({"records", "ascending", "pairs"})
    ->Args({1100000, 0, 3})
    ->Args({1100000, 1, 3})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The sizes, each file made once by a new process (a size does not vary
// from run to run): ours (data and index files) beside SQLite's database,
// with what sets ours, the leaves' fill: records per leaf over the 2d a
// leaf holds at most. Random keys at every 50,000 records, ascending at a
// few counts.
void BM_WholeSizeBesideSqlite(benchmark::State& state) {
  const MakeFolder folder(state, "size_");
  for (auto _ : state) {
    const wholeprocess::Run ours = wholeprocess::RunOnce(folder.Ours(state));
    wholeprocess::RunOnce(folder.Anchor(state));
    unsigned long ulCount = 0, ulDegree = 0;
    unsigned long long ullBytes = 0, ullData = 0, ullIndex = 0;
    if (std::sscanf(ours.sOutput.c_str(), "%lu %llu %llu %llu %lu", &ulCount, &ullBytes, &ullData, &ullIndex,
                    &ulDegree) != 5 ||
        ulDegree == 0) {
      state.SkipWithError("no file made");
      break;
    }
    const double dTheirs = static_cast<double>(std::filesystem::file_size(folder.sDb));
    const double dLeaves = static_cast<double>(ullData) / PADClusteredProvider::kDefaultLeafLength;
    state.counters["xq_MB"] = static_cast<double>(ullBytes) / 1e6;
    state.counters["xq_index_MB"] = static_cast<double>(ullIndex) / 1e6;
    state.counters["sqlite_MB"] = dTheirs / 1e6;
    state.counters["size_ratio"] = static_cast<double>(ullBytes) / dTheirs;
    state.counters["data_ratio"] = static_cast<double>(ullData) / dTheirs;
    state.counters["leaf_fill"] = static_cast<double>(ulCount) / (dLeaves * 2.0 * static_cast<double>(ulDegree));
  }
}
BENCHMARK(BM_WholeSizeBesideSqlite)
    ->ArgNames({"records", "ascending"})
    ->ArgsProduct({benchmark::CreateDenseRange(100000, 1100000, 50000), {0}})
    ->Args({100000, 1})
    ->Args({650000, 1})
    ->Args({1100000, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  auto make = [](int (*pMake)(int32_t, bool, const std::string&)) {
    return [pMake](int argc, char** argv) {
      if (argc != 3) return 2;
      return pMake(static_cast<int32_t>(std::atol(argv[0])), std::string(argv[1]) == "ascending", argv[2]);
    };
  };
  return wholeprocess::WholeProcessMain(argc, argv, {{"pad_make", make(MakePad)}, {"sqlite_make", make(MakeSqlite)}, {"pad_open", OpenPad}});
}
