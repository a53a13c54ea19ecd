// TMainForm: import of limited-duration prevalence as a registry statistics
// package exports it: a dictionary file in ini form that describes the export
// and names the statistics file, one text row per age group. The import
// checks the pair, reads the rows, re-runs the job with the imported counts
// and fills the page "Prevalence Estimates" with limited-duration and
// complete prevalence, as percent and as counts, by age group and for all
// ages. The reading and checking of the two files is the reader's
// (ldReader.h).
//
// An import that fails leaves the window as it was: everything is read and
// checked first, and the window's state is put back if the re-run fails.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Frmcohortnotfound.h"
#include "chart.h"
#include "dataSource.h"
#include "formText.h"
#include "frmMain.h"
#include "ldReader.h"
#include "tsGrid.h"
#include "uiServices.h"
#include "xqini.h"

void TMainForm::wireImportEvents() {
  connect(ActionLimDur, &QAction::triggered, this, [this] { ActionLimDurExecute(); });
}

void TMainForm::ActionLimDurExecute() {
  if (bRunning) return;
  try {
    const QString fileName =
        Ui().getOpenFileName(this, dataFolder(), "VARN Dictionary Files (*.dic)|*.dic|Text Files (*.txt)|*.txt");
    if (fileName.isEmpty()) return;
    // The hourglass and the locks go however the import ends.
    TWaitCursor wait;
    TRunLock lock(*this);
    loadLimDur(ToXq(fileName).GetCString());
  } catch (XqException& e) {
    e.AddCallpath("ActionLimDurExecute", "TMainForm");
    showFailure(e, "ERROR");
  } catch (std::exception& e) {
    showFailure(e, "ERROR");
  }
  updateActions();
}

void TMainForm::loadLimDur(const char* sDictionaryFile) try {
  // The dictionary and the working arrays are held only while the import
  // runs.
  struct TWorkRelease {
    TMainForm& f;
    ~TWorkRelease() {
      delete f.pDictionaryFile;
      f.pDictionaryFile = nullptr;
      f.pLdPercent = f.pLdPercent2 = f.pLdCount = f.pLdCount2 = f.pLdPopulation = f.pLdLost = nullptr;
    }
  } release{*this};
  pDictionaryFile = OpenIniFile(sDictionaryFile, "dictionary").release();

  TLdImport imp;
  imp.bChildhood = cbAgedx->isChecked() && cbAgedx->isVisibleTo(tabCohort);
  imp.bVarianceOn = cbVariance->isChecked() && InputOn(cbVariance, tabCohort);
  const TLdCheck check = ReadLimitedDuration(*pDictionaryFile, sDictionaryFile, imp);
  if (check != TLdCheck::kPassed) {
    const TLdMessage message = LdMessageOf(check, imp);
    Ui().showMessage(this, QString::fromStdString(message.sText), QString::fromStdString(message.sCaption),
                     UiServices::Icon::None);
    return;
  }

  // What the import changes, to be put back when it fails.
  struct TSnapshot {
    int16_t iPrevYear, iInitialYearBegin, iInitialYearEnd, iDurationBegin, iDurationEnd, iSurvAge;
    double dSurvYear;
    uint8_t bLimDurImported, bFractionalCounts, bShowLimDurColumns, bChildhood;
    QString texts[5];
    int iOutput;
    std::vector<TPLook> cohorts;
    QStringList pages;
    int iPage;
    bool bPageOn;
    XqString sMissing;
    bool tabs[4];
    QWidget* pCurrentTab;
    int iView, iGraph;
    bool bViewOn, bGraphOn, bUpdateOn, bTableShown;
    bool ldColumns[12];
  };
  QLineEdit* const yearEdits[5] = {ebPrevYear, ebInitialYear, ebInitialYearEnd, ebDurationBegin, ebDurationEnd};
  QWidget* const resultTabs[4] = {tabIncidence, tabSurvival, tabCompleteness, tabLimitedDuration};
  TSnapshot old{iPrevYear, iInitialYearBegin, iInitialYearEnd, iDurationBegin, iDurationEnd, iSurvAge, dSurvYear,
                bLimDurImported, bFractionalCounts, bShowLimDurColumns, bChildhood, {}, cbIndexOutput->currentIndex(),
                vCohorts, {}, cbPage->currentIndex(), cbPage->isEnabledTo(pnlPage), sMissingCohorts, {},
                PageControl1->currentWidget(), cmbView->currentIndex(), cmbGraph->currentIndex(),
                cmbView->isEnabledTo(tabSurvival), cmbGraph->isEnabledTo(tabSurvival), pbUpdateSurv->isEnabledTo(tabSurvival),
                !tsGridSurv->isHidden(), {}};
  const std::vector<TCohortOptions> oldOptions = vCohortOptions;
  const QStringList oldNotComputed = notComputed;
  for (int k = 0; k < 5; ++k) old.texts[k] = yearEdits[k]->text();
  for (int k = 0; k < cbPage->count(); ++k) old.pages << cbPage->itemText(k);
  for (int k = 0; k < 4; ++k) old.tabs[k] = PageControl1->isTabVisible(PageControl1->indexOf(resultTabs[k]));
  for (int c = 1; c <= 12; ++c) old.ldColumns[c - 1] = tsGridLimDur->ColVisible(c);

  const auto restore = [&] {
    iPrevYear = old.iPrevYear;
    iInitialYearBegin = old.iInitialYearBegin;
    iInitialYearEnd = old.iInitialYearEnd;
    iDurationBegin = old.iDurationBegin;
    iDurationEnd = old.iDurationEnd;
    iSurvAge = old.iSurvAge;
    dSurvYear = old.dSurvYear;
    bLimDurImported = old.bLimDurImported;
    bFractionalCounts = old.bFractionalCounts;
    bShowLimDurColumns = old.bShowLimDurColumns;
    bChildhood = old.bChildhood;
    for (int k = 0; k < 5; ++k) yearEdits[k]->setText(old.texts[k]);
    cbIndexOutput->setCurrentIndex(old.iOutput);
    vCohorts = old.cohorts;
    vCohortOptions = oldOptions;
    notComputed = oldNotComputed;
    sMissingCohorts = old.sMissing;
    {
      const QSignalBlocker block(cbPage);
      cbPage->clear();
      cbPage->addItems(old.pages);
      cbPage->setCurrentIndex(old.iPage);
      cbPage->setEnabled(old.bPageOn);
    }
    for (int k = 0; k < 4; ++k) PageControl1->setTabVisible(PageControl1->indexOf(resultTabs[k]), old.tabs[k]);
    // Export goes with the cohorts that are back.
    ActionExport->setEnabled(!vCohorts.empty());
    cmbView->setCurrentIndex(old.iView);
    cmbGraph->setCurrentIndex(old.iGraph);
    // The result grids show the old cohort again; without one they are empty.
    try {
      if (!vCohorts.empty() && old.iPage >= 0) {
        showResults();
      } else {
        tsGridComp->SetRows(0);
        tsGridLimDur->SetRows(0);
      }
    } catch (...) {
    }
    for (int c = 1; c <= 12; ++c) tsGridLimDur->SetColVisible(c, old.ldColumns[c - 1]);
    cmbView->setEnabled(old.bViewOn);
    cmbGraph->setEnabled(old.bGraphOn);
    pbUpdateSurv->setEnabled(old.bUpdateOn);
    tsGridSurv->setVisible(old.bTableShown);
    PageControl1->setCurrentWidget(old.pCurrentTab);
  };

  const auto activateCompleteness = [this] {
    if (PageControl1->isTabVisible(PageControl1->indexOf(tabCompleteness))) PageControl1->setCurrentWidget(tabCompleteness);
  };

  try {
    // The years and the age grouping of the export.
    ebPrevYear->setText(QString::number(imp.lPrevYear));
    ebInitialYear->setText(QString::number(imp.lPrevYear - imp.lDuration));
    ebDurationBegin->setText(QString::number(imp.lDuration));
    iPrevYear = static_cast<int16_t>(imp.lPrevYear);
    iInitialYearBegin = static_cast<int16_t>(imp.lPrevYear - imp.lDuration);
    cbIndexOutput->setCurrentIndex(imp.iOutput);
    bShowLimDurColumns = 0;
    if (!imp.HasStatistics()) {
      activateCompleteness();
      return;
    }
    for (int c = 4; c <= 12; ++c) tsGridLimDur->SetColVisible(c, false);

    bChildhood = imp.bChildhood ? 1 : 0;
    bFractionalCounts = imp.bFractional ? 1 : 0;
    bShowLimDurColumns = imp.bShowColumns ? 1 : 0;
    const auto data = [](std::vector<double>& v) { return v.empty() ? nullptr : v.data(); };
    pLdPercent = data(imp.percent);
    pLdPercent2 = data(imp.percent2);
    pLdCount = data(imp.count);
    pLdCount2 = data(imp.count2);
    pLdPopulation = data(imp.population);
    pLdLost = data(imp.lost);

    // The re-run: every cohort is computed with the imported counts.
    bLimDurImported = 1;
    frmNotFound->ClearCohorts();
    runJob();
    if (vCohorts.empty()) {
      // Nothing was computed (the cohort is not in the data file, or is not
      // validated, as the run's messages have said): the window stays as it
      // was.
      restore();
      return;
    }

    importedFiles = QStringList{QString::fromUtf8(sDictionaryFile), QString::fromStdString(imp.sStatisticsFile)};
    PageControl1->setTabVisible(PageControl1->indexOf(tabLimitedDuration), true);
    tsGridSurv->show();
    for (TChart* pChart : {chSurvByDuration, chSurvByAge, chSurvByYear}) pChart->hide();
    cmbGraph->setEnabled(false);
    // As after Execute: nothing to view or update where the engine refused
    // the cohort.
    const bool bSound = !vCohorts.front().GetCalcError();
    cmbView->setEnabled(bSound);
    pbUpdateSurv->setEnabled(bSound);

    // Age rows.
    const TPLook& c = vCohorts.front();
    // A cohort whose index the engine refused has neither an index nor an
    // extended prevalence: what would be derived from them has no value.
    const bool bRefused = c.GetIndexRefused();
    const double kNoValue = std::numeric_limits<double>::quiet_NaN();
    const auto extPrevalence = [&c, bRefused, kNoValue](int16_t iRow) {
      return bRefused ? kNoValue : c.GetExtPrevalence(iRow);
    };
    const int n = imp.n;
    const bool bVariance = cbVariance->isChecked();
    const char* const sCountFormat = bFractionalCounts ? "%7.1f" : "%7.0f";
    // A quotient whose divisor is 0 has no value.
    const auto ratio = [](const char* sFormat, double dValue, double dDivisor) {
      return dDivisor != 0.0 && std::isfinite(dDivisor) && std::isfinite(dValue) ? FormatReal(sFormat, dValue / dDivisor)
                                                                                   : QString("N/A");
    };
    // A count the engine could not compute (an index of 0 or none) has no value.
    const auto count = [](const char* sFormat, double dValue) {
      return std::isfinite(dValue) ? FormatReal(sFormat, dValue) : QString("N/A");
    };
    const auto show = [this](int iCol, int iRow, const QString& text) {
      tsGridLimDur->SetCell(iCol, iRow, text);
      tsGridLimDur->SetColVisible(iCol, true);
    };
    tsGridLimDur->SetRows(n);
    for (int r = 0; r < n; ++r) {
      const int16_t row = static_cast<int16_t>(r);
      const size_t g = static_cast<size_t>(r);
      const double R = bRefused ? kNoValue : c.GetCompleteIndex(row);
      if (pLdPercent != nullptr) {
        show(4, r + 1, FormatReal("%7.4f", bChildhood ? pLdPercent2[g] : pLdPercent[g]));
        if (imp.lPercentSE > 0 && bVariance) show(5, r + 1, FromXq(imp.percentSE[g]));
        QString complete;
        if (!bChildhood) {
          complete = ratio("%7.4f", pLdPercent[g], R);
        } else if (r <= iDurationBegin && R > 0.0) {
          complete = ratio("%7.4f", pLdPercent2[g], R);
        } else {
          complete = ratio("%7.4f", 100.0 * extPrevalence(row), pLdPopulation != nullptr ? pLdPopulation[g] : 0.0);
        }
        show(6, r + 1, complete);
      }
      if (pLdCount != nullptr) {
        show(8, r + 1, FormatReal(sCountFormat, bChildhood ? pLdCount2[g] : pLdCount[g]));
        if (imp.lCountSE > 0 && bVariance) show(9, r + 1, FromXq(imp.countSE[g]));
        show(10, r + 1,
             bChildhood ? count(sCountFormat, extPrevalence(row)) : ratio(sCountFormat, pLdCount[g], R));
      }
      if (imp.lPopulation > 0) show(12, r + 1, FormatReal("%7.1f", pLdPopulation[g]));
    }

    // All Ages row: the sums of the shown (rounded) cells. A total over rows
    // of which some have no value (N/A, Error or nothing) has no value
    // either: it is N/A, and so is every share of it.
    if (tsGridLimDur->ColVisible(8)) {
      const int iAll = n + 1;
      tsGridLimDur->SetRows(iAll);
      tsGridLimDur->SetCell(1, iAll, "All Ages");
      for (int col : {2, 3, 4, 5, 7, 9, 11}) tsGridLimDur->SetCell(col, iAll, "N/A");
      const auto sum = [this, n, kNoValue](int iCol) {
        double dSum = 0.0;
        for (int r = 1; r <= n; ++r) {
          double dValue = 0.0;
          if (!TextToDouble(tsGridLimDur->Cell(iCol, r), dValue) || !std::isfinite(dValue)) return kNoValue;
          dSum += dValue;
        }
        return dSum;
      };
      const auto total = [](const char* sFormat, double dValue) {
        return std::isfinite(dValue) ? FormatReal(sFormat, dValue) : QString("N/A");
      };
      const auto share = [&ratio](double dPart, double dWhole) {
        return std::isfinite(dPart) && std::isfinite(dWhole) ? ratio("%7.4f", 100.0 * dPart, dWhole) : QString("N/A");
      };
      const double S8 = sum(8), S10 = sum(10), S12 = sum(12);
      tsGridLimDur->SetCell(8, iAll, total(sCountFormat, S8));
      tsGridLimDur->SetCell(10, iAll, total(sCountFormat, S10));
      const double dVariance = c.GetTotalPrevalenceVariance();
      const double dStdErr = std::sqrt(dVariance);
      if (!std::isfinite(S10))
        tsGridLimDur->SetCell(11, iAll, "N/A");
      else if (dVariance < 0.0 || std::isnan(dVariance))
        tsGridLimDur->SetCell(11, iAll, "Error");
      else if (std::fabs(dStdErr) < 1e-7)
        tsGridLimDur->SetCell(11, iAll, "N/A");
      else
        tsGridLimDur->SetCell(11, iAll, FormatReal("%7.1f", dStdErr));
      if (tsGridLimDur->ColVisible(12)) {
        tsGridLimDur->SetCell(4, iAll, share(S8, S12));
        tsGridLimDur->SetCell(6, iAll, share(S10, S12));
        tsGridLimDur->SetCell(12, iAll, total("%7.1f", S12));
      }
    }
  } catch (...) {
    restore();
    throw;
  }
  activateCompleteness();
}
XQ_CATCH("loadLimDur()", "TMainForm")
