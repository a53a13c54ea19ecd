// What the window shows of a cohort whose index the engine refuses to
// compute (an incidence variance of 0, or Scale and Shape both 0 in its first
// record), on the shipped sample session: the "Error in data" box names the
// cohort, the field and the line; the cohort keeps its page, in cohort order,
// and the page holds no number the engine did not compute, in the grid, on
// the chart, on the clipboard and in the export alike; Export names it as
// left out, and with no computed index at all writes no file.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "chart.h"
#include "limDurFixture.h"

namespace {

// Columns of the sample data file.
constexpr int kIncCov11 = 18, kScale = 51, kShape = 52;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text with field iField (from 0) of the file's line iLine (from 1) set.
std::string SetField(std::string text, int iLine, int iField, const std::string& sValue) {
  size_t start = 0;
  for (int l = 1; l < iLine; ++l) start = text.find('\n', start) + 1;
  for (int f = 0; f < iField; ++f) start = text.find(',', start) + 1;
  const size_t end = text.find_first_of(",\n", start);
  return text.replace(start, end - start, sValue);
}

bool IsNumber(const QString& text) {
  bool bNumber = false;
  text.trimmed().toDouble(&bNumber);
  return bNumber;
}

const char* const kHeader =
    "There is an error with the data for the following cohort(s) which prevents a completeness index from being "
    "calculated:\n\n";

const char* const kNothingToExport =
    "There is nothing to export: no completeness index was computed for any cohort of the last run.\n\n";

std::string NoIncidenceModel(const std::string& sPage, int iLine) {
  return sPage + ": The field \"IncCov1_1\" on line " + std::to_string(iLine) +
         " of \"data.txt\" is 0. It is the variance of the incidence coefficient \"Inc1\", and 0 there marks the "
         "cohort as having no incidence model.";
}

std::string NoSurvivalModel(const std::string& sPage, int iLine) {
  return sPage + ": The fields \"Scale\" and \"Shape\" on line " + std::to_string(iLine) +
         " of \"data.txt\" are both 0, which marks the cohort as having no survival model.";
}

// A field of a survival parameter set outside the model's domain.
std::string OutsideTheModel(const std::string& sPage, const char* sField, int iLine, const char* sValue) {
  const std::string sWhy = std::string(sField) == "Shape"
                               ? "a shape must be above 0."
                               : "a scale below 1e-10 is taken as 0, at which the survival never falls.";
  return sPage + ": The field \"" + sField + "\" on line " + std::to_string(iLine) + " of \"data.txt\" holds " +
         sValue + ", for which the survival model has no value: " + sWhy;
}

using Edits = std::map<int, std::map<int, std::string>>;

// Colon and Rectum / Male / White begins on line 5 of the sample data file.
const Edits kNoIncidenceVariance = {{5, {{kIncCov11, "0"}}}};

}  // namespace

class RefusedCohortTest : public MainWindowTest {
 protected:
  // The sample session in the scratch folder, its data file with the edits
  // (file line -> field -> value), the standard errors unticked.
  void OpenSample(const Edits& edits) {
    std::string sData = ReadFile(VELMORA_SOURCE_DIR "/data/data.txt");
    for (const auto& [iLine, fields] : edits)
      for (const auto& [iField, sValue] : fields) sData = SetField(sData, iLine, iField, sValue);
    WriteText(dir / "data.ini", ReadFile(VELMORA_SOURCE_DIR "/data/data.ini"));
    WriteText(dir / "data.txt", sData);
    Open((dir / "data.ini").string());
    form->cbVariance->setChecked(false);
  }
  void MultiMode() {
    ui.yesNoAnswers.push_back(true);  // the mode change clears the selections
    form->cbMode->setCurrentIndex(0);
    emit form->cbMode->activated(0);
    ASSERT_EQ(form->Mode(), 0);
    form->cbVariance->setChecked(false);
  }
  void Choose(const QString& sites, const QString& sexes, const QString& races) {
    Select(1, sites);
    Select(2, sexes);
    Select(3, races);
  }
  void Run(const QString& sites, const QString& sexes, const QString& races) {
    Choose(sites, sexes, races);
    SetYears("2000", "1990");
    ui.Clear();
    form->ActionExecute->trigger();
  }
  void ChoosePage(int p) {
    form->cbPage->setCurrentIndex(p);
    emit form->cbPage->activated(p);  // as the user chooses it
  }
  // What a page shows of its index: the column as the grid shows it, and
  // the chart's points.
  struct PageView {
    QStringList index;
    int iPoints = 0;
    bool operator==(const PageView&) const = default;
  };
  std::map<QString, PageView> Pages() {
    std::map<QString, PageView> pages;
    for (int p = 0; p < form->cbPage->count(); ++p) {
      ChoosePage(p);
      PageView& page = pages[form->cbPage->itemText(p)];
      for (int r = 1; r <= form->tsGridComp->Rows(); ++r) page.index << form->tsGridComp->Cell(2, r).trimmed();
      page.iPoints = form->chCompleteness->Series().Count();
    }
    ChoosePage(0);
    return pages;
  }
  // The completeness grid as the clipboard takes it (headings first).
  std::vector<std::vector<std::string>> Copied() {
    TtsGrid& grid = *form->tsGridComp;
    QApplication::clipboard()->clear();
    grid.clearSelection();
    grid.setRangeSelected(QTableWidgetSelectionRange(0, 0, grid.Rows() - 1, grid.columnCount() - 1), true);
    form->PageControl1->setCurrentWidget(form->tabCompleteness);
    form->ActionCopy->trigger();
    return ExportTable(QApplication::clipboard()->text().replace("\n", "\r\n").toStdString());
  }
  // Export through the action; the file's table, empty when no file was
  // written.
  std::vector<std::vector<std::string>> Exported() {
    const auto path = dir / "export.txt";
    std::filesystem::remove(path);
    ui.saveFileAnswers.push_back(QString::fromStdString(path.string()));
    ui.yesNoAnswers.push_back(true);
    form->ActionExport->trigger();
    if (!std::filesystem::exists(path)) return {};
    return ExportTable(ReadFile(path));
  }
  // Export of a run without a computed index: no file is asked for or
  // written, and the message names each cohort with why.
  void ExpectNothingExported(const std::string& sEntries) {
    ui.Clear();
    ASSERT_TRUE(form->ActionExport->isEnabled());
    EXPECT_TRUE(Exported().empty());
    EXPECT_TRUE(ui.saveRequests.empty());
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].caption, "Export");
    EXPECT_EQ(ui.messages[0].text.toStdString(), kNothingToExport + sEntries);
    ui.Clear();
  }
  // No cell of the shown page's completeness grid, and of the columns of
  // "Prevalence Estimates" that come from the index, holds a number; every
  // row keeps its age.
  void ExpectNoIndexShown(int iRows) {
    ASSERT_EQ(form->tsGridComp->Rows(), iRows);
    for (int r = 1; r <= iRows; ++r) {
      SCOPED_TRACE("row " + std::to_string(r));
      EXPECT_FALSE(form->tsGridComp->Cell(1, r).isEmpty());
      for (int col = 2; col <= 6; ++col) EXPECT_EQ(form->tsGridComp->Cell(col, r), "") << "column " << col;
      for (int col : {2, 3, 7, 11}) EXPECT_EQ(form->tsGridLimDur->Cell(col, r), "") << "column " << col;
    }
    EXPECT_EQ(form->chCompleteness->Series().Count(), 0);
  }
};

// One cohort, refused: the box names it, the field and the line; its page
// is shown without a number in the grid, on the chart and on the clipboard;
// its survival table holds what the engine computed of it (nothing without
// a survival model); Export writes no file and says why.
TEST_F(RefusedCohortTest, RefusedCohortAloneKeepsItsPageWithoutANumber) {
  const std::string sPage = "Colon and Rectum/Male/White/10-Year LDP";
  struct Case {
    const char* sName;
    Edits edits;
    std::string sEntry;
    std::function<void(TMainForm*)> options;
    int iRows;
  } const cases[] = {
      {"incidence variance 0", kNoIncidenceVariance, NoIncidenceModel(sPage, 5), [](TMainForm*) {}, 19},
      {"Scale and Shape 0", {{5, {{kScale, "0"}, {kShape, "0"}}}}, NoSurvivalModel(sPage, 5), [](TMainForm*) {}, 19},
      {"standard errors", kNoIncidenceVariance, NoIncidenceModel(sPage, 5),
       [](TMainForm* f) { f->cbVariance->setChecked(true); }, 19},
      {"18 age groups", kNoIncidenceVariance, NoIncidenceModel(sPage, 5),
       [](TMainForm* f) { f->cbIndexOutput->setCurrentIndex(0); }, 18},
      {"diagnosed up to age 19, with standard errors", kNoIncidenceVariance, NoIncidenceModel(sPage, 5),
       [](TMainForm* f) {
         f->cbVariance->setChecked(true);
         f->cbAgedx->setChecked(true);
       },
       86},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    OpenSample(c.edits);
    c.options(form);
    Run("Colon and Rectum", "Male", "White");
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].caption, "Error in data");
    EXPECT_EQ(ui.messages[0].text.toStdString(), kHeader + c.sEntry + "\n");

    // The page is there and shown, as after any run that found a cohort.
    EXPECT_EQ(PageLabels(), QStringList{QString::fromStdString(sPage)});
    ASSERT_EQ(form->Cohorts().size(), 1u);
    EXPECT_TRUE(form->Cohorts()[0].GetCalcError());
    EXPECT_EQ(form->cbPage->currentIndex(), 0);
    EXPECT_TRUE(form->PageControl1->isTabVisible(form->PageControl1->indexOf(form->tabCompleteness)));
    EXPECT_EQ(form->PageControl1->currentWidget(), form->tabCompleteness);
    EXPECT_EQ(form->ebInitialYear->text(), "1990");
    EXPECT_EQ(form->chCompleteness->Title(),
              "Index to Compute Complete Prevalence from\n10-Year Limited Duration Prevalence");
    ExpectNoIndexShown(c.iRows);
    ChoosePage(0);  // chosen again, as the user does
    ExpectNoIndexShown(c.iRows);
    // Without a survival model no rate; otherwise the survival, which does
    // not depend on the incidence refused, is computed.
    const bool bSurvival = std::string(c.sName) != "Scale and Shape 0";
    for (int d = 1; d <= 30; ++d)
      for (int col = 2; col <= 19; ++col)
        EXPECT_EQ(IsNumber(form->tsGridSurv->Cell(col, d)), bSurvival) << col << ", " << d;

    // The clipboard holds the ages and nothing else.
    const auto clip = Copied();
    ASSERT_EQ(clip.size(), static_cast<size_t>(c.iRows) + 1);
    for (size_t r = 1; r < clip.size(); ++r) {
      EXPECT_EQ(clip[r][0], form->tsGridComp->Cell(1, static_cast<int>(r)).trimmed().toStdString()) << r;
      for (size_t f = 1; f < clip[r].size(); ++f) EXPECT_EQ(clip[r][f], "") << r << ", " << f;
    }

    ExpectNothingExported(c.sEntry);
  }
}

// Four refused cohorts among eight, the first of them the first page: each
// keeps its page in cohort order, without a number and without a point; the
// others show what they show in a run where the four are sound. The grid,
// the clipboard and the export hold the same, and Export names the four it
// leaves out.
TEST_F(RefusedCohortTest, RefusedCohortsAmongOthersKeepTheirPagesWithoutANumber) {
  const QString sites = "Colon and Rectum ; Lung and Bronchus", sexes = "Male ; Female", races = "White ; Black";
  OpenSample({});
  MultiMode();
  Run(sites, sexes, races);
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  const QStringList labels = PageLabels();
  ASSERT_EQ(labels.size(), 8);
  const std::map<QString, PageView> sound = Pages();

  // Colon and Rectum: Male/White on line 5, Male/Black 14, Female/White 23,
  // Female/Black 32.
  OpenSample({{5, {{kIncCov11, "0"}}}, {14, {{kIncCov11, "0"}}}, {23, {{kScale, "0"}, {kShape, "0"}}},
              {32, {{kIncCov11, "0"}}}});
  MultiMode();
  Run(sites, sexes, races);
  const std::vector<std::string> entries = {NoIncidenceModel("Colon and Rectum/Male/White/10-Year LDP", 5),
                                            NoIncidenceModel("Colon and Rectum/Male/Black/10-Year LDP", 14),
                                            NoSurvivalModel("Colon and Rectum/Female/White/10-Year LDP", 23),
                                            NoIncidenceModel("Colon and Rectum/Female/Black/10-Year LDP", 32)};
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "Error in data");
  std::string sExpected = kHeader;
  for (const std::string& sEntry : entries) sExpected += sEntry + "\n";
  EXPECT_EQ(ui.messages[0].text.toStdString(), sExpected);
  ASSERT_EQ(PageLabels(), labels);
  EXPECT_TRUE(form->cbPage->isEnabled());

  // The first page, refused, is the one shown: no number, no point.
  ASSERT_EQ(form->cbPage->currentIndex(), 0);
  ExpectNoIndexShown(19);
  const auto clip = Copied();
  ASSERT_EQ(clip.size(), 20u);
  for (size_t r = 1; r < clip.size(); ++r)
    for (size_t f = 1; f < clip[r].size(); ++f) EXPECT_EQ(clip[r][f], "") << r << ", " << f;

  // Every page can be chosen: the refused ones show nothing, the others
  // what they show without the refused ones.
  const std::map<QString, PageView> shown = Pages();
  for (int p = 0; p < 8; ++p) {
    const QString& page = labels[p];
    SCOPED_TRACE(page.toStdString());
    if (p < 4) {
      EXPECT_EQ(shown.at(page), (PageView{QStringList(19, QString()), 0}));
    } else {
      EXPECT_EQ(shown.at(page), sound.at(page));
      EXPECT_EQ(shown.at(page).iPoints, 19);
    }
  }

  // The export: the four sound pages' rows as their grids show them, and a
  // message naming the four left out, with why.
  ui.messages.clear();
  const auto table = Exported();
  ASSERT_EQ(table.size(), 1u + 4u * 19u);  // the title line, then the four pages' rows
  const auto column = [](const std::vector<std::string>& titles, const char* sTitle) {
    const auto at = std::find(titles.begin(), titles.end(), sTitle);
    EXPECT_NE(at, titles.end()) << sTitle;
    return static_cast<size_t>(at - titles.begin());
  };
  const size_t iIndex = column(table[0], "CompleteIndex(%)"), iLabel = column(table[0], "CohortLabel");
  for (size_t i = 1; i < table.size(); ++i) {
    const size_t p = 4 + (i - 1) / 19, r = (i - 1) % 19;
    SCOPED_TRACE("line " + std::to_string(i + 1));
    EXPECT_EQ(table[i][0], "22");  // Lung's code
    EXPECT_EQ(table[i][iLabel], labels[static_cast<int>(p)].toStdString());
    EXPECT_EQ(table[i][iIndex], shown.at(labels[static_cast<int>(p)]).index[static_cast<int>(r)].toStdString());
  }
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "Export");
  std::string sLeftOut =
      "\"export.txt\" holds the results of the last run except these cohort(s), for which no completeness index "
      "was computed:\n\n";
  for (size_t i = 0; i < entries.size(); ++i) sLeftOut += (i > 0 ? "\n" : "") + entries[i];
  EXPECT_EQ(ui.messages[0].text.toStdString(), sLeftOut);
}

// The limited-duration import of a refused cohort: the box says why; the
// cohort's page shows the imported counts as a sound cohort's import shows
// them, no index, and "N/A" for everything derived from the index; Export
// writes no file and says why.
TEST_F(RefusedCohortTest, ImportOfARefusedCohortShowsTheCountsAndNoIndex) {
  const std::string sPage = "Colon and Rectum/Male/White/25-Year LDP";
  const std::pair<Edits, std::string> refusals[] = {
      {kNoIncidenceVariance, NoIncidenceModel(sPage, 5)},
      {{{7, {{kScale, "0"}}}}, OutsideTheModel(sPage, "Scale", 7, "0")},
  };
  for (const auto& [edits, sEntry] : refusals) {
    for (bool bStdErr : {false, true}) {
      SCOPED_TRACE(sEntry + (bStdErr ? ", standard errors" : ", no standard errors"));
      const auto import = [&](const Edits& made) {
        OpenSample(made);
        form->cbVariance->setChecked(bStdErr);
        Choose("Colon and Rectum", "Male", "White");
        ui.Clear();
        ui.openFileAnswers.push_back(VELMORA_SOURCE_DIR "/data/ldp_sample.dic");
        form->ActionLimDur->trigger();
      };
      const auto grid = [this] {
        std::vector<QStringList> cells;
        for (int r = 1; r <= form->tsGridLimDur->Rows(); ++r) {
          QStringList row;
          for (int col = 1; col <= 12; ++col) row << form->tsGridLimDur->Cell(col, r);
          cells.push_back(row);
        }
        return cells;
      };
      import({});
      ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
      const std::vector<QStringList> sound = grid();
      ASSERT_EQ(sound.size(), 20u);  // 19 age groups and All Ages

      import(edits);
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].caption, "Error in data");
      EXPECT_EQ(ui.messages[0].text.toStdString(), kHeader + sEntry + "\n");
      // Nothing to view or update of a cohort the engine refused (its graphs
      // would draw curves of no model).
      EXPECT_FALSE(form->cmbView->isEnabled());
      EXPECT_FALSE(form->pbUpdateSurv->isEnabled());
      EXPECT_EQ(PageLabels(), QStringList{QString::fromStdString(sPage)});
      EXPECT_TRUE(form->PageControl1->isTabVisible(form->PageControl1->indexOf(form->tabLimitedDuration)));
      EXPECT_EQ(form->PageControl1->currentWidget(), form->tabCompleteness);
      ExpectNoIndexShown(19);

      const std::vector<QStringList> refused = grid();
      ASSERT_EQ(refused.size(), 20u);
      for (int col : {4, 8, 12}) EXPECT_TRUE(form->tsGridLimDur->ColVisible(col)) << col;
      for (size_t r = 0; r < refused.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r + 1));
        for (int col = 1; col <= 12; ++col) {
          const QString& cell = refused[r][col - 1];
          if (col == 6 || col == 10) {
            EXPECT_EQ(cell, "N/A") << "column " << col;  // a quotient by the index
          } else if (col == 11 && r == 19) {
            EXPECT_EQ(cell, "N/A") << "column " << col;
          } else if ((col == 2 || col == 3 || col == 7 || col == 11) && r < 19) {
            EXPECT_EQ(cell, "") << "column " << col;
          } else {
            EXPECT_EQ(cell, sound[r][col - 1]) << "column " << col;  // the import's own values and labels
          }
        }
      }
      EXPECT_TRUE(IsNumber(refused[19][7])) << refused[19][7].toStdString();  // the counts' sum

      ExpectNothingExported(sEntry);
    }
  }
}

// A diagnosed-up-to-age import of a refused cohort (single ages, two rows
// per age group): the counts up to the age limit are shown as imported; the
// complete prevalence, which would come from the extended prevalence the
// engine did not compute, is "N/A", never 0.
TEST_F(RefusedCohortTest, DiagnosedUpToAgeImportOfARefusedCohortShowsNoExtendedPrevalence) {
  TestCohort broken{5, 1};
  broken.dIncVariance = 0.0;
  Open(WriteSession("cohorts", kTestSession, {{1, 1}, broken}));
  Select(1, "Broken");
  Select(2, "Male");
  form->cbAgedx->setChecked(true);
  form->cbVariance->setChecked(true);
  form->rbAnalyticalVar->setChecked(true);
  const LdExport e = LdExport::SingleAgesUpTo300();
  ui.Clear();
  ui.openFileAnswers.push_back(QString::fromStdString(e.Write(dir)));
  form->ActionLimDur->trigger();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "Error in data");
  EXPECT_EQ(ui.messages[0].text.toStdString(),
            kHeader + std::string("Broken/Male/10-Year LDP: The field \"IncCov1_1\" on line 3 of \"cohorts.txt\" is "
                                  "0. It is the variance of the incidence coefficient \"Inc1\", and 0 there marks the "
                                  "cohort as having no incidence model.\n"));
  EXPECT_EQ(PageLabels(), QStringList{"Broken/Male/10-Year LDP"});
  ExpectNoIndexShown(86);
  const TtsGrid& grid = *form->tsGridLimDur;
  ASSERT_EQ(grid.Rows(), 87);  // and All Ages
  for (int r = 1; r <= 86; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_EQ(grid.Cell(4, r).trimmed(), "0.1500");
    EXPECT_EQ(grid.Cell(8, r).trimmed(), "300");
    EXPECT_EQ(grid.Cell(6, r), "N/A");
    EXPECT_EQ(grid.Cell(10, r), "N/A");
  }
  for (int col : {6, 10, 11}) EXPECT_EQ(grid.Cell(col, 87), "N/A") << col;
  EXPECT_EQ(grid.Cell(8, 87).trimmed(), "25800");
  ExpectNothingExported(
      "Broken/Male/10-Year LDP: The field \"IncCov1_1\" on line 3 of \"cohorts.txt\" is 0. It is the variance of the "
      "incidence coefficient \"Inc1\", and 0 there marks the cohort as having no incidence model.");
}

namespace {

// What the survival page shows: the eight parameters, then the table's
// cells by row.
QStringList SurvivalPage(TMainForm* form) {
  QStringList shown;
  for (QLineEdit* pEdit : {form->ebShape, form->ebScale, form->ebPropNotCured, form->ebAgeCoef, form->ebPeriodCoef,
                           form->ebRaceCoef, form->ebRefAge, form->ebRefYear})
    shown << pEdit->text();
  for (int d = 1; d <= 30; ++d)
    for (int col = 2; col <= 19; ++col) shown << form->tsGridSurv->Cell(col, d);
  return shown;
}

}  // namespace

// The survival page of a refused cohort, in single and multi mode: the
// parameters read from its first record, and the survival table a sound
// cohort of the same parameters shows (the survival does not depend on the
// incidence); without a survival model, the parameters as read and no rate.
TEST_F(RefusedCohortTest, RefusedCohortSurvivalPageShowsWhatWasRead) {
  // Broken (site 5) has the parameters of Alpha (site 1), a proportion not
  // cured of 0.3 in both; Broken's incidence variance is 0.
  TestCohort sound{1, 1}, broken{5, 1};
  sound.dPropNotCured = broken.dPropNotCured = 0.3;
  broken.dIncVariance = 0.0;
  const std::string sData = CohortDataText({sound, broken});
  // Scale and Shape of Broken's record (data line 2) set to 0.
  std::string sNoSurvival = sData;
  for (int iField : {20, 21}) {
    size_t start = sNoSurvival.find('\n', sNoSurvival.find('\n') + 1) + 1;
    for (int f = 0; f < iField; ++f) start = sNoSurvival.find(',', start) + 1;
    sNoSurvival.replace(start, sNoSurvival.find(',', start) - start, "0");
  }
  const auto run = [&](const std::string& sText, bool bMulti, const QString& sites) {
    WriteText(dir / "cohorts.ini", kTestSession);
    WriteText(dir / "cohorts.txt", sText);
    Open((dir / "cohorts.ini").string());
    if (bMulti) MultiMode();
    form->cbVariance->setChecked(false);
    Select(1, sites);
    Select(2, "Male");
    SetYears("2000", "1990");
    ui.Clear();
    form->ActionExecute->trigger();
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].caption, "Error in data");
    ChoosePage(form->cbPage->count() - 1);  // Broken's page
  };

  Open(WriteSession("cohorts", kTestSession, {sound}));
  form->cbVariance->setChecked(false);
  Select(1, "Alpha");
  Select(2, "Male");
  SetYears("2000", "1990");
  form->ActionExecute->trigger();
  const QStringList expected = SurvivalPage(form);
  ASSERT_EQ(expected.mid(0, 8), (QStringList{"1", "0.5", "0.3", "0.01", "-0.01", "0", "60", "1990"}));
  for (const QString& cell : expected.mid(8)) ASSERT_TRUE(IsNumber(cell)) << cell.toStdString();

  for (bool bMulti : {false, true}) {
    SCOPED_TRACE(bMulti ? "multi mode" : "single mode");
    run(sData, bMulti, bMulti ? "Alpha ; Broken" : "Broken");
    EXPECT_EQ(form->cbPage->currentText(), "Broken/Male/10-Year LDP");
    EXPECT_EQ(SurvivalPage(form), expected);

    run(sNoSurvival, bMulti, bMulti ? "Alpha ; Broken" : "Broken");
    const QStringList shown = SurvivalPage(form);
    EXPECT_EQ(shown.mid(0, 8), (QStringList{"0", "0", "0.3", "0.01", "-0.01", "0", "60", "1990"}));
    for (const QString& cell : shown.mid(8)) EXPECT_EQ(cell, "");
  }
}

namespace {

// Field iField (from 0) of the file's line iLine (from 1).
std::string FieldOf(const std::string& text, int iLine, int iField) {
  size_t start = 0;
  for (int l = 1; l < iLine; ++l) start = text.find('\n', start) + 1;
  for (int f = 0; f < iField; ++f) start = text.find(',', start) + 1;
  return text.substr(start, text.find_first_of(",\r\n", start) - start);
}

// The parameter fields of the survival page, in the order Shape, Scale,
// PropNotCured, AgeCoef, PeriodCoef, RaceCoef, AgeRef, PeriodRef.
std::string ParameterFields(TMainForm* form) {
  QStringList shown;
  for (QLineEdit* pEdit : {form->ebShape, form->ebScale, form->ebPropNotCured, form->ebAgeCoef, form->ebPeriodCoef,
                           form->ebRaceCoef, form->ebRefAge, form->ebRefYear})
    shown << pEdit->text();
  return shown.join(' ').toStdString();
}

// The same fields as the page shows a record's values: the set's own from
// line iSetLine of the sample data file, RaceCoef and PeriodRef from the
// cohort's first line.
std::string RecordFields(const std::string& text, int iSetLine, int iFirstLine) {
  const auto shown = [](const std::string& s) { return QString::number(std::stod(s), 'g', 15); };
  // Columns: RaceCoef 5, PeriodRef 6, PropNotCured 50 to AgeRef 55.
  return QStringList{shown(FieldOf(text, iSetLine, 52)), shown(FieldOf(text, iSetLine, 51)),
                     shown(FieldOf(text, iSetLine, 50)), shown(FieldOf(text, iSetLine, 53)),
                     shown(FieldOf(text, iSetLine, 54)), shown(FieldOf(text, iFirstLine, 5)),
                     shown(FieldOf(text, iSetLine, 55)), shown(FieldOf(text, iFirstLine, 6))}
      .join(' ')
      .toStdString();
}

}  // namespace

// A cohort refused because its survival model is absent (Scale and Shape 0
// on its first record, Colon and Rectum/Male/White, line 5), alone or beside
// an incidence variance of 0 on the same record: the box names every field
// that makes the record unusable; its survival page shows no rate, never 0
// in place of the model, in single and multi mode, after Execute and after
// Update for two other years of diagnosis (2000 and 1980, the latter the
// years of the record itself): Update is not offered for it, and pressed all
// the same it fills nothing; the charts hold no curve. Grid, clipboard and
// export hold the same. A cohort refused for its incidence alone shows its
// survival table, with the values of the record of the table's last age
// band (65-87 in 1995-2010, line 13) in the parameter fields.
TEST_F(RefusedCohortTest, AbsentSurvivalModelShowsNoRateAfterExecuteOrUpdate) {
  const std::string sPage = "Colon and Rectum/Male/White/10-Year LDP";
  const std::string sData = ReadFile(VELMORA_SOURCE_DIR "/data/data.txt");
  struct Case {
    const char* sName;
    Edits edits;
    std::vector<std::string> entries;
    bool bSurvival;
  } const cases[] = {
      {"Scale and Shape 0", {{5, {{kScale, "0"}, {kShape, "0"}}}}, {NoSurvivalModel(sPage, 5)}, false},
      {"IncCov1_1, Scale and Shape 0",
       {{5, {{kIncCov11, "0"}, {kScale, "0"}, {kShape, "0"}}}},
       {NoIncidenceModel(sPage, 5), NoSurvivalModel(sPage, 5)},
       false},
      {"IncCov1_1 0", kNoIncidenceVariance, {NoIncidenceModel(sPage, 5)}, true},
  };
  // Whether every cell of the survival table holds a number (bRates), or
  // none does.
  const auto expectTable = [this](bool bRates) {
    for (int d = 1; d <= 30; ++d)
      for (int col = 2; col <= 19; ++col)
        EXPECT_EQ(IsNumber(form->tsGridSurv->Cell(col, d)), bRates)
            << "column " << col << ", duration " << d << ": \"" << form->tsGridSurv->Cell(col, d).toStdString()
            << "\"";
  };
  for (const Case& c : cases) {
    for (bool bMulti : {false, true}) {
      SCOPED_TRACE(std::string(c.sName) + (bMulti ? ", multi mode" : ", single mode"));
      OpenSample(c.edits);
      if (bMulti) MultiMode();
      Choose(bMulti ? "Colon and Rectum ; Lung and Bronchus" : "Colon and Rectum", "Male", "White");
      SetYears("2010", "2000");
      ui.Clear();
      form->ActionExecute->trigger();

      std::string sBox = kHeader;
      for (const std::string& sEntry : c.entries) sBox += sEntry + "\n";
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].caption, "Error in data");
      EXPECT_EQ(ui.messages[0].text.toStdString(), sBox);
      ASSERT_EQ(form->cbPage->itemText(0).toStdString(), sPage);
      ASSERT_EQ(form->cbPage->count(), bMulti ? 2 : 1);

      // The refused page as Execute leaves it.
      // Without a survival model, the first record's values as read.
      const std::string fields =
          c.bSurvival ? RecordFields(sData, 13, 5) : RecordFields(SetField(SetField(sData, 5, kScale, "0"), 5, kShape, "0"), 5, 5);
      EXPECT_EQ(ParameterFields(form), fields);
      expectTable(c.bSurvival);
      EXPECT_FALSE(form->pbUpdateSurv->isEnabled());
      EXPECT_FALSE(form->cmbView->isEnabled());

      // The clipboard holds the survival table as the grid shows it.
      form->PageControl1->setCurrentWidget(form->tabSurvival);
      TtsGrid& grid = *form->tsGridSurv;
      QApplication::clipboard()->clear();
      grid.clearSelection();
      grid.setRangeSelected(QTableWidgetSelectionRange(0, 1, 29, 18), true);
      form->ActionCopy->trigger();
      const auto clip = ExportTable(QApplication::clipboard()->text().replace("\n", "\r\n").toStdString());
      ASSERT_GE(clip.size(), 30u);
      for (size_t r = clip.size() - 30; r < clip.size(); ++r)
        for (const std::string& cell : clip[r]) EXPECT_EQ(IsNumber(QString::fromStdString(cell)), c.bSurvival) << cell;

      for (const char* sYear : {"2000", "1980"}) {
        SCOPED_TRACE(std::string("Update for ") + sYear);
        if (bMulti) {
          // The other page's Update is its own, and leaves the refused page
          // as it was.
          ChoosePage(1);
          ASSERT_TRUE(form->pbUpdateSurv->isEnabled());
          ASSERT_TRUE(form->cmbView->isEnabled());
          form->ebYear->setText(sYear);
          form->pbUpdateSurv->click();
          expectTable(true);
          ChoosePage(0);
          EXPECT_FALSE(form->pbUpdateSurv->isEnabled());
          EXPECT_EQ(ParameterFields(form), fields);
          expectTable(c.bSurvival);
        }
        // Pressed all the same, Update fills nothing.
        form->pbUpdateSurv->setEnabled(true);
        form->ebYear->setEnabled(true);
        form->ebYear->setText(sYear);
        form->pbUpdateSurv->click();
        EXPECT_EQ(ParameterFields(form), fields);
        expectTable(c.bSurvival);
        for (TChart* pChart : {form->chSurvByDuration, form->chSurvByAge, form->chSurvByYear})
          EXPECT_EQ(pChart->Series().Count(), 0);
        ChoosePage(0);  // chosen again, as the user does
        EXPECT_EQ(ParameterFields(form), fields);
        expectTable(c.bSurvival);
        EXPECT_FALSE(form->pbUpdateSurv->isEnabled());
      }

      // The export leaves the cohort out, naming each of its faults.
      std::string sEntries;
      for (const std::string& sEntry : c.entries) sEntries += (sEntries.empty() ? "" : "\n") + sEntry;
      if (!bMulti) {
        ExpectNothingExported(sEntries);
        continue;
      }
      ui.Clear();
      const auto table = Exported();
      ASSERT_EQ(table.size(), 1u + 19u);  // the title line and Lung's rows
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].text.toStdString(),
                "\"export.txt\" holds the results of the last run except these cohort(s), for which no completeness "
                "index was computed:\n\n" +
                    sEntries);
    }
  }
}

// A survival parameter outside the model's domain in any record of a cohort
// (a Scale of 0 or below 1e-10 with a Shape that is not 0, a Shape of 0 or
// below): the cohort is refused as one without a survival model, in single
// and multi mode, the box naming the field, value, line and file; its page
// holds no index and no survival rate, nothing of it is to be viewed or
// updated, and the export leaves it out, naming it, beside a sound cohort.
TEST_F(RefusedCohortTest, SurvivalParameterOutsideTheModelRefusesTheCohort) {
  const std::string sPage = "Colon and Rectum/Male/White/10-Year LDP";
  // Colon and Rectum/Male/White: lines 5 to 13.
  const struct {
    const char* sName;
    Edits edits;
    std::string sEntry;
  } cases[] = {
      {"Scale 0 in a middle record", {{7, {{kScale, "0"}}}}, OutsideTheModel(sPage, "Scale", 7, "0")},
      {"Scale 1e-11 in the first record", {{5, {{kScale, "1e-11"}}}}, OutsideTheModel(sPage, "Scale", 5, "1e-11")},
      {"Shape 0 in a middle record", {{9, {{kShape, "0"}}}}, OutsideTheModel(sPage, "Shape", 9, "0")},
      {"Shape -1 in the last record", {{13, {{kShape, "-1"}}}}, OutsideTheModel(sPage, "Shape", 13, "-1")},
  };
  for (const auto& c : cases) {
    for (bool bMulti : {false, true}) {
      SCOPED_TRACE(std::string(c.sName) + (bMulti ? ", multi mode" : ", single mode"));
      OpenSample(c.edits);
      if (bMulti) MultiMode();
      Run(bMulti ? "Colon and Rectum ; Lung and Bronchus" : "Colon and Rectum", "Male", "White");
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].caption, "Error in data");
      EXPECT_EQ(ui.messages[0].text.toStdString(), kHeader + c.sEntry + "\n");
      ASSERT_EQ(form->cbPage->count(), bMulti ? 2 : 1);
      ASSERT_EQ(form->cbPage->itemText(0).toStdString(), sPage);
      ChoosePage(0);
      ExpectNoIndexShown(19);
      for (int d = 1; d <= 30; ++d)
        for (int col = 2; col <= 19; ++col) EXPECT_FALSE(IsNumber(form->tsGridSurv->Cell(col, d))) << col << ", " << d;
      EXPECT_FALSE(form->pbUpdateSurv->isEnabled());
      EXPECT_FALSE(form->cmbView->isEnabled());
      if (!bMulti) {
        ExpectNothingExported(c.sEntry);
        continue;
      }
      ui.Clear();
      const auto table = Exported();
      ASSERT_EQ(table.size(), 1u + 19u);  // the title line and Lung's rows
      for (size_t i = 1; i < table.size(); ++i) EXPECT_EQ(table[i][0], "22") << i;  // Lung's code
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].text.toStdString(),
                "\"export.txt\" holds the results of the last run except these cohort(s), for which no completeness "
                "index was computed:\n\n" +
                    c.sEntry);
    }
  }
}
