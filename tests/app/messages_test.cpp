// Messages that say what is wrong and where: damaged cohort data files name
// the file, the field and the line; damaged session files and a missing
// default session say what is wrong with which file; long lists scroll in a
// box that fits the screen.
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <string>
#include <vector>

#include "appFixture.h"
#include "uiServices.h"

class MessagesTest : public MainWindowTest {
 protected:
  // Opens the session over the data text, chooses the values and runs.
  void Run(const std::string& sSession, const std::string& sData, const QString& site, const QString& sex) {
    WriteText(dir / "damaged.ini", sSession);
    WriteText(dir / "damaged.txt", sData);
    Open((dir / "damaged.ini").string());
    ui.Clear();
    Select(1, site);
    Select(2, sex);
    SetYears("2000", "1990");
    form->ActionExecute->trigger();
  }
  const std::vector<TestCohort> cohorts = {{1, 1}, {2, 1}, {3, 1}};
};

namespace {

// Columns of the small data file.
constexpr int kSite = 0, kModel = 2, kStartAge = 15, kEndAge = 16, kPropNotCured = 19, kScale = 20, kShape = 21;

// The data text with its Model on data line iLine written in quotes with a
// line break inside, so that the record's later fields lie on the next line
// of the file. Apply it after the edits by line.
std::string WithBreakInModel(const std::string& text, int iLine) {
  return WithField(text, iLine, kModel, "\"Exponential\n\"");
}

// The data text with data line iLine split into records of the age bands
// given (first and last age each), in its place.
std::string SplitByAge(const std::string& text, int iLine, const std::vector<std::pair<int, int>>& bands) {
  size_t start = 0;
  for (int l = 0; l < iLine; ++l) start = text.find('\n', start) + 1;
  const size_t end = text.find('\n', start) + 1;
  const std::string line = text.substr(start, end - start);
  std::string records;
  for (const auto& [iFirst, iLast] : bands)
    records += WithField(WithField("\n" + line, 1, kStartAge, std::to_string(iFirst)), 1, kEndAge,
                         std::to_string(iLast))
                   .substr(1);
  return text.substr(0, start) + records + text.substr(end);
}

const char* const kCalcErrorHeader =
    "There is an error with the data for the following cohort(s) which prevents a completeness index from being "
    "calculated:\n\n";

}  // namespace

// Each damage of the data file, with the start of the message shown.
TEST_F(MessagesTest, DataFileMessagesNameFileFieldAndLine) {
  const std::string sData = CohortDataText(cohorts);
  struct Case {
    const char* sName;
    std::string sSession;
    std::string sData;
    QString sMessage;
  } const cases[] = {
      {"grouping column missing", std::string(kTestSession) + "[ByVars]\nVar3=Race\n[Race]\nWhite=1\n", sData,
       "The cohort data file \"damaged.txt\" has no field \"Race\" among the field names on its line 1; the session "
       "names it as its grouping variable Var3."},
      {"parameter column missing", kTestSession, [&] {
         std::string s = sData;
         s.replace(s.find(",Scale,"), 7, ",Scales,");
         return s;
       }(),
       "The cohort data file \"damaged.txt\" has no field \"Scale\" among the field names on its line 1."},
      {"text in a number column", kTestSession, WithField(sData, 1, 5, "abc"),
       "The field \"Inc1\" on line 2 holds \"abc\", which is not a number."},
      // A required number that the record leaves empty or cut off is not 0.
      {"survival covariance empty", kTestSession, WithField(sData, 1, 25, ""),
       "The required field \"SurvCov1_1\" is missing on line 2"},
      {"record cut before the survival covariances", kTestSession, CutLine(sData, 1, 25),
       "The required field \"SurvCov1_1\" is missing on line 2"},
      {"StartYear empty", kTestSession, WithField(sData, 1, 17, ""),
       "The required field \"StartYear\" is missing on line 2"},
      {"empty incidence coefficient", kTestSession, WithField(sData, 1, 5, ""),
       "The required field \"Inc1\" is missing on line 2"},
      // Blanks inside quotes before a value that is no number: the same
      // words as any other value that is no number.
      {"quoted blanks before a value that is no number", kTestSession, WithField(sData, 1, kScale, "\"  0.5e\""),
       "The field \"Scale\" on line 2 holds \"  0.5e\", which is not a number. Remove the blanks around the value."},
      // A field after a quoted line break is named on its own line, not on
      // the line its record begins on.
      {"empty field after a quoted line break", kTestSession, WithBreakInModel(WithField(sData, 1, kScale, ""), 1),
       "The required field \"Scale\" is missing on line 3"},
      {"text after a quoted line break", kTestSession, WithBreakInModel(WithField(sData, 1, kScale, "abc"), 1),
       "The field \"Scale\" on line 3 holds \"abc\", which is not a number."},
      {"age out of range after a quoted line break", kTestSession,
       WithBreakInModel(WithField(sData, 1, kStartAge, "1e9"), 1),
       "The field \"StartAge\" on line 3 holds 1e+09, which is outside -32768 to 32767."},
      {"empty file", kTestSession, "",
       "The cohort data file \"damaged.txt\" is empty: it should begin with a line naming its fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    if (std::string(c.sName) == "grouping column missing") {
      // The session's third variable: its value chosen too.
      WriteText(dir / "damaged.ini", "[ByVars]\nVar1=Site\nVar2=Sex\nVar3=Race\n[Site]\nAlpha=1\n[Sex]\nMale=1\n[Race]\nWhite=1\n");
      WriteText(dir / "damaged.txt", c.sData);
      Open((dir / "damaged.ini").string());
      ui.Clear();
      Select(1, "Alpha");
      Select(2, "Male");
      Select(3, "White");
      SetYears("2000", "1990");
      form->ActionExecute->trigger();
    } else {
      Run(c.sSession, c.sData, "Alpha", "Male");
    }
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].caption, "ERROR");
    EXPECT_TRUE(ui.messages[0].text.startsWith(c.sMessage)) << ui.messages[0].text.toStdString();
    EXPECT_TRUE(ui.messages[0].text.contains("damaged.txt")) << ui.messages[0].text.toStdString();
    EXPECT_TRUE(form->Cohorts().empty());
  }

  // Fields that may be absent stay optional: an empty Validation is 0.
  Run(kTestSession, WithField(sData, 1, 3, ""), "Alpha", "Male");
  EXPECT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  ASSERT_EQ(form->Cohorts().size(), 1u);
  EXPECT_EQ(form->Cohorts()[0].GetValidation(), 0);
}

// A grouping code that does not fit blocks no cohort: the record belongs to
// none, and the "Error in data" box says which line and field it is.
TEST_F(MessagesTest, UnreadableGroupingCodeIsNamedAndBlocksNothing) {
  std::vector<TestCohort> more = cohorts;
  more.push_back({2, 2});
  Run(kTestSession, WithField(CohortDataText(more), 4, 0, "65557"), "Alpha ; Beta ; Gamma", "Male");
  EXPECT_EQ(form->Cohorts().size(), 3u);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "Error in data");
  EXPECT_TRUE(ui.messages[0].text.contains(
      "The field \"Site\" on line 5 of \"damaged.txt\" holds \"65557\", which is not a whole number from -32768 to "
      "32767; the record belongs to no cohort."))
      << ui.messages[0].text.toStdString();
}

// Damaged session files: refused with a message naming the file, or opened
// with a message saying what they lack.
TEST_F(MessagesTest, SessionFileProblemsAreNamed) {
  struct Case {
    const char* sName;
    std::string sText;
    const char* sCaption;
    QString sMessage;
    int iRows;  // the rows of the variables grid afterwards
  } const cases[] = {
      {"empty", "", "Incorrect File Format",
       "The session file \"damaged.ini\" names no grouping variable: it needs a section [ByVars] with the keys Var1, "
       "Var2, ... naming the variables.",
       0},
      {"binary", std::string("PK\x03\x04\0\0\x14\0", 8) + "[ByVars]", "ERROR",
       "The session file \"damaged.ini\" is not a text file (line 1 holds the control character 3).", 2},
      {"unclosed header", "[ByVars\nVar1=Site\n", "ERROR",
       "Line 1 of the session file \"damaged.ini\" opens a section header with \"[\" but does not close it with \"]\".",
       2},
      {"variables without values", "[ByVars]\nVar1=Site\nVar2=Sex\nVar3=Race\n[Site]\nA=1\n[Sex]\n", "Incorrect File Format",
       "The session file \"damaged.ini\" lists no values for the variable(s) \"Sex\", \"Race\": each variable needs a "
       "section of its name with one line label=code per value.",
       3},
      // A run groups by four variables: a fifth would be ignored, and its
      // cohorts shown under labels that do not name it.
      {"five variables",
       "[ByVars]\nVar1=Site\nVar2=Sex\nVar3=Race\nVar4=Stage\nVar5=Grade\n[Site]\nA=1\n[Sex]\nMale=1\n[Race]\nAll=1\n"
       "[Stage]\nAll=1\n[Grade]\nLow=1\nHigh=2\n",
       "ERROR",
       "The session file \"damaged.ini\" names 5 grouping variables (Var1 to Var5 in its section [ByVars]); the program "
       "groups by at most four variables. Keep four of them in the session.",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    Open(WriteSession("good", kTestSession, cohorts));  // a session to fall back on
    ASSERT_EQ(form->tsGridVars->Rows(), 2);
    ui.Clear();
    WriteText(dir / "damaged.ini", c.sText);
    Open((dir / "damaged.ini").string());
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].caption, c.sCaption);
    EXPECT_EQ(ui.messages[0].text, c.sMessage);
    EXPECT_EQ(form->tsGridVars->Rows(), c.iRows);
  }
}

// Without the default session the Open dialog comes with a reason.
TEST_F(MessagesTest, MissingDefaultSessionIsExplainedBeforeTheOpenDialog) {
  const QString previous = QDir::currentPath();
  TTempDir folder;
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(folder.Path().string())));
  ui.Clear();
  form->FormShow();
  QDir::setCurrent(previous);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "File Not Found");
  EXPECT_TRUE(ui.messages[0].text.startsWith(
      "The default session cannot be opened: the session file \"data/data.ini\" and its cohort data file "
      "\"data/data.txt\" are not in the folder"))
      << ui.messages[0].text.toStdString();
  EXPECT_EQ(ui.openRequests.size(), 1u);
}

// A long list is shown in a scrolling text inside a box that fits the
// screen, its OK button within reach; a short message keeps a plain box.
TEST(MessageBox, LongListsScrollInABoxOfBoundedSize) {
  QStringList lines;
  for (int i = 0; i < 2000; ++i) lines << QString("Cohort %1/Male/25-Year LDP").arg(i);
  const QString text = "There is an error with the data for the following cohort(s):\n\n" + lines.join('\n');
  std::unique_ptr<QDialog> pBox(UiServices::NewMessageDialog(nullptr, text, "Error in data", UiServices::Icon::None));
  pBox->show();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE(pBox->frameGeometry().height(), area.height());
  EXPECT_LE(pBox->frameGeometry().width(), area.width());
  const auto* pText = pBox->findChild<QPlainTextEdit*>();
  ASSERT_NE(pText, nullptr);
  EXPECT_EQ(pText->toPlainText(), text);
  EXPECT_TRUE(pText->isReadOnly());
  const auto* pButtons = pBox->findChild<QDialogButtonBox*>();
  ASSERT_NE(pButtons, nullptr);
  const QPushButton* pOk = pButtons->button(QDialogButtonBox::Ok);
  ASSERT_NE(pOk, nullptr);
  EXPECT_TRUE(pBox->rect().contains(QRect(pOk->mapTo(pBox.get(), QPoint(0, 0)), pOk->size())));

  std::unique_ptr<QDialog> pShort(UiServices::NewMessageDialog(nullptr, "CSV File does not exist.", "ERROR",
                                                               UiServices::Icon::None));
  EXPECT_EQ(pShort->findChild<QPlainTextEdit*>(), nullptr);
}

// Every calculation error that a record causes is named in the "Error in
// data" box by its field, value, line and file, each on a line of its own
// after the cohort's page; the cohort keeps its page.
TEST_F(MessagesTest, CalculationErrorsNameFieldValueLineAndFile) {
  const std::string sData = CohortDataText(cohorts);
  const std::string sPage = "Alpha/Male/10-Year LDP: ";
  const std::string sScale =
      ", for which the survival model has no value: a scale must not be below 0.";
  const std::string sProportion =
      ", for which the survival model has no value: a proportion not cured lies from 0 to 1.";
  // Alpha/Male in two records, ages 0-44 on line 2 and 45-87 on line 3.
  const std::string sTwo = SplitByAge(sData, 1, {{0, 44}, {45, 87}});
  struct Case {
    const char* sName;
    std::string sData;
    std::vector<std::string> entries;
  } const cases[] = {
      {"Scale below 0", WithField(WithField(sData, 1, kScale, "-0.5"), 1, kShape, "1.2"),
       {"The field \"Scale\" on line 2 of \"damaged.txt\" holds -0.5" + sScale}},
      {"PropNotCured above 1 in the second record", WithField(sTwo, 2, kPropNotCured, "1.5"),
       {"The field \"PropNotCured\" on line 3 of \"damaged.txt\" holds 1.5" + sProportion}},
      {"one error in each record",
       WithField(WithField(WithField(sTwo, 2, kPropNotCured, "1.5"), 1, kScale, "-0.5"), 1, kShape, "1.2"),
       {"The field \"Scale\" on line 2 of \"damaged.txt\" holds -0.5" + sScale,
        "The field \"PropNotCured\" on line 3 of \"damaged.txt\" holds 1.5" + sProportion}},
      {"PropNotCured after a quoted line break", WithBreakInModel(WithField(sData, 1, kPropNotCured, "1.5"), 1),
       {"The field \"PropNotCured\" on line 3 of \"damaged.txt\" holds 1.5" + sProportion}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    Run(kTestSession, c.sData, "Alpha", "Male");
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].caption, "Error in data");
    std::string sExpected = kCalcErrorHeader;
    for (const std::string& sEntry : c.entries) sExpected += sPage + sEntry + "\n";
    EXPECT_EQ(ui.messages[0].text.toStdString(), sExpected);
    ASSERT_EQ(form->Cohorts().size(), 1u);
    EXPECT_TRUE(form->Cohorts()[0].GetCalcError());
    EXPECT_EQ(PageLabels(), QStringList{"Alpha/Male/10-Year LDP"});
  }
}

// A grouping code that cannot be read inside a cohort's records cuts them:
// the failure that follows names that record's field, line and value first.
TEST_F(MessagesTest, UnreadableGroupingCodeInsideACohortIsNamed) {
  // Alpha/Male in three records, lines 2 to 4; line 4's Site cannot be read.
  const std::string sData =
      WithField(SplitByAge(CohortDataText(cohorts), 1, {{0, 29}, {30, 59}, {60, 87}}), 3, kSite, "1x");
  Run(kTestSession, sData, "Alpha", "Male");
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].caption, "ERROR");
  EXPECT_TRUE(ui.messages[0].text.startsWith(
      "The field \"Site\" on line 4 of \"damaged.txt\" holds \"1x\", which is not a whole number from -32768 to "
      "32767, so that record belongs to no cohort and the cohort's records end before it. No parameter set covers "
      "the age \"60\""))
      << ui.messages[0].text.toStdString();
  EXPECT_TRUE(form->Cohorts().empty());
}
