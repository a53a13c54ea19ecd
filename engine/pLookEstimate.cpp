// Estimation of a cohort's incidence model from a file of case counts and
// populations by single year of age and calendar year: a binomial logistic
// regression of the counts on age terms of the model (Exponential: ln age;
// Polynomial: powers one to six of (age - 55) / 30) and on indicators of
// birth-cohort groups. Its age coefficients become the incidence coefficients.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "pLook.h"
#include "xqconvert.h"
#include "xqio.h"
#include "xqtokenizer.h"

namespace {

constexpr const char* kSource = "pLook";

// The polynomial's basis; the object that receives the coefficients gets the
// same constants, so that its incidence function evaluates them in this basis.
constexpr int16_t kPolyShift = 55;
constexpr int16_t kPolyScale = 30;

constexpr double kSingularValueLimit = 1e-10;
// R's glm: |dev - dev_old| / (|dev| + 0.1) below this ends the fit.
constexpr double kConvergence = 1e-8;
constexpr int kMaxIterations = 50;
// No coefficient changing by more than this in an iteration also ends it.
constexpr double kSettled = 1e-12;
// A coefficient that fell by more than kFallingStep in each of the last
// kFallingIterations iterations is taken as running off (separation): near
// separation a Newton step lowers it by about 1 per iteration.
constexpr double kFallingStep = 0.5;
constexpr int kFallingIterations = 3;

constexpr int32_t kMinYear = 1;
constexpr int32_t kMaxYear = 9999;
constexpr double kMaxAge = 199;

// One line of the counts file.
struct CountLine {
  int32_t lAge;        // integer value: ranges and cohorts
  double dAge;         // decimal value: the age terms
  bool bOpenEnded;     // written with a trailing "+" (as 85+)
  int32_t lYear;
  double dCases;       // fraction dropped
  double dPopulation;  // fraction dropped
};

std::string Trimmed(const char* s) {
  std::string t(s);
  size_t e = t.size();
  while (e > 0 && static_cast<unsigned char>(t[e - 1]) <= ' ') --e;
  t.resize(e);
  return t;
}

const char* const kFieldNames[] = {"age", "year", "cases", "population"};

// A non-negative number of the field; text that is no number, a negative
// value or an infinity is refused with the line and the file named.
double ReadNumberField(const std::string& sText, int iField, int32_t lLine, const char* sFileName) {
  double d = 0;
  bool bValid = !sText.empty();
  if (bValid) {
    try {
      XqConvertValue(d, sText.c_str(), false);
    } catch (XqException&) {
      bValid = false;
    }
  }
  if (!bValid || !std::isfinite(d))
    XqGenerateException("The %s field \"%s\" in line %d of \"%s\" is not a number", kSource, kFieldNames[iField],
                        sText.c_str(), lLine, sFileName);
  if (d < 0)
    XqGenerateException("The %s field \"%s\" in line %d of \"%s\" is negative", kSource, kFieldNames[iField],
                        sText.c_str(), lLine, sFileName);
  return d;
}

CountLine ParseCountLine(const char* sLine, int32_t lLine, const char* sFileName) {
  XqStringTokenizer tokens(sLine, ",");
  if (tokens.GetNumTokens() < 4)
    XqGenerateException("Line %d of \"%s\" has %u fields; age, year, cases and population are needed", kSource,
                        lLine, sFileName, tokens.GetNumTokens());
  std::string sField[4];
  for (int i = 0; i < 4; ++i) sField[i] = Trimmed(tokens.GetNextToken()->GetCString());

  CountLine c{};
  std::string sAge = sField[0];
  if (!sAge.empty() && sAge.back() == '+') {
    c.bOpenEnded = true;
    sAge.pop_back();
  }
  c.dAge = ReadNumberField(sAge, 0, lLine, sFileName);
  if (c.dAge > kMaxAge)
    XqGenerateException("The age \"%s\" in line %d of \"%s\" is above %d", kSource, sField[0].c_str(), lLine,
                        sFileName, static_cast<int>(kMaxAge));
  c.lAge = static_cast<int32_t>(c.dAge);

  double dYear = ReadNumberField(sField[1], 1, lLine, sFileName);
  if (dYear != std::trunc(dYear) || dYear < kMinYear || dYear > kMaxYear)
    XqGenerateException("The year \"%s\" in line %d of \"%s\" is not a whole year from %d to %d", kSource,
                        sField[1].c_str(), lLine, sFileName, kMinYear, kMaxYear);
  c.lYear = static_cast<int32_t>(dYear);

  c.dCases = std::trunc(ReadNumberField(sField[2], 2, lLine, sFileName));
  c.dPopulation = std::trunc(ReadNumberField(sField[3], 3, lLine, sFileName));
  if (c.dCases > c.dPopulation)
    XqGenerateException("Line %d of \"%s\" has more cases (%.0f) than population (%.0f)", kSource, lLine, sFileName,
                        c.dCases, c.dPopulation);
  return c;
}

// Reads every line of the counts file. Each line has at least four fields
// separated by ","; an empty line anywhere is an error.
std::vector<CountLine> ReadCountsFile(const char* sFileName) {
  if (sFileName == nullptr) XqGenerateException("null pointer: %s", kSource, "sFileName");
  XqIO file(sFileName, 1);  // read
  std::vector<CountLine> vLines;
  XqString sLine;
  int32_t lLine = 0;
  while (file.ReadLine(sLine) > 0) {
    ++lLine;
    vLines.push_back(ParseCountLine(sLine.GetCString(), lLine, sFileName));
  }
  file.Close();
  if (vLines.empty()) XqGenerateException("\"%s\" holds no counts", kSource, sFileName);
  return vLines;
}

// Polynomial age term z = (age - 55) x (1/30): exactly 0 at 55 and 1 at 85.
double PolynomialZ(double dAge) { return (dAge - kPolyShift) * (1.0 / kPolyScale); }

double ExponentialAgeTerm(const CountLine& c) {
  if (c.bOpenEnded) return std::log(85.0);
  if (c.dAge == 0) return std::log(0.5);  // the first year of life
  return std::log(c.dAge);
}

}  // namespace

void TPLook::EstimateIncidence(const char* sFileName, int16_t iModelChoice, int16_t iCohortWidth) try {
  TDiagnosticScope diagnostics(*this);
  if (iCohortWidth < 1)
    XqGenerateException("cohort width (value=%d) must be at least 1", kSource, static_cast<int>(iCohortWidth));

  const std::vector<CountLine> vLines = ReadCountsFile(sFileName);

  // Ranges of age, year and birth cohort (year - age).
  int32_t lMinAge = vLines[0].lAge, lMaxAge = lMinAge;
  int32_t lMinYear = vLines[0].lYear, lMaxYear = lMinYear;
  int32_t lMinCohort = lMinYear - lMinAge, lMaxCohort = lMinCohort;
  for (const CountLine& c : vLines) {
    lMinAge = std::min(lMinAge, c.lAge);
    lMaxAge = std::max(lMaxAge, c.lAge);
    lMinYear = std::min(lMinYear, c.lYear);
    lMaxYear = std::max(lMaxYear, c.lYear);
    lMinCohort = std::min(lMinCohort, c.lYear - c.lAge);
    lMaxCohort = std::max(lMaxCohort, c.lYear - c.lAge);
  }
  const int32_t lAges = lMaxAge - lMinAge + 1;
  const int32_t lYears = lMaxYear - lMinYear + 1;
  const int64_t llObservations = static_cast<int64_t>(lAges) * lYears;
  sDiagnostics += "Nobs = " + std::to_string(llObservations) + "\n";

  // Every age and year combination of the ranges has exactly one line.
  {
    std::vector<int32_t> vLineOf(static_cast<size_t>(llObservations), 0);
    for (size_t j = 0; j < vLines.size(); ++j) {
      const size_t k = static_cast<size_t>(vLines[j].lAge - lMinAge) * lYears + (vLines[j].lYear - lMinYear);
      if (vLineOf[k] != 0)
        XqGenerateException("Line %d of \"%s\" repeats age %d and year %d", kSource, static_cast<int>(j + 1),
                            sFileName, vLines[j].lAge, vLines[j].lYear);
      vLineOf[k] = static_cast<int32_t>(j + 1);
    }
    for (size_t k = 0; k < vLineOf.size(); ++k)
      if (vLineOf[k] == 0)
        XqGenerateException("\"%s\" has no line for age %d and year %d", kSource, sFileName,
                            lMinAge + static_cast<int32_t>(k / lYears), lMinYear + static_cast<int32_t>(k % lYears));
  }
  const int32_t lRows = static_cast<int32_t>(vLines.size());

  // Cohort groups of the width from the first cohort: group g holds the
  // cohorts first + width (g - 1) to first + width g - 1, up to the span from
  // the first cohort to the last one present, so that no group is empty. The
  // last cohort, which lies alone beyond the groups when the width divides
  // the span (the cohort born in the last year), joins the last group rather
  // than make a group of one observation; so does the cohort 2000 of every
  // line but the first, which joins the group of 1999.
  const int32_t lSpan = lMaxCohort - lMinCohort;
  const int32_t lGroups = std::max<int32_t>(1, (lSpan + iCohortWidth - 1) / iCohortWidth);
  const int32_t lLastGroupCohort = lMinCohort + iCohortWidth * lGroups - 1;

  sEstimationWarning.Clear();
  double dAllCases = 0.0;
  for (const CountLine& c : vLines) dAllCases += c.dCases;
  if (dAllCases == 0.0)
    XqGenerateException("\"%s\" holds no cases: the incidence cannot be estimated", kSource, sFileName);
  // Cases at one age only leave the age curve free: ever steeper curves give
  // every other age an incidence nearer 0, so its coefficients run off.
  int32_t lCaseAge = -1;
  bool bSeveralCaseAges = false;
  for (const CountLine& c : vLines) {
    if (!(c.dCases > 0.0)) continue;
    if (lCaseAge < 0)
      lCaseAge = c.lAge;
    else if (c.lAge != lCaseAge)
      bSeveralCaseAges = true;
  }
  if (!bSeveralCaseAges)
    XqGenerateException("\"%s\" has cases at the age %d only: the age curve has no estimate", kSource, sFileName,
                        lCaseAge);

  const uint8_t iOldModel = iModel;
  const uint8_t iNewModel = (iModelChoice == 0) ? 1 : 0;  // 1 Exponential, 0 Polynomial
  const int iAgeColumns = (iNewModel == 1) ? 1 : 6;
  Eigen::VectorXd beta;
  iModel = iNewModel;  // SetGroupIndicator places the cohort columns by the model
  try {
    int32_t lColumns = 1 + iAgeColumns + lGroups;
    Eigen::MatrixXd X = Eigen::MatrixXd::Zero(lRows, lColumns);
    Eigen::VectorXd y(lRows), n(lRows);
    std::vector<int32_t> vGroupOfLine(static_cast<size_t>(lRows), 0);
    for (int32_t j = 1; j <= lRows; ++j) {
      const CountLine& c = vLines[j - 1];
      y(j - 1) = c.dCases;
      n(j - 1) = c.dPopulation;
      X(j - 1, 0) = 1.0;
      if (iNewModel == 1) {
        X(j - 1, 1) = ExponentialAgeTerm(c);
      } else {
        const double z = PolynomialZ(c.dAge);
        double dPower = 1.0;
        for (int k = 1; k <= 6; ++k) {
          dPower *= z;
          X(j - 1, k) = dPower;
        }
      }
      int32_t lCohort = c.lYear - c.lAge;
      if (lCohort == 2000 && j > 1 && lMinCohort <= 1999) lCohort = 1999;
      lCohort = std::min(lCohort, lLastGroupCohort);
      const int32_t lGroup = lCohort >= lMinCohort ? (lCohort - lMinCohort) / iCohortWidth + 1 : 0;
      vGroupOfLine[static_cast<size_t>(j - 1)] = lGroup <= lGroups ? lGroup : 0;
      SetGroupIndicator(static_cast<int16_t>(lCohort), iCohortWidth, static_cast<int16_t>(lMinCohort), j, X,
                        iCohortWidth * lGroups);
    }

    // Cases per cohort group, and the youngest age with cases.
    std::vector<double> vGroupCases(static_cast<size_t>(lGroups) + 1, 0.0);
    int32_t lYoungestWithCases = -1;
    for (int32_t j = 0; j < lRows; ++j) {
      vGroupCases[static_cast<size_t>(vGroupOfLine[static_cast<size_t>(j)])] += y(j);
      const int32_t lAge = vLines[static_cast<size_t>(j)].lAge;
      if (y(j) > 0.0 && (lYoungestWithCases < 0 || lAge < lYoungestWithCases)) lYoungestWithCases = lAge;
    }
    auto groupCases = [&](int32_t g) { return vGroupCases[static_cast<size_t>(g)]; };
    auto born = [&](int32_t g) {
      const int32_t lFirstBorn = lMinCohort + iCohortWidth * (g - 1);
      XqString s;
      s << g << " (born " << lFirstBorn << "-" << static_cast<int32_t>(lFirstBorn + iCohortWidth - 1) << ")";
      return s;
    };

    // The cohort indicators add up to the intercept: one group becomes the
    // reference (group 14 of width 5, group 7 of other widths, or the last
    // group when there are fewer). A reference without cases would leave the
    // intercept without an estimate (it falls without end while every other
    // group rises with it), so the nearest group with cases, the older one
    // of two as near, takes its place.
    int32_t lReference = 0;
    int32_t lDesignReference = 0;
    Eigen::BDCSVD<Eigen::MatrixXd> svd(X);
    if (svd.singularValues().minCoeff() <= kSingularValueLimit) {
      lReference = lDesignReference = std::min<int32_t>(iCohortWidth == 5 ? 14 : 7, lGroups);
      for (int32_t d = 1; groupCases(lReference) == 0.0 && d < lGroups; ++d) {
        if (lDesignReference - d >= 1 && groupCases(lDesignReference - d) > 0.0)
          lReference = lDesignReference - d;
        else if (lDesignReference + d <= lGroups && groupCases(lDesignReference + d) > 0.0)
          lReference = lDesignReference + d;
      }
      DeleteColumn(X, 1 + iAgeColumns + lReference);
      --lColumns;
      Eigen::BDCSVD<Eigen::MatrixXd> svdReduced(X);
      if (svdReduced.singularValues().minCoeff() <= kSingularValueLimit)
        XqGenerateException("The counts in \"%s\" do not determine the model: its design matrix is singular", kSource,
                            sFileName);
    }
    if (lRows < lColumns)
      XqGenerateException("\"%s\" has %d observations, too few for %d coefficients", kSource, sFileName, lRows,
                          lColumns);

    // A group without cases has no finite coefficient, and its rows tell
    // nothing about the others once it runs off: they are left out of the
    // fit with its column, so that the other coefficients are their limit
    // to rounding, not wherever the run-off happened to stop.
    const int32_t lFirstGroupColumn = 1 + iAgeColumns;  // 0-based column of group 1
    auto columnOf = [&](int32_t g) { return lFirstGroupColumn + g - 1 - ((lReference != 0 && g > lReference) ? 1 : 0); };
    std::vector<Eigen::Index> vKeptRows, vKeptColumns;
    for (int32_t j = 0; j < lRows; ++j) {
      const int32_t g = vGroupOfLine[static_cast<size_t>(j)];
      if (g == 0 || groupCases(g) > 0.0) vKeptRows.push_back(j);
    }
    std::vector<int32_t> vGroupOfColumn;
    for (int32_t k = 0; k < lFirstGroupColumn; ++k) {
      vKeptColumns.push_back(k);
      vGroupOfColumn.push_back(0);
    }
    for (int32_t g = 1; g <= lGroups; ++g) {
      if (g == lReference || groupCases(g) == 0.0) continue;
      vKeptColumns.push_back(columnOf(g));
      vGroupOfColumn.push_back(g);
    }
    Eigen::MatrixXd XFit = X(vKeptRows, vKeptColumns);
    Eigen::VectorXd yFit = y(vKeptRows), nFit = n(vKeptRows);
    TLogisticFitInfo info;
    FitLogistic(XFit, yFit, nFit, beta, &info);

    // Groups without cases, or whose coefficient kept falling, are separated:
    // their coefficients have no finite estimate. The caller reads why.
    std::vector<bool> vFallingGroup(static_cast<size_t>(lGroups) + 1, false);
    for (size_t k = 0; k < vGroupOfColumn.size(); ++k)
      if (vGroupOfColumn[k] != 0 && info.vFalling[k]) vFallingGroup[static_cast<size_t>(vGroupOfColumn[k])] = true;
    if (lReference != lDesignReference)
      sEstimationWarning << "The reference cohort group " << born(lDesignReference)
                         << " has no cases; the nearest group with cases, " << born(lReference)
                         << ", is the reference instead. The incidence curve below age " << lYoungestWithCases
                         << ", the youngest age with cases, is extrapolated.";
    XqString sGroups;
    int iSeparated = 0;
    for (int32_t g = 1; g <= lGroups; ++g) {
      if (groupCases(g) == 0.0 || vFallingGroup[static_cast<size_t>(g)])
        sGroups << (iSeparated++ ? ", " : "") << born(g);
    }
    if (iSeparated > 0) {
      if (!sEstimationWarning.IsEmpty()) sEstimationWarning << " ";
      sEstimationWarning << "The fit is separated in the cohort group" << (iSeparated > 1 ? "s " : " ") << sGroups
                         << ": no cases, or a coefficient that keeps falling; "
                         << (iSeparated > 1 ? "their coefficients have" : "its coefficient has")
                         << " no finite estimate.";
    }
    if (!info.bConverged) {
      if (!sEstimationWarning.IsEmpty()) sEstimationWarning << " ";
      sEstimationWarning << "The fit did not settle in " << static_cast<int32_t>(kMaxIterations)
                         << " iterations; the coefficients of the last one are used.";
    }
  } catch (...) {
    iModel = iOldModel;
    throw;
  }

  if (iNewModel == 1) {
    dInc[0] = beta(1);
  } else {
    for (int k = 0; k < 7; ++k) dInc[k] = beta(k);
    iShiftConst = kPolyShift;
    iScaleConst = kPolyScale;
  }
} XQ_CATCH("EstimateIncidence", "TPLook")

// lSpan is the number of cohort years the groups cover, counted from iFirstCohort.
void TPLook::SetGroupIndicator(int16_t iCohort, int16_t iWidth, int16_t iFirstCohort, int32_t lRow, Eigen::MatrixXd& X,
                               int32_t lSpan) try {
  if (iWidth < 1) XqGenerateException("width (value=%d) must be at least 1", kSource, static_cast<int>(iWidth));
  const int32_t lGroups = lSpan / iWidth + ((lSpan % iWidth) ? 1 : 0);
  const int32_t lOffset = iCohort - iFirstCohort;
  if (lOffset < 0) return;
  const int32_t lGroup = lOffset / iWidth + 1;
  if (lGroup > lGroups) return;
  const int32_t lColumn = lGroup + ((iModel == 1) ? 2 : 7);
  if (lRow < 1 || lRow > X.rows())
    XqGenerateException("index (value=%d) is out of range [%d, %d]", kSource, lRow, 1, static_cast<int>(X.rows()));
  if (lColumn > X.cols())
    XqGenerateException("index (value=%d) is out of range [%d, %d]", kSource, lColumn, 1, static_cast<int>(X.cols()));
  X(lRow - 1, lColumn - 1) = 1.0;
} XQ_CATCH("SetGroupIndicator", "TPLook")

// Iteratively reweighted least squares for the binomial log-likelihood of y
// successes out of n trials, step for step as R's glm fits it: the first
// iteration from the observed proportions ((y + 1/2) / (n + 1)), the
// logistic link with glm's limits beyond |eta| = 30, and the stop on the
// relative change of the deviance, returning the coefficients whose deviance
// passed the test. Real counts are separated (a group without cases has no
// finite coefficient and never settles), which only the deviance test ends;
// coefficients that no longer move end it too.
void TPLook::FitLogistic(Eigen::MatrixXd& X, Eigen::VectorXd& y, Eigen::VectorXd& n, Eigen::VectorXd& beta,
                         TLogisticFitInfo* pInfo) try {
  const Eigen::Index iRows = X.rows(), iColumns = X.cols();
  if (y.size() != iRows || n.size() != iRows)
    XqGenerateException("%d observations need %d counts and %d populations; %d and %d were given", kSource,
                        static_cast<int>(iRows), static_cast<int>(iRows), static_cast<int>(iRows),
                        static_cast<int>(y.size()), static_cast<int>(n.size()));
  constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
  constexpr double kEtaLimit = 30.0;
  // The observed proportion of each row; 0 where there is no population.
  Eigen::VectorXd prop(iRows);
  for (Eigen::Index i = 0; i < iRows; ++i) prop(i) = n(i) > 0.0 ? y(i) / n(i) : 0.0;
  auto inverseLink = [&](double eta) {
    const double e = eta < -kEtaLimit ? kEpsilon : (eta > kEtaLimit ? 1.0 / kEpsilon : std::exp(eta));
    return e / (1.0 + e);
  };
  auto linkDerivative = [&](double eta) {
    if (eta > kEtaLimit || eta < -kEtaLimit) return kEpsilon;
    const double e = std::exp(eta);
    return e / ((1.0 + e) * (1.0 + e));
  };
  auto yLogY = [](double a, double b) { return a != 0.0 ? a * std::log(a / b) : 0.0; };
  auto deviance = [&](const Eigen::VectorXd& mu) {
    double d = 0.0;
    for (Eigen::Index i = 0; i < iRows; ++i)
      d += 2.0 * n(i) * (yLogY(prop(i), mu(i)) + yLogY(1.0 - prop(i), 1.0 - mu(i)));
    return d;
  };

  Eigen::VectorXd eta(iRows), mu(iRows);
  for (Eigen::Index i = 0; i < iRows; ++i) {
    const double dStart = (n(i) * prop(i) + 0.5) / (n(i) + 1.0);
    eta(i) = std::log(dStart / (1.0 - dStart));
    mu(i) = inverseLink(eta(i));
  }
  double dDevianceOld = deviance(mu);
  // Per coefficient, the number of iterations in a row in which it fell by
  // more than kFallingStep: the mark of a coefficient running off to minus
  // infinity.
  std::vector<int> vFalling(static_cast<size_t>(iColumns), 0);
  bool bConverged = false;
  bool bHaveCoefficients = false;
  Eigen::VectorXd w(iRows), r(iRows);
  for (int iIteration = 1; iIteration <= kMaxIterations + 1; ++iIteration) {
    if (iIteration > kMaxIterations && !bConverged) break;
    for (Eigen::Index i = 0; i < iRows; ++i) {
      const double dDerivative = linkDerivative(eta(i));
      const double dVariance = mu(i) * (1.0 - mu(i));
      w(i) = dVariance > 0.0 ? n(i) * dDerivative * dDerivative / dVariance : 0.0;
      r(i) = (prop(i) - mu(i)) / dDerivative;  // the working response less eta
    }
    const Eigen::MatrixXd information = X.transpose() * w.asDiagonal() * X;
    const Eigen::LLT<Eigen::MatrixXd> llt(information);
    if (llt.info() != Eigen::Success)
      XqGenerateException("The information matrix of the logistic fit is singular (iteration %d)", kSource,
                          iIteration);
    // The weighted least-squares solution as a step from the coefficients
    // that gave eta, so that the solver's rounding touches only the step.
    Eigen::VectorXd b;
    if (bHaveCoefficients) {
      b = beta + llt.solve(X.transpose() * w.cwiseProduct(r));
    } else {
      b = llt.solve(X.transpose() * w.cwiseProduct(eta + r));
    }
    if (!b.allFinite()) XqGenerateException("The logistic fit diverged (iteration %d)", kSource, iIteration);
    if (bHaveCoefficients) {
      for (Eigen::Index k = 0; k < iColumns; ++k) {
        int& iFalls = vFalling[static_cast<size_t>(k)];
        iFalls = (b(k) - beta(k) < -kFallingStep) ? iFalls + 1 : 0;
      }
    }
    const bool bSettled = bHaveCoefficients && (b - beta).cwiseAbs().maxCoeff() <= kSettled;
    beta = b;
    bHaveCoefficients = true;
    eta = X * beta;
    for (Eigen::Index i = 0; i < iRows; ++i) mu(i) = inverseLink(eta(i));
    const double dDeviance = deviance(mu);
    if (!std::isfinite(dDeviance))
      XqGenerateException("The logistic fit diverged (iteration %d)", kSource, iIteration);
    if (bConverged) break;  // the step after glm's answer
    // Coefficients that no longer move have settled too: with populations so
    // large that the deviance is all rounding, its relative change never
    // falls below the limit.
    if (bSettled) {
      bConverged = true;
      break;
    }
    // glm's answer. Its test on the deviance passes up to about 1e-7 short
    // of the maximum on large, noisy counts; one more step from there lands
    // on it to rounding (Newton's error squares), while coefficients that
    // run off only fall one step further.
    if (std::fabs(dDeviance - dDevianceOld) / (std::fabs(dDeviance) + 0.1) < kConvergence) bConverged = true;
    dDevianceOld = dDeviance;
  }
  if (pInfo != nullptr) {
    pInfo->bConverged = bConverged;
    pInfo->vFalling.assign(static_cast<size_t>(iColumns), false);
    for (Eigen::Index k = 0; k < iColumns; ++k)
      pInfo->vFalling[static_cast<size_t>(k)] = vFalling[static_cast<size_t>(k)] >= kFallingIterations;
  }
} XQ_CATCH("FitLogistic", "TPLook")

void TPLook::DeleteColumn(Eigen::MatrixXd& X, int iColumn) try {
  const Eigen::Index iColumns = X.cols();
  if (iColumn < 1 || iColumn > iColumns)
    XqGenerateException("index (value=%d) is out of range [%d, %d]", kSource, iColumn, 1, static_cast<int>(iColumns));
  const Eigen::Index iRight = iColumns - iColumn;
  if (iRight > 0) X.middleCols(iColumn - 1, iRight) = X.rightCols(iRight).eval();
  X.conservativeResize(Eigen::NoChange, iColumns - 1);
} XQ_CATCH("DeleteColumn", "TPLook")
