// The inputs of the cohort-selection page as the user meets them: the two
// modes, the year and duration edits that fill each other while typing, the
// key filter, the options; and the inputs of the survival and incidence
// pages, which are checked before they reach the engine's tables.
#include <QCheckBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include <sstream>

#include "appFixture.h"
#include "chart.h"
#include "xqtestsupport.h"

namespace {

// Keys typed into an edit, one press each; "\b" is backspace.
void Type(QLineEdit* pEdit, const QString& keys) {
  for (const QChar c : keys) {
    const int iKey = c == '\b' ? static_cast<int>(Qt::Key_Backspace) : static_cast<int>(c.toUpper().unicode());
    QKeyEvent press(QEvent::KeyPress, iKey, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(pEdit, &press);
    QKeyEvent release(QEvent::KeyRelease, iKey, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(pEdit, &release);
  }
}

void ChooseMode(TMainForm* form, int iMode) {
  form->cbMode->setCurrentIndex(iMode);
  emit form->cbMode->activated(iMode);
}

}  // namespace

class InputsTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    Open(WriteSession("cohorts", kTestSession, {{1, 1, "Exponential", 0, 0.01, 0.5}, {1, 2}}));
  }
  bool Shown(QWidget* pWidget) const { return pWidget->isVisibleTo(form); }
};

// A mode change with values chosen asks first; No puts the old mode back
// without asking again, Yes clears the selections.
TEST_F(InputsTest, ModeChangeAsksOnlyWhenValuesAreChosen) {
  EXPECT_FALSE(Shown(form->cbRange));  // the single-group mode has no range
  Select(1, "Alpha");
  ChooseMode(form, 0);
  QCoreApplication::processEvents();
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_EQ(ui.questions[0].text, "If you change modes, all variables will be cleared.  Do you want to do this?");
  EXPECT_EQ(ui.questions[0].caption, "Are you sure?");
  EXPECT_EQ(form->cbMode->currentIndex(), 1);
  EXPECT_EQ(form->Mode(), 1);
  EXPECT_EQ(form->ModeIndex(), 1);
  EXPECT_EQ(form->tsGridVars->Cell(2, 1), "Alpha");
  EXPECT_EQ(form->lvValues->selectionMode(), QAbstractItemView::SingleSelection);

  ui.yesNoAnswers.push_back(true);
  ChooseMode(form, 0);
  EXPECT_EQ(ui.questions.size(), 2u);
  EXPECT_EQ(form->Mode(), 0);
  EXPECT_EQ(form->tsGridVars->Cell(2, 1), "");
  EXPECT_EQ(form->lvValues->selectionMode(), QAbstractItemView::ExtendedSelection);
  EXPECT_TRUE(Shown(form->cbRange));
  EXPECT_FALSE(Shown(form->ebInitialYearEnd));
  form->cbRange->setChecked(true);
  for (QWidget* pEnd : std::initializer_list<QWidget*>{form->labEnd, form->ebInitialYearEnd, form->ebDurationEnd})
    EXPECT_TRUE(Shown(pEnd));
  form->ebInitialYearEnd->setText("1995");
  form->ebDurationEnd->setText("5");

  // Back to the single group: nothing chosen, nothing asked; the End edits
  // are emptied and hidden, and the range box goes.
  form->cbAgedx->setChecked(true);
  ChooseMode(form, 1);
  EXPECT_EQ(ui.questions.size(), 2u);
  EXPECT_EQ(form->Mode(), 1);
  EXPECT_FALSE(Shown(form->cbRange));
  EXPECT_FALSE(Shown(form->labEnd));
  for (QLineEdit* pEnd : {form->ebInitialYearEnd, form->ebDurationEnd}) {
    EXPECT_FALSE(Shown(pEnd));
    EXPECT_EQ(pEnd->text(), "");
  }
  EXPECT_FALSE(Shown(form->cbVariance));  // hidden while diagnosed-up-to-age is ticked
  EXPECT_EQ(form->PageControl1->currentWidget(), form->tabCohort);

  // Choosing the mode in force again changes nothing.
  Select(1, "Alpha");
  ChooseMode(form, 1);
  EXPECT_EQ(ui.questions.size(), 2u);
  EXPECT_EQ(form->tsGridVars->Cell(2, 1), "Alpha");
}

// The tied edits as the user types: one row per sequence of keys.
TEST_F(InputsTest, YearAndDurationEditsFillEachOther) {
  struct Step {
    QLineEdit* TMainForm::*pEdit;
    const char* sKeys;
  };
  struct Case {
    const char* sName;
    bool bDuration;  // entry by duration instead of initial year
    std::vector<Step> steps;
    const char* sPrev;
    const char* sInitial;
    const char* sDuration;
  };
  const Case cases[] = {
      {"year gives duration", false, {{&TMainForm::ebPrevYear, "2010"}, {&TMainForm::ebInitialYear, "2000"}}, "2010",
       "2000", "10"},
      {"invalid year empties duration", false,
       {{&TMainForm::ebPrevYear, "2010"}, {&TMainForm::ebInitialYear, "2000\b\b\b\b1750"}}, "2010", "1750", ""},
      {"prevalence year typed last", false, {{&TMainForm::ebInitialYear, "2000"}, {&TMainForm::ebPrevYear, "2010"}},
       "2010", "2000", "10"},
      {"duration gives year", true, {{&TMainForm::ebPrevYear, "2010"}, {&TMainForm::ebDurationBegin, "15"}}, "2010",
       "1995", "15"},
      {"300 years is no duration", true, {{&TMainForm::ebPrevYear, "2010"}, {&TMainForm::ebDurationBegin, "300"}},
       "2010", "", "300"},
      {"cleared prevalence year empties years", true,
       {{&TMainForm::ebPrevYear, "2010"}, {&TMainForm::ebDurationBegin, "15"}, {&TMainForm::ebPrevYear, "\b\b\b\b"}},
       "", "", "15"},
      {"only digits, backspace and minus", false,
       {{&TMainForm::ebPrevYear, "20a1x0"}, {&TMainForm::ebInitialYear, "19-0"}}, "2010", "19-0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    for (QLineEdit* pEdit : {form->ebPrevYear, form->ebInitialYear, form->ebDurationBegin}) pEdit->clear();
    (c.bDuration ? form->rbDuration : form->rbInitialDate)->setChecked(true);
    EXPECT_EQ(form->ebDurationBegin->isEnabled(), c.bDuration);
    EXPECT_EQ(form->ebInitialYear->isEnabled(), !c.bDuration);
    for (const Step& step : c.steps) Type(form->*step.pEdit, step.sKeys);
    EXPECT_EQ(form->ebPrevYear->text(), c.sPrev);
    EXPECT_EQ(form->ebInitialYear->text(), c.sInitial);
    EXPECT_EQ(form->ebDurationBegin->text(), c.sDuration);
  }
}

// Execute needs a value of every variable and both years; in the single-
// group mode Limited Duration needs only the values.
TEST_F(InputsTest, ActionsFollowSelectionsAndYears) {
  Select(1, "");
  EXPECT_FALSE(form->ActionExecute->isEnabled());
  EXPECT_FALSE(form->ActionLimDur->isEnabled());
  Select(1, "Alpha");
  EXPECT_FALSE(form->ActionLimDur->isEnabled());
  Select(2, "Male");
  EXPECT_TRUE(form->ActionLimDur->isEnabled());
  EXPECT_FALSE(form->ActionExecute->isEnabled());
  Type(form->ebPrevYear, "2000");
  EXPECT_FALSE(form->ActionExecute->isEnabled());
  Type(form->ebInitialYear, "1990");
  EXPECT_TRUE(form->ActionExecute->isEnabled());

  ui.yesNoAnswers.push_back(true);
  ChooseMode(form, 0);
  Select(1, "Alpha");
  Select(2, "Male");
  EXPECT_FALSE(form->ActionExecute->isEnabled());  // the mode change emptied the years
  SetYears("2000", "1990");
  EXPECT_TRUE(form->ActionExecute->isEnabled());
  EXPECT_FALSE(form->ActionLimDur->isEnabled());  // no import with several groups
}

TEST_F(InputsTest, DiagnosedUpToAgeAndStandardErrorOptions) {
  ui.yesNoAnswers.push_back(true);
  ChooseMode(form, 0);
  form->cbAgedx->setChecked(true);
  EXPECT_TRUE(form->ebAgedx->isEnabled());
  EXPECT_EQ(form->cbIndexOutput->currentIndex(), 2);
  EXPECT_FALSE(form->cbVariance->isEnabled());
  EXPECT_FALSE(form->rbAnalyticalVar->isEnabled());
  EXPECT_FALSE(form->rbNumericalVar->isEnabled());
  form->cbAgedx->setChecked(false);
  EXPECT_FALSE(form->ebAgedx->isEnabled());
  EXPECT_TRUE(form->cbVariance->isEnabled());
  EXPECT_TRUE(form->rbAnalyticalVar->isEnabled());
  EXPECT_TRUE(form->rbNumericalVar->isEnabled());
  EXPECT_EQ(form->cbIndexOutput->currentIndex(), 2);  // the output stays at single ages
  form->cbVariance->setChecked(false);
  EXPECT_FALSE(form->rbAnalyticalVar->isEnabled());
  EXPECT_FALSE(form->rbNumericalVar->isEnabled());

  form->ebAgedx->clear();
  QFocusEvent leave(QEvent::FocusOut);
  QCoreApplication::sendEvent(form->ebAgedx, &leave);
  EXPECT_EQ(form->ebAgedx->text(), "19");
}

// The survival and incidence pages after a run: every typed age, year and
// duration is checked before it reaches the engine, and a refused one
// changes nothing.
TEST_F(InputsTest, SurvivalAndIncidenceInputs) {
  Select(1, "Alpha");
  Select(2, "Male");
  SetYears("1995", "1985");
  form->ActionExecute->trigger();
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  ASSERT_EQ(form->Cohorts().size(), 1u);

  // Incidence: one coefficient of the Exponential model; a new baseline age.
  EXPECT_EQ(form->cmbModel->currentText(), "Exponential");
  EXPECT_EQ(form->ebIncidence1->text(), "  2.000");
  EXPECT_EQ(form->ebIncidence2->text(), "");
  form->ebBaseline->setText("50");
  form->pbUpdateInc->click();
  EXPECT_EQ(form->tsGridRates->Cell(2, 50), "1.000000");
  EXPECT_EQ(form->chIncidence->Series().YValue(49), 1.0);
  // Update takes the baseline age as Execute does: an age of the table, or
  // nothing changes.
  for (const char* sAge : {"-", "0", "200", "", "-5", "5x"}) {
    SCOPED_TRACE(sAge);
    ui.Clear();
    form->ebBaseline->setText(sAge);
    form->pbUpdateInc->click();
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].caption, "ERROR");
    EXPECT_EQ(ui.messages[0].text, "Invalid baseline age, please enter an age from 1 to 87 (for example 65)");
    EXPECT_EQ(form->tsGridRates->Cell(2, 50), "1.000000");
    EXPECT_EQ(form->tsGridRates->Cell(2, 1), "0.000400");
    EXPECT_EQ(form->chIncidence->Series().Count(), 87);
    EXPECT_EQ(form->chIncidence->Series().YValue(49), 1.0);
  }
  ui.Clear();
  form->ebBaseline->setText("65");

  // Table view: only the year is offered.
  ASSERT_TRUE(form->pbUpdateSurv->isEnabled());
  EXPECT_FALSE(form->ebAge->isEnabled());
  EXPECT_EQ(form->ebYear->text(), "1995");
  const QString cell = form->tsGridSurv->Cell(10, 5);
  struct Case {
    const char* sYear;
    const char* sMessage;  // the start of the refusal
  };
  for (const Case& c : {Case{"1500", "Invalid year"}, Case{"x", "Invalid year"},
                        Case{"2050", "No parameter set covers"}}) {
    SCOPED_TRACE(c.sYear);
    ui.Clear();
    form->ebYear->setText(c.sYear);
    form->pbUpdateSurv->click();
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].caption, "ERROR");
    EXPECT_TRUE(ui.messages[0].text.startsWith(c.sMessage)) << ui.messages[0].text.toStdString();
    EXPECT_EQ(form->tsGridSurv->Cell(10, 5), cell);
    EXPECT_EQ(form->SurvivalYear(), 1995.0);
  }
  ui.Clear();
  form->ebYear->setText("1970");
  form->pbUpdateSurv->click();
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_NE(form->tsGridSurv->Cell(10, 5), cell);  // the table of another year
  EXPECT_EQ(form->SurvivalYear(), 1970.0);

  // Graph view, by duration: the age is offered and checked.
  form->cmbView->setCurrentIndex(1);
  emit form->cmbView->activated(1);
  EXPECT_FALSE(form->chSurvByDuration->isHidden());
  EXPECT_TRUE(form->tsGridSurv->isHidden());
  ASSERT_TRUE(form->ebAge->isEnabled());
  EXPECT_EQ(form->ebAge->text(), "65");
  form->ebAge->setText("99");
  form->pbUpdateSurv->click();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_TRUE(ui.messages[0].text.startsWith("Invalid age")) << ui.messages[0].text.toStdString();
  EXPECT_EQ(form->SurvivalAge(), 65);
  form->ebAge->setText("40");
  form->pbUpdateSurv->click();
  EXPECT_EQ(form->SurvivalAge(), 40);
  EXPECT_EQ(form->chSurvByDuration->Title(), "Relative Survival Rates For 40-Year Olds, Diagnosed at 1970");
  ASSERT_EQ(form->chSurvByDuration->Series().Count(), 31);
  EXPECT_EQ(form->chSurvByDuration->Series().XValue(0), 0.0);
  EXPECT_EQ(form->chSurvByDuration->Series().YValue(0), 100.0);

  // By year: the years after the prevalence year have no parameter set and
  // are left out; the cohort keeps its period reference.
  const double dPeriodRef = form->Cohorts()[0].GetPeriodRef();
  form->cmbGraph->setCurrentIndex(2);
  emit form->cmbGraph->activated(2);
  EXPECT_FALSE(form->chSurvByYear->isHidden());
  EXPECT_TRUE(form->chSurvByDuration->isHidden());
  EXPECT_FALSE(form->ebYear->isEnabled());
  EXPECT_EQ(form->ebDur->text(), "5");
  TLineSeries& byYear = form->chSurvByYear->Series();
  ASSERT_EQ(byYear.Count(), 1995 - 1930 + 1);
  EXPECT_EQ(byYear.XValue(byYear.Count() - 1), 1995.0);
  EXPECT_EQ(form->Cohorts()[0].GetPeriodRef(), dPeriodRef);
  form->ebDur->setText("-1");
  form->pbUpdateSurv->click();
  EXPECT_TRUE(ui.messages.back().text.startsWith("Invalid duration")) << ui.messages.back().text.toStdString();
  EXPECT_EQ(form->SurvivalDuration(), 5);
}

// Diagnosed up to age gives single ages, whatever reset the output before
// the run: opening the session again, or changing to the multi-select mode
// with the box ticked. The pages and the export then hold one consistent
// set of 86 single ages; a grouped output chosen by hand is refused.
TEST_F(MainWindowTest, DiagnosedUpToAgeKeepsSingleAgesThroughResets) {
  const auto runColon = [&] {
    Select(1, "Colon and Rectum");
    Select(2, "Male");
    Select(3, "White");
    SetYears("2000", "1990");
    form->ActionExecute->trigger();
  };
  const auto expectSingleAges = [&](const char* sHow) {
    SCOPED_TRACE(sHow);
    ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
    ASSERT_EQ(form->tsGridComp->Rows(), 86);
    EXPECT_EQ(form->tsGridComp->Cell(1, 51), "50");
    EXPECT_EQ(form->tsGridComp->Cell(1, 86), "85+");
    EXPECT_TRUE(form->tsGridComp->ColVisible(4));
    // The extended index of the ages beyond L + t0 = 10 + 19, and none below.
    for (int r = 1; r <= 86; ++r) EXPECT_EQ(form->tsGridComp->Cell(4, r).trimmed().isEmpty(), r - 1 <= 29) << r;
    // Age 3 is below the 10 years since 1990: everyone diagnosed is alive.
    EXPECT_EQ(form->tsGridComp->Cell(2, 4).trimmed(), "100.0000");

    const auto path = dir / (std::string(sHow) + ".txt");
    ui.saveFileAnswers.push_back(QString::fromStdString(path.string()));
    ui.yesNoAnswers.push_back(true);  // title line
    form->ActionExport->trigger();
    std::istringstream in(xqtest::ReadFile(path));
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::vector<std::string> fields;
      std::istringstream fin(line);
      for (std::string f; std::getline(fin, f, '\t');) fields.push_back(f);
      lines.push_back(fields);
    }
    ASSERT_EQ(lines.size(), 1u + 86u);
    const auto col = std::find(lines[0].begin(), lines[0].end(), "CompleteIndex(%)") - lines[0].begin();
    const auto age = std::find(lines[0].begin(), lines[0].end(), "Age") - lines[0].begin();
    ASSERT_LT(static_cast<size_t>(col), lines[0].size());
    EXPECT_EQ(lines[4][static_cast<size_t>(age)], "3");
    EXPECT_EQ(lines[4][static_cast<size_t>(col)], "100.0000");
    ui.Clear();
  };

  // Multi-select, ticked, then File > Open again.
  Open(VELMORA_SOURCE_DIR "/data/data.ini");
  form->cbMode->setCurrentIndex(0);
  emit form->cbMode->activated(0);
  form->cbAgedx->setChecked(true);
  Open(VELMORA_SOURCE_DIR "/data/data.ini");
  EXPECT_TRUE(form->cbAgedx->isChecked());
  EXPECT_EQ(form->cbIndexOutput->currentIndex(), 2);
  EXPECT_FALSE(form->cbVariance->isEnabled());
  runColon();
  expectSingleAges("opened again");

  // Single group, ticked, then the multi-select mode.
  ui.yesNoAnswers.push_back(true);
  form->cbMode->setCurrentIndex(1);
  emit form->cbMode->activated(1);
  ASSERT_EQ(form->Mode(), 1);
  EXPECT_FALSE(form->cbVariance->isVisibleTo(form));  // no standard errors with the analysis here
  form->cbAgedx->setChecked(false);
  EXPECT_TRUE(form->cbVariance->isVisibleTo(form));  // back without it
  form->cbAgedx->setChecked(true);
  ui.Clear();
  ui.yesNoAnswers.push_back(true);
  Select(1, "Colon and Rectum");
  form->cbMode->setCurrentIndex(0);
  emit form->cbMode->activated(0);
  ASSERT_EQ(form->Mode(), 0);
  EXPECT_EQ(form->cbIndexOutput->currentIndex(), 2);
  EXPECT_FALSE(form->cbVariance->isEnabled());
  ui.Clear();
  runColon();
  expectSingleAges("mode changed");

  // Grouped rows chosen by hand with the box ticked: refused, nothing shown.
  form->cbIndexOutput->setCurrentIndex(1);
  form->ActionExecute->trigger();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_TRUE(ui.messages[0].text.startsWith("\"Diagnosed up to Age:\" is ticked")) << ui.messages[0].text.toStdString();
  EXPECT_TRUE(form->Cohorts().empty());
  EXPECT_EQ(form->tsGridComp->Rows(), 0);
  EXPECT_FALSE(form->ActionExport->isEnabled());
}
