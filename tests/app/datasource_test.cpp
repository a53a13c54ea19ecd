// The engine's view of the cohort data file: optional fields are looked up
// without an exception, and a cohort's records read ahead (for a worker
// thread) load exactly as the file itself does, failures included.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appFixture.h"
#include "dataSource.h"
#include "pLook.h"
#include "xqfile.h"

namespace {

// A cohort built as the window builds it, with iRecords parameter sets.
TPLook NewCohort(int16_t iRecords) {
  return TPLook(nullptr, 0, 1990, 2000, 1, true, false, false, 65.0, iRecords, XqString("Site"), XqString("Sex"),
                XqString(""), XqString(""), nullptr, nullptr, nullptr, nullptr, false, 0, 0, false);
}

// The message of a load, "" when it succeeds.
std::string LoadMessage(TPLook& cohort, TParameterSource& source, int32_t lRecord) {
  try {
    cohort.LoadParameters(&source, lRecord);
  } catch (XqException& e) {
    return e.GetErrorMessage() != nullptr ? e.GetErrorMessage() : "";
  }
  return "";
}

// Counts the lookups that end in an exception.
class TCountingSource : public TCohortDataSource {
 public:
  using TCohortDataSource::TCohortDataSource;
  uint16_t GetFieldNumber(const char* sName) override {
    try {
      return TCohortDataSource::GetFieldNumber(sName);
    } catch (XqFieldNotFoundException&) {
      ++iThrown;
      throw;
    }
  }
  int iThrown = 0;
};

}  // namespace

TEST(CohortDataSource, OptionalFieldsAreLookedUpWithoutAnException) {
  TTempDir dir;
  // Case differs from the engine's names; a second "Scale" column is not
  // the one read.
  std::string sText = CohortDataText({{1, 1}});
  sText.replace(sText.find(",Scale,"), 7, ",SCALE,");
  sText.replace(sText.find('\n'), 1, ",scale\n");
  sText.replace(sText.rfind('\n'), 1, ",99\n");
  WriteText(dir / "cohorts.txt", sText);
  std::unique_ptr<XqFile> pFile = OpenCohortDataFile((dir / "cohorts.txt").string().c_str());
  TCountingSource source(*pFile);

  const uint16_t uwScale = pFile->GetFieldNumber("Scale");
  EXPECT_EQ(source.FindFieldNumber("Scale"), uwScale);
  EXPECT_EQ(source.GetFieldNumber("sCaLe"), uwScale);
  EXPECT_EQ(source.FindFieldNumber("RaceCoef"), -1);
  EXPECT_EQ(source.FindFieldNumber(""), -1);
  EXPECT_EQ(source.iThrown, 0);

  // Var3, RaceCoef and TrendBest are absent: the load asks for each once a
  // cohort, tens of thousands of times in a national table.
  TPLook cohort = NewCohort(1);
  EXPECT_EQ(LoadMessage(cohort, source, 1), "");
  EXPECT_EQ(source.iThrown, 0);
  cohort.Calculate(nullptr, 0);
  EXPECT_FALSE(cohort.GetCalcError());
  EXPECT_NEAR(100.0 * cohort.GetCompleteIndex(13), ClosedFormIndex(TPLook::RowMidAge(1, 13), 10, 2.0), 1e-3);

  // A required field that is absent is still refused by name.
  try {
    source.GetFieldNumber("Shapes");
    ADD_FAILURE() << "no exception";
  } catch (XqFieldNotFoundException& e) {
    EXPECT_STREQ(e.GetErrorMessage(),
                 "The cohort data file \"cohorts.txt\" has no field \"Shapes\" among the field names on its line 1.");
  }
}

// Each file, loaded through the file itself and through records read ahead
// and loaded on another thread: the same message, or the same results.
TEST(CohortDataSource, RecordsReadAheadLoadAsTheFileDoes) {
  TTempDir dir;
  std::vector<TestCohort> three = {{1, 1}, {1, 1}, {1, 1}};
  const std::string sText = CohortDataText(three);
  // Line iLine (from 1) of the data with its Scale value (field 20) replaced.
  const auto withScale = [&](int iLine, const std::string& sValue) {
    std::string s = sText;
    size_t start = 0;
    for (int l = 0; l < iLine; ++l) start = s.find('\n', start) + 1;
    for (int f = 0; f < 20; ++f) start = s.find(',', start) + 1;
    return s.replace(start, s.find(',', start) - start, sValue);
  };
  struct Case {
    const char* sName;
    std::string sText;
    int32_t lFirst;
    int16_t iRecords;
    const char* sMessage;  // "" for a load that succeeds
  } const cases[] = {
      {"all readable", sText, 1, 3, ""},
      {"a bad value in the second record", withScale(2, "abc"), 1, 3,
       "The field \"Scale\" on line 3 holds \"abc\", which is not a number."},
      {"records beyond the end", sText, 2, 3,
       "The cohort's records run past the end of the cohort data file \"cohorts.txt\": its last record ends on line "
       "4."},
      {"a bad value before the end", withScale(3, "x"), 2, 3,
       "The field \"Scale\" on line 4 holds \"x\", which is not a number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    WriteText(dir / "cohorts.txt", c.sText);
    std::unique_ptr<XqFile> pFile = OpenCohortDataFile((dir / "cohorts.txt").string().c_str());
    TCohortDataSource source(*pFile);

    std::unique_ptr<TCohortRecords> pRecords = source.Snapshot(c.lFirst, c.iRecords);
    TPLook ahead = NewCohort(c.iRecords);
    std::string sAhead;
    std::thread worker([&] {
      sAhead = LoadMessage(ahead, *pRecords, c.lFirst);
      if (sAhead.empty()) ahead.Calculate(nullptr, 0);
    });
    worker.join();

    TPLook direct = NewCohort(c.iRecords);
    const std::string sDirect = LoadMessage(direct, source, c.lFirst);
    EXPECT_EQ(sAhead, sDirect);
    EXPECT_EQ(sDirect.rfind(c.sMessage, 0), 0u) << sDirect;
    if (!sDirect.empty()) continue;
    direct.Calculate(nullptr, 0);
    for (int16_t r = 0; r < TPLook::RowCount(1); ++r) {
      EXPECT_EQ(ahead.GetCompleteIndex(r), direct.GetCompleteIndex(r)) << "row " << r;
      EXPECT_EQ(ahead.GetIndexStdErr(r), direct.GetIndexStdErr(r)) << "row " << r;
    }
  }
}
