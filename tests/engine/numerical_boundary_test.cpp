// Numerical standard errors of the completeness index where a parameter set
// ends between the last two Simpson nodes of an integral: the upper end then
// takes another set than every node below it. The numerical method must
// still settle on the gradient and the covariance the analytical one takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_source.h"
#include "pLook.h"

namespace {

const XqString kSite("Site"), kSex("Sex"), kNone("");

// Each set with its own survival, cure and covariance, so that a node given
// the wrong set, or a row given the wrong set's covariance, shows.
TCohortRecord Set(int iSet, const char* sStartAge, const char* sEndAge, const char* sStartYear,
                  const char* sEndYear) {
  TCohortRecord r = DefaultCohortRecord();
  r["StartAge"] = sStartAge;
  r["EndAge"] = sEndAge;
  r["StartYear"] = sStartYear;
  r["EndYear"] = sEndYear;
  r["PropNotCured"] = std::to_string(0.35 + 0.12 * iSet);
  r["Scale"] = std::to_string(0.25 + 0.07 * iSet);
  r["TrendBest"] = "1";
  r["CTTrend"] = "0.02";
  const double dVar = 0.0005 * (1 + 2 * iSet);
  for (int i = 1; i <= 6; ++i) r["SurvCov" + std::to_string(i) + "_" + std::to_string(i)] = std::to_string(dVar);
  r["SurvCov1_2"] = std::to_string(0.2 * dVar);
  r["SurvCov2_3"] = std::to_string(-0.3 * dVar);
  return r;
}

}  // namespace

TEST(PLookStandardErrorAtSetBoundary, NumericalAgreesWithAnalytical) {
  // With L = 10 and the prevalence year 2010 the upper ends are the age x at
  // diagnosis year 2010 and the age x - 10 at year 2000; their lower
  // neighbours lie just below those ages and years.
  const struct {
    const char* name;
    std::vector<TCohortRecord> records;
    int16_t scheme;
  } cases[] = {
      // Five-year rows: x = 47 ends at age 47, x - L at age 37.
      {"age bands starting at 37 and 47",
       {Set(0, "0", "36", "1890", "2010"), Set(1, "37", "46", "1890", "2010"), Set(2, "47", "87", "1890", "2010")},
       0},
      // Single-year rows: every row's two upper ends start a period.
      {"periods starting at 2000 and 2010",
       {Set(0, "0", "87", "1890", "1999"), Set(1, "0", "87", "2000", "2009"), Set(2, "0", "87", "2010", "2010")},
       2},
      {"both",
       {Set(0, "0", "46", "1890", "2009"), Set(1, "0", "46", "2010", "2010"), Set(2, "47", "87", "1890", "2009"),
        Set(3, "47", "87", "2010", "2010")},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryParameterSource source(c.records);
    const auto build = [&](bool bAnalytical, bool bNumerical) {
      return TPLook(&source, 1, 2000, 2010, c.scheme, bAnalytical, bNumerical, false, 65.0,
                    static_cast<int16_t>(c.records.size()), kSite, kSex, kNone, kNone, nullptr, nullptr, nullptr,
                    nullptr, false, 0, 0, false);
    };
    TPLook analytical = build(true, false);
    TPLook numerical = build(false, true);
    ASSERT_EQ(analytical.GetCalcError(), 0);
    ASSERT_EQ(numerical.GetCalcError(), 0);
    int iCompared = 0;
    for (int16_t r = 0; r < TPLook::RowCount(c.scheme); ++r) {
      const double a = analytical.GetIndexStdErr(r), n = numerical.GetIndexStdErr(r);
      EXPECT_NEAR(analytical.GetCompleteIndex(r), numerical.GetCompleteIndex(r),
                  1e-13 * numerical.GetCompleteIndex(r))
          << "row " << r;
      if (TPLook::RowMidAge(c.scheme, r) <= 10) continue;
      ASSERT_GT(a, 0.0) << "row " << r;
      EXPECT_NEAR(n, a, 1e-4 * a + 5e-8) << "row " << r;
      ++iCompared;
    }
    EXPECT_GT(iCompared, 10);
  }
}
