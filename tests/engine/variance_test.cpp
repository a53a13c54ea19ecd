// Standard errors of the completeness index: the analytic gradient, the
// analytical and numerical standard errors, the prevalence variances and the
// all-ages variance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "memory_source.h"
#include "pLook.h"

namespace {

struct Probe : TPLook {
  using TPLook::bAllAgesVar;
  using TPLook::CombinedCovariance;
  using TPLook::dCTTrend;
  using TPLook::dInc;
  using TPLook::dRelativeRisk;
  using TPLook::IndexWithGradient;
  using TPLook::LoadParameterSet;
  using TPLook::ParameterCount;
  using TPLook::ParameterSlot;
  using TPLook::TPLook;
};

struct Inputs {
  int16_t initial = 2000;
  int16_t prevalence = 2010;
  int16_t scheme = 0;
  bool analytical = false;
  bool numerical = false;
  int16_t minYear = 0;
  bool allAges = false;
  const double* counts = nullptr;
  const double* population = nullptr;
};

const XqString kSite("Site"), kSex("Sex"), kNone("");

Probe Build(const std::vector<TCohortRecord>& records, const Inputs& in = {}) {
  TMemoryParameterSource source(records);
  return Probe(&source, 1, in.initial, in.prevalence, in.scheme, in.analytical, in.numerical, false, 65.0,
               static_cast<int16_t>(records.size()), kSite, kSex, kNone, kNone, in.counts, in.population, nullptr,
               nullptr, false, 0, in.minYear, in.allAges);
}

enum TMethod { kPlain, kAnalytical, kNumerical };

// The inputs of a run with the standard errors of one method.
Inputs Method(TMethod method) {
  Inputs in;
  in.analytical = method == kAnalytical;
  in.numerical = method == kNumerical;
  return in;
}

using Edit = std::function<void(TCohortRecord&)>;

std::vector<TCohortRecord> One(const Edit& edit = nullptr) {
  TCohortRecord r = DefaultCohortRecord();
  if (edit) edit(r);
  return {r};
}

// A calendar trend that reaches the years of diagnosis before 1973.
void Trend(TCohortRecord& r) {
  r["TrendBest"] = "1";
  r["CTTrend"] = "0.03";
}

void Polynomial(TCohortRecord& r) {
  r["Model"] = "Polynomial";
  const char* c[7] = {"-2", "0.9", "-0.3", "0.05", "0.02", "-0.01", "0.004"};
  for (int k = 0; k < 7; ++k) r["Inc" + std::to_string(k + 1)] = c[k];
  for (int i = 1; i <= 7; ++i)
    for (int j = i; j <= 7; ++j)
      r["IncCov" + std::to_string(i) + "_" + std::to_string(j)] = i == j ? "0.002" : (j == i + 1 ? "0.0005" : "0");
}

// Survival parameters with covariances off the diagonal, so that every
// entry of the matrix takes part.
void Correlated(TCohortRecord& r) {
  r["SurvCov1_2"] = "0.0002";
  r["SurvCov2_3"] = "-0.0003";
  r["SurvCov3_5"] = "0.0001";
  r["SurvCov1_6"] = "0.0004";  // c0 with the proportion not cured
}

std::vector<TCohortRecord> AgeBands(const Edit& young, const Edit& old) {
  TCohortRecord a = DefaultCohortRecord(), b = DefaultCohortRecord();
  a["EndAge"] = "44";
  b["StartAge"] = "45";
  if (young) young(a);
  if (old) old(b);
  return {a, b};
}

// Central difference of the discretised index of row r in parameter k,
// extrapolated (Richardson) to remove the step's second-order error.
double NumericDerivative(Probe& p, int row, int k) {
  double* slot = p.ParameterSlot(k);
  const double saved = *slot;
  const double h = 1e-3 * std::max(std::fabs(saved), 0.05);
  auto at = [&](double step) {
    *slot = saved + step;
    const double R = p.CalcIndexAtAge(row);
    *slot = saved;
    return R;
  };
  const double d1 = (at(h) - at(-h)) / (2 * h);
  const double d2 = (at(h / 2) - at(-h / 2)) / h;
  return (4 * d2 - d1) / 3;
}

}  // namespace

// The gradient of R(L) that the delta method integrates is the derivative of
// the very index that is computed: of the discretised R, for both models,
// with a calendar trend before 1973, years raised to the lowest year and a
// relative-risk factor on the linear predictor.
TEST(PLookGradient, MatchesDifferencesOfTheIndex) {
  struct Case {
    const char* name;
    Edit edit;
    int16_t minYear;
    double rho;
  };
  const Case cases[] = {
      {"exponential", Correlated, 0, 1.0},
      {"exponential, trend",
       [](TCohortRecord& r) {
         Correlated(r);
         Trend(r);
       },
       0, 1.0},
      {"polynomial, trend",
       [](TCohortRecord& r) {
         Polynomial(r);
         Trend(r);
       },
       0, 1.0},
      {"lowest year and relative risk", Trend, 1950, 1.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.minYear = c.minYear;
    Probe p = Build(One(c.edit), in);
    ASSERT_EQ(p.GetCalcError(), 0);
    p.dRelativeRisk = c.rho;
    p.LoadParameterSet(0);
    for (int row : {2, 9, 17}) {  // x = 12, 47, 87 with L = 10
      SCOPED_TRACE("row " + std::to_string(row));
      const double x = TPLook::RowMidAge(0, row);
      double g[12];
      int last = -1;
      const double R = p.IndexWithGradient(x, 10, true, g, last);
      EXPECT_EQ(last, 0);
      EXPECT_NEAR(R, p.CalcIndexAtAge(row), 1e-15);
      for (int k = 0; k < p.ParameterCount(); ++k) {
        const double numeric = NumericDerivative(p, row, k);
        EXPECT_NEAR(g[k], numeric, 1e-7 * std::fabs(numeric) + 1e-13) << "parameter " << k;
      }
    }
  }
}

TEST(PLookGradient, ShiftParameterReachesOneMember) {
  Probe p = Build(One(Polynomial));
  p.LoadParameterSet(0);
  const double before[5] = {p.GetPropNotCured(), p.GetScale(), p.GetShape(), p.GetAgeCoef(), p.GetPeriodCoef()};
  double inc[7];
  for (int k = 0; k < 7; ++k) inc[k] = p.GetIncidenceCoef(static_cast<int16_t>(k));
  for (int k = -1; k <= 12; ++k) {
    SCOPED_TRACE(k);
    p.ShiftParameter(k, 0.5);
    const double now[5] = {p.GetPropNotCured(), p.GetScale(), p.GetShape(), p.GetAgeCoef(), p.GetPeriodCoef()};
    for (int m = 0; m < 5; ++m) EXPECT_NEAR(now[m] - before[m], m == k ? 0.5 : 0.0, 1e-12);
    for (int m = 0; m < 7; ++m)
      EXPECT_NEAR(p.GetIncidenceCoef(static_cast<int16_t>(m)) - inc[m], m + 5 == k ? 0.5 : 0.0, 1e-12);
    p.ShiftParameter(k, -0.5);
  }
}

// The two methods estimate the same standard error: the numerical one from
// difference quotients of the index, the analytical one from the integrated
// derivatives. A survival covariance of zeros leaves the incidence's share.
TEST(PLookStandardError, NumericalAgreesWithAnalytical) {
  const struct {
    const char* name;
    Edit edit;
    int16_t scheme;
  } cases[] = {
      {"exponential", Correlated, 0},
      {"exponential, trend", Trend, 1},
      {"polynomial, trend",
       [](TCohortRecord& r) {
         Polynomial(r);
         Trend(r);
         Correlated(r);
       },
       0},
      {"no survival covariance",
       [](TCohortRecord& r) {
         for (int i = 1; i <= 6; ++i)
           for (int j = i; j <= 6; ++j) r["SurvCov" + std::to_string(i) + "_" + std::to_string(j)] = "0";
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.scheme = c.scheme;
    Probe analytical = Build(One(c.edit), in);
    Probe numerical = analytical;
    analytical.CalcIndexAnalyticalVar();
    numerical.CalcIndexNumericalVar();
    ASSERT_EQ(numerical.GetCalcError(), 0);
    for (int16_t r = 0; r < TPLook::RowCount(c.scheme); ++r) {
      const double a = analytical.GetIndexStdErr(r), n = numerical.GetIndexStdErr(r);
      // The same index, the analytical one by its own arithmetic: equal to rounding.
      EXPECT_NEAR(analytical.GetCompleteIndex(r), numerical.GetCompleteIndex(r), 1e-13 * numerical.GetCompleteIndex(r))
          << "row " << r;
      if (TPLook::RowMidAge(c.scheme, r) <= 10) {
        EXPECT_EQ(a, 0.0) << "row " << r;
        EXPECT_EQ(n, 0.0) << "row " << r;
      } else {
        EXPECT_GT(a, 0.0) << "row " << r;
        EXPECT_NEAR(n, a, 1e-4 * a) << "row " << r;
      }
    }
    // Both reports carry the index and its standard error.
    for (const Probe* p : {&analytical, &numerical}) {
      const std::string report = p->GetReport();
      EXPECT_EQ(report.rfind("AGE, Length FU = 10\r\n", 0), 0u);
      const std::string first =
          c.scheme == 0 ? "\r\n0-4\t2.000000\t100.0000\t  0.0000\r\n" : "\r\n0\t0.000000\t100.0000\t  0.0000\r\n";
      EXPECT_NE(report.find(first), std::string::npos) << report;
      char line[80];
      std::snprintf(line, sizeof line, "\r\n85+\t87.000000\t%8.4f\t%8.4f\r\n",
                    100 * p->GetCompleteIndex(TPLook::RowCount(c.scheme) - 1),
                    100 * p->GetIndexStdErr(TPLook::RowCount(c.scheme) - 1));
      EXPECT_NE(report.find(line), std::string::npos) << report;
    }
  }
}

// With several parameter sets (age bands, periods, both) the numerical
// gradient shifts a parameter of every set and evaluates the index node by
// node as the index itself is computed, so it settles on the gradient the
// analytical method integrates; both use the covariance of the set next to
// the row's upper end. No row is an error, and the indices are the same.
TEST(PLookStandardError, NumericalAgreesWithAnalyticalOnSeveralSets) {
  auto periods = [](const Edit& edit, const char* const (*q)[3], int n) {
    std::vector<TCohortRecord> records;
    for (int i = 0; i < n; ++i) {
      TCohortRecord r = DefaultCohortRecord();
      r["StartYear"] = q[i][0];
      r["EndYear"] = q[i][1];
      r["PropNotCured"] = q[i][2];
      if (edit) edit(r);
      records.push_back(r);
    }
    return records;
  };
  const char* const twoPeriods[2][3] = {{"1890", "1989", "0.3"}, {"1990", "2004", "0.6"}};
  // Two age bands of three periods each, the older band with its own scale.
  auto bandsAndPeriods = [&](const Edit& edit) {
    const char* const three[3][3] = {{"1890", "1959", "0.7"}, {"1960", "1994", "0.55"}, {"1995", "2004", "0.4"}};
    std::vector<TCohortRecord> records;
    const char* const bands[2][2] = {{"0", "44"}, {"45", "87"}};
    for (const auto& band : bands) {
      for (auto& r : periods(edit, three, 3)) {
        r["StartAge"] = band[0];
        r["EndAge"] = band[1];
        if (std::string(band[0]) == "45") r["Scale"] = "0.45";
        records.push_back(r);
      }
    }
    return records;
  };
  const struct {
    const char* name;
    std::vector<TCohortRecord> records;
    int16_t scheme;
  } cases[] = {
      {"two periods", periods(nullptr, twoPeriods, 2), 0},
      {"bands and periods, trend", bandsAndPeriods([](TCohortRecord& r) {
         Trend(r);
         Correlated(r);
       }),
       1},
      {"bands and periods, polynomial", bandsAndPeriods([](TCohortRecord& r) {
         Polynomial(r);
         Correlated(r);
       }),
       0},
      {"bands and periods, each set its own covariance", [&] {
         std::vector<TCohortRecord> records = bandsAndPeriods(Correlated);
         for (size_t s = 0; s < records.size(); ++s) {
           const double f = 1.0 + 0.7 * static_cast<double>(s);
           for (const char* name : {"SurvCov1_1", "SurvCov2_2", "SurvCov3_3", "SurvCov4_4", "SurvCov5_5"})
             records[s][name] = std::to_string(0.001 * f * f);
           records[s]["SurvCov1_2"] = std::to_string(0.0002 * f);
           records[s]["SurvCov1_6"] = std::to_string(-0.0004 * f);
         }
         return records;
       }(),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in;
    in.scheme = c.scheme;
    Probe analytical = Build(c.records, in);
    Probe numerical = analytical;
    analytical.CalcIndexAnalyticalVar();
    numerical.CalcIndexNumericalVar();
    EXPECT_EQ(numerical.GetCalcError(), 0);
    for (int16_t r = 0; r < TPLook::RowCount(c.scheme); ++r) {
      const double a = analytical.GetIndexStdErr(r), n = numerical.GetIndexStdErr(r);
      // The same index, the analytical one by its own arithmetic: equal to rounding.
      EXPECT_NEAR(analytical.GetCompleteIndex(r), numerical.GetCompleteIndex(r), 1e-13 * numerical.GetCompleteIndex(r))
          << "row " << r;
      ASSERT_GE(n, 0.0) << "row " << r;
      EXPECT_NEAR(n, a, 1e-4 * a + 5e-8) << "row " << r;
    }
    EXPECT_EQ(std::string(numerical.GetReport()).find("Error"), std::string::npos);
  }
}

// An index that is no number makes its own row an error, and no other: the
// rows whose index is 1 by definition (x <= L) and the rows computed from
// the other age band keep their index and standard error, as the
// analytical method keeps them. Here the older band's proportion not cured
// of 3 leaves the model's domain once its survival base turns negative.
TEST(PLookStandardError, IndexWithoutNumberMarksOnlyItsRow) {
  const std::vector<TCohortRecord> records = AgeBands(nullptr, [](TCohortRecord& r) { r["PropNotCured"] = "3"; });
  Probe numerical = Build(records, Method(kNumerical)), analytical = Build(records, Method(kAnalytical));
  EXPECT_EQ(numerical.GetCalcError(), 1);
  const std::string report = numerical.GetReport();
  EXPECT_EQ(report.find("nan"), std::string::npos);
  int iErrors = 0, iKept = 0;
  for (int16_t r = 0; r < 18; ++r) {
    SCOPED_TRACE(r);
    const double x = TPLook::RowMidAge(0, r);
    const bool bError = analytical.GetIndexStdErr(r) == -1.0 && analytical.GetCompleteIndex(r) == 0.0;
    char line[96];
    if (bError) {
      ++iErrors;
      EXPECT_EQ(numerical.GetCompleteIndex(r), 0.0);
      EXPECT_EQ(numerical.GetIndexStdErr(r), -1.0);
      std::snprintf(line, sizeof line, "\r\n%s\t%f\tError\tError\r\n", TPLook::RowLabel(0, r).GetCString(), x);
    } else {
      ++iKept;
      EXPECT_NEAR(numerical.GetCompleteIndex(r), analytical.GetCompleteIndex(r), 1e-13);
      const double a = analytical.GetIndexStdErr(r), n = numerical.GetIndexStdErr(r);
      if (x <= 10) {
        EXPECT_EQ(numerical.GetCompleteIndex(r), 1.0);
        EXPECT_EQ(n, 0.0);
      } else {
        EXPECT_NEAR(n, a, 1e-4 * a);
      }
      std::snprintf(line, sizeof line, "\r\n%s\t%f\t%8.4f\t%8.4f\r\n", TPLook::RowLabel(0, r).GetCString(), x,
                    100 * numerical.GetCompleteIndex(r), 100 * n);
    }
    EXPECT_NE(report.find(line), std::string::npos) << line << report;
  }
  // Both kinds of row are there: the fixture shows the fault.
  EXPECT_GT(iErrors, 0);
  EXPECT_GT(iKept, 4);
}

// The step search of the numerical gradient near a proportion not cured of
// 1 (a cure fraction of 0): a shift up pushes the proportion above 1, where
// the survival base turns negative at long durations and the shifted index
// is no number. The search halves the step past such shifts; just below 1 it
// finds steps inside the domain and agrees with the analytical standard
// error in every row. At 1 itself the rows of long durations find no step
// above 1 and take the derivative below it, which agrees with the analytical
// one. With a scale of 25 the survival base e^-w of most durations is below
// the smallest number, and where e^eta is below 1 a cure fraction c adds a
// survival of c^E, whose quotients c^(E - 1) grow without bound: those rows
// give up within the search's bounds (the run ends by itself; the test has
// no time limit of its own to hit), keep their index and show "Error" for
// their standard error alone, and the other rows keep their values. The
// cohort is no calculation error.
TEST(PLookStandardError, StepSearchEndsNearNoCure) {
  for (const char* sProp : {"1", "0.99995", "0.9999"}) {
    for (const char* sScale : {"0.3", "25"}) {
      SCOPED_TRACE(std::string("PropNotCured ") + sProp + ", Scale " + sScale);
      const std::vector<TCohortRecord> records = One([&](TCohortRecord& r) {
        r["PropNotCured"] = sProp;
        r["Scale"] = sScale;
        Correlated(r);
      });
      Probe numerical = Build(records, Method(kNumerical)), analytical = Build(records, Method(kAnalytical));
      const std::string report = numerical.GetReport();
      EXPECT_EQ(report.find("nan"), std::string::npos);
      bool bAnyError = false;
      for (int16_t r = 0; r < 18; ++r) {
        SCOPED_TRACE(r);
        const double x = TPLook::RowMidAge(0, r), n = numerical.GetIndexStdErr(r), a = analytical.GetIndexStdErr(r);
        if (x <= 10) {
          EXPECT_EQ(numerical.GetCompleteIndex(r), 1.0);
          EXPECT_EQ(n, 0.0);
        } else if (n == -1.0) {
          bAnyError = true;
          EXPECT_TRUE(numerical.GetStdErrFailed(r));
          EXPECT_NEAR(numerical.GetCompleteIndex(r), analytical.GetCompleteIndex(r), 1e-13);
        } else {
          ASSERT_GE(n, 0.0);
          EXPECT_NEAR(numerical.GetCompleteIndex(r), analytical.GetCompleteIndex(r), 1e-13);
          EXPECT_NEAR(n, a, 1e-3 * a + 1e-9);
        }
      }
      EXPECT_EQ(numerical.GetCalcError(), 0);
      EXPECT_EQ(numerical.GetStdErrFailed(), bAnyError ? 1 : 0);
      EXPECT_EQ(bAnyError, std::string(sProp) == "1" && std::string(sScale) == "25");
      EXPECT_EQ(report.find("\t  0.0000\t"), std::string::npos) << report;
      EXPECT_EQ(report.find("\tError\r\n") != std::string::npos, bAnyError) << report;
    }
  }
}

// A linear predictor beyond e^709: e^eta overflows, and every survival of a
// diagnosis before the prevalence date underflows to 0, while at the node of
// no duration the base is 1 and the survival 1 (1 to any power). So nobody
// diagnosed before the last L years survives: the index is 1 in every row,
// whichever calculator runs, with a standard error of 0, never "Error".
TEST(PLookIndex, OverflowingLinearPredictorGivesOne) {
  for (const char* sRace : {"720", "5000"}) {
    SCOPED_TRACE(sRace);
    const std::vector<TCohortRecord> records = One([&](TCohortRecord& r) { r["RaceCoef"] = sRace; });
    for (TMethod method : {kPlain, kAnalytical, kNumerical}) {
      SCOPED_TRACE(method);
      Probe p = Build(records, Method(method));
      EXPECT_EQ(p.GetCalcError(), 0);
      for (int16_t r = 0; r < 18; ++r) EXPECT_EQ(p.GetCompleteIndex(r), 1.0) << "row " << r;
      const std::string report = p.GetReport();
      EXPECT_EQ(report.find("Error"), std::string::npos) << report;
      EXPECT_EQ(report.find("nan"), std::string::npos);
      // Nothing moves an index that is 1 whatever the parameters.
      if (method != kPlain) {
        for (int16_t r = 0; r < 18; ++r) EXPECT_EQ(p.GetIndexStdErr(r), 0.0) << "row " << r;
      }
    }
  }
}

// Results that would divide by zero or take the logarithm of zero are
// defined, and a variance that is not a number is an error like a negative
// one: -1 and "Error", never "nan".
TEST(PLookStandardError, UndefinedVariancesAreErrors) {
  double counts[18], population[18];
  for (int i = 0; i < 18; ++i) {
    counts[i] = 40 + i;
    population[i] = i == 5 ? 0 : 1000;
  }
  Inputs in;
  in.analytical = true;
  in.counts = counts;
  in.population = population;
  enum Expect { kValid, kError };
  const struct {
    const char* name;
    std::vector<TCohortRecord> records;
    Expect beyondL;
  } cases[] = {
      {"plain", One(), kValid},
      {"covariance not a number", One([](TCohortRecord& r) { r["SurvCov2_2"] = "nan"; }), kError},
      {"negative variance", One([](TCohortRecord& r) { r["SurvCov1_1"] = "-1"; }), kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p = Build(c.records, in);
    EXPECT_EQ(p.GetCalcError(), 0);
    for (int16_t r = 0; r < 18; ++r) {
      SCOPED_TRACE(r);
      const double x = TPLook::RowMidAge(0, r), R = p.GetCompleteIndex(r), se = p.GetIndexStdErr(r);
      const double v = p.GetPrevalenceVariance(r);
      EXPECT_TRUE(std::isfinite(R) && std::isfinite(se) && std::isfinite(v));
      if (x <= 10) {
        EXPECT_EQ(se, 0.0);
        EXPECT_EQ(v, counts[r] / (1000.0 * 1000.0));
      } else if (c.beyondL == kError) {
        EXPECT_EQ(se, -1.0);
        EXPECT_EQ(v, r == 5 ? 0.0 : -1.0);
      } else {
        ASSERT_GE(se, 0.0);
        const double N = counts[r], n = population[r], prop = N / n / R;
        const double expected = n == 0 ? 0.0 : (prop * prop * se * se + N / (n * n)) / R / R;
        EXPECT_NEAR(v, expected, 1e-12 * expected);
      }
    }
    const std::string report = p.GetReport();
    EXPECT_EQ(report.find("nan"), std::string::npos);
    EXPECT_EQ(report.find("Error") != std::string::npos, c.beyondL == kError) << report;
  }
}

// All ages: the complete counts N/R of all rows, with the Poisson variance N
// of each count (N/R^2) and the index covariances of rows in the same age
// band; rows in different bands are taken as independent.
TEST(PLookStandardError, AllAgesVariance) {
  double counts[18], population[18];
  for (int i = 0; i < 18; ++i) {
    counts[i] = 25 + 3 * i;
    population[i] = 5000;
  }
  Inputs in;
  in.analytical = true;
  in.allAges = true;
  in.counts = counts;
  in.population = population;
  for (bool bands : {false, true}) {
    SCOPED_TRACE(bands ? "two age bands" : "one set");
    Probe p = Build(bands ? AgeBands(nullptr,
                                     [](TCohortRecord& r) {
                                       r["SurvCov1_1"] = "0.004";
                                       r["Scale"] = "0.2";
                                     })
                          : One(Correlated),
                    in);
    // Per band, the sum of N g / R^2 over its rows.
    std::vector<std::vector<double>> v(2, std::vector<double>(6, 0.0));
    double expected = 0;
    for (int r = 0; r < 18; ++r) {
      const double x = TPLook::RowMidAge(0, r), R = p.GetCompleteIndex(static_cast<int16_t>(r));
      expected += counts[r] / (R * R);
      if (x <= 10) continue;
      double g[12];
      int last;
      p.IndexWithGradient(x, 10, true, g, last);
      for (int k = 0; k < 6; ++k) v[bands && x >= 45 ? 1 : 0][k] += counts[r] * g[k] / (R * R);
    }
    for (int b = 0; b < (bands ? 2 : 1); ++b) {
      const Eigen::MatrixXd M = p.CombinedCovariance(b);
      const Eigen::Map<Eigen::VectorXd> vb(v[b].data(), 6);
      expected += vb.dot(M * vb);
    }
    EXPECT_NEAR(p.GetTotalPrevalenceVariance(), expected, 1e-9 * expected);
  }
  // Without the flag it is left alone.
  in.allAges = false;
  EXPECT_EQ(Build(One(), in).GetTotalPrevalenceVariance(), 0.0);
}
