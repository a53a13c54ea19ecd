// The engine's inner loops: the incidence and survival models evaluated from
// explicit parameters (no object state, so any thread may call them), in two
// forms. The plain form is TPLook's model functions themselves (they compute
// through it), so that an index computed through it equals the index to the
// last bit: the polynomial by Horner's rule, each power as one exponential of
// a logarithm. The gradient form of the analytical standard errors evaluates
// every transcendental function once per node, over arrays of nodes.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "pLook.h"

namespace velmora {

// The Simpson factor, as the completeness index uses it.
constexpr double kThird = 1.0 / 3.0;

// The completeness index 1 - I0 / I1 from the integral over the last years
// (I0) and over the whole life (I1): not a number when either integral is
// not finite, 1 where there are no cases at all.
inline double IndexOfIntegrals(double I0, double I1) {
  if (!std::isfinite(I0) || !std::isfinite(I1)) return std::numeric_limits<double>::quiet_NaN();
  if (I1 < 1e-10) return 1.0;
  return 1.0 - I0 / I1;
}

// The same with its gradient in pGradient[0 .. K), from the integrals'
// gradients G0 and G1 (not a number, or 0 where there are no cases, whatever
// the parameters).
inline double IndexOfIntegrals(double I0, double I1, const double* G0, const double* G1, int K, double* pGradient) {
  const double R = IndexOfIntegrals(I0, I1);
  if (!std::isfinite(I0) || !std::isfinite(I1) || I1 < 1e-10) {
    for (int m = 0; m < K; ++m) pGradient[m] = std::isnan(R) ? R : 0.0;
    return R;
  }
  for (int m = 0; m < K; ++m) pGradient[m] = ((G1[m] - G0[m]) - R * G1[m]) / I1;
  return R;
}

// ln i for the whole numbers 1 .. TPLook::kSimpsonIntervals (a node's
// duration is a whole number of steps).
double LogOfWhole(int i);
// The same as a table of entries 0 .. TPLook::kSimpsonIntervals (entry 0 is 0).
const double* LogsOfWhole();
// e^x and ln x of n values into r (the vector math library's, four at a
// time on CPUs with AVX2 and FMA, else two); the result of an entry depends
// on its value alone.
void ExpOfArray(const double* x, double* r, int n);
void LogOfArray(const double* x, double* r, int n);
// For tests: whether this CPU can take the four-lane functions, and a switch
// of the whole process to 4 lanes (where available) or 2; returns the width
// before. Call it only while no other thread computes.
bool FourLaneMathAvailable();
int SetVectorMathLanes(int iLanes);
// For tests: the reductions of the node loops on the process's lanes, whose
// four-lane forms must give the two-lane bits: the largest |x| of n values;
// the sums of the first and of the second value of iPairs pairs (added to
// dFirst and dSecond); the Polynomial model's seven gradient sums.
double LargestMagnitudeOfArray(const double* x, int n);
void SumOddEvenOfArray(const double* p, int iPairs, double& dFirst, double& dSecond);
void PolynomialSumsOfArrays(const double* f, const double* e, const double* S, const double* z, int n,
                            double* pSums);

struct TSurvivalParameters {
  double dPropNotCured, dScale, dShape, dAgeCoef, dPeriodCoef, dAgeRef;
};

// What the survival model of one cohort holds beyond a parameter set.
struct TCohortTerms {
  double dMinDiagYear, dPeriodRef, dRaceCoef, dCTTrend, dRelativeRisk;
};

// The survival model's intermediate values, for the numerical gradient's
// cache: the logarithms of the Weibull base lambda t and of B keep a shifted
// power to one exponential.
struct TSurvivalParts {
  double y = 0.0, w = 0.0, eW = 0.0, E = 0.0, B = 0.0, dLnLt = 0.0, dLnB = 0.0, eWm1 = 0.0;
};

// The linear predictor of the survival model at the year y (already raised
// to the lowest year), with the calendar trend and the relative risk.
inline double LinearPredictor(const TCohortTerms& c, double a, double y, double dAgeRef, double dAgeCoef,
                              double dPeriodCoef) {
  double dEta = (a - dAgeRef) * dAgeCoef + (y - c.dPeriodRef) * dPeriodCoef + c.dRaceCoef;
  if (y < 1973.0) dEta += (y - 1973.0) * c.dCTTrend;
  dEta *= c.dRelativeRisk;
  return dEta;
}

// x^e for x > 0 as one exponential of a logarithm known already; pow
// elsewhere (0, negative bases). 1^e is 1 for every e: e^709 and beyond
// overflow to infinity, and infinity times ln 1 is no number.
inline double PowerFromLog(double x, double dLnX, double e) {
  if (!(x > 0.0)) return std::pow(x, e);
  return dLnX == 0.0 ? 1.0 : std::exp(e * dLnX);
}
inline double LogOrZero(double x) { return x > 0.0 ? std::log(x) : 0.0; }

// The base B of the cure model's survival S = B^E from the proportion not
// cured pi and e^-w: the share of the cured, then that of the not cured, so
// that without a cure fraction (pi = 1) B is e^-w to the last bit (pi e^-w +
// 1 - pi keeps e^-w only to a multiple of 2^-52, and nothing of it below
// 2^-53).
inline double CureBase(double pi, double eW) { return (1.0 - pi) + pi * eW; }

// Within this of 1 the survival base B has lost to its rounding what B^E
// keeps: B = 1 - pi (1 - e^-w) is 1 wherever pi (1 - e^-w) is below 2^-53,
// though with e^eta of 1e16 and more B^E is far from 1 there. So near 1 the
// base's logarithm is formed from the change itself, and e^-w - 1 of a small
// w from w.
constexpr double kBaseNearOne = 1.0 / 64.0;

// e^-w - 1, to its last digits where w is small (e^-w itself keeps w only to
// a multiple of 2^-53).
inline double ExpOfMinusWMinusOne(double w, double eW) { return w < kBaseNearOne ? std::expm1(-w) : eW - 1.0; }

// ln B from pi, w, e^-w - 1 and B: without a cure fraction ln B is -w
// itself, so that S = e^(-E w) holds where e^-w has left the doubles (below
// e^-745 it is 0, and a subnormal one has lost its digits) while S has not
// (an e^eta below 1); near 1 ln(1 + pi (e^-w - 1)), so that the cure model's
// change of the base survives where B rounds to 1; 0 where B is not above 0.
inline double LogOfCureBase(double pi, double w, double eWm1, double B) {
  if (pi == 1.0) return -w;
  if (std::fabs(B - 1.0) < kBaseNearOne) return std::log1p(pi * eWm1);
  return LogOrZero(B);
}
inline double SurvivalOfBase(double pi, double B, double dLnB, double E) {
  if (pi == 1.0) return dLnB == 0.0 ? 1.0 : std::exp(E * dLnB);
  return PowerFromLog(B, dLnB, E);
}

// The survival model (TPLook::RelativeSurvival computes through this).
inline double SurvivalValue(const TSurvivalParameters& p, const TCohortTerms& c, double dDuration, double dYear,
                            double dAge, TSurvivalParts* pParts = nullptr) {
  if (std::fabs(p.dScale) < 1e-10) {
    if (pParts != nullptr) *pParts = TSurvivalParts{std::max(dYear, c.dMinDiagYear), 0.0, 1.0, 1.0, 1.0, 0.0, 0.0};
    return 0.0;
  }
  if (dYear < c.dMinDiagYear) dYear = c.dMinDiagYear;
  const double lt = p.dScale * dDuration;
  const double dLnLt = LogOrZero(lt);
  const double w = PowerFromLog(lt, dLnLt, p.dShape);
  const double dEta = LinearPredictor(c, dAge, dYear, p.dAgeRef, p.dAgeCoef, p.dPeriodCoef);
  const double eW = std::exp(-w);
  const double eWm1 = ExpOfMinusWMinusOne(w, eW);
  const double B = CureBase(p.dPropNotCured, eW);
  const double E = std::exp(dEta);
  const double dLnB = LogOfCureBase(p.dPropNotCured, w, eWm1, B);
  if (pParts != nullptr) *pParts = TSurvivalParts{dYear, w, eW, E, B, dLnLt, dLnB, eWm1};
  return SurvivalOfBase(p.dPropNotCured, B, dLnB, E);
}

// The Exponential model's a^c0 over a row of attained age x where x^c0 is
// near or beyond the doubles' range (c0 = 200: a^200 overflows past a =
// 34.8): there every node takes (a/x)^c0 = a^c0 / x^c0 instead, formed in
// long double, which holds both powers. The index is a ratio of integrals of
// f S and its gradient one of their gradients, so a factor that every node
// of a row shares changes neither; rows below the bound keep a^c0 itself.
constexpr double kScaledIncidenceLog = 500.0;
inline bool IncidenceScaled(uint8_t iModel, double c0, double x) {
  return iModel == 1 && c0 > 0.0 && x > 1.0 && c0 * std::log(x) > kScaledIncidenceLog;
}
inline double ScaledPower(double a, double c0, double x) {
  if (a == 0.0) return 0.0;
  return static_cast<double>(std::pow(static_cast<long double>(a), static_cast<long double>(c0)) /
                             std::pow(static_cast<long double>(x), static_cast<long double>(c0)));
}

// The polynomial's value p at z by Horner's rule.
inline double PolynomialValue(const double* c, double z) {
  double p = c[6];
  for (int k = 5; k >= 0; --k) p = p * z + c[k];
  return p;
}

// The logistic incidence of the polynomial's value; 0 below -100.
inline double LogisticIncidence(double p) { return p < -100.0 ? 0.0 : 1.0 / (1.0 + std::exp(-p)); }

// The incidence models (TPLook::PolynomialIncidence and ExponentialIncidence
// compute through this); pZ, when given, receives z^0 .. z^6 and pP the
// polynomial's value.
inline double IncidenceValue(uint8_t iModel, const double* c, int16_t iShift, int16_t iScale, double dAge,
                             double* pZ = nullptr, double* pP = nullptr) {
  if (iModel == 1) {
    if (dAge == 0.0) return 0.0;
    return c[0] == 0.0 ? 1.0 : std::pow(dAge, c[0]);
  }
  const double z = (dAge - static_cast<double>(iShift)) / static_cast<double>(iScale);
  if (pZ != nullptr) {
    pZ[0] = 1.0;
    for (int k = 1; k <= 6; ++k) pZ[k] = pZ[k - 1] * z;
  }
  const double p = PolynomialValue(c, z);
  if (pP != nullptr) *pP = p;
  return LogisticIncidence(p);
}

// The incidence at a node of the row of attained age x: IncidenceValue, or
// the scaled power where the row takes it (see IncidenceScaled).
inline double RowIncidenceValue(uint8_t iModel, const double* c, int16_t iShift, int16_t iScale, double dAge,
                                double x, double* pZ = nullptr, double* pP = nullptr) {
  if (IncidenceScaled(iModel, c[0], x)) return ScaledPower(dAge, c[0], x);
  return IncidenceValue(iModel, c, iShift, iScale, dAge, pZ, pP);
}

// The Exponential model's incidence at a node and the logarithm of its age.
struct TNodeIncidence {
  double f = 0.0;
  double dLnAge = 0.0;
};

// The survival parameters' terms of the gradient of f S at one node, in the
// order pi, lambda, gamma, AgeCoef, PeriodCoef, into t[0 .. 5), from the
// survival model's parts: S = B^E with B = CureBase(pi, e^-w), e^-w - 1
// (ExpOfMinusWMinusOne), E = e^eta,
// BE1 = B^(E - 1), ln B (0 where B is not above 0), ln(lambda t), and the
// terms a - AgeRef and y - PeriodRef of eta, which rho multiplies. Every
// gradient (the analytical standard errors over arrays of nodes, node by
// node, and TPLook::CalcDerivatives) takes its terms from here, so the
// guards that keep a term finite where one of its factors is not are in one
// place: a survival of 0 changes with no parameter (where e^eta overflowed,
// infinity times its zeros would be no number), a base of 1 not with eta, and
// S not with w where e^-w is 0 (a w beyond its exponential's range, or an
// infinite one, which 0 would meet in 0 x infinity) or where w is 0 (no
// duration).
inline void SurvivalGradientTerms(double f, double pi, double dGammaOverLambda, double w, double dLnLt, double eW,
                                  double eWm1, double E, double S, double BE1, double dLnB, double rho,
                                  double dAgeTerm, double dPeriodTerm, double* t) {
  // The change by w enters only times the change of w, which is 0 where w
  // is (so the guard of w = 0 is the guard of dS/dw = 0, and a loop of
  // nodes that calls this still runs on vectors).
  const double dSdEta = S == 0.0 || dLnB == 0.0 ? 0.0 : S * E * dLnB;
  const double dSdw = S == 0.0 || w == 0.0 ? 0.0 : -pi * eW * E * BE1;
  t[0] = S == 0.0 || w == 0.0 ? 0.0 : f * E * BE1 * eWm1;
  t[1] = dSdw == 0.0 ? 0.0 : f * dSdw * w * dGammaOverLambda;
  t[2] = dSdw == 0.0 ? 0.0 : f * dSdw * (w * dLnLt);
  t[3] = f * dSdEta * rho * dAgeTerm;
  t[4] = f * dSdEta * rho * dPeriodTerm;
}

// Whether a node's survival terms must be formed in logarithms
// (SurvivalGradientTermsInLogs): where the base B or the survival S is below
// the normal numbers, B^(E - 1) as S / B is garbage or 0 / 0, and a survival
// of 0 may still change (without a cure fraction B = e^-w, and dS/dpi =
// -E B^(E - 1) (1 - e^-w) is -1 where e^eta is 1, however far e^-w has
// underflowed). A negative base (a proportion not cured above 1) has no
// logarithm and keeps the terms above.
inline bool SurvivalTermsInLogs(double pi, double B, double S) {
  constexpr double kMin = std::numeric_limits<double>::min();
  return (pi == 1.0 || B > 0.0) && !(B >= kMin && S >= kMin);
}

// The same terms as SurvivalGradientTerms, each formed as one exponential of
// its logarithm, so that a term is 0, finite or infinite as its exact value
// is in the doubles (an infinite one has left them: its row has no standard
// error). ln B is -w itself without a cure fraction (B = e^-w to the last
// bit, which leaves the doubles long before w does); ln w is gamma ln(lambda
// t), finite where w overflowed.
inline void SurvivalGradientTermsInLogs(double f, double pi, double dGamma, double dGammaOverLambda, double w,
                                        double dLnLt, double B, double dEta, double E, double rho, double dAgeTerm,
                                        double dPeriodTerm, double* t) {
  for (int m = 0; m < 5; ++m) t[m] = 0.0;
  // No incidence: nothing changes with the survival parameters.
  if (f == 0.0) return;
  const bool bNoCure = pi == 1.0;
  const double dLnB = bNoCure                                ? -w
                      : std::fabs(B - 1.0) < kBaseNearOne ? std::log1p(pi * std::expm1(-w))
                                                            : std::log(B);
  // a b where either is 0 (the limit of the terms: no change of B, an e^eta
  // of 0 or 1), whatever the other is.
  auto times = [](double a, double b) { return a == 0.0 || b == 0.0 ? 0.0 : a * b; };
  const double dLnF = std::log(std::fabs(f)), dSignF = f < 0.0 ? -1.0 : 1.0;
  const double dLnS = times(E, dLnB);
  if (w > 0.0) {
    // dS/dpi = -E B^(E - 1) (1 - e^-w).
    const double dLnOneMinusEW = std::log(-std::expm1(-w));
    t[0] = -dSignF * std::exp(dLnF + dEta + times(E - 1.0, dLnB) + dLnOneMinusEW);
    // dS/dw = -pi E e^-w B^(E - 1), which is -E e^(-E w) without a cure
    // fraction; times dw/dlambda = gamma w / lambda and dw/dgamma = w
    // ln(lambda t).
    const double dLnW = std::isfinite(w) ? std::log(w) : dGamma * dLnLt;
    const double dLnDw = dEta + (bNoCure ? -times(E, w) : -w + times(E - 1.0, dLnB)) + dLnW + dLnF;
    const double dDw = -pi * dSignF * std::exp(dLnDw);
    t[1] = times(dDw, dGammaOverLambda);
    t[2] = times(dDw, dLnLt);
  }
  if (dLnB < 0.0) {
    // dS/deta = S E ln B, times rho and the coefficient's term.
    const double dLnMinusLnB = bNoCure ? (std::isfinite(w) ? std::log(w) : dGamma * dLnLt) : std::log(-dLnB);
    const double dEtaTerm = -dSignF * std::exp(dLnF + dEta + dLnS + dLnMinusLnB);
    t[3] = times(times(dEtaTerm, rho), dAgeTerm);
    t[4] = times(times(dEtaTerm, rho), dPeriodTerm);
  }
}

// The gradient form of one node, with the set of the node (see
// TPLook::CalcDerivatives for the terms and their order).
struct TGradientContext {
  uint8_t iModel;
  const double* pPropNotCured;
  const double* pScale;
  const double* pShape;
  const double* pAgeCoef;
  const double* pPeriodCoef;
  const double* pAgeRef;
  const double* c;  // incidence coefficients
  double dShift, dScaleConst;
  TCohortTerms terms;
  double P;
  const TPLook* pLook;  // the set selection

  // iForcedSet >= 0 takes that set instead of the node's own.
  double Node(double a, double x, const TNodeIncidence& inc, double* g, int* pSet, int iForcedSet = -1) const;
};

}  // namespace velmora

// For the Exponential model: i^c0 and ln i for the node numbers, so a node
// a = i h costs two products: a^c0 = i^c0 h^c0 and ln a = ln i + ln h.
struct TPLook::TIncidenceTable {
  bool bExponential = false;
  double c0 = 0.0;
  std::vector<double> vPow, vLog;
  // i^c0 in long double, for the rows whose incidence is scaled (see
  // velmora::IncidenceScaled); empty where no row can be.
  std::vector<long double> vPowLong;

  // Per parameter set, j^gamma of its shape for the whole numbers j = 0 ..
  // kSimpsonIntervals (sets of one shape share a table): over the full range
  // a node's duration is j steps, so its Weibull term (lambda t)^gamma is
  // (lambda h)^gamma j^gamma, one table entry and one product.
  std::vector<std::vector<double>> vShapePowers;
  std::vector<int> vShapeOf;

  TIncidenceTable(uint8_t iModel, double dC0, const std::vector<double>& vShape)
      : bExponential(iModel == 1), c0(dC0) {
    TabulateShapes(vShape);
    if (!bExponential) return;
    vPow.resize(kSimpsonIntervals + 1);
    vLog.resize(kSimpsonIntervals + 1);
    for (int i = 1; i <= kSimpsonIntervals; ++i) {
      vPow[static_cast<size_t>(i)] = c0 == 0.0 ? 1.0 : std::pow(static_cast<double>(i), c0);
      vLog[static_cast<size_t>(i)] = std::log(static_cast<double>(i));
    }
    if (velmora::IncidenceScaled(iModel, c0, kAgeEntries)) {
      vPowLong.assign(kSimpsonIntervals + 1, 0.0L);
      for (int i = 1; i <= kSimpsonIntervals; ++i)
        vPowLong[static_cast<size_t>(i)] = std::pow(static_cast<long double>(i), static_cast<long double>(c0));
    }
  }
  void TabulateShapes(const std::vector<double>& vShape);
  const double* ShapePowers(int iSet) const { return vShapePowers[static_cast<size_t>(vShapeOf[static_cast<size_t>(iSet)])].data(); }
  // h^c0 and ln h of a step h, and h itself; for a row of attained age x
  // whose incidence is scaled, (h/x)^c0 in long double instead.
  struct TStep {
    double f = 0.0, dLnStep = 0.0, h = 0.0;
    bool bScaled = false;
    long double fScaled = 0.0L;
  };
  TStep ForStep(double h, double x) const {
    if (!bExponential) return {};
    TStep step{c0 == 0.0 ? 1.0 : std::pow(h, c0), std::log(h), h};
    if (velmora::IncidenceScaled(1, c0, x) && !vPowLong.empty()) {
      step.bScaled = true;
      step.fScaled = std::pow(static_cast<long double>(h), static_cast<long double>(c0)) /
                     std::pow(static_cast<long double>(x), static_cast<long double>(c0));
    }
    return step;
  }
  // A steep exponent takes i^c0 or h^c0 beyond the doubles' range where
  // their product is not (c0 = 95: 2000^95 overflows, 87^95 does not): such
  // a node's power is formed whole, as the model forms it, so that it
  // overflows only where the value does.
  velmora::TNodeIncidence AtNode(int i, const TStep& step) const {
    if (!bExponential) return {};
    constexpr double kMin = std::numeric_limits<double>::min(), kMax = std::numeric_limits<double>::max();
    if (step.bScaled)
      return {static_cast<double>(vPowLong[static_cast<size_t>(i)] * step.fScaled),
              vLog[static_cast<size_t>(i)] + step.dLnStep};
    const double p = vPow[static_cast<size_t>(i)];
    const bool bInRange = p >= kMin && p <= kMax && step.f >= kMin && step.f <= kMax;
    const double f = bInRange ? p * step.f : std::pow(static_cast<double>(i) * step.h, c0);
    return {f, vLog[static_cast<size_t>(i)] + step.dLnStep};
  }
  // The incidence at age a in the row of attained age x.
  velmora::TNodeIncidence AtAge(double a, double x) const {
    if (!bExponential) return {};
    if (a == 0.0) return {0.0, 0.0};
    if (velmora::IncidenceScaled(1, c0, x)) return {velmora::ScaledPower(a, c0, x), std::log(a)};
    return {c0 == 0.0 ? 1.0 : std::pow(a, c0), std::log(a)};
  }
};

// One row's nodes: what the survival model and the incidence computed on
// the way, per integral and node (arrays, so that a shifted evaluation runs
// over all nodes at once), so that a shift of one parameter recomputes only
// what depends on it.
struct TPLook::TRowCache {
  struct Integral {
    int iNodes = 0;
    // Per node: age at diagnosis, incidence, survival, its parts (e^-w - 1
    // as ExpOfMinusWMinusOne forms it), the set's
    // parameters, the polynomial's value, e^-p and powers of z (Polynomial),
    // ln a (Exponential), 1 where the set's scale is not 0, and f S.
    Eigen::ArrayXd a, t, y, f, S, fS, w, eW, eWm1, E, B, lnLt, lnB, pi, lambda, gamma, ageCoef, periodCoef, ageRef, p,
        eMinusP, lnA, live;
    // a - AgeRef and y - PeriodRef, the terms of the age and the period
    // coefficient in eta.
    Eigen::ArrayXd cAge, cPeriod;
    // (e^-w - 1) / B and pi e^-w / B: what a change of pi, and one of
    // e^-w, change B by, relative to B.
    Eigen::ArrayXd dBdPi, dBdEW;
    Eigen::ArrayXd z[7];
    // Bounds over the nodes, which choose the terms of a shift's series:
    // the smallest p, the largest |z^k|, |a - AgeRef|, |y - PeriodRef| and
    // |E ln B|.
    double pMin = 0.0, zMax[7] = {}, ageMax = 0.0, periodMax = 0.0, eLnBMax = 0.0;
    // The largest e^eta.
    double eMax = 0.0;
    // Whether any node has a scale of 0 or below, the smallest scale, and
    // whether any node has a survival base of 0 or below or a scale of 0
    // (such nodes make a shift of the Weibull parameters go node by node).
    bool bScaleNotPositive = false, bBaseOrScaleZero = false;
    double dScaleMin = 0.0;
  };
  double x = 0.0;
  int iLength = 0;
  bool bTrivial = true;  // x <= L: the index is 1 whatever the parameters
  double h[2] = {0.0, 0.0};
  Integral vNodes[2];  // per integral: nodes 0 .. kSimpsonIntervals
};
