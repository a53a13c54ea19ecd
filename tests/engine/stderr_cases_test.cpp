// Numerical standard errors on cohorts at the edges of the survival model: a
// steep Weibull shape, where e^-w underflows long before the survival does,
// and a proportion not cured of 1, where a shift upwards leaves the model's
// domain. Every row's numbers are checked against the analytical method,
// which computes the same index and its gradient by other arithmetic: a
// row either agrees with it or says that its standard error failed, and its
// index is kept either way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "memory_source.h"
#include "pLook.h"

namespace {

const XqString kSite("Site"), kSex("Sex"), kNone("");

struct TwoRuns {
  TPLook analytical, numerical;
};

TwoRuns Compute(const std::vector<TCohortRecord>& records, int16_t iScheme) {
  TMemoryParameterSource source(records);
  const auto build = [&](bool bAnalytical) {
    return TPLook(&source, 1, 2000, 2010, iScheme, bAnalytical, !bAnalytical, false, 65.0,
                  static_cast<int16_t>(records.size()), kSite, kSex, kNone, kNone, nullptr, nullptr, nullptr, nullptr,
                  false, 0, 0, false);
  };
  return TwoRuns{build(true), build(false)};
}

// A realistic single-set cohort with the survival covariances of a fit
// (correlated scale and shape), so that every parameter takes part.
TCohortRecord Cohort(const char* sPropNotCured, const char* sShape) {
  TCohortRecord r = DefaultCohortRecord();
  r["PropNotCured"] = sPropNotCured;
  r["Shape"] = sShape;
  r["SurvCov1_2"] = "0.0002";
  r["SurvCov2_3"] = "-0.0003";
  r["SurvCov3_5"] = "0.0001";
  return r;
}

// The index text of a row as the report writes it.
std::string IndexText(double R) {
  char s[32];
  std::snprintf(s, sizeof s, "%8.4f", 100.0 * R);
  return s;
}

// Every row: the numerical index equals the analytical one; its standard
// error agrees with the analytical one, or the row is one of iFailed and
// says so (-1, "Error" in the report, its index kept). No row is a
// calculation error.
void ExpectRows(const TwoRuns& run, int16_t iScheme, const std::set<int>& failed) {
  const TPLook& a = run.analytical;
  const TPLook& n = run.numerical;
  EXPECT_EQ(n.GetCalcError(), 0);
  EXPECT_EQ(n.GetStdErrFailed(), failed.empty() ? 0 : 1);
  const std::string report = n.GetReport();
  EXPECT_EQ(report.find("nan"), std::string::npos) << report;
  for (int16_t r = 0; r < TPLook::RowCount(iScheme); ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    const double R = a.GetCompleteIndex(r);
    ASSERT_TRUE(std::isfinite(R));
    EXPECT_NEAR(n.GetCompleteIndex(r), R, 1e-13);
    const double se = a.GetIndexStdErr(r);
    char line[96];
    if (failed.count(r) != 0) {
      // A failed row's exact standard error is beyond the doubles: the
      // analytical method says so too.
      EXPECT_EQ(se, -1.0);
      EXPECT_TRUE(n.GetStdErrFailed(r));
      EXPECT_EQ(n.GetIndexStdErr(r), -1.0);
      std::snprintf(line, sizeof line, "\r\n%s\t%f\t%s\tError\r\n", TPLook::RowLabel(iScheme, r).GetCString(),
                    TPLook::RowMidAge(iScheme, r), IndexText(R).c_str());
    } else {
      ASSERT_GE(se, 0.0);
      EXPECT_FALSE(n.GetStdErrFailed(r));
      // The two methods agree to the refinement's tolerance (1e-6 on each
      // quotient), far below what the window shows (1e-6 of a percent).
      EXPECT_NEAR(n.GetIndexStdErr(r), se, 2e-4 * se + 1e-7);
      std::snprintf(line, sizeof line, "\r\n%s\t%f\t%s\t%8.4f\r\n", TPLook::RowLabel(iScheme, r).GetCString(),
                    TPLook::RowMidAge(iScheme, r), IndexText(n.GetCompleteIndex(r)).c_str(),
                    100.0 * n.GetIndexStdErr(r));
    }
    EXPECT_NE(report.find(line), std::string::npos) << line;
  }
}

}  // namespace

// A shape of 40 or 150 makes w = (lambda t)^gamma overflow its exponential
// beyond a few years of duration; the survival there is that of the cured
// and finite, and so is every shifted survival. Every row has its standard
// error, equal to the analytical one.
TEST(NumericalStandardErrorCases, SteepWeibullShape) {
  for (const char* sShape : {"40", "150"}) {
    for (int16_t iScheme : {0, 2}) {
      SCOPED_TRACE(std::string("Shape ") + sShape + ", scheme " + std::to_string(iScheme));
      const TwoRuns run = Compute({Cohort("0.5", sShape)}, iScheme);
      ExpectRows(run, iScheme, {});
      // The old ages do have a standard error of their own.
      EXPECT_GT(run.numerical.GetIndexStdErr(TPLook::RowCount(iScheme) - 1), 1e-6);
    }
  }
}

// Nobody cured: a proportion not cured shifted above 1 makes the survival
// base negative at long durations, where the model has no value, so from
// the age group 55-59 on no step above 1 is large enough for the index to
// tell. Those rows take the derivative below 1 instead, on one side, and
// agree with the analytical method like every other row; none fails, and
// the cohort is no calculation error.
TEST(NumericalStandardErrorCases, NoCureTakesTheDerivativeBelowOne) {
  for (const char* sScale : {"0.3", "1"}) {
    SCOPED_TRACE(std::string("Scale ") + sScale);
    TCohortRecord r = Cohort("1", "1.2");
    r["Scale"] = sScale;
    const TwoRuns run = Compute({r}, 0);
    ExpectRows(run, 0, {});
    // The old ages have no value just above 1: their derivative is one-sided.
    TPLook shifted = run.numerical;
    shifted.ShiftParameter(0, 1e-12);
    EXPECT_TRUE(std::isnan(shifted.CalcIndexAtAge(17)));
  }
}

// Nobody cured with a steep shape: the survival base e^-w of every
// duration beyond a few years is below the smallest number, and a cure
// fraction c gives those diagnoses a survival of about c^E, whose quotients
// c^(E - 1) head for no limit as c shrinks (without bound where e^eta is
// below 1). Such a row has no derivative on either side: it gives up,
// keeps its index and says so, and the analytical method, whose exact
// terms e^((1 - e^eta) w) are beyond the doubles there, says "Error" for
// it too; the rows within the follow-up keep their standard error of 0.
TEST(NumericalStandardErrorCases, SteepNoCureHasNoDerivative) {
  const TwoRuns run = Compute({Cohort("1", "40")}, 0);
  std::set<int> failed;
  for (int16_t i = 0; i < 18; ++i)
    if (run.numerical.GetStdErrFailed(i)) failed.insert(i);
  ExpectRows(run, 0, failed);
  EXPECT_EQ(failed.count(17), 1u);
  for (int i : failed) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_GT(TPLook::RowMidAge(0, static_cast<int16_t>(i)), 10.0);
    // The model has values at every step; the quotients do not settle.
    EXPECT_EQ(static_cast<int>(run.numerical.GetStdErrFailure(static_cast<int16_t>(i))), static_cast<int>(TPLook::kStdErrNotSettled));
    // (R0 - R(1 - c)) / c for c = 1e-3, 1e-6, 1e-9 by the model functions:
    // still drifting by far more than the search's tolerance (1e-6), where a
    // derivative would have them settle.
    double dLast = std::numeric_limits<double>::quiet_NaN();
    for (double c : {1e-3, 1e-6, 1e-9}) {
      TPLook below = run.numerical;
      const double R0 = below.CalcIndexAtAge(static_cast<int16_t>(i));
      below.ShiftParameter(0, -c);
      const double q = (R0 - below.CalcIndexAtAge(static_cast<int16_t>(i))) / c;
      if (!std::isnan(dLast)) {
        EXPECT_GT(std::fabs(q - dLast), 1e-3) << "c " << c;
      }
      dLast = q;
    }
  }
}

// The index of every row is the model's: a steep shape's Weibull term from
// two factors out of range once gave a survival of 1 to diagnoses long ago.
// Here each row's index is computed once more node by node by the model
// functions.
TEST(NumericalStandardErrorCases, SteepShapeIndexIsTheModels) {
  for (const char* sScale : {"0.3", "2"}) {
    SCOPED_TRACE(std::string("Scale ") + sScale);
    TCohortRecord r = Cohort("0.5", "150");
    r["Scale"] = sScale;
    const TwoRuns run = Compute({r}, 0);
    for (int16_t i = 0; i < 18; ++i) {
      TPLook plain = run.analytical;
      EXPECT_NEAR(run.analytical.GetCompleteIndex(i), plain.CalcIndexAtAge(i), 1e-12) << "row " << i;
      EXPECT_NEAR(run.numerical.GetCompleteIndex(i), plain.CalcIndexAtAge(i), 1e-12) << "row " << i;
    }
    ExpectRows(run, 0, {});
  }
}

// The rows' searches, failed ones included, run on the calculation's
// threads: one thread and many give the same numbers, flags and report.
// The single ages on the optimised build; under the sanitizers, where the
// failed rows' searches take minutes, the five-year rows, which hold failed
// rows among computed ones too.
TEST(NumericalStandardErrorCases, SameOnAnyNumberOfThreads) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int16_t kScheme = 0;
#else
  constexpr int16_t kScheme = 2;
#endif
  const std::vector<TCohortRecord> records = {Cohort("1", "40")};
  TMemoryParameterSource source(records);
  const auto run = [&](int iThreads) {
    TPLook p(&source, 0, 2000, 2010, kScheme, false, true, false, 65.0, 1, kSite, kSex, kNone, kNone, nullptr,
             nullptr, nullptr, nullptr, false, 0, 0, false);
    p.SetThreadCount(iThreads);
    p.LoadParameters(&source, 1);
    p.Calculate(nullptr, 0);
    return p;
  };
  const TPLook one = run(1), many = run(8);
  EXPECT_EQ(one.GetStdErrFailed(), 1);
  EXPECT_STREQ(one.GetReport(), many.GetReport());
  int iFailed = 0;
  for (int16_t r = 0; r < TPLook::RowCount(kScheme); ++r) {
    iFailed += one.GetStdErrFailed(r) ? 1 : 0;
    EXPECT_EQ(one.GetIndexStdErr(r), many.GetIndexStdErr(r)) << r;
    EXPECT_EQ(one.GetStdErrFailed(r), many.GetStdErrFailed(r)) << r;
  }
  // Failed rows among computed ones.
  EXPECT_LT(iFailed, TPLook::RowCount(kScheme) - 1);
}

// Age bands cured, nobody cured and half cured (0-29, 30-59, 60-87): the
// rows that reach the middle band at long durations find no step above 1
// for its proportion not cured, take their derivative below it, and agree
// with the analytical method like every other row.
TEST(NumericalStandardErrorCases, BandsWithoutCureHaveTheirStandardErrors) {
  const char* const sProp[3] = {"0", "1", "0.5"};
  const char* const sAges[3][2] = {{"0", "29"}, {"30", "59"}, {"60", "87"}};
  std::vector<TCohortRecord> records;
  for (int b = 0; b < 3; ++b) {
    TCohortRecord r = Cohort(sProp[b], "1.2");
    r["StartAge"] = sAges[b][0];
    r["EndAge"] = sAges[b][1];
    records.push_back(r);
  }
  for (int16_t iScheme : {0, 2}) {
    SCOPED_TRACE("scheme " + std::to_string(iScheme));
    ExpectRows(Compute(records, iScheme), iScheme, {});
  }
}
