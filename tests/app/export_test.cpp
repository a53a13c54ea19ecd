// The results export, compared byte for byte with the file a run should give:
// the optional title line, one line per output row of every cohort, the
// totals line after each cohort when imported counts are shown, CR LF ends.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QTabWidget>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "../engine/memory_source.h"
#include "chart.h"
#include "limDurFixture.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Fixed(const char* sFormat, double dValue) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, sFormat, dValue);
  return buffer;
}

const char* const kLdTitles[] = {"Lim Dur %", "LD % StdErr", "Complete %", "Comp % StdErr", "Lim Dur #",
                                 "LD # StdErr", "Complete #", "Comp # StdErr", "Pop #"};

}  // namespace

class ExportTest : public LimDurTest {
 protected:
  // Exports through the action; returns the file's bytes.
  std::string Export(bool bTitle) {
    const auto path = dir / ("export" + std::to_string(++m_iFiles) + ".txt");
    ui.saveFileAnswers.push_back(QString::fromStdString(path.string()));
    ui.yesNoAnswers.push_back(bTitle);
    ui.questions.clear();
    form->ActionExport->trigger();
    EXPECT_EQ(ui.saveRequests.back().filter, "Txt Files (*.txt)|*.txt");
    EXPECT_EQ(ui.questions.size(), 1u);
    if (!ui.questions.empty()) {
      EXPECT_EQ(ui.questions[0].text, "Would you like to include a line which displays a title for each column?");
      EXPECT_EQ(ui.questions[0].caption, "Export file inquiry");
    }
    return ReadFile(path);
  }

  // The file a run should give, built from the cohorts, the engine's row
  // labels and mid ages, and the cells the prevalence grid shows.
  // bReportedErrors: the run computed standard errors.
  std::string Expected(bool bTitle, bool bReportedErrors) const {
    const TtsGrid& grid = *form->tsGridLimDur;
    const bool bStdErr = grid.ColVisible(3);
    std::string s;
    if (bTitle) {
      s = "Site\tSex\tAge\tInitDate\tPrevDate\tCohortLabel\tAgeGroup\tAgeAverage\tCompleteIndex(%)";
      if (bStdErr) s += "\tStandardErr(%)";
      for (int c = 4; c <= 12; ++c) {
        if (grid.ColVisible(c)) s += std::string("\t") + kLdTitles[c - 4];
      }
      s += "\r\n";
    }
    // Every line has the title's fields, joined by tabs, no tab at its end.
    const auto join = [](const std::vector<std::string>& fields) {
      std::string line;
      for (size_t f = 0; f < fields.size(); ++f) line += (f > 0 ? "\t" : "") + fields[f];
      return line + "\r\n";
    };
    const auto ldCells = [&grid](std::vector<std::string>& fields, int iRow) {
      for (int c = 4; c <= 12; ++c) {
        if (grid.ColVisible(c)) fields.push_back(grid.Cell(c, iRow).toStdString());
      }
    };
    const int16_t iScheme = static_cast<int16_t>(form->cbIndexOutput->currentIndex());
    const int iRows = TPLook::RowCount(iScheme);
    for (size_t i = 0; i < form->Cohorts().size(); ++i) {
      const TPLook& c = form->Cohorts()[i];
      const std::vector<std::string> cohort = {std::to_string(c.GetVar1()), std::to_string(c.GetVar2())};
      const auto line = [&](const std::string& sAge) {
        std::vector<std::string> fields = cohort;
        for (const std::string& f : {sAge, "1/1/" + std::to_string(c.GetInitialYear()),
                                     "1/1/" + std::to_string(c.GetPrevalenceYear()),
                                     form->cbPage->itemText(static_cast<int>(i)).toStdString()})
          fields.push_back(f);
        return fields;
      };
      for (int r = 0; r < iRows; ++r) {
        const int16_t row = static_cast<int16_t>(r);
        std::vector<std::string> fields = line(std::to_string(iRows == 18 ? r + 1 : r));
        fields.push_back(TPLook::RowLabel(iScheme, r).GetCString());
        fields.push_back(Fixed("%f", TPLook::RowMidAge(iScheme, r)));
        fields.push_back(Fixed("%.4f", 100 * c.GetCompleteIndex(row)));
        if (bStdErr) {
          fields.push_back(!bReportedErrors                ? std::string()
                           : c.GetIndexStdErr(row) < 0     ? std::string("Error")
                                                           : Fixed("%.4f", 100 * c.GetIndexStdErr(row)));
        }
        ldCells(fields, r + 1);
        s += join(fields);
      }
      if (grid.ColVisible(8) || grid.ColVisible(10) || grid.ColVisible(12)) {
        std::vector<std::string> fields = line("All");
        for (const char* f : {"All", "N/A", "N/A"}) fields.emplace_back(f);
        if (bStdErr) fields.emplace_back("N/A");
        ldCells(fields, iRows + 1);
        s += join(fields);
      }
    }
    return s;
  }

 private:
  int m_iFiles = 0;
};

// One run per case: both age groupings, with and without the title, with
// standard errors computed, not wanted, or wanted but not computed (their
// column is then empty, so that every line has the title's columns).
TEST_F(ExportTest, RunExportsEveryRowOfEveryCohort) {
  struct Case {
    int iScheme;
    bool bTitle;
    bool bVariance;         // "Calculate Standard Error"
    double dSurvVariance;   // 0: the engine computes no standard errors
  };
  const Case cases[] = {{0, true, true, 1e-4}, {0, false, true, 1e-4}, {1, false, false, 0.0}, {1, true, true, 0.0}};
  for (const Case& k : cases) {
    SCOPED_TRACE("scheme " + std::to_string(k.iScheme) + (k.bTitle ? " title" : "") +
                 (k.bVariance ? " variance" : "") + " " + std::to_string(k.dSurvVariance));
    for (TestCohort& c : cohorts) c.dSurvVariance = k.dSurvVariance;
    Open(WriteSession("cohorts", kTestSession, cohorts));
    Select(1, "Alpha");
    Select(2, "Male");
    form->cbIndexOutput->setCurrentIndex(k.iScheme);
    form->cbVariance->setChecked(k.bVariance);
    SetYears("2000", "1990");
    form->ActionExecute->trigger();
    ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
    ASSERT_EQ(form->Cohorts().size(), 1u);
    const std::string sFile = Export(k.bTitle);
    EXPECT_EQ(sFile, Expected(k.bTitle, k.dSurvVariance > 0));
    // A few fixed points of the layout.
    const std::string sFirst = k.iScheme == 0 ? "1\t1\t1\t1/1/1990\t1/1/2000\tAlpha/Male/10-Year LDP\t0-4\t2.000000\t100.0000"
                                              : "1\t1\t0\t1/1/1990\t1/1/2000\tAlpha/Male/10-Year LDP\t0\t0.000000\t100.0000";
    EXPECT_EQ(sFile.find(sFirst), k.bTitle ? sFile.find("\r\n") + 2 : 0) << sFile.substr(0, 200);
    EXPECT_EQ(sFile.find("\tAll\t"), std::string::npos);
  }
}

// Cohorts of a run over two initial years, one value of which has no data:
// each line carries its own cohort's initial year. A later run that fails its
// checks leaves no cohort, and nothing to export.
TEST_F(ExportTest, MissingCohortsAndFailedRuns) {
  ui.yesNoAnswers.push_back(true);  // the mode change clears the selections
  form->cbMode->setCurrentIndex(0);
  emit form->cbMode->activated(0);
  ASSERT_EQ(form->Mode(), 0);
  form->cbRange->setChecked(true);
  Select(1, "Alpha ; MissingOne");
  Select(2, "Male ; Female");
  SetYears("2000", "1990");
  form->ebInitialYearEnd->setText("1991");
  form->ActionExecute->trigger();
  ASSERT_EQ(ui.dialogs.size(), 1u);
  ASSERT_EQ(form->Cohorts().size(), 4u);
  const std::string sFile = Export(true);
  EXPECT_EQ(sFile, Expected(true, false));
  EXPECT_NE(sFile.find("\t1/1/1991\t1/1/2000\tAlpha/Female/9-Year LDP\t"), std::string::npos);

  form->ebInitialYear->setText("1991");
  form->ebInitialYearEnd->setText("1990");
  form->ActionExecute->trigger();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_TRUE(form->Cohorts().empty());
  EXPECT_FALSE(form->ActionExport->isEnabled());  // nothing to export
}

// Export never writes over a file the session reads, whatever name points
// at it; a name without an extension gets ".txt"; another existing file is
// replaced only after the user says so.
TEST_F(ExportTest, RefusesTheSessionsOwnFilesAndAsksBeforeReplacing) {
  SetYears("2000", "1990");
  form->ActionExecute->trigger();
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  LdExport e;
  Import(e.Write(dir));
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink(dir / "cohorts.txt", dir / "link.txt");
  const std::string sData = ReadFile(dir / "cohorts.txt");
  const std::string sSession = ReadFile(dir / "cohorts.ini");
  const std::string sStatistics = ReadFile(dir / "stats.txt");

  const auto tryExport = [&](const std::string& sName) {
    ui.Clear();
    ui.saveFileAnswers.push_back(QString::fromStdString(sName));
    form->ActionExport->trigger();
  };
  for (const std::string& sName :
       {(dir / "cohorts.txt").string(), (dir / "cohorts").string(), (dir / "sub" / ".." / "cohorts.txt").string(),
        (dir / "link.txt").string(), (dir / "cohorts.ini").string(), (dir / "export.dic").string(),
        (dir / "stats.txt").string()}) {
    SCOPED_TRACE(sName);
    tryExport(sName);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_TRUE(ui.messages[0].text.startsWith("The results cannot be exported to")) << ui.messages[0].text.toStdString();
    EXPECT_TRUE(ui.questions.empty());
  }
  EXPECT_EQ(ReadFile(dir / "cohorts.txt"), sData);
  EXPECT_EQ(ReadFile(dir / "cohorts.ini"), sSession);
  EXPECT_EQ(ReadFile(dir / "stats.txt"), sStatistics);

  // A new name without an extension.
  ui.yesNoAnswers.push_back(false);  // no title line
  tryExport((dir / "results").string());
  EXPECT_TRUE(ui.messages.empty());
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_FALSE(ReadFile(dir / "results.txt").empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "results"));

  // An existing file of the user's: No keeps it, Yes replaces it.
  WriteText(dir / "notes.txt", "keep me");
  ui.yesNoAnswers.push_back(false);
  tryExport((dir / "notes.txt").string());
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_EQ(ui.questions[0].text, "notes.txt already exists.\nDo you want to replace it?");
  EXPECT_EQ(ReadFile(dir / "notes.txt"), "keep me");
  ui.yesNoAnswers.push_back(true);
  ui.yesNoAnswers.push_back(false);
  tryExport((dir / "notes.txt").string());
  EXPECT_EQ(ui.questions.size(), 2u);
  EXPECT_EQ(ReadFile(dir / "notes.txt"), ReadFile(dir / "results.txt"));

  // The session still runs.
  ui.Clear();
  form->ActionExecute->trigger();
  EXPECT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  EXPECT_EQ(form->Cohorts().size(), 1u);
}

// After an import the lines carry the limited-duration columns as shown, and
// each cohort ends with an All line holding the All Ages row.
TEST_F(ExportTest, ImportedCountsAddTheirColumnsAndTheAllLine) {
  LdExport e;
  Import(e.Write(dir));
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  for (bool bTitle : {true, false}) {
    SCOPED_TRACE(bTitle);
    const std::string sFile = Export(bTitle);
    EXPECT_EQ(sFile, Expected(bTitle, false));
    // The All line ends with the population sum and no tab after it.
    const std::string sAll = "1\t1\tAll\t1/1/1990\t1/1/2000\tAlpha/Male/10-Year LDP\tAll\tN/A\tN/A\tN/A\t";
    const size_t pos = sFile.find(sAll);
    ASSERT_NE(pos, std::string::npos);
    EXPECT_EQ(sFile.substr(sFile.size() - 12), "\t3800000.0\r\n");
    if (bTitle) {
      EXPECT_NE(sFile.find("\tComp # StdErr\tPop #\r\n"), std::string::npos);
    }
  }
}

// A cohort whose parameters are not validated, run without "Calculate
// non-validated indices", is not computed: the run says so, and the cohort
// has no page, no number and no line in the export.
TEST_F(ExportTest, CohortNotComputedIsSaidSoAndShowsNothing) {
  cohorts[0].iValidation = 12;  // Alpha/Male
  Open(WriteSession("cohorts", kTestSession, cohorts));
  form->cbMode->setCurrentIndex(0);
  emit form->cbMode->activated(0);
  ASSERT_EQ(form->Mode(), 0);
  form->cbNonValid->setChecked(false);
  SetYears("2000", "1990");
  const QString sNotComputed = "Alpha/Male/10-Year LDP (validation code 12)";

  // Beside a validated cohort: only that one is shown and exported.
  Select(1, "Alpha ; Beta");
  Select(2, "Male");
  form->ActionExecute->trigger();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "Not Computed");
  EXPECT_TRUE(ui.messages[0].text.contains(sNotComputed)) << ui.messages[0].text.toStdString();
  EXPECT_EQ(PageLabels(), QStringList{"Beta/Male/10-Year LDP"});
  ASSERT_EQ(form->tsGridComp->Rows(), 19);
  EXPECT_NEAR(form->tsGridComp->Cell(2, 19).toDouble(), ClosedFormIndex(87, 10, 2), 1e-3);
  ui.Clear();
  const auto table = ExportTable(Export(true));
  ASSERT_EQ(table.size(), 1u + 19u);
  for (size_t i = 1; i < table.size(); ++i) {
    EXPECT_EQ(table[i].size(), table[0].size()) << "line " << i + 1;
    EXPECT_EQ(table[i][0], "2") << "line " << i + 1;  // Beta's code
  }
  // The export says which cohort of the run it leaves out, and why.
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "Export");
  EXPECT_TRUE(ui.messages[0].text.endsWith("\n\n" + sNotComputed)) << ui.messages[0].text.toStdString();

  // Alone: no result page, no number, nothing to export.
  ui.Clear();
  Select(1, "Alpha");
  form->ActionExecute->trigger();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "Not Computed");
  EXPECT_TRUE(ui.messages[0].text.contains(sNotComputed)) << ui.messages[0].text.toStdString();
  EXPECT_TRUE(PageLabels().isEmpty());
  EXPECT_EQ(form->tsGridComp->Rows(), 0);
  EXPECT_EQ(form->tsGridRates->Rows(), 0);
  EXPECT_EQ(form->chCompleteness->Series().Count(), 0);
  EXPECT_EQ(form->chIncidence->Series().Count(), 0);
  for (QWidget* pPage : {form->tabIncidence, form->tabSurvival, form->tabCompleteness})
    EXPECT_FALSE(form->PageControl1->isTabVisible(form->PageControl1->indexOf(pPage)));
  EXPECT_FALSE(form->ActionExport->isEnabled());

  // Asked for, it is computed.
  ui.Clear();
  form->cbNonValid->setChecked(true);
  form->ActionExecute->trigger();
  EXPECT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  EXPECT_EQ(PageLabels(), QStringList{"Alpha/Male/10-Year LDP"});
  EXPECT_NEAR(form->tsGridComp->Cell(2, 19).toDouble(), ClosedFormIndex(87, 10, 2), 1e-3);
}

// A cohort computed and then refused by the engine (its incidence variance
// became 0 in a calculation of its own) keeps the rows of its earlier report:
// the export goes by the refusal, not by the rows, writes only the other
// cohort and names the refused one as left out.
TEST_F(ExportTest, CohortRefusedAfterItsRowsIsNotExported) {
  SetYears("2000", "1990");
  Select(1, "Alpha ; Beta");
  Select(2, "Male");
  form->ActionExecute->trigger();
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  ASSERT_EQ(form->Cohorts().size(), 2u);
  TCohortRecord record = DefaultCohortRecord();
  record["IncCov1_1"] = "0";
  TMemoryParameterSource source({record});
  // The form's own cohort object, as a calculation of its own leaves it.
  TPLook& alpha = const_cast<TPLook&>(form->Cohorts()[0]);
  alpha.Calculate(&source, 1);
  ASSERT_TRUE(alpha.GetIndexRefused());
  const std::string report = alpha.GetReport();
  ASSERT_GT(std::count(report.begin(), report.end(), '\n'), 10) << report;
  ui.Clear();
  const auto table = ExportTable(Export(true));
  const int16_t iScheme = static_cast<int16_t>(form->cbIndexOutput->currentIndex());
  ASSERT_EQ(table.size(), 1u + static_cast<size_t>(TPLook::RowCount(iScheme)));
  for (size_t i = 1; i < table.size(); ++i) EXPECT_EQ(table[i][0], "2") << "line " << i + 1;  // Beta's code
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "Export");
  EXPECT_TRUE(ui.messages[0].text.contains("Alpha/Male/10-Year LDP")) << ui.messages[0].text.toStdString();
}

// "Std Err (%)" holds what the run computed and nothing where it computed
// none, in the grid, on the clipboard and in the export alike: a run without
// standard errors shown after the box was ticked, and the single ages of the
// diagnosed-up-to-age analysis.
TEST_F(ExportTest, StandardErrorsAreShownOnlyWhereComputed) {
  ReopenWithStandardErrors();
  SetYears("2000", "1990");
  const auto stdErrColumn = [](const std::vector<std::vector<std::string>>& table) {
    const auto at = std::find(table[0].begin(), table[0].end(), "StandardErr(%)");
    EXPECT_NE(at, table[0].end());
    return static_cast<size_t>(at - table[0].begin());
  };
  const auto copied = [&] {
    QApplication::clipboard()->clear();
    form->tsGridComp->clearSelection();
    form->PageControl1->setCurrentWidget(form->tabCompleteness);
    form->ActionCopy->trigger();
    return ExportTable(QApplication::clipboard()->text().replace("\n", "\r\n").toStdString());
  };

  // Diagnosed up to age 19: single ages. The column holds the extended
  // prevalence's standard error, which needs imported counts: without them
  // it is empty everywhere, never 0.0000.
  form->cbAgedx->setChecked(true);
  form->ActionExecute->trigger();
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  ASSERT_EQ(form->tsGridComp->Rows(), 86);
  auto table = ExportTable(Export(true));
  auto clip = copied();
  ASSERT_EQ(table.size(), 1u + 86u);
  ASSERT_EQ(clip.size(), 1u + 86u);
  size_t s = stdErrColumn(table);
  for (int r = 1; r <= 86; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(form->tsGridComp->Cell(3, r), "");
    EXPECT_EQ(table[static_cast<size_t>(r)][s], "");
    EXPECT_EQ(clip[static_cast<size_t>(r)][2], "");
  }
  // The extended index exists only beyond L + t0 = 10 + 19 years of age, and
  // its variance with it.
  for (const char* sTitle : {"Ext Index(%)", "Ext StandardErr(%)"}) {
    const auto at = std::find(table[0].begin(), table[0].end(), sTitle);
    ASSERT_NE(at, table[0].end()) << sTitle;
    const size_t e = static_cast<size_t>(at - table[0].begin());
    const int iCol = sTitle[4] == 'I' ? 4 : 5;
    for (int r = 1; r <= 86; ++r) {
      SCOPED_TRACE(std::string(sTitle) + " " + std::to_string(r));
      const QString cell = form->tsGridComp->Cell(iCol, r);
      EXPECT_EQ(cell.isEmpty(), r - 1 <= 29);
      EXPECT_EQ(table[static_cast<size_t>(r)][e], cell.toStdString());
    }
  }

  // Run without standard errors; the box ticked afterwards and another
  // cohort shown: the column is there, and empty.
  form->cbAgedx->setChecked(false);
  ui.yesNoAnswers.push_back(true);  // the mode change clears the selections
  form->cbMode->setCurrentIndex(0);
  emit form->cbMode->activated(0);
  Select(1, "Alpha ; Beta");
  Select(2, "Male");
  SetYears("2000", "1990");
  form->cbVariance->setChecked(false);
  form->ActionExecute->trigger();
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  form->cbVariance->setChecked(true);
  form->cbPage->setCurrentIndex(1);
  emit form->cbPage->activated(1);
  ASSERT_TRUE(form->tsGridComp->ColVisible(3));
  table = ExportTable(Export(true));
  clip = copied();
  ASSERT_EQ(table.size(), 1u + 2u * 19u);
  ASSERT_EQ(clip.size(), 1u + 19u);
  s = stdErrColumn(table);
  for (size_t i = 1; i < table.size(); ++i) {
    EXPECT_EQ(table[i].size(), table[0].size()) << "line " << i + 1;
    EXPECT_EQ(table[i][s], "") << "line " << i + 1;
  }
  for (int r = 1; r <= 19; ++r) {
    EXPECT_EQ(form->tsGridComp->Cell(3, r), "") << r;
    EXPECT_EQ(form->tsGridLimDur->Cell(3, r), "") << r;
    EXPECT_EQ(clip[static_cast<size_t>(r)][2], "") << r;
  }
}

// A run of the user's own after an import computes without the imported
// counts: the import's columns and page go, and the export holds neither
// their fields nor an All line.
TEST_F(ExportTest, RunAfterAnImportDropsTheImportsColumns) {
  ReopenWithStandardErrors();
  LdExport e;
  Import(e.Write(dir));
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  ASSERT_TRUE(form->tsGridLimDur->ColVisible(7));
  ASSERT_TRUE(form->tsGridLimDur->ColVisible(8));
  ASSERT_NE(form->tsGridLimDur->Cell(7, 5), "");

  Select(1, "Beta");
  form->ActionExecute->trigger();
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  ASSERT_EQ(PageLabels(), QStringList{"Beta/Male/10-Year LDP"});
  EXPECT_FALSE(form->PageControl1->isTabVisible(form->PageControl1->indexOf(form->tabLimitedDuration)));
  for (int col = 4; col <= 12; ++col) EXPECT_FALSE(form->tsGridLimDur->ColVisible(col)) << col;
  for (int col : {7, 11}) EXPECT_EQ(Column(col), QStringList(19, QString())) << col;
  const auto table = ExportTable(Export(true));
  ASSERT_EQ(table.size(), 1u + 19u);
  EXPECT_EQ(table[0].back(), "StandardErr(%)");
  for (size_t i = 1; i < table.size(); ++i) {
    EXPECT_EQ(table[i].size(), table[0].size()) << "line " << i + 1;
    EXPECT_NE(table[i][2], "All") << "line " << i + 1;
  }
}
