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
#include "bench_session.h"

namespace {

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
