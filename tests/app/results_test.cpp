// The numbers the result pages show, cell by cell against the engine's
// values formatted as the pages format them; results that cannot be
// misread after the inputs change; failed rows; the survival page's last
// age group and chart titles.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QKeyEvent>
#include <QTabWidget>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include "xqtestsupport.h"
#include "chart.h"
#include "formText.h"
#include "limDurFixture.h"

namespace {

QString Fixed(const char* sFormat, double dValue) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, sFormat, dValue);
  return buffer;
}

// A standard error as the pages show it: "Error" when negative.
QString StdErr(const char* sFormat, double dValue) { return dValue < 0 ? QString("Error") : Fixed(sFormat, dValue); }

}  // namespace

class ResultsTest : public LimDurTest {
 protected:
  void Run(const QString& prevalence, const QString& initial) {
    SetYears(prevalence, initial);
    form->ActionExecute->trigger();
  }
  // Every shown cell of the completeness page and of the first columns of
  // the prevalence page against the engine's values of the shown cohort;
  // bPrevalenceVar: the run computed the variances of complete prevalence
  // (imported counts), which are empty otherwise.
  void ExpectCellsMatchEngine(int iScheme, bool bPrevalenceVar) {
    const TPLook& c = form->Cohorts()[static_cast<size_t>(form->cbPage->currentIndex())];
    const int iRows = TPLook::RowCount(static_cast<int16_t>(iScheme));
    ASSERT_EQ(form->tsGridComp->Rows(), iRows);
    for (int r = 0; r < iRows; ++r) {
      SCOPED_TRACE("row " + std::to_string(r));
      const int16_t row = static_cast<int16_t>(r);
      EXPECT_EQ(form->tsGridComp->Cell(1, r + 1), FromXq(TPLook::RowLabel(static_cast<int16_t>(iScheme), r)));
      EXPECT_EQ(form->tsGridComp->Cell(2, r + 1), Fixed("%8.4f", 100 * c.GetCompleteIndex(row)));
      EXPECT_EQ(form->tsGridComp->Cell(3, r + 1), StdErr("%8.4f", 100 * c.GetIndexStdErr(row)));
      EXPECT_EQ(form->tsGridLimDur->Cell(2, r + 1), form->tsGridComp->Cell(2, r + 1));
      EXPECT_EQ(form->tsGridLimDur->Cell(3, r + 1), form->tsGridComp->Cell(3, r + 1));
      const double v = c.GetPrevalenceVariance(row);
      EXPECT_EQ(form->tsGridLimDur->Cell(7, r + 1),
                bPrevalenceVar ? StdErr("%10.6f", v < 0 ? -1 : 100 * std::sqrt(v)) : QString());
      EXPECT_EQ(form->tsGridLimDur->Cell(11, r + 1),
                bPrevalenceVar
                    ? StdErr(form->FractionalCounts() ? "%7.1f" : "%7.0f", v < 0 ? -1 : c.GetPopulation(row) * std::sqrt(v))
                    : QString());
      EXPECT_DOUBLE_EQ(form->chCompleteness->Series().YValue(r), 100 * c.GetCompleteIndex(row));
    }
  }
};

// The pages show the engine's values, standard errors in percent: a run with
// analytical standard errors, both groupings.
TEST_F(ResultsTest, CompletenessCellsAreTheEnginesValues) {
  ReopenWithStandardErrors();
  for (int iScheme : {0, 1}) {
    SCOPED_TRACE(iScheme);
    form->cbIndexOutput->setCurrentIndex(iScheme);
    Run("2000", "1985");
    ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
    ExpectCellsMatchEngine(iScheme, false);
    // The standard errors are real numbers of a percent or so, not zeros.
    EXPECT_GT(form->tsGridComp->Cell(3, 10).toDouble(), 0.01);
  }
}

// An import without a Population column takes the population from the count
// and the percent; the variances of complete prevalence use it.
TEST_F(ResultsTest, ImportWithoutPopulationFeedsTheDerivedPopulation) {
  ReopenWithStandardErrors();
  LdExport e;
  e.variables.pop_back();  // no Population column
  e.bNames = false;
  for (int g = 0; g < e.iAgeGroups; ++g) {
    LdRow row;
    row.sCount = std::to_string(100 * (g + 1));
    row.sPercent = "0.2500%";
    e.lines.push_back(LdExport::RowText(g, row));
  }
  Import(e.Write(dir));
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  const TPLook& c = form->Cohorts()[0];
  for (int r = 0; r < 19; ++r) EXPECT_DOUBLE_EQ(c.GetPopulation(static_cast<int16_t>(r)), 100.0 * (r + 1) / 0.25 * 100.0);
  ASSERT_TRUE(form->tsGridLimDur->ColVisible(7));
  ASSERT_TRUE(form->tsGridLimDur->ColVisible(11));
  ExpectCellsMatchEngine(1, true);
  // The count's standard error is of the order of the count times the
  // index's relative error: a population 100 times too small would show 0.
  EXPECT_GT(form->tsGridLimDur->Cell(11, 19).toDouble(), 1.0);
}

// Changing the age-group output after a run does not relabel the results:
// each cohort keeps the grouping it was computed with.
TEST_F(ResultsTest, ResultsKeepTheGroupingTheyWereComputedWith) {
  ui.yesNoAnswers.push_back(true);
  form->cbMode->setCurrentIndex(0);
  emit form->cbMode->activated(0);
  Select(1, "Alpha ; Beta");
  Select(2, "Male");
  form->cbIndexOutput->setCurrentIndex(1);
  Run("2000", "1990");
  ASSERT_EQ(form->Cohorts().size(), 2u);
  const QStringList before = [&] {
    QStringList cells;
    for (int r = 1; r <= form->tsGridComp->Rows(); ++r) cells << form->tsGridComp->Cell(1, r) + "=" + form->tsGridComp->Cell(2, r);
    return cells;
  }();
  ASSERT_EQ(before.size(), 19);
  EXPECT_EQ(before[4], "15-19=" + Fixed("%8.4f", 100 * form->Cohorts()[0].GetCompleteIndex(4)));

  for (int iScheme : {0, 2}) {
    form->cbIndexOutput->setCurrentIndex(iScheme);
    for (int p : {1, 0}) {
      form->cbPage->setCurrentIndex(p);
      emit form->cbPage->activated(p);
      ASSERT_EQ(form->tsGridComp->Rows(), 19);
      EXPECT_EQ(form->tsGridComp->Cell(1, 5), "15-19");
      EXPECT_EQ(form->tsGridComp->Cell(1, 19), "85+");
      EXPECT_EQ(form->chCompleteness->Series().Count(), 19);
      EXPECT_EQ(form->chCompleteness->Series().XValue(18), 87.0);
    }
    QStringList after;
    for (int r = 1; r <= form->tsGridComp->Rows(); ++r) after << form->tsGridComp->Cell(1, r) + "=" + form->tsGridComp->Cell(2, r);
    EXPECT_EQ(after, before);
  }
}

// A row whose index the engine could not compute reads "Error" in the grid,
// as in the export, and has no point on the chart.
TEST_F(ResultsTest, FailedIndexRowsShowErrorAndNoPoint) {
  // An incidence power so far below 0 that the incidence overflows near age
  // 0: the index of the rows past the follow-up is no number.
  cohorts[0].dPower = -400.0;
  Open(WriteSession("cohorts", kTestSession, cohorts));
  Select(1, "Alpha");
  Select(2, "Male");
  Run("2000", "1990");
  ASSERT_EQ(form->Cohorts().size(), 1u);
  const std::string sReport = form->Cohorts()[0].GetReport();
  int iFailed = 0;
  for (int r = 1; r <= form->tsGridComp->Rows(); ++r) {
    const std::string sRow = "\r\n" + form->tsGridComp->Cell(1, r).toStdString() + "\t";
    const size_t at = sReport.find(sRow);
    ASSERT_NE(at, std::string::npos) << sRow;
    const bool bFailed = sReport.compare(sReport.find('\t', at + sRow.size()) + 1, 5, "Error") == 0;
    iFailed += bFailed ? 1 : 0;
    EXPECT_EQ(form->tsGridComp->Cell(2, r) == "Error", bFailed) << r;
  }
  ASSERT_GT(iFailed, 0) << sReport;
  EXPECT_EQ(form->chCompleteness->Series().Count(), 19 - iFailed);
  for (int i = 0; i < form->chCompleteness->Series().Count(); ++i)
    EXPECT_TRUE(std::isfinite(form->chCompleteness->Series().YValue(i)));

  // Its incidence has no value at the baseline age either: no relative risk
  // is shown, and Update refuses that age and keeps the page.
  ASSERT_EQ(form->tsGridRates->Rows(), 87);
  for (int a = 1; a <= 87; ++a) EXPECT_EQ(form->tsGridRates->Cell(2, a), "") << a;
  EXPECT_EQ(form->chIncidence->Series().Count(), 0);
  ui.Clear();
  form->pbUpdateInc->click();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "ERROR");
  EXPECT_TRUE(ui.messages[0].text.startsWith("The relative risk has no value relative to the baseline age 65"))
      << ui.messages[0].text.toStdString();
  EXPECT_EQ(form->chIncidence->Series().Count(), 0);
}

// The survival table shows the last age group as computed, and the charts
// name the duration entered.
TEST_F(ResultsTest, SurvivalTableHasItsLastGroupAndChartsTheirDuration) {
  for (TestCohort& c : cohorts) c.dPropNotCured = 0.5;
  Open(WriteSession("cohorts", kTestSession, cohorts));
  Select(1, "Alpha");
  Select(2, "Male");
  Run("2000", "1990");
  ASSERT_EQ(form->Cohorts().size(), 1u);
  TPLook probe(form->Cohorts()[0]);
  for (int d = 1; d <= 30; d += 7) {
    const QString cell = form->tsGridSurv->Cell(19, d);
    EXPECT_EQ(cell, Fixed("%7.1f", 100 * probe.SurvivalForCohort(d, 2000, 87))) << d;
    EXPECT_GT(cell.toDouble(), 0.0);
    EXPECT_LT(cell.toDouble(), 100.0);
  }
  // The By Age chart at 85 and the table's last group agree for 5 years.
  form->cmbView->setCurrentIndex(1);
  emit form->cmbView->activated(1);
  form->cmbGraph->setCurrentIndex(1);
  emit form->cmbGraph->activated(1);
  form->ebDur->setText("10");
  form->pbUpdateSurv->click();
  EXPECT_EQ(form->chSurvByAge->Title(), "Trend of 10 Year Relative Survival Rates, Diagnosed at 2000");
  form->cmbGraph->setCurrentIndex(2);
  emit form->cmbGraph->activated(2);
  EXPECT_TRUE(form->chSurvByYear->Title().startsWith("Trend of 10 Year Relative Survival Rates Among "));
}

// The export of the sample session loads as a table: every line has the
// title's number of fields, plain and after an import; a negative variance
// of the diagnosed-up-to-age columns is written "Error", never "-nan".
TEST_F(MainWindowTest, ExportOfTheSampleSessionHasTheTitlesFieldsOnEveryLine) {
  Open(VELMORA_SOURCE_DIR "/data/data.ini");
  Select(1, "Colon and Rectum");
  Select(2, "Male");
  Select(3, "White");
  SetYears("2000", "1975");
  int iFile = 0;
  const auto exportTable = [&] {
    const auto path = dir / ("sample" + std::to_string(++iFile) + ".txt");
    ui.saveFileAnswers.push_back(QString::fromStdString(path.string()));
    ui.yesNoAnswers.push_back(true);
    form->ActionExport->trigger();
    return ExportTable(xqtest::ReadFile(path));
  };
  const auto expectRectangular = [](const std::vector<std::vector<std::string>>& table, size_t ulRows) {
    ASSERT_EQ(table.size(), ulRows);
    for (size_t i = 1; i < table.size(); ++i) {
      EXPECT_EQ(table[i].size(), table[0].size()) << "line " << i + 1;
      for (const std::string& field : table[i]) EXPECT_EQ(field.find("nan"), std::string::npos) << "line " << i + 1;
    }
  };
  form->ActionExecute->trigger();
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  expectRectangular(exportTable(), 1 + 19);

  ui.openFileAnswers.push_back(VELMORA_SOURCE_DIR "/data/ldp_sample.dic");
  form->ActionLimDur->trigger();
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  const auto table = exportTable();
  expectRectangular(table, 1 + 19 + 1);
  EXPECT_EQ(table[0].back(), "Pop #");
  EXPECT_EQ(table.back()[7], "All");

  // Diagnosed up to age 19, single ages, with a survival covariance whose
  // variances come out negative for some rows.
  TestCohort negative{1, 1};
  negative.dPropNotCured = 0.3;
  negative.dSurvVariance = -0.001;
  Open(WriteSession("negative", kTestSession, {negative}));
  Select(1, "Alpha");
  Select(2, "Male");
  form->cbAgedx->setChecked(true);
  ASSERT_TRUE(form->cbVariance->isEnabled());
  SetYears("2000", "1990");
  form->ActionExecute->trigger();
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  ASSERT_TRUE(form->tsGridComp->ColVisible(5));
  const TPLook& c = form->Cohorts()[0];
  const auto extTable = exportTable();
  expectRectangular(extTable, 1 + 86);
  const auto column = std::find(extTable[0].begin(), extTable[0].end(), "Ext StandardErr(%)") - extTable[0].begin();
  ASSERT_LT(static_cast<size_t>(column), extTable[0].size());
  int iNegative = 0;
  for (int r = 0; r < 86; ++r) {
    const double v = c.GetExtIndexVariance(static_cast<int16_t>(r));
    const std::string& field = extTable[static_cast<size_t>(r) + 1][static_cast<size_t>(column)];
    if (r <= 29) {
      // Below L + t0 = 10 + 19 years of age there is no extended index.
      EXPECT_EQ(field, "") << r;
    } else if (v < 0 || std::isnan(v)) {
      ++iNegative;
      EXPECT_EQ(field, "Error") << r;
      EXPECT_EQ(form->tsGridComp->Cell(5, r + 1), "Error") << r;
    } else {
      EXPECT_EQ(field, Fixed("%8.4f", 100 * std::sqrt(v)).toStdString()) << r;
    }
  }
  EXPECT_GT(iNegative, 0);
}

// Copy takes a grid's selected rows or block as a table that pastes whole
// into a spreadsheet: the column headings, then tab-separated cells as shown
// without their padding, hidden columns left out.
TEST_F(ResultsTest, CopyPutsTheSelectionOnTheClipboardAsATable) {
  Run("2000", "1990");
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  TtsGrid& grid = *form->tsGridComp;
  ASSERT_EQ(grid.Rows(), 19);
  ASSERT_TRUE(grid.ColVisible(3));
  ASSERT_FALSE(grid.ColVisible(4));
  EXPECT_EQ(grid.selectionMode(), QAbstractItemView::ExtendedSelection);
  const auto cell = [&](int c, int r) { return grid.Cell(c, r).trimmed(); };
  ASSERT_TRUE(grid.Cell(2, 5).startsWith(' '));  // the grid pads its numbers

  // Rows 4 to 6, whole.
  grid.clearSelection();
  grid.setRangeSelected(QTableWidgetSelectionRange(3, 0, 5, grid.columnCount() - 1), true);
  form->PageControl1->setCurrentWidget(form->tabCompleteness);
  form->ActionCopy->trigger();
  QString expected = "Age\tIndex (%)\tStd Err (%)\n";
  for (int r = 4; r <= 6; ++r) expected += cell(1, r) + "\t" + cell(2, r) + "\t" + cell(3, r) + "\n";
  EXPECT_EQ(QApplication::clipboard()->text(), expected);

  // A block of two columns, by Ctrl+C in the grid.
  QApplication::clipboard()->clear();
  grid.clearSelection();
  grid.setRangeSelected(QTableWidgetSelectionRange(0, 1, 1, 2), true);
  QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, "c");
  QCoreApplication::sendEvent(&grid, &copy);
  EXPECT_EQ(QApplication::clipboard()->text(), "Index (%)\tStd Err (%)\n" + cell(2, 1) + "\t" + cell(3, 1) + "\n" +
                                                   cell(2, 2) + "\t" + cell(3, 2) + "\n");
  EXPECT_FALSE(QApplication::clipboard()->text().contains(" 0."));
}
