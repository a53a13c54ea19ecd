// TMainForm: the run. For every initial year and every combination of the
// selected values it finds the cohort's run of records in the cohort data
// file, builds one engine object per found cohort (which computes the
// cohort's completeness indices) and lists the cohorts without data.
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QCheckBox>
#include <QRadioButton>
#include <QTabWidget>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Frmcohortnotfound.h"
#include "chart.h"
#include "dataSource.h"
#include "pLookCSV.h"
#include "formText.h"
#include "frmMain.h"
#include "tsGrid.h"
#include "uiServices.h"
#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqini.h"
#include "xqiointerface.h"
#include "xqtokenizer.h"

namespace {

constexpr int kMaxVariables = 4;

// The selected labels of one grid row: its text split at ";", each trimmed.
// An empty text selects nothing.
std::vector<XqString> SplitSelection(const QString& text) {
  std::vector<XqString> labels;
  if (text.trimmed().isEmpty()) return labels;
  XqStringTokenizer tokenizer(ToXq(text).GetCString(), ";");
  while (tokenizer.HasMoreTokens()) {
    XqString sLabel(*tokenizer.GetNextToken());
    sLabel.Deblank();
    labels.push_back(sLabel);
  }
  return labels;
}

// The code of a value label: the integer value of its key in the variable's
// section; -1 when the key is missing or its value is not a 16-bit integer.
int16_t CodeOf(XqIniFile& session, const XqString& sSection, const XqString& sLabel) {
  if (session.GetSectionIndex(sSection.GetCString()) < 0) return -1;
  XqIniSection* pSection = session.GetSection(sSection.GetCString());
  if (pSection == nullptr || pSection->FindKey(sLabel.GetCString()) < 0) return -1;
  return TextToShort(FromXq(pSection->GetString(sLabel.GetCString(), "")), -1);
}

XqString ByVarsName(XqIniFile& session, int k) {
  XqIniSection* pByVars = session.GetSection("ByVars");
  XqString sKey("Var");
  sKey << static_cast<int32_t>(k);
  return XqString(pByVars != nullptr ? pByVars->GetString(sKey.GetCString(), "") : "");
}

}  // namespace

// ---- The handler ---------------------------------------------------------------

void TMainForm::ActionExecuteExecute() {
  if (bRunning) return;
  try {
    TWaitCursor wait;
    TRunLock lock(*this);
    ActionExecute->setEnabled(false);
    tsGridVars->setEnabled(false);
    lvValues->setEnabled(false);
    frmNotFound->ClearCohorts();

    runJob();

    tsGridSurv->show();
    for (TChart* pChart : {chSurvByDuration, chSurvByAge, chSurvByYear}) pChart->hide();
    cmbGraph->setEnabled(false);
    cmbView->setEnabled(false);
    // The survival page's Update needs a cohort behind the selected page.
    const int p = cbPage->currentIndex();
    const bool bShown = p >= 0 && p < static_cast<int>(vCohorts.size());
    pbUpdateSurv->setEnabled(bShown);
    if (PageControl1->isTabVisible(PageControl1->indexOf(tabCompleteness)))
      PageControl1->setCurrentWidget(tabCompleteness);
    if (bShown && !vCohorts[p].GetCalcError()) cmbView->setEnabled(true);
  } catch (XqException& e) {
    e.AddCallpath("ActionExecuteExecute", "TMainForm");
    showFailure(e, "ERROR");
  } catch (std::exception& e) {
    showFailure(e, "ERROR");
  }
  ActionExecute->setEnabled(true);
  tsGridVars->setEnabled(true);
  lvValues->setEnabled(true);
  updateActions();
}

void TMainForm::runJob() try {
  if (!executeJob()) return;
  dSurvYear = iPrevYear;
  showResults();
  for (QWidget* pPage : {tabIncidence, tabSurvival, tabCompleteness})
    PageControl1->setTabVisible(PageControl1->indexOf(pPage), true);
  ActionExport->setEnabled(true);
}
XQ_CATCH("runJob", "TMainForm")

// ---- The run ---------------------------------------------------------------------

bool TMainForm::executeJob() {
  bool bFound = false;
  // The bar is hidden again however the run ends.
  struct TProgressReset {
    QProgressBar* p;
    ~TProgressReset() {
      p->hide();
      p->setValue(0);
    }
  } progressReset{pProgressBar};

  try {
    cbPage->clear();
    vCohorts.clear();
    sMissingCohorts.Clear();

    // Step 2: the selected labels of each variable.
    const int n = tsGridVars->Rows();
    std::vector<std::vector<XqString>> selections(static_cast<size_t>(n));
    for (int i = 1; i <= n; ++i) selections[static_cast<size_t>(i - 1)] = SplitSelection(tsGridVars->Cell(2, i));

    // Step 3: the years.
    iPrevYear = getPrevYear();
    iSurvAge = TextToShort(ebBaseline->text(), -1);
    getInitialYears();
    getDurations();

    // Step 4: checks of the years.
    const auto outside = [](int y) { return y < 1800 || y > 2100; };
    static const char* const kCombination =
        "Invalid combination of initial year and prevalence year.  The prevalence year must be more recent than the "
        "initial year.";
    if (iInitialYearEnd > 0 && cbRange->isChecked()) {
      if (iInitialYearBegin >= iInitialYearEnd)
        XqGenerateException("Invalid initial year range, Begin year must precede End year", "executeJob");
      else if (outside(iInitialYearEnd))
        XqGenerateException("Invalid initial year, please enter a valid year (1800-2100)", "executeJob");
      else if (iPrevYear != 0 && iPrevYear <= iInitialYearEnd)
        XqGenerateException("%s", "executeJob", kCombination);
    } else {
      iInitialYearEnd = iInitialYearBegin;
    }
    if (iInitialYearBegin != 0 && outside(iInitialYearBegin))
      XqGenerateException("Invalid initial year, please enter a valid year (1800-2100)", "executeJob");
    else if (iPrevYear != 0 && outside(iPrevYear))
      XqGenerateException("Invalid prevalence year, please enter a valid year (1800-2100)", "executeJob");
    else if (iPrevYear != 0 && iPrevYear <= iInitialYearBegin)
      XqGenerateException("%s", "executeJob", kCombination);

    // Every cohort is built with the baseline age: refuse one that is not a
    // number before any page is added.
    if (!TextToDouble(ebBaseline->text(), dRunBaselineAge))
      XqGenerateException("Invalid baseline age, please enter a number (for example 65)", "executeJob");

    // Step 5.
    if (!XqIOInterface::Exists(sDataFile.GetCString()))
      XqGenerateException("CSV File does not exist.", "executeJob");

    // Step 6.
    std::unique_ptr<XqFile> pFile = OpenCohortDataFile(sDataFile.GetCString());

    // Step 7: the progress bar counts every cohort tried.
    long long llTotal = iInitialYearEnd - iInitialYearBegin + 1;
    for (const auto& labels : selections) llTotal *= static_cast<long long>(labels.size());
    if (llTotal < 0) llTotal = 0;
    if (llTotal > std::numeric_limits<int>::max()) llTotal = std::numeric_limits<int>::max();
    pProgressBar->setMaximum(static_cast<int>(llTotal));
    pProgressBar->show();
    placeProgressBar();
    pProgressBar->setValue(1);

    // Step 8.
    sVar1 = ByVarsName(*pSessionFile, 1);
    sVar2 = ByVarsName(*pSessionFile, 2);
    sVar3 = ByVarsName(*pSessionFile, 3);
    sVar4 = ByVarsName(*pSessionFile, 4);

    // Step 9: the variables that take part are the first rows with a
    // selection, at most four; a row without one ends them.
    int m = 0;
    while (m < n && m < kMaxVariables && !selections[static_cast<size_t>(m)].empty()) ++m;
    std::array<XqString, kMaxVariables> sLabels;
    std::array<int16_t, kMaxVariables> iCodes{0, 0, 0, 0};
    std::array<XqString, kMaxVariables> sSections;
    for (int k = 0; k < m; ++k) sSections[static_cast<size_t>(k)] = ToXq(tsGridVars->Cell(1, k + 1));

    int16_t y = 0;
    std::function<void(int)> visit = [&](int k) {
      for (const XqString& sLabel : selections[static_cast<size_t>(k)]) {
        QCoreApplication::processEvents();
        sLabels[static_cast<size_t>(k)] = sLabel;
        iCodes[static_cast<size_t>(k)] = CodeOf(*pSessionFile, sSections[static_cast<size_t>(k)], sLabel);
        if (k + 1 < m) {
          visit(k + 1);
          continue;
        }
        const int32_t r = getRecNumber(*pFile, iCodes[0], iCodes[1], iCodes[2], iCodes[3]);
        if (r > -1) {
          addCohort(*pFile, r, y, sLabels[0], sLabels[1], sLabels[2], sLabels[3]);
          bFound = true;
        } else {
          addMissingCohort(sLabels[0], sLabels[1], sLabels[2], sLabels[3]);
        }
        pProgressBar->setValue(pProgressBar->value() + 1);
      }
    };
    for (int iYear = iInitialYearBegin; iYear <= iInitialYearEnd; ++iYear) {
      y = static_cast<int16_t>(iYear);
      if (m > 0) visit(0);
    }

    // Step 10.
    if (!sMissingCohorts.IsEmpty()) Ui().execDialog(*frmNotFound);

    // Step 11.
    XqString sErrors;
    for (size_t i = 0; i < vCohorts.size(); ++i) {
      if (!vCohorts[i].GetCalcError()) continue;
      if (sErrors.IsEmpty())
        sErrors << "There is an error with the data for the following cohort(s) which prevents a completeness index "
                   "from being calculated:"
                << "\n\n";
      sErrors << ToXq(cbPage->itemText(static_cast<int>(i))) << "\n";
    }
    if (!sErrors.IsEmpty()) {
      Ui().showMessage(this, FromXq(sErrors), "Error in data", UiServices::Icon::None);
      disableSurvivalView();
    }

    // Step 12.
    pFile->Close();
    pFile.reset();

    // Step 13.
    if (cbPage->count() > 0) cbPage->setCurrentIndex(0);
    if (cbMode->currentIndex() == 0) cbPage->setEnabled(true);
    cmbView->setCurrentIndex(0);
    cmbGraph->setCurrentIndex(0);
  } catch (XqException& e) {
    // The selector and the cohorts stay in step: both are emptied.
    cbPage->clear();
    vCohorts.clear();
    e.AddCallpath("executeJob", "TMainForm");
    throw;
  } catch (...) {
    cbPage->clear();
    vCohorts.clear();
    throw;
  }
  return bFound;
}

int16_t TMainForm::getPrevYear() { return TextToShort(ebPrevYear->text(), -1); }

void TMainForm::getInitialYears() {
  iInitialYearBegin = TextToShort(ebInitialYear->text(), -1);
  iInitialYearEnd = TextToShort(ebInitialYearEnd->text(), -1);
}

void TMainForm::getDurations() {
  iDurationBegin = TextToShort(ebDurationBegin->text(), -1);
  iDurationEnd = TextToShort(ebDurationEnd->text(), -1);
}

int32_t TMainForm::getRecNumber(XqFile& file, int16_t iCode1, int16_t iCode2, int16_t iCode3, int16_t iCode4) try {
  int32_t lResult = -1;
  iCohortRecords = 0;
  // The grouping fields of the variables that are compared; a variable whose
  // code is 0 or less is compared as 0 without being read.
  const int16_t iCodes[kMaxVariables] = {iCode1, iCode2, iCode3, iCode4};
  int iFields[kMaxVariables] = {-1, -1, -1, -1};
  for (int k = 0; k < kMaxVariables; ++k) {
    if (k == 0 || iCodes[k] > 0)
      iFields[k] = file.GetFieldNumber(ByVarsName(*pSessionFile, k + 1).GetCString());
  }
  const uint32_t ulRecords = file.GetNumRecords();
  for (uint32_t i = 1; i <= ulRecords; ++i) {
    file.GotoRecord(i, nullptr);
    const XqFileRecord* pRecord = file.GetCurrentRecord();
    bool bMatch = true;
    for (int k = 0; k < kMaxVariables && bMatch; ++k) {
      const int16_t iValue = iFields[k] >= 0 ? pRecord->GetShort(static_cast<uint16_t>(iFields[k])) : 0;
      bMatch = iValue == iCodes[k];
    }
    if (bMatch) {
      if (lResult == -1) lResult = static_cast<int32_t>(i);
      if (iCohortRecords == std::numeric_limits<int16_t>::max())
        XqGenerateException("The cohort that starts at record %d has more than %d records.", "TMainForm", lResult,
                            static_cast<int>(std::numeric_limits<int16_t>::max()));
      ++iCohortRecords;
    } else if (iCohortRecords > 0) {
      break;  // the cohort's run of records has ended
    }
  }
  return lResult;
}
XQ_CATCH("getRecNumber", "TMainForm")

XqString TMainForm::JoinLabels(const XqString& sLabel1, const XqString& sLabel2, const XqString& sLabel3,
                               const XqString& sLabel4) {
  XqString sText(sLabel1);
  for (const XqString* pLabel : {&sLabel2, &sLabel3, &sLabel4}) {
    if (pLabel->IsEmpty()) break;
    sText << "/" << *pLabel;
  }
  return sText;
}

void TMainForm::addCohort(XqFile& file, int32_t lRecord, int16_t iInitialYear, const XqString& sLabel1,
                          const XqString& sLabel2, const XqString& sLabel3, const XqString& sLabel4) {
  XqString sPage = JoinLabels(sLabel1, sLabel2, sLabel3, sLabel4);
  sPage << "/" << static_cast<int32_t>(iPrevYear - iInitialYear) << "-Year LDP";
  try {
    const bool bVariance = cbVariance->isChecked() && InputOn(cbVariance, tabCohort);
    TCSVParameterSource source(&file);
    // The page label and the cohort are added together once the cohort is
    // computed, so that the selector and the cohorts stay in step.
    TPLook cohort(&source, lRecord, iInitialYear, iPrevYear, static_cast<int16_t>(cbIndexOutput->currentIndex()),
                  bVariance && rbAnalyticalVar->isChecked(), bVariance && rbNumericalVar->isChecked(),
                  cbNonValid->isChecked(), dRunBaselineAge, iCohortRecords, sVar1, sVar2, sVar3, sVar4, pLdCount,
                  pLdPopulation, pLdLost, pLdCount2, cbAgedx->isChecked(), TextToShort(ebAgedx->text(), 0),
                  static_cast<int16_t>(bLimDurImported ? 1 : 0), false);
    vCohorts.push_back(cohort);
    cbPage->addItem(FromXq(sPage));
  } catch (XqException& e) {
    // Name the cohort whose data could not be used.
    const std::string sMessage = e.GetErrorMessage() != nullptr ? e.GetErrorMessage() : "";
    e.SetMessage("%s\n\nCohort: %s", sMessage.c_str(), sPage.GetCString());
    e.AddCallpath("addCohort", "TMainForm");
    throw;
  }
}

void TMainForm::addMissingCohort(const XqString& sLabel1, const XqString& sLabel2, const XqString& sLabel3,
                                 const XqString& sLabel4) {
  const XqString sText = JoinLabels(sLabel1, sLabel2, sLabel3, sLabel4);
  frmNotFound->AddCohort(sText.GetCString());
  sMissingCohorts << sText << "\n";
}
