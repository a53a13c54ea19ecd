// TMainForm: the pages "Incidence" and "Survival". Their tables and charts
// are filled by the unit of the incidence and survival display; until then
// the pages show their empty grids.
#include <QComboBox>

#include "frmMain.h"

void TMainForm::showIncidence() {}

void TMainForm::showSurvival() {}

void TMainForm::disableSurvivalView() { cmbView->setEnabled(false); }
