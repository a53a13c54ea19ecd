// File records: raw and display values, conversions through formats and
// filters, whole-record copies, the raw serial form and the text form.
#include "xqfilerecord.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <functional>
#include <string>

#include "memory_record.h"
#include "xqblob.h"
#include "xqformat.h"
#include "xqnumberfilter.h"
#include "xqstringfilter.h"
#include "xqtestsupport.h"
#include "xqtimestampfilter.h"

namespace {

// Takes 17 digits: eight for the date, then the time down to three fractional digits, as the rows
// below spell them.
XqTimestamp Stamp(const char* sDigits) {
  XqTimestamp t;
  t.SetDigits(0, sDigits, 17);
  return t;
}

std::string Hex(const XqBlob& blob) {
  // Each byte becomes two lower-case hex digits, with single spaces between bytes, in stored
  // order.
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < blob.GetSize(); ++i) {
    const auto c = static_cast<unsigned char>(blob.GetData()[i]);
    if (i) s += ' ';
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Gives the serial form as hex text, so two records compare as strings.
std::string Serial(const XqFileRecord& record) {
  XqBlob out;
  record.RawSerialWrite(out);
  return Hex(out);
}

using Setter = std::function<void(MemoryRecord&)>;

TEST(RawSerialForm, EveryTypeByteForByteAndBack) {
  struct Row {
    char type;
    int16_t length;
    Setter put;
    const char* bytes;  // after the one-byte blank vector
  } rows[] = {
      {'N', 8, [](MemoryRecord& r) { r.PutNumber(0, 1.5); }, "00 00 00 00 00 00 f8 3f"},
      {'$', 8, [](MemoryRecord& r) { r.PutNumber(0, -2); }, "00 00 00 00 00 00 00 c0"},
      {'I', 4, [](MemoryRecord& r) { r.PutLong(0, -2); }, "fe ff ff ff"},
      {'S', 2, [](MemoryRecord& r) { r.PutShort(0, 258); }, "02 01"},
      {'U', 2, [](MemoryRecord& r) { r.PutUnsignedShort(0, 65535); }, "ff ff"},
      {'W', 4, [](MemoryRecord& r) { r.PutUnsignedLong(0, 4294967295u); }, "ff ff ff ff"},
      {'L', 1, [](MemoryRecord& r) { r.PutBoolean(0, true); }, "01"},
      {'A', 4, [](MemoryRecord& r) { r.PutAlpha(0, "ab  "); }, "61 62 00"},
      {'A', 4, [](MemoryRecord& r) { r.PutAlpha(0, "abcd"); }, "61 62 63 64"},
      {'Y', 3, [](MemoryRecord& r) { r.PutBinary(0, "\x01\x00\x02"); }, "01 00 02"},
      {'D', 8, [](MemoryRecord& r) { r.PutDate(0, XqDate(Stamp("00010101000000000"))); }, "01 00 00 00"},
      {'D', 8, [](MemoryRecord& r) { r.PutDate(0, XqDate(Stamp("20000101000000000"))); }, "08 24 0b 00"},
      {'T', 9, [](MemoryRecord& r) { r.PutTime(0, XqTime(Stamp("00010101123456789"))); }, "95 2c b3 02"},
      {'@', 17, [](MemoryRecord& r) { r.PutTimestamp(0, Stamp("20000101000001000")); }, "08 24 0b 00 e8 03 00 00"},
      {'B', 0, [](MemoryRecord& r) { r.PutBLOB(0, XqBlob("xyz", 3)); }, "03 00 00 00 78 79 7a"},
  };
  // Text shorter than its field drops trailing blanks and ends with a NUL ("ab  " gives 61 62 00),
  // while text that fills the field has none. A blob starts with a four-byte count, low byte
  // first, and S 258 gives 02 01, low byte first.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(1, r.type) + " " + r.bytes);
    // Each row builds a one-field record; the precision is 2 in every row.
    vecXqFields fields = MakeFields({{"f", r.type, r.length, 2}});
    MemoryRecord record(&fields);
    r.put(record);
    XqBlob out;
    record.RawSerialWrite(out);
    // The leading "00" is the blank vector: the single field is not blank.
    EXPECT_EQ(Hex(out), std::string("00 ") + r.bytes);

    MemoryRecord back(&fields);
    out.Seek(0, SEEK_SET);
    back.RawSerialRead(out);
    EXPECT_TRUE(out.IsEOF());
    // Writing the record read back must reproduce the bytes read, and the read must consume the
    // whole input.
    EXPECT_EQ(Serial(back), Hex(out));
  }
}

TEST(RawSerialForm, BlankVectorLowestBitFirst) {
  vecXqFields nine = MakeFields({{"a", 'S', 2, 0}, {"b", 'S', 2, 0}, {"c", 'S', 2, 0}, {"d", 'S', 2, 0},
                                 {"e", 'S', 2, 0}, {"f", 'S', 2, 0}, {"g", 'S', 2, 0}, {"h", 'S', 2, 0},
                                 {"i", 'S', 2, 0}});
  MemoryRecord record(&nine);
  for (uint16_t i = 1; i < 8; ++i) record.PutShort(i, static_cast<int16_t>(i));
  // Fields 0 and 8 are blank. Bit 0 of the first byte marks field 0 and bit 0 of the second marks
  // field 8, so nine fields need two bytes, and only the seven shorts that were set follow.
  EXPECT_EQ(Serial(record), "01 01 01 00 02 00 03 00 04 00 05 00 06 00 07 00");

  MemoryRecord back(&nine);
  // A value the serial form marks blank must be cleared by the read, not kept.
  back.PutShort(0, 99);
  XqBlob in;
  record.RawSerialWrite(in);
  in.Seek(0, SEEK_SET);
  back.RawSerialRead(in);
  EXPECT_TRUE(back.GetIsBlank(0));
  EXPECT_TRUE(back.GetIsBlank(8));
  EXPECT_EQ(back.GetShort(7), 7);

  vecXqFields none;
  // A record with no fields writes nothing, not even a vector byte.
  EXPECT_EQ(Serial(MemoryRecord(&none)), "");

  // A truncated form is refused rather than read past its end.
  XqBlob shortForm("\x00\x01", 2);
  EXPECT_THROW(back.RawSerialRead(shortForm), XqException);
}

TEST(RawSerialForm, DamagedFormsAreRefused) {
  struct Row {
    const char* what;
    char type;
    int16_t length;
    std::string bytes;  // blank vector included
  } rows[] = {
      {"text cut before its NUL", 'A', 4, std::string("\x00" "ab", 3)},
      {"text cut before its length", 'A', 4, std::string("\x00" "abc", 4)},
      {"bytes cut short", 'Y', 3, std::string("\x00\x01\x02", 3)},
      {"blob count beyond the data", 'B', 0, std::string("\x00\xff\xff\xff\x7f" "xyz", 8)},
      {"blob count cut", 'B', 0, std::string("\x00\x03\x00", 3)},
      {"date cut", 'D', 8, std::string("\x00\x01\x00", 3)},
      {"timestamp without its time", '@', 17, std::string("\x00\x01\x00\x00\x00", 5)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vecXqFields fields = MakeFields({{"f", r.type, r.length, 0}});
    MemoryRecord record(&fields);
    // Each form is too short for what its blank vector and counts promise, so the read must throw.
    XqBlob in(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
    EXPECT_THROW(record.RawSerialRead(in), XqException);
  }

  // A blob longer than one read piece arrives whole.
  vecXqFields blobField = MakeFields({{"b", 'B', 0, 0}});
  MemoryRecord big(&blobField);
  std::string sBytes(200000, '\0');
  // The multiplier makes the bytes vary, so a lost, repeated or misplaced piece changes the
  // result.
  for (size_t i = 0; i < sBytes.size(); ++i) sBytes[i] = static_cast<char>(i * 7);
  big.PutBLOB(0, XqBlob(sBytes.data(), static_cast<uint32_t>(sBytes.size())));
  XqBlob serial;
  big.RawSerialWrite(serial);
  serial.Seek(0, SEEK_SET);
  MemoryRecord back(&blobField);
  back.RawSerialRead(serial);
  XqBlob blob;
  back.GetBLOB(0, blob);
  // All 200000 bytes come back in order.
  EXPECT_EQ(std::string(blob.GetData(), blob.GetSize()), sBytes);
}

TEST(TextForm, ItemsBetweenParentheses) {
  vecXqFields numberText = MakeFields({{"n", 'N', 8, 2}, {"a", 'A', 5, 0}});
  MemoryRecord record(&numberText);
  record.PutNumber(0, 1.5);
  record.PutAlpha(1, "ab ");
  XqString s("x");
  s << record;
  // Items go between "( " and " )", separated by ", ", after text already in s. The number shows
  // six decimals, and the text is quoted with trailing blanks dropped.
  EXPECT_STREQ(s.GetCString(), "x( 1.500000, \"ab\" )");

  vecXqFields blob = MakeFields({{"b", 'B', 0, 0}});
  XqString t;
  t << MemoryRecord(&blob);
  // A blob shows as {BLOB}, even when blank.
  EXPECT_STREQ(t.GetCString(), "( {BLOB} )");

  vecXqFields mixed = MakeFields({{"i", 'I', 4, 0}, {"l", 'L', 1, 0}, {"w", 'W', 4, 0}, {"y", 'Y', 2, 0}});
  MemoryRecord m(&mixed);
  m.PutLong(0, -3);
  m.PutBoolean(1, true);
  m.PutUnsignedLong(2, 4294967295u);
  XqString u;
  u << m;
  // Binary shows as {BINARY}, a boolean as lower-case true, and the unsigned maximum keeps its
  // full value.
  EXPECT_STREQ(u.GetCString(), "( -3, true, 4294967295, {BINARY} )");

  // Dates and times in the default display formats.
  vecXqFields when = MakeFields({{"d", 'D', 8, 0}, {"t", 'T', 9, 0}, {"ts", '@', 17, 0}});
  MemoryRecord w(&when);
  w.PutDate(0, XqDate(Stamp("20110105000000000")));
  w.PutTime(1, XqTime(Stamp("00010101150709000")));
  w.PutTimestamp(2, Stamp("20110105150709000"));
  XqString v;
  v << w;
  // Time digits 150709000 display as 3:07:09 PM.
  EXPECT_STREQ(v.GetCString(), "( Jan 5, 2011, 3:07:09 PM, Jan 5, 2011 3:07:09 PM )");
}

class DisplayText : public ::testing::Test {
 protected:
  std::string Text(MemoryRecord& record, uint16_t i, bool bConverted = false, uint32_t ulSize = 64) {
    // One guard byte past ulSize, preset to '#', detects any write beyond the size given to
    // GetField.
    std::vector<char> buffer(ulSize + 1, '#');
    record.GetField(i, buffer.data(), ulSize, bConverted);
    EXPECT_EQ(buffer[ulSize], '#') << "written past the buffer";
    // The result is read up to the NUL that GetField writes inside the buffer.
    return buffer.data();
  }
};

TEST_F(DisplayText, PlainTextOfEveryType) {
  struct Row {
    char type;
    int16_t length, precision;
    Setter put;
    const char* text;
  } rows[] = {
      {'N', 8, 2, [](MemoryRecord& r) { r.PutNumber(0, -1e30); }, ""},
      {'N', 8, 2, [](MemoryRecord& r) { r.PutNumber(0, 0); }, "0.00"},
      {'$', 8, 1, [](MemoryRecord& r) { r.PutNumber(0, -12.25); }, "-12.2"},
      {'I', 4, 0, [](MemoryRecord& r) { r.PutLong(0, INT32_MIN); }, ""},
      {'I', 4, 0, [](MemoryRecord& r) { r.PutLong(0, 42); }, "42"},
      {'S', 2, 0, [](MemoryRecord& r) { r.PutShort(0, -32768); }, ""},
      {'S', 2, 0, [](MemoryRecord& r) { r.PutShort(0, -5); }, "-5"},
      {'U', 2, 0, [](MemoryRecord& r) { r.PutUnsignedShort(0, 0); }, ""},
      {'U', 2, 0, [](MemoryRecord& r) { r.PutUnsignedShort(0, 40000); }, "40000"},
      {'W', 4, 0, [](MemoryRecord& r) { r.PutUnsignedLong(0, 0); }, ""},
      {'W', 4, 0, [](MemoryRecord& r) { r.PutUnsignedLong(0, 4294967295u); }, "4294967295"},
      {'L', 1, 0, [](MemoryRecord& r) { r.PutBoolean(0, true); }, "True"},
      {'L', 1, 0, [](MemoryRecord& r) { r.PutBoolean(0, false); }, "False"},
      {'A', 6, 0, [](MemoryRecord& r) { r.PutAlpha(0, " ab   "); }, " ab"},
      {'A', 6, 0, [](MemoryRecord&) {}, ""},
      {'D', 8, 0, [](MemoryRecord& r) { r.PutDate(0, XqDate(Stamp("20240229000000000"))); }, "20240229"},
      {'T', 9, 0, [](MemoryRecord& r) { r.PutTime(0, XqTime(Stamp("00010101123456789"))); }, "123456789"},
      {'@', 17, 0, [](MemoryRecord& r) { r.PutTimestamp(0, Stamp("20240229123456789")); }, "20240229123456789"},
      {'B', 0, 0, [](MemoryRecord& r) { r.PutBLOB(0, XqBlob("hi", 3)); }, "hi"},
  };
  // Rows expecting empty text hold -1e30, INT32_MIN, -32768, or 0 for the unsigned types, and
  // these show as nothing. $ with precision 1 shows -12.25 as -12.2. An A field keeps leading
  // blanks but drops trailing ones.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(1, r.type) + " " + r.text);
    vecXqFields fields = MakeFields({{"f", r.type, r.length, r.precision}});
    MemoryRecord record(&fields);
    r.put(record);
    // Plain text only: no conversion, with the default 64-byte limit.
    EXPECT_EQ(Text(record, 0), r.text);
  }
}

TEST_F(DisplayText, NumbersUseThePointUnderACommaLocale) {
  xqtest::CommaDecimalLocale locale({"de_DE.UTF-8", "de_DE.utf8"});
  if (!locale.Active()) GTEST_SKIP() << "no comma-decimal locale";
  vecXqFields fields = MakeFields({{"n", 'N', 10, 2}});
  MemoryRecord record(&fields);
  // The stored text uses a point even though the active locale writes a comma.
  record.PutField(0, "1234.5", 0);
  const std::string sText = Text(record, 0);
  // The locale is restored before the checks, so a failed expectation cannot leave the process in
  // the comma locale.
  locale.Restore();
  // Parsed as 1234.5, not cut off at the point.
  EXPECT_EQ(record.GetNumber(0), 1234.5);
  // Precision 2 gives two decimals, written with a point.
  EXPECT_EQ(sText, "1234.50");
}

TEST_F(DisplayText, RawValuesAndTheirBounds) {
  vecXqFields fields = MakeFields({{"b", 'B', 0, 0}, {"n", 'N', 8, 2}, {"t", 'T', 9, 0}, {"y", 'Y', 2, 0}});
  MemoryRecord record(&fields);
  record.PutBLOB(0, XqBlob("abcdef", 6));
  char blob[4];
  // A 6-byte blob copied into a 4-byte buffer yields three bytes and a NUL.
  record.GetField(0, static_cast<void*>(blob), sizeof blob);
  EXPECT_EQ(std::string(blob, 4), std::string("abc\0", 4));

  double d = 0;
  record.GetField(1, &d, sizeof d);
  // A blank N field reads raw as -1e30.
  EXPECT_EQ(d, -1e30);
  // A buffer smaller than a double is refused.
  EXPECT_THROW(record.GetField(1, &d, 4), XqException);

  char time[18];
  record.GetField(2, static_cast<void*>(time), sizeof time);
  // A blank time reads as a full 17-digit text.
  EXPECT_STREQ(time, "00010101000000000");

  char bytes[2] = {'p', 'q'};
  record.GetField(3, static_cast<void*>(bytes), sizeof bytes);  // blank: left as it was
  EXPECT_EQ(std::string(bytes, 2), "pq");
}

TEST_F(DisplayText, LabelsAreBoundedByTheCallersBuffer) {
  vecXqFields fields = MakeFields({{"sex", 'I', 4, 0}});
  XqFormat format;
  format.SetName("Sex");
  format.AddLine("1", "Male person");
  format.AddLine("2", "Female person");
  fields[0]->SetFormat(format);
  MemoryRecord record(&fields);
  record.PutLong(0, 2);
  // Converted text looks up the value 2 among the format's lines.
  EXPECT_EQ(Text(record, 0, true), "Female person");
  // A size of 5 leaves room for four characters and the NUL.
  EXPECT_EQ(Text(record, 0, true, 5), "Fema");
  EXPECT_EQ(Text(record, 0, false), "2");
  record.PutLong(0, 7);
  // A value with no line shows as its number.
  EXPECT_EQ(Text(record, 0, true), "7");

  // And back: a label stores its value, any other text is taken as written.
  record.PutField(0, "Male person", kXqFormatOwnOption);
  // With the own option, the label "Male person" is matched back to its value 1.
  EXPECT_EQ(record.GetLong(0), 1);
  record.PutField(0, "9", kXqFormatLabels);
  // Text that is not a label is stored as the number it reads.
  EXPECT_EQ(record.GetLong(0), 9);
}

TEST_F(DisplayText, BlankFieldMeetsAFormatOfAnotherTypeAsItsBlank) {
  struct Row {
    char fieldType, formatType;
    bool bBlankLine;  // the format has a line for its blank value
    const char* text;
  } rows[] = {
      {'I', 'S', false, ""}, {'I', 'S', true, "Missing"}, {'A', 'I', false, ""},
      {'A', 'I', true, "Missing"}, {'N', 'I', false, ""}, {'S', 'N', true, "Missing"},
  };
  // In each row the format's type differs from the field's. A blank field shows the format's line
  // for an empty value if there is one, and empty text otherwise.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(1, r.fieldType) + r.formatType + (r.bBlankLine ? " with blank line" : ""));
    vecXqFields fields = MakeFields({{"f", r.fieldType, 8, 0}});
    XqFormat format;
    format.SetName("Codes");
    format.SetType(r.formatType);
    format.AddLine("0", "Zero");
    // A line with an empty value is the label shown for a blank field.
    if (r.bBlankLine) format.AddLine("", "Missing");
    fields[0]->SetFormat(format);
    MemoryRecord record(&fields);
    EXPECT_EQ(Text(record, 0, true), r.text);
    record.PutField(0, "0", kXqFormatNone);
    // Once 0 is stored, the "0" line applies despite the type difference.
    EXPECT_EQ(Text(record, 0, true), "Zero");
  }
}

TEST_F(DisplayText, FiltersShowAndReadValues) {
  char text[32] = "";
  vecXqFields fields = MakeFields({{"phone", 'A', 12, 0}, {"u", 'U', 2, 0}, {"w", 'W', 4, 0}, {"s", 'S', 2, 0},
                                   {"d", 'D', 8, 0}});
  auto* pPicture = new XqStringFilter();
  // The picture adds the dash for display and strips it on storage.
  pPicture->SetPictureString("###-####");
  fields[0]->SetFormat(kXqFormatFilter, nullptr, pPicture);
  for (int i = 1; i <= 3; ++i) fields[i]->SetFormat(kXqFormatFilter, nullptr, new XqNumberFilter());
  // This pattern gives the converted form 29/02/2024 checked below.
  fields[4]->SetFormat(kXqFormatFilter, nullptr, new XqDateFilter("%02d/%02m/%y"));
  MemoryRecord record(&fields);

  // Option 3 follows the field's own conversion; option 0 takes the text.
  record.PutField(0, "555-1234", kXqFormatOwnOption);
  // The own option sent the text through the picture, storing only the digits.
  EXPECT_EQ(Text(record, 0), "5551234");
  EXPECT_EQ(Text(record, 0, true), "555-1234");
  record.PutField(0, "555-1234", kXqFormatNone);
  // kXqFormatNone stores the text with its dash.
  EXPECT_EQ(Text(record, 0), "555-1234");

  // Unsigned values show unsigned, beyond the signed ranges too.
  record.PutUnsignedShort(1, 40000);
  record.PutUnsignedLong(2, 4294967295u);
  // find is used because the filter may add characters around the digits.
  EXPECT_NE(Text(record, 1, true).find("40000"), std::string::npos);
  EXPECT_NE(Text(record, 2, true).find("4294967295"), std::string::npos);
  // A filtered number that does not fit the field is refused, not wrapped.
  EXPECT_EQ(FailureOf([&] { record.PutField(3, "40000", kXqFormatFilter); }),
            "The value 40000 does not fit a field of type 'S'");
  record.PutField(3, "-12.9", kXqFormatFilter);
  // -12.9 is stored as -12, truncated toward zero.
  EXPECT_EQ(record.GetShort(3), -12);

  // Eight digits of a valid date are stored as typed; others go through the filter.
  record.PutField(4, "20240229", kXqFormatFilter);
  EXPECT_EQ(Text(record, 4), "20240229");
  EXPECT_EQ(Text(record, 4, true), "29/02/2024");
  // 2011 is not a leap year, so 20110229 is refused.
  EXPECT_THROW(record.PutField(4, "20110229", kXqFormatFilter), XqException);
  record.PutField(4, "28/02/2011", kXqFormatFilter);
  // Text that is not eight digits goes through the filter and stores 20110228.
  EXPECT_EQ(Text(record, 4), "20110228");

  // An empty text blanks the field whatever the option.
  for (unsigned char ucOption : {0, 1, 2, 3, 9}) {
    record.PutField(4, "20240229", 0);
    record.PutField(4, "", ucOption);
    EXPECT_TRUE(record.GetIsBlank(4));
  }
  XqField plain;
  // The static filter helpers need a field with a filter, and a default XqField has none.
  EXPECT_EQ(FailureOf([&] { XqFileRecord::UnfilterField(nullptr, 0, "x", plain); }),
            "No filter for UnfilterField request");
  EXPECT_EQ(FailureOf([&] { XqFileRecord::FilterField(plain, text, sizeof text); }), "No filter for FilterField request");
}

TEST(WholeRecord, GetAndPutAllFieldsRunFromTheirStarts) {
  vecXqFields fields = MakeFields({{"a", 'I', 4, 0}, {"b", 'I', 4, 0}, {"c", 'I', 4, 0}, {"d", 'I', 4, 0},
                                   {"e", 'I', 4, 0}, {"f", 'I', 4, 0}});
  MemoryRecord record(&fields);
  const char* texts[6] = {"10", "11", "12", "13", "14", "15"};
  // Fills two fields starting at field 3, each from the text of the same index: texts[3] and
  // texts[4]. The other fields stay blank.
  record.PutAllFields(texts, 2, 3);
  for (uint16_t i = 0; i < 6; ++i) EXPECT_EQ(record.GetIsBlank(i), i != 3 && i != 4) << i;

  char buffers[6][8];
  char* out[6];
  for (int i = 0; i < 6; ++i) {
    std::strcpy(buffers[i], "-");
    out[i] = buffers[i];
  }
  // The same run writes buffer 0, empty because field 0 is blank, and buffers 3 and 4, but leaves
  // buffer 5.
  record.GetAllFields(out, 2, 3, 8);
  EXPECT_STREQ(buffers[0], "");  // the run starts at field 0
  EXPECT_STREQ(buffers[3], "13");
  EXPECT_STREQ(buffers[4], "14");
  EXPECT_STREQ(buffers[5], "-");
  // Start 3 with a count of 4 reaches field 6, past the last field, 5.
  EXPECT_EQ(FailureOf([&] { record.GetAllFields(out, 4, 3, 8); }), "Attempt to GetFields past end of record");
  EXPECT_EQ(FailureOf([&] { record.PutAllFields(texts, 4, 3); }), "Attempt to PutFields past end of record");
  EXPECT_FALSE(record.GetAllFieldsBlank());
  record.Clear();
  // Clear blanks every field.
  EXPECT_TRUE(record.GetAllFieldsBlank());
}

TEST(WholeRecord, LoadFieldsFromCopiesByPosition) {
  vecXqFields all = MakeFields({{"a", 'A', 5, 0}, {"y", 'Y', 2, 0}, {"d", 'D', 8, 0}, {"t", 'T', 9, 0},
                                {"ts", '@', 17, 0}, {"b", 'B', 0, 0}, {"n", 'N', 8, 2}, {"i", 'I', 4, 0},
                                {"s", 'S', 2, 0}, {"u", 'U', 2, 0}, {"w", 'W', 4, 0}, {"l", 'L', 1, 0},
                                {"blank", 'I', 4, 0}});
  MemoryRecord source(&all);
  source.PutAlpha(0, "ab");
  source.PutBinary(1, "\x01\x02");
  source.PutDate(2, XqDate(Stamp("20240229000000000")));
  source.PutTime(3, XqTime(Stamp("00010101235959999")));
  source.PutTimestamp(4, Stamp("19991231235959999"));
  source.PutBLOB(5, XqBlob("blob", 4));
  source.PutNumber(6, 2.5);
  source.PutLong(7, -1);
  source.PutShort(8, -2);
  source.PutUnsignedShort(9, 3);
  source.PutUnsignedLong(10, 4);
  source.PutBoolean(11, true);
  MemoryRecord copy(&all);
  // Field 12 is blank in source, so the copy must blank this value too.
  copy.PutLong(12, 5);
  copy.LoadFieldsFrom(source);
  // Equal serial forms show that every type was copied, blanks included.
  EXPECT_EQ(Serial(copy), Serial(source));

  vecXqFields two = MakeFields({{"a", 'A', 5, 0}, {"y", 'Y', 2, 0}});
  // A source with two fields fails as soon as field 2 is asked for.
  EXPECT_EQ(FailureOf([&] { copy.LoadFieldsFrom(MemoryRecord(&two)); }), "Index 2 out of range; array is from 0 to 1");

  vecXqFields mismatch = MakeFields({{"a", 'A', 5, 0}, {"y", 'N', 8, 0}});
  MemoryRecord other(&mismatch);
  other.PutAlpha(0, "zz");
  MemoryRecord target(&two);
  EXPECT_EQ(FailureOf([&] { target.LoadFieldsFrom(other); }),
            "Field 1 has type 'Y' locally, but passed in record has type 'N' for this field");
  char text[6];
  // Field 0 was copied before the type clash at field 1, and it stays.
  EXPECT_STREQ(target.GetAlpha(0, text, sizeof text, true), "zz");
}

TEST(WholeRecord, TextFieldsLongerThan255Work) {
  const std::string sLong(300, 'x');
  // 256 characters, one beyond 255, ending in a different letter so that a cut at 255 would show.
  const std::string sGuessed = std::string(255, 'g') + "h";
  vecXqFields fields = MakeFields({{"long", 'A', 300, 0}, {"guessed", 'A', 256, 0}});
  MemoryRecord record(&fields);
  record.PutField(0, sLong.c_str(), kXqFormatOwnOption);
  record.PutField(1, sGuessed.c_str(), kXqFormatNone);
  char text[400];
  EXPECT_EQ(record.GetField(0, text, sizeof text, true), sLong);
  EXPECT_EQ(record.GetField(1, text, sizeof text, false), sGuessed);

  MemoryRecord copy(&fields);
  copy.LoadFieldsFrom(record);
  EXPECT_EQ(copy.GetField(1, text, sizeof text, false), sGuessed);

  XqBlob serial;
  record.RawSerialWrite(serial);
  EXPECT_EQ(serial.GetSize(), 1u + 300u + 256u);  // both fill their fields: no NUL
  serial.Seek(0, SEEK_SET);
  MemoryRecord back(&fields);
  back.RawSerialRead(serial);
  EXPECT_EQ(back.GetField(0, text, sizeof text, false), sLong);

  XqString s;
  s << record;
  // The text form holds all 256 characters of the second field.
  EXPECT_NE(std::string(s.GetCString()).find(sGuessed), std::string::npos);
}

TEST(WholeRecord, RecordLengthAndBufferTransfer) {
  vecXqFields fields = MakeFields({{"a", 'A', 3, 0}, {"b", 'A', 4, 0}});
  fields[0]->SetByteOffset(4);
  fields[1]->SetByteOffset(0);
  // The length is the furthest end: a ends at 4 + 3 = 7, and b at 0 + 4 = 4.
  EXPECT_EQ(XqFileRecord::CalculateRecordLength(fields, 0), 7);
  EXPECT_EQ(XqFileRecord::CalculateRecordLength(vecXqFields(), 0), 0);

  MemoryRecord record(&fields);
  EXPECT_EQ(record.GetRecordLength(), 7u);
  XqBlob in("wxyzabc", 7);
  // Bytes are placed by offset: b takes "wxyz" from 0, and a takes "abc" from 4.
  record.ReadRecord(in);
  char text[8];
  EXPECT_STREQ(record.GetAlpha(0, text, sizeof text, true), "abc");
  EXPECT_STREQ(record.GetAlpha(1, text, sizeof text, true), "wxyz");
  XqBlob out;
  record.WriteRecord(out);
  // WriteRecord puts each field back at its offset, restoring the input order.
  EXPECT_EQ(std::string(out.GetData(), out.GetSize()), "wxyzabc");
}

TEST(Scrambler, RestoresAnyBufferAndRefusesNull) {
  // The keys are both shorter and longer than the 12 bytes scrambled.
  for (const char* sKey : {"k", "SilverHarbour", "a much longer key than the text"}) {
    char buffer[] = "Password 123";
    // Only the 12 characters change; the NUL after them stays, so the buffer reads as a string
    // after decryption.
    XqFileRecord::Encrypt(buffer, 12, sKey);
    EXPECT_NE(std::string(buffer), "Password 123");
    XqFileRecord::Decrypt(buffer, 12, sKey);
    EXPECT_STREQ(buffer, "Password 123");
  }
  char c = 'x';
  // A null buffer or a null key is refused with the same message.
  EXPECT_EQ(FailureOf([&] { XqFileRecord::Encrypt(nullptr, 1, "k"); }), "Invalid (null) parameter");
  EXPECT_EQ(FailureOf([&] { XqFileRecord::Decrypt(&c, 1, nullptr); }), "Invalid (null) parameter");
}

TEST(DateText, ValidOnlyForRealDates) {
  struct Row {
    const char* text;
    bool valid;
  } rows[] = {{"20240229", true}, {"20230229", false}, {"19000229", false}, {"20000229", true}, {"20241301", false},
              {"20240431", false}, {"20240100", false}, {"2024011", false},  {"2024-1-1", false}, {"00010101", true}};
  // 1900 is divisible by 100 but not by 400, so it is not a leap year, while 2000 is. Month 13, 31
  // April, day 0, seven digits and dashes are refused, and year 0001 is accepted.
  for (const Row& r : rows) EXPECT_EQ(XqFileRecord::IsValidDateText(r.text), r.valid) << r.text;
}

}  // namespace
