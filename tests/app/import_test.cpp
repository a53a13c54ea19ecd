// The limited-duration import driven from the action: the checks of the
// dictionary and its statistics file, the reading of the rows, the re-run and
// the page "Prevalence Estimates".
#include <QCheckBox>
#include <QTabWidget>
#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "ldReader.h"
#include "limDurFixture.h"

namespace {

const char* const kIncorrect = "Limited Duration Prevalence import file is in an incorrect format.";

bool TabShown(TMainForm* form, QWidget* page) {
  return form->PageControl1->isTabVisible(form->PageControl1->indexOf(page));
}

QString Fixed(const char* sFormat, double dValue) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, sFormat, dValue);
  return buffer;
}

}  // namespace

TEST(LimDurFields, PercentAndCountTexts) {
  // NaN: the text is no number and is refused, never read as 0.
  const double kNo = std::nan("");
  struct Case {
    const char* sText;
    double dPercent;
    double dCount;
  };
  const Case cases[] = {
      {"12.5%", 12.5, kNo},   {"12.5", 12.5, 12.5},  // a field without a flag keeps its digits
      {"12.5%*", 12.5, kNo},  {"7% ", 7.0, kNo},     {" 3.25%", 3.25, kNo},  {" 12 ", 12.0, 12.0},
      {"1,234", kNo, 1234.0}, {"1,234.5", kNo, 1234.5},  // only counts lose their commas
      {"abc", kNo, kNo},      {"", kNo, kNo},        {"%", kNo, kNo},        {"n/a", kNo, kNo},
      {"12abc", kNo, kNo},    {"-", kNo, kNo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sText);
    using Reader = bool (*)(const char*, double&);
    for (const auto& [read, dExpected] : {std::pair<Reader, double>{LdPercentValue, c.dPercent},
                                          std::pair<Reader, double>{LdCountValue, c.dCount}}) {
      double dValue = -7.0;
      const bool bNumber = read(c.sText, dValue);
      EXPECT_EQ(bNumber, !std::isnan(dExpected));
      EXPECT_DOUBLE_EQ(dValue, bNumber ? dExpected : -7.0);
    }
  }
}

// Every way a dictionary or its statistics file is refused, with the message
// and caption the user sees. A refused import changes nothing: no run, the
// years and pages of the last run stay, nothing is held afterwards.
TEST_F(LimDurTest, RefusedFilesShowTheirMessageAndChangeNothing) {
  SetYears("2001", "1991");
  form->ActionExecute->trigger();
  ASSERT_EQ(form->cbPage->count(), 1);
  const QString page = form->cbPage->itemText(0);

  using Edit = std::function<void(LdExport&)>;
  struct Case {
    const char* sName;
    Edit edit;
    const char* sMessage;
    const char* sCaption;
    bool bChildhood = false;
  };
  const auto manyRows = [](LdExport& e) {
    e.iAgeGroups = 86;
    e.variables[2] = "Var2Name=Age recode with single ages and 85+";
    e.variables.push_back("Var8BName=Age at diagnosis");
    e.sMoreSections = "[Format=Selector]\n0=Over\n1=Up to\n";
    for (int k = 0; k < 100; ++k) e.lines.push_back(LdExport::RowText(k, LdRow{}) + "\t1");
  };
  // The statistics rows with one cell of one age group replaced.
  const auto withCell = [](int iGroup, std::string LdRow::*pCell, const char* sValue) {
    return [=](LdExport& e) {
      for (int g = 0; g < e.iAgeGroups; ++g) {
        LdRow row;
        if (g == iGroup) row.*pCell = sValue;
        e.lines.push_back(LdExport::RowText(g, row));
      }
    };
  };
  const Case cases[] = {
      {"wrong type", [](LdExport& e) { e.sType = "Survival"; },
       "Dictionary file does not exist, or is not a valid Limited-Duration Prevalence import file.", "File Not Found"},
      {"statistics file missing", [](LdExport& e) { e.bWriteStatistics = false; e.sOutput = "gone.txt"; },
       "Output file referenced in Dictionary file is not found.", "File Not Found"},
      {"two cohorts", [](LdExport& e) { e.sMoreSections = "[Format=Sex]\n1=Male\n2=Female\n"; },
       "Only one cohort is acceptable in the Limited-Duration Prevalence file.  Please edit file so only one "
       "combination of Site/Sex/Race is included.",
       "File Not Compatible"},
      {"one cohort for a childhood analysis", [](LdExport&) {},
       "Limited-Duration Prevalence file is not in proper format for childhood cancer analysis.", "File Not Compatible",
       true},
      {"no age variable", [](LdExport& e) { e.variables.erase(e.variables.begin() + 2); }, kIncorrect,
       "Incorrect File Format"},
      {"age variable on the first line", [](LdExport& e) { e.variables.erase(e.variables.begin(), e.variables.begin() + 2); },
       kIncorrect, "Incorrect File Format"},
      {"17 age groups", [](LdExport& e) { e.iAgeGroups = 17; },
       "Dictionary file is not valid as a Limited-Duration Prevalence import file.", "File Not Compatible"},
      {"20 age groups", [](LdExport& e) { e.iAgeGroups = 20; }, kIncorrect, "Incorrect File Format"},
      {"87 age groups", [](LdExport& e) { e.iAgeGroups = 87; }, kIncorrect, "Incorrect File Format"},
      {"column the rows lack", [](LdExport& e) { e.variables.push_back("Var9Name=Lost"); },
       "Line 2 of \"stats.txt\" has 7 fields; the dictionary \"export.dic\" puts the Lost in field 9.",
       "Incorrect File Format"},
      {"selectors out of order", manyRows,
       "Line 2 of \"stats.txt\" has the selector 1 where 0 was expected: each age group needs a row with the selector 0 "
       "followed by one with the selector 1.",
       "Incorrect File Format", true},
      {"statistics file cut short", [](LdExport& e) { for (int g = 0; g < 10; ++g) e.lines.push_back(LdExport::RowText(g, LdRow{})); },
       "\"stats.txt\" ends at line 11 after 10 of the 19 data rows that the 19 age groups of the dictionary "
       "\"export.dic\" call for; a row for the age group \"Group 10\" was expected next.",
       "Incorrect File Format"},
      {"year too long for its edit", [](LdExport& e) { e.sPrevYear = "20000"; }, kIncorrect, "Incorrect File Format"},
      // A statistic that is no number is refused where it stands.
      {"population that is no number", withCell(5, &LdRow::sPopulation, "n/a"),
       "Line 7 of \"stats.txt\", field 7 (Population): \"n/a\" is not a number.", "Incorrect File Format"},
      {"count that is no number", withCell(0, &LdRow::sCount, "abc"),
       "Line 2 of \"stats.txt\", field 3 (Count): \"abc\" is not a number.", "Incorrect File Format"},
      {"percent that is no number", withCell(18, &LdRow::sPercent, "~"),
       "Line 20 of \"stats.txt\", field 5 (Crude Percent): \"~\" is not a number.", "Incorrect File Format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    ui.Clear();
    form->cbAgedx->setChecked(c.bChildhood);
    LdExport e;
    c.edit(e);
    Import(e.Write(dir));
    ASSERT_EQ(ui.messages.size(), 1u);
    // The system's text first, then which file and what was expected.
    const QString text = ui.messages[0].text;
    EXPECT_TRUE(text.startsWith(c.sMessage)) << text.toStdString();
    EXPECT_TRUE(text.contains("\"export.dic\"") || text.contains("\"stats.txt\"")) << text.toStdString();
    if (c.bChildhood && std::string(c.sName) == "one cohort for a childhood analysis") {
      EXPECT_TRUE(text.contains("two rows per age group")) << text.toStdString();
    }
    EXPECT_EQ(ui.messages[0].caption.toStdString(), c.sCaption);
    EXPECT_EQ(ui.messages[0].icon, UiServices::Icon::None);
    EXPECT_EQ(form->ebPrevYear->text(), "2001");
    EXPECT_EQ(form->ebInitialYear->text(), "1991");
    EXPECT_EQ(form->cbPage->count(), 1);
    EXPECT_EQ(form->cbPage->itemText(0), page);
    EXPECT_FALSE(TabShown(form, form->tabLimitedDuration));
    EXPECT_FALSE(form->LimDurImported());
  }

  // A dictionary that does not exist is created empty and refused like one of
  // another type; an empty statistics file has no data.
  ui.Clear();
  form->cbAgedx->setChecked(false);
  Import((dir / "missing.dic").string());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "File Not Found");
  EXPECT_TRUE(std::filesystem::exists(dir / "missing.dic"));
  ui.Clear();
  LdExport empty;
  const std::string sEmpty = empty.Write(dir);
  WriteText(dir / "stats.txt", "");
  Import(sEmpty);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_TRUE(ui.messages[0].text.startsWith("Output file referenced in Dictionary file has no data.\n\nThe statistics "
                                             "file \"stats.txt\" that the dictionary \"export.dic\" names is empty"))
      << ui.messages[0].text.toStdString();
  EXPECT_EQ(ui.messages[0].caption, "Data Not Found");

  // Binary junk in place of the statistics: the file, the line and what a
  // statistics file should be.
  ui.Clear();
  WriteText(dir / "stats.txt", std::string("\x89PNG\r\x1a\n\0\0\0\rIHDR\x08\x02", 17));
  Import(sEmpty);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_TRUE(ui.messages[0].text.startsWith("Line 1 of the statistics file \"stats.txt\" (named by the dictionary "
                                             "\"export.dic\") cannot be read as text: "))
      << ui.messages[0].text.toStdString();
  EXPECT_TRUE(ui.messages[0].text.contains("one line per age group")) << ui.messages[0].text.toStdString();
  EXPECT_FALSE(form->LimDurImported());
}

// A whole import: the years and the age grouping come from the dictionary,
// the job runs again with the counts, and the page shows limited-duration
// and complete prevalence by age group and for all ages.
TEST_F(LimDurTest, ImportRerunsTheJobAndFillsThePrevalenceEstimates) {
  LdExport e;
  e.iAgeGroups = 18;
  LdRow special;
  special.sPercent = "12.5%";
  special.sCount = "1,234";
  special.sPopulation = "9,872";
  special.sCountSE = "1,001.5";
  for (int g = 0; g < 18; ++g) {
    LdRow row;
    row.sCount = std::to_string(100 * (g + 1));
    row.sPercent = std::to_string(g + 1) + ".25%";
    row.sPopulation = std::to_string(10000 + g);
    e.lines.push_back(LdExport::RowText(g, g == 17 ? special : row));
  }
  e.lines.push_back("Total\t\t99999");  // not a data row: the reading has already stopped
  Import(e.Write(dir));
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();

  EXPECT_EQ(form->ebPrevYear->text(), "2000");
  EXPECT_EQ(form->ebInitialYear->text(), "1990");
  EXPECT_EQ(form->ebDurationBegin->text(), "10");
  EXPECT_EQ(form->cbIndexOutput->currentIndex(), 0);
  EXPECT_TRUE(form->LimDurImported());
  EXPECT_FALSE(form->FractionalCounts());
  EXPECT_TRUE(TabShown(form, form->tabLimitedDuration));
  EXPECT_EQ(form->PageControl1->currentWidget(), form->tabCompleteness);
  ASSERT_EQ(form->Cohorts().size(), 1u);
  const TPLook& c = form->Cohorts()[0];
  for (int g = 0; g < 18; ++g) EXPECT_DOUBLE_EQ(c.GetPopulation(static_cast<int16_t>(g)), g == 17 ? 9872.0 : 10000 + g);

  ASSERT_EQ(form->tsGridLimDur->Rows(), 19);
  for (int col = 4; col <= 12; ++col) EXPECT_TRUE(form->tsGridLimDur->ColVisible(col)) << col;
  const QStringList percent = Column(4), complete = Column(6), count = Column(8), countSE = Column(9),
                    completeCount = Column(10), population = Column(12);
  for (int g = 0; g < 18; ++g) {
    SCOPED_TRACE(g);
    const double R = c.GetCompleteIndex(static_cast<int16_t>(g));
    const double dPercent = g == 17 ? 12.5 : g + 1.25;
    const double dCount = g == 17 ? 1234.0 : 100.0 * (g + 1);
    EXPECT_EQ(percent[g], Fixed("%7.4f", dPercent));
    EXPECT_EQ(complete[g], Fixed("%7.4f", dPercent / R));
    EXPECT_EQ(count[g], Fixed("%7.0f", dCount));
    EXPECT_EQ(completeCount[g], Fixed("%7.0f", dCount / R));
    EXPECT_EQ(population[g], Fixed("%7.1f", g == 17 ? 9872.0 : 10000 + g));
  }
  EXPECT_EQ(countSE[17], "1001.5");

  // All ages: the sums of the rounded cells shown above.
  double S8 = 0, S10 = 0, S12 = 0;
  for (int g = 0; g < 18; ++g) {
    S8 += count[g].toDouble();
    S10 += completeCount[g].toDouble();
    S12 += population[g].toDouble();
  }
  EXPECT_EQ(form->tsGridLimDur->Cell(1, 19), "All Ages");
  for (int col : {2, 3, 5, 7, 9}) EXPECT_EQ(form->tsGridLimDur->Cell(col, 19), "N/A") << col;
  EXPECT_EQ(count[18], Fixed("%7.0f", S8));
  EXPECT_EQ(completeCount[18], Fixed("%7.0f", S10));
  EXPECT_EQ(population[18], Fixed("%7.1f", S12));
  EXPECT_EQ(percent[18], Fixed("%7.4f", S8 / S12 * 100));
  EXPECT_EQ(complete[18], Fixed("%7.4f", S10 / S12 * 100));
  EXPECT_EQ(form->tsGridLimDur->Cell(11, 19), "N/A");  // no variance of all ages without standard errors
}

// Counts with decimals on any row are shown with their decimals everywhere;
// without a population column the All Ages row has no percentages.
TEST_F(LimDurTest, FractionalCountsAndNoPopulation) {
  LdExport e;
  e.variables = {"Var1Name=Page type", "Var2Format=Age groups", "Var2Name=Age recode with <1 year olds",
                 "Var3Name=Count"};
  for (int g = 0; g < 19; ++g) e.lines.push_back("0\t" + std::to_string(g) + (g == 3 ? "\t10.5" : "\t7"));
  Import(e.Write(dir));
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  EXPECT_TRUE(form->FractionalCounts());
  const QStringList count = Column(8);
  ASSERT_EQ(count.size(), 20);
  EXPECT_EQ(count[0], "    7.0");
  EXPECT_EQ(count[3], "   10.5");
  EXPECT_EQ(count[19], Fixed("%7.1f", 18 * 7 + 10.5));
  for (int col : {4, 5, 6, 9, 12}) EXPECT_FALSE(form->tsGridLimDur->ColVisible(col)) << col;
  for (int col : {2, 3, 4, 5, 7, 9}) EXPECT_EQ(form->tsGridLimDur->Cell(col, 20), "N/A") << col;
  EXPECT_EQ(form->tsGridLimDur->Cell(6, 20), "");
  EXPECT_EQ(form->tsGridLimDur->Cell(12, 20), "");
  EXPECT_EQ(form->Cohorts()[0].GetPopulation(0), 0.0);  // no population was passed on
}

// A dictionary without percent or count columns only takes the years.
TEST_F(LimDurTest, NoStatisticColumnsTakesOnlyTheYears) {
  LdExport e;
  e.variables = {"Var1Name=Page type", "Var2Format=Age groups", "Var2Name=Age recode with <1 year olds",
                 "Var3Name=Population"};
  Import(e.Write(dir));
  EXPECT_TRUE(ui.messages.empty());
  EXPECT_EQ(form->ebPrevYear->text(), "2000");
  EXPECT_EQ(form->ebInitialYear->text(), "1990");
  EXPECT_TRUE(form->Cohorts().empty());
  EXPECT_FALSE(form->LimDurImported());
}

// An import whose re-run fails leaves the last run's cohorts, pages and years
// and shows the failure; so does one whose cohort is not in the data file.
TEST_F(LimDurTest, FailedRerunChangesNothing) {
  SetYears("2001", "1991");
  form->ActionExecute->trigger();
  ASSERT_EQ(form->Cohorts().size(), 1u);
  const QString index = form->tsGridComp->Cell(2, 19);

  LdExport bad;
  bad.sPrevYear = "1700";
  Import(bad.Write(dir));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "ERROR");
  EXPECT_TRUE(ui.messages[0].text.startsWith("Invalid initial year")) << ui.messages[0].text.toStdString();

  ui.Clear();
  Select(1, "MissingOne");
  Import(LdExport{}.Write(dir));
  ASSERT_EQ(ui.dialogs.size(), 1u);  // the cohort was not found
  EXPECT_EQ(ui.dialogs[0].listItems, QStringList{"MissingOne/Male (1/1/1990)"});

  EXPECT_EQ(form->ebPrevYear->text(), "2001");
  EXPECT_EQ(form->ebInitialYear->text(), "1991");
  ASSERT_EQ(form->Cohorts().size(), 1u);
  EXPECT_EQ(form->Cohorts()[0].GetInitialYear(), 1991);
  EXPECT_EQ(form->cbPage->count(), 1);
  EXPECT_EQ(form->tsGridComp->Cell(2, 19), index);
  EXPECT_TRUE(form->ActionExport->isEnabled());
  EXPECT_FALSE(TabShown(form, form->tabLimitedDuration));
  EXPECT_FALSE(form->LimDurImported());
  EXPECT_TRUE(form->ActionExecute->isEnabled());
}

// The shipped sample export imports into its cohort of the sample session.
TEST_F(MainWindowTest, ShippedSampleImportsIntoItsCohort) {
  Open(VELMORA_SOURCE_DIR "/data/data.ini");
  Select(1, "Colon and Rectum");
  Select(2, "Male");
  Select(3, "White");
  ui.openFileAnswers.push_back(VELMORA_SOURCE_DIR "/data/ldp_sample.dic");
  ASSERT_TRUE(form->ActionLimDur->isEnabled());
  form->ActionLimDur->trigger();
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  EXPECT_TRUE(ui.dialogs.empty());
  EXPECT_EQ(form->cbPage->itemText(0), "Colon and Rectum/Male/White/25-Year LDP");
  ASSERT_EQ(form->tsGridLimDur->Rows(), 20);
  EXPECT_EQ(form->tsGridLimDur->Cell(1, 20), "All Ages");
  EXPECT_EQ(form->tsGridLimDur->Cell(8, 20).trimmed(), "7252");
  EXPECT_EQ(form->tsGridLimDur->Cell(12, 20).trimmed(), "2326800.0");
  // Complete prevalence exceeds the limited-duration count where the old
  // were diagnosed before the 25 years, and never falls below it.
  for (int r = 1; r <= 19; ++r)
    EXPECT_GE(form->tsGridLimDur->Cell(10, r).toDouble(), form->tsGridLimDur->Cell(8, r).toDouble()) << r;
  EXPECT_GT(form->tsGridLimDur->Cell(10, 20).toDouble(), 7252.0);
  EXPECT_GT(form->tsGridLimDur->Cell(11, 19).toDouble(), 0.0);  // standard errors by age group
}

// A session and a dictionary saved with a byte-order mark right before
// their first section, as some editors save UTF-8, are read as they are.
TEST_F(LimDurTest, FilesBeginningWithAByteOrderMarkAreRead) {
  const std::string kMark = "\xEF\xBB\xBF";
  WriteText(dir / "marked.ini", kMark + kTestSession);
  WriteText(dir / "marked.txt", CohortDataText(cohorts));
  ui.Clear();
  Open((dir / "marked.ini").string());
  EXPECT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  ASSERT_EQ(form->tsGridVars->Rows(), 2);
  EXPECT_EQ(form->tsGridVars->Cell(1, 1), "Site");
  Select(1, "Alpha");
  Select(2, "Male");
  LdExport e;
  WriteText(dir / "marked.dic", kMark + e.DictionaryText());
  WriteText(dir / "stats.txt", e.StatisticsText());
  Import((dir / "marked.dic").string());
  EXPECT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  EXPECT_EQ(PageLabels(), QStringList{"Alpha/Male/10-Year LDP"});
  EXPECT_TRUE(form->PageControl1->isTabVisible(form->PageControl1->indexOf(form->tabLimitedDuration)));
  EXPECT_EQ(form->tsGridLimDur->Cell(8, 1).trimmed(), "1000");
}

// A dictionary or a session whose lines end in a lone CR, and a cohort data
// file gone while its session is open, are named in their message.
TEST_F(LimDurTest, UnreadableFilesAreNamed) {
  const auto loneCR = [](std::string sText) {
    std::replace(sText.begin(), sText.end(), '\n', '\r');
    return sText;
  };
  WriteText(dir / "lonecr.dic", loneCR(LdExport{}.DictionaryText()));
  ui.Clear();
  Import((dir / "lonecr.dic").string());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "ERROR");
  EXPECT_TRUE(ui.messages[0].text.startsWith("The dictionary \"lonecr.dic\" cannot be read: ")) << ui.messages[0].text.toStdString();
  EXPECT_TRUE(ui.messages[0].text.contains("LF or CR LF")) << ui.messages[0].text.toStdString();
  EXPECT_FALSE(form->LimDurImported());

  std::filesystem::remove(dir / "cohorts.txt");
  ui.Clear();
  SetYears("2000", "1990");
  form->ActionExecute->trigger();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "ERROR");
  EXPECT_TRUE(ui.messages[0].text.startsWith("CSV File does not exist.\n\nThe cohort data file \"cohorts.txt\" of the "
                                             "session file \"cohorts.ini\" is not in the folder"))
      << ui.messages[0].text.toStdString();

  WriteText(dir / "lonecr.ini", loneCR(kTestSession));
  ui.Clear();
  Open((dir / "lonecr.ini").string());
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "ERROR");
  EXPECT_TRUE(ui.messages[0].text.startsWith("The session file \"lonecr.ini\" cannot be read: "))
      << ui.messages[0].text.toStdString();
  EXPECT_EQ(form->tsGridVars->Rows(), 2);  // the open session stays
}
