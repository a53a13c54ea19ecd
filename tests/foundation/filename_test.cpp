/*
 * These tests check that XqFileName splits a path into drive, directory, file name and extension,
 * and that it rebuilds the full path from those parts. Relative input is resolved against the
 * process's current directory, and "." and ".." segments are folded away. Setters bring their
 * input into a normal form: a leading dot on the extension, a colon after a bare drive letter and
 * a trailing slash on the directory. Null arguments are refused with an XqException and leave the
 * object unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "xqfilename.h"

namespace {

// Relative inputs are expected to resolve against this directory, so no test may change the
// working directory while these cases run.
std::string Cwd() { return std::filesystem::current_path().string(); }

// Each row holds one input path and the parts it should split into. The name and extension are C
// strings because the test compares them with EXPECT_STREQ.
struct SplitCase {
  std::string path;
  std::string directory;
  const char* name;
  const char* extension;
  std::string full;  // what GetFullPath gives back
};

TEST(FileName, SplitsAbsoluteAndRelativePaths) {
  const std::string cwd = Cwd();
  const SplitCase cases[] = {
      {"/data/file.txt", "/data/", "file", ".txt", "/data/file.txt"},
      {"file.txt", cwd + "/", "file", ".txt", cwd + "/file.txt"},
      {"/a.b/file", "/a.b/", "file", "", "/a.b/file"},  // the dot belongs to the directory
      {"/x/archive.tar.gz", "/x/", "archive.tar", ".gz", "/x/archive.tar.gz"},
      {"/x/dir/", "/x/dir/", "", "", "/x/dir/"},
      {"/x/../y/./f.ini", "/y/", "f", ".ini", "/y/f.ini"},
      {"/x/f.a:b", "/x/", "f.a:b", "", "/x/f.a:b"},  // ':' cannot stand in an extension
      {"/x/.profile", "/x/", "", ".profile", "/x/.profile"},
      {"/f.", "/", "f", ".", "/f."},
      {"/", "/", "", "", "/"},
      {"", "", "", "", ""},
  };
  // On these POSIX paths the drive is empty in every row. Location is therefore expected to equal
  // the directory, and the complete file name is the name plus the extension, for example
  // "archive.tar" + ".gz".
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.path);
    XqFileName name(c.path.c_str());
    EXPECT_STREQ(name.GetDrive(), "");
    EXPECT_EQ(name.GetDirectory(), c.directory);
    EXPECT_STREQ(name.GetFileName(), c.name);
    EXPECT_STREQ(name.GetExtension(), c.extension);
    EXPECT_EQ(name.GetFullPath(), c.full);
    EXPECT_EQ(std::string(name.GetLocation()), c.directory);
    EXPECT_EQ(std::string(name.GetCompleteFileName()), std::string(c.name) + c.extension);
  }
}

// The path is 1+300+1+200+4 = 506 characters long, and every character of it must survive the
// round trip.
TEST(FileName, PathsLongerThanTheOldLimitAreKept) {
  std::string path = "/" + std::string(300, 'd') + "/" + std::string(200, 'f') + ".dat";
  XqFileName name(path.c_str());
  EXPECT_EQ(name.GetFullPath(), path);
  EXPECT_EQ(std::string(name.GetFileName()), std::string(200, 'f'));
}

// One object is reused for every row, so each setter acts on whatever the earlier rows left
// behind. An empty input clears the part, and a UNC share is stored unchanged.
TEST(FileName, SettersKeepTheNormalForm) {
  XqFileName name("/data/file.txt");
  struct {
    void (XqFileName::*setter)(const char*);
    const char* (XqFileName::*getter)() const;
    const char* input;
    const char* stored;
  } cases[] = {
      {&XqFileName::SetExtension, &XqFileName::GetExtension, "txt", ".txt"},
      {&XqFileName::SetExtension, &XqFileName::GetExtension, ".xqs", ".xqs"},
      {&XqFileName::SetExtension, &XqFileName::GetExtension, "", ""},
      {&XqFileName::SetDrive, &XqFileName::GetDrive, "D", "D:"},
      {&XqFileName::SetDrive, &XqFileName::GetDrive, "D:", "D:"},
      {&XqFileName::SetDrive, &XqFileName::GetDrive, "\\\\host\\share", "\\\\host\\share"},
      {&XqFileName::SetDrive, &XqFileName::GetDrive, "", ""},
      {&XqFileName::SetDirectory, &XqFileName::GetDirectory, "/tmp", "/tmp/"},
      {&XqFileName::SetDirectory, &XqFileName::GetDirectory, "/tmp/", "/tmp/"},
      {&XqFileName::SetDirectory, &XqFileName::GetDirectory, "", ""},
      {&XqFileName::SetFileName, &XqFileName::GetFileName, "a.b", "a.b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    (name.*c.setter)(c.input);
    EXPECT_STREQ((name.*c.getter)(), c.stored);
  }
}

// SetLocation trims the blanks around "  /other/place  " and adds the separator, which gives
// "/other/place/".
TEST(FileName, SwappingTheExtensionNamesACompanionFile) {
  XqFileName name("/data/cohort.txt");
  name.SetExtension("xqs");
  EXPECT_STREQ(name.GetFullPath(), "/data/cohort.xqs");
  name.SetLocation("  /other/place  ");
  EXPECT_STREQ(name.GetFullPath(), "/other/place/cohort.xqs");
}

// Self-assignment, Copy(a), and passing a getter's text back into its own setter all check that a
// part survives being set from its own storage.
TEST(FileName, CopiesAndSelfAssignmentKeepTheParts) {
  XqFileName a("/d/f.ini");
  XqFileName b(a);
  EXPECT_STREQ(b.GetFullPath(), "/d/f.ini");
  XqFileName c;
  EXPECT_STREQ(c.GetFullPath(), "");
  c = a;
  a = a;
  EXPECT_STREQ(a.GetFullPath(), "/d/f.ini");
  EXPECT_STREQ(c.GetFullPath(), "/d/f.ini");
  // Each part passed back to its own setter survives.
  a.Copy(a);
  a.SetExtension(a.GetExtension());
  a.SetDirectory(a.GetDirectory());
  EXPECT_STREQ(a.GetFullPath(), "/d/f.ini");
}

// "rel/../sub" folds to "sub" and is then anchored at the current directory.
TEST(FileName, ConvertToAbsolutePathResolvesARelativeDirectory) {
  XqFileName name;
  name.SetDirectory("rel/../sub");
  name.SetFileName("f");
  name.SetExtension("txt");
  name.ConvertToAbsolutePath();
  EXPECT_EQ(std::string(name.GetFullPath()), Cwd() + "/sub/f.txt");
}

// "Set" and "SetLocation" report "Null pointer", while the four part setters report "Null
// parameter". Each exception names the class and the method it came from.
TEST(FileName, NullTextsAreRefusedWithTheirCallPath) {
  XqFileName name("/d/f.ini");
  struct {
    void (XqFileName::*method)(const char*);
    const char* message;
    const char* callpath;
  } cases[] = {
      {&XqFileName::Set, "Null pointer", "Set() of XqFileName"},
      {&XqFileName::SetLocation, "Null pointer", "SetLocation() of XqFileName"},
      {&XqFileName::SetDrive, "Null parameter", "SetDrive() of XqFileName"},
      {&XqFileName::SetDirectory, "Null parameter", "SetDirectory() of XqFileName"},
      {&XqFileName::SetFileName, "Null parameter", "SetFileName() of XqFileName"},
      {&XqFileName::SetExtension, "Null parameter", "SetExtension() of XqFileName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callpath);
    try {
      (name.*c.method)(nullptr);
      ADD_FAILURE() << "no exception";
    } catch (XqException& e) {
      EXPECT_STREQ(e.GetErrorMessage(), c.message);
      EXPECT_STREQ(e.GetClassName(), "XqFileName");
      EXPECT_STREQ(e.GetCallpath(), c.callpath);
    }
  }
  // After all six refusals, the path built in the constructor must still be whole.
  EXPECT_STREQ(name.GetFullPath(), "/d/f.ini");
}

// Exactly the seven characters <>:"/\| are refused. Wildcards, blanks, tabs and NUL are accepted.
TEST(FileName, InvalidCharacters) {
  for (char c : std::string("<>:\"/\\|")) EXPECT_TRUE(XqFileName::IsInvalidChar(c)) << c;
  for (char c : std::string("a.-_ *?\t")) EXPECT_FALSE(XqFileName::IsInvalidChar(c)) << c;
  EXPECT_FALSE(XqFileName::IsInvalidChar('\0'));
}

}  // namespace
