// The main window driven as a user drives it, with dialogs answered by a
// script: sessions, value selection, runs and the completeness results.
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

#include "appFixture.h"
#include "chart.h"
#include "dataSource.h"
#include "xqfile.h"

namespace {

const std::vector<TestCohort> kCohorts = {
    {1, 1, "Exponential", 2}, {1, 2}, {2, 1}, {2, 2}, {3, 1}, {3, 2},
    {9, 1, "Weibull"},        // parameters that cannot be loaded
    {5, 1, "Exponential", 0, 0.0},  // a calculation error
};

bool TabShown(TMainForm* form, QWidget* page) {
  return form->PageControl1->isTabVisible(form->PageControl1->indexOf(page));
}

}  // namespace

class RunTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    Open(WriteSession("cohorts", kTestSession, kCohorts));
    ASSERT_EQ(form->tsGridVars->Rows(), 2);
  }
  // One run of the given selections and years.
  void Run(const QString& sites, const QString& sexes, const QString& prevalence = "2000",
           const QString& initial = "1990") {
    Select(1, sites);
    Select(2, sexes);
    SetYears(prevalence, initial);
    ASSERT_TRUE(form->ActionExecute->isEnabled());
    form->ActionExecute->trigger();
  }
  // Checks the completeness grid of the shown cohort against the closed form.
  void ExpectClosedForm(int iLength, double dPower = 2.0) {
    const int16_t iLayout = static_cast<int16_t>(form->cbIndexOutput->currentIndex());
    ASSERT_EQ(form->tsGridComp->Rows(), TPLook::RowCount(iLayout));
    for (int r = 0; r < form->tsGridComp->Rows(); ++r) {
      const double dExpected = ClosedFormIndex(TPLook::RowMidAge(iLayout, r), iLength, dPower);
      EXPECT_NEAR(form->tsGridComp->Cell(2, r + 1).toDouble(), dExpected, 1e-3) << "row " << r;
      EXPECT_NEAR(form->chCompleteness->Series().YValue(r), dExpected, 1e-6) << "row " << r;
    }
  }
};

// The road of one request on the shipped sample session: open it, choose a
// value of every variable in the value list, enter the years, Execute, read
// the grid and the chart.
TEST_F(MainWindowTest, SampleSessionRoadShowsIndicesWithStandardErrors) {
  Open(VELMORA_SOURCE_DIR "/data/data.ini");
  // The folder tells sessions of the same name apart.
  EXPECT_TRUE(form->windowTitle().endsWith(" -- data.ini (" VELMORA_SOURCE_DIR "/data)"))
      << form->windowTitle().toStdString();
  ASSERT_EQ(form->tsGridVars->Rows(), 3);
  const QStringList choices = {"Colon and Rectum", "Male", "White"};
  for (int r = 1; r <= 3; ++r) {
    form->tsGridVars->SelectRow(r);
    const QList<QListWidgetItem*> items = form->lvValues->findItems(choices[r - 1], Qt::MatchExactly);
    ASSERT_EQ(items.size(), 1) << choices[r - 1].toStdString();
    items.first()->setSelected(true);
    EXPECT_EQ(form->tsGridVars->Cell(2, r), choices[r - 1]);
  }
  EXPECT_FALSE(form->ActionExecute->isEnabled());  // no years yet
  SetYears("2000", "1990");
  ASSERT_TRUE(form->ActionExecute->isEnabled());
  form->ActionExecute->trigger();

  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  EXPECT_TRUE(ui.dialogs.empty());
  EXPECT_EQ(PageLabels(), QStringList{"Colon and Rectum/Male/White/10-Year LDP"});
  ASSERT_EQ(form->tsGridComp->Rows(), 19);
  EXPECT_EQ(form->tsGridComp->Cell(1, 1), "0");
  EXPECT_EQ(form->tsGridComp->Cell(1, 2), "1-4");
  EXPECT_EQ(form->tsGridComp->Cell(1, 19), "85+");
  for (int row = 1; row <= 19; ++row) {
    const double dIndex = form->tsGridComp->Cell(2, row).toDouble();
    EXPECT_GT(dIndex, 0.0) << "row " << row;
    EXPECT_LE(dIndex, 100.0) << "row " << row;
    bool bNumber = false;
    EXPECT_GE(form->tsGridComp->Cell(3, row).toDouble(&bNumber), 0.0);
    EXPECT_TRUE(bNumber) << form->tsGridComp->Cell(3, row).toStdString();
  }
  EXPECT_EQ(form->tsGridComp->Cell(2, 1).trimmed(), "100.0000");  // diagnosed within 10 years
  EXPECT_LT(form->tsGridComp->Cell(2, 19).toDouble(), 90.0);       // the old miss much of it
  EXPECT_GT(form->tsGridComp->Cell(3, 19).toDouble(), 0.0);
  EXPECT_TRUE(form->tsGridComp->ColVisible(3));
  EXPECT_EQ(form->tsGridLimDur->Cell(2, 10), form->tsGridComp->Cell(2, 10));

  TChart* chart = form->chCompleteness;
  ASSERT_EQ(chart->Series().Count(), 19);
  EXPECT_EQ(chart->Series().XValue(18), 87.0);
  EXPECT_EQ(chart->Series().Colour(), QColor(Qt::red));
  EXPECT_EQ(chart->TitleLines(),
            (QStringList{"Index to Compute Complete Prevalence from", "10-Year Limited Duration Prevalence"}));
  EXPECT_TRUE(form->labCompletenessFooter->text().startsWith("Validated:"));

  EXPECT_EQ(form->PageControl1->currentWidget(), form->tabCompleteness);
  for (QWidget* page : {form->tabIncidence, form->tabSurvival, form->tabCompleteness})
    EXPECT_TRUE(TabShown(form, page));
  EXPECT_FALSE(TabShown(form, form->tabLimitedDuration));
  EXPECT_TRUE(form->ActionExport->isEnabled());
  EXPECT_TRUE(form->ActionExecute->isEnabled());
  EXPECT_TRUE(form->tsGridVars->isEnabled());
  EXPECT_FALSE(form->ProgressBar()->isVisibleTo(form));
}

// Every input check of a run, as the user meets it: one row per case.
TEST_F(RunTest, InputChecksStopTheRunWithTheirMessage) {
  const char* const kRange = "Invalid initial year range, Begin year must precede End year";
  const char* const kInitial = "Invalid initial year, please enter a valid year (1800-2100)";
  const char* const kPrevalence = "Invalid prevalence year, please enter a valid year (1800-2100)";
  const char* const kCombination =
      "Invalid combination of initial year and prevalence year.  The prevalence year must be more recent than the "
      "initial year.";
  struct Case {
    const char* sPrev;
    const char* sInitial;
    const char* sEnd;
    bool bRange;
    const char* sBaseline;
    bool bDataFile;
    const char* sMessage;  // the start of the message shown; null: the run goes
    int iPages;
  };
  const Case cases[] = {
      {"2000", "1990", "1985", true, "65", true, kRange, 0},
      {"2000", "1990", "1985", false, "65", true, nullptr, 1},  // the end year is ignored
      {"2000", "1990", "2150", true, "65", true, kInitial, 0},
      {"1995", "1990", "1995", true, "65", true, kCombination, 0},
      {"2000", "1990", "1992", true, "65", true, nullptr, 3},
      {"2000", "1750", "", false, "65", true, kInitial, 0},
      {"2150", "1990", "", false, "65", true, kPrevalence, 0},
      {"", "1990", "", false, "65", true, kPrevalence, 0},
      {"20x0", "1990", "", false, "65", true, kPrevalence, 0},
      {"2000", "2000", "", false, "65", true, kCombination, 0},
      // A typed year of 0 is the input's fault, not the data file's.
      {"2000", "0", "", false, "65", true, kInitial, 0},
      {"0", "1990", "", false, "65", true, kPrevalence, 0},
      // The baseline age is an age of the relative-risk table, 1 to 87.
      {"2000", "1990", "", false, "-", true, "Invalid baseline age", 0},
      {"2000", "1990", "", false, "", true, "Invalid baseline age", 0},
      {"2000", "1990", "", false, "-5", true, "Invalid baseline age", 0},
      {"2000", "1990", "", false, "0", true, "Invalid baseline age", 0},
      {"2000", "1990", "", false, "200", true, "Invalid baseline age", 0},
      {"2000", "1990", "", false, "87", true, nullptr, 1},
      {"2000", "1990", "", false, "65", false, "CSV File does not exist.", 0},
  };
  const std::string sData = (dir / "cohorts.txt").string();
  const std::string sHidden = sData + ".away";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sPrev) + " " + c.sInitial + "-" + c.sEnd + " baseline " + c.sBaseline);
    ui.Clear();
    if (!c.bDataFile) std::filesystem::rename(sData, sHidden);
    form->ebInitialYearEnd->setText(c.sEnd);
    form->cbRange->setChecked(c.bRange);
    form->ebBaseline->setText(c.sBaseline);
    Select(1, "Alpha");
    Select(2, "Male");
    form->ebPrevYear->setText(c.sPrev);
    form->ebInitialYear->setText(c.sInitial);
    form->ActionExecuteExecute();
    if (!c.bDataFile) std::filesystem::rename(sHidden, sData);
    if (c.sMessage == nullptr) {
      EXPECT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
    } else {
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].caption, "ERROR");
      EXPECT_TRUE(ui.messages[0].text.startsWith(c.sMessage)) << ui.messages[0].text.toStdString();
    }
    EXPECT_EQ(form->cbPage->count(), c.iPages);
    EXPECT_EQ(static_cast<int>(form->Cohorts().size()), c.iPages);
    EXPECT_EQ(form->ActionExecute->isEnabled(), *c.sPrev != '\0');
    EXPECT_TRUE(form->lvValues->isEnabled());
  }
}

// Cohorts are tried year by year, then by the values of variable 1, then of
// variable 2; the bar counts them all and each page shows its own cohort.
TEST_F(RunTest, CohortsRunInOrderAndEachPageShowsItsCohort) {
  form->cbRange->setChecked(true);
  form->ebInitialYearEnd->setText("1992");
  form->cbIndexOutput->setCurrentIndex(0);
  Run("Alpha ; Beta ; Gamma", "Male ; Female");
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  EXPECT_EQ(form->ProgressBar()->maximum(), 18);
  const QStringList labels = PageLabels();
  ASSERT_EQ(labels.size(), 18);
  EXPECT_EQ(labels.mid(0, 3), (QStringList{"Alpha/Male/10-Year LDP", "Alpha/Female/10-Year LDP", "Beta/Male/10-Year LDP"}));
  EXPECT_EQ(labels[6], "Alpha/Male/9-Year LDP");
  EXPECT_EQ(labels[17], "Gamma/Female/8-Year LDP");
  ASSERT_EQ(form->Cohorts().size(), 18u);
  EXPECT_EQ(form->Cohorts()[7].GetVar1(), 1);
  EXPECT_EQ(form->Cohorts()[7].GetVar2(), 2);
  EXPECT_FALSE(form->cbPage->isEnabled());  // one group at a time in this mode

  ExpectClosedForm(10);
  EXPECT_EQ(form->chCompleteness->Series().XValue(0), 2.0);
  EXPECT_EQ(form->chCompleteness->BottomAxis().Minimum(), 2.0);
  for (int page : {6, 17}) {
    form->cbPage->setCurrentIndex(page);
    form->cbPageChange();
    ExpectClosedForm(2000 - form->Cohorts()[static_cast<size_t>(page)].GetInitialYear());
    EXPECT_EQ(form->ebInitialYear->text().toInt(), form->Cohorts()[static_cast<size_t>(page)].GetInitialYear());
  }
  EXPECT_EQ(form->chCompleteness->TitleLines().value(1), "8-Year Limited Duration Prevalence");
}

TEST_F(RunTest, MissingCohortsAreListedInOrderAndClearedByTheNextRun) {
  Run("Alpha ; MissingOne ; Beta ; MissingTwo", "Male");
  ASSERT_EQ(ui.dialogs.size(), 1u);
  EXPECT_EQ(ui.dialogs[0].name, "frmNotFound");
  // Each line names its initial year, which tells apart a cohort missing in
  // several years.
  EXPECT_EQ(ui.dialogs[0].listItems, (QStringList{"MissingOne/Male (1/1/1990)", "MissingTwo/Male (1/1/1990)"}));
  EXPECT_STREQ(form->MissingCohorts(), "MissingOne/Male (1/1/1990)\nMissingTwo/Male (1/1/1990)\n");
  EXPECT_EQ(PageLabels(), (QStringList{"Alpha/Male/10-Year LDP", "Beta/Male/10-Year LDP"}));

  ui.Clear();
  Run("Alpha ; Beta", "Male ; Female");
  EXPECT_TRUE(ui.dialogs.empty());
  EXPECT_TRUE(frmNotFound->Cohorts().isEmpty());
  EXPECT_STREQ(form->MissingCohorts(), "");
  EXPECT_EQ(PageLabels().size(), 4);
}

// A run that computes nothing leaves nothing of the last run that could pass
// for its results: the pages are emptied and hidden, and Export is off.
TEST_F(RunTest, RunWithoutAnyCohortClearsThePagesOfTheLastRun) {
  for (const char* sSecond : {"MissingOne", "Bad"}) {
    SCOPED_TRACE(sSecond);
    Run("Alpha", "Male");
    ASSERT_EQ(PageLabels().size(), 1);
    ASSERT_EQ(form->tsGridComp->Rows(), 19);
    ui.Clear();
    Run(sSecond, "Male");  // not found; found but its records fail to load
    EXPECT_EQ(ui.dialogs.size() + ui.messages.size(), 1u);
    EXPECT_TRUE(PageLabels().isEmpty());
    EXPECT_TRUE(form->Cohorts().empty());
    for (QWidget* pPage : {form->tabIncidence, form->tabSurvival, form->tabCompleteness, form->tabLimitedDuration})
      EXPECT_FALSE(TabShown(form, pPage)) << pPage->objectName().toStdString();
    EXPECT_EQ(form->tsGridComp->Rows(), 0);
    EXPECT_EQ(form->tsGridSurv->Cell(2, 1), "");
    EXPECT_EQ(form->ebShape->text(), "");
    EXPECT_EQ(form->chCompleteness->Series().Count(), 0);
    EXPECT_FALSE(form->ActionExport->isEnabled());
    EXPECT_FALSE(form->pbUpdateSurv->isEnabled());
  }
}

// A cohort whose records cannot be loaded stops the run with a message that
// names it; the selector and the computed cohorts stay in step.
TEST_F(RunTest, CohortThatFailsToLoadIsNamedAndSelectorStaysInStep) {
  Run("Alpha ; Bad", "Male");
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "ERROR");
  EXPECT_TRUE(ui.messages[0].text.startsWith("Invalid value for model - \"W\"."));
  EXPECT_TRUE(ui.messages[0].text.endsWith("Cohort: Bad/Male/10-Year LDP, line 8 of \"cohorts.txt\""))
      << ui.messages[0].text.toStdString();
  EXPECT_EQ(form->cbPage->count(), 0);
  EXPECT_TRUE(form->Cohorts().empty());
  EXPECT_FALSE(form->ProgressBar()->isVisibleTo(form));
  EXPECT_TRUE(form->ActionExecute->isEnabled());
}

// A cohort the engine computes no index for is listed with the field and
// the line that made it refuse, and keeps its page.
TEST_F(RunTest, CalculationErrorIsListedAndItsPageStays) {
  Run("Alpha ; Broken", "Male");
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "Error in data");
  EXPECT_EQ(ui.messages[0].text,
            "There is an error with the data for the following cohort(s) which prevents a completeness index from "
            "being calculated:\n\nBroken/Male/10-Year LDP: The field \"IncCov1_1\" on line 9 of \"cohorts.txt\" is 0. "
            "It is the variance of the incidence coefficient \"Inc1\", and 0 there marks the cohort as having no "
            "incidence model.\n");
  EXPECT_EQ(PageLabels(), (QStringList{"Alpha/Male/10-Year LDP", "Broken/Male/10-Year LDP"}));
  ASSERT_EQ(form->Cohorts().size(), 2u);
  EXPECT_FALSE(form->Cohorts()[0].GetCalcError());
  EXPECT_TRUE(form->Cohorts()[1].GetCalcError());
}

// Nothing can re-enter a run or pull its data away while it goes.
TEST_F(RunTest, RunLocksEveryWayBackIntoIt) {
  struct Seen {
    bool bChecked = false;
    bool bAnyEnabled = true;
    bool bClosed = true;
    int iPagesBefore = -1;
  } seen;
  QTimer::singleShot(0, form, [&] {
    seen.bChecked = true;
    seen.bAnyEnabled = false;
    for (QAction* action : {form->ActionOpen, form->ActionClear, form->ActionExecute, form->ActionLimDur,
                            form->ActionExport, form->ActionExit})
      seen.bAnyEnabled = seen.bAnyEnabled || action->isEnabled();
    for (QWidget* input : std::initializer_list<QWidget*>{form->cbMode, form->cbPage, form->tsGridVars, form->ebPrevYear,
                                                          form->ebBaseline, form->cbIndexOutput})
      seen.bAnyEnabled = seen.bAnyEnabled || input->isEnabled();
    seen.iPagesBefore = form->cbPage->count();
    form->ActionClear->trigger();  // refused while disabled
    form->ActionExecute->trigger();
    seen.bClosed = form->close();
  });
  Run("Alpha ; Beta ; Gamma", "Male ; Female");
  ASSERT_TRUE(seen.bChecked);
  EXPECT_FALSE(seen.bAnyEnabled);
  EXPECT_FALSE(seen.bClosed);
  EXPECT_EQ(PageLabels().size(), 6);  // neither New nor a second run broke in
  EXPECT_EQ(form->tsGridVars->Cell(2, 1), "Alpha ; Beta ; Gamma");
  for (QAction* action : {form->ActionOpen, form->ActionClear, form->ActionExecute, form->ActionExit,
                          form->ActionExport})
    EXPECT_TRUE(action->isEnabled()) << action->objectName().toStdString();
  EXPECT_TRUE(form->cbMode->isEnabled());
  EXPECT_TRUE(form->tabCohort->isEnabled());
  EXPECT_FALSE(form->Running());
}

TEST_F(RunTest, RecordSearchTakesTheFirstRunOfMatchingRecords) {
  WriteText(dir / "search.txt",
            CohortDataText({{1, 1}, {1, 1}, {1, 2}, {2, 1}, {1, 1}, {-1, 2}, {3, 2}}));
  std::unique_ptr<XqFile> file = OpenCohortDataFile((dir / "search.txt").string().c_str());
  struct Case {
    int16_t iCode1, iCode2;
    int32_t lRecord;
    int16_t iRecords;
  } const cases[] = {
      {1, 1, 1, 2},   // the later record of Alpha/Male is not part of it
      {1, 2, 3, 1},
      {2, 0, 4, 1},   // a code of 0 matches every value
      {-1, 2, 6, 1},  // a label without a code matches only -1
      {3, -1, -1, 0},
      {4, 1, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(form->getRecNumber(*file, c.iCode1, c.iCode2, 0, 0), c.lRecord) << c.iCode1 << "/" << c.iCode2;
    EXPECT_EQ(form->CohortRecords(), c.iRecords) << c.iCode1 << "/" << c.iCode2;
  }
  file->Close();
}

TEST_F(RunTest, CompletenessColumnsFollowTheOptions) {
  // Single ages: ages stored as numbers, "85+" at 87, extended columns hidden
  // without the diagnosed-up-to-age analysis.
  form->cbIndexOutput->setCurrentIndex(2);
  Run("Alpha", "Male");
  ASSERT_EQ(form->tsGridComp->Rows(), 86);
  EXPECT_EQ(form->tsGridComp->CellValue(1, 86 - 1).typeId(), QMetaType::Int);
  EXPECT_EQ(form->tsGridComp->Cell(1, 86), "85+");
  EXPECT_EQ(form->chCompleteness->Series().XValue(85), 87.0);
  EXPECT_EQ(form->chCompleteness->BottomAxis().Minimum(), 0.0);
  EXPECT_FALSE(form->tsGridComp->ColVisible(4));
  EXPECT_TRUE(form->tsGridComp->ColVisible(3));
  EXPECT_EQ(form->labCompletenessFooter->text(), "Checked against the registry.");  // validation code 2
  ExpectClosedForm(10);

  // Without standard errors the columns are hidden, and the run computed
  // none to fill them with.
  form->cbVariance->setChecked(false);
  Run("Beta", "Male");
  EXPECT_FALSE(form->tsGridComp->ColVisible(3));
  EXPECT_FALSE(form->tsGridLimDur->ColVisible(3));
  EXPECT_FALSE(form->tsGridLimDur->ColVisible(7));
  EXPECT_TRUE(form->tsGridComp->Cell(3, 1).isEmpty());
  EXPECT_EQ(form->labCompletenessFooter->text(), "");  // validation code 0
}

TEST_F(MainWindowTest, NegativeVarianceShowsErrorOnlyWhereItOccurs) {
  TestCohort negative{1, 1};
  negative.dPropNotCured = 0.3;
  negative.dSurvVariance = -0.001;
  Open(WriteSession("negative", kTestSession, {negative}));
  Select(1, "Alpha");
  Select(2, "Male");
  SetYears("2000", "1990");
  form->ActionExecute->trigger();
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  int iErrors = 0;
  int iNumbers = 0;
  for (int row = 1; row <= form->tsGridComp->Rows(); ++row) {
    const QString cell = form->tsGridComp->Cell(3, row);
    if (cell == "Error") {
      ++iErrors;
      EXPECT_EQ(form->Cohorts()[0].GetIndexStdErr(static_cast<int16_t>(row - 1)), -1.0);
    } else {
      ++iNumbers;
      EXPECT_GE(cell.toDouble(), 0.0);
    }
  }
  EXPECT_GT(iErrors, 0);
  EXPECT_GT(iNumbers, 0);  // the rows diagnosed within the duration have no variance
}

// ---- Session file and value selection ----------------------------------------------

TEST_F(MainWindowTest, SessionVariablesEndAtTheFirstMissingKey) {
  Open(WriteSession("gap", "[ByVars]\nVar1=Site\nVar2=Sex\nVar4=Race\n[Site]\nA=1\n", {}));
  ASSERT_EQ(form->tsGridVars->Rows(), 2);
  EXPECT_EQ(form->tsGridVars->Cell(1, 1), "Site");
  EXPECT_EQ(form->tsGridVars->Cell(1, 2), "Sex");
  EXPECT_EQ(form->lvValues->count(), 1);  // the first row's values
  form->tsGridVars->SelectRow(2);
  EXPECT_EQ(form->lvValues->count(), 0);  // a variable without a section
}

TEST_F(MainWindowTest, OpeningANewNameCreatesAnEmptySession) {
  const std::string path = (dir / "fresh.cfg").string();
  Open(path);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(form->tsGridVars->Rows(), 0);
  EXPECT_TRUE(form->windowTitle().endsWith(" -- fresh.ini (" + QString::fromStdString(dir.Path().string()) + ")"))
      << form->windowTitle().toStdString();
  EXPECT_EQ(std::string(form->DataFileName()), (dir / "fresh.txt").string());
  ASSERT_EQ(ui.openRequests.size(), 1u);
  EXPECT_EQ(ui.openRequests[0].filter, "Ini Files (*.ini)|*.ini");
}

TEST_F(MainWindowTest, ChosenLabelsAreKeptInTheGridAndChosenAgain) {
  Open(WriteSession("labels", kTestSession, {}));
  form->lvValues->setSelectionMode(QAbstractItemView::MultiSelection);
  form->lvValues->item(0)->setSelected(true);
  form->lvValues->item(2)->setSelected(true);
  EXPECT_EQ(form->tsGridVars->Cell(2, 1), "Alpha ; Gamma");
  form->tsGridVars->SelectRow(2);
  EXPECT_EQ(form->lvValues->count(), 2);
  EXPECT_EQ(form->tsGridVars->Cell(2, 1), "Alpha ; Gamma");  // refilling the list changes no choice
  form->tsGridVars->SelectRow(1);
  ASSERT_EQ(form->lvValues->count(), 8);
  QStringList selected;
  for (QListWidgetItem* item : form->lvValues->selectedItems()) selected << item->text();
  selected.sort();
  EXPECT_EQ(selected, (QStringList{"Alpha", "Gamma"}));
}

// A value label may hold ";": chosen in the list it stays one label, is
// chosen again from the grid and finds its cohort.
TEST_F(MainWindowTest, LabelsHoldingASemicolonStayWhole) {
  WriteText(dir / "semi.ini",
            "[ByVars]\nVar1=Site\nVar2=Sex\n[Site]\nBreast=1\nBreast; in situ excluded=2\n[Sex]\nFemale=2\n");
  WriteText(dir / "semi.txt", CohortDataText({{1, 2}, {2, 2}}));
  Open((dir / "semi.ini").string());
  form->cbMode->setCurrentIndex(0);
  emit form->cbMode->activated(0);
  const auto choose = [&](int r, const QStringList& labels) {
    form->tsGridVars->SelectRow(r);
    for (const QString& label : labels) {
      const QList<QListWidgetItem*> items = form->lvValues->findItems(label, Qt::MatchExactly);
      ASSERT_EQ(items.size(), 1) << label.toStdString();
      items.first()->setSelected(true);
    }
  };
  choose(1, {"Breast; in situ excluded"});
  choose(2, {"Female"});
  EXPECT_EQ(form->tsGridVars->Cell(2, 1), "Breast; in situ excluded");
  SetYears("2000", "1990");
  form->ActionExecute->trigger();
  EXPECT_TRUE(ui.dialogs.empty());
  EXPECT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  EXPECT_EQ(PageLabels(), QStringList{"Breast; in situ excluded/Female/10-Year LDP"});
  ASSERT_EQ(form->Cohorts().size(), 1u);
  EXPECT_EQ(form->Cohorts()[0].GetVar1(), 2);

  // Both labels; the list chooses both again from the grid.
  choose(1, {"Breast"});
  EXPECT_EQ(form->tsGridVars->Cell(2, 1), "Breast ; Breast; in situ excluded");
  form->tsGridVars->SelectRow(2);
  form->tsGridVars->SelectRow(1);
  QStringList selected;
  for (QListWidgetItem* item : form->lvValues->selectedItems()) selected << item->text();
  selected.sort();
  EXPECT_EQ(selected, (QStringList{"Breast", "Breast; in situ excluded"}));
  form->ActionExecute->trigger();
  EXPECT_TRUE(ui.dialogs.empty());
  EXPECT_EQ(PageLabels(), (QStringList{"Breast/Female/10-Year LDP", "Breast; in situ excluded/Female/10-Year LDP"}));
}

TEST_F(MainWindowTest, NewClearsChoicesAndResultsButKeepsTheSession) {
  Open(WriteSession("cohorts", kTestSession, kCohorts));
  Select(1, "Alpha");
  Select(2, "Male");
  SetYears("2000", "1990");
  form->ActionExecute->trigger();
  ASSERT_EQ(form->tsGridComp->Rows(), 19);
  form->ActionClear->trigger();
  EXPECT_EQ(form->tsGridVars->Rows(), 2);
  EXPECT_EQ(form->tsGridVars->Cell(1, 2), "Sex");
  EXPECT_EQ(form->tsGridVars->Cell(2, 1), "");
  EXPECT_EQ(form->tsGridVars->Cell(2, 2), "");
  EXPECT_NE(form->SessionFile(), nullptr);
  EXPECT_TRUE(form->Cohorts().empty());
  EXPECT_EQ(form->cbPage->count(), 0);
  EXPECT_FALSE(form->ActionExecute->isEnabled());
  EXPECT_FALSE(form->ActionExport->isEnabled());
  EXPECT_EQ(form->tsGridComp->Rows(), 0);
  EXPECT_EQ(form->chCompleteness->Series().Count(), 0);
  EXPECT_EQ(form->ebPrevYear->text(), "");
  EXPECT_EQ(form->tsGridSurv->Rows(), 30);
  EXPECT_EQ(form->tsGridSurv->Cell(1, 30), "30");
  for (QWidget* page : {form->tabIncidence, form->tabSurvival, form->tabCompleteness, form->tabLimitedDuration})
    EXPECT_FALSE(TabShown(form, page));
  EXPECT_TRUE(TabShown(form, form->tabCohort));
}

TEST_F(MainWindowTest, FirstShowingOpensTheDefaultSessionOnlyWhenBothFilesExist) {
  const QString previous = QDir::currentPath();
  struct Case {
    bool bIni, bTxt, bDialog;
  } const cases[] = {{true, true, false}, {true, false, true}, {false, true, true}, {false, false, true}};
  for (const Case& c : cases) {
    TTempDir folder;
    std::filesystem::create_directories(folder / "data");
    if (c.bIni) WriteText(folder / "data" / "data.ini", kTestSession);
    if (c.bTxt) WriteText(folder / "data" / "data.txt", CohortDataText({{1, 1}}));
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(folder.Path().string())));
    ui.Clear();
    DestroyForms();
    CreateForms();
    form = MainForm;
    form->FormShow();
    EXPECT_EQ(!ui.openRequests.empty(), c.bDialog) << c.bIni << c.bTxt;
    EXPECT_EQ(form->tsGridVars->Rows(), c.bDialog ? 0 : 2);
    if (c.bDialog) {
      ASSERT_EQ(ui.openRequests.size(), 1u);
      EXPECT_TRUE(ui.openRequests[0].initialDir.endsWith("/data/"));
    }
    QDir::setCurrent(previous);
  }
}

TEST_F(MainWindowTest, ProgressBarFollowsTheStatusBar) {
  form->show();
  for (int iWidth : {700, 900}) {
    form->resize(iWidth, 650);
    QCoreApplication::processEvents();
    const QSize bar = form->StatusBar1->size();
    EXPECT_EQ(form->ProgressBar()->geometry(), QRect(1, 3, bar.width() - 14, bar.height() - 4)) << iWidth;
  }
  EXPECT_GE(form->StatusBar1->width(), 700);
}

// ---- Program entry ----------------------------------------------------------------------

namespace {

struct ShutdownOrder {
  bool bWindowDestroyed = false;
  bool bWindowGoneAtShutdown = false;
  bool bShutdown = false;
} g_order;

void FakeStartup() {
  QTimer::singleShot(0, [] {
    QObject::connect(MainForm, &QObject::destroyed, [] { g_order.bWindowDestroyed = true; });
    MainForm->close();
  });
}

void FakeShutdown() {
  g_order.bShutdown = true;
  g_order.bWindowGoneAtShutdown = g_order.bWindowDestroyed && MainForm == nullptr && frmNotFound == nullptr;
}

}  // namespace

TEST(ProgramEntry, LibraryShutsDownAfterTheWindowsAreGone) {
  TScriptedUi ui;
  TScriptedUiScope scope(ui);
  EXPECT_EQ(WinMain(*qApp, &FakeStartup, &FakeShutdown), 0);
  EXPECT_TRUE(g_order.bShutdown);
  EXPECT_TRUE(g_order.bWindowGoneAtShutdown);
  EXPECT_EQ(MainForm, nullptr);
}

// Every cohort of the shipped sample computes, and the combinations it lacks
// are reported as missing.
TEST_F(MainWindowTest, EverySampleCohortComputes) {
  Open(VELMORA_SOURCE_DIR "/data/data.ini");
  Select(1, "Stomach ; Colon and Rectum ; Lung and Bronchus ; Melanoma of the Skin ; Breast ; Prostate");
  Select(2, "Male ; Female");
  Select(3, "White ; Black ; Asian or Pacific Islander");
  SetYears("2005", "1990");
  form->ActionExecute->trigger();
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  ASSERT_EQ(form->Cohorts().size(), 16u);
  ASSERT_EQ(ui.dialogs.size(), 1u);
  EXPECT_EQ(ui.dialogs[0].listItems.size(), 36 - 16);
  for (const TPLook& cohort : form->Cohorts()) {
    EXPECT_FALSE(cohort.GetCalcError());
    for (int16_t r = 0; r < 19; ++r) {
      EXPECT_GT(cohort.GetCompleteIndex(r), 0.0);
      EXPECT_LE(cohort.GetCompleteIndex(r), 1.0);
      EXPECT_GE(cohort.GetIndexStdErr(r), 0.0);
    }
  }
}

// Cohorts computed on several threads give the run a serial one gives: the
// same pages in the same order with the same results, the same not-found
// list and the same "Error in data" box; a failure is the first one in the
// order of the cohorts, and the record count left is that of the last cohort
// a serial run read.
TEST_F(RunTest, ParallelRunGivesTheSerialRunsResultsInItsOrder) {
  struct Outcome {
    QStringList pages, reports, missing, messages;
    int iRecords = 0;
  };
  const auto run = [this](int iThreads, const QString& sites) {
    form->SetComputeThreads(iThreads);
    ui.Clear();
    form->cbRange->setChecked(true);
    form->ebInitialYearEnd->setText("1991");
    Run(sites, "Male ; Female");
    Outcome outcome{PageLabels(), {}, frmNotFound->Cohorts(), {}};
    for (const TPLook& c : form->Cohorts()) outcome.reports << QString::fromUtf8(c.GetReport());
    for (const auto& m : ui.messages) outcome.messages << m.caption + ": " + m.text;
    outcome.iRecords = form->CohortRecords();
    return outcome;
  };
  for (const QString& sites : {QString("Alpha ; MissingOne ; Beta ; Broken ; Gamma ; MissingTwo"),
                               QString("Alpha ; Beta ; Bad ; Gamma ; Broken")}) {
    SCOPED_TRACE(sites.toStdString());
    const Outcome serial = run(1, sites);
    for (int iThreads : {3, 8}) {
      const Outcome parallel = run(iThreads, sites);
      EXPECT_EQ(parallel.pages, serial.pages);
      EXPECT_EQ(parallel.reports, serial.reports);
      EXPECT_EQ(parallel.missing, serial.missing);
      EXPECT_EQ(parallel.messages, serial.messages);
      EXPECT_EQ(parallel.iRecords, serial.iRecords);
    }
  }
  // The first run computes, lists its missing cohorts and its calculation
  // errors; the second stops at the cohort that cannot be loaded.
  const Outcome first = run(4, "Alpha ; MissingOne ; Beta ; Broken ; Gamma ; MissingTwo");
  EXPECT_EQ(first.pages.size(), 14);
  EXPECT_EQ(first.missing.size(), 10);
  ASSERT_EQ(first.messages.size(), 1);
  EXPECT_TRUE(first.messages[0].startsWith("Error in data: ")) << first.messages[0].toStdString();
  const Outcome second = run(4, "Alpha ; Beta ; Bad ; Gamma ; Broken");
  EXPECT_TRUE(second.pages.isEmpty());
  ASSERT_EQ(second.messages.size(), 1);
  EXPECT_TRUE(second.messages[0].contains("Cohort: Bad/Male/10-Year LDP")) << second.messages[0].toStdString();
}

// A run of more cohorts than are read ahead of its one worker (64): every
// cohort's page in order, and a cohort far into the run that cannot be
// loaded ends it with its own name.
TEST_F(MainWindowTest, LongRunReadsAheadInStretchesAndStopsAtTheCohortThatFailsToLoad) {
  const int iSites = 100;
  std::string sSession = "[ByVars]\nVar1=Site\nVar2=Sex\n[Site]\n";
  std::vector<TestCohort> good;
  QStringList sites;
  for (int s = 1; s <= iSites; ++s) {
    sSession += "S" + std::to_string(s) + "=" + std::to_string(s) + "\n";
    good.push_back({s, 1});
    sites << QString("S%1").arg(s);
  }
  sSession += "[Sex]\nMale=1\n";
  std::vector<TestCohort> bad = good;
  bad[89].sModel = "Weibull";  // site 90
  form->SetComputeThreads(1);
  for (const bool bBad : {false, true}) {
    SCOPED_TRACE(bBad ? "a bad cohort" : "all good");
    Open(WriteSession(bBad ? "bad" : "good", sSession, bBad ? bad : good));
    ui.Clear();
    Select(1, sites.join(" ; "));
    Select(2, "Male");
    SetYears("2000", "1990");
    form->ActionExecute->trigger();
    EXPECT_FALSE(form->ProgressBar()->isVisibleTo(form));
    if (bBad) {
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_TRUE(ui.messages[0].text.endsWith("Cohort: S90/Male/10-Year LDP, line 91 of \"bad.txt\""))
          << ui.messages[0].text.toStdString();
      EXPECT_TRUE(form->Cohorts().empty());
      continue;
    }
    ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
    const QStringList pages = PageLabels();
    ASSERT_EQ(pages.size(), iSites);
    for (int s = 0; s < iSites; ++s) EXPECT_EQ(pages[s], QString("S%1/Male/10-Year LDP").arg(s + 1));
    EXPECT_EQ(form->Cohorts().size(), static_cast<size_t>(iSites));
  }
}
