// The results export, compared byte for byte with the file a run should give:
// the optional title line, one line per output row of every cohort, the
// totals line after each cohort when imported counts are shown, CR LF ends.
#include <QCheckBox>
#include <QComboBox>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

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
