// TMainForm: the session file, the grid of grouping variables with the values
// chosen for each, the list of a variable's value labels, and New.
#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QListWidget>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "dataSource.h"
#include "formText.h"
#include "frmMain.h"
#include "tsGrid.h"
#include "uiServices.h"
#include "version.h"
#include "xqfilename.h"
#include "xqini.h"

// A cancelled dialog returns an empty name and leaves the current session untouched; failures from
// clearing or opening are shown here rather than passed on.
void TMainForm::ActionOpenExecute() {
  try {
    const QString file = Ui().getOpenFileName(this, dataFolder(), "Ini Files (*.ini)|*.ini");
    if (file.isEmpty()) return;
    // Clearing runs before the open, so if the new file is refused, the old session stays loaded
    // but with its chosen values already emptied.
    ActionClearExecute();
    openSession(ToXq(file).GetCString());
  } catch (XqException& e) {
    e.AddCallpath("ActionOpenExecute", "TMainForm");
    showFailure(e, "ERROR");
  }
}

namespace {

// Session files are small ini texts; anything far larger is not one.
constexpr std::uintmax_t kMaxSessionBytes = 16u << 20;

// Refuses a file that cannot be a session file, naming it: one that is not
// text (a NUL or other control characters), or one with a section header
// that does not close. A missing file passes: it is created empty.
void CheckSessionText(const char* sPath) {
  // Messages name only the file, not its full path.
  const std::string sName = std::filesystem::path(sPath).filename().string();
  std::error_code ec;
  // With an error code given, a failed existence check also returns false, so the file is treated
  // as missing and passes.
  if (!std::filesystem::exists(sPath, ec)) return;
  if (!std::filesystem::is_regular_file(sPath, ec))
    XqGenerateException("The session file \"%s\" is not a file.", "openSession", sName.c_str());
  // On error, file_size returns the largest uintmax_t value, so a size that cannot be read is
  // refused as too large.
  if (std::filesystem::file_size(sPath, ec) > kMaxSessionBytes)
    XqGenerateException("The session file \"%s\" is too large to be a session file.", "openSession", sName.c_str());
  std::ifstream in(sPath, std::ios::binary);
  std::string sLine;
  int iLine = 0;
  // getline strips each '\n'. Of the remaining bytes below 32, only tab, CR (from CR LF endings)
  // and form feed pass. Bytes of 128 and above pass, so UTF-8 text is accepted.
  while (std::getline(in, sLine)) {
    ++iLine;
    for (unsigned char c : sLine) {
      if (c < 32 && c != '\t' && c != '\r' && c != '\f')
        XqGenerateException("The session file \"%s\" is not a text file (line %d holds the control character %d).",
                            "openSession", sName.c_str(), iLine, static_cast<int>(c));
    }
    const size_t b = sLine.find_first_not_of(" \t");
    // A header opened by the first non-blank '[' needs a ']' later on the same line: "[ByVars] x"
    // passes, "  [ByVars" is refused. Blank lines are skipped.
    if (b != std::string::npos && sLine[b] == '[' && sLine.find(']', b) == std::string::npos)
      XqGenerateException("Line %d of the session file \"%s\" opens a section header with \"[\" but does not close "
                          "it with \"]\".",
                          "openSession", iLine, sName.c_str());
  }
}

// Refuses a session that names more grouping variables than a run groups
// by: a run would ignore the others, and show the results of every value of
// them under a label that names none.
void CheckVariableCount(XqIniFile& session, const char* sPath) {
  XqIniSection* pByVars = session.GetSection("ByVars");
  int32_t lCount = 0;
  // Counting stops at the first missing or empty key, so Var1, Var2 and Var4 count as 2, matching
  // how openSession fills the grid.
  for (;;) {
    XqString sKey("Var");
    sKey << lCount + 1;
    if (XqString(pByVars->GetString(sKey.GetCString(), "")).IsEmpty()) break;
    ++lCount;
  }
  if (lCount > TMainForm::kMaxVariables)
    XqGenerateException("The session file \"%s\" names %d grouping variables (Var1 to Var%d in its section "
                        "[ByVars]); the program groups by at most four variables. Keep four of them in the session.",
                        "openSession", std::filesystem::path(sPath).filename().string().c_str(),
                        static_cast<int>(lCount), static_cast<int>(lCount));
}

}  // namespace

// The file passes every check before anything is replaced: a throw before the grid is emptied
// leaves the old session and grid as they were, and unique_ptr frees the new file.
void TMainForm::openSession(const char* sPath) try {
  const XqFileName name(sPath);
  CheckSessionText(sPath);
  // The new session replaces the old one only once it is open and usable.
  std::unique_ptr<XqIniFile> pNew = OpenIniFile(sPath, "session file");
  CheckVariableCount(*pNew, sPath);
  // The grid is emptied here because its rows are rebuilt below from the new file.
  tsGridVars->SetRows(0);
  delete pSessionFile;
  pSessionFile = pNew.release();
  XqIniSection* pByVars = pSessionFile->GetSection("ByVars");

  XqString sCaption(kProgramName);
  // The folder tells apart sessions of the same name.
  std::error_code ec;
  // If absolute fails, it returns an empty path and the caption shows "()". lexically_normal folds
  // "." and ".." steps, so "data/../s/a.ini" run from /home gives "/home/s".
  const std::filesystem::path folder = std::filesystem::absolute(sPath, ec).parent_path().lexically_normal();
  // The caption appends ".ini" itself after the name.
  sCaption << " " << kVersionText << " -- " << name.GetFileName() << ".ini (" << folder.string().c_str() << ")";
  QGuiApplication::setApplicationDisplayName(FromXq(sCaption));
  setWindowTitle(FromXq(sCaption));

  XqFileName dataName(name);
  dataName.SetExtension("txt");
  // The data file has the session's path with the extension txt, for example "s/a.ini" becomes
  // "s/a.txt".
  sDataFile = dataName.GetFullPath();

  // One grid row per VarN, in order, with the name in column 1, until the first missing or empty
  // key.
  for (int32_t k = 1;; ++k) {
    XqString sKey("Var");
    sKey << k;
    const XqString sName(pByVars != nullptr ? pByVars->GetString(sKey.GetCString(), "") : "");
    if (sName.IsEmpty()) break;
    tsGridVars->SetRows(tsGridVars->Rows() + 1);
    tsGridVars->SetCell(1, tsGridVars->Rows(), FromXq(sName));
  }
  // Row 1 is selected even when the grid is empty; fillValueList then sees no valid row and leaves
  // the list empty.
  tsGridVars->SelectRow(1);
  fillValueList();
  // This must run after the grid is filled, because it checks the grid's rows.
  reportSessionGaps(std::filesystem::path(sPath).filename().string().c_str());
}
XQ_CATCH("openSession", "TMainForm")

void TMainForm::reportSessionGaps(const char* sName) {
  // A session that names no variable, or variables without values, can
  // never run: say so now, and what the file needs.
  XqString sFile("\"");
  sFile << sName << "\"";
  QString message;
  if (tsGridVars->Rows() == 0) {
    message = QString("The session file %1 names no grouping variable: it needs a section [ByVars] with the keys Var1, "
                      "Var2, ... naming the variables.")
                  .arg(FromXq(sFile));
  } else {
    QStringList missing;
    for (int r = 1; r <= tsGridVars->Rows(); ++r) {
      const XqString sVariable = ToXq(tsGridVars->Cell(1, r));
      const int32_t lSection = pSessionFile->GetSectionIndex(sVariable.GetCString());
      // A variable counts as lacking values if its section is absent or has no lines.
      if (lSection < 0 || pSessionFile->GetSection(lSection)->GetNumLines() == 0) missing << FromXq(sVariable);
    }
    if (!missing.isEmpty())
      message = QString("The session file %1 lists no values for the variable(s) \"%2\": each variable needs a "
                        "section of its name with one line label=code per value.")
                    .arg(FromXq(sFile), missing.join("\", \""));
  }
  // A complete session shows no message.
  if (!message.isEmpty()) Ui().showMessage(this, message, "Incorrect File Format", UiServices::Icon::None);
}

void TMainForm::closeSession() {
  delete pSessionFile;
  // The null lets fillValueList tell that no session is open, and keeps a later delete in
  // openSession harmless.
  pSessionFile = nullptr;
}

void TMainForm::fillValueList() {
  // While this flag is off, lvValuesSelectItem writes nothing back to the grid, so clearing the
  // list and reselecting items cannot overwrite the row's stored values.
  bValueEventsOn = 0;
  lvValues->clear();
  lvValues->setUpdatesEnabled(false);
  // Repainting and the selection events come back however the filling ends.
  struct TRestore {
    TMainForm* pForm;
    // This also runs when the exception is rethrown below, so the list is never left frozen or
    // deaf to selections.
    ~TRestore() {
      pForm->lvValues->setUpdatesEnabled(true);
      pForm->bValueEventsOn = 1;
    }
  } restore{this};
  try {
    const int r = tsGridVars->SelectedRow();
    if (r < 1 || pSessionFile == nullptr) return;
    const XqString sVariable = ToXq(tsGridVars->Cell(1, r));
    if (pSessionFile->GetSectionIndex(sVariable.GetCString()) >= 0) {
      XqIniSection* pSection = pSessionFile->GetSection(sVariable.GetCString());
      const QFontMetrics metrics(lvValues->font());
      int iColumnWidth = 0;
      for (int32_t i = 0; i < pSection->GetNumLines(); ++i) {
        const QString caption = FromXq(pSection->GetLine(i)->GetKey());
        lvValues->addItem(caption);
        const int iWidth = metrics.horizontalAdvance(caption);
        // The grid cell only grows, to the widest caption plus 15. Captions 40, 70 and 55 wide
        // give widths 55, then 85, then still 85.
        if (iWidth + 15 > iColumnWidth) {
          iColumnWidth = iWidth + 15;
          lvValues->setGridSize(QSize(iColumnWidth, metrics.height() + 6));
        }
      }
    }
    // Labels the section no longer lists are skipped; only the first item matching each label is
    // selected.
    for (const QString& label : selectedLabels(r)) {
      for (int i = 0; i < lvValues->count(); ++i) {
        if (lvValues->item(i)->text() == label) {
          lvValues->item(i)->setSelected(true);
          break;
        }
      }
    }
  } catch (XqException& e) {
    e.AddCallpath("fillValueList", "TMainForm");
    throw;
  }
}

void TMainForm::lvValuesSelectItem() {
  const int r = tsGridVars->SelectedRow();
  // Actions are updated even when nothing is written back.
  if (bValueEventsOn && r > 0) {
    QStringList selected;
    for (int i = 0; i < lvValues->count(); ++i) {
      if (lvValues->item(i)->isSelected()) selected << lvValues->item(i)->text();
    }
    setSelectedLabels(r, selected);
  }
  updateActions();
}

namespace {

// Column 2 shows the labels joined by this. selectedLabels splits on ';' and trims, so "A ; B;C "
// reads back as A, B, C.
constexpr const char* kLabelJoint = " ; ";

}  // namespace

QStringList TMainForm::selectedLabels(int iRow) const {
  const QString text = tsGridVars->Cell(2, iRow);
  if (text.trimmed().isEmpty()) return {};
  // The item is addressed with the grid's row less one.
  const QTableWidgetItem* pItem = tsGridVars->item(iRow - 1, 1);
  // The list counts while the text shown is still made from it.
  const QStringList labels = pItem != nullptr ? pItem->data(Qt::UserRole).toStringList() : QStringList();
  // The stored list is used only while the shown text still equals it joined. This keeps a label
  // that itself holds ';'. Once the cell text is edited, the text is split instead.
  if (!labels.isEmpty() && labels.join(kLabelJoint) == text) return labels;
  QStringList split = text.split(';');
  for (QString& label : split) label = label.trimmed();
  return split;
}

void TMainForm::setSelectedLabels(int iRow, const QStringList& labels) {
  tsGridVars->SetCell(2, iRow, labels.join(kLabelJoint));
  // Without an item, only the text is set, and later reads fall back to splitting.
  if (QTableWidgetItem* pItem = tsGridVars->item(iRow - 1, 1)) pItem->setData(Qt::UserRole, labels);
}

void TMainForm::sizeVarsGridColumns() {
  // Setting a column width can call the column-resize handler, which comes back here; the flag
  // stops that loop.
  if (bSizingVarsGrid) return;
  bSizingVarsGrid = true;
  // Column 2 takes the remaining width: client 500, column 1 150 and row bar 20 give 330. A
  // non-positive result leaves it unchanged.
  const int iWidth = tsGridVars->ClientWidth() - tsGridVars->ColWidth(1) - tsGridVars->RowBarWidth();
  if (iWidth > 0) tsGridVars->SetColWidth(2, iWidth);
  bSizingVarsGrid = false;
}

void TMainForm::tsGridVarsColResized() { sizeVarsGridColumns(); }

void TMainForm::tsGridVarsResize() { sizeVarsGridColumns(); }

void TMainForm::tsGridVarsRowChanged(int iOldRow, int iNewRow) {
  // The list is rebuilt only when the row really changes.
  if (iNewRow != iOldRow) fillValueList();
}

void TMainForm::ActionClearExecute() {
  try {
    cbPage->setEnabled(false);
    ActionExecute->setEnabled(false);
    ActionLimDur->setEnabled(false);
    ActionExport->setEnabled(false);
    tsGridVars->setEnabled(true);
    lvValues->setEnabled(true);
    vCohorts.clear();
    vCohortOptions.clear();
    notComputed.clear();
    importedFiles.clear();
    lvValues->clear();
    cbPage->clear();
    cbPage->setEnabled(false);
    // This empties both the shown text and the stored list of every row, while keeping the
    // variables.
    for (int r = 1; r <= tsGridVars->Rows(); ++r) setSelectedLabels(r, {});
    tsGridVars->SelectRow(1);
    resetOutputs();
    // Refilling shows the values of row 1 with none selected; updateActions runs last so it sees
    // the cleared state.
    fillValueList();
    updateActions();
  } catch (XqException& e) {
    e.AddCallpath("ActionClearExecute", "TMainForm");
    showFailure(e, "ERROR");
  }
}
