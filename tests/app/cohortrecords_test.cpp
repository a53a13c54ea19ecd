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
