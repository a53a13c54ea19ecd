// The fixed-width file's layout and refresh paths as a caller meets them:
// PackFields lays out the fields of a copy made by CreateFrom, the record
// length is read back from the structure's last field, and Refresh (with its
// Flush) shows what another object wrote into the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "txdfile.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqprogress.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

XqField* NewField(const char* sName, char cType, int16_t sLength, uint16_t usOffset) {
  auto* p = new XqField();
  p->SetName(sName);
  p->SetType(cType);
  p->SetLength(sLength);
  p->SetByteOffset(usOffset);
  return p;
}

class TXDPathsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { XqInitialize(); }

  std::string MakeSet(const std::string& sName, const std::vector<XqField*>& fieldList, const std::string& sData) {
    const std::string sBase = m_tmp.Path(sName);
    vecXqFieldVector fields;
    for (XqField* p : fieldList) fields.push_back(p);
    TXDFile maker;
    maker.Create(sBase.c_str(), fields, 0, false);
    xqtest::WriteFile(sBase + ".txd", sData);
    return sBase + ".txd";
  }
  static std::string Text(TXDFile& file, uint32_t n) {
    file.GotoRecord(n, nullptr);
    auto& r = static_cast<TXDRec&>(*file.GetCurrentRecord());
    return std::string(r.GetLine(), r.TextLength());
  }

  xqtest::TempDir m_tmp{"velmora_txdpaths_"};
};

}  // namespace

TEST_F(TXDPathsTest, PackFieldsLaysFieldsEndToEndInListOrder) {
  struct Case {
    const char* sName;
    std::vector<int16_t> lengths;
    std::vector<uint16_t> offsetsBefore;
    std::vector<uint16_t> offsetsAfter;
  } cases[] = {
      {"one field", {7}, {30}, {0}},
      {"offsets out of order and overlapping", {3, 10, 1, 5}, {20, 0, 0, 2}, {0, 3, 13, 14}},
      {"fields of the largest width", {32767, 32767, 1}, {0, 0, 0}, {0, 32767, 65534}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    vecXqFieldVector fields;
    for (size_t i = 0; i < c.lengths.size(); ++i)
      fields.push_back(NewField(("f" + std::to_string(i)).c_str(), 'A', c.lengths[i], c.offsetsBefore[i]));
    TXDFile file;
    file.PackFields(fields);
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i]->GetByteOffset(), c.offsetsAfter[i]) << "field " << i;
      EXPECT_EQ(fields[i]->GetLength(), c.lengths[i]) << "field " << i;
    }
  }
  // A field that would start past the 16-bit offsets is refused.
  vecXqFieldVector fields;
  for (int i = 0; i < 4; ++i) fields.push_back(NewField(("f" + std::to_string(i)).c_str(), 'A', 32767, 0));
  TXDFile file;
  EXPECT_EQ(MessageOf([&] { file.PackFields(fields); }), "The fields do not fit in a record");
}

// A copy made by CreateFrom takes its layout from PackFields: the source's
// columns may lie in any order with gaps between, the copy's lie end to end,
// and every value comes across.
TEST_F(TXDPathsTest, CreateFromPacksTheCopysColumnsAndKeepsEveryValue) {
  // name in columns 10-17, id in 2-5, a gap before each.
  auto line = [](const std::string& sId, const std::string& sName) {
    std::string s = "  " + sId;
    s.resize(10, ' ');
    s += sName;
    s.resize(18, ' ');
    return s + "\n";
  };
  const std::string sSource = MakeSet("src", {NewField("name", 'A', 8, 10), NewField("id", 'I', 4, 2)},
                                      line("12", "Ann") + line("345", "Bernard"));
  TXDFile source(sSource.c_str());
  ASSERT_EQ(source.GetNumRecords(), 2u);
  // A name without the driver's extension, or with another one: the data
  // goes where Create put the data file, and no stray file is made.
  for (const char* sName : {"copy", "copy2.dat"}) {
    SCOPED_TRACE(sName);
    const std::string sCopy = m_tmp.Path(sName);
    const std::string sData = (fs::path(sCopy).replace_extension(".txd")).string();
    TXDFile copy;
    copy.CreateFrom(sCopy.c_str(), &source, gXqNullProgress, nullptr);
    ASSERT_TRUE(copy.IsOpen());
    EXPECT_EQ(std::string(copy.GetFileName()), sData);
    EXPECT_EQ(copy.GetNumRecords(), 2u);
    EXPECT_EQ(copy.GetFields()[0]->GetByteOffset(), 0);
    EXPECT_EQ(copy.GetFields()[1]->GetByteOffset(), 8);
    EXPECT_EQ(copy.GetRecordLengthStored(), 12);
    copy.Close();
    EXPECT_FALSE(fs::exists(sCopy));
    // The stored file, read back by a new object: lines of the packed width.
    EXPECT_EQ(xqtest::ReadFile(sData), "Ann     12  \r\nBernard 345 \r\n");
    TXDFile reread(sData.c_str());
    char s[16];
    reread.GotoRecord(2, nullptr);
    EXPECT_STREQ(reread.GetCurrentRecord()->GetAlpha(0, s, sizeof s, true), "Bernard");
    EXPECT_EQ(reread.GetCurrentRecord()->GetLong(1), 345);
  }
}

// The record length comes from the structure file's last field, as stored
// there (StartingCol is not applied); a structure without that field or with
// a length no line can have is refused and the length stays.
TEST_F(TXDPathsTest, RecordLengthToOriginalReadsTheLastFieldOfTheStructure) {
  const std::string sPath = MakeSet("len", {NewField("a", 'A', 4, 0), NewField("b", 'A', 6, 4)}, "aaaabbbbbb    \n");
  const std::string sStructure = m_tmp.Path("len.xqs");
  {
    XqIniFile ini(sStructure.c_str(), true, false, 0x301);
    ini.GetSection("FileInfo")->SetInt("RecordLength", 14);
    ini.Write(true, 0x301);
  }
  struct Case {
    const char* sName;
    int32_t lStartingCol, lNumberOfFields, lLastOffset, lLastLength;
    int16_t sExpected;  // 0: refused
    const char* sMessage;
  } cases[] = {
      {"the last field ends before RecordLength", 0, 2, 4, 6, 10, nullptr},
      {"StartingCol is not applied", 3, 2, 7, 6, 13, nullptr},
      {"NumberOfFields names a field that is not there", 0, 3, 4, 6, 0, "has no [Field3]"},
      {"no fields", 0, 0, 4, 6, 0, "has no [Field0]"},
      {"an end past the longest line", 0, 2, 32000, 800, 0, "Record length (value=32800) is out of range [1..32767]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    TXDFile file(sPath.c_str());
    ASSERT_EQ(file.GetRecordLengthStored(), 14);
    {
      XqIniFile ini(sStructure.c_str(), true, false, 0x301);
      ini.GetSection("FileInfo")->SetInt("StartingCol", c.lStartingCol);
      ini.GetSection("FileInfo")->SetInt("NumberOfFields", c.lNumberOfFields);
      ini.GetSection("Field2")->SetInt("ByteOffset", c.lLastOffset);
      ini.GetSection("Field2")->SetInt("Length", c.lLastLength);
      ini.Write(true, 0x301);
    }
    const std::string sMessage = MessageOf([&] { file.SetRecordLengthToOriginal(); });
    if (c.sExpected == 0) {
      EXPECT_NE(sMessage.find(c.sMessage), std::string::npos) << sMessage;
      EXPECT_EQ(file.GetRecordLengthStored(), 14);
    } else {
      EXPECT_EQ(sMessage, xqtest::kNoException);
      EXPECT_EQ(file.GetRecordLengthStored(), c.sExpected);
    }
    // The open file is left as it was.
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.GetNumRecords(), 1u);
    EXPECT_EQ(Text(file, 1), "aaaabbbbbb    ");
    // Back to a structure the next case can open.
    XqIniFile ini(sStructure.c_str(), true, false, 0x301);
    ini.GetSection("FileInfo")->SetInt("StartingCol", 0);
    ini.GetSection("FileInfo")->SetInt("NumberOfFields", 2);
    ini.GetSection("Field2")->SetInt("ByteOffset", 4);
    ini.GetSection("Field2")->SetInt("Length", 6);
    ini.Write(true, 0x301);
  }
}

// Another object appends, changes in place and deletes lines; after Refresh
// the first object counts and reads what the file now holds, however much of
// the old file it had read ahead.
TEST_F(TXDPathsTest, RefreshShowsWhatAnotherObjectWrote) {
  std::string sData;
  for (int i = 0; i < 50; ++i) sData += "line " + std::string(1, static_cast<char>('A' + i % 26)) + "   \n";
  const std::string sPath = MakeSet("shared", {NewField("a", 'A', 9, 0)}, sData);
  TXDFile reader(sPath.c_str(), 3);
  TXDFile writer(sPath.c_str(), 3);
  ASSERT_EQ(reader.GetNumRecords(), 50u);
  ASSERT_EQ(Text(reader, 2), "line B   ");  // the reader's buffer now holds the file
  ASSERT_EQ(reader.GetLineLength(), 10);

  std::unique_ptr<XqFileRecord> pRecord(writer.GetNewRecord());
  pRecord->PutAlpha(0, "changed");
  writer.DataModify(2, pRecord.get(), nullptr);
  pRecord->PutAlpha(0, "added");
  writer.DataAppend(pRecord.get());
  writer.DataAppend(pRecord.get());
  writer.Flush();

  reader.GotoRecord(40, nullptr);
  reader.Refresh();
  EXPECT_EQ(reader.GetNumRecords(), 52u);
  EXPECT_EQ(reader.GetCurrentRecordNumber(), 1u);
  EXPECT_EQ(Text(reader, 1), "line A   ");
  EXPECT_EQ(Text(reader, 2), "changed  ");
  EXPECT_EQ(Text(reader, 52), "added    ");

  // Fewer lines: a current record past the new end is forgotten.
  for (int i = 0; i < 30; ++i) writer.DataDelete(static_cast<int32_t>(writer.GetNumRecords()), nullptr);
  reader.GotoRecord(52, nullptr);
  reader.Refresh();
  EXPECT_EQ(reader.GetNumRecords(), 22u);
  EXPECT_EQ(Text(reader, 22), "line V   ");
  EXPECT_NE(MessageOf([&] { reader.GotoRecord(23, nullptr); }).find("Record 23 is not in"), std::string::npos);

  // Flush on a closed file has nothing to do; Refresh there is refused.
  reader.Close();
  EXPECT_EQ(MessageOf([&] { reader.Flush(); }), xqtest::kNoException);
  EXPECT_NE(MessageOf([&] { reader.Refresh(); }).find("is not open"), std::string::npos);
}
