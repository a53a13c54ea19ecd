/*
 * Tests value formats, which are tables that map coded values to labels. XqFormatLine parses a
 * pattern of lists, single values, quoted literals and ranges for one type letter, and tests
 * values given as text or as raw binary. XqFormat keeps ordered lines, turns values into labels
 * with Format and labels back into values with UnFormat, and checks every buffer size first.
 * XqFormatDict reads [Format=Name] sections from an ini file on demand, with side sections for
 * type, case and editability. XqFormatLib searches several dictionaries with first-wins or
 * last-wins precedence. Formats are handed out as shared_ptr, so holders keep working after
 * reloads and unloads.
 */
#include "xqformat.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "memory_record.h"
#include "xqconvert.h"
#include "xqutil.h"
#include "xqtestsupport.h"

namespace {

namespace fs = std::filesystem;

// The in-memory form of a numeric value of type T, read from text.
template <class T>
size_t ToBinaryAs(const char* sText, char* pOut) {
  // The text is parsed into T and its raw bytes are copied, so the binary path of
  // GetIsInFormatLine sees the in-memory form.
  T v{};
  XqConvertValue(v, sText, true);
  std::memcpy(pOut, &v, sizeof v);
  return sizeof v;
}

size_t ToBinary(char cType, const char* sText, char* pOut) {
  switch (cType) {
    case 'I': return ToBinaryAs<int32_t>(sText, pOut);
    case 'W': return ToBinaryAs<uint32_t>(sText, pOut);
    case 'S': return ToBinaryAs<int16_t>(sText, pOut);
    case 'U': return ToBinaryAs<uint16_t>(sText, pOut);
    default: return ToBinaryAs<double>(sText, pOut);
  }
}

// ---------------------------------------------------------------------------
// Value patterns and containment

struct RangeCase {
  char cType;
  const char* sSpec;
  const char* sValue;
  bool bIn;
  // Both flags default to true, so most rows only give type, pattern, value and result.
  bool bCaseSensitive = true;
  bool bAllowBlanks = true;
};

// A "<" after the low bound excludes that bound, and one before the high bound excludes the high
// bound. Quotes make "-5" or "A-B" a single literal. An empty pattern matches only the type's
// blank value in these rows, such as -2147483648 for I, -32768 for S, 0 for U and W, and "" for A.
// Text ranges compare byte order, so "Ba" sorts after "B".
const RangeCase kRangeCases[] = {
    // Lists and the five kinds, type I.
    {'I', "1,3,5-9", "1", true},
    {'I', "1,3,5-9", "3", true},
    {'I', "1,3,5-9", "5", true},
    {'I', "1,3,5-9", "9", true},
    {'I', "1,3,5-9", "4", false},
    {'I', "1,3,5-9", "10", false},
    {'I', "7", "7", true},
    {'I', "7", "8", false},
    {'I', "5<-9", "5", false},
    {'I', "5<-9", "6", true},
    {'I', "5<-9", "9", true},
    {'I', "5-<9", "5", true},
    {'I', "5-<9", "9", false},
    {'I', "5<-<9", "5", false},
    {'I', "5<-<9", "8", true},
    {'I', "5<-<9", "9", false},
    {'I', "\"-5\"", "-5", true},
    {'I', "\"-5\"", "5", false},
    {'I', "", "-2147483648", true},
    {'I', "", "0", false},
    {'I', "5-9", " 6", true},
    {'I', "5-9", " 6", false, true, false},  // leading blank, blanks not allowed
    // Type N.
    {'N', "0.25", "0.25", true},
    {'N', "1.5-2.5", "1.5", true},
    {'N', "1.5-2.5", "2.5", true},
    {'N', "1.5-2.5", "2.6", false},
    {'N', "1.5<-2.5", "1.5", false},
    {'N', "1.5<-2.5", "1.5001", true},
    {'N', "1.5-<2.5", "2.5", false},
    {'N', "1.5-<2.5", "2.4999", true},
    {'N', "1.5<-<2.5", "1.5", false},
    {'N', "1.5<-<2.5", "2", true},
    {'N', "", "-1e30", true},
    {'N', "", "0", false},
    // The other blank values.
    {'S', "", "-32768", true},
    {'U', "", "0", true},
    {'W', "", "0", true},
    {'W', "", "1", false},
    // Type A: texts compare byte by byte, or without case.
    {'A', "A-B", "Apple", true},
    {'A', "A-B", "A-B", true},
    {'A', "A-B", "B", true},
    {'A', "A-B", "Ba", false},
    {'A', "\"A-B\"", "A-B", true},
    {'A', "\"A-B\"", "Apple", false},
    {'A', "\"A-B\"", "B", false},
    {'A', "A<-B", "A", false},
    {'A', "A<-B", "Az", true},
    {'A', "A-<B", "B", false},
    {'A', "A-<B", "Az", true},
    {'A', "A<-<B", "A", false},
    {'A', "A<-<B", "AB", true},
    {'A', "A<-<B", "B", false},
    {'A', "x,y", "y", true},
    {'A', "x,y", "z", false},
    {'A', "", "", true},
    {'A', "", "x", false},
    {'A', "a-b", "B", false},
    {'A', "a-b", "B", true, false},
    {'A', "male", "MALE", false},
    {'A', "male", "MALE", true, false},
};

// Each case is checked as text, then as binary. Type A and leading-blank values are skipped in
// binary, because a number's bytes cannot carry a blank.
void CheckRangeCases() {
  for (const RangeCase& c : kRangeCases) {
    SCOPED_TRACE(std::string(1, c.cType) + " [" + c.sSpec + "] <- [" + c.sValue + "]");
    XqFormatLine line(c.sSpec, "label", c.cType);
    EXPECT_EQ(line.GetIsInFormatLine(c.sValue, c.cType, true, c.bAllowBlanks, c.bCaseSensitive), c.bIn);
    if (c.cType != 'A' && c.sValue[0] != ' ') {
      char binary[8];
      ToBinary(c.cType, c.sValue, binary);
      EXPECT_EQ(line.GetIsInFormatLine(binary, c.cType, false, c.bAllowBlanks, c.bCaseSensitive), c.bIn);
    }
  }
}

// The second pass runs under a comma-decimal locale when one exists, which shows that patterns
// like "1.5" parse the same way there.
TEST(FormatLine, RangesOfEveryKindAndType) {
  CheckRangeCases();
  // Dictionaries are read the same way whatever the user's locale.
  xqtest::CommaDecimalLocale locale({"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"});
  if (locale.Active()) {
    SCOPED_TRACE(locale.Name());
    CheckRangeCases();
  }
}

TEST(FormatLine, BadPatternsFailAndLeaveTheLine) {
  struct {
    char cType;
    const char* sSpec;
    const char* sMessage;
  } const cases[] = {
      {'I', "-5", "Invalid range"},
      {'I', "5-", "Invalid range"},
      {'I', "5<-", "Invalid range"},
      {'I', "1,-", "Invalid range"},
      {'A', "abcdefghijklmnopqrstuvwxyz0123456", "Invalid format range"},  // 33 characters
      {'A', "a-abcdefghijklmnopqrstuvwxyz0123456", "Invalid format range"},
      {'X', "1", "Invalid character type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sSpec);
    // Each bad pattern is applied to a valid line, which must keep its value string, its single
    // range and its type.
    XqFormatLine line("2", "two", 'I');
    EXPECT_EQ(FailureOf([&] { line.SetValue(c.sSpec, c.cType); }), c.sMessage);
    EXPECT_STREQ(line.GetValueString(), "2");
    ASSERT_EQ(line.GetNumRanges(), 1);
    EXPECT_EQ(line.GetType(), 'I');
  }
  // A number that does not convert is refused by the conversion.
  EXPECT_THROW(XqFormatLine("abc", "x", 'I'), XqMalformedDataException);
  // 32 characters are still a text value.
  XqFormatLine longest("abcdefghijklmnopqrstuvwxyz012345", "x", 'A');
  // The 33-character pattern above failed, while this 32-character value is still accepted.
  EXPECT_TRUE(longest.GetIsInFormatLine("abcdefghijklmnopqrstuvwxyz012345", 'A', true, true, true));
}

TEST(FormatLine, CopiesAreDeep) {
  XqFormatLine line("1-3,7", "low", 'I');
  XqFormatLine copy(line);
  line.SetValue("9", 'I');
  EXPECT_STREQ(copy.GetValueString(), "1-3,7");
  // "1-3,7" holds two ranges, so index 2 is out of range.
  EXPECT_EQ(copy.GetNumRanges(), 2);
  EXPECT_TRUE(copy.GetIsInFormatLine("2", 'I', true, true, true));
  EXPECT_EQ(FailureOf([&] { copy.GetRange(2); }), "Index 2 out of range; array is from 0 to 1");
  // Null pattern and label give a line with no ranges and an empty label.
  XqFormatLine none(nullptr, nullptr, 'I');
  EXPECT_EQ(none.GetNumRanges(), 0);
  EXPECT_STREQ(none.GetLabel(), "");
}

// ---------------------------------------------------------------------------
// Formats

class SexFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stored name drops the trailing "]", so GetName returns "Sex".
    format.SetName("Sex]");
    format.AddLine("1", "Male");
    format.AddLine("2", "Female");
  }
  XqFormat format;
};

TEST_F(SexFormat, FormatTurnsValuesIntoLabels) {
  EXPECT_STREQ(format.GetName(), "Sex");
  char buffer[32] = "2";
  // Format replaces the buffer with the label and returns the 0-based index of the matching line.
  // When nothing matches it returns -1 and leaves the buffer.
  EXPECT_EQ(format.Format(buffer, sizeof buffer, true, false), 1);
  EXPECT_STREQ(buffer, "Female");

  std::strcpy(buffer, "3");
  EXPECT_EQ(format.Format(buffer, sizeof buffer, true, false), -1);
  EXPECT_STREQ(buffer, "3");

  const int32_t lOne = 1;
  std::memcpy(buffer, &lOne, sizeof lOne);
  // With valueIsText false, the buffer is read as a binary value of the format's type, here a
  // 4-byte integer.
  EXPECT_EQ(format.Format(buffer, sizeof buffer, false, false), 0);
  EXPECT_STREQ(buffer, "Male");

  std::strcpy(buffer, " 2");  // a leading blank matches nothing unless blanks are allowed
  EXPECT_EQ(format.Format(buffer, sizeof buffer, true, false), -1);
  EXPECT_EQ(format.Format(buffer, sizeof buffer, true, true), 1);

  // The header is allocated for the caller and must be released with XqFree.
  char* sHeader = format.CreateFormatHeader();
  EXPECT_STREQ(sHeader, "Format=Sex");
  XqFree(sHeader);
}

TEST_F(SexFormat, FormatNeverWritesPastTheBuffer) {
  char buffer[8] = "2";
  // "Female" needs 7 bytes: a buffer of 6 is refused and left unchanged.
  EXPECT_EQ(FailureOf([&] { format.Format(buffer, 6, true, false); }), "Buffer of 6 too small; needs at least 7");
  EXPECT_STREQ(buffer, "2");
  EXPECT_EQ(format.Format(buffer, 7, true, false), 1);
  EXPECT_STREQ(buffer, "Female");

  // A binary long needs 4 bytes; a text must end inside the buffer.
  EXPECT_EQ(FailureOf([&] { format.Format(buffer, 2, false, false); }), "Buffer of 2 too small; needs at least 4");
  // Eight non-NUL bytes in an 8-byte buffer leave the text without a terminator, so it is refused.
  std::memcpy(buffer, "12345678", 8);
  EXPECT_EQ(FailureOf([&] { format.Format(buffer, 8, true, false); }),
            "Value is not terminated within the buffer of 8 bytes");
  EXPECT_EQ(FailureOf([&] { format.Format(nullptr, 8, true, false); }), "Null buffer");
  EXPECT_EQ(FailureOf([&] { format.GetIndexFromValue(nullptr, true, false); }), "Null buffer");
}

TEST_F(SexFormat, UnFormatByLabelWithAndWithoutCase) {
  int32_t lValue = 99;
  // UnFormat matches labels and writes the line's value in binary form. On a miss the target is
  // left as it was.
  EXPECT_FALSE(format.UnFormat("female", &lValue, sizeof lValue));  // case-sensitive by default
  EXPECT_EQ(lValue, 99);
  format.SetCaseSensitive(false);
  EXPECT_TRUE(format.UnFormat("female", &lValue, sizeof lValue));
  EXPECT_EQ(lValue, 2);
  EXPECT_EQ(format.GetIndexFromLabel("MALE"), 0);
  EXPECT_EQ(format.GetIndexFromLabel("Other"), -1);

  int16_t sSmall = 7;
  // The value is written as a 4-byte integer, so a 2-byte target is refused untouched.
  EXPECT_EQ(FailureOf([&] { format.UnFormat("Male", &sSmall, sizeof sSmall); }),
            "Buffer of 2 too small; needs at least 4");
  EXPECT_EQ(sSmall, 7);
}

TEST(Format, UnFormatOfTextNeverOverrunsTheTarget) {
  XqFormat format;
  format.SetType('A');
  format.AddLine("abcdefghij", "Long code");
  char out[6] = "xxxxx";
  // For type A, UnFormat writes the code text and its terminator, so "abcdefghij" needs 10 + 1 =
  // 11 bytes.
  EXPECT_EQ(FailureOf([&] { format.UnFormat("Long code", out, sizeof out); }),
            "Buffer of 6 too small; needs at least 11");
  EXPECT_STREQ(out, "xxxxx");
  char wide[11];
  EXPECT_TRUE(format.UnFormat("Long code", wide, sizeof wide));
  EXPECT_STREQ(wide, "abcdefghij");
}

TEST_F(SexFormat, LinesAreInsertedCopiedAndRetyped) {
  // The third argument is the insert position, so position 0 puts the line first and later lines
  // shift by one.
  format.AddLine("9", "Unknown", 0);
  EXPECT_STREQ(format.GetLine(0)->GetLabel(), "Unknown");
  EXPECT_EQ(FailureOf([&] { format.AddLine("4", "x", 5); }), "Index 5 out of range; array is from 0 to 2");

  // The copy keeps its own lines, so DeleteAllLines on the original leaves it with three.
  XqFormat copy(format);
  format.DeleteAllLines();
  ASSERT_EQ(copy.GetNumLines(), 3);
  char buffer[16] = "9";
  EXPECT_EQ(copy.Format(buffer, sizeof buffer, true, false), 0);

  // A new type rebuilds every line, so values are read in the new form.
  copy.SetType('S');
  const int16_t sTwo = 2;
  std::memcpy(buffer, &sTwo, sizeof sTwo);
  // After SetType('S'), a 2-byte 2 matches "Female", which is now at index 2 because "Unknown" was
  // inserted first.
  EXPECT_EQ(copy.Format(buffer, sizeof buffer, false, false), 2);
  EXPECT_EQ(copy.GetLine(2)->GetType(), 'S');

  // A line that does not fit the new type leaves the format as it was.
  copy.SetType('A');
  copy.AddLine("x", "Text only");
  // "x" cannot convert to I, so SetType fails as a whole and the type and all four lines stay as
  // they were.
  EXPECT_THROW(copy.SetType('I'), XqMalformedDataException);
  EXPECT_EQ(copy.GetType(), 'A');
  EXPECT_EQ(copy.GetNumLines(), 4);
  EXPECT_EQ(FailureOf([&] { copy.SetType('Q'); }), "Invalid character type");
}

TEST_F(SexFormat, FailuresCarryTheCallPath) {
  char buffer[4] = "2";
  try {
    // A 4-byte buffer is too small for "Female", which forces the failure whose details are
    // checked below.
    format.Format(buffer, 4, true, false);
    FAIL() << "no failure";
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetClassName(), "XqFormat");
    EXPECT_NE(std::strstr(e.GetCallpath(),
                          "Format(char *buffer, unsigned long size, bool valueIsText, bool allowBlanks) of XqFormat"),
              nullptr);
  }
}

// ---------------------------------------------------------------------------
// Dictionaries and the library

class FormatFiles : public ::testing::Test {
 protected:
  // Writes a file into this test's temporary directory. Rewriting the same name lets tests change
  // a dictionary between loads.
  std::string Write(const char* sName, const char* sText) {
    const std::string sPath = m_tmp.Path(sName);
    xqtest::WriteFile(sPath, sText);
    return sPath;
  }

  // Returns the label for a text value, or "" when the format is null or no line matches.
  static std::string LabelOf(const std::shared_ptr<XqFormat>& pFormat, const char* sValue) {
    char buffer[64];
    std::strcpy(buffer, sValue);
    return pFormat && pFormat->Format(buffer, sizeof buffer, true, false) >= 0 ? buffer : "";
  }

  // The directory name carries the current test's name, so tests never share files.
  xqtest::TempDir m_tmp{std::string("xqformat_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                        "_"};
  const fs::path dir = m_tmp.path();
};

// Besides the format itself, the side sections make Sex type S, case-insensitive and not editable.
// The quoted "-1" is read as a literal value, not a range.
const char* const kSexDictionary =
    "[DictionaryInfo]\n"
    "Owner=Registry team\n"
    "[Format=Sex]\n"
    "1=Male\n"
    "2=Female\n"
    "\"-1\"=Unknown\n"
    "[FormatDataType]\n"
    "Sex=S\n"
    "[FormatCaseSensitivity]\n"
    "Sex=false\n"
    "[FormatEditableByUser]\n"
    "Sex=no\n";

TEST_F(FormatFiles, DictionaryLoadsFormatsOnDemand) {
  const std::string sPath = Write("sex.ini", kSexDictionary);
  XqFormatDict dict(sPath.c_str());
  EXPECT_STREQ(dict.GetOwner(), "Registry team");
  // Opening the dictionary loads no formats until one is requested.
  EXPECT_EQ(dict.GetNumLoadedFormats(), 0);

  std::shared_ptr<XqFormat> pSex = dict.GetFormat("sex");  // names compare without case
  ASSERT_TRUE(pSex);
  // Names are matched without case, and the loaded format takes the requested spelling "sex".
  EXPECT_STREQ(pSex->GetName(), "sex");
  EXPECT_EQ(pSex->GetType(), 'S');
  EXPECT_EQ(pSex->GetNumLines(), 3);
  EXPECT_FALSE(pSex->GetCaseSensitive());
  EXPECT_FALSE(pSex->GetEditableByUser());
  EXPECT_EQ(LabelOf(pSex, "-1"), "Unknown");
  int16_t sValue = 0;
  EXPECT_TRUE(pSex->UnFormat("FEMALE", &sValue, sizeof sValue));
  EXPECT_EQ(sValue, 2);
  // A second lookup in another case returns the same shared object, and it is counted once.
  EXPECT_EQ(dict.GetFormat("SEX"), pSex);
  EXPECT_EQ(dict.GetNumLoadedFormats(), 1);

  char* sNames = nullptr;
  // The names come back in the file's spelling as a list with a double terminator, released with
  // XqFree.
  dict.GetAllFormatNames(&sNames);
  EXPECT_EQ(std::memcmp(sNames, "Sex\0\0", 5), 0);
  XqFree(sNames);
}

TEST_F(FormatFiles, EmptyAndBadFormatsLoadNothing) {
  const std::string sPath = Write("d.ini",
                                  "[Format=Empty]\n"
                                  "[Format=Bad]\n"
                                  "1=One\n"
                                  "-5=Minus five\n"
                                  "[Format=Good]\n"
                                  "1=One\n");
  XqFormatDict dict(sPath.c_str());
  // An empty section and an absent name both give null, and neither counts as loaded.
  EXPECT_FALSE(dict.GetFormat("Empty"));
  EXPECT_FALSE(dict.GetFormat("Missing"));
  EXPECT_EQ(dict.GetNumLoadedFormats(), 0);
  try {
    // "-5" without quotes is an invalid range. The failure names the dictionary in the call path,
    // and no format is counted.
    dict.GetFormat("Bad");
    FAIL() << "no failure";
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "Invalid range");
    EXPECT_NE(std::strstr(e.GetCallpath(), "of XqFormatDict"), nullptr);
  }
  EXPECT_EQ(dict.GetNumLoadedFormats(), 0);
  EXPECT_TRUE(dict.GetFormat("Good"));

  // A dictionary without a file cannot list names, and its lookups return null.
  XqFormatDict noFile;
  char* sNames = nullptr;
  EXPECT_EQ(FailureOf([&] { noFile.GetAllFormatNames(&sNames); }),
            "Cannot call GetAllFormatNames() on a dictionary without a file");
  EXPECT_FALSE(noFile.GetFormat("Good"));
}

TEST_F(FormatFiles, LoadAllFollowsTheFile) {
  const std::string sPath = Write("all.ini",
                                  "[Format=Site]\n1=Lung\n2=Breast\n"
                                  "[Format=Age]\n0-17=Child\n18-64=Adult\n"
                                  "[FormatDataType]\nAge=N\n");
  // true loads every format on construction with default type I. The [FormatDataType] section
  // overrides Age to N, and names sort by bytes, so "Age" comes first.
  XqFormatDict dict(sPath.c_str(), true, 'I');
  ASSERT_EQ(dict.GetNumLoadedFormats(), 2);
  EXPECT_STREQ(dict.GetFormatName(0), "Age");  // byte order of the names
  EXPECT_STREQ(dict.GetFormatName(1), "Site");
  std::shared_ptr<XqFormat> pAge = dict.GetFormat(0);
  std::shared_ptr<XqFormat> pSite = dict.GetFormat(1);
  EXPECT_EQ(pAge->GetType(), 'N');

  // Age removed, Site relabelled: without reload Site keeps its lines.
  Write("all.ini", "[Format=Site]\n1=Colon\n");
  // Without reload, formats gone from the file are unloaded, and ones already loaded keep their
  // old lines.
  dict.LoadAllFormats(false);
  ASSERT_EQ(dict.GetNumLoadedFormats(), 1);
  EXPECT_EQ(dict.GetFormat(0), pSite);
  EXPECT_EQ(LabelOf(pSite, "2"), "Breast");
  EXPECT_EQ(LabelOf(pAge, "30"), "Adult");  // its holder keeps the unloaded format

  // With reload the shared object takes the new lines in place.
  dict.LoadAllFormats(true);
  // Reload replaces the lines inside the same object, so pSite sees "Colon" and only one line.
  EXPECT_EQ(dict.GetFormat(0), pSite);
  EXPECT_EQ(LabelOf(pSite, "1"), "Colon");
  EXPECT_EQ(pSite->GetNumLines(), 1);
}

TEST_F(FormatFiles, LibraryPrecedence) {
  const std::string sFirst = Write("first.ini", "[Format=Site]\n1=First\n[Format=Only1]\n1=One\n");
  const std::string sSecond = Write("second.ini", "[Format=SITE]\n1=Second\n");
  struct {
    bool bFirstWins;
    bool bLoadBeforeSecond;
    const char* sExpected;
  } const cases[] = {
      {true, false, "First"},
      {true, true, "First"},
      {false, false, "Second"},
      {false, true, "Second"},
  };
  // In every case, first-wins keeps the first dictionary's Site. Last-wins returns the second's
  // and unloads the first's copy, while an early holder still sees "First". "Only1" is still found
  // in the first dictionary.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bFirstWins) + std::to_string(c.bLoadBeforeSecond));
    XqFormatLib lib(nullptr, c.bFirstWins);
    EXPECT_TRUE(lib.AddDictionary(sFirst.c_str()));
    std::shared_ptr<XqFormat> pEarly;
    if (c.bLoadBeforeSecond) pEarly = lib.GetFormat("site");
    EXPECT_TRUE(lib.AddDictionary(sSecond.c_str()));
    EXPECT_EQ(LabelOf(lib.GetFormat("Site"), "1"), c.sExpected);
    // Last-wins unloads the older copy and never loads it again.
    EXPECT_EQ(lib.GetDictionary(0)->GetLoadedFormatIndex("Site") >= 0, c.bFirstWins);
    if (pEarly) {
      EXPECT_EQ(LabelOf(pEarly, "1"), "First");
    }
    EXPECT_EQ(LabelOf(lib.GetFormat("Only1"), "1"), "One");
    EXPECT_FALSE(lib.GetFormat("Nowhere"));
  }
}

TEST_F(FormatFiles, MissingDictionaryIsAddedAndFoundOnceItExists) {
  XqFormatLib lib(nullptr, true);
  const std::string sLater = (dir / "later.ini").string();
  // A missing file makes AddDictionary return false but still adds the entry. Lookups skip it
  // until the file exists.
  EXPECT_FALSE(lib.AddDictionary(sLater.c_str()));
  ASSERT_EQ(lib.GetNumDictionaries(), 1);
  EXPECT_EQ(lib.GetDictionaryName(0), sLater);
  EXPECT_FALSE(lib.GetFormat("Site"));

  // A lookup passes a dictionary whose file is still missing.
  EXPECT_TRUE(lib.AddDictionary(Write("other.ini", "[Format=Stage]\n1=Local\n").c_str()));
  EXPECT_EQ(LabelOf(lib.GetFormat("Stage"), "1"), "Local");

  Write("later.ini", "[Format=Site]\n1=Lung\n");
  EXPECT_EQ(LabelOf(lib.GetFormat("Site"), "1"), "Lung");

  // Adding an existing file again replaces its dictionary.
  EXPECT_TRUE(lib.AddDictionary(sLater.c_str()));
  // Re-adding an existing path removes the old entry and appends a new one, so later.ini moves
  // from index 0 to index 1.
  EXPECT_EQ(lib.GetNumDictionaries(), 2);
  EXPECT_EQ(lib.GetDictionaryName(1), sLater);
  lib.RemoveDictionary(sLater.c_str());
  EXPECT_EQ(lib.GetNumDictionaries(), 1);
  // One dictionary is left, so only index 0 is valid.
  EXPECT_EQ(FailureOf([&] { lib.RemoveDictionary(int32_t{3}); }), "Index 3 out of range; array is from 0 to 0");
}

TEST_F(FormatFiles, HeldFormatsOutliveReloadsAndUnloads) {
  const std::string sPath = Write("codes.ini", "[Format=Code]\n1=One\n2=Two\n");
  // XqCreateFormatLib makes a global library that starts empty and first-wins. XqDeleteFormatLib
  // below clears it, after which XqGetFormatLib returns null.
  XqCreateFormatLib();
  XqFormatLib* pLib = XqGetFormatLib();
  ASSERT_NE(pLib, nullptr);
  EXPECT_TRUE(pLib->GetFirstWins());
  EXPECT_EQ(pLib->GetNumDictionaries(), 0);
  pLib->AddDictionary(sPath.c_str());

  // Two holders ask for the same format with different types: the first
  // keeps its long form after the dictionary reloads it as a short.
  std::shared_ptr<XqFormat> pLong = pLib->GetFormat("Code", 'I');
  // A request with another type reloads the format as a new object, and pLong keeps type I.
  std::shared_ptr<XqFormat> pShort = pLib->GetFormat("Code", 'S');
  ASSERT_TRUE(pLong && pShort);
  EXPECT_NE(pLong, pShort);
  EXPECT_EQ(pLong->GetType(), 'I');
  EXPECT_EQ(pShort->GetType(), 'S');
  char buffer[16];
  const int32_t lTwo = 2;
  std::memcpy(buffer, &lTwo, sizeof lTwo);
  EXPECT_EQ(pLong->Format(buffer, sizeof buffer, false, false), 1);
  EXPECT_STREQ(buffer, "Two");

  // A direct reload of another type moves the dictionary to a new object.
  std::shared_ptr<XqFormat> pWide = pLib->GetDictionary(0)->LoadFormat("Code", 'W');
  EXPECT_EQ(pShort->GetType(), 'S');
  EXPECT_EQ(pWide->GetType(), 'W');

  // Removing the dictionary and deleting the library leave the holders working.
  pLib->RemoveDictionary(int32_t{0});
  XqDeleteFormatLib();
  EXPECT_EQ(XqGetFormatLib(), nullptr);
  const int16_t sOne = 1;
  std::memcpy(buffer, &sOne, sizeof sOne);
  EXPECT_EQ(pShort->Format(buffer, sizeof buffer, false, false), 0);
  EXPECT_STREQ(buffer, "One");
  EXPECT_EQ(LabelOf(pLong, "1"), "One");
}

// Clone copies the name, owner, default type and loaded formats, but the formats are separate
// objects.
TEST_F(FormatFiles, CopiedDictionaryIsIndependent) {
  const std::string sPath = Write("c.ini", "[DictionaryInfo]\nOwner=Me\n[Format=Grade]\nG1=Low\n");
  XqFormatDict dict(sPath.c_str(), true, 'A');
  std::unique_ptr<XqFormatDict> pCopy(dict.Clone());
  EXPECT_STREQ(pCopy->GetName(), dict.GetName());
  EXPECT_STREQ(pCopy->GetOwner(), "Me");
  EXPECT_EQ(pCopy->GetDefaultType(), 'A');
  ASSERT_EQ(pCopy->GetNumLoadedFormats(), 1);
  EXPECT_NE(pCopy->GetFormat(0), dict.GetFormat(0));
  EXPECT_EQ(LabelOf(pCopy->GetFormat(0), "G1"), "Low");
}

}  // namespace
