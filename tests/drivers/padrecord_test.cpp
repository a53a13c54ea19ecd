// The clustered file's record image: byte layout of every field type, the
// presence bitmap, the older padded layout, inline blobs, and the checks that
// keep every access inside the image.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "padrecord.h"
#include "xqblob.h"
#include "xqdatetime.h"
#include "xqtestsupport.h"

#include "xqblobfile.h"

namespace {

using xqtest::MessageOf;

// Fields laid out one after another from offset 0, each with its image width.
struct Layout {
  // Lays fields out back to back from offset 0, each at the width GetFieldWidth gives, which can
  // differ from the asked length. A 'B' field of 3 becomes 5, for example. Each field is named "f"
  // plus its index, which the refusal messages below quote.
  explicit Layout(const std::vector<std::pair<char, int16_t>>& defs) {
    uint16_t usOffset = 0;
    uint16_t n = 0;
    for (auto [cType, sLength] : defs) {
      const auto ulWidth = static_cast<int16_t>(PADRecord::GetFieldWidth(cType, sLength));
      auto* pField = new XqField(("f" + std::to_string(n)).c_str(), n, cType, ulWidth, 0, 0);
      pField->SetByteOffset(usOffset);
      fields.push_back(pField);
      usOffset = static_cast<uint16_t>(usOffset + ulWidth);
      ++n;
    }
  }
  // Builds with no blob store, so a blob that does not fit inline is refused. The length passed is
  // the field bytes plus the presence bitmap.
  std::unique_ptr<PADRecord> Record() {
    return std::make_unique<PADRecord>(&fields, nullptr, PADRecord::GetImageLength(fields));
  }
  vecXqFields fields;
};

// Copies raw image bytes, zeros included, so expectations built with an explicit length compare
// embedded NULs too.
std::string Bytes(const PADRecord& r, uint32_t ulOffset, uint32_t ulCount) {
  return std::string(r.GetImage() + ulOffset, ulCount);
}

TEST(PADRecordTest, EveryTypeIsStoredLittleEndianAtItsOffsetAndMarkedPresent) {
  // A6 I N D T @ L S U W Y3 B8: offsets 0 6 10 18 22 31 48 49 51 53 57 60, F = 68.
  Layout layout({{'A', 6}, {'I', 4}, {'N', 8}, {'D', 4}, {'T', 9}, {'@', 17},
                 {'L', 1}, {'S', 2}, {'U', 2}, {'W', 4}, {'Y', 3}, {'B', 8}});
  auto r = layout.Record();
  // 68 is the last offset, 60, plus the blob field's width of 8.
  ASSERT_EQ(r->GetFieldBytes(), 68u);
  // 12 fields need 2 bitmap bytes after the 68 field bytes.
  ASSERT_EQ(r->GetBufferLength(), 70u);
  for (uint16_t i = 0; i < 12; ++i) EXPECT_TRUE(r->GetIsBlank(i)) << i;
  // A new image is all zero bytes, which is what leaves every presence bit clear.
  EXPECT_EQ(Bytes(*r, 0, 70), std::string(70, '\0'));

  r->PutAlpha(0, "abc");
  r->PutLong(1, -2);
  r->PutNumber(2, 1.5);
  XqDate date;
  // Sets only the eight date digits. The time digits stay zero, as the read-back below shows.
  date.GetTimestamp().SetDigits(0, "00010102", 8);
  r->PutDate(3, date);
  XqTime time;
  // Time digits begin at position 8 of the timestamp, after the date digits.
  time.GetTimestamp().SetDigits(8, "235958123", 9);
  r->PutTime(4, time);
  XqTimestamp stamp;
  stamp.SetDigits(0, "20261214133105007", 17);
  r->PutTimestamp(5, stamp);
  r->PutBoolean(6, true);
  r->PutShort(7, -300);
  r->PutUnsignedShort(8, 0xBEEF);
  r->PutUnsignedLong(9, 0x01020304);
  r->PutBinary(10, "\x00\xFF\x7F");

  EXPECT_EQ(Bytes(*r, 0, 6), std::string("abc\0\0\0", 6));
  // -2 in two's complement, least significant byte first.
  EXPECT_EQ(Bytes(*r, 6, 4), "\xFE\xFF\xFF\xFF");
  // 1.5 as an IEEE double is 0x3FF8000000000000, stored low byte first.
  EXPECT_EQ(Bytes(*r, 10, 8), std::string("\0\0\0\0\0\0\xF8\x3F", 8));
  EXPECT_EQ(Bytes(*r, 18, 4), std::string("\x02\0\0\0", 4));  // 0001-01-02 is day 2
  // Times and timestamps are kept as their ASCII digits, not as numbers.
  EXPECT_EQ(Bytes(*r, 22, 9), "235958123");
  EXPECT_EQ(Bytes(*r, 31, 17), "20261214133105007");
  EXPECT_EQ(Bytes(*r, 48, 1), "\x01");
  // -300 is 0xFED4, stored D4 FE.
  EXPECT_EQ(Bytes(*r, 49, 2), "\xD4\xFE");
  EXPECT_EQ(Bytes(*r, 51, 2), "\xEF\xBE");
  EXPECT_EQ(Bytes(*r, 53, 4), "\x04\x03\x02\x01");
  // Bits run from the top bit of the first bitmap byte: fields 0..7 give FF, and fields 8, 9 and
  // 10 give E0.
  EXPECT_EQ(Bytes(*r, 57, 3), std::string("\x00\xFF\x7F", 3));
  // Bits of fields 0..10 set, field 11 (the blob) still blank.
  EXPECT_EQ(Bytes(*r, 68, 2), "\xFF\xE0");

  char s[16];
  // Passing false keeps spaces; the alpha test below shows true trimming them.
  EXPECT_STREQ(r->GetAlpha(0, s, sizeof s, false), "abc");
  EXPECT_EQ(r->GetLong(1), -2);
  EXPECT_EQ(r->GetNumber(2), 1.5);
  XqDate back;
  // A date read back carries zeroed time digits.
  EXPECT_STREQ(r->GetDate(3, back).GetTimestamp().GetCString(), "00010102000000000");
  XqTime timeBack;
  // Skips the 8 date digits to compare only the time part.
  EXPECT_STREQ(r->GetTime(4, timeBack).GetTimestamp().GetCString() + 8, "235958123");
  XqTimestamp stampBack;
  EXPECT_STREQ(r->GetTimestamp(5, stampBack).GetCString(), "20261214133105007");
  EXPECT_TRUE(r->GetBoolean(6));
  EXPECT_EQ(r->GetShort(7), -300);
  EXPECT_EQ(r->GetUnsignedShort(8), 0xBEEF);
  EXPECT_EQ(r->GetUnsignedLong(9), 0x01020304u);

  // Zero is a value, not a blank; PutBlank zeroes the bytes and clears the bit.
  r->PutLong(1, 0);
  EXPECT_FALSE(r->GetIsBlank(1));
  r->PutBlank(1);
  EXPECT_TRUE(r->GetIsBlank(1));
  EXPECT_EQ(Bytes(*r, 6, 4), std::string(4, '\0'));
  // Zeroes the bitmap as well, so every field becomes blank again.
  r->Clear();
  EXPECT_EQ(Bytes(*r, 0, 70), std::string(70, '\0'));
}

TEST(PADRecordTest, BitmapLengthsAndTheOlderPaddedLayout) {
  // For each field count, the expected bitmap length and the expected GetUselessByteCount. The
  // second column is not simply one more than the first: 8 fields give 2, 9 give 1.
  struct Row {
    int fields;
    uint32_t bitmap;
    uint32_t extra530;
  } rows[] = {{1, 1, 0}, {7, 1, 0}, {8, 1, 2}, {9, 2, 1}, {15, 2, 1}, {16, 2, 3}, {17, 3, 2}};
  for (const Row& row : rows) {
    // One-byte 'L' fields make the field byte count equal the field count.
    std::vector<std::pair<char, int16_t>> defs(static_cast<size_t>(row.fields), {'L', 1});
    Layout layout(defs);
    EXPECT_EQ(PADRecord::GetImageLength(layout.fields), row.fields + row.bitmap) << row.fields;
    EXPECT_EQ(PADRecord::GetUselessByteCount(static_cast<uint32_t>(row.fields)), row.extra530) << row.fields;
  }
  Layout layout(std::vector<std::pair<char, int16_t>>(9, {'L', 1}));
  auto r = layout.Record();
  // Writing false still marks the field present. Field 8 is the ninth bit, the top bit of the
  // second bitmap byte.
  r->PutBoolean(9 - 1, false);
  EXPECT_EQ(Bytes(*r, 9, 2), std::string("\x00\x80", 2));  // field 8: first bit of the second byte
  // Grows the buffer from 11 to 12 bytes.
  r->AddUselessBytes(1);
  EXPECT_EQ(r->GetBufferLength(), 12u);
  r->PutBoolean(1, true);
  // The bitmap stays at offset 9: field 1's bit is 0x40 in the first byte, and the added byte
  // stays zero.
  EXPECT_EQ(Bytes(*r, 9, 3), std::string("\x40\x80\x00", 3));  // the bitmap stays behind the fields
  // The clone owns its own image, so blanking a field in it leaves the original's bit set.
  std::unique_ptr<PADRecord> copy(r->Clone());
  EXPECT_EQ(Bytes(*copy, 0, 12), Bytes(*r, 0, 12));
  copy->PutBlank(1);
  EXPECT_FALSE(r->GetIsBlank(1));
}

TEST(PADRecordTest, AlphaFillsTheFieldAndReadsIntoAnyBuffer) {
  Layout layout({{'A', 5}});
  auto r = layout.Record();
  // Input longer than the field is cut to its 5 bytes with no terminator stored.
  r->PutAlpha(0, "abcdefgh");  // cut to the field
  EXPECT_EQ(Bytes(*r, 0, 5), "abcde");
  char s[8];
  // The buffer size includes the terminating NUL: 6 holds all 5 chars, 3 holds 2, 1 holds none.
  EXPECT_STREQ(r->GetAlpha(0, s, 6, false), "abcde");
  EXPECT_STREQ(r->GetAlpha(0, s, 3, false), "ab");
  EXPECT_STREQ(r->GetAlpha(0, s, 1, false), "");
  r->PutAlpha(0, " x  ");
  EXPECT_STREQ(r->GetAlpha(0, s, sizeof s, true), "x");
  EXPECT_STREQ(r->GetAlpha(0, s, sizeof s, false), " x  ");
  r->PutAlpha(0, "ab");
  // A shorter value zero-fills the rest of the field, wiping the old "de".
  EXPECT_EQ(Bytes(*r, 0, 5), std::string("ab\0\0\0", 5));
}

TEST(PADRecordTest, BlobsInlineWhenShorterThanTheFieldAndRefusedWithoutAStore) {
  Layout layout({{'B', 3}, {'B', 400}});
  auto r = layout.Record();
  XqBlob four("wxyz", 4);
  // An inline blob is one length byte followed by the data. A 5-byte field holds up to 4 data
  // bytes, and its blob index reads as 0.
  r->PutBLOB(0, four);  // a 3-byte blob field is widened to 5
  EXPECT_EQ(Bytes(*r, 0, 5), "\x04wxyz");
  EXPECT_EQ(r->GetBLOBIndex(0), 0);
  XqBlob out;
  r->GetBLOB(0, out);
  EXPECT_EQ(std::string(out.GetData(), out.GetSize()), "wxyz");

  XqBlob five("vwxyz", 5);
  // Five bytes would need 6, so without a store the put throws and leaves the image as it was.
  EXPECT_NE(MessageOf([&] { r->PutBLOB(0, five); }).find("no blob store"), std::string::npos);
  EXPECT_EQ(Bytes(*r, 0, 5), "\x04wxyz");  // unchanged by the refusal
  const std::string big(300, 'q');
  XqBlob large(big.data(), 300);
  EXPECT_NE(MessageOf([&] { r->PutBLOB(1, large); }).find("no blob store"), std::string::npos);

  XqBlob empty;
  // An empty blob blanks the field, and reading it back gives size 0.
  r->PutBLOB(0, empty);
  EXPECT_TRUE(r->GetIsBlank(0));
  r->GetBLOB(0, out);
  EXPECT_EQ(out.GetSize(), 0u);

  // An inline length that runs past the field is damage, not a blob.
  std::string image(r->GetImage(), r->GetBufferLength());
  // A length byte of 5 exceeds the 4 data bytes the field has room for. ReadFromBuffer loads the
  // edited copy, so the read throws.
  image[0] = 5;
  r->ReadFromBuffer(image.data());
  EXPECT_EQ(MessageOf([&] { r->GetBLOB(0, out); }), "Blob field 0 holds an inline length of 5, but has room for 4 bytes");
}

TEST(PADRecordTest, BlankDatesTimesAndDamagedDigits) {
  Layout layout({{'D', 4}, {'T', 9}, {'@', 17}});
  auto r = layout.Record();
  XqDate date;
  // A blank date reads as all-zero digits.
  EXPECT_STREQ(r->GetDate(0, date).GetTimestamp().GetCString(), "00000000000000000");
  XqTime time;
  EXPECT_STREQ(r->GetTime(1, time).GetTimestamp().GetCString() + 8, "000000000");
  XqTimestamp stamp;
  stamp.SetDigits(0, "19991231235959999", 17);
  // A blank timestamp overwrites the caller's value with 0001-01-01, not with zeros.
  EXPECT_STREQ(r->GetTimestamp(2, stamp).GetCString(), "00010101000000000");

  XqDate first;
  first.GetTimestamp().SetDigits(0, "00010101", 8);
  r->PutDate(0, first);
  // Dates are stored as a day count in which 0001-01-01 is day 1. Unsigned long access is accepted
  // on a 'D' field.
  EXPECT_EQ(r->GetUnsignedLong(0), 1u);
  r->PutUnsignedLong(0, 0xFFFFFFFF);  // no calendar date
  EXPECT_NE(MessageOf([&] { r->GetDate(0, date); }), xqtest::kNoException);
  std::string image(r->GetImage(), r->GetBufferLength());
  // Offset 4 is the first digit of the time field, right after the 4-byte date.
  image[4] = 'x';
  // The bitmap starts at 30, which is 4+9+17 field bytes; 0x40 marks field 1 present, so the bad
  // digit is actually parsed.
  image[30] = static_cast<char>(0x40);  // time present
  r->ReadFromBuffer(image.data());
  EXPECT_NE(MessageOf([&] { r->GetTime(1, time); }), xqtest::kNoException);
}

TEST(PADRecordTest, LayoutsThatWouldReachOutsideTheImageAreRefused) {
  Layout layout({{'I', 4}, {'A', 10}});
  // 4+10 field bytes plus 1 bitmap byte need 15, one more than given.
  EXPECT_EQ(MessageOf([&] { PADRecord r(&layout.fields, nullptr, 14); }),
            "A record of 14 bytes cannot hold 14 field bytes and a bitmap of 1 bytes");
  Layout shortLong({{'A', 10}, {'I', 4}});
  shortLong.fields[1]->SetLength(2);  // a long in two bytes would run past the field bytes
  EXPECT_EQ(MessageOf([&] { PADRecord r(&shortLong.fields, nullptr, 13); }),
            "Field 1 of type 'I' needs 4 bytes at offset 10, beyond the record's 12 field bytes");
  Layout good({{'I', 4}});
  auto r = good.Record();
  // With one field, any index but 0 is refused before the type is checked.
  EXPECT_EQ(MessageOf([&] { r->PutLong(1, 5); }), "Index 1 out of range; array is from 0 to 0");
  EXPECT_EQ(MessageOf([&] { r->GetIsBlank(7); }), "Index 7 out of range; array is from 0 to 0");
}

// A typed operation reaches only fields of its own type: an 8-byte number put
// into the 4-byte W field at the end of this 15-byte image would write past it.
TEST(PADRecordTest, TypedAccessRefusesFieldsOfAnotherTypeWithTheirName) {
  Layout layout({{'A', 10}, {'W', 4}});
  auto r = layout.Record();
  // 10+4 field bytes plus one bitmap byte.
  ASSERT_EQ(r->GetBufferLength(), 15u);
  r->PutUnsignedLong(1, 7);
  // A snapshot taken before the refused calls, to show that none of them changed any byte.
  const std::string before = Bytes(*r, 0, 15);
  char text[16];
  unsigned char bytes[16];
  XqBlob blob;
  XqTime time;
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"PutNumber() cannot be used on field \"f1\" of type 'W'", [&] { r->PutNumber(1, 1.5); }},
      {"PutLong() cannot be used on field \"f0\" of type 'A'", [&] { r->PutLong(0, -1); }},
      {"PutShort() cannot be used on field \"f1\" of type 'W'", [&] { r->PutShort(1, 1); }},
      {"PutAlpha() cannot be used on field \"f1\" of type 'W'", [&] { r->PutAlpha(1, "0123456789"); }},
      {"PutBLOB() cannot be used on field \"f1\" of type 'W'", [&] { r->PutBLOB(1, XqBlob("abc", 3)); }},
      {"GetNumber() cannot be used on field \"f1\" of type 'W'", [&] { r->GetNumber(1); }},
      {"GetTime() cannot be used on field \"f1\" of type 'W'", [&] { r->GetTime(1, time); }},
      {"GetBLOB() cannot be used on field \"f1\" of type 'W'", [&] { r->GetBLOB(1, blob); }},
      {"PutUnsignedLong() cannot be used on field \"f0\" of type 'A'", [&] { r->PutUnsignedLong(0, 1); }},
      {"GetBinary() cannot be used on field \"f0\" of type 'A'", [&] { r->GetBinary(0, bytes); }},
      {"GetAlpha() cannot be used on field \"f1\" of type 'W'", [&] { r->GetAlpha(1, text, sizeof text, false); }}};
  // Each refusal names the operation, the field and its type.
  for (const auto& [sMessage, call] : refused) EXPECT_EQ(MessageOf(call), sMessage);
  EXPECT_EQ(Bytes(*r, 0, 15), before);
  EXPECT_EQ(r->GetUnsignedLong(1), 7u);

  // A field list changed under a record built for the old one: the wider
  // type no longer fits where the field lies.
  layout.fields[1]->SetType('N');
  // An 'N' needs 8 bytes from offset 10, ending at 18, past the 14 field bytes.
  EXPECT_EQ(MessageOf([&] { r->PutNumber(1, 1.5); }),
            "Field \"f1\" of type 'N' needs 8 bytes at offset 10, beyond the record's 14 field bytes");
  EXPECT_EQ(Bytes(*r, 0, 15), before);
}

// Typed reads of a field narrower than the value they read (the last field
// of the image, so that a read past it leaves the image) are refused.
TEST(PADRecordTest, TypedReadsOfANarrowerFieldAreRefused) {
  // The 'L' field is the last one, at offset 3 with 1 byte, and the bitmap follows at 4.
  Layout layout({{'A', 3}, {'L', 1}});
  auto r = layout.Record();
  r->PutBoolean(1, true);
  XqTime time;
  XqTimestamp timestamp;
  XqDate date;
  // Each number is the width the read would need. It is used only to label the failure trace.
  const std::vector<std::pair<std::function<void()>, uint32_t>> reads = {
      {[&] { r->GetLong(1); }, 4},           {[&] { r->GetUnsignedLong(1); }, 4},
      {[&] { r->GetDate(1, date); }, 4},     {[&] { r->GetNumber(1); }, 8},
      {[&] { r->GetShort(1); }, 2},          {[&] { r->GetUnsignedShort(1); }, 2},
      {[&] { r->GetTime(1, time); }, 9},     {[&] { r->GetTimestamp(1, timestamp); }, 17},
      {[&] { r->GetBLOBIndex(1); }, 5},
  };
  for (const auto& [read, ulNeed] : reads) {
    SCOPED_TRACE(ulNeed);
    EXPECT_NE(MessageOf(read).find("cannot be used on field \"f1\" of type 'L'"), std::string::npos);
  }
  // The matching boolean read still succeeds after all the refusals.
  EXPECT_TRUE(r->GetBoolean(1));
  EXPECT_EQ(MessageOf([&] { r->GetNumber(0); }), "GetNumber() cannot be used on field \"f0\" of type 'A'");
}

TEST(PADRecordTest, LongBlobsGoToTheStoreByNumber) {
  xqtest::TempDir dir("padblob");
  // A blob store in a temporary directory, given to the record so long blobs have somewhere to go.
  XqBlobFile store(dir.Path("b.xqf").c_str(), 0x0b);
  Layout layout({{'B', 5}});
  PADRecord r(&layout.fields, &store, PADRecord::GetImageLength(layout.fields));
  XqBlob five("vwxyz", 5);
  // Five bytes do not fit inline in a 5-byte field, so the blob goes to the store and gets number
  // 1.
  r.PutBLOB(0, five);
  EXPECT_EQ(r.GetBLOBIndex(0), 1);
  // A stored blob is a zero length byte followed by its number as 4 little-endian bytes.
  EXPECT_EQ(Bytes(r, 0, 5), std::string("\0\x01\0\0\0", 5));
  XqBlob out;
  r.GetBLOB(0, out);
  EXPECT_EQ(std::string(out.GetData(), out.GetSize()), "vwxyz");
  std::string image(r.GetImage(), r.GetBufferLength());
  // Replaces the number's low byte, giving blob 9 where the store holds only 1.
  image[1] = 9;  // a number the store never gave
  r.ReadFromBuffer(image.data());
  EXPECT_EQ(MessageOf([&] { r.GetBLOB(0, out); }),
            "Blob field 0 refers to blob 9, but the blob store \"" + std::string(store.GetFileName()) + "\" holds 1");
}

}  // namespace
