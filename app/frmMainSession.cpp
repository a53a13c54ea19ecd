// TMainForm: the session file, the grid of grouping variables with the values
// chosen for each, the list of a variable's value labels, and New.
#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QListWidget>
#include <memory>

#include "formText.h"
#include "frmMain.h"
#include "tsGrid.h"
#include "uiServices.h"
#include "version.h"
#include "xqfilename.h"
#include "xqini.h"
#include "xqtokenizer.h"

void TMainForm::ActionOpenExecute() {
  try {
    const QString file = Ui().getOpenFileName(this, dataFolder(), "Ini Files (*.ini)|*.ini");
    if (file.isEmpty()) return;
    ActionClearExecute();
    openSession(ToXq(file).GetCString());
  } catch (XqException& e) {
    e.AddCallpath("ActionOpenExecute", "TMainForm");
    showFailure(e, "ERROR");
  }
}

void TMainForm::openSession(const char* sPath) try {
  const XqFileName name(sPath);
  tsGridVars->SetRows(0);
  // The new session replaces the old one only once it is open.
  std::unique_ptr<XqIniFile> pNew = std::make_unique<XqIniFile>(sPath, true, true, 0x301);
  delete pSessionFile;
  pSessionFile = pNew.release();
  XqIniSection* pByVars = pSessionFile->GetSection("ByVars");

  XqString sCaption(kProgramName);
  sCaption << " " << kVersionText << " -- " << name.GetFileName() << ".ini";
  QGuiApplication::setApplicationDisplayName(FromXq(sCaption));
  setWindowTitle(FromXq(sCaption));

  XqFileName dataName(name);
  dataName.SetExtension("txt");
  sDataFile = dataName.GetFullPath();

  for (int32_t k = 1;; ++k) {
    XqString sKey("Var");
    sKey << k;
    const XqString sName(pByVars != nullptr ? pByVars->GetString(sKey.GetCString(), "") : "");
    if (sName.IsEmpty()) break;
    tsGridVars->SetRows(tsGridVars->Rows() + 1);
    tsGridVars->SetCell(1, tsGridVars->Rows(), FromXq(sName));
  }
  tsGridVars->SelectRow(1);
  fillValueList();
}
XQ_CATCH("openSession", "TMainForm")

void TMainForm::closeSession() {
  delete pSessionFile;
  pSessionFile = nullptr;
}

void TMainForm::fillValueList() {
  bValueEventsOn = 0;
  lvValues->clear();
  lvValues->setUpdatesEnabled(false);
  // Repainting and the selection events come back however the filling ends.
  struct TRestore {
    TMainForm* pForm;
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
        if (iWidth + 15 > iColumnWidth) {
          iColumnWidth = iWidth + 15;
          lvValues->setGridSize(QSize(iColumnWidth, metrics.height() + 6));
        }
      }
    }
    const QString selection = tsGridVars->Cell(2, r);
    if (selection.isEmpty()) return;
    XqStringTokenizer tokenizer(ToXq(selection).GetCString(), ";");
    while (tokenizer.HasMoreTokens()) {
      const QString label = FromXq(*tokenizer.GetNextToken()).trimmed();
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
  if (bValueEventsOn && r > 0) {
    QStringList selected;
    for (int i = 0; i < lvValues->count(); ++i) {
      if (lvValues->item(i)->isSelected()) selected << lvValues->item(i)->text();
    }
    tsGridVars->SetCell(2, r, selected.join(" ; "));
  }
  updateActions();
}

void TMainForm::sizeVarsGridColumns() {
  if (bSizingVarsGrid) return;
  bSizingVarsGrid = true;
  const int iWidth = tsGridVars->ClientWidth() - tsGridVars->ColWidth(1) - tsGridVars->RowBarWidth();
  if (iWidth > 0) tsGridVars->SetColWidth(2, iWidth);
  bSizingVarsGrid = false;
}

void TMainForm::tsGridVarsColResized() { sizeVarsGridColumns(); }

void TMainForm::tsGridVarsResize() { sizeVarsGridColumns(); }

void TMainForm::tsGridVarsRowChanged(int iOldRow, int iNewRow) {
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
    lvValues->clear();
    cbPage->clear();
    cbPage->setEnabled(false);
    for (int r = 1; r <= tsGridVars->Rows(); ++r) tsGridVars->SetCell(2, r, QString());
    tsGridVars->SelectRow(1);
    resetOutputs();
    fillValueList();
    updateActions();
  } catch (XqException& e) {
    e.AddCallpath("ActionClearExecute", "TMainForm");
    showFailure(e, "ERROR");
  }
}
