// TMainForm: the program's main window. It opens a session file (the
// grouping variables and their value labels), lets the user choose values,
// years and output options on the page "Cohort Selection", runs the job that
// finds every chosen cohort in the cohort data file and computes it with the
// prevalence engine, and shows the results of one cohort at a time on the
// result pages, chosen in the cohort selector.
//
// Everything runs on the GUI thread in event handlers. Every handler catches
// the library's failures and shows their message; a run processes pending
// events between cohorts, with every action and input that could start
// another run or change its data disabled until it ends.
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <cstdint>
#include <exception>
#include <vector>

#include "pLook.h"
#include "xqexcept.h"
#include "xqstring.h"

class QAction;
class QActionGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSplitter;
class QStatusBar;
class QTabWidget;
class QToolBar;
class TChart;
class TtsGrid;
class TCohortDataSource;
class XqFile;
class XqIniFile;

// Shows the wait cursor for its lifetime.
class TWaitCursor {
 public:
  TWaitCursor();
  ~TWaitCursor();
  TWaitCursor(const TWaitCursor&) = delete;
  TWaitCursor& operator=(const TWaitCursor&) = delete;
};

class TMainForm : public QMainWindow {
  Q_OBJECT
 public:
  explicit TMainForm(QWidget* owner = nullptr);
  ~TMainForm() override;

  // ---- Components ----
  // Frame.
  QStatusBar* StatusBar1;
  QMenuBar* MainMenu1;
  QToolBar* ToolBar1;
  QToolBar* ToolBar2;
  QComboBox* cbPage;
  QComboBox* cbMode;
  QLabel* Label30;
  QAction* ActionOpen;
  QAction* ActionExport;
  QAction* ActionExecute;
  QAction* ActionLimDur;
  QAction* ActionExit;
  QAction* ActionCut;
  QAction* ActionCopy;
  QAction* ActionPaste;
  QAction* ActionClear;
  QAction* ActionContents;
  QAction* ActionAbout;
  QTabWidget* PageControl1;
  QWidget* tabCohort;
  QWidget* tabIncidence;
  QWidget* tabSurvival;
  QWidget* tabCompleteness;
  QWidget* tabLimitedDuration;
  // Page "Cohort Selection".
  QLabel* Label1;
  TtsGrid* tsGridVars;
  QLabel* Label2;
  QListWidget* lvValues;
  QLabel* Label4;
  QLineEdit* ebPrevYear;
  QRadioButton* rbInitialDate;
  QLabel* Label3;
  QLabel* Label27;
  QLabel* labEnd;
  QLineEdit* ebInitialYear;
  QLineEdit* ebInitialYearEnd;
  QRadioButton* rbDuration;
  QLineEdit* ebDurationBegin;
  QLineEdit* ebDurationEnd;
  QCheckBox* cbRange;
  QLabel* Label24;
  QComboBox* cbIndexOutput;
  QCheckBox* cbVariance;
  QWidget* Panel11;
  QRadioButton* rbAnalyticalVar;
  QRadioButton* rbNumericalVar;
  QCheckBox* cbAgedx;
  QLineEdit* ebAgedx;
  QCheckBox* cbNonValid;
  // Page "Incidence".
  QLabel* Label6;
  QComboBox* cmbModel;
  QLabel* Label7;
  QLineEdit* ebIncidence1;
  QLineEdit* ebIncidence2;
  QLineEdit* ebIncidence3;
  QLineEdit* ebIncidence4;
  QLineEdit* ebIncidence5;
  QLineEdit* ebIncidence6;
  QLineEdit* ebIncidence7;
  QPushButton* pbEstimateInc;
  QPushButton* pbImportInc;
  QLabel* Label25;
  QLineEdit* ebBaseline;
  QPushButton* pbUpdateInc;
  QSplitter* Splitter2;
  TtsGrid* tsGridRates;
  TChart* chIncidence;
  // Page "Survival".
  QLineEdit* ebShape;
  QLineEdit* ebScale;
  QLineEdit* ebPropNotCured;
  QLineEdit* ebAgeCoef;
  QLineEdit* ebPeriodCoef;
  QLineEdit* ebRaceCoef;
  QLineEdit* ebRefAge;
  QLineEdit* ebRefYear;
  QPushButton* pbImportSurv;
  QComboBox* cmbView;
  QComboBox* cmbGraph;
  QWidget* Panel10;
  QLineEdit* ebAge;
  QLineEdit* ebYear;
  QLineEdit* ebDur;
  QPushButton* pbUpdateSurv;
  TtsGrid* tsGridSurv;
  TChart* chSurvByDuration;
  TChart* chSurvByAge;
  TChart* chSurvByYear;
  // Page "Completeness Index".
  TtsGrid* tsGridComp;
  TChart* chCompleteness;
  QWidget* Panel12;
  QLabel* labCompletenessFooter;
  // Page "Prevalence Estimates".
  TtsGrid* tsGridLimDur;

  // ---- Frame, start-up and shut-down ----
  void FormCreate();
  void FormShow();
  void FormDestroy();
  void placeProgressBar();
  void StatusBar1Resize();
  void ActionExitExecute();
  void ActionAboutExecute();
  void ActionContentsExecute();

  // ---- Session file and value selection ----
  void ActionOpenExecute();
  void openSession(const char* sPath);
  void closeSession();
  // Tells the user when the open session names no variable or variables
  // without values (sName: the session file's name without its folder).
  void reportSessionGaps(const char* sName);
  void fillValueList();
  void lvValuesSelectItem();
  // The value labels chosen for the variable of grid row iRow, in the order
  // of the value list. The grid shows them joined by " ; "; the labels
  // themselves are kept apart as a list, so that a label holding ";" stays
  // whole. A row whose text was written without the list (by a script) is
  // read as labels joined by ";".
  QStringList selectedLabels(int iRow) const;
  void setSelectedLabels(int iRow, const QStringList& labels);
  void sizeVarsGridColumns();
  void tsGridVarsColResized();
  void tsGridVarsResize();
  void tsGridVarsRowChanged(int iOldRow, int iNewRow);
  void ActionClearExecute();

  // The grouping variables a run groups by, at most: a session that names
  // more is refused.
  static constexpr int kMaxVariables = 4;

  // ---- Job execution ----
  void ActionExecuteExecute();
  void runJob();
  bool executeJob();
  int16_t getPrevYear();
  void getInitialYears();
  void getDurations();
  int32_t getRecNumber(XqFile& file, int16_t iCode1, int16_t iCode2, int16_t iCode3, int16_t iCode4);
  // Lists a cohort without data, with its initial year.
  void addMissingCohort(const XqString& sLabel1, const XqString& sLabel2, const XqString& sLabel3,
                        const XqString& sLabel4, int16_t iInitialYear);
  // Threads that compute the cohorts of a run; 0 (the default): one per
  // processor.
  void SetComputeThreads(int iThreads) { iComputeThreads = iThreads; }
  int ComputeThreads() const;

  // ---- Inputs and action enabling ----
  void updateActions();
  void enableParameterEdits(bool bEnabled);
  void ebPrevYearChange();
  void ebInitialYearChange();
  void ebInitialYearEndChange();
  void ebDurationBeginChange();
  void ebDurationEndChange();

  // ---- Results ----
  void cbPageChange();
  void showResults();
  void showCompleteness();
  void resetOutputs();
  // Empties the result pages and hides them, and disables Export; the
  // inputs stay.
  void clearResultPages();
  // Hides the columns and the page of a limited-duration import: a run of
  // the user's own computes without its counts.
  void dropImportedColumns();
  void showIncidence();
  void showSurvival();
  void disableSurvivalView();

  // ---- Modes and tied inputs ----
  void cbModeChange();
  void ebPrevYearKeyUp();
  void ebInitialYearKeyUp();
  void ebInitialYearEndKeyUp();
  void ebDurationBeginKeyUp();
  void ebDurationEndKeyUp();
  void rbInitialDateClick();
  void rbDurationClick();
  void cbRangeClick();
  // Keeps a digit, backspace (8) or "-" in cKey; any other key becomes 0.
  void ValidDigit(QObject* pSender, char& cKey);
  void cbAgedxClick();
  void applyAgedxState();
  void ebAgedxExit();
  void cbVarianceClick();

  // ---- Incidence and survival pages ----
  void setupSurvivalInputs();
  void drawSurvivalByDuration();
  void drawSurvivalByAge();
  void drawSurvivalByYear();
  void cmbViewChange();
  void cmbGraphChange();
  void pbUpdateSurvClick();
  void pbUpdateIncClick();
  // The baseline age of the relative risk as ebBaseline holds it: a whole
  // age from 1 to 87, the ages of the relative-risk table; any other text
  // is refused with a message, for Execute and for Update alike.
  double checkedBaselineAge() const;

  // ---- Results export ----
  void ActionExportExecute();
  void reportExport(const char* sFileName);
  // The files the open session reads: its session file, its cohort data
  // file and the files of the limited-duration import its results carry.
  // Export never writes over one of them.
  QStringList filesInUse() const;
  // The cohorts of the last run the export leaves out, each with why: those
  // found but not computed, then the pages without a computed index.
  QStringList cohortsLeftOut() const;

  // ---- Limited-duration import ----
  void ActionLimDurExecute();
  void loadLimDur(const char* sDictionaryFile);

  // ---- State, for the units and tests that look at it ----
  const std::vector<TPLook>& Cohorts() const { return vCohorts; }
  XqIniFile* SessionFile() const { return pSessionFile; }
  const char* DataFileName() const { return sDataFile.GetCString(); }
  const char* MissingCohorts() const { return sMissingCohorts.GetCString(); }
  QProgressBar* ProgressBar() const { return pProgressBar; }
  uint8_t Mode() const { return iMode; }
  int16_t PrevYear() const { return iPrevYear; }
  int16_t InitialYearBegin() const { return iInitialYearBegin; }
  int16_t InitialYearEnd() const { return iInitialYearEnd; }
  int16_t CohortRecords() const { return iCohortRecords; }
  int16_t SurvivalAge() const { return iSurvAge; }
  double SurvivalYear() const { return dSurvYear; }
  // True while a run is going.
  bool Running() const { return bRunning; }
  // True once the window's first showing has been handled.
  bool FormShown() const { return bFormShown; }
  int16_t SurvivalDuration() const { return iSurvDuration; }
  int16_t ModeIndex() const { return iModeIndex; }
  bool LimDurImported() const { return bLimDurImported != 0; }
  bool FractionalCounts() const { return bFractionalCounts != 0; }
  // The limited-duration working storage is held only while an import runs.
  bool LimDurStorageHeld() const {
    return pDictionaryFile != nullptr || pLdPercent != nullptr || pLdPercent2 != nullptr || pLdCount != nullptr ||
           pLdCount2 != nullptr || pLdPopulation != nullptr || pLdLost != nullptr;
  }

  // The name of a page-label or not-found text: the labels joined by "/" up
  // to the first empty one.
  static XqString JoinLabels(const XqString& sLabel1, const XqString& sLabel2, const XqString& sLabel3,
                             const XqString& sLabel4);

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* pWatched, QEvent* event) override;

 private:
  // Disables for its lifetime everything that could re-enter a run or pull
  // its data away: the actions of the frame, the mode and page selectors and
  // the input pages; closing the window is refused meanwhile.
  class TRunLock {
   public:
    explicit TRunLock(TMainForm& form);
    ~TRunLock();
    TRunLock(const TRunLock&) = delete;
    TRunLock& operator=(const TRunLock&) = delete;

   private:
    TMainForm& m_form;
  };

  struct TCohortJob;
  // The engine object of a found cohort with its records read from the file
  // (or the failure of making it), through the run's source; the pool loads
  // the records into it and computes it later. The object is added to
  // cohorts, which must have room for it (it is not moved).
  TCohortJob prepareCohort(TCohortDataSource& source, int32_t lRecord, int32_t lRecords, int16_t iInitialYear,
                           const XqString& sLabel1, const XqString& sLabel2, const XqString& sLabel3,
                           const XqString& sLabel4, std::vector<TPLook>& cohorts);
  // Loads and computes the prepared cohorts on worker threads as they are
  // prepared, while the window processes its events; each job gets its
  // results or failure.
  class TComputePool;

  void buildFrame();
  void buildCohortPage();
  void buildIncidencePage();
  void buildSurvivalPage();
  void buildCompletenessPage();
  void buildLimitedDurationPage();
  void wireEvents();
  void wireInputEvents();
  void wirePageEvents();
  void wireExportEvents();
  void wireImportEvents();
  void initForm();
  // Runs a handler; a failure that leaves it is shown in a box captioned
  // "ERROR" with the handler's name added to its call path.
  template <class F>
  void guarded(const char* sHandler, F&& handler);
  void showFailure(const XqException& e, const char* sCaption);
  void showFailure(const std::exception& e, const char* sCaption);
  // Whether an input of a page is ticked on, enabled and shown there, as the
  // run reads its options (its page may be disabled while the run goes).
  static bool InputOn(const QWidget* pInput, const QWidget* pPage);
  QString dataFolder() const;
  // The grid Copy takes the selection of: the grid that has the focus, else
  // the table of the result page shown.
  TtsGrid* copySourceGrid() const;

  // ---- Private members ----
  uint8_t iMode = 1;
  XqIniFile* pSessionFile = nullptr;
  std::vector<TPLook> vCohorts;
  XqIniFile* pDictionaryFile = nullptr;
  XqString sDataFile;
  XqString sMissingCohorts;
  XqString sVar1;
  XqString sVar2;
  XqString sVar3;
  XqString sVar4;
  QProgressBar* pProgressBar = nullptr;
  uint8_t bValueEventsOn = 1;
  uint8_t bShowLimDurColumns = 0;
  uint8_t bFractionalCounts = 0;
  uint8_t bChildhood = 0;
  int16_t iInitialYearBegin = 0;
  int16_t iInitialYearEnd = 0;
  uint8_t bLimDurImported = 0;
  int16_t iDurationBegin = -1;
  int16_t iDurationEnd = -1;
  int16_t iPrevYear = 0;
  int16_t iSurvAge = 0;
  int16_t iSurvDuration = 5;
  int16_t iModeIndex = 1;
  double dSurvYear = 0.0;
  int16_t iCohortRecords = 0;
  double* pLdPercent = nullptr;
  double* pLdPercent2 = nullptr;
  double* pLdCount = nullptr;
  double* pLdCount2 = nullptr;
  double* pLdPopulation = nullptr;
  double* pLdLost = nullptr;

  // What each computed cohort was computed with, in step with vCohorts: the
  // result pages lay a cohort out by these, not by the inputs as they are
  // now, which the user may have changed since.
  struct TCohortOptions {
    int16_t iScheme = 1;      // age-group output: 0 eighteen groups, 1 nineteen, 2 single ages
    bool bAgedx = false;      // diagnosed-up-to-age analysis
    double dTableYear = 0.0;  // year of diagnosis of its survival table; 0 the prevalence year
    // Imported counts and population with analytical standard errors: the
    // variances of complete prevalence were computed (where the index has
    // standard errors).
    bool bPrevalenceVar = false;
    int16_t iAgeDx = 0;  // the age limit of the diagnosed-up-to-age analysis
    // The diagnosed-up-to-age analysis with analytical standard errors and
    // imported counts: the variances of the extended prevalence were
    // computed.
    bool bExtPrevalenceVar = false;
  };
  std::vector<TCohortOptions> vCohortOptions;
  // The cohorts of the last run that were found but not computed (not
  // validated), each with why: they have no page, and Export names them as
  // left out.
  QStringList notComputed;
  // A cohort whose index the engine refused, for the "Error in data" box and
  // Export: its page label, the fields and the line that made the engine
  // refuse, and the data file. It keeps its page, which shows no index.
  QString refusalEntry(const TPLook& c, const QString& page) const;
  // The session's text for a validation code (its section "Validation"),
  // empty when it has none or the code is 0 or less.
  QString validationText(int16_t iCode) const;
  // The options of the cohort shown (of page p), defaults when there is none.
  TCohortOptions cohortOptions(int p) const;
  // The text of column iCol (4 "Ext Index (%)", 5 "Ext Std Err (%)", 6 "Ext
  // Cov (%)") of a cohort's output row on the completeness page and in the
  // export; bStdErr: the cohort's index has standard errors. Empty for the
  // rows the analysis computes no extended index for.
  static QString ExtendedCell(const TPLook& c, const TCohortOptions& options, int iCol, int16_t iRow, bool bStdErr);
  // The text of "Std Err (%)" of row iRow: 100 times the index's standard
  // error when the run computed standard errors (bStdErr), or, in the
  // diagnosed-up-to-age layout of single ages, the square root of the
  // extended prevalence's variance where it was computed; "Error" for a
  // value that failed, empty for one not computed.
  static QString StdErrCell(const TPLook& c, const TCohortOptions& options, int16_t iRow, bool bStdErr);

  // The baseline age of the run, read and checked before any cohort is built.
  double dRunBaselineAge = 65.0;
  // The dictionary and statistics file of the import the results carry.
  QStringList importedFiles;
  bool bRunning = false;
  int iComputeThreads = 0;
  bool bFormShown = false;
  bool bSizingVarsGrid = false;
  QActionGroup* pRunLockedActions = nullptr;
  QWidget* pnlPage = nullptr;
  QWidget* pnlMode = nullptr;
};

// Qt carries no exception through its event loop: every handler's failure
// gets the handler's call-path line and is shown in a box captioned "ERROR".
template <class F>
void TMainForm::guarded(const char* sHandler, F&& handler) {
  try {
    handler();
  } catch (XqException& e) {
    e.AddCallpath(sHandler, "TMainForm");
    showFailure(e, "ERROR");
  } catch (std::exception& e) {
    showFailure(e, "ERROR");
  }
}


extern TMainForm* MainForm;
