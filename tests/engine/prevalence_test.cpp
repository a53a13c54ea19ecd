// The diagnosed-up-to-age mode: complete-prevalence counts of people
// diagnosed up to age t0, and the variance of those counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "memory_source.h"
#include "pLook.h"

namespace fs = std::filesystem;

namespace {

// The diagnostic tables go to a private folder of this test run.
class StateFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("velmora_prev_" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
    setenv("XDG_STATE_HOME", path_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  static fs::path DiagnosticFile() { return path_ / "velmora" / "delete.txt"; }

 private:
  static inline fs::path path_;
};

[[maybe_unused]] const auto* const kStateFolder = ::testing::AddGlobalTestEnvironment(new StateFolder);

struct Probe : TPLook {
  using TPLook::CombinedCovariance;
  using TPLook::LoadParameterSet;
  using TPLook::ParameterCount;
  using TPLook::ParameterSlot;
  using TPLook::TPLook;
};

constexpr int16_t kP = 2010, kL = 10;
const XqString kSite("Site"), kSex("Sex"), kNone("");

struct Rows {
  double c1[86], c2[86], n[86];
  explicit Rows(double population = 1000) {
    for (int i = 0; i < 86; ++i) {
      c1[i] = 100 + i;
      c2[i] = 10 + 0.5 * i;
      n[i] = population;
    }
  }
};

Probe Build(const std::vector<TCohortRecord>& records, int16_t t0, bool analytical, const Rows& rows,
            bool allAges = false) {
  TMemoryParameterSource source(records);
  return Probe(&source, 1, kP - kL, kP, 2, analytical, false, false, 65.0, static_cast<int16_t>(records.size()), kSite,
               kSex, kNone, kNone, rows.c1, rows.n, nullptr, rows.c2, true, t0, 0, allAges);
}

Probe Build(const TCohortRecord& record, int16_t t0, bool analytical, const Rows& rows) {
  return Build(std::vector<TCohortRecord>{record}, t0, analytical, rows);
}

TCohortRecord Record(const std::function<void(TCohortRecord&)>& edit = nullptr) {
  TCohortRecord r = DefaultCohortRecord();
  if (edit) edit(r);
  return r;
}

// Central difference of the discretised index R(dDuration) of row i.
std::vector<double> NumericGradient(Probe& p, int row, int dDuration) {
  p.LoadParameterSet(0);
  p.SetInitialYear(static_cast<int16_t>(kP - dDuration));
  std::vector<double> g;
  for (int k = 0; k < p.ParameterCount(); ++k) {
    double* slot = p.ParameterSlot(k);
    const double saved = *slot, h = 1e-3 * std::max(std::fabs(saved), 0.05);
    auto at = [&](double step) {
      *slot = saved + step;
      const double R = p.CalcIndexAtAge(row);
      *slot = saved;
      return R;
    };
    const double d1 = (at(h) - at(-h)) / (2 * h), d2 = (at(h / 2) - at(-h / 2)) / h;
    g.push_back((4 * d2 - d1) / 3);
  }
  p.SetInitialYear(kP - kL);
  return g;
}

double Quadratic(const std::vector<double>& a, const std::vector<double>& b, const Eigen::MatrixXd& M) {
  const Eigen::Map<const Eigen::VectorXd> va(a.data(), static_cast<Eigen::Index>(a.size()));
  const Eigen::Map<const Eigen::VectorXd> vb(b.data(), static_cast<Eigen::Index>(b.size()));
  return va.dot(M * vb);
}

}  // namespace

// Nobody is cured away (survival 1) and incidence is a^2, which Simpson's
// rule integrates exactly: I(b) = b^3/3, R(L) = 1 - ((x-L)/x)^3 and
// R(x - t0) = 1 - (t0/x)^3 for whole ages.
TEST(PLookPrevalence, CountsInThreeAgeRanges) {
  const Rows rows;
  for (int16_t t0 : {19, 0}) {
    SCOPED_TRACE("t0 = " + std::to_string(t0));
    Probe p = Build(Record([](TCohortRecord& r) { r["PropNotCured"] = "0"; }), t0, false, rows);
    ASSERT_EQ(p.GetCalcError(), 0);
    for (int16_t i = 0; i < 86; ++i) {
      SCOPED_TRACE(i);
      const double x = TPLook::RowMidAge(2, i), R = 1 - std::pow((x - kL) / x, 3);
      const double count = p.GetExtPrevalence(i);
      if (x <= kL) {
        EXPECT_EQ(count, rows.c2[i]);
      } else if (x <= kL + t0) {
        EXPECT_NEAR(p.GetCompleteIndex(i), R, 1e-12);
        EXPECT_NEAR(count, rows.c1[i] * (1 - R) / R + rows.c2[i], 1e-9 * count);
      } else {
        const double xt = std::trunc(x - t0), R2 = xt < x ? 1 - std::pow((x - xt) / x, 3) : 1.0;
        EXPECT_NEAR(p.GetCompleteIndex(i), R, 1e-12);
        EXPECT_NEAR(p.GetExtIndex(i), xt < x ? R2 : 0.0, 1e-12);
        EXPECT_NEAR(count, rows.c1[i] / R * (1 - R2), 1e-9 * count);
      }
    }
    // Row 30 has xt = 11: R(x - t0) = 1 - I(19)/I(30).
    if (t0 == 19) {
      EXPECT_NEAR(p.GetExtIndex(30), 1 - std::pow(19.0 / 30, 3), 1e-12);
    }
    const std::string report = p.GetReport();
    int lines = 0;
    for (size_t at = report.find("\r\n"); at != std::string::npos; at = report.find("\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, 87);
    char last[64];
    std::snprintf(last, sizeof last, "\r\n85+\t87.000000\t%8.4f\r\n", 100 * p.GetCompleteIndex(85));
    EXPECT_EQ(report.substr(report.size() - std::string(last).size()), last);
  }

  // Nothing counted in the registry's years leaves the counted cases.
  Rows none;
  none.c1[20] = 0;
  Probe p = Build(Record(), 19, false, none);
  EXPECT_EQ(p.GetExtPrevalence(20), none.c2[20]);
}

// The variance of the count, on the count scale (the counts' Poisson
// variances are the counts): x <= L the second-row count alone (case A);
// L < x <= L + t0 (case B) the estimated earlier cases C1 (1-R)/R plus C2;
// beyond (case C) C1/R (1 - R(x-t0)) with the covariance of both indices.
TEST(PLookPrevalence, VarianceCases) {
  const Rows rows;
  const int16_t t0 = 19;
  const auto record = Record([](TCohortRecord& r) {
    r["TrendBest"] = "1";
    r["CTTrend"] = "0.02";
    r["SurvCov1_2"] = "0.0002";
    r["SurvCov1_6"] = "0.0003";
  });
  Probe p = Build(record, t0, true, rows);
  ASSERT_EQ(p.GetCalcError(), 0);
  const Eigen::MatrixXd W = p.CombinedCovariance(0);
  for (int16_t i = 0; i < 86; ++i) {
    SCOPED_TRACE(i);
    const double x = TPLook::RowMidAge(2, i), C1 = rows.c1[i], C2 = rows.c2[i];
    const double R = p.GetCompleteIndex(i), VR = p.GetIndexStdErr(i) * p.GetIndexStdErr(i);
    const double v = p.GetExtPrevalenceVariance(i);
    if (x <= kL) {
      EXPECT_EQ(v, C2);
    } else if (x <= kL + t0) {
      const double q = 1 / R - 1;
      EXPECT_NEAR(v, q * q * C1 + C1 * C1 / std::pow(R, 4) * VR + C2 + 2 * q * C2, 1e-12 * v);
    } else {
      const double u = 1 - p.GetExtIndex(i), varRx = p.GetExtIndexVariance(i), cov = p.GetExtCovariance(i);
      EXPECT_NEAR(v,
                  u * u / (R * R) * C1 + u * u * C1 * C1 / std::pow(R, 4) * VR + C1 * C1 / (R * R) * varRx +
                      2 * C1 * C1 / std::pow(R, 3) * u * cov,
                  1e-12 * v);
      if (i == 30 || i == 57 || i == 85) {
        // The variance of R(x - t0) and its covariance with R(L), from
        // differences of the index itself.
        const int D = static_cast<int>(x - t0);
        const auto g1 = NumericGradient(p, i, kL), g2 = NumericGradient(p, i, D);
        EXPECT_NEAR(varRx, Quadratic(g2, g2, W), 1e-6 * varRx);
        EXPECT_NEAR(cov, Quadratic(g2, g1, W), 1e-6 * std::fabs(cov));
        p.SetInitialYear(static_cast<int16_t>(kP - D));
        EXPECT_NEAR(p.GetExtIndex(i), p.CalcIndexAtAge(i), 1e-14);
        p.SetInitialYear(kP - kL);
      }
    }
  }
  // The population plays no part: the whole variance is on the count scale.
  for (double population : {0.0, 1.0e6}) {
    Probe other = Build(record, t0, true, Rows(population));
    for (int16_t i = 0; i < 86; ++i) EXPECT_EQ(other.GetExtPrevalenceVariance(i), p.GetExtPrevalenceVariance(i)) << i;
  }
}

TEST(PLookPrevalence, VarianceEdges) {
  const Rows rows;
  // A failed variance of R(L) leaves the count of cases B and C without one.
  Probe failed = Build(Record([](TCohortRecord& r) { r["SurvCov2_2"] = "nan"; }), 19, true, rows);
  for (int16_t i = 0; i < 86; ++i) {
    SCOPED_TRACE(i);
    const double x = TPLook::RowMidAge(2, i);
    EXPECT_EQ(failed.GetIndexStdErr(i), x <= kL ? 0.0 : -1.0);
    EXPECT_EQ(failed.GetExtPrevalenceVariance(i), x <= kL ? rows.c2[i] : -1.0);
    if (x > kL + 19) {
      EXPECT_EQ(failed.GetExtIndexVariance(i), -1.0);
    }
  }
  // t0 = 0: every age above L is case C with R(x - t0) = 1, so neither the
  // extended index nor the count varies.
  Probe whole = Build(Record(), 0, true, rows);
  for (int16_t i = kL + 1; i < 86; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(whole.GetExtIndexVariance(i), 0.0);
    EXPECT_EQ(whole.GetExtCovariance(i), 0.0);
    EXPECT_EQ(whole.GetExtPrevalenceVariance(i), 0.0);
  }
}

// Each table's header once per computation, then one row per case-B
// (table 1) or case-C (table 2) age, values tab-separated.
TEST(PLookPrevalence, DiagnosticTables) {
  const auto size = [] {
    std::error_code ec;
    const auto s = fs::file_size(StateFolder::DiagnosticFile(), ec);
    return ec ? 0 : static_cast<size_t>(s);
  };
  Rows rows;
  Build(Record(), 19, true, rows);  // opens the stream
  const size_t before = size();
  Probe p = Build(Record(), 19, true, rows);
  std::ifstream in(StateFolder::DiagnosticFile(), std::ios::binary);
  const std::string all(std::istreambuf_iterator<char>(in), {});
  ASSERT_GT(all.size(), before);
  const std::string text = all.substr(before);
  const std::string h1 = "Age\tR(L)\tVar(N(x-L,x)\tN(x-L)\tVar(R(L))\tVar(N(x-L,t0)\tC1(0,t0)\tC2(0,t0)\tn(x)\n";
  const std::string h2 = "Age\tR(x-t0)\tR(L)\tVar(N(x-L)\tN(x-L)\tVar(R(L))\tVar(R(x-t0))\tCov\n";
  ASSERT_EQ(text.rfind(h1, 0), 0u) << text.substr(0, 200);
  const size_t at2 = text.find(h2);
  ASSERT_NE(at2, std::string::npos);
  EXPECT_EQ(text.find(h1, 1), std::string::npos);
  EXPECT_EQ(text.find(h2, at2 + 1), std::string::npos);
  const auto lines = [](const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); };
  EXPECT_EQ(lines(text.substr(0, at2)), 1 + 19);  // ages 11 to 29
  EXPECT_EQ(lines(text.substr(at2)), 1 + 56);     // ages 30 to 84 and 85+
  // The first row of table 1: age 11, R(L), then the counts.
  std::ostringstream row;
  row << 11 << '\t' << p.GetCompleteIndex(11) << '\t' << rows.c1[11] << '\t' << rows.c1[11] << '\t';
  EXPECT_EQ(text.find(row.str()), h1.size());
}

// Nobody diagnosed after age 29 survives past the day of diagnosis (a scale
// of 1e6, nobody cured): from age 40 on hardly a case falls in the last L
// years, and R(L) is that day's share (the Simpson node at the attained age)
// with the rule's error at age 30, often 0 or below. Nothing divides by such an index: counts and variances that
// would are -1, every other result is a number.
TEST(PLookPrevalence, IndexOfZeroGivesDefinedResults) {
  TCohortRecord young = Record(), old = Record();
  young["EndAge"] = "29";
  young["PropNotCured"] = "0";
  young["Inc1"] = old["Inc1"] = "1";
  old["StartAge"] = "30";
  old["PropNotCured"] = "1";
  old["Scale"] = "1e6";
  const Rows rows;
  Probe p = Build({young, old}, 19, true, rows, true);
  int atOrBelowZero = 0;
  for (int16_t i = 40; i < 86; ++i) {
    SCOPED_TRACE(i);
    const double R = p.GetCompleteIndex(i);
    EXPECT_LT(std::fabs(R), 0.01);
    for (double v : {p.GetIndexStdErr(i), p.GetExtPrevalence(i), p.GetExtPrevalenceVariance(i),
                     p.GetPrevalenceVariance(i), p.GetExtIndexVariance(i), p.GetExtCovariance(i)})
      EXPECT_TRUE(std::isfinite(v));
    if (R <= 0) {
      ++atOrBelowZero;
      EXPECT_EQ(p.GetExtPrevalence(i), -1.0);
      EXPECT_EQ(p.GetExtPrevalenceVariance(i), -1.0);
      EXPECT_EQ(p.GetPrevalenceVariance(i), -1.0);
    }
  }
  EXPECT_GT(atOrBelowZero, 0) << "the case must show";
  EXPECT_EQ(p.GetTotalPrevalenceVariance(), -1.0);
}
