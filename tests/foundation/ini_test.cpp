#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "port/xqport.h"
#include "xqexcept.h"
#include "xqini.h"
#include "xqio.h"
#include "xqtestsupport.h"

namespace fs = std::filesystem;

namespace {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override { XqIOSystem::SetOSCapabilities(); }

  void Put(const std::string& sText) const { xqtest::WriteFile(m_path, sText); }
  std::string Get() const { return xqtest::ReadFile(m_path); }
  size_t FilesInDir() const { return static_cast<size_t>(std::distance(fs::directory_iterator(m_dir), {})); }

  xqtest::TempDir m_tmp{"velmora_ini_"};
  const fs::path m_dir = m_tmp.path();
  const std::string m_path = m_tmp.Path("test.ini");
};

using xqtest::MessageOf;

// Reading, then writing back: what each line form reads as and how it is written.
TEST_F(IniTest, LineSyntaxRoundTrip) {
  struct Row {
    const char* sInput;
    const char* sSection;
    const char* sKey;
    const char* sValue;
    const char* sWritten;
  } rows[] = {
      {"[S]\r\n ; note\r\nKey =  \"  a b  \"  \r\nOther\r\n", "S", "Key", "  a b  ",
       "[S]\r\n; note\r\nKey=\"  a b  \"\r\nOther=\r\n\r\n"},
      {"[S]\nOther\n", "S", "Other", "", "[S]\r\nOther=\r\n\r\n"},
      {"[S]\nA=1=2\n", "S", "a", "1=2", "[S]\r\nA=1=2\r\n\r\n"},
      {"\n  [S]  \n\n \t \nk = v \n\n", "s", "K", "v", "[S]\r\nk=v\r\n\r\n"},
      {"[S]\n=5\n", "S", "", "5", "[S]\r\n=5\r\n\r\n"},
      {"[S]\nk=\"x\"\n", "S", "k", "x", "[S]\r\nk=x\r\n\r\n"},
      {"[S]\n\"k\"=1\n", "S", "\"k\"", "1", "[S]\r\n\"k\"=1\r\n\r\n"},
      {"[S]\nk=\"\n", "S", "k", "\"", "[S]\r\nk=\"\r\n\r\n"},
      {"[S]\nk=1\nK=2\n", "S", "K", "1", "[S]\r\nk=1\r\nK=2\r\n\r\n"},
      {"[S]\nk=v\n;end\n", "S", "k", "v", "[S]\r\nk=v\r\n;end\r\n\r\n"},
      {"[A]\na=1\n[notes\nb=2\n[B]\nc=3\n", "A", "b", "", "[A]\r\na=1\r\n\r\n[B]\r\nc=3\r\n\r\n"},
      {"[A]\n;only a comment\n[B]\nc=3\n", "B", "c", "3", "[B]\r\nc=3\r\n\r\n"},
      {"; before any section\nx=1\n[B]\nc=3\n", "B", "c", "3", "[B]\r\nc=3\r\n\r\n"},
      {"[]\nk=v\n", "[]", "k", "v", "[]\r\nk=v\r\n\r\n"},
      // A UTF-8 byte-order mark is not part of the first line, header or not.
      {"\xEF\xBB\xBF[S]\r\nk=v\r\n", "S", "k", "v", "[S]\r\nk=v\r\n\r\n"},
      {"\xEF\xBB\xBF  [S]\nk=v\n[T]\nj=w\n", "T", "j", "w", "[S]\r\nk=v\r\n\r\n[T]\r\nj=w\r\n\r\n"},
      {"\xEF\xBB\xBF;note\n[S]\nk=v\n", "S", "k", "v", "[S]\r\nk=v\r\n\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sInput);
    Put(r.sInput);
    {
      XqIniFile ini(m_path.c_str(), false, false, 0x301);
      EXPECT_STREQ(ini.GetSection(r.sSection)->GetString(r.sKey, ""), r.sValue);
      ini.Write(true, 0x301);
    }
    EXPECT_EQ(Get(), r.sWritten);
    // What was written reads back as the same thing and is written again unchanged.
    {
      XqIniFile ini(m_path.c_str(), true, false, 0x301);
      EXPECT_STREQ(ini.GetSection(r.sSection)->GetString(r.sKey, ""), r.sValue);
      ini.Write(true, 0x301);
    }
    EXPECT_EQ(Get(), r.sWritten);
  }
}

// Values set in memory come back from the file as they were set.
TEST_F(IniTest, ValuesSurviveWriteAndRead) {
  struct Row {
    const char* sSet;
    const char* sReadBack;
  } rows[] = {
      {"plain", "plain"},   {"  two blanks  ", "  two blanks  "}, {"\tleading tab", "\tleading tab"},
      {"a=b; c", "a=b; c"}, {"[not a header]", "[not a header]"},
      // Quotes that are part of the value stay, however often it is saved.
      {"\"quoted\"", "\"quoted\""}, {"\"\"", "\"\""}, {"\"", "\""}, {"\"a\" and \"b\"", "\"a\" and \"b\""},
      {"\" padded \"", "\" padded \""},
  };
  {
    XqIniFile ini(m_path.c_str(), true, true, 0x301);
    XqIniSection* s = ini.GetSection("Values");
    for (size_t i = 0; i < std::size(rows); ++i) s->SetString(("k" + std::to_string(i)).c_str(), rows[i].sSet);
    ini.Write(true, 0x301);
  }
  for (int iSave = 0; iSave < 3; ++iSave) {
    XqIniFile ini(m_path.c_str(), false, false, 0x301);
    for (size_t i = 0; i < std::size(rows); ++i)
      EXPECT_STREQ(ini.GetSection("values")->GetString(("K" + std::to_string(i)).c_str(), "?"), rows[i].sReadBack)
          << i << " after save " << iSave;
    ini.Write(true, 0x301);
  }
  // A file written by hand with doubled quotes keeps its inner pair.
  Put("[S]\r\nk=\"\"quoted\"\"\r\n");
  for (int iSave = 0; iSave < 2; ++iSave) {
    XqIniFile ini(m_path.c_str(), false, false, 0x301);
    EXPECT_STREQ(ini.GetSection("S")->GetString("k", ""), "\"quoted\"");
    ini.Write(true, 0x301);
    EXPECT_EQ(Get(), "[S]\r\nk=\"\"quoted\"\"\r\n\r\n");
  }
}

// Writing replaces the name itself, a link there too, and never writes what
// a link leads to; the file keeps the permission bits (a link of its
// owner's lends its file's) and a read-only file is left alone.
TEST_F(IniTest, WriteReplacesALinkKeepsModesAndRefusesReadOnlyFiles) {
  fs::create_directory(m_dir / "real");
  const fs::path target = m_dir / "real" / "session.ini";
  const fs::path link = m_dir / "link.ini";
  xqtest::WriteFile(target, "[S]\r\nk=1\r\n");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(fs::path("real") / "session.ini", link);
  {
    XqIniFile ini(link.string().c_str(), false, false, 0x301);
    ini.GetSection("S")->SetString("k", "2");
    ini.Write(true, 0x301);
    EXPECT_STREQ(ini.GetSection("S")->GetString("k", ""), "2");
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  EXPECT_EQ(xqtest::ReadFile(link), "[S]\r\nk=2\r\n\r\n");
  EXPECT_EQ(xqtest::ReadFile(target), "[S]\r\nk=1\r\n");
  EXPECT_EQ(fs::status(link).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(m_dir / "real"), {})), 1u);
  fs::remove(link);
  fs::create_symlink(fs::path("real") / "session.ini", link);

  // Read-only: refused with a message that names the file, and unchanged,
  // whoever the user is (root may write anywhere, but should not here).
  fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  {
    XqIniFile ini(link.string().c_str(), false, false, 0x301);
    ini.GetSection("S")->SetString("k", "3");
    EXPECT_EQ(MessageOf([&] { ini.Write(true, 0x301); }),
              "Cannot write the ini file \"" + target.string() + "\": the file is read-only");
    EXPECT_STREQ(ini.GetSection("S")->GetString("k", ""), "3");
  }
  EXPECT_EQ(xqtest::ReadFile(target), "[S]\r\nk=1\r\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
}

// A write killed before its rename leaves its temporary file; the next write
// of the same file removes it, but not one that a running write still holds,
// nor any file the library did not make: a user's files under names of the
// same form (of this file or another, one character longer), nor a copy of
// the killed temporary under another such name.
TEST_F(IniTest, NextWriteRemovesTemporaryFilesOfKilledWrites) {
  Put("[S]\r\nk=1\r\n");
  const std::vector<fs::path> users = {m_dir / ".test.ini.Ab3xYz", m_dir / ".test.ini.backup",
                                       m_dir / ".other.ini.Ab3xYz", m_dir / ".test.ini.Ab3xYz7"};
  for (const fs::path& p : users) xqtest::WriteFile(p, "[S]\r\nk=half");

  // A write that really was killed: a child process stopped by SIGKILL
  // while it holds its temporary file.
  const std::string sKilledName = m_tmp.Path("killed-name");
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    std::string sTemp;
    const int iFile = xqport::CreateOwnTempFile(m_path.c_str(), "", sTemp);
    if (iFile < 0) _exit(1);
    xqport::WriteFile(iFile, "[S]", 3);
    xqtest::WriteFile(sKilledName, sTemp);
    raise(SIGKILL);
    _exit(2);
  }
  int iStatus = 0;
  ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(iStatus));
  const fs::path killed = xqtest::ReadFile(sKilledName);
  fs::remove(sKilledName);
  ASSERT_TRUE(fs::exists(killed));
  EXPECT_TRUE(xqport::IsOwnTempFile(killed.string().c_str()));
  // Copied with its attributes under another name of the form: no
  // temporary of the library's under that name.
  const fs::path copied = m_dir / ".test.ini.Cp9zzz";
  ASSERT_EQ(std::system(("cp -a '" + killed.string() + "' '" + copied.string() + "'").c_str()), 0);
  EXPECT_FALSE(xqport::IsOwnTempFile(copied.string().c_str()));
  // A write of this process under way holds its own.
  std::string sHeld;
  const int iHeld = xqport::CreateOwnTempFile(m_path.c_str(), "", sHeld);
  ASSERT_GE(iHeld, 0);
  EXPECT_EQ(FilesInDir(), 8u);
  {
    XqIniFile ini(m_path.c_str(), false, false, 0x301);
    ini.GetSection("S")->SetString("k", "2");
    ini.Write(true, 0x301);
  }
  xqport::CloseFile(iHeld);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(sHeld));
  EXPECT_TRUE(fs::exists(copied));
  for (const fs::path& p : users) EXPECT_EQ(xqtest::ReadFile(p), "[S]\r\nk=half") << p;
  EXPECT_EQ(FilesInDir(), 7u);  // the ini file, held, copied and the user's four
  EXPECT_EQ(Get(), "[S]\r\nk=2\r\n\r\n");
}

TEST(IniSection, TypedGetters) {
  struct Row {
    const char* sValue;  // null: key absent
    bool bBool;          // GetBool rather than GetInt
    int32_t lDefault;
    int32_t lExpected;
  } rows[] = {
      {"0x1F", false, 7, 31},  {"0X1F", false, 7, 7},  {" 42 ", false, 7, 42},     {"4 2", false, 7, 7},
      {"1-2", false, 7, 1},    {"-", false, 7, 0},     {"-17", false, 7, -17},     {"0xZZ", false, 7, 7},
      {"+5", false, 7, 7},     {nullptr, false, 7, 7}, {"99999999999", false, 0, INT32_MAX},
      {"0xFFFFFFFF", false, 0, -1},
      {"Yes", true, 0, 1},     {"TRUE", true, 0, 1},   {"2", true, 1, 0},          {"01", true, 0, 1},
      {"1abc", true, 0, 1},    {"no", true, 1, 0},     {nullptr, true, 1, 1},      {nullptr, true, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sValue ? r.sValue : "(absent)");
    XqIniSection s("S");
    if (r.sValue) s.SetString("Key", r.sValue);
    if (r.bBool)
      EXPECT_EQ(s.GetBool("key", r.lDefault != 0), r.lExpected != 0);
    else
      EXPECT_EQ(s.GetInt("KEY", r.lDefault), r.lExpected);
  }
  XqIniSection s("S");
  s.SetInt("n", -12);
  s.SetBool("b", false);
  EXPECT_STREQ(s.GetString("n", ""), "-12");
  EXPECT_STREQ(s.GetString("b", ""), "false");
  EXPECT_STREQ(s.GetString("missing", nullptr), "");
  // The default may be the text of the previous call.
  const char* sPrevious = s.GetString("n", "");
  EXPECT_STREQ(s.GetString("missing", sPrevious), "-12");

  char sBuffer[3];
  EXPECT_STREQ(s.GetString("b", "", sBuffer, sizeof sBuffer), "fa");
  EXPECT_EQ(MessageOf([&] { s.GetString("b", "", sBuffer, 0); }), "A buffer of size 0 cannot hold the value of \"b\"");
}

TEST(IniSection, SetStringReplacesDeletesAndKeepsComments) {
  XqIniSection s("[S]");
  s.AddLine("  First = 1");
  s.AddLine("Second=2");
  s.AddLine("Third");
  EXPECT_STREQ(s.GetLine(0)->GetKey(), "First");
  EXPECT_STREQ(s.GetLine(0)->GetValue(), " 1");  // raw lines keep the value as given
  EXPECT_FALSE(s.GetLine(2)->HasValue());

  s.SetString("FIRST", "one");
  EXPECT_STREQ(s.GetLine(0)->GetKey(), "First");
  EXPECT_STREQ(s.GetLine(0)->GetValue(), "one");

  s.SetString("absent", "");
  EXPECT_EQ(s.GetNumLines(), 3);
  s.SetString("  New  ", "4");
  EXPECT_STREQ(s.GetLine(3)->GetKey(), "New");

  s.SetString("second", "");
  ASSERT_EQ(s.GetNumLines(), 3);
  EXPECT_EQ(s.FindKey("Second"), -1);
  EXPECT_EQ(s.FindKey("third"), 1);
  EXPECT_EQ(s.FindKey(nullptr), -1);
  EXPECT_EQ(s.GetComments(3).size(), 0u);

  EXPECT_EQ(MessageOf([&] { s.GetLine(3); }), "Index 3 out of range; array is from 0 to 2");
}

TEST_F(IniTest, DeletingAKeyMovesItsCommentsToTheNextKey) {
  Put("[S]\n;about a\na=1\n;about b\nb=2\n");
  XqIniFile ini(m_path.c_str(), true, false, 0x301);
  XqIniSection* s = ini.GetSection("S");
  s->SetString("a", "");
  ini.Write(true, 0x301);
  EXPECT_EQ(Get(), "[S]\r\n;about a\r\n;about b\r\nb=2\r\n\r\n");
}

TEST(IniSection, KeysAndValuesThatWouldNotReadBackAreRefused) {
  const char* sBadKeys[] = {"a=b", "[x", ";x", "a\nb", "a\rb"};
  for (const char* sKey : sBadKeys) {
    XqIniSection s("S");
    EXPECT_NE(MessageOf([&] { s.SetString(sKey, "1"); }).find("Invalid key"), std::string::npos) << sKey;
    EXPECT_EQ(s.GetNumLines(), 0);
  }
  XqIniSection s("S");
  s.SetString("k", "old");
  EXPECT_NE(MessageOf([&] { s.SetString("k", "x\r\n[Evil]"); }).find("line break"), std::string::npos);
  EXPECT_STREQ(s.GetString("k", ""), "old");
  EXPECT_NE(MessageOf([&] { s.AddLine("; a comment"); }).find("Invalid key"), std::string::npos);
}

TEST(IniSection, BinaryStrings) {
  XqIniSection s("S");
  const unsigned char bytes[] = {0x00, 0xAB, 0x7F, 0x10};
  s.SetBinaryString("Pw", bytes, sizeof bytes);
  EXPECT_STREQ(s.GetString("pw", ""), "00AB7F10");

  char sOut[5];
  s.GetBinaryString("pw", sOut, sizeof sOut, '*');
  EXPECT_EQ(std::memcmp(sOut, bytes, 4), 0);
  EXPECT_EQ(sOut[4], '\0');
  EXPECT_EQ(MessageOf([&] { s.GetBinaryString("pw", sOut, 4, '*'); }), "sReturn string not big enough");

  s.SetString("odd", "0A1");
  char sTwo[2] = {'x', 'x'};
  s.GetBinaryString("odd", sTwo, sizeof sTwo, '*');
  EXPECT_EQ(sTwo[0], 10);
  EXPECT_EQ(sTwo[1], 0);

  s.GetBinaryString("absent", sOut, sizeof sOut, '*');
  EXPECT_STREQ(sOut, "****");

  s.SetString("lower", "0A1b");
  try {
    s.GetBinaryString("lower", sOut, sizeof sOut, '*');
    FAIL();
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "Invalid binary string");
    EXPECT_STREQ(e.GetClassName(), "XqIniSection");
    EXPECT_STREQ(e.GetCallpath(), "GetBinaryString() of XqIniSection");
  }
  // A buffer of size 0 has no room even for the NUL: refused, nothing written.
  EXPECT_NE(MessageOf([&] { s.GetBinaryString("absent", sOut, 0, '*'); }).find("size 0"), std::string::npos);

  s.SetBinaryString("pw", bytes, 0);
  EXPECT_EQ(s.FindKey("pw"), -1);
}

TEST_F(IniTest, SectionLookup) {
  XqIniFile ini;
  EXPECT_STREQ(ini.GetFileName(), "");
  ini.AddSection("Options");
  ini.AddSection("[Page Variables]");
  ini.AddSection("Page");
  struct Row {
    const char* sName;
    int32_t lStart;
    bool bPrefix;
    int32_t lExpected;
  } rows[] = {
      {"options", 0, false, 0}, {"[OPTIONS]", 0, false, 0}, {"Options", 1, false, -1}, {"Page", 0, false, 2},
      {"Page", 0, true, 1},     {"[page]", 0, true, 1},     {"Page", 2, true, 2},      {"Pag", 0, false, -1},
      {nullptr, 0, false, -1},  {"Options", -3, false, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(ini.GetSectionIndex(r.sName, r.lStart, r.bPrefix), r.lExpected) << (r.sName ? r.sName : "(null)");

  EXPECT_EQ(MessageOf([&] { ini.AddSection("OPTIONS"); }), "Section already exists.");
  // A section renamed through its pointer is found by its new name only.
  ini.GetSection(2)->SetName("Renamed");
  EXPECT_EQ(ini.GetSectionIndex("Page"), -1);
  EXPECT_EQ(ini.GetSectionIndex("renamed"), 2);
  ini.GetSection(2)->SetName("Page");
  EXPECT_EQ(ini.GetSection(""), nullptr);
  EXPECT_EQ(ini.GetSection(nullptr), nullptr);
  XqIniSection* pNew = ini.GetSection("Fresh");
  EXPECT_STREQ(pNew->GetName(), "[Fresh]");
  EXPECT_EQ(ini.GetNumSections(), 4);
  EXPECT_EQ(ini.GetSection("fresh"), pNew);
  EXPECT_EQ(MessageOf([&] { ini.GetSectionName(4); }), "Index 4 out of range; array is from 0 to 3");
  // An ini object without a file has nowhere to write to.
  EXPECT_NE(MessageOf([&] { ini.Write(true, 0x301); }), xqtest::kNoException);
}

// Thousands of sections and keys (a wide data file's structure): lookups by
// name keep the order rules: the first of equal names, the first from a start.
TEST_F(IniTest, ManySectionsAndKeys) {
  std::string sText;
  for (int i = 1; i <= 20000; ++i) sText += "[Field" + std::to_string(i) + "]\r\nFieldName=f" + std::to_string(i) + "\r\n";
  sText += "[field7]\r\nFieldName=second\r\n[Keys]\r\n";
  for (int k = 0; k < 3000; ++k) sText += "Key" + std::to_string(k) + "=" + std::to_string(k) + "\r\n";
  sText += "KEY5=again\r\n";
  Put(sText);
  XqIniFile ini(m_path.c_str(), false, false, 0x301);
  ASSERT_EQ(ini.GetNumSections(), 20002);
  for (int i = 1; i <= 20000; ++i) ASSERT_EQ(ini.GetSectionIndex(("FIELD" + std::to_string(i)).c_str()), i - 1);
  EXPECT_EQ(ini.GetSectionIndex("Field7", 7), 20000);
  EXPECT_EQ(ini.GetSectionIndex("Field7", 20001), -1);
  EXPECT_STREQ(ini.GetSection("Field7")->GetString("FieldName", ""), "f7");
  EXPECT_STREQ(ini.GetSection(20000)->GetString("FieldName", ""), "second");
  EXPECT_EQ(ini.GetSectionIndex("Field2", 0, true), 1);

  XqIniSection& keys = *ini.GetSection("Keys");
  for (int k = 0; k < 3000; k += 7) ASSERT_STREQ(keys.GetString(("key" + std::to_string(k)).c_str(), ""), std::to_string(k).c_str());
  EXPECT_EQ(keys.FindKey("Key5"), 5);
  keys.SetString("Key5", "");  // deleted: the later duplicate is found now
  EXPECT_STREQ(keys.GetString("Key5", ""), "again");
  keys.GetLine(0)->SetKey("Renamed");
  EXPECT_EQ(keys.FindKey("Key0"), -1);
  EXPECT_EQ(keys.FindKey("renamed"), 0);
  keys.SetString("Extra", "1");
  EXPECT_EQ(keys.FindKey("EXTRA"), keys.GetNumLines() - 1);
}

TEST_F(IniTest, MissingFilesAndEmptySections) {
  const std::string sMissing = (m_dir / "missing.ini").string();
  try {
    XqIniFile ini(sMissing.c_str(), false, false, 0x301);
    FAIL();
  } catch (XqFileException& e) {
    EXPECT_EQ(std::string(e.GetErrorMessage()), "\"" + sMissing + "\" does not exist.");
    EXPECT_EQ(std::string(e.GetFileName()), sMissing);
    EXPECT_STREQ(e.GetClassName(), "XqIniFile");
  }
  XqIniFile ini(sMissing.c_str(), false, true, 0x301);
  EXPECT_TRUE(fs::exists(sMissing));
  EXPECT_EQ(ini.GetNumSections(), 0);
  EXPECT_EQ(std::string(ini.GetFileName()), sMissing);
  ini.GetSection("Empty");
  ini.GetSection("Full")->SetString("k", "v");
  ini.Write(true, 0x301);
  std::ifstream in(sMissing, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[Full]\r\nk=v\r\n\r\n");

  ini.GetSection("Full")->SetString("k", "");
  ini.Write(true, 0x301);
  EXPECT_EQ(fs::file_size(sMissing), 0u);
}

// A section's lines are read from the file when it is first asked for, not
// when the file is opened.
TEST_F(IniTest, SectionsLoadWhenAskedFor) {
  Put("[A]\nk=old\n[Mixed Case]\nk=old\n");
  XqIniFile ini(m_path.c_str(), false, false, 0x301);
  ASSERT_EQ(ini.GetNumSections(), 2);
  EXPECT_STREQ(ini.GetSectionName(1), "[Mixed Case]");
  EXPECT_STREQ(ini.GetSection("a")->GetString("k", ""), "old");
  Put("[A]\nk=new\n[Mixed Case]\nk=new\n");
  EXPECT_STREQ(ini.GetSection("a")->GetString("k", ""), "old");
  EXPECT_STREQ(ini.GetSection("MIXED CASE")->GetString("k", ""), "new");

  XqIniFile all(m_path.c_str(), true, false, 0x301);
  Put("[A]\nk=later\n[Mixed Case]\nk=later\n");
  EXPECT_STREQ(all.GetSection(1)->GetString("k", ""), "new");

  // A load that fails part-way (a lone CR) keeps nothing; the next one
  // reads each line once.
  Put("[A]\nk=1\n[B]\nk=1\n");
  XqIniFile broken(m_path.c_str(), false, false, 0x301);
  Put("[A]\nk=1\n[B]\nk=1\nbad\rline\n");
  EXPECT_EQ(MessageOf([&] { broken.GetSection("B"); }), "Return character not followed by newline; unknown end of line type");
  Put("[A]\nk=1\n[B]\nk=1\nbad line\n");
  EXPECT_EQ(broken.GetSection("B")->GetNumLines(), 2);
}

// Loading takes a READ lock on the whole file: while another holder keeps a
// WRITE lock, the load waits and then sees what that holder wrote.
TEST_F(IniTest, LoadWaitsForAWriteLockHeldElsewhere) {
  Put("[A]\nk=old\n[B]\nk=old\n");
  XqIniFile ini(m_path.c_str(), false, false, 0x301);
  XqIO writer(m_path.c_str(), 0x303);
  writer.Lock(XqIOInterface::kLockWrite, 0, 0);
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string sText = Get();
    writer.WriteTo(sText.rfind("old"), "new", 3);
    writer.Flush();
    writer.UnLock(XqIOInterface::kLockWrite, 0, 0);
  });
  // Without the wait the load would read "old" long before the holder writes.
  const std::string sValue = ini.GetSection("B")->GetString("k", "");
  holder.join();
  EXPECT_EQ(sValue, "new");
}

// The wait for a write lock held elsewhere is the library's one bounded
// wait: once it ends, the load is refused, naming the file, never hung.
TEST_F(IniTest, LoadRefusesAWriteLockHeldPastTheLibrarysWait) {
  Put("[A]\nk=old\n[B]\nk=old\n");
  XqIniFile ini(m_path.c_str(), false, false, 0x301);
  XqIO writer(m_path.c_str(), 0x303);
  writer.Lock(XqIOInterface::kLockWrite, 0, 0);
  const int iWait = XqLockWait::GetTimeout();
  XqLockWait::SetTimeout(100);
  const std::string sMessage = MessageOf([&] { ini.GetSection("B"); });
  XqLockWait::SetTimeout(iWait);
  EXPECT_EQ(sMessage, "\"" + m_path + "\" is being written by another user; try again later");
  writer.UnLock(XqIOInterface::kLockWrite, 0, 0);
  EXPECT_STREQ(ini.GetSection("B")->GetString("k", ""), "old");
}

// Untouched sections are written back byte for byte, loaded or not, even
// when a section before them was renamed in memory.
TEST_F(IniTest, WriteKeepsUntouchedSections) {
  const std::string sA = "[A]\r\n;comment\r\nx=\"  padded  \"\r\ny=1=2\r\n;trailing\r\n\r\n";
  const std::string sC = "[C]\r\nz=3\r\n\r\n";
  Put(sA + "[R]\r\nr=1\r\n\r\n[B]\r\nk=old\r\n\r\n" + sC);
  XqIniFile ini(m_path.c_str(), false, false, 0x301);
  ini.GetSection("R")->SetName("Renamed");
  ini.GetSection("B")->SetString("k", "new");
  ini.GetSection("Added")->SetString("a", "1");
  ini.Write(true, 0x301);
  EXPECT_EQ(Get(), sA + "[Renamed]\r\nr=1\r\n\r\n[B]\r\nk=new\r\n\r\n" + sC + "[Added]\r\na=1\r\n\r\n");
  EXPECT_EQ(FilesInDir(), 1u);
  // The object reads the new file afterwards.
  EXPECT_STREQ(ini.GetSection("renamed")->GetString("r", ""), "1");
}

// Unloaded sections are found on disk by their own header, not by their place
// among the headers: one that another process removed does not take the
// sections after it down with it.
TEST_F(IniTest, WriteKeepsUnloadedSectionsAfterAHeaderWentAway) {
  Put("[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n\r\n[C]\r\nz=3\r\n\r\n");
  XqIniFile ini(m_path.c_str(), false, false, 0x301);
  Put("[B]\r\ny=2\r\n\r\n[C]\r\nz=3\r\n\r\n");
  ini.Write(true, 0x301);
  EXPECT_EQ(Get(), "[B]\r\ny=2\r\n\r\n[C]\r\nz=3\r\n\r\n");
}

// Of two equal headers the first wins a lookup by name; each keeps its own
// lines through a write.
TEST_F(IniTest, DuplicateHeaders) {
  Put("[A]\nx=1\n[A]\nx=2\n");
  XqIniFile ini(m_path.c_str(), false, false, 0x301);
  ASSERT_EQ(ini.GetNumSections(), 2);
  EXPECT_STREQ(ini.GetSection("a")->GetString("x", ""), "1");
  EXPECT_STREQ(ini.GetSection(1)->GetString("x", ""), "2");
  ini.Write(true, 0x301);
  EXPECT_EQ(Get(), "[A]\r\nx=1\r\n\r\n[A]\r\nx=2\r\n\r\n");
}

// A write that fails part-way leaves the old file as it was and the object
// usable.
TEST_F(IniTest, FailedWriteLeavesOldFileWhole) {
  const std::string sOld = "[A]\r\nk=1\r\n\r\n[B]\r\nk=2\r\n\r\n";
  Put(sOld);

  {  // A section that cannot be written, after one that was.
    XqIniFile ini(m_path.c_str(), false, false, 0x301);
    ini.GetSection("A")->SetString("k", "changed");
    auto* pNameless = new XqIniSection(nullptr);
    pNameless->SetString("x", "y");
    ini.AddSection(pNameless);
    EXPECT_EQ(MessageOf([&] { ini.Write(true, 0x301); }), "Cannot write a section which does not have a name.");
    EXPECT_EQ(Get(), sOld);
    EXPECT_EQ(FilesInDir(), 1u);
    EXPECT_STREQ(ini.GetSection("A")->GetString("k", ""), "changed");
    EXPECT_STREQ(ini.GetSection("B")->GetString("k", ""), "2");
  }

  {  // The disk refuses the new bytes (a file size limit) in a child process.
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      int iCode = 1;
      try {
        XqIniFile ini(m_path.c_str(), false, false, 0x301);
        ini.GetSection("A")->SetString("big", std::string(20000, 'x').c_str());
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 4096;
        setrlimit(RLIMIT_FSIZE, &limit);
        try {
          ini.Write(true, 0x301);
          iCode = 2;
        } catch (XqException&) {
          iCode = std::strcmp(ini.GetSection("B")->GetString("k", ""), "2") == 0 ? 0 : 3;
        }
      } catch (...) {
        iCode = 4;
      }
      _exit(iCode);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(iStatus));
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
    EXPECT_EQ(Get(), sOld);
    EXPECT_EQ(FilesInDir(), 1u);
  }

  {  // The directory is gone.
    XqIniFile ini(m_path.c_str(), true, false, 0x301);
    fs::remove_all(m_dir);
    EXPECT_NE(MessageOf([&] { ini.Write(true, 0x301); }), xqtest::kNoException);
    EXPECT_STREQ(ini.GetSection("B")->GetString("k", ""), "2");
  }
}

TEST(IniSection, CopiesAreIndependentAndWriteNeedsAName) {
  XqIniSection s("S");
  s.SetString("k", "v");
  std::unique_ptr<XqIniSection> copy(s.Clone());
  copy->SetString("k", "w");
  EXPECT_STREQ(s.GetString("k", ""), "v");
  EXPECT_STREQ(copy->GetName(), "[S]");

  XqIniLine line("key", nullptr);
  std::unique_ptr<XqIniLine> lineCopy(line.Clone());
  EXPECT_STREQ(lineCopy->GetKey(), "key");
  EXPECT_STREQ(lineCopy->GetValue(), "");
}

}  // namespace
