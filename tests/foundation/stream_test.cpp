/*
 * Tests the typed readers and writers of XqStreamInterface over MemoryStream, an in-memory Read,
 * Write and GetFileName. Covered are little-endian fixed-size values, object headers,
 * length-counted C strings, line reading with CR LF and LF ends, and fixed-width and terminated
 * strings. Each test writes through the typed writers and then reads back from position zero,
 * since writes append at the end while reads keep their own position. Failures are checked by
 * message and by call path, which names the typed reader or writer that raised them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "xqstream.h"
#include "xqstring.h"
#include "xqutil.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A memory stream over a byte vector: writes append at the position, reads
// copy from it, and a short exact read fails the way the file classes do.
class MemoryStream : public XqStreamInterface {
 public:
  MemoryStream() = default;
  explicit MemoryStream(const Bytes& bytes) : m_bytes(bytes) {}
  explicit MemoryStream(const std::string& text) : m_bytes(text.begin(), text.end()) {}

  void GetFileName(XqString& sName) override { sName = "MEMORY"; }
  // Clamps the count to the bytes left. An exact read that falls short throws before copying, so
  // the position stays put. Each completed call increments the read count, which lets a test prove
  // that no read was attempted.
  uint32_t Read(void* pBuffer, uint32_t ulCount, bool bExact) override {
    size_t n = std::min<size_t>(ulCount, m_bytes.size() - m_uPos);
    if (bExact && n < ulCount) XqGenerateException("Read past end of %s", "MemoryStream", "MEMORY");
    std::memcpy(pBuffer, m_bytes.data() + m_uPos, n);
    m_uPos += n;
    ++m_uReads;
    return static_cast<uint32_t>(n);
  }
  void Write(const void* pBuffer, uint32_t ulCount) override {
    const auto* p = static_cast<const unsigned char*>(pBuffer);
    // Appends at the end of the bytes, whatever the read position.
    m_bytes.insert(m_bytes.end(), p, p + ulCount);
  }

  const Bytes& GetBytes() const { return m_bytes; }
  size_t GetPosition() const { return m_uPos; }
  size_t GetReadCount() const { return m_uReads; }

 private:
  Bytes m_bytes;
  size_t m_uPos = 0;
  size_t m_uReads = 0;
};

TEST(Stream, TypedValuesAreLittleEndianAndReadBack) {
  MemoryStream s;
  s.WriteBool(true);
  s.WriteShort(-2);
  s.WriteUnsignedShort(0xBEEF);
  s.WriteInt(-1);
  s.WriteLong(0x12345678);
  s.WriteUnsignedLong(0xDEADBEEF);
  s.WriteDouble(1.5);
  s.WriteUnsignedNative(0x0102030405060708ULL);
  // Each multi-byte value appears least significant byte first; for example, WriteLong(0x12345678)
  // gives 78 56 34 12. The bool takes one byte, the double eight and the native value eight.
  const Bytes expected = {0x01, 0xFE, 0xFF, 0xEF, 0xBE, 0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x56,
                          0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 0,    0,    0,    0,    0,
                          0,    0xF8, 0x3F, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(s.GetBytes(), expected);

  EXPECT_TRUE(s.ReadBool());
  EXPECT_EQ(s.ReadShort(), -2);
  EXPECT_EQ(s.ReadUnsignedShort(), 0xBEEF);
  EXPECT_EQ(s.ReadInt(), -1);
  EXPECT_EQ(s.ReadLong(), 0x12345678);
  EXPECT_EQ(s.ReadUnsignedLong(), 0xDEADBEEFu);
  EXPECT_EQ(s.ReadDouble(), 1.5);
  EXPECT_EQ(s.ReadUnsignedNative(), 0x0102030405060708ULL);
}

TEST(Stream, AnyNonZeroByteReadsAsTrue) {
  MemoryStream s(Bytes{0x80, 0x00});
  EXPECT_TRUE(s.ReadBool());
  EXPECT_FALSE(s.ReadBool());
}

TEST(Stream, ShortValueFailsWithTheReadersCallPath) {
  // Only three bytes exist for a four-byte value, so the exact read fails. The call path names
  // ReadLong, not the stream's own Read.
  MemoryStream s(Bytes{1, 2, 3});
  try {
    s.ReadLong();
    FAIL();
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "Read past end of MEMORY");
    EXPECT_STREQ(e.GetCallpath(), "ReadLong() of XqInputStreamInterface");
  }
}

TEST(Stream, ObjectHeader) {
  MemoryStream s;
  s.WriteXqHeader('S', 400);
  s.WriteXqHeader('\xC8', 520);  // a tag above 127 is sign-extended
  // Each header is the tag widened to four bytes, followed by the number in two bytes.
  EXPECT_EQ(s.GetBytes(), (Bytes{0x53, 0, 0, 0, 0x90, 0x01, 0xC8, 0xFF, 0xFF, 0xFF, 0x08, 0x02}));
  EXPECT_EQ(s.ReadXqHeader('S'), 400);
  EXPECT_EQ(s.ReadXqHeader('\xC8'), 520);

  // The bytes form a valid 'S' header but are read against 'T'. The mismatch raises an
  // XqIOStreamingException at level 3 with code 0 from the header reader.
  MemoryStream wrong(Bytes{0x53, 0, 0, 0, 0x90, 0x01});
  try {
    wrong.ReadXqHeader('T');
    FAIL();
  } catch (XqIOStreamingException& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "Invalid header found");
    EXPECT_STREQ(e.GetClassName(), "XqInputStreamInterface");
    EXPECT_EQ(e.GetLevel(), 3);
    EXPECT_EQ(e.GetCode(), 0);
    EXPECT_STREQ(e.GetCallpath(), "ReadXqHeader() of XqInputStreamInterface");
  }
}

TEST(Stream, CountedStrings) {
  MemoryStream s;
  s.WriteCString("ab");
  s.WriteCString(nullptr);
  s.WriteCString("");
  // The count includes the terminating NUL, so "ab" becomes 3 followed by three bytes. A null
  // pointer becomes count 0 with no text, and an empty string becomes count 1 and one NUL. Both
  // forms read back as empty text.
  EXPECT_EQ(s.GetBytes(), (Bytes{3, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));

  char* text = XqAlloc(8);  // the reader releases the old buffer
  EXPECT_EQ(s.ReadCString(text), text);
  EXPECT_STREQ(text, "ab");
  s.ReadCString(text);
  EXPECT_STREQ(text, "");
  s.ReadCString(text);
  EXPECT_STREQ(text, "");
  XqFree(text);

  // A text longer than one read piece arrives whole.
  std::string sLong(200000, 'q');
  // One differing character deep inside shows any piece that is lost, repeated or misplaced.
  sLong[123456] = 'Z';
  MemoryStream big;
  big.WriteCString(sLong.c_str());
  // Starting from null, the reader supplies the block itself.
  text = nullptr;
  big.ReadCString(text);
  EXPECT_EQ(std::string(text), sLong);
  XqFree(text);
}

TEST(Stream, ImpossibleCountsAreRefusedBeforeAnyAllocation) {
  struct Case {
    Bytes bytes;
    const char* sMessage;
  };
  // The first three counts are refused by their value before any text is read: -1 (with a text
  // byte present), the most negative count, and the largest positive one. The last two announce
  // more text than the stream holds, so the exact read reports the shortage.
  const Case cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 'a'}, "Invalid text length -1 found in stream"},
      {{0x00, 0x00, 0x00, 0x80}, "Invalid text length -2147483648 found in stream"},
      {{0xFF, 0xFF, 0xFF, 0x7F}, "Invalid text length 2147483647 found in stream"},
      // Two billion announced, three bytes present: the read fails, no block
      // of two gigabytes is claimed first.
      {{0x00, 0x94, 0x35, 0x77, 'a', 'b', 0}, "Read past end of MEMORY"},
      {{0x05, 0, 0, 0, 'a', 'b'}, "Read past end of MEMORY"},
  };
  for (const Case& c : cases) {
    MemoryStream s(c.bytes);
    char* text = XqAlloc(4);
    char* old = text;
    try {
      s.ReadCString(text);
      ADD_FAILURE() << c.sMessage;
    } catch (XqException& e) {
      EXPECT_STREQ(e.GetErrorMessage(), c.sMessage);
      // The call path is matched as a substring, so extra lines from calls beneath ReadCString do
      // not matter.
      EXPECT_NE(std::strstr(e.GetCallpath(), "ReadCString() of XqInputStreamInterface"), nullptr);
    }
    // Never left pointing at a released buffer.
    EXPECT_TRUE(text == nullptr || text == old);
    XqFree(text);
  }
}

// Each call's expected text and count; an error message ends the list.
struct LineCase {
  const char* sName;
  std::string bytes;
  int32_t lSize;  // 0: the XqString form
  // Each entry is a line's text and the count ReadLine returns; the count includes the line-end
  // bytes consumed. Empty text with count 0 marks the end of the stream.
  std::vector<std::pair<std::string, int32_t>> expected;
  const char* sError;
};

std::vector<LineCase> LineCases() {
  // The XqString form returns a line longer than one piece whole, and its count covers every byte
  // consumed: 3000 characters plus CR LF count 3002.
  const std::string s1023(1023, 'x'), s1022(1022, 'y'), s3000(3000, 'z');
  // With buffer size n, a piece holds at most n-1 characters plus the NUL. So "abcdef\n" with size
  // 4 comes back as "abc", "def", then the bare LF with count 1. A CR LF is still consumed in the
  // same call when it fits the size, so "ab\r\n" with size 4 returns count 4.
  return {
      {"mixed line ends", "a\r\nb\nc", 64, {{"a", 3}, {"b", 2}, {"c", 1}, {"", 0}}, nullptr},
      {"mixed line ends, string", "a\r\nb\nc", 0, {{"a", 3}, {"b", 2}, {"c", 1}, {"", 0}}, nullptr},
      {"empty lines", "\n\r\n", 8, {{"", 1}, {"", 2}, {"", 0}}, nullptr},
      {"pieces", "abcdef\n", 4, {{"abc", 3}, {"def", 3}, {"", 1}, {"", 0}}, nullptr},
      {"line end at the piece's last byte", "ab\r\ncd\n", 3, {{"ab", 2}, {"", 2}, {"cd", 2}, {"", 1}}, nullptr},
      {"CR LF just fitting", "ab\r\n", 4, {{"ab", 4}, {"", 0}}, nullptr},
      {"lone CR", "a\rb", 64, {}, "Return character not followed by newline; unknown end of line type"},
      {"final CR", "a\r", 64, {}, "Return character not followed by newline; unknown end of line type"},
      {"final CR, string",
       "ok\na\r",
       0,
       {{"ok", 3}},
       "Return character not followed by newline; unknown end of line type"},
      {"1023 characters", s1023 + "\nnext", 0, {{s1023, 1024}, {"next", 4}, {"", 0}}, nullptr},
      {"1022 characters and CR LF", s1022 + "\r\n", 0, {{s1022, 1024}, {"", 0}}, nullptr},
      {"1023 characters at the end", s1023, 0, {{s1023, 1023}, {"", 0}}, nullptr},
      {"3000 characters", s3000 + "\r\n" + "b", 0, {{s3000, 3002}, {"b", 1}}, nullptr},
      // A NUL ends the line's text, also when more pieces of the line follow.
      {"NUL in a long line", std::string("ab") + '\0' + s3000 + "\ncd", 0, {{"ab", 3004}, {"cd", 2}}, nullptr},
  };
}

TEST(Stream, ReadLine) {
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.sName);
    MemoryStream s(c.bytes);
    // Reads one line through either form. The XqString starts as "stale" to prove it is
    // overwritten. The char buffer is filled with '#' so the check below can see that a NUL was
    // written inside it.
    auto readOne = [&](std::string& text) -> int32_t {
      if (c.lSize == 0) {
        XqString line("stale");
        int32_t n = s.ReadLine(line);
        text = line.GetCString();
        return n;
      }
      std::vector<char> buffer(c.lSize, '#');
      int32_t n = s.ReadLine(buffer.data(), c.lSize);
      EXPECT_NE(std::find(buffer.begin(), buffer.end(), '\0'), buffer.end());
      text = buffer.data();
      return n;
    };
    for (const auto& [sText, lCount] : c.expected) {
      std::string text;
      EXPECT_EQ(readOne(text), lCount);
      EXPECT_EQ(text, sText);
    }
    if (c.sError) {
      std::string text;
      try {
        readOne(text);
        ADD_FAILURE() << "no error";
      } catch (XqException& e) {
        EXPECT_STREQ(e.GetErrorMessage(), c.sError);
        // In the XqString form the call path holds two lines joined by CR LF, one for each
        // ReadLine level the error passes through. The buffer form has only its own line.
        EXPECT_STREQ(e.GetCallpath(),
                     c.lSize == 0 ? "ReadLine() of XqInputStreamInterface\r\nReadLine() of XQInputStreamInterface"
                                  : "ReadLine() of XqInputStreamInterface");
      }
    }
  }
}

TEST(Stream, ReadLineBufferSizes) {
  MemoryStream s(std::string("abc\n"));
  char buffer[4] = {'#', '#', '#', '#'};
  // A size of zero returns 0 without touching the buffer or reading the stream. A size of 1 leaves
  // no room for text and a negative size gives no buffer; both are refused without moving the
  // position.
  EXPECT_EQ(s.ReadLine(buffer, 0), 0);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(s.GetReadCount(), 0u);
  EXPECT_THROW(s.ReadLine(buffer, 1), XqException);   // no room for any text
  EXPECT_THROW(s.ReadLine(buffer, -4), XqException);  // no buffer at all
  EXPECT_EQ(s.GetPosition(), 0u);
}

TEST(Stream, LinesAndStrings) {
  MemoryStream s;
  s.WriteLine("one");
  s.WriteLine("");
  // The fixed-width form cuts "abcdef" to its first four characters. The boolean form writes a NUL
  // after "xy" but none after "z".
  s.WriteString("abcdef", 4u, ',');
  s.WriteString("ab", 4u, ',');
  s.WriteString(nullptr, 2u, ',');
  s.WriteString("xy", true);
  s.WriteString("z", false);
  const std::string expected = std::string("one\r\n\r\nabcdab,,xy") + '\0' + "z";
  EXPECT_EQ(std::string(s.GetBytes().begin(), s.GetBytes().end()), expected);

  try {
    // The NUL-writing form refuses a null pointer, although the fixed-width form above accepted
    // one.
    s.WriteString(nullptr, true);
    FAIL();
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "Null pointer passed to WriteString");
    EXPECT_STREQ(e.GetClassName(), "XqOutputStreamInterface");
    EXPECT_STREQ(e.GetCallpath(), "WriteString() of XqOutputStreamInterface");
  }
  EXPECT_THROW(s.WriteLine(nullptr), XqException);
}

TEST(Stream, FixedWidthAndTerminatedReads) {
  MemoryStream fixed(std::string("abcdab,xyz"));
  char buffer[5];
  std::memset(buffer, '#', sizeof buffer);
  fixed.ReadString(buffer, 4, ',');  // full width: no NUL
  EXPECT_EQ(std::string(buffer, 5), "abcd#");
  // A terminator ends a short field and is consumed, and the result is NUL-terminated.
  EXPECT_STREQ(fixed.ReadString(buffer, 4, ','), "ab");
  EXPECT_STREQ(fixed.ReadString(buffer, 5, ','), "xyz");  // the end of the stream ends it too

  MemoryStream terminated(std::string("ab,cd"));
  XqString text("old");
  // The XqString form keeps the terminator in the text and stops just after it, at position 3.
  terminated.ReadString(text, ',');
  EXPECT_STREQ(text.GetCString(), "ab,");
  EXPECT_EQ(terminated.GetPosition(), 3u);
  EXPECT_THROW(terminated.ReadString(text, ','), XqException);  // no terminator before the end
}

}  // namespace
