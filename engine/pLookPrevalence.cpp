// TPLook: the diagnosed-up-to-age mode. Complete prevalence of the people of
// each single age diagnosed at ages up to t0, completed from the registry's
// counts with R(L) and R(x - t0), and the variance of that count.
#include <cmath>
#include <locale>
#include <ostream>
#include <sstream>
#include <vector>

#include "diagnostics.h"
#include "pLook.h"
#include "pLookKernel.h"

namespace {

constexpr int kSingleAges = 2;  // the scheme of 86 single-age rows
constexpr int kMaxParameters = 12;

// One row of a diagnostic table: the values tab-separated, general format.
void WriteRow(std::ostream& out, std::initializer_list<double> values) {
  bool bFirst = true;
  for (double d : values) {
    if (!bFirst) out << '\t';
    out << d;
    bFirst = false;
  }
  out << '\n';
}

}  // namespace

void TPLook::CalcPrevalence() {
  const int16_t L = BeginIndexReport();
  const double t0 = iAgeDx;

  // The indices of the rows apart, on threads: R(L), and R(x - t0) where the
  // row needs it.
  std::vector<double> vR(kMaxRows, 1.0), vR2(kMaxRows, 1.0);
  const TIncidenceTable table(iModel, dInc[0], pShape);
  const std::vector<std::exception_ptr> vFailures = ForEachRow(kMaxRows, [&](int i) {
    const double x = RowMidAge(kSingleAges, i);
    if (x <= L) return;
    const double R = FastIndex(x, L, table);
    vR[static_cast<size_t>(i)] = R;
    const int16_t xt = static_cast<int16_t>(std::trunc(x - t0));
    if (std::isfinite(R) && x > L + t0 && xt < x) vR2[static_cast<size_t>(i)] = FastIndex(x, xt, table);
  });

  XqString sIndex;
  for (int i = 0; i < kMaxRows; ++i) {
    if (vFailures[static_cast<size_t>(i)]) std::rethrow_exception(vFailures[static_cast<size_t>(i)]);
    const double x = RowMidAge(kSingleAges, i);
    const double C1 = dCount[i];
    const double C2 = dCount2[i];
    bool bError = false;
    if (x <= L) {
      // Everybody of this age was diagnosed within the registry's years.
      dExtPrevalence[i] = C2;
    } else {
      const double R = vR[static_cast<size_t>(i)];
      if (!std::isfinite(R)) {
        bError = true;
      } else {
        dIndex[i] = R;
        if (x <= L + t0) {
          // Cases diagnosed before the registry started, all below age t0,
          // plus those counted. Without an index the estimate exists only
          // when nothing was counted.
          if (C1 == 0.0)
            dExtPrevalence[i] = C2;
          else
            dExtPrevalence[i] = R > 0.0 ? C1 * (1.0 - R) / R + C2 : -1.0;
        } else {
          const int16_t xt = static_cast<int16_t>(std::trunc(x - t0));
          double R2 = 1.0;
          if (xt < x) {
            R2 = vR2[static_cast<size_t>(i)];
            if (std::isfinite(R2))
              dExtIndex[i] = R2;
            else
              bError = true;
          }
          if (!bError) {
            // Complete prevalence at age x times its share diagnosed up to t0.
            if (C1 == 0.0)
              dExtPrevalence[i] = 0.0;
            else
              dExtPrevalence[i] = R > 0.0 ? C1 / R * (1.0 - R2) : -1.0;
          }
        }
      }
    }
    if (bError) {
      // Parameters outside the model's domain: an error of the cohort.
      dIndex[i] = 0.0;
      dExtPrevalence[i] = -1.0;
      bCalcError = 1;
      sIndex = "Error";
    } else {
      sIndex.printf("%8.4f", 100.0 * dIndex[i]);
    }
    sIndexReport << RowLabel(kSingleAges, i) << "\t" << x << "\t" << sIndex << XqStringNewLine;
  }
  SettleAfterRows(L, kMaxRows, kSingleAges);
}

// Delta-method variance of the count of the diagnosed-up-to-age mode, on the
// count scale: the counts' Poisson variances are the counts themselves, and
// the second-row count C2 is part of C1, so their covariance is C2.
void TPLook::CalcPrevalenceVariance() {
  TDiagnosticScope diagnostics(*this);
  CalcIndexAnalyticalVar();

  const std::vector<Eigen::MatrixXd> M = CombinedCovariances();

  const double L = static_cast<int16_t>(iPrevalenceYear - iInitialYear);
  const double t0 = iAgeDx;
  const int iRows = RowCount(iAgeOutput);
  std::ostringstream diag;
  diag.imbue(std::locale::classic());
  bool bHeader1 = false;
  bool bHeader2 = false;

  // The gradients of R(L) and R(x - t0) of the rows beyond L + t0 apart, on
  // threads; then everything else in row order.
  struct RowGradients {
    double g1[kMaxParameters] = {};
    double g2[kMaxParameters] = {};
    double Rx = 1.0;
    int iLast = 0;
  };
  std::vector<RowGradients> vRows(static_cast<size_t>(iRows));
  const TIncidenceTable table(iModel, dInc[0], pShape);
  const std::vector<std::exception_ptr> vFailures = ForEachRow(iRows, [&](int i) {
    const double x = RowMidAge(iAgeOutput, i);
    if (x <= L + t0) return;
    RowGradients& row = vRows[static_cast<size_t>(i)];
    FastIndexWithGradient(x, L, table, row.g1, row.iLast, false);
    const double D = std::trunc(x - t0);
    if (D < x) row.Rx = FastIndexWithGradient(x, D, table, row.g2, row.iLast, false);
  });

  for (int i = 0; i < iRows; ++i) {
    if (vFailures[static_cast<size_t>(i)]) {
      sDiagnostics += diag.str();
      std::rethrow_exception(vFailures[static_cast<size_t>(i)]);
    }
    const double x = RowMidAge(iAgeOutput, i);
    const double C1 = dCount[i];
    const double C2 = dCount2[i];
    const double n = dPopulation[i];
    const double R = dIndex[i];
    const double s = dIndexSE[i];
    const double VR = s * s;
    // A failed variance of R(L) (-1) or an index of 0 leaves no variance.
    const bool bUsable = s >= 0.0 && R > 0.0;

    if (x <= L) {
      dExtPrevVar[i] = C2;
    } else if (x <= L + t0) {
      double v = -1.0;
      if (bUsable) {
        const double q = 1.0 / R - 1.0;
        v = q * q * C1 + C1 * C1 / (R * R * R * R) * VR + C2 + 2.0 * q * C2;
      }
      dExtPrevVar[i] = std::isfinite(v) ? v : -1.0;
      if (!bHeader1) {
        diag << "Age\tR(L)\tVar(N(x-L,x)\tN(x-L)\tVar(R(L))\tVar(N(x-L,t0)\tC1(0,t0)\tC2(0,t0)\tn(x)\n";
        bHeader1 = true;
      }
      WriteRow(diag, {x, R, C1, C1, VR, C2, C1, C2, n});
    } else {
      const RowGradients& row = vRows[static_cast<size_t>(i)];
      const double* g1 = row.g1;
      const double* g2 = row.g2;
      const double Rx = row.Rx;
      // The covariance of the set at the last even node of the full range.
      const Eigen::MatrixXd& W = M[static_cast<size_t>(row.iLast)];
      double dVarRx = QuadraticForm(g2, g2, W);
      double dCov = QuadraticForm(g2, g1, W);

      double v = -1.0;
      if (bUsable) {
        const double u = 1.0 - Rx;
        v = (u / R) * (u / R) * C1 + u * u * C1 * C1 / (R * R * R * R) * VR + C1 * C1 / (R * R) * dVarRx +
            2.0 * C1 * C1 / (R * R * R) * u * dCov;
      }
      dExtPrevVar[i] = std::isfinite(v) ? v : -1.0;
      if (std::isnan(dVarRx)) dVarRx = -1.0;
      if (!std::isfinite(dCov)) dCov = 0.0;
      dExtIndexVar[i] = dVarRx;
      dExtCov[i] = dCov;
      if (!bHeader2) {
        diag << "Age\tR(x-t0)\tR(L)\tVar(N(x-L)\tN(x-L)\tVar(R(L))\tVar(R(x-t0))\tCov\n";
        bHeader2 = true;
      }
      WriteRow(diag, {x, Rx, R, C1, C1, VR, dVarRx, dCov});
    }
  }
  sDiagnostics += diag.str();
  SettleAfterRows(static_cast<int16_t>(L), iRows, iAgeOutput);
}
