// Execute from the search to the finished pages, through the real window
// (offscreen) on a generated cohort data file: every site of the session
// chosen, each cohort six parameter sets with a survival covariance, so that
// every cohort gets analytical standard errors. Reported per number of
// cohorts, with the time per cohort (linearity) and, as the anchor measured
// in the same run, Execute with one computing thread.
#include <benchmark/benchmark.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "WinMain.h"
#include "frmMain.h"
#include "scriptedUi.h"
#include "tsGrid.h"
#include "xqinit.h"

namespace {

std::filesystem::path Folder() {
  static const std::filesystem::path folder = [] {
    const auto path = std::filesystem::temp_directory_path() / ("velmora_execute_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

// A session of n sites (codes 1 to n) and two sexes, and its data file: one
// run of six records (three age bands by two periods) per site and sex.
std::string WriteSession(int n) {
  const std::string sName = "bench" + std::to_string(n);
  std::ofstream ini(Folder() / (sName + ".ini"), std::ios::binary);
  ini << "[ByVars]\nVar1=Site\nVar2=Sex\n[Site]\n";
  for (int s = 1; s <= n; ++s) ini << "Site " << s << "=" << s << "\n";
  ini << "[Sex]\nMale=1\nFemale=2\n";
  std::ofstream txt(Folder() / (sName + ".txt"), std::ios::binary);
  txt << "Site,Sex,Model,Validation,PeriodRef,Inc1,Inc2,Inc3,Inc4,Inc5,Inc6,Inc7,ShiftConst,ScaleConst,IncCov1_1,"
         "StartAge,EndAge,StartYear,EndYear,PropNotCured,Scale,Shape,AgeCoef,PeriodCoef,AgeRef";
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j) txt << ",SurvCov" << i << "_" << j;
  txt << "\n";
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> jitter(-0.05, 0.05);
  const int bands[3][2] = {{0, 44}, {45, 64}, {65, 87}};
  const int periods[2][2] = {{1890, 1989}, {1990, 2004}};
  for (int s = 1; s <= n; ++s) {
    for (int sex = 1; sex <= 2; ++sex) {
      for (int b = 0; b < 3; ++b) {
        for (int p = 0; p < 2; ++p) {
          char line[512];
          std::snprintf(line, sizeof line,
                        "%d,%d,Exponential,1,1990,%.4f,0,0,0,0,0,0,55,30,0.0016,%d,%d,%d,%d,%.4f,%.4f,%.4f,0.012,-0.02,60",
                        s, sex, 3.5 + jitter(random), bands[b][0], bands[b][1], periods[p][0], periods[p][1],
                        0.5 + 0.05 * b - 0.04 * p + jitter(random), 0.4 + jitter(random), 1.0 + jitter(random));
          txt << line;
          for (int i = 1; i <= 6; ++i)
            for (int j = i; j <= 6; ++j) txt << "," << (i == j ? 1e-4 : 2e-5);
          txt << "\n";
        }
      }
    }
  }
  return (Folder() / (sName + ".ini")).string();
}

struct Program {
  Program() {
    static int argc = 1;
    static char name[] = "execute_bench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app = std::make_unique<QApplication>(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    XqInitialize();
    scope = std::make_unique<TScriptedUiScope>(ui);
  }
  TScriptedUi ui;
  std::unique_ptr<QApplication> app;
  std::unique_ptr<TScriptedUiScope> scope;
};

Program& TheProgram() {
  static Program program;
  return program;
}

// Sites 1 to n of Male, in the multi-select mode, computed on iThreads
// threads (0: one per processor).
void ExecuteCohorts(benchmark::State& state, int n, int iThreads) {
  Program& program = TheProgram();
  const std::string sSession = WriteSession(n);
  CreateForms();
  TMainForm* form = MainForm;
  form->SetComputeThreads(iThreads);
  program.ui.yesNoAnswers.push_back(true);
  form->cbMode->setCurrentIndex(0);
  emit form->cbMode->activated(0);
  program.ui.openFileAnswers.push_back(QString::fromStdString(sSession));
  form->ActionOpen->trigger();
  QStringList sites;
  for (int s = 1; s <= n; ++s) sites << QString("Site %1").arg(s);
  form->tsGridVars->SetCell(2, 1, sites.join(" ; "));
  form->tsGridVars->SetCell(2, 2, "Male");
  form->ebPrevYear->setText("2000");
  form->ebInitialYear->setText("1975");
  form->updateActions();
  double dSeconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    form->ActionExecute->trigger();
    dSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (static_cast<int>(form->Cohorts().size()) != n) state.SkipWithError("not every cohort was computed");
  }
  state.counters["cohorts"] = n;
  state.counters["per_cohort_ms"] = 1000.0 * dSeconds / (static_cast<double>(n) * static_cast<double>(state.iterations()));
  state.counters["threads"] = form->ComputeThreads();
  program.ui.Clear();
  DestroyForms();
}

void BM_Execute(benchmark::State& state) { ExecuteCohorts(state, static_cast<int>(state.range(0)), 0); }
void BM_ExecuteOneThread(benchmark::State& state) { ExecuteCohorts(state, static_cast<int>(state.range(0)), 1); }

}  // namespace

BENCHMARK(BM_Execute)->Arg(50)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExecuteOneThread)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
