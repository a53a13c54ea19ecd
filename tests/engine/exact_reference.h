// An independent reference for the completeness index of a one-set cohort
// and its delta-method standard error: the same Simpson sum (2000 intervals)
// as the engine takes, evaluated in long double straight from the record's
// texts, with the exact partial derivatives of each node's integrand. It
// shares no code with the engine, so it shows the engine's rounding and
// range faults rather than repeating them.
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "memory_source.h"

namespace exact {

using Real = long double;

struct Cohort {
  bool bPolynomial = false;
  Real c[7] = {};
  Real dShift = 55, dScale = 30;
  Real pi = 0, lambda = 0, gamma = 0, ageCoef = 0, periodCoef = 0, ageRef = 0, periodRef = 0, race = 0;
  Real P = 0;
  int K = 6;
  std::vector<std::vector<Real>> M;  // K x K: survival, then incidence from row and column 5

  // A record without a calendar trend, read as the file's texts.
  Cohort(const TCohortRecord& r, int iPrevalenceYear) {
    auto v = [&](const std::string& s) { return std::strtold(r.at(s).c_str(), nullptr); };
    bPolynomial = r.at("Model")[0] == 'P';
    K = bPolynomial ? 12 : 6;
    for (int k = 0; k < 7; ++k) c[k] = v("Inc" + std::to_string(k + 1));
    dShift = v("ShiftConst");
    dScale = v("ScaleConst");
    pi = v("PropNotCured");
    lambda = v("Scale");
    gamma = v("Shape");
    ageCoef = v("AgeCoef");
    periodCoef = v("PeriodCoef");
    ageRef = v("AgeRef");
    periodRef = v("PeriodRef");
    race = v("RaceCoef");
    P = iPrevalenceYear;
    M.assign(K, std::vector<Real>(K, 0));
    for (int i = 0; i < 6; ++i)
      for (int j = i; j < 6; ++j)
        M[i][j] = M[j][i] = v("SurvCov" + std::to_string(i + 1) + "_" + std::to_string(j + 1));
    for (int i = 0; i < K - 5; ++i)
      for (int j = i; j < K - 5; ++j)
        M[5 + i][5 + j] = M[5 + j][5 + i] = v("IncCov" + std::to_string(i + 1) + "_" + std::to_string(j + 1));
  }

  // f(a) S(a, x) and its K partial derivatives into g.
  Real Node(Real a, Real x, Real* g) const {
    for (int k = 0; k < K; ++k) g[k] = 0;
    Real f = 0, dfdc[7] = {};
    if (!bPolynomial) {
      if (a > 0) {
        f = std::pow(a, c[0]);
        dfdc[0] = f * std::log(a);
      }
    } else {
      const Real z = (a - dShift) / dScale;
      Real p = 0, zk = 1;
      for (int k = 0; k < 7; ++k, zk *= z) p += c[k] * zk;
      if (p >= -100) {
        f = 1 / (1 + std::exp(-p));
        zk = 1;
        for (int k = 0; k < 7; ++k, zk *= z) dfdc[k] = f * (1 - f) * zk;
      }
    }
    const Real t = x - a;
    const Real lt = lambda * t;
    const Real w = t > 0 ? std::pow(lt, gamma) : 0;
    const Real eW = std::exp(-w);
    const Real y = P - t;
    const Real eta = ageCoef * (a - ageRef) + periodCoef * (y - periodRef) + race;
    const Real E = std::exp(eta);
    // B = 1 + pi (e^-w - 1) and ln B = ln(1 + pi (e^-w - 1)) with e^-w - 1
    // formed from w: exact where pi is 1, and where B is so near 1 that even
    // long double rounds it to 1 while B^E is not (e^eta of 1e19 and more).
    const Real eWm1 = std::expm1(-w);
    const Real B = (1 - pi) + pi * eW;
    const Real lnB = pi == 1 ? -w : (std::fabs(B - 1) < 0.5L ? std::log1p(pi * eWm1) : std::log(B));
    const Real S = B > 0 ? std::exp(E * lnB) : std::pow(B, E);
    const Real BE1 = B > 0 ? std::exp((E - 1) * lnB) : std::pow(B, E - 1);
    const Real dSdw = -pi * eW * E * BE1;
    g[0] = f * E * BE1 * eWm1;
    g[1] = t > 0 ? f * dSdw * gamma * w / lambda : 0;
    g[2] = t > 0 ? f * dSdw * w * std::log(lt) : 0;
    const Real dSdEta = B > 0 ? S * E * lnB : 0;
    g[3] = f * dSdEta * (a - ageRef);
    g[4] = f * dSdEta * (y - periodRef);
    for (int k = 0; k < K - 5; ++k) g[5 + k] = dfdc[k] * S;
    return f * S;
  }

  // The Simpson sum over [0, b] and its gradient.
  Real Integral(Real b, Real x, Real* G) const {
    const int N = 2000;
    const Real h = b / N;
    Real g[12], sum = 0;
    for (int k = 0; k < K; ++k) G[k] = 0;
    for (int i = 0; i <= N; ++i) {
      const Real wgt = i == 0 || i == N ? 1 : (i % 2 == 1 ? 4 : 2);
      sum += wgt * Node(i == N ? b : i * h, x, g);
      for (int k = 0; k < K; ++k) G[k] += wgt * g[k];
    }
    for (int k = 0; k < K; ++k) G[k] *= h / 3;
    return sum * h / 3;
  }

  struct Row {
    Real R = 1, se = 0;
    Real dR[12] = {};
  };

  // The index 1 - I(x - L) / I(x) of the attained age x, its gradient and
  // its standard error sqrt(dR' M dR).
  Row Index(Real x, int L) const {
    Row row;
    if (L >= x) return row;
    Real G0[12], G1[12];
    const Real I0 = Integral(x - L, x, G0), I1 = Integral(x, x, G1);
    row.R = 1 - I0 / I1;
    for (int k = 0; k < K; ++k) row.dR[k] = ((G1[k] - G0[k]) - row.R * G1[k]) / I1;
    Real V = 0;
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j) V += row.dR[i] * row.dR[j] * M[i][j];
    row.se = std::sqrt(V);
    return row;
  }
};

}  // namespace exact
