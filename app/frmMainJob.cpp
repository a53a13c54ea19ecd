// TMainForm: the run. For every initial year and every combination of the
// selected values it finds the cohort's run of records in the cohort data
// file, builds one engine object per found cohort and lists the cohorts
// without data.
//
// The runs of every cohort are found in one pass over the file. Each found
// cohort's records are read on the GUI thread (the file is not shared), then
// their values are loaded into the engine and the cohorts computed on worker
// threads while the window keeps processing its events; the results are
// taken in the order of a serial run, so that the pages, the not-found list,
// the error list and the failure reported read the same.
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QCheckBox>
#include <QRadioButton>
#include <QTabWidget>
#include <QElapsedTimer>
#include <QEventLoop>
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Frmcohortnotfound.h"
#include "chart.h"
#include "dataSource.h"
#include "formText.h"
#include "frmMain.h"
#include "pLookCSV.h"
#include "tsGrid.h"
#include "uiServices.h"
#include "xqfile.h"
#include "xqfilerecord.h"
#include "xqini.h"
#include "xqiointerface.h"

namespace {

constexpr int kMaxVariables = TMainForm::kMaxVariables;
// Validation codes from this one on mark parameters that are not validated.
constexpr int16_t kFirstNonValidatedCode = 10;
// How often, at most, the window's events are served while cohorts load.
constexpr qint64 kEventsEveryMs = 50;
// How many cohorts read from the file, per worker, may wait for a worker:
// enough that none waits for the GUI thread, few enough that the records
// held meanwhile stay small however far the reading runs ahead.
constexpr size_t kAheadPerWorker = 64;

// The code of a value label: the integer value of its key in the variable's
// section; -1 when the key is missing or its value is not a 16-bit integer.
int16_t CodeOf(XqIniFile& session, const XqString& sSection, const XqString& sLabel) {
  if (session.GetSectionIndex(sSection.GetCString()) < 0) return -1;
  XqIniSection* pSection = session.GetSection(sSection.GetCString());
  if (pSection == nullptr || pSection->FindKey(sLabel.GetCString()) < 0) return -1;
  return TextToShort(FromXq(pSection->GetString(sLabel.GetCString(), "")), -1);
}

XqString ByVarsName(XqIniFile& session, int k) {
  XqIniSection* pByVars = session.GetSection("ByVars");
  XqString sKey("Var");
  sKey << static_cast<int32_t>(k);
  return XqString(pByVars != nullptr ? pByVars->GetString(sKey.GetCString(), "") : "");
}

}  // namespace

// ---- The handler ---------------------------------------------------------------

void TMainForm::ActionExecuteExecute() {
  if (bRunning) return;
  try {
    TWaitCursor wait;
    TRunLock lock(*this);
    ActionExecute->setEnabled(false);
    tsGridVars->setEnabled(false);
    lvValues->setEnabled(false);
    frmNotFound->ClearCohorts();

    runJob();

    tsGridSurv->show();
    for (TChart* pChart : {chSurvByDuration, chSurvByAge, chSurvByYear}) pChart->hide();
    cmbGraph->setEnabled(false);
    cmbView->setEnabled(false);
    // The survival page's view and Update need a cohort behind the selected
    // page whose survival the engine computed: for one with a calculation
    // error Update would show rates of a model the data lack, or that no
    // index rests on.
    const int p = cbPage->currentIndex();
    const bool bShown = p >= 0 && p < static_cast<int>(vCohorts.size());
    const bool bSound = bShown && !vCohorts[p].GetCalcError();
    pbUpdateSurv->setEnabled(bSound);
    if (PageControl1->isTabVisible(PageControl1->indexOf(tabCompleteness)))
      PageControl1->setCurrentWidget(tabCompleteness);
    cmbView->setEnabled(bSound);
  } catch (XqException& e) {
    e.AddCallpath("ActionExecuteExecute", "TMainForm");
    showFailure(e, "ERROR");
  } catch (std::exception& e) {
    showFailure(e, "ERROR");
  }
  ActionExecute->setEnabled(true);
  tsGridVars->setEnabled(true);
  lvValues->setEnabled(true);
  updateActions();
}

void TMainForm::runJob() try {
  // Only the import's own re-run holds its counts.
  if (pLdPercent == nullptr && pLdCount == nullptr) dropImportedColumns();
  // A run that computes nothing leaves nothing that could pass for its
  // results: the pages of the previous run go, and Export with them.
  bool bComputed = false;
  try {
    bComputed = executeJob();
  } catch (...) {
    clearResultPages();
    throw;
  }
  if (!bComputed) {
    clearResultPages();
    return;
  }
  dSurvYear = iPrevYear;
  showResults();
  for (QWidget* pPage : {tabIncidence, tabSurvival, tabCompleteness})
    PageControl1->setTabVisible(PageControl1->indexOf(pPage), true);
  ActionExport->setEnabled(true);
}
XQ_CATCH("runJob", "TMainForm")

// ---- The run ---------------------------------------------------------------------

// One found cohort of a run: its engine object (its records read on the GUI
// thread, loaded and computed on a worker), its page label and the failure of
// either.
struct TMainForm::TCohortJob {
  TPLook* pCohort = nullptr;  // in the run's list of cohorts
  std::unique_ptr<TCohortRecords> pRecords;  // until the worker has loaded them
  int32_t lFirst = 0;
  int32_t lRecords = 0;
  XqString sPage;
  std::exception_ptr error;
  // The failure is the loading's (making the object, reading its records):
  // in a serial run nothing after it would have been read.
  bool bLoadFailed = false;
};

// The worker threads of a run. Cohorts are added as they are read and taken
// in order by the first free worker, which loads and computes them; the GUI
// thread is woken by at most one pending event however many cohorts finish
// meanwhile. Once a cohort has failed, the cohorts after it are only loaded:
// the run ends at the first failure, and only whether their loading fails
// still tells where a serial run would have stopped reading.
class TMainForm::TComputePool {
 public:
  // jobs has room for ulExpected cohorts; the threads started are at most as
  // many, and fewer cohorts than threads share their rows out over the rest.
  TComputePool(TMainForm& form, TCohortJob* pJobs, size_t ulExpected) : m_form(form), m_pJobs(pJobs) {
    const int iThreads = std::max(1, form.ComputeThreads());
    const size_t ulThreads = std::min(ulExpected, static_cast<size_t>(iThreads));
    if (ulThreads == 0) return;
    m_iInner = std::max(1, iThreads / static_cast<int>(ulThreads));
    const size_t ulReleased = 2 * kAheadPerWorker * ulThreads + ulThreads;
    m_released.reserve(ulReleased);
    m_spare.reserve(ulReleased);
    for (size_t t = 0; t < ulThreads; ++t) m_threads.emplace_back([this] { work(); });
  }

  // However the run ends, the workers take no more cohorts and are joined.
  ~TComputePool() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ulAdded = m_ulNext;
      m_bClosed = true;
    }
    m_ready.notify_all();
    for (std::thread& t : m_threads) t.join();
  }

  TComputePool(const TComputePool&) = delete;
  TComputePool& operator=(const TComputePool&) = delete;

  // The job after the last added is read: it may be loaded and computed.
  void Add() {
    TPLook* pCohort = m_pJobs[m_ulAddedByGui].pCohort;
    // Each cohort holds its diagnostics back; they are written in cohort
    // order on the GUI thread as the results are applied.
    pCohort->SetDeferredDiagnostics(true);
    pCohort->SetThreadCount(m_iInner);
    ++m_ulAddedByGui;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ulAdded = m_ulAddedByGui;
      m_released.swap(m_spare);
    }
    m_ready.notify_one();
    m_spare.clear();
  }

  size_t Done() const { return m_done.load(); }
  size_t Threads() const { return m_threads.size(); }
  // Whether a cohort's records failed to load: reading further is pointless.
  bool LoadFailed() const { return m_bLoadFailed.load(); }

  // When the workers have kAheadPerWorker cohorts each waiting, serves the
  // window's events until they have half as many (reading then goes on in
  // a stretch, not one cohort a wake-up), or until one failed to load.
  void WaitForRoom(int iBase) {
    const size_t ulRoom = kAheadPerWorker * std::max<size_t>(m_threads.size(), 1);
    if (m_ulAddedByGui - m_done.load() < ulRoom) return;
    QProgressBar* pBar = m_form.pProgressBar;
    while (m_ulAddedByGui - m_done.load() > ulRoom / 2 && !LoadFailed()) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      pBar->setValue(iBase + static_cast<int>(m_done.load()));
    }
  }

  // No more cohorts come: waits for those added, serving the window's events
  // and moving the bar on from iBase as they finish; the bar ends showing all.
  void Wait(int iBase) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bClosed = true;
    }
    m_ready.notify_all();
    QProgressBar* pBar = m_form.pProgressBar;
    while (m_done.load() < m_ulAddedByGui) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
      pBar->setValue(iBase + static_cast<int>(m_done.load()));
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released.swap(m_spare);
      }
      m_spare.clear();
    }
    pBar->setValue(iBase + static_cast<int>(m_done.load()));
  }

 private:
  void work() {
    // Loading runs before the engine's own clearing at the start of a
    // calculation: the thread's inherited vector state goes first.
    velmora::ClearUpperVectorState();
    std::unique_ptr<TCohortRecords> pLoaded;
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The records loaded go back to the GUI thread, which read them:
        // freed here, each of their blocks would wait for the lock of the
        // heap the GUI thread is allocating from.
        if (pLoaded) {
          try {
            m_released.push_back(std::move(pLoaded));
          } catch (...) {
            pLoaded.reset();  // no room to hand them back: freed here
          }
        }
        m_ready.wait(lock, [this] { return m_ulNext < m_ulAdded || m_bClosed; });
        if (m_ulNext >= m_ulAdded) return;
        i = m_ulNext++;
      }
      pLoaded = run(i);
      m_done.fetch_add(1);
      // Wakes the GUI thread, which waits for events while cohorts compute;
      // one wake-up pending is enough. The flag outlives the pool: the event
      // may be served after the run.
      if (!m_pWakePending->exchange(true))
        QMetaObject::invokeMethod(
            &m_form, [pFlag = m_pWakePending] { pFlag->store(false); }, Qt::QueuedConnection);
    }
  }

  // Loads and computes job i; returns its records, loaded.
  std::unique_ptr<TCohortRecords> run(size_t i) {
    TCohortJob& job = m_pJobs[i];
    try {
      job.pCohort->LoadParameters(job.pRecords.get(), job.lFirst);
    } catch (...) {
      job.error = std::current_exception();
      job.bLoadFailed = true;
    }
    std::unique_ptr<TCohortRecords> pLoaded = std::move(job.pRecords);
    if (!job.error && i < m_ulFirstFailed.load()) {
      try {
        job.pCohort->Calculate(nullptr, 0);
      } catch (...) {
        job.error = std::current_exception();
      }
    }
    if (job.error) {
      size_t ulFirst = m_ulFirstFailed.load();
      while (i < ulFirst && !m_ulFirstFailed.compare_exchange_weak(ulFirst, i)) {
      }
      if (job.bLoadFailed) m_bLoadFailed.store(true);
    }
    return pLoaded;
  }

  TMainForm& m_form;
  TCohortJob* m_pJobs;
  int m_iInner = 1;
  size_t m_ulAddedByGui = 0;  // the GUI thread's own count
  std::mutex m_mutex;
  std::condition_variable m_ready;
  size_t m_ulAdded = 0;  // guarded by m_mutex
  size_t m_ulNext = 0;   // guarded by m_mutex
  bool m_bClosed = false;
  std::atomic<size_t> m_done{0};
  std::atomic<size_t> m_ulFirstFailed{std::numeric_limits<size_t>::max()};
  std::atomic<bool> m_bLoadFailed{false};
  // Records loaded, to be freed by the GUI thread (guarded by m_mutex), and
  // the GUI thread's own list it swaps with them.
  std::vector<std::unique_ptr<TCohortRecords>> m_released;
  std::vector<std::unique_ptr<TCohortRecords>> m_spare;
  std::shared_ptr<std::atomic<bool>> m_pWakePending = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> m_threads;
};

int TMainForm::ComputeThreads() const {
  if (iComputeThreads > 0) return iComputeThreads;
  return std::max(1u, std::thread::hardware_concurrency());
}

bool TMainForm::executeJob() {
  bool bFound = false;
  // The bar is hidden again however the run ends.
  struct TProgressReset {
    QProgressBar* p;
    ~TProgressReset() {
      p->hide();
      p->setValue(0);
    }
  } progressReset{pProgressBar};

  try {
    cbPage->clear();
    vCohorts.clear();
    vCohortOptions.clear();
    notComputed.clear();
    sMissingCohorts.Clear();

    // Step 2: the selected labels of each variable.
    const int n = tsGridVars->Rows();
    std::vector<std::vector<XqString>> selections(static_cast<size_t>(n));
    for (int i = 1; i <= n; ++i) {
      const QStringList labels = selectedLabels(i);
      std::vector<XqString>& selection = selections[static_cast<size_t>(i - 1)];
      selection.reserve(static_cast<size_t>(labels.size()));
      for (const QString& label : labels) selection.push_back(ToXq(label));
    }

    // Step 3: the years.
    iPrevYear = getPrevYear();
    iSurvAge = TextToShort(ebBaseline->text(), -1);
    getInitialYears();
    getDurations();

    // Step 4: checks of the years. A typed year of 0 is no year either: it is
    // refused here, where the input is named, rather than by the engine.
    const auto outside = [](int y) { return y < 1800 || y > 2100; };
    static const char* const kCombination =
        "Invalid combination of initial year and prevalence year.  The prevalence year must be more recent than the "
        "initial year.";
    if (iInitialYearEnd > 0 && cbRange->isChecked()) {
      if (iInitialYearBegin >= iInitialYearEnd)
        XqGenerateException("Invalid initial year range, Begin year must precede End year", "executeJob");
      else if (outside(iInitialYearEnd))
        XqGenerateException("Invalid initial year, please enter a valid year (1800-2100)", "executeJob");
      else if (iPrevYear != 0 && iPrevYear <= iInitialYearEnd)
        XqGenerateException("%s", "executeJob", kCombination);
    } else {
      iInitialYearEnd = iInitialYearBegin;
    }
    if (outside(iInitialYearBegin))
      XqGenerateException("Invalid initial year, please enter a valid year (1800-2100)", "executeJob");
    else if (outside(iPrevYear))
      XqGenerateException("Invalid prevalence year, please enter a valid year (1800-2100)", "executeJob");
    else if (iPrevYear <= iInitialYearBegin)
      XqGenerateException("%s", "executeJob", kCombination);

    // Every cohort is built with the baseline age: refuse one that is not an
    // age before any page is added.
    dRunBaselineAge = checkedBaselineAge();

    // The engine computes the diagnosed-up-to-age analysis on single ages
    // only; grouped rows would mix the two layouts.
    if (cbAgedx->isChecked() && cbIndexOutput->currentIndex() != 2)
      XqGenerateException("\"Diagnosed up to Age:\" is ticked, and that analysis gives single ages: choose \"%s\" "
                          "under \"Age Group Output\", or untick \"Diagnosed up to Age:\".",
                          "executeJob", ToXq(cbIndexOutput->itemText(2)).GetCString());

    // Step 5.
    if (!XqIOInterface::Exists(sDataFile.GetCString())) {
      const std::filesystem::path data(sDataFile.GetCString());
      const std::string sSession =
          pSessionFile != nullptr ? std::filesystem::path(pSessionFile->GetFileName()).filename().string() : "";
      XqGenerateException("CSV File does not exist.\n\nThe cohort data file \"%s\" of the session file \"%s\" is not "
                          "in the folder \"%s\": it should stand beside the session file, named like it with the "
                          "extension txt.",
                          "executeJob", data.filename().string().c_str(), sSession.c_str(),
                          data.parent_path().string().c_str());
    }

    // Step 6.
    std::unique_ptr<XqFile> pFile = OpenCohortDataFile(sDataFile.GetCString());

    // Step 7: the progress bar counts every cohort tried.
    long long llTotal = iInitialYearEnd - iInitialYearBegin + 1;
    for (const auto& labels : selections) llTotal *= static_cast<long long>(labels.size());
    if (llTotal < 0) llTotal = 0;
    if (llTotal > std::numeric_limits<int>::max()) llTotal = std::numeric_limits<int>::max();
    pProgressBar->setMaximum(static_cast<int>(llTotal));
    pProgressBar->show();
    placeProgressBar();
    pProgressBar->setValue(1);

    // Step 8.
    sVar1 = ByVarsName(*pSessionFile, 1);
    sVar2 = ByVarsName(*pSessionFile, 2);
    sVar3 = ByVarsName(*pSessionFile, 3);
    sVar4 = ByVarsName(*pSessionFile, 4);

    // Step 9: the variables that take part are the first rows with a
    // selection, at most four; a row without one ends them. The cohorts are
    // tried by year, then by the value of variable 1, then of variable 2...
    int m = 0;
    while (m < n && m < kMaxVariables && !selections[static_cast<size_t>(m)].empty()) ++m;
    std::array<XqString, kMaxVariables> sSections;
    for (int k = 0; k < m; ++k) sSections[static_cast<size_t>(k)] = ToXq(tsGridVars->Cell(1, k + 1));
    struct TTried {
      int16_t y;
      std::array<XqString, kMaxVariables> labels;
      TCohortIndex::TCodes codes;
    };
    std::vector<TTried> tried;
    TTried current{0, {}, {0, 0, 0, 0}};
    std::function<void(int)> visit = [&](int k) {
      for (const XqString& sLabel : selections[static_cast<size_t>(k)]) {
        current.labels[static_cast<size_t>(k)] = sLabel;
        current.codes[static_cast<size_t>(k)] = CodeOf(*pSessionFile, sSections[static_cast<size_t>(k)], sLabel);
        if (k + 1 < m)
          visit(k + 1);
        else
          tried.push_back(current);
      }
    };
    for (int iYear = iInitialYearBegin; iYear <= iInitialYearEnd && m > 0; ++iYear) {
      current.y = static_cast<int16_t>(iYear);
      visit(0);
    }

    // Every cohort's run of records, in one pass over the file.
    std::vector<TCohortIndex::TCodes> codes;
    codes.reserve(tried.size());
    for (const TTried& t : tried) codes.push_back(t.codes);
    const TCohortIndex index(*pFile, {sVar1, sVar2, sVar3, sVar4}, codes);

    // The found cohorts' records are read here, on the GUI thread; a cohort
    // whose records cannot be loaded ends the run, and nothing after it is
    // read once that is known. Each cohort read is handed to the workers at
    // once, which load its values and compute it, so that reading the file,
    // loading and computing overlap.
    const bool bVariance = cbVariance->isChecked() && InputOn(cbVariance, tabCohort);
    const TCohortOptions options{static_cast<int16_t>(cbIndexOutput->currentIndex()), cbAgedx->isChecked(), 0.0,
                                 bVariance && rbAnalyticalVar->isChecked() && pLdCount != nullptr &&
                                     pLdPopulation != nullptr,
                                 TextToShort(ebAgedx->text(), 0),
                                 cbAgedx->isChecked() && bVariance && rbAnalyticalVar->isChecked() &&
                                     pLdCount != nullptr};
    // The engine computes nothing for a cohort whose parameters are not
    // validated unless such cohorts are asked for.
    const bool bNonValidated = cbNonValid->isChecked();
    std::vector<TCohortIndex::TRun> runs;
    runs.reserve(tried.size());
    size_t ulFound = 0;
    for (const TTried& t : tried) {
      runs.push_back(index.Find(t.codes));
      if (runs.back().lFirst > -1) ++ulFound;
    }
    std::vector<TCohortJob> jobs;
    // Room for every found cohort: the workers read jobs while more are added.
    jobs.reserve(ulFound);
    // The cohorts are computed where the window keeps them: room for every
    // cohort tried, so that none moves while jobs point at it.
    std::vector<TPLook> cohorts;
    cohorts.reserve(tried.size());
    bool bLoadFailed = false;
    int iMissing = 0;
    // One source for the run: it keeps the fields looked up.
    TCohortDataSource source(*pFile);
    {
      TComputePool pool(*this, jobs.data(), ulFound);
      // The window's events and the bar are served now and then, not once a
      // cohort: a national table has tens of thousands.
      QElapsedTimer sinceEvents;
      sinceEvents.start();
      for (size_t i = 0; i < tried.size(); ++i) {
        if (i == 0 || sinceEvents.elapsed() >= kEventsEveryMs) {
          QCoreApplication::processEvents();
          pProgressBar->setValue(1 + iMissing + static_cast<int>(pool.Done()));
          sinceEvents.restart();
        }
        const TTried& t = tried[i];
        const TCohortIndex::TRun& run = runs[i];
        if (run.lFirst > -1) {
          bFound = true;
          if (!bLoadFailed) {
            // The records read ahead wait in memory: reading stays a bounded
            // way ahead of the workers, and ends once a cohort failed to load.
            pool.WaitForRoom(1 + iMissing);
            bLoadFailed = pool.LoadFailed();
          }
          if (!bLoadFailed) {
            jobs.push_back(prepareCohort(source, run.lFirst, run.lCount, t.y, t.labels[0], t.labels[1],
                                         t.labels[2], t.labels[3], cohorts));
            bLoadFailed = jobs.back().error != nullptr;
            // A cohort that could not be made goes to no worker, and nothing
            // after it is read.
            if (!bLoadFailed) pool.Add();
          }
        } else {
          addMissingCohort(t.labels[0], t.labels[1], t.labels[2], t.labels[3], t.y);
          ++iMissing;
        }
      }
      pool.Wait(1 + iMissing);
    }
    // As a serial run leaves it: the record count of the last cohort read,
    // which is the first whose loading failed, if one did.
    for (const TCohortJob& job : jobs) {
      if (job.lRecords <= std::numeric_limits<int16_t>::max()) iCohortRecords = static_cast<int16_t>(job.lRecords);
      if (job.bLoadFailed) break;
    }

    // The results, in the order of the cohorts; the first failure ends the
    // run as it would have in a serial one.
    const std::string sDataName = CohortFileName(pFile.get());
    std::vector<bool> computed(jobs.size(), true);
    XqString sNotComputed;
    // The cohorts of the "Error in data" box, in cohort order, each with the
    // fields, values and lines that caused its calculation error.
    XqString sCalcErrors;
    // Where a cohort's records lie: "lines 5 to 13" (or "line 5", or the
    // records where the file cannot tell lines) of the file.
    const auto runPlace = [&](const TCohortJob& job) {
      const int32_t lFirstLine = CohortLineOfRecord(pFile.get(), job.lFirst);
      const int32_t lLastLine = CohortLineOfRecord(pFile.get(), job.lFirst + job.lRecords - 1, true);
      XqString sPlace;
      if (lFirstLine > 0 && lLastLine > lFirstLine)
        sPlace << "lines " << lFirstLine << " to " << lLastLine;
      else if (lFirstLine > 0)
        sPlace << "line " << lFirstLine;
      else
        sPlace << "records " << job.lFirst << " to " << static_cast<int32_t>(job.lFirst + job.lRecords - 1);
      sPlace << " of \"" << sDataName.c_str() << "\"";
      return sPlace;
    };
    vCohortOptions.reserve(jobs.size());
    QStringList pages;
    pages.reserve(static_cast<qsizetype>(jobs.size()));
    for (size_t i = 0; i < jobs.size(); ++i) {
      TCohortJob& job = jobs[i];
      if (job.error) {
        try {
          std::rethrow_exception(job.error);
        } catch (XqException& e) {
          const std::string sMessage = e.GetErrorMessage() != nullptr ? e.GetErrorMessage() : "";
          // The cohort and the lines of its records.
          XqString sWhere;
          sWhere << job.sPage << ", " << runPlace(job);
          // A record next to the run whose grouping code cannot be read
          // bounds it: what to mend may be that record.
          const std::string sCut = index.CutBy(job.lFirst, job.lRecords);
          e.SetMessage("%s%s\n\nCohort: %s", sCut.c_str(), sMessage.c_str(), sWhere.GetCString());
          e.AddCallpath("addCohort", "TMainForm");
          throw;
        }
      }
      job.pCohort->WriteDiagnostics();
      if (!bNonValidated && job.pCohort->GetValidation() >= kFirstNonValidatedCode) {
        // Not computed: no page, nothing shown or exported for it.
        computed[i] = false;
        const int16_t iCode = job.pCohort->GetValidation();
        XqString sEntry;
        sEntry << job.sPage << " (validation code " << iCode << ")";
        const QString note = validationText(iCode);
        if (!note.isEmpty()) sEntry << ": " << ToXq(note);
        sNotComputed << sEntry << "\n";
        notComputed << FromXq(sEntry);
        continue;
      }
      // A cohort with a calculation error keeps its page; the box names
      // each field, value and line that caused it, or where no record
      // explains it, the cohort's lines.
      if (job.pCohort->GetCalcError()) {
        const XqString sCauses = job.pCohort->CalcErrorText(sDataName.c_str());
        if (sCauses.IsEmpty()) {
          sCalcErrors << job.sPage << " (" << runPlace(job) << ")\n";
        } else {
          for (const QString& cause : FromXq(sCauses).split('\n'))
            sCalcErrors << job.sPage << ": " << ToXq(cause) << "\n";
        }
      }
      vCohortOptions.push_back(options);
      pages << FromXq(job.sPage);
    }
    // The list computed in becomes the window's, less the cohorts not
    // computed (moved, not copied); one job, one cohort, in order.
    if (sNotComputed.IsEmpty()) {
      vCohorts = std::move(cohorts);
    } else {
      std::vector<TPLook> kept;
      kept.reserve(vCohortOptions.size());
      for (size_t i = 0; i < cohorts.size() && i < computed.size(); ++i) {
        if (computed[i]) kept.push_back(std::move(cohorts[i]));
      }
      vCohorts = std::move(kept);
    }
    // One insertion for all pages: one a cohort costs the selector's model
    // a change signal each.
    cbPage->addItems(pages);

    // Step 10.
    if (!sMissingCohorts.IsEmpty()) Ui().execDialog(*frmNotFound);
    if (!sNotComputed.IsEmpty()) {
      XqString sText("These cohort(s) were not computed: their parameters are not validated (a validation code of ");
      sText << static_cast<int32_t>(kFirstNonValidatedCode)
            << " or more), and \"Calculate non-validated indices\" is not ticked. Tick it and run again to compute "
               "them.\n\n"
            << sNotComputed;
      Ui().showMessage(this, FromXq(sText), "Not Computed", UiServices::Icon::None);
    }

    // Step 11, and the records that belong to no cohort because their codes
    // could not be read.
    XqString sErrors;
    if (!sCalcErrors.IsEmpty())
      sErrors << "There is an error with the data for the following cohort(s) which prevents a completeness index "
                 "from being calculated:"
              << "\n\n"
              << sCalcErrors;
    const bool bCalcErrors = !sErrors.IsEmpty();
    if (index.UnreadableRecords() > 0) {
      if (!sErrors.IsEmpty()) sErrors << "\n";
      sErrors << "These records of the cohort data file have a grouping code that is not a whole number from -32768 to "
                 "32767:"
              << "\n\n";
      for (const std::string& sNote : index.Notes()) sErrors << sNote.c_str() << "\n";
      const int32_t lMore = index.UnreadableRecords() - static_cast<int32_t>(index.Notes().size());
      if (lMore > 0) sErrors << "... and " << lMore << " more.\n";
    }
    if (!sErrors.IsEmpty()) {
      Ui().showMessage(this, FromXq(sErrors), "Error in data", UiServices::Icon::None);
      if (bCalcErrors) disableSurvivalView();
    }
    // Standard errors that could not be computed, by cohort and age, under
    // why their step search gave up: the data are sound and the indices are
    // shown.
    XqString sNotSettled, sNoValue;
    for (size_t i = 0; i < vCohorts.size() && i < vCohortOptions.size(); ++i) {
      const TPLook& c = vCohorts[i];
      if (!c.GetStdErrFailed()) continue;
      const int16_t iScheme = vCohortOptions[i].iScheme;
      XqString sAges[2];
      for (int r = 0; r < TPLook::RowCount(iScheme); ++r) {
        const TPLook::TStdErrFailure why = c.GetStdErrFailure(static_cast<int16_t>(r));
        if (why == TPLook::kStdErrComputed) continue;
        XqString& s = sAges[why == TPLook::kStdErrNoValue ? 1 : 0];
        if (!s.IsEmpty()) s << ", ";
        s << TPLook::RowLabel(iScheme, r);
      }
      const XqString sPage = ToXq(cbPage->itemText(static_cast<int>(i)));
      if (!sAges[0].IsEmpty()) sNotSettled << sPage << ": " << sAges[0] << "\n";
      if (!sAges[1].IsEmpty()) sNoValue << sPage << ": " << sAges[1] << "\n";
    }
    if (!sNotSettled.IsEmpty() || !sNoValue.IsEmpty()) {
      XqString sText(
          "The standard error of the completeness index could not be computed at these ages. The indices are "
          "computed and shown; these ages' standard errors read \"Error\".\n");
      if (!sNotSettled.IsEmpty())
        sText << "\nThe step search of the numerical derivative did not settle: as its step was halved, the "
                 "difference quotients never came to agree, or the step became too small to change the parameter.\n\n"
              << sNotSettled;
      if (!sNoValue.IsEmpty())
        sText << "\nThe numerical derivative found no step at which the survival model has a value.\n\n" << sNoValue;
      Ui().showMessage(this, FromXq(sText), "Standard Error Not Computed", UiServices::Icon::None);
    }

    // Step 12.
    pFile->Close();
    pFile.reset();

    // Step 13.
    if (cbPage->count() > 0) cbPage->setCurrentIndex(0);
    if (cbMode->currentIndex() == 0) cbPage->setEnabled(true);
    cmbView->setCurrentIndex(0);
    cmbGraph->setCurrentIndex(0);
  } catch (XqException& e) {
    // The selector and the cohorts stay in step: both are emptied.
    cbPage->clear();
    vCohorts.clear();
    vCohortOptions.clear();
    notComputed.clear();
    e.AddCallpath("executeJob", "TMainForm");
    throw;
  } catch (...) {
    cbPage->clear();
    vCohorts.clear();
    vCohortOptions.clear();
    notComputed.clear();
    throw;
  }
  return bFound && !vCohorts.empty();
}

TMainForm::TCohortJob TMainForm::prepareCohort(TCohortDataSource& source, int32_t lRecord, int32_t lRecords,
                                              int16_t iInitialYear, const XqString& sLabel1, const XqString& sLabel2,
                                              const XqString& sLabel3, const XqString& sLabel4,
                                              std::vector<TPLook>& cohorts) {
  TCohortJob job;
  job.lFirst = lRecord;
  job.lRecords = lRecords;
  job.sPage = JoinLabels(sLabel1, sLabel2, sLabel3, sLabel4);
  job.sPage << "/" << static_cast<int32_t>(iPrevYear - iInitialYear) << "-Year LDP";
  try {
    if (lRecords > std::numeric_limits<int16_t>::max())
      XqGenerateException("The cohort has %d records, more than the %d the engine takes.", "TMainForm",
                          static_cast<int>(lRecords), static_cast<int>(std::numeric_limits<int16_t>::max()));
    iCohortRecords = static_cast<int16_t>(lRecords);
    const bool bVariance = cbVariance->isChecked() && InputOn(cbVariance, tabCohort);
    // Built without a record, so that nothing is computed here; the records
    // are read from the file now, and loaded and computed by a worker.
    job.pCohort = &cohorts.emplace_back(
        nullptr, 0, iInitialYear, iPrevYear, static_cast<int16_t>(cbIndexOutput->currentIndex()),
        bVariance && rbAnalyticalVar->isChecked(), bVariance && rbNumericalVar->isChecked(), cbNonValid->isChecked(),
        dRunBaselineAge, iCohortRecords, sVar1, sVar2, sVar3, sVar4, pLdCount, pLdPopulation, pLdLost, pLdCount2,
        cbAgedx->isChecked(), TextToShort(ebAgedx->text(), 0), static_cast<int16_t>(bLimDurImported ? 1 : 0), false);
    job.pRecords = source.Snapshot(lRecord, lRecords);
  } catch (...) {
    job.error = std::current_exception();
    job.bLoadFailed = true;
  }
  return job;
}

int16_t TMainForm::getPrevYear() { return TextToShort(ebPrevYear->text(), -1); }

void TMainForm::getInitialYears() {
  iInitialYearBegin = TextToShort(ebInitialYear->text(), -1);
  iInitialYearEnd = TextToShort(ebInitialYearEnd->text(), -1);
}

void TMainForm::getDurations() {
  iDurationBegin = TextToShort(ebDurationBegin->text(), -1);
  iDurationEnd = TextToShort(ebDurationEnd->text(), -1);
}

int32_t TMainForm::getRecNumber(XqFile& file, int16_t iCode1, int16_t iCode2, int16_t iCode3, int16_t iCode4) try {
  const TCohortIndex::TCodes codes{iCode1, iCode2, iCode3, iCode4};
  std::array<XqString, kMaxVariables> names;
  for (int k = 0; k < kMaxVariables; ++k) names[static_cast<size_t>(k)] = ByVarsName(*pSessionFile, k + 1);
  const TCohortIndex::TRun run = TCohortIndex(file, names, {codes}).Find(codes);
  if (run.lCount > std::numeric_limits<int16_t>::max())
    XqGenerateException("The cohort that starts on line %d of \"%s\" has more than %d records.", "TMainForm",
                        static_cast<int>(CohortLineOfRecord(&file, run.lFirst)), CohortFileName(&file).c_str(),
                        static_cast<int>(std::numeric_limits<int16_t>::max()));
  iCohortRecords = static_cast<int16_t>(run.lCount);
  return run.lFirst;
}
XQ_CATCH("getRecNumber", "TMainForm")

XqString TMainForm::JoinLabels(const XqString& sLabel1, const XqString& sLabel2, const XqString& sLabel3,
                               const XqString& sLabel4) {
  XqString sText(sLabel1);
  for (const XqString* pLabel : {&sLabel2, &sLabel3, &sLabel4}) {
    if (pLabel->IsEmpty()) break;
    sText << "/" << *pLabel;
  }
  return sText;
}

QString TMainForm::refusalEntry(const TPLook& c, const QString& page) const {
  const std::string sFile = std::filesystem::path(sDataFile.GetCString()).filename().string();
  // One line per cause, each with the page, as the box "Error in data" has
  // them.
  QStringList lines;
  for (const QString& cause : FromXq(c.CalcErrorText(sFile.c_str())).split('\n')) lines << page + ": " + cause;
  return lines.join('\n');
}

void TMainForm::addMissingCohort(const XqString& sLabel1, const XqString& sLabel2, const XqString& sLabel3,
                                 const XqString& sLabel4, int16_t iInitialYear) {
  // The year tells apart the lines of a cohort missing in several years.
  XqString sText = JoinLabels(sLabel1, sLabel2, sLabel3, sLabel4);
  sText << " (1/1/" << iInitialYear << ")";
  frmNotFound->AddCohort(sText.GetCString());
  sMissingCohorts << sText << "\n";
}
