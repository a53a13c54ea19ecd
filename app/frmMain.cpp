// TMainForm: the window's components, its start-up, showing and shut-down,
// the progress bar in the status bar and the small frame actions.
#include "frmMain.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>

#include "About.h"
#include "Help.h"
#include "chart.h"
#include "formText.h"
#include "tsGrid.h"
#include "uiServices.h"
#include "version.h"
#include "xqini.h"
#include "xqiointerface.h"

// The one main window; the destructor resets this to null only while it still points at the window
// being destroyed.
TMainForm* MainForm = nullptr;

// ---- TWaitCursor -------------------------------------------------------------

TWaitCursor::TWaitCursor() { QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
// Qt stacks override cursors, so each restore undoes one set and nested waits unwind in order.
TWaitCursor::~TWaitCursor() { QGuiApplication::restoreOverrideCursor(); }

// ---- The run lock --------------------------------------------------------------

TMainForm::TRunLock::TRunLock(TMainForm& form) : m_form(form) {
  // bRunning is set first because closeEvent checks it. The six grouped actions, the page
  // selector, the mode panel and the three input tabs are disabled, while the completeness and
  // prevalence tabs stay usable during the run.
  m_form.bRunning = true;
  m_form.pRunLockedActions->setEnabled(false);
  m_form.pnlPage->setEnabled(false);
  m_form.pnlMode->setEnabled(false);
  m_form.tabCohort->setEnabled(false);
  m_form.tabIncidence->setEnabled(false);
  m_form.tabSurvival->setEnabled(false);
}

// Undoes the constructor in reverse order and clears bRunning last, so a close stays refused until
// every item is back.
TMainForm::TRunLock::~TRunLock() {
  // Each item keeps the state the run gave it while it was locked.
  m_form.tabSurvival->setEnabled(true);
  m_form.tabIncidence->setEnabled(true);
  m_form.tabCohort->setEnabled(true);
  m_form.pnlMode->setEnabled(true);
  m_form.pnlPage->setEnabled(true);
  m_form.pRunLockedActions->setEnabled(true);
  m_form.bRunning = false;
}

// ---- Building the window -------------------------------------------------------

namespace {

// Each helper creates a widget owned by parent and gives it the object name it is found by.
QLabel* NewLabel(QWidget* parent, const char* sName, const QString& text) {
  auto* pLabel = new QLabel(text, parent);
  pLabel->setObjectName(sName);
  return pLabel;
}

// A zero iMaxLength or iWidth leaves Qt's default for that property.
QLineEdit* NewEdit(QWidget* parent, const char* sName, int iMaxLength = 0, int iWidth = 0) {
  auto* pEdit = new QLineEdit(parent);
  pEdit->setObjectName(sName);
  if (iMaxLength > 0) pEdit->setMaxLength(iMaxLength);
  if (iWidth > 0) pEdit->setFixedWidth(iWidth);
  return pEdit;
}

QComboBox* NewCombo(QWidget* parent, const char* sName, const QStringList& items, int iWidth = 0) {
  auto* pCombo = new QComboBox(parent);
  pCombo->setObjectName(sName);
  pCombo->addItems(items);
  if (iWidth > 0) pCombo->setFixedWidth(iWidth);
  return pCombo;
}

// The hint serves as both tool tip and status-bar tip; an empty shortcut is not set.
QAction* NewAction(QObject* parent, const char* sName, const QString& caption, const QString& hint,
                   const QKeySequence& shortcut, bool bEnabled) {
  auto* pAction = new QAction(caption, parent);
  pAction->setObjectName(sName);
  pAction->setToolTip(hint);
  pAction->setStatusTip(hint);
  if (!shortcut.isEmpty()) pAction->setShortcut(shortcut);
  pAction->setEnabled(bEnabled);
  return pAction;
}

// Grid columns are numbered from 1, so heading i goes to column i+1: two headings fill columns 1
// and 2.
TtsGrid* NewGrid(QWidget* parent, const char* sName, const QStringList& headings) {
  auto* pGrid = new TtsGrid(static_cast<int>(headings.size()), parent);
  pGrid->setObjectName(sName);
  for (int i = 0; i < headings.size(); ++i) pGrid->SetHeading(i + 1, headings[i]);
  return pGrid;
}

TChart* NewChart(QWidget* parent, const char* sName) {
  auto* pChart = new TChart(parent);
  pChart->setObjectName(sName);
  return pChart;
}

// The content of a page, inside a scrolling area that fills the page: when
// the window is smaller than the content needs, the page scrolls rather than
// squeezing or cutting its controls.
QWidget* ScrollContent(QWidget* page) {
  // setWidgetResizable lets the content grow with the area, and the scroll area takes ownership of
  // the parentless content widget. The caller puts its own layout on the returned content, while
  // the page's layout holds only the scroll area.
  auto* pScroll = new QScrollArea(page);
  pScroll->setObjectName(page->objectName() + "Scroll");
  pScroll->setWidgetResizable(true);
  pScroll->setFrameShape(QFrame::NoFrame);
  auto* pContent = new QWidget();
  pContent->setObjectName(page->objectName() + "Content");
  pScroll->setWidget(pContent);
  auto* pLayout = new QVBoxLayout(page);
  pLayout->setContentsMargins(0, 0, 0, 0);
  pLayout->addWidget(pScroll);
  return pContent;
}

}  // namespace

// The frame comes first because the pages fill the tabs it creates; initForm needs cbMode,
// lvValues and the status bar; the handlers are wired only once every widget exists, so nothing
// initForm sets triggers them.
TMainForm::TMainForm(QWidget* owner) : QMainWindow(owner) {
  setObjectName("MainForm");
  setWindowTitle(kProgramName);
  buildFrame();
  buildCohortPage();
  buildIncidencePage();
  buildSurvivalPage();
  buildCompletenessPage();
  buildLimitedDurationPage();
  // Results are copied out as tables: their grids select rows and blocks.
  for (TtsGrid* pGrid : {tsGridRates, tsGridSurv, tsGridComp, tsGridLimDur}) pGrid->AllowBlockSelection();
  initForm();
  wireEvents();
  FormCreate();
}

void TMainForm::buildFrame() {
  // The designed size, but never more than the screen offers: the frame's
  // title bar and borders take about 40 and 16 pixels of it.
  QSize designed(917, 884);
  // With a 1366x728 available area the room is 1350x688, so the designed size becomes 917x688
  // while the minimum stays 606x572.
  QSize minimum(606, 572);
  // Without a primary screen the designed size is used as is and the window is not centred.
  if (const QScreen* pScreen = QGuiApplication::primaryScreen()) {
    const QRect area = pScreen->availableGeometry();
    // The room never drops below 320x240, even on a very small screen.
    const QSize room(std::max(320, area.width() - 16), std::max(240, area.height() - 40));
    designed = designed.boundedTo(room);
    minimum = minimum.boundedTo(room);
    resize(designed);
    // Centring uses rect() after the resize, so it centres the final size.
    move(area.center() - rect().center());
  } else {
    resize(designed);
  }
  setMinimumSize(minimum);

  ActionOpen = NewAction(this, "ActionOpen", "Open", "Open data file", QKeySequence("Ctrl+O"), true);
  // Export, Execute and Limited Duration start disabled.
  ActionExport = NewAction(this, "ActionExport", "Export...", "Export results", QKeySequence("Ctrl+E"), false);
  ActionExecute = NewAction(this, "ActionExecute", "Execute", "Execute", QKeySequence(), false);
  ActionLimDur = NewAction(this, "ActionLimDur", "Limited Duration", "Load Limited Duration Data", QKeySequence(), false);
  ActionExit = NewAction(this, "ActionExit", "Exit", "Exit the application", QKeySequence("Alt+F4"), true);
  ActionCut = NewAction(this, "ActionCut", "Cu&t", "Cut the selection and put it in the clipboard",
                        QKeySequence("Ctrl+X"), true);
  ActionCopy = NewAction(this, "ActionCopy", "&Copy", "Copy the selection and put it in the clipboard",
                         QKeySequence("Ctrl+C"), true);
  ActionPaste = NewAction(this, "ActionPaste", "&Paste", "Insert clipboard contents", QKeySequence("Ctrl+V"), true);
  ActionClear = NewAction(this, "ActionClear", "New", "Clear cohort selections and output", QKeySequence("Ctrl+N"), true);
  ActionContents = NewAction(this, "ActionContents", "Contents", "Display Help", QKeySequence("F1"), true);
  ActionAbout = NewAction(this, "ActionAbout", "About...", "List program information and version number",
                          QKeySequence(), true);
  // The edit shortcuts belong to the edit that has the focus.
  for (QAction* pAction : {ActionCut, ActionCopy, ActionPaste}) pAction->setShortcutContext(Qt::WidgetShortcut);
  ActionOpen->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
  ActionExport->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
  ActionClear->setIcon(style()->standardIcon(QStyle::SP_FileIcon));
  ActionExecute->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
  ActionLimDur->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
  ActionContents->setIcon(style()->standardIcon(QStyle::SP_DialogHelpButton));

  // ExclusionPolicy None keeps the grouped actions independent rather than radio-like; the group
  // lets TRunLock disable all six at once, leaving the edit, help and about actions usable during
  // a run.
  pRunLockedActions = new QActionGroup(this);
  pRunLockedActions->setExclusionPolicy(QActionGroup::ExclusionPolicy::None);
  for (QAction* pAction : {ActionOpen, ActionExport, ActionExecute, ActionLimDur, ActionExit, ActionClear})
    pRunLockedActions->addAction(pAction);

  // Limited Duration appears only on the toolbar, not in a menu.
  MainMenu1 = menuBar();
  MainMenu1->setObjectName("MainMenu1");
  QMenu* pFile = MainMenu1->addMenu("&File");
  pFile->addAction(ActionOpen);
  pFile->addAction(ActionExport);
  pFile->addSeparator();
  pFile->addAction(ActionExecute);
  pFile->addSeparator();
  pFile->addAction(ActionExit);
  QMenu* pEdit = MainMenu1->addMenu("&Edit");
  pEdit->addAction(ActionCut);
  pEdit->addAction(ActionCopy);
  pEdit->addAction(ActionPaste);
  pEdit->addSeparator();
  pEdit->addAction(ActionClear);
  QMenu* pHelp = MainMenu1->addMenu("&Help");
  pHelp->addAction(ActionContents);
  pHelp->addSeparator();
  pHelp->addAction(ActionAbout);

  ToolBar1 = addToolBar("ToolBar1");
  ToolBar1->setObjectName("ToolBar1");
  ToolBar1->setMovable(false);
  ToolBar1->setFixedHeight(28 + 6);
  ToolBar1->addSeparator();
  ToolBar1->addAction(ActionOpen);
  ToolBar1->addAction(ActionExport);
  ToolBar1->addSeparator();
  ToolBar1->addAction(ActionClear);
  ToolBar1->addSeparator();
  ToolBar1->addAction(ActionExecute);
  ToolBar1->addAction(ActionLimDur);
  ActionLimDur->setToolTip("Import Limited-Duration Prevalence Data");
  ToolBar1->addSeparator();
  // cbPage is wrapped in pnlPage so the run lock can disable the selector; it starts disabled and
  // shrinks between 160 and 390 pixels with the toolbar.
  pnlPage = new QWidget(ToolBar1);
  pnlPage->setObjectName("pnlPage");
  auto* pPageLayout = new QHBoxLayout(pnlPage);
  pPageLayout->setContentsMargins(0, 0, 0, 0);
  cbPage = NewCombo(pnlPage, "cbPage", {}, 390);
  cbPage->setEnabled(false);
  cbPage->setMinimumWidth(160);
  cbPage->setMaximumWidth(390);
  cbPage->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  cbPage->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  pnlPage->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  pPageLayout->addWidget(cbPage);
  ToolBar1->addWidget(pnlPage);
  ToolBar1->addSeparator();
  ToolBar1->addAction(ActionContents);

  // The break puts ToolBar2 on a row of its own below ToolBar1.
  addToolBarBreak();
  ToolBar2 = addToolBar("ToolBar2");
  ToolBar2->setObjectName("ToolBar2");
  ToolBar2->setMovable(false);
  ToolBar2->setFixedHeight(28 + 6);
  pnlMode = new QWidget(ToolBar2);
  pnlMode->setObjectName("pnlMode");
  auto* pModeLayout = new QHBoxLayout(pnlMode);
  pModeLayout->setContentsMargins(0, 0, 0, 0);
  // Two modes are offered; initForm selects the second one, index 1.
  cbMode = NewCombo(pnlMode,
                    "cbMode",
                    {"Multi-Select by Groups | Completeness Index Only | Default Parameters Only",
                     "Single Group | Compute Completeness from Imported Limited-Duration Prevalence | Default "
                     "Parameters Only"},
                    609);
  cbMode->setMaxVisibleItems(3);
  // 609 pixels when the window has them; narrower windows keep the label
  // after it in sight.
  cbMode->setMinimumWidth(200);
  cbMode->setMaximumWidth(609);
  cbMode->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  cbMode->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  pnlMode->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  Label30 = NewLabel(pnlMode, "Label30", " Mode");
  // Only the combo stretches, so the label stays right next to it.
  pModeLayout->addWidget(cbMode, 1);
  pModeLayout->addWidget(Label30);
  pModeLayout->addStretch(0);
  ToolBar2->addWidget(pnlMode);

  StatusBar1 = statusBar();
  StatusBar1->setObjectName("StatusBar1");
  // Status-bar resizes reach eventFilter, which repositions the progress bar.
  StatusBar1->installEventFilter(this);

  // Tabs in order: cohort selection, incidence, survival, completeness, prevalence; the build
  // methods that follow fill these pages.
  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");
  setCentralWidget(PageControl1);
  tabCohort = new QWidget();
  tabCohort->setObjectName("tabCohort");
  tabIncidence = new QWidget();
  tabIncidence->setObjectName("tabIncidence");
  tabSurvival = new QWidget();
  tabSurvival->setObjectName("tabSurvival");
  tabCompleteness = new QWidget();
  tabCompleteness->setObjectName("tabCompleteness");
  tabLimitedDuration = new QWidget();
  tabLimitedDuration->setObjectName("tabLimitedDuration");
  PageControl1->addTab(tabCohort, "Cohort Selection");
  PageControl1->addTab(tabIncidence, "Incidence");
  PageControl1->addTab(tabSurvival, "Survival");
  PageControl1->addTab(tabCompleteness, "Completeness Index");
  PageControl1->addTab(tabLimitedDuration, "Prevalence Estimates");
}

void TMainForm::buildCohortPage() {
  QWidget* page = ScrollContent(tabCohort);
  Label1 = NewLabel(page, "Label1", "Variable Selections");
  tsGridVars = NewGrid(page, "tsGridVars", {"Variable", "Selected Value(s)"});
  tsGridVars->SetColWidth(1, 106);
  tsGridVars->SetColWidth(2, 138);
  // With the last section not stretching, the two set widths stay as given.
  tsGridVars->horizontalHeader()->setStretchLastSection(false);
  Label2 = NewLabel(page, "Label2", "Values");
  lvValues = new QListWidget(page);
  lvValues->setObjectName("lvValues");
  // The values are laid out in columns that fill top to bottom and wrap with the list's size, and
  // they cannot be edited.
  lvValues->setViewMode(QListView::ListMode);
  lvValues->setFlow(QListView::TopToBottom);
  lvValues->setWrapping(true);
  lvValues->setResizeMode(QListView::Adjust);
  lvValues->setEditTriggers(QAbstractItemView::NoEditTriggers);

  auto* pLists = new QSplitter(Qt::Horizontal, page);
  pLists->setObjectName("Splitter1");
  auto* pVarsPanel = new QWidget(pLists);
  auto* pVarsLayout = new QVBoxLayout(pVarsPanel);
  pVarsLayout->setContentsMargins(0, 0, 0, 0);
  pVarsLayout->addWidget(Label1);
  pVarsLayout->addWidget(tsGridVars, 1);
  auto* pValuesPanel = new QWidget(pLists);
  auto* pValuesLayout = new QVBoxLayout(pValuesPanel);
  pValuesLayout->setContentsMargins(0, 0, 0, 0);
  pValuesLayout->addWidget(Label2);
  pValuesLayout->addWidget(lvValues, 1);
  pLists->addWidget(pVarsPanel);
  pLists->addWidget(pValuesPanel);
  // Equal stretch factors split the extra width evenly between the variables and the values.
  pLists->setStretchFactor(0, 1);
  pLists->setStretchFactor(1, 1);

  // Dates of the run.
  auto* pDates = new QWidget(page);
  pDates->setObjectName("Panel2");
  auto* pDatesLayout = new QGridLayout(pDates);
  // In the dates grid, column 2 holds the begin edits and column 3 the end edits, which start
  // hidden along with labEnd; row 1 carries the Begin and End headings over them.
  Label4 = NewLabel(pDates, "Label4", "Prevalence Date:  1/1/");
  ebPrevYear = NewEdit(pDates, "ebPrevYear", 4, 60);
  rbInitialDate = new QRadioButton("Initial Date of Diagnosis:", pDates);
  rbInitialDate->setObjectName("rbInitialDate");
  rbInitialDate->setChecked(true);
  Label3 = NewLabel(pDates, "Label3", "1/1/");
  Label27 = NewLabel(pDates, "Label27", "Begin");
  labEnd = NewLabel(pDates, "labEnd", "End");
  labEnd->hide();
  ebInitialYear = NewEdit(pDates, "ebInitialYear", 4, 60);
  ebInitialYearEnd = NewEdit(pDates, "ebInitialYearEnd", 4, 60);
  ebInitialYearEnd->hide();
  rbDuration = new QRadioButton("Duration: ", pDates);
  rbDuration->setObjectName("rbDuration");
  // The duration edits take at most three characters and start disabled.
  ebDurationBegin = NewEdit(pDates, "ebDurationBegin", 3, 60);
  ebDurationBegin->setEnabled(false);
  ebDurationEnd = NewEdit(pDates, "ebDurationEnd", 3, 60);
  ebDurationEnd->setEnabled(false);
  ebDurationEnd->hide();
  cbRange = new QCheckBox("Use a range of Initial Dates", pDates);
  cbRange->setObjectName("cbRange");
  pDatesLayout->addWidget(Label4, 0, 0);
  pDatesLayout->addWidget(ebPrevYear, 0, 2);
  pDatesLayout->addWidget(Label27, 1, 2);
  pDatesLayout->addWidget(labEnd, 1, 3);
  pDatesLayout->addWidget(rbInitialDate, 2, 0);
  pDatesLayout->addWidget(Label3, 2, 1);
  pDatesLayout->addWidget(ebInitialYear, 2, 2);
  pDatesLayout->addWidget(ebInitialYearEnd, 2, 3);
  pDatesLayout->addWidget(rbDuration, 3, 0);
  pDatesLayout->addWidget(ebDurationBegin, 3, 2);
  pDatesLayout->addWidget(ebDurationEnd, 3, 3);
  pDatesLayout->addWidget(cbRange, 4, 0, 1, 4);
  // The stretch in column 4 keeps the date controls packed to the left.
  pDatesLayout->setColumnStretch(4, 1);

  // Output options.
  auto* pOptions = new QWidget(page);
  pOptions->setObjectName("Panel3");
  auto* pOptionsLayout = new QGridLayout(pOptions);
  Label24 = NewLabel(pOptions, "Label24", "Age Group Output: ");
  // Three age-group layouts; the combo starts at its first item.
  cbIndexOutput = NewCombo(pOptions,
                           "cbIndexOutput",
                           {"18 Age Groups (0-4, 5-9,...,85+)", "19 Age Groups (0, 1-4, 5-9,...,85+)",
                            "Single Ages (0, 1, 2, 3,...,85+)"},
                           218);
  cbVariance = new QCheckBox("Calculate Standard Error", pOptions);
  cbVariance->setObjectName("cbVariance");
  cbVariance->setChecked(true);
  // Panel11 indents the two variance choices by 20 pixels under cbVariance; analytical variance
  // starts checked.
  Panel11 = new QWidget(pOptions);
  Panel11->setObjectName("Panel11");
  auto* pVarianceLayout = new QVBoxLayout(Panel11);
  pVarianceLayout->setContentsMargins(20, 0, 0, 0);
  rbAnalyticalVar = new QRadioButton("Analytical Variance", Panel11);
  rbAnalyticalVar->setObjectName("rbAnalyticalVar");
  rbAnalyticalVar->setChecked(true);
  rbNumericalVar = new QRadioButton("Numerical Variance", Panel11);
  rbNumericalVar->setObjectName("rbNumericalVar");
  pVarianceLayout->addWidget(rbAnalyticalVar);
  pVarianceLayout->addWidget(rbNumericalVar);
  cbAgedx = new QCheckBox("Diagnosed up to Age:", pOptions);
  cbAgedx->setObjectName("cbAgedx");
  // Two characters at most, default 19, disabled at start.
  ebAgedx = NewEdit(pOptions, "ebAgedx", 2, 40);
  ebAgedx->setText("19");
  ebAgedx->setEnabled(false);
  cbNonValid = new QCheckBox("Calculate non-validated indices", pOptions);
  cbNonValid->setObjectName("cbNonValid");
  cbNonValid->setChecked(true);
  pOptionsLayout->addWidget(Label24, 0, 0);
  pOptionsLayout->addWidget(cbIndexOutput, 0, 1, 1, 2);
  pOptionsLayout->addWidget(cbVariance, 1, 0, 1, 2);
  pOptionsLayout->addWidget(Panel11, 2, 0, 1, 2);
  pOptionsLayout->addWidget(cbAgedx, 3, 0);
  pOptionsLayout->addWidget(ebAgedx, 3, 1, Qt::AlignLeft);
  pOptionsLayout->addWidget(cbNonValid, 4, 0, 1, 2);
  pOptionsLayout->setColumnStretch(3, 1);

  auto* pBottom = new QHBoxLayout();
  pBottom->addWidget(pDates);
  pBottom->addWidget(pOptions);
  pBottom->addStretch(1);
  // This layout goes on the scrolling content returned by ScrollContent; the lists take all extra
  // height.
  auto* pLayout = new QVBoxLayout(page);
  pLayout->addWidget(pLists, 1);
  pLayout->addLayout(pBottom);
}

void TMainForm::buildIncidencePage() {
  QWidget* page = ScrollContent(tabIncidence);
  Label6 = NewLabel(page, "Label6", "Model:");
  cmbModel = NewCombo(page, "cmbModel", {"Polynomial", "Exponential"}, 120);
  cmbModel->setEnabled(false);
  Label7 = NewLabel(page, "Label7", "Incidence Function Parameters:");
  // Pointers to the member pointers let one loop create all seven edits. For k=0 it makes
  // ebIncidence1 with label Label17 captioned "Inc1"; for k=6, ebIncidence7 with Label23 and
  // "Inc7".
  QLineEdit** edits[] = {&ebIncidence1, &ebIncidence2, &ebIncidence3, &ebIncidence4,
                         &ebIncidence5, &ebIncidence6, &ebIncidence7};
  auto* pParams = new QGridLayout();
  for (int k = 0; k < 7; ++k) {
    const QByteArray name = "ebIncidence" + QByteArray::number(k + 1);
    const QByteArray labelName = "Label" + QByteArray::number(17 + k);
    *edits[k] = NewEdit(page, name.constData(), 0, 80);
    (*edits[k])->setEnabled(false);
    // Row 0 of the grid holds the captions and row 1 the edits beneath them.
    pParams->addWidget(NewLabel(page, labelName.constData(), QString("Inc%1").arg(k + 1)), 0, k);
    pParams->addWidget(*edits[k], 1, k);
  }
  pbEstimateInc = new QPushButton("Estimate...", page);
  pbEstimateInc->setObjectName("pbEstimateInc");
  pbEstimateInc->setEnabled(false);
  pbImportInc = new QPushButton("Import...", page);
  pbImportInc->setObjectName("pbImportInc");
  pbImportInc->setEnabled(false);
  Label25 = NewLabel(page, "Label25", "Baseline Age:");
  // Four characters at most, default baseline age 65.
  ebBaseline = NewEdit(page, "ebBaseline", 4, 60);
  ebBaseline->setText("65");
  pbUpdateInc = new QPushButton("Update", page);
  pbUpdateInc->setObjectName("pbUpdateInc");

  Splitter2 = new QSplitter(Qt::Horizontal, page);
  Splitter2->setObjectName("Splitter2");
  // The chart takes the splitter's extra width and starts at 640 pixels against 260 for the grid.
  tsGridRates = NewGrid(Splitter2, "tsGridRates", {"Age", "Relative Risk"});
  chIncidence = NewChart(Splitter2, "chIncidence");
  chIncidence->SetTitle("Relative Risk for All Birth Cohorts");
  chIncidence->SetFoot("Relative Rate = 1 at Baseline Age");
  chIncidence->BottomAxis().SetTitle("Age");
  chIncidence->LeftAxis().SetTitle("Relative Rate");
  // A minimum just below zero keeps a zero rate off the chart's bottom edge.
  chIncidence->LeftAxis().SetMinimum(-0.02);
  chIncidence->LeftAxis().SetIncrement(0.5);
  Splitter2->addWidget(tsGridRates);
  Splitter2->addWidget(chIncidence);
  Splitter2->setStretchFactor(1, 1);
  Splitter2->setSizes({260, 640});

  auto* pTop = new QHBoxLayout();
  pTop->addWidget(Label6);
  pTop->addWidget(cmbModel);
  pTop->addStretch(1);
  pTop->addWidget(pbEstimateInc);
  pTop->addWidget(pbImportInc);
  auto* pBaseline = new QHBoxLayout();
  pBaseline->addWidget(Label25);
  pBaseline->addWidget(ebBaseline);
  pBaseline->addWidget(pbUpdateInc);
  pBaseline->addStretch(1);
  auto* pLayout = new QVBoxLayout(page);
  pLayout->addLayout(pTop);
  pLayout->addWidget(Label7);
  pLayout->addLayout(pParams);
  pLayout->addLayout(pBaseline);
  pLayout->addWidget(Splitter2, 1);
}

void TMainForm::buildSurvivalPage() {
  QWidget* page = ScrollContent(tabSurvival);
  struct EditSpec {
    QLineEdit** ppEdit;
    const char* sName;
    const char* sCaption;
  };
  // Eight parameter edits laid out four per row: row i/4, caption column (i%4)*2 and the edit
  // beside it. ebRaceCoef, i=5, lands in row 1, columns 2 and 3.
  const EditSpec specs[] = {{&ebShape, "ebShape", "Shape:"},
                            {&ebScale, "ebScale", "Scale:"},
                            {&ebPropNotCured, "ebPropNotCured", "Proportion not cured:"},
                            {&ebAgeCoef, "ebAgeCoef", "Age Coefficient:"},
                            {&ebPeriodCoef, "ebPeriodCoef", "Period Coefficient:"},
                            {&ebRaceCoef, "ebRaceCoef", "Race Coefficient:"},
                            {&ebRefAge, "ebRefAge", "Reference Age:"},
                            {&ebRefYear, "ebRefYear", "Reference Year:"}};
  auto* pParams = new QGridLayout();
  int i = 0;
  for (const EditSpec& spec : specs) {
    // The edits give way down to what a parameter's digits need, so that
    // the page fits the window at its designed size.
    *spec.ppEdit = NewEdit(page, spec.sName);
    (*spec.ppEdit)->setMinimumWidth(70);
    (*spec.ppEdit)->setMaximumWidth(110);
    // The captions are not given object names.
    pParams->addWidget(new QLabel(spec.sCaption, page), i / 4, (i % 4) * 2);
    pParams->addWidget(*spec.ppEdit, i / 4, (i % 4) * 2 + 1);
    ++i;
  }
  pbImportSurv = new QPushButton("Import...", page);
  pbImportSurv->setObjectName("pbImportSurv");
  pbImportSurv->setEnabled(false);
  cmbView = NewCombo(page, "cmbView", {"Table", "Graph"}, 90);
  cmbView->setEnabled(false);
  cmbGraph = NewCombo(page, "cmbGraph", {"By Duration", "By Age", "By Year"}, 110);
  cmbGraph->setEnabled(false);
  // Panel10 holds the age, year and duration inputs for the survival graphs with their Update
  // button.
  Panel10 = new QWidget(page);
  Panel10->setObjectName("Panel10");
  auto* pInputs = new QHBoxLayout(Panel10);
  pInputs->setContentsMargins(0, 0, 0, 0);
  ebAge = NewEdit(Panel10, "ebAge", 2, 50);
  ebYear = NewEdit(Panel10, "ebYear", 0, 70);
  ebDur = NewEdit(Panel10, "ebDur", 2, 50);
  pbUpdateSurv = new QPushButton("Update", Panel10);
  pbUpdateSurv->setObjectName("pbUpdateSurv");
  pbUpdateSurv->setToolTip("Graph Options");
  pbUpdateSurv->setEnabled(false);
  pInputs->addWidget(new QLabel("Age:", Panel10));
  pInputs->addWidget(ebAge);
  pInputs->addWidget(new QLabel("Year:", Panel10));
  pInputs->addWidget(ebYear);
  pInputs->addWidget(new QLabel("Duration:", Panel10));
  pInputs->addWidget(ebDur);
  pInputs->addWidget(pbUpdateSurv);

  // A "dur" column, seventeen five-year groups from 0-4 to 80-84 (g=16 gives "80-84") and "85+":
  // nineteen columns in all.
  QStringList headings{"dur"};
  for (int g = 0; g < 17; ++g) headings << QString("%1-%2").arg(5 * g).arg(5 * g + 4);
  headings << "85+";
  tsGridSurv = NewGrid(page, "tsGridSurv", headings);
  tsGridSurv->SetRows(30);
  tsGridSurv->SetColWidth(1, 40);
  for (int c = 2; c <= 19; ++c) tsGridSurv->SetColWidth(c, 50);
  // The age groups share the grid's width: all eighteen stay in sight
  // without a scroll bar of their own.
  tsGridSurv->horizontalHeader()->setMinimumSectionSize(30);
  tsGridSurv->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  // Thirty rows, with durations 1 to 30 written down the first column.
  for (int d = 1; d <= 30; ++d) tsGridSurv->SetCell(1, d, QString::number(d));
  chSurvByDuration = NewChart(page, "chSurvByDuration");
  chSurvByDuration->BottomAxis().SetTitle("Duration");
  chSurvByDuration->LeftAxis().SetTitle("Survival %");
  chSurvByDuration->LeftAxis().SetMaximum(100);
  chSurvByAge = NewChart(page, "chSurvByAge");
  chSurvByAge->BottomAxis().SetTitle("Age");
  chSurvByAge->LeftAxis().SetTitle("Survival %");
  chSurvByYear = NewChart(page, "chSurvByYear");
  chSurvByYear->BottomAxis().SetTitle("Year");
  chSurvByYear->LeftAxis().SetTitle("Percent");
  chSurvByYear->LeftAxis().SetMinimum(0);
  chSurvByYear->LeftAxis().SetMaximum(100);
  chSurvByYear->LeftAxis().SetIncrement(10);
  // All three charts start hidden, so the table is what the page shows first; each is added with
  // stretch 1 to fill the page when shown.
  for (TChart* pChart : {chSurvByDuration, chSurvByAge, chSurvByYear}) pChart->hide();

  auto* pView = new QHBoxLayout();
  pView->addWidget(new QLabel("View:", page));
  pView->addWidget(cmbView);
  pView->addWidget(new QLabel("Graph:", page));
  pView->addWidget(cmbGraph);
  pView->addWidget(Panel10);
  pView->addStretch(1);
  pView->addWidget(pbImportSurv);
  auto* pLayout = new QVBoxLayout(page);
  pLayout->addLayout(pParams);
  pLayout->addLayout(pView);
  pLayout->addWidget(tsGridSurv, 1);
  for (TChart* pChart : {chSurvByDuration, chSurvByAge, chSurvByYear}) pLayout->addWidget(pChart, 1);
}

void TMainForm::buildCompletenessPage() {
  QWidget* page = ScrollContent(tabCompleteness);
  tsGridComp = NewGrid(page, "tsGridComp",
                       {"Age", "Index (%)", "Std Err (%)", "Ext Index (%)", "Ext Std Err (%)", "Ext Cov (%)"});
  // The three "Ext" columns, 4 to 6, start hidden.
  for (int c = 4; c <= 6; ++c) tsGridComp->SetColVisible(c, false);
  chCompleteness = NewChart(page, "chCompleteness");
  // The two strings give a two-line chart title.
  chCompleteness->SetTitle(
      QStringList{"Index to Compute Complete Prevalence from", "X-Year Limited-Duration Prevalence"});
  chCompleteness->SetFoot("Complete Prevalence = Limited Duration / Completeness Index");
  chCompleteness->BottomAxis().SetTitle("Median Age");
  chCompleteness->BottomAxis().SetMaximum(87);
  chCompleteness->BottomAxis().SetIncrement(5);
  chCompleteness->LeftAxis().SetTitle("Index (%)");
  chCompleteness->LeftAxis().SetMaximum(101);
  Panel12 = new QWidget(page);
  Panel12->setObjectName("Panel12");
  auto* pFooterLayout = new QHBoxLayout(Panel12);
  // The footer starts empty and wraps over several lines when filled.
  labCompletenessFooter = NewLabel(Panel12, "labCompletenessFooter", QString());
  labCompletenessFooter->setWordWrap(true);
  pFooterLayout->addWidget(labCompletenessFooter);

  auto* pSplitter = new QSplitter(Qt::Horizontal, page);
  pSplitter->setObjectName("Splitter3");
  pSplitter->addWidget(tsGridComp);
  pSplitter->addWidget(chCompleteness);
  pSplitter->setStretchFactor(1, 1);
  // The age and the index stay in sight however narrow the window.
  tsGridComp->setMinimumWidth(200);
  tsGridComp->SetColWidth(1, 60);
  for (int c = 2; c <= 6; ++c) tsGridComp->SetColWidth(c, 95);
  // Initial widths of 330 pixels for the grid and 570 for the chart; the chart gets any extra
  // width.
  pSplitter->setSizes({330, 570});
  auto* pLayout = new QVBoxLayout(page);
  pLayout->addWidget(pSplitter, 1);
  pLayout->addWidget(Panel12);
}

void TMainForm::buildLimitedDurationPage() {
  // This page does not scroll: the grid goes straight onto the tab and scrolls by itself.
  QWidget* page = tabLimitedDuration;
  tsGridLimDur = NewGrid(page, "tsGridLimDur",
                         {"Age", "Index (%)", "Std Err (%)", "Lim Dur %", "LD % Std Err", "Complete %",
                          "Comp % Std Err", "Lim Dur #", "LD # Std Err", "Complete #", "Comp # Std Err", "Pop #"});
  // Only age, index and standard error show at first; columns 4 to 12 start hidden.
  for (int c = 4; c <= 12; ++c) tsGridLimDur->SetColVisible(c, false);
  auto* pLayout = new QVBoxLayout(page);
  pLayout->addWidget(tsGridLimDur, 1);
}

// The handlers of the components. The units of the modes, the incidence and
// survival pages, the export and the import connect their own controls.
void TMainForm::wireEvents() {
  // The sub-units connect their own controls before the frame's actions and the cohort page are
  // connected here.
  wireInputEvents();
  wirePageEvents();
  wireExportEvents();
  wireImportEvents();
  // Each handler runs through guarded, which receives the handler's name along with the call.
  connect(ActionOpen, &QAction::triggered, this, [this] { guarded("ActionOpenExecute", [this] { ActionOpenExecute(); }); });
  connect(ActionClear, &QAction::triggered, this,
          [this] { guarded("ActionClearExecute", [this] { ActionClearExecute(); }); });
  connect(ActionExecute, &QAction::triggered, this,
          [this] { guarded("ActionExecuteExecute", [this] { ActionExecuteExecute(); }); });
  connect(ActionExit, &QAction::triggered, this, [this] { guarded("ActionExitExecute", [this] { ActionExitExecute(); }); });
  connect(ActionAbout, &QAction::triggered, this,
          [this] { guarded("ActionAboutExecute", [this] { ActionAboutExecute(); }); });
  connect(ActionContents, &QAction::triggered, this,
          [this] { guarded("ActionContentsExecute", [this] { ActionContentsExecute(); }); });
  // The standard edit actions work on the edit that has the focus.
  auto focusEdit = [] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()); };
  connect(ActionCut, &QAction::triggered, this, [focusEdit] {
    if (QLineEdit* pEdit = focusEdit()) pEdit->cut();
  });
  connect(ActionCopy, &QAction::triggered, this, [this, focusEdit] {
    if (QLineEdit* pEdit = focusEdit()) {
      pEdit->copy();
      return;
    }
    if (TtsGrid* pGrid = copySourceGrid()) pGrid->CopySelection();
  });
  connect(ActionPaste, &QAction::triggered, this, [focusEdit] {
    if (QLineEdit* pEdit = focusEdit()) pEdit->paste();
  });

  // RowChanged passes both the old and the new row to the handler.
  connect(tsGridVars, &TtsGrid::ColResized, this,
          [this](int) { guarded("tsGridVarsColResized", [this] { tsGridVarsColResized(); }); });
  connect(tsGridVars, &TtsGrid::Resized, this, [this] { guarded("tsGridVarsResize", [this] { tsGridVarsResize(); }); });
  connect(tsGridVars, &TtsGrid::RowChanged, this, [this](int iOld, int iNew) {
    guarded("tsGridVarsRowChanged", [this, iOld, iNew] { tsGridVarsRowChanged(iOld, iNew); });
  });
  connect(lvValues, &QListWidget::itemSelectionChanged, this,
          [this] { guarded("lvValuesSelectItem", [this] { lvValuesSelectItem(); }); });
  // Only a choice of the user changes the shown cohort; the run sets the
  // selector's items and index itself.
  connect(cbPage, &QComboBox::activated, this, [this](int) { guarded("cbPageChange", [this] { cbPageChange(); }); });

  // textChanged is also emitted when the program sets a text, not only when the user types.
  connect(ebPrevYear, &QLineEdit::textChanged, this, [this] { guarded("ebPrevYearChange", [this] { ebPrevYearChange(); }); });
  connect(ebInitialYear, &QLineEdit::textChanged, this,
          [this] { guarded("ebInitialYearChange", [this] { ebInitialYearChange(); }); });
  connect(ebInitialYearEnd, &QLineEdit::textChanged, this,
          [this] { guarded("ebInitialYearEndChange", [this] { ebInitialYearEndChange(); }); });
  connect(ebDurationBegin, &QLineEdit::textChanged, this,
          [this] { guarded("ebDurationBeginChange", [this] { ebDurationBeginChange(); }); });
  connect(ebDurationEnd, &QLineEdit::textChanged, this,
          [this] { guarded("ebDurationEndChange", [this] { ebDurationEndChange(); }); });
  connect(ebBaseline, &QLineEdit::textChanged, this,
          [this] { guarded("ebInitialYearChange", [this] { ebInitialYearChange(); }); });
}


void TMainForm::showFailure(const XqException& e, const char* sCaption) {
  // Both overloads show the exception's message with the given caption and no icon; the
  // std::exception text is read as UTF-8.
  Ui().showMessage(this, FromXq(e.GetErrorMessage()), sCaption, UiServices::Icon::None);
}

void TMainForm::showFailure(const std::exception& e, const char* sCaption) {
  Ui().showMessage(this, QString::fromUtf8(e.what()), sCaption, UiServices::Icon::None);
}

bool TMainForm::InputOn(const QWidget* pInput, const QWidget* pPage) {
  // isEnabledTo and isVisibleTo judge the input relative to pPage alone, so an input on a tab that
  // is not current still counts as on.
  return pInput->isEnabledTo(pPage) && pInput->isVisibleTo(pPage);
}

// ---- Start-up --------------------------------------------------------------------

void TMainForm::initForm() {
  // Runs before wireEvents, so setting the mode combo's index here reaches no handler.
  LoadHelpLibrary(false);
  pSessionFile = nullptr;
  pDictionaryFile = nullptr;
  bValueEventsOn = 1;
  bShowLimDurColumns = 0;
  iSurvAge = 0;
  dSurvYear = 0.0;
  iSurvDuration = 5;
  iInitialYearBegin = 0;
  iInitialYearEnd = 0;
  // A duration bound of -1 marks one that has not been entered.
  iDurationBegin = -1;
  iDurationEnd = -1;
  iModeIndex = 1;
  cbMode->setCurrentIndex(iModeIndex);
  iMode = 1;
  lvValues->setSelectionMode(QAbstractItemView::SingleSelection);
  enableParameterEdits(false);
  sMissingCohorts.Clear();
  // The bar is a plain child of the status bar, not added through addWidget, so placeProgressBar
  // sets its geometry by hand; it stays hidden until shown.
  pProgressBar = new QProgressBar(StatusBar1);
  pProgressBar->setObjectName("ProgressBar");
  pProgressBar->setMinimum(0);
  pProgressBar->setTextVisible(false);
  pProgressBar->hide();
  placeProgressBar();
  // The result grids and charts start in their empty state.
  resetOutputs();
}

void TMainForm::FormCreate() {}

void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // bFormShown limits FormShow to the window's first show, not every restore.
  if (!bFormShown) {
    bFormShown = true;
    // After the window is up, so that a dialog it opens has a window to
    // stand over.
    QMetaObject::invokeMethod(this, [this] { FormShow(); }, Qt::QueuedConnection);
  }
}

void TMainForm::FormShow() {
  // The default session opens only when both its files exist in the current folder; otherwise the
  // message names what is missing and the Open dialog follows. Exceptions from either path are
  // shown as errors instead of leaving the queued call.
  PageControl1->setCurrentWidget(tabCohort);
  try {
    const bool bIni = XqIOInterface::Exists("data/data.ini");
    const bool bTxt = XqIOInterface::Exists("data/data.txt");
    if (bIni && bTxt) {
      openSession("data/data.ini");
    } else {
      // Say why the Open dialog comes up instead of the default session.
      const QString missing = !bIni && !bTxt ? "the session file \"data/data.ini\" and its cohort data file \"data/data.txt\" are"
                              : !bIni        ? "the session file \"data/data.ini\" is"
                                             : "the cohort data file \"data/data.txt\" of the session \"data/data.ini\" is";
      Ui().showMessage(this,
                       QString("The default session cannot be opened: %1 not in the folder \"%2\". Please open a session "
                               "file.")
                           .arg(missing, QDir::currentPath()),
                       "File Not Found", UiServices::Icon::None);
      ActionOpenExecute();
    }
  } catch (XqException& e) {
    showFailure(e, "Error");
  } catch (std::exception& e) {
    showFailure(e, "Error");
  }
}

TtsGrid* TMainForm::copySourceGrid() const {
  // Walking up through the parents finds the grid even when the focus is on a widget inside it.
  for (QWidget* pWidget = QApplication::focusWidget(); pWidget != nullptr; pWidget = pWidget->parentWidget()) {
    if (auto* pGrid = qobject_cast<TtsGrid*>(pWidget)) return pGrid;
  }
  // Otherwise the grid of the current tab is used; the survival grid counts only while it is
  // shown, and the variables grid only by focus.
  QWidget* pPage = PageControl1->currentWidget();
  if (pPage == tabCompleteness) return tsGridComp;
  if (pPage == tabLimitedDuration) return tsGridLimDur;
  if (pPage == tabIncidence) return tsGridRates;
  if (pPage == tabSurvival && tsGridSurv->isVisibleTo(tabSurvival)) return tsGridSurv;
  return nullptr;
}

QString TMainForm::dataFolder() const {
  // The session folder is "Data" as the dialogs name it; on a file system
  // that tells case apart the shipped folder is "data".
  for (const char* sFolder : {"Data", "data"}) {
    const QFileInfo info(QDir::current().filePath(sFolder));
    if (info.isDir()) return info.absoluteFilePath() + '/';
  }
  return QDir::currentPath() + '/';
}

// ---- Shut-down ---------------------------------------------------------------------

void TMainForm::closeEvent(QCloseEvent* event) {
  // A run holds the window's data until it ends.
  if (bRunning) {
    // Ignoring the event keeps the window open; the exit action is disabled too while a run holds
    // the lock.
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}

void TMainForm::FormDestroy() { closeSession(); }

TMainForm::~TMainForm() {
  // The session is closed before the window's members are torn down.
  FormDestroy();
  if (MainForm == this) MainForm = nullptr;
}

// ---- Progress bar ----------------------------------------------------------------

void TMainForm::placeProgressBar() {
  // The event filter is installed in buildFrame, before initForm creates the bar, so an early
  // resize finds no bar yet.
  if (pProgressBar == nullptr) return;
  const int iLeft = 1;
  // On a 900x22 status bar the bar sits at (1,3) and measures 886x18; raise keeps it above the
  // status bar's other children.
  pProgressBar->setGeometry(iLeft, 3, StatusBar1->width() - iLeft - 13, StatusBar1->height() - 4);
  pProgressBar->raise();
}

void TMainForm::StatusBar1Resize() { placeProgressBar(); }

bool TMainForm::eventFilter(QObject* pWatched, QEvent* event) {
  // The event is passed on unchanged, so the status bar still handles its own resize.
  if (pWatched == StatusBar1 && event->type() == QEvent::Resize) StatusBar1Resize();
  return QMainWindow::eventFilter(pWatched, event);
}

// ---- Frame actions -----------------------------------------------------------------

void TMainForm::ActionExitExecute() { close(); }

void TMainForm::ActionAboutExecute() {
  // Nothing happens while formAbout is null.
  if (formAbout != nullptr) Ui().execDialog(*formAbout);
}

// The help opens at the topic named "Introduction".
void TMainForm::ActionContentsExecute() { Tolv_Help(this, "Introduction"); }
