// TMainForm: the two modes of work, the year and duration edits that fill
// each other as the user types, the key filter of the numeric edits, and the
// check boxes that show, hide, enable and disable other inputs.
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabWidget>

#include "formText.h"
#include "frmMain.h"
#include "tsGrid.h"
#include "uiServices.h"

namespace {

// A year is valid for the tied edits when its text is an integer from 1800
// to 2100; a text that is not an integer counts as -1.
int32_t YearOf(const QLineEdit* pEdit) {
  int32_t lValue = 0;
  return TextToInt(pEdit->text(), lValue) ? lValue : -1;
}

bool ValidYear(int32_t lYear) { return lYear >= 1800 && lYear <= 2100; }

// Filters the keys of the numeric edits and notices when the diagnosis-age
// edit loses the focus. Only printable keys are filtered: editing and
// navigation keys pass.
class TInputFilter : public QObject {
 public:
  explicit TInputFilter(TMainForm& form) : QObject(&form), m_form(form) {}

  bool eventFilter(QObject* pWatched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const QString text = static_cast<QKeyEvent*>(event)->text();
      if (text.size() == 1 && text[0].isPrint()) {
        const char16_t c16 = text[0].unicode();
        char cKey = c16 < 0x80 ? static_cast<char>(c16) : '\0';
        if (cKey != '\0') m_form.ValidDigit(pWatched, cKey);
        if (cKey == '\0') return true;  // dropped
      }
    } else if (event->type() == QEvent::FocusOut && pWatched == m_form.ebAgedx) {
      m_form.ebAgedxExit();
    }
    return QObject::eventFilter(pWatched, event);
  }

 private:
  TMainForm& m_form;
};

}  // namespace

void TMainForm::wireInputEvents() {
  // Only a choice of the user is a mode change; putting the old mode back
  // must not ask again.
  connect(cbMode, &QComboBox::activated, this, [this](int) { guarded("cbModeChange", [this] { cbModeChange(); }); });
  // The tied edits follow what the user types; texts written by the program
  // do not start another round.
  struct Tie {
    QLineEdit* pEdit;
    const char* sName;
    void (TMainForm::*pHandler)();
  };
  for (const Tie& tie : {Tie{ebPrevYear, "ebPrevYearKeyUp", &TMainForm::ebPrevYearKeyUp},
                         Tie{ebInitialYear, "ebInitialYearKeyUp", &TMainForm::ebInitialYearKeyUp},
                         Tie{ebInitialYearEnd, "ebInitialYearEndKeyUp", &TMainForm::ebInitialYearEndKeyUp},
                         Tie{ebDurationBegin, "ebDurationBeginKeyUp", &TMainForm::ebDurationBeginKeyUp},
                         Tie{ebDurationEnd, "ebDurationEndKeyUp", &TMainForm::ebDurationEndKeyUp}}) {
    connect(tie.pEdit, &QLineEdit::textEdited, this,
            [this, tie] { guarded(tie.sName, [this, tie] { (this->*tie.pHandler)(); }); });
  }
  connect(rbInitialDate, &QRadioButton::toggled, this, [this](bool bOn) {
    if (bOn) guarded("rbInitialDateClick", [this] { rbInitialDateClick(); });
  });
  connect(rbDuration, &QRadioButton::toggled, this, [this](bool bOn) {
    if (bOn) guarded("rbDurationClick", [this] { rbDurationClick(); });
  });
  connect(cbRange, &QCheckBox::toggled, this, [this](bool) { guarded("cbRangeClick", [this] { cbRangeClick(); }); });
  connect(cbAgedx, &QCheckBox::toggled, this, [this](bool) { guarded("cbAgedxClick", [this] { cbAgedxClick(); }); });
  connect(cbVariance, &QCheckBox::toggled, this,
          [this](bool) { guarded("cbVarianceClick", [this] { cbVarianceClick(); }); });

  // The window starts in the single-group mode, which has no range of
  // initial years.
  if (iMode == 1) {
    cbRange->hide();
    labEnd->hide();
  }

  auto* pFilter = new TInputFilter(*this);
  for (QLineEdit* pEdit : {ebPrevYear, ebInitialYear, ebInitialYearEnd, ebDurationBegin, ebDurationEnd, ebAgedx, ebBaseline})
    pEdit->installEventFilter(pFilter);
}

// ---- Modes ----------------------------------------------------------------------

void TMainForm::cbModeChange() {
  const int iNew = cbMode->currentIndex();
  // Choosing the mode already in force changes nothing.
  if (iNew == iModeIndex || iNew < 0) return;
  bool bSelected = false;
  for (int r = 1; r <= tsGridVars->Rows(); ++r) {
    if (!tsGridVars->Cell(2, r).isEmpty()) bSelected = true;
  }
  if (bSelected && !Ui().askYesNo(this, "If you change modes, all variables will be cleared.  Do you want to do this?",
                                  "Are you sure?")) {
    const QSignalBlocker block(cbMode);
    cbMode->setCurrentIndex(iModeIndex);
    return;
  }

  const auto hideResultTabs = [this] {
    for (QWidget* pPage : {tabIncidence, tabSurvival}) PageControl1->setTabVisible(PageControl1->indexOf(pPage), false);
    PageControl1->setCurrentWidget(tabCohort);
  };
  if (iNew == 0) {
    iMode = 0;
    lvValues->setSelectionMode(QAbstractItemView::ExtendedSelection);
    enableParameterEdits(false);
    hideResultTabs();
    cbRange->show();
    const bool bRange = cbRange->isChecked();
    for (QWidget* pEnd : std::initializer_list<QWidget*>{labEnd, ebInitialYearEnd, ebDurationEnd})
      pEnd->setVisible(bRange);
    cbVariance->show();
    iModeIndex = 0;
  } else {
    iMode = 1;
    lvValues->setSelectionMode(QAbstractItemView::SingleSelection);
    enableParameterEdits(false);
    hideResultTabs();
    cbRange->hide();
    labEnd->hide();
    for (QLineEdit* pEnd : {ebInitialYearEnd, ebDurationEnd}) {
      pEnd->clear();
      pEnd->hide();
    }
    cbVariance->setVisible(!cbAgedx->isChecked());
    iModeIndex = 1;
  }
  ActionClearExecute();
}

// ---- Tied year and duration edits -------------------------------------------------

void TMainForm::ebPrevYearKeyUp() {
  const int32_t p = YearOf(ebPrevYear);
  if (ValidYear(p)) {
    if (rbInitialDate->isChecked()) {
      const int32_t y = YearOf(ebInitialYear);
      if (ValidYear(y)) ebDurationBegin->setText(QString::number(p - y));
      const int32_t yEnd = YearOf(ebInitialYearEnd);
      if (ValidYear(yEnd)) ebDurationEnd->setText(QString::number(p - yEnd));
    } else if (rbDuration->isChecked()) {
      if (!ebDurationBegin->text().isEmpty()) ebInitialYear->setText(QString::number(p - YearOf(ebDurationBegin)));
      if (!ebDurationEnd->text().isEmpty()) ebInitialYearEnd->setText(QString::number(p - YearOf(ebDurationEnd)));
    }
  } else if (rbInitialDate->isChecked()) {
    ebDurationBegin->clear();
    ebDurationEnd->clear();
  } else if (rbDuration->isChecked()) {
    ebInitialYear->clear();
    ebInitialYearEnd->clear();
  }
}

namespace {

// An initial year fills its duration edit from the prevalence year.
void TieYearToDuration(const QLineEdit* pPrevYear, const QLineEdit* pYear, QLineEdit* pDuration) {
  const int32_t y = YearOf(pYear);
  if (!ValidYear(y)) {
    pDuration->clear();
    return;
  }
  const int32_t p = YearOf(pPrevYear);
  if (ValidYear(p)) pDuration->setText(QString::number(p - y));
}

// A duration fills its initial-year edit from the prevalence year; 300
// years or more is no duration.
void TieDurationToYear(const QLineEdit* pPrevYear, const QLineEdit* pDuration, QLineEdit* pYear) {
  const int32_t d = YearOf(pDuration);
  if (pDuration->text().isEmpty() || d >= 300) {
    pYear->clear();
    return;
  }
  const int32_t p = YearOf(pPrevYear);
  if (ValidYear(p)) pYear->setText(QString::number(p - d));
}

}  // namespace

void TMainForm::ebInitialYearKeyUp() { TieYearToDuration(ebPrevYear, ebInitialYear, ebDurationBegin); }
void TMainForm::ebInitialYearEndKeyUp() { TieYearToDuration(ebPrevYear, ebInitialYearEnd, ebDurationEnd); }
void TMainForm::ebDurationBeginKeyUp() { TieDurationToYear(ebPrevYear, ebDurationBegin, ebInitialYear); }
void TMainForm::ebDurationEndKeyUp() { TieDurationToYear(ebPrevYear, ebDurationEnd, ebInitialYearEnd); }

void TMainForm::rbInitialDateClick() {
  ebInitialYear->setEnabled(true);
  ebInitialYearEnd->setEnabled(true);
  ebDurationBegin->setEnabled(false);
  ebDurationEnd->setEnabled(false);
  if (ebInitialYear->text().isEmpty()) ebDurationBegin->clear();
  if (ebInitialYearEnd->text().isEmpty()) ebDurationEnd->clear();
}

void TMainForm::rbDurationClick() {
  ebInitialYear->setEnabled(false);
  ebInitialYearEnd->setEnabled(false);
  ebDurationBegin->setEnabled(true);
  ebDurationEnd->setEnabled(true);
  if (ebDurationBegin->text().isEmpty()) ebInitialYear->clear();
  if (ebDurationEnd->text().isEmpty()) ebInitialYearEnd->clear();
}

void TMainForm::cbRangeClick() {
  if (iMode != 0) return;
  const bool bRange = cbRange->isChecked();
  for (QWidget* pEnd : std::initializer_list<QWidget*>{labEnd, ebInitialYearEnd, ebDurationEnd})
    pEnd->setVisible(bRange);
}

// ---- Key filter and options ---------------------------------------------------------

void TMainForm::ValidDigit(QObject*, char& cKey) {
  if ((cKey >= '0' && cKey <= '9') || cKey == '\b' || cKey == '-') return;
  cKey = '\0';
}

void TMainForm::cbAgedxClick() { applyAgedxState(); }

// Everything that follows from the diagnosed-up-to-age box and the mode, set
// together: the engine computes that analysis only on single ages, and in the
// multi-select mode without standard errors. Called by the box, and after
// anything that resets the output (opening a session, New, a mode change),
// so that no state mixes the analysis with grouped rows.
void TMainForm::applyAgedxState() {
  if (cbAgedx->isChecked()) {
    ebAgedx->setEnabled(true);
    rbNumericalVar->setEnabled(false);
    cbIndexOutput->setCurrentIndex(2);
    if (iMode == 0) {
      cbVariance->setEnabled(false);
      rbAnalyticalVar->setEnabled(false);
    } else {
      cbVariance->setEnabled(true);
      rbAnalyticalVar->setEnabled(cbVariance->isChecked());
    }
  } else {
    ebAgedx->setEnabled(false);
    // A change to the single-group mode hid the box while the analysis was
    // ticked; without it the box is back.
    cbVariance->show();
    cbVariance->setEnabled(true);
    rbAnalyticalVar->setEnabled(cbVariance->isChecked());
    rbNumericalVar->setEnabled(cbVariance->isChecked());
  }
}

void TMainForm::ebAgedxExit() {
  if (ebAgedx->text().isEmpty()) ebAgedx->setText("19");
}

void TMainForm::cbVarianceClick() {
  if (cbVariance->isChecked()) {
    rbAnalyticalVar->setEnabled(true);
    rbNumericalVar->setEnabled(!cbAgedx->isChecked());
  } else {
    rbAnalyticalVar->setEnabled(false);
    rbNumericalVar->setEnabled(false);
  }
}
