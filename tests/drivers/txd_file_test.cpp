// The fixed-width text file: opening data written by other programs (line
// ends found in the data, damaged and truncated files), edits against a
// model, scrambling and its undoing, creation, rename, empty, the file type,
// and the base class's refusals for drivers that lack an operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cbffile.h"
#include "port/xqport.h"
#include "csvfile.h"
#include "txdfile.h"
#include "xqblob.h"
#include "xqblobfile.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqiointerface.h"
#include "xqprogress.h"
#include "xqset.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

int g_iCallToFail = 0;
int g_iCalls = 0;
int g_iRenameToFail = 0;
int g_iRenames = 0;

// Fails the chosen call that changes a file, so that a rewrite stops
// before or after any of its writes.
bool FailOneCall(xqport::IoCall call, int, const char*) {
  if (call == xqport::IoCall::kOpenForWriting) return true;
  if (++g_iCalls != g_iCallToFail) return true;
  errno = EIO;
  return false;
}

XqField* NewField(const char* sName, char cType, int16_t sLength, uint16_t usOffset) {
  auto* p = new XqField();
  p->SetName(sName);
  p->SetType(cType);
  p->SetLength(sLength);
  p->SetByteOffset(usOffset);
  return p;
}

class TXDFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { XqInitialize(); }

  // A data set <name>.xqs / <name>.txd with the given fields and data bytes.
  std::string MakeSet(const std::string& sName, const std::vector<XqField*>& fieldList, const std::string& sData) {
    const std::string sBase = m_tmp.Path(sName);
    fs::remove(sBase + ".xqs");
    fs::remove(sBase + ".txd");
    vecXqFieldVector fields;
    for (XqField* p : fieldList) fields.push_back(p);
    TXDFile maker;
    maker.Create(sBase.c_str(), fields, 0, false);
    xqtest::WriteFile(sBase + ".txd", sData);
    return sBase + ".txd";
  }
  std::string MakeText10(const std::string& sData) { return MakeSet("t10", {NewField("a", 'A', 10, 0)}, sData); }
  // id (6 columns) and name (14): a 20-column record.
  std::string MakePeople(const std::string& sData) {
    return MakeSet("people", {NewField("id", 'I', 6, 0), NewField("name", 'A', 14, 6)}, sData);
  }
  static std::unique_ptr<TXDRec> Person(TXDFile& file, int32_t lId, const char* sName) {
    std::unique_ptr<TXDRec> r(static_cast<TXDRec*>(file.GetNewRecord()));
    r->Clear();
    r->PutLong(0, lId);
    r->PutAlpha(1, sName);
    return r;
  }
  static std::string Text(TXDFile& file, uint32_t n) {
    file.GotoRecord(n, nullptr);
    auto& r = static_cast<TXDRec&>(*file.GetCurrentRecord());
    return std::string(r.GetLine(), r.TextLength());
  }

  xqtest::TempDir m_tmp{"velmora_txd_"};
};

// ---- Opening data written by others ------------------------------------------------------

TEST_F(TXDFileTest, LineEndsAndCountsComeFromTheData) {
  const std::string s10(10, 'x');
  struct Case {
    const char* sName;
    std::string sData;
    int16_t sEol, sLine;
    uint32_t ulCount;
  } cases[] = {
      {"empty", "", 3, 12, 0},
      {"LF", s10 + "\n" + s10 + "\n" + s10 + "\n", 2, 11, 3},
      {"CR LF", s10 + "\r\n" + s10 + "\r\n", 3, 12, 2},
      {"CR alone", s10 + "\r" + s10 + "\r", 1, 11, 2},
      {"stray bytes after the last line", s10 + "\n" + s10 + "\n" + s10 + "\n" + "junk!", 2, 11, 3},
      {"one line", s10 + "\n", 2, 11, 1},
      {"a short first line", "abc\n", 2, 4, 1},
      {"no final terminator on a one-line file is one byte short", s10 + "\r", 1, 11, 1},
      // A NUL in the first line (as a record edited elsewhere may hold) is a
      // byte like any other: the file opens as it would with the NUL later.
      {"a NUL in the first line", std::string("ab\0defghij\r\n", 12) + s10 + "\r\n", 3, 12, 2},
      {"stray bytes after a first and only line", s10 + "\n" + "junk!", 2, 11, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    const std::string sPath = MakeText10(c.sData);
    TXDFile file(sPath.c_str());
    EXPECT_EQ(file.GetEolType(), c.sEol);
    EXPECT_EQ(file.GetLineLength(), c.sLine);
    EXPECT_EQ(file.GetNumRecords(), c.ulCount);
    if (c.ulCount > 0) {
      EXPECT_EQ(file.GetCurrentRecordNumber(), 1u);
    }
  }
}

TEST_F(TXDFileTest, DamagedDataIsRefusedWithItsReason) {
  const std::string s10(10, 'x');
  struct Case {
    const char* sName;
    std::string sData;
    std::string sMessage;
  } cases[] = {
      {"missing final terminator", s10 + "\n" + s10 + "\n" + s10,
       "The end-of-line indicator is missing from the last record."},
      {"missing final CR LF", s10 + "\r\n" + s10 + "\r\n" + s10, "The end-of-line indicator is missing from the last record."},
      {"a return inside the first line", "xx\nxxxxxxx\r" + s10 + "\r", "CR or LF found embedded in record."},
      {"a first line too long", std::string(12, 'x') + "\n", "EOL indicator (CR or LF) not found at end of first record."},
      // Its return is no line end of its own: taken for one, every later
      // line would begin with the feed, and an edit could put one first.
      {"a CR LF first line one too long", std::string(11, 'x') + "\r\n" + std::string(11, 'x') + "\r\n",
       "EOL indicator (CR or LF) not found at end of first record."},
      {"a second line one longer", s10 + "\n" + s10 + "x\n" + s10 + "\n",
       "Line termination character not found in second record of " + m_tmp.Path("t10.txd") +
           " with line length 11."},
      {"a NUL in the first line hides no second line", std::string("ab\0defghij\n", 11) + s10 + "x\n" + s10 + "\n",
       "Line termination character not found in second record of " + m_tmp.Path("t10.txd") +
           " with line length 11."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    const std::string sPath = MakeText10(c.sData);
    TXDFile file;
    EXPECT_EQ(MessageOf([&] { file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr); }), c.sMessage);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(xqtest::ReadFile(sPath), c.sData);
  }
  // A line of another length further on is found when it is reached, not read
  // as shifted records.
  const std::string sPath = MakeText10(s10 + "\n" + s10 + "\n" + s10 + "\n" + "x\n" + s10 + "\n" + s10 + "\n");
  TXDFile file(sPath.c_str());
  EXPECT_EQ(Text(file, 3), s10);
  EXPECT_NE(MessageOf([&] { Text(file, 4); }).find("does not end with the line terminator"), std::string::npos);
  EXPECT_NE(MessageOf([&] { Text(file, 99); }).find("Record 99 is not in"), std::string::npos);
  // A line end inside a later line's text: the feed of a CR LF line among
  // lines ending in a return.
  const std::string sMixed = MakeText10(s10 + "\r" + s10 + "\r" + "\n123456789\r" + s10 + "\r");
  TXDFile mixed(sMixed.c_str());
  ASSERT_EQ(mixed.GetNumRecords(), 4u);
  EXPECT_EQ(Text(mixed, 2), s10);
  EXPECT_EQ(MessageOf([&] { Text(mixed, 3); }), "Record 3 of \"" + sMixed +
                                                    "\" holds a line end inside its text; the lines of the file are "
                                                    "not all 11 bytes long");
}

TEST_F(TXDFileTest, TheStructureIsChecked) {
  const std::string sPath = MakeText10("0123456789\n");
  XqIniFile ini(m_tmp.Path("t10.xqs").c_str(), true, false, 0x301);
  for (int32_t l : {0, 40000, -1}) {
    ini.GetSection("FileInfo")->SetInt("RecordLength", l);
    ini.Write(true, 0x301);
    TXDFile file;
    EXPECT_EQ(MessageOf([&] { file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr); }),
              "Record length (value=" + std::to_string(l) + ") is out of range [1..32767] in the structure of \"" +
                  sPath + "\"");
  }
  ini.GetSection("FileInfo")->SetInt("RecordLength", 8);
  ini.Write(true, 0x301);
  TXDFile file;
  EXPECT_EQ(MessageOf([&] { file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr); }),
            "TXD record length is 8, but last field ends on 10");
  // Columns counted from StartingCol 1: ByteOffset 1 is the first byte.
  ini.GetSection("FileInfo")->SetInt("RecordLength", 10);
  ini.GetSection("FileInfo")->SetInt("StartingCol", 1);
  ini.GetSection("Field1")->SetInt("ByteOffset", 1);
  ini.GetSection("Field1")->SetInt("Length", 4);
  ini.GetSection("FileInfo")->SetString("Use CR", "yes");
  ini.Write(true, 0x301);
  file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr);
  char s[8];
  EXPECT_STREQ(file.GetCurrentRecord()->GetAlpha(0, s, sizeof s, true), "0123");
  EXPECT_EQ(file.GetEolType(), 2);
}

// ---- Edits ---------------------------------------------------------------------------------

// Appends, inserts, deletes and modifies at the first, a middle and the last
// record against a model of the lines, with and without a password.
TEST_F(TXDFileTest, EditsMoveLinesAsTheModelSays) {
  for (const char* sPassword : {"", "\n\r\x01 key"}) {
    SCOPED_TRACE(std::string("password ") + (*sPassword ? "set" : "none"));
    const std::string sPath = MakePeople("");
    if (*sPassword != '\0') {
      TXDFile file(sPath.c_str(), 3);
      file.Encrypt(sPassword);
    }
    TXDFile file(sPath.c_str(), 3, sPassword);
    std::vector<std::string> model;
    auto text = [](int32_t lId, const std::string& sName) {
      std::string s = std::to_string(lId);
      s.resize(6, ' ');
      s += sName;
      s.resize(20, ' ');
      return s;
    };
    auto check = [&](const char* sStep) {
      SCOPED_TRACE(sStep);
      ASSERT_EQ(file.GetNumRecords(), model.size());
      for (uint32_t n = 1; n <= model.size(); ++n) ASSERT_EQ(Text(file, n), model[n - 1]) << n;
      TXDFile again(sPath.c_str(), 1, sPassword);
      ASSERT_EQ(again.GetNumRecords(), model.size());
      if (*sPassword == '\0') {
        std::string sAll;
        for (const std::string& s : model) sAll += s + "\r\n";
        ASSERT_EQ(xqtest::ReadFile(sPath), sAll);
      }
    };
    EXPECT_EQ(file.DataAppend(Person(file, 1, "first").get()), 1);
    EXPECT_EQ(file.GetCurrentRecordNumber(), 1u);
    model.push_back(text(1, "first"));
    for (int32_t i = 2; i <= 5; ++i) {
      file.DataAppend(Person(file, i, ("person " + std::to_string(i)).c_str()).get());
      model.push_back(text(i, "person " + std::to_string(i)));
    }
    check("appends");
    file.GotoRecord(2, nullptr);
    for (int32_t lAt : {1, 3, 8}) {
      EXPECT_EQ(file.DataInsert(lAt, Person(file, 100 + lAt, "inserted").get()), lAt);
      model.insert(model.begin() + (lAt - 1), text(100 + lAt, "inserted"));
      EXPECT_EQ(file.GetCurrentRecordNumber(), 2u);
    }
    check("inserts at first, middle, last");
    for (int32_t lAt : {1, 4, 6}) {
      auto pOld = Person(file, 0, "");
      auto pNew = Person(file, 200 + lAt, "modified");
      EXPECT_EQ(file.DataModify(lAt, pNew.get(), pOld.get()), lAt);
      EXPECT_EQ(std::string(pOld->GetLine(), 20), model[lAt - 1]);
      model[lAt - 1] = text(200 + lAt, "modified");
    }
    check("modifies");
    for (int32_t lAt : {1, 3, 6}) {
      auto pRemoved = Person(file, 0, "");
      file.DataDelete(lAt, pRemoved.get());
      EXPECT_EQ(std::string(pRemoved->GetLine(), 20), model[lAt - 1]);
      model.erase(model.begin() + (lAt - 1));
    }
    check("deletes at first, middle, last");
    file.Close();
  }
}

// Stray bytes after the last line (a line cut short) move back with the
// lines while records remain; the last record takes them with it, or the
// next open would read them as a record of their own.
TEST_F(TXDFileTest, DeletingTheLastRecordTakesStrayBytesWithIt) {
  const std::string s10(10, 'x');
  const std::string sPath = MakeText10(s10 + "\n" + std::string(10, 'y') + "\n" + "z\nzz");
  {
    TXDFile file(sPath.c_str(), 3);
    ASSERT_EQ(file.GetNumRecords(), 2u);
    file.DataDelete(1, nullptr);
    EXPECT_EQ(xqtest::ReadFile(sPath), std::string(10, 'y') + "\n" + "z\nzz");
    file.DataDelete(1, nullptr);
    EXPECT_EQ(xqtest::ReadFile(sPath), "");
  }
  TXDFile again(sPath.c_str(), 1);
  EXPECT_EQ(again.GetNumRecords(), 0u);
}

// A file the open reads (its first line ended by a return alone, lines of
// other programs further on) is never edited into one it refuses or reads at
// another line length: the edit that would bring such bytes to the start is
// refused, and the file stays as it was.
TEST_F(TXDFileTest, AnEditNeverLeavesAFileItsOwnOpenRefuses) {
  const std::string s10(10, 'x');
  const std::string s11(11, 'y');
  struct Case {
    const char* sName;
    std::string sData;
    uint32_t ulDelete;
  } cases[] = {
      // The longest first line a return may end, then stray bytes that
      // begin with a feed: after the delete the two read as a CR LF line
      // one byte too long.
      {"stray feed after the longest CR line", s11 + "\r" + s11 + "\r" + "\nzz", 2},
      // A CR LF line among lines ending in a return leaves its feed at the
      // start of the next.
      {"a feed beginning the third line", s10 + "\r" + s10 + "\r" + "\n123456789\r" + s10 + "\r", 2},
      // A return inside the second line, never read: first, it would end
      // the first line.
      {"a return inside the second line", s10 + "\n" + "xx\rxxxxxxx\n" + s10 + "\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    const std::string sPath = MakeText10(c.sData);
    const uint32_t ulRecords = [&] {
      TXDFile file(sPath.c_str(), 3);
      EXPECT_EQ(MessageOf([&] { file.DataDelete(static_cast<int32_t>(c.ulDelete), nullptr); }),
                "The edit of \"" + sPath +
                    "\" is refused and the file left as it was: it would bring bytes to the start of the file that "
                    "do not read as its lines of " +
                    std::to_string(file.GetLineLength()) +
                    " bytes (stray bytes after the last line, or a line of another length), and the file would no "
                    "longer open as it does");
      return file.GetNumRecords();
    }();
    EXPECT_EQ(xqtest::ReadFile(sPath), c.sData);
    TXDFile again(sPath.c_str(), 1);
    EXPECT_EQ(again.GetNumRecords(), ulRecords);
  }
  // Inside a run under the write lock the refused edit alone is put back.
  const std::string sPath = MakeText10(s11 + "\r" + s11 + "\r" + s11 + "\r" + "\nzz");
  {
    TXDFile file(sPath.c_str(), 3);
    static_cast<XqFile&>(file).Lock(XqFile::kLockWrite);
    file.DataDelete(2, nullptr);
    EXPECT_NE(MessageOf([&] { file.DataDelete(2, nullptr); }), xqtest::kNoException);
    static_cast<XqFile&>(file).Unlock(XqFile::kLockWrite);
  }
  EXPECT_EQ(xqtest::ReadFile(sPath), s11 + "\r" + s11 + "\r" + "\nzz");
  TXDFile again(sPath.c_str(), 1);
  EXPECT_EQ(again.GetNumRecords(), 2u);
}

TEST_F(TXDFileTest, EditsAreRefusedBeforeAnythingChanges) {
  const std::string sPath = MakePeople("1     one           \r\n");
  TXDFile reader(sPath.c_str(), 1);
  EXPECT_NE(MessageOf([&] { reader.DataAppend(Person(reader, 2, "two").get()); }).find("open for reading only"),
            std::string::npos);
  TXDFile writer(sPath.c_str(), 3);
  EXPECT_NE(MessageOf([&] { writer.DataModify(2, Person(writer, 2, "two").get(), nullptr); }).find("Record 2 is not in"),
            std::string::npos);
  EXPECT_NE(MessageOf([&] { writer.DataDelete(0, nullptr); }).find("Record 0 is not in"), std::string::npos);
  vecXqFields other;
  other.push_back(NewField("x", 'A', 3, 0));
  TXDRec foreign(&other, nullptr, 5, 2);
  EXPECT_NE(MessageOf([&] { writer.DataAppend(&foreign); }).find("does not match the lines"), std::string::npos);
  EXPECT_EQ(xqtest::ReadFile(sPath), "1     one           \r\n");
}

// ---- Scrambling ------------------------------------------------------------------------------

TEST_F(TXDFileTest, ScramblingKeepsTheLinesAndComesBackByteForByte) {
  std::string sData;
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) {
    std::string s(20, ' ');
    for (char& c : s) c = static_cast<char>(32 + random() % 95);
    sData += s + "\r\n";
  }
  const std::string sPath = MakePeople(sData);
  // Keys the library's plain scrambler would turn into CR, LF or NUL bytes.
  for (const std::string& sKey : {std::string("\x0d"), std::string("\x0a\x0d"), std::string("\xff\x01 z"),
                                  std::string("registry")}) {
    SCOPED_TRACE(sKey);
    {
      TXDFile file(sPath.c_str(), 3);
      file.Encrypt(sKey.c_str());
      EXPECT_EQ(file.GetNumRecords(), 300u);
    }
    const std::string sScrambled = xqtest::ReadFile(sPath);
    ASSERT_EQ(sScrambled.size(), sData.size());
    ASSERT_NE(sScrambled, sData);
    for (size_t i = 0; i < sScrambled.size(); ++i) {
      const bool bEnd = i % 22 >= 20;
      ASSERT_EQ(sScrambled[i] == '\r' || sScrambled[i] == '\n' || sScrambled[i] == '\0', bEnd) << i;
    }
    TXDFile without;
    EXPECT_EQ(MessageOf([&] { without.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr); }), "Invalid password");
    {
      TXDFile file(sPath.c_str(), 3, sKey.c_str());
      EXPECT_EQ(Text(file, 300), sData.substr(299 * 22, 20));
      EXPECT_EQ(MessageOf([&] { file.Decrypt("wrong"); }), "Invalid password modification attempted.");
      EXPECT_EQ(xqtest::ReadFile(sPath), sScrambled);
      file.Decrypt(sKey.c_str());
      EXPECT_EQ(Text(file, 1), sData.substr(0, 20));
    }
    EXPECT_EQ(xqtest::ReadFile(sPath), sData);
  }
  // Nothing is left beside the data set.
  EXPECT_EQ(xqtest::CountFilesBesideLogs(m_tmp.path()), 2);
}

TEST_F(TXDFileTest, AKeyIsAppliedOnlyToAScrambledSetThroughADriverThatCanUseIt) {
  const std::string sData = "1     one           \r\n2     two           \r\n";
  const std::string sPath = MakePeople(sData);
  // Never scrambled: any password would turn the records into garbage.
  EXPECT_EQ(MessageOf([&] { TXDFile(sPath.c_str(), 1, "secret"); }),
            "Invalid password: \"" + sPath + "\" is not scrambled; open it without one");
  TXDFile(sPath.c_str(), 3).Encrypt("secret");
  const std::string sScrambled = xqtest::ReadFile(sPath);
  // The variable-line driver cannot unscramble: with the password it refuses
  // it, without it the structure refuses the open.
  EXPECT_EQ(MessageOf([&] { TXVFile(sPath.c_str(), 1, "secret"); }), "TXVFile does not support passwords");
  TXVFile variable;
  EXPECT_EQ(MessageOf([&] { variable.Open(sPath.c_str(), 1, "secret", nullptr, nullptr); }),
            "TXVFile does not support passwords");
  EXPECT_EQ(MessageOf([&] { variable.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr); }), "Invalid password");
  EXPECT_EQ(MessageOf([&] { TXDFile(sPath.c_str(), 1, "other"); }), "Invalid password");
  {
    TXDFile file(sPath.c_str(), 1, "secret");
    EXPECT_EQ(Text(file, 2), "2     two           ");
  }
  EXPECT_EQ(xqtest::ReadFile(sPath), sScrambled);
}

TEST_F(TXDFileTest, AFileOpenedToBeEmptiedKeepsItsRecordsThroughARewrite) {
  const std::string sPath = MakePeople("9     old           \r\n");
  TXDFile file(sPath.c_str(), XqIOInterface::kRead | XqIOInterface::kWrite | XqIOInterface::kTruncate);
  ASSERT_EQ(file.GetNumRecords(), 0u);
  file.DataAppend(Person(file, 1, "kept").get());
  file.Encrypt("secret");
  ASSERT_EQ(file.GetNumRecords(), 1u);
  EXPECT_EQ(Text(file, 1), "1     kept          ");
}

TEST_F(TXDFileTest, AFailedRewriteLeavesTheDataSetAsItWas) {
  const std::string sData = "1     one           \r\n2     two           \r\n";
  const std::string sPath = MakePeople(sData);
  // A structure file that is a link stays one: its target takes the new
  // password, or keeps the old one.
  const std::string sTarget = m_tmp.Path("real.xqs");
  fs::rename(m_tmp.Path("people.xqs"), sTarget);
  fs::create_symlink(sTarget, m_tmp.Path("people.xqs"));
  const std::string sStructure = xqtest::ReadFile(sTarget);
  bool bMade = false;
  for (int iFail = 1; !bMade && iFail < 100; ++iFail) {
    SCOPED_TRACE(iFail);
    TXDFile file(sPath.c_str(), 3);
    g_iCalls = 0;
    g_iCallToFail = iFail;
    xqport::SetIoHook(&FailOneCall);
    bMade = MessageOf([&] { file.Encrypt("new key"); }) == xqtest::kNoException;
    xqport::SetIoHook(nullptr);
    EXPECT_TRUE(fs::is_symlink(m_tmp.Path("people.xqs")));
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(Text(file, 2), "2     two           ");
    file.Close();
    if (bMade) {
      EXPECT_NE(xqtest::ReadFile(sPath), sData);
      EXPECT_EQ(MessageOf([&] { TXDFile(sPath.c_str(), 1); }), "Invalid password");
      TXDFile again(sPath.c_str(), 1, "new key");
      EXPECT_EQ(Text(again, 1), "1     one           ");
    } else {
      EXPECT_EQ(xqtest::ReadFile(sPath), sData);
      EXPECT_EQ(xqtest::ReadFile(sTarget), sStructure);
      TXDFile again(sPath.c_str(), 1);
      EXPECT_EQ(again.GetNumRecords(), 2u);
    }
    EXPECT_EQ(xqtest::CountFilesBesideLogs(m_tmp.path()), 3);
  }
  EXPECT_TRUE(bMade);
}

// An earlier release rewrote a new password's lines into "<data>-rewrite"
// and named it under [FileInfo] "RewrittenData" once whole. What a kill
// left is finished at the next open as that writer meant: named, the new
// lines take the name; not named, the old lines stay and the copy goes.
TEST_F(TXDFileTest, AnEarlierReleasesUnfinishedRewriteIsFinishedAtOpen) {
  const std::string sData = "1     one           \r\n2     two           \r\n";
  for (bool bNamed : {false, true}) {
    SCOPED_TRACE(bNamed);
    const std::string sPath = MakePeople(sData);
    const std::string sStructure = m_tmp.Path("people.xqs");
    const std::string sPlainStructure = xqtest::ReadFile(sStructure);
    TXDFile(sPath.c_str(), 3).Encrypt("new key");
    xqtest::WriteFile(sPath + "-rewrite", xqtest::ReadFile(sPath));
    xqtest::WriteFile(sPath, sData);
    if (bNamed) {
      XqIniFile structure(sStructure.c_str(), true, false, 0x301);
      structure.GetSection("FileInfo")->SetString("RewrittenData", (sPath + "-rewrite").c_str());
      structure.Write(true, 0x301);
    } else {
      xqtest::WriteFile(sStructure, sPlainStructure);
    }
    {
      TXDFile file(sPath.c_str(), 1, bNamed ? "new key" : nullptr);
      EXPECT_EQ(Text(file, 1), "1     one           ");
      EXPECT_EQ(Text(file, 2), "2     two           ");
    }
    EXPECT_FALSE(fs::exists(sPath + "-rewrite"));
    EXPECT_EQ(xqtest::ReadFile(sPath) == sData, !bNamed);
  }
}

// ---- Creation, rename, empty ------------------------------------------------------------------

TEST_F(TXDFileTest, CreateWritesTheStructureAndAnEmptyDataFile) {
  const std::string sBase = m_tmp.Path("made");
  vecXqFieldVector fields;
  fields.push_back(NewField("b", 'A', 5, 10));
  fields.push_back(NewField("a", 'I', 4, 2));
  TXDFile maker;
  maker.Create(sBase.c_str(), fields, 0, false);
  EXPECT_EQ(fs::file_size(sBase + ".txd"), 0u);
  XqIniFile ini((sBase + ".xqs").c_str(), true, false, 0x301);
  XqIniSection& info = *ini.GetSection("FileInfo");
  EXPECT_STREQ(info.GetString("Use CR", ""), "Y");
  EXPECT_STREQ(info.GetString("Use LF", ""), "Y");
  EXPECT_EQ(info.GetInt("StartingCol", -1), 0);
  EXPECT_EQ(info.GetInt("NumberOfFields", 0), 2);
  EXPECT_EQ(info.GetInt("RecordLength", 0), 15);
  TXDFile opened((sBase + ".txd").c_str(), 3);
  EXPECT_EQ(opened.GetNumRecords(), 0u);
  EXPECT_EQ(opened.GetLineLength(), 17);

  EXPECT_EQ(MessageOf([&] { maker.Create(sBase.c_str(), fields, 0, false); }),
            "Header file \"" + sBase + ".xqs\" already exists");
  const std::string sOther = m_tmp.Path("other");
  xqtest::WriteFile(sOther + ".txd", "keep\n");
  EXPECT_EQ(MessageOf([&] { maker.Create(sOther.c_str(), fields, 0, false); }),
            "Data file \"" + sOther + ".txd\" already exists");
  EXPECT_TRUE(fs::exists(sOther + ".xqs"));
  EXPECT_EQ(xqtest::ReadFile(sOther + ".txd"), "keep\n");
}

TEST_F(TXDFileTest, RenameMovesTheWholeDataSet) {
  const std::string sPath = MakeSet("old", {NewField("id", 'I', 6, 0), NewField("b", 'B', 20, 6)}, "");
  {
    TXDFile file(sPath.c_str(), 3);
    auto r = std::unique_ptr<TXDRec>(static_cast<TXDRec*>(file.GetNewRecord()));
    r->Clear();
    r->PutLong(0, 1);
    const std::string sBlob("binary\0blob", 11);
    r->PutBLOB(1, XqBlob(sBlob.data(), 11));
    file.DataAppend(r.get());
  }
  xqtest::WriteFile(m_tmp.Path("old.001"), xqtest::IndexFileBytes("an index file"));
  TXDFile().Rename(m_tmp.Path("new").c_str(), m_tmp.Path("old").c_str());
  for (const char* s : {".txd", ".xqs", ".xqb", ".001"}) {
    EXPECT_FALSE(fs::exists(m_tmp.Path(std::string("old") + s))) << s;
    EXPECT_TRUE(fs::exists(m_tmp.Path(std::string("new") + s))) << s;
  }
  XqIniFile ini(m_tmp.Path("new.xqs").c_str(), true, false, 0x301);
  EXPECT_STREQ(ini.GetSection("FileInfo")->GetString("FileName", ""), "new.txd");
  TXDFile moved(m_tmp.Path("new.txd").c_str(), 1);
  XqBlob blob;
  moved.GetCurrentRecord()->GetBLOB(1, blob);
  EXPECT_EQ(std::string(blob.GetData(), blob.GetSize()), std::string("binary\0blob", 11));
  // A destination in use is not overwritten.
  MakeSet("taken", {NewField("a", 'A', 3, 0)}, "abc\n");
  EXPECT_NE(MessageOf([&] { TXDFile().Rename(m_tmp.Path("taken").c_str(), m_tmp.Path("new").c_str()); })
                .find("already exists"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(m_tmp.Path("new.txd")));
}

bool g_bFailCopy = false;
// Fails the chosen rename and the copy the move falls back to, so that the
// move of that one file fails; the moves back succeed.
bool FailOneMove(xqport::IoCall call, int, const char*) {
  if (call == xqport::IoCall::kRename && ++g_iRenames == g_iRenameToFail) {
    g_bFailCopy = true;
    errno = EIO;
    return false;
  }
  if (g_bFailCopy && (call == xqport::IoCall::kCreate || call == xqport::IoCall::kOpenForWriting)) {
    g_bFailCopy = false;
    errno = EIO;
    return false;
  }
  return true;
}

TEST_F(TXDFileTest, ARenameThatFailsPartWayPutsEveryFileBack) {
  const std::string sPath = MakeSet("old", {NewField("id", 'I', 6, 0), NewField("b", 'B', 20, 6)}, "");
  {
    TXDFile file(sPath.c_str(), 3);
    auto r = std::unique_ptr<TXDRec>(static_cast<TXDRec*>(file.GetNewRecord()));
    r->Clear();
    r->PutLong(0, 1);
    r->PutBLOB(1, XqBlob("blob", 4));
    file.DataAppend(r.get());
  }
  xqtest::WriteFile(m_tmp.Path("old.001"), xqtest::IndexFileBytes("an index file"));
  std::vector<std::pair<std::string, std::string>> before;  // (name, bytes)
  for (const auto& e : fs::directory_iterator(m_tmp.path()))
    before.emplace_back(e.path().filename().string(), xqtest::ReadFile(e.path()));
  std::sort(before.begin(), before.end());
  ASSERT_GE(before.size(), 4u);
  for (int iFail : {2, 3, 4}) {
    SCOPED_TRACE(iFail);
    g_iRenames = 0;
    g_iRenameToFail = iFail;
    g_bFailCopy = false;
    xqport::SetIoHook(&FailOneMove);
    const std::string sMessage =
        MessageOf([&] { TXDFile().Rename(m_tmp.Path("new").c_str(), m_tmp.Path("old").c_str()); });
    xqport::SetIoHook(nullptr);
    EXPECT_NE(sMessage, xqtest::kNoException);
    std::vector<std::pair<std::string, std::string>> after;
    for (const auto& e : fs::directory_iterator(m_tmp.path()))
      after.emplace_back(e.path().filename().string(), xqtest::ReadFile(e.path()));
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
  }
  TXDFile again(sPath.c_str(), 1);
  EXPECT_EQ(again.GetNumRecords(), 1u);
}

TEST_F(TXDFileTest, EmptyLeavesNoOldIndexEntry) {
  // The id field is indexed: its index is kept beside the data.
  XqField* pId = NewField("id", 'I', 6, 0);
  pId->SetIndexCount(1);
  const std::string sPath = MakeSet("indexed", {pId, NewField("name", 'A', 14, 6)},
                                    "5     a             \r\n6     b             \r\n5     c             \r\n");
  const int32_t lFive = 5;
  const std::string sFive(reinterpret_cast<const char*>(&lFive), 4);
  auto found = [&](TXDFile& file) {
    XqSet result(static_cast<int32_t>(file.GetNumRecords()), false);
    file.Search(0, sFive.data(), nullptr, &result, false, false);
    std::vector<int32_t> records;
    for (int32_t r = result.GetNextInSet(0); r > 0; r = result.GetNextInSet(r)) records.push_back(r);
    return records;
  };
  {
    TXDFile file(sPath.c_str(), 3);
    EXPECT_EQ(found(file), (std::vector<int32_t>{1, 3}));
    file.Empty();
    EXPECT_TRUE(found(file).empty());
    auto r = Person(file, 5, "new");
    const int32_t n = file.DataAppend(r.get());
    file.FileMaintenanceAdd(n, r.get());
    EXPECT_EQ(found(file), (std::vector<int32_t>{1}));
  }
  TXDFile again(sPath.c_str(), 1);
  EXPECT_EQ(found(again), (std::vector<int32_t>{1}));
  EXPECT_EQ(Text(again, 1), "5     new           ");
}

// A rewrite (scrambling) by an object whose file another object changed
// would write the lines it counted over the other's edit: refused until a
// refresh, with the file as the other left it.
TEST_F(TXDFileTest, ARewriteOfAStaleObjectIsRefused) {
  const std::string sPath = MakePeople("1     a             \r\n2     b             \r\n");
  TXDFile stale(sPath.c_str(), 3);
  {
    TXDFile other(sPath.c_str(), 3);
    auto r = Person(other, 3, "c");
    other.DataAppend(r.get());
  }
  const std::string sChanged = xqtest::ReadFile(sPath);
  for (const char* sKey : {"secret", ""}) {
    SCOPED_TRACE(sKey);
    const std::string sMessage = MessageOf([&] { stale.Encrypt(sKey); });
    EXPECT_NE(sMessage.find("refresh it before editing"), std::string::npos) << sMessage;
    EXPECT_EQ(xqtest::ReadFile(sPath), sChanged);
    EXPECT_FALSE(fs::exists(sPath + "-rewrite"));
  }
  stale.Refresh();
  stale.Encrypt("secret");
  stale.Decrypt("secret");
  EXPECT_EQ(xqtest::ReadFile(sPath), sChanged);
}

TEST_F(TXDFileTest, ADeleteKeepsTheCurrentRecordWhereItWas) {
  std::string sData;
  for (int i = 1; i <= 5; ++i) sData += std::to_string(i) + "     person        \r\n";
  const std::string sPath = MakePeople(sData);
  TXDFile file(sPath.c_str(), 3);
  file.GotoRecord(3, nullptr);
  file.DataDelete(1, nullptr);  // before the current record
  EXPECT_EQ(file.GetCurrentRecordNumber(), 3u);
  file.GotoRecord(2, nullptr);
  auto removed = Person(file, 0, "");
  file.DataDelete(4, removed.get());  // after it
  EXPECT_EQ(file.GetCurrentRecordNumber(), 2u);
  EXPECT_EQ(removed->GetLong(0), 5);
  EXPECT_EQ(file.GetNumRecords(), 3u);
}

TEST_F(TXDFileTest, BlobCountsFollowTheLineThatReallyChanged) {
  const std::string sPath = MakeSet("blobs", {NewField("id", 'I', 6, 0), NewField("b", 'B', 12, 6)}, "");
  TXDFile file(sPath.c_str(), 3);
  auto withBlob = [&](int32_t lId, const std::string& s) {
    std::unique_ptr<TXDRec> r(static_cast<TXDRec*>(file.GetNewRecord()));
    r->Clear();
    r->PutLong(0, lId);
    r->PutBLOB(1, XqBlob(s.data(), static_cast<uint32_t>(s.size())));
    return r;
  };
  file.DataAppend(withBlob(1, std::string("one\0", 4)).get());
  file.DataAppend(withBlob(2, std::string("two\0", 4)).get());
  file.GotoRecord(1, nullptr);
  const int32_t lTwo = [&] {
    std::unique_ptr<TXDRec> r(static_cast<TXDRec*>(file.GetNewRecord()));
    file.GotoRecord(2, r.get());
    file.GotoRecord(1, nullptr);
    return r->GetBLOBIndex(1);
  }();
  // Record 2 is modified while record 1 is current: its old blob is released.
  file.DataModify(2, withBlob(2, std::string("TWO\0", 4)).get(), nullptr);
  EXPECT_FALSE(file.GetBlobFile()->IsInUse(lTwo));
  file.GotoRecord(2, nullptr);
  XqBlob blob;
  file.GetCurrentRecord()->GetBLOB(1, blob);
  EXPECT_EQ(std::string(blob.GetData(), blob.GetSize()), std::string("TWO\0", 4));
  const int32_t lOne = [&] {
    file.GotoRecord(1, nullptr);
    return file.GetCurrentRecord()->GetBLOBIndex(1);
  }();
  file.DataDelete(1, nullptr);
  EXPECT_FALSE(file.GetBlobFile()->IsInUse(lOne));
}

TEST_F(TXDFileTest, AnEditRefusedForItsSecondBlobLeavesTheFirstBlobsCount) {
  const std::string sPath = MakeSet(
      "twoblobs", {NewField("id", 'I', 6, 0), NewField("b", 'B', 12, 6), NewField("c", 'B', 12, 18)}, "");
  TXDFile file(sPath.c_str(), 3);
  std::unique_ptr<TXDRec> r(static_cast<TXDRec*>(file.GetNewRecord()));
  r->Clear();
  r->PutLong(0, 1);
  const std::string sBlob("one\0", 4);
  r->PutBLOB(1, XqBlob(sBlob.data(), static_cast<uint32_t>(sBlob.size())));
  file.DataAppend(r.get());
  const int32_t lOne = r->GetBLOBIndex(1);
  std::unique_ptr<TXDRec> gone(static_cast<TXDRec*>(file.GetNewRecord()));
  gone->Clear();
  gone->PutBLOB(1, XqBlob(sBlob.data(), static_cast<uint32_t>(sBlob.size())));
  file.DataAppend(gone.get());
  const int32_t lGone = gone->GetBLOBIndex(1);
  // A later blob keeps the store's table from shrinking below lGone.
  gone->PutBLOB(1, XqBlob(sBlob.data(), static_cast<uint32_t>(sBlob.size())));
  file.DataAppend(gone.get());
  file.DataDelete(2, gone.get());
  ASSERT_GT(lOne, 0);
  ASSERT_FALSE(file.GetBlobFile()->IsInUse(lGone));
  // The second blob field names a blob the store no longer holds.
  const std::string sGone = std::to_string(lGone) + std::string(8 - std::to_string(lGone).size(), ' ');
  std::memcpy(r->GetLine() + 18, sGone.data(), 8);
  ASSERT_EQ(r->GetBLOBIndex(2), lGone);
  struct Case {
    const char* sName;
    std::function<void()> edit;
  } cases[] = {
      {"append", [&] { file.DataAppend(r.get()); }},
      {"insert", [&] { file.DataInsert(1, r.get()); }},
      {"modify", [&] { file.DataModify(1, r.get(), nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    EXPECT_NE(MessageOf(c.edit), xqtest::kNoException);
    EXPECT_EQ(file.GetBlobFile()->GetDescriptor(lOne).GetReferenceCount(), 1);
    EXPECT_EQ(file.GetNumRecords(), 2u);
  }
}

TEST_F(TXDFileTest, EmptyLeavesNoRecords) {
  const std::string sPath = MakeText10("0123456789\n0123456789\n");
  TXDFile file(sPath.c_str(), 3);
  file.Empty();
  EXPECT_EQ(fs::file_size(sPath), 0u);
  EXPECT_EQ(file.GetNumRecords(), 0u);
  EXPECT_EQ(file.GetCurrentRecordNumber(), 0u);
  EXPECT_EQ(file.GetRecordSet().GetSize(), 0);
}

TEST_F(TXDFileTest, WholeFileLocksHoldOffAnotherObject) {
  const std::string sPath = MakeText10("0123456789\n");
  TXDFile a(sPath.c_str(), 3), b(sPath.c_str(), 3);
  a.Lock(XqFile::kLockWrite);
  EXPECT_FALSE(b.TryLock(XqFile::kLockRead));
  EXPECT_EQ(b.GetSharedLockCount(), 0);
  EXPECT_TRUE(a.Unlock(XqFile::kLockWrite));
  EXPECT_TRUE(b.TryLock(XqFile::kLockRead));
  EXPECT_FALSE(a.TryLock(XqFile::kLockWrite));
  EXPECT_TRUE(b.Unlock(XqFile::kLockRead));
}

// ---- The file type and the base class's refusals -----------------------------------------------

TEST_F(TXDFileTest, TheFileTypesStandFirstAndSecond) {
  const auto& types = *XqGetFileTypes();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], TXDFile().GetFileType());
  EXPECT_EQ(types[1], TXVFile().GetFileType());
  EXPECT_STREQ(types[0]->GetDescription(), "Flat (column based) ASCII Text File");
  EXPECT_STREQ(types[0]->GetDefaultExtension(), ".txd");
  XqVector<const XqFieldType*> fieldTypes;
  types[0]->GetSupportedFieldTypes(fieldTypes);
  std::string sLetters;
  for (const XqFieldType* p : fieldTypes) sLetters += p->GetLetter();
  EXPECT_EQ(sLetters, "AYBLDINS@TUW");
  std::unique_ptr<XqFileType> clone(types[0]->Clone());
  EXPECT_STREQ(clone->GetDescription(), types[0]->GetDescription());
  XqBlob stream;
  EXPECT_EQ(MessageOf([&] { delete types[0]->InstantiateFromStream(stream); }), "TXDFile is not streamable");
  EXPECT_EQ(TXDFile().GetTypeCode(), 30);
}

TEST_F(TXDFileTest, DriversWithoutAnOperationRefuseItNamingTheirType) {
  CSVFile csv(',', '"', nullptr, nullptr);
  CBFFile cbf;
  for (XqFile* p : std::initializer_list<XqFile*>{&csv, &cbf}) {
    const std::string sType = p->GetDescription();
    EXPECT_EQ(MessageOf([&] { p->Encrypt("k"); }), "Encrypt is not supported for files of type \"" + sType + "\"");
    EXPECT_EQ(MessageOf([&] { p->Decrypt("k"); }), "Decrypt is not supported for files of type \"" + sType + "\"");
    EXPECT_EQ(MessageOf([&] { p->PackData(); }), "PackData is not supported for files of type \"" + sType + "\"");
    EXPECT_EQ(MessageOf([&] { p->GetFractionUsed(); }),
              "GetFractionUsed is not supported for files of type \"" + sType + "\"");
  }
  // Neither keeps scrambled data: a password is refused, not ignored.
  const std::string sPath = m_tmp.Path("any.csv");
  EXPECT_EQ(MessageOf([&] { csv.Open(sPath.c_str(), 1, "secret", nullptr, nullptr); }), "CSVFile does not support passwords");
  EXPECT_EQ(MessageOf([&] { cbf.Open(sPath.c_str(), 1, "secret", nullptr, nullptr); }), "CBFFile does not support passwords");
}

}  // namespace

namespace {

// Bytes after the last whole line (a line cut short, stray text) are kept
// as they are through every rewrite: a new key, another key, and none.
TEST_F(TXDFileTest, BytesAfterTheLastWholeLineSurviveEveryRewrite) {
  const std::string sLines = "1     one           \r\n2     two           \r\n";
  for (const std::string& sTail : {std::string("3     thr"), std::string("junk!"), std::string("\r")}) {
    SCOPED_TRACE(sTail);
    const std::string sPath = MakePeople(sLines + sTail);
    auto tail = [&] {
      const std::string s = xqtest::ReadFile(sPath);
      return s.size() >= sLines.size() ? s.substr(sLines.size()) : s;
    };
    TXDFile(sPath.c_str(), 3).Encrypt("first key");
    EXPECT_EQ(tail(), sTail);
    {
      TXDFile file(sPath.c_str(), 3, "first key");
      EXPECT_EQ(file.GetNumRecords(), 2u);
      file.Encrypt("second key");
    }
    EXPECT_EQ(tail(), sTail);
    {
      TXDFile file(sPath.c_str(), 3, "second key");
      EXPECT_EQ(Text(file, 2), "2     two           ");
      file.Decrypt("second key");
    }
    EXPECT_EQ(xqtest::ReadFile(sPath), sLines + sTail);
  }
}

}  // namespace
