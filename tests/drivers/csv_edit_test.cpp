// CSV record edits: append, insert, modify and delete, checked against the
// bytes of the file, the records read without reopening and a fresh count;
// refusals and failures part-way leave the file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "csvfile.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

class CSVEditTest : public ::testing::Test {
 protected:
  void Put(const std::string& sContent) { xqtest::WriteFile(m_sPath, sContent); }
  std::string Contents() const { return xqtest::ReadFile(m_sPath); }
  static std::vector<std::string> FirstValues(CSVFile& file) {
    std::vector<std::string> values;
    for (uint32_t i = 1; i <= file.GetNumRecords(); ++i) {
      file.GotoRecord(i, nullptr);
      values.emplace_back(dynamic_cast<CSVRecord&>(*file.GetCurrentRecord()).GetText(0));
    }
    return values;
  }
  std::unique_ptr<CSVRecord> Record(CSVFile& file, const std::vector<const char*>& values) {
    std::unique_ptr<CSVRecord> r(dynamic_cast<CSVRecord*>(file.GetNewRecord()));
    for (size_t i = 0; i < values.size(); ++i) r->PutAlpha(static_cast<uint16_t>(i), values[i]);
    return r;
  }

  xqtest::TempDir m_tmp{"velmora_csv_edit_"};
  const fs::path m_dir = m_tmp.path();
  const std::string m_sPath = m_tmp.Path("data.csv");
};

TEST_F(CSVEditTest, EditsRoundTrip) {
  struct Case {
    const char* sName;
    bool bHeader;
    std::string sBefore;
    char cOp;  // A append, I insert, M modify, D delete
    int32_t lNumber;
    std::vector<const char*> values;
    std::string sAfter;
    std::vector<std::string> firstValues;
  } cases[] = {
      {"insert first, header", true, "k,v\r\n1,a\r\n2,b\r\n", 'I', 1, {"0", "z"}, "k,v\r\n0,z\r\n1,a\r\n2,b\r\n", {"0", "1", "2"}},
      {"insert first", false, "1,a\r\n2,b\r\n", 'I', 1, {"0", "z"}, "0,z\r\n1,a\r\n2,b\r\n", {"0", "1", "2"}},
      {"insert past the end", false, "1,a\r\n2,b\r\n", 'I', 3, {"3", "c"}, "1,a\r\n2,b\r\n3,c\r\n", {"1", "2", "3"}},
      {"modify shorter", false, "1,abcdef\r\n2,b\r\n", 'M', 1, {"1", "x"}, "1,x\r\n2,b\r\n", {"1", "2"}},
      {"modify longer, header", true, "k,v\r\n1,a\r\n2,b\r\n", 'M', 1, {"1", "longer, quoted"},
       "k,v\r\n1,\"longer, quoted\"\r\n2,b\r\n", {"1", "2"}},
      {"modify with a line feed", false, "1,a\r\n2,b\r\n", 'M', 1, {"1", "two\nlines"}, "1,\"two\nlines\"\r\n2,b\r\n",
       {"1", "2"}},
      {"modify unterminated last", false, "1,a\n2,b", 'M', 2, {"2", "c"}, "1,a\n2,c\r\n", {"1", "2"}},
      {"delete first, header", true, "k,v\r\n1,a\r\n2,b\r\n", 'D', 1, {}, "k,v\r\n2,b\r\n", {"2"}},
      {"delete last", false, "1,a\r\n2,b\r\n", 'D', 2, {}, "1,a\r\n", {"1"}},
      {"delete unterminated last", false, "1,a\n2,b", 'D', 2, {}, "1,a\n", {"1"}},
      {"append", true, "k,v\r\n1,a\r\n", 'A', 0, {"2", "say \"hi\""}, "k,v\r\n1,a\r\n2,\"say \"\"hi\"\"\"\r\n", {"1", "2"}},
      {"append after no terminator", false, "1,a\n2,b", 'A', 0, {"3", "c"}, "1,a\n2,b\r\n3,c\r\n", {"1", "2", "3"}},
      {"append before trailing empty lines", false, "1,a\n\n\n", 'A', 0, {"2", "b"}, "1,a\n2,b\r\n\n\n", {"1", "2"}},
      {"append to header only", true, "k,v", 'A', 0, {"1", "a"}, "k,v\r\n1,a\r\n", {"1"}},
      {"append blank record", false, "1,a\r\n", 'A', 0, {}, "1,a\r\n,\r\n", {"1", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    Put(c.sBefore);
    CSVFile file;
    file.GuessOpen(m_sPath.c_str(), 3, c.bHeader);
    auto r = Record(file, c.values);
    switch (c.cOp) {
      case 'A':
        EXPECT_EQ(file.DataAppend(r.get()), static_cast<int32_t>(c.firstValues.size()));
        break;
      case 'I':
        EXPECT_EQ(file.DataInsert(c.lNumber, r.get()), c.lNumber);
        break;
      case 'M':
        EXPECT_EQ(file.DataModify(c.lNumber, r.get(), nullptr), c.lNumber);
        break;
      case 'D':
        file.DataDelete(c.lNumber, nullptr);
        break;
    }
    EXPECT_EQ(Contents(), c.sAfter);
    EXPECT_EQ(FirstValues(file), c.firstValues);
    CSVFile fresh;
    fresh.GuessOpen(m_sPath.c_str(), 1, c.bHeader);
    EXPECT_EQ(FirstValues(fresh), c.firstValues);
  }
}

TEST_F(CSVEditTest, ReplacedValuesComeBack) {
  Put("k,v\r\n1,a\r\n2,b\r\n3,c\r\n");
  CSVFile file;
  file.GuessOpen(m_sPath.c_str(), 3, true);
  auto newer = Record(file, {"2", "B"});
  std::unique_ptr<XqFileRecord> old(file.GetNewRecord());
  file.DataModify(2, newer.get(), old.get());
  EXPECT_EQ(dynamic_cast<CSVRecord&>(*old).GetText(1), "b");
  EXPECT_EQ(file.GetCurrentRecordNumber(), 3u);
  file.DataDelete(3, old.get());
  EXPECT_EQ(dynamic_cast<CSVRecord&>(*old).GetText(1), "c");
  EXPECT_EQ(file.GetNumRecords(), 2u);
  file.GotoRecord(2, nullptr);
  EXPECT_EQ(file.GetCurrentRecord()->GetNumber(0), 2.0);
  EXPECT_EQ(Contents(), "k,v\r\n1,a\r\n2,B\r\n");
}

TEST_F(CSVEditTest, AValueBeginningWithAByteOrderMarkKeepsIt) {
  // Written unquoted at the start of the file, a reader would take the mark
  // for the file's own and drop it.
  Put("C34\r\n");
  CSVFile file;
  file.GuessOpen(m_sPath.c_str(), 3, false);
  file.DataInsert(1, Record(file, {"\xEF\xBB\xBFLung"}).get());
  file.Close();
  file.GuessOpen(m_sPath.c_str(), 1, false);
  EXPECT_EQ(FirstValues(file), (std::vector<std::string>{"\xEF\xBB\xBFLung", "C34"}));
}

TEST_F(CSVEditTest, ValuesThatWouldReadBackOtherwiseAreQuotedOrRefusedBeforeWriting) {
  // Values that begin the file, or a line that comes to begin it, with bytes
  // a reader takes for an encoding mark or a lone return; values a blank
  // delimiter would lose; a NUL byte. Each edit either reads back as written
  // after a fresh open or is refused with the file untouched.
  const std::string sFE = "\xFE\xFF" "abc", sFF = "\xFF\xFE" "x", sBom = "\xEF\xBB\xBF" "y";
  struct Case {
    const char* sName;
    std::string sBefore;
    char cOp;  // M modify, I insert, D delete, A append
    int32_t lNumber;
    std::vector<std::string> values;
    char cGroup;
    std::string sRefusal;  // empty: the edit must succeed
    std::vector<std::string> firstValues;
  } cases[] = {
      {"modify record 1 to FE FF", "a,b\r\nc,d\r\n", 'M', 1, {sFE, "b"}, '"', "", {sFE, "c"}},
      {"modify record 1 to FF FE", "a,b\r\n", 'M', 1, {sFF, "b"}, '"', "", {sFF}},
      {"insert a UTF-8 mark first", "a,b\r\n", 'I', 1, {sBom, "b"}, '"', "", {sBom, "a"}},
      {"append after empty lines", "\r\n\r\n", 'A', 0, {sFE}, '"', "", {sFE}},
      {"a value of one return first", "a,b\r\n", 'M', 1, {"\r", "b"}, '"', "", {"\r"}},
      {"FE FF first, no group character", "a;b\r\n", 'M', 1, {sFE, "b"}, '\0', "UTF-16", {"a"}},
      {"a UTF-8 mark first, no group character", "a;b\r\n", 'I', 1, {sBom, "b"}, '\0', "byte-order mark", {"a"}},
      {"delete before a line that begins FE FF", "a,b\r\n" + sFE + ",d\r\n", 'D', 1, {}, '"', "UTF-16",
       {"a", sFE}},
      {"delete before a line with a lone return", "a,b\r\nc\rx,d\r\n", 'D', 1, {}, '"', "return character",
       {"a", "c\rx"}},
      {"delete before a line that begins FE FF, with a header", "k,v\r\na,b\r\n" + sFE + ",d\r\n", 'D', 1, {}, '"', "",
       {sFE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    const bool bHeader = c.sBefore.rfind("k,v", 0) == 0;
    const char cDelimiter = c.cGroup == '\0' ? ';' : ',';
    Put(c.sBefore);
    {
      CSVFile file(cDelimiter, c.cGroup);
      file.GuessOpen(m_sPath.c_str(), 3, bHeader);
      std::unique_ptr<CSVRecord> r(dynamic_cast<CSVRecord*>(file.GetNewRecord()));
      for (size_t i = 0; i < c.values.size(); ++i) r->PutAlpha(static_cast<uint16_t>(i), c.values[i].c_str());
      const std::string sMessage = MessageOf([&] {
        switch (c.cOp) {
          case 'M': file.DataModify(c.lNumber, r.get(), nullptr); break;
          case 'I': file.DataInsert(c.lNumber, r.get()); break;
          case 'D': file.DataDelete(c.lNumber, nullptr); break;
          case 'A': file.DataAppend(r.get()); break;
        }
      });
      if (c.sRefusal.empty()) {
        EXPECT_EQ(sMessage, xqtest::kNoException);
      } else {
        EXPECT_NE(sMessage.find(c.sRefusal), std::string::npos) << sMessage;
        EXPECT_NE(sMessage.find("nothing was written"), std::string::npos) << sMessage;
        EXPECT_EQ(Contents(), c.sBefore);
      }
    }
    CSVFile fresh(cDelimiter, c.cGroup);
    ASSERT_EQ(MessageOf([&] { fresh.GuessOpen(m_sPath.c_str(), 1, bHeader); }), xqtest::kNoException);
    EXPECT_EQ(FirstValues(fresh), c.firstValues);
  }

  // A blank delimiter skips blanks before a value: an empty value is quoted.
  Put("a b c\r\n");
  {
    CSVFile file(' ', '"');
    file.GuessOpen(m_sPath.c_str(), 3, false);
    file.DataModify(1, Record(file, {"a", "", "c"}).get(), nullptr);
  }
  CSVFile blanks(' ', '"');
  blanks.GuessOpen(m_sPath.c_str(), 1, false);
  blanks.GotoRecord(1, nullptr);
  EXPECT_EQ(dynamic_cast<CSVRecord&>(*blanks.GetCurrentRecord()).GetText(2), "c");
}

TEST_F(CSVEditTest, RefusalsLeaveTheFileAlone) {
  const std::string sBefore = "k,v\r\n1,a\r\n2,b\r\n";
  Put(sBefore);
  {
    CSVFile readOnly;
    readOnly.GuessOpen(m_sPath.c_str(), 1, true);
    auto r = Record(readOnly, {"9", "z"});
    EXPECT_EQ(MessageOf([&] { readOnly.DataAppend(r.get()); }), "Attempt to write to a read-only file");
    EXPECT_EQ(MessageOf([&] { readOnly.DataModify(1, r.get(), nullptr); }), "Attempt to write to a read-only file");
  }
  CSVFile file;
  file.GuessOpen(m_sPath.c_str(), 3, true);
  auto r = Record(file, {"9", "z"});
  EXPECT_NE(MessageOf([&] { file.DataModify(3, r.get(), nullptr); }).find("Record 3 is not in"), std::string::npos);
  EXPECT_NE(MessageOf([&] { file.DataDelete(0, nullptr); }).find("Record 0 is not in"), std::string::npos);
  EXPECT_EQ(Contents(), sBefore);
}

TEST_F(CSVEditTest, FailurePartWayLeavesTheFileAsItWas) {
  // A file-size limit just above the file makes the rewrite and the append
  // fail after some bytes were written.
  std::string sBefore = "k,v\r\n";
  for (int i = 1; i <= 200; ++i) sBefore += std::to_string(i) + ",value\r\n";
  Put(sBefore);
  CSVFile file;
  file.GuessOpen(m_sPath.c_str(), 3, true);
  auto longer = Record(file, {"1", std::string(200, 'x').c_str()});

  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  tight.rlim_cur = sBefore.size() + 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  const std::string sModify = MessageOf([&] { file.DataModify(1, longer.get(), nullptr); });
  const std::string sAppend = MessageOf([&] { file.DataAppend(longer.get()); });
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previousHandler);

  EXPECT_NE(sModify, xqtest::kNoException) << sModify;
  EXPECT_NE(sAppend, xqtest::kNoException);
  EXPECT_EQ(Contents(), sBefore);
  // The copy of the overwritten bytes is gone with the edit; the data file
  // and its transaction log remain.
  EXPECT_EQ(xqtest::CountFilesBesideLogs(m_dir), 1);
  EXPECT_EQ(file.GetNumRecords(), 200u);
  file.GotoRecord(200, nullptr);
  EXPECT_EQ(dynamic_cast<CSVRecord&>(*file.GetCurrentRecord()).GetText(0), "200");
  file.DataAppend(longer.get());  // with room again the file still works
  EXPECT_EQ(file.GetNumRecords(), 201u);
}

}  // namespace

namespace {

// After its own batch of edits that appended, the object counts the file as
// the batch left it: its next edits by number go through, whether the
// appends reached the file at the batch's end or in blocks on the way, and
// whatever the batch did before them.
TEST_F(CSVEditTest, EditsByNumberFollowTheObjectsOwnBatchThatAppended) {
  struct Case {
    const char* sName;
    int iAppends;
    const char* sLength;  // the appended value: long ones reach the file in blocks within the batch
    bool bModifyFirst;
  } cases[] = {
      {"a few appends", 3, "a", false},
      {"appends written in blocks within the batch", 400, "long", false},
      {"a modify, then appends", 3, "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    Put("1,a\r\n2,b\r\n");
    CSVFile file;
    file.GuessOpen(m_sPath.c_str(), 3, false);
    const std::string sValue = std::string(c.sLength) == "long" ? std::string(1000, 'v') : std::string(c.sLength);
    file.Lock(XqFile::kLockWrite);
    if (c.bModifyFirst) file.DataModify(2, Record(file, {"2", "changed"}).get(), nullptr);
    for (int i = 0; i < c.iAppends; ++i) {
      const std::string sId = std::to_string(3 + i);
      file.DataAppend(Record(file, {sId.c_str(), sValue.c_str()}).get());
    }
    file.Unlock(XqFile::kLockWrite);
    const uint32_t ulCount = static_cast<uint32_t>(2 + c.iAppends);
    ASSERT_EQ(file.GetNumRecords(), ulCount);
    // By number, without a refresh: the last appended, then the first line.
    EXPECT_EQ(MessageOf([&] { file.DataModify(static_cast<int32_t>(ulCount), Record(file, {"last", "x"}).get(), nullptr); }),
              xqtest::kNoException);
    EXPECT_EQ(MessageOf([&] { file.DataDelete(1, nullptr); }), xqtest::kNoException);
    // And once more under a new batch.
    file.Lock(XqFile::kLockWrite);
    EXPECT_EQ(MessageOf([&] { file.DataModify(1, Record(file, {"first", "y"}).get(), nullptr); }), xqtest::kNoException);
    file.Unlock(XqFile::kLockWrite);
    CSVFile fresh;
    fresh.GuessOpen(m_sPath.c_str(), 1, false);
    std::vector<std::string> expected = {"first"};
    for (int k = 0; k + 1 < c.iAppends; ++k) expected.push_back(std::to_string(3 + k));
    expected.push_back("last");
    EXPECT_EQ(FirstValues(fresh), expected);
  }
}

}  // namespace
