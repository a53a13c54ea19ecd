// TPLook: the output rows of a calculation on several threads, the
// thread-safe evaluation of the index integrands, the numerical gradient's
// per-row cache, the analytical gradient's fast arithmetic, the diagnostic
// buffer, and the calculation of a run of cohorts in parallel.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <thread>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "diagnostics.h"
#include "pLook.h"
#include "pLookKernel.h"

#if defined(__x86_64__) || defined(__i386__)
namespace {
__attribute__((target("avx"))) void ZeroUpper() { __builtin_ia32_vzeroupper(); }
bool HasAvx() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx");
}
}  // namespace
void velmora::ClearUpperVectorState() {
  static const bool bAvx = HasAvx();
  if (bAvx) ZeroUpper();
}
#else
void velmora::ClearUpperVectorState() {}
#endif

namespace {

int MachineThreads() {
  const unsigned u = std::thread::hardware_concurrency();
  return u == 0 ? 1 : static_cast<int>(u);
}

// The threads that help calculations, kept for the life of the process: a
// thread made for every call (rows of each cohort, blocks of rows of the
// numerical gradient) cost more processor time in its making, its stack and
// its allocator arena than the work it did, and its buffers went with it.
// A calculation runs its items on its own thread and on idle helpers; a
// helper that is busy (a cohort of CalculateCohorts, say) is not waited
// for, so a calculation inside another never waits on a thread.
class THelperPool {
 public:
  // Never destroyed: its helpers wait for work until the process ends (a
  // join at exit would wait on threads a forked child does not have).
  static THelperPool& Instance() {
    static THelperPool* const pPool = new THelperPool;
    return *pPool;
  }

  // fItem(i) for i = 0 .. iCount - 1 on this thread and up to iHelpers idle
  // helpers, items taken in order as threads come free.
  void Run(int iCount, int iHelpers, const std::function<void(int)>& fItem) {
    TJob job;
    job.pItem = &fItem;
    job.iCount = iCount;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      job.iSeats = iHelpers;
      m_jobs.push_back(&job);
      // Helpers are made up to the most any calculation asked for at once.
      const int iMissing = std::min(iHelpers - m_iIdle, kMaxHelpers - m_iThreads);
      for (int t = 0; t < iMissing; ++t) {
        try {
          std::thread([this] { Work(); }).detach();
          ++m_iThreads;
          ++m_iIdle;  // counted idle from its start, so that it is not made twice
        } catch (...) {
          break;  // no more threads to be had: the ones there and this one do it
        }
      }
    }
    m_work.notify_all();
    RunItems(job);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_jobs.erase(std::find(m_jobs.begin(), m_jobs.end(), &job));
    m_done.wait(lock, [&] { return job.iActive == 0; });
  }

 private:
  static constexpr int kMaxHelpers = 256;
  struct TJob {
    const std::function<void(int)>* pItem = nullptr;
    int iCount = 0;
    std::atomic<int> iNext{0};
    int iSeats = 0;    // helpers that may still join (under the mutex)
    int iActive = 0;   // helpers at work on it (under the mutex)
  };

  static void RunItems(TJob& job) {
    for (int i = job.iNext++; i < job.iCount; i = job.iNext++) (*job.pItem)(i);
  }

  void Work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      TJob* pJob = nullptr;
      m_work.wait(lock, [&] {
        for (TJob* p : m_jobs) {
          if (p->iSeats > 0 && p->iNext.load() < p->iCount) {
            pJob = p;
            return true;
          }
        }
        return false;
      });
      --pJob->iSeats;
      ++pJob->iActive;
      --m_iIdle;
      lock.unlock();
      velmora::ClearUpperVectorState();
      RunItems(*pJob);
      lock.lock();
      ++m_iIdle;
      if (--pJob->iActive == 0) m_done.notify_all();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_work, m_done;
  std::vector<TJob*> m_jobs;
  int m_iThreads = 0;
  int m_iIdle = 0;
};

// Runs fItem(i) for i = 0 .. iCount - 1 on up to iThreads threads (this one
// and helpers), taking items in order as threads come free; failures are
// kept per item.
std::vector<std::exception_ptr> RunItems(int iCount, int iThreads, const std::function<void(int)>& fItem) {
  std::vector<std::exception_ptr> vFailures(static_cast<size_t>(std::max(iCount, 0)));
  auto run = [&](int i) {
    try {
      fItem(i);
    } catch (...) {
      vFailures[static_cast<size_t>(i)] = std::current_exception();
    }
  };
  const int iWorkers = std::min(iThreads, iCount);
  if (iWorkers <= 1) {
    for (int i = 0; i < iCount; ++i) run(i);
    return vFailures;
  }
  THelperPool::Instance().Run(iCount, iWorkers - 1, run);
  return vFailures;
}

}  // namespace

// ---- Rows on threads ------------------------------------------------------------

int TPLook::RowThreads() const { return iThreads > 0 ? iThreads : MachineThreads(); }

std::vector<std::exception_ptr> TPLook::ForEachRow(int iRows, const std::function<void(int)>& fRow) const {
  return RunItems(iRows, RowThreads(), fRow);
}

void TPLook::SettleAfterRows(int16_t L, int iRows, int16_t iScheme) {
  for (int r = iRows - 1; r >= 0; --r) {
    const double x = RowMidAge(iScheme, r);
    if (static_cast<double>(L) >= x) continue;
    LoadParameterSet(SelectParameterSet(x, iPrevalenceYear - (x - x)));
    Incidence(x);
    SurvivalFromAges(x, x);
    return;
  }
}

namespace {

// The nodes of one run of FastNodeRun: at most a part's interior nodes of
// one parity, in arrays on the stack.
constexpr int kRunNodes = (TPLook::kSimpsonIntervals + 1) / 2 / 4 + 2;

double SumOfRun(const double* p, int n);
// Whether the process computes on four lanes (see VectorMath).
bool FourLanesChosen();

}  // namespace

// The arithmetic of one run of nodes, shared by the index, the numerical
// gradient's cache and the analytical gradient: per node its set, the
// survival model's parts and the incidence's, in arrays.
struct TPLook::TNodeRun {
  using TNodes = std::array<double, kRunNodes>;
  int n = 0;
  TNodes a, pi, lambda, gamma, gammaOverLambda, ageRef, ageCoef, periodCoef, lt, lnLt, w, y, eta, E, eW, eWm1, B,
      lnB, S, z, p, eMinusP, f, lnA;
  std::array<int, kRunNodes> vSet;
  // Whether the node is outside the arrays' formulas (a scale of 0, no
  // Weibull base, a survival base of 0 or below): computed on its own.
  std::array<bool, kRunNodes> vApart;
  bool bAnyApart = false;
};

namespace {

// The Polynomial model's seven gradient sums over a run: the sum over the
// nodes of c z^k, k = 0 .. 6, with c = e^-p f^2 S (0 where f is 0). Each is
// four interleaved sums (a node in every fourth) joined as (s0 + s2) +
// (s1 + s3), then the last nodes in order: the same bits on either width.
void PolynomialSumsTail(const double* f, const double* e, const double* S, const double* z, int q, int n,
                        double* pSums) {
  for (; q < n; ++q) {
    const double common = f[q] == 0.0 ? 0.0 : e[q] * f[q] * f[q] * S[q];
    double zk = 1.0;
    for (int k = 0; k <= 6; ++k) {
      pSums[k] += common * zk;
      zk *= z[q];
    }
  }
}

#if defined(__x86_64__)
void PolynomialSumsTwoLanes(const double* f, const double* e, const double* S, const double* z, int n,
                            double* pSums) {
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
  __m128d lo[7], hi[7];
  for (int k = 0; k <= 6; ++k) lo[k] = hi[k] = zero;
  int q = 0;
  for (; q + 4 <= n; q += 4) {
    for (int h = 0; h < 2; ++h) {
      const __m128d vf = _mm_loadu_pd(f + q + 2 * h);
      const __m128d v = _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(_mm_loadu_pd(e + q + 2 * h), vf), vf),
                                   _mm_loadu_pd(S + q + 2 * h));
      const __m128d common = _mm_andnot_pd(_mm_cmpeq_pd(vf, zero), v);
      const __m128d vz = _mm_loadu_pd(z + q + 2 * h);
      __m128d* acc = h == 0 ? lo : hi;
      __m128d zk = one;
      for (int k = 0; k <= 6; ++k) {
        acc[k] = _mm_add_pd(acc[k], _mm_mul_pd(common, zk));
        zk = _mm_mul_pd(zk, vz);
      }
    }
  }
  for (int k = 0; k <= 6; ++k) {
    double v[2];
    _mm_storeu_pd(v, _mm_add_pd(lo[k], hi[k]));
    pSums[k] = v[0] + v[1];
  }
  PolynomialSumsTail(f, e, S, z, q, n, pSums);
}

__attribute__((target("avx2"), noinline)) void PolynomialSumsFourLanes(const double* f, const double* e,
                                                                      const double* S, const double* z, int n,
                                                                      double* pSums) {
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  __m256d acc[7];
  for (__m256d& a : acc) a = zero;
  int q = 0;
  for (; q + 4 <= n; q += 4) {
    const __m256d vf = _mm256_loadu_pd(f + q);
    const __m256d v =
        _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(e + q), vf), vf), _mm256_loadu_pd(S + q));
    const __m256d common = _mm256_andnot_pd(_mm256_cmp_pd(vf, zero, _CMP_EQ_OQ), v);
    const __m256d vz = _mm256_loadu_pd(z + q);
    __m256d zk = one;
    for (int k = 0; k <= 6; ++k) {
      acc[k] = _mm256_add_pd(acc[k], _mm256_mul_pd(common, zk));
      zk = _mm256_mul_pd(zk, vz);
    }
  }
  for (int k = 0; k <= 6; ++k) {
    double v[2];
    _mm_storeu_pd(v, _mm_add_pd(_mm256_castpd256_pd128(acc[k]), _mm256_extractf128_pd(acc[k], 1)));
    pSums[k] = v[0] + v[1];
  }
  PolynomialSumsTail(f, e, S, z, q, n, pSums);
}
#endif

void PolynomialSums(const double* f, const double* e, const double* S, const double* z, int n, double* pSums) {
#if defined(__x86_64__)
  if (FourLanesChosen()) {
    PolynomialSumsFourLanes(f, e, S, z, n, pSums);
    return;
  }
  PolynomialSumsTwoLanes(f, e, S, z, n, pSums);
#else
  double acc[7][4] = {};
  int q = 0;
  for (; q + 4 <= n; q += 4) {
    for (int j = 0; j < 4; ++j) {
      const double common = f[q + j] == 0.0 ? 0.0 : e[q + j] * f[q + j] * f[q + j] * S[q + j];
      double zk = 1.0;
      for (int k = 0; k <= 6; ++k) {
        acc[k][j] += common * zk;
        zk *= z[q + j];
      }
    }
  }
  for (int k = 0; k <= 6; ++k) pSums[k] = (acc[k][0] + acc[k][2]) + (acc[k][1] + acc[k][3]);
  PolynomialSumsTail(f, e, S, z, q, n, pSums);
#endif
}

}  // namespace

// ---- The integrand, to the bit, without touching the object ------------------------

double TPLook::PlainNode(double a, double x, const TShift& shift) const {
  const double P = iPrevalenceYear;
  const int s = SelectParameterSet(a, P - (x - a));
  double par[5] = {pPropNotCured[s], pScale[s], pShape[s], pAgeCoef[s], pPeriodCoef[s]};
  double c[7];
  for (int k = 0; k < 7; ++k) c[k] = dInc[static_cast<size_t>(k)];
  if (shift.k >= 0 && shift.k < 5) par[shift.k] += shift.dDelta;
  if (shift.k >= 5 && shift.k < 12) c[shift.k - 5] += shift.dDelta;

  const double f = velmora::RowIncidenceValue(iModel, c, iShiftConst, iScaleConst, a, x);
  const velmora::TSurvivalParameters sp{par[0], par[1], par[2], par[3], par[4], pAgeRef[s]};
  const velmora::TCohortTerms terms{static_cast<double>(iMinDiagYear), dPeriodRef, dRaceCoef, dCTTrend,
                                    dRelativeRisk};
  const double t = x - a;
  return f * velmora::SurvivalValue(sp, terms, t, P - t, a);
}

// The interior nodes of the integral up to b, odd ones then even ones, each
// parity in runs of kRunNodes: fRun(run, i) for the run from node i.
void TPLook::ForEachNodeRun(double x, double b, const TIncidenceTable& table,
                            const std::function<void(const TNodeRun&, int)>& fRun) const {
  const velmora::TGradientContext context = GradientContext();
  TNodeRun run;
  for (int iFirst = 1; iFirst <= 2; ++iFirst) {
    const int iCount = (kSimpsonIntervals - iFirst + 1) / 2;
    for (int q0 = 0; q0 < iCount; q0 += kRunNodes) {
      const int i = iFirst + 2 * q0;
      EvaluateNodes(context, x, b, i, 2, std::min(kRunNodes, iCount - q0), table, run);
      fRun(run, i);
    }
  }
}

double TPLook::FastIntegral(double dUpper, double x, const TIncidenceTable& table) const {
  const double h = dUpper / kSimpsonIntervals;
  double s4 = 0.0, s2 = 0.0;
  TNodeRun::TNodes value;
  ForEachNodeRun(x, dUpper, table, [&](const TNodeRun& run, int i) {
    for (int q = 0; q < run.n; ++q) value[static_cast<size_t>(q)] = run.f[q] * run.S[q];
    if (run.bAnyApart)
      for (int q = 0; q < run.n; ++q)
        if (run.vApart[static_cast<size_t>(q)]) value[static_cast<size_t>(q)] = PlainNode(run.a[q], x, TShift{});
    // The run's sum in a fixed order (see SumOfRun).
    (i % 2 == 1 ? s4 : s2) += SumOfRun(value.data(), run.n);
  });
  const double g0 = PlainNode(0.0, x, TShift{});
  const double gb = PlainNode(dUpper, x, TShift{});
  return (g0 + gb + 2.0 * s2 + 4.0 * s4) * h * (1.0 / 3.0);
}

double TPLook::FastIndex(double x, int iLength, const TIncidenceTable& table) const {
  if (static_cast<double>(iLength) >= x) return 1.0;
  const double I0 = FastIntegral(x - iLength, x, table);
  const double I1 = FastIntegral(x, x, table);
  return velmora::IndexOfIntegrals(I0, I1);
}

double TPLook::PlainIntegral(double dUpper, double x, const TShift& shift) const {
  const double h = dUpper / kSimpsonIntervals;
  double s4 = 0.0;
  for (int k = 1; k < kSimpsonIntervals; k += 2) s4 += PlainNode(k * h, x, shift);
  double s2 = 0.0;
  for (int k = 2; k < kSimpsonIntervals; k += 2) s2 += PlainNode(k * h, x, shift);
  const double g0 = PlainNode(0.0, x, shift);
  const double gb = PlainNode(dUpper, x, shift);
  return (g0 + gb + 2.0 * s2 + 4.0 * s4) * h * (1.0 / 3.0);
}

double TPLook::PlainIndex(double x, int iLength, const TShift& shift) const {
  if (static_cast<double>(iLength) >= x) return 1.0;
  const double I0 = PlainIntegral(x - iLength, x, shift);
  const double I1 = PlainIntegral(x, x, shift);
  return velmora::IndexOfIntegrals(I0, I1);
}

// ---- The numerical gradient's cache -------------------------------------------------

double TPLook::BuildRowCache(double x, int iLength, const TIncidenceTable& table, TRowCache& cache) const {
  const bool bExponential = iModel == 1;
  cache.x = x;
  cache.iLength = iLength;
  cache.bTrivial = static_cast<double>(iLength) >= x;
  if (cache.bTrivial) return 1.0;
  const double P = iPrevalenceYear;
  const velmora::TCohortTerms terms{static_cast<double>(iMinDiagYear), dPeriodRef, dRaceCoef, dCTTrend,
                                    dRelativeRisk};
  const velmora::TGradientContext context = GradientContext();
  const double dUpper[2] = {x - iLength, x};
  const int N = kSimpsonIntervals + 1;
  TNodeRun run;
  for (int j = 0; j < 2; ++j) {
    const double b = dUpper[j];
    const double h = b / kSimpsonIntervals;
    cache.h[j] = h;
    TRowCache::Integral& n = cache.vNodes[j];
    n.iNodes = N;
    for (Eigen::ArrayXd* v : {&n.a,  &n.t,   &n.y,      &n.f,       &n.S,          &n.w,      &n.eW,
                              &n.eWm1, &n.E,  &n.B,   &n.lnLt,   &n.lnB,     &n.pi,         &n.lambda, &n.gamma,
                              &n.ageCoef, &n.periodCoef, &n.ageRef, &n.p, &n.live})
      v->resize(N);
    // e^-p and the powers of z serve the Polynomial model, ln a the
    // Exponential one; all keep their size, so that a cache used for both
    // models is not made anew for each.
    n.eMinusP.resize(N);
    n.lnA.resize(N);
    for (Eigen::ArrayXd& z : n.z) z.resize(N);
    // A node by the model functions: the ends, and the nodes outside the
    // arrays' formulas.
    auto single = [&](int i) {
      const double a = i == 0 ? 0.0 : (i == kSimpsonIntervals ? b : i * h);
      const int s = SelectParameterSet(a, P - (x - a));
      double z[7] = {}, p = 0.0;
      n.a(i) = a;
      n.f(i) = velmora::RowIncidenceValue(iModel, dInc.data(), iShiftConst, iScaleConst, a, x, z, &p);
      n.p(i) = p;
      if (!bExponential) {
        n.eMinusP(i) = std::exp(-p);
        for (int k = 0; k < 7; ++k) n.z[k](i) = z[k];
      } else {
        n.lnA(i) = a > 0.0 ? std::log(a) : 0.0;
      }
      n.t(i) = x - a;
      const velmora::TSurvivalParameters sp{pPropNotCured[s], pScale[s], pShape[s],
                                            pAgeCoef[s],      pPeriodCoef[s], pAgeRef[s]};
      velmora::TSurvivalParts parts;
      n.S(i) = velmora::SurvivalValue(sp, terms, n.t(i), P - n.t(i), a, &parts);
      // Under a scale of 0 the model stops before e^eta; a shift of the
      // scale away from 0 needs it.
      if (std::fabs(sp.dScale) < 1e-10)
        parts.E = std::exp(velmora::LinearPredictor(terms, a, parts.y, sp.dAgeRef, sp.dAgeCoef, sp.dPeriodCoef));
      n.y(i) = parts.y;
      n.w(i) = parts.w;
      n.eW(i) = parts.eW;
      n.eWm1(i) = parts.eWm1;
      n.E(i) = parts.E;
      n.B(i) = parts.B;
      n.lnLt(i) = parts.dLnLt;
      n.lnB(i) = parts.dLnB;
      n.pi(i) = sp.dPropNotCured;
      n.lambda(i) = sp.dScale;
      n.gamma(i) = sp.dShape;
      n.ageCoef(i) = sp.dAgeCoef;
      n.periodCoef(i) = sp.dPeriodCoef;
      n.ageRef(i) = sp.dAgeRef;
      n.live(i) = std::fabs(sp.dScale) < 1e-10 ? 0.0 : 1.0;
    };
    single(0);
    single(kSimpsonIntervals);
    // The interior nodes over arrays, in runs of consecutive nodes: the same
    // arithmetic as the index without variances.
    for (int i0 = 1; i0 < kSimpsonIntervals; i0 += kRunNodes) {
      const int iCount = std::min(kRunNodes, kSimpsonIntervals - i0);
      EvaluateNodes(context, x, b, i0, 1, iCount, table, run);
      // Every node as the arrays give it, in loops without branches; the
      // nodes apart then by the model functions.
      for (int q = 0; q < iCount; ++q) {
        const int i = i0 + q;
        n.a(i) = run.a[q];
        n.f(i) = run.f[q];
        n.t(i) = x - run.a[q];
        n.S(i) = run.S[q];
        n.y(i) = run.y[q];
        n.w(i) = run.w[q];
        n.eW(i) = run.eW[q];
        n.eWm1(i) = run.eWm1[q];
        n.E(i) = run.E[q];
        n.B(i) = run.B[q];
        n.lnLt(i) = run.lnLt[q];
        n.lnB(i) = run.lnB[q];
        n.pi(i) = run.pi[q];
        n.lambda(i) = run.lambda[q];
        n.gamma(i) = run.gamma[q];
        n.ageCoef(i) = run.ageCoef[q];
        n.periodCoef(i) = run.periodCoef[q];
        n.ageRef(i) = run.ageRef[q];
        n.live(i) = 1.0;
      }
      if (!bExponential) {
        for (int q = 0; q < iCount; ++q) {
          const int i = i0 + q;
          n.p(i) = run.p[q];
          n.eMinusP(i) = run.eMinusP[q];
          double zk = 1.0;
          for (int k = 0; k < 7; ++k) {
            n.z[k](i) = zk;
            zk *= run.z[q];
          }
        }
      } else {
        for (int q = 0; q < iCount; ++q) {
          n.p(i0 + q) = 0.0;
          n.lnA(i0 + q) = run.lnA[q];
        }
      }
      if (run.bAnyApart)
        for (int q = 0; q < iCount; ++q)
          if (run.vApart[static_cast<size_t>(q)]) single(i0 + q);
    }
    n.fS = n.f * n.S;
    n.bScaleNotPositive = (n.lambda <= 0.0).any();
    n.dScaleMin = n.lambda.minCoeff();
    n.bBaseOrScaleZero = (n.B <= 0.0).any() || (n.live == 0.0).any();
    n.pMin = n.p.minCoeff();
    for (int m = 0; m < 7 && iModel != 1; ++m) n.zMax[m] = n.z[m].abs().maxCoeff();
    n.dBdPi = n.eWm1 / n.B;
    n.dBdEW = n.pi * n.eW / n.B;
    n.cAge = n.a - n.ageRef;
    n.cPeriod = n.y - dPeriodRef;
    n.ageMax = n.cAge.abs().maxCoeff();
    n.periodMax = n.cPeriod.abs().maxCoeff();
    n.eLnBMax = (n.lnB == 0.0).select(0.0, n.E * n.lnB).abs().maxCoeff();
    n.eMax = n.E.abs().maxCoeff();
  }
  return CachedIndex(cache, TShift{});
}

const double* velmora::LogsOfWhole() {
  static const std::vector<double> vLog = [] {
    std::vector<double> v(TPLook::kSimpsonIntervals + 1, 0.0);
    for (int k = 1; k <= TPLook::kSimpsonIntervals; ++k) v[static_cast<size_t>(k)] = std::log(static_cast<double>(k));
    return v;
  }();
  return vLog.data();
}

double velmora::LogOfWhole(int i) { return LogsOfWhole()[i]; }

#if defined(__x86_64__)
// glibc's vector math library: e^x and ln x of two lanes at once (SSE4) or of
// four (AVX2 with FMA), each lane within a few units in the last place and
// independent of the others. The four-lane variants take and return ymm
// registers, so only code compiled for AVX2 may call them; they pay off by
// more than half on the integration nodes, whose time these two functions
// dominate. The two variants may differ in the last bit: the width is chosen
// once per process, so every thread computes with the same one.
extern "C" __m128d _ZGVbN2v_exp(__m128d);
extern "C" __m128d _ZGVbN2v_log(__m128d);
extern "C" __attribute__((target("avx2,fma"))) __m256d _ZGVdN4v_exp(__m256d);
extern "C" __attribute__((target("avx2,fma"))) __m256d _ZGVdN4v_log(__m256d);

namespace {

template <__m128d (*fLanes)(__m128d)>
void TwoLanesOver(const double* x, double* r, int n) {
  int i = 0;
  for (; i + 2 <= n; i += 2) _mm_storeu_pd(r + i, fLanes(_mm_loadu_pd(x + i)));
  if (i < n) {
    // The last one alone, in a lane of its own.
    double v[2] = {x[i], x[i]};
    _mm_storeu_pd(v, fLanes(_mm_loadu_pd(v)));
    r[i] = v[0];
  }
}

// Compiled for AVX2 alone and reached only through the choice below, never
// inlined into code that runs on any CPU.
template <__m256d (*fLanes)(__m256d)>
__attribute__((target("avx2,fma"), noinline)) void FourLanesOver(const double* x, double* r, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(r + i, fLanes(_mm256_loadu_pd(x + i)));
  if (i < n) {
    // The last one to three, the free lanes repeating the last value.
    const int m = n - i;
    double v[4];
    for (int k = 0; k < 4; ++k) v[k] = x[i + (k < m ? k : m - 1)];
    _mm256_storeu_pd(v, fLanes(_mm256_loadu_pd(v)));
    for (int k = 0; k < m; ++k) r[i + k] = v[k];
  }
}

struct TVectorMath {
  void (*fExp)(const double*, double*, int);
  void (*fLog)(const double*, double*, int);
};

constexpr TVectorMath kTwoLanes{TwoLanesOver<_ZGVbN2v_exp>, TwoLanesOver<_ZGVbN2v_log>};
constexpr TVectorMath kFourLanes{FourLanesOver<_ZGVdN4v_exp>, FourLanesOver<_ZGVdN4v_log>};

bool FourLanesUsable() {
  // libgcc reports AVX2 only where the system also saves the ymm registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// The process's choice, made at the first call. VELMORA_TWO_LANE_MATH=1 in
// the environment keeps the two-lane functions on any CPU, so that the tests
// check that path on machines with AVX2 too; it is no option of the program.
std::atomic<const TVectorMath*> gVectorMath{nullptr};

const TVectorMath& VectorMath() {
  const TVectorMath* p = gVectorMath.load(std::memory_order_acquire);
  if (p == nullptr) {
    const char* sTwo = std::getenv("VELMORA_TWO_LANE_MATH");
    const bool bForceTwo = sTwo != nullptr && sTwo[0] != '\0' && sTwo[0] != '0';
    const TVectorMath* pChosen = !bForceTwo && FourLanesUsable() ? &kFourLanes : &kTwoLanes;
    // Every caller chooses alike; the first store stands.
    gVectorMath.compare_exchange_strong(p, pChosen, std::memory_order_acq_rel);
    p = gVectorMath.load(std::memory_order_acquire);
  }
  return *p;
}

// Whether the process computes on four lanes.
bool FourLanesChosen() { return &VectorMath() == &kFourLanes; }

}  // namespace

void velmora::ExpOfArray(const double* x, double* r, int n) { VectorMath().fExp(x, r, n); }
void velmora::LogOfArray(const double* x, double* r, int n) { VectorMath().fLog(x, r, n); }

bool velmora::FourLaneMathAvailable() { return FourLanesUsable(); }

int velmora::SetVectorMathLanes(int iLanes) {
  const int iBefore = &VectorMath() == &kFourLanes ? 4 : 2;
  gVectorMath.store(iLanes == 4 && FourLanesUsable() ? &kFourLanes : &kTwoLanes, std::memory_order_release);
  return iBefore;
}
#else
void velmora::ExpOfArray(const double* x, double* r, int n) {
  Eigen::Map<Eigen::ArrayXd>(r, n) = Eigen::Map<const Eigen::ArrayXd>(x, n).exp();
}
void velmora::LogOfArray(const double* x, double* r, int n) {
  Eigen::Map<Eigen::ArrayXd>(r, n) = Eigen::Map<const Eigen::ArrayXd>(x, n).log();
}
bool velmora::FourLaneMathAvailable() { return false; }
int velmora::SetVectorMathLanes(int) { return 2; }
#endif

namespace {

// A shift changes each node's integrand by a factor near 1: its exponent is
// small, and a few terms of the series give e^x - 1 and ln(1 + u) to
// rounding (beyond 1/64 the series would need more terms: the library's
// functions take over), on vectors and without a range reduction.
constexpr double kSeriesLimit = 1.0 / 64.0;

// 1/m! for m = 0 .. 12.
constexpr std::array<double, 13> kInverseFactorials = [] {
  std::array<double, 13> v{};
  v[0] = 1.0;
  for (int m = 1; m < 13; ++m) v[static_cast<size_t>(m)] = v[static_cast<size_t>(m - 1)] / m;
  return v;
}();

// e^t - 1 = t (1 + t (1/2! + t (1/3! + ... + t/N!))) of one value, by
// Horner's rule: a product and a sum per term.
template <int N>
inline double ExpMinusOneTerm(double t) {
  double v = kInverseFactorials[N];
#pragma GCC unroll 16
  for (int m = N - 1; m >= 1; --m) v = v * t + kInverseFactorials[static_cast<size_t>(m)];
  return t * v;
}

// The terms of the series of e^t - 1 for |t| up to dLargest: the remainder,
// t^(N+1)/(N+1)!, stays below 1e-17, a tenth of the rounding of the factor
// 1 + (e^t - 1) that each integrand is multiplied by; 0 beyond the series'
// reach.
inline int SeriesTerms(double dLargest) {
  if (!(dLargest <= kSeriesLimit)) return 0;
  constexpr double kReach[6] = {4.4e-9, 3.9e-6, 1.2e-4, 1.0e-3, 4.3e-3, 1.2e-2};
  for (int m = 0; m < 6; ++m)
    if (dLargest <= kReach[m]) return m + 1;
  return 7;
}

// The same for ln(1 + t), whose remainder is t^(N+1)/(N+1).
inline int LogSeriesTerms(double dLargest) {
  if (!(dLargest <= kSeriesLimit)) return 0;
  constexpr double kReach[7] = {4.4e-9, 3.1e-6, 7.9e-5, 5.4e-4, 1.9e-3, 4.9e-3, 9.7e-3};
  for (int m = 0; m < 7; ++m)
    if (dLargest <= kReach[m]) return m + 1;
  return 8;
}

// f(std::integral_constant<int, N>) for N = 1 .. 9, so that each count of
// terms is a loop of its own, unrolled.
template <class F>
inline void WithTerms(int N, F&& f) {
  switch (N) {
    case 1: f(std::integral_constant<int, 1>{}); break;
    case 2: f(std::integral_constant<int, 2>{}); break;
    case 3: f(std::integral_constant<int, 3>{}); break;
    case 4: f(std::integral_constant<int, 4>{}); break;
    case 5: f(std::integral_constant<int, 5>{}); break;
    case 6: f(std::integral_constant<int, 6>{}); break;
    case 7: f(std::integral_constant<int, 7>{}); break;
    case 8: f(std::integral_constant<int, 8>{}); break;
    default: f(std::integral_constant<int, 9>{}); break;
  }
}

#if defined(__x86_64__)
// ExpMinusOneTerm of two lanes, each to the bit as the function of one value.
template <int N>
inline __m128d ExpMinusOneLanes(__m128d t) {
  __m128d v = _mm_set1_pd(kInverseFactorials[N]);
#pragma GCC unroll 16
  for (int m = N - 1; m >= 1; --m)
    v = _mm_add_pd(_mm_mul_pd(v, t), _mm_set1_pd(kInverseFactorials[static_cast<size_t>(m)]));
  return _mm_mul_pd(t, v);
}
#endif

#if defined(__x86_64__)
// ExpMinusOneTerm and the series of ln(1 + t) on four lanes (AVX2 without
// fused multiply-add: each lane to the bit as the function of one value).
template <int N>
__attribute__((target("avx2"), always_inline)) inline __m256d ExpMinusOneFourLanes(__m256d t) {
  __m256d v = _mm256_set1_pd(kInverseFactorials[N]);
#pragma GCC unroll 16
  for (int m = N - 1; m >= 1; --m)
    v = _mm256_add_pd(_mm256_mul_pd(v, t), _mm256_set1_pd(kInverseFactorials[static_cast<size_t>(m)]));
  return _mm256_mul_pd(t, v);
}

template <int N>
__attribute__((target("avx2"), always_inline)) inline __m256d LogOnePlusFourLanes(__m256d t) {
  __m256d v = _mm256_set1_pd(1.0 / N);
#pragma GCC unroll 16
  for (int m = N - 1; m >= 1; --m) v = _mm256_sub_pd(_mm256_set1_pd(1.0 / m), _mm256_mul_pd(t, v));
  return _mm256_mul_pd(t, v);
}

// Both over an array, four values at a time; the nodes done, a multiple of 4.
template <int N>
__attribute__((target("avx2"), noinline)) int ExpMinusOneOverFourLanes(const double* x, double* r, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(r + i, ExpMinusOneFourLanes<N>(_mm256_loadu_pd(x + i)));
  return i;
}

template <int N>
__attribute__((target("avx2"), noinline)) int LogOnePlusOverFourLanes(const double* x, double* r, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(r + i, LogOnePlusFourLanes<N>(_mm256_loadu_pd(x + i)));
  return i;
}
#endif

// The same over an array, four at a time where the process computes on four
// lanes, the rest in a plain loop.
template <int N>
void ExpMinusOneSeries(const double* x, double* r, Eigen::Index iSize) {
  Eigen::Index i = 0;
#if defined(__x86_64__)
  if (iSize >= 4 && FourLanesChosen()) i = ExpMinusOneOverFourLanes<N>(x, r, static_cast<int>(iSize));
#endif
  for (; i < iSize; ++i) r[i] = ExpMinusOneTerm<N>(x[i]);
}

// ln(1 + t) = t (1 - t (1/2 - t (1/3 - ... t/N))) likewise.
template <int N>
void LogOnePlusSeries(const double* x, double* r, Eigen::Index iSize) {
  Eigen::Index i = 0;
#if defined(__x86_64__)
  if (iSize >= 4 && FourLanesChosen()) i = LogOnePlusOverFourLanes<N>(x, r, static_cast<int>(iSize));
#endif
  for (; i < iSize; ++i) {
    const double t = x[i];
    double v = 1.0 / N;
#pragma GCC unroll 16
    for (int m = N - 1; m >= 1; --m) v = 1.0 / m - t * v;
    r[i] = t * v;
  }
}

// The largest |x|. A NaN may go unseen: the series then carry it to the
// integrand as the library's functions would.
#if defined(__x86_64__)
// The largest |x| of the first multiple of 8 values, on four lanes.
__attribute__((target("avx2"), noinline)) double LargestMagnitudeFourLanes(const double* x, int n, int& iDone) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d m0 = _mm256_setzero_pd(), m1 = _mm256_setzero_pd();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    m0 = _mm256_max_pd(m0, _mm256_andnot_pd(sign, _mm256_loadu_pd(x + i)));
    m1 = _mm256_max_pd(m1, _mm256_andnot_pd(sign, _mm256_loadu_pd(x + i + 4)));
  }
  iDone = i;
  double d[4];
  _mm256_storeu_pd(d, _mm256_max_pd(m0, m1));
  return std::max(std::max(d[0], d[1]), std::max(d[2], d[3]));
}
#endif

double LargestMagnitude(const double* x, int n) {
  int i = 0;
  double dMax = 0.0;
#if defined(__x86_64__)
  if (FourLanesChosen()) {
    dMax = LargestMagnitudeFourLanes(x, n, i);
    for (; i < n; ++i) dMax = std::max(dMax, std::fabs(x[i]));
    return dMax;
  }
  const __m128d sign = _mm_set1_pd(-0.0);
  __m128d m0 = _mm_setzero_pd(), m1 = _mm_setzero_pd();
  for (; i + 4 <= n; i += 4) {
    m0 = _mm_max_pd(m0, _mm_andnot_pd(sign, _mm_loadu_pd(x + i)));
    m1 = _mm_max_pd(m1, _mm_andnot_pd(sign, _mm_loadu_pd(x + i + 2)));
  }
  double d[2];
  _mm_storeu_pd(d, _mm_max_pd(m0, m1));
  dMax = std::max(d[0], d[1]);
#endif
  for (; i < n; ++i) dMax = std::max(dMax, std::fabs(x[i]));
  return dMax;
}

// e^x - 1 and ln(1 + u) over n values (the terms taken depend on the
// largest argument; beyond the series' reach the vector math library's
// functions on the process's lanes).
void ExpMinusOneOver(const double* x, double* r, int n) {
  const int iTerms = SeriesTerms(LargestMagnitude(x, n));
  if (iTerms == 0) {
    velmora::ExpOfArray(x, r, n);
    for (int i = 0; i < n; ++i) r[i] -= 1.0;
    return;
  }
  WithTerms(iTerms, [&](auto terms) { ExpMinusOneSeries<decltype(terms)::value>(x, r, n); });
}

void ExpMinusOneInPlace(double* x, int n) { ExpMinusOneOver(x, x, n); }

Eigen::ArrayXd ExpMinusOne(const Eigen::ArrayXd& x) {
  Eigen::ArrayXd r(x.size());
  ExpMinusOneOver(x.data(), r.data(), static_cast<int>(x.size()));
  return r;
}

void LogOnePlusInPlace(double* u, int n) {
  const int iTerms = LogSeriesTerms(LargestMagnitude(u, n));
  if (iTerms == 0) {
    for (int i = 0; i < n; ++i) u[i] += 1.0;
    velmora::LogOfArray(u, u, n);
    return;
  }
  WithTerms(iTerms, [&](auto terms) { LogOnePlusSeries<decltype(terms)::value>(u, u, n); });
}

// p[0] + ... + p[n - 1] as four interleaved sums (a node in every fourth),
// two of them in the lanes of each vector; the order is fixed, so the sum
// does not depend on the threads.
double SumOfRun(const double* p, int n) {
  int i = 0;
  double dSum = 0.0;
#if defined(__x86_64__)
  __m128d a0 = _mm_setzero_pd(), a1 = _mm_setzero_pd();
  for (; i + 4 <= n; i += 4) {
    a0 = _mm_add_pd(a0, _mm_loadu_pd(p + i));
    a1 = _mm_add_pd(a1, _mm_loadu_pd(p + i + 2));
  }
  double v[2];
  _mm_storeu_pd(v, _mm_add_pd(a0, a1));
  dSum = v[0] + v[1];
#else
  double a[4] = {};
  for (; i + 4 <= n; i += 4)
    for (int m = 0; m < 4; ++m) a[m] += p[i + m];
  dSum = (a[0] + a[2]) + (a[1] + a[3]);
#endif
  for (; i < n; ++i) dSum += p[i];
  return dSum;
}

#if defined(__x86_64__)
// The main loop of SumOddEven on four lanes: the pairs i and i + 1 in one
// vector, i + 2 and i + 3 in the other, so that its halves are the four
// two-lane sums, each added in the same order. The pairs done.
__attribute__((target("avx2"), noinline)) int SumOddEvenFourLanes(const double* p, int iPairs, __m128d* a) {
  __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= iPairs; i += 4) {
    lo = _mm256_add_pd(lo, _mm256_loadu_pd(p + 2 * i));
    hi = _mm256_add_pd(hi, _mm256_loadu_pd(p + 2 * i + 4));
  }
  a[0] = _mm256_castpd256_pd128(lo);
  a[1] = _mm256_extractf128_pd(lo, 1);
  a[2] = _mm256_castpd256_pd128(hi);
  a[3] = _mm256_extractf128_pd(hi, 1);
  return i;
}
#endif

// The sums of p[0], p[2], ... and p[1], p[3], ... over iPairs pairs, each
// in four interleaved parts.
void SumOddEven(const double* p, int iPairs, double& dFirst, double& dSecond) {
#if defined(__x86_64__)
  __m128d a[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  int i = FourLanesChosen() ? SumOddEvenFourLanes(p, iPairs, a) : 0;
  for (; i + 4 <= iPairs; i += 4)
    for (int m = 0; m < 4; ++m) a[m] = _mm_add_pd(a[m], _mm_loadu_pd(p + 2 * (i + m)));
  for (; i < iPairs; ++i) a[0] = _mm_add_pd(a[0], _mm_loadu_pd(p + 2 * i));
  double v[2];
  _mm_storeu_pd(v, _mm_add_pd(_mm_add_pd(a[0], a[1]), _mm_add_pd(a[2], a[3])));
  dFirst += v[0];
  dSecond += v[1];
#else
  double a[4][2] = {};
  int i = 0;
  for (; i + 4 <= iPairs; i += 4) {
    for (int m = 0; m < 4; ++m) {
      a[m][0] += p[2 * (i + m)];
      a[m][1] += p[2 * (i + m) + 1];
    }
  }
  for (; i < iPairs; ++i) {
    a[0][0] += p[2 * i];
    a[0][1] += p[2 * i + 1];
  }
  dFirst += (a[0][0] + a[1][0]) + (a[2][0] + a[3][0]);
  dSecond += (a[0][1] + a[1][1]) + (a[2][1] + a[3][1]);
#endif
}

// out = fS (1 + u), and 0 where fS is 0 (whatever u).
void ScaledByFactor(const double* fS, const double* u, double* out, int n) {
  int i = 0;
#if defined(__x86_64__)
  const __m128d one = _mm_set1_pd(1.0), zero = _mm_setzero_pd();
  for (; i + 2 <= n; i += 2) {
    const __m128d f = _mm_loadu_pd(fS + i);
    const __m128d v = _mm_mul_pd(f, _mm_add_pd(one, _mm_loadu_pd(u + i)));
    _mm_storeu_pd(out + i, _mm_andnot_pd(_mm_cmpeq_pd(f, zero), v));
  }
#endif
  for (; i < n; ++i) out[i] = fS[i] == 0.0 ? 0.0 : fS[i] * (1.0 + u[i]);
}

#if defined(__x86_64__)
// The shift loops on four lanes, for the process that computes on four (see
// VectorMath). Each lane takes the same operations in the same order as on
// two lanes (AVX2 without fused multiply-add), so the results are the same
// to the bit whichever width runs. Each returns the nodes it did, a multiple
// of 4; the two-lane loops do the rest.
// f' S = S / (1 + e^-p (1 + (e^(-d z) - 1))).
template <int N>
__attribute__((target("avx2"), noinline)) int LogisticShiftFourLanes(const double* z, const double* eMinusP,
                                                                   const double* S, double d, double* out, int n) {
  const __m256d minusD = _mm256_set1_pd(-d), one = _mm256_set1_pd(1.0);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v = ExpMinusOneFourLanes<N>(_mm256_mul_pd(minusD, _mm256_loadu_pd(z + i)));
    const __m256d den = _mm256_add_pd(one, _mm256_mul_pd(_mm256_loadu_pd(eMinusP + i), _mm256_add_pd(one, v)));
    _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_div_pd(one, den), _mm256_loadu_pd(S + i)));
  }
  return i;
}

// fS (1 + (e^(E (e^(s c) - 1) ln B) - 1)), 0 where fS is 0.
template <int N>
__attribute__((target("avx2"), noinline)) int SurvivalShiftFourLanes(const double* c, const double* E,
                                                                   const double* lnB, const double* fS, double s,
                                                                   double* out, int n) {
  const __m256d vS = _mm256_set1_pd(s), one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d dE =
        _mm256_mul_pd(_mm256_loadu_pd(E + i), ExpMinusOneFourLanes<N>(_mm256_mul_pd(vS, _mm256_loadu_pd(c + i))));
    const __m256d v = ExpMinusOneFourLanes<N>(_mm256_mul_pd(dE, _mm256_loadu_pd(lnB + i)));
    const __m256d f = _mm256_loadu_pd(fS + i);
    _mm256_storeu_pd(out + i, _mm256_andnot_pd(_mm256_cmp_pd(f, zero, _CMP_EQ_OQ),
                                               _mm256_mul_pd(f, _mm256_add_pd(one, v))));
  }
  return i;
}

// fS (1 + (e^(E ln(1 + u)) - 1)), 0 where fS is 0.
template <int N>
__attribute__((target("avx2"), noinline)) int SurvivalFactorFourLanes(const double* u, const double* E,
                                                                    const double* fS, double* out, int n) {
  const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_mul_pd(LogOnePlusFourLanes<N>(_mm256_loadu_pd(u + i)), _mm256_loadu_pd(E + i));
    const __m256d f = _mm256_loadu_pd(fS + i);
    const __m256d r = _mm256_mul_pd(f, _mm256_add_pd(one, ExpMinusOneFourLanes<N>(v)));
    _mm256_storeu_pd(out + i, _mm256_andnot_pd(_mm256_cmp_pd(f, zero, _CMP_EQ_OQ), r));
  }
  return i;
}
#endif

#if defined(__x86_64__)
// LogOnePlusSeries of two lanes, each to the bit as the loop of one value.
template <int N>
inline __m128d LogOnePlusLanes(__m128d t) {
  __m128d v = _mm_set1_pd(1.0 / N);
#pragma GCC unroll 16
  for (int m = N - 1; m >= 1; --m) v = _mm_sub_pd(_mm_set1_pd(1.0 / m), _mm_mul_pd(t, v));
  return _mm_mul_pd(t, v);
}
#endif

// out = fS e^(E ln(1 + u)), and 0 where fS is 0, in one pass over the nodes:
// both series take the terms the larger of their bounds needs, |u| scanned
// and |E ln(1 + u)| <= max E |u| / (1 - |u|). False (nothing written) where
// either lies beyond the series' reach.
bool SurvivalFactorInOnePass(const double* u, const double* E, const double* fS, double dEMax, double* out, int n) {
  const double dU = LargestMagnitude(u, n);
  const int iLog = LogSeriesTerms(dU);
  if (iLog == 0) return false;
  const int iExp = SeriesTerms(dEMax * dU / (1.0 - dU));
  if (iExp == 0) return false;
  WithTerms(std::max(iLog, iExp), [&](auto terms) {
    constexpr int N = decltype(terms)::value;
    int i = 0;
#if defined(__x86_64__)
    const __m128d one = _mm_set1_pd(1.0), zero = _mm_setzero_pd();
    const double *pU = u, *pE = E, *pFS = fS;
    double* pOut = out;
    const int iFour = FourLanesChosen() ? SurvivalFactorFourLanes<N>(u, E, fS, out, n) : 0;
    const int iPairs = n / 2;
    for (int q = iFour / 2; q < iPairs; ++q) {
      const int m = 2 * q;
      const __m128d v = _mm_mul_pd(LogOnePlusLanes<N>(_mm_loadu_pd(pU + m)), _mm_loadu_pd(pE + m));
      const __m128d f = _mm_loadu_pd(pFS + m);
      const __m128d r = _mm_mul_pd(f, _mm_add_pd(one, ExpMinusOneLanes<N>(v)));
      _mm_storeu_pd(pOut + m, _mm_andnot_pd(_mm_cmpeq_pd(f, zero), r));
    }
    i = 2 * iPairs;
#endif
    for (; i < n; ++i) {
      double l = 0.0;
      LogOnePlusSeries<N>(u + i, &l, 1);
      const double e = ExpMinusOneTerm<N>(l * E[i]);
      out[i] = fS[i] == 0.0 ? 0.0 : fS[i] * (1.0 + e);
    }
  });
  return true;
}

// x^e over nodes as exp(e ln x) where x > 0; pow of each node elsewhere, as
// the survival model takes it.
Eigen::ArrayXd PowerOverNodes(const Eigen::ArrayXd& x, const Eigen::ArrayXd& e) {
  const Eigen::ArrayXd lnX = x.max(std::numeric_limits<double>::min()).log();
  Eigen::ArrayXd v = (lnX == 0.0).select(1.0, (e * lnX).exp());
  for (Eigen::Index i = 0; i < x.size(); ++i)
    if (!(x(i) > 0.0)) v(i) = std::pow(x(i), e(i));
  return v;
}

}  // namespace

double velmora::LargestMagnitudeOfArray(const double* x, int n) { return LargestMagnitude(x, n); }
void velmora::SumOddEvenOfArray(const double* p, int iPairs, double& dFirst, double& dSecond) {
  SumOddEven(p, iPairs, dFirst, dSecond);
}
void velmora::PolynomialSumsOfArrays(const double* f, const double* e, const double* S, const double* z, int n,
                                     double* pSums) {
  PolynomialSums(f, e, S, z, n, pSums);
}

// The index with parameter k of every set shifted by d, from the row's
// nodes. Every integrand is its unshifted value times a factor near 1: the
// polynomial's e^-p times e^(-d z^k), a^c0 times a^d, e^eta times e^(d c),
// the Weibull term times (1 + d/lambda)^gamma or (lambda t)^d, and S = B^E
// times e^(E ln(B'/B)); so a shifted node costs a few series terms and no
// call of exp, log or pow. Nodes where such a factor does not exist (a base
// of 0 or below, a scale of 0 before or after the shift) are computed in
// full. A survival shift leaves an integrand of 0 at 0 (an incidence of 0,
// or a survival below the smallest number), also where its factor
// overflows (a linear predictor beyond e^709).
__attribute__((always_inline)) inline double TPLook::CachedIndexBody(const TRowCache& cache,
                                                                     const TShift& shift) const {
  if (cache.bTrivial) return 1.0;
  const int k = shift.k;
  const double d = shift.dDelta;
  double I[2];
  Eigen::ArrayXd g;
  std::array<double, kSimpsonIntervals + 1> vU, vTmp, vLnRatio;
  for (int j = 0; j < 2; ++j) {
    const TRowCache::Integral& n = cache.vNodes[j];
    if (k < 0) {
      // f S as kept.
    } else if (k >= 5) {
      if (iModel == 1) {
        g = n.f * (1.0 + ExpMinusOne(d * n.lnA)) * n.S;
      } else if (n.pMin - std::fabs(d) * n.zMax[k - 5] >= -100.0 &&
                 SeriesTerms(std::fabs(d) * n.zMax[k - 5]) > 0) {
        // f' = 1 / (1 + e^-p e^(-d z^k)), in one pass over the nodes.
        g.resize(n.iNodes);
        const double* z = n.z[k - 5].data();
        const double* eMinusP = n.eMinusP.data();
        const double* S = n.S.data();
        double* out = g.data();
        const int iNodes = n.iNodes;
        auto run = [&](auto terms) {
          constexpr int N = decltype(terms)::value;
          int i = 0;
#if defined(__x86_64__)
          // Two nodes at a time, each lane as the loop below computes it
          // (the pointers copied: a vector store may alias anything).
          const __m128d minusD = _mm_set1_pd(-d), one = _mm_set1_pd(1.0);
          const double *pZ = z, *pE = eMinusP, *pS = S;
          double* pOut = out;
          const int iFour = FourLanesChosen() ? LogisticShiftFourLanes<N>(z, eMinusP, S, d, out, iNodes) : 0;
          const int iPairs = iNodes / 2;
          for (int q = iFour / 2; q < iPairs; ++q) {
            const int m = 2 * q;
            const __m128d v = ExpMinusOneLanes<N>(_mm_mul_pd(minusD, _mm_loadu_pd(pZ + m)));
            const __m128d den = _mm_add_pd(one, _mm_mul_pd(_mm_loadu_pd(pE + m), _mm_add_pd(one, v)));
            _mm_storeu_pd(pOut + m, _mm_mul_pd(_mm_div_pd(one, den), _mm_loadu_pd(pS + m)));
          }
          i = 2 * iPairs;
#endif
          for (; i < iNodes; ++i)
            out[i] = (1.0 / (1.0 + eMinusP[i] * (1.0 + ExpMinusOneTerm<N>(-d * z[i])))) * S[i];
        };
        WithTerms(SeriesTerms(std::fabs(d) * n.zMax[k - 5]), run);
      } else {
        const Eigen::ArrayXd p = n.p + d * n.z[k - 5];
        Eigen::ArrayXd f = 1.0 / (1.0 + n.eMinusP * (1.0 + ExpMinusOne(-d * n.z[k - 5])));
        f = (p < -100.0).select(0.0, f);
        g = f * n.S;
      }
    } else if (k == 3 || k == 4) {
      // E' = E e^(d rho c) with c the node's age or period term; S' = S
      // e^((E' - E) ln B). Both exponents are bounded ahead, so one pass
      // with the terms the larger needs.
      const double dScaleShift = d * dRelativeRisk;
      const double dFirst = std::fabs(dScaleShift) * (k == 3 ? n.ageMax : n.periodMax);
      const double dSecond = n.eLnBMax * std::expm1(dFirst);
      // An E that overflowed leaves the series (infinity times a change of 0).
      const int iTerms = std::isfinite(n.eMax) ? SeriesTerms(std::max(dFirst, dSecond)) : 0;
      if (iTerms > 0) {
        g.resize(n.iNodes);
        const double* c = k == 3 ? n.cAge.data() : n.cPeriod.data();
        const double* E = n.E.data();
        const double* lnB = n.lnB.data();
        const double* fS = n.fS.data();  // as unshifted
        double* out = g.data();
        const int iNodes = n.iNodes;
        auto run = [&](auto terms) {
          constexpr int N = decltype(terms)::value;
          int i = 0;
#if defined(__x86_64__)
          // Two nodes at a time, each lane as the loop below computes it
          // (the pointers copied: a vector store may alias anything).
          const __m128d s = _mm_set1_pd(dScaleShift), one = _mm_set1_pd(1.0), zero = _mm_setzero_pd();
          const double *pC = c, *pE = E, *pLnB = lnB, *pFS = fS;
          double* pOut = out;
          const int iFour =
              FourLanesChosen() ? SurvivalShiftFourLanes<N>(c, E, lnB, fS, dScaleShift, out, iNodes) : 0;
          const int iPairs = iNodes / 2;
          for (int q = iFour / 2; q < iPairs; ++q) {
            const int m = 2 * q;
            const __m128d dE = _mm_mul_pd(_mm_loadu_pd(pE + m), ExpMinusOneLanes<N>(_mm_mul_pd(s, _mm_loadu_pd(pC + m))));
            const __m128d v = ExpMinusOneLanes<N>(_mm_mul_pd(dE, _mm_loadu_pd(pLnB + m)));
            const __m128d f = _mm_loadu_pd(pFS + m);
            _mm_storeu_pd(pOut + m, _mm_andnot_pd(_mm_cmpeq_pd(f, zero), _mm_mul_pd(f, _mm_add_pd(one, v))));
          }
          i = 2 * iPairs;
#endif
          for (; i < iNodes; ++i) {
            const double dE = E[i] * ExpMinusOneTerm<N>(dScaleShift * c[i]);
            out[i] = fS[i] == 0.0 ? 0.0 : fS[i] * (1.0 + ExpMinusOneTerm<N>(dE * lnB[i]));
          }
        };
        WithTerms(iTerms, run);
      } else {
        Eigen::ArrayXd c = k == 3 ? Eigen::ArrayXd(n.a - n.ageRef) : Eigen::ArrayXd(n.y - dPeriodRef);
        const Eigen::ArrayXd dE = n.E * ExpMinusOne((d * dRelativeRisk) * c);
        g = (n.fS == 0.0).select(0.0, (n.lnB == 0.0).select(n.fS, n.fS * (1.0 + ExpMinusOne(dE * n.lnB))));
      }
    } else {
      // The change of B, relative to B, into u (tmp holds the steps).
      const int N = n.iNodes;
      const double* w = n.w.data();
      double* u = vU.data();
      double* tmp = vTmp.data();
      bool bFull = false;
      if (k == 0) {
        const double* dBdPi = n.dBdPi.data();
        for (int i = 0; i < N; ++i) u[i] = d * dBdPi[i];
      } else {
        if (k == 1) {
          // No scale near -d when every scale exceeds -d by far.
          bFull = n.bScaleNotPositive || (!(n.dScaleMin + d >= 1e-9) && ((n.lambda + d).abs() < 1e-10).any());
          if (!bFull) {
            const double *lambda = n.lambda.data(), *gamma = n.gamma.data();
            for (int i = 0; i < N; ++i) tmp[i] = d / lambda[i];
            LogOnePlusInPlace(tmp, N);
            for (int i = 0; i < N; ++i) tmp[i] *= gamma[i];
          }
        } else {
          const double* lnLt = n.lnLt.data();
          for (int i = 0; i < N; ++i) tmp[i] = d * lnLt[i];
        }
        if (!bFull) {
          // The change of the Weibull term, then of B.
          double* lnRatio = vLnRatio.data();
          std::copy(tmp, tmp + N, lnRatio);
          ExpMinusOneInPlace(tmp, N);
          for (int i = 0; i < N; ++i) tmp[i] = -(w[i] * tmp[i]);
          ExpMinusOneInPlace(tmp, N);
          const double* dBdEW = n.dBdEW.data();
          for (int i = 0; i < N; ++i) u[i] = dBdEW[i] * tmp[i];
          // Where e^-w has underflowed (a large shape makes w = (lambda
          // t)^gamma huge at long durations) the relative change of e^-w
          // overflows and meets a factor of 0: B' - B is then formed from
          // e^-w' itself, pi (e^-w' - e^-w) / B, finite wherever the
          // survival is.
          const double *eW = n.eW.data(), *pi = n.pi.data(), *B = n.B.data();
          for (int i = 0; i < N; ++i) {
            // Without a cure fraction B is e^-w, and u is the change of
            // e^-w itself (subnormal ones included).
            if (std::isfinite(u[i]) && (eW[i] >= std::numeric_limits<double>::min() || pi[i] == 1.0)) continue;
            double dShifted = w[i] * std::exp(lnRatio[i]);
            if (!std::isfinite(w[i]) && n.lnLt(i) != 0.0) dShifted = std::exp(n.gamma(i) * n.lnLt(i) + lnRatio[i]);
            u[i] = pi[i] * (std::exp(-dShifted) - eW[i]) / B[i];
          }
        }
      }
      bFull = bFull || n.bBaseOrScaleZero;
      if (!bFull) {
        const double *E = n.E.data(), *fS = n.fS.data();
        g.resize(N);
        if (!SurvivalFactorInOnePass(u, E, fS, n.eMax, g.data(), N)) {
          LogOnePlusInPlace(u, N);
          // No change of B changes S by nothing, whatever E is.
          for (int i = 0; i < N; ++i) u[i] = u[i] == 0.0 ? 0.0 : u[i] * E[i];
          ExpMinusOneInPlace(u, N);
          ScaledByFactor(fS, u, g.data(), N);
        }
      } else {
        // In full, node by node as the survival model computes it.
        const Eigen::ArrayXd pi = k == 0 ? Eigen::ArrayXd(n.pi + d) : n.pi;
        Eigen::ArrayXd w = n.w;
        Eigen::ArrayXd live = n.live;
        if (k == 1) {
          const Eigen::ArrayXd lambda = n.lambda + d;
          live = (lambda.abs() < 1e-10).select(0.0, Eigen::ArrayXd::Ones(n.iNodes));
          w = PowerOverNodes(lambda * n.t, n.gamma);
        } else if (k == 2) {
          const Eigen::ArrayXd gamma = n.gamma + d;
          w = (gamma * n.lnLt).exp();
          for (int i = 0; i < n.iNodes; ++i)
            if (!(n.lambda(i) * n.t(i) > 0.0)) w(i) = std::pow(n.lambda(i) * n.t(i), gamma(i));
        }
        const Eigen::ArrayXd eW = k == 1 || k == 2 ? Eigen::ArrayXd((-w).exp()) : n.eW;
        const Eigen::ArrayXd B = pi.binaryExpr(eW, [](double p, double e) { return velmora::CureBase(p, e); });
        Eigen::ArrayXd S = PowerOverNodes(B, n.E);
        // Without a cure fraction, and where B is near 1, as the survival
        // model takes it: e^(-E w), and e^(E ln B) with ln B from the change
        // of the base.
        for (int i = 0; i < n.iNodes; ++i) {
          if (pi(i) == 1.0) {
            S(i) = velmora::SurvivalOfBase(1.0, B(i), -w(i), n.E(i));
          } else if (std::fabs(B(i) - 1.0) < velmora::kBaseNearOne) {
            const double dLnB = velmora::LogOfCureBase(pi(i), w(i), velmora::ExpOfMinusWMinusOne(w(i), eW(i)), B(i));
            S(i) = velmora::SurvivalOfBase(pi(i), B(i), dLnB, n.E(i));
          }
        }
        S = (live == 0.0).select(0.0, S);
        g = n.f * S;
      }
    }
    // The odd and the even nodes in pairs (odd, even), each lane its own
    // sum, in four interleaved sums per lane (a fixed order, whatever the
    // threads).
    const double* pg = k < 0 ? n.fS.data() : g.data();
    double s4 = 0.0, s2 = 0.0;
    SumOddEven(pg + 1, (kSimpsonIntervals - 2) / 2, s4, s2);
    s4 += pg[kSimpsonIntervals - 1];
    I[j] = (pg[0] + pg[kSimpsonIntervals] + 2.0 * s2 + 4.0 * s4) * cache.h[j] * (1.0 / 3.0);
  }
  return velmora::IndexOfIntegrals(I[0], I[1]);
}

double TPLook::CachedIndex(const TRowCache& cache, const TShift& shift) const {
#if defined(__x86_64__)
  if (FourLanesChosen()) return CachedIndexFourLanes(cache, shift);
#endif
  return CachedIndexBody(cache, shift);
}

#if defined(__x86_64__)
double TPLook::CachedIndexFourLanes(const TRowCache& cache, const TShift& shift) const {
  return CachedIndexBody(cache, shift);
}
#endif

double TPLook::CachedChangeOfCure(const TRowCache& cache, double d, double* pTerms) const {
  if (pTerms != nullptr) *pTerms = 0.0;
  if (cache.bTrivial) return 0.0;
  double I[2], dI[2];
  for (int j = 0; j < 2; ++j) {
    const TRowCache::Integral& n = cache.vNodes[j];
    // f (B'^E - B^E) with B' = B + d (e^-w - 1): as S ((1 + u)^E - 1), u =
    // (B' - B) / B, where B and S are normal numbers and the step changes B
    // by less than B itself. Most nodes of a small step have a tiny u:
    // ln(1 + u) and e^v - 1 then take four terms of their series (the rest
    // is below 1e-20 of them).
    //
    // Elsewhere (no cure fraction at long durations, where B = e^-w is far
    // below any step the halvings reach) the exact change is the step's own
    // cure share, about |d|^E, whose quotients |d|^(E - 1) head for 0 or
    // without bound as the step shrinks and never for the derivative, which
    // only steps below B would show: once settling on a small number where
    // the change is 0, or giving up where it is small. Such a node changes
    // by its first-order term, d (e^-w - 1) E B^(E - 1), formed in
    // logarithms (ln B is -w without a cure fraction); no number where that
    // leaves the doubles.
    const double *pF = n.f.data(), *pEWm1 = n.eWm1.data(), *pLive = n.live.data(), *pB = n.B.data(), *pS = n.S.data(),
                 *pE = n.E.data(), *pFS = n.fS.data(), *pW = n.w.data(), *pLnB = n.lnB.data();
    auto change = [&](int i) {
      const double f = pF[i], dB = d * pEWm1[i];
      if (f == 0.0 || pLive[i] == 0.0 || dB == 0.0) return 0.0;
      const double B = pB[i], S = pS[i], E = pE[i], B1 = B + dB;
      if (!(B1 >= 0.0)) return std::numeric_limits<double>::quiet_NaN();
      constexpr double kNormal = std::numeric_limits<double>::min();
      if (!(B >= kNormal && S >= kNormal && std::fabs(dB) <= B)) {
        // E B^(E - 1): 1 where e^eta is 1, 0 where e^eta is 0 or B^(E - 1)
        // is (an e^eta that overflowed, over a base below 1).
        const double dLnB = pLnB[i];
        if (E == 0.0 || (!std::isfinite(E) && dLnB < 0.0)) return 0.0;
        const double dPower = E == 1.0 || dLnB == 0.0 ? 0.0 : (E - 1.0) * dLnB;
        const double v = std::exp(std::log(E) + dPower + std::log(-std::expm1(-pW[i])));
        return std::isfinite(v) ? -d * f * v : std::numeric_limits<double>::quiet_NaN();
      }
      const double u = dB / B;
      if (std::fabs(u) < 1e-5) {
        const double v = E * (u * (1.0 - u * (0.5 - u * (1.0 / 3.0 - 0.25 * u))));
        if (std::fabs(v) < 1e-5) return f * S * (v * (1.0 + v * (0.5 + v * (1.0 / 6.0 + v / 24.0))));
      }
      return f * S * std::expm1(E * std::log1p(u));
    };
    double s4 = 0.0, s2 = 0.0, v4 = 0.0, v2 = 0.0;
    for (int i = 1; i < kSimpsonIntervals; i += 2) {
      s4 += change(i);
      v4 += pFS[i];
    }
    for (int i = 2; i < kSimpsonIntervals; i += 2) {
      s2 += change(i);
      v2 += pFS[i];
    }
    dI[j] = (change(0) + change(kSimpsonIntervals) + 2.0 * s2 + 4.0 * s4) * cache.h[j] * (1.0 / 3.0);
    I[j] = (pFS[0] + pFS[kSimpsonIntervals] + 2.0 * v2 + 4.0 * v4) * cache.h[j] * (1.0 / 3.0);
  }
  if (!std::isfinite(dI[0]) || !std::isfinite(dI[1]) || !std::isfinite(I[0]) || !std::isfinite(I[1]))
    return std::numeric_limits<double>::quiet_NaN();
  // The index is 1 where there are no cases (see IndexOfIntegrals).
  if (I[1] < 1e-10 || I[1] + dI[1] < 1e-10) {
    // Two indices, each 1 less a quotient of at most 1.
    if (pTerms != nullptr) *pTerms = 1.0;
    return velmora::IndexOfIntegrals(I[0] + dI[0], I[1] + dI[1]) - velmora::IndexOfIntegrals(I[0], I[1]);
  }
  // 1 - (I0 + dI0) / (I1 + dI1) - (1 - I0 / I1), as ratios to I1: a steep
  // incidence (a^95) takes I1 beyond 1e154, where I1 (I1 + dI1) overflows
  // while the change does not.
  const double r0 = dI[0] / I[1], r1 = dI[1] / I[1], q = I[0] / I[1];
  const double dChange = -(r0 - q * r1) / (1.0 + r1);
  // The changes of the two integrals may all but cancel in the index: then
  // only the rounding of r0 and q r1 is left of it.
  if (pTerms != nullptr) *pTerms = (std::fabs(r0) + std::fabs(q * r1)) / std::fabs(1.0 + r1);
  return std::isfinite(dChange) ? dChange : std::numeric_limits<double>::quiet_NaN();
}

// ---- The analytical gradient, fast ---------------------------------------------------

// The terms of TPLook::CalcDerivatives with its survival model's w and eta,
// the integrand f * S with S = B^E: each exponential and logarithm once,
// B^(E-1) as S / B, the powers of z by multiplication, the polynomial by
// Horner's rule.
double velmora::TGradientContext::Node(double a, double x, const TNodeIncidence& inc, double* g, int* pSet,
                                       int iForcedSet) const {
  const int s = iForcedSet >= 0 ? iForcedSet : pLook->SelectParameterSet(a, P - (x - a));
  if (pSet != nullptr) *pSet = s;

  double f = inc.f;
  double z = 0.0, F = 0.0, eMinusP = 0.0;
  if (iModel != 1) {
    z = (a - dShift) / dScaleConst;
    double p = c[6];
    for (int k = 5; k >= 0; --k) p = p * z + c[k];
    eMinusP = std::exp(-p);
    F = 1.0 / (1.0 + eMinusP);
    f = p < -100.0 ? 0.0 : F;
  }

  const double lambda = pScale[s];
  // The survival model is 0 for any scale this small: no term depends on
  // the parameters.
  if (std::fabs(lambda) < 1e-10) return f * 0.0;

  const double pi = pPropNotCured[s], gamma = pShape[s], dAgeRef = pAgeRef[s];
  const double t = x - a;
  const double lt = lambda * t;
  const double dLnLt = lt > 0.0 ? std::log(lt) : 0.0;
  const double w = lt > 0.0 ? std::exp(gamma * dLnLt) : std::pow(lt, gamma);
  double y = P - t;
  if (y < terms.dMinDiagYear) y = terms.dMinDiagYear;
  const double dEta = LinearPredictor(terms, a, y, dAgeRef, pAgeCoef[s], pPeriodCoef[s]);
  const double eW = std::exp(-w);
  const double eWm1 = ExpOfMinusWMinusOne(w, eW);
  const double E = std::exp(dEta);
  const double B = CureBase(pi, eW);
  const double dLnB = LogOfCureBase(pi, w, eWm1, B);
  const double S = B > 0.0 || pi == 1.0 ? SurvivalOfBase(pi, B, dLnB, E) : std::pow(B, E);
  const double BE1 = B > 0.0 ? S / B : std::pow(B, E - 1.0);
  double dTerms[5];
  if (SurvivalTermsInLogs(pi, B, S))
    SurvivalGradientTermsInLogs(f, pi, gamma, gamma / lambda, w, dLnLt, B, dEta, E, terms.dRelativeRisk,
                                a - dAgeRef, y - terms.dPeriodRef, dTerms);
  else
    SurvivalGradientTerms(f, pi, gamma / lambda, w, dLnLt, eW, eWm1, E, S, BE1, dLnB, terms.dRelativeRisk,
                          a - dAgeRef, y - terms.dPeriodRef, dTerms);
  for (int m = 0; m < 5; ++m) g[m] += dTerms[m];
  if (iModel == 1) {
    if (a > 0.0) g[5] += S * f * inc.dLnAge;
  } else if (f != 0.0) {
    const double common = eMinusP * f * F * S;
    double zk = 1.0;
    for (int k = 0; k <= 6; ++k) {
      g[5 + k] += common * zk;
      zk *= z;
    }
  }
  return f * S;
}

velmora::TGradientContext TPLook::GradientContext() const {
  return velmora::TGradientContext{iModel,
                                   pPropNotCured.data(),
                                   pScale.data(),
                                   pShape.data(),
                                   pAgeCoef.data(),
                                   pPeriodCoef.data(),
                                   pAgeRef.data(),
                                   dInc.data(),
                                   static_cast<double>(iShiftConst),
                                   static_cast<double>(iScaleConst),
                                   {static_cast<double>(iMinDiagYear), dPeriodRef, dRaceCoef, dCTTrend, dRelativeRisk},
                                   static_cast<double>(iPrevalenceYear),
                                   this};
}

void TPLook::TIncidenceTable::TabulateShapes(const std::vector<double>& vShape) {
  const int N = kSimpsonIntervals + 1;
  std::vector<double> vShapes;
  vShapeOf.assign(vShape.size(), 0);
  for (size_t s = 0; s < vShape.size(); ++s) {
    const double gamma = vShape[s];
    size_t u = 0;
    // Equal shapes share a table (bit for bit: a NaN gets its own).
    while (u < vShapes.size() && !(vShapes[u] == gamma)) ++u;
    vShapeOf[s] = static_cast<int>(u);
    if (u < vShapes.size()) continue;
    vShapes.push_back(gamma);
    std::vector<double> vArg(static_cast<size_t>(N)), vPow(static_cast<size_t>(N));
    const double* pLog = velmora::LogsOfWhole();
    for (int j = 0; j < N; ++j) vArg[static_cast<size_t>(j)] = gamma * pLog[j];
    velmora::ExpOfArray(vArg.data(), vPow.data(), N);
    vShapePowers.push_back(std::move(vPow));
  }
}


// Inlined into the two forms below; every loop over the nodes without a
// branch runs on vectors of either width with the same bits per node.
__attribute__((always_inline)) inline void TPLook::EvaluateNodesBody(const velmora::TGradientContext& c, double x,
                                                                     double b, int iStart, int iStep, int n,
                                                                     const TIncidenceTable& table,
                                                                     TNodeRun& r) const {
  r.n = n;
  const bool bFullRange = b == x;
  const bool bExponential = iModel == 1;
  const double h = b / kSimpsonIntervals;
  const double P = c.P;
  const TIncidenceTable::TStep scale = table.ForStep(h, x);
  const double dLnH = std::log(h);
  const double rho = c.terms.dRelativeRisk;
  TNodeRun::TNodes u;

  // The set changes only where the whole age or the whole year of
  // diagnosis does: the selection (with its checks) runs there alone. Then,
  // per node: the Weibull base, the year (raised to the lowest year) and the
  // linear predictor, as the survival model forms them.
  // The node ages and years rise with q (each rounded from a rising exact
  // value), so the first and the last node tell whether all are inside the
  // tables' ranges; a run that is not checks each node through the selection.
  for (int q = 0; q < n; ++q) r.a[q] = (iStart + iStep * q) * h;
  auto inside = [&](int q) {
    const double dYear = P - (x - r.a[q]);
    return r.a[q] >= 0.0 && r.a[q] < kAgeEntries && dYear >= kFirstYear && dYear < kLastYear + 1.0;
  };
  const bool bAllInside = n > 0 && inside(0) && inside(n - 1);
  int iLnSet = -1;
  double dLnScale = 0.0, dStepPower = 0.0;
  const double* pLogOfWhole = velmora::LogsOfWhole();
  const double* pPowers = nullptr;
  // Each stretch of nodes of one whole age and one whole year of diagnosis
  // takes its set's parameters at once; outside the tables' ranges each
  // node selects its own.
  for (int q = 0; q < n;) {
    const double dYear = P - (x - r.a[q]);
    const int s = SelectParameterSet(r.a[q], dYear);
    int qEnd = q + 1;
    if (bAllInside) {
      // Whether node m has node q's whole age and year: true from q up to
      // the stretch's end and false after it (both rise with m), so a guess
      // of the end from the step, corrected node by node, finds it exactly.
      const int iAge = static_cast<int>(r.a[q]), iYear = static_cast<int>(dYear);
      auto same = [&](int m) {
        return static_cast<int>(r.a[m]) == iAge && static_cast<int>(P - (x - r.a[m])) == iYear;
      };
      const double dStep = iStep * h;
      qEnd = n;
      if (dStep > 0.0) {
        const double dNodes = (std::min(iAge + 1.0, iYear + 1.0 - (P - x)) - r.a[q]) / dStep;
        if (dNodes < n - q) qEnd = q + std::max(1, static_cast<int>(dNodes));
      }
      while (qEnd > q + 1 && !same(qEnd - 1)) --qEnd;
      while (qEnd < n && same(qEnd)) ++qEnd;
    }
    const double dPi = c.pPropNotCured[s], dLambda = c.pScale[s], dGamma = c.pShape[s], dAgeRef = c.pAgeRef[s];
    const double dAgeCoef = c.pAgeCoef[s], dPeriodCoef = c.pPeriodCoef[s];
    // Once per set, not a division per node.
    const double dGammaOverLambda = dGamma / dLambda;
    for (int k = q; k < qEnd; ++k) {
      r.vSet[static_cast<size_t>(k)] = s;
      r.pi[k] = dPi;
      r.lambda[k] = dLambda;
      r.gamma[k] = dGamma;
      r.gammaOverLambda[k] = dGammaOverLambda;
      r.ageRef[k] = dAgeRef;
      r.ageCoef[k] = dAgeCoef;
      r.periodCoef[k] = dPeriodCoef;
    }
    if (bFullRange) {
      // The Weibull term w = (lambda t)^gamma and ln(lambda t) over the full
      // range (b = x), where t is a whole number j of steps: ln(lambda t) =
      // ln lambda + ln j + ln h from the kept logarithms, and w = (lambda
      // h)^gamma j^gamma from the table of the set's shape.
      if (!(dLambda > 0.0)) {
        for (int k = q; k < qEnd; ++k) {
          r.lnLt[k] = 0.0;
          r.w[k] = 0.0;  // a node apart
        }
      } else {
        if (s != iLnSet) {
          iLnSet = s;
          dLnScale = std::log(dLambda);
          dStepPower = std::exp(dGamma * (dLnScale + dLnH));
          pPowers = table.ShapePowers(s);
        }
        // A steep shape takes the two factors beyond the doubles' range
        // (j^gamma overflows, (lambda h)^gamma underflows) where their
        // product does not: such a node's w is one exponential of gamma
        // ln(lambda t).
        const bool bStepExact = dStepPower >= std::numeric_limits<double>::min() && std::isfinite(dStepPower);
        for (int k = q; k < qEnd; ++k) {
          const int j = kSimpsonIntervals - (iStart + iStep * k);
          r.lnLt[k] = dLnScale + pLogOfWhole[j] + dLnH;
          r.w[k] = dStepPower * pPowers[j];
          if (!bStepExact || !std::isfinite(pPowers[j])) r.w[k] = std::exp(dGamma * r.lnLt[k]);
        }
      }
    }
    q = qEnd;
  }
  if (bExponential) {
    for (int q = 0; q < n; ++q) {
      const velmora::TNodeIncidence inc = table.AtNode(iStart + iStep * q, scale);
      r.f[q] = inc.f;
      r.lnA[q] = inc.dLnAge;
    }
  }
  // The rest of the survival model's per-node terms, on vectors: the
  // calendar trend before 1973 as a choice between two values, so that the
  // loop has no branch.
  const double dMinDiagYear = c.terms.dMinDiagYear, dPeriodRef = c.terms.dPeriodRef;
  const double dRaceCoef = c.terms.dRaceCoef, dCTTrend = c.terms.dCTTrend;
  for (int q = 0; q < n; ++q) {
    const double t = x - r.a[q];
    r.lt[q] = r.lambda[q] * t;
    const double y = std::max(P - t, dMinDiagYear);
    r.y[q] = y;
    const double dEta = (r.a[q] - r.ageRef[q]) * r.ageCoef[q] + (y - dPeriodRef) * r.periodCoef[q] + dRaceCoef;
    const double dEtaWithTrend = dEta + (y - 1973.0) * dCTTrend;
    r.eta[q] = (y < 1973.0 ? dEtaWithTrend : dEta) * rho;
  }

  // The Weibull term w = (lambda t)^gamma and ln(lambda t) short of the full
  // range (over it the stretches above gave them).
  constexpr double kTiny = std::numeric_limits<double>::min();
  if (!bFullRange) {
    for (int q = 0; q < n; ++q) u[q] = std::max(r.lt[q], kTiny);
    velmora::LogOfArray(u.data(), r.lnLt.data(), n);
    for (int q = 0; q < n; ++q) u[q] = r.gamma[q] * r.lnLt[q];
    velmora::ExpOfArray(u.data(), r.w.data(), n);
  }

  // E = e^eta, each node's own exponential.
  velmora::ExpOfArray(r.eta.data(), r.E.data(), n);

  // The cure model: e^-w, B = (1 - pi) + pi e^-w, S = B^E = e^(E ln B).
  for (int q = 0; q < n; ++q) u[q] = -r.w[q];
  velmora::ExpOfArray(u.data(), r.eW.data(), n);
  for (int q = 0; q < n; ++q) {
    r.B[q] = velmora::CureBase(r.pi[q], r.eW[q]);
    u[q] = std::max(r.B[q], kTiny);
  }
  velmora::LogOfArray(u.data(), r.lnB.data(), n);
  for (int q = 0; q < n; ++q) r.lnB[q] = r.pi[q] == 1.0 ? -r.w[q] : r.lnB[q];
  // e^-w - 1 and, where B is near 1, ln B from the change of the base, as
  // the survival model forms them (velmora::LogOfCureBase); found by a
  // reduction on vectors, then node by node only where there are some.
  for (int q = 0; q < n; ++q) r.eWm1[q] = r.eW[q] - 1.0;
  int iAnyNearOne = 0;
  for (int q = 0; q < n; ++q)
    iAnyNearOne |= static_cast<int>(r.w[q] < velmora::kBaseNearOne) |
                   static_cast<int>(std::fabs(r.B[q] - 1.0) < velmora::kBaseNearOne);
  if (iAnyNearOne != 0) {
    for (int q = 0; q < n; ++q) {
      r.eWm1[q] = velmora::ExpOfMinusWMinusOne(r.w[q], r.eW[q]);
      if (r.pi[q] != 1.0 && std::fabs(r.B[q] - 1.0) < velmora::kBaseNearOne) r.lnB[q] = std::log1p(r.pi[q] * r.eWm1[q]);
    }
  }
  // A base of 1 survives whatever E is, an infinite one included.
  for (int q = 0; q < n; ++q) u[q] = r.lnB[q] == 0.0 ? 0.0 : r.E[q] * r.lnB[q];
  velmora::ExpOfArray(u.data(), r.S.data(), n);
  // Whether any node is apart, as a reduction on vectors; which ones only
  // when some are.
  auto apart = [&](int q) {
    return static_cast<int>(!(std::fabs(r.lambda[q]) >= 1e-10)) | static_cast<int>(!(r.lt[q] > 0.0)) |
           static_cast<int>(!(r.B[q] > 0.0));
  };
  int iAnyApart = 0;
  for (int q = 0; q < n; ++q) iAnyApart |= apart(q);
  r.bAnyApart = iAnyApart != 0;
  if (r.bAnyApart)
    for (int q = 0; q < n; ++q) r.vApart[static_cast<size_t>(q)] = apart(q) != 0;
  else
    std::fill(r.vApart.begin(), r.vApart.begin() + n, false);

  // The Polynomial model: z, p and e^-p, and the logistic incidence.
  if (!bExponential) {
    for (int q = 0; q < n; ++q) {
      r.z[q] = (r.a[q] - c.dShift) / c.dScaleConst;
      double dP = c.c[6];
      for (int k = 5; k >= 0; --k) dP = dP * r.z[q] + c.c[k];
      r.p[q] = dP;
      u[q] = -dP;
    }
    velmora::ExpOfArray(u.data(), r.eMinusP.data(), n);
    // Computed for every node and then chosen, so that the loop runs on
    // vectors.
    for (int q = 0; q < n; ++q) {
      const double f = 1.0 / (1.0 + r.eMinusP[q]);
      r.f[q] = r.p[q] < -100.0 ? 0.0 : f;
    }
  }
}

void TPLook::EvaluateNodes(const velmora::TGradientContext& c, double x, double b, int iStart, int iStep, int n,
                           const TIncidenceTable& table, TNodeRun& r) const {
  if (n > kRunNodes) XqGenerateException("A run of %d nodes exceeds %d", "pLook", n, kRunNodes);
#if defined(__x86_64__)
  if (FourLanesChosen()) {
    EvaluateNodesFourLanes(c, x, b, iStart, iStep, n, table, r);
    return;
  }
#endif
  EvaluateNodesBody(c, x, b, iStart, iStep, n, table, r);
}

#if defined(__x86_64__)
void TPLook::EvaluateNodesFourLanes(const velmora::TGradientContext& c, double x, double b, int iStart, int iStep,
                                    int n, const TIncidenceTable& table, TNodeRun& r) const {
  EvaluateNodesBody(c, x, b, iStart, iStep, n, table, r);
}
#endif

__attribute__((always_inline)) inline void TPLook::SumNodeRunBody(const velmora::TGradientContext& c, double x,
                                                                  double b, int iStart, const TIncidenceTable& table,
                                                                  const TNodeRun& r, double& dSum,
                                                                  double* pAccumulator) const {
  const int n = r.n;
  const bool bExponential = iModel == 1;
  const double h = b / kSimpsonIntervals;
  const TIncidenceTable::TStep scale = table.ForStep(h, x);
  const double rho = c.terms.dRelativeRisk;

  // The terms per parameter and the value, each added in node order to its
  // sum (the sums are apart). The count of terms is a constant of each
  // model's loop, so that the sums stay in registers and add on vectors.
  const double dPeriodRef = c.terms.dPeriodRef;
  auto sumNodes = [&](auto params) __attribute__((always_inline)) {
    constexpr int K = decltype(params)::value;
    constexpr bool bExp = K == 6;
    // The terms of every node first, in loops without branches that run on
    // vectors (a node apart gets a meaningless value here, replaced below).
    std::array<TNodeRun::TNodes, K> G;
    TNodeRun::TNodes value;
    for (int q = 0; q < n; ++q) {
      const double f = r.f[q], S = r.S[q];
      double t[5];
      velmora::SurvivalGradientTerms(f, r.pi[q], r.gammaOverLambda[q], r.w[q], r.lnLt[q], r.eW[q], r.eWm1[q], r.E[q],
                                     S, S / r.B[q], r.lnB[q], rho, r.a[q] - r.ageRef[q], r.y[q] - dPeriodRef, t);
      for (int m = 0; m < 5; ++m) G[static_cast<size_t>(m)][q] = t[m];
      value[q] = f * S;
    }
    // Nodes whose base or survival is below the normal numbers (no cure
    // fraction at long durations) take their terms in logarithms; found by
    // a reduction on vectors, then node by node only where there are some.
    constexpr double kMin = std::numeric_limits<double>::min();
    int iAnyInLogs = 0;
    for (int q = 0; q < n; ++q) iAnyInLogs |= static_cast<int>(!(r.B[q] >= kMin)) | static_cast<int>(!(r.S[q] >= kMin));
    if (iAnyInLogs != 0) {
      for (int q = 0; q < n; ++q) {
        if (r.vApart[static_cast<size_t>(q)] || !velmora::SurvivalTermsInLogs(r.pi[q], r.B[q], r.S[q])) continue;
        double t[5];
        velmora::SurvivalGradientTermsInLogs(r.f[q], r.pi[q], r.gamma[q], r.gammaOverLambda[q], r.w[q], r.lnLt[q],
                                             r.B[q], r.eta[q], r.E[q], rho, r.a[q] - r.ageRef[q], r.y[q] - dPeriodRef,
                                             t);
        for (int m = 0; m < 5; ++m) G[static_cast<size_t>(m)][q] = t[m];
      }
    }
    // The Polynomial model's seven terms go straight to sums of their own
    // unless a node is apart.
    bool bPolynomialSummed = false;
    double dPolynomial[7] = {};
    if constexpr (bExp) {
      for (int q = 0; q < n; ++q) G[5][q] = r.S[q] * r.f[q] * r.lnA[q];
    } else if (!r.bAnyApart) {
      bPolynomialSummed = true;
      PolynomialSums(r.f.data(), r.eMinusP.data(), r.S.data(), r.z.data(), n, dPolynomial);
    } else {
      for (int q = 0; q < n; ++q) {
        // 1 / (1 + e^-p) is f itself wherever f is not 0 (p >= -100).
        const double f = r.f[q];
        const double common = f == 0.0 ? 0.0 : r.eMinusP[q] * f * f * r.S[q];
        double zk = 1.0;
        for (int k = 0; k <= 6; ++k) {
          G[static_cast<size_t>(5 + k)][q] = common * zk;
          zk *= r.z[q];
        }
      }
    }
    if (r.bAnyApart) {
      for (int q = 0; q < n; ++q) {
        if (!r.vApart[static_cast<size_t>(q)]) continue;
        double g[12] = {};
        value[q] = c.Node(r.a[q], x, table.AtNode(iStart + 2 * q, scale), g, nullptr, r.vSet[static_cast<size_t>(q)]);
        for (int m = 0; m < K; ++m) G[static_cast<size_t>(m)][q] = g[m];
      }
    }
    // Each sum over the run in a fixed order (two nodes at a time, see
    // SumOfRun), then added to the part's.
    dSum += SumOfRun(value.data(), n);
    const int iArrays = bPolynomialSummed ? 5 : K;
    for (int m = 0; m < iArrays; ++m) pAccumulator[m] += SumOfRun(G[static_cast<size_t>(m)].data(), n);
    if (bPolynomialSummed)
      for (int k = 0; k <= 6; ++k) pAccumulator[5 + k] += dPolynomial[k];
  };
  if (bExponential)
    sumNodes(std::integral_constant<int, 6>{});
  else
    sumNodes(std::integral_constant<int, 12>{});
}

#if defined(__x86_64__)
void TPLook::SumNodeRunFourLanes(const velmora::TGradientContext& c, double x, double b, int iStart,
                                 const TIncidenceTable& table, const TNodeRun& r, double& dSum,
                                 double* pAccumulator) const {
  SumNodeRunBody(c, x, b, iStart, table, r, dSum, pAccumulator);
}
#endif

void TPLook::FastNodeRun(const velmora::TGradientContext& c, double x, double b, int iStart, int iEnd,
                         const TIncidenceTable& table, double& dSum, double* pAccumulator, int& iLastSet) const {
  const int n = iStart < iEnd ? (iEnd - iStart + 1) / 2 : 0;
  if (n == 0) return;
  TNodeRun r;
  EvaluateNodes(c, x, b, iStart, 2, n, table, r);
  iLastSet = r.vSet[static_cast<size_t>(n - 1)];
#if defined(__x86_64__)
  if (FourLanesChosen()) {
    SumNodeRunFourLanes(c, x, b, iStart, table, r, dSum, pAccumulator);
    return;
  }
#endif
  SumNodeRunBody(c, x, b, iStart, table, r, dSum, pAccumulator);
}

void TPLook::FastSimpsonPart(double x, double b, int iPart, const TIncidenceTable& table, bool bEndsOwnSets,
                             TSimpsonPart& part) const {
  const velmora::TGradientContext context = GradientContext();
  const double P = iPrevalenceYear;
  part = TSimpsonPart{};
  // The interior nodes 1 .. kSimpsonIntervals - 1 in kSimpsonParts runs of
  // consecutive nodes; each run takes its odd nodes, then its even ones.
  const int iInterior = kSimpsonIntervals - 1;
  const int iFirst = 1 + iPart * iInterior / kSimpsonParts;
  const int iEnd = 1 + (iPart + 1) * iInterior / kSimpsonParts;
  FastNodeRun(context, x, b, iFirst + (iFirst % 2 == 0 ? 1 : 0), iEnd, table, part.sOdd, part.odd, part.iLastSet);
  FastNodeRun(context, x, b, iFirst + (iFirst % 2 == 1 ? 1 : 0), iEnd, table, part.sEven, part.even, part.iLastSet);
  if (iPart != 0) return;
  if (bEndsOwnSets) {
    part.F0 = context.Node(0.0, x, table.AtAge(0.0, x), part.ends, nullptr);
    part.Fb = context.Node(b, x, table.AtAge(b, x), part.ends, nullptr);
  } else {
    // The values each with their own set; the derivative terms of both ends
    // with the upper end's set.
    part.F0 = PlainNode(0.0, x, TShift{});
    part.Fb = PlainNode(b, x, TShift{});
    const int sb = SelectParameterSet(b, P - (x - b));
    context.Node(0.0, x, table.AtAge(0.0, x), part.ends, nullptr, sb);
    context.Node(b, x, table.AtAge(b, x), part.ends, nullptr, sb);
  }
}

double TPLook::FastFinish(double x, double dDuration, const TSimpsonPart (*parts)[kSimpsonParts], double* pGradient,
                          int& iLastSet) const {
  const int K = ParameterCount();
  const double dUpper[2] = {x - dDuration, x};
  double I[2] = {0.0, 0.0};
  double G[2][12] = {};
  for (int j = 0; j < 2; ++j) {
    const double h = dUpper[j] / kSimpsonIntervals;
    double sOdd = 0.0, sEven = 0.0;
    double odd[12] = {}, even[12] = {};
    for (int p = 0; p < kSimpsonParts; ++p) {
      const TSimpsonPart& part = parts[j][p];
      sOdd += part.sOdd;
      sEven += part.sEven;
      for (int m = 0; m < K; ++m) {
        odd[m] += part.odd[m];
        even[m] += part.even[m];
      }
    }
    const TSimpsonPart& first = parts[j][0];
    I[j] = (first.F0 + first.Fb + 2.0 * sEven + 4.0 * sOdd) * h * velmora::kThird;
    for (int m = 0; m < K; ++m) G[j][m] = (first.ends[m] + 2.0 * even[m] + 4.0 * odd[m]) * velmora::kThird * h;
  }
  // The set of the last interior node of the full integral (node 1998).
  iLastSet = parts[1][kSimpsonParts - 1].iLastSet;

  return velmora::IndexOfIntegrals(I[0], I[1], G[0], G[1], K, pGradient);
}

double TPLook::FastIndexWithGradient(double x, double dDuration, const TIncidenceTable& table, double* pGradient,
                                     int& iLastSet, bool bEndsOwnSets) const {
  TSimpsonPart parts[2][kSimpsonParts];
  const double dUpper[2] = {x - dDuration, x};
  for (int j = 0; j < 2; ++j)
    for (int p = 0; p < kSimpsonParts; ++p) FastSimpsonPart(x, dUpper[j], p, table, bEndsOwnSets, parts[j][p]);
  return FastFinish(x, dDuration, parts, pGradient, iLastSet);
}

// ---- Diagnostics -------------------------------------------------------------------

TPLook::TDiagnosticScope::~TDiagnosticScope() {
  if (--m_look.iCalculationDepth == 0 && !m_look.bDeferDiagnostics && !m_look.sDiagnostics.empty())
    m_look.WriteDiagnostics();
}

void TPLook::WriteDiagnostics() {
  if (sDiagnostics.empty()) return;
  std::ostream& out = PLookDiagnosticStream();
  out.write(sDiagnostics.data(), static_cast<std::streamsize>(sDiagnostics.size()));
  out.flush();
  sDiagnostics.clear();
}

std::string TPLook::TakeDiagnostics() {
  std::string s;
  s.swap(sDiagnostics);
  return s;
}

// ---- A run of cohorts --------------------------------------------------------------

std::vector<std::exception_ptr> CalculateCohorts(std::vector<TPLook*>& vCohorts, int iThreads) {
  const int iCount = static_cast<int>(vCohorts.size());
  const int iWorkers = iThreads > 0 ? iThreads : MachineThreads();
  // Threads left over when there are fewer cohorts than threads go to rows.
  const int iInner = std::max(1, iWorkers / std::max(iCount, 1));
  for (TPLook* p : vCohorts) {
    if (p == nullptr) continue;
    p->SetDeferredDiagnostics(true);
    p->SetThreadCount(iInner);
  }
  std::vector<std::exception_ptr> vFailures = RunItems(iCount, iWorkers, [&](int i) {
    if (vCohorts[static_cast<size_t>(i)] != nullptr) vCohorts[static_cast<size_t>(i)]->Calculate(nullptr, 0);
  });
  for (TPLook* p : vCohorts)
    if (p != nullptr) p->WriteDiagnostics();
  return vFailures;
}
