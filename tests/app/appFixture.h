// What the window tests share: one application object and one library
// start-up per test program, scripted dialogs, a scratch folder, and a small
// cohort data file whose indices have a closed form.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Frmcohortnotfound.h"
#include "WinMain.h"
#include "frmMain.h"
#include "scriptedUi.h"
#include "tsGrid.h"
#include "xqinit.h"

class AppEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "velmora_tests";
    static char* argv[] = {name, nullptr};
    m_pApp = new QApplication(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    XqInitialize();
  }
  void TearDown() override {
    XqShutdown();
    delete m_pApp;
    m_pApp = nullptr;
  }

 private:
  QApplication* m_pApp = nullptr;
};

inline ::testing::Environment* const g_pAppEnvironment = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// A fresh folder under the system's temporary folder, removed afterwards.
class TTempDir {
 public:
  TTempDir() {
    static std::atomic<int> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    m_path = std::filesystem::temp_directory_path() /
             ("velmora_app_" + std::to_string(stamp) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(m_path);
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// One cohort of the small data file: a single parameter set covering every
// age and year, the Exponential model f(a) = a^c0, and a survival that is 1
// while nobody is uncured (PropNotCured 0). Then R(L) at the mid age x is
// 1 - ((x - L) / x)^(c0 + 1) for x > L, and 1 below.
struct TestCohort {
  int iSite;
  int iSex;
  const char* sModel = "Exponential";
  int iValidation = 0;
  double dIncVariance = 0.01;   // 0: the engine reports a calculation error
  double dPropNotCured = 0.0;
  double dSurvVariance = 0.0;   // every SurvCov field; 0 keeps the plain index
  double dPower = 2.0;
};

inline std::string CohortDataText(const std::vector<TestCohort>& cohorts) {
  std::string text =
      "Site,Sex,Model,Validation,PeriodRef,Inc1,Inc2,Inc3,Inc4,Inc5,Inc6,Inc7,ShiftConst,ScaleConst,IncCov1_1,"
      "StartAge,EndAge,StartYear,EndYear,PropNotCured,Scale,Shape,AgeCoef,PeriodCoef,AgeRef";
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j) text += ",SurvCov" + std::to_string(i) + "_" + std::to_string(j);
  text += "\n";
  for (const TestCohort& c : cohorts) {
    char line[512];
    std::snprintf(line, sizeof line, "%d,%d,%s,%d,1990,%g,0,0,0,0,0,0,55,30,%g,0,87,1890,2004,%g,0.5,1,0.01,-0.01,60",
                  c.iSite, c.iSex, c.sModel, c.iValidation, c.dPower, c.dIncVariance, c.dPropNotCured);
    text += line;
    for (int k = 0; k < 21; ++k) text += "," + std::to_string(c.dSurvVariance);
    text += "\n";
  }
  return text;
}

// The data text with field iField (from 0) of data line iLine (from 1)
// replaced by sValue.
inline std::string WithField(std::string text, int iLine, int iField, const std::string& sValue) {
  size_t start = 0;
  for (int l = 0; l < iLine; ++l) start = text.find('\n', start) + 1;
  for (int f = 0; f < iField; ++f) start = text.find(',', start) + 1;
  const size_t end = text.find_first_of(",\n", start);
  return text.replace(start, end - start, sValue);
}

// The data text with data line iLine (from 1) cut before its field iField
// (from 0).
inline std::string CutLine(std::string text, int iLine, int iField) {
  size_t start = 0;
  for (int l = 0; l < iLine; ++l) start = text.find('\n', start) + 1;
  size_t cut = start;
  for (int f = 0; f < iField; ++f) cut = text.find(',', cut) + 1;
  const size_t end = text.find('\n', start);
  return text.erase(cut - 1, end - (cut - 1));
}

// The expected completeness index in percent for a cohort of the small file.
inline double ClosedFormIndex(double dMidAge, double dLength, double dPower) {
  if (dMidAge <= dLength) return 100.0;
  return 100.0 * (1.0 - std::pow((dMidAge - dLength) / dMidAge, dPower + 1.0));
}

// The session of the small file: sites and sexes, with a label whose code
// is not an integer and validation texts.
inline const char* kTestSession =
    "[ByVars]\nVar1=Site\nVar2=Sex\n"
    "[Site]\nAlpha=1\nBeta=2\nGamma=3\nMissingOne=7\nMissingTwo=8\nBad=9\nBroken=5\nNoCode=x\n"
    "[Sex]\nMale=1\nFemale=2\n"
    "[Validation]\n2=Checked against the registry.\n";

// The window with its dialogs, dialogs answered by a script.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateForms();
    form = MainForm;
  }
  void TearDown() override { DestroyForms(); }

  // Writes a session and its data file into the scratch folder.
  std::string WriteSession(const std::string& name, const std::string& session,
                           const std::vector<TestCohort>& cohorts) {
    WriteText(dir / (name + ".ini"), session);
    WriteText(dir / (name + ".txt"), CohortDataText(cohorts));
    return (dir / (name + ".ini")).string();
  }
  // Opens a session through File > Open.
  void Open(const std::string& path) {
    ui.openFileAnswers.push_back(QString::fromStdString(path));
    form->ActionOpen->trigger();
  }
  // Chooses the values of variable row r as the grid holds them.
  void Select(int r, const QString& labels) {
    form->tsGridVars->SetCell(2, r, labels);
    form->updateActions();
  }
  void SetYears(const QString& prevalence, const QString& initial) {
    form->ebPrevYear->setText(prevalence);
    form->ebInitialYear->setText(initial);
  }
  QStringList PageLabels() const {
    QStringList labels;
    for (int i = 0; i < form->cbPage->count(); ++i) labels << form->cbPage->itemText(i);
    return labels;
  }

  TScriptedUi ui;
  TScriptedUiScope scope{ui};
  TTempDir dir;
  TMainForm* form = nullptr;
};
