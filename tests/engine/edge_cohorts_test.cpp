// Cohorts at the edges of the models, each row pinned against an independent
// figure (exact_reference.h: the same Simpson sums in long double, with the
// exact partial derivatives): no cure fraction (a proportion not cured of
// 1), where the numerical standard errors find no step above 1 and the
// survival base is e^-w itself; an Exponential incidence exponent of 95,
// whose powers of the node numbers leave the doubles' range where the
// incidence does not; and a Weibull term that overflows, where the
// gradient's terms meet 0 times infinity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "exact_reference.h"
#include "memory_source.h"
#include "pLook.h"
#include "pLookKernel.h"

namespace {

const XqString kSite("Site"), kSex("Sex"), kNone("");
const int16_t kPrevalenceYear = 2010;

struct Probe : TPLook {
  using TPLook::IndexWithGradient;
  using TPLook::LoadParameterSet;
  using TPLook::TPLook;
};

enum TMethod { kPlain, kAnalytical, kNumerical };

Probe Build(const TCohortRecord& record, int16_t iInitial, int16_t iScheme, TMethod method) {
  TMemoryParameterSource source({record});
  return Probe(&source, 1, iInitial, kPrevalenceYear, iScheme, method == kAnalytical, method == kNumerical, false,
               65.0, 1, kSite, kSex, kNone, kNone, nullptr, nullptr, nullptr, nullptr, false, 0, 0, false);
}

// The Polynomial incidence and the covariances of a cohort of the sample
// data, with no cure fraction (Scale 0.3, Shape 1.2).
TCohortRecord NoCure(const char* sRaceCoef) {
  TCohortRecord r = DefaultCohortRecord();
  r["Model"] = "Polynomial";
  const char* const sInc[7] = {"-6.955096128776432", "1.863466172484608",   "-0.903160844052882",
                               "0.238165972983101",  "0.052138579926495",   "-0.020767626955163",
                               "0.004176424801883"};
  for (int k = 0; k < 7; ++k) r["Inc" + std::to_string(k + 1)] = sInc[k];
  const char* const sIncCov[28] = {"0.0064",   "0.00144",   "0.00036",     "0.0000864", "0.00001296", "0.000001944",
                                   "0.0000002916", "0.0036", "0.0009",    "0.000216",  "0.0000324",  "0.00000486",
                                   "0.000000729",  "0.0025", "0.0006",    "0.00009",   "0.0000135",  "0.000002025",
                                   "0.0016",   "0.00024",   "0.000036",    "0.0000054", "0.0004",     "0.00006",
                                   "0.000009", "0.0001",    "0.000015",    "0.000025"};
  const char* const sSurvCov[21] = {"0.0004",   "0.000075",     "0.0000375", "0.000000625", "0.00000015625", "0",
                                    "0.000225", "0.0001125",    "0.000001875", "0.00000046875", "0",      "0.0009",
                                    "0.000015", "0.00000375",   "0",         "0.000004",    "0.000001",      "0",
                                    "0.000004", "0",            "0.00000001"};
  int n = 0;
  for (int i = 1; i <= 7; ++i)
    for (int j = i; j <= 7; ++j) r["IncCov" + std::to_string(i) + "_" + std::to_string(j)] = sIncCov[n++];
  n = 0;
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j) r["SurvCov" + std::to_string(i) + "_" + std::to_string(j)] = sSurvCov[n++];
  r["PropNotCured"] = "1";
  r["Scale"] = "0.3";
  r["Shape"] = "1.2";
  r["AgeCoef"] = "0.009694140681547";
  r["PeriodCoef"] = "-0.017034211946961";
  r["AgeRef"] = "24.5";
  r["RaceCoef"] = sRaceCoef;
  return r;
}

std::string Text(double d) {
  char s[32];
  std::snprintf(s, sizeof s, "%8.4f", 100.0 * d);
  return s;
}

}  // namespace

// Without a cure fraction a shift of the proportion not cured above 1 makes
// the survival base negative at long durations, so every row past L once
// gave "Error" for its numerical standard error. The derivative is taken
// below 1 instead: every row has its standard error, equal to the
// analytical one to the refinement's tolerance. The analytical method, with
// B = (1 - pi) + pi e^-w exact at pi = 1, and every index equal the exact
// figures (a survival base rounded to a multiple of 2^-53 once cost the
// standard errors their fifth digit where e^eta is below 1, RaceCoef -0.5).
TEST(EdgeCohorts, NoCureRowByRow) {
  const struct {
    const char* sRaceCoef;
    int16_t iInitial, iScheme;
  } cases[] = {{"0", 1975, 0}, {"0", 1975, 2}, {"0", 2000, 0}, {"-0.5", 1975, 0}, {"-1", 2000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("RaceCoef ") + c.sRaceCoef + ", initial year " + std::to_string(c.iInitial) +
                 ", scheme " + std::to_string(c.iScheme));
    const TCohortRecord record = NoCure(c.sRaceCoef);
    const exact::Cohort reference(record, kPrevalenceYear);
    const Probe analytical = Build(record, c.iInitial, c.iScheme, kAnalytical);
    const Probe numerical = Build(record, c.iInitial, c.iScheme, kNumerical);
    EXPECT_EQ(analytical.GetCalcError(), 0);
    EXPECT_EQ(numerical.GetCalcError(), 0);
    EXPECT_EQ(numerical.GetStdErrFailed(), 0);
    const std::string report = numerical.GetReport();
    EXPECT_EQ(report.find("Error"), std::string::npos) << report;
    int iBeyondL = 0;
    for (int16_t i = 0; i < TPLook::RowCount(c.iScheme); ++i) {
      const double x = TPLook::RowMidAge(c.iScheme, i);
      SCOPED_TRACE("x " + std::to_string(x));
      const exact::Cohort::Row row = reference.Index(x, kPrevalenceYear - c.iInitial);
      const double R = static_cast<double>(row.R), se = static_cast<double>(row.se);
      EXPECT_NEAR(analytical.GetCompleteIndex(i), R, 1e-13);
      EXPECT_NEAR(numerical.GetCompleteIndex(i), R, 1e-13);
      EXPECT_NEAR(analytical.GetIndexStdErr(i), se, 1e-9 * se);
      const double a = analytical.GetIndexStdErr(i), n = numerical.GetIndexStdErr(i);
      EXPECT_FALSE(numerical.GetStdErrFailed(i));
      EXPECT_NEAR(n, a, 2e-4 * a + 1e-7);
      iBeyondL += x > kPrevalenceYear - c.iInitial ? 1 : 0;
    }
    EXPECT_GT(iBeyondL, 8);
  }
}

// c0 = 95: 87^95 is about 1.8e184, but the node numbers' powers i^95 pass
// the doubles' range from i = 1758 on, and every row past L was a
// calculation error. Over 1975-2010 the index is 1 in every row (the cases
// diagnosed more than 35 years ago are some 1e-22 of all at that power), and
// nothing moves it: a standard error of 0, by either method, with no row in
// error; the plain index alike.
TEST(EdgeCohorts, SteepExponentGivesOne) {
  TCohortRecord record = DefaultCohortRecord();
  record["Inc1"] = "95";
  const exact::Cohort reference(record, kPrevalenceYear);
  for (int16_t iScheme : {0, 2}) {
    for (TMethod method : {kPlain, kAnalytical, kNumerical}) {
      SCOPED_TRACE("scheme " + std::to_string(iScheme) + ", method " + std::to_string(method));
      const Probe p = Build(record, 1975, iScheme, method);
      EXPECT_EQ(p.GetCalcError(), 0);
      const std::string report = p.GetReport();
      EXPECT_EQ(report.find("Error"), std::string::npos) << report;
      for (int16_t i = 0; i < TPLook::RowCount(iScheme); ++i) {
        const double x = TPLook::RowMidAge(iScheme, i);
        EXPECT_EQ(static_cast<double>(reference.Index(x, 35).R), 1.0) << "x " << x;
        EXPECT_EQ(p.GetCompleteIndex(i), 1.0) << "x " << x;
        if (method != kPlain) {
          EXPECT_EQ(p.GetIndexStdErr(i), 0.0) << "x " << x;
        }
      }
    }
  }
}

// The same exponent over one year of follow-up, where the index is no
// longer 1: every row's index and analytical standard error equal the exact
// figures, the numerical standard error the analytical one.
TEST(EdgeCohorts, SteepExponentRowByRow) {
  TCohortRecord record = DefaultCohortRecord();
  record["Inc1"] = "95";
  const exact::Cohort reference(record, kPrevalenceYear);
  const Probe analytical = Build(record, 2009, 0, kAnalytical), numerical = Build(record, 2009, 0, kNumerical);
  EXPECT_EQ(analytical.GetCalcError(), 0);
  EXPECT_EQ(numerical.GetCalcError(), 0);
  const std::string report = numerical.GetReport();
  for (int16_t i = 0; i < 18; ++i) {
    const double x = TPLook::RowMidAge(0, i);
    SCOPED_TRACE("x " + std::to_string(x));
    const exact::Cohort::Row row = reference.Index(x, 1);
    const double R = static_cast<double>(row.R), se = static_cast<double>(row.se);
    EXPECT_NEAR(analytical.GetCompleteIndex(i), R, 1e-13);
    EXPECT_NEAR(numerical.GetCompleteIndex(i), R, 1e-13);
    EXPECT_NEAR(analytical.GetIndexStdErr(i), se, 1e-9 * se);
    EXPECT_NEAR(numerical.GetIndexStdErr(i), se, 2e-4 * se + 1e-7);
    EXPECT_NE(report.find("\t" + Text(numerical.GetCompleteIndex(i)) + "\t"), std::string::npos);
  }
  // Some rows are far from 1: the figures say something.
  EXPECT_LT(analytical.GetCompleteIndex(17), 0.9);
}

// A Weibull term that overflows (Scale 2, Shape 150: w = (2 t)^150 is
// infinite from t = 57 on): e^-w is 0 there and S does not change with the
// scale or the shape, though the factor w of those terms is infinite. The
// gradient of the index, node by node through TPLook::CalcDerivatives and
// over arrays of nodes alike, equals the exact one, and so do the
// analytical standard errors.
TEST(EdgeCohorts, GradientWhereTheWeibullTermOverflows) {
  TCohortRecord record = DefaultCohortRecord();
  record["Scale"] = "2";
  record["Shape"] = "150";
  const exact::Cohort reference(record, kPrevalenceYear);
  Probe p = Build(record, 2000, 0, kAnalytical);
  EXPECT_EQ(p.GetCalcError(), 0);
  p.LoadParameterSet(0);
  for (int16_t i = 3; i < 18; i += 2) {
    const double x = TPLook::RowMidAge(0, i);
    SCOPED_TRACE("x " + std::to_string(x));
    const exact::Cohort::Row row = reference.Index(x, 10);
    double g[12] = {};
    int iLast = -1;
    const double R = p.IndexWithGradient(x, 10, true, g, iLast);
    EXPECT_NEAR(R, static_cast<double>(row.R), 1e-13);
    double dNorm = 0.0;
    for (int k = 0; k < 6; ++k) dNorm = std::max(dNorm, std::fabs(static_cast<double>(row.dR[k])));
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(g[k], static_cast<double>(row.dR[k]), 1e-9 * dNorm) << "parameter " << k;
    EXPECT_NEAR(p.GetIndexStdErr(i), static_cast<double>(row.se), 1e-9 * static_cast<double>(row.se));
  }
}

namespace {

// A fast-fatal cancer without a cure fraction and without covariate effects
// but RaceCoef: e^-w leaves the doubles (w = (lambda t)^gamma passes 745)
// at durations that every row past L reaches.
TCohortRecord FastFatal(const char* sScale, const char* sShape, const char* sRaceCoef) {
  TCohortRecord r = NoCure(sRaceCoef);
  r["Scale"] = sScale;
  r["Shape"] = sShape;
  r["AgeCoef"] = "0";
  r["PeriodCoef"] = "0";
  return r;
}

// An Exponential incidence of exponent c0 with the given proportion not
// cured, whose variance dominates the standard error.
TCohortRecord SteepExponent(const char* sC0, const char* sPropNotCured) {
  TCohortRecord r = DefaultCohortRecord();
  r["Inc1"] = sC0;
  r["PropNotCured"] = sPropNotCured;
  r["SurvCov1_1"] = "0.01";
  return r;
}

// Every row of the three methods against the exact figures: the index; the
// analytical standard error, or "Error" where the exact one is beyond the
// doubles; the numerical one equal to the analytical one where that is an
// index's (below 1); above that the analytical one or "Error" (difference
// quotients of 1e100 and more need not settle to the tolerance), never
// another number.
void ExpectExactRows(const TCohortRecord& record, int16_t iInitial, int16_t iScheme) {
  const exact::Cohort reference(record, kPrevalenceYear);
  const Probe plain = Build(record, iInitial, iScheme, kPlain);
  const Probe analytical = Build(record, iInitial, iScheme, kAnalytical);
  const Probe numerical = Build(record, iInitial, iScheme, kNumerical);
  EXPECT_EQ(plain.GetCalcError(), 0);
  EXPECT_EQ(analytical.GetCalcError(), 0);
  EXPECT_EQ(numerical.GetCalcError(), 0);
  for (int16_t i = 0; i < TPLook::RowCount(iScheme); ++i) {
    const double x = TPLook::RowMidAge(iScheme, i);
    SCOPED_TRACE("x " + std::to_string(x));
    const exact::Cohort::Row row = reference.Index(x, kPrevalenceYear - iInitial);
    const double R = static_cast<double>(row.R);
    EXPECT_NEAR(plain.GetCompleteIndex(i), R, 1e-13);
    EXPECT_NEAR(analytical.GetCompleteIndex(i), R, 1e-13);
    EXPECT_NEAR(numerical.GetCompleteIndex(i), R, 1e-13);
    const double a = analytical.GetIndexStdErr(i), n = numerical.GetIndexStdErr(i);
    if (row.se > std::numeric_limits<double>::max()) {
      EXPECT_EQ(a, -1.0);
    } else {
      // An index within 1e-13 of 1 leaves its gradient the rounding of
      // the doubles (1e-15 of it) at most.
      const double se = static_cast<double>(row.se);
      EXPECT_NEAR(a, se, 1e-9 * se + 1e-15);
    }
    if (row.se < 1) {
      EXPECT_FALSE(numerical.GetStdErrFailed(i));
      EXPECT_NEAR(n, a, 2e-4 * a + 1e-7);
      // Nothing for the quotients to drift on where the exact figure is 0.
      if (row.se == 0) {
        EXPECT_LT(n, 1e-12);
      }
    } else if (a < 0.0) {
      EXPECT_EQ(n, -1.0);
    } else if (n != -1.0) {
      EXPECT_NEAR(n, a, 1e-6 * a);
    }
  }
}

}  // namespace

// Without a cure fraction the survival base is e^-w, which underflows at
// long durations while the change of the survival with the proportion not
// cured does not (-e^eta e^((1 - e^eta) w) (1 - e^-w): -1 where e^eta is
// 1). The analytical standard error was 0 in every row past L (Scale 1), or
// some 1e10 from a base below the normal numbers (Scale 0.5); with RaceCoef
// -0.05 the exact standard errors run to 1e154, and with -0.5 beyond the
// doubles ("Error"). With RaceCoef 0.3 (e^eta above 1) the exact standard
// error is 0, where the numerical one's quotients |d|^(e^eta - 1) once
// drifted to 1e-7.
TEST(EdgeCohorts, FastFatalWithoutCure) {
  const struct {
    const char *sScale, *sShape, *sRaceCoef;
  } cases[] = {{"1", "2", "0"},     {"0.5", "2", "0"},     {"1", "1.5", "0"},
               {"1", "2", "-0.05"}, {"1", "2", "-0.5"},    {"0.5", "2", "0.3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Scale ") + c.sScale + ", Shape " + c.sShape + ", RaceCoef " + c.sRaceCoef);
    ExpectExactRows(FastFatal(c.sScale, c.sShape, c.sRaceCoef), 1975, 0);
  }
}

// An Exponential incidence of exponent 80 to 120 without a cure fraction:
// the integrals pass 1e154, and the numerical change of the cure fraction,
// once formed over I1 (I1 + dI1), was 0 at every step (the standard errors
// 20 % low, or 0 with only the cure fraction's variance). Every row's
// numerical standard error is the analytical one, which is the exact one.
TEST(EdgeCohorts, SteepExponentWithoutCure) {
  for (const char* sC0 : {"80", "95", "120"}) {
    SCOPED_TRACE(std::string("c0 ") + sC0);
    ExpectExactRows(SteepExponent(sC0, "1"), 2005, 0);
  }
}

// A steep age effect on a steep shape (AgeCoef 30, Shape 150): e^eta passes
// 1e16 while the Weibull term w = (0.3 t)^150 is below 2^-53, where the
// survival base B = (1 - pi) + pi e^-w rounds to 1 and S = B^E took the
// survival of 1 in place of e^(-E pi w): the indices of ages 64 to 81 were
// off (0.2773 at 75 where the exact figure is 0.0254) and the analytical
// standard errors ran to 1e221. The base's logarithm is formed from its
// change, ln(1 + pi (e^-w - 1)), and e^-w - 1 from w: every method's index
// and the analytical standard errors equal the exact figures.
TEST(EdgeCohorts, CureFractionOfABaseNearOne) {
  TCohortRecord record = DefaultCohortRecord();
  record["AgeCoef"] = "30";
  record["Shape"] = "150";
  const exact::Cohort reference(record, kPrevalenceYear);
  const Probe plain = Build(record, 2000, 2, kPlain);
  const Probe analytical = Build(record, 2000, 2, kAnalytical);
  const Probe numerical = Build(record, 2000, 2, kNumerical);
  int iApart = 0;
  for (int16_t i = 0; i < 86; ++i) {
    const double x = TPLook::RowMidAge(2, i);
    SCOPED_TRACE("x " + std::to_string(x));
    const exact::Cohort::Row row = reference.Index(x, 10);
    const double R = static_cast<double>(row.R), se = static_cast<double>(row.se);
    for (const Probe* p : {&plain, &analytical, &numerical}) EXPECT_NEAR(p->GetCompleteIndex(i), R, 1e-13);
    EXPECT_NEAR(analytical.GetIndexStdErr(i), se, 1e-9 * se + 1e-15);
    iApart += R > 1e-3 && R < 0.99 ? 1 : 0;
  }
  // The case shows: rows far from 0 and 1, and a base that rounds to 1
  // where E pi w does not vanish (diagnosed at 74, a year before).
  EXPECT_GT(iApart, 10);
  const double w = std::pow(0.3, 150.0), E = std::exp(30.0 * (74 - 60));
  EXPECT_EQ(velmora::CureBase(0.5, std::exp(-w)), 1.0);
  EXPECT_GT(E * 0.5 * w, 1.0);
}

// The survival table takes each rate from the model functions, whose base
// near 1 is formed from its change too: without a calendar effect (the
// table's year is the prevalence year for every duration) each rate is the
// exact survival, f S over f of the reference's node. Diagnosed at 62 two
// years before, B = 1 - 0.5 (1 - e^-w) with w = 0.6^150 rounds to 1 while
// e^eta pi w is 3e-8: a logarithm of the rounded base gives 100 there.
TEST(EdgeCohorts, SurvivalTableOfABaseNearOne) {
  TCohortRecord record = DefaultCohortRecord();
  record["AgeCoef"] = "30";
  record["Shape"] = "150";
  record["PeriodCoef"] = "0";
  const exact::Cohort reference(record, kPrevalenceYear);
  const Probe p = Build(record, 2000, 2, kPlain);
  ASSERT_EQ(p.GetCalcError(), 0);
  int iBelowOne = 0;
  for (int16_t g = 0; g < 17; ++g) {
    const double a = 5 * g + 2;
    for (int16_t d = 1; d <= 30; ++d) {
      exact::Real gradient[12];
      const exact::Real S = reference.Node(a, a + d, gradient) / std::pow(static_cast<exact::Real>(a), 2);
      EXPECT_NEAR(p.GetSurvivalRate(g, static_cast<int16_t>(d - 1)), static_cast<double>(100 * S),
                  1e-13 * static_cast<double>(100 * S))
          << "age " << a << ", duration " << d;
      iBelowOne += S < 1 && S > 0.99 ? 1 : 0;
    }
  }
  EXPECT_GT(iBelowOne, 0);
  EXPECT_EQ(velmora::CureBase(0.5, std::exp(-std::pow(0.6, 150.0))), 1.0);
}

// Numerical standard errors where the index moves far from linearly with
// the parameter over every step the search can resolve: a proportion not
// cured of 1e-6 or 0.001 with a steep age effect (e^eta up to 1e10 at 85+,
// so that pi e^eta is some 1e4), and a Scale of 1e-6 whose standard error,
// 0.0175, is far above it. The quotients of such rows come to agree only
// where the changes they rest on are a few units in the last place of the
// indices or terms they are the difference of; the search once settled
// there, on rounding over the step (AgeCoef 0.9527: 4.2e-5 at 85+ where
// the exact figure is 0.85, 0.023 where it is 1205.6, 837.5 where it is
// 834.47; Scale 1e-6: some 4 % off at ages 64 to 83). Every row is now the
// exact figure to 1e-3 of itself, or "Error" with the search's reason (it
// did not settle); its index is the exact one either way, and most rows
// keep their numbers.
TEST(EdgeCohorts, NumericalStandardErrorNeverRestsOnRounding) {
  const auto cohort = [](const char* sPropNotCured, const char* sAgeCoef) {
    TCohortRecord r = DefaultCohortRecord();
    r["PropNotCured"] = sPropNotCured;
    r["Scale"] = "0.3";
    r["Shape"] = "1.2";
    r["AgeCoef"] = sAgeCoef;
    return r;
  };
  TCohortRecord smallScale = DefaultCohortRecord();
  smallScale["Scale"] = "1e-6";
  smallScale["SurvCov2_2"] = "3.0625e-4";  // a standard error of 0.0175
  const struct {
    const char* name;
    TCohortRecord record;
    // Exact standard errors of two rows (single ages 2000-2010), as the
    // reference gives them: the fixture's figures, checked first.
    double x[2], se[2];
  } cases[] = {
      {"PropNotCured 1e-6, AgeCoef 0.9527", cohort("1e-6", "0.9527"), {82, 87}, {1205.6271, 0.8488149}},
      {"PropNotCured 1e-6, AgeCoef 0.5", cohort("1e-6", "0.5"), {80, 87}, {7.8646201, 241.99286}},
      {"PropNotCured 1e-6, AgeCoef 0.7", cohort("1e-6", "0.7"), {75, 84}, {7.5647796, 1911.5495}},
      {"PropNotCured 0.001, AgeCoef 0.5", cohort("0.001", "0.5"), {79, 87}, {2.6150227, 0}},
      {"PropNotCured 0.001, AgeCoef 0.95", cohort("0.001", "0.95"), {73, 77}, {1.4130226, 0.82574837}},
      {"Scale 1e-6 below its standard error 0.0175", smallScale, {70, 83}, {0.011897114, 0.012669298}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const exact::Cohort reference(c.record, kPrevalenceYear);
    for (int k = 0; k < 2; ++k) {
      if (c.se[k] == 0) continue;
      EXPECT_NEAR(static_cast<double>(reference.Index(c.x[k], 10).se), c.se[k], 1e-7 * c.se[k]) << c.x[k];
    }
    const Probe numerical = Build(c.record, 2000, 2, kNumerical);
    EXPECT_EQ(numerical.GetCalcError(), 0);
    const std::string report = numerical.GetReport();
    int iNumbers = 0;
    for (int16_t i = 0; i < 86; ++i) {
      const double x = TPLook::RowMidAge(2, i);
      SCOPED_TRACE("x " + std::to_string(x));
      const exact::Cohort::Row row = reference.Index(x, 10);
      const double se = static_cast<double>(row.se), n = numerical.GetIndexStdErr(i);
      EXPECT_NEAR(numerical.GetCompleteIndex(i), static_cast<double>(row.R), 1e-13);
      const std::string sLine = "\r\n" + std::string(TPLook::RowLabel(2, i).GetCString()) + "\t";
      const size_t at = report.find(sLine);
      ASSERT_NE(at, std::string::npos);
      const std::string line = report.substr(at + 2, report.find("\r\n", at + 2) - at - 2);
      if (n == -1.0) {
        EXPECT_TRUE(numerical.GetStdErrFailed(i));
        EXPECT_EQ(static_cast<int>(numerical.GetStdErrFailure(i)), static_cast<int>(TPLook::kStdErrNotSettled));
        EXPECT_EQ(line.substr(line.rfind('\t') + 1), "Error");
        continue;
      }
      EXPECT_FALSE(numerical.GetStdErrFailed(i));
      EXPECT_NEAR(n, se, 1e-3 * se + 1e-9);
      ++iNumbers;
    }
    EXPECT_GT(iNumbers, 55);
  }
}

// c0 = 200: a^200 overflows past a = 34.8, and every row from 35-39 on was a
// calculation error. The index, a ratio of integrals of a^c0 S, is defined,
// and so are its standard errors.
TEST(EdgeCohorts, ExponentOf200) {
  ExpectExactRows(SteepExponent("200", "0.45"), 2009, 0);
  const TCohortRecord record = SteepExponent("200", "0.45");
  const exact::Cohort reference(record, kPrevalenceYear);
  const Probe p = Build(record, 2009, 2, kPlain);
  EXPECT_EQ(p.GetCalcError(), 0);
  for (int16_t i = 0; i < 86; ++i)
    EXPECT_NEAR(p.GetCompleteIndex(i), static_cast<double>(reference.Index(TPLook::RowMidAge(2, i), 1).R), 1e-13)
        << "row " << i;
}

// The node-by-node forms (the index by the model functions, the gradient by
// TPLook::CalcDerivatives) where e^-w and a^c0 leave the doubles: both equal
// the exact figures, as the array forms above do. Without a cure fraction
// and with e^eta far below 1 (RaceCoef -5, Shape 4), e^-w is 0 from a
// duration of 5.3 years on while e^(-e^eta w) is some 1e-3 there: the
// survival from the underflowed base e^-w itself was 0, and the index some
// 1e-4 off.
TEST(EdgeCohorts, PlainFormsWhereValuesLeaveTheDoubles) {
  const struct {
    const char* name;
    TCohortRecord record;
    int16_t iInitial;
  } cases[] = {{"no cure, Scale 0.5", FastFatal("0.5", "2", "0"), 1975},
               {"no cure, RaceCoef -0.05", FastFatal("1", "2", "-0.05"), 1975},
               {"no cure, Shape 4, RaceCoef -5", FastFatal("1", "4", "-5"), 2005},
               {"c0 200", SteepExponent("200", "0.45"), 2009},
               {"c0 120 without cure", SteepExponent("120", "1"), 2005}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const exact::Cohort reference(c.record, kPrevalenceYear);
    Probe p = Build(c.record, c.iInitial, 0, kAnalytical);
    const int L = kPrevalenceYear - c.iInitial;
    for (int16_t i = 0; i < 18; ++i) {
      const double x = TPLook::RowMidAge(0, i);
      if (x <= L) continue;
      SCOPED_TRACE("x " + std::to_string(x));
      const exact::Cohort::Row row = reference.Index(x, L);
      p.LoadParameterSet(0);
      EXPECT_NEAR(p.CalcIndexAtAge(i), static_cast<double>(row.R), 1e-13);
      double g[12] = {};
      int iLast = -1;
      EXPECT_NEAR(p.IndexWithGradient(x, L, true, g, iLast), static_cast<double>(row.R), 1e-13);
      // A gradient beyond the doubles (e^((1 - e^eta) w) of a long
      // duration) is the standard errors' to refuse; the index stands.
      exact::Real dNorm = 0;
      bool bInDoubles = true;
      for (int k = 0; k < 6; ++k) {
        dNorm = std::max(dNorm, std::fabs(row.dR[k]));
        bInDoubles = bInDoubles && std::fabs(row.dR[k]) <= std::numeric_limits<double>::max();
      }
      if (!bInDoubles) continue;
      for (int k = 0; k < 6; ++k)
        EXPECT_NEAR(g[k], static_cast<double>(row.dR[k]), static_cast<double>(1e-9 * dNorm) + 1e-15)
            << "parameter " << k;
    }
  }
}

namespace {

// A cohort data file of one record: its field names and its values.
TCohortRecord ReadOneRecord(const std::string& sPath) {
  std::ifstream in(sPath, std::ios::binary);
  const auto cells = [&in] {
    std::string sLine;
    std::getline(in, sLine);
    if (!sLine.empty() && sLine.back() == '\r') sLine.pop_back();
    std::vector<std::string> v;
    std::stringstream line(sLine);
    for (std::string s; std::getline(line, s, ',');) v.push_back(s);
    return v;
  };
  const std::vector<std::string> names = cells(), values = cells();
  EXPECT_EQ(names.size(), values.size()) << sPath;
  TCohortRecord r;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) r[names[i]] = values[i];
  return r;
}

}  // namespace

// No cure fraction, Scale 1, Shape 4 and RaceCoef 0.5 (site 1020), single
// ages diagnosed from 1995: e^eta is a little below 1 at the long durations
// of the ages up to 39, where the change of the survival with the
// proportion not cured, e^((1 - e^eta) w), is 1e150 and beyond. At 39 the
// analytical standard error is 1.6e149; the numerical search once settled
// there on 2.6e-12 with its status good, its quotients 6e-11 and 1.3e-10 of
// one change of R that the halved step left as it was. Every row's
// numerical standard error is the analytical one or says "Error"; where
// the analytical one is beyond the doubles, "Error".
TEST(EdgeCohorts, NoCureShapeFourNumericalErrorNeverANumberOfItsOwn) {
  const TCohortRecord record = ReadOneRecord(VELMORA_SOURCE_DIR "/tests/engine/data/no-cure-shape4.txt");
  const XqString kRace("Race");
  TMemoryParameterSource source({record});
  const auto build = [&](bool bAnalytical) {
    return TPLook(&source, 1, 1995, kPrevalenceYear, 2, bAnalytical, !bAnalytical, false, 65.0, 1, kSite, kSex, kRace,
                  kNone, nullptr, nullptr, nullptr, nullptr, false, 0, 0, false);
  };
  const TPLook analytical = build(true), numerical = build(false);
  ASSERT_EQ(analytical.GetCalcError(), 0);
  ASSERT_EQ(numerical.GetCalcError(), 0);
  EXPECT_NEAR(analytical.GetIndexStdErr(39), 1.61e149, 0.01e149);
  // The standard error's text in the report's line of row i.
  const std::string report = numerical.GetReport();
  const auto shown = [&report](int16_t i) {
    const std::string sStart = "\r\n" + std::string(TPLook::RowLabel(2, i).GetCString()) + "\t";
    const size_t at = report.find(sStart);
    if (at == std::string::npos) return std::string("(no line)");
    const size_t end = report.find("\r\n", at + 2);
    const std::string line = report.substr(at + 2, end - at - 2);
    return line.substr(line.rfind('\t') + 1);
  };
  int iNumbers = 0;
  for (int16_t i = 0; i < 86; ++i) {
    SCOPED_TRACE("age " + std::string(TPLook::RowLabel(2, i).GetCString()));
    EXPECT_EQ(numerical.GetCompleteIndex(i), analytical.GetCompleteIndex(i));
    const double a = analytical.GetIndexStdErr(i), n = numerical.GetIndexStdErr(i);
    if (n == -1.0) {
      EXPECT_TRUE(numerical.GetStdErrFailed(i));
      EXPECT_EQ(shown(i), "Error");
      continue;
    }
    EXPECT_FALSE(numerical.GetStdErrFailed(i));
    ASSERT_GE(a, 0.0) << "numerical " << n;
    // Within 1e-3 of the analytical one; two figures of 1e-12 and less are
    // both 0 to the window.
    EXPECT_NEAR(n, a, 1e-3 * a + 1e-12);
    ++iNumbers;
  }
  EXPECT_GT(iNumbers, 40);
}
