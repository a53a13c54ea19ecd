// What the window shows of cohorts at the edges of the survival model, in
// the grids, on the clipboard and in the export alike: numerical standard
// errors of a steep Weibull shape, an index kept where only its standard
// error failed (and the message naming why, cohort by cohort), an All Ages
// total over rows some of which have no value, and the standard error of the
// diagnosed-up-to-age layout. The numbers are checked against the engine run
// apart on the same records.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QRadioButton>
#include <QTabWidget>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>

#include "../engine/memory_source.h"
#include "chart.h"
#include "formText.h"
#include "limDurFixture.h"

namespace {

// A cohort data file of the records given (the fields of the first, in its
// order), one line each.
std::string DataText(const std::vector<TCohortRecord>& records) {
  std::string text;
  for (const auto& [name, value] : records.front()) text += (text.empty() ? "" : ",") + name;
  text += "\r\n";
  for (const TCohortRecord& r : records) {
    std::string line;
    for (const auto& [name, value] : records.front()) line += (line.empty() ? "" : ",") + r.at(name);
    text += line + "\r\n";
  }
  return text;
}

// The session's cohort Alpha/Male with survival covariances of a fit.
TCohortRecord Cohort(const char* sPropNotCured, const char* sShape) {
  TCohortRecord r = DefaultCohortRecord();
  r["Site"] = "1";
  r["Sex"] = "1";
  r["PropNotCured"] = sPropNotCured;
  r["Shape"] = sShape;
  r["SurvCov1_2"] = "0.0002";
  r["SurvCov2_3"] = "-0.0003";
  r["SurvCov3_5"] = "0.0001";
  return r;
}

// The records split into age bands, each band's record edited.
std::vector<TCohortRecord> Bands(const TCohortRecord& base, const std::vector<std::pair<int, int>>& ages,
                                 const std::function<void(int, TCohortRecord&)>& edit) {
  std::vector<TCohortRecord> records;
  for (size_t b = 0; b < ages.size(); ++b) {
    TCohortRecord r = base;
    r["StartAge"] = std::to_string(ages[b].first);
    r["EndAge"] = std::to_string(ages[b].second);
    edit(static_cast<int>(b), r);
    records.push_back(r);
  }
  return records;
}

std::string Fixed(const char* sFormat, double dValue) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, sFormat, dValue);
  return buffer;
}

std::string Trimmed(const QString& s) { return s.trimmed().toStdString(); }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

class EdgeCohortTest : public LimDurTest {
 protected:
  // The session over these records, Alpha/Male chosen.
  void OpenRecords(const std::vector<TCohortRecord>& records) {
    m_records = records;
    WriteText(dir / "edge.ini", kTestSession);
    WriteText(dir / "edge.txt", DataText(records));
    Open((dir / "edge.ini").string());
    Select(1, "Alpha");
    Select(2, "Male");
  }
  // The engine on the same records, apart from the window.
  TPLook Engine(int16_t iScheme, bool bAnalytical, bool bNumerical, int16_t iInitial = 2000,
                int16_t iPrevalence = 2010) const {
    TMemoryParameterSource source(m_records);
    const XqString sSite("Site"), sSex("Sex"), sNone("");
    return TPLook(&source, 1, iInitial, iPrevalence, iScheme, bAnalytical, bNumerical, false, 65.0,
                  static_cast<int16_t>(m_records.size()), sSite, sSex, sNone, sNone, nullptr, nullptr, nullptr,
                  nullptr, false, 0, 0, false);
  }
  void RunWith(int iScheme, bool bNumerical) {
    form->cbIndexOutput->setCurrentIndex(iScheme);
    form->cbVariance->setChecked(true);
    (bNumerical ? form->rbNumericalVar : form->rbAnalyticalVar)->setChecked(true);
    SetYears("2010", "2000");
    ui.Clear();
    form->ActionExecute->trigger();
  }
  std::vector<std::vector<std::string>> ExportedTable() {
    const auto path = dir / ("export" + std::to_string(++m_iFiles) + ".txt");
    ui.saveFileAnswers.push_back(QString::fromStdString(path.string()));
    ui.yesNoAnswers.push_back(true);
    form->ActionExport->trigger();
    return ExportTable(ReadFile(path));
  }
  // The whole grid copied as the clipboard takes it (headings first).
  std::vector<std::vector<std::string>> Copied(TtsGrid& grid, QWidget* pPage) {
    QApplication::clipboard()->clear();
    grid.clearSelection();
    grid.setRangeSelected(QTableWidgetSelectionRange(0, 0, grid.Rows() - 1, grid.columnCount() - 1), true);
    form->PageControl1->setCurrentWidget(pPage);
    form->ActionCopy->trigger();
    return ExportTable(QApplication::clipboard()->text().replace("\n", "\r\n").toStdString());
  }
  static size_t Column(const std::vector<std::string>& titles, const char* sTitle) {
    const auto at = std::find(titles.begin(), titles.end(), sTitle);
    EXPECT_NE(at, titles.end()) << sTitle;
    return static_cast<size_t>(at - titles.begin());
  }
  // Grid, clipboard and export hold the same index and standard error in
  // every row of the completeness page.
  void ExpectSameEverywhere() {
    TtsGrid& grid = *form->tsGridComp;
    const auto table = ExportedTable();
    const auto clip = Copied(grid, form->tabCompleteness);
    // The title line, the rows, and the All line of imported counts.
    ASSERT_EQ(table.size(), static_cast<size_t>(grid.Rows()) + (form->tsGridLimDur->ColVisible(8) ? 2 : 1));
    ASSERT_EQ(clip.size(), static_cast<size_t>(grid.Rows()) + 1);
    const size_t iIndex = Column(table[0], "CompleteIndex(%)"), iStdErr = Column(table[0], "StandardErr(%)");
    const size_t cIndex = Column(clip[0], "Index (%)"), cStdErr = Column(clip[0], "Std Err (%)");
    for (int r = 1; r <= grid.Rows(); ++r) {
      SCOPED_TRACE("grid row " + std::to_string(r));
      EXPECT_EQ(table[static_cast<size_t>(r)][iIndex], Trimmed(grid.Cell(2, r)));
      EXPECT_EQ(table[static_cast<size_t>(r)][iStdErr], Trimmed(grid.Cell(3, r)));
      EXPECT_EQ(clip[static_cast<size_t>(r)][cIndex], Trimmed(grid.Cell(2, r)));
      EXPECT_EQ(clip[static_cast<size_t>(r)][cStdErr], Trimmed(grid.Cell(3, r)));
    }
  }
  // Every row of the completeness page against the engine's analytical
  // method: the same index, and a standard error within the numerical
  // method's tolerance, or "Error" exactly in the rows of failed.
  void ExpectRowsAgainst(const TPLook& analytical, int16_t iScheme, const std::set<int>& failed) {
    TtsGrid& grid = *form->tsGridComp;
    ASSERT_EQ(grid.Rows(), TPLook::RowCount(iScheme));
    for (int16_t r = 0; r < TPLook::RowCount(iScheme); ++r) {
      SCOPED_TRACE("row " + std::to_string(r));
      EXPECT_EQ(Trimmed(grid.Cell(2, r + 1)), Fixed("%.4f", 100.0 * analytical.GetCompleteIndex(r)));
      if (failed.count(r) != 0) {
        EXPECT_EQ(Trimmed(grid.Cell(3, r + 1)), "Error");
      } else {
        double dShown = 0.0;
        ASSERT_TRUE(TextToDouble(grid.Cell(3, r + 1), dShown)) << grid.Cell(3, r + 1).toStdString();
        EXPECT_NEAR(dShown, 100.0 * analytical.GetIndexStdErr(r), 1e-4 + 2e-4 * 100.0 * analytical.GetIndexStdErr(r));
      }
    }
  }

  std::vector<TCohortRecord> m_records;
  int m_iFiles = 0;
};

// Shapes of 40 and 150: the numerical standard errors exist at every age
// and equal the analytical ones; nothing is an error and no message shows.
TEST_F(EdgeCohortTest, SteepWeibullShapeHasNumericalStandardErrors) {
  for (const char* sShape : {"40", "150"}) {
    SCOPED_TRACE(sShape);
    OpenRecords({Cohort("0.5", sShape)});
    RunWith(1, true);
    ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
    ExpectRowsAgainst(Engine(1, true, false), 1, {});
    ExpectSameEverywhere();
  }
}

// Nobody cured: from 55-59 on a step above 1 leaves the model's domain, and
// the numerical derivative is taken below 1. Every row has its standard
// error, equal to the analytical one; nothing is an error and no message
// shows.
TEST_F(EdgeCohortTest, NoCureHasNumericalStandardErrors) {
  for (const char* sScale : {"0.3", "1"}) {
    SCOPED_TRACE(std::string("Scale ") + sScale);
    TCohortRecord r = Cohort("1", "1.2");
    r["Scale"] = sScale;
    OpenRecords({r});
    RunWith(0, true);
    ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
    ExpectRowsAgainst(Engine(0, true, false), 0, {});
    ExpectSameEverywhere();
  }
}

// Nobody cured with a steep shape: every diagnosis more than a few years
// before has a survival base below the smallest number, and the numerical
// derivative in the proportion not cured heads for no limit on either side
// past the follow-up. Those rows keep their indices (100.0000) and only
// their standard errors read "Error"; the message names the standard error
// of these ages, not the data, and the survival pages stay usable.
TEST_F(EdgeCohortTest, FailedStandardErrorKeepsTheIndex) {
  for (const char* sScale : {"0.3", "1"}) {
    SCOPED_TRACE(std::string("Scale ") + sScale);
    TCohortRecord r = Cohort("1", "40");
    r["Scale"] = sScale;
    OpenRecords({r});
    RunWith(0, true);
    const TPLook numerical = Engine(0, false, true);
    std::set<int> failed;
    std::string sAges;
    for (int16_t i = 0; i < 18; ++i) {
      if (!numerical.GetStdErrFailed(i)) continue;
      failed.insert(i);
      sAges += (sAges.empty() ? "" : ", ") + std::string(TPLook::RowLabel(0, i).GetCString());
    }
    ASSERT_EQ(failed.count(16) + failed.count(17), 2u);
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].caption, "Standard Error Not Computed");
    const std::string text = ui.messages[0].text.toStdString();
    // The rows failed because their quotients drift on (see above), which
    // the box says, and not that the model has no value.
    EXPECT_EQ(text,
              "The standard error of the completeness index could not be computed at these ages. The indices are "
              "computed and shown; these ages' standard errors read \"Error\".\n\nThe step search of the numerical "
              "derivative did not settle: as its step was halved, the difference quotients never came to agree, or "
              "the step became too small to change the parameter.\n\nAlpha/Male/10-Year LDP: " +
                  sAges + "\n");
    for (int i : failed)
      EXPECT_EQ(numerical.GetStdErrFailure(static_cast<int16_t>(i)), TPLook::kStdErrNotSettled) << "row " << i;
    EXPECT_EQ(text.find("data"), std::string::npos) << text;
    EXPECT_EQ(Trimmed(form->tsGridComp->Cell(2, 17)), "100.0000");
    EXPECT_EQ(Trimmed(form->tsGridComp->Cell(3, 17)), "Error");
    ExpectRowsAgainst(Engine(0, true, false), 0, failed);
    // Every row has its point on the chart, and the survival view is on.
    EXPECT_EQ(form->chCompleteness->Series().Count(), 18);
    EXPECT_TRUE(form->cmbView->isEnabled());
    ExpectSameEverywhere();
  }
}

// A standard error whose step search finds no step with a value, beside one
// whose quotients did not settle: the box names each cohort's ages under
// its own reason. Alpha/Male is cured in part from 30 on, where the Scale
// is 1e16; below 30 a proportion not cured of 1.5 under a Scale of 0.01
// keeps the survival base above 0 (w below 1.1), and the Scale's standard
// error of 100 makes a first step of 1. A step up makes w large and the base
// negative, a step down makes the Scale negative: the survival model has no
// value on either side, and the search, once out of the domain, halves its
// step only while the step still changes the largest Scale (1e16 + 0.5 is
// 1e16), so it tries no smaller one. Its rows 10-14 to 25-29 fail so; the older rows take the covariance of
// 30-87 and have their standard errors. Alpha/Female, nobody cured with a
// steep shape, has ages whose quotients did not settle (see above).
TEST_F(EdgeCohortTest, NoValueAndNotSettledEachUnderItsReason) {
  TCohortRecord base = DefaultCohortRecord();
  base["Site"] = "1";
  base["Sex"] = "1";
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j) base["SurvCov" + std::to_string(i) + "_" + std::to_string(j)] = "0";
  const std::vector<TCohortRecord> male = Bands(base, {{0, 29}, {30, 87}}, [](int b, TCohortRecord& r) {
    r["PropNotCured"] = b == 0 ? "1.5" : "0.5";
    r["Scale"] = b == 0 ? "0.01" : "1e16";
    r["SurvCov2_2"] = b == 0 ? "1e4" : "0";
  });
  TCohortRecord female = Cohort("1", "40");
  female["Sex"] = "2";
  female["Scale"] = "1";
  // Each cohort by the engine apart: the ages of each reason.
  const auto failedAges = [](const std::vector<TCohortRecord>& records, TPLook::TStdErrFailure why) {
    TMemoryParameterSource source(records);
    const XqString sSite("Site"), sSex("Sex"), sNone("");
    const TPLook c(&source, 1, 2000, 2010, 0, false, true, false, 65.0, static_cast<int16_t>(records.size()), sSite,
                   sSex, sNone, sNone, nullptr, nullptr, nullptr, nullptr, false, 0, 0, false);
    EXPECT_EQ(c.GetCalcError(), 0);
    std::string sAges;
    for (int16_t i = 0; i < TPLook::RowCount(0); ++i)
      if (c.GetStdErrFailure(i) == why)
        sAges += (sAges.empty() ? "" : ", ") + std::string(TPLook::RowLabel(0, i).GetCString());
    return sAges;
  };
  ASSERT_EQ(failedAges(male, TPLook::kStdErrNoValue), "10-14, 15-19, 20-24, 25-29");
  ASSERT_EQ(failedAges(male, TPLook::kStdErrNotSettled), "");
  const std::string sFemale = failedAges({female}, TPLook::kStdErrNotSettled);
  ASSERT_FALSE(sFemale.empty());
  ASSERT_EQ(failedAges({female}, TPLook::kStdErrNoValue), "");

  std::vector<TCohortRecord> records = male;
  records.push_back(female);
  OpenRecords(records);
  Select(2, "Male ; Female");
  RunWith(0, true);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "Standard Error Not Computed");
  EXPECT_EQ(ui.messages[0].text.toStdString(),
            "The standard error of the completeness index could not be computed at these ages. The indices are "
            "computed and shown; these ages' standard errors read \"Error\".\n\nThe step search of the numerical "
            "derivative did not settle: as its step was halved, the difference quotients never came to agree, or "
            "the step became too small to change the parameter.\n\nAlpha/Female/10-Year LDP: " +
                sFemale +
                "\n\nThe numerical derivative found no step at which the survival model has a value.\n\n"
                "Alpha/Male/10-Year LDP: 10-14, 15-19, 20-24, 25-29\n");
}

// Age bands nobody cured, with a steep shape, between two bands with cures:
// the rows whose step search fails lie among rows that have standard
// errors, and each keeps its index.
TEST_F(EdgeCohortTest, FailedRowsAmongComputedRowsKeepTheirIndices) {
  const char* const sProp[3] = {"0", "1", "0.5"};
  OpenRecords(Bands(Cohort("0.5", "1.2"), {{0, 29}, {30, 59}, {60, 87}}, [&](int b, TCohortRecord& r) {
    r["PropNotCured"] = sProp[b];
    if (b == 1) r["Shape"] = "40";
  }));
  RunWith(2, true);
  const TPLook numerical = Engine(2, false, true);
  std::set<int> failed;
  for (int16_t r = 0; r < 86; ++r)
    if (numerical.GetStdErrFailed(r)) failed.insert(r);
  // Rows with standard errors beyond the follow-up on both sides of the
  // failed ones (34 to 80): the fixture shows the case.
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.count(11) + failed.count(85), 0u);
  ExpectRowsAgainst(Engine(2, true, false), 2, failed);
  ExpectSameEverywhere();
}

// A proportion not cured of 3 from the age band 25-29 on (a survival base
// below 0 beyond a year and a half): those ages have no index, and the
// imported counts there have no complete prevalence. The All Ages total of
// complete prevalence over them has no value either: N/A in the grid, on the
// clipboard and in the export, beside the limited-duration total.
TEST_F(EdgeCohortTest, AllAgesTotalOverRowsWithoutValueIsNotAvailable) {
  OpenRecords(Bands(Cohort("0.5", "1.2"), {{0, 24}, {25, 87}},
                    [](int b, TCohortRecord& r) { r["PropNotCured"] = b == 0 ? "0.5" : "3"; }));
  form->cbVariance->setChecked(false);
  ui.Clear();
  LdExport e;
  Import(e.Write(dir));
  TtsGrid& grid = *form->tsGridLimDur;
  ASSERT_EQ(grid.Rows(), 20);
  ASSERT_TRUE(grid.ColVisible(10));
  // Rows 25-29 and older: no complete prevalence.
  for (int r = 7; r <= 19; ++r) EXPECT_EQ(grid.Cell(10, r), "N/A") << r;
  EXPECT_NE(grid.Cell(10, 2), "N/A");
  EXPECT_EQ(grid.Cell(1, 20), "All Ages");
  EXPECT_EQ(Trimmed(grid.Cell(8, 20)), "19000");
  for (int c : {6, 10, 11}) EXPECT_EQ(grid.Cell(c, 20), "N/A") << c;
  EXPECT_NE(grid.Cell(4, 20), "N/A");

  const auto table = ExportedTable();
  const auto& all = table.back();
  ASSERT_EQ(all[0], "1");
  ASSERT_EQ(all[2], "All");
  EXPECT_EQ(all[Column(table[0], "Complete #")], "N/A");
  EXPECT_EQ(all[Column(table[0], "Complete %")], "N/A");
  EXPECT_EQ(Trimmed(QString::fromStdString(all[Column(table[0], "Lim Dur #")])), "19000");
  const auto clip = Copied(grid, form->tabLimitedDuration);
  ASSERT_EQ(clip.size(), 21u);
  EXPECT_EQ(clip[20][Column(clip[0], "Complete #")], "N/A");
  EXPECT_EQ(clip[20][Column(clip[0], "Complete %")], "N/A");
}

// Diagnosed up to age 19 with single ages and analytical standard errors:
// after a diagnosed-up-to-age import, "Std Err (%)" holds the square root of
// the extended prevalence's variance (a count, not multiplied by 100) at
// every age; the extended index and its cells only beyond L + t0 = 29. A run
// without imported counts computes no extended prevalence: the column is
// empty, never 0.0000. The grid, the clipboard and the export agree.
TEST_F(EdgeCohortTest, DiagnosedUpToAgeShowsTheExtendedPrevalenceError) {
  OpenRecords({Cohort("0.5", "1.2")});
  form->cbAgedx->setChecked(true);
  form->cbVariance->setChecked(true);
  form->rbAnalyticalVar->setChecked(true);
  ASSERT_TRUE(form->cbVariance->isEnabled());
  ASSERT_TRUE(form->cbVariance->isVisibleTo(form->tabCohort));
  const LdExport e = LdExport::SingleAgesUpTo300();
  ui.Clear();
  Import(e.Write(dir));
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  TtsGrid& grid = *form->tsGridComp;
  ASSERT_EQ(grid.Rows(), 86);
  ASSERT_TRUE(grid.ColVisible(3));
  const TPLook& c = form->Cohorts()[0];
  int iShown = 0;
  for (int16_t r = 0; r < 86; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    const double v = c.GetExtPrevalenceVariance(r);
    const std::string sCell = Trimmed(grid.Cell(3, r + 1));
    if (v < 0 || std::isnan(v)) {
      EXPECT_EQ(sCell, "Error");
    } else {
      EXPECT_EQ(sCell, Fixed("%.4f", std::sqrt(v)));
      ++iShown;
    }
    EXPECT_EQ(Trimmed(form->tsGridLimDur->Cell(3, r + 1)), sCell);
    const bool bExtended = TPLook::RowMidAge(2, r) > 10 + 19;
    for (int col : {4, 5, 6}) EXPECT_EQ(grid.Cell(col, r + 1).isEmpty(), !bExtended) << col;
  }
  EXPECT_GT(iShown, 80);
  // Below the registry's ten years every case is counted: the extended count
  // is the count up to age 19, and its error the count's square root.
  EXPECT_EQ(Trimmed(grid.Cell(3, 6)), Fixed("%.4f", std::sqrt(300.0)));
  ExpectSameEverywhere();
  const auto table = ExportedTable();
  const char* const sExtTitles[3] = {"Ext Index(%)", "Ext StandardErr(%)", "Ext Covariance(%)"};
  for (int k = 0; k < 3; ++k) {
    const size_t e = Column(table[0], sExtTitles[k]);
    for (int r = 1; r <= 86; ++r)
      EXPECT_EQ(table[static_cast<size_t>(r)][e], grid.Cell(4 + k, r).toStdString()) << sExtTitles[k] << " " << r;
  }

  // Executed again without imported counts: nothing to show.
  ui.Clear();
  form->ActionExecute->trigger();
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  ASSERT_EQ(grid.Rows(), 86);
  for (int r = 1; r <= 86; ++r) EXPECT_EQ(grid.Cell(3, r), "") << r;
  ExpectSameEverywhere();
}
