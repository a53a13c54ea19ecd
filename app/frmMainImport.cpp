// TMainForm: import of limited-duration prevalence as a registry statistics
// package exports it: a dictionary file in ini form that describes the export
// and names the statistics file, one text row per age group. The import
// checks the pair, reads the rows, re-runs the job with the imported counts
// and fills the page "Prevalence Estimates" with limited-duration and
// complete prevalence, as percent and as counts, by age group and for all
// ages.
//
// Nothing in the two files decides an array size or an index unchecked, and
// an import that fails leaves the window as it was: everything is read and
// checked first, and the window's state is put back if the re-run fails.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Frmcohortnotfound.h"
#include "chart.h"
#include "formText.h"
#include "frmMain.h"
#include "tsGrid.h"
#include "uiServices.h"
#include "xqini.h"
#include "xqio.h"
#include "xqiointerface.h"
#include "xqtokenizer.h"

namespace {

// The checks of a dictionary and its statistics file that end an import with
// a message to the user.
enum class TLdCheck {
  kPassed,
  kNotAnImportFile,
  kNoStatisticsFile,
  kSeveralCohorts,
  kNotChildhood,
  kNoData,
  kIncorrectFormat,
  kTooFewAgeGroups,
};

struct TLdMessage {
  const char* sText;
  const char* sCaption;
};

TLdMessage MessageOf(TLdCheck check) {
  switch (check) {
    case TLdCheck::kNotAnImportFile:
      return {"Dictionary file does not exist, or is not a valid Limited-Duration Prevalence import file.",
              "File Not Found"};
    case TLdCheck::kNoStatisticsFile:
      return {"Output file referenced in Dictionary file is not found.", "File Not Found"};
    case TLdCheck::kSeveralCohorts:
      return {"Only one cohort is acceptable in the Limited-Duration Prevalence file.  Please edit file so only one "
              "combination of Site/Sex/Race is included.",
              "File Not Compatible"};
    case TLdCheck::kNotChildhood:
      return {"Limited-Duration Prevalence file is not in proper format for childhood cancer analysis.",
              "File Not Compatible"};
    case TLdCheck::kNoData:
      return {"Output file referenced in Dictionary file has no data.", "Data Not Found"};
    case TLdCheck::kTooFewAgeGroups:
      return {"Dictionary file is not valid as a Limited-Duration Prevalence import file.", "File Not Compatible"};
    case TLdCheck::kIncorrectFormat:
    case TLdCheck::kPassed:
      break;
  }
  return {"Limited Duration Prevalence import file is in an incorrect format.", "Incorrect File Format"};
}

// The longest leading part of a text that forms a decimal number, after
// blanks; 0 when there is none. Read in the C locale.
double LeadingNumber(const char* sText) {
  while (*sText == ' ' || *sText == '\t') ++sText;
  if (*sText == '+') ++sText;
  double dValue = 0.0;
  const auto result = std::from_chars(sText, sText + std::strlen(sText), dValue, std::chars_format::general);
  if (result.ec != std::errc() || !std::isfinite(dValue)) return 0.0;
  return dValue;
}

// A decimal integer at the start of a text, after blanks and an optional
// sign; digits up to the first other character count, none reads as 0.
int32_t LeadingInteger(const char* sText) {
  while (*sText == ' ') ++sText;
  bool bNegative = false;
  if (*sText == '+' || *sText == '-') bNegative = *sText++ == '-';
  int64_t llValue = 0;
  for (; *sText >= '0' && *sText <= '9'; ++sText) {
    llValue = llValue * 10 + (*sText - '0');
    if (llValue > std::numeric_limits<int32_t>::max()) llValue = std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(bNegative ? -llValue : llValue);
}

// The column number a "Prevalence Page Variables" key carries: the text after
// its first three characters, up to cStop, read as a decimal integer.
int32_t ColumnOfKey(const char* sKey, char cStop) {
  const XqString sFullKey(sKey);
  if (sFullKey.GetLength() <= 3) return 0;
  const uint32_t ulStop = sFullKey.Find(cStop, 3);
  const int32_t lCount = ulStop == XqString::kNotFound ? -1 : static_cast<int32_t>(ulStop - 3);
  return LeadingInteger(sFullKey.GetSubstring(3, lCount).GetCString());
}

// Everything an import takes from the two files.
struct TLdImport {
  bool bChildhood = false;
  int32_t lPrevYear = 0;
  int32_t lDuration = 0;
  int n = 0;        // age groups: the lines of the age format
  int iOutput = 0;  // the matching item of the age-group output
  int32_t lPercent = 0, lPercentSE = 0, lCount = 0, lCountSE = 0, lPopulation = 0, lLost = 0, lSelector = 0;
  std::vector<double> percent, percent2, count, count2, population, lost;
  std::vector<XqString> percentSE, countSE;
  bool bFractional = false;
  bool bShowColumns = false;

  bool HasStatistics() const { return lPercent > 0 || lCount > 0; }
};

// Reads and checks a dictionary and its statistics file, in the order the
// user is told about them.
class TLdReader {
 public:
  TLdReader(XqIniFile& dictionary, const char* sDictionaryPath, bool bVarianceOn)
      : m_dict(dictionary), m_sDictionaryPath(sDictionaryPath), m_bVarianceOn(bVarianceOn) {}

  TLdCheck Read(TLdImport& imp) try {
    // The file pair.
    XqIniSection* pOptions = m_dict.GetSection("Session Options");
    if (!(XqString(pOptions->GetString("Type", "")) == "Limited-Duration Prevalence")) return TLdCheck::kNotAnImportFile;
    const std::string sStatistics = StatisticsPath(m_dict.GetSection("System")->GetString("Output filename", ""));
    if (sStatistics.empty()) return TLdCheck::kNoStatisticsFile;

    // One cohort: the age format, and for a diagnosed-up-to-age import the
    // selector's format.
    int iFormats = 0;
    for (int32_t k = m_dict.GetSectionIndex("[Format=", 1, true); k >= 0 && iFormats < 2;
         k = m_dict.GetSectionIndex("[Format=", k + 1, true)) {
      if (std::strcmp(m_dict.GetSectionName(k), "[Format=Page type]") == 0) continue;
      if (m_dict.GetSection(k)->GetNumLines() >= 2) ++iFormats;
    }
    if (iFormats == 2 && !imp.bChildhood) return TLdCheck::kSeveralCohorts;
    if (iFormats == 1 && imp.bChildhood) return TLdCheck::kNotChildhood;

    m_io.Open(sStatistics.c_str(), XqIOInterface::kRead);
    if (m_io.IsEOF()) return TLdCheck::kNoData;

    // The age variable; the line before it names its format.
    const int32_t lVariables = m_dict.GetSectionIndex("Prevalence Page Variables");
    m_pVariables = lVariables >= 0 ? m_dict.GetSection(lVariables) : nullptr;
    const int32_t lLines = m_pVariables != nullptr ? m_pVariables->GetNumLines() : 0;
    int32_t lAge = 0;
    while (lAge < lLines && !BeginsAge(m_pVariables->GetLine(lAge)->GetValue())) ++lAge;
    if (lAge >= lLines || lAge == 0) return TLdCheck::kIncorrectFormat;
    XqString sFormat("Format=");
    sFormat << m_pVariables->GetLine(lAge - 1)->GetValue();

    // Years and age groups. Only the three groupings the engine computes are
    // taken, so that every per-age array matches the rows of the run.
    imp.lPrevYear = pOptions->GetInt("PrevDateYear", 0);
    imp.lDuration = pOptions->GetInt("PrevDuration", 0);
    const int32_t lFormat = m_dict.GetSectionIndex(sFormat.GetCString());
    imp.n = lFormat >= 0 ? m_dict.GetSection(lFormat)->GetNumLines() : 0;
    if (imp.n < 18) return TLdCheck::kTooFewAgeGroups;
    if (imp.n != 18 && imp.n != 19 && imp.n != TPLook::kMaxRows) return TLdCheck::kIncorrectFormat;
    imp.iOutput = imp.n == 18 ? 0 : imp.n == 19 ? 1 : 2;
    // The years go into edits of four characters and the duration into one
    // of three; a value that does not fit would be cut there.
    const int64_t llInitial = static_cast<int64_t>(imp.lPrevYear) - imp.lDuration;
    if (imp.lPrevYear < -999 || imp.lPrevYear > 9999 || llInitial < -999 || llInitial > 9999 || imp.lDuration < -99 ||
        imp.lDuration > 999)
      return TLdCheck::kIncorrectFormat;

    // Layout of the statistics file.
    XqIniSection* pExport = m_dict.GetSection("Export Options");
    const XqString sDelimiter(pExport->GetString("Field delimiter", ""));
    const char* sSplit = " ";
    if (sDelimiter == "tab") sSplit = "\t";
    if (sDelimiter == "comma") sSplit = ",";
    if (sDelimiter == "semi-colon") sSplit = ";";
    const bool bNamesLine = pExport->GetBool("Variable names included", false);

    FindStatisticColumns(imp);
    if (!imp.HasStatistics()) return TLdCheck::kPassed;
    const size_t n = static_cast<size_t>(imp.n);
    if (imp.lPercent > 0) imp.percent.assign(n, 0.0), imp.percent2.assign(n, 0.0);
    if (imp.lCount > 0) imp.count.assign(n, 0.0), imp.count2.assign(n, 0.0);
    if (imp.lPopulation > 0 || (imp.lCount > 0 && imp.lPercent > 0)) imp.population.assign(n, 0.0);
    if (imp.lLost > 0) imp.lost.assign(n, 0.0);
    if (imp.lPercentSE > 0) imp.percentSE.assign(n, XqString());
    if (imp.lCountSE > 0) imp.countSE.assign(n, XqString());
    FindSelectorColumn(imp);

    XqString sLine;
    if (bNamesLine) m_io.ReadLine(sLine);
    return ReadRows(imp, sSplit);
  }
  XQ_CATCH("Read()", "TLdReader")

 private:
  static bool BeginsAge(const char* sValue) {
    const XqString s(sValue);
    return s.BeginsWith("Age recode") || s.BeginsWith("Age at diagnosis");
  }

  static bool IsAgeColumn(const char* sValue) {
    return std::strcmp(sValue, "Age recode with single ages and 85+") == 0 ||
           std::strcmp(sValue, "Age at diagnosis") == 0;
  }

  // The statistics file as named; a relative name that is not found from the
  // current folder is looked for beside the dictionary. Empty when missing.
  std::string StatisticsPath(const char* sName) const {
    if (*sName == '\0') return {};
    if (XqIOInterface::Exists(sName)) return sName;
    const std::filesystem::path name(sName);
    if (name.is_relative()) {
      const std::string sBeside = (std::filesystem::path(m_sDictionaryPath).parent_path() / name).string();
      if (XqIOInterface::Exists(sBeside.c_str())) return sBeside;
    }
    return {};
  }

  // Statistic columns, from the first "Crude Percent" or "Count" line on.
  void FindStatisticColumns(TLdImport& imp) const {
    const int32_t lLines = m_pVariables->GetNumLines();
    int32_t l = 0;
    while (l < lLines && std::strcmp(m_pVariables->GetLine(l)->GetValue(), "Crude Percent") != 0 &&
           std::strcmp(m_pVariables->GetLine(l)->GetValue(), "Count") != 0)
      ++l;
    for (; l < lLines; ++l) {
      const XqIniLine* pLine = m_pVariables->GetLine(l);
      const XqString sValue(pLine->GetValue());
      int32_t* pColumn = nullptr;
      if (sValue == "Crude Percent") pColumn = &imp.lPercent;
      if (sValue == "Standard Error (Percent)") pColumn = &imp.lPercentSE;
      if (sValue == "Count") pColumn = &imp.lCount;
      if (sValue == "Standard Error (Count)") pColumn = &imp.lCountSE;
      if (sValue == "Population") pColumn = &imp.lPopulation;
      if (sValue == "Lost") pColumn = &imp.lLost;
      if (pColumn != nullptr) *pColumn = ColumnOfKey(pLine->GetKey(), 'N');
    }
  }

  // The first age column is the age-group variable; a later one is the
  // selector of a diagnosed-up-to-age import.
  void FindSelectorColumn(TLdImport& imp) const {
    bool bFirst = true;
    for (int32_t l = 0; l < m_pVariables->GetNumLines(); ++l) {
      const XqIniLine* pLine = m_pVariables->GetLine(l);
      if (!IsAgeColumn(pLine->GetValue())) continue;
      if (!bFirst) imp.lSelector = ColumnOfKey(pLine->GetKey(), 'B');
      bFirst = false;
    }
  }

  TLdCheck ReadRows(TLdImport& imp, const char* sSplit) {
    XqStringTokenizer fields("", sSplit);
    const int iToRead = imp.bChildhood ? 2 * imp.n : imp.n;
    const int32_t columns[] = {imp.lPercent, imp.lPercentSE, imp.lCount, imp.lCountSE,
                               imp.lPopulation, imp.lLost, imp.bChildhood ? imp.lSelector : 0};
    XqString sLine;
    int i = 0;
    for (int iRead = 0; iRead < iToRead && !m_io.IsEOF(); ++iRead) {
      m_io.ReadLine(sLine);
      if (sLine.IsEmpty() || sLine[0] != '0') continue;
      if (imp.bChildhood && imp.lSelector <= 0) continue;
      // A row beyond the age groups, or one without a named column, is not
      // what the dictionary describes.
      if (i >= imp.n) return TLdCheck::kIncorrectFormat;
      fields.SetString(sLine.GetCString());
      const uint32_t ulFields = fields.GetNumTokens();
      for (int32_t lColumn : columns) {
        if (lColumn > 0 && static_cast<uint32_t>(lColumn) > ulFields) return TLdCheck::kIncorrectFormat;
      }
      const auto field = [&fields](int32_t lColumn) { return XqString(*fields.GetToken(lColumn - 1)); };
      const size_t g = static_cast<size_t>(i);
      const int32_t lSelector = imp.bChildhood ? LeadingInteger(field(imp.lSelector).GetCString()) : 0;
      // Plain rows and selector-0 rows go to the first array of a pair,
      // selector-1 rows to the second; other selectors store nothing there.
      const auto store = [&](std::vector<double>& first, std::vector<double>& second, double dValue) {
        if (lSelector == 0) first[g] = dValue;
        if (lSelector == 1) second[g] = dValue;
      };
      if (imp.lPercent > 0) {
        store(imp.percent, imp.percent2, TMainForm::LdPercentValue(field(imp.lPercent).GetCString()));
        if (imp.lPercentSE > 0) {
          imp.percentSE[g] = field(imp.lPercentSE);
          imp.percentSE[g].RemoveAll(',');
        }
      }
      if (imp.lCount > 0) {
        XqString sCount = field(imp.lCount);
        sCount.RemoveAll(',');
        store(imp.count, imp.count2, TMainForm::LdCountValue(sCount.GetCString()));
        // Counts with decimals anywhere are shown with their decimals.
        if (sCount.Find('.') != XqString::kNotFound) imp.bFractional = true;
        if (imp.lCountSE > 0) {
          imp.countSE[g] = field(imp.lCountSE);
          imp.countSE[g].RemoveAll(',');
        }
      }
      if (imp.lPopulation > 0) {
        imp.population[g] = LdCountValue(field(imp.lPopulation));
      } else if (imp.lCount > 0 && imp.lPercent > 0) {
        imp.population[g] = imp.percent[g] > 0.0 ? imp.count[g] / imp.percent[g] * 100.0 : 0.0;
      }
      if (imp.lLost > 0) imp.lost[g] = LdCountValue(field(imp.lLost));
      if (imp.lCount > 0 && (imp.lPercent > 0 || imp.lPopulation > 0) && m_bVarianceOn) imp.bShowColumns = true;
      if (!imp.bChildhood || lSelector == 1) ++i;
    }
    return TLdCheck::kPassed;
  }

  static double LdCountValue(const XqString& sField) { return TMainForm::LdCountValue(sField.GetCString()); }

  XqIniFile& m_dict;
  const char* m_sDictionaryPath;
  bool m_bVarianceOn;
  XqIniSection* m_pVariables = nullptr;
  XqIO m_io;
};

}  // namespace

double TMainForm::LdPercentValue(const char* sField) {
  XqString s(sField);
  // A flag character after the percent sign goes first; a field that ends
  // in a digit has none and keeps all its digits.
  const uint32_t ulLength = s.GetLength();
  if (ulLength > 0 && !(s[ulLength - 1] >= '0' && s[ulLength - 1] <= '9')) s.Remove(ulLength - 1, 1);
  if (s.EndsWith('%')) s.Remove(s.GetLength() - 1, 1);
  return LeadingNumber(s.GetCString());
}

double TMainForm::LdCountValue(const char* sField) {
  XqString s(sField);
  s.RemoveAll(',');
  return LeadingNumber(s.GetCString());
}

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
  pDictionaryFile = new XqIniFile(sDictionaryFile, true, true, 0x301);

  TLdImport imp;
  imp.bChildhood = cbAgedx->isChecked() && cbAgedx->isVisibleTo(tabCohort);
  const bool bVarianceOn = cbVariance->isChecked() && InputOn(cbVariance, tabCohort);
  const TLdCheck check = TLdReader(*pDictionaryFile, sDictionaryFile, bVarianceOn).Read(imp);
  if (check != TLdCheck::kPassed) {
    const TLdMessage message = MessageOf(check);
    Ui().showMessage(this, message.sText, message.sCaption, UiServices::Icon::None);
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
  for (int k = 0; k < 5; ++k) old.texts[k] = yearEdits[k]->text();
  for (int k = 0; k < cbPage->count(); ++k) old.pages << cbPage->itemText(k);
  for (int k = 0; k < 4; ++k) old.tabs[k] = PageControl1->isTabVisible(PageControl1->indexOf(resultTabs[k]));
  for (int c = 1; c <= 12; ++c) old.ldColumns[c - 1] = tsGridLimDur->ColVisible(c);

  bool bRunDone = false;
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
    sMissingCohorts = old.sMissing;
    {
      const QSignalBlocker block(cbPage);
      cbPage->clear();
      cbPage->addItems(old.pages);
      cbPage->setCurrentIndex(old.iPage);
      cbPage->setEnabled(old.bPageOn);
    }
    for (int k = 0; k < 4; ++k) PageControl1->setTabVisible(PageControl1->indexOf(resultTabs[k]), old.tabs[k]);
    // Only a completed re-run enabled Export; it is kept for the cohorts
    // that are back.
    if (bRunDone) ActionExport->setEnabled(!vCohorts.empty());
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
    bRunDone = !vCohorts.empty();
    if (vCohorts.empty()) {
      // Nothing was computed (the cohort is not in the data file, as the
      // list of missing cohorts has said): the window stays as it was.
      restore();
      return;
    }

    PageControl1->setTabVisible(PageControl1->indexOf(tabLimitedDuration), true);
    tsGridSurv->show();
    for (TChart* pChart : {chSurvByDuration, chSurvByAge, chSurvByYear}) pChart->hide();
    cmbGraph->setEnabled(false);
    cmbView->setEnabled(true);
    pbUpdateSurv->setEnabled(true);

    // Age rows.
    const TPLook& c = vCohorts.front();
    const int n = imp.n;
    const bool bVariance = cbVariance->isChecked();
    const char* const sCountFormat = bFractionalCounts ? "%7.1f" : "%7.0f";
    // A quotient whose divisor is 0 has no value.
    const auto ratio = [](const char* sFormat, double dValue, double dDivisor) {
      return dDivisor != 0.0 && std::isfinite(dDivisor) ? FormatReal(sFormat, dValue / dDivisor) : QString("N/A");
    };
    const auto show = [this](int iCol, int iRow, const QString& text) {
      tsGridLimDur->SetCell(iCol, iRow, text);
      tsGridLimDur->SetColVisible(iCol, true);
    };
    tsGridLimDur->SetRows(n);
    for (int r = 0; r < n; ++r) {
      const int16_t row = static_cast<int16_t>(r);
      const size_t g = static_cast<size_t>(r);
      const double R = c.GetCompleteIndex(row);
      if (pLdPercent != nullptr) {
        show(4, r + 1, FormatReal("%7.4f", bChildhood ? pLdPercent2[g] : pLdPercent[g]));
        if (imp.lPercentSE > 0 && bVariance) show(5, r + 1, FromXq(imp.percentSE[g]));
        QString complete;
        if (!bChildhood) {
          complete = ratio("%7.4f", pLdPercent[g], R);
        } else if (r <= iDurationBegin && R > 0.0) {
          complete = ratio("%7.4f", pLdPercent2[g], R);
        } else {
          complete = ratio("%7.4f", 100.0 * c.GetExtPrevalence(row), pLdPopulation != nullptr ? pLdPopulation[g] : 0.0);
        }
        show(6, r + 1, complete);
      }
      if (pLdCount != nullptr) {
        show(8, r + 1, FormatReal(sCountFormat, bChildhood ? pLdCount2[g] : pLdCount[g]));
        if (imp.lCountSE > 0 && bVariance) show(9, r + 1, FromXq(imp.countSE[g]));
        show(10, r + 1,
             bChildhood ? FormatReal(sCountFormat, c.GetExtPrevalence(row)) : ratio(sCountFormat, pLdCount[g], R));
      }
      if (imp.lPopulation > 0) show(12, r + 1, FormatReal("%7.1f", pLdPopulation[g]));
    }

    // All Ages row: the sums of the shown (rounded) cells.
    if (tsGridLimDur->ColVisible(8)) {
      const int iAll = n + 1;
      tsGridLimDur->SetRows(iAll);
      tsGridLimDur->SetCell(1, iAll, "All Ages");
      for (int col : {2, 3, 4, 5, 7, 9, 11}) tsGridLimDur->SetCell(col, iAll, "N/A");
      const auto sum = [this, n](int iCol) {
        double dSum = 0.0;
        for (int r = 1; r <= n; ++r) {
          double dValue = 0.0;
          if (TextToDouble(tsGridLimDur->Cell(iCol, r), dValue)) dSum += dValue;
        }
        return dSum;
      };
      const double S8 = sum(8), S10 = sum(10), S12 = sum(12);
      tsGridLimDur->SetCell(8, iAll, FormatReal(sCountFormat, S8));
      tsGridLimDur->SetCell(10, iAll, FormatReal(sCountFormat, S10));
      const double dVariance = c.GetTotalPrevalenceVariance();
      const double dStdErr = std::sqrt(dVariance);
      if (dVariance < 0.0 || std::isnan(dVariance))
        tsGridLimDur->SetCell(11, iAll, "Error");
      else if (std::fabs(dStdErr) < 1e-7)
        tsGridLimDur->SetCell(11, iAll, "N/A");
      else
        tsGridLimDur->SetCell(11, iAll, FormatReal("%7.1f", dStdErr));
      if (tsGridLimDur->ColVisible(12)) {
        tsGridLimDur->SetCell(4, iAll, ratio("%7.4f", 100.0 * S8, S12));
        tsGridLimDur->SetCell(6, iAll, ratio("%7.4f", 100.0 * S10, S12));
        tsGridLimDur->SetCell(12, iAll, FormatReal("%7.1f", S12));
      }
    }
  } catch (...) {
    restore();
    throw;
  }
  activateCompleteness();
}
XQ_CATCH("loadLimDur()", "TMainForm")
