// Sorting a comma-separated file in place: a spreadsheet-style file with a
// header, quoted values holding commas, quotes and a line break, blanks and
// negative numbers ends in key order with every record intact, stays the same
// file for an object that had it open, and a cancel leaves its bytes alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "csvfile.h"
#include "xqinit.h"
#include "xqprogress.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// A registry extract as a spreadsheet writes it: BOM, CRLF and LF lines, a
// last line without its terminator.
const char* const kExtract =
    "\xEF\xBB\xBFsite,year,count,note\r\n"
    "Lung,2003,120,\"checked, twice\"\r\n"
    "Breast,1999,85,\r\n"
    "Colon,,14,year unknown\n"
    "Breast,2001,-3,\"correction \"\"late\"\"\"\r\n"
    "Lung,1999,0,\"two\nlines\"\r\n"
    "breast,2000,7,lower case site\r\n"
    "Colon,1987,1e3,\r\n"
    "Breast,1999,85,duplicate key\r\n"
    ",2010,5,no site\r\n"
    "Lung,2003.5,1,";

class CancelInOutput : public XqNullProgress {
 public:
  void SetMessage(const char* s, uint16_t) override { m_bOutput = std::string(s).rfind("Outputting", 0) == 0; }
  bool ShouldContinue() override { return !m_bOutput; }

 private:
  bool m_bOutput = false;
};

class CSVSortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    XqInitialize();
    fs::create_directories(m_sWork);
    xqtest::WriteFile(m_sPath, kExtract);
  }
  void TearDown() override { XqShutdown(); }

  static Rows Read(CSVFile& file) {
    Rows rows;
    for (uint32_t i = 1; i <= file.GetNumRecords(); ++i) {
      file.GotoRecord(i, nullptr);
      const CSVRecord& r = dynamic_cast<const CSVRecord&>(*file.GetCurrentRecord());
      std::vector<std::string> row;
      for (uint16_t f = 0; f < file.XqFile::GetNumFields(); ++f) row.emplace_back(r.GetText(f));
      rows.push_back(row);
    }
    return rows;
  }
  Rows ReadFresh() {
    CSVFile fresh;
    fresh.GuessOpen(m_sPath.c_str(), 1, true);
    return Read(fresh);
  }
  void Sort(CSVFile& file, std::vector<uint16_t> fields, XqProgressInterface& progress = gXqNullProgress) {
    XqVector<uint16_t> keys(fields.begin(), fields.end());
    file.Sort(keys, progress, m_sWork.c_str(), 4, 0, false);
  }

  xqtest::TempDir m_tmp{"velmora_csv_sort_"};
  const std::string m_sPath = m_tmp.Path("extract.csv");
  const std::string m_sWork = m_tmp.Path("work");
};

TEST_F(CSVSortTest, SortsBySiteThenYearKeepingEveryRecord) {
  CSVFile reader;  // another object that has the file open
  reader.GuessOpen(m_sPath.c_str(), 1, true);
  const Rows before = Read(reader);
  ASSERT_EQ(before.size(), 10u);

  CSVFile file;
  file.GuessOpen(m_sPath.c_str(), 3, true);
  ASSERT_EQ(file.FieldGetInfo(static_cast<uint16_t>(0))->GetType(), 'A');
  ASSERT_EQ(file.FieldGetInfo(static_cast<uint16_t>(1))->GetType(), 'N');
  Sort(file, {0, 1});
  EXPECT_EQ(file.GetNumRecords(), 10u);
  EXPECT_EQ(file.GetExclusiveLockCount(), 0);
  EXPECT_TRUE(fs::is_empty(m_sWork));

  const Rows after = ReadFresh();
  std::vector<std::string> keys;
  for (const auto& r : after) keys.push_back(r[0] + "/" + r[1]);
  // Blank site first; upper case before lower; a blank year (the missing
  // value) before every year; 2003 before 2003.5.
  EXPECT_EQ(keys, (std::vector<std::string>{"/2010", "Breast/1999", "Breast/1999", "Breast/2001", "Colon/",
                                            "Colon/1987", "Lung/1999", "Lung/2003", "Lung/2003.5", "breast/2000"}));
  Rows a = before, b = after;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  EXPECT_TRUE(a == b) << "a record was lost or changed";
  const std::string sBytes = xqtest::ReadFile(m_sPath);
  EXPECT_EQ(sBytes.rfind("\xEF\xBB\xBFsite,year,count,note\r\n", 0), 0u);
  EXPECT_NE(sBytes.find("\"two\nlines\""), std::string::npos);
  EXPECT_NE(sBytes.find("\"correction \"\"late\"\"\""), std::string::npos);

  // The object opened before the sort still reads the same file: it sees the
  // new order once it refreshes.
  reader.Refresh();
  EXPECT_TRUE(Read(reader) == after);

  // Sorting again by the count column alone.
  Sort(file, {2});
  std::vector<std::string> counts;
  for (const auto& r : ReadFresh()) counts.push_back(r[2]);
  EXPECT_EQ(counts, (std::vector<std::string>{"-3", "0", "1", "5", "7", "14", "85", "85", "120", "1e3"}));
}

TEST_F(CSVSortTest, ACancelWhileWritingLeavesTheFileByteForByte) {
  // Enough records for the final merge to pass a continue test (every 1000
  // records), so that 999 sorted records are written before the cancel.
  std::string sData = "id,name\r\n";
  for (int i = 1200; i > 0; --i) sData += std::to_string(i) + ",\"n" + std::to_string(i % 7) + ",\"\r\n";
  xqtest::WriteFile(m_sPath, sData);
  CSVFile file;
  file.GuessOpen(m_sPath.c_str(), 3, true);
  CancelInOutput progress;
  EXPECT_EQ(xqtest::MessageOf([&] { Sort(file, {0}, progress); }), "Merge phase of sort halted by user");
  EXPECT_EQ(xqtest::ReadFile(m_sPath), sData);
  EXPECT_EQ(file.GetExclusiveLockCount(), 0);
  EXPECT_TRUE(fs::is_empty(m_sWork));

  // The file was left usable: the same object sorts it next.
  Sort(file, {0});
  const Rows rows = ReadFresh();
  ASSERT_EQ(rows.size(), 1200u);
  EXPECT_EQ(rows.front()[0], "1");
  EXPECT_EQ(rows.back()[0], "1200");
  EXPECT_EQ(rows.front()[1], "n1,");
}

}  // namespace
