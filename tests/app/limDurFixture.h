// What the import and export tests share: a limited-duration export (the
// dictionary and its statistics file) written from a few settings, and the
// window with the small session opened in the single-group mode.
#pragma once

#include <QGuiApplication>
#include <string>
#include <vector>

#include "appFixture.h"

// An exported file as a table: its lines (CR LF ends) split at tabs, as a
// statistics package reads a tab-separated file.
inline std::vector<std::vector<std::string>> ExportTable(const std::string& text) {
  std::vector<std::vector<std::string>> table;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> fields;
    const std::string line = text.substr(start, end - start);
    size_t f = 0;
    for (;;) {
      const size_t tab = line.find('\t', f);
      fields.push_back(line.substr(f, tab == std::string::npos ? std::string::npos : tab - f));
      if (tab == std::string::npos) break;
      f = tab + 1;
    }
    table.push_back(fields);
    start = end + 2;
  }
  return table;
}

// One statistics row: the fields after the page type and the age code.
struct LdRow {
  std::string sCount = "1,000";
  std::string sCountSE = "10";
  std::string sPercent = "0.5000%";
  std::string sPercentSE = "0.01";
  std::string sPopulation = "200,000";
};

// A dictionary and its statistics file. The page-type column comes first
// (every data row starts with "0"), then the age code, then the statistics.
struct LdExport {
  std::string sType = "Limited-Duration Prevalence";
  std::string sPrevYear = "2000";
  std::string sDuration = "10";
  std::string sOutput = "stats.txt";  // relative: found beside the dictionary
  std::string sDelimiter = "tab";
  bool bNames = true;
  int iAgeGroups = 19;
  // "Prevalence Page Variables": key=value lines, column numbers in the keys.
  std::vector<std::string> variables = {
      "Var1Name=Page type",       "Var2Format=Age groups",           "Var2Name=Age recode with <1 year olds",
      "Var3Name=Count",           "Var4Name=Standard Error (Count)", "Var5Name=Crude Percent",
      "Var6Name=Standard Error (Percent)", "Var7Name=Population"};
  std::string sMoreSections;  // further sections, as text
  // The statistics file: a names line when bNames, then these lines as
  // given; empty means one row per age group from RowText.
  std::vector<std::string> lines;
  bool bWriteStatistics = true;

  static std::string RowText(int iGroup, const LdRow& row, const std::string& sTab = "\t") {
    char code[8];
    std::snprintf(code, sizeof code, "%02d", iGroup);
    return "0" + sTab + code + sTab + row.sCount + sTab + row.sCountSE + sTab + row.sPercent + sTab + row.sPercentSE +
           sTab + row.sPopulation;
  }

  std::string DictionaryText() const {
    std::string s = "[Session Options]\nType=" + sType + "\nPrevDateYear=" + sPrevYear + "\nPrevDuration=" + sDuration +
                    "\n[System]\nOutput filename=" + sOutput + "\n[Export Options]\nField delimiter=" + sDelimiter +
                    "\nVariable names included=" + (bNames ? "true" : "false") + "\n[Prevalence Page Variables]\n";
    for (const std::string& line : variables) s += line + "\n";
    s += "[Format=Page type]\n0=Limited-Duration Prevalence\n[Format=Age groups]\n";
    for (int g = 0; g < iAgeGroups; ++g) s += std::to_string(g) + "=Group " + std::to_string(g) + "\n";
    return s + sMoreSections;
  }

  std::string StatisticsText() const {
    std::string s = bNames ? "Page type\tAge\tCount\tSE\tPercent\tSE\tPopulation\r\n" : "";
    if (lines.empty()) {
      for (int g = 0; g < iAgeGroups; ++g) s += RowText(g, LdRow{}) + "\r\n";
    }
    for (const std::string& line : lines) s += line + "\r\n";
    return s;
  }

  // Single ages (86 groups) with a selector column: each group's row
  // "Over" without counts and its row "Up to" with 300 cases (0.15 %).
  static LdExport SingleAgesUpTo300() {
    LdExport e;
    e.iAgeGroups = 86;
    e.variables[2] = "Var2Name=Age recode with single ages and 85+";
    e.variables.push_back("Var8BName=Age at diagnosis");
    e.sMoreSections = "[Format=Selector]\n0=Over\n1=Up to\n";
    LdRow upTo;
    upTo.sCount = "300";
    upTo.sPercent = "0.1500%";
    for (int g = 0; g < 86; ++g) {
      e.lines.push_back(RowText(g, LdRow{}) + "\t0");
      e.lines.push_back(RowText(g, upTo) + "\t1");
    }
    return e;
  }

  // Writes both files into the folder; returns the dictionary's path.
  std::string Write(const TTempDir& dir, const std::string& sName = "export.dic") const {
    WriteText(dir / sName, DictionaryText());
    if (bWriteStatistics) WriteText(dir / "stats.txt", StatisticsText());
    return (dir / sName).string();
  }
};

// The small session in the single-group mode, one value of each variable
// chosen, ready for Execute and Limited Duration.
class LimDurTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    Open(WriteSession("cohorts", kTestSession, cohorts));
    Select(1, "Alpha");
    Select(2, "Male");
  }
  // Cohorts whose index has standard errors (a survival covariance, and
  // cases not cured), the session opened again with Alpha/Male chosen.
  void ReopenWithStandardErrors() {
    for (TestCohort& c : cohorts) {
      c.dSurvVariance = 1e-4;
      c.dPropNotCured = 0.3;
    }
    Open(WriteSession("cohorts", kTestSession, cohorts));
    Select(1, "Alpha");
    Select(2, "Male");
  }
  // An import through the action, as the user starts it.
  void Import(const std::string& sDictionary) {
    ui.openFileAnswers.push_back(QString::fromStdString(sDictionary));
    ASSERT_TRUE(form->ActionLimDur->isEnabled());
    form->ActionLimDur->trigger();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);  // the hourglass is gone
    EXPECT_FALSE(form->LimDurStorageHeld());
  }
  // The texts of one column of the prevalence-estimates grid.
  QStringList Column(int iCol) const {
    QStringList texts;
    for (int r = 1; r <= form->tsGridLimDur->Rows(); ++r) texts << form->tsGridLimDur->Cell(iCol, r);
    return texts;
  }

  std::vector<TestCohort> cohorts = {{1, 1}, {1, 2}, {2, 1}};
};
