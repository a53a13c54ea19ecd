// Chi-square and normal distribution routines over Boost.Math's incomplete
// gamma function, its inverses and the normal law.
#include "cdflib.h"

#include <boost/math/distributions/normal.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/tools/roots.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>

namespace {

constexpr double kSearchHuge = 1.0e100;
constexpr double kDfLowest = 1.0e-100;

// Evaluation failures of the normal law (a NaN argument) give NaN rather than
// an exception; the routines have no status for them.
using QuietPolicy = boost::math::policies::policy<boost::math::policies::domain_error<boost::math::policies::ignore_error>>;
using StandardNormal = boost::math::normal_distribution<double, QuietPolicy>;

void SetStatus(int* status, double* bound, int iStatus, double dBound) {
  *status = iStatus;
  *bound = dBound;
}

// The range checks of p and q shared by both laws; bZeroPRejected tells whether p = 0 is an error.
bool CheckTails(double p, double q, bool bZeroPRejected, int* status, double* bound) {
  if (bZeroPRejected ? !(p > 0.0) : !(p >= 0.0)) {  // NaN counts as low
    SetStatus(status, bound, -2, 0.0);
    return false;
  }
  if (p > 1.0) {
    SetStatus(status, bound, -2, 1.0);
    return false;
  }
  if (!(q > 0.0)) {
    SetStatus(status, bound, -3, 0.0);
    return false;
  }
  if (q > 1.0) {
    SetStatus(status, bound, -3, 1.0);
    return false;
  }
  return true;
}

bool CheckSum(double p, double q, int* status, double* bound) {
  int one = 1;
  if (std::fabs(p + q - 0.5 - 0.5) > 3.0 * spmpar(&one)) {
    SetStatus(status, bound, 3, (p + q < 0.0) ? 0.0 : 1.0);
    return false;
  }
  return true;
}

// Standard normal quantile of the smaller tail, sign set afterwards, so that
// an upper tail near 0 keeps its precision.
double NormalQuantile(double p, double q) {
  StandardNormal n;
  if (p <= q) return boost::math::quantile(n, p);
  return -boost::math::quantile(n, q);
}

// Lower tail of the chi-square law minus p, computed on the smaller of the two
// tails; decreasing in df, increasing in x.
double ChiTailDifference(double x, double df, double p, double q) {
  if (x <= 0.0) return 0.0 - p;
  if (p <= q) return boost::math::gamma_p(0.5 * df, 0.5 * x) - p;
  return q - boost::math::gamma_q(0.5 * df, 0.5 * x);
}

void ChiDegreesOfFreedom(double p, double q, double x, double* df, int* status, double* bound) {
  auto g = [&](double dDf) { return ChiTailDifference(x, dDf, p, q); };
  constexpr double kStart = 5.0;
  if (g(kStart) == 0.0) {
    *df = kStart;
    return;
  }
  double gLow = g(kDfLowest);
  if (gLow < 0.0) {  // even the fewest degrees of freedom leave too little mass below x
    *df = kDfLowest;
    SetStatus(status, bound, 1, kDfLowest);
    return;
  }
  double gHigh = g(kSearchHuge);
  if (gHigh > 0.0) {
    *df = kSearchHuge;
    SetStatus(status, bound, 2, kSearchHuge);
    return;
  }
  if (gLow == 0.0) {
    *df = kDfLowest;
    return;
  }
  if (gHigh == 0.0) {
    *df = kSearchHuge;
    return;
  }
  // The answer spans 200 decades: search on its logarithm.
  auto h = [&](double t) { return g(std::exp(t)); };
  std::uintmax_t maxIter = 400;
  auto r = boost::math::tools::toms748_solve(h, std::log(kDfLowest), std::log(kSearchHuge), gLow, gHigh,
                                             boost::math::tools::eps_tolerance<double>(48), maxIter);
  if (maxIter >= 400) {
    SetStatus(status, bound, 10, 0.0);
    return;
  }
  *df = std::exp(0.5 * (r.first + r.second));
}

}  // namespace

int ipmpar(int* i) {
  static const int imach[10] = {2, 31, 2147483647, 2, 24, -125, 128, 53, -1021, 1024};
  if (*i < 1 || *i > 10) return 0;
  return imach[*i - 1];
}

double spmpar(int* i) {
  int k = 4;
  const int b = ipmpar(&k);
  k = 8;
  const int m = ipmpar(&k);
  const double dBase = b;
  if (*i <= 1) return std::pow(dBase, 1 - m);
  if (*i == 2) {
    k = 9;
    const int emin = ipmpar(&k);
    return std::pow(dBase, emin - 1);
  }
  k = 10;
  const int emax = ipmpar(&k);
  // (1 - b^-m) * b^emax, scaled so that no intermediate overflows.
  return std::ldexp((1.0 - std::pow(dBase, -m)) * dBase, emax - 1);
}

void cdfchi(int* which, double* p, double* q, double* x, double* df, int* status, double* bound) {
  *status = 0;
  if (*which < 1 || *which > 3) {
    SetStatus(status, bound, -1, (*which < 1) ? 1.0 : 3.0);
    return;
  }
  if (*which != 1 && !CheckTails(*p, *q, false, status, bound)) return;
  if (*which != 2 && !(*x >= 0.0)) {
    SetStatus(status, bound, -4, 0.0);
    return;
  }
  if (*which != 3 && !(*df > 0.0)) {
    SetStatus(status, bound, -5, 0.0);
    return;
  }
  if (*which != 1 && !CheckSum(*p, *q, status, bound)) return;

  try {
    if (*which == 1) {
      if (*x <= 0.0) {
        *p = 0.0;
        *q = 1.0;
      } else if (std::isinf(*x)) {
        *p = 1.0;
        *q = 0.0;
      } else {
        *p = boost::math::gamma_p(0.5 * *df, 0.5 * *x);
        *q = boost::math::gamma_q(0.5 * *df, 0.5 * *x);
      }
    } else if (*which == 2) {
      double dX = (*p <= *q) ? 2.0 * boost::math::gamma_p_inv(0.5 * *df, *p)
                             : 2.0 * boost::math::gamma_q_inv(0.5 * *df, *q);
      if (!(dX <= kSearchHuge)) {
        *x = kSearchHuge;
        SetStatus(status, bound, 2, kSearchHuge);
        return;
      }
      *x = dX;
    } else {
      ChiDegreesOfFreedom(*p, *q, *x, df, status, bound);
    }
  } catch (const std::overflow_error&) {
    if (*which == 2) {
      *x = kSearchHuge;
      SetStatus(status, bound, 2, kSearchHuge);
    } else {
      *status = 10;
    }
  } catch (const std::exception&) {
    *status = 10;
  }
}

void cdfnor(int* which, double* p, double* q, double* x, double* mean, double* sd, int* status, double* bound) {
  *status = 0;
  if (*which < 1 || *which > 4) {
    SetStatus(status, bound, -1, (*which < 1) ? 1.0 : 4.0);
    return;
  }
  if (*which != 1) {
    if (!CheckTails(*p, *q, true, status, bound)) return;
    if (!CheckSum(*p, *q, status, bound)) return;
  }
  if (*which != 4 && !(*sd > 0.0)) {
    SetStatus(status, bound, -6, 0.0);
    return;
  }

  if (*which == 1) {
    StandardNormal n;
    const double z = (*x - *mean) / *sd;
    *p = boost::math::cdf(n, z);
    *q = boost::math::cdf(boost::math::complement(n, z));
    // Tails below the smallest normal number are reported as 0.
    if (*p < DBL_MIN) *p = 0.0;
    if (*q < DBL_MIN) *q = 0.0;
    return;
  }
  const double z = NormalQuantile(*p, *q);
  if (*which == 2) {
    *x = *sd * z + *mean;
  } else if (*which == 3) {
    *mean = *x - *sd * z;
  } else {
    const double dSd = (*x - *mean) / z;
    if (std::isinf(dSd) && dSd > 0.0) {
      SetStatus(status, bound, 2, kSearchHuge);
    } else if (!(dSd > 0.0)) {
      SetStatus(status, bound, 1, 0.0);
    } else {
      *sd = dSd;
    }
  }
}
