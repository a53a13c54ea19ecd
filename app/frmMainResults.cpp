// TMainForm: the results of the cohort chosen in the cohort selector on the
// page "Completeness Index" and in the first columns of "Prevalence
// Estimates", and the reset of every output.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <cmath>
#include <vector>

#include "chart.h"
#include "formText.h"
#include "frmMain.h"
#include "tsGrid.h"
#include "xqini.h"
#include "xqtokenizer.h"

namespace {

// The row layouts of the age-group output.
constexpr int kLayout18 = 0;
constexpr int kLayout19 = 1;

const char* const kFiveYearGroups[18] = {"0-4",   "5-9",   "10-14", "15-19", "20-24", "25-29",
                                         "30-34", "35-39", "40-44", "45-49", "50-54", "55-59",
                                         "60-64", "65-69", "70-74", "75-79", "80-84", "85+"};

int RowCount(int iLayout) { return iLayout == kLayout18 ? 18 : iLayout == kLayout19 ? 19 : 86; }

QVariant RowLabel(int iLayout, int r) {
  if (iLayout == kLayout18) return QString(kFiveYearGroups[r]);
  if (iLayout == kLayout19) {
    if (r == 0) return QString("0");
    if (r == 1) return QString("1-4");
    return QString(kFiveYearGroups[r - 1]);
  }
  if (r <= 84) return r;  // single ages are stored as numbers
  return QString("85+");
}

double RowX(int iLayout, int r) {
  if (iLayout == kLayout18) return 5.0 * r + 2.0;
  if (iLayout == kLayout19) return r == 0 ? 0.0 : r == 1 ? 2.5 : 5.0 * r - 3.0;
  return r <= 84 ? r : 87.0;
}

// A standard error in the grid: "Error" for a negative or undefined value.
QString ErrorOr(const char* sFormat, double dValue) {
  if (std::isnan(dValue) || dValue < 0.0) return "Error";
  return FormatReal(sFormat, dValue);
}

// What the engine's report says of a cohort's rows (the export copies the
// report): the rows it reports (a cohort it computed no index for has
// none), the rows whose index it could not compute, which it writes "Error"
// in place of their index, and whether it computed standard errors (a
// fourth field on its rows).
struct TReportRows {
  std::vector<bool> reported = std::vector<bool>(TPLook::kMaxRows, false);
  std::vector<bool> failed = std::vector<bool>(TPLook::kMaxRows, false);
  bool bStdErr = false;
};

TReportRows ReadReportRows(const TPLook& c) {
  TReportRows rows;
  XqStringTokenizer lines(c.GetReport(), "\r\n");
  int j = 0;
  while (lines.HasMoreTokens()) {
    XqString sRow(*lines.GetNextToken());
    if (++j == 1 || sRow.IsEmpty()) continue;
    const int r = j - 2;
    if (r >= TPLook::kMaxRows) break;
    XqStringTokenizer fields(sRow.GetCString(), "\t");
    if (fields.GetNumTokens() >= 4) rows.bStdErr = true;
    if (fields.GetNumTokens() < 3) continue;
    XqString sIndex(*fields.GetToken(2));
    sIndex.Deblank();
    rows.reported[static_cast<size_t>(r)] = true;
    rows.failed[static_cast<size_t>(r)] = sIndex == "Error";
  }
  return rows;
}

// The square root of a variance, or -1 (shown as "Error") when it is negative.
double RootOrError(double dVariance) { return dVariance >= 0.0 ? std::sqrt(dVariance) : -1.0; }

}  // namespace

void TMainForm::cbPageChange() { showResults(); }

QString TMainForm::validationText(int16_t iCode) const {
  if (iCode <= 0 || pSessionFile == nullptr || pSessionFile->GetSectionIndex("Validation") < 0) return QString();
  XqIniSection* pSection = pSessionFile->GetSection("Validation");
  XqString sKey;
  sKey << iCode;
  if (pSection->FindKey(sKey.GetCString()) < 0) return QString();
  return FromXq(pSection->GetString(sKey.GetCString(), ""));
}

QString TMainForm::ExtendedCell(const TPLook& c, const TCohortOptions& options, int iCol, int16_t iRow, bool bStdErr) {
  // R(x - t0) is computed only for the ages x beyond L + t0 whose whole
  // part of x - t0 lies below x: every case of a younger age was diagnosed
  // in the registry's years or at ages up to t0.
  const double x = TPLook::RowMidAge(options.iScheme, iRow);
  const int iLength = c.GetPrevalenceYear() - c.GetInitialYear();
  if (!(x > iLength + options.iAgeDx && std::trunc(x - options.iAgeDx) < x)) return QString();
  // A value that is no number is an error of its row; the variance and the
  // covariance exist only with the index's standard errors.
  const auto percent = [](double dFraction) {
    return std::isfinite(dFraction) ? FormatReal("%8.4f", 100.0 * dFraction) : QString("Error");
  };
  if (iCol == 4) return percent(c.GetExtIndex(iRow));
  if (!bStdErr) return QString();
  if (iCol == 5) {
    const double dVariance = c.GetExtIndexVariance(iRow);
    return dVariance >= 0.0 ? percent(std::sqrt(dVariance)) : QString("Error");
  }
  return percent(c.GetExtCovariance(iRow));
}

QString TMainForm::StdErrCell(const TPLook& c, const TCohortOptions& options, int16_t iRow, bool bStdErr) {
  const bool bSingleAges = options.iScheme != kLayout18 && options.iScheme != kLayout19;
  if (bSingleAges && options.bAgedx) {
    // The extended prevalence's standard error, a count (not a percent).
    if (!options.bExtPrevalenceVar || !bStdErr) return QString();
    return ErrorOr("%8.4f", RootOrError(c.GetExtPrevalenceVariance(iRow)));
  }
  return bStdErr ? ErrorOr("%8.4f", 100.0 * c.GetIndexStdErr(iRow)) : QString();
}

TMainForm::TCohortOptions TMainForm::cohortOptions(int p) const {
  if (p < 0 || p >= static_cast<int>(vCohortOptions.size())) return TCohortOptions{};
  return vCohortOptions[static_cast<size_t>(p)];
}

void TMainForm::showResults() {
  const int p = cbPage->currentIndex();
  if (p < 0 || p >= static_cast<int>(vCohorts.size())) return;
  const TPLook& cohort = vCohorts[static_cast<size_t>(p)];
  ebInitialYear->setText(QString::number(cohort.GetInitialYear()));
  ebPrevYear->setText(QString::number(cohort.GetPrevalenceYear()));
  showCompleteness();
  showSurvival();
  showIncidence();
}

void TMainForm::showCompleteness() {
  const int p = cbPage->currentIndex();
  if (p < 0 || p >= static_cast<int>(vCohorts.size())) return;
  const TPLook& c = vCohorts[static_cast<size_t>(p)];
  const int16_t v = c.GetValidation();

  tsGridComp->SetRows(0);
  tsGridLimDur->SetRows(0);
  TLineSeries& series = chCompleteness->Series();
  series.Clear();
  labCompletenessFooter->clear();

  // The duration is the page label's text after its last "/", up to its "-".
  QString duration = cbPage->itemText(p);
  const qsizetype iSlash = duration.lastIndexOf('/');
  if (iSlash >= 0) duration = duration.mid(iSlash + 1);
  const qsizetype iDash = duration.indexOf('-');
  if (iDash >= 0) duration = duration.left(iDash);
  chCompleteness->SetTitle(
      QStringList{"Index to Compute Complete Prevalence from", duration + "-Year Limited Duration Prevalence"});

  labCompletenessFooter->setText(validationText(v));

  // The cohort is laid out by the options it was computed with.
  const TCohortOptions options = cohortOptions(p);
  const int iLayout = options.iScheme;
  chCompleteness->BottomAxis().SetMinimum(iLayout == kLayout18 ? 2.0 : 0.0);
  const bool bSingleAges = iLayout != kLayout18 && iLayout != kLayout19;
  const bool bAgedx = options.bAgedx;
  // Standard errors are shown only where the run computed them, so the
  // grid, the clipboard and the export hold the same; nothing where the
  // cohort has none, whatever the boxes say now.
  const TReportRows report = ReadReportRows(c);
  const std::vector<bool>& failed = report.failed;
  const bool bPrevalenceVar = options.bPrevalenceVar && report.bStdErr;
  const char* const sCountFormat = bFractionalCounts ? "%7.1f" : "%7.0f";

  const int iRows = RowCount(iLayout);
  for (int16_t r = 0; r < iRows; ++r) {
    const int iRow = r + 1;
    tsGridComp->SetRows(iRow);
    tsGridLimDur->SetRows(iRow);
    const QVariant label = RowLabel(iLayout, r);
    tsGridComp->SetCellValue(1, iRow, label);
    tsGridLimDur->SetCellValue(1, iRow, label);

    // A row whose index failed shows "Error", as the export writes it, and
    // has no point on the chart; one the engine did not report (every row of
    // a cohort whose index it refused) shows nothing in any column.
    const bool bReported = report.reported[static_cast<size_t>(r)];
    const bool bFailed = failed[static_cast<size_t>(r)];
    const QString index = !bReported ? QString()
                          : bFailed  ? QString("Error")
                                     : FormatReal("%8.4f", 100.0 * c.GetCompleteIndex(r));
    const QString stdErr = bReported ? StdErrCell(c, options, r, report.bStdErr) : QString();
    for (TtsGrid* pGrid : {tsGridComp, tsGridLimDur}) {
      pGrid->SetCell(2, iRow, index);
      pGrid->SetCell(3, iRow, stdErr);
    }
    if (bSingleAges) {
      for (int col : {4, 5, 6})
        tsGridComp->SetCell(col, iRow, bReported ? ExtendedCell(c, options, col, r, report.bStdErr) : QString());
    }
    if (bPrevalenceVar) {
      const double sd = RootOrError(c.GetPrevalenceVariance(r));
      tsGridLimDur->SetCell(7, iRow, ErrorOr("%10.6f", sd >= 0.0 ? 100.0 * sd : -1.0));
      tsGridLimDur->SetCell(11, iRow, ErrorOr(sCountFormat, sd >= 0.0 ? c.GetPopulation(r) * sd : -1.0));
    }
    if (bReported && !bFailed) series.AddXY(RowX(iLayout, r), 100.0 * c.GetCompleteIndex(r), QString(), Qt::red);
  }

  if (bAgedx) {
    tsGridComp->SetColVisible(4, true);
  } else {
    for (int col : {4, 5, 6}) tsGridComp->SetColVisible(col, false);
  }
  if (cbVariance->isChecked() && InputOn(cbVariance, tabCohort)) {
    tsGridComp->SetColVisible(3, true);
    if (bAgedx) {
      tsGridComp->SetColVisible(5, true);
      tsGridComp->SetColVisible(6, true);
    }
    tsGridLimDur->SetColVisible(3, true);
    if (bShowLimDurColumns) {
      tsGridLimDur->SetColVisible(7, true);
      tsGridLimDur->SetColVisible(11, true);
    }
  } else {
    for (int col : {3, 5, 6}) tsGridComp->SetColVisible(col, false);
    for (int col : {3, 7, 11}) tsGridLimDur->SetColVisible(col, false);
  }
}

void TMainForm::clearResultPages() {
  for (QWidget* pPage : {tabIncidence, tabSurvival, tabCompleteness, tabLimitedDuration})
    PageControl1->setTabVisible(PageControl1->indexOf(pPage), false);
  PageControl1->setCurrentWidget(tabCohort);
  cmbModel->setCurrentIndex(-1);
  for (QLineEdit* pEdit : {ebIncidence1, ebIncidence2, ebIncidence3, ebIncidence4, ebIncidence5, ebIncidence6,
                           ebIncidence7, ebShape, ebScale, ebPropNotCured, ebAgeCoef, ebPeriodCoef, ebRaceCoef,
                           ebRefAge, ebRefYear})
    pEdit->clear();
  for (TtsGrid* pGrid : {tsGridRates, tsGridComp, tsGridLimDur}) {
    pGrid->ClearCells();
    pGrid->SetRows(0);
  }
  for (int d = 1; d <= 30; ++d) {
    for (int col = 2; col <= 19; ++col) tsGridSurv->SetCell(col, d, QString());
  }
  for (TChart* pChart : {chIncidence, chCompleteness, chSurvByYear, chSurvByAge, chSurvByDuration})
    pChart->Series().Clear();
  labCompletenessFooter->clear();
  ActionExport->setEnabled(false);
  for (QWidget* pInput : std::initializer_list<QWidget*>{cmbView, cmbGraph, pbUpdateSurv}) pInput->setEnabled(false);
}

void TMainForm::dropImportedColumns() {
  for (int col = 4; col <= 12; ++col) tsGridLimDur->SetColVisible(col, false);
  bShowLimDurColumns = 0;
  PageControl1->setTabVisible(PageControl1->indexOf(tabLimitedDuration), false);
  importedFiles.clear();
}

void TMainForm::resetOutputs() {
  for (QLineEdit* pEdit : {ebInitialYear, ebInitialYearEnd, ebDurationBegin, ebDurationEnd, ebPrevYear}) pEdit->clear();
  cbIndexOutput->setCurrentIndex(1);
  cmbModel->setCurrentIndex(-1);
  sMissingCohorts.Clear();
  bShowLimDurColumns = 0;
  for (QWidget* pPage : {tabIncidence, tabSurvival, tabCompleteness, tabLimitedDuration})
    PageControl1->setTabVisible(PageControl1->indexOf(pPage), false);
  for (QLineEdit* pEdit : {ebIncidence1, ebIncidence2, ebIncidence3, ebIncidence4, ebIncidence5, ebIncidence6,
                           ebIncidence7, ebShape, ebScale, ebPropNotCured, ebAgeCoef, ebPeriodCoef, ebRaceCoef,
                           ebRefAge, ebRefYear})
    pEdit->clear();
  for (TtsGrid* pGrid : {tsGridRates, tsGridComp, tsGridLimDur}) {
    pGrid->ClearCells();
    pGrid->SetRows(0);
  }
  for (int col = 4; col <= 12; ++col) tsGridLimDur->SetColVisible(col, false);
  for (int d = 1; d <= 30; ++d) {
    for (int col = 2; col <= 19; ++col) tsGridSurv->SetCell(col, d, QString());
  }
  for (TChart* pChart : {chIncidence, chCompleteness, chSurvByYear, chSurvByAge, chSurvByDuration})
    pChart->Series().Clear();
  ActionLimDur->setEnabled(false);
  enableParameterEdits(false);
  // The output's age groups go with the diagnosed-up-to-age box, which a
  // reset leaves as it is.
  applyAgedxState();
}
