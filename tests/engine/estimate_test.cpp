#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "memory_source.h"
#include "pLook.h"
#include "xqexcept.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

// Gives the tests the polynomial constants the object evaluates with.
class TestLook : public TPLook {
 public:
  int16_t Shift() const { return iShiftConst; }
  int16_t Scale() const { return iScaleConst; }
  void SetPolynomialConstants(int16_t iShift, int16_t iScale) {
    iShiftConst = iShift;
    iScaleConst = iScale;
  }
};

class EstimateTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& sName, const std::string& sText) {
    const std::string sPath = dir_.Path(sName);
    xqtest::WriteFile(sPath, sText);
    return sPath;
  }

  xqtest::TempDir dir_{"velmora_estimate_"};
};

double Logistic(double p) { return 1.0 / (1.0 + std::exp(-p)); }

// Log-odds of the generating model at an age, without the cohort effect.
// Exponential: coef[0] intercept, coef[1] the ln-age coefficient;
// Polynomial: coef[0..6] in z = (age - 55) / 30.
double AgeLogOdds(bool bExponential, const double* coef, int iAge, bool bOpenEnded) {
  if (bExponential) {
    const double dTerm = bOpenEnded ? std::log(85.0) : (iAge == 0 ? std::log(0.5) : std::log(double(iAge)));
    return coef[0] + coef[1] * dTerm;
  }
  const double z = (iAge - 55) / 30.0;
  double p = coef[0], zk = 1;
  for (int k = 1; k <= 6; ++k) p += coef[k] * (zk *= z);
  return p;
}

// Expected counts (population 1e12 unless given) for ages 0 to 84 and "85+",
// for the years given; the cohort groups of the width start at the first
// cohort, the cohort of age 0 in the last year joins the last group when the
// width divides the span, the cohort 2000 joins the group of 1999, and the
// reference group has effect 0.
std::string CountsText(bool bExponential, const double* coef, int iWidth, int iFirstYear, int iLastYear,
                       int iReference, const char* sFraction, double dPop = 1e12) {
  const int iFirstCohort = iFirstYear - 85;
  const int iGroups = (iLastYear - iFirstCohort + iWidth - 1) / iWidth;
  std::string s;
  char line[160];
  for (int a = 0; a <= 85; ++a) {
    for (int t = iFirstYear; t <= iLastYear; ++t) {
      // The cohort 2000 of every line but the first counts as 1999.
      const int c = (t - a == 2000 && (a > 0 || t > iFirstYear)) ? 1999 : t - a;
      const int g = std::min((c - iFirstCohort) / iWidth + 1, iGroups);
      const double dCohort = 0.2 * std::sin(g) - 0.2 * std::sin(iReference);
      const double dCases = std::round(dPop * Logistic(AgeLogOdds(bExponential, coef, a, a == 85) + dCohort));
      std::snprintf(line, sizeof line, "%d%s, %d,%.0f%s,%.0f\r\n", a, a == 85 ? "+" : "", t, dCases, sFraction,
                    dPop);
      s += line;
    }
  }
  return s;
}

struct RecoveryCase {
  const char* name;
  bool bExponential;
  int iWidth;
  int iReference;  // the group the estimation takes as reference
  const char* sFraction;
  double coef[7];
  int iFirstYear = 1990;
  int iLastYear = 1995;
};

// Ages 0 to 85+ in 1990 to 1995: cohorts 1905 to 1995, a span of 90 years that
// both widths divide, so the cohort of age 0 in 1995 joins the last group.
// In 1995 to 2005 the cohort 2000 would start group 19 of width 5.
const RecoveryCase kRecovery[] = {
    {"exponential width 5", true, 5, 14, "", {-12.0, 1.8}},
    {"exponential width 10, fractional counts", true, 10, 7, ".7", {-11.0, 1.5}},
    {"polynomial width 5", false, 5, 14, "", {-7.0, 1.5, -0.5, 0.2, 0.1, -0.05, 0.01}},
    {"polynomial width 10", false, 10, 7, "", {-6.5, 1.2, -0.4, 0.3, -0.1, 0.02, 0.03}},
    {"exponential width 5, cohort 2000", true, 5, 14, "", {-12.0, 1.8}, 1995, 2005},
};

TEST_F(EstimateTest, RecoversGeneratingCoefficients) {
  for (const RecoveryCase& c : kRecovery) {
    SCOPED_TRACE(c.name);
    const std::string sFile =
        Write("counts.csv",
              CountsText(c.bExponential, c.coef, c.iWidth, c.iFirstYear, c.iLastYear, c.iReference, c.sFraction));
    TestLook look;
    for (int16_t k = 0; k < 7; ++k) look.SetIncidenceCoef(100 + k, k);
    look.SetPolynomialConstants(40, 20);
    look.SetModel(c.bExponential ? 0 : 1);

    look.EstimateIncidence(sFile.c_str(), c.bExponential ? 0 : 1, static_cast<int16_t>(c.iWidth));

    EXPECT_EQ(look.GetModel(), c.bExponential ? 1 : 0);
    EXPECT_STREQ(look.GetEstimationWarning(), "");  // every group has cases
    if (c.bExponential) {
      EXPECT_NEAR(look.GetIncidenceCoef(0), c.coef[1], 1e-6);
      for (int16_t k = 1; k < 7; ++k) EXPECT_EQ(look.GetIncidenceCoef(k), 100 + k);  // left alone
      EXPECT_EQ(look.Shift(), 40);
    } else {
      for (int16_t k = 0; k < 7; ++k) EXPECT_NEAR(look.GetIncidenceCoef(k), c.coef[k], 1e-5) << "c" << k;
      // The object evaluates the coefficients in the basis they were fitted in.
      EXPECT_EQ(look.Shift(), 55);
      EXPECT_EQ(look.Scale(), 30);
      EXPECT_NEAR(look.PolynomialIncidence(70), Logistic(AgeLogOdds(false, c.coef, 70, false)), 1e-9);
    }
  }
}

// Registry counts: no cases at age 0. The cohort born in the last year is seen
// at age 0 alone; as a group of its own its coefficient would run off to
// minus infinity and the fit never converge.
TEST_F(EstimateTest, NoCasesAtTheYoungestAgeStillFits) {
  const double coef[2] = {-12.0, 1.8};
  for (int iWidth : {5, 10}) {
    SCOPED_TRACE(iWidth);
    const std::string sText = CountsText(true, coef, iWidth, 1990, 1995, iWidth == 5 ? 14 : 7, "", 1e5);
    ASSERT_EQ(sText.rfind("0, 1990,0,100000\r\n", 0), 0u) << sText.substr(0, 40);
    const std::string sFile = Write("registry.csv", sText);
    TPLook look;
    look.EstimateIncidence(sFile.c_str(), 0, static_cast<int16_t>(iWidth));
    EXPECT_NEAR(look.GetIncidenceCoef(0), coef[1], 0.05);
  }
}

// Registry-like counts: ages 0 to 85+ in 1990 to 1999, Poisson noise from a
// fixed seed (the generator and the sampler are spelled out here, so the
// numbers are the same with every standard library), no cases below age 6
// nor in the cohorts born 1985 to 1994. Exponential: logit = -21 + 3.5 ln
// age; Polynomial: the logistic of a sixth-degree polynomial in (age-55)/30;
// both with a cohort effect. These are the files tools/glm_reference.R fits.
std::string RegistryCounts(bool bExponential) {
  std::mt19937 rng(20261214u);
  auto uniform = [&] {  // 53 random bits in (0, 1)
    const uint64_t a = rng() >> 5, b = rng() >> 6;
    return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b) + 0.5) / 9007199254740992.0;
  };
  auto poisson = [&](double dMean) {  // Knuth's product of uniforms
    const double dLimit = std::exp(-dMean);
    int k = 0;
    for (double p = uniform(); p > dLimit; p *= uniform()) ++k;
    return k;
  };
  const double poly[7] = {-7.0, 1.5, -0.5, 0.2, 0.1, -0.05, 0.01};
  std::string s;
  char line[80];
  for (int a = 0; a <= 85; ++a) {
    for (int t = 1990; t <= 1999; ++t) {
      const int c = t - a;
      const double dPop = 60000 - 400 * a;
      double dLogit = bExponential ? -21.0 + 3.5 * (a == 0 ? std::log(0.5) : std::log(double(a)))
                                   : AgeLogOdds(false, poly, a, a == 85);
      dLogit += 0.15 * std::sin((c - 1905) / 5 + 1.0);
      int iCases = poisson(dPop * Logistic(dLogit));
      if (a < 6 || (c >= 1985 && c <= 1994)) iCases = 0;
      std::snprintf(line, sizeof line, "%d%s,%d,%d,%.0f\n", a, a == 85 ? "+" : "", t, iCases, dPop);
      s += line;
    }
  }
  return s;
}

// R's glm(cbind(cases, population - cases) ~ X - 1, family = binomial) on
// the same design (tools/glm_reference.R): the age coefficients, then the
// cohort groups but the reference, NaN for the separated groups (no cases),
// whose coefficients run off and are only where R happened to stop.
struct GlmCase {
  const char* name;
  bool bExponential;
  int iWidth;
  std::vector<double> coef;
  const char* sSeparated;  // the warning names these groups
};

const double kSep = std::numeric_limits<double>::quiet_NaN();

// clang-format off
const GlmCase kGlm[] = {
#include "golden/glm_reference.inc"
};
// clang-format on

// Real counts are separated: some groups have no cases, so their coefficients
// have no finite estimate. The fit still ends, as R's glm does, with the
// other coefficients at R's values, and says which groups are separated.
TEST_F(EstimateTest, SeparatedCountsFitAsGlm) {
  if (const char* sOut = std::getenv("VELMORA_GLM_COUNTS_OUT")) {
    xqtest::WriteFile(std::string(sOut) + "/exponential.csv", RegistryCounts(true));
    xqtest::WriteFile(std::string(sOut) + "/polynomial.csv", RegistryCounts(false));
  }
  for (const GlmCase& c : kGlm) {
    SCOPED_TRACE(c.name);
    const std::string sFile = Write("registry.csv", RegistryCounts(c.bExponential));
    TPLook look;
    look.EstimateIncidence(sFile.c_str(), c.bExponential ? 0 : 1, static_cast<int16_t>(c.iWidth));
    if (c.bExponential) {
      EXPECT_NEAR(look.GetIncidenceCoef(0), c.coef[1], 1e-9 * std::fabs(c.coef[1]));
    } else {
      for (int16_t k = 0; k < 7; ++k)
        EXPECT_NEAR(look.GetIncidenceCoef(k), c.coef[k], 1e-9 * std::max(1.0, std::fabs(c.coef[k]))) << "c" << k;
    }
    EXPECT_EQ(std::string(look.GetEstimationWarning()).find(c.sSeparated), 0u) << look.GetEstimationWarning();
  }
}

// The fit itself, every coefficient but the separated ones, on the design of
// the estimation: intercept, age terms, cohort groups but the reference.
TEST_F(EstimateTest, LogisticFitEqualsGlm) {
  for (const GlmCase& c : kGlm) {
    SCOPED_TRACE(c.name);
    const std::string sText = RegistryCounts(c.bExponential);
    const int iAgeColumns = c.bExponential ? 1 : 6;
    const int iGroups = (94 + c.iWidth - 1) / c.iWidth, iReference = c.iWidth == 5 ? 14 : 7;
    Eigen::MatrixXd X = Eigen::MatrixXd::Zero(860, 1 + iAgeColumns + iGroups - 1);
    Eigen::VectorXd y(860), n(860);
    std::istringstream lines(sText);
    std::string sLine;
    for (int j = 0; std::getline(lines, sLine); ++j) {
      int a = 0, t = 0;
      double dCases = 0, dPop = 0;
      ASSERT_EQ(std::sscanf(sLine.c_str(), "%d%*[+],%d,%lf,%lf", &a, &t, &dCases, &dPop) == 4 ||
                    std::sscanf(sLine.c_str(), "%d,%d,%lf,%lf", &a, &t, &dCases, &dPop) == 4,
                true);
      y(j) = dCases;
      n(j) = dPop;
      X(j, 0) = 1;
      if (c.bExponential) {
        X(j, 1) = a == 0 ? std::log(0.5) : std::log(double(a));
      } else {
        const double z = (a - 55) * (1.0 / 30);
        double zk = 1;
        for (int k = 1; k <= 6; ++k) X(j, k) = (zk *= z);
      }
      const int g = std::min((t - a - 1905) / c.iWidth + 1, iGroups);
      if (g != iReference) X(j, iAgeColumns + (g < iReference ? g : g - 1)) = 1;
    }
    Eigen::VectorXd beta;
    TPLook::TLogisticFitInfo info;
    TPLook look;
    look.FitLogistic(X, y, n, beta, &info);
    EXPECT_TRUE(info.bConverged);
    ASSERT_EQ(beta.size(), static_cast<Eigen::Index>(c.coef.size()));
    for (Eigen::Index k = 0; k < beta.size(); ++k) {
      if (std::isnan(c.coef[k])) {
        EXPECT_TRUE(info.vFalling[k]) << k;
        EXPECT_LT(beta(k), -10) << k;
      } else {
        EXPECT_NEAR(beta(k), c.coef[k], 1e-9 * std::max(1.0, std::fabs(c.coef[k]))) << k;
        EXPECT_FALSE(info.vFalling[k]) << k;
      }
    }
  }
}

// Noisy registry counts of the Polynomial model, ages 0 to 85+: Poisson
// counts (the generator and samplers spelled out, as above) around the
// logistic of a sixth-degree polynomial in (age - 55) / 30 with a cohort
// effect, each cell's rate spread by a normal factor of the log-odds (sd
// dSpread) as real registries spread beyond Poisson noise; no cases below
// iNoCasesBelow.
std::string NoisyCounts(uint32_t uSeed, const double* coef, int iFirstYear, int iLastYear, double dPopulation,
                        double dSpread, int iNoCasesBelow) {
  std::mt19937 rng(uSeed);
  auto uniform = [&] {
    const uint64_t a = rng() >> 5, b = rng() >> 6;
    return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b) + 0.5) / 9007199254740992.0;
  };
  auto normal = [&] { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); };
  auto poisson = [&](double dMean) {
    const double dLimit = std::exp(-dMean);
    int k = 0;
    for (double p = uniform(); p > dLimit; p *= uniform()) ++k;
    return k;
  };
  std::string s;
  char line[80];
  for (int a = 0; a <= 85; ++a) {
    for (int t = iFirstYear; t <= iLastYear; ++t) {
      const double dPop = dPopulation * (1.0 - a / 140.0);
      const double dLogit = AgeLogOdds(false, coef, a, a == 85) + 0.15 * std::sin((t - a - 1905) / 5 + 1.0) +
                            dSpread * normal();
      const int iCases = a < iNoCasesBelow ? 0 : poisson(dPop * Logistic(dLogit));
      std::snprintf(line, sizeof line, "%d%s,%d,%d,%.0f\n", a, a == 85 ? "+" : "", t, iCases, dPop);
      s += line;
    }
  }
  return s;
}

// The maximum of the binomial likelihood of the Polynomial design of a
// counts text (intercept, z to z^6, the cohort groups of the width but the
// reference; the rows of the groups in vLeftOut and their columns left out),
// by Newton's method in long double from the overall log-odds until no step
// exceeds 1e-17: an independent check of the estimation, written apart from
// the engine. The tests keep its coefficients as constants and check that it
// still gives them; VELMORA_PRINT_REFERENCE prints them.
std::vector<double> MaximumLikelihood(const std::string& sText, int iWidth, int iReference,
                                      const std::vector<int>& vLeftOut) {
  using LD = long double;
  std::vector<std::vector<LD>> X;
  std::vector<LD> y, n;
  std::istringstream lines(sText);
  std::string sLine;
  int iFirstCohort = 100000, iLastYear = 0;
  std::vector<std::array<int, 4>> cells;
  while (std::getline(lines, sLine)) {
    int a = 0, t = 0, c = 0, p = 0;
    if (std::sscanf(sLine.c_str(), "%d%*[+],%d,%d,%d", &a, &t, &c, &p) != 4)
      std::sscanf(sLine.c_str(), "%d,%d,%d,%d", &a, &t, &c, &p);
    cells.push_back({a, t, c, p});
    iFirstCohort = std::min(iFirstCohort, t - a);
    iLastYear = std::max(iLastYear, t);
  }
  const int iGroups = (iLastYear - iFirstCohort + iWidth - 1) / iWidth;
  std::vector<int> vColumnGroups;
  for (int g = 1; g <= iGroups; ++g)
    if (g != iReference && std::find(vLeftOut.begin(), vLeftOut.end(), g) == vLeftOut.end()) vColumnGroups.push_back(g);
  for (const auto& [a, t, c, p] : cells) {
    const int g = std::min((t - a - iFirstCohort) / iWidth + 1, iGroups);
    if (std::find(vLeftOut.begin(), vLeftOut.end(), g) != vLeftOut.end()) continue;
    std::vector<LD> row{1.0L};
    const LD z = (a - 55) / 30.0L;
    for (int k = 1; k <= 6; ++k) row.push_back(row.back() * z);
    for (int h : vColumnGroups) row.push_back(h == g ? 1.0L : 0.0L);
    X.push_back(row);
    y.push_back(c);
    n.push_back(p);
  }
  const size_t K = X[0].size();
  std::vector<LD> b(K, 0.0L);
  const LD yAll = std::accumulate(y.begin(), y.end(), 0.0L), nAll = std::accumulate(n.begin(), n.end(), 0.0L);
  b[0] = std::log(yAll / (nAll - yAll));
  for (int iIteration = 0; iIteration < 100; ++iIteration) {
    std::vector<LD> score(K, 0.0L), H(K * K, 0.0L);
    for (size_t i = 0; i < X.size(); ++i) {
      LD eta = 0.0L;
      for (size_t k = 0; k < K; ++k) eta += X[i][k] * b[k];
      const LD p = 1.0L / (1.0L + std::exp(-eta));
      for (size_t j = 0; j < K; ++j) {
        score[j] += X[i][j] * (y[i] - n[i] * p);
        for (size_t k = 0; k <= j; ++k) H[j * K + k] += X[i][j] * X[i][k] * n[i] * p * (1.0L - p);
      }
    }
    // Cholesky factor of the information, then the two triangular solves.
    std::vector<LD> L(K * K, 0.0L), u(K), step(K);
    for (size_t j = 0; j < K; ++j) {
      LD d = H[j * K + j];
      for (size_t k = 0; k < j; ++k) d -= L[j * K + k] * L[j * K + k];
      L[j * K + j] = std::sqrt(d);
      for (size_t i = j + 1; i < K; ++i) {
        LD e = H[i * K + j];
        for (size_t k = 0; k < j; ++k) e -= L[i * K + k] * L[j * K + k];
        L[i * K + j] = e / L[j * K + j];
      }
    }
    for (size_t i = 0; i < K; ++i) {
      LD e = score[i];
      for (size_t k = 0; k < i; ++k) e -= L[i * K + k] * u[k];
      u[i] = e / L[i * K + i];
    }
    LD dLargest = 0.0L;
    for (size_t i = K; i-- > 0;) {
      LD e = u[i];
      for (size_t k = i + 1; k < K; ++k) e -= L[k * K + i] * step[k];
      step[i] = e / L[i * K + i];
      b[i] += step[i];
      dLargest = std::max(dLargest, std::fabs(step[i]) / std::max(1.0L, std::fabs(b[i])));
    }
    if (dLargest < 1e-17L) break;
  }
  std::vector<double> v(b.begin(), b.end());
  if (std::getenv("VELMORA_PRINT_REFERENCE")) {
    for (double d : v) std::printf("%.17g, ", d);
    std::printf("\n");
  }
  return v;
}

// Large noisy counts without a separated group: the deviance test passes a
// few Newton steps from the start, short of the maximum by more than rounding;
// the fit still ends on it.
TEST_F(EstimateTest, NoisyCountsFitToTheMaximum) {
  const double coef[7] = {-7.0, 1.5, -0.5, 0.2, 0.1, -0.05, 0.01};
  const std::string sText = NoisyCounts(20261215u, coef, 1990, 2009, 7000, 0.12, 0);
  const double kMaximum[7] = {-7.0506290489054821, 1.3232435042340305, -0.63544808109430118, 0.10715395256508164,
                              0.16654209977830459, 0.041793440120862495, 0.046778951150142932};
  const std::vector<double> vCheck = MaximumLikelihood(sText, 10, 7, {});
  for (int k = 0; k < 7; ++k) ASSERT_NEAR(vCheck[static_cast<size_t>(k)], kMaximum[k], 1e-12 * std::fabs(kMaximum[k]));
  const std::string sFile = Write("national.csv", sText);
  TPLook look;
  look.EstimateIncidence(sFile.c_str(), 1, 10);
  EXPECT_STREQ(look.GetEstimationWarning(), "");
  for (int16_t k = 0; k < 7; ++k)
    EXPECT_NEAR(look.GetIncidenceCoef(k), kMaximum[k], 1e-9 * std::max(1.0, std::fabs(kMaximum[k]))) << "c" << k;
}

// A prostate-like registry: no cases below age 35. Of width 5 the design's
// reference, group 14 (born 1975-1979, ages 16 to 34), has no cases; the
// nearest group with cases takes its place, so the intercept is an estimate
// and the stored curve gives the completeness indices of the true one.
TEST_F(EstimateTest, ReferenceGroupWithoutCasesGivesWayToTheNearestWithCases) {
  const double coef[7] = {-6.5, 3.6, -1.6, -0.4, 0.3, 0.0, 0.0};
  const std::string sText = NoisyCounts(20261216u, coef, 1995, 2009, 70000, 0.1, 35);
  // The groups without cases contribute nothing at the limit their
  // coefficients run to.
  const double kMaximum[7] = {-6.3953776779161702, 3.4339609044933752, -0.76633098472536343, -1.4025243857087184,
                              -1.9716077265629417, 5.3805723749104217, -2.7772243450370091};
  const std::vector<double> vCheck = MaximumLikelihood(sText, 5, 13, {14, 15, 16, 17, 18, 19, 20});
  for (int k = 0; k < 7; ++k) ASSERT_NEAR(vCheck[static_cast<size_t>(k)], kMaximum[k], 1e-12 * std::fabs(kMaximum[k]));
  const std::string sFile = Write("prostate.csv", sText);

  TCohortRecord record = DefaultCohortRecord();
  record["Model"] = "Polynomial";
  TMemoryParameterSource source({record});
  const XqString site("Site"), sex("Sex"), none("");
  TPLook cohort(&source, 1, 1995, 2010, 0, false, false, false, 65.0, 1, site, sex, none, none, nullptr, nullptr,
                nullptr, nullptr, false, 0, 0, false);
  cohort.CalcImport(sFile.c_str(), 1, 5);
  for (int16_t k = 0; k < 7; ++k)
    EXPECT_NEAR(cohort.GetIncidenceCoef(k), kMaximum[k], 1e-9 * std::max(1.0, std::fabs(kMaximum[k]))) << "c" << k;
  const std::string sWarning = cohort.GetEstimationWarning();
  EXPECT_EQ(sWarning.rfind("The reference cohort group 14 (born 1975-1979) has no cases; the nearest group with "
                           "cases, 13 (born 1970-1974), is the reference instead. The incidence curve below age 35, "
                           "the youngest age with cases, is extrapolated. The fit is separated in the cohort groups "
                           "14 (born 1975-1979), 15 (born 1980-1984), ",
                           0),
            0u)
      << sWarning;

  // The stored curve gives the indices of the maximum's curve, shares of
  // cases counted in the 15 registry years; not the 1e-11 of a curve whose
  // intercept ran off.
  TPLook maximum(cohort);
  for (int16_t k = 0; k < 7; ++k) maximum.SetIncidenceCoef(kMaximum[k], k);
  maximum.CalcIndex();
  for (int16_t r = 4; r < 18; ++r) {
    EXPECT_GT(cohort.GetCompleteIndex(r), 0.5) << r;
    EXPECT_NEAR(cohort.GetCompleteIndex(r), maximum.GetCompleteIndex(r), 1e-8) << r;
  }
}

TEST_F(EstimateTest, ObservationCountBeyondSixteenBits) {
  // 86 ages over 400 years: 34400 observations. Cohort groups of 100 years
  // (five groups, the last the reference) keep the fit small.
  const double coef[2] = {-11.0, 1.6};
  const std::string sFile = Write("long.csv", CountsText(true, coef, 100, 1601, 2000, 5, ""));
  TPLook look;
  look.EstimateIncidence(sFile.c_str(), 0, 100);
  EXPECT_NEAR(look.GetIncidenceCoef(0), coef[1], 1e-6);
}

// A small valid grid: ages 0 to 3 in 1990 and 1991.
std::string SmallGrid(const char* sReplaceLine = nullptr, int iAt = -1) {
  std::string s;
  int i = 0;
  for (int a = 0; a <= 3; ++a)
    for (int t = 1990; t <= 1991; ++t, ++i) {
      if (i == iAt) {
        s += sReplaceLine;
        continue;
      }
      s += std::to_string(a) + "," + std::to_string(t) + "," + std::to_string(10 + a) + ",1000\n";
    }
  return s;
}

struct FailureCase {
  const char* name;
  std::string sText;
  int16_t iModelChoice;
  int16_t iWidth;
  const char* sMessage;  // part of the expected message
};

TEST_F(EstimateTest, MalformedInputFailsClearlyAndChangesNothing) {
  // Polynomial counts over five ages only: six powers and an intercept on
  // five distinct ages leave the design singular after the reference column.
  std::string sFewAges;
  for (int a = 50; a <= 54; ++a)
    for (int t = 1990; t <= 1999; ++t)
      sFewAges += std::to_string(a) + "," + std::to_string(t) + "," + std::to_string(a + t % 7) + ",100000\n";
  std::string sNoCases;
  for (int a = 0; a <= 20; ++a)
    for (int t = 1990; t <= 1995; ++t) sNoCases += std::to_string(a) + "," + std::to_string(t) + ",0,1000\n";

  // Cases at one age of many (noisy zeros elsewhere, as a rare site gives).
  std::string sOneAge;
  for (int a = 0; a <= 85; ++a)
    for (int t = 1990; t <= 1999; ++t)
      sOneAge += std::to_string(a) + (a == 85 ? "+," : ",") + std::to_string(t) + "," +
                 (a == 60 ? std::to_string(1 + t % 3) : "0") + ",25000\n";

  const FailureCase kCases[] = {
      {"short line", SmallGrid("2,1990,12\n", 4), 0, 5, "has 3 fields"},
      {"empty line", SmallGrid("\n", 3), 0, 5, "has 1 fields"},
      {"missing combination", SmallGrid("", 5), 0, 5, "no line for age 2 and year 1991"},
      {"repeated combination", SmallGrid("1,1990,11,1000\n", 5), 0, 5, "repeats age 1 and year 1990"},
      {"text in cases", SmallGrid("2,1990,1x2,1000\n", 4), 0, 5, "cases field \"1x2\""},
      {"text in age", SmallGrid("two,1990,12,1000\n", 4), 0, 5, "age field \"two\""},
      {"empty population", SmallGrid("2,1990,12,\n", 4), 0, 5, "population field \"\""},
      {"fractional year", SmallGrid("2,1990.5,12,1000\n", 4), 0, 5, "year \"1990.5\""},
      {"negative population", SmallGrid("2,1990,12,-5\n", 4), 0, 5, "is negative"},
      {"more cases than population", SmallGrid("2,1990,1200,1000\n", 4), 0, 5, "more cases"},
      {"empty file", "", 0, 5, "holds no counts"},
      {"zero width", SmallGrid(), 0, 0, "cohort width"},
      {"singular design", sFewAges, 1, 5, "singular"},
      {"no cases at all", sNoCases, 0, 5, "holds no cases"},
      {"cases at one age, exponential", sOneAge, 0, 5, "has cases at the age 60 only: the age curve has no estimate"},
      {"cases at one age, polynomial", sOneAge, 1, 10, "has cases at the age 60 only: the age curve has no estimate"},
  };
  for (const FailureCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string sFile = Write("bad.csv", c.sText);
    TPLook look;
    look.SetModel(c.iModelChoice == 0 ? 0 : 1);  // the other model than asked for
    for (int16_t k = 0; k < 7; ++k) look.SetIncidenceCoef(0.5 + k, k);
    try {
      look.EstimateIncidence(sFile.c_str(), c.iModelChoice, c.iWidth);
      ADD_FAILURE() << "no failure";
    } catch (XqException& e) {
      EXPECT_NE(std::string(e.GetErrorMessage()).find(c.sMessage), std::string::npos) << e.GetErrorMessage();
      EXPECT_NE(std::string(e.GetCallpath()).find("EstimateIncidence of TPLook"), std::string::npos);
    }
    EXPECT_EQ(look.GetModel(), c.iModelChoice == 0 ? 0 : 1);
    for (int16_t k = 0; k < 7; ++k) EXPECT_EQ(look.GetIncidenceCoef(k), 0.5 + k);
  }
}

// The estimation inside a cohort: a new cohort gets the model, its parameter
// report and relative risks and nothing more; a cohort with an initial year
// has its indices recomputed, the validation gate notwithstanding.
TEST_F(EstimateTest, CalcImportRecomputesWhatDependsOnTheModel) {
  const double coef[2] = {-12.0, 1.8};
  const std::string sFile = Write("counts.csv", CountsText(true, coef, 5, 1990, 1995, 14, ""));

  TPLook fresh;
  fresh.CalcImport(sFile.c_str(), 0, 5);
  EXPECT_EQ(fresh.GetModel(), 1);
  EXPECT_NEAR(fresh.GetIncidenceCoef(0), coef[1], 1e-6);
  EXPECT_EQ(std::string(fresh.GetParameterReport()).rfind("Model = \tExponential\r\n", 0), 0u);
  EXPECT_NEAR(fresh.GetRelativeRisk(0), std::pow(1.0 / 65.0, fresh.GetIncidenceCoef(0)), 1e-15);
  EXPECT_STREQ(fresh.GetReport(), "No Data");

  TCohortRecord record = DefaultCohortRecord();
  record["Model"] = "Polynomial";
  record["Validation"] = "10";
  TMemoryParameterSource source({record});
  const XqString site("Site"), sex("Sex"), none("");
  TPLook cohort(&source, 1, 2000, 2010, 0, true, false, false, 65.0, 1, site, sex, none, none, nullptr, nullptr,
                nullptr, nullptr, false, 0, 0, false);
  ASSERT_STREQ(cohort.GetReport(), "No Data");  // held back by its validation code
  cohort.CalcImport(sFile.c_str(), 0, 5);
  EXPECT_EQ(cohort.GetModel(), 1);
  const std::string report = cohort.GetReport();
  EXPECT_EQ(report.rfind("AGE, Length FU = 10\r\n0-4\t2.000000\t100.0000\t  0.0000\r\n", 0), 0u) << report;
  EXPECT_GT(cohort.GetCompleteIndex(17), 0.0);
  EXPECT_GT(cohort.GetIndexStdErr(17), 0.0);

  try {
    cohort.CalcImport(dir_.Path("absent.csv").c_str(), 1, 5);
    ADD_FAILURE() << "no failure";
  } catch (XqException& e) {
    EXPECT_NE(std::string(e.GetCallpath()).find("EstimateIncidence of TPLook\r\nCalcImport of TPLook"),
              std::string::npos)
        << e.GetCallpath();
  }
  EXPECT_EQ(cohort.GetModel(), 1);
}

// CalcImport refuses what Calculate refuses: a record without a survival
// model, wherever it stands in the run, gives the estimated incidence model
// no index (once 100.0000 with a standard error of 0 in every row), by every
// method; so does an incidence variance of 0, which the estimation leaves as
// the record gave it. A cohort computed before keeps no index of its own
// from a refused import.
TEST_F(EstimateTest, CalcImportRefusesWhatCalculateRefuses) {
  const double coef[2] = {-12.0, 1.8};
  const std::string sFile = Write("counts.csv", CountsText(true, coef, 5, 1990, 1995, 14, ""));
  const XqString site("Site"), sex("Sex"), none("");
  const struct {
    const char *sField, *sValue;
    int iRecord;
    std::string sRefusal;  // empty: computed after the estimation
  } cases[] = {
      {"Scale", "0", 0,
       "The field \"Scale\" in record 1 holds 0, for which the survival model has no value: a scale below 1e-10 is "
       "taken as 0, at which the survival never falls."},
      {"Shape", "-1", 1,
       "The field \"Shape\" in record 2 holds -1, for which the survival model has no value: a shape must be above "
       "0."},
      {"Scale", "1e-11", 2,
       "The field \"Scale\" in record 3 holds 1e-11, for which the survival model has no value: a scale below 1e-10 "
       "is taken as 0, at which the survival never falls."},
      {"IncCov1_1", "0", 0,
       "The field \"IncCov1_1\" in record 1 is 0. It is the variance of the incidence coefficient \"Inc1\", and 0 "
       "there marks the cohort as having no incidence model."},
      {"Scale", "0.3", 1, ""},  // sound
  };
  const char* const kBands[3][2] = {{"0", "29"}, {"30", "59"}, {"60", "87"}};
  for (const auto& c : cases) {
    for (int iMethod = 0; iMethod < 3; ++iMethod) {
      SCOPED_TRACE(std::string(c.sField) + " " + c.sValue + ", method " + std::to_string(iMethod));
      std::vector<TCohortRecord> records(3, DefaultCohortRecord());
      for (int b = 0; b < 3; ++b) {
        records[static_cast<size_t>(b)]["StartAge"] = kBands[b][0];
        records[static_cast<size_t>(b)]["EndAge"] = kBands[b][1];
      }
      records[static_cast<size_t>(c.iRecord)][c.sField] = c.sValue;
      TMemoryParameterSource source(records);
      TPLook cohort(&source, 1, 2000, 2010, 0, iMethod == 1, iMethod == 2, false, 65.0, 3, site, sex, none, none,
                    nullptr, nullptr, nullptr, nullptr, false, 0, 0, false);
      ASSERT_EQ(cohort.GetIndexRefused(), !c.sRefusal.empty());
      cohort.CalcImport(sFile.c_str(), 0, 5);
      EXPECT_NEAR(cohort.GetIncidenceCoef(0), coef[1], 1e-6);  // the estimation stands
      EXPECT_EQ(std::string(cohort.RefusalText().GetCString()), c.sRefusal);
      EXPECT_EQ(cohort.GetIndexRefused(), !c.sRefusal.empty());
      EXPECT_EQ(cohort.GetCalcError(), c.sRefusal.empty() ? 0 : 1);
      const std::string report = cohort.GetReport();
      if (!c.sRefusal.empty()) {
        EXPECT_EQ(report, "No Data");
        for (int16_t i = 0; i < 18; ++i) EXPECT_EQ(cohort.GetCompleteIndex(i), 0.0) << "row " << i;
      } else {
        EXPECT_EQ(report.rfind("AGE, Length FU = 10\r\n0-4\t2.000000\t100.0000", 0), 0u) << report;
        EXPECT_LT(cohort.GetCompleteIndex(17), 1.0);
      }
    }
  }
}

TEST_F(EstimateTest, MissingFileFails) {
  TPLook look;
  EXPECT_THROW(look.EstimateIncidence(dir_.Path("absent.csv").c_str(), 0, 5), XqException);
  EXPECT_EQ(look.GetModel(), 1);
}

TEST(EstimateParts, GroupIndicatorColumn) {
  struct Case {
    int16_t iCohort, iWidth, iFirst;
    int32_t lSpan;
    uint8_t iModel;
    int iColumn;  // 1-based; 0 for none
  } const kCases[] = {
      {1905, 5, 1905, 91, 1, 3},  {1909, 5, 1905, 91, 1, 3},  {1910, 5, 1905, 91, 1, 4},
      {1995, 5, 1905, 91, 1, 21}, {1904, 5, 1905, 91, 1, 0},  {2000, 5, 1905, 91, 1, 0},
      {1995, 10, 1905, 91, 0, 17}, {1905, 10, 1905, 91, 0, 8}, {1915, 10, 1905, 90, 0, 9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.iCohort << " width " << c.iWidth << " span " << c.lSpan);
    TPLook look;
    look.SetModel(c.iModel);
    Eigen::MatrixXd X = Eigen::MatrixXd::Zero(3, 30);
    look.SetGroupIndicator(c.iCohort, c.iWidth, c.iFirst, 2, X, c.lSpan);
    EXPECT_EQ(X.sum(), c.iColumn ? 1.0 : 0.0);
    if (c.iColumn) {
      EXPECT_EQ(X(1, c.iColumn - 1), 1.0);
    }
  }
}

TEST(EstimateParts, DeleteColumnKeepsOrder) {
  TPLook look;
  Eigen::MatrixXd X(2, 4);
  X << 1, 2, 3, 4, 5, 6, 7, 8;
  look.DeleteColumn(X, 2);
  Eigen::MatrixXd expect(2, 3);
  expect << 1, 3, 4, 5, 7, 8;
  EXPECT_EQ(X, expect);
  look.DeleteColumn(X, 3);
  EXPECT_EQ(X.cols(), 2);
  EXPECT_EQ(X(1, 1), 7);
  EXPECT_THROW(look.DeleteColumn(X, 3), XqException);
  EXPECT_THROW(look.DeleteColumn(X, 0), XqException);
}

}  // namespace
