// The variable-line text file: lines to skip, lines of any length fitted to
// the record length, last lines without terminator, positioning forwards and
// back, every change refused, and reads that wait for another object's
// write lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "txdfile.h"
#include "xqio.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

class TXVFileTest : public ::testing::Test {
 protected:
  // A structure of one 6-column Alpha field at 0 and one Long at 6 (RecordLength 10).
  std::string Make(const std::string& sData) {
    const std::string sBase = m_tmp.Path("v");
    fs::remove(sBase + ".xqs");
    fs::remove(sBase + ".txd");
    vecXqFieldVector fields;
    auto* a = new XqField();
    a->SetName("a");
    a->SetType('A');
    a->SetLength(6);
    fields.push_back(a);
    auto* n = new XqField();
    n->SetName("n");
    n->SetType('I');
    n->SetLength(4);
    n->SetByteOffset(6);
    fields.push_back(n);
    TXDFile().Create(sBase.c_str(), fields, 0, false);
    xqtest::WriteFile(sBase + ".txd", sData);
    return sBase + ".txd";
  }
  static std::string Text(TXVFile& file, uint32_t n) {
    file.GotoRecord(n, nullptr);
    auto& r = static_cast<TXDRec&>(*file.GetCurrentRecord());
    return std::string(r.GetLine(), r.TextLength());
  }
  xqtest::TempDir m_tmp{"velmora_txv_"};
};

TEST_F(TXVFileTest, LinesToSkipAndRecordsCounted) {
  const std::string sFive = "title\nhead\none\ntwo\nthree\n";
  struct Case {
    std::string sData;
    int32_t lSkip;
    uint32_t ulCount;
    int32_t lOffset;
  } cases[] = {
      {sFive, 0, 5, 0},
      {sFive, 2, 3, 11},
      {sFive, 5, 0, 25},
      {"title\nhead", 2, 0, 10},          // the last line skipped has no terminator
      {"t\n\nlast", 1, 2, 2},              // an empty line and a last line without terminator are records
      {"", 0, 0, 0},
      {"a\r\nb\r\n", 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sData + " / " + std::to_string(c.lSkip));
    const std::string sPath = Make(c.sData);
    TXVFile file;
    file.SetInitialNondataLineCount(c.lSkip);
    file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr);
    EXPECT_EQ(file.GetNumRecords(), c.ulCount);
    EXPECT_EQ(file.GetInitialDataByteOffset(), c.lOffset);
  }
  const std::string sPath = Make(sFive);
  TXVFile file;
  file.SetInitialNondataLineCount(7);
  try {
    file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr);
    ADD_FAILURE() << "opened";
  } catch (TXVFile::InitialNondataLineCountInvalidForData_Exception& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "7 lines should be skipped, but data file contains only 6 lines");
    EXPECT_EQ(e.GetExpected(), 7);
    EXPECT_EQ(e.GetFound(), 6);
  }
  EXPECT_EQ(MessageOf([&] { file.SetInitialNondataLineCount(-1); }), "'count' (value = -1) must be non-negative.");
  file.SetInitialNondataLineCount(0);
  file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr);
  EXPECT_TRUE(file.GetIsOpen());
  EXPECT_EQ(MessageOf([&] { file.SetInitialNondataLineCount(1); }), "Cannot modify non-data line count of an open file");
}

TEST_F(TXVFileTest, LinesAreFittedToTheRecordLength) {
  const std::string sLong(5000, 'z');
  const std::string sPath = Make("ab\r\n" + sLong + "\r\n\r\nname  1234 and more\r\nlast  7");
  TXVFile file(sPath.c_str());
  EXPECT_EQ(file.GetEolType(), 3);
  EXPECT_EQ(file.GetLineLength(), 12);
  ASSERT_EQ(file.GetNumRecords(), 5u);
  EXPECT_EQ(Text(file, 1), "ab        ");
  EXPECT_EQ(Text(file, 2), "zzzzzzzzzz");
  EXPECT_EQ(Text(file, 3), "          ");
  EXPECT_TRUE(file.GetCurrentRecord()->GetIsBlank(0));
  EXPECT_EQ(Text(file, 4), "name  1234");
  EXPECT_EQ(file.GetCurrentRecord()->GetLong(1), 1234);
  EXPECT_EQ(Text(file, 5), "last  7   ");
  // Back to an earlier line, the same line again, and forwards again.
  EXPECT_EQ(Text(file, 2), "zzzzzzzzzz");
  EXPECT_EQ(Text(file, 2), "zzzzzzzzzz");
  EXPECT_EQ(Text(file, 4), "name  1234");
  for (uint32_t n : {0u, 6u})
    EXPECT_EQ(MessageOf([&] { file.GotoRecord(n, nullptr); }),
              "lRecNum (value: " + std::to_string(n) + ") is out of range, [1, 5]");
}

TEST_F(TXVFileTest, TheFirstLineDecidesTheLineEnd) {
  for (const auto& [sData, sEol] : {std::pair<std::string, int16_t>{"a\nb\r\n", 2}, {"a\r\nb\n", 3}, {"only", 3}}) {
    TXVFile file(Make(sData).c_str());
    EXPECT_EQ(file.GetEolType(), sEol) << sData;
    EXPECT_EQ(file.GetLineLength(), 10 + (sEol == 3 ? 2 : 1));
  }
  TXVFile file;
  EXPECT_EQ(MessageOf([&] { file.Open(Make("a\rb\n").c_str(), 1, nullptr, nullptr, nullptr); }),
            "Return character not followed by newline; unknown end of line type");
}

TEST_F(TXVFileTest, EveryChangeIsRefusedAndTheFileStays) {
  const std::string sData = "one\ntwo\n";
  const std::string sPath = Make(sData);
  TXVFile file(sPath.c_str(), 3);
  XqFileRecord* r = file.GetCurrentRecord();
  EXPECT_EQ(MessageOf([&] { file.DataAppend(r); }), "cannot append data in TXVFile");
  EXPECT_EQ(MessageOf([&] { file.DataInsert(1, r); }), "cannot insert data in TXVFile");
  EXPECT_EQ(MessageOf([&] { file.DataDelete(1, r); }), "cannot delete data in TXVFile");
  EXPECT_EQ(MessageOf([&] { file.DataModify(1, r, nullptr); }), "cannot modify data in TXVFile");
  EXPECT_EQ(MessageOf([&] { file.Encrypt("k"); }), "TXVFile::Encrypt is not implemented");
  EXPECT_EQ(MessageOf([&] { file.Decrypt("k"); }), "TXVFile::Decrypt is not implemented");
  EXPECT_EQ(xqtest::ReadFile(sPath), sData);
  EXPECT_EQ(file.GetTypeCode(), 30);
  EXPECT_STREQ(file.GetFileType()->GetDescription(), "Flat ASCII Text File (variable-length lines)");
}

// Another object holds the file under its write lock, as an editor does
// while it writes: a reader waits for it (refused here at once) instead of
// reading lines that may be half written, and reads on once it goes.
TEST_F(TXVFileTest, ReadsWaitForAnotherObjectsWriteLock) {
  const std::string sPath = Make("one\ntwo\nthree\n");
  TXVFile file(sPath.c_str(), 1);
  const int iWait = XqLockWait::GetTimeout();
  XqLockWait::SetTimeout(0);
  {
    XqIO writer(sPath.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite);
    writer.Lock(XqIOInterface::kLockWrite, 0, 0);
    for (uint32_t n : {3u, 1u, 2u}) {
      SCOPED_TRACE(n);
      const std::string sMessage = MessageOf([&] { Text(file, n); });
      EXPECT_NE(sMessage.find("by another user"), std::string::npos) << sMessage;
    }
    writer.UnLock(XqIOInterface::kLockWrite, 0, 0);
  }
  EXPECT_EQ(Text(file, 3).substr(0, 5), "three");
  EXPECT_EQ(Text(file, 1).substr(0, 3), "one");
  XqLockWait::SetTimeout(iWait);
}

// A variable-line table's data file is its ".txv": a rename moves it and
// its structure, which then names the new data file, and the table reads
// on under the new name.
TEST_F(TXVFileTest, ARenameMovesTheTablesOwnDataFile) {
  const std::string sData = "one\ntwo\n";
  const std::string sBase = m_tmp.Path("v");
  fs::rename(Make(sData), sBase + ".txv");
  std::string s = xqtest::ReadFile(sBase + ".xqs");
  s.replace(s.find("v.txd"), 5, "v.txv");
  xqtest::WriteFile(sBase + ".xqs", s);
  const std::string sNew = m_tmp.Path("u");
  TXVFile().Rename(sNew.c_str(), (sBase + ".txv").c_str());
  EXPECT_FALSE(fs::exists(sBase + ".txv"));
  EXPECT_FALSE(fs::exists(sBase + ".xqs"));
  EXPECT_EQ(xqtest::ReadFile(sNew + ".txv"), sData);
  EXPECT_NE(xqtest::ReadFile(sNew + ".xqs").find("FileName=u.txv"), std::string::npos);
  TXVFile file((sNew + ".txv").c_str(), 1);
  EXPECT_EQ(file.GetNumRecords(), 2u);
  EXPECT_EQ(Text(file, 2).substr(0, 3), "two");
}

}  // namespace
