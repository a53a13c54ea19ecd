// TPLook: the output rows of a calculation on several threads, the
// thread-safe evaluation of the index integrands, the numerical gradient's
// per-row cache, the analytical gradient's fast arithmetic, the diagnostic
// buffer, and the calculation of a run of cohorts in parallel.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <ostream>
#include <thread>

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

// Runs fItem(i) for i = 0 .. iCount - 1 on up to iThreads threads, taking
// items in order as threads come free; failures are kept per item.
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
  std::atomic<int> iNext{0};
  auto work = [&] {
    velmora::ClearUpperVectorState();
    for (int i = iNext++; i < iCount; i = iNext++) run(i);
  };
  std::vector<std::thread> vThreads;
  vThreads.reserve(static_cast<size_t>(iWorkers - 1));
  try {
    for (int t = 1; t < iWorkers; ++t) vThreads.emplace_back(work);
  } catch (...) {
    // No more threads to be had: the ones started and this one finish.
  }
  work();
  for (std::thread& t : vThreads) t.join();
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

// ---- The integrand, to the bit, without touching the object ------------------------

double TPLook::PlainNode(double a, double x, const TShift& shift) const {
  const double P = iPrevalenceYear;
  const int s = SelectParameterSet(a, P - (x - a));
  double par[5] = {pPropNotCured[s], pScale[s], pShape[s], pAgeCoef[s], pPeriodCoef[s]};
  double c[7];
  for (int k = 0; k < 7; ++k) c[k] = dInc[static_cast<size_t>(k)];
  if (shift.k >= 0 && shift.k < 5) par[shift.k] += shift.dDelta;
  if (shift.k >= 5 && shift.k < 12) c[shift.k - 5] += shift.dDelta;

  const double f = velmora::IncidenceValue(iModel, c, iShiftConst, iScaleConst, a);
  const velmora::TSurvivalParameters sp{par[0], par[1], par[2], par[3], par[4], pAgeRef[s]};
  const velmora::TCohortTerms terms{static_cast<double>(iMinDiagYear), dPeriodRef, dRaceCoef, dCTTrend,
                                    dRelativeRisk};
  const double t = x - a;
  return f * velmora::SurvivalValue(sp, terms, t, P - t, a);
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
  if (!std::isfinite(I0) || !std::isfinite(I1)) return std::numeric_limits<double>::quiet_NaN();
  if (I1 < 1e-10) return 1.0;
  return 1.0 - I0 / I1;
}

// ---- The numerical gradient's cache -------------------------------------------------

double TPLook::BuildRowCache(double x, int iLength, TRowCache& cache) const {
  cache.x = x;
  cache.iLength = iLength;
  cache.bTrivial = static_cast<double>(iLength) >= x;
  if (cache.bTrivial) return 1.0;
  const double P = iPrevalenceYear;
  const velmora::TCohortTerms terms{static_cast<double>(iMinDiagYear), dPeriodRef, dRaceCoef, dCTTrend,
                                    dRelativeRisk};
  const double dUpper[2] = {x - iLength, x};
  for (int j = 0; j < 2; ++j) {
    const double b = dUpper[j];
    const double h = b / kSimpsonIntervals;
    cache.h[j] = h;
    std::vector<TRowCache::Node>& nodes = cache.vNodes[j];
    nodes.resize(kSimpsonIntervals + 1);
    for (int i = 0; i <= kSimpsonIntervals; ++i) {
      TRowCache::Node& n = nodes[static_cast<size_t>(i)];
      n.a = i == 0 ? 0.0 : (i == kSimpsonIntervals ? b : i * h);
      n.s = SelectParameterSet(n.a, P - (x - n.a));
      n.f = velmora::IncidenceValue(iModel, dInc.data(), iShiftConst, iScaleConst, n.a, n.z);
      n.t = x - n.a;
      const velmora::TSurvivalParameters sp{pPropNotCured[n.s], pScale[n.s], pShape[n.s],
                                            pAgeCoef[n.s],      pPeriodCoef[n.s], pAgeRef[n.s]};
      velmora::TSurvivalParts parts;
      n.S = velmora::SurvivalValue(sp, terms, n.t, P - n.t, n.a, &parts);
      n.y = parts.y;
      n.w = parts.w;
      n.eW = parts.eW;
      n.E = parts.E;
      n.B = parts.B;
    }
  }
  return CachedIndex(cache, TShift{});
}

double TPLook::CachedIndex(const TRowCache& cache, const TShift& shift) const {
  if (cache.bTrivial) return 1.0;
  const int k = shift.k;
  const velmora::TCohortTerms terms{static_cast<double>(iMinDiagYear), dPeriodRef, dRaceCoef, dCTTrend,
                                    dRelativeRisk};
  double I[2];
  for (int j = 0; j < 2; ++j) {
    const std::vector<TRowCache::Node>& nodes = cache.vNodes[j];
    auto g = [&](const TRowCache::Node& n) {
      const int s = n.s;
      if (k < 0) return n.f * n.S;
      if (k >= 5) {
        double c[7];
        for (int m = 0; m < 7; ++m) c[m] = dInc[static_cast<size_t>(m)];
        c[k - 5] += shift.dDelta;
        return velmora::IncidenceFromPowers(iModel, c, n.a, n.z) * n.S;
      }
      const double pi = k == 0 ? pPropNotCured[s] + shift.dDelta : pPropNotCured[s];
      const double lambda = k == 1 ? pScale[s] + shift.dDelta : pScale[s];
      if (std::fabs(lambda) < 1e-10) return n.f * 0.0;
      double eW = n.eW, E = n.E;
      if (k == 1 || k == 2) {
        const double gamma = k == 2 ? pShape[s] + shift.dDelta : pShape[s];
        eW = std::exp(-std::pow(lambda * n.t, gamma));
      } else if (k == 3 || k == 4) {
        const double ageCoef = k == 3 ? pAgeCoef[s] + shift.dDelta : pAgeCoef[s];
        const double periodCoef = k == 4 ? pPeriodCoef[s] + shift.dDelta : pPeriodCoef[s];
        E = std::exp(velmora::LinearPredictor(terms, n.a, n.y, pAgeRef[s], ageCoef, periodCoef));
      }
      const double B = (k == 3 || k == 4) ? n.B : pi * eW + 1.0 - pi;
      return n.f * std::pow(B, E);
    };
    double s4 = 0.0;
    for (int i = 1; i < kSimpsonIntervals; i += 2) s4 += g(nodes[static_cast<size_t>(i)]);
    double s2 = 0.0;
    for (int i = 2; i < kSimpsonIntervals; i += 2) s2 += g(nodes[static_cast<size_t>(i)]);
    const double g0 = g(nodes.front());
    const double gb = g(nodes.back());
    I[j] = (g0 + gb + 2.0 * s2 + 4.0 * s4) * cache.h[j] * (1.0 / 3.0);
  }
  if (!std::isfinite(I[0]) || !std::isfinite(I[1])) return std::numeric_limits<double>::quiet_NaN();
  if (I[1] < 1e-10) return 1.0;
  return 1.0 - I[0] / I[1];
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
  const double E = std::exp(dEta);
  const double B = pi * eW + 1.0 - pi;
  double S, BE1, dSdEta;
  if (B > 0.0) {
    const double dLnB = std::log(B);
    S = std::exp(E * dLnB);
    BE1 = S / B;
    dSdEta = S * E * dLnB;
  } else {
    S = std::pow(B, E);
    BE1 = std::pow(B, E - 1.0);
    dSdEta = 0.0;
  }
  const double dSdw = -pi * eW * E * BE1;
  const double dWdGamma = (w != 0.0 && lt > 0.0) ? w * dLnLt : 0.0;
  const double rho = terms.dRelativeRisk;

  g[0] += f * E * BE1 * (eW - 1.0);
  g[1] += f * dSdw * gamma * w / lambda;
  g[2] += f * dSdw * dWdGamma;
  g[3] += f * dSdEta * rho * (a - dAgeRef);
  g[4] += f * dSdEta * rho * (y - terms.dPeriodRef);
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

void TPLook::FastSimpsonPart(double x, double b, int iPart, const TIncidenceTable& table, bool bEndsOwnSets,
                             TSimpsonPart& part) const {
  const velmora::TGradientContext context = GradientContext();
  const double P = iPrevalenceYear;
  const double h = b / kSimpsonIntervals;
  const velmora::TNodeIncidence scale = table.ForStep(h);
  part = TSimpsonPart{};
  // The interior nodes 1 .. kSimpsonIntervals - 1 in kSimpsonParts runs of
  // consecutive nodes; each run takes its odd nodes, then its even ones.
  const int iInterior = kSimpsonIntervals - 1;
  const int iFirst = 1 + iPart * iInterior / kSimpsonParts;
  const int iEnd = 1 + (iPart + 1) * iInterior / kSimpsonParts;
  for (int i = iFirst + (iFirst % 2 == 0 ? 1 : 0); i < iEnd; i += 2)
    part.sOdd += context.Node(i * h, x, table.AtNode(i, scale), part.odd, &part.iLastSet);
  for (int i = iFirst + (iFirst % 2 == 1 ? 1 : 0); i < iEnd; i += 2)
    part.sEven += context.Node(i * h, x, table.AtNode(i, scale), part.even, &part.iLastSet);
  if (iPart != 0) return;
  if (bEndsOwnSets) {
    part.F0 = context.Node(0.0, x, table.AtAge(0.0), part.ends, nullptr);
    part.Fb = context.Node(b, x, table.AtAge(b), part.ends, nullptr);
  } else {
    // The values each with their own set; the derivative terms of both ends
    // with the upper end's set.
    part.F0 = PlainNode(0.0, x, TShift{});
    part.Fb = PlainNode(b, x, TShift{});
    const int sb = SelectParameterSet(b, P - (x - b));
    context.Node(0.0, x, table.AtAge(0.0), part.ends, nullptr, sb);
    context.Node(b, x, table.AtAge(b), part.ends, nullptr, sb);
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

  if (!std::isfinite(I[0]) || !std::isfinite(I[1])) {
    for (int m = 0; m < K; ++m) pGradient[m] = std::numeric_limits<double>::quiet_NaN();
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (I[1] < 1e-10) {
    for (int m = 0; m < K; ++m) pGradient[m] = 0.0;
    return 1.0;
  }
  const double R = 1.0 - I[0] / I[1];
  for (int m = 0; m < K; ++m) pGradient[m] = ((G[1][m] - G[0][m]) - R * G[1][m]) / I[1];
  return R;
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
