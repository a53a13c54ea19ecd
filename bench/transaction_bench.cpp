// Appending N records to a comma-separated table in one logged transaction,
// and as a run of appends under one write lock (an old-style transaction that
// holds the lock), beside SQLite inserting the same N rows in one transaction
// (its default rollback journal, synchronous FULL) into a file in the same
// directory in the same iteration. Each benchmark reports both times and
// their ratio (goal: at most 2 times SQLite). The processor time of each, the
// thread's own, is reported beside: the waits for the disk, which load on the
// machine stretches, are left out of it.
//
// The goal's figure is a whole process, as users run the program: a new
// process that opens the table, appends N records in one logged transaction
// and commits, beside a new process that inserts the same rows into SQLite's
// database in one transaction (synchronous FULL), each making its file anew
// first (A B A B, medians; whole_process.h).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "csvfile.h"
#include "whole_process.h"
#include "xqinit.h"
#include "xqtransaction.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A fresh directory beside the other temporary files, removed at the end.
class Scratch {
 public:
  Scratch() {
    m_dir = fs::temp_directory_path() / ("velmora_tx_bench_" + std::to_string(std::random_device{}()));
    fs::create_directories(m_dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }
  fs::path Path(const char* s) const { return m_dir / s; }

 private:
  fs::path m_dir;
};

// A small registry table: a header and 100 records.
void WriteTable(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "site,year,cases\r\n";
  for (int i = 0; i < 100; ++i) out << i % 9 << "," << 1990 + i % 30 << "," << i << "\r\n";
}

void Fill(XqFileRecord& record, int i) {
  record.PutField(0, std::to_string(i % 9).c_str(), 0);
  record.PutField(1, std::to_string(2000 + i % 25).c_str(), 0);
  record.PutField(2, std::to_string(i * 7).c_str(), 0);
}

// The n rows inserted with one prepared statement; false when one fails.
bool InsertRows(sqlite3* db, int n) {
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO registry VALUES(?,?,?)", -1, &insert, nullptr);
  bool bDone = true;
  for (int i = 0; i < n && bDone; ++i) {
    sqlite3_bind_int(insert, 1, i % 9);
    sqlite3_bind_int(insert, 2, 2000 + i % 25);
    sqlite3_bind_int(insert, 3, i * 7);
    bDone = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  return bDone;
}

// Returns the wall time; adds the processor time to dCpu.
double SqliteInsert(const fs::path& path, int n, double& dCpu) {
  fs::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.string().c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE registry(site INTEGER, year INTEGER, cases INTEGER)", nullptr, nullptr, nullptr);
  const auto start = Clock::now();
  const double dCpuStart = ThreadSeconds();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  InsertRows(db, n);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double d = std::chrono::duration<double>(Clock::now() - start).count();
  dCpu += ThreadSeconds() - dCpuStart;
  sqlite3_close(db);
  return d;
}

// Runs one way of appending (timed from the first edit to the end of the
// transaction) beside SQLite, and reports both and their ratio.
template <class Append>
void Compare(benchmark::State& state, Append append) {
  XqInitialize();
  Scratch scratch;
  const int n = static_cast<int>(state.range(0));
  double ours = 0;
  double theirs = 0;
  double oursCpu = 0;
  double theirsCpu = 0;
  for (auto _ : state) {
    const fs::path table = scratch.Path("registry.csv");
    WriteTable(table);
    fs::remove(scratch.Path("registry.xlg"));
    CSVFile file;
    file.GuessOpen(table.string().c_str(), 3, true);
    std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
    const auto start = Clock::now();
    const double dCpuStart = ThreadSeconds();
    append(file, *pRecord, n);
    const double d = std::chrono::duration<double>(Clock::now() - start).count();
    oursCpu += ThreadSeconds() - dCpuStart;
    file.Close();
    const double s = SqliteInsert(scratch.Path("registry.db"), n, theirsCpu);
    ours += d;
    theirs += s;
    state.SetIterationTime(d);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1000 * ours / iterations;
  state.counters["sqlite_ms"] = 1000 * theirs / iterations;
  state.counters["ratio"] = ours / theirs;
  state.counters["ours_cpu_ms"] = 1000 * oursCpu / iterations;
  state.counters["sqlite_cpu_ms"] = 1000 * theirsCpu / iterations;
  state.counters["cpu_ratio"] = oursCpu / theirsCpu;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  XqShutdown();
}

void BM_AppendsInOneLoggedTransaction(benchmark::State& state) {
  Compare(state, [](CSVFile& file, XqFileRecord& record, int n) {
    XqTransactionNew* pTransaction = file.StartTransaction(1, "bench");
    for (int i = 0; i < n; ++i) {
      Fill(record, i);
      file.AppendRecord(pTransaction, &record);
    }
    pTransaction->Commit();
    file.EndTransaction(pTransaction);
  });
}
BENCHMARK(BM_AppendsInOneLoggedTransaction)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AppendsUnderOneLock(benchmark::State& state) {
  Compare(state, [](CSVFile& file, XqFileRecord& record, int n) {
    XqTransaction* pTransaction = file.BeginTransaction(true);
    for (int i = 0; i < n; ++i) {
      Fill(record, i);
      file.AppendRecord(pTransaction, &record);
    }
    file.EndTransaction(pTransaction);
  });
}
BENCHMARK(BM_AppendsUnderOneLock)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Whole processes ----------------------------------------------------------------------

// Child: the table PATH written anew, opened, N records appended in one
// logged transaction and committed; prints the records the table then has.
int AppendInOneLoggedTransaction(int n, const fs::path& table) {
  XqInitialize();
  WriteTable(table);
  std::error_code ec;
  fs::remove(fs::path(table).replace_extension(".xlg"), ec);
  uint32_t ulRecords = 0;
  {
    CSVFile file;
    file.GuessOpen(table.string().c_str(), 3, true);
    std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
    XqTransactionNew* pTransaction = file.StartTransaction(1, "bench");
    for (int i = 0; i < n; ++i) {
      Fill(*pRecord, i);
      file.AppendRecord(pTransaction, pRecord.get());
    }
    pTransaction->Commit();
    file.EndTransaction(pTransaction);
    ulRecords = file.GetNumRecords();
  }
  XqShutdown();
  std::printf("%u\n", ulRecords);
  return 0;
}

// Child: SQLite's database PATH made anew, the same rows inserted in one
// transaction with synchronous FULL; prints the rows it then has.
int SqliteInOneTransaction(int n, const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE TABLE registry(site INTEGER, year INTEGER, cases INTEGER)",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  if (!InsertRows(db, n) || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM registry", -1, &count, nullptr);
  sqlite3_step(count);
  std::printf("%d\n", sqlite3_column_int(count, 0));
  sqlite3_finalize(count);
  sqlite3_close(db);
  return 0;
}

void BM_WholeAppendsInOneLoggedTransaction(benchmark::State& state) {
  const std::string sCount = std::to_string(state.range(0));
  const fs::path dir = wholeprocess::Scratch::Folder() / "transaction";
  fs::create_directories(dir);
  wholeprocess::NoteDisk();
  for (auto _ : state) {
    const wholeprocess::Figures f =
        wholeprocess::Paired(wholeprocess::Self("logged_appends", {sCount, (dir / "registry.csv").string()}),
                             wholeprocess::Self("sqlite_inserts", {sCount, (dir / "registry.db").string()}),
                             wholeprocess::Pairs(7));
    wholeprocess::Report(state, f, "sqlite");
    if (std::stol(f.sOurOutput) != 100 + state.range(0)) state.SkipWithError("records lost");
  }
}
BENCHMARK(BM_WholeAppendsInOneLoggedTransaction)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  auto child = [](int (*pRun)(int, const fs::path&)) {
    return [pRun](int argc, char** argv) { return argc == 2 ? pRun(std::atoi(argv[0]), argv[1]) : 2; };
  };
  return wholeprocess::WholeProcessMain(
      argc, argv,
      {{"logged_appends", child(AppendInOneLoggedTransaction)}, {"sqlite_inserts", child(SqliteInOneTransaction)}});
}
