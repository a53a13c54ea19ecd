// The node arithmetic over arrays (the index without variances and the
// analytical gradient) against the model functions node by node, where its
// shortcuts could go wrong: e^eta across set, 1973 and lowest-year
// boundaries and for linear predictors near overflow, steep slopes, Weibull
// terms from the table of j^gamma for shapes far from 1, and nodes outside
// the array formulas (a scale of 0, a survival base of 0 or below). The
// numerical gradient's per-row cache is built over the same arrays: its
// shifted indices against the model functions with the shifted parameters.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "memory_source.h"
#include "pLook.h"
#include "pLookKernel.h"

namespace {

const XqString kSite("Site"), kSex("Sex"), kNone("");

struct Exposed : TPLook {
  using TPLook::TPLook;
  using TPLook::FastIndex;
  using TPLook::FastIndexWithGradient;
  using TPLook::IndexWithGradient;
  using TPLook::ParameterCount;
  using TPLook::PlainIndex;
  using TPLook::PlainIntegral;
  using TPLook::BuildRowCache;
  using TPLook::CachedChangeOfCure;
  using TPLook::CachedIndex;
  using TPLook::TIncidenceTable;
  using TPLook::TRowCache;
  using TPLook::TShift;
  using TPLook::ShiftedIndex;
  TIncidenceTable Table() const { return TIncidenceTable(iModel, dInc[0], pShape); }
};

struct Case {
  const char* sName;
  bool bPolynomial;
  double dRace, dAgeCoef, dTrend, dShape, dScale, dPropNotCured;
  int16_t iMinYear;
  double dSecondScale;  // of the older band
  double dC0 = 2.0;     // the Exponential model's exponent
};

const Case kCases[] = {
    {"steep trend before 1973 and a lowest year", false, 0.0, 0.01, 0.3, 1.2, 0.3, 0.5, 1960, 0.3},
    {"polynomial, trend, lowest year", true, 0.5, 0.02, 0.1, 0.8, 0.2, 0.6, 1950, 0.25},
    {"linear predictor beyond the anchors' range", false, -605.0, 0.01, 0.0, 1.2, 0.3, 0.5, 0, 0.3},
    {"linear predictor near it, steep in age", false, 590.0, 4.0, 0.0, 1.2, 0.3, 0.5, 0, 0.3},
    {"shapes far from 1", true, 0.0, 0.01, 0.02, 0.25, 0.05, 0.7, 0, 0.5},
    {"a steep shape", false, 0.0, -0.01, 0.0, 4.0, 0.08, 0.4, 0, 0.09},
    {"a band with a scale of 0", false, 0.0, 0.01, 0.0, 1.2, 0.3, 0.5, 0, 0.0},
    {"a survival base below 0", true, 0.0, 0.01, 0.0, 1.2, 0.3, 1.4, 0, 0.3},
    // e^-w below the smallest number from some 27 years on (w = t^2), and
    // subnormal before: the survival without a cure fraction is e^(-E w).
    {"fast-fatal without a cure fraction", true, 0.0, 0.0, 0.0, 2.0, 1.0, 1.0, 0, 0.5},
    // a^200 beyond the doubles past a = 34.8.
    {"an incidence exponent of 200", false, 0.0, 0.01, 0.0, 1.2, 0.3, 0.5, 0, 0.3, 200.0},
};

Exposed Loaded(const Case& c) {
  std::vector<TCohortRecord> records;
  const char* bands[2][2] = {{"0", "44"}, {"45", "87"}};
  const char* periods[2][2] = {{"1890", "1969"}, {"1970", "2004"}};
  for (int b = 0; b < 2; ++b) {
    for (auto& period : periods) {
      TCohortRecord r = DefaultCohortRecord();
      r["StartAge"] = bands[b][0];
      r["EndAge"] = bands[b][1];
      r["StartYear"] = period[0];
      r["EndYear"] = period[1];
      r["RaceCoef"] = std::to_string(c.dRace);
      r["AgeCoef"] = std::to_string(c.dAgeCoef);
      r["TrendBest"] = c.dTrend != 0.0 ? "1" : "0";
      r["CTTrend"] = std::to_string(c.dTrend);
      r["Shape"] = std::to_string(period[0][1] == '8' ? c.dShape : c.dShape * 1.1);
      r["Scale"] = std::to_string(b == 0 ? c.dScale : c.dSecondScale);
      r["PropNotCured"] = std::to_string(c.dPropNotCured);
      r["Inc1"] = std::to_string(c.dC0);
      if (c.bPolynomial) {
        r["Model"] = "Polynomial";
        const char* inc[7] = {"-3", "1.1", "-0.4", "0.08", "0.03", "-0.01", "0.002"};
        for (int k = 0; k < 7; ++k) r["Inc" + std::to_string(k + 1)] = inc[k];
      }
      records.push_back(r);
    }
  }
  Exposed p(nullptr, 0, 1975, 2000, 2, true, false, false, 65.0, static_cast<int16_t>(records.size()), kSite, kSex,
            kNone, kNone, nullptr, nullptr, nullptr, nullptr, false, 0, c.iMinYear, false);
  p.SetThreadCount(1);
  TMemoryParameterSource source(records);
  p.LoadParameters(&source, 1);
  return p;
}

bool Near(double a, double b, double dRelative, double dScale) {
  if (a == b || (std::isnan(a) && std::isnan(b))) return true;
  return std::fabs(a - b) <= dRelative * std::max({std::fabs(a), std::fabs(b), dScale});
}

TEST(NodeArrays, AgreeWithTheModelFunctionsNodeByNode) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sName);
    Exposed p = Loaded(c);
    const Exposed::TIncidenceTable table = p.Table();
    const int K = p.ParameterCount();
    int iCompared = 0;
    for (int r = 0; r < TPLook::RowCount(2); r += 4) {
      const double x = TPLook::RowMidAge(2, r);
      for (int iLength : {25, 3}) {
        if (iLength >= x) continue;
        SCOPED_TRACE("x " + std::to_string(x) + " L " + std::to_string(iLength));
        // R = 1 - I0 / I1: its rounding is relative to 1, even where R is near 0.
        const double R = p.PlainIndex(x, iLength, Exposed::TShift{});
        EXPECT_PRED4(Near, p.FastIndex(x, iLength, table), R, 1e-12, 1.0);

        double gFast[12] = {}, gSlow[12] = {};
        int iLastFast = -1, iLastSlow = -2;
        const double RFast = p.FastIndexWithGradient(x, iLength, table, gFast, iLastFast, true);
        const double RSlow = p.IndexWithGradient(x, iLength, true, gSlow, iLastSlow);
        EXPECT_PRED4(Near, RFast, RSlow, 1e-12, 1.0);
        EXPECT_EQ(iLastFast, iLastSlow);
        // Inside the model's domain the index and its gradient are numbers
        // (a^c0 beyond the doubles made them none).
        if (c.dPropNotCured <= 1.0) {
          EXPECT_TRUE(std::isfinite(R));
          for (int m = 0; m < K; ++m) EXPECT_TRUE(std::isfinite(gSlow[m])) << "parameter " << m;
        }
        double dNorm = 0.0;
        for (int m = 0; m < K; ++m) dNorm = std::max(dNorm, std::fabs(gSlow[m]));
        for (int m = 0; m < K; ++m) EXPECT_PRED4(Near, gFast[m], gSlow[m], 1e-10, dNorm) << "parameter " << m;
        ++iCompared;
      }
    }
    EXPECT_GT(iCompared, 20);
  }
}

// Shifts as the numerical refinement takes them (large first steps, small
// later ones, both signs) of every parameter: the cache built over arrays,
// with its series for the shifted factors, gives the index the model
// functions give with the shifted parameter in every set.
TEST(NodeArrays, NumericalCacheAgreesWithShiftedModelFunctions) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sName);
    Exposed p = Loaded(c);
    const Exposed::TIncidenceTable table = p.Table();
    const int K = p.ParameterCount();
    for (int r = 5; r < TPLook::RowCount(2); r += 20) {
      const double x = TPLook::RowMidAge(2, r);
      SCOPED_TRACE("x " + std::to_string(x));
      Exposed::TRowCache cache;
      const double R0 = p.BuildRowCache(x, 3, table, cache);
      EXPECT_PRED4(Near, R0, p.PlainIndex(x, 3, Exposed::TShift{}), 1e-12, 1.0);
      for (int k = 0; k < K; ++k) {
        for (double d : {2e-3, -4e-5, 3e-7}) {
          const Exposed::TShift shift{k, d};
          EXPECT_PRED4(Near, p.CachedIndex(cache, shift), p.PlainIndex(x, 3, shift), 1e-12, 1.0)
              << "parameter " << k << " shift " << d;
        }
      }
    }
  }
}

// A cohort of one parameter set, L = 25.
Exposed OneSet(const char* sPropNotCured, const char* sScale, const char* sShape) {
  TCohortRecord r = DefaultCohortRecord();
  r["PropNotCured"] = sPropNotCured;
  r["Scale"] = sScale;
  r["Shape"] = sShape;
  Exposed p(nullptr, 0, 1975, 2000, 2, true, false, false, 65.0, 1, kSite, kSex, kNone, kNone, nullptr, nullptr,
            nullptr, nullptr, false, 0, 0, false);
  p.SetThreadCount(1);
  TMemoryParameterSource source({r});
  p.LoadParameters(&source, 1);
  return p;
}

// A steep shape takes e^-w below the smallest number at long durations
// (with a scale of 2 and a shape of 150, w itself overflows), where a shift
// of the scale or the shape changes e^-w relative to itself by 0 times
// infinity: the cache forms B' - B from e^-w' there. Its shifted indices on
// their own (the step search computes a shifted index that is no number
// again by the model functions, which would hide a fault of the cache)
// equal the model functions' with the shifted parameter, for every
// parameter.
TEST(NodeArrays, NumericalCacheAgreesForSteepShapes) {
  for (const char* sShape : {"40", "150"}) {
    for (const char* sScale : {"0.3", "2"}) {
      SCOPED_TRACE(std::string("Shape ") + sShape + ", Scale " + sScale);
      Exposed p = OneSet("0.5", sScale, sShape);
      const Exposed::TIncidenceTable table = p.Table();
      for (int r : {40, 85}) {
        const double x = TPLook::RowMidAge(2, r);
        SCOPED_TRACE("x " + std::to_string(x));
        Exposed::TRowCache cache;
        const double R0 = p.BuildRowCache(x, 25, table, cache);
        EXPECT_PRED4(Near, R0, p.PlainIndex(x, 25, Exposed::TShift{}), 1e-12, 1.0);
        for (int k = 0; k < p.ParameterCount(); ++k) {
          for (double d : {2e-3, -4e-5, 3e-7}) {
            const Exposed::TShift shift{k, d};
            const double dPlain = p.PlainIndex(x, 25, shift);
            ASSERT_TRUE(std::isfinite(dPlain)) << "parameter " << k << " shift " << d;
            EXPECT_PRED4(Near, p.CachedIndex(cache, shift), dPlain, 1e-12, 1.0) << "parameter " << k << " shift " << d;
          }
        }
      }
    }
  }
}

// Where the cache has no number for a shifted index and the model functions
// have one, the step search takes theirs. Without a cure fraction the
// survival base of long durations is e^-w itself, near 1e-200 with a scale
// of 3, and the survival B^E below the smallest normal number: the cache
// takes the survival of a proportion not cured of 1 - c as S (1 + u)^E with
// u = (B' - B) / B near 1e200, which overflows, while the model functions
// form B' = c + (1 - c) e^-w, an ordinary number.
TEST(NodeArrays, StepSearchTakesTheModelWhereTheCacheHasNoNumber) {
  Exposed p = OneSet("1", "3", "1.2");
  const Exposed::TIncidenceTable table = p.Table();
  const double x = TPLook::RowMidAge(2, 60);
  Exposed::TRowCache cache;
  const double R0 = p.BuildRowCache(x, 25, table, cache);
  const Exposed::TShift shift{0, -1e-4};
  // The fixture shows the case.
  ASSERT_FALSE(std::isfinite(p.CachedIndex(cache, shift)));
  const double dPlain = p.PlainIndex(x, 25, shift);
  ASSERT_TRUE(std::isfinite(dPlain));
  double dPlainR0 = std::numeric_limits<double>::quiet_NaN();
  const double R = p.ShiftedIndex(cache, shift, R0, dPlainR0);
  EXPECT_PRED4(Near, R, dPlain, 1e-12, 1.0);
  EXPECT_EQ(dPlainR0, p.PlainIndex(x, 25, Exposed::TShift{}));
  // A shift that leaves the domain (above 1) has no number either way.
  EXPECT_TRUE(std::isnan(p.ShiftedIndex(cache, Exposed::TShift{0, 1e-4}, R0, dPlainR0)));
}

// The change of the index with the proportion not cured, R(pi + d) - R(pi),
// which the numerical standard errors take node by node, has no number where
// an integral has left the doubles, and never passes for a change of 0. A
// proportion not cured of -1 makes the survival 2^(e^eta) at long durations
// (RaceCoef 5.95: 2^384, times a^100 of the Exponential incidence): the
// full-range integral passes the doubles' range while the one over the
// diagnoses before the last L years and every node's change stay in it,
// and 1 - (I0 + dI0) / (I1 + dI1) as ratios to I1 came out -0. Below that
// RaceCoef the change is the model functions' one.
TEST(NodeArrays, ChangeOfCureWhereAnIntegralLeavesTheDoubles) {
  const struct {
    const char* sRaceCoef;
    bool bI0InDoubles, bI1InDoubles;
  } rows[] = {{"5.9", true, true}, {"5.95", true, false}, {"6", false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("RaceCoef ") + row.sRaceCoef);
    TCohortRecord r = DefaultCohortRecord();
    r["Inc1"] = "100";
    r["PropNotCured"] = "-1";
    r["Scale"] = "1";
    r["Shape"] = "1";
    r["AgeCoef"] = "0";
    r["PeriodCoef"] = "0";
    r["RaceCoef"] = row.sRaceCoef;
    Exposed p(nullptr, 0, 1995, 2010, 2, true, false, false, 65.0, 1, kSite, kSex, kNone, kNone, nullptr, nullptr,
              nullptr, nullptr, false, 0, 0, false);
    p.SetThreadCount(1);
    TMemoryParameterSource source({r});
    p.LoadParameters(&source, 1);
    const Exposed::TIncidenceTable table = p.Table();
    const double x = TPLook::RowMidAge(2, 85);
    Exposed::TRowCache cache;
    const double R0 = p.BuildRowCache(x, 15, table, cache);
    // The fixture shows the case.
    ASSERT_EQ(std::isfinite(p.PlainIntegral(x - 15, x, Exposed::TShift{})), row.bI0InDoubles);
    ASSERT_EQ(std::isfinite(p.PlainIntegral(x, x, Exposed::TShift{})), row.bI1InDoubles);
    for (double d : {-1e-3, -1e-6, 1e-6}) {
      SCOPED_TRACE("step " + std::to_string(d));
      const double dChange = p.CachedChangeOfCure(cache, d);
      if (!row.bI1InDoubles) {
        EXPECT_TRUE(std::isnan(dChange)) << dChange;
        continue;
      }
      const double dPlain = p.PlainIndex(x, 15, Exposed::TShift{0, d}) - p.PlainIndex(x, 15, Exposed::TShift{});
      ASSERT_TRUE(std::isfinite(R0));
      ASSERT_NE(dPlain, 0.0);
      EXPECT_NEAR(dChange, dPlain, 1e-3 * std::fabs(dPlain));
    }
  }
}

// Switches the process to iLanes for a scope and back.
struct LanesFor {
  int iBefore;
  explicit LanesFor(int iLanes) : iBefore(velmora::SetVectorMathLanes(iLanes)) {}
  ~LanesFor() { velmora::SetVectorMathLanes(iBefore); }
};

// The width chosen at the start: four lanes where the CPU has AVX2 with FMA,
// two where VELMORA_TWO_LANE_MATH=1 forces them (ctest runs this and the
// golden and thread tests once more so).
TEST(VectorLanes, ChosenOncePerProcessAsTheSwitchSays) {
  const char* sTwo = std::getenv("VELMORA_TWO_LANE_MATH");
  const bool bForced = sTwo != nullptr && std::string(sTwo) == "1";
  const int iChosen = velmora::SetVectorMathLanes(2);
  velmora::SetVectorMathLanes(iChosen);
  EXPECT_EQ(iChosen, !bForced && velmora::FourLaneMathAvailable() ? 4 : 2);
}

// The four-lane functions (AVX2) and the two-lane ones on the same inputs:
// e^x and ln x over every tail length and the edges of their ranges, then
// every node kernel (the plain index over arrays, the analytical gradient,
// the numerical cache and its shifts of every parameter).
TEST(VectorLanes, FourAndTwoLanesAgree) {
  if (!velmora::FourLaneMathAvailable()) GTEST_SKIP() << "this CPU has no AVX2 with FMA";
  const double kInf = std::numeric_limits<double>::infinity(), kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> vExp = {0.0, -0.0, 1e-300, -1e-10, 0.5, -3.25, 20.0, 709.7, 710.0, -708.0, -744.0,
                                    -746.0, kInf, -kInf, kNaN, 1.0 / 3.0, -17.125};
  const std::vector<double> vLog = {1.0, 2.0, 1e-310, 1e-300, 0.5, 3.25, 1e300, 0.0, -1.0, kInf, kNaN, 1.0 + 1e-12,
                                    7.0, 0.999, 123456.789, 4.9e-324, 1.7e308};
  for (int n = 1; n <= static_cast<int>(vExp.size()); ++n) {
    SCOPED_TRACE("n " + std::to_string(n));
    std::vector<double> e2(n, -1.0), e4(n, -2.0), l2(n, -1.0), l4(n, -2.0);
    {
      LanesFor two(2);
      velmora::ExpOfArray(vExp.data(), e2.data(), n);
      velmora::LogOfArray(vLog.data(), l2.data(), n);
    }
    {
      LanesFor four(4);
      velmora::ExpOfArray(vExp.data(), e4.data(), n);
      velmora::LogOfArray(vLog.data(), l4.data(), n);
    }
    for (int i = 0; i < n; ++i) {
      EXPECT_PRED4(Near, e4[i], e2[i], 1e-15, 1e-320) << "e^" << vExp[i];
      EXPECT_PRED4(Near, l4[i], l2[i], 1e-15, 1e-320) << "ln " << vLog[i];
      EXPECT_PRED4(Near, e4[i], std::exp(vExp[i]), 1e-15, 1e-320) << "e^" << vExp[i];
      EXPECT_PRED4(Near, l4[i], std::log(vLog[i]), 1e-15, 1e-320) << "ln " << vLog[i];
    }
  }

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sName);
    Exposed p = Loaded(c);
    const int K = p.ParameterCount();
    // Every figure of the kernels with one width, and the scale its error is
    // relative to (1 for an index, the largest component for a gradient).
    auto figures = [&](int iLanes, std::vector<double>& vScale) {
      LanesFor lanes(iLanes);
      const Exposed::TIncidenceTable table = p.Table();
      std::vector<double> v;
      vScale.clear();
      for (int r = 3; r < TPLook::RowCount(2); r += 11) {
        const double x = TPLook::RowMidAge(2, r);
        for (int iLength : {25, 3}) {
          if (iLength >= x) continue;
          v.push_back(p.FastIndex(x, iLength, table));
          vScale.push_back(1.0);
          double g[12] = {};
          int iLast = -1;
          v.push_back(p.FastIndexWithGradient(x, iLength, table, g, iLast, true));
          vScale.push_back(1.0);
          double dNorm = 0.0;
          for (int m = 0; m < K; ++m) dNorm = std::max(dNorm, std::fabs(g[m]));
          for (int m = 0; m < K; ++m) {
            v.push_back(g[m]);
            vScale.push_back(dNorm);
          }
          Exposed::TRowCache cache;
          v.push_back(p.BuildRowCache(x, iLength, table, cache));
          vScale.push_back(1.0);
          for (int k = 0; k < K; ++k) {
            for (double d : {2e-3, -4e-5, 3e-7, 0.5}) {
              v.push_back(p.CachedIndex(cache, Exposed::TShift{k, d}));
              vScale.push_back(1.0);
            }
          }
        }
      }
      return v;
    };
    std::vector<double> vScale2, vScale4;
    const std::vector<double> v2 = figures(2, vScale2), v4 = figures(4, vScale4);
    ASSERT_EQ(v2.size(), v4.size());
    ASSERT_GT(v2.size(), 100u);
    for (size_t i = 0; i < v2.size(); ++i)
      EXPECT_PRED4(Near, v4[i], v2[i], 1e-13, std::max(vScale2[i], vScale4[i])) << "figure " << i;
  }
}

// The reductions the node loops end in (the odd and even Simpson sums, the
// Polynomial model's gradient sums, the largest magnitude that picks a
// series' terms) give the same bits on four lanes as on two, whatever the
// length: the four-lane loops take eight values a step and leave the rest
// to the two-lane code. The largest magnitude is found wherever it stands,
// in the upper half of an eight-value step too.
TEST(VectorLanes, ReductionsGiveTheTwoLaneBits) {
  if (!velmora::FourLaneMathAvailable()) GTEST_SKIP() << "this CPU has no AVX2 with FMA";
  std::mt19937_64 random(43);
  std::uniform_real_distribution<double> unit(-1.0, 1.0), exponent(-9.0, 9.0);
  auto value = [&] { return unit(random) * std::pow(10.0, exponent(random)); };
  auto bits = [](double d) { return std::bit_cast<uint64_t>(d); };
  for (int iBase : {0, 8, 16, 64, 992}) {
    for (int iTail = 0; iTail < 8; ++iTail) {
      const int n = iBase + iTail;
      SCOPED_TRACE("length " + std::to_string(n));
      std::vector<double> p(2 * static_cast<size_t>(n) + 1), f(n + 1), e(n + 1), S(n + 1), z(n + 1);
      for (double& d : p) d = value();
      for (int q = 0; q < n; ++q) {
        f[q] = q % 5 == 3 ? 0.0 : std::fabs(unit(random));
        e[q] = std::exp(3.0 * unit(random));
        S[q] = std::fabs(unit(random));
        z[q] = 2.0 * unit(random);
      }
      double odd[2][2] = {{0.25, -0.5}, {0.25, -0.5}}, sums[2][7];
      for (int w = 0; w < 2; ++w) {
        LanesFor lanes(w == 0 ? 2 : 4);
        velmora::SumOddEvenOfArray(p.data(), n, odd[w][0], odd[w][1]);
        velmora::PolynomialSumsOfArrays(f.data(), e.data(), S.data(), z.data(), n, sums[w]);
      }
      EXPECT_EQ(bits(odd[1][0]), bits(odd[0][0]));
      EXPECT_EQ(bits(odd[1][1]), bits(odd[0][1]));
      for (int k = 0; k < 7; ++k) EXPECT_EQ(bits(sums[1][k]), bits(sums[0][k])) << "z^" << k;
    }
  }
  for (int n = 1; n <= 27; ++n) {
    for (int j = 0; j < n; ++j) {
      std::vector<double> x(n);
      for (double& d : x) d = 0.5 * unit(random);
      x[j] = -7.5;
      for (int iLanes : {2, 4}) {
        LanesFor lanes(iLanes);
        EXPECT_EQ(velmora::LargestMagnitudeOfArray(x.data(), n), 7.5)
            << iLanes << " lanes, length " << n << ", largest at " << j;
      }
    }
  }
}

}  // namespace
