// The fixed-width text record: typed columns, blank values, texts that do not
// fit, blobs inline and in the blob file, and the scrambler that keeps the
// line structure whatever the key.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "txdfile.h"
#include "xqblob.h"
#include "xqblobfile.h"
#include "xqdatetime.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

// Builds a heap XqField from its layout values; precision defaults to 0, so only the numeric
// fields in SetUp pass one.
XqField* NewField(const char* sName, char cType, int16_t sLength, uint16_t usOffset, int16_t sPrecision = 0) {
  auto* p = new XqField();
  p->SetName(sName);
  p->SetType(cType);
  p->SetLength(sLength);
  p->SetByteOffset(usOffset);
  p->SetPrecision(sPrecision);
  return p;
}

// One field of every type the record reads, side by side in a 104-column text.
class TXDRecTest : public ::testing::Test {
 protected:
  // Each enumerator is the index of the field SetUp pushes in the same place, so kLong is 2 and
  // kNum8 is 11; reordering either list breaks every lookup by these names.
  enum { kAlpha, kBool, kLong, kShort, kULong, kUShort, kNumber, kDate, kTime, kStamp, kLong5, kNum8 };
  // The fields lie end to end with no gaps: a at 0, l at 10, i at 11 and so on, up to n8 at 96
  // with width 8, ending at column 104.
  void SetUp() override {
    m_fields.push_back(NewField("a", 'A', 10, 0));
    m_fields.push_back(NewField("l", 'L', 1, 10));
    m_fields.push_back(NewField("i", 'I', 11, 11));
    m_fields.push_back(NewField("s", 'S', 6, 22));
    m_fields.push_back(NewField("w", 'W', 11, 28));
    m_fields.push_back(NewField("u", 'U', 6, 39));
    m_fields.push_back(NewField("n", 'N', 12, 45, 3));
    m_fields.push_back(NewField("d", 'D', 8, 57));
    m_fields.push_back(NewField("t", 'T', 9, 65));
    m_fields.push_back(NewField("ts", '@', 17, 74));
    m_fields.push_back(NewField("i5", 'I', 5, 91));
    m_fields.push_back(NewField("n8", 'N', 8, 96, 2));
  }
  // 106 bytes is the 104 text columns plus the two-byte CRLF that EOL flag 3 writes; a one-byte
  // flag would leave 105 text columns.
  std::unique_ptr<TXDRec> Record(int16_t sEol = 3) { return std::make_unique<TXDRec>(&m_fields, nullptr, 106, sEol); }
  // Reads with trimming off, so the field's trailing blanks come back; 64 bytes is more than the
  // widest field (17) plus its NUL.
  static std::string Field(const TXDRec& r, uint16_t n) {
    char s[64];
    return r.GetAlpha(n, s, sizeof s, false);
  }

  vecXqFields m_fields;
};

TEST_F(TXDRecTest, TheLineEndsWithItsTerminatorAndClearBlanksTheText) {
  vecXqFields fields;
  fields.push_back(NewField("a", 'A', 10, 0));
  TXDRec crlf(&fields, nullptr, 12, 3);
  ASSERT_EQ(crlf.GetBufferLength(), 12u);
  EXPECT_EQ(std::string(crlf.GetLine() + 10, 2), "\r\n");
  crlf.Clear();
  EXPECT_EQ(std::string(crlf.GetLine(), 12), "          \r\n");
  // Flag 1 ends the line with CR and flag 2 with LF, each one byte, so 11 bytes leave the same 10
  // text columns as 12 with CRLF.
  EXPECT_EQ(std::string(TXDRec(&fields, nullptr, 11, 1).GetLine() + 10, 1), "\r");
  EXPECT_EQ(std::string(TXDRec(&fields, nullptr, 11, 2).GetLine() + 10, 1), "\n");
  // Only flags 1 to 3 are accepted; zero, negatives and anything larger throw from the
  // constructor.
  for (int16_t s : {0, 4, -1}) EXPECT_EQ(MessageOf([&] { TXDRec(&fields, nullptr, 12, s); }), "Invalid EOL flag");

  // The clone has its own line: writing into it leaves the original's field blank.
  std::unique_ptr<TXDRec> copy(crlf.Clone());
  copy->PutAlpha(0, "x");
  EXPECT_EQ(Field(*copy, 0), "x         ");
  EXPECT_EQ(Field(crlf, 0), "          ");
}

TEST_F(TXDRecTest, BlankFieldsReadTheirBlankValues) {
  auto r = Record();
  r->Clear();
  EXPECT_TRUE(r->GetIsBlank(kLong));
  // A cleared line reads as each type's blank marker: INT32_MIN for long, -32768 for short, 0 for
  // the unsigned types and -1e30 for numbers.
  EXPECT_EQ(r->GetLong(kLong), INT32_MIN);
  EXPECT_EQ(r->GetShort(kShort), -32768);
  EXPECT_EQ(r->GetUnsignedLong(kULong), 0u);
  EXPECT_EQ(r->GetUnsignedShort(kUShort), 0u);
  EXPECT_EQ(r->GetNumber(kNumber), -1e30);
  EXPECT_FALSE(r->GetBoolean(kBool));
  char s[16];
  EXPECT_STREQ(r->GetAlpha(kAlpha, s, sizeof s, true), "");
}

TEST_F(TXDRecTest, NumbersAreReadLeniently) {
  auto r = Record();
  r->Clear();
  struct Case {
    const char* sText;
    int32_t lLong;
    double dNumber;
  } cases[] = {
      {"  42abc", 42, 42.0},    {"abc", 0, 0.0},        {"-17", -17, -17.0},       {"+8", 8, 8.0},
      {"4294967295", -1, 4294967295.0}, {"1.5e3", 1, 1500.0}, {" -0.25", 0, -0.25}, {"1e999", 1, HUGE_VAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sText);
    r->PutAlpha(kLong, c.sText);
    EXPECT_EQ(r->GetLong(kLong), c.lLong);
    r->PutAlpha(kNumber, c.sText);
    EXPECT_EQ(r->GetNumber(kNumber), c.dNumber);
  }
  // "0" reads false and any other text, here "x", reads true; a blank field also reads false.
  r->PutAlpha(kBool, "0");
  EXPECT_FALSE(r->GetBoolean(kBool));
  r->PutAlpha(kBool, "x");
  EXPECT_TRUE(r->GetBoolean(kBool));
}

TEST_F(TXDRecTest, TypedPutsWriteLeftJustifiedTextAndReadBack) {
  // The comma locale is active, yet 3.14159 at precision 2 is written "3.14", with a point.
  xqtest::CommaDecimalLocale comma;  // numbers stay in the C locale
  auto r = Record();
  r->Clear();
  r->PutLong(kLong5, 7);
  EXPECT_EQ(Field(*r, kLong5), "7    ");
  // Six digits cannot fit the five columns; the refused put leaves the field blank rather than
  // keeping the earlier "7".
  EXPECT_EQ(MessageOf([&] { r->PutLong(kLong5, 123456); }),
            "String \"123456\" of length 6 too large in PutAlpha() of TXDRec; max length 5");
  EXPECT_EQ(Field(*r, kLong5), "     ");
  r->PutNumber(kNum8, 3.14159);
  EXPECT_EQ(Field(*r, kNum8), "3.14    ");
  r->PutNumber(kNumber, -2.5);
  EXPECT_EQ(r->GetNumber(kNumber), -2.5);
  // The unsigned maximum is written as the signed text "-1" and reads back as 4294967295, so the
  // 32-bit pattern survives the round trip.
  r->PutUnsignedLong(kULong, 4294967295u);
  EXPECT_EQ(Field(*r, kULong), "-1         ");
  EXPECT_EQ(r->GetUnsignedLong(kULong), 4294967295u);
  r->PutUnsignedShort(kUShort, 65535);
  EXPECT_EQ(r->GetUnsignedShort(kUShort), 65535);
  r->PutShort(kShort, -32767);
  EXPECT_EQ(r->GetShort(kShort), -32767);
  r->PutBoolean(kBool, true);
  EXPECT_EQ(Field(*r, kBool), "1");

  XqTimestamp stamp;
  // A timestamp column keeps all 17 digits; the date column keeps only the first 8, and reads back
  // with zeros for the rest.
  stamp.SetDigits(0, "20240229235959123", 17);
  r->PutTimestamp(kStamp, stamp);
  XqDate date;
  date.GetTimestamp().SetDigits(0, "19991231", 8);
  r->PutDate(kDate, date);
  XqTime time;
  // The time's digits start at position 8 of its timestamp, so the check below compares from
  // offset 8 onward.
  time.GetTimestamp().SetDigits(8, "083015250", 9);
  r->PutTime(kTime, time);
  XqTimestamp stampBack;
  XqDate dateBack;
  XqTime timeBack;
  EXPECT_STREQ(r->GetTimestamp(kStamp, stampBack).GetCString(), "20240229235959123");
  EXPECT_STREQ(r->GetDate(kDate, dateBack).GetTimestamp().GetCString(), "19991231000000000");
  EXPECT_STREQ(r->GetTime(kTime, timeBack).GetTimestamp().GetCString() + 8, "083015250");
  // The terminator is never touched by a field.
  EXPECT_EQ(std::string(r->GetLine() + 104, 2), "\r\n");
}

TEST_F(TXDRecTest, TextsThatCannotBeStoredAreRefused) {
  auto r = Record();
  r->Clear();
  r->PutAlpha(kAlpha, "keep");
  for (const char* s : {"a\nb", "a\rb"})
    EXPECT_EQ(MessageOf([&] { r->PutAlpha(kAlpha, s); }), "TXD files do not support embedded returns in ALPHA fields");
  EXPECT_EQ(Field(*r, kAlpha), "keep      ");
  char s10[10], s11[11];
  // A 10-column field needs 11 bytes for its NUL; the check fires even with trimming off.
  EXPECT_EQ(MessageOf([&] { r->GetAlpha(kAlpha, s10, sizeof s10, false); }),
            "Buffer 10 too small in GetAlpha() of TXDRec; need buffer length of 11");
  EXPECT_STREQ(r->GetAlpha(kAlpha, s11, sizeof s11, true), "keep");
  EXPECT_EQ(MessageOf([&] { r->PutBinary(kAlpha, "x"); }), "TXDFiles do not support BINARY fields");
  // With 12 fields the valid indexes are 0 to 11, and 40 is refused before any column is read.
  EXPECT_EQ(MessageOf([&] { r->GetLong(40); }), "Index 40 out of range; array is from 0 to 11");
  // Non-digits in a date column are refused rather than read as a date.
  r->PutAlpha(kDate, "2024-1-1");
  XqDate date;
  EXPECT_NE(MessageOf([&] { r->GetDate(kDate, date); }), xqtest::kNoException);
}

TEST_F(TXDRecTest, AFieldPastAShortLineReadsBlankAndTakesNoText) {
  // 14 bytes with the one-byte LF leaves 13 text columns: s at column 22 lies wholly outside and
  // reads blank, while i (11 to 21) has only columns 11 and 12 inside.
  auto r = std::make_unique<TXDRec>(&m_fields, nullptr, 14, 2);  // 13 columns of text
  r->Clear();
  EXPECT_TRUE(r->GetIsBlank(kShort));
  EXPECT_EQ(r->GetLong(kLong), INT32_MIN);
  r->PutLong(kLong, 12);  // columns 11 and 12 are inside
  EXPECT_EQ(r->GetLong(kLong), 12);
  // Three digits would need column 13, which is past the text, so the put is refused and the LF at
  // index 13 stays.
  EXPECT_NE(MessageOf([&] { r->PutLong(kLong, 123); }).find("reaches past the record text"), std::string::npos);
  EXPECT_EQ(std::string(r->GetLine() + 13, 1), "\n");
}

TEST_F(TXDRecTest, AllFieldsByNumber) {
  vecXqFields fields;
  // Three 4-column fields at 0, 4 and 8 fill the 12 text columns of a 13-byte LF line.
  for (uint16_t i = 0; i < 3; ++i) fields.push_back(NewField("f", 'A', 4, static_cast<uint16_t>(4 * i)));
  TXDRec r(&fields, nullptr, 13, 2);
  const char* in[] = {"a", "bb", "ccc"};
  r.PutAllFields(in, 0, 0);
  // Each value is left-justified and padded with blanks to its field's width.
  EXPECT_EQ(std::string(r.GetLine(), 13), "a   bb  ccc \n");
  char a[5] = "?", b[5] = "?", c[5] = "?";
  char* out[] = {a, b, c};
  // Only fields 1 and 2 are read here, each into the slot of its own number, so a keeps its "?"; 5
  // is each buffer's size.
  r.GetAllFields(out, 2, 1, 5);
  EXPECT_STREQ(a, "?");
  EXPECT_STREQ(b, "bb");
  EXPECT_STREQ(c, "ccc");
  // Three fields counted from field 1 would need a fourth field, so both directions refuse.
  EXPECT_EQ(MessageOf([&] { r.GetAllFields(out, 3, 1, 5); }), "Attempt to GetFields past end of record");
  EXPECT_EQ(MessageOf([&] { r.PutAllFields(in, 3, 1); }), "Attempt to PutFields past end of record");
}

// Every single-byte key, and random longer ones, over texts of every byte
// but the three reserved ones: the scrambled text never holds NUL, CR or LF
// and comes back byte for byte.
TEST(TXDScrambleTest, NoKeyProducesLineBreaksOrNulAndEveryTextComesBack) {
  // A fixed seed makes the keys and shuffles the same on every run.
  std::mt19937 random(26);
  std::vector<std::string> keys;
  // Keys come from C strings, so NUL cannot be a key byte; each other byte is tried alone.
  for (int c = 1; c < 256; ++c) keys.push_back(std::string(1, static_cast<char>(c)));
  for (int i = 0; i < 200; ++i) {
    std::string s(1 + random() % 40, ' ');
    for (char& c : s) c = static_cast<char>(1 + random() % 255);
    keys.push_back(s);
  }
  std::string sPlain;
  // The plain text holds each of the 253 bytes other than NUL, CR and LF once.
  for (int c = 0; c < 256; ++c)
    if (c != 0 && c != '\n' && c != '\r') sPlain.push_back(static_cast<char>(c));
  for (const std::string& sKey : keys) {
    for (size_t ulLength : {size_t{1}, size_t{2}, size_t{37}, sPlain.size()}) {
      std::string s = sPlain.substr(0, ulLength);
      std::shuffle(s.begin(), s.end(), random);
      const std::string sBefore = s;
      TXDRec::ScrambleText(s.data(), static_cast<uint32_t>(s.size()), sKey.c_str());
      // The set is given its length so that NUL is part of it.
      ASSERT_EQ(s.find_first_of(std::string("\0\r\n", 3)), std::string::npos);
      TXDRec::UnscrambleText(s.data(), static_cast<uint32_t>(s.size()), sKey.c_str());
      ASSERT_EQ(s, sBefore);
    }
  }
}

TEST(TXDScrambleTest, RecordsScrambleTheirTextButNeverTheTerminator) {
  vecXqFields fields;
  fields.push_back(NewField("a", 'A', 20, 0));
  TXDRec r(&fields, nullptr, 22, 3);
  r.Clear();
  r.PutAlpha(0, "Registry 1975-2019");
  XqBlob plain, scrambled;
  // An empty key writes the line unchanged, while a key scrambles the 20 text bytes but leaves the
  // terminator.
  r.WriteRecord(plain, "");
  r.WriteRecord(scrambled, "\x0a\x0d\xf3");
  ASSERT_EQ(scrambled.GetSize(), 22u);
  EXPECT_EQ(std::string(plain.GetData(), 22), std::string(r.GetLine(), 22));
  EXPECT_NE(std::string(scrambled.GetData(), 20), std::string(r.GetLine(), 20));
  EXPECT_EQ(std::string(scrambled.GetData() + 20, 2), "\r\n");
  TXDRec back(&fields, nullptr, 22, 3);
  // Rewinds so ReadRecord reads the bytes just written from their start.
  scrambled.Seek(0, SEEK_SET);
  back.ReadRecord(scrambled, "\x0a\x0d\xf3");
  EXPECT_EQ(std::string(back.GetLine(), 22), std::string(r.GetLine(), 22));
}

// A change of key in one pass gives the bytes of the two passes it stands
// for, whichever key is empty, longer than the text or the same, over texts
// that hold NUL too.
TEST(TXDScrambleTest, ARekeyGivesTheBytesOfUnscrambleThenScramble) {
  std::mt19937 random(57);
  // Texts may hold NUL but never CR or LF, since those end a line.
  auto text = [&](size_t n) {
    std::string s(n, ' ');
    for (char& c : s) {
      do c = static_cast<char>(random() % 256);
      while (c == '\r' || c == '\n');
    }
    return s;
  };
  std::vector<std::string> keys = {"", "k", "registry key", std::string(300, 'x'), "\x0a\x0d\xf3"};
  // Passing through c_str() cuts a random key at its first NUL, so some of these keys are shorter
  // or empty.
  for (int i = 0; i < 4; ++i) keys.push_back(text(1 + random() % 90).c_str());
  for (const std::string& sOld : keys) {
    for (const std::string& sNew : keys) {
      for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{37}, size_t{76}, size_t{301}}) {
        // The rekey is built for one text length; an empty key stands for no pass, which the
        // expected bytes mirror by skipping that step.
        TXDRekey rekey(static_cast<uint32_t>(n), sOld.c_str(), sNew.c_str());
        // One line, and a run of lines (more than are taken at a time) that
        // end with a terminator each.
        for (uint32_t ulLines : {1u, 37u}) {
          // Each line occupies its text plus the two CRLF bytes, so the next line starts n + 2
          // bytes later.
          const size_t stride = n + 2;
          std::string s, sTwoPasses;
          for (uint32_t ul = 0; ul < ulLines; ++ul) {
            std::string sLine = text(n);
            s += sLine + "\r\n";
            if (!sOld.empty()) TXDRec::UnscrambleText(sLine.data(), static_cast<uint32_t>(n), sOld.c_str());
            if (!sNew.empty()) TXDRec::ScrambleText(sLine.data(), static_cast<uint32_t>(n), sNew.c_str());
            sTwoPasses += sLine + "\r\n";
          }
          if (ulLines == 1)
            rekey.Apply(s.data());
          else
            rekey.ApplyLines(s.data(), ulLines, static_cast<uint32_t>(stride));
          ASSERT_EQ(s, sTwoPasses) << "old key of " << sOld.size() << ", new of " << sNew.size() << ", text of " << n
                                   << ", " << ulLines << " lines";
        }
      }
    }
  }
}

class TXDBlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_fields.push_back(NewField("b", 'B', 20, 0));
    m_pStore = std::make_unique<XqBlobFile>(m_tmp.Path("data.txd").c_str(), 3);
  }
  xqtest::TempDir m_tmp{"velmora_txdblob_"};
  vecXqFields m_fields;
  std::unique_ptr<XqBlobFile> m_pStore;
};

TEST_F(TXDBlobTest, PrintableShortBlobsStayInlineOthersGoToTheBlobFile) {
  TXDRec r(&m_fields, m_pStore.get(), 22, 3);
  r.Clear();
  r.PutBLOB(0, XqBlob("abc", 3));
  // The first eight columns carry the blob number, 0 when the value is inline, and the other
  // twelve hold up to twelve bytes of text.
  EXPECT_EQ(std::string(r.GetLine(), 20), "0       abc         ");
  XqBlob back;
  r.GetBLOB(0, back);
  // An inline blob reads back with a trailing NUL, four bytes for "abc".
  EXPECT_EQ(std::string(back.GetData(), back.GetSize()), std::string("abc\0", 4));
  EXPECT_EQ(r.GetBLOBIndex(0), 0);

  const std::string sBinary("ab\0cd", 5);
  // A NUL in the value sends it to the blob file, whose number then fills the first eight columns.
  r.PutBLOB(0, XqBlob(sBinary.data(), 5));
  const int32_t lId = r.GetBLOBIndex(0);
  ASSERT_GT(lId, 0);
  EXPECT_EQ(std::string(r.GetLine(), 20), std::to_string(lId) + std::string(7, ' ') + "ab" + std::string(10, ' '));
  m_pStore->IncrementReferenceCount(lId);
  r.GetBLOB(0, back);
  EXPECT_EQ(std::string(back.GetData(), back.GetSize()), sBinary);

  // Longer than the 12 columns, or ending in a blank the field would trim.
  for (const std::string& s : {std::string("a text longer than twelve"), std::string("ends in  ")}) {
    r.PutBLOB(0, XqBlob(s.data(), static_cast<uint32_t>(s.size())));
    ASSERT_GT(r.GetBLOBIndex(0), 0) << s;
    m_pStore->IncrementReferenceCount(r.GetBLOBIndex(0));
    r.GetBLOB(0, back);
    EXPECT_EQ(std::string(back.GetData(), back.GetSize()), s);
  }
  // Putting an empty blob leaves the field blank.
  r.PutBLOB(0, XqBlob());
  EXPECT_TRUE(r.GetIsBlank(0));

  // A record made without a blob store refuses to put or get any blob, inline or not.
  TXDRec without(&m_fields, nullptr, 22, 3);
  EXPECT_EQ(MessageOf([&] { without.PutBLOB(0, XqBlob("a", 1)); }), "No BLOB file pointer available.");
  EXPECT_EQ(MessageOf([&] { without.GetBLOB(0, back); }), "No BLOB file pointer available.");

  // Digits in another field are no blob number.
  m_fields[0]->SetType('A');
  r.PutAlpha(0, "1");
  EXPECT_EQ(MessageOf([&] { r.GetBLOB(0, back); }), "GetBLOB() cannot be used on field \"b\" of type 'A'");
  EXPECT_EQ(MessageOf([&] { r.GetBLOBIndex(0); }), "GetBLOBIndex() cannot be used on field \"b\" of type 'A'");
  EXPECT_EQ(MessageOf([&] { r.PutBLOB(0, XqBlob("a", 1)); }), "PutBLOB() cannot be used on field \"b\" of type 'A'");
}

}  // namespace
