// TMainForm: which actions the inputs allow, and the parameter edits. The
// mode selector and the ties between the year and duration edits come with
// the unit that handles modes.
#include <QAction>
#include <QLineEdit>
#include <QPushButton>

#include "frmMain.h"
#include "tsGrid.h"

void TMainForm::updateActions() {
  bool bOk = true;
  for (int r = 1; r <= tsGridVars->Rows(); ++r) {
    if (tsGridVars->Cell(2, r).isEmpty()) bOk = false;
  }
  if (iMode == 1) ActionLimDur->setEnabled(bOk);
  bOk = bOk && !ebInitialYear->text().isEmpty() && !ebPrevYear->text().isEmpty();
  ActionExecute->setEnabled(bOk);
}

void TMainForm::enableParameterEdits(bool bEnabled) {
  for (QWidget* pWidget : std::initializer_list<QWidget*>{pbEstimateInc, pbImportSurv, ebShape, ebScale, ebPropNotCured,
                                                          ebAgeCoef, ebPeriodCoef, ebRaceCoef, ebRefAge, ebRefYear})
    pWidget->setEnabled(bEnabled);
}

void TMainForm::ebPrevYearChange() { updateActions(); }
void TMainForm::ebInitialYearChange() { updateActions(); }
void TMainForm::ebInitialYearEndChange() { updateActions(); }
void TMainForm::ebDurationBeginChange() { updateActions(); }
void TMainForm::ebDurationEndChange() { updateActions(); }
