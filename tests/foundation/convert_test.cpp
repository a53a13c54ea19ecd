/*
 * Tests text-to-value conversion and the helpers around it. A table of texts per target type
 * checks values, range and format refusals with exact messages, and that a refused conversion
 * leaves its target as it was; the table runs again under a comma-decimal locale. Doubles are
 * compared bit for bit with strtod_l in the C locale over hand-picked and random texts. Further
 * tests cover the digit and integer-text predicates, XqScramble and XqUnscramble with pinned bytes
 * and round trips, argument checks, and the library scramble key.
 */
#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "xqconvert.h"
#include "xqtestsupport.h"

namespace {

// One row: target letter as mapped in Convert, the input, whether leading blanks are allowed, and
// either the expected value or the exact refusal message.
struct Conversion {
  char cTarget;  // field-type letter of the target
  const char* sText;
  bool bAllowBlanks;
  bool bOk;
  double dExpected;      // when bOk
  const char* sMessage;  // when not bOk
};

// The rows pin these rules. Empty text converts to 0 for each target, a trailing blank is refused,
// and a leading space or tab passes only with bAllowBlanks. A leading '+' is accepted, a minus
// sign is refused for unsigned targets even in "-0", and integer targets refuse exponents and
// fractions. For 'L', texts such as "yes", "t", "TRUE" and "1" give 1 in any letter case, while
// other texts like "2" or "yess" give 0 without an error.
const Conversion kConversions[] = {
    {'U', "65535", false, true, 65535, nullptr},
    {'U', "65536", false, false, 0, "\"65536\" does not fit in an unsigned short"},
    {'U', "-1", false, false, 0, "\"-1\" is not a valid unsigned short"},
    {'U', "+7", false, true, 7, nullptr},
    {'S', "+12", false, true, 12, nullptr},
    {'S', "12 ", false, false, 0, "\"12 \" is not a valid short"},
    {'S', " 12", false, false, 0, "\" 12\" is not a valid short"},
    {'S', " 12", true, true, 12, nullptr},
    {'S', "-32768", false, true, -32768, nullptr},
    {'S', "-32769", false, false, 0, "\"-32769\" does not fit in a short"},
    {'S', "32768", false, false, 0, "\"32768\" does not fit in a short"},
    {'I', "-2147483648", false, true, -2147483648.0, nullptr},
    {'I', "2147483648", false, false, 0, "\"2147483648\" does not fit in a long"},
    {'I', "1e3", false, false, 0, "\"1e3\" is not a valid long"},
    {'I', "12.5", false, false, 0, "\"12.5\" is not a valid long"},
    {'I', "\t-4", true, true, -4, nullptr},
    {'W', "4294967295", false, true, 4294967295.0, nullptr},
    {'W', "4294967296", false, false, 0, "\"4294967296\" does not fit in an unsigned long"},
    {'W', "-0", false, false, 0, "\"-0\" is not a valid unsigned long"},
    {'W', "99999999999999999999", false, false, 0, "\"99999999999999999999\" does not fit in an unsigned long"},
    {'N', "1e3", false, true, 1000, nullptr},
    {'N', "2.5", false, true, 2.5, nullptr},
    {'N', "-0.125", false, true, -0.125, nullptr},
    {'N', "2,5", false, false, 0, "\"2,5\" is not a valid double"},
    {'N', "12 ", false, false, 0, "\"12 \" is not a valid double"},
    {'N', "\t12", false, false, 0, "\"\t12\" is not a valid double"},
    {'N', " 1.5", true, true, 1.5, nullptr},
    {'N', "abc", false, false, 0, "\"abc\" is not a valid double"},
    {'N', "", false, true, 0, nullptr},
    {'W', "", false, true, 0, nullptr},
    {'I', "", false, true, 0, nullptr},
    {'U', "", false, true, 0, nullptr},
    {'S', "", false, true, 0, nullptr},
    {'L', "", false, true, 0, nullptr},
    {'L', "yes", false, true, 1, nullptr},
    {'L', "Yes", false, true, 1, nullptr},
    {'L', "t", false, true, 1, nullptr},
    {'L', "TRUE", false, true, 1, nullptr},
    {'L', "1", false, true, 1, nullptr},
    {'L', "no", false, true, 0, nullptr},
    {'L', "0", false, true, 0, nullptr},
    {'L', "2", false, true, 0, nullptr},
    {'L', "yess", false, true, 0, nullptr},
    {'L', " y", false, false, 0, "No preceding whitespace permitted in \" y\""},
    {'L', " \ty", true, true, 1, nullptr},
};

// Converts into the target named by the letter; returns the value as a
// double. Every target starts at 99 so that a failure can show it untouched.
double Convert(char cTarget, const char* sText, bool bAllowBlanks, bool& bUnchanged) {
  // Each case starts its target at 99 and rethrows after noting whether the failed call left the
  // target unchanged.
  switch (cTarget) {
    case 'N': {
      double v = 99;
      try {
        XqConvertValue(v, sText, bAllowBlanks);
      } catch (...) {
        bUnchanged = v == 99;
        throw;
      }
      return v;
    }
// The integer targets repeat the double case with their own type; the result widens to double, so
// 4294967295 and -2147483648 compare exactly.
#define XQ_INTEGER_CASE(letter, T)            \
  case letter: {                              \
    T v = 99;                                 \
    try {                                     \
      XqConvertValue(v, sText, bAllowBlanks); \
    } catch (...) {                           \
      bUnchanged = v == 99;                   \
      throw;                                  \
    }                                         \
    return v;                                 \
  }
      XQ_INTEGER_CASE('W', uint32_t)
      XQ_INTEGER_CASE('I', int32_t)
      XQ_INTEGER_CASE('U', uint16_t)
      XQ_INTEGER_CASE('S', int16_t)
#undef XQ_INTEGER_CASE
    case 'L': {
      // A bool cannot hold 99, so it starts true, and "unchanged" means it is still true after the
      // refusal.
      bool v = true;
      try {
        XqConvertValue(v, sText, bAllowBlanks);
      } catch (...) {
        bUnchanged = v;
        throw;
      }
      return v ? 1 : 0;
    }
  }
  ADD_FAILURE() << "unknown target " << cTarget;
  return 0;
}

void RunConversionTable() {
  for (const Conversion& c : kConversions) {
    // The trace names the letter, the text and the blanks flag, so a failing row can be found.
    SCOPED_TRACE(std::string(1, c.cTarget) + " \"" + c.sText + "\"" + (c.bAllowBlanks ? " allow blanks" : ""));
    bool bUnchanged = false;
    try {
      double d = Convert(c.cTarget, c.sText, c.bAllowBlanks, bUnchanged);
      EXPECT_TRUE(c.bOk) << "converted to " << d;
      if (c.bOk) {
        EXPECT_EQ(d, c.dExpected);
      }
    } catch (XqMalformedDataException& e) {
      ASSERT_FALSE(c.bOk) << e.GetErrorMessage();
      EXPECT_STREQ(e.GetErrorMessage(), c.sMessage);
      EXPECT_EQ(e.GetTypeLetter(), c.cTarget);
      EXPECT_STREQ(e.GetText().GetCString(), c.sText);
      EXPECT_STREQ(e.GetClassName(), c.cTarget == 'L' ? "XqConvertValue" : "XqConvertValue()");
      EXPECT_EQ(e.GetLevel(), 0);
      EXPECT_TRUE(bUnchanged);
    }
  }
}

TEST(ConvertValue, Table) { RunConversionTable(); }

TEST(ConvertValue, TableUnderCommaDecimalLocale) {
  // Makes the comma the decimal separator when one of the listed locales exists; the rows must
  // still give the same results, so "2,5" stays refused and "2.5" converts.
  xqtest::CommaDecimalLocale locale(
      {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"});
  if (!locale.Active()) GTEST_SKIP() << "no comma-decimal locale installed";
  RunConversionTable();
}

// A double from text is what strtod gives in the C locale, blanks and all,
// whichever way the conversion goes: the same bits, or the same refusal.
// Awkward texts by hand, then random plain and near-plain decimal texts.
TEST(ConvertValue, DoubleIsStrtodOfTheCLocale) {
  // A C-locale handle built once and reused for every check, so the reference parse ignores the
  // process locale.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const auto check = [](const std::string& sText, bool bAllowBlanks) {
    SCOPED_TRACE("\"" + sText + "\"" + (bAllowBlanks ? " allow blanks" : ""));
    char* pEnd = nullptr;
    const double dExpected = strtod_l(sText.c_str(), &pEnd, c);
    // Only a leading space or tab counts as a blank here; for any other leading whitespace the
    // expected outcome is whatever strtod_l accepts or stops on.
    const bool bRefused = *pEnd != '\0' || (!bAllowBlanks && (sText[0] == ' ' || sText[0] == '\t'));
    double d = 99;
    try {
      XqConvertValue(d, sText.c_str(), bAllowBlanks);
      ASSERT_FALSE(bRefused) << "converted to " << d;
      // Comparing bit patterns tells -0 from 0, which == would not.
      uint64_t a = 0, b = 0;
      std::memcpy(&a, &d, 8);
      std::memcpy(&b, &dExpected, 8);
      EXPECT_EQ(a, b) << d << " against " << dExpected;
    } catch (XqMalformedDataException& e) {
      ASSERT_TRUE(bRefused) << e.GetErrorMessage();
      EXPECT_EQ(std::string(e.GetErrorMessage()), "\"" + sText + "\" is not a valid double");
      EXPECT_EQ(d, 99);
    }
  };
  // Hand-picked texts around signs, exponents, very large and very small magnitudes, hex, inf and
  // nan spellings and separators; each is tried with and without blanks allowed.
  const char* const kTexts[] = {
      "0", "-0", "00", "007", "1", "-1", "12", "1.", "-1.", "1.5", ".5", "-.5", "+5", "+-5", "-+5", "--5", "-",
      "", " ", "1e5", "1E5", "1e+5", "1e-5", "1e", "1e+", "1.e3", "1.5e", "-1.5E-3", "1e308", "1.8e308", "1e309",
      "-1e309", "1e-307", "2.2250738585072011e-308", "2.2250738585072014e-308", "4.9e-324", "2e-324", "1e-400",
      "-1e-400", "0.1", "0.30000000000000004", "9007199254740993", "9007199254740992.5",
      "123456789012345678901234567890", "0.000000000000000000000000000001234567890123456789",
      "1797693134862315708145274237317043567981e269", "17976931348623158e292", "179769313486231581e291",
      "0x1A", "0X1p3", "-0x10", "0x", "inf", "-inf", "INF", "infinity", "nan", "-nan", "NaN(123)", "1nan",
      " 12", "\t12", "12 ", "\n12", "\r12", "1,5", "2,5", "1_000", "1'000", "12abc", "1.2.3", "1e5e5", "1e5.5",
      "0e0", "0e-99999", "1e99999", "1e-99999", "00000000000000000000000000001", "1.00000000000000011102230246251565"};
  for (const char* s : kTexts)
    for (bool bAllowBlanks : {false, true}) check(s, bAllowBlanks);
  // Random texts from the characters of a decimal number, and a few others.
  std::mt19937 random(20261215);
  // Digits are repeated so that most characters drawn are digits; sizeof minus one leaves out the
  // terminating zero.
  const char kChars[] = "0123456789012345678901234567890123456789..eE-+ x";
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int n = 1 + static_cast<int>(random() % 24);
    for (int k = 0; k < n; ++k) s.push_back(kChars[random() % (sizeof kChars - 1)]);
    // Odd iterations allow blanks, even ones do not.
    check(s, (i & 1) != 0);
  }
  // Plain decimals of every length, with and without a point and exponent.
  for (int i = 0; i < 20000; ++i) {
    std::string s = (random() & 1) ? "-" : "";
    const int n = 1 + static_cast<int>(random() % 40);
    for (int k = 0; k < n; ++k) s.push_back(static_cast<char>('0' + random() % 10));
    // The point goes at a position from 1 to the length, so never before the first character, and
    // it may end the text as in "12.".
    if (random() & 1) s.insert(s.size() - random() % s.size(), ".");
    if (s.back() == '-' ) s.push_back('1');
    // The exponent ranges from -350 to 349.
    if (random() & 1) s += "e" + std::to_string(static_cast<int>(random() % 700) - 350);
    check(s, true);
  }
}

// The call path names the overload with its parameter types; a null text throws even when blanks
// are allowed.
TEST(ConvertValue, FailureCarriesCallPathAndNullIsRefused) {
  int16_t s = 0;
  try {
    XqConvertValue(s, "x", false);
    FAIL();
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetCallpath(), "XqConvertValue(short &, const char *, bool) of xqconvert");
  }
  double d = 0;
  EXPECT_THROW(XqConvertValue(d, nullptr, true), XqException);
}

TEST(DigitTests, Table) {
  // XqIsDigitChar accepts the terminating zero as well as '0' to '9'.
  EXPECT_TRUE(XqIsDigitChar('\0'));
  EXPECT_TRUE(XqIsDigitChar('0'));
  EXPECT_TRUE(XqIsDigitChar('9'));
  EXPECT_FALSE(XqIsDigitChar('a'));
  EXPECT_FALSE(XqIsDigitChar(' '));

  struct Case {
    const char* sText;
    bool bAllowBlanks;
    bool bInteger;
    bool bUnsigned;
  };
  // An empty text or a lone '+' counts as integer and unsigned, and a leading '-' makes a text
  // integer but not unsigned. A trailing blank, an exponent, or a sign after digits fails both.
  // Leading whitespace (space, tab, CR, LF) passes only with blanks allowed.
  const Case cases[] = {
      {"", false, true, true},      {"123", false, true, true},  {"+1", false, true, true},
      {"-1", false, true, false},   {"+", false, true, true},    {"1-2", false, false, false},
      {"--1", false, false, false}, {" 1", false, false, false}, {" \t\r\n1", true, true, true},
      {" -1", true, true, false},   {"1 ", true, false, false},  {"1e3", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.sText + "\"");
    EXPECT_EQ(XqIsIntegerText(c.sText, c.bAllowBlanks), c.bInteger);
    EXPECT_EQ(XqIsUnsignedText(c.sText, c.bAllowBlanks), c.bUnsigned);
  }
}

TEST(Scramble, KnownBytesAndRoundTrip) {
  // Pins the stored form: complement plus key, then the exchange passes.
  char buffer[] = "Velmora!";
  XqScramble(buffer, 8, "abc");
  const unsigned char expected[] = {0xF3, 0x0A, 0xFC, 0xF2, 0xF0, 0xF6, 0x40, 0xFF};
  EXPECT_EQ(std::memcmp(buffer, expected, 8), 0);
  XqUnscramble(buffer, 8, "abc");
  EXPECT_STREQ(buffer, "Velmora!");

  // For each key and each length from 0 to 40, scrambling must change a non-empty buffer, must not
  // touch the spare byte after it, and unscrambling must restore it exactly.
  for (const char* key : {"k", "ab", "SilverHarbour", "\xff\x80z"}) {
    for (int n = 0; n <= 40; ++n) {
      // One spare byte keeps data() a real pointer for the empty buffer.
      std::vector<char> original(n + 1), work(n + 1);
      for (int i = 0; i <= n; ++i) original[i] = static_cast<char>(i * 37 + 11);
      work = original;
      XqScramble(work.data(), static_cast<uint16_t>(n), key);
      EXPECT_EQ(work[n], original[n]) << "wrote past the buffer";
      if (n > 0) {
        EXPECT_NE(work, original) << key << " " << n;
      }
      XqUnscramble(work.data(), static_cast<uint16_t>(n), key);
      EXPECT_EQ(work, original) << key << " " << n;
    }
  }
}

TEST(Scramble, OneLetterKeyOnlyComplementsAndAdds) {
  // With a one-letter key each byte becomes key plus 255 minus the byte, modulo 256, so 0, 1 and 2
  // give 4, 3 and 2.
  char buffer[] = {0, 1, 2};
  XqScramble(buffer, 3, "\x05");
  EXPECT_EQ(static_cast<unsigned char>(buffer[0]), 4);  // 5 + 255 - 0, mod 256
  EXPECT_EQ(static_cast<unsigned char>(buffer[1]), 3);
  EXPECT_EQ(static_cast<unsigned char>(buffer[2]), 2);
}

TEST(Scramble, BadArgumentsAreRefused) {
  char buffer[4] = {};
  // A null key or a null buffer gives the same message and class name; an empty key is refused
  // too.
  for (auto call : {+[](char* p) { XqScramble(p, 4, nullptr); }, +[](char*) { XqScramble(nullptr, 4, "k"); },
                    +[](char* p) { XqUnscramble(p, 4, nullptr); }}) {
    try {
      call(buffer);
      ADD_FAILURE();
    } catch (XqException& e) {
      EXPECT_STREQ(e.GetErrorMessage(), "Invalid (null) parameter");
      EXPECT_STREQ(e.GetClassName(), "XqFileRecord");
    }
  }
  EXPECT_THROW(XqScramble(buffer, 4, ""), XqException);
}

// The key is global library state, so the test ends by setting the key it started with, for later
// tests.
TEST(Scramble, LibraryKeySetting) {
  EXPECT_STREQ(XqGetScrambleKey(), "SilverHarbour");
  EXPECT_THROW(XqSetScrambleKey(""), XqException);
  EXPECT_THROW(XqSetScrambleKey(nullptr), XqException);
  XqSetScrambleKey("OtherKey");
  EXPECT_STREQ(XqGetScrambleKey(), "OtherKey");
  XqSetScrambleKey("SilverHarbour");
  EXPECT_STREQ(XqGetScrambleKey(), "SilverHarbour");
}

}  // namespace
