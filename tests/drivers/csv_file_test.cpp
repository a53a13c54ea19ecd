// CSV files on disk: record count and positioning, quoting, the guessed
// structure, locks, refresh, wide files and the file type's registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../datafiles/memory_record.h"
#include "csvfile.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

class CSVFileTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& sContent, const char* sName = "data.csv") {
    const std::string sPath = m_tmp.Path(sName);
    xqtest::WriteFile(sPath, sContent);
    return sPath;
  }
  static std::string Value(CSVFile& file, uint16_t uwField) {
    return std::string(dynamic_cast<CSVRecord&>(*file.GetCurrentRecord()).GetText(uwField));
  }

  xqtest::TempDir m_tmp{"velmora_csv_"};
};

TEST_F(CSVFileTest, CountAndPositionAcrossLineLayouts) {
  struct Case {
    const char* sName;
    std::string sContent;
    bool bHeader;
    std::vector<std::string> firstValues;  // one per record
    // The file's lines (as an editor numbers them) on which each record
    // begins and ends.
    std::vector<std::pair<uint64_t, uint64_t>> lines;
  } cases[] = {
      {"LF", "h\n1\n2\n", true, {"1", "2"}, {{2, 2}, {3, 3}}},
      {"CR LF", "h,x\r\n1,a\r\n2,b\r\n", true, {"1", "2"}, {{2, 2}, {3, 3}}},
      {"no final terminator", "h\r\n1\r\n2", true, {"1", "2"}, {{2, 2}, {3, 3}}},
      {"trailing empty lines", "h\r\n1\r\n2\r\n\r\n\r\n", true, {"1", "2"}, {{2, 2}, {3, 3}}},
      {"empty line in the middle", "1\n\n3\n", false, {"1", "", "3"}, {{1, 1}, {2, 2}, {3, 3}}},
      {"empty file with header", "", true, {}, {}},
      {"empty file without header", "", false, {}, {}},
      {"header only", "h\r\n", true, {}, {}},
      {"byte-order mark", "\xEF\xBB\xBFh\n1\n", true, {"1"}, {{2, 2}}},
      {"quoted line feed", "h,t\n1,\"a\nb\"\n2,c\n", true, {"1", "2"}, {{2, 3}, {4, 4}}},
      {"quoted line feeds, CR LF, in the names too", "\"h\r\n\",t\r\n1,\"a\r\n\r\nb\"\r\n2,c\r\n3,\"\n\"", true,
       {"1", "2", "3"}, {{3, 5}, {6, 6}, {7, 8}}},
      {"quote inside an unquoted value", "12\",x\n3,y\n4,z\n", false, {"12\"", "3", "4"}, {{1, 1}, {2, 2}, {3, 3}}},
      {"without header", "1\r\n2\r\n", false, {"1", "2"}, {{1, 1}, {2, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    CSVFile file;
    file.GuessOpen(Put(c.sContent).c_str(), 1, c.bHeader);
    const uint32_t n = static_cast<uint32_t>(c.firstValues.size());
    ASSERT_EQ(file.GetNumRecords(), n);
    if (n > 0) {
      EXPECT_EQ(Value(file, 0), c.firstValues[0]);  // the open reads record 1
    }
    for (uint32_t i = 1; i <= n; ++i) {
      file.GotoRecord(i, nullptr);
      EXPECT_EQ(Value(file, 0), c.firstValues[i - 1]);
    }
    for (uint32_t i = n; i >= 1; --i) {
      file.GotoRecord(i, nullptr);
      EXPECT_EQ(file.GetCurrentRecordNumber(), i);
      EXPECT_EQ(Value(file, 0), c.firstValues[i - 1]);
    }
    ASSERT_EQ(c.lines.size(), n);
    for (uint32_t i = n; i >= 1; --i) {
      EXPECT_EQ(file.GetFileLine(i), c.lines[i - 1].first) << "record " << i;
      EXPECT_EQ(file.GetFileLine(i, true), c.lines[i - 1].second) << "record " << i;
    }
    EXPECT_EQ(file.GetFileLine(0), 0u);
    EXPECT_EQ(file.GetFileLine(n + 1), 0u);
    EXPECT_EQ(MessageOf([&] { file.GotoRecord(n + 10, nullptr); }), "Could not find '\n'; hit the end of the file");
  }
}

// A file of many stretches of the line table, longer than the reading
// window, with quoted line feeds, empty records, mixed line ends and a line
// longer than the window: every record reads the same in order, backwards,
// at random and after edits in its middle, as the lines say.
TEST_F(CSVFileTest, LargeFilesReadTheSameInAnyOrder) {
  for (const bool bMark : {false, true}) {
    SCOPED_TRACE(bMark ? "byte-order mark" : "no mark");
    std::mt19937 rng(bMark ? 5 : 3);
    std::string sContent = std::string(bMark ? "\xEF\xBB\xBF" : "") + "id,text,n\r\n";
    std::vector<std::string> ids;  // field 0 of each record
    for (int k = 1; k <= 4000; ++k) {
      const std::string sEnd = rng() % 3 == 0 ? "\n" : "\r\n";
      if (rng() % 40 == 0) {
        ids.push_back("");  // an empty record
        sContent += sEnd;
        continue;
      }
      std::string sText;
      switch (rng() % 5) {
        case 0: sText = "\"a,\nb\""; break;
        case 1: sText = "\"q\"\"x\r\ny\""; break;
        case 2: sText = std::string(rng() % 300, 'w'); break;
        case 3: sText = "\"\""; break;
        default: sText = "plain";
      }
      if (k == 1700) sText = "\"" + std::string(300000, 'z') + "\nlong\"";  // longer than the window
      ids.push_back("r" + std::to_string(k));
      sContent += ids.back() + "," + sText + "," + std::to_string(k) + sEnd;
    }
    const std::string sPath = Put(sContent);
    auto expectAll = [&](CSVFile& file, const char* sWhen) {
      SCOPED_TRACE(sWhen);
      ASSERT_EQ(file.GetNumRecords(), ids.size());
      for (uint32_t n = 1; n <= ids.size(); ++n) {
        file.GotoRecord(n, nullptr);
        ASSERT_EQ(Value(file, 0), ids[n - 1]) << "record " << n;
      }
      for (uint32_t n = static_cast<uint32_t>(ids.size()); n >= 1; n -= 7) {
        file.GotoRecord(n, nullptr);
        ASSERT_EQ(Value(file, 0), ids[n - 1]) << "record " << n;
        if (n <= 7) break;
      }
      for (int i = 0; i < 1000; ++i) {
        const uint32_t n = 1 + static_cast<uint32_t>(rng() % ids.size());
        file.GotoRecord(n, nullptr);
        ASSERT_EQ(Value(file, 0), ids[n - 1]) << "record " << n;
      }
    };
    {
      CSVFile file;
      file.GuessOpen(sPath.c_str(), 3, true);
      expectAll(file, "as written");
      std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
      const uint32_t ulMiddle = static_cast<uint32_t>(ids.size() / 2);
      file.GotoRecord(ulMiddle, r.get());
      r->PutAlpha(0, "changed\nid");
      file.DataModify(static_cast<int32_t>(ulMiddle), r.get(), nullptr);
      ids[ulMiddle - 1] = "changed\nid";
      file.DataDelete(static_cast<int32_t>(ids.size() / 3), nullptr);
      ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 3 - 1));
      r->PutAlpha(0, "inserted");
      file.DataInsert(static_cast<int32_t>(ids.size() / 4), r.get());
      ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 4 - 1), "inserted");
      r->PutAlpha(0, "appended");
      file.DataAppend(r.get());
      ids.push_back("appended");
      expectAll(file, "after edits");
    }
    CSVFile reopened;
    reopened.GuessOpen(sPath.c_str(), 1, true);
    expectAll(reopened, "opened again");

    // Cut behind the object's back: what it counted is no longer there.
    std::filesystem::resize_file(sPath, sContent.size() / 2);
    EXPECT_NE(MessageOf([&] { reopened.GotoRecord(static_cast<uint32_t>(ids.size()) - 3, nullptr); })
                  .find("the file has changed"),
              std::string::npos);
  }
}

// The lines records begin and end on, in a file of a few megabytes whose
// quoted values hold line feeds: asked in order, backwards and at random,
// after an append and after an edit that adds a line feed in the middle.
TEST_F(CSVFileTest, FileLinesCountQuotedLineFeeds) {
  std::mt19937 rng(11);
  std::string sContent = "id,text\n";
  uint64_t ullLine = 2;
  std::vector<std::pair<uint64_t, uint64_t>> lines;  // per record
  while (sContent.size() < (5u << 19)) {  // marks of the counted line feeds lie 1 MB apart
    std::string sText;
    switch (rng() % 6) {
      case 0: sText = "\"a\nb\""; break;
      case 1: sText = "\"x\r\n\r\ny\""; break;
      case 2: sText = std::string(rng() % 3000, 'w'); break;
      default: sText = "plain";
    }
    const uint64_t ullBreaks = static_cast<uint64_t>(std::count(sText.begin(), sText.end(), '\n'));
    lines.emplace_back(ullLine, ullLine + ullBreaks);
    ullLine += ullBreaks + 1;
    sContent += "r" + std::to_string(lines.size()) + "," + sText + (rng() % 2 ? "\n" : "\r\n");
  }
  CSVFile file;
  file.GuessOpen(Put(sContent).c_str(), 3, true);
  const uint32_t n = static_cast<uint32_t>(lines.size());
  ASSERT_EQ(file.GetNumRecords(), n);
  const auto expectLines = [&](uint32_t i) {
    ASSERT_EQ(file.GetFileLine(i), lines[i - 1].first) << "record " << i;
    ASSERT_EQ(file.GetFileLine(i, true), lines[i - 1].second) << "record " << i;
  };
  for (uint32_t i = 1; i <= n; ++i) expectLines(i);
  for (uint32_t i = n; i >= 1; i -= 97) {
    expectLines(i);
    if (i <= 97) break;
  }
  for (int k = 0; k < 200; ++k) expectLines(1 + static_cast<uint32_t>(rng() % n));

  // An append continues the lines; an edit in the middle moves those after it.
  std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
  r->PutAlpha(0, "new");
  r->PutAlpha(1, "one\ntwo");
  file.DataAppend(r.get());
  lines.emplace_back(ullLine, ullLine + 1);
  expectLines(n + 1);
  const uint32_t ulMiddle = n / 2;
  file.GotoRecord(ulMiddle, r.get());
  const uint64_t ullAdded = 2 - (lines[ulMiddle - 1].second - lines[ulMiddle - 1].first);
  r->PutAlpha(1, "three\nlines\nnow");
  file.DataModify(static_cast<int32_t>(ulMiddle), r.get(), nullptr);
  lines[ulMiddle - 1].second = lines[ulMiddle - 1].first + 2;
  for (uint32_t i = ulMiddle + 1; i <= n + 1; ++i) {
    lines[i - 1].first += ullAdded;
    lines[i - 1].second += ullAdded;
  }
  for (uint32_t i : {1u, ulMiddle - 1, ulMiddle, ulMiddle + 1, n, n + 1}) expectLines(i);
}

TEST_F(CSVFileTest, ByteOrderMarkIsNoPartOfTheFirstName) {
  CSVFile file;
  file.GuessOpen(Put("\xEF\xBB\xBF" "age,site\n1,2\n").c_str(), 1, true);
  EXPECT_EQ(file.GetFieldNumber("AGE"), 0);
}

TEST_F(CSVFileTest, QuotingAndWhereTheRecordEnds) {
  // Each line is record 1; record 2 ("next,z") must follow it unharmed.
  // Read back as written, an unquoted value keeps the blanks before it that
  // reading drops (in lines with group characters as in lines without); a
  // quoted value is what its quotes hold.
  struct Case {
    const char* sLine;
    std::vector<std::string> tokens;
    std::vector<std::string> written;  // empty: the tokens
  } cases[] = {
      {"\"x,y\",w", {"x,y", "w"}, {}},
      {"\"a\nb\",c", {"a\nb", "c"}, {}},
      {"\"a\r\nb\",c", {"a\r\nb", "c"}, {}},
      {"12\",x", {"12\"", "x"}, {}},
      {"\"a\"\"b\",c", {"a\"b", "c"}, {}},
      {"\"x\"z,w", {"x", "w"}, {}},
      {"\"x\"\"\nz\",w", {"x\"\nz", "w"}, {}},
      {" a , b ,c", {"a ", "b ", "c"}, {" a ", " b ", "c"}},
      {"a,b,", {"a", "b", ""}, {}},
      {"\"\",\"\"\"\"", {"", "\""}, {}},
      {"\"q,\"\"\", 0.5 ,  x", {"q,\"", "0.5 ", "x"}, {"q,\"", " 0.5 ", "  x"}},
      {"  \" p \", 1", {" p ", "1"}, {" p ", " 1"}},
      {"1\" , 2", {"1\" ", "2"}, {"1\" ", " 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sLine);
    CSVFile file;
    file.GuessOpen(Put(std::string(c.sLine) + "\r\nnext,z\r\n").c_str(), 1, false);
    ASSERT_EQ(file.GetNumRecords(), 2u);
    for (size_t i = 0; i < c.tokens.size(); ++i) EXPECT_EQ(Value(file, static_cast<uint16_t>(i)), c.tokens[i]);
    const std::vector<std::string>& written = c.written.empty() ? c.tokens : c.written;
    auto& record = dynamic_cast<CSVRecord&>(*file.GetCurrentRecord());
    for (size_t i = 0; i < written.size(); ++i)
      EXPECT_EQ(record.GetTextAsWritten(static_cast<uint16_t>(i)), written[i]) << "value " << i;
    // A value given since is what it was given.
    std::unique_ptr<CSVRecord> copy(record.Clone());
    copy->PutAlpha(0, "put");
    EXPECT_EQ(copy->GetTextAsWritten(0), "put");
    if (written.size() > 1) {
      EXPECT_EQ(copy->GetTextAsWritten(1), written[1]);
    }
    file.GotoRecord(2, nullptr);
    EXPECT_EQ(Value(file, 0), "next");
    EXPECT_EQ(Value(file, 1), "z");
  }
}

TEST_F(CSVFileTest, GuessedTypes) {
  struct Case {
    const char* sToken;
    char cType;
  } cases[] = {
      {"", 'N'},      {"  ", 'N'},   {"1.5 ", 'N'},      {"1e-5", 'N'}, {"-.5", 'N'},  {"\t7", 'N'},
      {"+3.", 'N'},   {"12a", 'A'},  {"\"1,5\"", 'A'},   {"nan", 'A'},  {"inf", 'A'},  {"0x1A", 'A'},
      {"1e", 'A'},    {".", 'A'},    {"1.2.3", 'A'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sToken);
    CSVFile file;
    file.GuessOpen(Put(std::string("v,w\n") + c.sToken + ",1\n").c_str(), 1, true);
    const XqField* pField = file.FieldGetInfo(uint16_t{0});
    EXPECT_EQ(pField->GetType(), c.cType);
    EXPECT_EQ(pField->GetLength(), c.cType == 'N' ? 30 : 256);
    EXPECT_EQ(file.FieldGetInfo(uint16_t{1})->GetType(), 'N');
  }
}

TEST_F(CSVFileTest, GuessedStructure) {
  {
    CSVFile file;
    file.GuessOpen(Put("a, b ,c\n1,2,x\n3,4,5,6\n").c_str(), 1, true);
    ASSERT_EQ(file.GetNumFields(), 4);
    EXPECT_STREQ(file.FieldGetInfo(uint16_t{1})->GetName(), "b ");  // leading blank dropped, trailing kept
    EXPECT_STREQ(file.FieldGetInfo(uint16_t{3})->GetName(), "Field 3");
    EXPECT_EQ(file.FieldGetInfo(uint16_t{2})->GetType(), 'A');
    EXPECT_EQ(file.FieldGetInfo(uint16_t{0})->GetType(), 'N');
    EXPECT_EQ(file.GetFieldNumber("C"), 2);
    EXPECT_EQ(file.GetNumRecords(), 2u);
    EXPECT_EQ(file.GetTypeCode(), -1);
  }
  {
    CSVFile file;  // the same data without names: the letters demote every field
    file.GuessOpen(Put("a,b,c\n1,2,x\n3,4,5\n").c_str(), 1, false);
    EXPECT_STREQ(file.FieldGetInfo(uint16_t{0})->GetName(), "Field 0");
    for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(file.FieldGetInfo(i)->GetType(), 'A');
    EXPECT_EQ(file.GetNumRecords(), 3u);
  }
  {
    // Only the first 50 data lines are looked at.
    std::string s = "v\n";
    for (int i = 0; i < 50; ++i) s += std::to_string(i) + "\n";
    CSVFile file;
    file.GuessOpen(Put(s + "text\n").c_str(), 1, true);
    EXPECT_EQ(file.FieldGetInfo(uint16_t{0})->GetType(), 'N');
    file.GotoRecord(51, nullptr);
    EXPECT_EQ(MessageOf([&] { file.GetCurrentRecord()->GetNumber(0); }),
              "\"text\" is not a valid DOUBLE in record 51, field \"v\"");
  }
  {
    CSVFile file;
    const std::string sPath = Put("a\n\"open\n");
    EXPECT_EQ(MessageOf([&] { file.GuessOpen(sPath.c_str(), 1, true); }),
              "Line 2 of \"" + sPath +
                  "\": A group token has no end delimeter.\nCannot retrieve token as specified.\nPlease correct.\n\n");
  }
}

TEST_F(CSVFileTest, RecordAndNumberRefusals) {
  // The guess reads 50 lines; an open group after them shows when read.
  std::string s;
  for (int i = 1; i <= 51; ++i) s += std::to_string(i) + ",b\n";
  CSVFile file;
  file.GuessOpen(Put(s + "\"52,c\n").c_str(), 1, false);
  EXPECT_EQ(file.GetNumRecords(), 52u);
  vecXqFields fields;
  fields.push_back(new XqField("x", 0, 'A', 5, 0, 0));
  MemoryRecord other(&fields);
  EXPECT_EQ(MessageOf([&] { file.GotoRecord(1, &other); }), "Passed in record is not a CSVRecord");
  EXPECT_EQ(MessageOf([&] { file.GotoRecord(0, nullptr); }), "Record 0 does not exist; records are numbered from 1");
  // The open group runs to the end of the file: that record cannot be read.
  EXPECT_NE(MessageOf([&] { file.GotoRecord(52, nullptr); }).find("no end delimeter"), std::string::npos);
  file.GotoRecord(2, nullptr);
  EXPECT_EQ(Value(file, 1), "b");
  try {
    XqIO stream;
    file.Read(stream);
    FAIL();
  } catch (XqNotImplementedError& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "CSVFile is not streamable");
    EXPECT_STREQ(e.GetClassName(), "Read()");
  }
}

TEST_F(CSVFileTest, WhichTokenFromAStructure) {
  // A structure that reads the columns in another order.
  vecXqFieldVector fields;
  fields.push_back(new CSVField("second", 0, 'A', 10, 0, 0));
  fields.push_back(new CSVField("first", 1, 'A', 10, 0, 0));
  dynamic_cast<CSVField*>(fields[0])->SetWhichToken(1);
  dynamic_cast<CSVField*>(fields[1])->SetWhichToken(0);
  const std::string sPath = Put("a,b\nc,d\n");
  CSVFile file;
  XqIniFile structure;
  file.WriteStructure(&structure, &fields);
  file.Open(sPath.c_str(), 1, nullptr, nullptr, &structure);
  EXPECT_EQ(Value(file, 0), "b");
  EXPECT_EQ(Value(file, 1), "a");

}

TEST_F(CSVFileTest, WideFilesWork) {
  // 400 text columns: the field lengths add up far past 16 bits and the
  // lines past the fixed line buffer.
  std::string sHeader, sLine;
  for (int i = 0; i < 400; ++i) {
    sHeader += (i ? "," : "") + ("c" + std::to_string(i));
    sLine += (i ? "," : "") + ("value" + std::to_string(i));
  }
  const std::string sPath = Put(sHeader + "\n" + sLine + "\n" + sLine + "\n");
  CSVFile file;
  file.GuessOpen(sPath.c_str(), 3, true);
  ASSERT_EQ(file.GetNumFields(), 400);
  const uint16_t uwLast = file.GetFieldNumber("c399");
  EXPECT_EQ(Value(file, uwLast), "value399");
  std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
  file.GotoRecord(2, r.get());
  r->PutAlpha(uwLast, "changed");
  file.DataModify(2, r.get(), nullptr);
  file.GotoRecord(2, nullptr);
  EXPECT_EQ(Value(file, uwLast), "changed");
  EXPECT_EQ(Value(file, 398), "value398");
  file.GotoRecord(1, nullptr);
  EXPECT_EQ(Value(file, uwLast), "value399");
}

TEST_F(CSVFileTest, LocksHoldUntilUnlockedAndSurviveAnEdit) {
  const std::string sPath = Put("h\n1\n2\n");
  CSVFile a, b;
  a.GuessOpen(sPath.c_str(), 3, true);
  b.GuessOpen(sPath.c_str(), 3, true);
  ASSERT_TRUE(a.TryLock(XqFile::kLockWrite));
  EXPECT_EQ(a.GetExclusiveLockCount(), 1);
  EXPECT_FALSE(b.TryLock(XqFile::kLockWrite));
  a.Unlock(XqFile::kLockWrite);
  ASSERT_TRUE(b.TryLock(XqFile::kLockWrite));
  b.Unlock(XqFile::kLockWrite);

  // An edit keeps the file itself: the lock holds against objects opened
  // before the edit as well as after it.
  ASSERT_TRUE(a.TryLock(XqFile::kLockWrite));
  a.DataDelete(1, nullptr);
  EXPECT_FALSE(b.TryLock(XqFile::kLockWrite));
  CSVFile c;
  c.GuessOpen(sPath.c_str(), 3, true);
  EXPECT_EQ(c.GetNumRecords(), 1u);
  EXPECT_FALSE(c.TryLock(XqFile::kLockWrite));
  a.Unlock(XqFile::kLockWrite);
  EXPECT_TRUE(c.TryLock(XqFile::kLockWrite));
  c.Unlock(XqFile::kLockWrite);

  // The object opened before the edit counted the old records: it edits by
  // number only after a refresh, and then its edits reach the same file.
  ASSERT_TRUE(b.TryLock(XqFile::kLockWrite));
  std::unique_ptr<XqFileRecord> r(b.GetNewRecord());
  r->PutAlpha(0, "3");
  EXPECT_NE(MessageOf([&] { b.DataModify(1, r.get(), nullptr); }).find("refresh it before editing"), std::string::npos);
  b.Refresh();
  EXPECT_EQ(b.GetNumRecords(), 1u);
  b.DataAppend(r.get());
  b.Unlock(XqFile::kLockWrite);
  c.Refresh();
  ASSERT_EQ(c.GetNumRecords(), 2u);
  c.GotoRecord(2, nullptr);
  EXPECT_EQ(Value(c, 0), "3");
}

TEST_F(CSVFileTest, RefreshCountsAgain) {
  const std::string sPath = Put("h\n1\n2\n");
  CSVFile file;
  file.GuessOpen(sPath.c_str(), 1, true);
  std::ofstream(sPath, std::ios::binary | std::ios::app) << "3\n";
  file.Refresh();
  EXPECT_EQ(file.GetNumRecords(), 3u);
  EXPECT_EQ(file.GetRecordSet().GetSize(), 3);
  file.GotoRecord(3, nullptr);
  EXPECT_EQ(Value(file, 0), "3");
}

TEST_F(CSVFileTest, RefusesWhatIsNoCommaSeparatedText) {
  struct Case {
    const char* sName;
    std::string sContent;
    std::string sMessage;  // "%s" stands for the file's name
  } cases[] = {
      {"lines ended by CR alone", "a,b,c\r1,2,3\r",
       "Return character not followed by newline; unknown end of line type in \"%s\""},
      {"a NUL byte", std::string("h\r\n1\r\n2\0" "3\r\n", 10), "Line 3 of \"%s\" holds a NUL byte; a text file holds none"},
      {"UTF-16", std::string("\xFF\xFEh\0\n\0", 6), "\"%s\" is UTF-16 text; save it as UTF-8 and open it again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    const std::string sPath = Put(c.sContent);
    std::string sExpected = c.sMessage;
    sExpected.replace(sExpected.find("%s"), 2, sPath);
    CSVFile guessed;
    EXPECT_EQ(MessageOf([&] { guessed.GuessOpen(sPath.c_str(), 1, true); }), sExpected);
    // The count of a plain open refuses it as well.
    vecXqFieldVector fields;
    fields.push_back(new CSVField("a", 0, 'A', 10, 0, 0));
    XqIniFile structure;
    CSVFile file;
    file.WriteStructure(&structure, &fields);
    EXPECT_EQ(MessageOf([&] { file.Open(sPath.c_str(), 1, nullptr, nullptr, &structure); }), sExpected);
  }
  const fs::path folder = m_tmp.path() / "folder.csv";
  fs::create_directory(folder);
  CSVFile file;
  EXPECT_EQ(MessageOf([&] { file.GuessOpen(folder.c_str(), 1, true); }),
            "Error in opening file '" + folder.string() + "'.  It is a folder, not a file.");
}

TEST_F(CSVFileTest, ReadsWhatTheFileHolds) {
  // A CR inside a CR LF line is data; a last line ended by CR alone keeps its
  // value when a record is appended after it.
  const std::string sPath = Put("h,v\r\na\rb,c\r\nd,e\r");
  {
    CSVFile file;
    file.GuessOpen(sPath.c_str(), 3, true);
    EXPECT_EQ(Value(file, 0), "a\rb");
    std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
    r->PutAlpha(0, "f");
    file.DataAppend(r.get());
  }
  EXPECT_EQ(xqtest::ReadFile(sPath), "h,v\r\na\rb,c\r\nd,e\r\nf,\r\n");
  CSVFile file;
  file.GuessOpen(sPath.c_str(), 1, true);
  ASSERT_EQ(file.GetNumRecords(), 3u);
  file.GotoRecord(2, nullptr);
  EXPECT_EQ(Value(file, 1), "e");

  // Past the last record, empty lines are no records.
  CSVFile trailing;
  trailing.GuessOpen(Put("h\n1\n\n\n", "trailing.csv").c_str(), 1, true);
  EXPECT_EQ(MessageOf([&] { trailing.GotoRecord(2, nullptr); }), "Could not find '\n'; hit the end of the file");

  // Deleting the last record changes the count by one, though an empty
  // record stands before it.
  const std::string sEmpty = Put("a,b\n\nc,d\n", "empty.csv");
  {
    CSVFile edited;
    edited.GuessOpen(sEmpty.c_str(), 3, false);
    ASSERT_EQ(edited.GetNumRecords(), 3u);
    edited.DataDelete(3, nullptr);
    EXPECT_EQ(edited.GetNumRecords(), 2u);
  }
  CSVFile reopened;
  reopened.GuessOpen(sEmpty.c_str(), 1, false);
  EXPECT_EQ(reopened.GetNumRecords(), 2u);
  reopened.GotoRecord(2, nullptr);
  EXPECT_TRUE(reopened.GetCurrentRecord()->GetIsBlank(0));
}

TEST_F(CSVFileTest, NumbersAreFiniteDecimals) {
  struct Case {
    const char* sText;
    double dValue;  // NaN: refused
  } cases[] = {
      {"nan", NAN},   {"inf", NAN},     {"-inf", NAN}, {"0x1A", NAN},  {"1e999", NAN},      {"-1e999", NAN},
      {"1.5", 1.5},   {"+2", 2.0},      {" -3e2", -300}, {".5", 0.5},  {"1e-400", 0.0},     {"+-1", NAN},
      {"1e", NAN},    {"", 0.0},
  };
  std::string sContent = "v\n";
  for (const Case& c : cases) sContent += std::string("\"") + c.sText + "\"\n";
  CSVFile file;
  file.GuessOpen(Put(sContent).c_str(), 1, true);
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].sText);
    file.GotoRecord(i + 1, nullptr);
    if (std::isnan(cases[i].dValue)) {
      EXPECT_EQ(MessageOf([&] { file.GetCurrentRecord()->GetNumber(0); }),
                "\"" + std::string(cases[i].sText) + "\" is not a valid DOUBLE in record " + std::to_string(i + 1) +
                    ", field \"v\"");
    } else {
      EXPECT_EQ(file.GetCurrentRecord()->GetNumber(0), cases[i].dValue);
    }
  }
}

TEST(CSVFileType, AnswersAndRegistration) {
  CSVFileType& type = CSVFileType::GetStaticInstance();
  std::unique_ptr<XqFileType> clone(type.Clone());
  for (const XqFileType* p : std::vector<const XqFileType*>{&type, clone.get()}) {
    EXPECT_STREQ(p->GetDescription(), "Comma Separated Value File");
    EXPECT_STREQ(p->GetDefaultExtension(), ".csv");
    EXPECT_TRUE(p->FirstTypeFlag());
    EXPECT_FALSE(p->SecondTypeFlag());
  }
  XqVector<const XqFieldType*> types;
  types.push_back(XqFieldType::Find('T'));
  clone->GetSupportedFieldTypes(types);
  std::string sLetters;
  for (const XqFieldType* p : types) sLetters += p->GetLetter();
  EXPECT_EQ(sLetters, "TAYBLDINSUW");
  std::unique_ptr<XqFile> made(clone->Instantiate());
  EXPECT_EQ(made->GetFileType(), &type);
  XqIO stream;
  EXPECT_THROW(clone->InstantiateFromStream(stream), XqNotImplementedError);

  // The static type joined the start-up hook before the program began, and
  // the clone added nothing: the type comes last, once.
  XqInitialize();
  const vecXqFileTypes* pTypes = XqGetFileTypes();
  ASSERT_NE(pTypes, nullptr);
  ASSERT_FALSE(pTypes->empty());
  EXPECT_EQ(pTypes->back(), &type);
  EXPECT_EQ(std::count(pTypes->begin(), pTypes->end(), &type), 1);
  // Every driver of the library is in the list, in its fixed order.
  std::vector<std::string> extensions;
  for (const XqFileType* p : *pTypes) extensions.emplace_back(p->GetDefaultExtension());
  EXPECT_EQ(extensions, (std::vector<std::string>{".txd", ".txv", ".cbf", ".gz", ".xqf", ".csv"}));
  XqShutdown();
}

}  // namespace
