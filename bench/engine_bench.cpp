// The cohort computation against the engine's earlier algorithm, kept here as
// the baseline and run in the same program: one thread, every Simpson node
// through the object's own model functions (IndexWithGradient for the
// analytical gradient, IndexAtMidAge with a shifted set for the numerical
// one). Each benchmark of the current engine reports "vs_baseline", the
// baseline's time over its own, measured in the same run.
//
// Cohorts: 9 parameter sets (three age bands of three periods), Exponential
// model with a calendar trend, as the sample session's colon cohorts; the
// analytical and numerical standard errors of 18 age groups and 86 single
// ages; 200 such cohorts read from a generated data file and computed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/engine/memory_source.h"
#include "csvfile.h"
#include "pLook.h"
#include "pLookCSV.h"
#include "pLookKernel.h"
#include "xqinit.h"

namespace {

const XqString kSite("Site"), kSex("Sex"), kNone("");

// The sample session's breast cohorts' incidence: the logistic of a
// sixth-degree polynomial in (age - 55) / 30.
void MakePolynomial(TCohortRecord& r) {
  r["Model"] = "Polynomial";
  const char* c[7] = {"-6.2", "1.4", "-0.9", "0.35", "0.12", "-0.08", "0.01"};
  for (int k = 0; k < 7; ++k) r["Inc" + std::to_string(k + 1)] = c[k];
  for (int i = 1; i <= 7; ++i)
    for (int j = i; j <= 7; ++j)
      r["IncCov" + std::to_string(i) + "_" + std::to_string(j)] = i == j ? "0.0004" : (j == i + 1 ? "0.0001" : "0");
}

std::vector<TCohortRecord> NineSetCohort(double dScale = 0.3, bool bPolynomial = false) {
  std::vector<TCohortRecord> records;
  const char* bands[3][2] = {{"0", "44"}, {"45", "64"}, {"65", "87"}};
  const char* periods[3][3] = {{"1890", "1984", "0.72"}, {"1985", "1994", "0.68"}, {"1995", "2004", "0.64"}};
  int b = 0;
  for (auto& band : bands) {
    for (auto& period : periods) {
      TCohortRecord r = DefaultCohortRecord();
      r["StartAge"] = band[0];
      r["EndAge"] = band[1];
      r["StartYear"] = period[0];
      r["EndYear"] = period[1];
      r["PropNotCured"] = period[2];
      r["Scale"] = std::to_string(dScale * (1.0 + 0.08 * b));
      r["Inc1"] = "3.9";
      r["TrendBest"] = "1";
      r["CTTrend"] = "0.012";
      r["SurvCov1_2"] = "0.000075";
      r["SurvCov2_3"] = "0.0001125";
      if (bPolynomial) MakePolynomial(r);
      records.push_back(r);
    }
    ++b;
  }
  return records;
}

// The earlier algorithm, on the object's protected members.
struct Baseline : TPLook {
  using TPLook::TPLook;

  // Per row: both integrals of the analytical gradient through the object's
  // own model functions, node by node, then the quadratic form.
  double Analytical() {
    const int16_t L = static_cast<int16_t>(iPrevalenceYear - iInitialYear);
    const std::vector<Eigen::MatrixXd> M = CombinedCovariances();
    double dSum = 0.0;
    for (int r = 0; r < RowCount(iAgeOutput); ++r) {
      const double x = RowMidAge(iAgeOutput, r);
      if (L >= x) continue;
      double g[12];
      int iLast = 0;
      const double R = IndexWithGradient(x, L, true, g, iLast);
      dSum += R + QuadraticForm(g, g, M[static_cast<size_t>(iLast)]);
    }
    return dSum;
  }

  // The numerical refinement with every evaluation of R through the object:
  // each node loads its set, shifted.
  double Numerical() {
    const int16_t L = static_cast<int16_t>(iPrevalenceYear - iInitialYear);
    const std::vector<Eigen::MatrixXd> M = CombinedCovariances();
    const double P = iPrevalenceYear;
    double dSum = 0.0;
    for (int r = 0; r < RowCount(iAgeOutput); ++r) {
      const double x = RowMidAge(iAgeOutput, r);
      const double R0 = IndexAtMidAge(x, L, true);
      const double a = (kSimpsonIntervals - 2) * (x / kSimpsonIntervals);
      const Eigen::MatrixXd& Sigma = M[static_cast<size_t>(SelectParameterSet(a, P - (x - a)))];
      double g[12] = {};
      for (int k = 0; k < ParameterCount(); ++k) {
        if (!(Sigma(k, k) > 0.0)) continue;
        auto shifted = [&](double dStep) {
          double R;
          if (k < 5) {
            // Parameter k of every set, as each node loads its set.
            std::vector<double>& sets = k == 0   ? pPropNotCured
                                        : k == 1 ? pScale
                                        : k == 2 ? pShape
                                        : k == 3 ? pAgeCoef
                                                 : pPeriodCoef;
            const std::vector<double> saved = sets;
            for (double& p : sets) p += dStep;
            R = IndexAtMidAge(x, L, true);
            sets = saved;
          } else {
            const double dSaved = dInc[static_cast<size_t>(k - 5)];
            dInc[static_cast<size_t>(k - 5)] += dStep;
            R = IndexAtMidAge(x, L, true);
            dInc[static_cast<size_t>(k - 5)] = dSaved;
          }
          return R;
        };
        constexpr double tau = 1e-6;
        double delta = 0.01 * std::sqrt(Sigma(k, k));
        double d = 2 * tau + (shifted(delta) - R0), Rb = 0, Rc = 2 * tau;
        while (std::fabs(Rb - Rc) > tau) {
          double dPrev = 2 * tau + d;
          for (int i = 0; std::fabs(dPrev - d) > tau && i < 500; ++i) {
            delta /= 2;
            dPrev = d;
            Rb = shifted(delta);
            d = (Rb - R0) / delta;
          }
          Rc = shifted(-delta);
        }
        g[k] = d;
      }
      dSum += QuadraticForm(g, g, Sigma);
    }
    return dSum;
  }

  // The index alone, every node through the object's model functions.
  double Plain() {
    const int16_t L = static_cast<int16_t>(iPrevalenceYear - iInitialYear);
    double dSum = 0.0;
    for (int r = 0; r < RowCount(iAgeOutput); ++r) dSum += IndexAtMidAge(RowMidAge(iAgeOutput, r), L, true);
    return dSum;
  }

  // Calculate as it was: tables, then the analytical standard errors.
  double CalculateAsBefore() {
    CalcRelativeRisk();
    CalcSurvivalTable(0);
    return Analytical();
  }
};

Baseline Loaded(const std::vector<TCohortRecord>& records, int16_t iScheme, bool bAnalytical, int iThreads) {
  Baseline p(nullptr, 0, 1975, 2000, iScheme, bAnalytical, !bAnalytical, false, 65.0,
             static_cast<int16_t>(records.size()), kSite, kSex, kNone, kNone, nullptr, nullptr, nullptr, nullptr, false,
             0, 0, false);
  p.SetThreadCount(iThreads);
  p.SetDeferredDiagnostics(true);
  TMemoryParameterSource source(records);
  p.LoadParameters(&source, 1);
  return p;
}

// Seconds per run of f: the median of a few runs, measured once per key.
double BaselineSeconds(const std::string& sKey, const std::function<void()>& f, int iRuns) {
  static std::map<std::string, double> cache;
  auto it = cache.find(sKey);
  if (it != cache.end()) return it->second;
  std::vector<double> v;
  for (int i = 0; i < iRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    v.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(v.begin(), v.end());
  return cache[sKey] = v[v.size() / 2];
}

// Runs the loop of a benchmark and reports the baseline's time over its own.
void Measure(benchmark::State& state, double dBaseline, const std::function<void()>& f) {
  double dTotal = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    dTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double dEach = dTotal / static_cast<double>(state.iterations());
  state.counters["baseline_ms"] = 1e3 * dBaseline;
  state.counters["vs_baseline"] = dBaseline / dEach;
}

int ThreadsArg(const benchmark::State& state) { return static_cast<int>(state.range(1)); }

// ---- One cohort ------------------------------------------------------------------------

void BM_Baseline_Analytical(benchmark::State& state) {
  const auto records = NineSetCohort();
  Baseline p = Loaded(records, static_cast<int16_t>(state.range(0)), true, 1);
  for (auto _ : state) benchmark::DoNotOptimize(p.Analytical());
}
BENCHMARK(BM_Baseline_Analytical)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);
// (Exponential incidence; the Polynomial baselines are measured inside BM_Analytical.)

void BM_Analytical(benchmark::State& state) {
  const auto records = NineSetCohort(0.3, state.range(2) != 0);
  const int16_t iScheme = static_cast<int16_t>(state.range(0));
  Baseline p = Loaded(records, iScheme, true, ThreadsArg(state));
  Baseline base = Loaded(records, iScheme, true, 1);
  const double dBase = BaselineSeconds(
      "analytical" + std::to_string(iScheme) + "/" + std::to_string(state.range(2)), [&] { base.Analytical(); }, 5);
  Measure(state, dBase, [&] {
    p.CalcIndexAnalyticalVar();
    benchmark::DoNotOptimize(p.GetIndexStdErr(17));
  });
}
// Scheme 0 (18 rows) and 2 (86 rows); 1 thread and every thread of the
// machine; Exponential (0) and Polynomial (1) incidence.
BENCHMARK(BM_Analytical)
    ->ArgsProduct({{0, 2}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Baseline_Numerical(benchmark::State& state) {
  const auto records = NineSetCohort(0.3, state.range(0) != 0);
  Baseline p = Loaded(records, 0, false, 1);
  for (auto _ : state) benchmark::DoNotOptimize(p.Numerical());
}
BENCHMARK(BM_Baseline_Numerical)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The numerical standard errors of 18 rows, against the baseline and against
// the analytical ones of the same run and threads ("vs_analytical", the
// numerical time over the analytical).
void BM_Numerical(benchmark::State& state) {
  const std::string sModel = std::to_string(state.range(2));
  const auto records = NineSetCohort(0.3, state.range(2) != 0);
  Baseline p = Loaded(records, 0, false, ThreadsArg(state));
  Baseline base = Loaded(records, 0, false, 1);
  Baseline analytical = Loaded(records, 0, true, ThreadsArg(state));
  const double dBase = BaselineSeconds("numerical" + sModel, [&] { base.Numerical(); }, 1);
  const double dAnalytical =
      BaselineSeconds("analytical threads " + std::to_string(ThreadsArg(state)) + "/" + sModel,
                      [&] { analytical.CalcIndexAnalyticalVar(); }, 9);
  Measure(state, dBase, [&] {
    p.CalcIndexNumericalVar();
    benchmark::DoNotOptimize(p.GetIndexStdErr(17));
  });
  state.counters["vs_analytical"] = dBase / state.counters["vs_baseline"] / dAnalytical;
}
BENCHMARK(BM_Numerical)->ArgsProduct({{0}, {1, 0}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- 200 cohorts from a data file --------------------------------------------------------

constexpr int kCohorts = 200;
constexpr int kSets = 9;

class CohortDataFile {
 public:
  CohortDataFile() {
    m_folder = std::filesystem::temp_directory_path() / ("velmora_bench_" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(m_folder);
    m_path = m_folder / "cohorts.txt";
    std::ofstream out(m_path, std::ios::binary);
    const auto first = NineSetCohort();
    bool bFirst = true;
    for (const auto& field : first[0]) {
      out << (bFirst ? "" : ",") << field.first;
      bFirst = false;
    }
    out << "\r\n";
    for (int i = 0; i < kCohorts; ++i) {
      for (TCohortRecord r : NineSetCohort(0.2 + 0.001 * i)) {
        r["Site"] = std::to_string(i + 1);
        bFirst = true;
        for (const auto& field : r) {
          out << (bFirst ? "" : ",") << field.second;
          bFirst = false;
        }
        out << "\r\n";
      }
    }
  }
  ~CohortDataFile() {
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
  }
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_folder;
  std::filesystem::path m_path;
};

const CohortDataFile& DataFile() {
  static const bool bLibrary = (XqInitialize(), true);
  benchmark::DoNotOptimize(bLibrary);
  static const CohortDataFile data;
  return data;
}

// Reads the cohorts on this thread, as the main window does.
std::vector<Baseline> ReadCohorts(int16_t iScheme) {
  CSVFile file(',', '"', nullptr, nullptr);
  file.GuessOpen(DataFile().Path().c_str(), 1, true);
  TCSVParameterSource source(&file);
  std::vector<Baseline> cohorts;
  cohorts.reserve(kCohorts);
  for (int i = 0; i < kCohorts; ++i) {
    cohorts.emplace_back(nullptr, 0, 1975, 2000, iScheme, true, false, false, 65.0, static_cast<int16_t>(kSets), kSite,
                         kSex, kNone, kNone, nullptr, nullptr, nullptr, nullptr, false, 0, 0, false);
    cohorts.back().LoadParameters(&source, 1 + kSets * i);
  }
  file.Close();
  return cohorts;
}

void BaselineRun() {
  std::vector<Baseline> cohorts = ReadCohorts(0);
  for (Baseline& c : cohorts) benchmark::DoNotOptimize(c.CalculateAsBefore());
}

void BM_Baseline_TwoHundredCohorts(benchmark::State& state) {
  for (auto _ : state) BaselineRun();
}
BENCHMARK(BM_Baseline_TwoHundredCohorts)->Unit(benchmark::kMillisecond)->Iterations(1);

// Read on one thread, computed on state.range(0) threads (0: all).
void BM_TwoHundredCohorts(benchmark::State& state) {
  const double dBase = BaselineSeconds("cohorts", BaselineRun, 1);
  Measure(state, dBase, [&] {
    std::vector<Baseline> cohorts = ReadCohorts(0);
    std::vector<TPLook*> pointers;
    for (Baseline& c : cohorts) pointers.push_back(&c);
    CalculateCohorts(pointers, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(cohorts.back().GetIndexStdErr(17));
  });
}
BENCHMARK(BM_TwoHundredCohorts)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reading alone, which stays on one thread.
void BM_ReadTwoHundredCohorts(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadCohorts(0).size());
}
BENCHMARK(BM_ReadTwoHundredCohorts)->Unit(benchmark::kMillisecond);

// The diagnosed-up-to-age mode with its variances, single ages.
void BM_DiagnosedToAgeVariance(benchmark::State& state) {
  TMemoryParameterSource source(NineSetCohort());
  std::vector<double> counts(86, 120.0), counts2(86, 15.0), population(86, 50000.0);
  for (auto _ : state) {
    TPLook p(&source, 1, 1975, 2000, 2, true, false, false, 65.0, kSets, kSite, kSex, kNone, kNone, counts.data(),
             population.data(), nullptr, counts2.data(), true, 19, 0, false);
    benchmark::DoNotOptimize(p.GetExtPrevalenceVariance(85));
  }
}
BENCHMARK(BM_DiagnosedToAgeVariance)->Unit(benchmark::kMillisecond)->UseRealTime();


// ---- Goals at a national registry's scale ---------------------------------------------
//
// A registry of 40,000 cohorts, each six parameter sets (three age bands by
// two periods) under the Polynomial model with analytical standard errors of
// 18 age groups. Each figure stands beside its goal and beside the kept
// baseline's figure (the earlier algorithm above), measured in the same run:
//   per_cohort_ms      one cohort's Calculate on one thread      goal <= 1.5
//   numerical_over_analytical  the numerical standard errors' time over the
//                      analytical ones' on the same cohort          goal <= 10
//   plain_over_analytical  a run without variance over the analytical run
//                                                                    goal <= 1
//   seconds            40,000 cohorts on 8 threads                   goal <= 10
// The two ratios are medians of paired runs (see PairedRatio); "unpaired" is
// the same ratio from separate timings, as a shared machine spoils it.
// The 40,000 cohorts' baseline is too slow to run whole: its figure is the
// baseline's time per cohort on one thread, times 40,000, over 8.

std::vector<TCohortRecord> SixSetCohort(int iCohort) {
  std::vector<TCohortRecord> records;
  const char* bands[3][2] = {{"0", "44"}, {"45", "64"}, {"65", "87"}};
  const char* periods[2][2] = {{"1890", "1989"}, {"1990", "2004"}};
  const double dJitter = 0.001 * (iCohort % 97);
  for (int b = 0; b < 3; ++b) {
    for (int q = 0; q < 2; ++q) {
      TCohortRecord r = DefaultCohortRecord();
      MakePolynomial(r);
      r["Site"] = std::to_string(iCohort % 30000 + 1);  // a SHORT
      r["StartAge"] = bands[b][0];
      r["EndAge"] = bands[b][1];
      r["StartYear"] = periods[q][0];
      r["EndYear"] = periods[q][1];
      r["PropNotCured"] = std::to_string(0.5 + 0.05 * b - 0.04 * q + dJitter);
      r["Scale"] = std::to_string(0.4 + dJitter);
      r["Shape"] = std::to_string(1.0 + dJitter);
      r["AgeCoef"] = "0.012";
      r["PeriodCoef"] = "-0.02";
      r["SurvCov1_2"] = "0.000075";
      r["SurvCov2_3"] = "0.0001125";
      records.push_back(r);
    }
  }
  return records;
}

Baseline SixSetLoaded(int iCohort, bool bAnalytical, bool bNumerical, int iThreads) {
  const auto records = SixSetCohort(iCohort);
  Baseline p(nullptr, 0, 1975, 2000, 0, bAnalytical, bNumerical, false, 65.0, static_cast<int16_t>(records.size()),
             kSite, kSex, kNone, kNone, nullptr, nullptr, nullptr, nullptr, false, 0, 0, false);
  p.SetThreadCount(iThreads);
  p.SetDeferredDiagnostics(true);
  TMemoryParameterSource source(records);
  p.LoadParameters(&source, 1);
  return p;
}

// Median seconds of iRuns runs of f.
double MedianSeconds(const std::function<void()>& f, int iRuns) {
  std::vector<double> v;
  for (int i = 0; i < iRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    v.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median over iPairs pairs of fA's time over fB's (each the median of
// iRuns runs), the two timed back to back: a change of the machine's speed
// during the benchmark, which a shared machine shows from second to second,
// then moves both sides of a ratio alike.
double PairedRatio(const std::function<void()>& fA, const std::function<void()>& fB, int iPairs, int iRuns) {
  std::vector<double> v;
  for (int i = 0; i < iPairs; ++i) v.push_back(MedianSeconds(fA, iRuns) / MedianSeconds(fB, iRuns));
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Goal_PerCohortOneThread(benchmark::State& state) {
  Baseline p = SixSetLoaded(0, true, false, 1);
  Baseline base = SixSetLoaded(0, true, false, 1);
  const double dBase = MedianSeconds([&] { benchmark::DoNotOptimize(base.CalculateAsBefore()); }, 5);
  Measure(state, dBase, [&] { p.Calculate(nullptr, 0); });
  state.counters["per_cohort_ms"] = 1e3 * dBase / state.counters["vs_baseline"];
  state.counters["goal_ms"] = 1.5;
  // The vector math's width this process computes with: 4 on CPUs with AVX2
  // and FMA, 2 elsewhere or with VELMORA_TWO_LANE_MATH=1 in the environment.
  const int iLanes = velmora::SetVectorMathLanes(2);
  velmora::SetVectorMathLanes(iLanes);
  state.counters["lanes"] = iLanes;
}
BENCHMARK(BM_Goal_PerCohortOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Goal_NumericalOverAnalytical(benchmark::State& state) {
  Baseline p = SixSetLoaded(0, false, true, 1);
  Baseline analytical = SixSetLoaded(0, true, false, 1);
  Baseline base = SixSetLoaded(0, false, true, 1);
  const double dAnalytical = MedianSeconds([&] { analytical.CalcIndexAnalyticalVar(); }, 9);
  const double dBaseRatio = MedianSeconds([&] { benchmark::DoNotOptimize(base.Numerical()); }, 1) /
                            MedianSeconds([&] { benchmark::DoNotOptimize(base.Analytical()); }, 3);
  double dTotal = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    p.CalcIndexNumericalVar();
    dTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["numerical_over_analytical"] = PairedRatio([&] { p.CalcIndexNumericalVar(); },
                                                            [&] { analytical.CalcIndexAnalyticalVar(); }, 15, 1);
  state.counters["unpaired"] = dTotal / static_cast<double>(state.iterations()) / dAnalytical;
  state.counters["baseline_ratio"] = dBaseRatio;
  state.counters["goal"] = 10;
}
BENCHMARK(BM_Goal_NumericalOverAnalytical)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Goal_PlainOverAnalytical(benchmark::State& state) {
  Baseline p = SixSetLoaded(0, false, false, 1);
  Baseline analytical = SixSetLoaded(0, true, false, 1);
  Baseline base = SixSetLoaded(0, false, false, 1);
  const double dAnalytical = MedianSeconds([&] { analytical.CalcIndexAnalyticalVar(); }, 9);
  const double dBaseRatio = MedianSeconds([&] { benchmark::DoNotOptimize(base.Plain()); }, 5) /
                            MedianSeconds([&] { benchmark::DoNotOptimize(base.Analytical()); }, 5);
  double dTotal = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    p.CalcIndex();
    dTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["plain_over_analytical"] =
      PairedRatio([&] { p.CalcIndex(); }, [&] { analytical.CalcIndexAnalyticalVar(); }, 25, 3);
  state.counters["unpaired"] = dTotal / static_cast<double>(state.iterations()) / dAnalytical;
  state.counters["baseline_ratio"] = dBaseRatio;
  state.counters["goal"] = 1;
}
BENCHMARK(BM_Goal_PlainOverAnalytical)->Unit(benchmark::kMillisecond)->UseRealTime();

// 40,000 cohorts computed in batches on 8 threads, each a copy of one of 97
// loaded cohorts; the computation alone is timed (the reading of a data file
// is measured apart, above). The machine's other work shows in the wall
// time; "cpu_s" is the processor time of all threads together, so cpu_s / 8
// is the time on 8 free cores.
void BM_Goal_FortyThousandCohorts(benchmark::State& state) {
  constexpr int kCount = 40000, kBatch = 2000, kThreads = 8, kVariants = 97;
  Baseline base = SixSetLoaded(0, true, false, 1);
  const double dBasePerCohort = MedianSeconds([&] { benchmark::DoNotOptimize(base.CalculateAsBefore()); }, 5);
  std::vector<Baseline> variants;
  for (int i = 0; i < kVariants; ++i) variants.push_back(SixSetLoaded(i, true, false, 1));
  auto processSeconds = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  double dTotal = 0.0, dCpu = 0.0;
  for (auto _ : state) {
    for (int i0 = 0; i0 < kCount; i0 += kBatch) {
      std::vector<Baseline> cohorts;
      cohorts.reserve(kBatch);
      for (int i = i0; i < i0 + kBatch; ++i) cohorts.push_back(variants[static_cast<size_t>(i % kVariants)]);
      std::vector<TPLook*> pointers;
      for (Baseline& c : cohorts) pointers.push_back(&c);
      // The computation alone: the copies above stand for the reading.
      const double dCpu0 = processSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      for (const std::exception_ptr& e : CalculateCohorts(pointers, kThreads))
        if (e) state.SkipWithError("a cohort failed");
      dTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      dCpu += processSeconds() - dCpu0;
      if (!(cohorts.back().GetIndexStdErr(17) > 0.0)) state.SkipWithError("a copy computed nothing");
      for (Baseline& c : cohorts) c.TakeDiagnostics();
    }
  }
  state.counters["seconds"] = dTotal / static_cast<double>(state.iterations());
  state.counters["cpu_s"] = dCpu / static_cast<double>(state.iterations());
  state.counters["baseline_s"] = dBasePerCohort * kCount / kThreads;
  state.counters["goal_s"] = 10;
}
BENCHMARK(BM_Goal_FortyThousandCohorts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Numerical standard errors of a varied file of 2,000 cohorts (97 variants
// of the cohorts above, six sets each, of both models and of 18 and 19 age
// groups) computed on 8 threads and on 1 thread, each timed by the
// processor time of the whole process, in the two ways a run uses threads:
//   cpu_ratio       the cohorts side by side on 8 threads (as the window
//                   computes a file) over 1 thread            goal <= 1.2
//   rows_cpu_ratio  one cohort after another, each with its rows on 8
//                   threads, over 1 thread                    goal <= 1.2
// and "analytical_cpu_ratio", "analytical_rows_cpu_ratio" the same with
// analytical standard errors, the figures to match. Threads that spend
// their time being made, or growing and giving back memory, show here, not
// in the wall time of an idle machine. "load" is the machine's load average
// at the start: a busy machine inflates the 8 threads' figures.
void BM_Goal_NumericalCpuOnEightThreads(benchmark::State& state) {
  constexpr int kCount = 2000, kVariants = 97;
  double dLoad[1] = {0.0};
  if (getloadavg(dLoad, 1) != 1) dLoad[0] = -1.0;
  auto processSeconds = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  };
  // Variants of both models and of 18 and 19 age groups, as a registry's
  // file mixes them.
  auto varied = [](int i, bool bAnalytical) {
    auto records = SixSetCohort(i);
    if (i % 2 == 0) {
      const TCohortRecord plain = DefaultCohortRecord();
      for (TCohortRecord& r : records) {
        for (const char* name : {"Model", "Inc2", "Inc3", "Inc4", "Inc5", "Inc6", "Inc7"}) r[name] = plain.at(name);
        r["Inc1"] = std::to_string(3.5 + 0.01 * (i % 13));
      }
    }
    Baseline p(nullptr, 0, 1975, 2000, static_cast<int16_t>(i % 3 == 0 ? 1 : 0), bAnalytical, !bAnalytical, false,
               65.0, static_cast<int16_t>(records.size()), kSite, kSex, kNone, kNone, nullptr, nullptr, nullptr,
               nullptr, false, 0, 0, false);
    TMemoryParameterSource source(records);
    p.LoadParameters(&source, 1);
    return p;
  };
  std::vector<Baseline> numerical, analytical;
  for (int i = 0; i < kVariants; ++i) {
    numerical.push_back(varied(i, false));
    analytical.push_back(varied(i, true));
  }
  // The processor time of the 2,000 cohorts on iThreads threads: side by
  // side, or one after another with their rows on the threads.
  auto cpuSeconds = [&](const std::vector<Baseline>& variants, int iThreads, bool bRows) {
    std::vector<Baseline> cohorts;
    cohorts.reserve(kCount);
    for (int i = 0; i < kCount; ++i) cohorts.push_back(variants[static_cast<size_t>(i % kVariants)]);
    std::vector<TPLook*> pointers;
    for (Baseline& c : cohorts) pointers.push_back(&c);
    const double dCpu0 = processSeconds();
    if (bRows) {
      for (Baseline& c : cohorts) {
        c.SetDeferredDiagnostics(true);
        c.SetThreadCount(iThreads);
        c.Calculate(nullptr, 0);
      }
    } else {
      for (const std::exception_ptr& e : CalculateCohorts(pointers, iThreads))
        if (e) state.SkipWithError("a cohort failed");
    }
    const double dCpu = processSeconds() - dCpu0;
    if (!(cohorts.back().GetIndexStdErr(17) > 0.0)) state.SkipWithError("a copy computed nothing");
    return dCpu;
  };
  auto ratio = [&](const std::vector<Baseline>& variants, bool bRows, double* pOne = nullptr,
                   double* pEight = nullptr) {
    const double dOne = cpuSeconds(variants, 1, bRows), dEight = cpuSeconds(variants, 8, bRows);
    if (pOne != nullptr) *pOne = dOne;
    if (pEight != nullptr) *pEight = dEight;
    return dEight / dOne;
  };
  for (auto _ : state) {
    double dOne = 0.0, dEight = 0.0;
    state.counters["cpu_ratio"] = ratio(numerical, false, &dOne, &dEight);
    state.counters["cpu_1_thread_s"] = dOne;
    state.counters["cpu_8_threads_s"] = dEight;
    state.counters["rows_cpu_ratio"] = ratio(numerical, true, &dOne, &dEight);
    state.counters["rows_cpu_1_thread_s"] = dOne;
    state.counters["rows_cpu_8_threads_s"] = dEight;
    state.counters["analytical_cpu_ratio"] = ratio(analytical, false);
    state.counters["analytical_rows_cpu_ratio"] = ratio(analytical, true);
  }
  state.counters["goal"] = 1.2;
  state.counters["load"] = dLoad[0];
}
BENCHMARK(BM_Goal_NumericalCpuOnEightThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
