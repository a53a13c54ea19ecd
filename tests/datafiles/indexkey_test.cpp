// Index keys: the list-to-set threshold, renumbering on inserted and removed
// record positions, block appends, searches with and without a mask, and the
// stream forms of keys and of vectors of longs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "xqblob.h"
#include "xqindexkey.h"
#include "xqset.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

// Copies the key's records, whichever form holds them, into a std::vector so that one EXPECT_EQ
// can compare them; the tests read them back in ascending order.
std::vector<int32_t> Records(XqIndexKey& key) {
  XqVector<int32_t> v;
  key.GetRecords(v);
  return std::vector<int32_t>(v.begin(), v.end());
}

// Takes exactly GetSize() bytes from the blob, so zero bytes inside the data are kept instead of
// ending the string.
std::string Bytes(const XqBlob& blob) { return std::string(blob.GetData(), blob.GetSize()); }

// Appends the four bytes of each value in the machine's own byte order, so {0, 2} gives 8 bytes;
// the stream tests build their expected forms from these.
std::string LongBytes(std::initializer_list<int32_t> values) {
  std::string s;
  for (int32_t v : values) s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}

TEST(IndexKeyTest, ListTurnsIntoSetAtTheThreshold) {
  struct Case {
    uint32_t records;
    int listed;  // records a list still holds before the next turns it into a set
  };
  // The cases show the list holding records / 32 + 1 members, using integer division: 31 gives 0 +
  // 1 = 1, 320 gives 10 + 1 = 11 and 352 gives 11 + 1 = 12. The next SetRecord turns the list into
  // a set.
  for (Case c : {Case{1, 1}, Case{31, 1}, Case{32, 2}, Case{320, 11}, Case{351, 11}, Case{352, 12}}) {
    XqIndexKey key('I', 4, c.records);
    // Adds the highest record numbers, counting down from c.records, which leaves record 1 free
    // for the call that crosses the threshold; with 32 records and 2 listed it adds 32 and 31.
    for (int i = 1; i <= c.listed; ++i) key.SetRecord(static_cast<int32_t>(c.records) - i + 1);
    EXPECT_NE(key.GetList(), nullptr) << c.records;
    // Case {1, 1} has no free record left to add, so only the list check applies to it.
    if (c.records > static_cast<uint32_t>(c.listed)) {
      key.SetRecord(1);
      EXPECT_EQ(key.GetList(), nullptr) << c.records;
      ASSERT_NE(key.GetRecordSet(), nullptr);
      // The set's size is the key's record count, not its number of members.
      EXPECT_EQ(key.GetRecordSet()->GetSize(), static_cast<int32_t>(c.records));
      EXPECT_EQ(key.GetNumberOfMembers(), c.listed + 1);
    }
  }
  // Out-of-order additions keep the list ascending.
  XqIndexKey key('I', 4, 1000);
  for (int32_t r : {50, 7, 900, 8}) key.SetRecord(r);
  EXPECT_EQ(Records(key), (std::vector<int32_t>{7, 8, 50, 900}));
}

TEST(IndexKeyTest, RenumberingFollowsInsertedAndRemovedPositions) {
  // Runs once in list form and once after the conversion to a set, and expects the same numbers
  // from both.
  for (bool bSet : {false, true}) {
    XqIndexKey key('I', 4, 1000);
    for (int32_t r : {2, 5, 9}) key.SetRecord(r);
    if (bSet) key.ConvertArrayToSet();
    key.InsertRecord(5);  // a position at 5: 5 and 9 move up, 5 is not the key's
    EXPECT_EQ(Records(key), (std::vector<int32_t>{2, 6, 10})) << bSet;
    EXPECT_EQ(key.GetNumRecords(), 1001u);
    EXPECT_FALSE(key.DeleteRecordIsEmpty(4));  // not carried: the higher ones move down
    EXPECT_EQ(Records(key), (std::vector<int32_t>{2, 5, 9})) << bSet;
    EXPECT_EQ(key.GetNumRecords(), 1000u);
    // Trace: removing 5, the key's own record, leaves {2, 8}; removing 2 leaves {7}; removing 7
    // empties the key, and only that call returns true. Each removal lowers the count by one, so
    // 1000 becomes 997.
    EXPECT_FALSE(key.DeleteRecordIsEmpty(5));
    EXPECT_FALSE(key.DeleteRecordIsEmpty(2));
    EXPECT_TRUE(key.DeleteRecordIsEmpty(7));
    EXPECT_TRUE(key.GetIsEmpty());
    EXPECT_EQ(key.GetNumRecords(), 997u);
    // A set stays a set, also when emptied and resized.
    EXPECT_EQ(key.GetRecordSet() != nullptr, bSet);
    key.Resize(40);
    EXPECT_EQ(key.GetRecordSet() != nullptr, bSet);
    EXPECT_EQ(key.GetNumRecords(), 40u);
    EXPECT_TRUE(key.GetIsEmpty());
  }
}

TEST(IndexKeyTest, GetSetAddsWithAndWithoutMask) {
  for (bool bSet : {false, true}) {
    XqIndexKey key('I', 4, 16);
    for (int32_t r : {1, 4, 16}) key.SetRecord(r);
    if (bSet) key.ConvertArrayToSet();
    // Record 2 is already selected in the result, so GetSet adds the key's records to it instead
    // of replacing them.
    XqSet result(16, false);
    result.SelectRecord(2, true);
    key.GetSet(result);
    std::vector<int32_t> got;
    // GetNextInSet(0) gives the first selected record and returns 0 after the last one, which ends
    // the walk.
    for (int32_t r = result.GetNextInSet(0); r != 0; r = result.GetNextInSet(r)) got.push_back(r);
    EXPECT_EQ(got, (std::vector<int32_t>{1, 2, 4, 16})) << bSet;

    XqSet mask(16, false);
    mask.SelectRecord(4, true);
    mask.SelectRecord(5, true);
    mask.PrivateCompress();
    XqSet masked(16, false);
    // Only record 4 is both in the key and in the mask: 5 is in the mask alone, and 1 and 16 are
    // in the key alone.
    key.GetSet(masked, mask);
    EXPECT_EQ(masked.GetNextInSet(0), 4);
    EXPECT_EQ(masked.GetNextInSet(4), 0);
  }
  // A list key whose record 16 lies beyond an 8-record mask makes the masked GetSet fail with the
  // message below.
  XqIndexKey listed('I', 4, 16);
  listed.SetRecord(16);
  XqSet small(8, false);
  XqSet result(8, false);
  EXPECT_EQ(MessageOf([&] { listed.GetSet(result, small); }), "Set record value of 16 not valid for set with 8 records.");
}

TEST(IndexKeyTest, AppendedBlocksKeepTheFormRule) {
  // Two blocks of 16 records into an index of 64: the list holds while the
  // total stays below 64 / 32 + 1 = 3.
  XqIndexKey key('I', 4, 0);
  XqSet block(16, false);
  block.SelectRecord(3, true);
  // The first block starts at record 0, so 3 stays 3, and the key's count grows by the block's 16.
  key.AppendSet(block, 64);
  EXPECT_EQ(Records(key), (std::vector<int32_t>{3}));
  EXPECT_EQ(key.GetNumRecords(), 16u);
  block.SelectRecord(16, true);
  key.AppendSet(block, 64);  // 1 + 2 = 3 members: becomes a set
  ASSERT_NE(key.GetRecordSet(), nullptr);
  // The second block is placed after the first 16 records, so its 3 and 16 become 19 and 32.
  EXPECT_EQ(Records(key), (std::vector<int32_t>{3, 19, 32}));
  EXPECT_EQ(key.GetNumRecords(), 32u);
  // A third block shifts by 32, giving 35 and 48; the key stays a set, and its size is now the 48
  // records.
  key.AppendSet(block, 0);
  EXPECT_EQ(Records(key), (std::vector<int32_t>{3, 19, 32, 35, 48}));
  EXPECT_EQ(key.GetRecordSet()->GetSize(), 48);
}

TEST(IndexKeyTest, StreamFormOfAOneRecordListIs28Bytes) {
  XqVector<int32_t> list;
  list.push_back(2);
  XqBlob blob;
  list.WriteAsArray(blob);
  const std::string expected = LongBytes({0}) + std::string("\x90\x01\x04\x00", 4) + LongBytes({128, 4, 1, 0, 2});
  EXPECT_EQ(Bytes(blob), expected);
  // The 28 bytes are the three parts built above: 4 bytes, then 4 more, then five longs of 4 bytes
  // each, which is 20.
  EXPECT_EQ(blob.GetSize(), 28u);
}

TEST(IndexKeyTest, VectorStreamVersionsAndDamage) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // empty: reads 7 and 9 from lower bound 3
  };
  const std::string h400 = LongBytes({0}) + std::string("\x90\x01", 2);
  const std::string h530 = LongBytes({0}) + std::string("\x12\x02", 2);
  const std::vector<Case> cases = {
      {"version 530", h530 + LongBytes({2, 3, 7, 9}), ""},
      {"version 400 with surplus bytes", h400 + std::string("\x04\x00", 2) + LongBytes({128, 11, 2, 3, 7, 9}) + "xyz", ""},
      {"unknown version", LongBytes({0}) + std::string("\x13\x02", 2) + LongBytes({0, 0}), "Unknown vector type \"531\""},
      {"negative count", h530 + LongBytes({-1, 0}), "Damaged vector: -1 elements in -1 bytes"},
      {"byte length short of the count", h400 + std::string("\x04\x00", 2) + LongBytes({128, 4, 2, 0, 1, 2}),
       "Damaged vector: 2 elements in 4 bytes"},
      {"count beyond the stream", h530 + LongBytes({1000000000, 0, 1}),
       "A vector of 1000000000 elements cannot be read from the 4 bytes left in the stream"},
      {"truncated", h530 + LongBytes({2, 0, 1}), "?"},
  };
  for (const Case& c : cases) {
    XqBlob blob(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    XqVector<int32_t> v;
    // Seeds v with 42 so that a failed read can be seen to leave the vector as it was.
    v.push_back(42);
    // MessageOf gives the exception's message, or kNoException when Read returns normally.
    const std::string sMessage = MessageOf([&] { v.Read(blob); });
    if (c.message.empty()) {
      EXPECT_EQ(sMessage, xqtest::kNoException) << c.what;
      EXPECT_EQ(std::vector<int32_t>(v.begin(), v.end()), (std::vector<int32_t>{7, 9})) << c.what;
      EXPECT_EQ(v.GetLowerBound(), 3) << c.what;
      // This also holds for the surplus-bytes case: Read leaves the position at the stream's end,
      // past the three trailing bytes.
      EXPECT_EQ(blob.Tell(), blob.GetSize()) << c.what;
    } else {
      // "?" marks a failure whose wording is not checked; an exception must still occur and the
      // vector must stay {42}.
      if (c.message != "?") {
        EXPECT_EQ(sMessage, c.message) << c.what;
      }
      EXPECT_NE(sMessage, xqtest::kNoException) << c.what;
      EXPECT_EQ(std::vector<int32_t>(v.begin(), v.end()), (std::vector<int32_t>{42})) << c.what;  // unchanged
    }
  }
}

TEST(IndexKeyTest, KeyStreamFormsRoundTrip) {
  struct Case {
    char type;
    uint16_t length;
    const char* value;  // value form
    uint32_t valueBytes;
  };
  // Alpha fields up to 6 characters: 8 bytes; from 7: the text and 2 zeros.
  for (Case c : {Case{'A', 6, "abcdef", 8}, Case{'A', 7, "abcdefg", 9}, Case{'A', 2, "x", 8}, Case{'I', 4, "\x05\0\0\0", 4},
                 Case{'N', 8, "\0\0\0\0\0\0\xf0\xbf", 8}, Case{'D', 8, "20240101", 4}, Case{'L', 1, "\x01", 1},
                 Case{'Y', 3, "\x01\x00\x02", 3}}) {
    for (bool bSet : {false, true}) {
      // Each value form is written with records 3 and 40, in both list and set form, and then read
      // into a fresh key with the same type, length and record count.
      XqIndexKey key(c.type, c.length, 40);
      key.GetValue().SetValue(c.value);
      for (int32_t r : {3, 40}) key.SetRecord(r);
      if (bSet) key.ConvertArrayToSet();
      XqBlob blob;
      key.Write(blob);
      // The list form of two records is 24 + 8 = 32 bytes: the 28 of the one-record list above
      // plus 4 for the second long. The size of the set form is not checked.
      const uint32_t ulRecords = bSet ? 0 : 24 + 8;
      if (!bSet) {
        // The size adds one byte to the value and the records; ReadIndexSet in the next test reads
        // such a byte ahead of the list.
        EXPECT_EQ(blob.GetSize(), c.valueBytes + 1 + ulRecords) << c.type << c.length;
      }
      XqIndexKey back(c.type, c.length, 40);
      // Rewinds to the start, since writing left the position at the end.
      blob.Seek(0, 0);
      back.Read(blob);
      EXPECT_TRUE(back == key) << c.type << c.length;
      EXPECT_EQ(back.GetRecordSet() != nullptr, bSet);
      EXPECT_EQ(Records(back), (std::vector<int32_t>{3, 40}));
      // Read must consume exactly the bytes Write produced, leaving nothing unread.
      EXPECT_EQ(blob.Tell(), blob.GetSize());
    }
  }
}

TEST(IndexKeyTest, DamagedStoredRecordsAreRefusedAndTheKeyKept) {
  XqIndexKey key('I', 4, 10);
  key.SetRecord(4);
  // Builds stored records in list form: a zero byte, then the vector's array form as WriteAsArray
  // produces it.
  auto listOf = [](std::initializer_list<int32_t> records) {
    XqVector<int32_t> v(records);
    XqBlob blob;
    v.WriteAsArray(blob);
    return std::string(1, '\0') + Bytes(blob);
  };
  // Each is refused: a lone byte 2, a repeated record 3, records out of order, record 0, record 11
  // beyond the key's 10 records, and a lone byte 1 with nothing after it.
  for (const std::string& stored :
       {std::string(1, '\2'), listOf({3, 3}), listOf({5, 2}), listOf({0}), listOf({11}), std::string(1, '\1')}) {
    XqBlob blob(stored.data(), static_cast<uint32_t>(stored.size()));
    EXPECT_NE(MessageOf([&] { key.ReadIndexSet(blob); }), xqtest::kNoException);
    // A refused read leaves the key's one record, 4, in place.
    EXPECT_EQ(Records(key), (std::vector<int32_t>{4}));
  }
}

}  // namespace
