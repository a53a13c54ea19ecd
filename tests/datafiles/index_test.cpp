// Field indexes: straight and block builds against a record-by-record
// reference, searches in both orders with and without masks, the edits with
// their inverse index, index files at versions 400, 420 and 510, damaged
// files, progress and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "test_driver.h"
#include "xqblob.h"
#include "xqindex.h"
#include "xqinit.h"
#include "xqio.h"
#include "xqprogress.h"
#include "xqset.h"
#include "xqtestsupport.h"

namespace {

using velmora_test::TestFile;
using xqtest::MessageOf;

std::string Raw(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string Raw(int16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
// An alpha raw value: the text and NULs up to the field length + 1.
std::string RawText(const std::string& s, size_t length = 6) { return s + std::string(length + 1 - s.size(), '\0'); }

std::vector<int32_t> Members(XqSet& set) {
  std::vector<int32_t> v;
  for (int32_t r = set.GetNextInSet(0); r != 0; r = set.GetNextInSet(r)) v.push_back(r);
  return v;
}

std::vector<int32_t> Records(XqIndexKey& key) {
  XqVector<int32_t> v;
  key.GetRecords(v);
  return std::vector<int32_t>(v.begin(), v.end());
}

// Values, records and (unless bRecordsOnly) forms of every key, in key order.
std::string Describe(XqIndex& index, bool bRecordsOnly = false) {
  std::string s;
  for (int32_t k = 0; k < index.GetNumKeys(); ++k) {
    XqIndexKey& key = index.GetKey(k);
    XqString dump;
    key.GetValue().Dump(dump);
    s += dump.GetCString();
    if (!bRecordsOnly) s += key.GetList() != nullptr ? " list" : " set";
    s += " /" + std::to_string(key.GetNumRecords()) + ":";
    for (int32_t r : Records(key)) s += " " + std::to_string(r);
    s += "\n";
  }
  return s;
}

// Counts calls and says stop after a number of continue tests.
class ScriptedProgress : public XqNullProgress {
 public:
  explicit ScriptedProgress(int iStopAfter = -1) : m_iStopAfter(iStopAfter) {}
  bool ShouldContinue() override { return m_iStopAfter < 0 || ++m_iAsked <= m_iStopAfter; }
  void SetPrimaryMessage(const char* s) override { primary.push_back(s); }
  void SetSecondaryMessage(const char* s) override { secondary.push_back(s); }
  void SetPosition(int i) override { positions.push_back(i); }
  std::vector<std::string> primary, secondary;
  std::vector<int> positions;

 private:
  int m_iStopAfter;
  int m_iAsked = 0;
};

// The fourth field: texts longer than 8 that share their first 8 characters.
std::string LongText(int32_t n) { return "abcdefgh" + std::to_string((n % 50 + 50) % 50); }

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override { XqInitialize(); }
  void TearDown() override { XqShutdown(); }

  // A data file of a long, an alpha of 6 and a short field, one record per
  // row, opened.
  void Open(const std::vector<std::tuple<int32_t, std::string, int16_t>>& rows) {
    xqtest::WriteFile(m_tmp.Path("d.xqs"),
                      "[FileInfo]\n[Field1]\nFieldName=Number\nType=I\nLength=4\nIndex=1\n"
                      "[Field2]\nFieldName=Name\nType=A\nLength=6\nByteOffset=4\nIndex=1\n"
                      "[Field3]\nFieldName=Small\nType=S\nLength=2\nByteOffset=10\n"
                      "[Field4]\nFieldName=Text\nType=A\nLength=12\nByteOffset=12\n");
    std::string text;
    for (const auto& [n, name, s] : rows)
      text += std::to_string(n) + "|" + name + "|" + std::to_string(s) + "|" + LongText(n) + "\n";
    xqtest::WriteFile(m_tmp.Path("d.tst"), text);
    m_file.Open(m_tmp.Path("d.tst").c_str(), 1, nullptr, nullptr, nullptr);
  }

  xqtest::TempDir m_tmp{"velmora_index_test_"};
  std::unique_ptr<TestFile> m_owned = std::make_unique<TestFile>();
  TestFile& m_file = *m_owned;
};

// The value of record r in the build tests: a few common values, rare ones,
// one met only in the last block, and -9, whose list a later block appended
// against the key's own record count turns into a set.
int32_t BuildValue(int32_t r, int32_t n) {
  if (r % 97 == 0) return 100000 + r;
  if (r > n - 5) return -7;
  if (r % 1500 == 1) return 42;
  if (r % 31 == 0) return -9;
  return (r * 7) % 13;
}

// The block build as adding each block's records to every key would do it.
std::string ReferenceBlockBuild(int32_t n) {
  constexpr int32_t kBlock = XqIndex::kBuildBlockSize;
  std::map<int32_t, std::pair<std::unique_ptr<XqIndexKey>, std::unique_ptr<XqSet>>> keys;
  for (int32_t r = 1; r <= n; ++r) {
    if ((r - 1) % kBlock == 0)
      for (auto& [v, entry] : keys) {
        entry.second->PrivateCompress();
        entry.first->AppendSet(*entry.second, static_cast<uint32_t>(n));
        entry.second->NoRecords();
      }
    const int32_t v = BuildValue(r, n);
    auto& entry = keys[v];
    if (!entry.first) {
      entry.first = std::make_unique<XqIndexKey>('I', 4, 0);
      entry.first->GetValue().SetValue(Raw(v).data());
      entry.first->Resize(static_cast<uint32_t>((r - 1) / kBlock * kBlock));
      entry.second = std::make_unique<XqSet>(kBlock, false);
    }
    entry.second->SelectRecord((r - 1) % kBlock + 1, true);
  }
  std::string s;
  for (auto& [v, entry] : keys) {
    entry.second->Truncate(n - (n - 1) / kBlock * kBlock);
    entry.second->PrivateCompress();
    entry.first->AppendSet(*entry.second, 0);
  }
  for (auto& [v, entry] : keys) {
    XqIndexKey& key = *entry.first;
    XqString dump;
    key.GetValue().Dump(dump);
    s += dump.GetCString();
    s += key.GetList() != nullptr ? " list" : " set";
    s += " /" + std::to_string(key.GetNumRecords()) + ":";
    for (int32_t r : Records(key)) s += " " + std::to_string(r);
    s += "\n";
  }
  return s;
}

TEST_F(IndexTest, BuildsGiveTheKeysOfRecordByRecordAndBlockByBlockAdditions) {
  for (int32_t n : {0, 1, 300, 32768, 32769, 65536}) {
    std::vector<std::tuple<int32_t, std::string, int16_t>> rows;
    for (int32_t r = 1; r <= n; ++r) rows.emplace_back(BuildValue(r, n), "", 0);
    Open(rows);
    ScriptedProgress progress;
    XqIndex built(m_file, 0, progress);
    EXPECT_EQ(built.GetNumRecords(), n);
    std::string expected;
    if (n <= XqIndex::kBuildBlockSize) {
      XqIndex reference('I', 4, n);
      for (int32_t r = 1; r <= n; ++r) reference.SetRecord(r, Raw(BuildValue(r, n)).data());
      expected = Describe(reference);
    } else {
      expected = ReferenceBlockBuild(n);
    }
    EXPECT_EQ(Describe(built), expected) << n;
    XqIndex texts(m_file, 3, gXqNullProgress);
    XqIndex textReference('A', 12, n);
    for (int32_t r = 1; r <= n; ++r) textReference.SetRecord(r, RawText(LongText(BuildValue(r, n)), 12).data());
    EXPECT_EQ(Describe(texts, true), Describe(textReference, true)) << n;
    if (n > XqIndex::kBuildBlockSize) {
      EXPECT_NE(expected.find("N:-9 set"), std::string::npos);
      EXPECT_NE(expected.find("N:42 list"), std::string::npos);
    }
    // Every step of 128 (or 2048 above one block) was reported.
    const int32_t lStep = n <= XqIndex::kBuildBlockSize ? 128 : 2048;
    EXPECT_EQ(static_cast<int32_t>(progress.positions.size()), 1 + n / lStep + 1) << n;
    m_file.Close();
  }
}

TEST_F(IndexTest, BuildOfThreeShortsAndItsIndexFile) {
  // 5, 7, 5: two keys; with three records one listed number already reaches
  // the form rule, so the second 5 made its key a set.
  XqIndex index('S', 2, 3);
  for (auto [r, v] : {std::pair{1, 5}, {2, 7}, {3, 5}}) index.SetRecord(r, Raw(static_cast<int16_t>(v)).data());
  EXPECT_EQ(Describe(index), "N:5 set /3: 1 3\nN:7 list /3: 2\n");
  XqBlob file;
  index.Write(file, 510);
  const std::string bytes(file.GetData(), file.GetSize());
  EXPECT_EQ(bytes.substr(0, 17), std::string("\3\0\0\0\xfe\x01S\2\0\3\0\0\0\2\0\0\0", 17));
  EXPECT_EQ(bytes.substr(17, 2), Raw(static_cast<int16_t>(5)));  // key 5 first
}

TEST_F(IndexTest, SearchesInBothOrdersWithAndWithoutMask) {
  Open({{5, "abc", 0}, {7, "ABC", 0}, {5, "b", 0}, {9, "abd", 0}, {-3, "", 0}});
  XqIndex numbers(m_file, 0, gXqNullProgress);
  XqIndex names(m_file, 1, gXqNullProgress);
  struct Case {
    XqIndex* index;
    std::string low;
    std::string high;  // empty: exact
    bool alternate;
    std::vector<int32_t> records;
  };
  const std::vector<Case> cases = {
      {&numbers, Raw(5), "", false, {1, 3}},
      {&numbers, Raw(6), "", false, {}},
      {&numbers, Raw(-3), Raw(5), false, {1, 3, 5}},
      {&numbers, Raw(6), Raw(100), false, {2, 4}},
      {&numbers, Raw(9), Raw(5), false, {}},  // high below low
      {&names, RawText("abc"), "", false, {1}},
      {&names, RawText("ab"), "", false, {}},
      {&names, RawText(""), "", false, {5}},
      // Ignoring case, a range takes both spellings; an exact search the one
      // inserted last (in natural order ABC comes first, so abc).
      {&names, RawText("ABC"), RawText("abc"), true, {1, 2}},
      {&names, RawText("abc"), RawText("ABC"), true, {1, 2}},
      {&names, RawText("ABC"), "", true, {1}},
      {&names, RawText("abc"), RawText("abd"), false, {1, 4}},
  };
  for (const Case& c : cases) {
    XqSet result(5, false);
    c.index->Search(c.low.data(), c.high.empty() ? nullptr : c.high.data(), result, c.alternate);
    EXPECT_EQ(Members(result), c.records) << c.index->GetFieldType() << " " << c.low;
    // Masked: only members of the mask; members already in the result stay.
    XqSet mask(5, false);
    mask.SelectRecord(1, true);
    mask.SelectRecord(4, true);
    XqSet masked(5, false);
    masked.SelectRecord(2, true);
    c.index->MaskedSearch(c.low.data(), c.high.empty() ? nullptr : c.high.data(), masked, mask, c.alternate);
    std::vector<int32_t> expected{2};
    for (int32_t r : c.records)
      if (r == 1 || r == 4) expected.push_back(r);
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(Members(masked), expected) << c.index->GetFieldType() << " " << c.low;
  }
  XqSet result(5, false);
  EXPECT_EQ(MessageOf([&] { numbers.Search(Raw(5).data(), nullptr, result, true); }),
            "Cannot search on the given order; no alternate key array.");
  XqSet mask(5, false);
  EXPECT_EQ(MessageOf([&] { numbers.MaskedSearch(Raw(5).data(), nullptr, result, mask, true); }),
            "Cannot search on the given order; no alternate key array.");
}

TEST_F(IndexTest, EditsKeepKeysAndInverseIndex) {
  XqIndex index('I', 4, 0);
  for (int32_t v : {10, 30, 10}) index.InsertRecord(index.GetNumRecords() + 1, Raw(v).data());
  index.BuildInverseIndex(gXqNullProgress);
  XqInverseIndex& inverse = *index.GetInverseIndex();
  auto entries = [&] { return std::vector<int32_t>(inverse.GetEntries().begin(), inverse.GetEntries().end()); };
  EXPECT_EQ(entries(), (std::vector<int32_t>{-1, 0, 1, 0}));

  // A new value between the keys takes the key number between them.
  index.SetModified(false);
  index.InsertRecord(2, Raw(20).data());
  EXPECT_TRUE(index.GetIsModified());
  EXPECT_EQ(Describe(index, true), "N:10 /4: 1 4\nN:20 /4: 2\nN:30 /4: 3\n");
  EXPECT_EQ(entries(), (std::vector<int32_t>{-1, 0, 1, 2, 0}));

  // Deleting the only record of a key removes the key.
  index.DeleteRecord(2);
  EXPECT_EQ(index.GetNumKeys(), 2);
  EXPECT_EQ(entries(), (std::vector<int32_t>{-1, 0, 1, 0}));

  // The same value changes nothing; a new one moves the record.
  index.SetModified(false);
  index.UpdateRecord(3, Raw(10).data());
  EXPECT_FALSE(index.GetIsModified());
  index.UpdateRecord(3, Raw(30).data());
  EXPECT_TRUE(index.GetIsModified());
  EXPECT_EQ(Describe(index, true), "N:10 /3: 1\nN:30 /3: 2 3\n");
  EXPECT_EQ(entries(), (std::vector<int32_t>{-1, 0, 1, 1}));

  EXPECT_EQ(MessageOf([&] { index.DeleteRecord(4); }), "Record 4 is not in an index of 3 records");
  EXPECT_EQ(MessageOf([&] { index.InsertRecord(5, Raw(1).data()); }),
            "Record 5 cannot be inserted into an index of 3 records");
  inverse.SetKey(2, -1);
  EXPECT_EQ(MessageOf([&] { index.UpdateRecord(2, Raw(10).data()); }), "No key set for record 2");
  EXPECT_EQ(MessageOf([&] { inverse.GetKeyNumber(9); }), "Index 9 out of range; array is from 0 to 3");
}

// Random edits of an index against a plain list of values: afterwards the
// index equals one built from the values, its inverse index agrees, and
// lookups and ranges find what the values say. Alpha values of 12 share
// their first 8 characters, so the searches must look past the prefixes.
TEST_F(IndexTest, RandomEditsEqualAFreshBuild) {
  std::mt19937 random(20);
  struct Variant {
    char type;
    uint16_t length;
  };
  for (Variant variant : {Variant{'I', 4}, Variant{'A', 6}, Variant{'A', 12}}) {
    const char cType = variant.type;
    const uint16_t usLength = variant.length;
    XqIndex index(cType, usLength, 0);
    std::vector<std::string> values;
    auto value = [&](int v) {
      if (cType == 'I') return Raw(v % 40 - 20);
      std::string s(1 + v % 3, static_cast<char>((v % 2 ? 'a' : 'A') + v % 5));
      if (usLength == 12) s = (v % 7 == 0 ? "abcdefg" : "abcdefgh") + s;
      return RawText(s, usLength);
    };
    for (int step = 0; step < 2500; ++step) {
      const int iKind = static_cast<int>(random() % 10);
      const int32_t n = static_cast<int32_t>(values.size());
      if (iKind < 4 || n < 5) {
        const int32_t r = static_cast<int32_t>(random() % static_cast<uint32_t>(n + 1)) + 1;
        values.insert(values.begin() + (r - 1), value(static_cast<int>(random() % 1000)));
        index.InsertRecord(r, values[static_cast<size_t>(r - 1)].data());
      } else if (iKind < 7) {
        const int32_t r = static_cast<int32_t>(random() % static_cast<uint32_t>(n)) + 1;
        values.erase(values.begin() + (r - 1));
        index.DeleteRecord(r);
      } else {
        const int32_t r = static_cast<int32_t>(random() % static_cast<uint32_t>(n)) + 1;
        values[static_cast<size_t>(r - 1)] = value(static_cast<int>(random() % 1000));
        index.UpdateRecord(r, values[static_cast<size_t>(r - 1)].data());
      }
      if (step == 100) index.BuildInverseIndex(gXqNullProgress);
    }
    const int32_t lRecords = static_cast<int32_t>(values.size());
    XqIndex fresh(cType, usLength, lRecords);
    for (int32_t r = 1; r <= lRecords; ++r) fresh.SetRecord(r, values[static_cast<size_t>(r - 1)].data());
    EXPECT_EQ(Describe(index, true), Describe(fresh, true)) << cType << usLength;
    for (int32_t r = 1; r <= lRecords; ++r) {
      const int32_t k = index.GetInverseIndex()->GetKeyNumber(r);
      const std::vector<int32_t> rs = Records(index.GetKey(k));
      EXPECT_TRUE(std::binary_search(rs.begin(), rs.end(), r)) << r;
    }
    // Exact and range searches against the values themselves.
    for (int probe = 0; probe < 60; ++probe) {
      const std::string low = value(probe * 17);
      const std::string high = value(probe * 31 + 5);
      XqSet exact(lRecords, false);
      XqSet range(lRecords, false);
      index.Search(low.data(), nullptr, exact, false);
      index.Search(low.data(), high.data(), range, false);
      std::vector<int32_t> wantExact;
      std::vector<int32_t> wantRange;
      XqIndexKey lowKey(cType, usLength, 0);
      XqIndexKey highKey(cType, usLength, 0);
      lowKey.GetValue().SetValue(low.data());
      highKey.GetValue().SetValue(high.data());
      for (int32_t r = 1; r <= lRecords; ++r) {
        XqIndexKey v(cType, usLength, 0);
        v.GetValue().SetValue(values[static_cast<size_t>(r - 1)].data());
        if (v == lowKey) wantExact.push_back(r);
        if (!(v < lowKey) && !(highKey < v)) wantRange.push_back(r);
      }
      EXPECT_EQ(Members(exact), wantExact) << cType << usLength << " probe " << probe;
      EXPECT_EQ(Members(range), wantRange) << cType << usLength << " probe " << probe;
    }
    if (cType == 'A') {
      const XqIndex::AltKeyVector& alt = *index.GetAlternateKeys();
      ASSERT_EQ(static_cast<int32_t>(alt.size()), index.GetNumKeys());
      for (size_t i = 1; i < alt.size(); ++i)
        EXPECT_FALSE(alt[static_cast<int32_t>(i)]->AltLess(*alt[static_cast<int32_t>(i - 1)]));
    }
  }
}

// A key of one record is kept compact (a prefix and a record number): edits
// that renumber, remove, move and add to such keys, searches with and without
// a mask, the inverse index and index files all agree with a plain model, and
// the keys handed out at the end are those of a fresh index.
TEST_F(IndexTest, CompactKeysFollowEditsSearchesAndFiles) {
  std::vector<std::tuple<int32_t, std::string, int16_t>> rows;
  for (int32_t r = 0; r < 300; ++r) rows.emplace_back(r % 50 == 7 ? 7 : r * 3 - 400, "x", 0);
  Open(rows);
  XqIndex index(m_file, 0, gXqNullProgress);
  std::vector<int32_t> values;
  for (const auto& row : rows) values.push_back(std::get<0>(row));
  std::mt19937 random(5);
  auto check = [&](XqIndex& x, const std::string& sWhen) {
    const int32_t n = static_cast<int32_t>(values.size());
    XqSet mask(n, false);
    for (int32_t r = 1; r <= n; r += 2) mask.SelectRecord(r, true);
    for (int i = 0; i < 40; ++i) {
      const int32_t v = i < 20 && n > 0 ? values[random() % values.size()] : static_cast<int32_t>(random() % 1000) - 500;
      std::vector<int32_t> want, wantMasked, wantRange;
      for (int32_t r = 1; r <= n; ++r) {
        const int32_t w = values[static_cast<size_t>(r - 1)];
        if (w == v) want.push_back(r);
        if (w == v && r % 2 == 1) wantMasked.push_back(r);
        if (w >= v && w <= v + 40) wantRange.push_back(r);
      }
      XqVector<int32_t> got;
      x.GetRecordsOf(Raw(v).data(), got);
      EXPECT_EQ(std::vector<int32_t>(got.begin(), got.end()), want) << sWhen << " value " << v;
      XqSet exact(n, false), masked(n, false), range(n, false);
      x.Search(Raw(v).data(), nullptr, exact, false);
      x.MaskedSearch(Raw(v).data(), nullptr, masked, mask, false);
      x.Search(Raw(v).data(), Raw(v + 40).data(), range, false);
      EXPECT_EQ(Members(exact), want) << sWhen << " value " << v;
      EXPECT_EQ(Members(masked), wantMasked) << sWhen << " value " << v;
      EXPECT_EQ(Members(range), wantRange) << sWhen << " value " << v;
    }
  };
  check(index, "built");
  for (int step = 1; step <= 600 && !HasFailure(); ++step) {
    const int iKind = static_cast<int>(random() % 10);
    const int32_t n = static_cast<int32_t>(values.size());
    const int32_t v = static_cast<int32_t>(random() % 1000) - 500;
    if (iKind < 3 || n < 5) {
      const int32_t r = static_cast<int32_t>(random() % static_cast<uint32_t>(n + 1)) + 1;
      values.insert(values.begin() + (r - 1), v);
      index.InsertRecord(r, Raw(v).data());
    } else if (iKind < 6) {
      const int32_t r = static_cast<int32_t>(random() % static_cast<uint32_t>(n)) + 1;
      values.erase(values.begin() + (r - 1));
      index.DeleteRecord(r);
    } else {
      const int32_t r = static_cast<int32_t>(random() % static_cast<uint32_t>(n)) + 1;
      // Now and then a record takes another record's value: a compact key
      // gains a record.
      values[static_cast<size_t>(r - 1)] = iKind == 9 ? values[random() % values.size()] : v;
      index.UpdateRecord(r, Raw(values[static_cast<size_t>(r - 1)]).data());
    }
    if (step == 200) index.BuildInverseIndex(gXqNullProgress);
    if (step % 50 == 0) check(index, "step " + std::to_string(step));
  }
  const int32_t lRecords = static_cast<int32_t>(values.size());
  for (int32_t r = 1; r <= lRecords; ++r) {
    const int32_t k = index.GetInverseIndex()->GetKeyNumber(r);
    XqVector<int32_t> got;
    index.GetRecordsOf(Raw(values[static_cast<size_t>(r - 1)]).data(), got);
    EXPECT_TRUE(std::find(got.begin(), got.end(), r) != got.end()) << r;
    EXPECT_EQ(k, index.FindKeyNumber(Raw(values[static_cast<size_t>(r - 1)]).data())) << r;
  }
  // The index file holds the same keys, and reads back compact.
  XqBlob image;
  index.Write(image, XqIndex::kCurrentVersion);
  XqIndex read('I', 4, lRecords);
  image.Seek(0, 0);
  read.Read(image, false);
  check(read, "read back");
  XqIndex fresh('I', 4, lRecords);
  for (int32_t r = 1; r <= lRecords; ++r) fresh.SetRecord(r, Raw(values[static_cast<size_t>(r - 1)]).data());
  EXPECT_EQ(Describe(index, true), Describe(fresh, true));
  EXPECT_EQ(Describe(read, true), Describe(fresh, true));
}

TEST_F(IndexTest, IndexFilesRoundTripAtEveryVersion) {
  Open({{5, "abc", 0}, {7, "ABC", 0}, {5, "b", 0}, {9, "abcdef", 0}});
  for (uint16_t usField : {0, 1}) {
    XqIndex built(m_file, usField, gXqNullProgress);
    const char cType = usField == 0 ? 'I' : 'A';
    const uint16_t usLength = usField == 0 ? 4 : 6;
    for (int16_t sVersion : {400, 420, 510}) {
      XqBlob image;
      built.Write(image, sVersion);
      XqIndex read(cType, usLength, 4);
      image.Seek(0, 0);
      read.Read(image, false);
      EXPECT_EQ(image.Tell(), image.GetSize()) << sVersion;
      EXPECT_EQ(Describe(read), Describe(built)) << sVersion;
      EXPECT_EQ(read.GetInverseIndex() != nullptr, sVersion != 400) << sVersion;
      if (usField == 1) {
        XqSet result(4, false);
        read.Search(RawText("ABC").data(), RawText("abc").data(), result, true);
        EXPECT_EQ(Members(result), (std::vector<int32_t>{1, 2}));
      }
      // An index read from a version 400 file can still follow changes, and
      // is written again at 510 with its inverse index.
      read.UpdateRecord(3, usField == 0 ? Raw(9).data() : RawText("abcdef").data());
      XqBlob again;
      read.Write(again, 510);
      EXPECT_EQ(std::string(again.GetData() + 4, 2), "\xfe\x01");
      XqIndex reread(cType, usLength, 4);
      again.Seek(0, 0);
      reread.Read(again, false);
      EXPECT_EQ(Describe(reread), Describe(read));
      ASSERT_NE(reread.GetInverseIndex(), nullptr);
      EXPECT_EQ(reread.GetInverseIndex()->GetKeyNumber(3), reread.GetInverseIndex()->GetKeyNumber(4));
    }
  }
}

TEST_F(IndexTest, IndexFilesThatDoNotFitOrAreDamagedAreRefused) {
  XqIndex index('I', 4, 3);
  for (auto [r, v] : {std::pair{1, 5}, {2, 7}, {3, 5}}) index.SetRecord(r, Raw(v).data());
  XqBlob image;
  index.Write(image, 510);
  const std::string bytes(image.GetData(), image.GetSize());
  auto readInto = [&](XqIndex& target, const std::string& b, bool bIgnore) {
    XqBlob in(b.data(), static_cast<uint32_t>(b.size()));
    return MessageOf([&] { target.Read(in, bIgnore); });
  };
  XqIndex alpha('A', 5, 3);
  EXPECT_EQ(readInto(alpha, bytes, false), "Index file \"BLOB()\" has field length of 4, but field length is 6");
  XqIndex more('I', 4, 8);
  EXPECT_EQ(readInto(more, bytes, false), "Index file \"BLOB()\" has 3 records, but file has 8 records");
  EXPECT_EQ(readInto(more, bytes, true), xqtest::kNoException);
  EXPECT_EQ(more.GetNumRecords(), 3);
  XqIndex other('W', 4, 3);
  EXPECT_EQ(readInto(other, bytes, false),
            "Index file \"BLOB()\" is for field of type 'I', but field  is of type 'W'");

  // Every truncation fails cleanly; so do counts beyond the file.
  for (size_t n = 0; n < bytes.size(); ++n) {
    XqIndex target('I', 4, 3);
    EXPECT_NE(readInto(target, bytes.substr(0, n), false), xqtest::kNoException) << n;
  }
  std::string manyKeys = bytes;
  manyKeys.replace(13, 4, Raw(0x7fffffff));
  XqIndex target('I', 4, 3);
  EXPECT_EQ(readInto(target, manyKeys, false), "Index file \"BLOB()\" is damaged: 2147483647 keys");
  // A record count that only an ignoring reader accepts cannot size an
  // inverse index beyond the file (a count the keys could hold, but not its
  // inverse index).
  XqIndex listed('I', 4, 100);
  listed.SetRecord(1, Raw(5).data());
  XqBlob listedImage;
  listed.Write(listedImage, 510);
  std::string manyRecords(listedImage.GetData(), listedImage.GetSize());
  manyRecords.replace(9, 4, Raw(200000));
  XqIndex ignoring('I', 4, 3);
  EXPECT_EQ(readInto(ignoring, manyRecords, true),
            "Index file \"BLOB()\" is damaged: no room for the inverse index of 200000 records");
  std::string badVersion = bytes;
  badVersion[4] = 'x';
  EXPECT_NE(readInto(target, badVersion, false).find("unknown version"), std::string::npos);
}

// Index files damaged at random bytes are refused with an XqException or read
// into an index that still searches, edits and writes without fault.
TEST_F(IndexTest, RandomlyDamagedIndexFilesNeverBreakTheReader) {
  XqIndex index('A', 7, 200);
  std::mt19937 random(11);
  for (int32_t r = 1; r <= 200; ++r)
    index.SetRecord(r, RawText(std::string(1 + random() % 3, static_cast<char>('a' + random() % 4)), 7).data());
  index.GetKey(0).Compress();
  XqBlob image;
  index.Write(image, 510);
  const std::string bytes(image.GetData(), image.GetSize());
  int iRead = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = bytes;
    for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n)
      damaged[random() % damaged.size()] = static_cast<char>(random() % 4 == 0 ? 0xff : random());
    XqBlob in(damaged.data(), static_cast<uint32_t>(damaged.size()));
    XqIndex target('A', 7, 200);
    if (MessageOf([&] { target.Read(in, true); }) != xqtest::kNoException) continue;
    ++iRead;
    MessageOf([&] {
      XqSet result(target.GetNumRecords(), false);
      target.Search(RawText("a", 7).data(), RawText("d", 7).data(), result, true);
      if (target.GetNumRecords() > 0) {
        target.UpdateRecord(1, RawText("zz", 7).data());
        target.DeleteRecord(1);
      }
      XqBlob out;
      target.Write(out, 510);
    });
  }
  EXPECT_GT(iRead, 0);
}

// Damaged index files on disk, each refused at once with a message naming
// the file, before a count sizes memory: a record count beyond what the rest
// of the file can hold, by a little (one record more than its keys hold) and
// hugely (two hundred million and one and a half billion records in the 18
// bytes of a version 420 file of no keys), whether the reader takes the
// file's count or the data file's; and the file cut anywhere, down to 0 bytes.
TEST_F(IndexTest, DamagedIndexFilesAreRefusedBeforeTheirCountsSizeAnything) {
  // At the current version, with sets; at version 400 (no inverse index),
  // one record a key, so that only its keys tell its count wrong.
  XqIndex sets('I', 4, 100);
  XqIndex lists('I', 4, 100);
  for (int32_t r = 1; r <= 100; ++r) {
    sets.SetRecord(r, Raw(r % 7).data());
    lists.SetRecord(r, Raw(r).data());
  }
  auto imageOf = [](XqIndex& index, int16_t sVersion) {
    XqBlob image;
    index.Write(image, sVersion);
    return std::string(image.GetData(), image.GetSize());
  };
  const std::string current = imageOf(sets, XqIndex::kCurrentVersion);
  // Without the checksum that the current version adds, which would refuse
  // a changed count before it is read.
  const std::string unchecked = imageOf(sets, 530);
  const std::string old = imageOf(lists, 400);
  constexpr size_t kCountAt = 6 + 1 + 2;  // header, type, key length
  constexpr size_t kCurrentCountAt = kCountAt + 56;  // and the data file's state
  const size_t ulCurrentLeft = unchecked.size() - kCurrentCountAt - 4;
  const int32_t lOldMost = static_cast<int32_t>(old.size() - kCountAt - 4) * 1020;
  auto withCount = [](std::string bytes, size_t at, int32_t lRecords) { return bytes.replace(at, 4, Raw(lRecords)); };
  // Tag 3 and version 420, type, key length, the count, no keys, no inverse index.
  auto eighteen = [](int32_t lRecords) {
    return Raw(int32_t{3}) + Raw(int16_t{420}) + "I" + Raw(int16_t{4}) + Raw(lRecords) + Raw(int32_t{0}) + '\0';
  };
  ASSERT_EQ(eighteen(0).size(), 18u);
  const std::string sPath = m_tmp.Path("d.000");
  auto refusal = [&](const std::string& bytes, int32_t lRecords, bool bIgnore) {
    xqtest::WriteFile(sPath, bytes);
    XqIO in(sPath.c_str(), XqIOInterface::kRead);
    XqIndex target('I', 4, lRecords);
    return MessageOf([&] { target.Read(in, bIgnore); });
  };
  const std::string sFile = "Index file \"" + sPath + "\" is damaged: ";
  struct Damage {
    const char* sName;
    std::string bytes;
    int32_t lClaimed;
    std::string sMessage;
  };
  const std::vector<Damage> damages = {
      {"two hundred million records in 18 bytes", eighteen(200000000), 200000000,
       sFile + "200000000 records cannot be held in the 5 bytes that follow"},
      {"one and a half billion records in 18 bytes", eighteen(1500000000), 1500000000,
       sFile + "1500000000 records cannot be held in the 5 bytes that follow"},
      {"one and a half billion records", withCount(unchecked, kCurrentCountAt, 1500000000), 1500000000,
       sFile + "1500000000 records cannot be held in the " + std::to_string(ulCurrentLeft) + " bytes that follow"},
      {"one record more than its keys hold", withCount(old, kCountAt, 101), 101,
       sFile + "its keys hold 100 records, but it counts 101"},
      {"as many records as its bytes could hold", withCount(old, kCountAt, lOldMost), lOldMost,
       sFile + "its keys hold 100 records, but it counts " + std::to_string(lOldMost)},
      {"a byte of the data file's state changed", std::string(current).replace(6 + 8, 1, 1, '\x5a'), 100,
       sFile + "its checksum does not match its bytes"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.sName);
    // Read for the data file's count (the claimed one, so that only the
    // damage stops it) and for the file's own.
    EXPECT_EQ(refusal(d.bytes, d.lClaimed, false), d.sMessage);
    EXPECT_EQ(refusal(d.bytes, 100, true), d.sMessage);
  }
  // Whole, the files read; cut anywhere (read from memory, as the cuts are
  // many), they are refused.
  for (const std::string* pWhole : {&current, &old}) {
    EXPECT_EQ(refusal(*pWhole, 100, false), xqtest::kNoException);
    for (size_t n = 0; n < pWhole->size(); ++n) {
      SCOPED_TRACE(n);
      XqBlob in(pWhole->data(), static_cast<uint32_t>(n));
      XqIndex target('I', 4, 100);
      EXPECT_NE(MessageOf([&] { target.Read(in, true); }), xqtest::kNoException);
    }
  }
}

TEST_F(IndexTest, ProgressAndCancellation) {
  std::vector<std::tuple<int32_t, std::string, int16_t>> rows;
  for (int32_t r = 1; r <= 300; ++r) rows.emplace_back(r % 17, "x", 0);
  Open(rows);
  ScriptedProgress progress;
  XqIndex index(m_file, 0, progress);
  EXPECT_EQ(progress.primary, (std::vector<std::string>{"Indexing 300 records..."}));
  EXPECT_EQ(progress.secondary, (std::vector<std::string>{"Field \"Number\" of \"d\"", ""}));
  EXPECT_EQ(progress.positions, (std::vector<int>{1, 128, 256, 300}));

  ScriptedProgress stop(1);
  try {
    XqIndex never(m_file, 0, stop);
    ADD_FAILURE() << "not cancelled";
  } catch (XqIndexBuildCanceled& e) {
    EXPECT_STREQ(e.GetErrorMessage(), "Build of index on field \"Number\" of file \"d\" was halted by user.");
    EXPECT_EQ(e.GetLevel(), 3);
  }
  ScriptedProgress stopInverse(5);
  EXPECT_EQ(MessageOf([&] { index.BuildInverseIndex(stopInverse); }), "Build of inverse index interrupted by user.");
  EXPECT_EQ(index.GetInverseIndex(), nullptr);
  ScriptedProgress inverseProgress;
  index.BuildInverseIndex(inverseProgress);
  EXPECT_EQ(inverseProgress.primary, (std::vector<std::string>{"Building inverse index for 17 keys..."}));
  EXPECT_NE(index.GetInverseIndex(), nullptr);
}

}  // namespace
