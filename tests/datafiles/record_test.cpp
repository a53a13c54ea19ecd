// The record interface: index checks and the typed value transfer.
#include "xqrecord.h"

#include <gtest/gtest.h>

#include "memory_record.h"

namespace {

// Indexes 0 to count-1 are accepted, and the message names that range. With no fields the upper
// bound reads -1, so even index 0 is refused.
TEST(RecordIndex, AcceptsTheFieldsAndNamesTheRangeOtherwise) {
  vecXqFields five = MakeFields({{"a", 'I', 4, 0}, {"b", 'I', 4, 0}, {"c", 'I', 4, 0}, {"d", 'I', 4, 0}, {"e", 'I', 4, 0}});
  MemoryRecord record(&five);
  for (uint16_t i = 0; i < 5; ++i) EXPECT_NO_THROW(record.CheckFieldIndexRange(i));
  EXPECT_EQ(FailureOf([&] { record.CheckFieldIndexRange(5); }), "The field index (value=5) is not in range [0, 4].");

  vecXqFields none;
  MemoryRecord empty(&none);
  EXPECT_EQ(FailureOf([&] { empty.CheckFieldIndexRange(0); }), "The field index (value=0) is not in range [0, -1].");
}

// Fields follow the order of values, one per type letter, so index i pairs value i with a field of
// the same type. Each value is put, read back into a holder of its own type, and checked per type
// in the switch.
TEST(FieldValue, EveryTypeRoundTripsThroughAHolder) {
  vecXqFields fields = MakeFields({{"a", 'A', 6, 0}, {"y", 'Y', 3, 0}, {"l", 'L', 1, 0}, {"d", 'D', 8, 0},
                                   {"i", 'I', 4, 0}, {"n", 'N', 8, 2}, {"s", 'S', 2, 0}, {"t", 'T', 9, 0},
                                   {"ts", '@', 17, 0}, {"w", 'W', 4, 0}, {"u", 'U', 2, 0}, {"b", 'B', 0, 0}});
  MemoryRecord record(&fields);
  XqTimestamp stamp;
  // The same stamp feeds the date, time and timestamp values, and each is expected back equal to
  // the whole stamp.
  stamp.SetDigits(0, "20240229235959123", 17);
  XqFieldValue values[12];
  values[0].SetText("abc");
  // The middle byte is NUL, so the byte value must be carried by its length rather than as a C
  // string.
  values[1].SetBytes("\x01\x00\xff", 3);
  values[2].SetBoolean(true);
  values[3].SetDate(XqDate(stamp));
  values[4].SetLong(-7);
  values[5].SetNumber(2.5);
  values[6].SetShort(-32767);
  values[7].SetTime(XqTime(stamp));
  values[8].SetTimestamp(stamp);
  values[9].SetUnsignedLong(4294967295u);
  values[10].SetUnsignedShort(65535);
  values[11].SetBlob(XqBlob("blob", 4));

  for (uint16_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    record.PutFieldValue(i, values[i]);
    XqFieldValue back(values[i].GetType());
    record.RetrieveFieldValue(i, back);
    switch (back.GetType()) {
      case 'A': EXPECT_STREQ(back.GetText().GetCString(), "abc"); break;
      case 'Y':
        ASSERT_EQ(back.GetBytes().GetSize(), 3u);
        EXPECT_EQ(std::memcmp(back.GetBytes().AsPtr(), "\x01\x00\xff", 3), 0);
        break;
      case 'L': EXPECT_TRUE(back.GetBoolean()); break;
      case 'D': EXPECT_EQ(back.GetDate().GetTimestamp(), stamp); break;
      case 'I': EXPECT_EQ(back.GetLong(), -7); break;
      case 'N': EXPECT_EQ(back.GetNumber(), 2.5); break;
      case 'S': EXPECT_EQ(back.GetShort(), -32767); break;
      case 'T': EXPECT_EQ(back.GetTime().GetTimestamp(), stamp); break;
      case '@': EXPECT_EQ(back.GetTimestamp(), stamp); break;
      case 'W': EXPECT_EQ(back.GetUnsignedLong(), 4294967295u); break;
      case 'U': EXPECT_EQ(back.GetUnsignedShort(), 65535); break;
      case 'B': EXPECT_EQ(std::string(back.GetBlob().GetData(), back.GetBlob().GetSize()), "blob"); break;
    }
  }
}

TEST(FieldValue, RefusalsNameTheirCause) {
  vecXqFields fields = MakeFields({{"s", 'S', 2, 0}, {"c", '$', 8, 2}, {"b", 'B', 0, 0}, {"a", 'A', 4, 0}});
  MemoryRecord record(&fields);
  XqFieldValue number;
  number.SetNumber(1);

  // A blank field is refused before the types are compared.
  EXPECT_EQ(FailureOf([&] { record.RetrieveFieldValue(0, number); }),
            "Cannot retrieve a field value from a blank field (uwFieldIndex=0).");
  // Put is type-checked even while the field is blank: a number cannot go into a short field.
  EXPECT_EQ(FailureOf([&] { record.PutFieldValue(0, number); }),
            "Cannot put a field value of type XQ_NUMBER_FLD into a field of type XQ_SHORT_FLD.");
  // Once the field holds a value, the blank check passes and retrieving into a number holder fails
  // on the type instead.
  record.PutShort(0, 3);
  EXPECT_EQ(FailureOf([&] { record.RetrieveFieldValue(0, number); }),
            "Cannot retrieve a field value of type XQ_NUMBER_FLD from a field of type XQ_SHORT_FLD.");

  // '$' is a type the transfer does not handle in either direction. This field is '$' too, so the
  // refusal is not a type mismatch.
  XqFieldValue currency('$');
  record.PutNumber(1, 1.25);
  EXPECT_EQ(FailureOf([&] { record.PutFieldValue(1, currency); }), "This function is not setup to handle type '$'.");
  EXPECT_EQ(FailureOf([&] { record.RetrieveFieldValue(1, currency); }), "This function is not setup to handle type '$'.");

  // The plain record interface refuses blobs; a variable record carries them.
  XqFieldValue blob;
  blob.SetBlob(XqBlob("x", 1));
  // The qualified call runs the XqRecord version and refuses blobs. The unqualified call after it
  // goes through the override the record inherits and accepts the blob.
  EXPECT_EQ(FailureOf([&] { record.XqRecord::PutFieldValue(2, blob); }),
            "PutFieldValue not defined in this class for XqFieldValues of type XQ_BLOB_FLD.");
  record.PutFieldValue(2, blob);
  EXPECT_EQ(FailureOf([&] { record.XqRecord::RetrieveFieldValue(2, blob); }),
            "RetrieveFieldValue not defined in this class for XqFieldValues of type XQ_BLOB_FLD.");

  // Index 9 is beyond the four fields. The exception carries class XqRecord, while its call path
  // names the XqRecordVariable function it passed through.
  try {
    record.PutFieldValue(9, number);
    FAIL();
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetClassName(), "XqRecord");
    EXPECT_NE(std::string(e.GetCallpath()).find("PutFieldValue() of XqRecordVariable"), std::string::npos);
  }
}

TEST(FieldValue, TextIsTrimmedAndNeverLongerThanTheField) {
  vecXqFields fields = MakeFields({{"a", 'A', 5, 0}, {"y", 'Y', 4, 0}});
  MemoryRecord record(&fields);
  // The field is 5 wide, so the three trailing blanks fill it, and the holder gets the text with
  // them trimmed.
  record.PutAlpha(0, "ab   ");
  XqFieldValue text('A');
  record.RetrieveFieldValue(0, text);
  EXPECT_STREQ(text.GetText().GetCString(), "ab");

  // A byte value shorter than the field is padded, not read past its end.
  XqFieldValue bytes;
  bytes.SetBytes("\x07", 1);
  // One byte into a 4-byte field: GetBinary below hands back that byte followed by NUL padding up
  // to the field length.
  record.PutFieldValue(1, bytes);
  char out[4];
  record.GetBinary(1, out);
  EXPECT_EQ(std::string(out, 4), std::string("\x07\0\0\0", 4));
}

}  // namespace
