/*
 * Tests XqString and the free char-buffer helpers. Covered are the capacity growth rule, typed
 * appends and printf in the C locale, appends and edits whose source lies inside the string's own
 * buffer, bounds checks and their messages, searching, substrings, insertion, removal, replacement
 * and the counted stream form. Failure wraps a call that must throw an XqException and returns its
 * message, call path and class name, so tables of cases can be checked against exact texts.
 * VectorStream supplies Read and Write over a byte vector for the stream round trip.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "xqstream.h"
#include "xqstring.h"
#include "xqtestsupport.h"
#include "xqutil.h"

namespace {

struct Caught {
  std::string message, callpath, className;
};

// Runs f, which must throw an XqException.
Caught Failure(const std::function<void()>& f) {
  try {
    f();
  } catch (XqException& e) {
    return {e.GetErrorMessage(), e.GetCallpath(), e.GetClassName()};
  }
  // Reached only when f returned normally. The empty result then also fails the caller's
  // comparisons.
  ADD_FAILURE() << "no exception";
  return {};
}

TEST(StringCapacity, GrowthRule) {
  XqString s;
  // A new string starts with 64 bytes and grows in steps of 32.
  EXPECT_EQ(s.GetCapacity(), 64u);
  EXPECT_EQ(s.GetGranularity(), 32u);
  s.Append(std::string(63, 'a').c_str());
  EXPECT_EQ(s.GetCapacity(), 64u);  // 63 characters and the NUL fit
  s << 'b';
  EXPECT_EQ(s.GetCapacity(), 160u);  // 64 + max(64, 1 + 0), rounded up
  EXPECT_EQ(s.GetLength(), 64u);

  XqString t;
  t.Append(std::string(100, 'x').c_str());
  EXPECT_EQ(t.GetCapacity(), 224u);
  XqString copy(t);
  EXPECT_EQ(copy.GetCapacity(), 128u);  // a copy is sized for its text, as an assignment is
  t.Clear();
  EXPECT_EQ(t.GetCapacity(), 224u);  // nothing shrinks

  XqString big;
  big.Append(std::string(5000, 'x').c_str());  // growth beyond the text capped at 1024
  EXPECT_EQ(big.GetCapacity(), (64u + 5000u + 1024u + 1u) / 32u * 32u + 32u);

  XqString assigned;
  assigned = std::string(100, 'y').c_str();  // length at least the capacity: sized for it
  EXPECT_EQ(assigned.GetCapacity(), 128u);
  EXPECT_EQ(assigned.GetLength(), 100u);

  XqResizableChunk chunk;
  s.ResizeStringBuffer(chunk, 100);
  // A buffer for 100 characters gets (100 + 1) / 32 * 32 + 32 = 128 bytes, the same rounding as
  // the copy and the assignment above.
  EXPECT_EQ(chunk.GetSize(), 128u);
  // A zero length and a null source are both refused, and each message names the parameter.
  Caught e = Failure([&] { s.ResizeStringBuffer(chunk, 0); });
  EXPECT_EQ(e.message, "lNewLength, value=0, must be greater than 0.");
  EXPECT_EQ(e.callpath, "ResizeStringBuffer() of XqString");
  e = Failure([&] { s.Append(static_cast<const char*>(nullptr)); });
  EXPECT_EQ(e.message, "null pointer: pString");
  EXPECT_EQ(e.callpath, "Append(char *) of XqString");
}

TEST(StringAppend, TypedValuesInTheCLocale) {
  // Each row appends to a new string. Integers print in decimal and doubles with six decimals as
  // "%f" does, so -0.0000004 keeps its sign as "-0.000000". The row with 40 appends "1" and then
  // "40"; no shift takes place.
  struct Row {
    std::function<void(XqString&)> append;
    const char* expected;
  } rows[] = {
      {[](XqString& s) { s << static_cast<int16_t>(3); }, "3"},
      {[](XqString& s) { s.Append(static_cast<int16_t>(-32768)); }, "-32768"},
      {[](XqString& s) { s << static_cast<int32_t>(-12); }, "-12"},
      {[](XqString& s) { s.Append(INT32_MIN); }, "-2147483648"},
      {[](XqString& s) { s << static_cast<uint16_t>(65535); }, "65535"},
      {[](XqString& s) { s << UINT32_MAX; }, "4294967295"},
      {[](XqString& s) { s << static_cast<unsigned long long>(1) << 40; }, "140"},
      {[](XqString& s) { s << 2.5; }, "2.500000"},
      {[](XqString& s) { s << -0.0000004; }, "-0.000000"},
      {[](XqString& s) { s << 1e20; }, "100000000000000000000.000000"},
      {[](XqString& s) { s << true << false; }, "truefalse"},
      {[](XqString& s) { s += 'x'; s += static_cast<int16_t>(7); s += "yz"; }, "x7yz"},
      {[](XqString& s) { s << "ab" << XqStringNewLine << "c"; }, "ab\r\nc"},
      {[](XqString& s) { s << "ab" << XqStringClear << "c"; }, "c"},
      {[](XqString& s) { s = 0.25; }, "0.250000"},
  };
  for (const Row& r : rows) {
    XqString s;
    r.append(s);
    EXPECT_STREQ(s.GetCString(), r.expected);
  }
  XqString huge;
  // In fixed notation DBL_MAX has over 300 integer digits, so the buffer must grow far past its
  // start.
  huge << DBL_MAX;
  EXPECT_GT(huge.GetLength(), 300u);
  EXPECT_TRUE(huge.EndsWith(".000000"));
}

TEST(StringAppend, NumbersIgnoreACommaDecimalLocale) {
  // Switches to the first available locale from the list; the test is skipped when none is
  // installed.
  xqtest::CommaDecimalLocale locale({"de_DE.UTF-8", "de_DE.utf8"});
  if (!locale.Active()) GTEST_SKIP() << "no comma-decimal locale installed";
  XqString s;
  s << 2.5 << ' ';
  // Appends the string's own text after itself, doubling "2.500000 ".
  s.Append(s.GetCString());
  XqString f;
  f.printf("%.2f|%g", 1.25, 0.5);
  // Restored before checking, so only the formatting runs under the comma locale.
  locale.Restore();
  // Both the appended doubles and printf use a decimal point despite the locale.
  EXPECT_STREQ(s.GetCString(), "2.500000 2.500000 ");
  EXPECT_STREQ(f.GetCString(), "1.25|0.5");
}

TEST(StringAppend, SelfAndOverlappingSources) {
  XqString s("abc");
  s << s;
  s += s;
  EXPECT_STREQ(s.GetCString(), "abc");  // a string appended to itself stays as it is

  // A source inside the buffer survives the growth that it causes.
  XqString t(std::string(60, 'q').c_str());
  // Appends the last 50 of its own 60 characters, giving 110 characters, which is beyond the
  // 64-byte start.
  t.Append(t.GetCString() + 10);
  EXPECT_EQ(t.GetLength(), 110u);
  EXPECT_EQ(std::string(t.GetCString()), std::string(110, 'q'));

  XqString u("0123456789");
  // Inserts "56789", the tail from offset 5, at position 2, giving "01" + "56789" + "23456789".
  u.Insert(u.GetCString() + 5, 2);
  EXPECT_STREQ(u.GetCString(), "015678923456789");
  // Offset 10 of "015678923456789" is "56789", so the assignment copies from the string's own
  // buffer.
  u = u.GetCString() + 10;
  EXPECT_STREQ(u.GetCString(), "56789");
}

TEST(StringAccess, BoundsAndMessages) {
  XqString s("abc");
  const XqString& c = s;
  EXPECT_EQ(s.GetCharAt(2), 'c');
  // A const index of 3 reads the terminating NUL, while GetCharAt allows only 0..2.
  EXPECT_EQ(c[3], '\0');
  // Writing a NUL at index 3 is allowed; index 4 is refused, as the rows below show.
  s[3] = '\0';
  s[1] = 'X';
  EXPECT_STREQ(s.GetCString(), "aXc");
  XqString empty;
  // Ranges in the messages are inclusive. GetCharAt covers 0 to length-1, which gives [0, -1] for
  // an empty string, and operator[] also admits the index of the NUL.
  struct Row {
    std::function<void()> call;
    const char* message;
    const char* callpath;
  } rows[] = {
      {[&] { s.GetCharAt(3); }, "index (value=3) is out of range, [0, 2]", "GetCharAt() of XqString"},
      {[&] { empty.GetCharAt(0); }, "index (value=0) is out of range, [0, -1]", "GetCharAt() of XqString"},
      {[&] { (void)c[4]; }, "index (value=4) is out of range, [0, 3]", "operator[]() of XqString"},
      {[&] { s[4] = 'x'; }, "index (value=4) is out of range, [0, 3]", "operator[]() of XqString"},
  };
  for (const Row& r : rows) {
    Caught e = Failure(r.call);
    EXPECT_EQ(e.message, r.message);
    EXPECT_EQ(e.callpath, r.callpath);
    EXPECT_EQ(e.className, "XqString");
  }
}

TEST(StringAccess, WritingOverTheLastNulKeepsTheTextTerminated) {
  XqString s(std::string(63, 'a').c_str());
  ASSERT_EQ(s.GetCapacity(), 64u);
  s[63] = 'b';  // the NUL in the buffer's last byte
  EXPECT_EQ(std::string(s.GetCString()), std::string(63, 'a') + "b");
  // Writing a character over the last NUL grows the buffer, so a new NUL fits after it.
  EXPECT_GT(s.GetCapacity(), 64u);
}

TEST(StringSearch, Find) {
  XqString s("abcabc");
  // With last set, the result is the last match at or after start, so "abc" searched from 1 is
  // found at 3. An empty text is found at the start itself, even at the end (6), while any other
  // text starting at 6 is not found. A start past the length throws.
  struct Row {
    const char* text;
    uint32_t start;
    bool last;
    uint32_t expected;
  } rows[] = {
      {"bc", 0, false, 1}, {"bc", 2, false, 4}, {"bc", 0, true, 4}, {"abc", 1, true, 3},
      {"x", 0, false, XqString::kNotFound}, {"", 6, false, 6}, {"", 2, false, 2}, {"c", 6, false, XqString::kNotFound},
  };
  for (const Row& r : rows)
    EXPECT_EQ(s.Find(r.text, r.start, r.last), r.expected) << r.text << " " << r.start << " " << r.last;
  EXPECT_EQ(s.Find('z'), 0xFFFFFFFFu);
  EXPECT_EQ(s.Find('a', 1), 3u);
  EXPECT_EQ(s.Find(XqString("ca")), 2u);

  Caught past = Failure([&] { s.Find("a", 7); });
  EXPECT_EQ(past.message, "lStart (value=7) is past end of string (length=6)");
  EXPECT_EQ(past.callpath, "Find() of XqString");
  EXPECT_EQ(Failure([&] { s.Find(static_cast<const char*>(nullptr)); }).message, "null pointer: sString");
}

TEST(StringSearch, EndsBeginsAndOrder) {
  XqString s("path.txt");
  EXPECT_TRUE(s.BeginsWith("pa"));
  EXPECT_TRUE(s.BeginsWith(""));
  EXPECT_FALSE(s.BeginsWith("path.txt2"));
  EXPECT_TRUE(s.EndsWith(".txt"));
  EXPECT_FALSE(s.EndsWith("xpath.txt"));
  EXPECT_TRUE(s.EndsWith('t'));
  // An empty string does not end with NUL, although its buffer holds one.
  EXPECT_FALSE(XqString().EndsWith('\0'));
  EXPECT_EQ(Failure([&] { s.EndsWith(static_cast<const char*>(nullptr)); }).message, "null pointer: sString");

  EXPECT_TRUE(s == "path.txt");
  // Comparing with a null pointer gives false and does not throw.
  EXPECT_FALSE(s == nullptr);
  EXPECT_TRUE(s == XqString("path.txt"));
  EXPECT_TRUE(XqString("ab") < XqString("abc"));
  EXPECT_TRUE(XqString("z") < XqString("\x80"));  // unsigned bytes
  EXPECT_FALSE(XqString("abc") < XqString("abc"));
}

TEST(StringEdit, Substring) {
  XqString s("abcdef");
  // A count of -1 takes the rest of the string, and start may equal the length to give an empty
  // result.
  struct Row {
    int32_t start, count;
    const char* expected;
  } ok[] = {{2, -1, "cdef"}, {6, 0, ""}, {0, 6, "abcdef"}, {1, 2, "bc"}};
  for (const Row& r : ok) EXPECT_STREQ(s.GetSubstring(r.start, r.count).GetCString(), r.expected);

  // A piece of a long text holds its own length only, however it is copied
  // on: a selection of thousands of items split into tokens must not keep a
  // buffer of the whole selection per token.
  XqString whole(std::string(100000, 'x').c_str());
  // Eleven bytes would round to 32, yet the result still has the 64 bytes a new string starts
  // with.
  EXPECT_EQ(whole.GetSubstring(5, 10).GetCapacity(), 64u);
  XqString copied(whole.GetSubstring(99000, -1));
  EXPECT_EQ(copied.GetLength(), 1000u);
  // 1000 characters plus the NUL round to 992 + 32 = 1024.
  EXPECT_EQ(copied.GetCapacity(), 1024u);
  XqString* pClone = whole.GetSubstring(0, 3).Clone();
  // Clone returns a new heap string, which the caller deletes.
  EXPECT_EQ(pClone->GetCapacity(), 64u);
  EXPECT_STREQ(pClone->GetCString(), "xxx");
  delete pClone;

  // A negative start gets the same message as a start past the length. A count of 5 from position
  // 2 exceeds the 6 - 2 = 4 characters left.
  struct Bad {
    int32_t start, count;
    const char* message;
  } bad[] = {
      {7, 0, "lStart (value=7) must not be greater than GetLength (value=6)"},
      {-1, 0, "lStart (value=-1) must not be greater than GetLength (value=6)"},
      {2, 5, "Substring length (value=5) must be less than or equal to GetLength (value=6) minus lStart (value=2)."},
  };
  for (const Bad& r : bad) {
    Caught e = Failure([&] { s.GetSubstring(r.start, r.count); });
    EXPECT_EQ(e.message, r.message);
    EXPECT_EQ(e.callpath, "GetSubstring() of XqString");
  }
}

TEST(StringEdit, InsertRemoveTruncate) {
  // A row with neither expected text nor message is the 100-character insert, which the loop's
  // last branch checks. Remove(6, 0) at the very end is allowed, and a count of 0xFFFFFFFF prints
  // as -1. Deblank also drops the trailing \x01. ToUpper leaves the 0xE9 byte unchanged.
  // Copy(nullptr) empties the string.
  struct Row {
    std::function<void(XqString&)> edit;
    const char* expected;  // null: the edit must throw this message (below)
    const char* message;
  } rows[] = {
      {[](XqString& s) { s.Insert("XY", 0); }, "XYabcdef", nullptr},
      {[](XqString& s) { s.Insert("XY", 6); }, "abcdefXY", nullptr},
      {[](XqString& s) { s.Insert(std::string(100, 'i').c_str(), 3); }, nullptr, nullptr},
      {[](XqString& s) { s.Insert("X", 7); }, nullptr, "lPosition (value=7) is invalid for string of length=6."},
      {[](XqString& s) { s.Insert("X", -1); }, nullptr, "lPosition (value=-1) is invalid for string of length=6."},
      {[](XqString& s) { s.Insert(nullptr, 0); }, nullptr, "null pointer: pString"},
      {[](XqString& s) { s.Remove(1, 2); }, "adef", nullptr},
      {[](XqString& s) { s.Remove(6, 0); }, "abcdef", nullptr},
      {[](XqString& s) { s.Remove(4, 3); }, nullptr, "Cannot remove 3 characters starting at position 4 from string of length 6."},
      {[](XqString& s) { s.Remove(1, 0xFFFFFFFFu); }, nullptr,
       "Cannot remove -1 characters starting at position 1 from string of length 6."},
      {[](XqString& s) { s.Truncate(2); }, "ab", nullptr},
      {[](XqString& s) { s.Truncate(7); }, nullptr, "ulLength (value=7) must not be greater than string length (value=6)."},
      {[](XqString& s) { s.RemoveAll('c'); s.RemoveAll('a'); }, "bdef", nullptr},
      {[](XqString& s) { s = " \tab c\x01 "; s.Deblank(); }, "ab c", nullptr},
      {[](XqString& s) { s = "aZ-q\xe9"; s.ToUpper(); }, "AZ-Q\xe9", nullptr},
      {[](XqString& s) { s.Copy(nullptr); }, "", nullptr},
  };
  for (const Row& r : rows) {
    XqString s("abcdef");
    if (r.message) {
      Caught e = Failure([&] { r.edit(s); });
      EXPECT_EQ(e.message, r.message);
      EXPECT_STREQ(s.GetCString(), "abcdef");  // unchanged by a failed check
    } else if (r.expected) {
      r.edit(s);
      EXPECT_STREQ(s.GetCString(), r.expected);
    } else {
      r.edit(s);
      EXPECT_EQ(std::string(s.GetCString()), "abc" + std::string(100, 'i') + "def");
    }
  }
  XqString s("abc");
  // Truncate's error names it in the call path.
  Caught e = Failure([&] { s.Truncate(9); });
  EXPECT_EQ(e.callpath, "Truncate() of XqString");
}

TEST(StringEdit, Replace) {
  struct Row {
    const char* text;
    const char* original;
    const char* with;
    bool all;
    const char* expected;
  } rows[] = {
      {"C:\\data\\run\\a.txt", "\\", "/", true, "C:/data/run/a.txt"},
      {"C:\\data\\run\\a.txt", "\\", "/", false, "C:/data\\run\\a.txt"},
      {"aaa", "a", "aa", true, "aaaaaa"},  // the replacement is not searched again
      {"abab", "ab", "", true, ""},
      {"xyz", "q", "r", true, "xyz"},
      {"xyz", "", "r", true, "xyz"},  // an empty searched text is never found
      {"one two", "one", "three", false, "three two"},
  };
  for (const Row& r : rows) {
    XqString s(r.text);
    s.Replace(r.original, r.with, r.all);
    EXPECT_STREQ(s.GetCString(), r.expected) << r.text;
  }
  XqString s("abab");
  // Searches for "ab" (offset 2) and replaces it with "abab" (the whole text); both are read from
  // the buffer being rewritten. Two matches give "abababab".
  s.Replace(s.GetCString() + 2, s.GetCString(), true);  // both texts inside the buffer
  EXPECT_STREQ(s.GetCString(), "abababab");
  EXPECT_EQ(Failure([&] { s.Replace(nullptr, "x", true); }).message, "null pointer: sOriginal");
  Caught e = Failure([&] { s.Replace("x", nullptr, true); });
  EXPECT_EQ(e.message, "null pointer: sReplace");
  EXPECT_EQ(e.callpath, "Replace() of XqString");
}

TEST(StringPrintf, FormatsGrowsAndReadsItsOwnText) {
  XqString s("ab");
  // Both arguments point into the string's own buffer, which the result overwrites.
  s.printf("%s-%s", s.GetCString(), s.GetCString());
  EXPECT_STREQ(s.GetCString(), "ab-ab");
  // 200 digits, "|" and the 5 characters of "ab-ab" make 206. The capacity has room for the NUL
  // and stays a multiple of 32.
  s.printf("%0200d|%s", 7, s.GetCString());
  EXPECT_EQ(s.GetLength(), 206u);
  EXPECT_TRUE(s.EndsWith("7|ab-ab"));
  EXPECT_GE(s.GetCapacity(), 207u);
  EXPECT_EQ(s.GetCapacity() % 32u, 0u);
  s.printf("%d%%", 5);
  EXPECT_STREQ(s.GetCString(), "5%");
}

TEST(StringPrintf, OutsideTextIsNeverAFormat) {
  XqString s("x");
  const char* sName = "%s%n%d";  // e.g. a file name
  s.printf("%s", sName);
  EXPECT_STREQ(s.GetCString(), "%s%n%d");
  // operator<< also appends the text as it is, with no formatting.
  s << sName;
  EXPECT_STREQ(s.GetCString(), "%s%n%d%s%n%d");
}

TEST(CharBuffers, Deblank) {
  // Spaces, tabs, CR and LF are trimmed, while the 0xA0 byte is kept. The two flags choose which
  // ends are trimmed, and an all-blank or empty text becomes empty.
  struct Row {
    const char* text;
    bool start, end;
    const char* expected;
  } rows[] = {
      {"  ab c \t\r\n", true, true, "ab c"}, {" \t \t", true, true, ""}, {"", true, true, ""},
      {"  ab  ", true, false, "ab  "},       {"  ab  ", false, true, "  ab"}, {"\xa0x\xa0", true, true, "\xa0x\xa0"},
  };
  for (const Row& r : rows) {
    char sBuffer[32];
    std::strcpy(sBuffer, r.text);
    // XqDeblank works in place and returns its argument.
    EXPECT_EQ(XqDeblank(sBuffer, r.start, r.end), sBuffer);
    EXPECT_STREQ(sBuffer, r.expected) << '"' << r.text << '"';
  }
  Caught e = Failure([] { XqDeblank(nullptr, true, true); });
  EXPECT_EQ(e.message, "null pointer: sString");
  // For this free function the class name in the error is the function's own name.
  EXPECT_EQ(e.className, "XqDeblank");
}

TEST(CharBuffers, CopyString) {
  char* p = nullptr;
  XqCopyString(&p, "abc", 4);
  EXPECT_STREQ(p, "abc");
  std::strcat(p, "defg");  // the 4 extra bytes are usable
  EXPECT_STREQ(p, "abcdefg");
  char* pSame = p;
  EXPECT_EQ(XqCopyString(&p, p), pSame);  // own text: nothing released
  EXPECT_STREQ(p, "abcdefg");
  XqCopyString(&p, p + 3);  // a source inside the old block
  EXPECT_STREQ(p, "defg");
  // A null source leaves an empty string.
  XqCopyString(&p, nullptr, 2);
  EXPECT_STREQ(p, "");
  XqFree(p);

  Caught e = Failure([] { XqCopyString(nullptr, "x"); });
  EXPECT_EQ(e.message, "null pointer: pDest");
  EXPECT_EQ(e.className, "XqCopyString");
  EXPECT_EQ(e.callpath, "XqCopyString of XqAlloc");
}

TEST(CharBuffers, InsertAtFrontAndPadLeft) {
  char sBuffer[16] = "tail";
  // Prepends in place, so the caller's buffer must hold both texts and the NUL; here 16 bytes hold
  // 10.
  XqInsertAtFront(sBuffer, "head-");
  EXPECT_STREQ(sBuffer, "head-tail");
  // Adds three '*' before the text; a count of 0 changes nothing.
  XqPadLeft(sBuffer, '*', 3);
  EXPECT_STREQ(sBuffer, "***head-tail");
  XqPadLeft(sBuffer, '*', 0);
  EXPECT_STREQ(sBuffer, "***head-tail");
}

// A byte stream over a vector, enough for a string's stream form.
class VectorStream : public XqStreamInterface {
 public:
  void GetFileName(XqString& sName) override { sName = "vector"; }
  // An exact read that falls short throws before copying, leaving the position unchanged.
  uint32_t Read(void* pBuffer, uint32_t ulCount, bool bExact) override {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(ulCount, m_bytes.size() - m_pos));
    if (bExact && n < ulCount) XqGenerateException("short read", "VectorStream");
    std::memcpy(pBuffer, m_bytes.data() + m_pos, n);
    m_pos += n;
    return n;
  }
  void Write(const void* pBuffer, uint32_t ulCount) override {
    const char* p = static_cast<const char*>(pBuffer);
    m_bytes.insert(m_bytes.end(), p, p + ulCount);
  }
  std::vector<char> m_bytes;
  size_t m_pos = 0;
};

TEST(StringStream, CountedTextRoundTrip) {
  VectorStream stream;
  XqString("ab").Write(stream);
  XqString().Write(stream);
  // "ab" is written as count 3, then the text and its NUL. An empty XqString is written as count 1
  // and a single NUL.
  EXPECT_EQ(std::string(stream.m_bytes.begin(), stream.m_bytes.end()), std::string("\x03\0\0\0ab\0\x01\0\0\0\0", 12));
  XqString s("old");
  s.Read(stream);
  EXPECT_STREQ(s.GetCString(), "ab");
  s.Read(stream);
  EXPECT_STREQ(s.GetCString(), "");
  // The stream is exhausted, so the third read fails, and its call path ends with the XqString
  // reader's line.
  Caught e = Failure([&] { s.Read(stream); });
  EXPECT_TRUE(e.callpath.ends_with("Read() of XqString")) << e.callpath;
}

}  // namespace
