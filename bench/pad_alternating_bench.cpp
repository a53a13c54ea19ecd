// Two objects on one clustered table, taking turns: one adds a record (a
// single edit, its own run), then the other looks a key up, then the roles
// change. Every add follows the other object's change, so each object reads
// what the other wrote before it edits: the checks that follow another
// object's change are paid at every step.
//
// At 20,000 and 200,000 records; the time printed is per step (an add and a
// lookup), wall and processor, in ms. It should not grow with the table: the
// checks cost in proportion to what they read and what changed, not to the
// table. Each size runs as new processes that open the table once and take
// their steps, A B A B after a warm-up (bench/whole_process.h); given
// VELMORA_BENCH_PREVIOUS, the path of this benchmark built against an
// earlier release, that program is the anchor, run the same way on a table
// it made itself, and the pairs' ratio is printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pad_table.h"
#include "padfile.h"
#include "whole_process.h"
#include "xqinit.h"

namespace fs = std::filesystem;

namespace {

constexpr int kStepsPerRun = 400;

void Put(XqFileRecord& r, int32_t k) {
  r.Clear();
  r.PutLong(0, k);
  r.PutNumber(1, k * 0.5);
  r.PutAlpha(2, "alternating");
}

// make PATH N: a table of the even keys below 2N, added in random order in
// one transaction.
int Make(int argc, char** argv) {
  if (argc < 2) return 2;
  XqInitialize();
  const fs::path path = argv[0];
  const int32_t n = std::atoi(argv[1]);
  CreatePadFile(path);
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
  PADFileClustered check(path.c_str(), 1);
  std::printf("records %u\n", check.GetNumRecords());
  return check.GetNumRecords() == static_cast<uint32_t>(n) ? 0 : 1;
}

// alternate PATH N STEPS: opens the table with two objects once and takes
// the steps, adding odd keys below 2N; prints the mean step, wall and
// processor. Each run draws its own keys, so that a later run's adds are
// not refused as the keys an earlier one added.
int Alternate(int argc, char** argv) {
  if (argc < 3) return 2;
  XqInitialize();
  const std::string sPath = argv[0];
  const int32_t n = std::atoi(argv[1]);
  const int iSteps = std::atoi(argv[2]);
  PADFileClustered a(sPath.c_str(), 3);
  PADFileClustered b(sPath.c_str(), 3);
  PADFileClustered* objects[2] = {&a, &b};
  std::unique_ptr<XqFileRecord> ra(a.GetNewRecord());
  std::unique_ptr<XqFileRecord> rb(b.GetNewRecord());
  XqFileRecord* records[2] = {ra.get(), rb.get()};
  std::unique_ptr<XqFileRecord> found(a.GetNewRecord());
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int32_t> any(0, n - 1);
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = wholeprocess::ProcessSeconds();
  for (int i = 0; i < iSteps; ++i) {
    const int iAdds = i & 1;
    PADFileClustered& adder = *objects[iAdds];
    PADFileClustered& reader = *objects[1 - iAdds];
    Put(*records[iAdds], 2 * any(rng) + 1);
    try {
      adder.DataAdd(records[iAdds]);
    } catch (XqException&) {
      // An odd key drawn twice: the add is refused, the step still counts.
    }
    Put(*records[1 - iAdds], 2 * any(rng));
    if (reader.GotoRecordByPrimaryKeys(records[1 - iAdds], found.get()) <= 0)
      throw std::runtime_error("a key of the table was not found");
  }
  const double dWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double dCpu = wholeprocess::ProcessSeconds() - c0;
  a.Close();
  b.Close();
  std::printf("@steps %.6f %.6f\n", dWall / iSteps * 1e3, dCpu / iSteps * 1e3);
  return 0;
}

// The mean step, wall and processor, in ms.
std::vector<double> Parse(const std::string& sOutput) {
  const size_t at = sOutput.find("@steps ");
  if (at == std::string::npos) throw std::runtime_error("an alternating run failed: " + sOutput);
  std::istringstream in(sOutput.substr(at + 7));
  double dMs = 0, dCpuMs = 0;
  in >> dMs >> dCpuMs;
  return {dMs, dCpuMs};
}

void BM_TwoObjectsAlternatingAddsAndLookups(benchmark::State& state) {
  const std::string sCount = std::to_string(state.range(0));
  std::string sOurs, sTheirs;
  if (!wholeprocess::MadeTables(state, "alternating" + sCount, "t.xqf", sCount, sOurs, sTheirs)) return;
  const std::string sSelf = wholeprocess::SelfPath();
  const std::string sPrevious = wholeprocess::Previous();
  const std::string sSteps = std::to_string(kStepsPerRun);
  const wholeprocess::Command ours = wholeprocess::ChildCommand(sSelf, "alternate", {sOurs, sCount, sSteps});
  const wholeprocess::Command theirs = wholeprocess::ChildCommand(sPrevious, "alternate", {sTheirs, sCount, sSteps});
  for (auto _ : state)
    wholeprocess::PairedWithPrevious(state, ours, sPrevious.empty() ? nullptr : &theirs, Parse,
                                     {"ms_per_step", "cpu_ms_per_step"}, wholeprocess::Pairs(3));
}
BENCHMARK(BM_TwoObjectsAlternatingAddsAndLookups)
    ->Arg(20000)
    ->Arg(200000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return wholeprocess::WholeProcessMain(argc, argv, {{"make", Make}, {"alternate", Alternate}});
}
