// The data-file base class: the open protocol, close, destruction, the
// structure file (read, written, in memory), field lookup and positioning.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_driver.h"
#include "xqconvert.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqlistener.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;
using velmora_test::TestFile;
using velmora_test::TestRecord;

namespace {

// Records the notifications it hears, in order.
class RecordingListener : public XqFileListener {
 public:
  // Each notification appends one text, so a test can compare the whole order of notifications
  // against a single vector.
  std::vector<std::string> events;
  void FLOpen(XqFile*) override { events.push_back("open"); }
  void FLClose(XqFile*) override { events.push_back("close"); }
  void FLDestroy(XqFile*) override { events.push_back("destroy"); }
  // The record number is part of the text, so "added 4" shows which record the file reported.
  void FLRecordAdded(XqFile*, int32_t n, XqFileRecord*) override { events.push_back("added " + std::to_string(n)); }
  void FLRecordRemoved(XqFile*, int32_t n, XqFileRecord*) override {
    events.push_back("removed " + std::to_string(n));
  }
  // The lock kind is stored as its number. In EditUpkeepFollowsTheRecords, kLockRead shows as 256
  // and kLockWrite as 512.
  void FLLock(XqFile*, int32_t l) override { events.push_back("lock " + std::to_string(l)); }
  void FLUnlock(XqFile*, int32_t l) override { events.push_back("unlock " + std::to_string(l)); }
  void FLRefresh(XqFile*) override { events.push_back("refresh"); }
};

// A field whose writing fails, to break a structure write half-way.
class FailingField : public XqField {
 public:
  using XqField::XqField;
  // Throws instead of writing its section, so WriteStructure stops after the fields before it have
  // been written.
  void Write(XqIniSection&, const vecXqFlagTypes*) const override {
    XqGenerateException("disk full (simulated)", "FailingField");
  }
};

// Runs fn and returns the message of the XqException it throws. If that exception is not an E, the
// message is prefixed with "<other exception> ". If nothing is thrown, the result is "<no
// exception>". Exceptions outside XqException are not caught and end the test.
template <class E = XqException, class Fn>
std::string MessageOf(Fn fn) {
  try {
    fn();
  } catch (XqException& e) {
    // dynamic_cast on the caught reference tests the derived type, so MessageOf<XqFileException>
    // can tell a file error from another XqException carrying the same text.
    if (dynamic_cast<E*>(&e) == nullptr) return std::string("<other exception> ") + e.GetErrorMessage();
    return e.GetErrorMessage();
  }
  return "<no exception>";
}

class FileTest : public ::testing::Test {
 protected:
  // Each test runs between XqInitialize and XqShutdown, so library state set by one test does not
  // reach the next.
  void SetUp() override { XqInitialize(); }
  void TearDown() override { XqShutdown(); }

  std::string Path(const char* sName) const { return m_tmp.Path(sName); }
  static void WriteText(const std::string& sPath, const std::string& sText) { xqtest::WriteFile(sPath, sText); }
  static std::string ReadText(const std::string& sPath) { return xqtest::ReadFile(sPath); }
  // A data file of two fields with its structure file.
  std::string TwoFieldFile(const std::string& sData, const std::string& sExtraInfo = "") {
    // The structure file "d.xqs" shares the data file's stem, and every test opens "d.tst" with no
    // alternate structure, so Open reads these fields. sExtraInfo goes inside [FileInfo], ahead of
    // the field sections.
    WriteText(Path("d.xqs"), "[FileInfo]\n" + sExtraInfo +
                                 "[Field1]\nFieldName=Name\nType=A\nLength=8\n"
                                 "[Field2]\nFieldName=Age\nType=I\nLength=4\nByteOffset=8\n");
    WriteText(Path("d.tst"), sData);
    return Path("d.tst");
  }

  // The directory name carries the current test's name, so each test works on its own files.
  xqtest::TempDir m_tmp{std::string("velmora_file_test_") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_"};
  // Built from m_tmp, which is declared first and so is initialised first.
  const fs::path m_dir = m_tmp.path();
};

// ---- The structure file --------------------------------------------------------------

TEST_F(FileTest, StructureRoundTripKeepsFieldsAndDescriptiveData) {
  struct Row {
    const char* name;
    char type;
    int16_t length;
    int16_t precision;
  };
  // Blanks at either end of a name, empty names and names that differ only
  // in case all come back exactly as written; offsets follow PackFields.
  const Row rows[] = {
      {" Age", 'I', 4, 0}, {"Sex ", 'A', 1, 0}, {"", 'N', 8, 3},    {"", 'A', 3, 0},
      {"site", 'S', 2, 0}, {"SITE", 'U', 2, 0}, {"Count", 'W', 4, 0}, {"Flag", 'L', 1, 0},
  };
  // Besides the two fields, this structure carries descriptive keys: categories 1, 2 and 4, four
  // user flags (the second with a built-in name) and two relate fields.
  const std::string sData = TwoFieldFile(
      "x|1\n", "Title=People\nInformation=Registry extract\nInputLayout=Layout A\nInputLayoutNumber=3\n"
               "PrimaryKeyFields=2\nNumber of Relate Fields=2\nRelate Field0=Other\nRelate Field1=Third\n"
               "Category1=Demography\nCategory2=Tumour\nCategory4=Lost behind the gap\n"
               "UserFlagCount=4\nUserFlag1=Checked;\"Checked by hand\";1;1\nUserFlag2=Hidden;\"built in\";1;1\n"
               "UserFlag3=Quality;\"Quality grade\";3;2\nUserFlag4=Export;\"Exported\";1;1\n");

  TestFile source;
  // The password is set before Open, and each reader of the written structure below sets the same
  // one.
  source.SetPassword("", "s3cret");
  source.Open(sData.c_str(), 1, nullptr, nullptr, nullptr);
  EXPECT_STREQ(source.GetTitle(), "People");
  EXPECT_EQ(source.GetNumRelateFields(), 2);
  ASSERT_EQ(source.GetRelateFields().size(), 2u);
  EXPECT_STREQ(source.GetRelateFields()[1].GetCString(), "Third");
  // Category4 follows Category2 with no Category3, so only two categories are read.
  ASSERT_EQ(source.GetNumCategories(), 2);  // the gap ends the list

  vecXqFieldVector fields;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // The slot exists before the field is allocated, so a throwing push_back cannot leave a new
    // field with no owner.
    fields.push_back(nullptr);
    fields.back() = new XqField(rows[i].name, static_cast<uint16_t>(i), rows[i].type, rows[i].length,
                                rows[i].precision, 1);
  }
  // PackFields assigns the byte offsets that the copies are checked against below.
  source.PackFields(fields);

  // Once into a structure held in memory, once into the file's own ".xqs".
  XqIniFile memory;
  // Both writes use the same field list, so the in-memory and on-disk readers share one set of
  // expectations.
  source.WriteStructure(&memory, &fields);
  source.WriteStructure(nullptr, &fields);
  for (XqIniFile* pStructure : {&memory, static_cast<XqIniFile*>(nullptr)}) {
    SCOPED_TRACE(pStructure != nullptr ? "in memory" : "on disk");
    TestFile copy;
    copy.SetPassword("", "s3cret");
    // A null pStructure makes Open read the ".xqs" on disk. A non-null one is read in its place.
    copy.Open(sData.c_str(), 1, nullptr, nullptr, pStructure);
    EXPECT_STREQ(copy.GetTitle(), "People");
    EXPECT_STREQ(copy.GetInformation(), "Registry extract");
    EXPECT_STREQ(copy.GetInputLayout(), "Layout A");
    EXPECT_EQ(copy.GetInputLayoutNumber(), 3);
    EXPECT_EQ(copy.GetPrimaryKeyCount(), 2);
    // The source read two relate fields, yet none come back, so WriteStructure does not write
    // them.
    EXPECT_EQ(copy.GetNumRelateFields(), 0);  // read, never written
    ASSERT_EQ(copy.GetNumCategories(), 2);
    EXPECT_STREQ(copy.GetCategory(1), "Tumour");
    // The built-in name is dropped and takes no bits.
    ASSERT_EQ(copy.GetUserFlags().size(), 3u);
    // The masks follow the last token of each flag as a bit width. Checked takes bit 0 (1). Hidden
    // is dropped. Quality, width 2, takes bits 1 and 2 (2+4=6). Export takes bit 3 (8).
    const uint32_t masks[] = {1, 6, 8};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(copy.GetUserFlags()[i]->GetMask(), masks[i]) << i;
    EXPECT_STREQ(copy.GetUserFlags()[1]->GetDescription(), "Quality grade");

    ASSERT_EQ(copy.GetNumFields(), std::size(rows));
    for (uint16_t i = 0; i < copy.GetNumFields(); ++i) {
      const XqField& field = *copy.FieldGetInfo(i);
      SCOPED_TRACE(i);
      // Names compare exactly, so leading and trailing blanks and differences of case all survive.
      EXPECT_STREQ(field.GetName(), rows[i].name);
      EXPECT_EQ(field.GetType(), rows[i].type);
      EXPECT_EQ(field.GetLength(), rows[i].length);
      EXPECT_EQ(field.GetPrecision(), rows[i].precision);
      // Offsets must match what PackFields gave the written fields.
      EXPECT_EQ(field.GetByteOffset(), fields[i]->GetByteOffset());
      EXPECT_EQ(field.GetFieldNumber(), i);
      // Each field read back points to the file that read it, not to source.
      EXPECT_EQ(field.GetFile(), &copy);
    }
    // Case-insensitive, first match.
    EXPECT_EQ(copy.GetFieldNumber("SITE"), 4);
    // " age" finds " Age" at 0: case is ignored, but the leading blank must match.
    EXPECT_EQ(copy.GetFieldNumber(" age"), 0);
    // Fields 2 and 3 both have empty names; the first one wins.
    EXPECT_EQ(copy.GetFieldNumber(""), 2);
  }
}

TEST_F(FileTest, StoredPasswordIsScrambledAndChecked) {
  TestFile file;
  file.SetPassword("", "Pa55word");
  file.Open(TwoFieldFile("x|1\n").c_str(), 1, nullptr, nullptr, nullptr);
  file.WriteStructure(nullptr, nullptr);
  const std::string sStructure = ReadText(Path("d.xqs"));
  // Neither the password nor its plain hexadecimal may appear anywhere in the written structure.
  EXPECT_EQ(sStructure.find("Pa55word"), std::string::npos);
  EXPECT_EQ(sStructure.find("50613535776F7264"), std::string::npos);  // plain hexadecimal
  file.Close();

  // The stored form is the hexadecimal of the password scrambled with the
  // library key: exactly what existing structure files hold.
  std::string sScrambled = "Pa55word";
  // Scrambling a copy in place with the library key, then writing each byte as two upper-case hex
  // digits, builds the text expected after "Password=".
  XqScramble(sScrambled.data(), static_cast<uint16_t>(sScrambled.size()), XqGetScrambleKey());
  std::string sHex;
  for (unsigned char c : sScrambled) {
    char s[3];
    std::snprintf(s, sizeof s, "%02X", c);
    sHex += s;
  }
  EXPECT_NE(sStructure.find("Password=" + sHex), std::string::npos);

  struct Case {
    const char* held;
    const char* stored;   // null: the structure file just written
    const char* message;  // null: it opens
  };
  // Each case rewrites d.xqs, either with the structure written above or with a FileInfo section
  // holding only the given Password value. It then opens with the held password.
  const Case cases[] = {
      {"Pa55word", nullptr, nullptr},
      {"pa55word", nullptr, "Invalid password"},  // case-sensitive
      {"Pa55wor", nullptr, "Invalid password"},
      {"", nullptr, "Invalid password"},
      {"anything", "", nullptr},  // no stored password accepts any
      {"x", "ZZ", "Invalid binary string"},
      {"x", "7", "Invalid password"},  // a lone digit decodes to nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.held) + " / " + (c.stored ? c.stored : "written"));
    if (c.stored != nullptr) WriteText(Path("d.xqs"), std::string("[FileInfo]\nPassword=") + c.stored + "\n");
    else WriteText(Path("d.xqs"), sStructure);
    TestFile reader;
    reader.SetPassword("", c.held);
    // Without a type argument, MessageOf accepts any XqException, so only the text decides the
    // case.
    EXPECT_EQ(MessageOf([&] { reader.Open(Path("d.tst").c_str(), 1, nullptr, nullptr, nullptr); }),
              c.message != nullptr ? c.message : "<no exception>");
  }

  // A stored value longer than any password the scrambler can take is
  // refused, not decoded into a wrapped length.
  WriteText(Path("d.xqs"), "[FileInfo]\nPassword=" + std::string(2 * 0x10001, 'A') + "\n");
  // 2 * 0x10001 hex digits stand for 0x10001 bytes, one more than a uint16_t length can count. The
  // open must fail with an XqFileException.
  TestFile huge;
  EXPECT_EQ(MessageOf<XqFileException>([&] { huge.Open(Path("d.tst").c_str(), 1, nullptr, nullptr, nullptr); }),
            "Invalid password");

  // The first argument must match the password already held. huge never set one, so "wrong" is
  // refused.
  EXPECT_EQ(MessageOf([&] { huge.SetPassword("wrong", "new"); }), "Invalid password modification attempted.");
}

TEST_F(FileTest, StructureFileIsFoundOrRefused) {
  // default.xqs in the directory serves a data file that has no structure file of its own stem.
  WriteText(Path("default.xqs"), "[FileInfo]\nTitle=Shared\n[Field1]\nFieldName=Only\nType=A\nLength=3\n");
  WriteText(Path("p.tst"), "abc\n");
  TestFile file;
  file.Open(Path("p.tst").c_str(), 1, nullptr, nullptr, nullptr);
  EXPECT_STREQ(file.GetTitle(), "Shared");
  EXPECT_STREQ(file.FieldGetInfo(static_cast<uint16_t>(0))->GetName(), "Only");

  fs::remove(Path("default.xqs"));
  // With the shared structure removed, this Open fails, and the file is left closed even though it
  // was open before the call.
  EXPECT_EQ(MessageOf<XqFileException>([&] { file.Open(Path("p.tst").c_str(), 1, nullptr, nullptr, nullptr); }),
            "Unable to open .XQS for " + Path("p.tst"));
  EXPECT_FALSE(file.IsOpen());
  // An alternate structure path that does not exist gets its own message, naming that path.
  EXPECT_EQ(MessageOf<XqFileException>(
                [&] { file.Open(Path("p.tst").c_str(), 1, nullptr, Path("missing.xqs").c_str(), nullptr); }),
            "Alternate .XQS file \"" + Path("missing.xqs") + "\" not found");
  // A structure file without "Title" takes the data file's path as title.
  WriteText(Path("alt.xqs"), "[Field1]\nFieldName=Z\nType=A\nLength=1\n");
  // An existing alternate structure is read in place of the default lookup.
  file.Open(Path("p.tst").c_str(), 1, nullptr, Path("alt.xqs").c_str(), nullptr);
  EXPECT_STREQ(file.GetTitle(), Path("p.tst").c_str());
}

TEST_F(FileTest, UserFlagErrors) {
  struct Case {
    const char* lines;
    const char* message;
  };
  // The first case has three tokens where four are needed. The second asks for 20 + 12 + 1 = 33
  // bits, more than a uint32_t mask holds.
  const Case cases[] = {
      {"UserFlagCount=1\nUserFlag1=A;\"three tokens\";1\n", "Bad UserFlag string \"A;\"three tokens\";1\""},
      {"UserFlagCount=3\nUserFlag1=A;\"a\";1;20\nUserFlag2=B;\"b\";1;12\nUserFlag3=C;\"c\";1;1\n",
       "Too many unknown flags"},
      // A width that would wrap the bit position is caught just the same.
      {"UserFlagCount=2\nUserFlag1=A;\"a\";1;4294967295\nUserFlag2=B;\"b\";1;1\n", "Too many unknown flags"},
  };
  for (const Case& c : cases) {
    TestFile file;
    const std::string sData = TwoFieldFile("x|1\n", c.lines);
    // A fresh TestFile and a rewritten d.xqs for each case keep one failure from affecting the
    // next.
    EXPECT_EQ(MessageOf([&] { file.Open(sData.c_str(), 1, nullptr, nullptr, nullptr); }), c.message);
  }
}

TEST_F(FileTest, FailedStructureWriteLeavesTheOldFileWhole) {
  TestFile file;
  file.Open(TwoFieldFile("x|1\n", "Title=Before\n").c_str(), 1, nullptr, nullptr, nullptr);
  const std::string sBefore = ReadText(Path("d.xqs"));
  vecXqFieldVector fields;
  fields.push_back(new XqField("Good", 0, 'A', 2, 0, 0));
  fields.push_back(new FailingField("Bad", 1, 'A', 2, 0, 0));
  // The new title lives only in the object until a structure write succeeds.
  file.SetTitle("After");
  EXPECT_EQ(MessageOf([&] { file.WriteStructure(nullptr, &fields); }), "disk full (simulated)");
  // The failed write leaves d.xqs byte for byte as it was.
  EXPECT_EQ(ReadText(Path("d.xqs")), sBefore);
  // Nothing is left beside it.
  std::vector<std::string> names;
  // Listing the whole directory catches any temporary file the failed write could have left
  // behind.
  for (const auto& entry : fs::directory_iterator(m_dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d.tst", "d.xqs"}));

  // A good write replaces the whole file: no key of the old one lingers.
  // It keeps the permissions of the file it replaces.
  WriteText(Path("d.xqs"), ReadText(Path("d.xqs")) + "[Field3]\nFieldName=Stale\nType=A\nLength=1\n");
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  // Unusual permissions let the check below tell kept permissions apart from defaults.
  fs::permissions(Path("d.xqs"), mode, fs::perm_options::replace);
  file.WriteStructure(nullptr, nullptr);
  // Only the permission bits are compared.
  EXPECT_EQ(fs::status(Path("d.xqs")).permissions() & fs::perms::mask, mode);
  TestFile reread;
  reread.Open(Path("d.tst").c_str(), 1, nullptr, nullptr, nullptr);
  EXPECT_STREQ(reread.GetTitle(), "After");
  // Given no field list, WriteStructure wrote the file's own two fields. The title set before the
  // failed write is saved now.
  EXPECT_EQ(reread.GetNumFields(), 2);
}

TEST_F(FileTest, GetFieldNumberFailures) {
  TestFile file;
  file.Open(TwoFieldFile("x|1\n").c_str(), 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(file.GetFieldNumber("age"), 1);
  // A null name gets its own message, not a not-found error.
  EXPECT_EQ(MessageOf([&] { file.GetFieldNumber(nullptr); }), "Invalid parameter (null) in GetFieldNumber");
  try {
    file.GetFieldNumber("Weight");
    FAIL() << "no exception";
  } catch (XqFieldNotFoundException& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "Weight");
    EXPECT_STREQ(e.GetClassName(), "XqFileRecord");
  }
  // The range message names the valid indexes 0 to 1 of this two-field file.
  EXPECT_EQ(MessageOf([&] { file.FieldGetInfo(static_cast<uint16_t>(2)); }), "Index 2 out of range; array is from 0 to 1");
}

// ---- Open, close and destruction ---------------------------------------------------------

TEST_F(FileTest, OpenCloseCycles) {
  struct Case {
    const char* data;
    uint32_t records;
    const char* firstName;  // the current record after the open
  };
  // "#Name|Age" is a header line and counts as no record; an empty file likewise has none.
  const Case cases[] = {
      {"#Name|Age\n", 0, ""},  // header only
      {"", 0, ""},
      {"#Name|Age\nAnn|41\nBob|7\n", 2, "Ann"},
      {"Cid|3\n", 1, "Cid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    RecordingListener listener;
    TestFile file;
    // Attached before Open, so the close notice sent at the start of Open is recorded too.
    file.AddActionListener(&listener);
    const std::string sData = TwoFieldFile(c.data, "Category1=One\n");
    file.Open(sData.c_str(), 1, nullptr, nullptr, nullptr);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.GetNumRecords(), c.records);
    EXPECT_EQ(file.GetRecordSet().GetSize(), static_cast<int32_t>(c.records));
    EXPECT_EQ(file.GetRecordSet().GetNumberOfMembers(), static_cast<int32_t>(c.records));
    EXPECT_EQ(file.GetRecordList().GetNumberOfMembers(), static_cast<int32_t>(c.records));
    // After Open, the first record is current with ordinal 1. With no records the ordinal is 0 and
    // the current record's first value is empty.
    EXPECT_EQ(file.GetCurrentOrdinal(), c.records > 0 ? 1u : 0u);
    EXPECT_EQ(static_cast<TestRecord*>(file.GetCurrentRecord())->Value(0), c.firstName);
    EXPECT_EQ(file.GotoFirstRecord(nullptr), c.records > 0 ? 1 : 0);

    // Opening again without a close closes first and builds nothing twice.
    file.Open(sData.c_str(), 1, nullptr, nullptr, nullptr);
    // m_iCloses counts closes in TestFile: each of the two Open calls closed first.
    EXPECT_EQ(file.m_iCloses, 2);
    EXPECT_EQ(file.GetNumFields(), 2);
    // The counts stay at 2 and 1, so the second Open rebuilt fields and categories rather than
    // adding to them.
    EXPECT_EQ(file.GetNumCategories(), 1);
    EXPECT_EQ(file.GetNumRecords(), c.records);

    file.Close();
    EXPECT_FALSE(file.IsOpen());
    // Close empties the file name, the fields and the categories.
    EXPECT_STREQ(file.GetFileName(), "");
    EXPECT_EQ(file.GetNumFields(), 0);
    EXPECT_EQ(file.GetNumCategories(), 0);
    // Each Open begins with a close notice, even on a file never opened. Two opens and one Close
    // therefore give three close notices.
    EXPECT_EQ(listener.events, (std::vector<std::string>{"close", "open", "close", "open", "close"}));
    // Detached before the file is destroyed at the end of the loop body, so its destruction adds
    // nothing to the list.
    file.RemoveActionListener(&listener);
  }
}

TEST_F(FileTest, DestroyingAnOpenFileNotifiesAndReleases) {
  RecordingListener listener;
  {
    TestFile file;
    file.SetPassword("", "kept");
    file.Open(TwoFieldFile("Ann|41\n").c_str(), 1, nullptr, nullptr, nullptr);
    // Added after Open, so only what destruction does is heard.
    file.AddActionListener(&listener);
  }
  // Destruction sends "destroy" before the close it performs.
  EXPECT_EQ(listener.events, (std::vector<std::string>{"destroy", "close"}));
  // The list died with the file: the listener is free to go.
  EXPECT_EQ(listener.GetReferenceCount(), 0);
}

TEST_F(FileTest, OpenFlagsDriveIndexFilesAndTransactionLog) {
  // Alias is mapped onto Key, which carries Index=1.
  WriteText(Path("d.xqs"),
            "[FileInfo]\n[Field1]\nFieldName=Key\nType=A\nLength=4\nIndex=1\n"
            "[Field2]\nFieldName=Alias\nMappedTo=Key\n");
  WriteText(Path("d.tst"), "abcd\n");
  // d.007 matches no field, so it must survive the truncating open below.
  for (const char* ext : {"d.000", "d.001", "d.007"}) WriteText(Path(ext), "index");

  TestFile file;
  file.Open(Path("d.tst").c_str(), 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::string(file.GetIndexFileName(1).GetCString()), Path("d.000"));  // the target's
  // The file opened with flags 1 has no log, so asking for one throws.
  EXPECT_EQ(MessageOf([&] { file.GetTransactionLog(); }),
            "No transaction log available; file is either not open or read-only.");

  // The transaction unit makes and releases the log of a file open for writing.
  static int s_iLogs = 0;
  XqTransactionHooks hooks{};
  hooks.pOpenLog = [](XqFile&) {
    ++s_iLogs;
    // pDeleteLog frees the same allocation as an int, so each log made is released by the matching
    // hook.
    return reinterpret_cast<XqFileTransactionLog*>(new int(0));
  };
  hooks.pDeleteLog = [](XqFileTransactionLog* p) noexcept {
    --s_iLogs;
    delete reinterpret_cast<int*>(p);
  };
  XqSetTransactionHooks(&hooks);
  // This Open closes the earlier open first, then creates a log through pOpenLog.
  file.Open(Path("d.tst").c_str(), 1 | 2 | 0x10, nullptr, nullptr, nullptr);
  EXPECT_NE(file.GetTransactionLog(), nullptr);
  EXPECT_EQ(s_iLogs, 1);
  EXPECT_FALSE(fs::exists(Path("d.000")));  // truncate: index files of the fields go
  EXPECT_TRUE(fs::exists(Path("d.007")));   // not a field of this file
  file.Close();
  // Close hands the log to pDeleteLog.
  EXPECT_EQ(s_iLogs, 0);
  // Hooks are cleared so that later tests run without the transaction unit.
  XqSetTransactionHooks(nullptr);
}

// ---- Edits keep the record sets and the position ----------------------------------------

TEST_F(FileTest, EditUpkeepFollowsTheRecords) {
  TestFile file;
  RecordingListener listener;
  file.Open(TwoFieldFile("Ann|1\nBob|2\nCid|3\n").c_str(), 1, nullptr, nullptr, nullptr);
  file.AddActionListener(&listener);

  // The test deletes this record itself once the file has taken its values.
  TestRecord* pRecord = static_cast<TestRecord*>(file.GetNewRecord());
  pRecord->SetValues({"Dan", "4"});
  const int32_t lNew = file.DataAppend(pRecord);
  // DataAppend stores the record. FileMaintenanceAdd then updates the record sets and sends
  // "added" with the new number.
  file.FileMaintenanceAdd(lNew, pRecord);
  delete pRecord;
  EXPECT_EQ(file.GetRecordSet().GetSize(), 4);
  // The appended record 4 is selected in the record set.
  EXPECT_TRUE(file.GetRecordSet().GetIsSelected(4));

  // Deleting the current record moves to the one before it, or to record 1.
  file.GotoRecord(3, nullptr);
  file.DataDelete(3, nullptr);
  file.FileMaintenanceDelete(3);
  // Current record 3 was deleted, so record 2 becomes current.
  EXPECT_EQ(file.GetCurrentRecordNumber(), 2u);
  file.GotoRecord(1, nullptr);
  file.DataDelete(1, nullptr);
  file.FileMaintenanceDelete(1);
  // No record stands before record 1, so the current stays at 1, which after renumbering is Bob.
  EXPECT_EQ(file.GetCurrentRecordNumber(), 1u);
  EXPECT_EQ(static_cast<TestRecord*>(file.GetCurrentRecord())->Value(0), "Bob");
  EXPECT_EQ(file.GetRecordList().GetSize(), 2);

  // Counted locks: the last WRITE unlock refreshes the listeners.
  file.Lock(XqFile::kLockRead);
  EXPECT_TRUE(file.Unlock(XqFile::kLockWrite));  // no WRITE held: the READ count goes
  file.Lock(XqFile::kLockWrite);
  file.Lock(XqFile::kLockWrite);
  EXPECT_FALSE(file.Unlock(XqFile::kLockWrite));
  // The last WRITE unlock returns true and sends "refresh" before its own "unlock" notice.
  EXPECT_TRUE(file.Unlock(XqFile::kLockWrite));
  EXPECT_TRUE(file.Unlock(XqFile::kLockRead));  // nothing held
  // The final Unlock(kLockRead), with nothing held, adds no event, so the list ends at the last
  // WRITE unlock.
  EXPECT_EQ(listener.events,
            (std::vector<std::string>{"added 4", "removed 3", "removed 1", "lock 256", "unlock 512", "lock 512",
                                      "lock 512", "unlock 512", "refresh", "unlock 512"}));
  file.RemoveActionListener(&listener);

  // Without the transaction unit, transactions are refused before anything changes.
  EXPECT_THROW(file.BeginTransaction(true), XqNotImplementedError);
  // The refused BeginTransaction left no exclusive lock behind.
  EXPECT_EQ(file.GetExclusiveLockCount(), 0);
  EXPECT_EQ(MessageOf([&] { file.Create("x", file.GetFields(), 0, true); }), "This driver can not create a new file.");
  EXPECT_EQ(MessageOf([&] { file.Empty(); }), "Empty function not supported");
}

}  // namespace
