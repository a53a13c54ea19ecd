// The B+-tree primary index over a clustered provider. A random run against
// a sorted model checks after every step that every record is found by key
// and by number, that every node keeps its bounds and exact local offsets,
// and that every block is either in the tree or on the free list; the run
// closes and reopens the index, deletes the index file and rebuilds it, and
// makes operations fail at every point the provider refuses them. Further
// tests cover the header, damaged files, the rebuild and the dump.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <numeric>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "xqbytes.h"
#include "padprovider.h"
#include "xqbtreeindex.h"
#include "xqblob.h"
#include "xqprogress.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

constexpr int32_t kCreateFlags = 0x31b;
constexpr int32_t kOpenFlags = 0x303;

void Lay(vecXqFields& fields, const std::vector<std::pair<char, int16_t>>& defs) {
  uint16_t usOffset = 0;
  uint16_t n = 0;
  for (auto [cType, sLength] : defs) {
    const auto sWidth = static_cast<int16_t>(PADRecord::GetFieldWidth(cType, sLength));
    auto* pField = new XqField(("f" + std::to_string(n)).c_str(), n, cType, sWidth, 0, 0);
    pField->SetByteOffset(usOffset);
    fields.push_back(pField);
    usOffset = static_cast<uint16_t>(usOffset + sWidth);
    ++n;
  }
}

// A layout: fields (key first, payload W second), the leaf length, and how a
// key number becomes the key field's value.
struct Config {
  const char* name;
  std::vector<std::pair<char, int16_t>> defs;
  uint32_t ulLeafLength;
  int keyRange;
  int steps;
  std::function<void(PADRecord&, int)> putKey;
};

std::vector<Config> Configs() {
  return {
      // k = 1012: t = 2, nodes of 1 to 3 keys, leaves of 1 or 2 records.
      {"LongestKey", {{'A', 1012}, {'W', 4}}, 4096, 400, 1600,
       [](PADRecord& r, int n) {
         char s[16];
         std::snprintf(s, sizeof s, "%05d", n);
         r.PutAlpha(0, s);
       }},
      // k = 4, signed keys: t = 170; small leaves make many bottom entries.
      {"LongKeySmallLeaves", {{'I', 4}, {'W', 4}, {'Y', 480}}, 2048, 3000, 1200,
       [](PADRecord& r, int n) { r.PutLong(0, n * 7919 % 6000 - 3000); }},
      // k = 200: t = 9, a tree of several levels over leaves of 4 to 8.
      {"MiddleKey", {{'A', 200}, {'W', 4}}, 2048, 2500, 1600,
       [](PADRecord& r, int n) {
         char s[16];
         std::snprintf(s, sizeof s, "%c%04d", "ab\x7f\x80\xff"[n % 5], n);
         r.PutAlpha(0, s);
       }},
  };
}

void PrintTo(const Config& config, std::ostream* os) { *os << config.name; }

// The data file and the index file of one clustered store, opened or made.
struct Store {
  Store(const xqtest::TempDir& dir, const Config& config) : data(dir.Path("s.xqf")), index(dir.Path("s.xqx")) {
    Lay(fields, config.defs);
    templ = std::make_unique<PADRecord>(&fields, nullptr, PADRecord::GetImageLength(fields));
    keys.push_back(0);
    provider = std::make_unique<PADClusteredProvider>(data.c_str(), kCreateFlags, keys, *templ, config.ulLeafLength);
    tree = std::make_unique<XqBTreeIndex>(XqBTreeIndex::CreateEmpty, *provider, index.c_str(), gXqNullProgress);
  }
  void Close() {
    tree.reset();
    provider.reset();
  }
  void Reopen() {
    Close();
    provider = std::make_unique<PADClusteredProvider>(data.c_str(), kOpenFlags, keys, *templ, 8192);
    tree = std::make_unique<XqBTreeIndex>(*provider, index.c_str());
  }
  // Without an index file: the provider recovers and the index is rebuilt.
  void Rebuild() {
    Close();
    std::filesystem::remove(index);
    provider = std::make_unique<PADClusteredProvider>(data.c_str(), kOpenFlags, keys, *templ, 8192);
    provider->MakeReady();
    tree = std::make_unique<XqBTreeIndex>(XqBTreeIndex::RebuildFromLeaves, *provider, index.c_str(), gXqNullProgress);
  }
  std::string Key(const XqRecord& r) {
    char buffer[1024];
    provider->ExtractKey(r, buffer);
    return std::string(buffer, provider->GetKeyLength());
  }
  std::unique_ptr<PADRecord> NewRecord() { return std::unique_ptr<PADRecord>(static_cast<PADRecord*>(provider->GetNewRecord())); }

  std::string data, index;
  vecXqFields fields;
  XqVector<uint16_t> keys;
  std::unique_ptr<PADRecord> templ;
  std::unique_ptr<PADClusteredProvider> provider;
  std::unique_ptr<XqBTreeIndex> tree;
};

// Walks the whole tree: node bounds, ascending keys, exact local offsets,
// bottom nodes at one depth; returns the records of the subtree.
struct Walker {
  XqBTreeIndex& tree;
  PADClusteredProvider& pv;
  std::set<int32_t> nodes;
  std::vector<uint32_t> leaves;

  uint32_t Walk(int32_t lNode, int32_t lLevel, bool bRoot, const std::string& lo, const std::string& hi) {
    EXPECT_TRUE(nodes.insert(lNode).second) << "node " << lNode << " appears twice";
    XqBTreeNode node = tree.Node(lNode);
    const uint32_t c = node.GetCount();
    const uint32_t t = static_cast<uint32_t>(tree.GetMinimumDegree());
    EXPECT_LE(c, 2 * t - 1) << "node " << lNode;
    if (!bRoot) { EXPECT_GE(c, t - 1) << "node " << lNode << " underfull"; }
    if (bRoot && lLevel > 0) { EXPECT_GE(c, 1u) << "a root without keys above height 0"; }
    const uint32_t k = tree.GetKeyLength();
    uint32_t ulTotal = 0;
    for (uint32_t i = 0; i <= c; ++i) {
      XqBTreeNodeEntry e = tree.Node(lNode).At(i);
      EXPECT_EQ(e.GetLeftLocalOffset(), ulTotal) << "local offset of child " << i << " of node " << lNode;
      const std::string left = i == 0 ? lo : std::string((e - 1).GetKey(), k);
      const std::string right = i == c ? hi : std::string(e.GetKey(), k);
      if (i < c && i > 0) { EXPECT_LT(left, right) << "keys of node " << lNode; }
      const uint32_t ulChild = e.GetLeftChild();
      if (lLevel == 0) {
        leaves.push_back(ulChild);
        ulTotal += pv.GetNumberOfRecordsInLeaf(ulChild);
      } else {
        ulTotal += Walk(static_cast<int32_t>(ulChild), lLevel - 1, false, left, right);
      }
    }
    return ulTotal;
  }
};

// Everything the index and the model must agree on.
void CheckAll(Store& s, const std::map<std::string, uint32_t>& model) {
  XqBTreeIndex& tree = *s.tree;
  Walker w{tree, *s.provider, {}, {}};
  const uint32_t ulTotal = w.Walk(tree.GetRoot(), tree.GetHeight(), true, std::string(), std::string(1025, '\xff'));
  ASSERT_EQ(ulTotal, model.size());
  ASSERT_EQ(static_cast<size_t>(tree.CalculateNumberOfRecords()), model.size());
  // Every block is in the tree or on the free list, never both.
  std::set<int32_t> free;
  for (int32_t n = tree.GetFirstFreeNode(); n != -1;) {
    ASSERT_TRUE(n >= 0 && static_cast<uint32_t>(n) < tree.GetNodeCount());
    ASSERT_TRUE(free.insert(n).second) << "free list loops";
    const char* pBlock = tree.Node(0).GetBlock() + static_cast<ptrdiff_t>(n) * 4096;
    ASSERT_EQ(xqbytes::GetU32(pBlock), 0xEFBEADDEu) << "free node " << n << " lacks the pattern";
    n = static_cast<int32_t>(xqbytes::GetU32(pBlock + 8));
  }
  for (int32_t n : free) ASSERT_FALSE(w.nodes.count(n)) << "node " << n << " is free and in use";
  ASSERT_EQ(w.nodes.size() + free.size(), tree.GetNodeCount()) << "a node is lost";
  // Leaf order and every record by number and by key.
  std::vector<uint32_t> walk;
  for (uint32_t b = s.provider->GetFirstLeafBookmark(); s.provider->IsValidBookmark(b); b = s.provider->GetNextLeafBookmark(b))
    walk.push_back(b);
  std::vector<uint32_t> sorted = w.leaves;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted, walk);
  auto out = s.NewRecord();
  auto found = s.NewRecord();
  int32_t n = 0;
  for (const auto& [key, payload] : model) {
    ++n;
    tree.GetRecord(n, *out);
    ASSERT_EQ(s.Key(*out), key) << "record " << n;
    ASSERT_EQ(out->GetUnsignedLong(1), payload);
    found->Clear();
    ASSERT_EQ(tree.GetRecord(*out, *found), n);
    ASSERT_EQ(found->GetUnsignedLong(1), payload);
  }
}

class IndexModelTest : public ::testing::TestWithParam<Config> {};

TEST_P(IndexModelTest, RandomEditsAgreeWithASortedModelThroughReopenAndRebuild) {
  const Config& config = GetParam();
  xqtest::TempDir dir("btmodel");
  Store s(dir, config);
  std::map<std::string, uint32_t> model;
  std::mt19937 rng(4242);
  auto rec = s.NewRecord();
  auto out = s.NewRecord();
  uint32_t ulPayload = 0;
  int32_t lMostHeight = 0, lCollapses = 0, lReused = 0;
  auto keyRecord = [&](int n) {
    rec->Clear();
    config.putKey(*rec, n);
  };
  for (int step = 0; step < config.steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const bool bGrowing = (step / (config.steps / 4)) % 2 == 0;
    const int op = static_cast<int>(rng() % 100);
    const int32_t lHeightBefore = s.tree->GetHeight();
    const int32_t lFreeBefore = s.tree->GetFirstFreeNode();
    const uint32_t ulNodesBefore = s.tree->GetNodeCount();
    if (op < (bGrowing ? 65 : 30)) {
      keyRecord(static_cast<int>(rng() % static_cast<uint32_t>(config.keyRange)));
      rec->PutUnsignedLong(1, ++ulPayload);
      const std::string key = s.Key(*rec);
      const auto rank = static_cast<int32_t>(std::distance(model.begin(), model.lower_bound(key)));
      if (model.count(key)) {
        // A duplicate fails in the leaf, perhaps after splitting it.
        EXPECT_NE(MessageOf([&] { s.tree->Insert(*rec, 0); }).find("already exists in file"), std::string::npos);
      } else {
        ASSERT_EQ(s.tree->Insert(*rec, 0), rank + 1);
        model[key] = ulPayload;
      }
    } else if (op < 82) {
      if (model.empty() || rng() % 6 == 0) {
        keyRecord(static_cast<int>(rng() % static_cast<uint32_t>(config.keyRange)));
        if (!model.count(s.Key(*rec))) {
          // An absent key fails in the leaf after the rebalancing on the way.
          EXPECT_NE(MessageOf([&] { s.tree->Delete(*rec, out.get()); }).find("does not exist in file"),
                    std::string::npos);
        }
      } else {
        auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
        const auto lNumber = static_cast<int32_t>(std::distance(model.begin(), it)) + 1;
        // The key record holds only the key.
        keyRecord(0);
        s.tree->GetRecord(lNumber, *out);
        rec->ReadFromBuffer(out->GetImage());
        rec->PutBlank(1);
        out->Clear();
        const bool bOwn = rng() % 2 == 0;
        ASSERT_EQ(s.tree->Delete(*rec, bOwn ? out.get() : nullptr), lNumber);
        const PADRecord& deleted = bOwn ? *out : s.provider->GetWorkingRecord();
        ASSERT_EQ(deleted.GetUnsignedLong(1), it->second);
        model.erase(it);
      }
    } else if (op < 96) {
      const auto ulNumber = static_cast<int32_t>(rng() % (model.size() + 2)) + 1;
      if (static_cast<size_t>(ulNumber) > model.size()) {
        EXPECT_NE(MessageOf([&] { s.tree->Delete(ulNumber, out.get()); }).find("Could not delete record at offset"),
                  std::string::npos);
      } else {
        auto it = std::next(model.begin(), ulNumber - 1);
        s.tree->Delete(ulNumber, out.get());
        ASSERT_EQ(s.Key(*out), it->first);
        ASSERT_EQ(out->GetUnsignedLong(1), it->second);
        model.erase(it);
      }
    } else if (op < 98) {
      s.Reopen();
    } else {
      s.Rebuild();
    }
    if (s.tree->GetHeight() < lHeightBefore) ++lCollapses;
    if (lFreeBefore != -1 && s.tree->GetNodeCount() == ulNodesBefore && s.tree->GetFirstFreeNode() != lFreeBefore)
      ++lReused;
    lMostHeight = std::max(lMostHeight, s.tree->GetHeight());
    CheckAll(s, model);
    if (HasFatalFailure()) return;
    // An absent key is not found and leaves the record alone.
    keyRecord(config.keyRange + 1);
    out->Clear();
    out->PutUnsignedLong(1, 77);
    ASSERT_EQ(s.tree->GetRecord(*rec, *out), 0);
    ASSERT_EQ(out->GetUnsignedLong(1), 77u);
  }
  // The tree grew and shrank by levels and reused released nodes.
  if (std::string(config.name) != "LongKeySmallLeaves") {
    EXPECT_GE(lMostHeight, std::string(config.name) == "LongestKey" ? 3 : 1);
    EXPECT_GT(lCollapses, 0);
    EXPECT_GT(lReused, 0);
  }
}

// A file that cannot grow makes an insertion fail where it needs a new node
// (a root split or a child split on the way down) or a new leaf (in the leaf
// step): whichever step failed, every record number stays as it was.
// Files of this process cannot grow past ullBytes while it lives.
struct FileSizeLimit {
  explicit FileSizeLimit(uint64_t ullBytes) {
    getrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{static_cast<rlim_t>(ullBytes), old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old); }
  rlimit old{};
};

TEST(IndexFailureTest, InsertionsThatCannotGrowAFileLeaveEveryOffsetAsItWas) {
  xqtest::TempDir dir("btfail");
  Store s(dir, Configs()[0]);
  std::map<std::string, uint32_t> model;
  auto rec = s.NewRecord();
  auto put = [&](int n) {
    rec->Clear();
    Configs()[0].putKey(*rec, n);
    rec->PutUnsignedLong(1, static_cast<uint32_t>(n));
    return s.Key(*rec);
  };
  std::vector<int> keys(400);
  std::iota(keys.begin(), keys.end(), 0);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
  // Random order leaves nodes and leaves of every fill.
  for (size_t i = 0; i < 150; ++i) {
    const std::string key = put(keys[i]);
    s.tree->Insert(*rec, 0);
    model[key] = static_cast<uint32_t>(keys[i]);
  }
  std::set<std::string> where;
  for (size_t i = 150; i < keys.size(); ++i) {
    SCOPED_TRACE("key " + std::to_string(keys[i]));
    const std::string key = put(keys[i]);
    const uint32_t ulNodes = s.tree->GetNodeCount();
    std::string sPath;
    {
      FileSizeLimit limit(std::min(std::filesystem::file_size(s.index), std::filesystem::file_size(s.data)));
      try {
        s.tree->Insert(*rec, 0);
        model[key] = static_cast<uint32_t>(keys[i]);
      } catch (XqException& e) {
        sPath = e.GetCallpath();
      }
    }
    if (!sPath.empty()) {
      // The step that failed: a split of the root, of a node on the way, or of a leaf.
      where.insert(sPath.find("SplitRoot") != std::string::npos   ? "root"
                   : sPath.find("TakeLeaf") != std::string::npos ? "leaf"
                                                                  : "node");
      EXPECT_EQ(s.tree->GetNodeCount(), ulNodes);
    }
    CheckAll(s, model);
    if (HasFatalFailure()) return;
    // Now and then the files may grow, so that the tree goes on growing.
    if (i % 8 == 0 && !model.count(key)) {
      s.tree->Insert(*rec, 0);
      model[key] = static_cast<uint32_t>(keys[i]);
    }
  }
  EXPECT_EQ(where, (std::set<std::string>{"leaf", "node", "root"}));
  CheckAll(s, model);
}

TEST(IndexRebuildTest, OneLeafGivesARootWithoutKeysAndTheDumpGoesToAStream) {
  xqtest::TempDir dir("btone");
  Store s(dir, Configs()[1]);
  auto rec = s.NewRecord();
  for (int n : {5, 3}) {
    rec->Clear();
    rec->PutLong(0, n);
    s.tree->Insert(*rec, 0);
  }
  s.Rebuild();
  EXPECT_EQ(s.tree->GetHeight(), 0);
  EXPECT_EQ(s.tree->Node(s.tree->GetRoot()).GetCount(), 0u);
  EXPECT_EQ(s.tree->Node(s.tree->GetRoot()).Begin().GetLeftChild(), 0u);
  EXPECT_EQ(s.tree->GetFirstFreeNode(), -1);
  EXPECT_EQ(std::filesystem::file_size(s.index), 8192u);
  EXPECT_EQ(s.tree->CalculateNumberOfRecords(), 2);
  XqString text;
  s.tree->Dump(text);
  XqBlob stream;
  s.tree->Dump(stream);
  EXPECT_EQ(std::string(static_cast<const char*>(stream.GetData()), stream.GetSize()),
            std::string(text.GetCString()) + "\r\n");
  EXPECT_NE(std::string(text.GetCString()).find("There are 2 records in the data file\r\n"), std::string::npos);
}

// A damaged index file is refused at opening, whatever the damage: nothing is
// ever answered from it (a root over the degree once opened and counted a
// fraction of the records).
TEST(IndexDamageTest, DamagedFilesAreRefusedAtOpening) {
  xqtest::TempDir dir("btdamage");
  Store s(dir, Configs()[0]);  // t = 2: at most 3 keys, though a block holds 4
  auto rec = s.NewRecord();
  for (int n = 0; n < 300; ++n) {
    rec->Clear();
    Configs()[0].putKey(*rec, n * 7 % 300);
    rec->PutUnsignedLong(1, static_cast<uint32_t>(n));
    s.tree->Insert(*rec, 0);
  }
  ASSERT_GE(s.tree->GetHeight(), 2);
  const int32_t lRoot = s.tree->GetRoot();
  const int32_t lHeight = s.tree->GetHeight();
  const uint32_t ulKey = s.tree->GetKeyLength();
  s.Close();
  std::string whole;
  {
    std::ifstream in(s.index, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t root = (static_cast<size_t>(lRoot) + 1) * 4096;
  auto put32 = [](std::string& b, size_t at, uint32_t v) { xqbytes::PutU32(b.data() + at, v); };
  const uint32_t ulRootKeys = xqbytes::GetU32(whole.data() + root);
  // The root's last child pointer and local offset.
  const size_t last = root + 8 + static_cast<size_t>(ulRootKeys) * (ulKey + 8);
  // The first bottom node (its children are leaves), down the first children.
  size_t bottom = root;
  for (int32_t h = 0; h < lHeight; ++h) bottom = (static_cast<size_t>(xqbytes::GetU32(whole.data() + bottom + 12)) + 1) * 4096;
  ASSERT_GE(xqbytes::GetU32(whole.data() + bottom), 1u);
  // The last of the digits "00123" of separator 1 there, moved by one: the
  // keys are every number from 0 to 299, so that the leaf right of it
  // begins below it, or the leaf left of it ends on it.
  size_t digit = 0;
  for (size_t i = bottom + 16; i < bottom + 32; ++i)
    if (whole[i] >= '0' && whole[i] <= '9') digit = i;
  ASSERT_NE(digit, 0u);
  const std::vector<std::pair<const char*, std::function<void(std::string&)>>> damages = {
      {"root over the degree", [&](std::string& b) { put32(b, root, 4); }},
      {"zero run inserted", [&](std::string& b) { b.insert(root + 100, 4096, '\0'); }},
      {"truncated by a node", [&](std::string& b) { b.resize(b.size() - 4096); }},
      {"truncated mid-node", [&](std::string& b) { b.resize(b.size() - 100); }},
      {"child out of range", [&](std::string& b) { put32(b, last + 4, 100000); }},
      {"local offset off by one", [&](std::string& b) { put32(b, last, xqbytes::GetU32(b.data() + last) + 1); }},
      {"keys out of order", [&](std::string& b) { b[root + 8 + 8] = '\xff'; }},
      {"child named twice", [&](std::string& b) { put32(b, last + 4, xqbytes::GetU32(b.data() + last - ulKey - 4)); }},
      // Counts and offsets that agree with each other, not with the leaves.
      {"root's key count one less", [&](std::string& b) { put32(b, root, ulRootKeys - 1); }},
      {"bottom node's key count one less",
       [&](std::string& b) { put32(b, bottom, xqbytes::GetU32(b.data() + bottom) - 1); }},
      {"separator raised above its leaf's first key", [&](std::string& b) { ++b[digit]; }},
      {"separator lowered onto its left leaf's last key", [&](std::string& b) { --b[digit]; }},
      {"leaf child beyond the data file", [&](std::string& b) { put32(b, bottom + 12, 0x7FFF); }},
      {"zeroed header", [&](std::string& b) { std::fill(b.begin(), b.begin() + 4096, '\0'); }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    std::string bytes = whole;
    damage(bytes);
    xqtest::WriteFile(s.index, bytes);
    s.provider = std::make_unique<PADClusteredProvider>(s.data.c_str(), kOpenFlags, s.keys, *s.templ, 8192);
    for (bool bReadOnly : {false, true}) {
      const std::string sMessage = MessageOf([&] { XqBTreeIndex tree(*s.provider, s.index.c_str(), bReadOnly); });
      EXPECT_EQ(sMessage.rfind("The index file \"" + s.index + "\" is damaged: ", 0), 0u) << sMessage;
    }
    s.Close();
  }
  // The whole file opens and counts every record.
  xqtest::WriteFile(s.index, whole);
  s.Reopen();
  EXPECT_EQ(s.tree->CalculateNumberOfRecords(), 300);
}

INSTANTIATE_TEST_SUITE_P(Layouts, IndexModelTest, ::testing::ValuesIn(Configs()),
                         [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
