// Two objects on one clustered table, taking turns: one adds a record (a
// single edit, its own run), then the other looks a key up, then the roles
// change. Every add follows the other object's change, so each object reads
// what the other wrote before it edits: the checks that follow another
// object's change are paid at every step.
//
// At 20,000 and 200,000 records; an iteration is one step (an add and a
// lookup), so the times printed are per step, wall and processor, in ms.
// They should not grow with the table: the checks cost in proportion to
// what they read and what changed, not to the table. Measured beside a
// build of an earlier release running the same source.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pad_table.h"
#include "padfile.h"
#include "xqinit.h"

namespace {

namespace fs = std::filesystem;

void Put(XqFileRecord& r, int32_t k) {
  r.Clear();
  r.PutLong(0, k);
  r.PutNumber(1, k * 0.5);
  r.PutAlpha(2, "alternating");
}

void BM_TwoObjectsAlternatingAddsAndLookups(benchmark::State& state) {
  XqInitialize();
  const int32_t n = static_cast<int32_t>(state.range(0));
  const fs::path dir = fs::temp_directory_path() /
                      ("velmora_alternating_" + std::to_string(n) + "_" + std::to_string(std::random_device{}()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / "t.xqf";
  CreatePadFile(path);
  // The table's keys are the even numbers below 2n, in random order; the
  // steps add odd ones.
  std::vector<int32_t> keys(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) keys[static_cast<size_t>(i)] = 2 * i;
  std::mt19937 rng(11);
  std::shuffle(keys.begin(), keys.end(), rng);
  {
    PADFileClustered maker(path.c_str(), 3);
    XqTransaction* t = maker.BeginTransaction(true);
    std::unique_ptr<XqFileRecord> r(maker.GetNewRecord());
    for (int32_t k : keys) {
      Put(*r, k);
      maker.DataAdd(r.get());
    }
    maker.EndTransaction(t);
  }
  PADFileClustered a(path.c_str(), 3);
  PADFileClustered b(path.c_str(), 3);
  PADFileClustered* objects[2] = {&a, &b};
  std::unique_ptr<XqFileRecord> ra(a.GetNewRecord());
  std::unique_ptr<XqFileRecord> rb(b.GetNewRecord());
  XqFileRecord* records[2] = {ra.get(), rb.get()};
  std::unique_ptr<XqFileRecord> found(a.GetNewRecord());
  std::uniform_int_distribution<int32_t> any(0, n - 1);
  int64_t llStep = 0;
  for (auto _ : state) {
    const int iAdds = static_cast<int>(llStep & 1);
    PADFileClustered& adder = *objects[iAdds];
    PADFileClustered& reader = *objects[1 - iAdds];
    const int32_t lNew = 2 * any(rng) + 1;
    Put(*records[iAdds], lNew);
    try {
      adder.DataAdd(records[iAdds]);
    } catch (XqException&) {
      // An odd key drawn twice: the add is refused, the step still counts.
    }
    Put(*records[1 - iAdds], 2 * any(rng));
    benchmark::DoNotOptimize(reader.GotoRecordByPrimaryKeys(records[1 - iAdds], found.get()));
    ++llStep;
  }
  state.counters["records"] = n;
  a.Close();
  b.Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_TwoObjectsAlternatingAddsAndLookups)
    ->Arg(20000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace
