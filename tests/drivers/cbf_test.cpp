// The compressed-binary driver: bit strings and field layout, the record's
// byte forms, and the file on disk (headers, edits against a model, creation,
// damaged structures, the file type).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cbffile.h"
#include "port/xqport.h"
#include "xqjournal.h"
#include "xqini.h"
#include "xqinit.h"
#include "xqkilltest.h"
#include "xqprogress.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;


// Builds a heap CBFField for the packing and record tests. A length is set only when positive, so
// passing 0 leaves the length as SetType left it. Bits and divisor are set every time, zero
// included, so a 0 divisor or bit count reaches PackFields as written.
CBFField* NewField(const char* sName, char cType, int16_t sLength = 0, uint16_t usBits = 0, int32_t lDivisor = 0) {
  auto* p = new CBFField();
  p->SetName(sName);
  p->SetType(cType);
  if (sLength > 0) p->SetLength(sLength);
  p->SetNumberOfBits(usBits);
  p->SetDivisor(lDivisor);
  return p;
}

// Views entry i of a field vector as a CBFField. at() throws for an index past the end. The
// static_cast assumes the entry came from NewField or Placed, which holds for each vector read
// through it here.
const CBFField& F(const vecXqFieldVector& fields, size_t i) { return static_cast<const CBFField&>(*fields.at(i)); }

// ---- Bit strings and layout ----------------------------------------------------------------

TEST(CBFBitsTest, RefusesStringsThatCrossAWord) {
  // The offset is in bits, and a string must lie inside one 16-bit word. 4 bits at 12 end at bit
  // 16 and are kept. 5 bits at 12 would reach bit 17 and are refused, leaving the earlier length
  // of 4. A 16-bit string fits only at a word start such as 16.
  CBFBits bits;
  bits.SetPosition(4, 12);
  EXPECT_EQ(bits.GetOffset(), 12u);
  EXPECT_EQ(MessageOf([&] { bits.SetPosition(5, 12); }), "Bit string of length 5 at offset 12 would cross a 16-bit boundary");
  EXPECT_EQ(bits.GetLength(), 4u);  // unchanged
  bits.SetPosition(16, 16);
  EXPECT_EQ(bits.GetOffset(), 16u);
}

// Numbers come first in list order: n at 0, then count at 4, which becomes an 'N' with divisor 1.
// The shorts follow in 16-bit words from byte 8, with starting bits counted from 1. s9 takes bits
// 1-9 and s5 bits 10-14 of that word. s3 would need bits 15-17, so it opens the word at byte 10.
TEST(CBFPackTest, NumbersThenWordsThenTheRestInListOrder) {
  CBFFile file;
  vecXqFieldVector fields;
  fields.push_back(NewField("s3", 'S', 0, 3));
  fields.push_back(NewField("text", 'A', 10));
  fields.push_back(NewField("n", 'N'));
  fields.push_back(NewField("s9", 'S', 0, 9));
  fields.push_back(NewField("s5", 'U', 0, 5));
  fields.push_back(NewField("count", 'I'));
  fields.push_back(NewField("bytes", 'Y', 3));
  file.PackFields(fields);

  // The vector comes back in the order the fields were pushed, so the indexes below still name s3,
  // text, n, s9, s5, count and bytes.
  ASSERT_STREQ(fields.at(0)->GetName(), "s3");  // list order restored
  EXPECT_EQ(F(fields, 2).GetByteOffset(), 0);   // Number
  EXPECT_EQ(F(fields, 5).GetByteOffset(), 4);   // Long became a Number
  EXPECT_EQ(F(fields, 5).GetType(), 'N');
  EXPECT_EQ(F(fields, 5).GetDivisor(), 1);
  // 9 bits, then 5 beside them, then 3 into the next word.
  EXPECT_EQ(F(fields, 3).GetByteOffset(), 8);
  EXPECT_EQ(F(fields, 3).GetStartingBit(), 1);
  EXPECT_EQ(F(fields, 4).GetByteOffset(), 8);
  EXPECT_EQ(F(fields, 4).GetStartingBit(), 10);
  EXPECT_EQ(F(fields, 0).GetByteOffset(), 10);
  EXPECT_EQ(F(fields, 0).GetStartingBit(), 1);
  // Text and bytes last, longest first.
  EXPECT_EQ(F(fields, 1).GetByteOffset(), 12);
  // The 10-byte text is recorded as 80 bits, and the 3-byte field follows it at 12 + 10 = 22.
  EXPECT_EQ(F(fields, 1).GetNumberOfBits(), 80);
  EXPECT_EQ(F(fields, 6).GetByteOffset(), 22);
  // The length is where the last-placed field ends: 22 plus its 3 bytes gives 25, an odd size, so
  // nothing is padded to a word.
  EXPECT_EQ(XqFileRecord::CalculateRecordLength(fields, 0), 25);
}

// Shorts given no bit count each take a whole 16-bit word after the Number, a at 4 and b at 6, and
// come out with a bit count of 16.
TEST(CBFPackTest, WholeWordShortsAndNoShorts) {
  CBFFile file;
  vecXqFieldVector fields;
  fields.push_back(NewField("n", 'N'));
  fields.push_back(NewField("a", 'S'));
  fields.push_back(NewField("b", 'S'));
  file.PackFields(fields);
  EXPECT_EQ(F(fields, 1).GetByteOffset(), 4);
  EXPECT_EQ(F(fields, 2).GetByteOffset(), 6);
  EXPECT_EQ(F(fields, 2).GetNumberOfBits(), 16);

  vecXqFieldVector plain;
  plain.push_back(NewField("n", 'N'));
  plain.push_back(NewField("t", 'A', 2));
  // PackShortFields is called by hand after SetupFieldArray on the same list. With no short fields
  // and no user bit strings it reports 0. The full PackFields then puts the text straight after
  // the Number at byte 4, with no word reserved for bits.
  size_t index = 1;
  XqVector<CBFBits>* pNone = nullptr;
  file.SetupFieldArray(plain);
  EXPECT_EQ(file.PackShortFields(4, pNone, plain, index), 0);
  file.PackFields(plain);
  EXPECT_EQ(F(plain, 1).GetByteOffset(), 4);
}

// The 12-bit short fills the first 12 bits of the word at byte 4, which starts at bit offset 32.
// The 4-bit string therefore takes the remaining bits from 44. The 7-bit one cannot fit there and
// starts the next word at 48. The 0 offsets given to SetPosition are replaced by the packer.
TEST(CBFPackTest, UserBitFieldsFillTheWordsAfterTheShorts) {
  CBFFile file;
  vecXqFieldVector fields;
  fields.push_back(NewField("n", 'N'));
  fields.push_back(NewField("s", 'S', 0, 12));
  XqVector<CBFBits> bits(2);
  bits[0].SetPosition(4, 0);
  bits[1].SetPosition(7, 0);
  file.PackFields(&bits, fields);
  EXPECT_EQ(bits[0].GetOffset(), 8u * 4 + 12);  // the rest of the short's word
  EXPECT_EQ(bits[1].GetOffset(), 8u * 4 + 16);  // the next word
}

// Each refusal is checked by its message: an empty list, a Date field, an entry that is only an
// XqField, and a 17-bit short, past the 1 to 16 bits a word holds.
TEST(CBFPackTest, Refusals) {
  CBFFile file;
  vecXqFieldVector none;
  EXPECT_EQ(MessageOf([&] { file.PackFields(none); }), "Files must have at least one field");
  vecXqFieldVector dates;
  dates.push_back(NewField("d", 'D', 8));
  EXPECT_EQ(MessageOf([&] { file.PackFields(dates); }), "Field type 'D' is not supported by CBFFiles");
  vecXqFieldVector plain;
  plain.push_back(new XqField("x", 0, 'N', 4, 0, 0));
  EXPECT_EQ(MessageOf([&] { file.PackFields(plain); }), "Field 0 is not a CBFField.");
  vecXqFieldVector wide;
  wide.push_back(NewField("w", 'S', 2, 17));
  EXPECT_NE(MessageOf([&] { file.PackFields(wide); }).find("holds 1 to 16"), std::string::npos);
}

// Write stores the type as a code: S as "0", U as "2", N as "3", and A and Y as their own letters.
// Read maps it back, and the starting bit, bit count and divisor survive the trip. A stored "1" is
// also read as a signed short.
TEST(CBFStructureTest, FieldKeysRoundTripWithDigitTypeCodes) {
  struct Case {
    char cType;
    const char* sStoredType;
  } cases[] = {{'S', "0"}, {'U', "2"}, {'N', "3"}, {'A', "A"}, {'Y', "Y"}};
  for (const Case& c : cases) {
    XqIniSection section("Field0");
    std::unique_ptr<CBFField> pField(NewField("f", c.cType, 4, 7, 100));
    pField->SetStartingBit(3);
    pField->Write(section, nullptr);
    EXPECT_STREQ(section.GetString("Type", ""), c.sStoredType) << c.cType;
    CBFField back;
    back.Read(0, section, nullptr);
    EXPECT_EQ(back.GetType(), c.cType);
    EXPECT_EQ(back.GetStartingBit(), 3);
    EXPECT_EQ(back.GetNumberOfBits(), 7);
    EXPECT_EQ(back.GetDivisor(), 100);
  }
  XqIniSection old("Field0");
  old.SetString("FieldName", "legacy");
  old.SetString("Type", "1");
  CBFField legacy;
  legacy.Read(0, old, nullptr);
  EXPECT_EQ(legacy.GetType(), 'S');
}

// In the structure a starting bit counts from 1, while the in-memory offset counts from 0. So
// StartingBit 1 becomes offset 0, and 17 becomes 16. Writing the strings and reading them back
// gives an equal vector. A 3-bit string at StartingBit 15 sits at offset 14 and would run to 17,
// so it is refused. The message gives the offset, not the starting bit.
TEST(CBFStructureTest, UserBitFieldsFromTheStructure) {
  CBFFile file;
  XqIniFile ini;
  ini.GetSection("FileInfo")->SetInt("NumberOfUserBitFields", 2);
  ini.GetSection("UserBitField0")->SetInt("StartingBit", 1);
  ini.GetSection("UserBitField0")->SetInt("NumberOfBits", 3);
  ini.GetSection("UserBitField1")->SetInt("StartingBit", 17);
  ini.GetSection("UserBitField1")->SetInt("NumberOfBits", 16);
  XqVector<CBFBits> bits;
  file.ReadUserBitFields(ini, &bits);
  ASSERT_EQ(bits.size(), 2u);
  EXPECT_EQ(bits[0].GetOffset(), 0u);
  EXPECT_EQ(bits[1].GetOffset(), 16u);

  XqIniFile copy;
  file.WriteUserBitFields(copy, &bits);
  XqVector<CBFBits> again;
  file.ReadUserBitFields(copy, &again);
  EXPECT_TRUE(again == bits);

  ini.GetSection("UserBitField1")->SetInt("StartingBit", 15);
  ini.GetSection("UserBitField1")->SetInt("NumberOfBits", 3);
  EXPECT_EQ(MessageOf([&] { file.ReadUserBitFields(ini, &bits); }),
            "Bit string of length 3 at offset 14 would cross a 16-bit boundary");
}

// ---- The record ------------------------------------------------------------------------------

class CBFRecTest : public ::testing::Test {
 protected:
  // Fields placed by hand: two 3-bit shorts in word 0, a whole-word short at
  // 2, a Number at 4 (divisor set per test), a 5-byte text at 8, a Long at 13.
  void SetUp() override {
    // Starting bits count from 1 at the top bit of the big-endian word at byte 0. a holds bits
    // 1-3, b bits 6-8, and u, pushed last so its index is 6, bits 4-6.
    m_fields.push_back(Placed("a", 'S', 0, 2, 1, 3));
    m_fields.push_back(Placed("b", 'S', 0, 2, 6, 3));
    m_fields.push_back(Placed("w", 'S', 2, 2, 1, 16));
    m_fields.push_back(Placed("n", 'N', 4, 4, 0, 32));
    m_fields.push_back(Placed("t", 'A', 8, 5, 0, 40));
    m_fields.push_back(Placed("l", 'I', 13, 4, 0, 32));
    m_fields.push_back(Placed("u", 'U', 0, 2, 4, 3));
  }
  // Sets the byte offset and starting bit directly, so these records use this layout without going
  // through PackFields.
  static CBFField* Placed(const char* sName, char cType, uint16_t usOffset, int16_t sLength, uint16_t usStart,
                          uint16_t usBits) {
    CBFField* p = NewField(sName, cType, sLength, usBits);
    p->SetByteOffset(usOffset);
    p->SetStartingBit(usStart);
    return p;
  }
  // Copies n raw bytes of the record from offset, so expectations compare exact stored images.
  std::string Bytes(const CBFRec& r, size_t offset, size_t n) const {
    return std::string(reinterpret_cast<const char*>(r.GetBytes()) + offset, n);
  }
  CBFField& Field(uint16_t i) { return static_cast<CBFField&>(*m_fields.at(i)); }

  vecXqFieldVector m_fields;
};

// The image byte 0xB4 is 1011 0100. Bits 1-3 read 101 = 5 for a, and bits 6-8 read 100 = 4 for b,
// so a 3-bit field reads unsigned. Writing 7 into u's bits 4-6 turns the byte into 1011 1100 =
// 0xBC. Only 0 to 7 fit three bits, so 8 and -1 are refused, and the refused puts leave the bytes
// as they were.
TEST_F(CBFRecTest, BitStringsReadAndWriteOnlyTheirBits) {
  CBFRec r(&m_fields, 17, nullptr);
  const unsigned char image[2] = {0xB4, 0x00};
  std::string buffer(17, '\0');
  std::memcpy(buffer.data(), image, 2);
  r.ReadFromBuffer(buffer.data());
  EXPECT_EQ(r.GetShort(0), 5);
  EXPECT_EQ(r.GetShort(1), 4);
  r.PutShort(6, 7);  // bits 4-6
  EXPECT_EQ(Bytes(r, 0, 2), std::string("\xBC\x00", 2));
  for (auto put : {std::function<void()>([&] { r.PutShort(6, 8); }), std::function<void()>([&] { r.PutShort(6, -1); }),
                   std::function<void()>([&] { r.PutUnsignedShort(6, 8); })})
    EXPECT_EQ(MessageOf(put), "Number out of range");
  EXPECT_EQ(Bytes(r, 0, 2), std::string("\xBC\x00", 2));

  // On the whole-word short the same 16 bits read as -1 through GetShort and 65535 through
  // GetUnsignedShort.
  r.PutUnsignedShort(2, 65535);
  EXPECT_EQ(r.GetShort(2), -1);
  EXPECT_EQ(r.GetUnsignedShort(2), 65535);
}

// -2 is stored at byte 13 as its two's-complement bytes, most significant first. The unsigned read
// of the same bytes gives 0xFFFFFFFE.
TEST_F(CBFRecTest, IntegersAreBigEndian) {
  CBFRec r(&m_fields, 17, nullptr);
  r.PutLong(5, -2);
  EXPECT_EQ(Bytes(r, 13, 4), std::string("\xFF\xFF\xFF\xFE", 4));
  EXPECT_EQ(r.GetLong(5), -2);
  EXPECT_EQ(r.GetUnsignedLong(5), 0xFFFFFFFEu);
}

// With divisor 100 the value is kept as a scaled integer. 12.345 × 100 = 1234.5 rounds to 1235,
// stored as 00 00 04 D3 and read back as 12.35.
TEST_F(CBFRecTest, ScaledNumbersRoundToTheNearestStep) {
  CBFRec r(&m_fields, 17, nullptr);
  Field(3).SetDivisor(100);
  r.PutNumber(3, 12.345);  // rounded, not truncated
  EXPECT_EQ(Bytes(r, 4, 4), std::string("\x00\x00\x04\xD3", 4));
  EXPECT_EQ(r.GetNumber(3), 12.35);
  // The exact product decides a tie that only the rounded product shows:
  // 0.015 is stored as 0.0149999…, so it stays 1 although 0.015 × 100
  // computes to 1.5.
  r.PutNumber(3, 0.015);
  EXPECT_EQ(r.GetLong(3), 1);
  // Each value must read back as itself rounded to the nearest cent. The two extremes map to
  // -2147483648 and 2147483647, the ends of a signed 32-bit integer, so 21474836.48, one cent
  // above the top, is refused.
  for (double d : {0.29, -0.29, -12.34, 0.57, 1.005 + 1e-9, -21474836.48, 21474836.47}) {
    r.PutNumber(3, d);
    EXPECT_DOUBLE_EQ(r.GetNumber(3), std::round(d * 100) / 100) << d;
  }
  EXPECT_EQ(MessageOf([&] { r.PutNumber(3, 21474836.48); }), "Number out of range");

  // Divisor 0 stores the value unscaled, and both 32-bit ends are accepted. 2147483647.5 rounds
  // past the top and NaN has no integer value, so both are refused.
  Field(3).SetDivisor(0);
  r.PutNumber(3, 2147483647.0);
  EXPECT_EQ(r.GetLong(3), 2147483647);
  r.PutNumber(3, -2147483648.0);
  EXPECT_EQ(Bytes(r, 4, 4), std::string("\x80\x00\x00\x00", 4));
  EXPECT_EQ(MessageOf([&] { r.PutNumber(3, 2147483647.5); }), "Number out of range");
  EXPECT_EQ(MessageOf([&] { r.PutNumber(3, std::nan("")); }), "Number out of range");
  EXPECT_EQ(r.GetNumber(3), -2147483648.0);  // the refused puts changed nothing
}

// Short text is padded with NULs to the field's 5 bytes, and long text is cut to 5. GetAlpha needs
// room for the text plus a terminator, so "AB" reads into 5 bytes but a full "ABCDE" needs 6. With
// the trim flag, " x " comes back as "x".
TEST_F(CBFRecTest, TextIsPaddedAndAlwaysTerminated) {
  CBFRec r(&m_fields, 17, nullptr);
  r.PutAlpha(4, "AB");
  EXPECT_EQ(Bytes(r, 8, 5), std::string("AB\0\0\0", 5));
  char buffer[6];
  EXPECT_STREQ(r.GetAlpha(4, buffer, 5, false), "AB");
  r.PutAlpha(4, "ABCDEFG");
  EXPECT_EQ(Bytes(r, 8, 5), "ABCDE");
  EXPECT_STREQ(r.GetAlpha(4, buffer, 6, false), "ABCDE");
  // A full field needs room for its terminator.
  EXPECT_EQ(MessageOf([&] { r.GetAlpha(4, buffer, 5, false); }), "Buffer too small");
  EXPECT_EQ(MessageOf([&] { r.GetAlpha(4, buffer, 4, false); }), "Buffer too small");
  r.PutAlpha(4, " x ");
  EXPECT_STREQ(r.GetAlpha(4, buffer, 6, true), "x");
  EXPECT_EQ(MessageOf([&] { r.PutAlpha(4, nullptr); }), "Invalid (null) parameter");
}

// PutBlank zeroes the Number's 4 bytes but is refused on the text field, and GetIsBlank answers
// false for that field. Date, Boolean and BLOB access is refused even on index 0. Index 40 is
// checked against the seven fields, 0 to 6.
TEST_F(CBFRecTest, BlanksAndUnsupportedTypes) {
  CBFRec r(&m_fields, 17, nullptr);
  r.PutLong(3, 77);
  r.PutBlank(3);
  EXPECT_EQ(Bytes(r, 4, 4), std::string(4, '\0'));
  EXPECT_EQ(MessageOf([&] { r.PutBlank(4); }), "Invalid field type");
  EXPECT_FALSE(r.GetIsBlank(4));
  XqDate date;
  EXPECT_EQ(MessageOf([&] { r.GetDate(0, date); }), "CBFFiles do not support DATE fields");
  EXPECT_EQ(MessageOf([&] { r.PutBoolean(0, true); }), "CBFFiles do not support BOOLEAN fields");
  EXPECT_EQ(MessageOf([&] { r.GetBLOBIndex(0); }), "CBFFiles do not support BLOB fields");
  EXPECT_EQ(MessageOf([&] { r.GetLong(40); }), "Index 40 out of range; array is from 0 to 6");
}

// A typed operation reaches only fields of its own kind and width: a 32-bit
// value read from the text field would be four of its bytes, a Number of two
// bytes would take two of the next field's.
TEST_F(CBFRecTest, TypedAccessRefusesOtherTypesAndWidthsByName) {
  // Every refused call names the method, the field and its type letter. The 17-byte image is
  // compared before and after to show that none of them wrote anything.
  CBFRec r(&m_fields, 17, nullptr);
  r.PutAlpha(4, "ABCDE");
  r.PutLong(5, 42);
  const std::string before = Bytes(r, 0, 17);
  char text[8];
  unsigned char bytes[8];
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"GetLong() cannot be used on field \"t\" of type 'A'", [&] { r.GetLong(4); }},
      {"PutNumber() cannot be used on field \"t\" of type 'A'", [&] { r.PutNumber(4, 1.0); }},
      {"PutUnsignedLong() cannot be used on field \"w\" of type 'S'", [&] { r.PutUnsignedLong(2, 1); }},
      {"PutShort() cannot be used on field \"n\" of type 'N'", [&] { r.PutShort(3, 1); }},
      {"GetUnsignedShort() cannot be used on field \"l\" of type 'I'", [&] { r.GetUnsignedShort(5); }},
      {"GetAlpha() cannot be used on field \"n\" of type 'N'", [&] { r.GetAlpha(3, text, sizeof text, false); }},
      {"PutBinary() cannot be used on field \"t\" of type 'A'", [&] { r.PutBinary(4, bytes); }}};
  for (const auto& [sMessage, call] : refused) EXPECT_EQ(MessageOf(call), sMessage);
  EXPECT_EQ(Bytes(r, 0, 17), before);
  // The width check is separate from the type check. Once the Number field claims 2 bytes,
  // PutNumber refuses because its values take 4, and again nothing is written.
  Field(3).SetLength(2);
  EXPECT_EQ(MessageOf([&] { r.PutNumber(3, 1.0); }), "Field \"n\" of type 'N' has 2 bytes, but its values take 4");
  EXPECT_EQ(Bytes(r, 0, 17), before);
}

// A 'Y' field at byte 17 extends the record to 20 bytes. PutBinary and GetBinary move its 3 bytes
// as they are, 0x00 and 0xFF included. WriteToBuffer produces exactly the record's bytes. A second
// record read from that buffer gives back the same unsigned long and binary field.
TEST_F(CBFRecTest, BinaryFieldsUnsignedLongsAndTheWholeBuffer) {
  m_fields.push_back(Placed("y", 'Y', 17, 3, 0, 24));
  CBFRec r(&m_fields, 20, nullptr);
  const unsigned char in[3] = {0x00, 0xFF, 0x7F};
  r.PutBinary(7, in);
  unsigned char out[3] = {1, 1, 1};
  r.GetBinary(7, out);
  EXPECT_EQ(std::memcmp(in, out, 3), 0);
  r.PutUnsignedLong(5, 0xFFFFFFFEu);
  EXPECT_EQ(Bytes(r, 13, 4), std::string("\xFF\xFF\xFF\xFE", 4));
  EXPECT_EQ(r.GetUnsignedLong(5), 0xFFFFFFFEu);
  EXPECT_EQ(r.GetLong(5), -2);
  r.PutUnsignedLong(3, 0x80000000u);  // a Number's bits, unscaled
  EXPECT_EQ(r.GetNumber(3), -2147483648.0);

  std::string image(20, '?');
  r.WriteToBuffer(image.data());
  EXPECT_EQ(image, Bytes(r, 0, 20));
  EXPECT_EQ(image.substr(17), std::string("\x00\xFF\x7F", 3));
  CBFRec copy(&m_fields, 20, nullptr);
  copy.ReadFromBuffer(image.data());
  EXPECT_EQ(copy.GetUnsignedLong(5), 0xFFFFFFFEu);
  copy.GetBinary(7, out);
  EXPECT_EQ(std::memcmp(in, out, 3), 0);
  EXPECT_EQ(MessageOf([&] { r.WriteToBuffer(nullptr); }), "Invalid (null) parameter");
  EXPECT_EQ(MessageOf([&] { r.PutBinary(7, nullptr); }), "Invalid (null) parameter");
}

// ---- The file --------------------------------------------------------------------------------

class CBFFileTest : public ::testing::Test {
 protected:
  // Library initialization runs once for the suite, before any file is made, and shutdown runs
  // once after the last test.
  static void SetUpTestSuite() { XqInitialize(); }
  static void TearDownTestSuite() { XqShutdown(); }

  // A new file of an id (Long), a 4-bit code, a scaled amount and a name.
  std::string MakeFile(const char* sName, int32_t lHeader = 0) {
    // Creates the data file and its structure in the temp directory. The four fields pack to 16
    // bytes: id and amount as Numbers, one word for the 4-bit code, and the 6-byte name. The new
    // data file holds only lHeader bytes.
    const std::string sPath = m_tmp.Path(sName);
    CBFFile maker(nullptr, 1, nullptr, nullptr, lHeader);
    vecXqFieldVector fields;
    fields.push_back(NewField("id", 'I'));
    fields.push_back(NewField("code", 'U', 0, 4));
    fields.push_back(NewField("amount", 'N', 0, 0, 100));
    fields.push_back(NewField("name", 'A', 6));
    maker.PackFields(fields);
    maker.Create(sPath.c_str(), fields, 0, false);
    return sPath;
  }
  // Derives every field from id, so each record can be checked on its own. The code is id % 16,
  // which fits four bits. The amount is id × 1.25 − 7.5, a multiple of 0.25 and so exact in cents.
  static void Fill(XqFileRecord& r, int32_t id) {
    r.PutLong(0, id);
    r.PutUnsignedShort(1, static_cast<uint16_t>(id % 16));
    r.PutNumber(2, id * 1.25 - 7.5);
    r.PutAlpha(3, ("n" + std::to_string(id)).c_str());
  }
  // Walks records 1 to GetNumRecords in order. It checks each code and amount against the id, so a
  // record partly overwritten by another shows up, and returns the ids for comparison with a
  // model.
  static std::vector<int32_t> Ids(CBFFile& file) {
    std::vector<int32_t> ids;
    for (uint32_t n = 1; n <= file.GetNumRecords(); ++n) {
      file.GotoRecord(n, nullptr);
      XqFileRecord& r = *file.GetCurrentRecord();
      ids.push_back(r.GetLong(0));
      EXPECT_EQ(r.GetUnsignedShort(1), r.GetLong(0) % 16);
      EXPECT_DOUBLE_EQ(r.GetNumber(2), r.GetLong(0) * 1.25 - 7.5);
    }
    return ids;
  }

  xqtest::TempDir m_tmp{"velmora_cbf_"};
};

// Runs 150 random edits against a vector model, once with a 16-byte header and once without. Each
// step uses id step + 1, so every id is new and the model tracks records by identity. The header
// is filled with 'H' before opening and must still be there after all the edits.
TEST_F(CBFFileTest, EditsAgreeWithAModelWithAndWithoutAHeader) {
  // Opened through the file type: the header length comes from the structure,
  // and one object opens both files, so the second (no HeaderLength key) must
  // not keep the first one's header.
  std::unique_ptr<XqFile> pFile(CBFFileType::GetStaticInstance().Instantiate());
  CBFFile& file = static_cast<CBFFile&>(*pFile);
  for (int32_t lHeader : {16, 0}) {
    const std::string sPath = MakeFile(("m" + std::to_string(lHeader) + ".cbf").c_str(), lHeader);
    EXPECT_EQ(xqtest::ReadFile(sPath).size(), static_cast<size_t>(lHeader));
    xqtest::WriteFile(sPath, std::string(static_cast<size_t>(lHeader), 'H'));
    file.Open(sPath.c_str(), 3, nullptr, nullptr, nullptr);
    EXPECT_EQ(file.GetHeaderLength(), lHeader);
    std::vector<int32_t> model;
    // The seed depends on the header length, so each pass is repeatable but the two passes run
    // different edit sequences.
    std::mt19937 rng(7 + lHeader);
    std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
    for (int step = 0; step < 150; ++step) {
      const int32_t id = step + 1;
      const int32_t count = static_cast<int32_t>(model.size());
      switch (rng() % 4) {
        case 0:
          Fill(*pRecord, id);
          EXPECT_EQ(file.DataAppend(pRecord.get()), count + 1);
          model.push_back(id);
          break;
        case 1: {
          // An insert position runs from 1 to count + 1, the last being just past the end. With an
          // empty file it is always 1.
          const int32_t n = static_cast<int32_t>(rng() % static_cast<uint32_t>(count + 1)) + 1;
          Fill(*pRecord, id);
          file.DataInsert(n, pRecord.get());
          model.insert(model.begin() + (n - 1), id);
          break;
        }
        case 2:
          if (count > 0) {
            const int32_t n = static_cast<int32_t>(rng() % static_cast<uint32_t>(count)) + 1;
            std::unique_ptr<XqFileRecord> pOld(file.GetNewRecord());
            // Delete hands back the removed record, which must be the one the model holds at that
            // position.
            file.DataDelete(n, pOld.get());
            EXPECT_EQ(pOld->GetLong(0), model[static_cast<size_t>(n - 1)]);
            model.erase(model.begin() + (n - 1));
          }
          break;
        default:
          if (count > 0) {
            const int32_t n = static_cast<int32_t>(rng() % static_cast<uint32_t>(count)) + 1;
            Fill(*pRecord, id);
            file.DataModify(n, pRecord.get(), nullptr);
            model[static_cast<size_t>(n - 1)] = id;
          }
      }
    }
    EXPECT_EQ(Ids(file), model);
    file.Close();
    file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr);
    EXPECT_EQ(Ids(file), model);
    EXPECT_EQ(xqtest::ReadFile(sPath).substr(0, static_cast<size_t>(lHeader)), std::string(lHeader, 'H'));
    file.Close();
  }
}

// Each edit is first run to completion to record the file it produces. Then, for kill points 1, 2
// and on, a child process repeats the edit and is killed at that file call. The loop ends when the
// child finishes before its kill point. After every run, opening the file must give the old or the
// new bytes exactly, and the rollback journal must be gone.
TEST_F(CBFFileTest, AKillAtAnyWriteLeavesTheOldOrTheNewFile) {
  const std::string sPath = MakeFile("kill.cbf", 16);
  xqtest::WriteFile(sPath, std::string(16, 'H'));
  {
    CBFFile file(sPath.c_str(), 3);
    std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
    for (int32_t id = 1; id <= 6; ++id) {
      Fill(*pRecord, id);
      file.DataAppend(pRecord.get());
    }
  }
  const std::string sBefore = xqtest::ReadFile(sPath);
  struct Case {
    const char* sName;
    std::function<void(CBFFile&, XqFileRecord&)> edit;
  } cases[] = {
      {"insert first", [](CBFFile& f, XqFileRecord& r) { f.DataInsert(1, &r); }},
      {"insert middle", [](CBFFile& f, XqFileRecord& r) { f.DataInsert(4, &r); }},
      {"delete first", [](CBFFile& f, XqFileRecord&) { f.DataDelete(1, nullptr); }},
      {"delete last", [](CBFFile& f, XqFileRecord&) { f.DataDelete(6, nullptr); }},
      {"modify", [](CBFFile& f, XqFileRecord& r) { f.DataModify(3, &r, nullptr); }},
      {"append", [](CBFFile& f, XqFileRecord& r) { f.DataAppend(&r); }},
      {"empty", [](CBFFile& f, XqFileRecord&) { f.Empty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sName);
    xqtest::WriteFile(sPath, sBefore);
    {
      CBFFile file(sPath.c_str(), 3);
      std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
      Fill(*pRecord, 99);
      c.edit(file, *pRecord);
    }
    const std::string sAfter = xqtest::ReadFile(sPath);
    // The edit must change the file, or the old-or-new check could not tell an interrupted edit
    // from one that never happened.
    ASSERT_NE(sAfter, sBefore);
    bool bFinished = false;
    for (int iKillAt = 1; !bFinished; ++iKillAt) {
      SCOPED_TRACE(iKillAt);
      // Caps the kill points at 99, so an edit that never finishes fails instead of looping
      // forever.
      ASSERT_LT(iKillAt, 100);
      xqtest::WriteFile(sPath, sBefore);
      // Flushes every C stream before the child starts, so output still buffered here is not
      // written a second time from the child.
      std::fflush(nullptr);
      const int iStatus = xqtest::InChild([&] {
        CBFFile file(sPath.c_str(), 3);
        std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
        Fill(*pRecord, 99);
        xqtest::KillAtFileCall(iKillAt);
        c.edit(file, *pRecord);
        xqtest::StopKilling();
        return 0;
      });
      if (WIFEXITED(iStatus)) {
        ASSERT_EQ(WEXITSTATUS(iStatus), 0);
        bFinished = true;
      }
      // The next open puts back the old file when the edit was not whole.
      CBFFile reopened(sPath.c_str(), 1);
      const std::string sNow = xqtest::ReadFile(sPath);
      EXPECT_TRUE(sNow == sBefore || sNow == sAfter);
      if (bFinished) {
        EXPECT_EQ(sNow, sAfter);
      }
      EXPECT_FALSE(std::filesystem::exists(XqRollbackJournal::JournalName(sPath.c_str())));
    }
  }
}

// After the 16-byte header come 53 bytes: 3 records of 16 with 5 left over, and the count ignores
// those 5. Empty removes the records but keeps the header. The next append becomes record 1,
// leaving 16 + 16 bytes.
TEST_F(CBFFileTest, RecordCountIgnoresAPartialLastRecordAndEmptyKeepsTheHeader) {
  const std::string sPath = MakeFile("count.cbf", 16);
  CBFFile file(sPath.c_str(), 3);
  const int16_t sLength = file.GetRecordLength();
  ASSERT_EQ(sLength, 16);  // two numbers, one word of bits, six bytes of text
  xqtest::WriteFile(sPath, std::string(16, 'H') + std::string(3 * 16 + 5, '\0'));
  file.Open(sPath.c_str(), 3, nullptr, nullptr, nullptr);
  EXPECT_EQ(file.GetNumRecords(), 3u);
  file.Empty();
  EXPECT_EQ(file.GetNumRecords(), 0u);
  std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
  Fill(*pRecord, 9);
  EXPECT_EQ(file.DataAppend(pRecord.get()), 1);
  file.Close();
  EXPECT_EQ(xqtest::ReadFile(sPath).substr(0, 16), std::string(16, 'H'));
  EXPECT_EQ(xqtest::ReadFile(sPath).size(), 16u + 16u);
}

// Another process appends while an open has looked at the size and not
// yet noted the file: the open's reads of a file this small all end at its
// end (the first fill, then the move to the end after the count), and the
// appender is stopped after the second.
struct AppendAfterTheCount {
  // Path the forked child opens to make its append.
  std::string sPath;
  // Inode that singles out the watched file among all hooked descriptors.
  uint64_t ullInode = 0;
  // Reads of the watched file counted with the position at its end; the second one triggers the
  // append.
  int iAtEnd = 0;
  // Set when the append is triggered, so it happens at most once.
  bool bMet = false;
};
AppendAfterTheCount g_appendAfterTheCount;
// Only reads of the watched inode, made with the position at the file's end, are counted, and the
// second one triggers the append. A forked child turns the hook off, so its own I/O does not come
// back here. It appends record 77 through its own CBFFile and leaves with _exit, skipping exit
// handlers and stream flushing inherited from the parent. The triggering call gets true only if
// the child exited with 0.
bool AppendAfterTheCountHook(xqport::IoCall call, int iFile, const char*) {
  AppendAfterTheCount& a = g_appendAfterTheCount;
  struct stat st{};
  if (call != xqport::IoCall::kRead || a.bMet || fstat(iFile, &st) != 0 || st.st_ino != a.ullInode ||
      lseek(iFile, 0, SEEK_CUR) != st.st_size || ++a.iAtEnd < 2)
    return true;
  a.bMet = true;
  const pid_t pid = fork();
  if (pid == 0) {
    xqport::SetIoHook(nullptr);
    try {
      CBFFile other(a.sPath.c_str(), 3);
      std::unique_ptr<XqFileRecord> pRecord(other.GetNewRecord());
      pRecord->PutLong(0, 77);
      pRecord->PutUnsignedShort(1, 77 % 16);
      pRecord->PutNumber(2, 77 * 1.25 - 7.5);
      other.DataAppend(pRecord.get());
    } catch (...) {
      _exit(2);
    }
    _exit(0);
  }
  int iStatus = 0;
  return pid > 0 && waitpid(pid, &iStatus, 0) == pid && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

// The open notes the file with the size it counted the records from, so
// that the record appended in between makes the next append refused until a
// refresh counts it, and then that append goes after it instead of over it.
TEST_F(CBFFileTest, ARecordAppendedWhileTheOpenCountsIsNeverOverwritten) {
  const std::string sPath = MakeFile("between.cbf", 16);
  xqtest::WriteFile(sPath, std::string(16, 'H'));
  {
    CBFFile file(sPath.c_str(), 3);
    std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
    Fill(*pRecord, 1);
    file.DataAppend(pRecord.get());
  }
  struct stat st{};
  ASSERT_EQ(stat(sPath.c_str(), &st), 0);
  // Takes the inode before the hook goes in and resets the counters, so the hook fires during this
  // one open.
  g_appendAfterTheCount = {sPath, static_cast<uint64_t>(st.st_ino), 0, false};
  xqport::SetIoHook(&AppendAfterTheCountHook, false, true);
  std::unique_ptr<CBFFile> pFile;
  const std::string sMessage = MessageOf([&] { pFile = std::make_unique<CBFFile>(sPath.c_str(), 3); });
  // The hook is removed before any assertion, so the checks, the refused append and the refresh
  // all run unhooked.
  xqport::SetIoHook(nullptr);
  ASSERT_EQ(sMessage, xqtest::kNoException);
  ASSERT_TRUE(g_appendAfterTheCount.bMet);
  EXPECT_EQ(pFile->GetNumRecords(), 1u);  // counted before the other's append
  std::unique_ptr<XqFileRecord> pRecord(pFile->GetNewRecord());
  Fill(*pRecord, 2);
  const std::string sRefused = MessageOf([&] { pFile->DataAppend(pRecord.get()); });
  EXPECT_NE(sRefused.find("\"" + sPath + "\" has changed"), std::string::npos) << sRefused;
  pFile->Refresh();
  EXPECT_EQ(pFile->GetNumRecords(), 2u);
  pFile->DataAppend(pRecord.get());
  pFile.reset();
  CBFFile again(sPath.c_str(), 1);
  EXPECT_EQ(Ids(again), (std::vector<int32_t>{1, 77, 2}));
}

TEST_F(CBFFileTest, EditsOutsideTheFileChangeNothing) {
  // The file holds three records and no header. Positions 0, 4, 5 and 100 lie outside 1 to 3, so
  // delete, goto and modify refuse them all, modify with the very message delete gives. For
  // insert, 4 would be the append position, so 5 is the first refused. Afterwards bytes and count
  // are unchanged, and deleting record 3 leaves two records of 16 bytes.
  const std::string sPath = MakeFile("range.cbf");
  CBFFile file(sPath.c_str(), 3);
  std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
  for (int32_t id = 1; id <= 3; ++id) {
    Fill(*pRecord, id);
    file.DataAppend(pRecord.get());
  }
  const std::string sBefore = xqtest::ReadFile(sPath);
  for (int32_t n : {0, 4, 5, 100}) {
    const std::string sOutside = MessageOf([&] { file.DataDelete(n, nullptr); });
    EXPECT_NE(sOutside, xqtest::kNoException) << n;
    EXPECT_NE(MessageOf([&] { file.GotoRecord(static_cast<uint32_t>(n), nullptr); }), xqtest::kNoException) << n;
    // Not even the record just past the end: it would go uncounted.
    EXPECT_EQ(MessageOf([&] { file.DataModify(n, pRecord.get(), nullptr); }), sOutside) << n;
  }
  EXPECT_NE(MessageOf([&] { file.DataInsert(5, pRecord.get()); }), xqtest::kNoException);
  file.Flush();
  EXPECT_EQ(xqtest::ReadFile(sPath), sBefore);
  EXPECT_EQ(file.GetNumRecords(), 3u);
  file.DataDelete(3, nullptr);
  EXPECT_EQ(xqtest::ReadFile(sPath).size(), 2u * 16u);
}

TEST_F(CBFFileTest, CreateRefusesExistingFilesAndCountsUserBitFields) {
  // A second Create over an existing set is refused at the structure file first. With made.xqs
  // removed it is refused at the data file instead, yet made.xqs exists again afterwards.
  const std::string sPath = MakeFile("made.cbf");
  CBFFile maker;
  vecXqFieldVector fields;
  fields.push_back(NewField("n", 'N'));
  maker.PackFields(fields);
  EXPECT_NE(MessageOf([&] { maker.Create(sPath.c_str(), fields, 0, false); }).find("Header file \""),
            std::string::npos);
  std::filesystem::remove(m_tmp.Path("made.xqs"));
  EXPECT_NE(MessageOf([&] { maker.Create(sPath.c_str(), fields, 0, false); }).find("Data file \""),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(m_tmp.Path("made.xqs")));

  // Two bit fields beside no shorts take one word after the number.
  XqVector<CBFBits> bits(2);
  // A 5-bit and a 9-bit string share one word, 14 of its 16 bits, so the record is the 4-byte
  // Number plus 2.
  bits[0].SetPosition(5, 0);
  bits[1].SetPosition(9, 0);
  CBFFile withBits;
  withBits.PackFields(&bits, fields);
  // Hands the strings to Create to write into the structure; the file opened afterwards reads them
  // back equal.
  withBits.SetUserBitFields(bits);
  const std::string sBits = m_tmp.Path("bits.cbf");
  withBits.Create(sBits.c_str(), fields, 0, false);
  CBFFile opened(sBits.c_str(), 1);
  EXPECT_EQ(opened.GetRecordLength(), 6);
  XqVector<CBFBits> read;
  opened.GetUserBitFields(read);
  EXPECT_TRUE(read == bits);
}

// The data-file base class's whole-file operations over a real driver: a
// copy with its structure, a structure written back, a new file made from
// another's records, a rename of the set and its deletion.
TEST_F(CBFFileTest, CopyWriteStructureCreateFromRenameAndDelete) {
  // Three records and the title Amounts are written. An index file named base.000 is added, so the
  // set has a data file, a structure and an index.
  const std::string sPath = MakeFile("base.cbf");
  {
    CBFFile file(sPath.c_str(), 3);
    std::unique_ptr<XqFileRecord> pRecord(file.GetNewRecord());
    for (int32_t id : {4, 9, 2}) {
      Fill(*pRecord, id);
      file.DataAppend(pRecord.get());
    }
    file.SetTitle("Amounts");
    file.WriteStructure(nullptr, nullptr);
  }
  xqtest::WriteFile(m_tmp.Path("base.000"), xqtest::IndexFileBytes("index"));
  const std::vector<int32_t> ids{4, 9, 2};

  CBFFile tool;
  {
    // The open file copies the index files of its fields.
    CBFFile source(sPath.c_str(), 1);
    // Copying to a name without an extension gives copy.cbf, copy.xqs and copy.000. The
    // structure's FileName becomes copy.cbf, the title survives, and the index bytes are the same.
    source.Copy(m_tmp.Path("copy").c_str(), sPath.c_str(), nullptr, true, true);
    XqIniFile structure(m_tmp.Path("copy.xqs").c_str(), true, false, 0x301);
    EXPECT_STREQ(structure.GetSection("FileInfo")->GetString("FileName", ""), "copy.cbf");
    EXPECT_STREQ(structure.GetSection("FileInfo")->GetString("Title", ""), "Amounts");
    EXPECT_EQ(xqtest::ReadFile(m_tmp.Path("copy.000")), xqtest::IndexFileBytes("index"));
    CBFFile copy(m_tmp.Path("copy.cbf").c_str(), 1);
    EXPECT_EQ(Ids(copy), ids);
  }

  {
    // The new file keeps the fields' bits and divisors: the amounts' cents
    // come through.
    CBFFile source(sPath.c_str(), 1);
    CBFFile made;
    // The new file takes its layout and records from the open source. Ids also checks each amount,
    // so a lost divisor would show.
    made.CreateFrom(m_tmp.Path("made.cbf").c_str(), &source, gXqNullProgress, nullptr);
    made.Close();
    CBFFile again(m_tmp.Path("made.cbf").c_str(), 1);
    EXPECT_EQ(Ids(again), ids);
  }

  // Rename moves all three files of the set. A second Rename onto the now existing moved.cbf is
  // refused and leaves that file in place.
  tool.Rename(m_tmp.Path("moved.cbf").c_str(), sPath.c_str(), nullptr);
  for (const char* sName : {"base.cbf", "base.xqs", "base.000"}) EXPECT_FALSE(std::filesystem::exists(m_tmp.Path(sName))) << sName;
  {
    CBFFile moved(m_tmp.Path("moved.cbf").c_str(), 1);
    EXPECT_EQ(Ids(moved), ids);
    EXPECT_EQ(xqtest::ReadFile(m_tmp.Path("moved.000")), xqtest::IndexFileBytes("index"));
  }
  EXPECT_NE(MessageOf([&] { tool.Rename(m_tmp.Path("copy.cbf").c_str(), m_tmp.Path("moved.cbf").c_str(), nullptr); })
                .find("already exists"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(m_tmp.Path("moved.cbf")));

  xqtest::WriteFile(m_tmp.Path("moved.xqb"), "");
  xqtest::WriteFile(m_tmp.Path("moved.xlg"), "");
  // With these flags the data file, its index, and the .xqb and .xlg files written empty just
  // before are removed, but the structure stays. The second call, given the name without an
  // extension, removes the structure.
  tool.DeleteFile(m_tmp.Path("moved.cbf").c_str(), nullptr, false, true);
  for (const char* sName : {"moved.cbf", "moved.000", "moved.xqb", "moved.xlg"})
    EXPECT_FALSE(std::filesystem::exists(m_tmp.Path(sName))) << sName;
  EXPECT_TRUE(std::filesystem::exists(m_tmp.Path("moved.xqs")));
  tool.DeleteFile(m_tmp.Path("moved").c_str(), nullptr, true, false);
  EXPECT_FALSE(std::filesystem::exists(m_tmp.Path("moved.xqs")));
}

// RecordLength 0 is refused and leaves the object closed. RecordLength 8 is refused because the
// name field runs past it. The password open fails with its own message even while the structure
// still claims 8 bytes, so that check is made before the record-length one.
TEST_F(CBFFileTest, DamagedStructuresAndPasswordsAreRefused) {
  const std::string sPath = MakeFile("bad.cbf");
  const std::string sStructure = m_tmp.Path("bad.xqs");
  {
    XqIniFile ini(sStructure.c_str(), true, false, 0x301);
    ini.GetSection("FileInfo")->SetInt("RecordLength", 0);
    ini.Write();
  }
  CBFFile file;
  EXPECT_NE(MessageOf([&] { file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr); }).find("gives no record length"),
            std::string::npos);
  EXPECT_FALSE(file.IsOpen());
  {
    XqIniFile ini(sStructure.c_str(), true, false, 0x301);
    ini.GetSection("FileInfo")->SetInt("RecordLength", 8);  // the name field ends at 14
    ini.Write();
  }
  EXPECT_NE(MessageOf([&] { file.Open(sPath.c_str(), 1, nullptr, nullptr, nullptr); }).find("lies outside the record"),
            std::string::npos);
  EXPECT_EQ(MessageOf([&] { file.Open(sPath.c_str(), 1, "secret", nullptr, nullptr); }),
            "CBFFile does not support passwords");
}

// A write lock held through one object makes a read TryLock from a second object on the same file
// fail. Once it is released, the read lock is granted and then released.
TEST_F(CBFFileTest, LocksStreamsAndTheFileType) {
  const std::string sPath = MakeFile("lock.cbf");
  CBFFile file(sPath.c_str(), 3);
  file.Lock(XqFile::kLockWrite);
  CBFFile other(sPath.c_str(), 3);
  EXPECT_FALSE(other.TryLock(XqFile::kLockRead));
  EXPECT_TRUE(file.Unlock(XqFile::kLockWrite));
  EXPECT_TRUE(other.TryLock(XqFile::kLockRead));
  EXPECT_TRUE(other.Unlock(XqFile::kLockRead));

  // Streaming is refused, and the type code is 40. The file type is found by address in the global
  // list. Its seven supported field types begin with 'A' and end with 'W'.
  XqBlob stream;
  EXPECT_EQ(MessageOf([&] { file.Write(stream); }), "CBFFile is not streamable");
  EXPECT_EQ(file.GetTypeCode(), 40);

  vecXqFileTypes* pTypes = XqGetFileTypes();
  ASSERT_NE(pTypes, nullptr);
  bool bFound = false;
  for (XqFileType* p : *pTypes) bFound = bFound || p == &CBFFileType::GetStaticInstance();
  EXPECT_TRUE(bFound);
  EXPECT_STREQ(file.GetFileType()->GetDescription(), "VARN Compressed Binary File");
  EXPECT_STREQ(file.GetDefaultExtension(), ".cbf");
  EXPECT_TRUE(file.GetFileType()->SecondTypeFlag());
  XqVector<const XqFieldType*> types;
  file.GetFileType()->GetSupportedFieldTypes(types);
  ASSERT_EQ(types.size(), 7u);
  EXPECT_EQ(types.front()->GetLetter(), 'A');
  EXPECT_EQ(types.back()->GetLetter(), 'W');
}

}  // namespace
