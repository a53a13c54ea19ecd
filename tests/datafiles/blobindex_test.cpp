// The blob index: keys of three upper-case characters from each blob's text,
// equivalence searches over the pieces of a search text, and refusals.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "xqblobfile.h"
#include "xqblobindex.h"
#include "xqset.h"
#include "xqtestsupport.h"

namespace {

using xqtest::FailureDetails;

class BlobIndexTest : public ::testing::Test {
 protected:
  // Record r (from 1) holds the r-th text; "" stands for a record without blob.
  void Build(const std::vector<std::string>& texts) {
    std::vector<int32_t> ids;
    {
      XqBlobFile store(m_sData.c_str(), 3);
      for (const std::string& s : texts) {
        if (s.empty()) {
          ids.push_back(0);
          continue;
        }
        const int32_t id = store.AddBlob(new XqBlob(s.data(), static_cast<uint32_t>(s.size())));
        store.IncrementReferenceCount(id);
        ids.push_back(id);
      }
    }
    m_pIndex = std::make_unique<XqBlobIndex>(new XqBlobFile(m_sData.c_str(), 1), static_cast<int32_t>(texts.size()));
    for (size_t r = 0; r < ids.size(); ++r)
      EXPECT_EQ(m_pIndex->SetRecord(static_cast<int32_t>(r + 1), reinterpret_cast<const char*>(&ids[r])), -1);
  }
  std::vector<int32_t> Find(const char* sText) {
    XqSet result(m_pIndex->GetNumRecords(), false);
    m_pIndex->Search(sText, nullptr, result, false);
    std::vector<int32_t> records;
    for (int32_t r = result.GetNextInSet(0); r != 0; r = result.GetNextInSet(r)) records.push_back(r);
    return records;
  }
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    for (int32_t k = 0; k < m_pIndex->GetNumKeys(); ++k) {
      char s[16] = {};
      m_pIndex->GetKey(k).GetValue().GetValue(s);
      keys.emplace_back(s);
    }
    return keys;
  }

  xqtest::TempDir m_tmp{"velmora_blobindex_"};
  const std::string m_sData = m_tmp.Path("notes.dat");
  std::unique_ptr<XqBlobIndex> m_pIndex;
};

TEST_F(BlobIndexTest, PiecesOfTheTextBecomeKeys) {
  Build({"abcd", std::string("xy\0abc", 6), "aaaa"});
  // The text ends at its zero byte; a repeated piece lists its record once.
  EXPECT_EQ(Keys(), (std::vector<std::string>{"AAA", "ABC", "BCD"}));
  EXPECT_EQ(m_pIndex->FindKey("AAA")->GetNumberOfMembers(), 1);
  EXPECT_TRUE(m_pIndex->GetIsModified());
}

TEST_F(BlobIndexTest, SearchesIntersectTheKnownPieces) {
  Build({"abcd", "xbcdy", "ABC", "", "zzz"});
  struct Case {
    const char* sText;
    std::vector<int32_t> records;
  } cases[] = {
      {"abcd", {1}},                 // under ABC and BCD
      {"BcD", {1, 2}},               // case does not matter
      {"bc", {1, 2, 3, 4, 5}},       // too short to narrow anything
      {"", {1, 2, 3, 4, 5}},
      {"abcq", {1, 3}},              // BCQ is in no blob: ABC alone decides
      {"qqq", {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(Find(c.sText), c.records) << c.sText;
}

TEST_F(BlobIndexTest, RefusesRangesAndSkipsMissingBlobs) {
  Build({"abc", "def"});
  XqSet result(2, false);
  EXPECT_EQ(FailureDetails([&] { m_pIndex->Search("abc", "abd", result, false); }),
            "Blob fields may only be searched for equivalence|XqBlobIndex|Search of XqBlobIndex");
  const int32_t lNone = -1;
  EXPECT_EQ(m_pIndex->SetRecord(1, reinterpret_cast<const char*>(&lNone)), -1);
  const int32_t lUnused = 1;
  // A blob freed since its record was read is refused by the store.
  {
    XqBlobFile writer(m_sData.c_str(), 3);
    writer.DecrementReferenceCounts(1);
  }
  XqBlobIndex fresh(new XqBlobFile(m_sData.c_str(), 1), 1);
  EXPECT_EQ(FailureDetails([&] { fresh.SetRecord(1, reinterpret_cast<const char*>(&lUnused)); }).substr(0, 39),
            "BLOB 1 is not in use in the blob file \"");
}

}  // namespace
