// Field indexes over 10^6 records beside SQLite: building the index of a long
// field, and looking values up in it.
//
// The records live in memory behind a small driver, as SQLite's table lives
// in an in-memory database; both sides index the same values. The anchor is
// measured in the same process: SQLite's CREATE INDEX in one transaction, and
// prepared "SELECT rowid ... WHERE k = ?" lookups of the same values.
//
// Goals: build time <= SQLite's (build_ratio <= 1), lookup rate >= SQLite's
// (lookup_rate_ratio >= 1), at most 40 bytes per record for 10^6 distinct
// values. Memory per record is the heap's growth over the build (mallinfo2)
// for us and SQLite's own page count for the index, reported side by side.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqindex.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqprogress.h"
#include "xqset.h"

namespace {

constexpr int32_t kRecords = 1000000;
constexpr int kLookups = 200000;

// Marked [[noreturn]], so the overrides below that return a value can consist of this call alone.
// Any call to one of them means the index used a part of the driver the benchmark does not supply,
// and the run does not go on past it.
[[noreturn]] void Refuse() { XqGenerateNotImplementedError("not used by the benchmark", "BenchRecord"); }

// One long field, held in the driver's vector.
class BenchRecord : public XqFileRecord {
 public:
  // The record holds a single int32. Every accessor ignores the field number, so whichever field
  // the index asks for, it gets m_lValue.
  explicit BenchRecord(vecXqFields* pFields) : XqFileRecord(pFields, nullptr) {}
  // The copy carries m_lValue, so a cloned record keeps the value last put into it.
  BenchRecord* Clone() const override { return new BenchRecord(*this); }
  void Clear() override { m_lValue = 0; }
  int32_t GetLong(uint16_t) const override { return m_lValue; }
  // No value is ever blank, so each of the kRecords records takes part in the index.
  bool GetIsBlank(uint16_t) const override { return false; }
  void PutLong(uint16_t, int32_t l) override { m_lValue = l; }
  char* GetAlpha(uint16_t, char*, uint32_t, bool) const override { Refuse(); }
  void GetBinary(uint16_t, void*) const override { Refuse(); }
  bool GetBoolean(uint16_t) const override { Refuse(); }
  XqDate& GetDate(uint16_t, XqDate&) const override { Refuse(); }
  double GetNumber(uint16_t) const override { Refuse(); }
  int16_t GetShort(uint16_t) const override { Refuse(); }
  XqTime& GetTime(uint16_t, XqTime&) const override { Refuse(); }
  XqTimestamp& GetTimestamp(uint16_t, XqTimestamp&) const override { Refuse(); }
  uint32_t GetUnsignedLong(uint16_t) const override { Refuse(); }
  uint16_t GetUnsignedShort(uint16_t) const override { Refuse(); }
  void PutAlpha(uint16_t, const char*) override { Refuse(); }
  void PutBinary(uint16_t, const void*) override { Refuse(); }
  void PutBlank(uint16_t) override { Refuse(); }
  void PutBoolean(uint16_t, bool) override { Refuse(); }
  void PutDate(uint16_t, const XqDate&) override { Refuse(); }
  void PutNumber(uint16_t, double) override { Refuse(); }
  void PutShort(uint16_t, int16_t) override { Refuse(); }
  void PutTime(uint16_t, const XqTime&) override { Refuse(); }
  void PutTimestamp(uint16_t, const XqTimestamp&) override { Refuse(); }
  void PutUnsignedLong(uint16_t, uint32_t) override { Refuse(); }
  void PutUnsignedShort(uint16_t, uint16_t) override { Refuse(); }
  XqBlob& GetBLOB(uint16_t, XqBlob&) const override { Refuse(); }
  void PutBLOB(uint16_t, const XqBlob&) override { Refuse(); }
  // Answers 0 instead of refusing, so a call to it does not stop the run.
  int32_t GetBLOBIndex(uint16_t) const override { return 0; }
  void ReadFromBuffer(const char*) override { Refuse(); }
  void WriteToBuffer(char*) const override { Refuse(); }

 private:
  int32_t m_lValue = 0;
};

class BenchFile;

// Both type flags are false and the instantiate methods refuse, so a BenchFile is only ever made
// directly through its constructor.
class BenchFileType : public XqFileType {
 public:
  XqFileType* Clone() const override { return new BenchFileType(*this); }
  void GetSupportedFieldTypes(XqVector<const XqFieldType*>&) const override {}
  const char* GetDescription() const override { return "Benchmark records"; }
  const char* GetDefaultExtension() const override { return ".bch"; }
  bool FirstTypeFlag() const override { return false; }
  bool SecondTypeFlag() const override { return false; }
  XqFile* Instantiate() const override { Refuse(); }
  XqFile* InstantiateFromStream(XqInputStreamInterface&) const override { Refuse(); }
};

class BenchFile : public XqFile {
 public:
  // m_values is filled by the member initializer before this body runs, so the Open below already
  // sees the values. Open is virtual, but a call inside a constructor resolves to BenchFile's own
  // Open. The single field's layout (name, integer type, length 4, index 1) comes from this
  // structure and not from a file on disk.
  explicit BenchFile(std::vector<int32_t> values) : m_values(std::move(values)) {
    XqIniFile structure;
    structure.GetSection("FileInfo");
    XqIniSection& field = *structure.GetSection("Field1");
    field.SetString("FieldName", "Key");
    field.SetString("Type", "I");
    field.SetInt("Length", 4);
    field.SetInt("Index", 1);
    Open("/nonexistent/velmora_bench.bch", 1, nullptr, nullptr, &structure);
  }

  // The data-changing calls refuse, so the index can only read the vector.
  int32_t DataAppend(XqFileRecord*) override { Refuse(); }
  void DataDelete(int32_t, XqFileRecord*) override { Refuse(); }
  int32_t DataModify(int32_t, XqFileRecord*, XqFileRecord*) override { Refuse(); }
  void Read(XqInputStreamInterface&) override { Refuse(); }
  void Write(XqOutputStreamInterface&) override { Refuse(); }
  void Flush() override {}
  // Stays 0 until the first GotoRecord.
  uint32_t GetCurrentRecordNumber() override { return m_ulCurrent; }
  XqFileRecord* GetNewRecord() override { return new BenchRecord(&GetFields()); }
  uint32_t GetNumRecords() override { return static_cast<uint32_t>(m_values.size()); }
  // Record numbers are 1-based: n = 1 reads m_values[0], so n must lie in 1..GetNumRecords(). With
  // a null pRecord, the value goes into the file's current record.
  void GotoRecord(uint32_t n, XqFileRecord* pRecord) override {
    (pRecord != nullptr ? pRecord : GetCurrentRecord())->PutLong(0, m_values[n - 1]);
    m_ulCurrent = n;
  }
  void Open(const char* sName, int32_t lFlags, const char*, const char* sAlt, XqIniFile* pAlt) override {
    // The open only runs the base class's setup and finish steps; the third argument is not used.
    OpenSetup(sName, lFlags, sAlt, pAlt);
    OpenFinish();
  }
  void PackFields(vecXqFieldVector&) override {}
  bool TryLock(int32_t) override { return true; }
  // One static type object is shared by every BenchFile and lives to the program's end, so the
  // returned pointer never dangles.
  XqFileType* GetFileType() const override {
    static BenchFileType type;
    return &type;
  }

 private:
  std::vector<int32_t> m_values;
  uint32_t m_ulCurrent = 0;
};

// The values: all distinct (a shuffled range, the hard case for an index of
// values) or drawn from 1000 (keys carrying about 1000 records each).
std::vector<int32_t> Values(bool bDistinct) {
  // The distinct case fills with -500000..499999 from iota and shuffles it. The repeated case
  // draws random() % 1000, giving 0..999. The fixed seed makes every run produce the same data.
  std::vector<int32_t> v(kRecords);
  std::mt19937 random(2026);
  if (bDistinct) {
    std::iota(v.begin(), v.end(), -kRecords / 2);
    std::shuffle(v.begin(), v.end(), random);
  } else {
    for (int32_t& x : v) x = static_cast<int32_t>(random() % 1000);
  }
  return v;
}

// Every probe is taken from the data itself, so each lookup finds at least one record: about 1000
// records for the repeated values, exactly one for the distinct ones.
std::vector<int32_t> Probes(const std::vector<int32_t>& values) {
  std::mt19937 random(7);
  std::vector<int32_t> probes(kLookups);
  for (int32_t& p : probes) p = values[random() % values.size()];
  return probes;
}

// With glibc, uordblks counts the bytes currently allocated. The difference across a build is the
// build's heap growth.
size_t HeapInUse() { return mallinfo2().uordblks; }

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// OK, DONE and ROW all pass because Check wraps both sqlite3_exec and sqlite3_step. Any other code
// throws with SQLite's message.
void Check(int rc, sqlite3* db, const char* sWhat) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(sWhat) + ": " + sqlite3_errmsg(db));
}

// SQLite's side: the table filled once, then the index built and used.
struct SqliteAnchor {
  double dBuildSeconds = 0;
  double dBytesPerRecord = 0;
  double dLookupsPerSecond = 0;
};

// All values are inserted in one transaction, so the insert speed does not weigh on the figures.
// The index is then built three times, keeping the fastest, and afterwards the probes are timed.
SqliteAnchor MeasureSqlite(const std::vector<int32_t>& values, const std::vector<int32_t>& probes) {
  SqliteAnchor anchor;
  sqlite3* db = nullptr;
  Check(sqlite3_open(":memory:", &db), db, "open");
  auto exec = [&](const char* sql) { Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); };
  auto pragma = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    sqlite3_step(st);
    const double d = static_cast<double>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return d;
  };
  auto pages = [&] { return pragma("PRAGMA page_count"); };
  exec("CREATE TABLE t(k INTEGER)");
  exec("BEGIN");
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO t(k) VALUES(?)", -1, &insert, nullptr), db, "prepare insert");
  for (int32_t v : values) {
    sqlite3_bind_int(insert, 1, v);
    Check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec("COMMIT");

  // Starts far above any real time, so the first build always sets dBest.
  double dBest = 1e30;
  for (int i = 0; i < 3; ++i) {
    // From the second pass on, the previous index is dropped so that CREATE INDEX can make it
    // again under the same name.
    if (i > 0) exec("DROP INDEX i");
    // Size example: if the build adds 2500 pages of 4096 bytes over 10^6 records, that is 10.24
    // bytes per record.
    const double dBefore = pages();
    const auto t0 = std::chrono::steady_clock::now();
    exec("BEGIN");
    exec("CREATE INDEX i ON t(k)");
    exec("COMMIT");
    dBest = std::min(dBest, Seconds(std::chrono::steady_clock::now() - t0));
    // Later builds reuse the pages a dropped index freed.
    if (i == 0)
      anchor.dBytesPerRecord = (pages() - dBefore) * pragma("PRAGMA page_size") / static_cast<double>(values.size());
  }
  anchor.dBuildSeconds = dBest;

  sqlite3_stmt* select = nullptr;
  Check(sqlite3_prepare_v2(db, "SELECT rowid FROM t WHERE k = ?", -1, &select, nullptr), db, "prepare select");
  int64_t llSum = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // The inner loop steps through every matching row, as GetRecordsOf returns every matching
  // record, so both sides do the same work per probe.
  for (int32_t p : probes) {
    sqlite3_bind_int(select, 1, p);
    while (sqlite3_step(select) == SQLITE_ROW) llSum += sqlite3_column_int64(select, 0);
    sqlite3_reset(select);
  }
  // Example: 200000 probes in 0.5 s give 400000 lookups per second.
  anchor.dLookupsPerSecond = static_cast<double>(probes.size()) / Seconds(std::chrono::steady_clock::now() - t0);
  benchmark::DoNotOptimize(llSum);
  sqlite3_finalize(select);
  sqlite3_close(db);
  return anchor;
}

struct Fixture {
  // Members initialize in declaration order, so values is complete before Probes reads it. SQLite
  // is measured once per fixture, here.
  explicit Fixture(bool bDistinct) : values(Values(bDistinct)), probes(Probes(values)) {
    XqInitialize();
    anchor = MeasureSqlite(values, probes);
  }
  std::vector<int32_t> values;
  std::vector<int32_t> probes;
  SqliteAnchor anchor;
};

// The first call passes both static declarations, so it builds both fixtures, including both
// SQLite measurements, whatever bDistinct is.
Fixture& Data(bool bDistinct) {
  static Fixture distinct(true);
  static Fixture repeated(false);
  return bDistinct ? distinct : repeated;
}

// Arg 1 selects the distinct values and Arg 0 the repeated ones. Each iteration builds a fresh
// index, which is destroyed at the end of its iteration, before the next heap reading.
void BM_IndexBuild(benchmark::State& state) {
  const bool bDistinct = state.range(0) != 0;
  Fixture& data = Data(bDistinct);
  BenchFile file(data.values);
  double dTotal = 0;
  double dBytes = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    const auto t0 = std::chrono::steady_clock::now();
    XqIndex index(file, 0, gXqNullProgress);
    dTotal += Seconds(std::chrono::steady_clock::now() - t0);
    // Overwritten each iteration, so the last build's growth is reported. Example: 40 MB of growth
    // over 10^6 records is 40 bytes per record, the goal's limit.
    dBytes = static_cast<double>(HeapInUse() - before) / kRecords;
    benchmark::DoNotOptimize(index.GetNumKeys());
  }
  const double dMean = dTotal / static_cast<double>(state.iterations());
  state.counters["xq_build_s"] = dMean;
  state.counters["sqlite_build_s"] = data.anchor.dBuildSeconds;
  // Below 1 means the index built faster than SQLite's best of three.
  state.counters["build_ratio"] = dMean / data.anchor.dBuildSeconds;
  state.counters["xq_bytes_per_record"] = dBytes;
  state.counters["sqlite_bytes_per_record"] = data.anchor.dBytesPerRecord;
  state.SetLabel(bDistinct ? "10^6 distinct values" : "1000 values");
}

// A lookup gives the numbers of the records carrying the value, as SQLite
// gives their rowids.
void BM_IndexLookup(benchmark::State& state) {
  const bool bDistinct = state.range(0) != 0;
  Fixture& data = Data(bDistinct);
  BenchFile file(data.values);
  // Built once, outside the timing, so only the lookups are measured.
  XqIndex index(file, 0, gXqNullProgress);
  XqVector<int32_t> records;
  size_t i = 0;
  int64_t llFound = 0;
  double dTotal = 0;
  int64_t llLookups = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Each iteration times 1000 lookups as one block. Because i carries over between iterations,
    // the probes keep advancing and wrap around after kLookups.
    for (int n = 0; n < 1000; ++n) {
      const int32_t p = data.probes[i++ % data.probes.size()];
      // Emptied before each call, so the sum covers only the records that call leaves in it.
      records.clear();
      // The key is passed as the raw bytes of the int32, matching the field's length of 4.
      index.GetRecordsOf(reinterpret_cast<const char*>(&p), records);
      for (int32_t r : records) llFound += r;
    }
    dTotal += Seconds(std::chrono::steady_clock::now() - t0);
    llLookups += 1000;
  }
  benchmark::DoNotOptimize(llFound);
  // Example: 1000 iterations of 1000 lookups taking 0.25 s in all give 4,000,000 lookups per
  // second.
  const double dRate = static_cast<double>(llLookups) / dTotal;
  state.counters["xq_lookups_per_s"] = dRate;
  state.counters["sqlite_lookups_per_s"] = data.anchor.dLookupsPerSecond;
  state.counters["lookup_rate_ratio"] = dRate / data.anchor.dLookupsPerSecond;
  state.SetLabel(bDistinct ? "10^6 distinct values" : "1000 values");
}

// The same values through Search into a record set of the file's size, read
// back member by member; the reading walks the set's bits.
void BM_IndexSearchIntoSet(benchmark::State& state) {
  const bool bDistinct = state.range(0) != 0;
  Fixture& data = Data(bDistinct);
  BenchFile file(data.values);
  XqIndex index(file, 0, gXqNullProgress);
  XqSet result(kRecords, false);
  size_t i = 0;
  int64_t llFound = 0;
  for (auto _ : state) {
    const int32_t p = data.probes[i++ % data.probes.size()];
    index.Search(reinterpret_cast<const char*>(&p), nullptr, result, false);
    // The walk starts from 0 and ends when GetNextInSet returns 0, so record numbers start at 1.
    // Each member read is passed to SelectRecord with false before the walk moves on.
    for (int32_t r = result.GetNextInSet(0); r != 0; r = result.GetNextInSet(r)) {
      llFound += r;
      result.SelectRecord(r, false);
    }
  }
  benchmark::DoNotOptimize(llFound);
  // Each iteration handles one probe, so the items are the iterations.
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(bDistinct ? "10^6 distinct values" : "1000 values");
}

// The build is fixed at 3 iterations, since each one indexes 10^6 records.
BENCHMARK(BM_IndexBuild)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IndexLookup)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexSearchIntoSet)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
