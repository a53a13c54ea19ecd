// TMainForm: export of the last run's results to one tab-separated text file
// (CR LF line ends) that a spreadsheet or a statistics package reads: one
// line per output row of every computed cohort, a totals line per cohort
// when limited-duration counts are shown, and on request a title line.
#include <QAction>
#include <QComboBox>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

#include "formText.h"
#include "frmMain.h"
#include "tsGrid.h"
#include "uiServices.h"
#include "xqini.h"
#include "xqio.h"
#include "xqtokenizer.h"

namespace {

// Columns of the limited-duration grid that the export can carry, in file
// order, with their titles; the last one (Pop #) ends the line.
constexpr int kFirstLdColumn = 4;
constexpr int kLastLdColumn = 12;
const char* const kLdTitles[] = {"Lim Dur %", "LD % StdErr", "Complete %", "Comp % StdErr", "Lim Dur #",
                                 "LD # StdErr", "Complete #", "Comp # StdErr", "Pop #"};
const char* const kExtTitles[] = {"Ext Index(%)", "Ext StandardErr(%)", "Ext Covariance(%)"};

// Which optional columns the result pages show now; the file follows them.
struct TExportColumns {
  bool bStdErr = false;
  bool bExt[3] = {false, false, false};
  bool bLd[kLastLdColumn - kFirstLdColumn + 1] = {};
  // Grouping columns: variable 1 always, each other when it has a name.
  bool bVar[4] = {true, false, false, false};
  bool AllLine() const { return bLd[8 - kFirstLdColumn] || bLd[10 - kFirstLdColumn] || bLd[12 - kFirstLdColumn]; }
};

// One line of the file: its fields joined by tabs, ended by CR LF. Every line
// is built from the same list of columns, so that each has as many fields as
// the title line names.
void WriteFields(XqIO& io, const std::vector<XqString>& fields) {
  XqString sLine;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) sLine << "\t";
    sLine << fields[i];
  }
  sLine << "\r\n";
  io.WriteString(sLine.GetCString(), false);
}

// A report of this many lines or fewer (that of a cohort whose index the
// engine never computed) holds no index rows and gives the file no line.
constexpr uint32_t kReportLinesWithoutRows = 4;

// Whether the cohort's report holds index rows of its last calculation: a
// cohort the engine refused has none, whatever rows an earlier run left in
// its report.
bool ReportHasRows(const TPLook& c) {
  if (c.GetIndexRefused()) return false;
  XqStringTokenizer lines(c.GetReport(), "\r\n");
  return lines.GetNumTokens() > kReportLinesWithoutRows;
}

void AppendLdCells(std::vector<XqString>& fields, const TExportColumns& cols, const TtsGrid& grid, int iGridRow) {
  for (int c = kFirstLdColumn; c <= kLastLdColumn; ++c) {
    if (cols.bLd[c - kFirstLdColumn]) fields.push_back(ToXq(grid.Cell(c, iGridRow)));
  }
}

}  // namespace

void TMainForm::wireExportEvents() {
  connect(ActionExport, &QAction::triggered, this, [this] {
    try {
      ActionExportExecute();
    } catch (std::exception& e) {
      showFailure(e, "ERROR");
    }
  });
}

namespace {

// Whether two names are one file: the same device and inode when both
// exist (links and other spellings of the path included), else the same
// normalised absolute path.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const bool bSame = std::filesystem::equivalent(a, b, ec);
  if (!ec) return bSame;
  return std::filesystem::absolute(a, ec).lexically_normal() == std::filesystem::absolute(b, ec).lexically_normal();
}

}  // namespace

QStringList TMainForm::filesInUse() const {
  QStringList files;
  if (pSessionFile != nullptr && *pSessionFile->GetFileName() != '\0') files << QString::fromUtf8(pSessionFile->GetFileName());
  if (!sDataFile.IsEmpty()) files << FromXq(sDataFile);
  for (const QString& file : importedFiles) files << file;
  return files;
}

QStringList TMainForm::cohortsLeftOut() const {
  QStringList leftOut = notComputed;
  const int iPages = std::min(cbPage->count(), static_cast<int>(vCohorts.size()));
  for (int i = 0; i < iPages; ++i) {
    const TPLook& c = vCohorts[static_cast<size_t>(i)];
    if (ReportHasRows(c)) continue;
    const QString page = cbPage->itemText(i);
    leftOut << (c.GetIndexRefused() ? refusalEntry(c, page) : page + ": no completeness index was computed for it.");
  }
  return leftOut;
}

void TMainForm::ActionExportExecute() {
  try {
    // Without a single computed index there is no result to write: no file
    // is asked for, made or emptied, and the message says why.
    const int iPages = std::min(cbPage->count(), static_cast<int>(vCohorts.size()));
    if (std::none_of(vCohorts.begin(), vCohorts.begin() + iPages, ReportHasRows)) {
      Ui().showMessage(this,
                       "There is nothing to export: no completeness index was computed for any cohort of the last "
                       "run.\n\n" +
                           cohortsLeftOut().join('\n'),
                       "Export", UiServices::Icon::Warning);
      return;
    }
    // The replace question is asked here, once the name is known not to be
    // one of the session's own files.
    QString fileName =
        Ui().getSaveFileName(this, dataFolder(), "Txt Files (*.txt)|*.txt", "txt", /*promptOverwrite=*/false);
    if (fileName.isEmpty()) return;
    const std::filesystem::path path(fileName.toStdString());
    if (!path.has_extension() && path.has_filename()) fileName += ".txt";
    const std::filesystem::path target(fileName.toStdString());
    const QString shown = QString::fromStdString(target.filename().string());
    for (const QString& file : filesInUse()) {
      if (!SameFile(target, std::filesystem::path(file.toStdString()))) continue;
      Ui().showMessage(this,
                       QString("The results cannot be exported to \"%1\": the open session reads that file (%2). "
                               "Choose another name.")
                           .arg(fileName, file),
                       "Export", UiServices::Icon::Warning);
      return;
    }
    std::error_code ec;
    if (std::filesystem::exists(target, ec) &&
        !Ui().askYesNo(this, QString("%1 already exists.\nDo you want to replace it?").arg(shown), "Confirm Save As"))
      return;
    reportExport(ToXq(fileName).GetCString());
  } catch (XqException& e) {
    e.AddCallpath("ActionExportExecute", "TMainForm");
    showFailure(e, "ERROR");
  }
}

void TMainForm::reportExport(const char* sFileName) try {
  TWaitCursor wait;
  XqIO io(sFileName, XqIOInterface::kRead | XqIOInterface::kWrite | XqIOInterface::kCreate | XqIOInterface::kTruncate);
  XqStringTokenizer lines("", "\r\n");

  TExportColumns cols;
  cols.bStdErr = tsGridLimDur->ColVisible(3);
  for (int k = 0; k < 3; ++k) cols.bExt[k] = tsGridComp->ColVisible(4 + k);
  for (int c = kFirstLdColumn; c <= kLastLdColumn; ++c) cols.bLd[c - kFirstLdColumn] = tsGridLimDur->ColVisible(c);
  const XqString* const names[4] = {&sVar1, &sVar2, &sVar3, &sVar4};
  for (int k = 1; k < 4; ++k) cols.bVar[k] = !names[k]->IsEmpty();

  if (Ui().askYesNo(this, "Would you like to include a line which displays a title for each column?",
                    "Export file inquiry")) {
    std::vector<XqString> title{sVar1};
    for (int k = 1; k < 4; ++k) {
      if (cols.bVar[k]) title.push_back(*names[k]);
    }
    for (const char* sTitle : {"Age", "InitDate", "PrevDate", "CohortLabel", "AgeGroup", "AgeAverage", "CompleteIndex(%)"})
      title.emplace_back(sTitle);
    if (cols.bStdErr) title.emplace_back("StandardErr(%)");
    for (int k = 0; k < 3; ++k) {
      if (cols.bExt[k]) title.emplace_back(kExtTitles[k]);
    }
    for (int c = kFirstLdColumn; c <= kLastLdColumn; ++c) {
      if (cols.bLd[c - kFirstLdColumn]) title.emplace_back(kLdTitles[c - kFirstLdColumn]);
    }
    WriteFields(io, title);
  }

  const int iPages = std::min(cbPage->count(), static_cast<int>(vCohorts.size()));
  for (int i = 0; i < iPages; ++i) {
    const TPLook& c = vCohorts[static_cast<size_t>(i)];
    // The cohort's grouping values: variable 1 always, each other named one
    // when the cohort has it, an empty field when not.
    std::vector<XqString> cohort;
    const int16_t values[4] = {c.GetVar1(), c.GetVar2(), c.GetVar3(), c.GetVar4()};
    for (int k = 0; k < 4; ++k) {
      if (!cols.bVar[k]) continue;
      XqString sValue;
      if (k == 0 || values[k] >= 0) sValue << values[k];
      cohort.push_back(sValue);
    }
    // The cohort's own years: a run over several initial years gives each
    // cohort its own, whichever cohorts were found.
    XqString sInitDate("1/1/"), sPrevDate("1/1/");
    sInitDate << c.GetInitialYear();
    sPrevDate << c.GetPrevalenceYear();
    const XqString sLabel = ToXq(cbPage->itemText(i));
    const auto line = [&](const XqString& sAge) {
      std::vector<XqString> fields = cohort;
      fields.push_back(sAge);
      fields.push_back(sInitDate);
      fields.push_back(sPrevDate);
      fields.push_back(sLabel);
      return fields;
    };

    if (!ReportHasRows(c)) continue;
    lines.SetString(c.GetReport());
    const uint32_t ulLines = lines.GetNumTokens();
    int32_t n = ulLines < 21 ? 1 : 0;
    int j = 0;
    while (lines.HasMoreTokens()) {
      XqString sRow(*lines.GetNextToken());
      ++j;
      if (j == 1 || sRow.IsEmpty()) continue;
      const int r = j - 2;
      if (r >= TPLook::kMaxRows) break;
      XqString sAge;
      sAge << n;
      std::vector<XqString> fields = line(sAge);
      // The report's row without blanks: age group, mid age, index and, when
      // shown, the standard error; as many fields as the title names.
      sRow.RemoveAll(' ');
      XqStringTokenizer report(sRow.GetCString(), "\t");
      const uint32_t ulWanted = cols.bStdErr ? 4 : 3;
      const uint32_t ulHave = report.GetNumTokens();
      for (uint32_t f = 0; f < ulWanted; ++f)
        fields.push_back(f < ulHave ? *report.GetToken(static_cast<int32_t>(f)) : XqString());
      const int16_t iRow = static_cast<int16_t>(r);
      // The standard error as the grids show it (where the report's column
      // is not what they show: the diagnosed-up-to-age layout), without its
      // padding.
      const TCohortOptions options = cohortOptions(i);
      if (cols.bStdErr && options.bAgedx && options.iScheme != 0 && options.iScheme != 1) {
        XqString sStdErr = ToXq(StdErrCell(c, options, iRow, ulHave >= 4));
        sStdErr.RemoveAll(' ');
        fields.back() = sStdErr;
      }
      for (int k = 0; k < 3; ++k) {
        if (cols.bExt[k]) fields.push_back(ToXq(ExtendedCell(c, cohortOptions(i), 4 + k, iRow, ulHave >= 4)));
      }
      AppendLdCells(fields, cols, *tsGridLimDur, r + 1);
      WriteFields(io, fields);
      ++n;
    }

    if (cols.AllLine()) {
      std::vector<XqString> fields = line(XqString("All"));
      for (const char* sField : {"All", "N/A", "N/A"}) fields.emplace_back(sField);
      if (cols.bStdErr) fields.emplace_back("N/A");
      for (int k = 0; k < 3; ++k) {
        if (cols.bExt[k]) fields.emplace_back("N/A");
      }
      // The All Ages row of the import follows the cohort's last age row.
      AppendLdCells(fields, cols, *tsGridLimDur, j - 1);
      WriteFields(io, fields);
    }
  }
  io.Close();
  if (const QStringList leftOut = cohortsLeftOut(); !leftOut.isEmpty()) {
    const QString file = QString::fromStdString(std::filesystem::path(sFileName).filename().string());
    Ui().showMessage(this,
                     QString("\"%1\" holds the results of the last run except these cohort(s), for which no "
                             "completeness index was computed:\n\n%2")
                         .arg(file, leftOut.join('\n')),
                     "Export", UiServices::Icon::Information);
  }
}
XQ_CATCH("reportExport", "TMainForm")
