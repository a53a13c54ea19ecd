// The small dialogs and the help, with the desktop and the help window
// answered by a script.
#include <QLabel>
#include <QListWidget>
#include <QRegularExpression>

#include "About.h"
#include "Help.h"
#include "appFixture.h"
#include "version.h"

// Two cohorts come back in the order they were added, and clearing leaves an empty list, not a
// shorter one.
TEST(NotFoundDialog, KeepsCohortsInOrderUntilCleared) {
  TfrmNotFound dialog;
  dialog.AddCohort("Alpha/Male");
  dialog.AddCohort("Beta/Female");
  EXPECT_EQ(dialog.Cohorts(), (QStringList{"Alpha/Male", "Beta/Female"}));
  EXPECT_EQ(dialog.windowTitle(), "Data Not Found");
  dialog.ClearCohorts();
  EXPECT_TRUE(dialog.Cohorts().isEmpty());
}

TEST(AboutBox, LinksOpenTheirTargetsAndReportFailures) {
  TScriptedUi ui;
  // The scope is declared before the box, so it is destroyed after the box, since locals are
  // destroyed in reverse order.
  TScriptedUiScope scope(ui);
  TformAbout about;
  EXPECT_EQ(about.labTitle->text(), "Velmora");
  EXPECT_TRUE(about.labCitation1->text().startsWith("Velmora, "));
  // The box names the program and its producer, and no one else.
  QStringList shown;
  // Only labels with text that would show inside the box are collected, with their tags stripped,
  // so link labels compare by the words they display.
  for (QLabel* pLabel : about.findChildren<QLabel*>()) {
    if (pLabel->isVisibleTo(&about) && !pLabel->text().isEmpty())
      shown << pLabel->text().remove(QRegularExpression("<[^>]*>"));
  }
  // Both lists are sorted so that label order does not matter, while duplicates such as the two
  // "Nuvex" entries must still match in number.
  shown.sort();
  QStringList expected = {"Velmora",
                          QString(kVersionText) + "   " + kReleaseDate,
                          "Produced by:",
                          "Nuvex",
                          "Send an Email:",
                          TformAbout::kEmailAddress,
                          "Velmora Web Site:",
                          TformAbout::kProgramWebPage,
                          "Suggested Citation:",
                          QString("Velmora, ") + kVersionText,
                          QString(kReleaseDate) + ", Nuvex",
                          "More Information:",
                          "Nuvex"};
  expected.sort();
  EXPECT_EQ(shown, expected);
  // Each link label has the URL it should open and the error text expected when opening fails.
  struct Case {
    QLabel* pLabel;
    QString target;
    QString failure;
  } const cases[] = {
      {about.Label14, QString("mailto:") + TformAbout::kEmailAddress,
       QString("Cannot open mail system to send message to ") + TformAbout::kEmailAddress + "."},
      {about.Label15, TformAbout::kProgramWebPage, "Cannot open Internet browser to view Velmora Web site."},
      {about.Label9, TformAbout::kProducerWebPage, "Cannot open Internet browser to view Nuvex Web site."},
  };
  // Each link is tried once with the scripted opener succeeding and once with it failing; only a
  // failure may produce a message.
  for (bool bOpens : {true, false}) {
    for (const Case& c : cases) {
      // Recorded calls are cleared first, so each case must produce exactly one URL of its own.
      ui.Clear();
      ui.openUrlResult = bOpens;
      // The link text sent is "#", yet the expected URL is the case's target, so the opened
      // address cannot come from the link text.
      emit c.pLabel->linkActivated("#");
      ASSERT_EQ(ui.urls.size(), 1u);
      EXPECT_EQ(ui.urls[0], QUrl(c.target));
      if (bOpens) {
        EXPECT_TRUE(ui.messages.empty());
      } else {
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(ui.messages[0].caption, "Error");
        EXPECT_EQ(ui.messages[0].text, c.failure);
      }
    }
  }
}

class HelpTest : public ::testing::Test {
 protected:
  // Each test ends with the library state set to true, the value the missing-library case also
  // uses, whatever the test itself set.
  void TearDown() override { LoadHelpLibrary(true); }
  TScriptedUi ui;
  TScriptedUiScope scope{ui};
};

TEST_F(HelpTest, TopicsComeFromThePagesBesideTheProgram) {
  LoadHelpLibrary(false);
  Tolv_Help(nullptr, "Introduction");
  // The streamed text is evaluated only when the assertion fails, so front() is never called on an
  // empty list.
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  ASSERT_EQ(ui.helpPages.size(), 1u);
  EXPECT_EQ(ui.helpPages[0], QCoreApplication::applicationDirPath() + "/help/Introduction.htm");
  EXPECT_EQ(ui.HelpWindow()->windowTitle(), "Velmora Help");

  XqString sName("velmora.chm");
  // The bare file name passed in is replaced in place by a path in the program's folder.
  GetHelpFilePath(sName);
  EXPECT_EQ(QString(sName.GetCString()), QCoreApplication::applicationDirPath() + "/velmora.chm");
}

TEST_F(HelpTest, MissingHelpShowsAWarningInstead) {
  struct Case {
    bool bLoaded;
    const char* sTopic;
    QString warning;
  } const cases[] = {
      {false, "Introduction",
       "WARNING:\n\nA windows library required for the Velmora help system was not found.\nThe Velmora help system "
       "requires Microsoft Internet Explorer (v4.0 or later)."},
      {true, "NoSuchTopic", "The Velmora Help file was not found."},
  };
  for (const Case& c : cases) {
    ui.Clear();
    // The case's loaded flag is inverted before the call, so "NoSuchTopic" runs with the library
    // loaded and fails only on the missing page.
    LoadHelpLibrary(!c.bLoaded);
    Tolv_Help(nullptr, c.sTopic);
    EXPECT_TRUE(ui.helpPages.empty());
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].caption, "Quorvane Help Error");
    EXPECT_EQ(ui.messages[0].icon, UiServices::Icon::Warning);
    EXPECT_EQ(ui.messages[0].text, c.warning);
  }
}

TEST_F(HelpTest, ContentsShowsTheIntroductionForTheMainWindow) {
  // MainForm exists only between CreateForms and DestroyForms.
  CreateForms();
  MainForm->ActionContents->trigger();
  ASSERT_EQ(ui.helpPages.size(), 1u);
  EXPECT_TRUE(ui.helpPages[0].endsWith("/help/Introduction.htm"));
  EXPECT_EQ(MainForm->ActionContents->shortcut(), QKeySequence(Qt::Key_F1));
  DestroyForms();
}

// Each "description|pattern" pair keeps only its description, pairs are joined by ";;", and a
// pattern list after a bare description becomes "(*.csv *.txt)".
TEST(FileFilters, WindowsFormBecomesQtForm) {
  EXPECT_EQ(UiServices::QtFilter("Ini Files (*.ini)|*.ini"), "Ini Files (*.ini)");
  EXPECT_EQ(UiServices::QtFilter("VARN Dictionary Files (*.dic)|*.dic|Text Files (*.txt)|*.txt"),
            "VARN Dictionary Files (*.dic);;Text Files (*.txt)");
  EXPECT_EQ(UiServices::QtFilter("Data|*.csv;*.txt"), "Data (*.csv *.txt)");
}
