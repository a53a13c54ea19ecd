// What the window shows of a cohort whose index the engine refuses to
// compute (an incidence variance of 0, or Scale and Shape both 0 in its first
// record), on the shipped sample session: no page and no number for it, in
// the grid, on the clipboard and in the export alike, as for a cohort not
// computed; the "Error in data" box names the cohort, the field and the line,
// and Export names the cohorts it leaves out.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QTabWidget>
#include <algorithm>
#include <fstream>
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

const char* const kHeader =
    "There is an error with the data for the following cohort(s) which prevents a completeness index from being "
    "calculated:\n\n";

std::string NoIncidenceModel(const std::string& sPage, int iLine) {
  return sPage + ": The field \"IncCov1_1\" on line " + std::to_string(iLine) +
         " of \"data.txt\" is 0. It is the variance of the incidence coefficient \"Inc1\", and 0 there marks the "
         "cohort as having no incidence model.";
}

std::string NoSurvivalModel(const std::string& sPage, int iLine) {
  return sPage + ": The fields \"Scale\" and \"Shape\" on line " + std::to_string(iLine) +
         " of \"data.txt\" are both 0, which marks the cohort as having no survival model.";
}

}  // namespace

class RefusedCohortTest : public MainWindowTest {
 protected:
  // The sample session in the scratch folder, its data file with the edits
  // (file line -> field -> value), the standard errors unticked.
  void OpenSample(const std::map<int, std::map<int, std::string>>& edits) {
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
  void Run(const QString& sites, const QString& sexes, const QString& races) {
    Select(1, sites);
    Select(2, sexes);
    Select(3, races);
    SetYears("2000", "1990");
    ui.Clear();
    form->ActionExecute->trigger();
  }
  // Every page's index column, as the grid shows it.
  std::map<QString, QStringList> IndexColumns() {
    std::map<QString, QStringList> columns;
    for (int p = 0; p < form->cbPage->count(); ++p) {
      form->cbPage->setCurrentIndex(p);
      emit form->cbPage->activated(p);  // as the user chooses it
      QStringList& column = columns[form->cbPage->itemText(p)];
      for (int r = 1; r <= form->tsGridComp->Rows(); ++r) column << form->tsGridComp->Cell(2, r).trimmed();
    }
    form->cbPage->setCurrentIndex(0);
    emit form->cbPage->activated(0);
    return columns;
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
  std::vector<std::vector<std::string>> Exported() {
    const auto path = dir / "export.txt";
    std::filesystem::remove(path);
    ui.saveFileAnswers.push_back(QString::fromStdString(path.string()));
    ui.yesNoAnswers.push_back(true);
    form->ActionExport->trigger();
    return ExportTable(ReadFile(path));
  }
};

// One cohort, refused: the box names it, the field and the line; it has no
// page, nothing is shown and there is nothing to export.
TEST_F(RefusedCohortTest, RefusedCohortAloneShowsNothing) {
  struct Case {
    const char* sName;
    std::map<int, std::map<int, std::string>> edits;
    std::string sEntry;
  } const cases[] = {
      {"incidence variance 0", {{5, {{kIncCov11, "0"}}}},
       NoIncidenceModel("Colon and Rectum/Male/White/10-Year LDP", 5)},
      {"Scale and Shape 0", {{5, {{kScale, "0"}, {kShape, "0"}}}},
       NoSurvivalModel("Colon and Rectum/Male/White/10-Year LDP", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    OpenSample(c.edits);
    Run("Colon and Rectum", "Male", "White");
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].caption, "Error in data");
    EXPECT_EQ(ui.messages[0].text.toStdString(), kHeader + c.sEntry + "\n");
    EXPECT_TRUE(PageLabels().isEmpty());
    EXPECT_TRUE(form->Cohorts().empty());
    EXPECT_EQ(form->tsGridComp->Rows(), 0);
    EXPECT_EQ(form->tsGridLimDur->Rows(), 0);
    EXPECT_EQ(form->chCompleteness->Series().Count(), 0);
    EXPECT_FALSE(form->PageControl1->isTabVisible(form->PageControl1->indexOf(form->tabCompleteness)));
    EXPECT_FALSE(form->ActionExport->isEnabled());
  }
}

// Four refused cohorts among eight, the first of them the first tried: the
// pages are the other four, each showing what it shows in a run where the
// four are sound; the grid, the clipboard and the export hold the same
// numbers, and Export names the four it leaves out.
TEST_F(RefusedCohortTest, RefusedCohortsAmongOthersHaveNoPageAndAreNamedByExport) {
  const QString sites = "Colon and Rectum ; Lung and Bronchus", sexes = "Male ; Female", races = "White ; Black";
  OpenSample({});
  MultiMode();
  Run(sites, sexes, races);
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  ASSERT_EQ(PageLabels().size(), 8);
  const std::map<QString, QStringList> sound = IndexColumns();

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
  const QStringList lung = {"Lung and Bronchus/Male/White/10-Year LDP", "Lung and Bronchus/Male/Black/10-Year LDP",
                            "Lung and Bronchus/Female/White/10-Year LDP", "Lung and Bronchus/Female/Black/10-Year LDP"};
  ASSERT_EQ(PageLabels(), lung);
  for (const auto& [page, column] : IndexColumns()) EXPECT_EQ(column, sound.at(page)) << page.toStdString();

  // The first page: grid, clipboard and export row by row.
  ASSERT_EQ(form->cbPage->currentIndex(), 0);
  const TtsGrid& grid = *form->tsGridComp;
  ASSERT_EQ(grid.Rows(), 19);
  EXPECT_EQ(form->chCompleteness->Series().Count(), 19);
  const auto clip = Copied();
  ui.messages.clear();
  const auto table = Exported();
  ASSERT_EQ(clip.size(), 20u);
  ASSERT_EQ(table.size(), 1u + 4u * 19u);  // the title line, then the four pages' rows
  const auto column = [](const std::vector<std::string>& titles, const char* sTitle) {
    const auto at = std::find(titles.begin(), titles.end(), sTitle);
    EXPECT_NE(at, titles.end()) << sTitle;
    return static_cast<size_t>(at - titles.begin());
  };
  const size_t cIndex = column(clip[0], "Index (%)"), iIndex = column(table[0], "CompleteIndex(%)"),
               iLabel = column(table[0], "CohortLabel");
  for (int r = 1; r <= 19; ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_EQ(clip[static_cast<size_t>(r)][cIndex], grid.Cell(2, r).trimmed().toStdString());
    EXPECT_EQ(table[static_cast<size_t>(r)][iIndex], grid.Cell(2, r).trimmed().toStdString());
    EXPECT_EQ(table[static_cast<size_t>(r)][iLabel], lung[0].toStdString());
  }
  for (size_t i = 1; i < table.size(); ++i) EXPECT_EQ(table[i][0], "22") << "line " << i + 1;  // Lung's code
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "Export");
  std::string sLeftOut =
      "\"export.txt\" holds the results of the last run except these cohort(s), for which no completeness index "
      "was computed:\n\n";
  for (size_t i = 0; i < entries.size(); ++i) sLeftOut += (i > 0 ? "\n" : "") + entries[i];
  EXPECT_EQ(ui.messages[0].text.toStdString(), sLeftOut);
}

// The limited-duration import of the refused cohort: the box says why, and
// the window keeps what it showed (another cohort's page, no imported
// column, nothing left out of its export).
TEST_F(RefusedCohortTest, ImportOfARefusedCohortChangesNothing) {
  OpenSample({{5, {{kIncCov11, "0"}}}});
  Run("Stomach", "Male", "White");
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  ASSERT_EQ(PageLabels(), QStringList{"Stomach/Male/White/10-Year LDP"});
  const QStringList before = IndexColumns().at("Stomach/Male/White/10-Year LDP");

  Select(1, "Colon and Rectum");
  ui.Clear();
  ui.openFileAnswers.push_back(VELMORA_SOURCE_DIR "/data/ldp_sample.dic");
  form->ActionLimDur->trigger();
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "Error in data");
  EXPECT_EQ(ui.messages[0].text.toStdString(),
            kHeader + NoIncidenceModel("Colon and Rectum/Male/White/25-Year LDP", 5) + "\n");
  EXPECT_EQ(PageLabels(), QStringList{"Stomach/Male/White/10-Year LDP"});
  EXPECT_EQ(IndexColumns().at("Stomach/Male/White/10-Year LDP"), before);
  EXPECT_FALSE(form->PageControl1->isTabVisible(form->PageControl1->indexOf(form->tabLimitedDuration)));
  for (int c = 4; c <= 12; ++c) EXPECT_FALSE(form->tsGridLimDur->ColVisible(c)) << "column " << c;
  ui.Clear();
  const auto table = Exported();
  EXPECT_EQ(table.size(), 1u + 19u);
  EXPECT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
}
