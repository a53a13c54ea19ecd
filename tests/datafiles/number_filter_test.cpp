/*
 * Tests how XqNumberFilter lays numbers out as text and parses them back, driven mostly by a table
 * of rows. Each row pairs a change to the default Settings with an input value and the expected
 * text. Make turns Settings into a filter, With applies one lambda to the defaults, and Show calls
 * FilterValue into a guarded buffer and checks that nothing lands past the given size. RunTables
 * runs the layout rows and a parse table, and it runs once in the C locale and once under a
 * comma-decimal locale, so the results must not change with the process locale. Separate tests
 * cover refused settings, copying, and the ini keys.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "xqini.h"
#include "xqnumberfilter.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

// Settings that differ from the filter's defaults.
struct Settings {
  int16_t sDecimals = 2;
  // As the rows show, place 1 rounds to units, 2 to tens, 3 to hundreds, -2 to two decimals, and 0
  // cuts instead of rounding.
  int16_t sRounding = 1;
  bool bLeadingZero = false;
  bool bSuppressZero = false;
  bool bThousands = false;
  int16_t sFixWidth = 0;  // 0: no fixed width
  unsigned char ucFillSide = XqNumberFilter::kFillRight;
  char cFill = ' ';
  unsigned char ucSign = XqNumberFilter::kSignBefore;
  const char* sPrefix = "";
  const char* sSuffix = "";
};

// The fixed width is set only when sFixWidth is non-zero, because SetFixWidthVars refuses a length
// of 0, as SettingChecks shows. The missing string is always "n/a", which the missing-value rows
// expect.
XqNumberFilter Make(const Settings& s) {
  XqNumberFilter f;
  f.SetDecimals(s.sDecimals);
  f.SetRoundingPlace(s.sRounding);
  f.SetLeadingZero(s.bLeadingZero);
  f.SetSuppressZero(s.bSuppressZero);
  f.SetThousandSeparator(s.bThousands);
  if (s.sFixWidth != 0) f.SetFixWidthVars(true, s.sFixWidth, s.ucFillSide, s.cFill);
  f.SetNegativeSignPlacement(s.ucSign);
  f.SetPrefixVars(s.sPrefix);
  f.SetSuffixVars(s.sSuffix);
  f.SetMissingString("n/a");
  return f;
}

using Value = std::variant<double, int32_t, int16_t>;

// usBuffer defaults to 64, which holds most rows. Rows that test cutting or overflow give a
// smaller size.
struct Row {
  const char* sName;
  Settings settings;
  Value value;
  const char* sExpected;
  uint16_t usBuffer = 64;
};

// Starting from the default Settings, so each row states only what differs from the defaults.
Settings With(std::function<void(Settings&)> change) {
  Settings s;
  change(s);
  return s;
}

const Row kRows[] = {
    {"defaults round to units", {}, 12.345, "12.00"},
    {"half rounds up", {}, 12.5, "13.00"},
    {"carry adds a digit", {}, 99.6, "100.00"},
    {"negative that rounds to zero has no sign", {}, -0.4, ".00"},
    {"negative", {}, -2.6, "-3.00"},
    {"two decimals", With([](Settings& s) { s.sRounding = -2; }), 12.345, "12.35"},
    {"no rounding cuts", With([](Settings& s) { s.sRounding = 0; }), 12.345, "12.34"},
    // Cut from the digits that read back as the double, so that a shown text,
    // read back, shows the same again: 0.3 is 0.29999999999999998889...
    {"cut keeps the digits that read back", With([](Settings& s) { s.sDecimals = 1; s.sRounding = 0; }),
     156842099844.3, "156842099844.3"},
    {"cut of a tenth", With([](Settings& s) { s.sDecimals = 1; s.sRounding = 0; s.bLeadingZero = true; }), 0.3, "0.3"},
    {"cut below the tenth decimal", With([](Settings& s) { s.sDecimals = 2; s.sRounding = 0; }), 0.99999999999999, ".99"},
    {"cut of the smallest double", With([](Settings& s) { s.sDecimals = 3; s.sRounding = 0; }), 5e-324, ".000"},
    {"rounding to tens", With([](Settings& s) { s.sDecimals = 0; s.sRounding = 2; }), 15.0, "20"},
    {"rounding to hundreds below the place", With([](Settings& s) { s.sDecimals = 0; s.sRounding = 3; }), 9.0, "0"},
    {"rounding to hundreds carries", With([](Settings& s) { s.sDecimals = 0; s.sRounding = 3; }), int32_t{60}, "100"},
    // Every digit rounded away: no run of zeros is left in front.
    {"rounding every digit away", With([](Settings& s) { s.sDecimals = 0; s.sRounding = 5; }), 1525.0, "0"},
    {"rounding every digit away, decimals", With([](Settings& s) { s.sRounding = 5; s.bLeadingZero = true; }), 1525.0,
     "0.00"},
    {"rounding every digit up", With([](Settings& s) { s.sDecimals = 0; s.sRounding = 5; }), 5525.0, "10000"},
    {"long zero", With([](Settings& s) { s.sDecimals = 0; s.sRounding = 0; }), int32_t{0}, "0"},
    {"suppressed zero", With([](Settings& s) { s.sDecimals = 0; s.sRounding = 0; s.bSuppressZero = true; }), int32_t{0}, ""},
    {"no leading zero", With([](Settings& s) { s.sRounding = 0; }), 0.5, ".50"},
    {"leading zero", With([](Settings& s) { s.sRounding = 0; s.bLeadingZero = true; }), 0.5, "0.50"},
    {"fill left with sign outside",
     With([](Settings& s) { s.sDecimals = 0; s.sFixWidth = 6; s.ucFillSide = XqNumberFilter::kFillLeft; s.cFill = '0'; }),
     int32_t{-12}, "-000012"},
    {"fill right", With([](Settings& s) { s.sDecimals = 0; s.sFixWidth = 6; }), int16_t{12}, "12    "},
    {"point does not count in the width", With([](Settings& s) { s.sFixWidth = 4; s.ucFillSide = XqNumberFilter::kFillLeft; }),
     1.25, " 1.00"},
    {"fixed-width overflow", With([](Settings& s) { s.sDecimals = 0; s.sFixWidth = 6; }), int32_t{1234567}, "******"},
    {"parentheses", With([](Settings& s) { s.ucSign = XqNumberFilter::kSignParenthesis; }), -5.0, "(5.00)"},
    {"prefix outside parentheses", With([](Settings& s) { s.ucSign = XqNumberFilter::kSignParenthesis; s.sPrefix = "$"; }),
     -5.0, "$(5.00)"},
    {"sign after and suffix", With([](Settings& s) { s.ucSign = XqNumberFilter::kSignAfter; s.sSuffix = " kg"; }), -5.0,
     "5.00- kg"},
    {"thousands", With([](Settings& s) { s.sRounding = -2; s.bThousands = true; }), 1234567.89, "1,234,567.89"},
    {"thousands of a short number", With([](Settings& s) { s.bThousands = true; }), int32_t{999}, "999.00"},
    {"missing double", {}, -1e30, "n/a"},
    {"missing long", {}, int32_t{INT32_MIN}, "n/a"},
    {"missing short", {}, int16_t{INT16_MIN}, "n/a"},
    {"largest long", {}, int32_t{INT32_MAX}, "2147483647.00"},
    {"missing text cut to the buffer", {}, -1e30, "n/", 3},
    {"too long for the buffer", {}, 123456.0, "****", 5},
    {"huge value", {}, 1e300, "**********", 64},
    {"many decimals", With([](Settings& s) { s.sDecimals = 40; s.sRounding = 0; }), 0.5,
     ".5000000000000000000000000000000000000000"},
    // Counts as large as a stored setting can hold lay out without overrun.
    {"decimals beyond any buffer", With([](Settings& s) { s.sDecimals = INT16_MAX; }), 1.5, "**********"},
    {"rounding place beyond any number", With([](Settings& s) { s.sRounding = INT16_MAX; }), 1e300, ".00"},
};

// Eight '#' guard bytes follow the usBuffer bytes that FilterValue is allowed to use, so any
// change to the guard means a write past the buffer. std::visit calls the FilterValue overload
// that matches the value's held type: double, int32_t or int16_t.
std::string Show(const XqNumberFilter& f, const Value& v, uint16_t usBuffer) {
  std::string buffer(usBuffer + 8, '#');
  char* p = buffer.data();
  std::visit([&](auto x) { f.FilterValue(p, usBuffer, x); }, v);
  // Nothing is written past the buffer.
  EXPECT_EQ(buffer.substr(usBuffer), std::string(8, '#'));
  return std::string(p);
}

void RunTables() {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.sName);
    EXPECT_EQ(Show(Make(r.settings), r.value, r.usBuffer), r.sExpected);
  }
  // dValue is compared only on rows without a message. On rows with a message, UnfilterValue must
  // throw exactly that text.
  struct Parse {
    const char* sText;
    double dValue;          // when sMessage is null
    const char* sMessage;
  };
  // An empty text parses as -1e30, the same value the layout rows treat as missing. Only decimal
  // notation is accepted, so a hex form, inf, nan, a trailing letter and a comma decimal are
  // refused. A leading blank and a plus sign are accepted, as in " +.5", and overflow past a
  // double is refused for both signs.
  const Parse parses[] = {{"", -1e30, nullptr},
                          {"12.5", 12.5, nullptr},
                          {"-3", -3, nullptr},
                          {"1e3", 1000, nullptr},
                          {"12abc", 0, "Invalid number"},
                          {"12,5", 0, "Invalid number"},
                          {"-", 0, "Invalid number"},
                          // Decimal only: a 0 shown with the suffix "xc" must not read as 12.
                          {"0xc", 0, "Invalid number"},
                          {"-0x1p3", 0, "Invalid number"},
                          {"inf", 0, "Invalid number"},
                          {"nan", 0, "Invalid number"},
                          {" +.5", 0.5, nullptr},
                          {"1e999", 0, "Number is larger then a double"},
                          {"-1e999", 0, "Number is larger then a double"},
                          {nullptr, 0, "Null pointer to the number"}};
  XqNumberFilter f;
  for (const Parse& p : parses) {
    SCOPED_TRACE(p.sText != nullptr ? p.sText : "(null)");
    if (p.sMessage == nullptr) {
      EXPECT_EQ(f.UnfilterValue(p.sText), p.dValue);
    } else {
      EXPECT_EQ(MessageOf([&] { f.UnfilterValue(p.sText); }), p.sMessage);
    }
  }
}

TEST(NumberFilter, LayoutAndParseInTheCLocale) { RunTables(); }

// The test skips rather than fails when the locale cannot be set, so it only runs where that
// locale is installed.
TEST(NumberFilter, LayoutAndParseUnderACommaDecimalLocale) {
  xqtest::CommaDecimalLocale locale({"de_DE.UTF-8"});
  if (!locale.Active()) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  RunTables();
}

// A fixed width must lie in 1..32 and the fill side must be one the filter knows; 3 is refused.
// After the refused calls, GetFixWidth is still false. Sign placement 4 is stored without
// complaint and is refused only when a negative value is laid out, so 5.0 still prints.
TEST(NumberFilter, SettingChecks) {
  XqNumberFilter f;
  EXPECT_EQ(MessageOf([&] { f.SetFixWidthVars(true, 0, 1, ' '); }), "Fix width length out of the range");
  EXPECT_EQ(MessageOf([&] { f.SetFixWidthVars(true, 33, 1, ' '); }), "Fix width length out of the range");
  EXPECT_EQ(MessageOf([&] { f.SetFixWidthVars(true, 32, 3, ' '); }), "Invalid fill side");
  EXPECT_FALSE(f.GetFixWidth());
  f.SetNegativeSignPlacement(4);
  char s[32];
  EXPECT_STREQ(f.FilterValue(s, sizeof s, 5.0), "5.00");
  EXPECT_EQ(MessageOf([&] { f.FilterValue(s, sizeof s, -5.0); }), "Invalid negative sign placement");
}

// The width is turned on with length 5 and fill '0', then turned off. The copy shows length 10 and
// a blank fill, so the fixed-width settings travel only while the width is on. The prefix is
// copied either way.
TEST(NumberFilter, CopyTakesTheFixedWidthOnlyWhenItIsOn) {
  XqNumberFilter f;
  f.SetFixWidthVars(true, 5, XqNumberFilter::kFillLeft, '0');
  f.SetFixWidthVars(false, 0, 0, 0);
  f.SetPrefixVars("$");
  XqNumberFilter copy(f);
  EXPECT_EQ(copy.GetFixWidthLength(), 10);
  EXPECT_EQ(copy.GetFillChar(), ' ');
  EXPECT_STREQ(copy.GetPrefix(), "$");
}

// Write stores the settings under display-name keys. A filter read from that section must lay out
// the same value identically to the one that wrote it.
TEST(NumberFilter, IniKeysRoundTripAndOutOfRangeCountsAreRefused) {
  XqNumberFilter f;
  f.SetDecimals(3);
  f.SetRoundingPlace(-3);
  f.SetFixWidthVars(true, 12, XqNumberFilter::kFillLeft, '_');
  f.SetNegativeSignPlacement(XqNumberFilter::kSignParenthesis);
  f.SetThousandSeparator(true);
  f.SetSuffixVars(" EUR");
  XqIniSection section("Field");
  f.Write(&section);
  EXPECT_STREQ(section.GetString("Number Of Decimal Places", ""), "3");
  EXPECT_STREQ(section.GetString("Negative Sign Placement", ""), "Parenthesis");
  EXPECT_EQ(section.FindKey("Prefix"), -1);  // empty texts write no key
  XqNumberFilter back;
  back.Read(&section);
  char a[64], b[64];
  EXPECT_STREQ(back.FilterValue(a, sizeof a, -12345.6789), f.FilterValue(b, sizeof b, -12345.6789));
  // -12345.6789 rounds at place -3 to 12,345.679. Width 12 counts digits and fill only, so four
  // '_' join eight digits, with the comma and point not counted. The parentheses and the " EUR"
  // suffix go outside that width.
  EXPECT_STREQ(a, "(____12,345.679) EUR");

  XqIniSection bad("Field");
  bad.AddLine("Number of Decimal Places=70000");
  // A count beyond the int16_t range is refused, and the message names the key, the value and the
  // accepted range.
  EXPECT_EQ(MessageOf([&] { back.Read(&bad); }), "\"Number of Decimal Places\" (value=70000) is out of range [-32768, 32767]");

  // An empty fill character reads as a blank, not as a NUL that would end the text.
  XqIniSection empty("Field");
  empty.AddLine("Fix Width=true");
  empty.AddLine("Fix Width Length=6");
  empty.AddLine("Fill Side=Left");
  empty.AddLine("Fill Char=");
  empty.AddLine("Rounding Place=1");
  back.Read(&empty);
  // 42 is filled on the left with four blanks to width 6, the empty fill character having been
  // read as a blank.
  EXPECT_STREQ(back.FilterValue(a, sizeof a, int32_t{42}), "    42");
}

}  // namespace
