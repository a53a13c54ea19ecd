// A national registry's whole table through the real window (offscreen):
// 2,000, 10,000 and 40,000 cohorts selected at once in the multi-select mode
// and executed on one thread per processor. Each size runs in a child process
// of its own, so that its peak resident memory (getrusage) is its own and not
// the largest of the sizes run before it. Beside each figure stands, measured
// in the same child, the peak after the session was opened and the grid
// filled, before Execute (the anchor: what the selection itself costs).
// Beside the time stand the processor time of Execute and the cores it kept
// busy on average, the processor time of the GUI thread alone (the part that
// does not run in parallel), and the time anchor: the engine alone computing
// copies of the first cohorts (at most 2,000) on the same threads, per
// cohort, so that what the window adds to the engine shows as a ratio of the
// same run. Last, the time of exporting every cohort's results to one text
// file (File > Export, with the title line).
// VELMORA_BENCH_IN_PROCESS=1 runs each size in the benchmark's own process
// instead, for heaptrack or perf, which follow one process.
#include <benchmark/benchmark.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "WinMain.h"
#include "bench_session.h"
#include "frmMain.h"
#include "pLook.h"
#include "scriptedUi.h"
#include "tsGrid.h"
#include "xqinit.h"

namespace {

struct Figures {
  double dSeconds = 0.0;
  double dPeakMiB = 0.0;
  double dPeakBeforeMiB = 0.0;
  double dCpuSeconds = 0.0;
  double dGuiCpuSeconds = 0.0;
  double dEngineMsPerCohort = 0.0;
  double dExportSeconds = 0.0;
  int iCohorts = 0;
  int iThreads = 0;
};

double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The engine alone on copies of the first computed cohorts, on iThreads
// threads: milliseconds of wall time per cohort.
double EngineMsPerCohort(const std::vector<TPLook>& computed, int iThreads) {
  const size_t ulCount = std::min<size_t>(computed.size(), 2000);
  if (ulCount == 0) return 0.0;
  std::vector<TPLook> copies(computed.begin(), computed.begin() + static_cast<std::ptrdiff_t>(ulCount));
  std::vector<TPLook*> pointers;
  for (TPLook& c : copies) pointers.push_back(&c);
  const auto start = std::chrono::steady_clock::now();
  CalculateCohorts(pointers, iThreads);
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 1000.0 * dSeconds / static_cast<double>(ulCount);
}

// Runs in the child: the whole program from its start to the finished pages.
Figures RunWindow(int iCohorts) {
  static int argc = 1;
  static char name[] = "national_bench";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  XqInitialize();
  TScriptedUi ui;
  TScriptedUiScope scope(ui);
  const int iSites = iCohorts / 2;
  const std::string sSession = WriteSession(iSites);
  CreateForms();
  TMainForm* form = MainForm;
  form->SetComputeThreads(0);
  ui.yesNoAnswers.push_back(true);
  form->cbMode->setCurrentIndex(0);
  emit form->cbMode->activated(0);
  ui.openFileAnswers.push_back(QString::fromStdString(sSession));
  form->ActionOpen->trigger();
  QStringList sites;
  for (int s = 1; s <= iSites; ++s) sites << QString("Site %1").arg(s);
  form->tsGridVars->SetCell(2, 1, sites.join(" ; "));
  form->tsGridVars->SetCell(2, 2, "Male ; Female");
  form->ebPrevYear->setText("2000");
  form->ebInitialYear->setText("1975");
  form->updateActions();
  Figures figures;
  figures.dPeakBeforeMiB = PeakMiB();
  const double dCpuBefore = CpuSeconds();
  const double dGuiCpuBefore = ThreadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  form->ActionExecute->trigger();
  figures.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.dCpuSeconds = CpuSeconds() - dCpuBefore;
  figures.dGuiCpuSeconds = ThreadCpuSeconds() - dGuiCpuBefore;
  figures.dPeakMiB = PeakMiB();
  figures.iCohorts = static_cast<int>(form->Cohorts().size());
  figures.iThreads = form->ComputeThreads();
  figures.dEngineMsPerCohort = EngineMsPerCohort(form->Cohorts(), figures.iThreads);
  ui.saveFileAnswers.push_back(QString::fromStdString((Folder() / "export.txt").string()));
  ui.yesNoAnswers.push_back(true);
  const auto exportStart = std::chrono::steady_clock::now();
  form->ActionExport->trigger();
  figures.dExportSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - exportStart).count();
  DestroyForms();
  return figures;
}

void BM_NationalTable(benchmark::State& state) {
  const int iCohorts = static_cast<int>(state.range(0));
  Figures total;
  const bool bInProcess = std::getenv("VELMORA_BENCH_IN_PROCESS") != nullptr;
  for (auto _ : state) {
    if (bInProcess) {
      total = RunWindow(iCohorts);
      state.SetIterationTime(total.dSeconds);
      continue;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Figures figures = RunWindow(iCohorts);
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
      const ssize_t n = write(fds[1], &figures, sizeof figures);
      _exit(n == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
    }
    close(fds[1]);
    Figures figures;
    const ssize_t n = read(fds[0], &figures, sizeof figures);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n != static_cast<ssize_t>(sizeof figures) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the window's child failed");
      break;
    }
    if (figures.iCohorts != iCohorts) state.SkipWithError("not every cohort was computed");
    state.SetIterationTime(figures.dSeconds);
    total = figures;
  }
  state.counters["cohorts"] = total.iCohorts;
  state.counters["threads"] = total.iThreads;
  state.counters["execute_s"] = total.dSeconds;
  state.counters["peak_MiB"] = total.dPeakMiB;
  state.counters["peak_before_execute_MiB"] = total.dPeakBeforeMiB;
  state.counters["per_cohort_ms"] = total.iCohorts ? 1000.0 * total.dSeconds / total.iCohorts : 0.0;
  state.counters["cpu_s"] = total.dCpuSeconds;
  state.counters["gui_thread_cpu_s"] = total.dGuiCpuSeconds;
  state.counters["cores_busy"] = total.dSeconds > 0.0 ? total.dCpuSeconds / total.dSeconds : 0.0;
  state.counters["export_s"] = total.dExportSeconds;
  state.counters["engine_alone_per_cohort_ms"] = total.dEngineMsPerCohort;
  state.counters["window_over_engine"] =
      total.iCohorts && total.dEngineMsPerCohort > 0.0
          ? 1000.0 * total.dSeconds / total.iCohorts / total.dEngineMsPerCohort
          : 0.0;
}

}  // namespace

BENCHMARK(BM_NationalTable)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
