/*
 * Checks the chi-square and normal distribution routines case by case, then two machine-constant
 * queries. Every argument goes in by pointer: the case's `which` picks the unknown, the call
 * writes that unknown back into its own argument and also sets `status` and `bound`. The
 * parameterized test compares status first, then bound where the case defines one, then the
 * written unknown against the case's expected value.
 */
#include "cdflib.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace {

// NaN in `bound` or `expect` means that field is not compared.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// One call of either law. `a` is df for the chi-square law and the mean for the
// normal law. `expect` is the value the call computes (p for which 1, x for 2,
// df or mean for 3, sd for 4); NaN where the call fails. `bound` is NaN where no
// bound is defined.
struct CdfCase {
  const char* name;
  char law;  // 'c' chi-square, 'n' normal
  int which;
  double p, q, x, a, sd;
  // Expected status: 0 on success; -1 to -6 flag `which`, p, q, x, df and sd as out of range; 3
  // means p + q is not 1; 1 and 2 mean the answer lies below or above the search range.
  int status;
  // The limit the call reports: for a bad argument the end of its range it broke (p 1.1 gives 1,
  // `which` 4 for chi-square gives 3); for a search failure the end of the search range reached
  // (1e-100 or 1e100).
  double bound;
  double expect;
};

// Several cases are round trips: "chi x, df 1" recovers the x 3.841458820694124 from which "chi p
// from x, df 1" gets p 0.95, and "nor mean" and "nor sd" recover mean 10 and sd 2 from the x
// 13.919927969080108 of "nor x, mean and sd".
const CdfCase kCases[] = {
    // chi-square, computed values
    {"chi p from x, df 1", 'c', 1, 0, 0, 3.841458820694124, 1, 0, 0, kNan, 0.95},
    {"chi p from x, df 2", 'c', 1, 0, 0, 2.0, 2, 0, 0, kNan, 0.6321205588285577},
    {"chi p at x 0", 'c', 1, 0, 0, 0.0, 3, 0, 0, kNan, 0.0},
    {"chi x, df 1", 'c', 2, 0.95, 0.05, 0, 1, 0, 0, kNan, 3.841458820694124},
    {"chi x, df 10", 'c', 2, 0.95, 0.05, 0, 10, 0, 0, kNan, 18.307038053275146},
    {"chi x, upper tail inverted", 'c', 2, 0.7127025048163542, 0.2872974951836458, 0, 4, 0, 0, kNan, 5.0},
    {"chi x from p 0", 'c', 2, 0.0, 1.0, 7, 3, 0, 0, kNan, 0.0},
    {"chi df from x", 'c', 3, 0.7127025048163542, 0.2872974951836458, 5.0, 0, 0, 0, kNan, 4.0},
    {"chi df, lower tail", 'c', 3, 0.22119921692859512, 0.7788007830714049, 0.5, 0, 0, 0, kNan, 2.0},
    {"chi df, df 10", 'c', 3, 0.95, 0.05, 18.307038053275146, 0, 0, 0, kNan, 10.0},
    // chi-square, argument errors in the order they are checked
    {"chi which 0", 'c', 0, 0.95, 0.05, 1, 1, 0, -1, 1, kNan},
    {"chi which 4", 'c', 4, 0.95, 0.05, 1, 1, 0, -1, 3, kNan},
    {"chi p below 0", 'c', 2, -0.1, 0.05, 0, 1, 0, -2, 0, kNan},
    {"chi p above 1", 'c', 2, 1.1, 0.05, 0, 1, 0, -2, 1, kNan},
    {"chi p NaN", 'c', 2, kNan, 0.05, 0, 1, 0, -2, 0, kNan},
    {"chi q 0", 'c', 2, 1.0, 0.0, 0, 1, 0, -3, 0, kNan},
    {"chi q above 1", 'c', 2, 0.5, 1.5, 0, 1, 0, -3, 1, kNan},
    {"chi x below 0", 'c', 1, 0, 0, -1.0, 1, 0, -4, 0, kNan},
    {"chi x below 0 for df", 'c', 3, 0.5, 0.5, -1.0, 1, 0, -4, 0, kNan},
    {"chi df 0", 'c', 2, 0.95, 0.05, 0, 0.0, 0, -5, 0, kNan},
    {"chi df 0 for p", 'c', 1, 0, 0, 1, 0.0, 0, -5, 0, kNan},
    {"chi p + q not 1", 'c', 2, 0.95, 0.06, 0, 1, 0, 3, 1, kNan},
    {"chi p checked before df", 'c', 2, 2.0, 0.05, 0, 0.0, 0, -2, 1, kNan},
    // chi-square, answers outside the search range
    {"chi x above 1e100", 'c', 2, 0.5, 0.5, 0, 1e101, 0, 2, 1e100, kNan},
    {"chi df below 1e-100", 'c', 3, 1.0, 1e-200, 1e-300, 0, 0, 1, 1e-100, kNan},
    {"chi df above 1e100", 'c', 3, 0.5, 0.5, 1e101, 0, 0, 2, 1e100, kNan},
    // normal, computed values
    {"nor p from x", 'n', 1, 0, 0, 1.6448536269514722, 0, 1, 0, kNan, 0.95},
    {"nor p, mean and sd", 'n', 1, 0, 0, 3.0, 1, 2, 0, kNan, 0.8413447460685429},
    {"nor x 0.95", 'n', 2, 0.95, 0.05, 0, 0, 1, 0, kNan, 1.6448536269514722},
    {"nor x 0.975", 'n', 2, 0.975, 0.025, 0, 0, 1, 0, kNan, 1.959963984540054},
    {"nor x 0.025", 'n', 2, 0.025, 0.975, 0, 0, 1, 0, kNan, -1.959963984540054},
    {"nor x far upper tail", 'n', 2, 1.0, 1e-20, 0, 0, 1, 0, kNan, 9.262340089798408},
    {"nor x, mean and sd", 'n', 2, 0.975, 0.025, 0, 10, 2, 0, kNan, 13.919927969080108},
    {"nor mean", 'n', 3, 0.975, 0.025, 13.919927969080108, 0, 2, 0, kNan, 10.0},
    {"nor sd", 'n', 4, 0.975, 0.025, 13.919927969080108, 10, 0, 0, kNan, 2.0},
    // normal, argument errors
    {"nor which 0", 'n', 0, 0.95, 0.05, 0, 0, 1, -1, 1, kNan},
    {"nor which 5", 'n', 5, 0.95, 0.05, 0, 0, 1, -1, 4, kNan},
    {"nor p 0", 'n', 2, 0.0, 1.0, 0, 0, 1, -2, 0, kNan},
    {"nor p above 1", 'n', 2, 1.2, 0.05, 0, 0, 1, -2, 1, kNan},
    {"nor q 0", 'n', 3, 1.0, 0.0, 0, 0, 1, -3, 0, kNan},
    {"nor q above 1", 'n', 2, 0.5, 1.01, 0, 0, 1, -3, 1, kNan},
    {"nor p + q not 1", 'n', 2, 0.95, 0.06, 0, 0, 1, 3, 1, kNan},
    {"nor sd 0", 'n', 2, 0.95, 0.05, 0, 0, 0.0, -6, 0, kNan},
    {"nor sd negative for p", 'n', 1, 0, 0, 1, 0, -1.0, -6, 0, kNan},
    {"nor sd not checked for sd", 'n', 4, 0.975, 0.025, 13.919927969080108, 10, -5.0, 0, kNan, 2.0},
    // normal, no positive finite sd matches
    {"nor sd point below mean", 'n', 4, 0.975, 0.025, 5.0, 10, 1, 1, 0, kNan},
    {"nor sd at the median", 'n', 4, 0.5, 0.5, 12.0, 10, 1, 2, 1e100, kNan},
};

// GoogleTest finds this by argument lookup, so failures and listings show the case name instead of
// a byte dump of the struct.
void PrintTo(const CdfCase& c, std::ostream* os) { *os << c.name; }

class CdfTable : public ::testing::TestWithParam<CdfCase> {};

TEST_P(CdfTable, StatusBoundAndValue) {
  const CdfCase& c = GetParam();
  // The status and bound sentinels make a call that never writes them fail the status or bound
  // check rather than pass on a zero.
  int which = c.which, status = 12345;
  double p = c.p, q = c.q, x = c.x, a = c.a, sd = c.sd, bound = -12345.0;
  if (c.law == 'c')
    cdfchi(&which, &p, &q, &x, &a, &status, &bound);
  else
    cdfnor(&which, &p, &q, &x, &a, &sd, &status, &bound);

  // ASSERT ends the case at a wrong status, so no value is checked after a mismatch.
  ASSERT_EQ(status, c.status);
  if (!std::isnan(c.bound)) {
    EXPECT_EQ(bound, c.bound);
  }
  // Failing cases carry a NaN expectation and stop here.
  if (std::isnan(c.expect)) return;
  double got = 0;
  switch (c.which) {
    case 1:
      got = p;
      // For which 1 the call writes q as well, and the pair must sum to 1 within four machine
      // epsilons.
      EXPECT_NEAR(p + q, 1.0, 4 * DBL_EPSILON);
      break;
    case 2: got = x; break;
    case 3: got = a; break;
    // Reached only for which 4, which only the normal cases use for a computed value.
    default: got = sd; break;
  }
  // The tolerance is 1e-10 relative above magnitude 1 and absolute below it: expecting
  // 18.307038053275146 allows about 1.8e-9, expecting 0.95 allows 1e-10.
  EXPECT_NEAR(got, c.expect, 1e-10 * std::max(1.0, std::fabs(c.expect)));
}

// GoogleTest names may hold only letters, digits and underscores, so "chi p from x, df 1" becomes
// "chi_p_from_x__df_1"; table names must stay distinct after this mapping.
INSTANTIATE_TEST_SUITE_P(Laws, CdfTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CdfCase>& info) {
                           std::string s = info.param.name;
                           for (char& ch : s)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

// spmpar returns the double epsilon, smallest normal and largest value for 1 to 3; ipmpar 3 gives
// the largest 32-bit int and ipmpar 11 yields 0.
TEST(CdfMachine, ConstantsOfDoubleArithmetic) {
  int i = 1;
  EXPECT_EQ(spmpar(&i), DBL_EPSILON);
  i = 2;
  EXPECT_EQ(spmpar(&i), DBL_MIN);
  i = 3;
  EXPECT_EQ(spmpar(&i), DBL_MAX);
  i = 3;
  EXPECT_EQ(ipmpar(&i), 2147483647);
  i = 11;
  EXPECT_EQ(ipmpar(&i), 0);
}

}  // namespace
