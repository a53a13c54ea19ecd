// What the window shows for cohort records that leave numbers empty, hold
// text in a number, end early or are cut by a blank line: the numbers a
// record's model and the chosen computation do not use may be empty, and
// every refusal names the file, the line and the field, saying it once.
#include <QCheckBox>
#include <cstdio>
#include <string>
#include <vector>

#include "appFixture.h"

namespace {

// The columns of the small data file (see CohortDataText).
constexpr int kInc2 = 6, kShiftConst = 12, kScaleConst = 13, kStartAge = 15, kEndAge = 16, kPropNotCured = 19,
              kScale = 20, kSurvCov = 25;

}  // namespace

class CohortRecordsTest : public MainWindowTest {
 protected:
  // Runs Alpha/Male of the data text, with or without standard errors.
  void Run(const std::string& sData, bool bVariance) {
    WriteText(dir / "records.ini", kTestSession);
    WriteText(dir / "records.txt", sData);
    Open((dir / "records.ini").string());
    ui.Clear();
    Select(1, "Alpha");
    Select(2, "Male");
    form->cbVariance->setChecked(bVariance);
    form->cbIndexOutput->setCurrentIndex(0);  // 18 age groups
    SetYears("2000", "1990");
    form->ActionExecute->trigger();
  }
  // The index column shows the closed form of the small file's cohort.
  void ExpectClosedForm() {
    ASSERT_EQ(form->tsGridComp->Rows(), 18);
    for (int r = 0; r < 18; ++r) {
      char sExpected[16];
      std::snprintf(sExpected, sizeof sExpected, "%8.4f", ClosedFormIndex(TPLook::RowMidAge(0, r), 10.0, 2.0));
      EXPECT_EQ(form->tsGridComp->Cell(2, r + 1).trimmed(), QString(sExpected).trimmed()) << "row " << r;
    }
  }
  // The one message of the run: an "ERROR" box naming the file.
  QString OnlyError() {
    EXPECT_EQ(ui.messages.size(), 1u);
    if (ui.messages.empty()) return {};
    EXPECT_EQ(ui.messages[0].caption, "ERROR");
    EXPECT_TRUE(ui.messages[0].text.contains("\"records.txt\"")) << ui.messages[0].text.toStdString();
    EXPECT_TRUE(form->Cohorts().empty());
    return ui.messages[0].text;
  }
  const std::string sData = CohortDataText({{1, 1}, {2, 1}});
};

// An Exponential record uses c0 alone, and no age shift or scale: Inc2 to
// Inc7, ShiftConst and ScaleConst may be empty. The survival covariances
// serve the standard errors alone: empty, they are refused only when a
// standard error is asked for.
TEST_F(CohortRecordsTest, NumbersTheModelAndComputationDoNotUseMayBeEmpty) {
  std::string sNoIncidence = sData;
  for (int f = kInc2; f <= kScaleConst; ++f) sNoIncidence = WithField(sNoIncidence, 1, f, "");
  std::string sNoCovariance = sData;
  for (int k = 0; k < 21; ++k) sNoCovariance = WithField(sNoCovariance, 1, kSurvCov + k, "");

  for (bool bVariance : {true, false}) {
    SCOPED_TRACE(bVariance ? "standard errors" : "no standard errors");
    Run(sNoIncidence, bVariance);
    ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
    ExpectClosedForm();
  }

  Run(sNoCovariance, false);
  ASSERT_TRUE(ui.messages.empty()) << ui.messages.front().text.toStdString();
  ExpectClosedForm();

  Run(sNoCovariance, true);
  EXPECT_TRUE(OnlyError().startsWith("The required field \"SurvCov1_1\" is missing on line 2: its value is empty or "
                                     "the record ends before it."));
}

// A value that is no number is told once, by field, line and text, in the
// engine's words rather than the driver's type names; a record that ends
// early is blamed on the first field it lacks, not on the first one read.
TEST_F(CohortRecordsTest, LoaderMessagesSayWhatAndWhereOnce) {
  Run(WithField(sData, 1, kPropNotCured, "n/a"), true);
  const QString sNotANumber = OnlyError();
  EXPECT_TRUE(sNotANumber.startsWith("The field \"PropNotCured\" on line 2 holds \"n/a\", which is not a number.\n\n"
                                     "Cohort: Alpha/Male"))
      << sNotANumber.toStdString();
  EXPECT_FALSE(sNotANumber.contains("DOUBLE")) << sNotANumber.toStdString();
  EXPECT_EQ(sNotANumber.count("n/a"), 1) << sNotANumber.toStdString();
  EXPECT_EQ(sNotANumber.count("PropNotCured"), 1) << sNotANumber.toStdString();

  // Alpha/Male of two records, the second ending before "Scale".
  std::string sTwo = sData;
  const size_t second = sTwo.find('\n') + 1;
  const std::string sLine = sTwo.substr(second, sTwo.find('\n', second) + 1 - second);
  sTwo.insert(second, sLine);
  Run(CutLine(sTwo, 2, kScale), true);
  const QString sCut = OnlyError();
  EXPECT_TRUE(sCut.startsWith("The required field \"Scale\" is missing on line 3: its value is empty or the record "
                              "ends before it."))
      << sCut.toStdString();
}

// A blank line between a cohort's records ends its run; the records before
// it leave ages without a parameter set, and the message names the line.
TEST_F(CohortRecordsTest, BlankLineThatCutsACohortIsNamed) {
  std::string sTwo = sData;
  const size_t second = sTwo.find('\n') + 1;
  const std::string sLine = sTwo.substr(second, sTwo.find('\n', second) + 1 - second);
  sTwo.insert(second, sLine + "\n");
  sTwo = WithField(WithField(sTwo, 1, kEndAge, "64"), 3, kStartAge, "65");
  Run(sTwo, true);
  const QString sMessage = OnlyError();
  EXPECT_TRUE(sMessage.startsWith("A blank line (line 3) cuts the cohort's records after line 2, so they end there. "
                                  "No parameter set covers the age \"65\""))
      << sMessage.toStdString();
}

// Records out of order are named by the lines that hold them, as an editor
// shows the file; a value a spreadsheet padded with blanks is quoted with
// the blanks the file holds around it.
TEST_F(CohortRecordsTest, RefusalsNameLinesAndQuoteTheFile) {
  // Beta/Male first, then Alpha/Male in two age bands of two periods, the
  // second band's periods in the other order.
  const std::string sHead = sData.substr(0, sData.find('\n') + 1);
  const std::string sAlpha = sData.substr(sHead.size(), sData.find('\n', sHead.size()) + 1 - sHead.size());
  const std::string sBeta = sData.substr(sHead.size() + sAlpha.size());
  const auto band = [&](const char* sStart, const char* sEnd, const char* sFrom, const char* sTo) {
    std::string s = WithField(WithField(sHead + sAlpha, 1, kStartAge, sStart), 1, kEndAge, sEnd);
    s = WithField(WithField(s, 1, kStartAge + 2, sFrom), 1, kStartAge + 3, sTo);
    return s.substr(sHead.size());
  };
  Run(sHead + sBeta + band("0", "44", "1890", "1979") + band("0", "44", "1980", "2004") +
          band("45", "87", "1980", "2004") + band("45", "87", "1890", "1979"),
      false);
  const QString sOrder = OnlyError();
  EXPECT_TRUE(sOrder.startsWith("The cohort's records are out of order: the age \"45\" (the age band that starts at "
                                "line 5) and the year of diagnosis \"1913\" (the period of line 3) lead to line 5, "
                                "which covers the ages 45-87 and the years 1980-2000."))
      << sOrder.toStdString();

  Run(WithField(sData, 1, kScale, " 0.5 "), false);
  const QString sPadded = OnlyError();
  EXPECT_TRUE(sPadded.startsWith("The field \"Scale\" on line 2 holds \" 0.5 \", which is not a number. Remove the "
                                 "blanks around the value."))
      << sPadded.toStdString();
}

namespace {

// The data text with a last column "Note": data line iLine (from 1) holds
// notes[iLine - 1], quoted, which may hold line breaks; then its line ends
// made sEnd.
std::string WithNotes(const std::string& sText, const std::vector<std::string>& notes, const char* sEnd) {
  std::string sOut;
  size_t start = 0;
  for (int iLine = 0; start < sText.size(); ++iLine) {
    const size_t end = sText.find('\n', start);
    sOut += sText.substr(start, end - start);
    if (iLine == 0)
      sOut += ",Note";
    else
      sOut += ",\"" + (static_cast<size_t>(iLine) <= notes.size() ? notes[static_cast<size_t>(iLine) - 1] : "") + "\"";
    sOut += "\n";
    start = end + 1;
  }
  std::string sEnded;
  for (char c : sOut) c == '\n' ? sEnded += sEnd : sEnded += c;
  return sEnded;
}

}  // namespace

// Every refusal of a cohort's records names the line an editor shows, the
// lines of its records counted through quoted line breaks in the records
// before it (another cohort's, or its own), in files with LF and with CR LF
// line ends; a value is quoted as the file holds it, and the cohort's lines
// close the message.
TEST_F(CohortRecordsTest, RefusalsNameTheFilesRealLines) {
  // Beta/Male, its note over three lines (2 to 4), then Alpha/Male on line 5.
  const std::string sBetaFirst = CohortDataText({{2, 1}, {1, 1}});
  const std::vector<std::string> kNotes = {"fitted\non \"\"two\"\"\nperiods", ""};
  // Alpha/Male in two records (lines 5 to 6, and 7), the first's note over
  // two lines, the second record's value edited.
  const auto twoRecords = [&](int iField, const std::string& sValue) {
    std::string s = CohortDataText({{2, 1}, {1, 1}, {1, 1}});
    s = WithField(WithField(s, 2, kEndAge, "44"), 3, kStartAge, "45");
    return std::make_pair(WithField(s, 3, iField, sValue), std::vector<std::string>{kNotes[0], "a\nb", ""});
  };
  // Alpha/Male in two age bands of two periods, the second band's periods
  // in the other order (lines 5 to 6, 7, 8 and 9).
  const auto outOfOrder = [&] {
    std::string s = CohortDataText({{2, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}});
    const char* const bands[4][4] = {
        {"0", "44", "1890", "1979"}, {"0", "44", "1980", "2004"}, {"45", "87", "1980", "2004"}, {"45", "87", "1890", "1979"}};
    for (int b = 0; b < 4; ++b)
      for (int f = 0; f < 4; ++f) s = WithField(s, b + 2, kStartAge + f, bands[b][f]);
    return std::make_pair(s, std::vector<std::string>{kNotes[0], "a\nb", "", "", ""});
  };
  // The columns of Model and IncCov1_1.
  constexpr int kModel = 2, kIncCov11 = 14;
  struct Case {
    const char* sName;
    std::pair<std::string, std::vector<std::string>> data;
    bool bVariance;
    const char* sCaption;
    std::string sMessage;  // the "Error in data" box whole, or a refusal's start
    std::string sEnd;      // a refusal's end: the cohort and its lines, or "" to leave it
  } const cases[] = {
      {"text in a number", {WithField(sBetaFirst, 2, kScale, "abc"), kNotes}, false, "ERROR",
       "The field \"Scale\" on line 5 holds \"abc\", which is not a number.",
       "Cohort: Alpha/Male/10-Year LDP, line 5 of \"records.txt\""},
      {"a padded number", {WithField(sBetaFirst, 2, kScale, " 0.5 "), kNotes}, false, "ERROR",
       "The field \"Scale\" on line 5 holds \" 0.5 \", which is not a number. Remove the blanks around the value.", ""},
      {"an empty required number", {WithField(sBetaFirst, 2, kSurvCov, ""), kNotes}, true, "ERROR",
       "The required field \"SurvCov1_1\" is missing on line 5: its value is empty or the record ends before it.", ""},
      {"an unknown model", {WithField(sBetaFirst, 2, kModel, "Weibull"), kNotes}, false, "ERROR",
       "Invalid value for model - \"W\". The field \"Model\" on line 5 holds \"Weibull\"; it must begin with \"E\" "
       "(Exponential) or \"P\" (Polynomial).",
       ""},
      {"an empty model", {WithField(sBetaFirst, 2, kModel, ""), kNotes}, false, "ERROR",
       "Invalid value for model - \"\". The field \"Model\" on line 5 is empty; it must begin with \"E\" (Exponential) "
       "or \"P\" (Polynomial).",
       ""},
      {"a missing field", {[&] {
         std::string s = sBetaFirst;
         s.replace(s.find(",Scale,"), 7, ",Scales,");
         return s;
       }(),
                            kNotes},
       false, "ERROR", "The cohort data file \"records.txt\" has no field \"Scale\" among the field names on its line 1.",
       "Cohort: Alpha/Male/10-Year LDP, line 5 of \"records.txt\""},
      {"a bad value in the cohort's second record", twoRecords(kScale, "x"), false, "ERROR",
       "The field \"Scale\" on line 7 holds \"x\", which is not a number.",
       "Cohort: Alpha/Male/10-Year LDP, lines 5 to 7 of \"records.txt\""},
      {"records out of order", outOfOrder(), false, "ERROR",
       "The cohort's records are out of order: the age \"45\" (the age band that starts at line 8) and the year of "
       "diagnosis \"1913\" (the period of line 5) lead to line 8, which covers the ages 45-87 and the years "
       "1980-2000.",
       "Cohort: Alpha/Male/10-Year LDP, lines 5 to 9 of \"records.txt\""},
      {"no incidence model", {WithField(sBetaFirst, 2, kIncCov11, "0"), kNotes}, false, "Error in data",
       "There is an error with the data for the following cohort(s) which prevents a completeness index from being "
       "calculated:\n\nAlpha/Male/10-Year LDP: The field \"IncCov1_1\" on line 5 of \"records.txt\" is 0. It is the "
       "variance of the incidence coefficient \"Inc1\", and 0 there marks the cohort as having no incidence model.\n",
       ""},
  };
  for (const char* sEnd : {"\n", "\r\n"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.sName) + (sEnd[0] == '\r' ? ", CR LF" : ", LF"));
      Run(WithNotes(c.data.first, c.data.second, sEnd), c.bVariance);
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0].caption, c.sCaption);
      // A refusal shows the loader's message, then the cohort and its lines;
      // the "Error in data" box is shown whole, and its cohort keeps its page.
      const std::string sShown = ui.messages[0].text.toStdString();
      if (std::string(c.sCaption) != "ERROR") {
        EXPECT_EQ(sShown, c.sMessage);
        EXPECT_EQ(PageLabels(), QStringList{"Alpha/Male/10-Year LDP"});
        continue;
      }
      EXPECT_TRUE(form->Cohorts().empty());
      EXPECT_EQ(sShown.rfind(c.sMessage, 0), 0u) << sShown;
      if (!c.sEnd.empty()) {
        EXPECT_EQ(sShown.substr(sShown.size() - std::min(sShown.size(), c.sEnd.size())), c.sEnd);
      }
    }
  }
}
