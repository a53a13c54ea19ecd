// The cohort object: loading parameter records, the incidence and survival
// models, the relative-risk and survival tables, the completeness index, the
// computation driver's gates and copying.
#include "pLook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "memory_source.h"

namespace {

// Opens the protected members for inspection.
struct Probe : TPLook {
  using TPLook::bPrevalenceVar;
  using TPLook::CombinedCovariance;
  using TPLook::dCount;
  using TPLook::dCount2;
  using TPLook::dCTTrend;
  using TPLook::dIncCov;
  using TPLook::dIndex;
  using TPLook::dPopulation;
  using TPLook::iAgeDx;
  using TPLook::iAgeIndex;
  using TPLook::iAgeOutput;
  using TPLook::iMinDiagYear;
  using TPLook::iRecordCount;
  using TPLook::iYearIndex;
  using TPLook::LoadParameters;
  using TPLook::pScale;
  using TPLook::pSurvCov;
  using TPLook::sDiagnostics;
  using TPLook::TPLook;
};

struct Inputs {
  int16_t initial = 2000;
  int16_t prevalence = 2010;
  int16_t scheme = 0;
  bool nonValidated = false;
  bool analytical = true;
  double baseline = 65.0;
  int16_t minYear = 0;
  const double* counts = nullptr;
  const double* population = nullptr;
  const double* counts2 = nullptr;
};

const XqString kSite("Site"), kSex("Sex"), kNone("");

Probe Build(const std::vector<TCohortRecord>& records, const Inputs& in = {}, int32_t lRecord = 1) {
  TMemoryParameterSource source(records);
  return Probe(&source, lRecord, in.initial, in.prevalence, in.scheme, in.analytical, false, in.nonValidated, in.baseline,
               static_cast<int16_t>(records.size()), kSite, kSex, kNone, kNone, in.counts, in.population, nullptr,
               in.counts2, false, 0, in.minYear, false);
}

std::vector<TCohortRecord> One(std::function<void(TCohortRecord&)> edit = nullptr) {
  TCohortRecord r = DefaultCohortRecord();
  if (edit) edit(r);
  return {r};
}

int CountLines(const std::string& s) {
  int n = 0;
  for (size_t p = s.find("\r\n"); p != std::string::npos; p = s.find("\r\n", p + 2)) ++n;
  return n;
}

}  // namespace

// Under the Exponential model with no one cured away (proportion not cured 0,
// so survival is 1) the integrand is a^c0; Simpson's rule is exact for c0 up
// to 3 and R(L) = 1 - ((x - L)/x)^(c0 + 1).
TEST(PLookIndex, ClosedFormPowerIncidence) {
  struct Case {
    const char* c0;
    int16_t scheme;
    int16_t initial;
  };
  for (Case c : {Case{"2", 0, 2000}, Case{"3", 0, 1990}, Case{"2", 1, 2009}, Case{"3", 2, 1975}}) {
    SCOPED_TRACE(std::string("c0=") + c.c0 + " scheme=" + std::to_string(c.scheme));
    Inputs in;
    in.scheme = c.scheme;
    in.initial = c.initial;
    Probe p = Build(One([&](TCohortRecord& r) {
                      r["Inc1"] = c.c0;
                      r["PropNotCured"] = "0";
                    }),
                    in);
    ASSERT_EQ(p.GetCalcError(), 0);
    const double L = in.prevalence - in.initial, e = std::stod(c.c0) + 1;
    for (int i = 0; i < TPLook::RowCount(c.scheme); ++i) {
      const double x = TPLook::RowMidAge(c.scheme, i);
      const double expected = x <= L ? 1.0 : 1.0 - std::pow((x - L) / x, e);
      EXPECT_NEAR(p.GetCompleteIndex(static_cast<int16_t>(i)), expected, 1e-12) << "row " << i;
      // One set: the row's index with the current parameters is the same (the
      // analytical calculator's, by its own arithmetic, to rounding).
      EXPECT_NEAR(p.CalcIndexAtAge(i), p.GetCompleteIndex(static_cast<int16_t>(i)), 1e-13 * p.CalcIndexAtAge(i));
    }
  }
}

// Polynomial model with zero coefficients (incidence 0.5) and a survival of
// exp(-lambda t) (all cured-fraction terms off): I(b) = (e^(-l(x-b)) - e^(-lx))/(2l).
TEST(PLookIndex, ClosedFormExponentialSurvival) {
  const double lambda = 0.3;
  Probe p = Build(One([](TCohortRecord& r) {
    r["Model"] = "Polynomial";
    r["Inc1"] = "0";
    r["PropNotCured"] = "1";
    r["Shape"] = "1";
    r["AgeCoef"] = "0";
    r["PeriodCoef"] = "0";
  }));
  const double L = 10;
  for (int i = 0; i < 18; ++i) {
    const double x = TPLook::RowMidAge(0, i);
    const double expected =
        x <= L ? 1.0 : 1.0 - (std::exp(-lambda * L) - std::exp(-lambda * x)) / (1.0 - std::exp(-lambda * x));
    EXPECT_NEAR(p.GetCompleteIndex(static_cast<int16_t>(i)), expected, 1e-9) << "row " << i;
  }
}

// Four sets (two age bands by two periods) with different survival: every
// Simpson node (2000 intervals, node k*h) takes the set of its own age and
// year of diagnosis P - (x - a). The reference is written out here.
TEST(PLookIndex, NodeByNodeSetsAndSimpsonRule) {
  const double scales[2][2] = {{0.1, 0.4}, {0.25, 0.05}};  // [band][period]
  std::vector<TCohortRecord> records;
  for (int b = 0; b < 2; ++b)
    for (int q = 0; q < 2; ++q) {
      TCohortRecord r = DefaultCohortRecord();
      r["Inc1"] = "0.5";
      r["StartAge"] = b == 0 ? "0" : "45";
      r["EndAge"] = b == 0 ? "44" : "87";
      r["StartYear"] = q == 0 ? "1890" : "1970";
      r["EndYear"] = q == 0 ? "1969" : "2004";
      r["Scale"] = std::to_string(scales[b][q]);
      records.push_back(r);
    }
  Probe p = Build(records);
  ASSERT_EQ(p.GetCalcError(), 0);

  const double P = 2010, L = 10, pi = 0.5, gamma = 1.2, ageCoef = 0.01, periodCoef = -0.02;
  auto g = [&](double a, double x) {
    const double y = P - (x - a);
    const double lambda = scales[a < 45 ? 0 : 1][y < 1970 ? 0 : 1];
    const double eta = (a - 60) * ageCoef + (y - 1990) * periodCoef;
    const double S = std::pow(pi * std::exp(-std::pow(lambda * (x - a), gamma)) + 1 - pi, std::exp(eta));
    return (a == 0 ? 0.0 : std::pow(a, 0.5)) * S;
  };
  auto simpson = [&](double b, double x, int n) {
    const double h = b / n;
    double s4 = 0, s2 = 0;
    for (int k = 1; k < n; k += 2) s4 += g(k * h, x);
    for (int k = 2; k < n; k += 2) s2 += g(k * h, x);
    return (g(0, x) + g(b, x) + 2 * s2 + 4 * s4) * h * (1.0 / 3.0);
  };
  for (int16_t i = 0; i < 18; ++i) {
    const double x = TPLook::RowMidAge(0, i);
    if (x <= L) continue;
    const double expected = 1 - simpson(x - L, x, 2000) / simpson(x, x, 2000);
    const double other = 1 - simpson(x - L, x, 2048) / simpson(x, x, 2048);
    ASSERT_GT(std::fabs(expected - other), 1e-11) << "the rule's interval count must show";
    EXPECT_NEAR(p.GetCompleteIndex(i), expected, 1e-14) << "row " << i;
  }
  // After the index the current set is that of the last node: age 87 at P.
  EXPECT_EQ(p.GetScale(), scales[1][1]);
}

TEST(PLookIndex, RowSchemesAndReport) {
  struct Case {
    int16_t scheme;
    int rows;
    int row;
    double mid;
    const char* label;
  };
  const Case cases[] = {
      {0, 18, 0, 2, "0-4"},   {0, 18, 2, 12, "10-14"}, {0, 18, 17, 87, "85+"}, {1, 19, 0, 0, "0"},
      {1, 19, 1, 2.5, "1-4"}, {1, 19, 2, 7, "5-9"},    {1, 19, 18, 87, "85+"}, {2, 86, 0, 0, "0"},
      {2, 86, 84, 84, "84"},  {2, 86, 85, 87, "85+"},  {7, 86, 85, 87, "85+"}, {-1, 86, 40, 40, "40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("scheme " + std::to_string(c.scheme) + " row " + std::to_string(c.row));
    EXPECT_EQ(TPLook::RowCount(c.scheme), c.rows);
    EXPECT_EQ(TPLook::RowMidAge(c.scheme, c.row), c.mid);
    EXPECT_STREQ(TPLook::RowLabel(c.scheme, c.row).GetCString(), c.label);
  }

  // The report: a header and one line per row; L = 7 puts rows 0 and 1 of
  // scheme 0 at 100 percent; row 2 (x = 12) uses the closed form above.
  for (int16_t scheme : {0, 1, 2}) {
    Inputs in;
    in.scheme = scheme;
    in.initial = 2003;
    in.analytical = false;  // the plain index report: no standard-error column
    Probe p = Build(One([](TCohortRecord& r) { r["PropNotCured"] = "0"; }), in);
    const std::string report = p.GetReport();
    EXPECT_EQ(CountLines(report), 1 + TPLook::RowCount(scheme));
    EXPECT_EQ(report.rfind("AGE, Length FU = 7\r\n", 0), 0u);
    if (scheme == 0) {
      EXPECT_NE(report.find("\r\n0-4\t2.000000\t100.0000\r\n5-9\t7.000000\t100.0000\r\n"), std::string::npos);
      char line[64];
      std::snprintf(line, sizeof(line), "10-14\t12.000000\t%8.4f\r\n", 100.0 * (1.0 - std::pow(5.0 / 12.0, 3)));
      EXPECT_NE(report.find(line), std::string::npos) << report;
    }
    if (scheme == 1) {
      EXPECT_NE(report.find("\r\n0\t0.000000\t100.0000\r\n1-4\t2.500000\t100.0000\r\n"), std::string::npos);
    }
    if (scheme == 2) {
      EXPECT_NE(report.find("\r\n85+\t87.000000\t"), std::string::npos);
    }
  }
}

// No incidence below the attained age: the full integral is 0 and the index 1.
TEST(PLookIndex, VanishingIntegralGivesOne) {
  for (auto edit : std::vector<std::function<void(TCohortRecord&)>>{[](TCohortRecord& r) {
                                                                      r["Model"] = "P";
                                                                      r["Inc1"] = "-200";
                                                                    }}) {
    Probe p = Build(One(edit));
    EXPECT_EQ(p.GetCalcError(), 0);
    for (int16_t i = 0; i < 18; ++i) EXPECT_EQ(p.GetCompleteIndex(i), 1.0);
    EXPECT_EQ(std::string(p.GetReport()).find("nan"), std::string::npos);
  }
}

// Parameters outside the model's domain give no number: the row shows
// "Error", the cohort carries the error flag, no NaN reaches the report.
TEST(PLookIndex, NonNumericResultIsAnError) {
  Probe p = Build(One([](TCohortRecord& r) { r["PropNotCured"] = "3"; }));
  EXPECT_EQ(p.GetCalcError(), 1);
  const std::string report = p.GetReport();
  EXPECT_NE(report.find("\tError\r\n"), std::string::npos);
  EXPECT_EQ(report.find("nan"), std::string::npos);
  for (int16_t i = 0; i < 18; ++i) EXPECT_FALSE(std::isnan(p.GetCompleteIndex(i)));
}

TEST(PLookModels, RelativeRiskTable) {
  struct Case {
    const char* model;
    const char* c0;
    double baseline;
    int16_t entry;
    double expected;
  };
  const Case cases[] = {
      {"E", "2", 65, 0, 1.0 / 4225},
      {"E", "2", 65, 64, 1.0},
      {"E", "2", 65, 86, 87.0 * 87 / 4225},
      {"E", "0", 65, 10, 1.0},
      {"P", "0", 65, 30, 1.0},
      {"E", "1", 40.5, 80, 81 / 40.5},
      // No incidence at the baseline: a defined table of zeros.
      {"E", "2", 0, 30, 0.0},
      {"P", "-200", 65, 30, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " c0=" + c.c0 + " entry " + std::to_string(c.entry));
    Inputs in;
    in.baseline = c.baseline;
    Probe p = Build(One([&](TCohortRecord& r) {
                      r["Model"] = c.model;
                      r["Inc1"] = c.c0;
                    }),
                    in);
    EXPECT_NEAR(p.GetRelativeRisk(c.entry), c.expected, 1e-15);
    for (int16_t i = 0; i < 87; ++i) EXPECT_TRUE(std::isfinite(p.GetRelativeRisk(i)));
  }
}

TEST(PLookModels, IncidenceFunctions) {
  Probe p;
  p.SetModel(0);
  EXPECT_EQ(p.PolynomialIncidence(30), 0.5);  // zero coefficients
  p.SetIncidenceCoef(-100, 0);
  EXPECT_DOUBLE_EQ(p.PolynomialIncidence(55), 1.0 / (1.0 + std::exp(100.0)));
  p.SetIncidenceCoef(-100.001, 0);
  EXPECT_EQ(p.PolynomialIncidence(55), 0.0);
  p.SetIncidenceCoef(0, 0);
  p.SetIncidenceCoef(1, 2);  // c2 z^2 with z = (85 - 55)/30 = 1
  EXPECT_DOUBLE_EQ(p.PolynomialIncidence(85), 1.0 / (1.0 + std::exp(-1.0)));
  EXPECT_EQ(p.ExponentialIncidence(0), 0.0);
  p.SetIncidenceCoef(2.5, 0);
  EXPECT_DOUBLE_EQ(p.ExponentialIncidence(4), 32.0);
}

// The survival table against the mixture cure model written out.
TEST(PLookModels, SurvivalTable) {
  const double pi = 0.5, lambda = 0.3, gamma = 1.2, ageCoef = 0.01, periodCoef = -0.02, ageRef = 60, periodRef = 1990,
               race = 0.25;
  Probe p = Build(One([](TCohortRecord& r) { r["RaceCoef"] = "0.25"; }));
  auto survival = [&](double t, double y, double a) {
    const double eta = (a - ageRef) * ageCoef + (y - periodRef) * periodCoef + race;
    return std::pow(pi * std::exp(-std::pow(lambda * t, gamma)) + 1 - pi, std::exp(eta));
  };
  for (int16_t g : {0, 7, 16})
    for (int16_t d : {0, 4, 29}) EXPECT_NEAR(p.GetSurvivalRate(g, d), 100 * survival(d + 1, 2010, 5 * g + 2), 1e-12);
  for (int16_t d = 0; d < 30; ++d) EXPECT_EQ(p.GetSurvivalRate(17, d), 0.0);
  // t = 0: full survival whatever the predictor.
  EXPECT_DOUBLE_EQ(p.SurvivalForCohort(0, 2010, 40), 1.0);

  // A later table for another year of diagnosis.
  p.CalcSurvivalTable(1995);
  EXPECT_NEAR(p.GetSurvivalRate(3, 9), 100 * survival(10, 1995, 17), 1e-12);
}

// The period term: CTTrend before 1973 only, and the lowest diagnosis year
// raising the year of the period term but not the one that selects the set.
TEST(PLookModels, PeriodTermTrendAndLowestYear) {
  Inputs in;
  in.minYear = 1960;
  Probe p = Build(One([](TCohortRecord& r) {
                    r["TrendBest"] = "1";
                    r["CTTrend"] = "0.5";
                    r["AgeCoef"] = "0";
                    r["PeriodCoef"] = "0";
                    r["PropNotCured"] = "1";
                  }),
                  in);
  const double w = std::pow(0.3 * 5, 1.2);
  struct Case {
    double year;
    double eta;
  };
  for (Case c : {Case{1973, 0.0}, Case{1972, -0.5}, Case{1950, 0.5 * (1960 - 1973)}}) {
    SCOPED_TRACE(c.year);
    EXPECT_NEAR(p.SurvivalForCohort(5, c.year, 40), std::pow(std::exp(-w), std::exp(c.eta)), 1e-14);
  }
}

// Six records, two age bands of three periods: the set is the band's first
// record plus the period's position. Distinct scales show which set is used.
TEST(PLookModels, ParameterSetSelectionAtEdges) {
  std::vector<TCohortRecord> records;
  const char* bands[2][2] = {{"0", "44.9"}, {"45", "87"}};
  const char* periods[3][2] = {{"1890", "1949"}, {"1950", "1979"}, {"1980", "2004"}};
  for (int b = 0; b < 2; ++b)
    for (int q = 0; q < 3; ++q) {
      TCohortRecord r = DefaultCohortRecord();
      r["StartAge"] = bands[b][0];
      r["EndAge"] = bands[b][1];
      r["StartYear"] = periods[q][0];
      r["EndYear"] = periods[q][1];
      r["Scale"] = std::to_string(0.1 * (3 * b + q + 1));
      records.push_back(r);
    }
  Probe p = Build(records);
  ASSERT_EQ(p.GetCalcError(), 0);
  struct Case {
    double age, year;
    int set;
  };
  const Case cases[] = {{0, 1890, 0},  {44.999, 1949.999, 0}, {45, 1949.999, 3}, {44.999, 1950, 1}, {50, 2010, 5},
                        {87, 1980, 5}, {87.5, 2010, 5},       {45, 1979.5, 4},   {20, 2010.9, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("age " + std::to_string(c.age) + " year " + std::to_string(c.year));
    p.SurvivalForCohort(1, c.year, c.age);
    EXPECT_NEAR(p.GetScale(), 0.1 * (c.set + 1), 1e-15);
  }
  // Outside the tables: refused, never read.
  for (Case c : {Case{88, 2000, 0}, Case{-0.5, 2000, 0}, Case{30, 1889.5, 0}, Case{30, 2011, 0}})
    EXPECT_THROW(p.SurvivalForCohort(1, c.year, c.age), XqException) << c.age << " " << c.year;
}

// The loader's messages and missing fields, and the call path they carry.
TEST(PLookLoader, FailuresNameFieldAndValue) {
  using Edit = std::function<void(std::vector<TCohortRecord>&, Inputs&)>;
  auto set = [](const char* f, const char* v, size_t rec = 0) {
    return Edit([=](std::vector<TCohortRecord>& rs, Inputs&) { rs.at(rec)[f] = v; });
  };
  auto drop = [](const char* f) {
    return Edit([=](std::vector<TCohortRecord>& rs, Inputs&) {
      for (auto& r : rs) r.erase(f);
    });
  };
  auto years = [](int16_t initial, int16_t prevalence) {
    return Edit([=](std::vector<TCohortRecord>&, Inputs& in) {
      in.initial = initial;
      in.prevalence = prevalence;
    });
  };
  auto polynomial = [](Edit then) {
    return Edit([=](std::vector<TCohortRecord>& rs, Inputs& in) {
      rs[0]["Model"] = "polynomial";
      then(rs, in);
    });
  };
  const char* kCombination =
      "Invalid combination of initial year and prevalence year.  The prevalence year must be greater than the "
      "initial year.  The conflict may all be in data file, or may be a combination of data file and override value.";
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
    bool notFound;
  };
  const Case cases[] = {
      {"model letter", set("Model", "Weibull"),
       "Invalid value for model - \"W\". The field \"Model\" of record 1 holds \"Weibull\"; it must begin with \"E\" "
       "(Exponential) or \"P\" (Polynomial).",
       false},
      {"empty model", set("Model", " "),
       "Invalid value for model - \"\". The field \"Model\" of record 1 holds \" \"; it must begin with \"E\" "
       "(Exponential) or \"P\" (Polynomial).",
       false},
      {"no PeriodRef", drop("PeriodRef"), nullptr, true},
      {"no variable 1", drop("Site"), nullptr, true},
      {"no Scale", drop("Scale"), nullptr, true},
      {"no SurvCov", drop("SurvCov2_3"), nullptr, true},
      {"no IncCov1_1", drop("IncCov1_1"), nullptr, true},
      {"polynomial IncCov", polynomial(drop("IncCov3_5")), nullptr, true},
      {"text in a number", set("Inc3", "abc"), "The field \"Inc3\" of record 1 holds \"abc\", which is not a number.",
       false},
      {"n/a in a number", set("PropNotCured", "n/a"),
       "The field \"PropNotCured\" of record 1 holds \"n/a\", which is not a number.", false},
      {"short too large", set("ShiftConst", "70000"),
       "The field \"ShiftConst\" of record 1 holds \"70000\", which is not a whole number from -32768 to 32767.",
       false},
      {"short not whole", set("ShiftConst", "1.5"),
       "The field \"ShiftConst\" of record 1 holds \"1.5\", which is not a whole number from -32768 to 32767.",
       false},
      {"long text in a number", set("Scale", "0.3 per year, estimated from the registry's own follow-up"),
       "The field \"Scale\" of record 1 holds \"0.3 per year, estimated from the registry's own...\", which is not "
       "a number.",
       false},
      {"Validation too large", set("Validation", "40000"),
       "The field \"Validation\" of record 1 holds 40000, which is outside -32768 to 32767.", false},
      {"StartAge too large", set("StartAge", "1e9"),
       "The field \"StartAge\" of record 1 holds 1e+09, which is outside -32768 to 32767.", false},
      {"StartAge above 87", set("StartAge", "88"),
       "Invalid value \"88\" for field \"StartAge\" in record 1, valid values are 0-87.", false},
      {"StartAge negative", set("StartAge", "-1"),
       "Invalid value \"-1\" for field \"StartAge\" in record 1, valid values are 0-87.", false},
      {"EndAge above 87", set("EndAge", "99"),
       "Invalid value \"99\" for field \"EndAge\" in record 1, valid values are 0-87.", false},
      {"StartYear early", set("StartYear", "1850"),
       "Invalid value \"1850\" for field \"StartYear\" in record 1, valid values are 1890-2145.", false},
      {"EndYear early", set("EndYear", "1889"),
       "Invalid value \"1889\" for field \"EndYear\" in record 1, valid values are 1890-2145.", false},
      {"polynomial ScaleConst 0", polynomial(set("ScaleConst", "0")),
       "Invalid value \"0\" for field \"ScaleConst\" in record 1, the polynomial model divides by it.", false},
      {"initial year", years(1799, 1750), "Invalid initial year in data file, valid values are 1800-2100.", false},
      {"prevalence year", years(2000, 2101), "Invalid prevalence in data file, valid values are 1800-2100.", false},
      {"equal years", years(2000, 2000), kCombination, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TCohortRecord> records = One();
    Inputs in;
    c.edit(records, in);
    bool bThrown = false, bNotFound = false;
    try {
      Build(records, in);
    } catch (XqFieldNotFoundException& e) {
      bThrown = bNotFound = true;
      EXPECT_NE(std::string(e.GetCallpath()).find("LoadParameters of TPLook"), std::string::npos);
    } catch (XqException& e) {
      bThrown = true;
      if (c.message != nullptr) {
        EXPECT_STREQ(e.GetErrorMessage(), c.message);
      }
      EXPECT_NE(std::string(e.GetCallpath()).find("LoadParameters of TPLook\r\nTPLook(CSVFile *, long) of TPLook"),
                std::string::npos)
          << e.GetCallpath();
    }
    EXPECT_TRUE(bThrown);
    EXPECT_EQ(bNotFound, c.notFound);
  }

  // A failure in a later record of the run names that record.
  std::vector<TCohortRecord> records = {DefaultCohortRecord(), DefaultCohortRecord()};
  records[0]["EndAge"] = "40";
  records[1]["StartAge"] = "41";
  records[1]["EndAge"] = "90";
  try {
    Build(records);
    ADD_FAILURE() << "no exception";
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "Invalid value \"90\" for field \"EndAge\" in record 2, valid values are 0-87.");
  }
}

TEST(PLookLoader, OptionalFieldsAndIndexTables) {
  struct Case {
    const char* trendBest;
    const char* ctTrend;
    double expected;
  };
  for (Case c : {Case{"0", "0.5", 0.0}, Case{"1", "0.5", 0.5}, Case{"1", nullptr, 0.0}, Case{nullptr, "0.5", 0.0},
                 Case{"-1", "0.5", 0.0}}) {
    Probe p = Build(One([&](TCohortRecord& r) {
      if (c.trendBest)
        r["TrendBest"] = c.trendBest;
      else
        r.erase("TrendBest");
      if (c.ctTrend)
        r["CTTrend"] = c.ctTrend;
      else
        r.erase("CTTrend");
    }));
    EXPECT_EQ(p.dCTTrend, c.expected);
  }

  Probe p = Build(One([](TCohortRecord& r) {
    r.erase("Sex");
    r.erase("Validation");
    r.erase("RaceCoef");
    r["Site"] = "0x1F";
    for (int i = 2; i <= 7; ++i) r.erase("IncCov1_" + std::to_string(i));  // not read by the Exponential model
  }));
  EXPECT_EQ(p.GetVar1(), 31);
  EXPECT_EQ(p.GetVar2(), -1);
  EXPECT_EQ(p.GetVar3(), -1);
  EXPECT_EQ(p.GetVar4(), -1);
  EXPECT_EQ(p.GetValidation(), 0);
  EXPECT_EQ(p.GetRaceCoef(), 0.0);
  EXPECT_EQ(p.dIncCov[0][0], 0.01);
  EXPECT_EQ(p.dIncCov[1][1], 0.0);

  // Polynomial covariances are stored both ways; EndYear 2004 stands for the
  // prevalence year; ages are truncated.
  Inputs in;
  in.prevalence = 2010;
  std::vector<TCohortRecord> records = {DefaultCohortRecord(), DefaultCohortRecord()};
  records[0]["Model"] = "p";
  records[0]["IncCov2_6"] = "0.125";
  records[0]["EndAge"] = "44.9";
  records[1]["StartAge"] = "44.9";  // starts inside the first band: fills nothing
  records[1]["SurvCov1_4"] = "0.5";
  Probe q = Build(records, in, 0);
  TMemoryParameterSource source(records);
  q.LoadParameters(&source, 1);
  EXPECT_EQ(q.GetModel(), 0);
  EXPECT_EQ(q.dIncCov[1][5], 0.125);
  EXPECT_EQ(q.dIncCov[5][1], 0.125);
  EXPECT_EQ(q.pSurvCov[1][0][3], 0.5);
  EXPECT_EQ(q.pSurvCov[1][3][0], 0.5);
  EXPECT_EQ(q.iAgeIndex[44], 0);
  EXPECT_EQ(q.iAgeIndex[45], -1);
  EXPECT_EQ(q.iYearIndex[2010 - 1890], 0);
  EXPECT_EQ(q.iYearIndex[2011 - 1890], -1);

  // Loading again starts from empty tables.
  std::vector<TCohortRecord> swapped = {DefaultCohortRecord(), DefaultCohortRecord()};
  swapped[0]["StartAge"] = "50";
  swapped[1]["EndAge"] = "49";
  TMemoryParameterSource second(swapped);
  q.LoadParameters(&second, 1);
  EXPECT_EQ(q.iAgeIndex[60], 0);
  EXPECT_EQ(q.iAgeIndex[10], 1);
}

// Data that leaves an age or year of diagnosis without a set, or whose
// layout selects sets beyond its records, is refused before any table is read.
TEST(PLookCalculate, CoverageRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> ranges;
    int16_t prevalence;
    const char* fragment;
  };
  // ranges: per record StartAge-EndAge and StartYear-EndYear.
  const Case cases[] = {
      {"age gap", {{"0-49", "1890-2004"}, {"40-87", "1890-2004"}}, 2010, "covers the age \"50\""},
      {"year gap", {{"0-87", "1950-2004"}}, 2010, "covers the year of diagnosis \"1923\""},
      {"before 1890", {{"0-87", "1890-2004"}}, 1960, "Invalid prevalence year \"1960\""},
      {"layout",
       {{"0-44", "1890-1949"}, {"0-44", "1950-2004"}, {"45-87", "1890-2004"}},
       2010,
       "lead to record 4, but the cohort's records end at record 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TCohortRecord> records;
    for (auto [ages, years] : c.ranges) {
      TCohortRecord r = DefaultCohortRecord();
      std::string a(ages), y(years);
      r["StartAge"] = a.substr(0, a.find('-'));
      r["EndAge"] = a.substr(a.find('-') + 1);
      r["StartYear"] = y.substr(0, y.find('-'));
      r["EndYear"] = y.substr(y.find('-') + 1);
      records.push_back(r);
    }
    Inputs in;
    in.prevalence = c.prevalence;
    in.initial = static_cast<int16_t>(c.prevalence - 10);
    try {
      Build(records, in);
      ADD_FAILURE() << "no exception";
    } catch (XqException& e) {
      EXPECT_NE(std::string(e.GetErrorMessage()).find(c.fragment), std::string::npos) << e.GetErrorMessage();
    }
  }
}

// The set of an age and a year is the sum of two table entries, which
// addresses the right record only in the order age band, then period within
// it, the same periods in every band. Records reordered inside the run
// (here the second band's periods reversed) would take another set's
// parameters without a word; they are refused, naming the records. Orders
// that keep the layout (periods descending in every band, the older band
// first) compute the very same numbers.
TEST(PLookCalculate, RecordsOutOfOrderRefusedLayoutsKept) {
  const char* const bands[2][2] = {{"0", "44"}, {"45", "87"}};
  const char* const periods[3][2] = {{"1890", "1959"}, {"1960", "1994"}, {"1995", "2004"}};
  auto cohort = [&](const int (&order)[6]) {
    std::vector<TCohortRecord> records;
    for (int k : order) {
      const int b = k / 3, q = k % 3;
      TCohortRecord r = DefaultCohortRecord();
      r["StartAge"] = bands[b][0];
      r["EndAge"] = bands[b][1];
      r["StartYear"] = periods[q][0];
      r["EndYear"] = periods[q][1];
      r["PropNotCured"] = std::to_string(0.3 + 0.1 * k);
      r["Scale"] = std::to_string(0.2 + 0.05 * k);
      records.push_back(r);
    }
    return records;
  };
  const Probe sorted = Build(cohort({0, 1, 2, 3, 4, 5}));
  ASSERT_EQ(sorted.GetCalcError(), 0);
  const struct {
    const char* name;
    int order[6];
    const char* message;
  } cases[] = {
      {"periods descending", {2, 1, 0, 5, 4, 3}, nullptr},
      {"older band first", {3, 4, 5, 0, 1, 2}, nullptr},
      {"one band's periods reversed",
       {0, 1, 2, 5, 4, 3},
       "The cohort's records are out of order: the age \"45\" (the age band that starts at record 4) and the year of "
       "diagnosis \"1923\" (the period of record 1) lead to record 4, which covers the ages 45-87 and the years "
       "1995-2010. The records must run by age band (\"StartAge\", \"EndAge\"), and each age band must list the same "
       "periods (\"StartYear\", \"EndYear\") in the same order."},
      {"periods of one band swapped",
       {0, 1, 2, 4, 3, 5},
       "lead to record 4, which covers the ages 45-87 and the years 1960-1994"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Probe p = Build(cohort(c.order));
      EXPECT_EQ(c.message, nullptr) << "accepted";
      EXPECT_STREQ(p.GetReport(), sorted.GetReport());
      for (int16_t r = 0; r < 18; ++r) {
        EXPECT_EQ(p.GetCompleteIndex(r), sorted.GetCompleteIndex(r)) << r;
        EXPECT_EQ(p.GetIndexStdErr(r), sorted.GetIndexStdErr(r)) << r;
      }
    } catch (XqException& e) {
      ASSERT_NE(c.message, nullptr) << e.GetErrorMessage();
      EXPECT_NE(std::string(e.GetErrorMessage()).find(c.message), std::string::npos) << e.GetErrorMessage();
    }
  }
}

// Numbers a record's model or the chosen computation does not use may be
// left empty (they read as 0): Inc2 to Inc7, ShiftConst and ScaleConst of
// an Exponential record; the covariances but IncCov1_1 when no standard
// error is asked for. What is used stays required. A record cut short is
// blamed on the first field it lacks in the file's order, whichever the
// loader reads first (fields lie in alphabetical order in these fixtures).
TEST(PLookLoader, RequiresTheNumbersInUse) {
  auto empty = [](TCohortRecord& r, const std::string& sPrefix) {
    for (auto& [name, value] : r)
      if (name.rfind(sPrefix, 0) == 0 && name != "IncCov1_1") value.clear();
  };
  auto build = [](const std::vector<TCohortRecord>& records, bool bAnalytical) {
    Inputs in;
    in.analytical = bAnalytical;
    return Build(records, in);
  };
  const Probe plain = build(One(), false);
  const Probe withSE = build(One(), true);
  struct Case {
    const char* name;
    std::function<void(TCohortRecord&)> edit;
    bool analytical;
    const char* message;  // null: computes as the full record
  };
  const Case cases[] = {
      {"exponential, no Inc2-Inc7",
       [&](TCohortRecord& r) {
         for (int k = 2; k <= 7; ++k) r["Inc" + std::to_string(k)].clear();
       },
       true, nullptr},
      {"exponential, no ShiftConst or ScaleConst",
       [](TCohortRecord& r) {
         r["ShiftConst"].clear();
         r["ScaleConst"].clear();
       },
       true, nullptr},
      {"no covariances, no standard error", [&](TCohortRecord& r) { empty(r, "SurvCov"); }, false, nullptr},
      {"no incidence covariances, no standard error", [&](TCohortRecord& r) { empty(r, "IncCov"); }, false, nullptr},
      {"no covariances, standard error", [&](TCohortRecord& r) { empty(r, "SurvCov"); }, true,
       "The required field \"SurvCov1_1\" is missing in record 1"},
      {"no IncCov1_1", [](TCohortRecord& r) { r["IncCov1_1"].clear(); }, false,
       "The required field \"IncCov1_1\" is missing in record 1"},
      {"polynomial, no Inc3",
       [](TCohortRecord& r) {
         r["Model"] = "P";
         r["Inc3"].clear();
       },
       false, "The required field \"Inc3\" is missing in record 1"},
      {"polynomial, no ScaleConst",
       [](TCohortRecord& r) {
         r["Model"] = "P";
         r["ScaleConst"].clear();
       },
       false, "The required field \"ScaleConst\" is missing in record 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Probe p = build(One(c.edit), c.analytical);
      EXPECT_EQ(c.message, nullptr) << "accepted";
      EXPECT_STREQ(p.GetReport(), (c.analytical ? withSE : plain).GetReport());
    } catch (XqException& e) {
      ASSERT_NE(c.message, nullptr) << e.GetErrorMessage();
      EXPECT_EQ(std::string(e.GetErrorMessage()).rfind(c.message, 0), 0u) << e.GetErrorMessage();
    }
  }

  // The second record cut short after "PeriodCoef": of the fields it needs,
  // "PropNotCured" is the first it lacks, though the loader reads
  // "SurvCov1_1" first.
  std::vector<TCohortRecord> records = {DefaultCohortRecord(), DefaultCohortRecord()};
  records[0]["EndAge"] = "40";
  records[1]["StartAge"] = "41";
  for (auto& [name, value] : records[1])
    if (name > std::string("PeriodCoef")) value.clear();
  for (bool bAnalytical : {true, false}) {
    try {
      build(records, bAnalytical);
      ADD_FAILURE() << "no exception";
    } catch (XqException& e) {
      EXPECT_STREQ(e.GetErrorMessage(),
                   "The required field \"PropNotCured\" is missing in record 2: its value is empty or the record ends "
                   "before it.");
    }
  }
}

TEST(PLookCalculate, ValidationGateAndPresenceChecks) {
  // Validation 10: nothing computed and no error, unless non-validated
  // cohorts are wanted.
  for (bool nonValidated : {false, true}) {
    Inputs in;
    in.nonValidated = nonValidated;
    Probe p = Build(One([](TCohortRecord& r) { r["Validation"] = "10.7"; }), in);
    EXPECT_EQ(p.GetValidation(), 10);
    EXPECT_EQ(p.GetCalcError(), 0);
    EXPECT_EQ(std::string(p.GetReport()) == "No Data", !nonValidated);
    EXPECT_EQ(p.GetRelativeRisk(64) == 1.0, nonValidated);
  }

  struct Case {
    const char* field;
    const char* value;
    const char* field2;
    const char* value2;
    bool error;
  };
  // A Scale of 0 with a Shape that is not, and the reverse, are refused as
  // well (below).
  const Case cases[] = {{"IncCov1_1", "0", nullptr, nullptr, true}, {"Scale", "0", "Shape", "0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + (c.field2 ? std::string("+") + c.field2 : ""));
    Probe p = Build(One([&](TCohortRecord& r) {
      r[c.field] = c.value;
      if (c.field2) r[c.field2] = c.value2;
    }));
    EXPECT_EQ(p.GetCalcError(), c.error ? 1 : 0);
    EXPECT_EQ(p.GetRelativeRisk(64), 1.0);  // before the checks
    EXPECT_EQ(std::string(p.GetReport()) == "No Data", c.error);
    if (c.error) {
      // The survival does not depend on the incidence: refused for its
      // variance, the cohort has the table a sound one has; refused for its
      // survival model, none. Either way the set shown is the one read.
      const Probe sound = Build(One([](TCohortRecord&) {}));
      const bool bSurvival = std::string(c.field) == "IncCov1_1";
      for (int16_t g : {0, 8, 16})
        for (int16_t d : {0, 4, 29})
          EXPECT_EQ(p.GetSurvivalRate(g, d), bSurvival ? sound.GetSurvivalRate(g, d) : 0.0) << g << ", " << d;
      EXPECT_EQ(p.GetPropNotCured(), sound.GetPropNotCured());
      EXPECT_EQ(p.GetAgeCoef(), sound.GetAgeCoef());
      EXPECT_EQ(p.GetAgeRef(), sound.GetAgeRef());
      EXPECT_EQ(p.GetShape(), bSurvival ? sound.GetShape() : 0.0);
    }
  }

  // A second run starts from a clear error flag.
  Probe p = Build(One([](TCohortRecord& r) { r["IncCov1_1"] = "0"; }));
  ASSERT_EQ(p.GetCalcError(), 1);
  p.dIncCov[0][0] = 0.02;
  p.Calculate(nullptr, 0);
  EXPECT_EQ(p.GetCalcError(), 0);
  EXPECT_GT(p.GetSurvivalRate(0, 0), 0.0);

  // Without a file and without parameter sets there is nothing to compute.
  TPLook empty;
  EXPECT_THROW(empty.Calculate(nullptr, 0), XqException);
}

// A record whose Scale and Shape are both 0 has no survival model, in any
// place of the run: the cohort is refused with every cause named, one line
// each, an incidence variance of 0 on the same record included; no survival
// table is computed, and a survival asked of such a set afterwards is no
// number, never 0 in place of the model.
TEST(PLookCalculate, AbsentSurvivalModelIsNamedAndHasNoRate) {
  const std::string sIncidence =
      "The field \"IncCov1_1\" in record 1 is 0. It is the variance of the incidence coefficient \"Inc1\", and 0 "
      "there marks the cohort as having no incidence model.";
  const auto survival = [](int iRecord) {
    return "The fields \"Scale\" and \"Shape\" in record " + std::to_string(iRecord) +
           " are both 0, which marks the cohort as having no survival model.";
  };
  const struct {
    const char* name;
    bool bIncidence;
    std::vector<int> noModel;  // sets whose Scale and Shape are 0
    std::string sText;
  } cases[] = {
      {"first record", false, {0}, survival(1)},
      {"first record, incidence variance 0 too", true, {0}, sIncidence + "\n" + survival(1)},
      {"second age band", false, {1}, survival(2)},
      {"both age bands", false, {0, 1}, survival(1) + "\n" + survival(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TCohortRecord> records(2, DefaultCohortRecord());
    records[0]["EndAge"] = "44";
    records[1]["StartAge"] = "45";
    if (c.bIncidence) records[0]["IncCov1_1"] = "0";
    for (int s : c.noModel) records[static_cast<size_t>(s)]["Scale"] = records[static_cast<size_t>(s)]["Shape"] = "0";
    Probe p = Build(records);
    EXPECT_EQ(p.GetCalcError(), 1);
    EXPECT_TRUE(p.GetIndexRefused());
    EXPECT_EQ(std::string(p.GetReport()), "No Data");
    EXPECT_EQ(std::string(p.CalcErrorText().GetCString()), c.sText);
    EXPECT_EQ(std::string(p.RefusalText().GetCString()), c.sText);
    // No table: it holds what nothing computed.
    for (int16_t g = 0; g < 18; ++g)
      for (int16_t d = 0; d < 30; ++d) EXPECT_EQ(p.GetSurvivalRate(g, d), 0.0) << g << ", " << d;
    // The parameter fields show the first record as read.
    EXPECT_EQ(p.GetScale(), c.noModel.front() == 0 ? 0.0 : 0.3);
    // Asked all the same, the survival of a set without a model is no
    // number, and that of a set with one is its own.
    p.CalcSurvivalTable(2000);
    for (int16_t g = 0; g < 17; ++g) {
      const int iSet = g * 5 + 2 <= 44 ? 0 : 1;
      const bool bNoModel = std::find(c.noModel.begin(), c.noModel.end(), iSet) != c.noModel.end();
      for (int16_t d : {0, 29}) {
        EXPECT_EQ(std::isnan(p.GetSurvivalRate(g, d)), bNoModel) << g << ", " << d;
        if (!bNoModel) {
          EXPECT_GT(p.GetSurvivalRate(g, d), 0.0);
        }
      }
    }
    EXPECT_EQ(std::isnan(p.SurvivalForCohort(5, 2000, 20)), c.noModel.front() == 0);
  }
}

// A record whose Scale is not above the model's zero (below 1e-10, where the
// model would take it as 0 and the survival never fall) or whose Shape is
// not above 0 has no survival model either: wherever it stands in the run,
// by every method, the cohort is refused naming each field, its value and
// its record; no index, no survival table, and the set's survival asked
// afterwards is no number.
TEST(PLookCalculate, SurvivalParameterOutsideTheModelIsRefused) {
  const auto scale = [](int iRecord, const std::string& sValue, const char* sWhy) {
    return "The field \"Scale\" in record " + std::to_string(iRecord) + " holds " + sValue +
           ", for which the survival model has no value: " + sWhy;
  };
  const char* const kZeroScale = "a scale below 1e-10 is taken as 0, at which the survival never falls.";
  const auto shape = [](int iRecord, const std::string& sValue) {
    return "The field \"Shape\" in record " + std::to_string(iRecord) + " holds " + sValue +
           ", for which the survival model has no value: a shape must be above 0.";
  };
  const struct {
    const char *sScale, *sShape;
    std::function<std::string(int)> text;
  } cases[] = {
      {"0", "1.2", [&](int r) { return scale(r, "0", kZeroScale); }},
      {"1e-11", "1.2", [&](int r) { return scale(r, "1e-11", kZeroScale); }},
      {"-0.0", "1.2", [&](int r) { return scale(r, "-0", kZeroScale); }},
      {"-1e-11", "1.2", [&](int r) { return scale(r, "-1e-11", "a scale must not be below 0."); }},
      // A whole shape gives a negative scale's power a value: no model all
      // the same.
      {"-0.5", "2", [&](int r) { return scale(r, "-0.5", "a scale must not be below 0."); }},
      {"0.3", "0", [&](int r) { return shape(r, "0"); }},
      {"0.3", "-1", [&](int r) { return shape(r, "-1"); }},
      {"0.3", "-1e300", [&](int r) { return shape(r, "-1e+300"); }},
      {"0", "-1", [&](int r) { return scale(r, "0", kZeroScale) + "\n" + shape(r, "-1"); }},
  };
  const char* const kBands[3][2] = {{"0", "29"}, {"30", "59"}, {"60", "87"}};
  for (const auto& c : cases) {
    for (int iBad = 0; iBad < 3; ++iBad) {
      for (int iMethod = 0; iMethod < 3; ++iMethod) {
        SCOPED_TRACE(std::string("Scale ") + c.sScale + ", Shape " + c.sShape + " in record " +
                     std::to_string(iBad + 1) + ", method " + std::to_string(iMethod));
        std::vector<TCohortRecord> records(3, DefaultCohortRecord());
        for (int b = 0; b < 3; ++b) {
          records[static_cast<size_t>(b)]["StartAge"] = kBands[b][0];
          records[static_cast<size_t>(b)]["EndAge"] = kBands[b][1];
        }
        records[static_cast<size_t>(iBad)]["Scale"] = c.sScale;
        records[static_cast<size_t>(iBad)]["Shape"] = c.sShape;
        TMemoryParameterSource source(records);
        Probe p(&source, 1, 2000, 2010, 2, iMethod == 1, iMethod == 2, false, 65.0, 3, kSite, kSex, kNone, kNone,
                nullptr, nullptr, nullptr, nullptr, false, 0, 0, false);
        EXPECT_EQ(p.GetCalcError(), 1);
        EXPECT_TRUE(p.GetIndexRefused());
        EXPECT_EQ(std::string(p.GetReport()), "No Data");
        EXPECT_EQ(std::string(p.RefusalText().GetCString()), c.text(iBad + 1));
        EXPECT_EQ(std::string(p.CalcErrorText().GetCString()), c.text(iBad + 1));
        for (int16_t i = 0; i < 86; ++i) EXPECT_EQ(p.GetCompleteIndex(i), 0.0) << "row " << i;
        for (int16_t g = 0; g < 18; ++g)
          for (int16_t d : {0, 29}) EXPECT_EQ(p.GetSurvivalRate(g, d), 0.0) << g << ", " << d;
        for (int b = 0; b < 3; ++b)
          EXPECT_EQ(std::isnan(p.SurvivalForCohort(5, 2000, 30 * b + 10)), b == iBad) << "record " << b + 1;
      }
    }
  }
  // The least scale the model tells from 0 is a model.
  const Probe least = Build(One([](TCohortRecord& r) { r["Scale"] = "1e-10"; }));
  EXPECT_EQ(least.GetCalcError(), 0);
  EXPECT_FALSE(least.GetIndexRefused());
}

TEST(PLookObject, ConstructorInputs) {
  double counts[86], population[86], counts2[86];
  for (int i = 0; i < 86; ++i) {
    counts[i] = i + 1;
    population[i] = 1000 + i;
    counts2[i] = 500 + i;
  }
  struct Case {
    int16_t scheme;
    bool withCounts, withPopulation, withCounts2;
    int rows;
    bool prevalenceVar;
  };
  const Case cases[] = {{0, true, true, true, 18, true},
                        {1, true, true, false, 19, true},
                        {2, true, false, true, 86, false},
                        {5, false, true, false, 86, false},
                        {0, false, false, true, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("scheme " + std::to_string(c.scheme));
    Inputs in;
    in.scheme = c.scheme;
    in.counts = c.withCounts ? counts : nullptr;
    in.population = c.withPopulation ? population : nullptr;
    in.counts2 = c.withCounts2 ? counts2 : nullptr;
    Probe p = Build(One(), in, 0);  // record 0: inputs only
    EXPECT_EQ(p.bPrevalenceVar, c.prevalenceVar);
    for (int i = 0; i < 86; ++i) {
      const bool inside = i < c.rows;
      EXPECT_EQ(p.dCount[i], inside && c.withCounts ? counts[i] : 0.0);
      EXPECT_EQ(p.dPopulation[i], inside && c.withPopulation ? population[i] : 0.0);
      EXPECT_EQ(p.dCount2[i], inside && c.withCounts2 ? counts2[i] : 0.0);
    }
    EXPECT_STREQ(p.GetReport(), "No Data");
    EXPECT_EQ(p.GetCompleteIndex(0), 0.0);
  }
}

// A copy carries everything, so Calculate without a file gives on the copy
// what it gives on the source.
TEST(PLookObject, CopyCarriesEverything) {
  double counts[86] = {}, population[86] = {};
  for (int i = 0; i < 86; ++i) counts[i] = 10, population[i] = 1000;
  std::vector<TCohortRecord> records = {DefaultCohortRecord(), DefaultCohortRecord()};
  records[0]["EndAge"] = "39";
  records[1]["StartAge"] = "40";
  records[1]["Scale"] = "0.2";
  records[1]["SurvCov1_1"] = "0.25";
  Inputs in;
  in.scheme = 1;
  in.minYear = 1950;
  in.counts = counts;
  in.population = population;
  const Probe source = Build(records, in);

  Probe copy(source);
  Probe assigned;
  assigned = source;
  // A move carries the same, and leaves its source without parameter sets.
  Probe given(source), givenToo(source);
  given.sDiagnostics = "line\n";
  Probe moved(std::move(given));
  Probe moveAssigned;
  moveAssigned = std::move(givenToo);
  EXPECT_TRUE(given.pScale.empty());
  EXPECT_TRUE(given.pSurvCov.empty());
  EXPECT_EQ(moved.GetDiagnostics(), "line\n");
  for (const Probe* p : {&copy, &assigned, &moved, &moveAssigned}) {
    EXPECT_STREQ(p->GetReport(), source.GetReport());
    EXPECT_EQ(p->iAgeOutput, 1);
    EXPECT_EQ(p->iMinDiagYear, 1950);
    EXPECT_TRUE(p->bPrevalenceVar);
    EXPECT_EQ(p->iRecordCount, 2);
    EXPECT_EQ(p->pScale, source.pScale);
    EXPECT_EQ(p->pSurvCov[1][0][0], 0.25);
    EXPECT_EQ(p->dIncCov, source.dIncCov);
    EXPECT_EQ(p->iAgeIndex, source.iAgeIndex);
    EXPECT_EQ(p->dIndex, source.dIndex);
    EXPECT_EQ(p->dCount, source.dCount);
    EXPECT_EQ(p->GetVar2(), source.GetVar2());
  }

  Probe recomputed(source);
  recomputed.Calculate(nullptr, 0);
  copy.Calculate(nullptr, 0);
  EXPECT_STREQ(copy.GetReport(), recomputed.GetReport());
  EXPECT_EQ(copy.dIndex, source.dIndex);

  // Self-assignment changes nothing.
  Probe& alias = copy;
  copy = alias;
  EXPECT_EQ(copy.pScale, source.pScale);

  // A default-constructed object copies as one set of zeros.
  const Probe blank;
  Probe fromBlank(blank);
  ASSERT_EQ(fromBlank.pScale.size(), 1u);
  EXPECT_EQ(fromBlank.pScale[0], 0.0);
  EXPECT_EQ(fromBlank.pSurvCov[0], TPLook::TSurvCovMatrix{});
  EXPECT_STREQ(fromBlank.GetReport(), "No Data");
  Probe blankToo;
  Probe movedBlank(std::move(blankToo));
  ASSERT_EQ(movedBlank.pScale.size(), 1u);
  EXPECT_EQ(movedBlank.pSurvCov[0], TPLook::TSurvCovMatrix{});
}

TEST(PLookObject, ParameterReport) {
  Probe p = Build(One([](TCohortRecord& r) { r["Inc2"] = "0.5"; }));
  p.SetParameterString();
  std::string expected =
      "Model = \tExponential\r\nRelative Risk = \t1.000000\r\nProportion Not Cured = \t0.500000\r\n"
      "Scale = \t0.300000\r\nShape = \t1.200000\r\nAge Coefficient = \t0.010000\r\n"
      "Period Coefficient = \t-0.020000\r\nRace Coefficient = \t0.000000\r\nAge Reference = \t60.000000\r\n"
      "Period Reference = \t1990.000000\r\nInitial Year = \t2000\r\nPrevalence Year = \t2010\r\n"
      "Shift Constant = \t55\r\nScale Constant = \t30\r\n"
      "Incidence Function Value 1 = \t2.000000\r\nIncidence Function Value 2 = \t0.500000\r\n";
  for (int k = 3; k <= 7; ++k) expected += "Incidence Function Value " + std::to_string(k) + " = \t0.000000\r\n";
  EXPECT_EQ(std::string(p.GetParameterReport()), expected);
}

// The parameter covariance: the survival block, then the incidence
// covariance laid over it from row and column 5.
TEST(PLookObject, CombinedCovariance) {
  for (const char* model : {"E", "P"}) {
    SCOPED_TRACE(model);
    Probe p = Build(One([&](TCohortRecord& r) {
      r["Model"] = model;
      for (int i = 1; i <= 6; ++i)
        for (int j = i; j <= 6; ++j)
          r["SurvCov" + std::to_string(i) + "_" + std::to_string(j)] = std::to_string(10 * i + j);
      for (int i = 1; i <= 7; ++i)
        for (int j = i; j <= 7; ++j)
          r["IncCov" + std::to_string(i) + "_" + std::to_string(j)] = std::to_string(100 * i + j);
    }));
    const Eigen::MatrixXd M = p.CombinedCovariance(0);
    const int K = model[0] == 'E' ? 6 : 12;
    ASSERT_EQ(M.rows(), K);
    ASSERT_EQ(M.cols(), K);
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j) {
        const int lo = std::min(i, j), hi = std::max(i, j);
        double expected = 0;
        if (lo >= 5)
          expected = 100 * (lo - 4) + (hi - 4);  // incidence block from [5][5]
        else if (hi <= 5)
          expected = 10 * (lo + 1) + (hi + 1);  // survival block, row/column 5 kept
        EXPECT_EQ(M(i, j), expected) << i << "," << j;
      }
  }
}
