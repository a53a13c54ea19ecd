// TPLook: standard errors of the completeness index, by analytic derivatives
// of the index integrands (delta method) or by numerical difference quotients.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <sstream>

#include "diagnostics.h"
#include "pLook.h"
#include "pLookKernel.h"

namespace {

constexpr int kMaxParameters = 12;
using velmora::kThird;

// A variance that is negative or not a number has no standard error.
bool UsableVariance(double dVar) { return std::isfinite(dVar) && dVar >= 0.0; }

// The standard error sqrt(g' M g) of the variance dVar = g' M g, or -1 where
// it has none. A gradient beyond 1e154 takes the variance beyond the doubles
// where its square root is not: it is then formed from g / max |g|.
double StandardErrorOf(double dVar, const double* g, int K, const Eigen::MatrixXd& M) {
  if (UsableVariance(dVar)) return std::sqrt(dVar);
  if (dVar < 0.0) return -1.0;
  double dLargest = 0.0;
  for (int m = 0; m < K; ++m) {
    if (!std::isfinite(g[m])) return -1.0;
    dLargest = std::max(dLargest, std::fabs(g[m]));
  }
  if (dLargest == 0.0) return -1.0;
  double v[kMaxParameters] = {};
  for (int m = 0; m < K; ++m) v[m] = g[m] / dLargest;
  double dScaled = 0.0;
  for (int i = 0; i < K; ++i)
    for (int j = 0; j < K; ++j) dScaled += v[i] * v[j] * M(i, j);
  const double dSE = dLargest * std::sqrt(dScaled);
  return dScaled >= 0.0 && std::isfinite(dSE) ? dSE : -1.0;
}

}  // namespace

// ---- Derivatives of the integrand ---------------------------------------------

double* TPLook::ParameterSlot(int k) {
  switch (k) {
    case 0:
      return &dPropNotCured;
    case 1:
      return &dScale;
    case 2:
      return &dShape;
    case 3:
      return &dAgeCoef;
    case 4:
      return &dPeriodCoef;
    default:
      break;
  }
  if (k >= 5 && k <= 11) return &dInc[static_cast<size_t>(k - 5)];
  return nullptr;
}

void TPLook::ShiftParameter(int k, double dDelta) {
  if (double* p = ParameterSlot(k)) *p += dDelta;
}

void TPLook::SurvivalTerms(double a, double x, double& w, double& dEta) const {
  const double t = x - a;
  double y = iPrevalenceYear - t;
  if (y < iMinDiagYear) y = iMinDiagYear;
  w = std::pow(dScale * t, dShape);
  dEta = (a - dAgeRef) * dAgeCoef + (y - dPeriodRef) * dPeriodCoef + dRaceCoef;
  if (y < 1973.0) dEta += (y - 1973.0) * dCTTrend;
  dEta *= dRelativeRisk;
}

// The terms are the partial derivatives of f(a) * S with S the survival model
// itself: eta carries the calendar trend and the relative-risk factor, so the
// period term uses the year after the raise to the lowest year, and the
// incidence factor is the model's own incidence function. The survival
// parameters' terms come from the gradient kernel's one formula
// (velmora::SurvivalGradientTerms), with B^E and B^(E - 1) formed as the
// kernel forms them.
double TPLook::CalcDerivatives(double* g, double a, double w, double dEta, double x, double dPrevalenceYear,
                               double dPeriodRefYear, double S) {
  const double f = RowIncidence(a, x);
  const double dResult = f * S;
  // The survival model is 0 for any scale this small, so nothing depends on
  // the parameters here.
  if (std::fabs(dScale) < 1e-10) return dResult;

  const double pi = dPropNotCured;
  const double d = x - a;
  const double eW = std::exp(-w);
  const double eWm1 = velmora::ExpOfMinusWMinusOne(w, eW);
  const double B = velmora::CureBase(pi, eW);
  const double E = std::exp(dEta);
  const double dLnB = velmora::LogOfCureBase(pi, w, eWm1, B);
  const double Sstar = B > 0.0 || pi == 1.0 ? velmora::SurvivalOfBase(pi, B, dLnB, E) : std::pow(B, E);
  const double BE1 = B > 0.0 ? Sstar / B : std::pow(B, E - 1.0);
  const double dLnLt = velmora::LogOrZero(dScale * d);
  double y = dPrevalenceYear - d;
  if (y < iMinDiagYear) y = iMinDiagYear;

  double t[5];
  if (velmora::SurvivalTermsInLogs(pi, B, Sstar))
    velmora::SurvivalGradientTermsInLogs(f, pi, dShape, dShape / dScale, w, dLnLt, B, dEta, E, dRelativeRisk,
                                         a - dAgeRef, y - dPeriodRefYear, t);
  else
    velmora::SurvivalGradientTerms(f, pi, dShape / dScale, w, dLnLt, eW, eWm1, E, Sstar, BE1, dLnB, dRelativeRisk,
                                   a - dAgeRef, y - dPeriodRefYear, t);
  for (int m = 0; m < 5; ++m) g[m] += t[m];

  if (iModel == 1) {
    // d(a^c0)/dc0 = a^c0 ln a; the incidence is 0 at a = 0.
    if (a > 0.0) g[5] += Sstar * f * std::log(a);
  } else if (f != 0.0) {
    // dF/dp = e^-p F^2 with F the logistic of the polynomial p; where the
    // incidence is cut to 0 the integrand does not depend on the c's.
    const double z = (a - static_cast<double>(iShiftConst)) / static_cast<double>(iScaleConst);
    double p = dInc[0];
    for (int k = 1; k <= 6; ++k) p += dInc[static_cast<size_t>(k)] * std::pow(z, static_cast<double>(k));
    const double F = 1.0 / (1.0 + std::exp(-p));
    const double common = std::exp(-p) * f * F * Sstar;
    for (int k = 0; k <= 6; ++k) {
      const double zk = k == 0 ? 1.0 : (k == 1 ? z : std::pow(z, static_cast<double>(k)));
      g[5 + k] += common * zk;
    }
  }
  return dResult;
}

double TPLook::NodeTerms(double a, double x, double* pGradient) {
  double w = 0.0;
  double dEta = 0.0;
  double S = 0.0;
  if (std::fabs(dScale) >= 1e-10) {
    SurvivalTerms(a, x, w, dEta);
    S = SurvivalFromAges(a, x);
  }
  return CalcDerivatives(pGradient, a, w, dEta, x, iPrevalenceYear, dPeriodRef, S);
}

double TPLook::GradientNode(double a, double x, double* pGradient, int* pSet) {
  const int s = SelectParameterSet(a, iPrevalenceYear - (x - a));
  LoadParameterSet(s);
  if (pSet != nullptr) *pSet = s;
  return NodeTerms(a, x, pGradient);
}

double TPLook::IndexWithGradient(double x, double dDuration, bool bEndsOwnSets, double* pGradient, int& iLastSet) {
  const int K = ParameterCount();
  const double P = iPrevalenceYear;
  const double dUpper[2] = {x - dDuration, x};
  double I[2] = {0.0, 0.0};
  double G[2][kMaxParameters] = {};

  for (int j = 0; j < 2; ++j) {
    const double b = dUpper[j];
    const double h = b / kSimpsonIntervals;
    double odd[kMaxParameters] = {};
    double even[kMaxParameters] = {};
    double ends[kMaxParameters] = {};
    double sOdd = 0.0;
    double sEven = 0.0;
    for (int i = 1; i < kSimpsonIntervals; i += 2) sOdd += GradientNode(i * h, x, odd, &iLastSet);
    for (int i = 2; i < kSimpsonIntervals; i += 2) sEven += GradientNode(i * h, x, even, &iLastSet);

    double F0 = 0.0;
    double Fb = 0.0;
    if (bEndsOwnSets) {
      F0 = GradientNode(0.0, x, ends, nullptr);
      Fb = GradientNode(b, x, ends, nullptr);
    } else {
      // The values each with their own set; the derivative terms of both
      // ends with the set that stands after the upper end's selection.
      LoadParameterSet(SelectParameterSet(0.0, P - x));
      F0 = RowIncidence(0.0, x) * SurvivalFromAges(0.0, x);
      LoadParameterSet(SelectParameterSet(b, P - (x - b)));
      Fb = RowIncidence(b, x) * SurvivalFromAges(b, x);
      for (double a : {0.0, b}) NodeTerms(a, x, ends);
    }

    I[j] = (F0 + Fb + 2.0 * sEven + 4.0 * sOdd) * h * kThird;
    for (int m = 0; m < K; ++m) G[j][m] = (ends[m] + 2.0 * even[m] + 4.0 * odd[m]) * kThird * h;
  }

  return velmora::IndexOfIntegrals(I[0], I[1], G[0], G[1], K, pGradient);
}

// ---- Analytical standard errors -----------------------------------------------

void TPLook::CalcIndexAnalyticalVar() {
  const int16_t L = BeginIndexReport();
  const int K = ParameterCount();
  const std::vector<Eigen::MatrixXd> M = CombinedCovariances();

  const int iRows = RowCount(iAgeOutput);
  if (bAllAgesVar) pRowGradients.assign(static_cast<size_t>(iRows), std::vector<double>(static_cast<size_t>(K), 0.0));

  // The rows apart, on threads; then stored and reported in row order.
  struct RowResult {
    double R = 1.0;
    double dVar = 0.0;
    double dSE = 0.0;  // -1: none
    double dR[kMaxParameters] = {};
  };
  std::vector<RowResult> vRows(static_cast<size_t>(iRows));
  const TIncidenceTable table(iModel, dInc[0], pShape);
  // Tasks of a part of one integral of one row, so that a few rows still
  // keep every thread busy.
  using TRowParts = TSimpsonPart[2][kSimpsonParts];
  std::vector<TRowParts> vParts(static_cast<size_t>(iRows));
  const int iTasks = iRows * 2 * kSimpsonParts;
  const std::vector<std::exception_ptr> vTaskFailures = ForEachRow(iTasks, [&](int task) {
    const int r = task / (2 * kSimpsonParts), j = (task / kSimpsonParts) % 2, p = task % kSimpsonParts;
    const double x = RowMidAge(iAgeOutput, r);
    if (static_cast<double>(L) >= x) return;
    FastSimpsonPart(x, j == 0 ? x - L : x, p, table, true, vParts[static_cast<size_t>(r)][j][p]);
  });
  std::vector<std::exception_ptr> vFailures(static_cast<size_t>(iRows));
  for (int r = 0; r < iRows; ++r) {
    for (int t = 0; t < 2 * kSimpsonParts && !vFailures[static_cast<size_t>(r)]; ++t)
      vFailures[static_cast<size_t>(r)] = vTaskFailures[static_cast<size_t>(r * 2 * kSimpsonParts + t)];
    const double x = RowMidAge(iAgeOutput, r);
    RowResult& row = vRows[static_cast<size_t>(r)];
    if (vFailures[static_cast<size_t>(r)] || static_cast<double>(L) >= x) continue;
    int iLast = 0;
    row.R = FastFinish(x, L, vParts[static_cast<size_t>(r)], row.dR, iLast);
    row.dVar = QuadraticForm(row.dR, row.dR, M[static_cast<size_t>(iLast)]);
    row.dSE = StandardErrorOf(row.dVar, row.dR, K, M[static_cast<size_t>(iLast)]);
  }

  XqString sIndex;
  XqString sError;
  for (int r = 0; r < iRows; ++r) {
    if (vFailures[static_cast<size_t>(r)]) std::rethrow_exception(vFailures[static_cast<size_t>(r)]);
    const double x = RowMidAge(iAgeOutput, r);
    const double R = vRows[static_cast<size_t>(r)].R;
    double dVar = vRows[static_cast<size_t>(r)].dVar;
    const double* dR = vRows[static_cast<size_t>(r)].dR;
    if (bAllAgesVar) std::copy(dR, dR + K, pRowGradients[static_cast<size_t>(r)].begin());

    double dSE = vRows[static_cast<size_t>(r)].dSE;
    if (!StoreIndex(r, R, sIndex)) dVar = dSE = -1.0;
    if (dSE >= 0.0) {
      dIndexSE[r] = dSE;
      sError.printf("%8.4f", 100.0 * dIndexSE[r]);
    } else {
      dIndexSE[r] = -1.0;
      sError = "Error";
    }

    if (bPrevalenceVar) {
      const double N = dCount[r];
      const double n = dPopulation[r];
      if (n <= 0.0) {
        dPrevVar[r] = 0.0;
      } else if (!UsableVariance(dVar) || !(R > 0.0)) {
        // No usable index variance, or an index of 0: the proportion N/(nR)
        // has no variance.
        dPrevVar[r] = -1.0;
      } else {
        const double p = (N / n) / R;
        const double v = (p * p * dVar + N / (n * n)) * (1.0 / R) / R;
        dPrevVar[r] = std::isfinite(v) ? v : -1.0;
      }
    }

    sIndexReport << RowLabel(iAgeOutput, r) << "\t" << x << "\t" << sIndex << "\t" << sError << XqStringNewLine;
  }

  if (bAllAgesVar) {
    // Count scale throughout: N/R is the row's complete count, N its Poisson
    // variance; rows share a covariance only within one age band.
    double dTotal = 0.0;
    bool bDefined = true;
    for (int r1 = 0; r1 < iRows && bDefined; ++r1) {
      const double N1 = dCount[r1];
      if (N1 == 0.0) continue;
      const double R1 = dIndex[r1];
      if (!(R1 > 0.0)) {
        bDefined = false;
        break;
      }
      dTotal += N1 / (R1 * R1);
      const int s1 = iAgeIndex[static_cast<size_t>(RowMidAge(iAgeOutput, r1))];
      for (int r2 = 0; r2 < iRows; ++r2) {
        const double N2 = dCount[r2];
        if (N2 == 0.0) continue;
        const double R2 = dIndex[r2];
        if (!(R2 > 0.0)) {
          bDefined = false;
          break;
        }
        const int s2 = iAgeIndex[static_cast<size_t>(RowMidAge(iAgeOutput, r2))];
        if (s1 != s2 || s1 < 0 || static_cast<size_t>(s1) >= M.size()) continue;
        const double C = QuadraticForm(pRowGradients[static_cast<size_t>(r1)].data(),
                                       pRowGradients[static_cast<size_t>(r2)].data(), M[static_cast<size_t>(s1)]);
        dTotal += C * N1 * N2 / (R1 * R1 * R2 * R2);
      }
    }
    dTotalPrevVariance = bDefined && std::isfinite(dTotal) ? dTotal : -1.0;
  }
  pRowGradients.clear();
  pRowGradients.shrink_to_fit();
  SettleAfterRows(L, iRows, iAgeOutput);
}

// ---- Numerical standard errors -------------------------------------------------

namespace {

constexpr double kTolerance = 1e-6;
// Halvings in one refinement run, and runs in one search; a search past
// either has settled on no step and gives up (a run halves the step at least
// once, unless its quotients are too large for the tolerance to tell apart,
// so the bound on runs is what ends such a search).
constexpr int kMaxHalvings = 500;
constexpr int kMaxRuns = 500;
// A change that a quotient can rest on, as a share of the values it is the
// difference of (two indices, each 1 less a quotient of at most 1; or the
// exact change's two terms): some 4500 units in their last place, far above
// their rounding, so that the quotient holds to about the tolerance.
constexpr double kResolved = 1e-12;
// How much a quotient may grow over the one of twice its step and still
// count as settled, where the changes it rests on are resolved (their
// rounding moves a quotient by 2e-4 of itself at most).
constexpr double kGrowth = 1e-3;

}  // namespace

double TPLook::ShiftedIndex(const TRowCache& cache, const TShift& shift, double R0, double& dPlainR0) const {
  const double R = CachedIndex(cache, shift);
  if (std::isfinite(R)) return R;
  const double dPlain = PlainIndex(cache.x, cache.iLength, shift);
  if (!std::isfinite(dPlain)) return R;
  // The model's change, on the cache's R0 (the two arithmetics differ by
  // rounding).
  if (std::isnan(dPlainR0)) dPlainR0 = PlainIndex(cache.x, cache.iLength, TShift{});
  return std::isfinite(dPlainR0) ? R0 + (dPlain - dPlainR0) : R;
}

void TPLook::CalcIndexNumericalVar() {
  TDiagnosticScope diagnostics(*this);
  const uint8_t bEarlierError = bCalcError;
  bCalcError = 0;
  const int K = ParameterCount();
  const std::vector<Eigen::MatrixXd> M = CombinedCovariances();
  const double P = iPrevalenceYear;
  const int iRows = RowCount(iAgeOutput);
  // Whether a row has any parameter with a variance, and the set whose
  // covariance it takes: that of the node next to the upper end, as the
  // analytical method takes it.
  auto rowSet = [&](int r, bool& bAny) {
    const double x = RowMidAge(iAgeOutput, r);
    const double a = (kSimpsonIntervals - 2) * (x / kSimpsonIntervals);
    const int s = SelectParameterSet(a, P - (x - a));
    const Eigen::MatrixXd& Sigma = M[static_cast<size_t>(s)];
    bAny = false;
    for (int k = 0; k < K; ++k) bAny = bAny || Sigma(k, k) > 0.0;
    return s;
  };

  // Each row's gradient on its own; a row that fails is an error alone.
  struct RowResult {
    int iSet = 0;
    bool bRowError = false;  // no gradient (a variance that is negative, an index without a number)
    bool bGaveUp = false;    // the step search gave up
    bool bNoValue = false;   // and no step it tried gave the index a value
    double V = 0.0;
    double dSE = -1.0;  // -1: none
  };
  // One parameter of one row: the refinement's quotient, or its giving up.
  struct Derivative {
    double d = 0.0;
    bool bGaveUp = false;
    // Given up where no step of any search it ran gave the index a value
    // (every one left the model's domain); otherwise the quotients did not
    // settle.
    bool bNoValue = false;
  };
  std::vector<RowResult> vRows(static_cast<size_t>(iRows));
  std::vector<std::exception_ptr> vFailures(static_cast<size_t>(iRows));

  // The derivative of R in parameter k by the halving refinement, R by the
  // row's cache: every node with its own set, parameter k of every set
  // shifted, so R equals R0 at a zero shift and the quotients approach the
  // gradient the analytical method integrates. A shifted index that is no
  // number (a shift that leaves the model's domain, as a proportion not
  // cured pushed above 1 makes the survival base negative) counts as a
  // change too large and halves the step again; from then on only a step
  // that moves R beyond its rounding gives a quotient, since the steps that
  // stay in the domain may be too small for R to tell (two quotients of 0
  // would pass for a derivative of 0). Whether a shift has left the domain
  // is the model's to say: an index of the cache that is no number is
  // computed again node by node by the model functions, and where they give
  // a number the search goes on with it. The search is bounded: a run past
  // its halvings, or runs that never bring R(+delta) and R(-delta)
  // together, give it up; so does, once it has left the domain, a step too
  // small to change the parameter itself.
  //
  // A parameter at the edge of the domain (a proportion not cured of 1: no
  // cure fraction) has values on one side only, and there the search above
  // gives up. The derivative is then taken on the side that keeps values:
  // the one-sided quotients (R(theta - delta) - R0) / (-delta), or with
  // +delta where the lower side is the one that left, by the same halvings.
  // A one-sided first difference, the same first order as the forward
  // quotients the two-sided rule settles on, and settled by the same rule;
  // its check spans 2 delta on its own side, R(theta -+ 2 delta) against R0,
  // where the two-sided check spans R(theta + delta) against R(theta -
  // delta). A row whose parameter finds a derivative on neither side has no
  // standard error.
  //
  // At a proportion not cured of 1 the survival of a long duration, B^E with
  // B = e^-w, changes in proportion to the step only for steps well below
  // e^-w (e^-40 and less): a larger step adds a cured share of its own size,
  // and the quotients drift on until the rounding of R (1e-16) over the step
  // ends them at a value of its own. So the quotients of the proportion not
  // cured on one side take R's change from each node's change, exact however
  // small the step (TPLook::CachedChangeOfCure), and steps as small as the
  // halvings bring; elsewhere a step too small to change the parameter ends
  // a one-sided search (R then stays R0, and its quotients of 0 are no
  // derivative).
  constexpr int kBothSides = 0, kAbove = 1, kBelow = -1;
  auto search = [&](const TRowCache& cache, double R0, int k, double dVarK, double dMagnitude, int iSide,
                    bool& bLeftAbove, bool& bLeftBelow) {
    bool bLeftDomain = false;
    bool bAnyValue = false;  // some step gave the index a value
    const bool bExactChange = iSide != kBothSides && k == 0;
    double dPlainR0 = std::numeric_limits<double>::quiet_NaN();
    auto shifted = [&](double dStep) {
      const double R = ShiftedIndex(cache, TShift{k, dStep}, R0, dPlainR0);
      if (std::isfinite(R)) {
        bAnyValue = true;
        return R;
      }
      bLeftDomain = true;
      (dStep > 0.0 ? bLeftAbove : bLeftBelow) = true;
      return R;
    };
    // R(theta + dStep), or with bExactChange R(theta + dStep) - R0 (and then
    // R0 counts as 0 below). dTerms: what the exact change of the last step
    // is the difference of.
    const double dBase = bExactChange ? 0.0 : R0;
    double dTerms = 0.0;
    auto value = [&](double dStep) {
      if (!bExactChange) return shifted(dStep);
      const double dChange = CachedChangeOfCure(cache, dStep, &dTerms);
      // The side a one-sided search takes keeps the model's values; a
      // change that is no number there has left the doubles (a first-order
      // term E B^(E - 1) beyond them), not the model.
      bAnyValue = true;
      if (!std::isfinite(dChange)) {
        bLeftDomain = true;
        (dStep > 0.0 ? bLeftAbove : bLeftBelow) = true;
      }
      return dChange;
    };
    // Whether the change of the step value() took last is resolved: well
    // above the rounding of the two values it is the difference of (two
    // indices of at most 1, or the exact change's two terms). A change of a
    // few units in their last place is no change, whatever quotient it
    // makes.
    auto resolved = [&](double V1) {
      const double dChange = std::fabs(V1 - dBase);
      return bExactChange ? dChange > kResolved * dTerms : dChange > kResolved;
    };
    // A step whose change is not resolved makes no quotient once a shift
    // has left the domain (the steps that stay in it may be too small for R
    // to tell), and a quotient of 0 otherwise: R may change by less than its
    // rounding over the step, so the derivative is 0 to the tolerance, or
    // the quotients before it say what it is.
    auto quotient = [&](double V1, double dStep, bool bResolved) {
      if (bResolved) return (V1 - dBase) / dStep;
      return bLeftDomain ? std::numeric_limits<double>::quiet_NaN() : 0.0;
    };
    auto apart = [](double a, double b) { return !(std::fabs(a - b) <= kTolerance); };
    // Two successive quotients settle when they agree to the tolerance. Two
    // of changes that are resolved settle where the step supports the later
    // one: halving the step must about halve the change. A change that
    // stays as it was, or shrinks by less than half, makes a quotient that
    // grows as the step shrinks: the step is beyond the range where R
    // changes in proportion to it (a change of a survival base far below the
    // step saturates, and 1e-15 over 1e-4 and over 5e-5 agree to the
    // tolerance while the derivative is 1e150), and the search goes on
    // halving. A quotient that shrinks (a change of the second order)
    // settles as before. A resolved quotient and the 0 of a step that left
    // R as it was settle on the resolved one; two steps that both left R as
    // it was settle on 0 only where no step before them moved R.
    auto settled = [&](double dPrev, bool bPrevResolved, double d, bool bResolved, bool bResolvedBefore) {
      if (apart(dPrev, d)) return false;
      if (bPrevResolved && bResolved) return !(std::fabs(d) > (1.0 + kGrowth) * std::fabs(dPrev));
      return bPrevResolved || bResolved || !bResolvedBefore;
    };
    const double dSign = iSide == kBelow ? -1.0 : 1.0;
    Derivative result;
    double delta = 0.01 * std::sqrt(dVarK);
    const double V0 = value(dSign * delta);
    // Whether a step of this search before the last two moved R beyond its
    // rounding: then a step whose change R cannot tell from its rounding,
    // and whose 0 the quotient before it does not confirm, ends the search,
    // which has found no step to settle on (the changes only shrink with the
    // step; quotients of such changes are rounding noise over the step, and
    // once made standard errors of 1e3 and of 0).
    bool bResolvedBefore = false;
    // The first step only seeds a quotient that no other agrees with.
    bool bResolved = false;
    double d = 2.0 * kTolerance + (V0 - dBase);
    double Rb = 0.0;
    double Rc = 2.0 * kTolerance;
    int iRuns = 0;
    while (apart(Rb, Rc)) {
      if (++iRuns > kMaxRuns) {
        result.bGaveUp = true;
        break;
      }
      double dPrev = 2.0 * kTolerance + d;
      bool bPrevResolved = bResolved;
      int iHalvings = 0;
      double V1 = dBase;
      while (!settled(dPrev, bPrevResolved, d, bResolved, bResolvedBefore)) {
        if (++iHalvings > kMaxHalvings) {
          result.bGaveUp = true;
          break;
        }
        if (!bResolved && (bPrevResolved || bResolvedBefore) && !std::isnan(d)) {
          result.bGaveUp = true;
          break;
        }
        delta /= 2.0;
        if ((bLeftDomain || iSide != kBothSides) && !bExactChange && dMagnitude + delta == dMagnitude) {
          result.bGaveUp = true;
          break;
        }
        bResolvedBefore = bResolvedBefore || bPrevResolved;
        dPrev = d;
        bPrevResolved = bResolved;
        V1 = value(dSign * delta);
        bResolved = std::isfinite(V1) && resolved(V1);
        d = quotient(V1, dSign * delta, bResolved);
      }
      // Of a resolved quotient and a 0 that agrees with it, the resolved one.
      if (!result.bGaveUp && !bResolved && bPrevResolved) d = dPrev;
      if (result.bGaveUp) break;
      if (iSide == kBothSides) {
        Rb = V1;
        Rc = value(-delta);
      } else {
        Rb = dBase;
        Rc = value(dSign * 2.0 * delta);
      }
    }
    result.d = d;
    result.bNoValue = result.bGaveUp && !bAnyValue;
    return result;
  };
  auto derivative = [&](const TRowCache& cache, double R0, int k, double dVarK) {
    double dMagnitude = 0.0;
    if (k >= 5) {
      dMagnitude = std::fabs(dInc[static_cast<size_t>(k - 5)]);
    } else {
      const std::vector<double>* const sets[5] = {&pPropNotCured, &pScale, &pShape, &pAgeCoef, &pPeriodCoef};
      for (double v : *sets[k]) dMagnitude = std::max(dMagnitude, std::fabs(v));
    }
    bool bLeftAbove = false, bLeftBelow = false;
    Derivative both = search(cache, R0, k, dVarK, dMagnitude, kBothSides, bLeftAbove, bLeftBelow);
    if (!both.bGaveUp) return both;
    // The side opposite each side that left the domain.
    for (const int iSide : {kBelow, kAbove}) {
      if (!(iSide == kBelow ? bLeftAbove : bLeftBelow)) continue;
      bool bAbove = false, bBelow = false;
      const Derivative one = search(cache, R0, k, dVarK, dMagnitude, iSide, bAbove, bBelow);
      if (!one.bGaveUp) return one;
      both.bNoValue = both.bNoValue && one.bNoValue;
    }
    return both;
  };

  // Each row on one thread: its cache (about 1 MB) built, then its
  // derivatives parameter by parameter from it. The cache is the thread's
  // own and serves its next row and its next cohort (its arrays keep their
  // size, so nothing is allocated anew), and it is read where it was
  // written. A row's cache gives its unshifted index R0, to the bit as it
  // gives the shifted ones (so the quotients carry no rounding but that of
  // the shifts), and the index reports R0. The derivatives are computed
  // before the index of every row is known; they are dropped below when an
  // index is no number. A row whose cache fails is left to the index, which
  // fails the same way.
  CheckYears();
  const int iLength = iPrevalenceYear - iInitialYear;
  const TIncidenceTable table(iModel, dInc[0], pShape);
  std::vector<double> vR0(static_cast<size_t>(iRows), 0.0);
  std::vector<char> vHasR0(static_cast<size_t>(iRows), 0);
  std::vector<Derivative> vDerivatives(static_cast<size_t>(iRows * K));
  vFailures = ForEachRow(iRows, [&](int r) {
    thread_local TRowCache tCache;
    RowResult& row = vRows[static_cast<size_t>(r)];
    bool bAny = false;
    row.iSet = rowSet(r, bAny);
    if (!bAny) return;
    const double R0 = BuildRowCache(RowMidAge(iAgeOutput, r), iLength, table, tCache);
    vR0[static_cast<size_t>(r)] = R0;
    vHasR0[static_cast<size_t>(r)] = 1;
    if (!std::isfinite(R0)) return;
    const Eigen::MatrixXd& Sigma = M[static_cast<size_t>(row.iSet)];
    for (int k = 0; k < K; ++k)
      if (Sigma(k, k) > 0.0) vDerivatives[static_cast<size_t>(r * K + k)] = derivative(tCache, R0, k, Sigma(k, k));
  });
  // The other rows' index as without variances.
  const std::vector<char> vNoNumber = CalcIndexRows(false, &vHasR0, &vR0);
  bCalcError |= bEarlierError;
  BeginIndexReport();

  // Each row on its own: an index that is no number, a negative variance or
  // a search that gives up makes that row an error, and no other.
  for (int r = 0; r < iRows; ++r) {
    RowResult& row = vRows[static_cast<size_t>(r)];
    if (vFailures[static_cast<size_t>(r)]) continue;
    const Eigen::MatrixXd& Sigma = M[static_cast<size_t>(row.iSet)];
    double g[kMaxParameters] = {};
    bool bRowError = vNoNumber[static_cast<size_t>(r)] != 0;
    for (int k = 0; k < K && !bRowError; ++k) {
      const double dVarK = Sigma(k, k);
      if (dVarK == 0.0) continue;
      if (!(dVarK > 0.0)) {
        bRowError = true;
        break;
      }
      const Derivative& dk = vDerivatives[static_cast<size_t>(r * K + k)];
      if (dk.bGaveUp) {
        row.bGaveUp = true;
        row.bNoValue = dk.bNoValue;
        bRowError = true;
        break;
      }
      g[k] = dk.d;
    }
    row.bRowError = bRowError;
    row.V = bRowError ? 0.0 : QuadraticForm(g, g, Sigma);
    row.dSE = bRowError ? -1.0 : StandardErrorOf(row.V, g, K, Sigma);
  }

  std::ostringstream diag;
  diag.imbue(std::locale::classic());
  XqString sError;
  bStdErrFailed = 0;
  bRowStdErrFailed.fill(0);
  for (int r = 0; r < iRows; ++r) {
    if (vFailures[static_cast<size_t>(r)]) {
      sDiagnostics += diag.str();
      std::rethrow_exception(vFailures[static_cast<size_t>(r)]);
    }
    const double x = RowMidAge(iAgeOutput, r);
    const RowResult& row = vRows[static_cast<size_t>(r)];
    // A row whose search gave up has no standard error; its index, which
    // does not depend on it, stays.
    if (row.bGaveUp) {
      bStdErrFailed = 1;
      bRowStdErrFailed[static_cast<size_t>(r)] = row.bNoValue ? kStdErrNoValue : kStdErrNotSettled;
    }
    const bool bNoVariance = row.bRowError || !(row.dSE >= 0.0);
    if (bNoVariance) {
      dIndexSE[r] = -1.0;
      sError = "Error";
    } else {
      dIndexSE[r] = row.dSE;
      sError.printf("%8.4f", 100.0 * dIndexSE[r]);
    }

    XqString sIndex;
    if (vNoNumber[static_cast<size_t>(r)])
      sIndex = "Error";
    else
      sIndex.printf("%8.4f", 100.0 * dIndex[r]);
    sIndexReport << RowLabel(iAgeOutput, r) << "\t" << x << "\t" << sIndex << "\t" << sError << XqStringNewLine;

    diag << x << ' ';
    if (!bNoVariance)
      diag << 100.0 * row.dSE;
    else
      diag << "Error";
    diag << '\n';
  }
  sDiagnostics += diag.str();
  // After the gradients the current set is the last row's own, unshifted.
  if (iRows > 0) LoadParameterSet(vRows[static_cast<size_t>(iRows - 1)].iSet);
}
