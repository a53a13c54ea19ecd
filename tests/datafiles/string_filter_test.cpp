/*
 * Tests a picture-driven text formatter. FilterValue turns a raw value into its shown form by the
 * picture, UnfilterValue turns a shown text back into the value, and CheckPictureSyntax returns a
 * code for a malformed picture. The Apply helper runs one direction with the missing string set to
 * "none" and returns either the new text or the exception's message and code. The tables cover
 * expected outcomes, round trips that must finish on pictures with nested repeats, syntax codes,
 * and the handling of nulls and ini keys.
 */
#include <gtest/gtest.h>

#include <string>

#include "xqini.h"
#include "xqstringfilter.h"

namespace {

constexpr int kPlain = -1;  // a plain XqException, no code

struct Outcome {
  std::string sText;     // the new value, or the message
  int iCode = 0;         // 0: success; kPlain or the XqStringException code
};

// XqStringException is caught before XqException so that its code is kept. On either failure the
// value must still hold the input exactly.
Outcome Apply(const char* sPicture, bool bUnfilter, const char* sInput) {
  XqStringFilter filter;
  filter.SetMissingString("none");
  filter.SetPictureString(sPicture);
  XqString value(sInput);
  try {
    if (bUnfilter) {
      filter.UnfilterValue(value);
    } else {
      filter.FilterValue(value);
    }
  } catch (XqStringException& e) {
    EXPECT_STREQ(value.GetCString(), sInput);  // unchanged
    EXPECT_STREQ(e.GetClassName(), "XqStringFilter");
    return {e.GetMessage(), e.GetCode()};
  } catch (XqException& e) {
    EXPECT_STREQ(value.GetCString(), sInput);
    return {e.GetMessage(), kPlain};
  }
  // Only on success is the picture read back, and it must be returned exactly as it was set.
  EXPECT_STREQ(filter.GetPictureString(), sPicture);
  return {value.GetCString(), 0};
}

// In "(###) ###-####" each '#' takes one digit and the other characters are inserted. Nine digits
// or a letter give code 7, while an eleventh digit gives a plain exception for a leftover
// character. On the way back, code 8 marks a literal or digit that does not match.
TEST(StringFilter, FilterAndUnfilter) {
  const bool F = false, U = true;
  struct Row {
    const char* sPicture;
    bool bUnfilter;
    const char* sInput;
    const char* sExpected;
    int iCode;
  };
  // In the rows, "*3{#-}" repeats its group three times, ";" makes the next character literal, and
  // '[' ']' mark an optional part. An empty value filters to the missing string "none", "none"
  // unfilters to empty, and an empty text cannot be unfiltered.
  const Row rows[] = {
      {"(###) ###-####", F, "5551234567", "(555) 123-4567", 0},
      {"(###) ###-####", U, "(555) 123-4567", "5551234567", 0},
      {"(###) ###-####", F, "555123456", "Filter Error", 7},
      {"(###) ###-####", F, "555123456a", "Filter Error", 7},
      {"(###) ###-####", F, "55512345678", "Filter Error", kPlain},
      {"(###) ###-####", U, "(555) 123-456x", "Unfilter Error", 8},
      {"(###) ###-####", U, "(555)-123-4567", "Unfilter Error", 8},
      {"(###) ###-####", U, "(555) 123-45678", "Filter Error", kPlain},
      {"###[-####]", F, "555", "555", 0},
      {"###[-####]", F, "5551234", "555-1234", 0},
      {"###[-####]", F, "55512", "Filter Error", kPlain},
      {"###[-####]", U, "555-1234", "5551234", 0},
      {"###[-####]", U, "555", "555", 0},
      {"[(###) ]###-####", F, "5551234", "555-1234", 0},
      {"[(###) ]###-####", F, "1235551234", "(123) 555-1234", 0},
      {"&&-*#", F, "ab12345", "AB-12345", 0},
      {"&&-*#", U, "AB-12345", "AB12345", 0},
      {"&&-*#", F, "a112", "Filter Error", 7},
      {"*3{#-}", F, "123", "1-2-3-", 0},
      {"*3{#-}", F, "12", "Filter Error", 7},
      {"*3{#-}", U, "1-2-3-", "123", 0},
      {"*{#-}", F, "12345", "1-2-3-4-5-", 0},
      {"{##}/{##}", F, "1231", "12/31", 0},
      {"!!@?", F, "ab1c", "AB1c", 0},
      {"!!@?", U, "ab1c", "ab1c", 0},
      {"?", F, "1", "Filter Error", 7},
      {";##", F, "5", "#5", 0},
      {";##", U, "#5", "5", 0},
      {"###;,###", F, "123456", "123,456", 0},
      // An endless repeat of a literal ends: it never takes a value character.
      {"##*-", F, "12", "12", 0},
      {"##*-", F, "123", "Filter Error", kPlain},
      {"##*-", U, "12---", "12", 0},
      {"*-", F, "a", "Filter Error", kPlain},
      // An unbounded repeat leaves to the rest of the picture what it needs.
      {"##[*!a]", F, "12", "12a", 0},
      {"##[*!a]", U, "12a", "12", 0},
      {"##[*!a]", U, "12xya", "12xy", 0},
      {"*#-", F, "12", "12-", 0},
      {"*#-", U, "12-", "12", 0},
      {"*!1", F, "55", "551", 0},
      {"*!1", U, "551", "55", 0},
      {"*3{*#-}", F, "12", "12---", 0},
      {"*3{*#-}", U, "12---", "12", 0},
      // Counted repeats whose rounds take nothing would build a text of a
      // thousand million characters: refused at once.
      {"*32767{*32767{*?a}}", F, "B", "Filter Error", 7},
      {"*32767{*32767{*?a}}", U, "Ba", "Unfilter Error", 8},
      // Missing values.
      {"###", F, "", "none", 0},
      {"###", U, "none", "", 0},
      {"###", U, "", "Unfilter Error", 8},
  };
  // The trace shows the picture, the direction and the input of a failing row.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.sPicture) + (r.bUnfilter ? " <- " : " -> ") + r.sInput);
    const Outcome o = Apply(r.sPicture, r.bUnfilter, r.sInput);
    EXPECT_EQ(o.sText, r.sExpected);
    EXPECT_EQ(o.iCode, r.iCode);
  }
}

// Whatever a picture shows reads back as a value that shows the same, and
// pictures built to make a backtracking matcher take exponential time finish.
TEST(StringFilter, ShownTextsReadBackInBoundedWork) {
  const struct {
    const char* sPicture;
    std::string sValue;
  } rows[] = {
      {"##[*!a]", "12"},         {"##[*!a]", "12bca"},      {"*!*!a", "xyz"},           {"*{!}a", "aaaa"},
      {"-*{!!}", "ab12"},       {"&&-*#", "ab12345"},      {"[(###) ]###-####", "5551234"},
      {"*3{*#-}", "12"},         {"*{#*!}", "1abc"},        {"*@[x]", "xx"},            {"##*{?-}", "12ab"},
      {"*{*{*!}}", std::string(300, 'a')},
      {"*9{*9{*!}}", std::string(200, 'b')},
      {"*32767{*32767{*!}}", std::string(500, 'c')},
      {"*{!}", std::string(1024, 'd')},
      {"33-2767{*32767{*?a}}", "B"},
      {"{*1000{*?a}}", "B"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.sPicture) + " " + r.sValue);
    // Every picture must pass the syntax check first, so any failure below comes from filtering,
    // not from the picture.
    ASSERT_EQ(XqStringFilter::CheckPictureSyntax(r.sPicture), 0);
    XqStringFilter filter;
    filter.SetPictureString(r.sPicture);
    XqString shown(r.sValue.c_str());
    // Values the picture refuses are skipped. An accepted value must go shown → value → shown and
    // come back identical.
    try {
      filter.FilterValue(shown);
    } catch (XqException&) {
      continue;  // a value the picture does not fit
    }
    XqString value(shown);
    ASSERT_NO_THROW(filter.UnfilterValue(value)) << shown.GetCString();
    XqString again(value);
    ASSERT_NO_THROW(filter.FilterValue(again));
    EXPECT_STREQ(again.GetCString(), shown.GetCString());
  }
  // Texts the picture refuses, at length, are refused without a search of
  // every way to split them.
  XqStringFilter filter;
  filter.SetPictureString("*{*{#}}");
  XqString text(std::string(3000, 'b').c_str());
  EXPECT_THROW(filter.UnfilterValue(text), XqException);
  // Beyond any field's length: refused both ways.
  filter.SetPictureString("*!");
  // 1024 characters pass with "*{!}" in the rows above, so 1025 is one past the limit in both
  // directions.
  XqString longer(std::string(1025, 'e').c_str());
  EXPECT_THROW(filter.FilterValue(longer), XqStringException);
  EXPECT_THROW(filter.UnfilterValue(longer), XqStringException);
}

TEST(StringFilter, SyntaxCheck) {
  struct Row {
    std::string sPicture;
    int iCode;
  };
  // Codes 1 to 6 run from empty picture to bad repeat. Nesting is allowed to depth 64 but not 65,
  // and a repeat count may be 32767 but not 32768.
  const Row rows[] = {
      {"", 1},
      {"###,###", 2},
      {";;,", 2},  // the ';' is itself escaped, so the ',' is not
      {"###;,###", 0},
      {"##;", 4},
      {"{}", 3},
      {"{#", 3},
      {"#}{#", 3},
      {"{]#}", 3},
      {"{#[}", 3},
      {std::string(65, '{') + "#" + std::string(65, '}'), 3},
      {std::string(64, '{') + "#" + std::string(64, '}'), 0},
      {"[#][#]", 5},
      {"[]#", 5},
      {"]#[", 5},
      {"*", 6},
      {"*3", 6},
      {"*a#", 6},
      {"*3{--}", 6},
      {"*{#[#]}", 6},
      {"*{#}##", 6},
      {"*{#}#", 0},
      {"#*-", 0},
      {"#*;-", 0},
      {"*32767#", 0},
      {"*32768#", 6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sPicture.substr(0, 20));
    EXPECT_EQ(XqStringFilter::CheckPictureSyntax(r.sPicture.c_str()), r.iCode);
    XqStringFilter filter;
    // Sets a valid picture first so that a refused picture can be shown to leave it in place.
    filter.SetPictureString("#");
    try {
      filter.SetPictureString(r.sPicture.c_str());
      EXPECT_EQ(r.iCode, 0);
    } catch (XqStringException& e) {
      static const char* const kMessages[] = {"", "Empty picture string", "Unsupported option", "Invalid group syntax",
                                              "Invalid literal sequence", "Invalid optional syntax", "Invalid repeat syntax"};
      EXPECT_EQ(e.GetCode(), r.iCode);
      // kMessages is indexed by code, so the code and the message must agree.
      EXPECT_STREQ(e.GetMessage(), kMessages[r.iCode]);
      EXPECT_STREQ(filter.GetPictureString(), "#");  // the old picture stays
    }
  }
}

TEST(StringFilter, NullTextsAndIniKeys) {
  XqStringFilter filter;
  try {
    filter.SetPictureString(nullptr);
    FAIL();
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetMessage(), "Null pointer passed in");
    EXPECT_STREQ(e.GetCallpath(), "SetPictureString(char *sPicture) of XqStringFilter");
  }
  EXPECT_THROW(filter.SetMissingString(nullptr), XqException);

  XqIniSection section("Field");
  section.AddLine("Missing String=n/a");
  section.AddLine("Picture String Filter=##-##");
  // The filter reads the keys "Missing String" and "Picture String Filter".
  filter.Read(&section);
  EXPECT_STREQ(filter.GetMissingString(), "n/a");
  EXPECT_STREQ(filter.GetPictureString(), "##-##");

  XqIniSection none("Field");
  try {
    // A section without the picture key fails with code 1, the same code as an empty picture.
    filter.Read(&none);
    FAIL();
  } catch (XqStringException& e) {
    EXPECT_EQ(e.GetCode(), 1);
  }
  XqStringFilter empty;
  XqIniSection written("Field");
  empty.Write(&written);
  // With both texts empty, Write adds no line at all.
  EXPECT_EQ(written.GetNumLines(), 0);  // empty texts write no keys
}

}  // namespace
