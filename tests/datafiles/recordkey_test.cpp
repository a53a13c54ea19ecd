// Record keys: the natural and alternate orders, the comparable byte form
// (whose byte order must be the natural order), the value and stream forms,
// record transfer and the multi-field keys.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "memory_record.h"
#include "xqblob.h"
#include "xqrecordkey.h"
#include "xqstring.h"
#include "xqtestsupport.h"

namespace {

using KeyPtr = std::unique_ptr<XqRecordKey>;

// The string is sized to GetComparableKeyLength and filled by GetComparableKey. std::string
// comparison uses char_traits<char>, which compares bytes as unsigned char, so comparing these
// strings orders keys by their unsigned bytes.
std::string Comparable(const XqRecordKey& key) {
  std::string s(key.GetComparableKeyLength(), '\0');
  key.GetComparableKey(s.data());
  return s;
}

// Each byte becomes two upper-case hex digits, with blanks between bytes: 0x7F 0xFF gives "7F FF".
std::string Hex(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string DumpOf(const XqRecordKey& key) {
  XqString s;
  key.Dump(s);
  return s.GetCString();
}

template <class T>
KeyPtr Numeric(T v) {
  return std::make_unique<XqRecordKeyNumeric<T>>(v);
}

KeyPtr Alpha(uint16_t length, const char* text) { return std::make_unique<XqRecordKeyAlpha>(length, text); }

// Date keys are set from an eight-digit text, year then month then day.
KeyPtr DateKey(const char* digits) {
  auto key = std::make_unique<XqRecordKeyDate>();
  key->SetValue(digits);
  return key;
}

// Every pair of keys compares by IsLess / IsEqual exactly as by their
// comparable bytes, and the comparable form reads back into an equal key.
void ExpectComparableOrder(const std::vector<KeyPtr>& keys, const std::string& sWhat) {
  // For each key, a clone is loaded from the key's comparable bytes and must equal the key. Then
  // every ordered pair, a key with itself included, must agree between IsLess/IsEqual and the byte
  // comparison, which pins down both directions and equality.
  for (size_t i = 0; i < keys.size(); ++i) {
    KeyPtr back(keys[i]->Clone());
    back->SetComparableKey(Comparable(*keys[i]).data());
    EXPECT_TRUE(back->IsEqual(*keys[i])) << sWhat << " key " << DumpOf(*keys[i]);
    for (size_t j = 0; j < keys.size(); ++j) {
      const int iBytes = Comparable(*keys[i]).compare(Comparable(*keys[j]));
      EXPECT_EQ(keys[i]->IsLess(*keys[j]), iBytes < 0) << sWhat << ": " << DumpOf(*keys[i]) << " vs " << DumpOf(*keys[j]);
      EXPECT_EQ(keys[i]->IsEqual(*keys[j]), iBytes == 0) << sWhat << ": " << DumpOf(*keys[i]) << " vs " << DumpOf(*keys[j]);
    }
  }
}

// Each block lists its values in ascending order, but the check compares every pair, so it does
// not rely on that order.
TEST(RecordKeyTest, ComparableBytesSortLikeTheKeysForEveryType) {
  {
    std::vector<KeyPtr> keys;
    for (int16_t v : {int16_t(-32768), int16_t(-300), int16_t(-1), int16_t(0), int16_t(1), int16_t(255), int16_t(32767)})
      keys.push_back(Numeric<int16_t>(v));
    ExpectComparableOrder(keys, "short");
  }
  {
    std::vector<KeyPtr> keys;
    for (uint16_t v : {uint16_t(0), uint16_t(1), uint16_t(256), uint16_t(65535)}) keys.push_back(Numeric<uint16_t>(v));
    ExpectComparableOrder(keys, "unsigned short");
  }
  {
    std::vector<KeyPtr> keys;
    for (int32_t v : {INT32_MIN, -70000, -1, 0, 1, 65536, INT32_MAX}) keys.push_back(Numeric<int32_t>(v));
    ExpectComparableOrder(keys, "long");
  }
  {
    std::vector<KeyPtr> keys;
    for (uint32_t v : {0u, 1u, 0x80000000u, 0xFFFFFFFFu}) keys.push_back(Numeric<uint32_t>(v));
    ExpectComparableOrder(keys, "unsigned long");
  }
  {
    std::vector<KeyPtr> keys;
    const double inf = std::numeric_limits<double>::infinity();
    // -0.0 and 0.0 sit at indexes 5 and 6, which the two checks after the loop rely on, and the
    // infinities close both ends.
    for (double v : {-inf, -1e30, -2.5, -1.0, -1e-300, -0.0, 0.0, 1e-300, 1.0, 2.5, 1e300, inf})
      keys.push_back(Numeric<double>(v));
    ExpectComparableOrder(keys, "double");
    // Negative zero and zero are one value in both forms.
    EXPECT_TRUE(keys[5]->IsEqual(*keys[6]));
    EXPECT_EQ(Comparable(*keys[5]), Comparable(*keys[6]));
  }
  {
    std::vector<KeyPtr> keys;
    keys.push_back(Numeric<bool>(false));
    keys.push_back(Numeric<bool>(true));
    ExpectComparableOrder(keys, "bool");
  }
  {
    std::vector<KeyPtr> keys;
    // All these keys are 5 long. Upper case comes before lower and a text before its extensions.
    // The text starting with byte 0xE9 makes IsLess agree with an unsigned byte comparison, not a
    // signed one.
    for (const char* s : {"", "A", "AB", "ABC", "ABCDE", "B", "a", "ab", "abc", "b", "\xe9t\xe9", "z"})
      keys.push_back(Alpha(5, s));
    ExpectComparableOrder(keys, "alpha");
  }
  {
    std::vector<KeyPtr> keys;
    // First bytes 0x7F and 0x80 differ in their top bit, so comparing as signed chars would put
    // them in the wrong order.
    for (const char* s : {"\0\0\0", "\0\0\1", "\0\xff\0", "\x7f\0\0", "\x80\0\0", "\xff\xff\xff"})
      keys.push_back(std::make_unique<XqRecordKeyBinary>(3, s));
    ExpectComparableOrder(keys, "binary");
  }
  {
    std::vector<KeyPtr> keys;
    // The empty text makes a date key of day 0, as the byte-form test checks, so it must sort
    // first.
    for (const char* s : {"", "00010101", "00010102", "19991231", "20000101", "20000229", "99991231"})
      keys.push_back(DateKey(s));
    ExpectComparableOrder(keys, "date");
  }
  {
    // Two alpha fields of 3 in one key: each field has its own slice, so a
    // short first value orders by its own text before the second field counts.
    vecXqFields fields = MakeFields({{"a", 'A', 3, 0}, {"b", 'A', 3, 0}, {"n", 'I', 4, 0}});
    MemoryRecord record(&fields);
    XqVector<uint16_t> two;
    two.push_back(0);
    two.push_back(1);
    std::vector<KeyPtr> keys;
    // "abc" fills the first 3-byte slice, so the second field's text starts right after it. "a"
    // leaves a NUL in its slice, so "a|zzz" sorts before any first text beginning "ab".
    for (auto [a, b] : std::vector<std::pair<const char*, const char*>>{
             {"ab", "x"}, {"ab", "y"}, {"abc", "a"}, {"a", "zzz"}, {"", "b"}, {"ab", ""}, {"b", "a"}}) {
      record.PutAlpha(0, a);
      record.PutAlpha(1, b);
      keys.emplace_back(XqRecordKey::Extract(record, two));
    }
    ExpectComparableOrder(keys, "two alpha fields");
    EXPECT_TRUE(keys[0]->IsLess(*keys[1]));  // ab|x before ab|y: the second field counts
    EXPECT_TRUE(keys[3]->IsLess(*keys[0]));  // a|zzz before ab|x
    // A multi key over alpha and long.
    XqVector<uint16_t> mixed;
    mixed.push_back(0);
    mixed.push_back(2);
    std::vector<KeyPtr> multi;
    for (auto [a, n] : std::vector<std::pair<const char*, int32_t>>{{"ab", -5}, {"ab", 3}, {"a", 100}, {"b", INT32_MIN}}) {
      record.PutAlpha(0, a);
      record.PutLong(2, n);
      multi.emplace_back(XqRecordKey::Extract(record, mixed));
    }
    ExpectComparableOrder(multi, "alpha and long");
  }
}

// Signed values are big-endian with the sign bit flipped (-1 gives 7F FF, 0 gives 80 00), and
// unsigned values are plain big-endian (0x1234 gives 12 34). 1.0's IEEE bits begin 3F F0, and its
// key begins BF F0: a positive double gets its top bit set.
TEST(RecordKeyTest, ByteFormsOfTheSpecifiedValues) {
  EXPECT_EQ(Hex(Comparable(*Numeric<int16_t>(-1))), "7F FF");
  EXPECT_EQ(Hex(Comparable(*Numeric<int16_t>(0))), "80 00");
  EXPECT_EQ(Hex(Comparable(*Numeric<int32_t>(-1))), "7F FF FF FF");
  EXPECT_EQ(Hex(Comparable(*Numeric<uint16_t>(0x1234))), "12 34");
  EXPECT_EQ(Hex(Comparable(*Numeric<double>(1.0))), "BF F0 00 00 00 00 00 00");
  EXPECT_EQ(Hex(Comparable(*Numeric<bool>(true))), "01");

  // The first day of year 1 is day number 1, stored in four big-endian bytes. GetValue writes the
  // eight digits back, and Dump prefixes them with "D:".
  KeyPtr day1 = DateKey("00010101");
  EXPECT_EQ(static_cast<XqRecordKeyDate&>(*day1).GetDayNumber(), 1u);
  EXPECT_EQ(Hex(Comparable(*day1)), "00 00 00 01");
  char digits[9] = {};
  day1->GetValue(digits);
  EXPECT_STREQ(digits, "00010101");
  EXPECT_EQ(DumpOf(*day1), "D:00010101");
  // Anything but a real date is day 0.
  for (const char* bad : {"", "2023023", "20230230", "2023x101", "00000101"})
    EXPECT_EQ(static_cast<XqRecordKeyDate&>(*DateKey(bad)).GetDayNumber(), 0u) << bad;

  // Alpha value form: text, NUL, then NULs; a longer text is cut.
  KeyPtr alpha = Alpha(4, "abcdef");
  // GetLength counts the terminating NUL, so a length of 4 gives 5 bytes.
  EXPECT_EQ(alpha->GetLength(), 5);
  char value[5];
  alpha->GetValue(value);
  EXPECT_EQ(std::string(value, 5), std::string("abcd\0", 5));
  EXPECT_EQ(DumpOf(*Alpha(4, "xy")), "A:xy");
  // The dump prefix shows the kind: A for alpha, B plus hex for binary, and N for every numeric
  // type, with doubles printed to six decimals and bools as true or false.
  EXPECT_EQ(DumpOf(*std::make_unique<XqRecordKeyBinary>(2, "\x0a\xff")), "B:0x0AFF");
  EXPECT_EQ(DumpOf(*Numeric<double>(2.5)), "N:2.500000");
  EXPECT_EQ(DumpOf(*Numeric<bool>(true)), "N:true");
  EXPECT_EQ(DumpOf(*Numeric<int16_t>(-7)), "N:-7");
}

// The natural order goes by bytes, so "ABC" comes before "abc". The alternate order ignores case,
// so the two are equal there, and "ab" is less than both in either order.
TEST(RecordKeyTest, AlphaOrdersAndDifferentClassesDoNotCompare) {
  KeyPtr lower = Alpha(5, "abc");
  KeyPtr upper = Alpha(5, "ABC");
  KeyPtr prefix = Alpha(5, "ab");
  EXPECT_TRUE(upper->IsLess(*lower));
  EXPECT_FALSE(upper->IsEqual(*lower));
  EXPECT_TRUE(upper->IsEqualAlternate(*lower));
  EXPECT_FALSE(upper->IsLessAlternate(*lower));
  EXPECT_TRUE(prefix->IsLess(*lower));
  EXPECT_TRUE(prefix->IsLessAlternate(*upper));
  // Numeric keys keep the natural order as their alternate one.
  EXPECT_TRUE(Numeric<int32_t>(1)->IsLessAlternate(*Numeric<int32_t>(2)));
  // Keys of different classes throw std::bad_cast instead of comparing, even two numeric keys of
  // different widths.
  EXPECT_THROW(Numeric<int32_t>(1)->IsLess(*Numeric<int16_t>(1)), std::bad_cast);
  EXPECT_THROW(lower->IsEqual(*Numeric<int16_t>(1)), std::bad_cast);
}

TEST(RecordKeyTest, StreamFormsRoundTrip) {
  std::vector<KeyPtr> keys;
  keys.push_back(Numeric<int16_t>(-2));
  keys.push_back(Numeric<uint16_t>(65000));
  keys.push_back(Numeric<int32_t>(-123456));
  keys.push_back(Numeric<uint32_t>(4000000000u));
  keys.push_back(Numeric<double>(-0.125));
  keys.push_back(Numeric<bool>(true));
  keys.push_back(Alpha(6, "hello"));
  keys.push_back(std::make_unique<XqRecordKeyBinary>(3, "\x01\x02\x03"));
  keys.push_back(DateKey("20240229"));
  // Each stream form is as wide as the key's value: 2, 4 or 8 bytes for the numbers, 1 for the
  // bool, the field length for alpha and binary, and 4 for a date.
  const std::vector<size_t> sizes = {2, 2, 4, 4, 8, 1, 6, 3, 4};
  for (size_t i = 0; i < keys.size(); ++i) {
    XqBlob blob;
    keys[i]->Write(blob);
    EXPECT_EQ(blob.GetSize(), sizes[i]) << DumpOf(*keys[i]);
    KeyPtr back(keys[i]->Clone());
    // The clone's value is replaced before Read, so the equality check afterwards depends on what
    // Read loaded rather than on the cloned value.
    back->SetComparableKey(std::string(back->GetComparableKeyLength(), '\0').data());
    // The blob is rewound, so Read starts at the first written byte.
    blob.Seek(0, 0);
    back->Read(blob);
    EXPECT_TRUE(back->IsEqual(*keys[i])) << DumpOf(*keys[i]);
  }
  // The stored bytes behind an alpha text's NUL are not part of it.
  {
    XqBlob stored("ab\0xyz", 6);
    KeyPtr alpha = Alpha(6, "");
    alpha->Read(stored);
    EXPECT_TRUE(alpha->IsEqual(*Alpha(6, "ab")));
  }
  // A truncated stream fails.
  XqBlob shortBlob("\x01", 1);
  // A one-byte stream cannot hold a 4-byte long. Only the presence of an exception is checked, not
  // its text.
  EXPECT_NE(xqtest::MessageOf([&] { Numeric<int32_t>(0)->Read(shortBlob); }), xqtest::kNoException);
}

TEST(RecordKeyTest, FactoriesAndRecordTransfer) {
  vecXqFields fields = MakeFields({{"a3", 'A', 3, 0}, {"a5", 'A', 5, 0}, {"n", 'I', 4, 0}, {"s", 'S', 2, 0},
                                   {"y2", 'Y', 2, 0}, {"y1", 'Y', 1, 0}, {"t", 'T', 9, 0}, {"d", 'N', 8, 0}});
  MemoryRecord record(&fields);
  record.PutAlpha(0, "ab");
  record.PutAlpha(1, "hello");
  record.PutLong(2, 5);
  record.PutShort(3, -1);
  record.PutBinary(4, "\x01\x02");
  record.PutBinary(5, "\x03");

  auto list = [](std::initializer_list<uint16_t> l) {
    XqVector<uint16_t> v;
    for (uint16_t u : l) v.push_back(u);
    return v;
  };
  // Adjacent alpha fields merge into one alpha key whose length is the sum of the field lengths, 3
  // + 5 = 8, with each field a NUL-padded slice. Two binary fields likewise join into 2 + 1 = 3
  // bytes.
  KeyPtr consolidated(XqRecordKey::Extract(record, list({0, 1})));
  ASSERT_EQ(typeid(*consolidated), typeid(XqRecordKeyAlpha));
  EXPECT_EQ(consolidated->GetComparableKeyLength(), 8);
  EXPECT_EQ(Comparable(*consolidated), std::string("ab\0hello", 8));
  KeyPtr binary(XqRecordKey::Extract(record, list({4, 5})));
  EXPECT_EQ(Comparable(*binary), "\x01\x02\x03");

  KeyPtr multi(XqRecordKey::Extract(record, list({0, 2})));
  ASSERT_EQ(typeid(*multi), typeid(XqMultiRecordKey));
  // The length is 7: a 3-byte alpha slice plus a 4-byte long.
  EXPECT_EQ(multi->GetComparableKeyLength(), 7);
  EXPECT_EQ(DumpOf(*multi), "( A:ab, N:5 )");
  {
    // Read back from bytes that carry something behind the text's NUL.
    XqBlob written;
    multi->Write(written);
    std::string bytes(static_cast<const char*>(written.GetData()), written.GetSize());
    bytes[2] = 'z';  // "ab\0" becomes "abz"...
    bytes[1] = '\0';  // ... and then "a\0z": the text "a"
    XqBlob stored(bytes.data(), static_cast<uint32_t>(bytes.size()));
    KeyPtr read(multi->Clone());
    // Read stops the alpha text at its NUL, so the 'z' behind it is dropped, and the key equals
    // one extracted with "a" and 5.
    read->Read(stored);
    record.PutAlpha(0, "a");
    EXPECT_TRUE(read->IsEqual(*KeyPtr(XqRecordKey::Extract(record, list({0, 2})))));
    // "ab" is restored so that the later extracts see the original record.
    record.PutAlpha(0, "ab");
  }

  // Shorts are extracted as unsigned: -1 sorts after 1.
  KeyPtr minusOne(XqRecordKey::Extract(record, 3));
  EXPECT_EQ(typeid(*minusOne), typeid(XqRecordKeyNumeric<uint16_t>));
  record.PutShort(3, 1);
  EXPECT_TRUE(KeyPtr(XqRecordKey::Extract(record, 3))->IsLess(*minusOne));
  // Instantiate for the same 'S' type gives the signed key instead.
  EXPECT_EQ(typeid(*KeyPtr(XqRecordKey::Instantiate('S', 2))), typeid(XqRecordKeyNumeric<int16_t>));

  // Back into a record: each field gets its own slice, full or not.
  MemoryRecord copy(&fields);
  consolidated->GetValue(copy, list({0, 1}));
  char text[8];
  EXPECT_STREQ(copy.GetAlpha(0, text, sizeof text, true), "ab");
  EXPECT_STREQ(copy.GetAlpha(1, text, sizeof text, true), "hello");
  // The multi key's components go to the listed fields in order, not to the fields they came from:
  // "ab" lands in field 1 and 5 lands in field 2.
  multi->GetValue(copy, list({1, 2}));
  EXPECT_STREQ(copy.GetAlpha(1, text, sizeof text, true), "ab");
  EXPECT_EQ(copy.GetLong(2), 5);

  using xqtest::MessageOf;
  // An empty field list, type 'T' (which no key kind handles), and field lists whose counts do not
  // match the key's components are each refused with their own message.
  EXPECT_EQ(MessageOf([&] { XqRecordKey::Extract(record, XqVector<uint16_t>()); }), "A key needs at least one field");
  EXPECT_EQ(MessageOf([&] { XqRecordKey::Instantiate('T', 9); }), "Field type is 'T', an unknown type.");
  EXPECT_EQ(MessageOf([&] { XqRecordKey::Extract(record, 6); }), "Field type of field 6 is 'T', an unknown type.");
  EXPECT_EQ(MessageOf([&] { multi->GetValue(copy, 0); }),
            "Tried to retrieve a single field, but there are 2 components");
  EXPECT_EQ(MessageOf([&] { multi->GetValue(copy, list({0})); }),
            "2 components in key, but passed in vector has 1 components");
  EXPECT_EQ(MessageOf([&] { multi->SetValue(copy, list({0, 1, 2})); }),
            "XqMultiRecordKey has 2 components, but passed in vector has 3");

  // A key with three components cannot be ordered against one with two; the call throws instead.
  KeyPtr three(XqRecordKey::Extract(record, list({0, 2, 3})));
  EXPECT_EQ(MessageOf([&] { multi->IsLess(*three); }),
            "This XqMultiRecordKey has 2 components, but the other one has 3");
  // Components of different classes: the dumps of both, as the text has it.
  KeyPtr otherKind(XqRecordKey::Extract(record, list({0, 7})));
  // Field 7 was never put, so its number reads as the slot default 0 and dumps as N:0.000000. Its
  // component differs in class from the long, and the throw comes from FindFirstNotEqual.
  try {
    multi->IsEqual(*otherKind);
    ADD_FAILURE() << "no exception";
  } catch (XqException& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "Component 1was \"N:5\" in this object, but was \"N:0.000000\" in the parameter.");
    EXPECT_STREQ(e.GetClassName(), "XqMultiRecordKey");
    EXPECT_NE(std::string(e.GetCallpath()).find("FindFirstNotEqual()"), std::string::npos);
  }
  // SetValue with a single field index replaces all three components with one read from field 2.
  static_cast<XqMultiRecordKey&>(*three).SetValue(record, 2);
  EXPECT_EQ(static_cast<XqMultiRecordKey&>(*three).GetComponents().size(), 1u);
  KeyPtr clone(multi->Clone());
  EXPECT_TRUE(clone->IsEqual(*multi));
}

// Texts and byte strings of different lengths compare by their bytes, the
// shorter as if padded with NULs, asked either way round.
TEST(RecordKeyTest, KeysOfDifferentLengthsCompareByTheirBytesBothWays) {
  struct Case {
    const char* what;
    KeyPtr a, b;
    int order;  // a against b: -1 less, 0 equal, 1 greater
  };
  std::vector<Case> cases;
  // The shorter key is compared as if NUL-padded. So "AB" is equal at lengths 2 and 6, "AB\1"
  // beats "AB" by its extra non-NUL byte, and "AA\x99" loses at the second byte whatever its
  // third.
  cases.push_back({"alpha ABC/AB", Alpha(5, "ABC"), Alpha(2, "AB"), 1});
  cases.push_back({"alpha AB/AB", Alpha(2, "AB"), Alpha(6, "AB"), 0});
  cases.push_back({"alpha abc/AB", Alpha(3, "abc"), Alpha(7, "AB"), 1});
  cases.push_back({"binary ABC/AB", std::make_unique<XqRecordKeyBinary>(3, "ABC"),
                   std::make_unique<XqRecordKeyBinary>(2, "AB"), 1});
  cases.push_back({"binary AB/AB00", std::make_unique<XqRecordKeyBinary>(2, "AB"),
                   std::make_unique<XqRecordKeyBinary>(4, "AB\0\0"), 0});
  cases.push_back({"binary AB01/AB", std::make_unique<XqRecordKeyBinary>(3, "AB\1"),
                   std::make_unique<XqRecordKeyBinary>(2, "AB"), 1});
  cases.push_back({"binary AA9/AB", std::make_unique<XqRecordKeyBinary>(3, "AA\x99"),
                   std::make_unique<XqRecordKeyBinary>(2, "AB"), -1});
  // Each case is asked both ways round, so the result must not depend on which key's length drives
  // the comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.a->IsLess(*c.b), c.order < 0);
    EXPECT_EQ(c.b->IsLess(*c.a), c.order > 0);
    EXPECT_EQ(c.a->IsEqual(*c.b), c.order == 0);
    EXPECT_EQ(c.b->IsEqual(*c.a), c.order == 0);
  }
  // Ignoring case, abc and ABC of different lengths are one text.
  EXPECT_TRUE(Alpha(3, "abc")->IsEqualAlternate(*Alpha(8, "ABC")));
  EXPECT_TRUE(Alpha(8, "ABC")->IsEqualAlternate(*Alpha(3, "abc")));
  EXPECT_TRUE(Alpha(2, "ab")->IsLessAlternate(*Alpha(8, "ABC")));
  EXPECT_FALSE(Alpha(8, "ABC")->IsLessAlternate(*Alpha(2, "ab")));
}

// Besides agreeing with the bytes, each key must be strictly less than the next, which ties the
// byte order to ascending numeric order.
TEST(RecordKeyTest, NegativeNumbersSortAscending) {
  std::vector<std::pair<const char*, std::vector<KeyPtr>>> tables;
  tables.emplace_back("short", std::vector<KeyPtr>{});
  for (int16_t x : {-32768, -300, -2, -1, 0, 1, 32767}) tables.back().second.push_back(Numeric<int16_t>(x));
  tables.emplace_back("long", std::vector<KeyPtr>{});
  for (int32_t x : {INT32_MIN, -70000, -1, 0, 5, INT32_MAX}) tables.back().second.push_back(Numeric<int32_t>(x));
  tables.emplace_back("double", std::vector<KeyPtr>{});
  for (double x : {-1e300, -2.5, -1.0, -1e-300, 0.0, 1e-300, 3.0}) tables.back().second.push_back(Numeric<double>(x));
  for (const auto& [sWhat, keys] : tables) {
    ExpectComparableOrder(keys, sWhat);
    for (size_t i = 1; i < keys.size(); ++i)
      EXPECT_TRUE(keys[i - 1]->IsLess(*keys[i])) << sWhat << ": " << DumpOf(*keys[i - 1]) << " < " << DumpOf(*keys[i]);
  }
}

// Extract for the types the other tests leave out, and the binary and date
// keys moving their values into and out of records.
TEST(RecordKeyTest, ExtractAndRecordTransferOfTheRemainingTypes) {
  // Fields 5 and 6 are left empty for the binary and date keys at the end of the test.
  vecXqFields fields = MakeFields({{"y", 'Y', 3, 0}, {"u", 'U', 2, 0}, {"l", 'L', 1, 0}, {"w", 'W', 4, 0},
                                   {"d", 'D', 8, 0}, {"y2", 'Y', 3, 0}, {"d2", 'D', 8, 0}});
  MemoryRecord record(&fields);
  record.PutBinary(0, "\x01\0\xff");
  record.PutUnsignedShort(1, 65000);
  record.PutBoolean(2, true);
  record.PutUnsignedLong(3, 4000000000u);
  struct Expect {
    uint16_t field;
    const std::type_info& type;
    std::string comparable;
  };
  // The unsigned types come out as big-endian bytes, and a true bool as the single byte 01.
  const std::vector<Expect> expects = {
      {0, typeid(XqRecordKeyBinary), std::string("\x01\0\xff", 3)},
      {1, typeid(XqRecordKeyNumeric<uint16_t>), "\xFD\xE8"},
      {2, typeid(XqRecordKeyNumeric<bool>), "\x01"},
      {3, typeid(XqRecordKeyNumeric<uint32_t>), std::string("\xEE\x6B\x28\x00", 4)},
  };
  for (const Expect& e : expects) {
    SCOPED_TRACE(e.field);
    KeyPtr key(XqRecordKey::Extract(record, e.field));
    EXPECT_EQ(typeid(*key), e.type);
    EXPECT_EQ(Hex(Comparable(*key)), Hex(std::string(e.comparable.data(), e.comparable.size())));
    // The value goes back into the record unchanged.
    MemoryRecord copy(&fields);
    key->GetValue(copy, e.field);
    EXPECT_TRUE(KeyPtr(XqRecordKey::Extract(copy, e.field))->IsEqual(*key));
  }
  // Binary and date keys: get into a record and set from it.
  XqRecordKeyBinary binary(3, "\x7f\0\x80");
  binary.GetValue(record, 5);
  char bytes[3];
  record.GetBinary(5, bytes);
  EXPECT_EQ(std::string(bytes, 3), std::string("\x7f\0\x80", 3));
  // The key starts without bytes of its own and takes field 5's bytes through SetValue.
  XqRecordKeyBinary binaryBack(3, nullptr);
  binaryBack.SetValue(record, 5);
  EXPECT_TRUE(binaryBack.IsEqual(binary));
  KeyPtr date = DateKey("20240229");
  // The date goes into field 6 of type 'D', and a key built by Instantiate reads it back through
  // SetValue with the same digits.
  date->GetValue(record, 6);
  KeyPtr dateBack(XqRecordKey::Instantiate('D', 8));
  dateBack->SetValue(record, 6);
  EXPECT_TRUE(dateBack->IsEqual(*date));
  char digits[9] = {};
  dateBack->GetValue(digits);
  EXPECT_STREQ(digits, "20240229");
  EXPECT_TRUE(KeyPtr(XqRecordKey::Extract(record, 6))->IsEqual(*date));
  // An earlier date text sorts before the one read back, so the key order follows the dates.
  EXPECT_TRUE(DateKey("20231231")->IsLess(*dateBack));
}

}  // namespace
