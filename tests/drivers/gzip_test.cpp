// The gzip driver: files made by the gzip command (also concatenated ones),
// empty streams, one and two records, line ends, damaged and truncated
// files, sequential access, appending that keeps what is there, and the
// file type.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "gzipfile.h"
#include "xqinit.h"
#include "xqini.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

using xqtest::MessageOf;

// Fixture shared by every test below: each test gets its own scratch directory m_tmp, and the
// helpers build a structure file, compress text with the gzip command, read one record's text, and
// inflate a data file with zlib.
class GZipFileTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each test, so the setup it does is
  // shared by all of them.
  static void SetUpTestSuite() { XqInitialize(); }

  // The structure <name>.xqs of one 10-column Alpha field, and no data file.
  std::string Structure(const std::string& sName = "z", int16_t sLength = 10) {
    // Both files are removed first because Create refuses a structure or data file that is already
    // there, as the tests of Create below show.
    const std::string sBase = m_tmp.Path(sName);
    fs::remove(sBase + ".xqs");
    fs::remove(sBase + ".gz");
    vecXqFieldVector fields;
    auto* p = new XqField();
    p->SetName("a");
    p->SetType('A');
    p->SetLength(sLength);
    fields.push_back(p);
    // Create writes the <name>.xqs structure; any data file it leaves is removed next, so each
    // test writes its own .gz through Gzip, zlib or appending.
    GZipFile().Create(sBase.c_str(), fields, 0, false);
    fs::remove(sBase + ".gz");
    // The returned .gz path is what GZipFile is opened with; the structure is found beside it
    // under the same base name.
    return sBase + ".gz";
  }
  // Compresses the text with the gzip command into the file.
  void Gzip(const std::string& sText, const std::string& sPath) {
    // The text goes through the scratch file plain.txt, overwritten on each call; gzip -c writes
    // to standard output, so the scratch file stays and the shell redirect replaces sPath.
    const std::string sPlain = m_tmp.Path("plain.txt");
    xqtest::WriteFile(sPlain, sText);
    // An ASSERT inside a void helper only returns from the helper, so the calling test goes on
    // after a failed gzip command.
    ASSERT_EQ(std::system(("gzip -c '" + sPlain + "' > '" + sPath + "'").c_str()), 0);
  }
  static std::string Text(GZipFile& file, uint32_t n) {
    // Passing nullptr makes GotoRecord fill the file's own current record, which is read next;
    // record numbers start at 1.
    file.GotoRecord(n, nullptr);
    // TextLength covers the field text without the line end, so a CR LF line "0123456789\r\n"
    // yields the 10 characters only.
    auto& r = static_cast<TXDRec&>(*file.GetCurrentRecord());
    return std::string(r.GetLine(), r.TextLength());
  }
  static std::string Unzipped(const std::string& sPath) {
    // zlib's gzread runs on across concatenated members, so the result is the whole content of
    // every member in order.
    gzFile p = gzopen(sPath.c_str(), "rb");
    std::string s;
    char buffer[4096];
    int n;
    while ((n = gzread(p, buffer, sizeof buffer)) > 0) s.append(buffer, static_cast<size_t>(n));
    gzclose(p);
    return s;
  }
  // Each test object owns a fresh TempDir; Path(name) gives a path inside it.
  xqtest::TempDir m_tmp{"velmora_gzip_"};
};

// Each case gives the end-of-line code and the line length (field plus line end) the open must
// detect; the cases pair 3 with CR LF, 2 with LF and 1 with CR, and an empty stream opens as 3
// with 12-byte lines.
TEST_F(GZipFileTest, FilesMadeByTheGzipCommandOpenWithTheirLineLayout) {
  const std::string s10 = "0123456789";
  struct Case {
    const char* sName;
    std::string sText;
    int16_t sEol, sLine;
    int32_t lCount;
    // The field width defaults to 10; the one-character cases pass 1, so Structure makes a
    // 1-column field and the lines are 2 or 3 bytes.
    int16_t sLength = 10;
  } cases[] = {
      {"three CR LF lines", s10 + "\r\n" + s10 + "\r\n" + s10 + "\r\n", 3, 12, 3},
      {"LF lines", s10 + "\n" + s10 + "\n", 2, 11, 2},
      {"CR lines", s10 + "\r" + s10 + "\r", 1, 11, 2},
      {"one record", s10 + "\n", 2, 11, 1},
      {"an empty stream", "", 3, 12, 0},
      {"a data byte 0xFF", "01234\xff" "6789\n", 2, 11, 1},
      {"one-character LF lines", "a\nb\n", 2, 2, 2, 1},
      {"one-character CR LF lines", "a\r\nb\r\n", 3, 3, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    const std::string sPath = Structure("z", c.sLength);
    Gzip(c.sText, sPath);
    GZipFile file(sPath.c_str());
    EXPECT_EQ(file.GetEolType(), c.sEol);
    EXPECT_EQ(file.GetLineLength(), c.sLine);
    ASSERT_EQ(file.GetNumRecords(), static_cast<uint32_t>(c.lCount));
    // Record n is expected at offset (n - 1) * sLine, sLength bytes long: for "a\r\nb\r\n" record
    // 2 starts at 3 and is "b"; for CR LF lines record 2 starts at 12 and is "0123456789".
    for (int32_t n = 1; n <= c.lCount; ++n)
      EXPECT_EQ(Text(file, static_cast<uint32_t>(n)),
                c.sText.substr(static_cast<size_t>((n - 1) * c.sLine), static_cast<size_t>(c.sLength)));
    // Asking for one record past the count throws GZIPEOF naming the file; for the empty stream
    // that is already record 1.
    EXPECT_EQ(MessageOf([&] { file.GotoRecord(static_cast<uint32_t>(c.lCount) + 1, nullptr); }),
              "GZIPEOF: End of file encountered in \"" + std::string(file.GetFileName()) + "\"");
  }
}

// Each line "first 1000\r\n" is 12 bytes, matching the 10-column field; two members made
// separately and joined with cat give 500 + 7 = 507 records.
TEST_F(GZipFileTest, ConcatenatedMembersCountEveryRecord) {
  std::string sA, sB;
  for (int i = 0; i < 500; ++i) sA += "first " + std::to_string(1000 + i) + "\r\n";
  for (int i = 0; i < 7; ++i) sB += "secnd " + std::to_string(1000 + i) + "\r\n";
  const std::string sPath = Structure();
  Gzip(sA, m_tmp.Path("a.gz"));
  Gzip(sB, m_tmp.Path("b.gz"));
  ASSERT_EQ(std::system(("cat '" + m_tmp.Path("a.gz") + "' '" + m_tmp.Path("b.gz") + "' > '" + sPath + "'").c_str()), 0);
  GZipFile file(sPath.c_str());
  ASSERT_EQ(file.GetNumRecords(), 507u);
  // Reads every record in order, so the position ends on record 507.
  for (uint32_t n = 1; n <= 507; ++n) Text(file, n);
  // As this test shows, record 1 may be read again after the last one, and record 2 after record
  // 1, but jumping forward from 2 to 7 is refused.
  EXPECT_EQ(Text(file, 1), "first 1000");
  EXPECT_EQ(Text(file, 2), "first 1001");
  EXPECT_EQ(MessageOf([&] { Text(file, 7); }), "Non-sequential access attempted in gZip file");
}

// A record of another class is refused on reading and appending; a class
// made from GZipRec reads and appends as GZipRec does.
TEST_F(GZipFileTest, RecordsOfAnotherClassAreRefused) {
  // OwnRec adds nothing to GZipRec and takes over its constructors, so it stands for any class
  // built from GZipRec.
  struct OwnRec : GZipRec {
    using GZipRec::GZipRec;
  };
  const std::string sPath = Structure();
  Gzip("0123456789\r\nabcdefghij\r\n", sPath);
  const std::string sRefused = "'pRecordBuffer' doesn't point to a record of type GZipRec.";
  {
    GZipFile file(sPath.c_str());
    // TXDRec is not a GZipRec, so GotoRecord refuses it whatever its size.
    TXDRec other(&file.GetFields(), nullptr, 12, 3);
    EXPECT_EQ(MessageOf([&] { file.GotoRecord(1, &other); }), sRefused);
    OwnRec own(&file.GetFields(), 12, 3);
    file.GotoRecord(1, &own);
    EXPECT_EQ(std::string(own.GetLine(), 10), "0123456789");
    file.GotoRecord(2, &own);
    EXPECT_EQ(std::string(own.GetLine(), 10), "abcdefghij");
  }
  {
    // Opened with 3, as every appending test here opens the file; the two existing records stay
    // and new ones go after them.
    GZipFile file(sPath.c_str(), 3);
    TXDRec other(&file.GetFields(), nullptr, 12, 3);
    std::memcpy(other.GetLine(), "KLMNOPQRST", 10);
    EXPECT_EQ(MessageOf([&] { file.DataAppend(&other); }), sRefused);
    OwnRec own(&file.GetFields(), 12, 3);
    std::memcpy(own.GetLine(), "klmnopqrst", 10);
    // The refused TXDRec wrote nothing; the GZipRec-derived record is appended and 3 comes back,
    // the third record's place in the file.
    EXPECT_EQ(file.DataAppend(&own), 3);
  }
  // The inner scope closed the writer, so the data now inflates as the two original lines and the
  // appended one, each ending in CR LF.
  EXPECT_EQ(Unzipped(sPath), "0123456789\r\nabcdefghij\r\nklmnopqrst\r\n");
}

// Content larger than the open keeps is inflated again as its records are
// read: concatenated members, bytes after the last member and records that
// straddle the reading window read as the content kept at open reads them.
TEST_F(GZipFileTest, RecordsInflatedAgainReadAsTheContentKept) {
  // 15000 + 9000 = 24000 lines of 12 bytes; i % 9000 keeps every number at four digits, 1000 to
  // 9999, so the lines keep their length.
  std::string sA, sB;
  for (int i = 0; i < 15000; ++i) sA += "first " + std::to_string(1000 + i % 9000) + "\r\n";
  for (int i = 0; i < 9000; ++i) sB += "secnd " + std::to_string(1000 + i) + "\r\n";
  const std::string sPath = Structure();
  Gzip(sA, m_tmp.Path("a.gz"));
  Gzip(sB, m_tmp.Path("b.gz"));
  const std::string sContent = sA + sB;
  // The kept-content limit is a static setting, so the default is saved and put back right after
  // each open, where alone it matters, to keep it from reaching later tests.
  const uint64_t ullDefault = GZipFile::GetKeptContentLimit();
  for (const char* sAfter : {"", "junk after the members"}) {
    xqtest::WriteFile(sPath, xqtest::ReadFile(m_tmp.Path("a.gz")) + xqtest::ReadFile(m_tmp.Path("b.gz")) + sAfter);
    // A limit of 0 keeps nothing at open, so records are inflated again as read; 1 << 30 keeps the
    // whole content; each is tried with and without junk after the last member.
    for (uint64_t ullLimit : {uint64_t{0}, uint64_t{1} << 30}) {
      SCOPED_TRACE(std::string(ullLimit == 0 ? "inflated again" : "kept") + (*sAfter ? ", junk after" : ""));
      GZipFile::SetKeptContentLimit(ullLimit);
      GZipFile file(sPath.c_str());
      GZipFile::SetKeptContentLimit(ullDefault);
      ASSERT_EQ(file.GetNumRecords(), 24000u);
      // Two full rounds: after record 24000, asking for record 1 starts reading again from the
      // beginning.
      for (int iRound = 0; iRound < 2; ++iRound)  // record 1 starts again
        for (uint32_t n = 1; n <= 24000; ++n) ASSERT_EQ(Text(file, n), sContent.substr((n - 1) * 12, 10)) << n;
      // Trailing junk adds no records; the count stays 24000 and record 24001 ends the file.
      EXPECT_EQ(MessageOf([&] { file.GotoRecord(24001, nullptr); }), "GZIPEOF: End of file encountered in \"" + std::string(file.GetFileName()) + "\"");
    }
  }
}

TEST_F(GZipFileTest, DamagedFilesAreRefusedWithTheirReason) {
  const std::string s10 = "0123456789";
  struct Case {
    const char* sName;
    std::string sText;
    std::string sMessage;
  } cases[] = {
      {"missing final terminator", s10 + "\r\n" + s10 + "\r\n" + s10,
       "The end-of-line indicator is missing from the last record."},
      {"no line end in the first line", s10 + "xx\n", "EOL indicator (CR or LF) not found at end of first record."},
      // Its return is no line end of its own: taken for one, every later
      // line would begin with the feed.
      {"a CR LF first line one longer", s10 + "x\r\n" + s10 + "x\r\n",
       "EOL indicator (CR or LF) not found at end of first record."},
      {"a return early in the second line", s10 + "\r\n" + "01\n3456789\r\n" + s10 + "\r\n",
       "CR or LF found in first 10 characters of second record."},
      {"a second line one longer", s10 + "\n" + s10 + "x\n" + s10 + "\n", "Invalid line length in second record."},
  };
  // Each case opens a default-constructed file with Open so the message of the refusal can be
  // caught; 1 is the argument the reading opens here use.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    const std::string sPath = Structure();
    Gzip(c.sText, sPath);
    GZipFile file;
    EXPECT_EQ(MessageOf([&] { file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr); }), c.sMessage);
  }
  const std::string sPath = Structure();
  // A gzip file starts with the bytes 0x1F 0x8B; the second byte is 0x8C here, and the message
  // names both bytes found.
  xqtest::WriteFile(sPath, std::string("\x1f\x8c", 2) + "not gzip at all");
  GZipFile file;
  EXPECT_EQ(MessageOf([&] { file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr); }),
            "Expected ID characters 0x1F and 0x8B at start of file, but found 0x1F and 0x8C");
  // A bare gzip header, its ID bytes, compression method 8 and no flags, with no data or trailer
  // after it.
  xqtest::WriteFile(sPath, std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_EQ(MessageOf([&] { file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr); }), "Error finding end of gzip file");
  // A file cut short: the stream's own reason, nothing read as records.
  std::string sLines;
  // 2000 lines of 12 bytes; cutting the compressed file at half its size leaves a member with no
  // end.
  for (int i = 0; i < 2000; ++i) sLines += s10 + "\r\n";
  Gzip(sLines, sPath);
  const std::string sWhole = xqtest::ReadFile(sPath);
  xqtest::WriteFile(sPath, sWhole.substr(0, sWhole.size() / 2));
  EXPECT_NE(MessageOf([&] { file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr); }).find("is damaged"),
            std::string::npos);
  // A refused open leaves the file closed, so the same object can be opened again below.
  EXPECT_FALSE(file.IsOpen());
  // A byte changed in a member's check sum or length, in the second of two
  // members too: refused, as zcat refuses it.
  const std::string sTwo = sWhole + sWhole;
  for (const size_t ulAt : {sWhole.size() - 8, sWhole.size() - 1, sTwo.size() - 8, sTwo.size() - 2}) {
    SCOPED_TRACE(ulAt);
    std::string sChanged = sTwo;
    sChanged[ulAt] = static_cast<char>(sChanged[ulAt] ^ 0x10);
    xqtest::WriteFile(sPath, sChanged);
    EXPECT_NE(MessageOf([&] { file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr); }).find("is damaged"),
              std::string::npos);
    EXPECT_FALSE(file.IsOpen());
  }
  // Any non-null password is refused with its own message, whatever the file holds.
  EXPECT_EQ(MessageOf([&] { file.Open(sPath.c_str(), 1, "secret", nullptr, nullptr); }),
            "GZipFile does not support passwords");
}

TEST_F(GZipFileTest, WritingAppendsAndKeepsWhatIsThere) {
  const std::string sPath = Structure();
  // A zero-byte data file, not even a gzip header, opens for appending with CR LF and 12-byte
  // lines.
  xqtest::WriteFile(sPath, "");
  {
    GZipFile file(sPath.c_str(), 3);
    EXPECT_EQ(file.GetEolType(), 3);
    EXPECT_EQ(file.GetLineLength(), 12);
    for (const char* s : {"one", "two"}) {
      // The test holds the new record in a unique_ptr, so it is freed after each append.
      std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
      r->Clear();
      // PutAlpha pads to the field width, so "one" is stored as "one" and seven spaces, as the
      // inflated content checked below shows.
      r->PutAlpha(0, s);
      file.DataAppend(r.get());
    }
    EXPECT_EQ(file.GetNumRecords(), 2u);
    // The writer counts both records yet refuses to read record 1, reporting GZIPEOF.
    EXPECT_EQ(MessageOf([&] { file.GotoRecord(1, nullptr); }), "GZIPEOF: End of file encountered in \"" + std::string(file.GetFileName()) + "\"");
  }
  // The writer closed at the end of its scope, so its records can be read through zlib here.
  EXPECT_EQ(Unzipped(sPath), "one       \r\ntwo       \r\n");
  {
    // A second writer appends in the layout the file already has.
    GZipFile file(sPath.c_str(), 3);
    // The second writer finds the two records and appends a third in the same CR LF layout;
    // DataAppend returns 3.
    EXPECT_EQ(file.GetNumRecords(), 2u);
    std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
    r->Clear();
    r->PutAlpha(0, "three");
    EXPECT_EQ(file.DataAppend(r.get()), 3);
    file.Close();
  }
  // Opened with the path alone, the file reads only: appending, deleting, modifying and emptying
  // are each refused with their own message.
  GZipFile reader(sPath.c_str());
  ASSERT_EQ(reader.GetNumRecords(), 3u);
  EXPECT_EQ(Text(reader, 1), "one       ");
  EXPECT_EQ(Text(reader, 2), "two       ");
  EXPECT_EQ(Text(reader, 3), "three     ");
  // Going back to record 1 after record 3 restarts reading, as in the concatenation test.
  EXPECT_EQ(Text(reader, 1), "one       ");  // record 1 starts again
  std::unique_ptr<XqFileRecord> r(reader.GetNewRecord());
  EXPECT_NE(MessageOf([&] { reader.DataAppend(r.get()); }).find("open for reading only"), std::string::npos);
  EXPECT_EQ(MessageOf([&] { reader.DataDelete(1, nullptr); }), "GZipFiles do not support record deletion");
  EXPECT_EQ(MessageOf([&] { reader.DataModify(1, r.get(), nullptr); }), "GZipFiles do not support record modification");
  EXPECT_EQ(MessageOf([&] { reader.Empty(); }), "Empty function not supported");
}

// Content that ends inside a line reads its whole lines, but takes no new
// records: written behind the part, they would be read out of step and the
// file would open no more.
TEST_F(GZipFileTest, WritingIsRefusedAfterAPartOfALine) {
  const std::string sPath = Structure();
  // The first text holds one whole line and the tail "two"; the second holds two whole lines and
  // the tail "x".
  for (const auto& [sText, ulWhole] : {std::pair<std::string, uint32_t>{"one       \r\ntwo", 1},
                                      {"one       \r\ntwo       \r\nx", 2}}) {
    SCOPED_TRACE(sText);
    Gzip(sText, sPath);
    // Opened for reading, the file counts only the whole lines.
    EXPECT_EQ(GZipFile(sPath.c_str()).GetNumRecords(), ulWhole);
    GZipFile file;
    // Opened for appending, it is refused with a message naming the path, and the content is left
    // as it was.
    EXPECT_EQ(MessageOf([&] { file.Open(sPath.c_str(), 3, nullptr, nullptr, nullptr); }),
              "\"" + sPath + "\" ends with a part of a line; records appended to it could not be read");
    EXPECT_EQ(Unzipped(sPath), sText);
  }
}

TEST_F(GZipFileTest, StructureCreateAndFileType) {
  const std::string sPath = Structure("made");
  // Reads the structure Create wrote, to check it and then edit it before the data is opened.
  XqIniFile ini(m_tmp.Path("made.xqs").c_str(), true, false, 0x301);
  XqIniSection& info = *ini.GetSection("FileInfo");
  // Create records no records, a record length of 10 and no "Use CR" key.
  EXPECT_EQ(info.GetInt("NumberOfRecords", -1), 0);
  EXPECT_EQ(info.GetInt("RecordLength", 0), 10);
  EXPECT_EQ(info.FindKey("Use CR"), -1);
  // With StartingCol set to 1, the stored ByteOffset 5 reads back as 4, so the 5-column field
  // picks "56789" out of "abcd56789".
  info.SetInt("StartingCol", 1);
  ini.GetSection("Field1")->SetInt("ByteOffset", 5);
  ini.GetSection("Field1")->SetInt("Length", 5);
  ini.Write(true, 0x301);
  Gzip("abcd56789\n", sPath);
  GZipFile file(sPath.c_str());
  EXPECT_EQ(file.GetFields()[0]->GetByteOffset(), 4);
  char s[8];
  EXPECT_STREQ(file.GetCurrentRecord()->GetAlpha(0, s, sizeof s, true), "56789");
  EXPECT_EQ(file.GetTypeCode(), 666);

  const auto& types = *XqGetFileTypes();
  ASSERT_GE(types.size(), 4u);
  // Index 3 of the list from XqGetFileTypes holds the very pointer this file reports as its type,
  // not an equal copy.
  EXPECT_EQ(types[3], file.GetFileType());
  EXPECT_STREQ(types[3]->GetDescription(), "Compress UNIX Text File");
  EXPECT_STREQ(types[3]->GetDefaultExtension(), ".gz");
  // Create refuses a base name whose structure file already exists.
  EXPECT_EQ(MessageOf([&] { GZipFile().Create(m_tmp.Path("made").c_str(), file.GetFields(), 0, false); }),
            "Header file \"" + m_tmp.Path("made.xqs") + "\" already exists");
  file.Close();
  // Rename takes the new base name first and the old one second; the file is closed first, and
  // both the .gz and the .xqs move.
  GZipFile().Rename(m_tmp.Path("moved").c_str(), m_tmp.Path("made").c_str());
  EXPECT_TRUE(fs::exists(m_tmp.Path("moved.gz")));
  EXPECT_TRUE(fs::exists(m_tmp.Path("moved.xqs")));
  EXPECT_FALSE(fs::exists(sPath));
}

TEST_F(GZipFileTest, BytesAfterTheLastMemberRefuseWritingBeforeAnythingIsWritten) {
  // A reader stops at the last member, as zlib and gzip do; a member
  // appended behind the trailing bytes would be lost to it.
  const std::string s10 = "0123456789";
  struct Case {
    const char* sName;
    std::string sText;
    std::string sTrailing;
  } cases[] = {
      {"zeros after a member", s10 + "\r\n" + s10 + "\r\n", std::string(512, '\0')},
      {"junk after a member", s10 + "\r\n", "junk at the end"},
      {"one byte after a member", s10 + "\r\n", std::string(1, '\x1f')},
      {"an empty member and zeros", "", std::string(64, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    const std::string sPath = Structure();
    Gzip(c.sText, sPath);
    // The trailing bytes are written raw after the gzip output, not as a member of their own.
    std::ofstream(sPath, std::ios::binary | std::ios::app) << c.sTrailing;
    // The bytes are saved first, to check that the refused open changes nothing in the file.
    const std::string sBefore = xqtest::ReadFile(sPath);
    // Each line is 12 bytes, so the whole records are 24 / 12 = 2, 12 / 12 = 1, and 0 for the
    // empty member.
    const uint32_t ulRecords = static_cast<uint32_t>(c.sText.size() / 12);
    {
      GZipFile file;
      // The refusal names the path and says the file was not opened for writing; the file stays
      // closed.
      const std::string sMessage = MessageOf([&] { file.Open(sPath.c_str(), 3, nullptr, nullptr, nullptr); });
      EXPECT_NE(sMessage.find(sPath), std::string::npos) << sMessage;
      EXPECT_NE(sMessage.find("not opened for writing"), std::string::npos) << sMessage;
      EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(xqtest::ReadFile(sPath), sBefore);
    GZipFile reader(sPath.c_str());
    EXPECT_EQ(reader.GetNumRecords(), ulRecords);
    // The empty member with zeros after it has no record to read.
    if (ulRecords > 0) {
      EXPECT_EQ(Text(reader, 1), s10);
    }
  }
}

TEST_F(GZipFileTest, AStreamCutAfterOpenIsDamagedNotEnded) {
  // Enough incompressible lines that zlib's buffer holds only part of them.
  std::mt19937 rng(5);
  std::string sText;
  for (int i = 0; i < 200000; ++i) sText += std::to_string(1000000000u + rng() % 999999999u) + "\r\n";
  const std::string sPath = Structure();
  // Written with zlib as one member rather than by the gzip command.
  gzFile p = gzopen(sPath.c_str(), "wb");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(gzwrite(p, sText.data(), static_cast<unsigned>(sText.size())), static_cast<int>(sText.size()));
  ASSERT_EQ(gzclose(p), Z_OK);
  const uint64_t ullHalf = fs::file_size(sPath) / 2;
  const uint64_t ullDefault = GZipFile::GetKeptContentLimit();
  // A limit of 0 makes reading go through the stream; the default keeps the content at open, as
  // the trace names say.
  for (uint64_t ullLimit : {uint64_t{0}, ullDefault}) {
    SCOPED_TRACE(ullLimit == 0 ? "read through the stream" : "read from the content kept at open");
    GZipFile::SetKeptContentLimit(ullLimit);
    GZipFile file(sPath.c_str());
    GZipFile::SetKeptContentLimit(ullDefault);
    ASSERT_EQ(file.GetNumRecords(), 200000u);
    // The first 100 records are read before the cut, so the stream is already part way through.
    for (uint32_t n = 1; n <= 100; ++n) Text(file, n);
    // The file is cut to half its compressed size while still open.
    fs::resize_file(sPath, ullHalf);
    std::string sMessage = xqtest::kNoException;
    uint32_t n = 101;
    // MessageOf returns kNoException when nothing is thrown, so the loop ends at the first refusal
    // or after the last record.
    for (; n <= 200000 && sMessage == xqtest::kNoException; ++n) {
      sMessage = MessageOf([&] {
        EXPECT_EQ(Text(file, n), sText.substr((n - 1) * 12, 10));
      });
    }
    // Read through the stream, the cut must be reported as damage, not as GZIPEOF; read from the
    // kept content, every counted record still reads.
    if (ullLimit == 0) {
      EXPECT_NE(sMessage.find("damaged"), std::string::npos) << sMessage;
      EXPECT_EQ(sMessage.find("GZIPEOF"), std::string::npos) << sMessage;
    } else {
      EXPECT_EQ(sMessage, xqtest::kNoException);  // the records as counted
    }
    // Put the whole file back for the next round.
    file.Close();
    // The next round reuses this file without calling Structure, so the whole file is written back
    // first.
    gzFile q = gzopen(sPath.c_str(), "wb");
    gzwrite(q, sText.data(), static_cast<unsigned>(sText.size()));
    gzclose(q);
  }
}

TEST_F(GZipFileTest, LineFeedFilesKeepTheirLineEnds) {
  // An LF-only file: its structure says so when written back.
  const std::string sPath = Structure();
  Gzip("0123456789\nabcdefghij\n", sPath);
  {
    GZipFile file(sPath.c_str());
    // WriteStructure with null arguments writes the structure beside the data, recording the LF
    // line ends that were found.
    file.WriteStructure(nullptr, nullptr);
  }
  {
    XqIniFile ini(m_tmp.Path("z.xqs").c_str(), true, false, 0x301);
    EXPECT_STREQ(ini.GetSection("FileInfo")->GetString("Use CR", ""), "N");
    EXPECT_STREQ(ini.GetSection("FileInfo")->GetString("Use LF", ""), "Y");
  }
  // A new, empty file whose structure names LF: the records appended end in
  // LF, and the structure written afterwards still names LF.
  fs::remove(sPath);
  // Opening and closing with "wb" leaves one empty member, header and trailer only; the structure
  // written above still names LF.
  gzFile p = gzopen(sPath.c_str(), "wb");
  gzclose(p);
  {
    GZipFile file(sPath.c_str(), 3);
    // The empty file takes its line end from the structure, LF, not the CR LF an empty file gets
    // otherwise.
    EXPECT_EQ(file.GetEolType(), 2);
    for (const char* s : {"one", "two"}) {
      std::unique_ptr<XqFileRecord> r(file.GetNewRecord());
      r->Clear();
      r->PutAlpha(0, s);
      file.DataAppend(r.get());
    }
    file.WriteStructure(nullptr, nullptr);
  }
  EXPECT_EQ(Unzipped(sPath), "one       \ntwo       \n");
  XqIniFile ini(m_tmp.Path("z.xqs").c_str(), true, false, 0x301);
  EXPECT_STREQ(ini.GetSection("FileInfo")->GetString("Use LF", ""), "Y");
  EXPECT_STREQ(ini.GetSection("FileInfo")->GetString("Use CR", ""), "N");
  // The written structure also counts the two appended records.
  EXPECT_EQ(ini.GetSection("FileInfo")->GetInt("NumberOfRecords", 0), 2);
}

TEST_F(GZipFileTest, StructurePackingAndCreateFailuresLeaveNothingHalfMade) {
  auto field = [](const char* sName, int16_t sLength) {
    auto* p = new XqField();
    p->SetName(sName);
    p->SetType('A');
    p->SetLength(sLength);
    return p;
  };
  // Offsets past 16 bits are refused, not wrapped round.
  vecXqFieldVector wide;
  for (const char* s : {"a", "b", "c"}) wide.push_back(field(s, 30000));
  // PackFields lays the fields end to end at 0, 30000 and 60000; 60000 still fits in 16 unsigned
  // bits.
  GZipFile().PackFields(wide);
  EXPECT_EQ(wide[2]->GetByteOffset(), 60000);
  wide.push_back(field("d", 30000));
  wide.push_back(field("e", 1));
  // With d and e the fields need 90001 bytes and d starts at 90000, past 65535, so packing is
  // refused.
  EXPECT_EQ(MessageOf([&] { GZipFile().PackFields(wide); }), "The fields do not fit in a record");

  vecXqFieldVector fields;
  fields.push_back(field("a", 10));
  // A data file already there: refused before the structure file is written.
  const std::string sBase = m_tmp.Path("taken");
  // The existing data file makes Create fail before it writes the structure, and its content is
  // left as it was.
  xqtest::WriteFile(sBase + ".gz", "someone else's");
  EXPECT_EQ(MessageOf([&] { GZipFile().Create(sBase.c_str(), fields, 0, false); }),
            "Data file \"" + sBase + ".gz\" already exists");
  EXPECT_FALSE(fs::exists(sBase + ".xqs"));
  EXPECT_EQ(xqtest::ReadFile(sBase + ".gz"), "someone else's");
  // No fields: no record length.
  vecXqFieldVector none;
  // An empty field list gives a record length of 0, refused as out of range, and no structure file
  // is left.
  EXPECT_NE(MessageOf([&] { GZipFile().Create(m_tmp.Path("none").c_str(), none, 0, false); }).find("out of range"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(m_tmp.Path("none.xqs")));
  // A data file name that is a link (here into a missing folder): refused
  // naming it, and no structure file is left for it.
  const std::string sDangling = m_tmp.Path("dangling");
  // The link points into folders that do not exist, so the link itself exists but its target does
  // not.
  fs::create_symlink(m_tmp.Path("missing/folder/x.gz"), sDangling + ".gz");
  EXPECT_EQ(MessageOf([&] { GZipFile().Create(sDangling.c_str(), fields, 0, false); }),
            "\"" + sDangling + ".gz\" is a symbolic link; no file is made or written through it");
  EXPECT_FALSE(fs::exists(sDangling + ".xqs"));
  // A structure that cannot be written says so and leaves the old one whole.
  const std::string sPath = Structure("kept");
  Gzip("0123456789\r\n", sPath);
  GZipFile file(sPath.c_str());
  const std::string sStructure = xqtest::ReadFile(m_tmp.Path("kept.xqs"));
  // The structure is moved aside and a directory put under its name, so WriteStructure cannot
  // write there; it must report that and leave the directory in place.
  fs::rename(m_tmp.Path("kept.xqs"), m_tmp.Path("kept.saved"));
  fs::create_directories(m_tmp.Path("kept.xqs/in the way"));
  EXPECT_NE(MessageOf([&] { file.WriteStructure(nullptr, nullptr); }), xqtest::kNoException);
  EXPECT_TRUE(fs::is_directory(m_tmp.Path("kept.xqs/in the way")));
  EXPECT_EQ(xqtest::ReadFile(m_tmp.Path("kept.saved")), sStructure);
}

}  // namespace
