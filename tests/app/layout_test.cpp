// The main window fits the screen it starts on, and at its smallest size
// every control of a page is still reachable: the page scrolls rather than
// squeezing its controls below what they need.
#include <QGuiApplication>
#include <QScreen>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>

#include "appFixture.h"
#include "chart.h"
#include "tsGrid.h"

TEST_F(MainWindowTest, WindowFitsTheScreenAndPagesScrollAtTheSmallestSize) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE(form->width(), area.width());
  EXPECT_LE(form->height(), area.height());
  EXPECT_LE(form->minimumWidth(), area.width());
  EXPECT_LE(form->minimumHeight(), area.height());
  EXPECT_EQ(form->size(), QSize(917, 884).boundedTo(QSize(area.width() - 16, area.height() - 40)));

  form->show();
  form->resize(form->minimumSize());
  for (QWidget* page : {form->tabCohort, form->tabIncidence, form->tabSurvival, form->tabCompleteness}) {
    SCOPED_TRACE(page->objectName().toStdString());
    form->PageControl1->setCurrentWidget(page);
    QCoreApplication::processEvents();
    const auto* pScroll = page->findChild<QScrollArea*>();
    ASSERT_NE(pScroll, nullptr);
    // The content never gets less than it needs: what does not fit scrolls.
    const QWidget* pContent = pScroll->widget();
    EXPECT_GE(pContent->width(), pContent->minimumSizeHint().width());
    EXPECT_GE(pContent->height(), pContent->minimumSizeHint().height());
  }
  // Charts keep room for their axis labels.
  for (const TChart* pChart : {form->chCompleteness, form->chIncidence}) {
    EXPECT_GE(pChart->width(), 380);
    EXPECT_GE(pChart->height(), 260);
  }
}

// Every page fits the window at its designed size: on the survival page every
// age group and the Import button are in sight without scrolling the page or
// the grid.
TEST_F(MainWindowTest, SurvivalPageFitsTheDesignedWindow) {
  form->show();
  form->resize(917, 884);
  form->PageControl1->setTabVisible(form->PageControl1->indexOf(form->tabSurvival), true);
  form->PageControl1->setCurrentWidget(form->tabSurvival);
  QCoreApplication::processEvents();
  for (QWidget* page : {form->tabCohort, form->tabIncidence, form->tabCompleteness, form->tabSurvival}) {
    SCOPED_TRACE(page->objectName().toStdString());
    form->PageControl1->setTabVisible(form->PageControl1->indexOf(page), true);
    form->PageControl1->setCurrentWidget(page);
    QCoreApplication::processEvents();
    const auto* pPageScroll = page->findChild<QScrollArea*>();
    ASSERT_NE(pPageScroll, nullptr);
    EXPECT_LE(pPageScroll->widget()->minimumSizeHint().width(), pPageScroll->viewport()->width());
    EXPECT_FALSE(pPageScroll->horizontalScrollBar()->isVisible());
  }
  const auto* pScroll = form->tabSurvival->findChild<QScrollArea*>();
  const QRect import(form->pbImportSurv->mapTo(pScroll->viewport(), QPoint(0, 0)), form->pbImportSurv->size());
  EXPECT_LE(import.right(), pScroll->viewport()->width());
  EXPECT_LE(form->tsGridSurv->horizontalHeader()->length(), form->tsGridSurv->viewport()->width());
  EXPECT_FALSE(form->tsGridSurv->horizontalScrollBar()->isVisible());
}
