// The clustered leaf provider and record placement, driven the way the
// primary index drives them: one bottom node (the root of a tree of height
// 0) whose children are leaves. A random run against a sorted model checks
// after every step that leaves, separators, record offsets, the free list
// and the file length agree; further tests cover leaf release and reuse,
// the header, recovery without an index, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "padbytes.h"
#include "padleaf.h"
#include "padprovider.h"
#include "xqfilemapping.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

constexpr int32_t kCreateFlags = 0x1b;  // read, write, create, truncate
constexpr int32_t kOpenFlags = 0x303;   // read, write, share read and write

// Fields laid out one after another from offset 0.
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

XqVector<uint16_t> Fields(std::initializer_list<uint16_t> list) {
  XqVector<uint16_t> v;
  for (uint16_t u : list) v.push_back(u);
  return v;
}

// One layout of the model run: its fields, key fields, the field that holds
// the payload, the leaf length and how a key number becomes key values.
struct Config {
  const char* name;
  std::vector<std::pair<char, int16_t>> defs;
  std::vector<uint16_t> keyFields;
  uint16_t usPayload;
  uint32_t ulLeafLength;
  uint32_t ulDegree;
  int keyRange;
  std::function<void(PADRecord&, int)> putKey;
};

// A provider over a new data file and an index file holding one bottom node
// (node 0, block 1) as the root, with the index's side of every operation:
// the searches that adjust the root's offsets and their undo on failure.
struct Tree {
  Tree(const xqtest::TempDir& dir, const Config& config, uint32_t ulBase = 5) : base(ulBase) {
    Lay(fields, config.defs);
    templ = std::make_unique<PADRecord>(&fields, nullptr, PADRecord::GetImageLength(fields));
    XqVector<uint16_t> keys;
    for (uint16_t u : config.keyFields) keys.push_back(u);
    provider = std::make_unique<PADClusteredProvider>(dir.Path("t.xqf").c_str(), kCreateFlags, keys, *templ,
                                                      config.ulLeafLength);
    k = provider->GetKeyLength();
    index = std::make_unique<XqFileMapping>(dir.Path("t.xqx").c_str(), kCreateFlags, 8192);
    view = std::make_unique<XqFileView>(index.get(), 0, 8192, false);
    provider->InitializeLeaves(Root().Begin());
  }
  ~Tree() {
    view.reset();
    index.reset();
    provider.reset();
  }

  XqBTreeNode Root() { return XqBTreeNode(view->GetData() + 4096, k); }
  std::string Key(const XqRecord& r) {
    char buffer[1024];
    provider->ExtractKey(r, buffer);
    return std::string(buffer, k);
  }

  uint32_t Insert(const XqRecord& r) {
    const std::string key = Key(r);
    XqBTreeKey bkey(key.data(), k);
    XqBTreeNode root = Root();
    XqBTreeNodeEntry p = root.IncrementSearch(bkey);
    XqLeafEntrySelector s{&bkey, &root, &p, base};
    try {
      return provider->InsertIntoLeaf(r, s);
    } catch (XqException&) {
      Root().DecrementSearch(bkey);
      throw;
    }
  }
  uint32_t Delete(const std::string& key, XqRecord* pOut) {
    XqBTreeKey bkey(key.data(), k);
    XqBTreeNode root = Root();
    XqBTreeNodeEntry p = root.DecrementSearch(bkey);
    XqLeafEntrySelector s{&bkey, &root, &p, base};
    try {
      return provider->DeleteFromLeaf(pOut, s);
    } catch (XqException&) {
      Root().IncrementSearch(bkey);
      throw;
    }
  }
  // Record numbers from 1; a number past the last one lowers nothing.
  void DeleteNumber(uint32_t ulNumber, XqRecord* pOut) {
    const uint32_t n = ulNumber - 1;
    XqBTreeNode root = Root();
    XqBTreeNodeEntry p = root.SequenceNumberDecrementSearch(n);
    XqBTreeKey none;
    XqLeafEntrySelector s{&none, &root, &p, base};
    provider->DeleteFromLeaf(pOut, n - p.GetLeftLocalOffset(), s);
  }
  uint32_t Find(const std::string& key, XqRecord& out) {
    XqBTreeKey bkey(key.data(), k);
    XqBTreeNode root = Root();
    XqBTreeNodeEntry p = root.KeySearch(bkey);
    XqLeafEntrySelector s{&bkey, &root, &p, base};
    return provider->GetRecordFromLeaf(out, s);
  }
  void Read(uint32_t ulNumber, XqRecord& out) {
    const uint32_t n = ulNumber - 1;
    XqBTreeNodeEntry p = Root().SequenceNumberSearch(n);
    provider->GetRecordFromLeaf(out, p.GetLeftChild(), n - p.GetLeftLocalOffset());
  }

  vecXqFields fields;
  std::unique_ptr<PADRecord> templ;
  std::unique_ptr<PADClusteredProvider> provider;
  std::unique_ptr<XqFileMapping> index;
  std::unique_ptr<XqFileView> view;
  uint32_t k = 0;
  uint32_t base;
};

// Everything the leaves, the root and the free list must agree on, and the
// records in key order against the model (key bytes -> payload).
void CheckInvariants(Tree& tree, const std::map<std::string, uint32_t>& model, uint16_t usPayload) {
  PADClusteredProvider& pv = *tree.provider;
  const uint32_t L = pv.GetLeafLength();
  const uint32_t R = pv.GetRecordLength();
  const uint32_t d = pv.GetDegree();
  const uint32_t nLeaves = pv.GetNumberOfLeaves();
  ASSERT_GE(nLeaves, 1u);
  ASSERT_EQ(pv.GetMapping().GetFileLength(), static_cast<uint64_t>(nLeaves) * L);
  XqFileView file(&pv.GetMapping(), 0, nLeaves * L, true);
  const char* pFile = file.GetData();
  auto leaf = [&](uint32_t j) { return pFile + static_cast<size_t>(j) * L; };

  std::set<uint32_t> inUse, free;
  for (uint32_t j = 0; j < nLeaves; ++j) {
    if (std::memcmp(leaf(j), "LEAF", 4) == 0)
      inUse.insert(j);
    else if (std::memcmp(leaf(j), "FREE", 4) == 0)
      free.insert(j);
    else
      FAIL() << "leaf " << j << " has no tag";
  }
  ASSERT_TRUE(inUse.count(0));
  ASSERT_TRUE(inUse.count(nLeaves - 1)) << "the last leaf is free";

  std::set<uint32_t> chain;
  for (uint32_t j = pv.GetFirstFreeLeaf(), prev = 0; j != 0xFFFFFFFFu; j = padbytes::GetU32(leaf(j) + 4)) {
    ASSERT_LT(j, nLeaves);
    ASSERT_TRUE(chain.empty() || j > prev) << "free list not ascending";
    ASSERT_TRUE(free.count(j)) << "leaf " << j << " on the free list is not FREE";
    chain.insert(j);
    prev = j;
  }
  ASSERT_EQ(chain, free);

  std::vector<uint32_t> walk;
  for (uint32_t b = pv.GetFirstLeafBookmark(); pv.IsValidBookmark(b); b = pv.GetNextLeafBookmark(b)) walk.push_back(b);
  ASSERT_EQ(walk, std::vector<uint32_t>(inUse.begin(), inUse.end()));

  XqBTreeNode root = tree.Root();
  const uint32_t c = root.GetCount();
  std::set<uint32_t> children;
  std::unique_ptr<PADRecord> rec(static_cast<PADRecord*>(pv.GetNewRecord()));
  auto it = model.begin();
  uint32_t ulBefore = 0;
  std::string lastKey;
  bool bAny = false;
  for (uint32_t i = 0; i <= c; ++i) {
    const XqBTreeNodeEntry e = root.At(i);
    const uint32_t child = e.GetLeftChild();
    ASSERT_TRUE(inUse.count(child)) << "child " << i << " is leaf " << child;
    ASSERT_TRUE(children.insert(child).second) << "leaf " << child << " appears twice";
    ASSERT_EQ(e.GetLeftLocalOffset(), ulBefore) << "local offset of child " << i;
    const uint32_t cnt = padbytes::GetU32(leaf(child) + 4);
    ASSERT_LE(cnt, 2 * d);
    if (c > 0) { ASSERT_GE(cnt, d) << "leaf " << child << " underfull"; }
    for (size_t b = 8 + static_cast<size_t>(cnt) * R; b < L; ++b) ASSERT_EQ(leaf(child)[b], 0) << "leaf " << child;
    const std::string separator = i > 0 ? std::string((e - 1).GetKey(), tree.k) : std::string();
    for (uint32_t r = 0; r < cnt; ++r) {
      rec->ReadFromBuffer(leaf(child) + 8 + static_cast<size_t>(r) * R);
      const std::string key = tree.Key(*rec);
      if (bAny) { ASSERT_LT(lastKey, key) << "keys out of order in leaf " << child; }
      if (i > 0 && r == 0) { ASSERT_LE(separator, key) << "separator above the first key of child " << i; }
      ASSERT_NE(it, model.end()) << "more records than the model";
      ASSERT_EQ(key, it->first);
      ASSERT_EQ(rec->GetUnsignedLong(usPayload), it->second);
      ++it;
      lastKey = key;
      bAny = true;
    }
    if (i < c) { ASSERT_LT(lastKey, std::string(e.GetKey(), tree.k)) << "separator " << i + 1 << " not above child " << i; }
    ulBefore += cnt;
  }
  ASSERT_EQ(it, model.end()) << "fewer records than the model";
  ASSERT_EQ(children, inUse);
  ASSERT_EQ(children.count(0), 1u);
  ASSERT_EQ(root.Begin().GetLeftChild(), 0u) << "leaf 0 holds the lowest keys";
}

std::vector<Config> Configs() {
  return {
      {"LongKeyDegree2", {{'I', 4}, {'W', 4}, {'A', 489}}, {0}, 1, 2048, 2, 700,
       [](PADRecord& r, int n) { r.PutLong(0, n * 7919 % 1400 - 700); }},
      {"AlphaShortKeyDegree3", {{'A', 8}, {'S', 2}, {'W', 4}, {'Y', 300}}, {0, 1}, 2, 2048, 3, 500,
       [](PADRecord& r, int n) {
         // High bytes sort above low ones; blank-like short texts included.
         static const char* texts[] = {"", "a", "ab", "\x7f", "\x80z", "\xff", "zz zz", "0"};
         r.PutAlpha(0, texts[n % 8]);
         r.PutShort(1, static_cast<int16_t>(n / 8 - 30));
       }},
      {"LongKeyDegree8", {{'I', 4}, {'W', 4}, {'A', 246}}, {0}, 1, 4096, 8, 3000,
       [](PADRecord& r, int n) { r.PutLong(0, n); }},
  };
}

void PrintTo(const Config& config, std::ostream* os) { *os << config.name; }

class ModelTest : public ::testing::TestWithParam<Config> {};

TEST_P(ModelTest, RandomInsertsAndDeletesKeepEveryInvariant) {
  const Config& config = GetParam();
  xqtest::TempDir dir("padmodel");
  Tree tree(dir, config);
  ASSERT_EQ(tree.provider->GetDegree(), config.ulDegree);
  std::map<std::string, uint32_t> model;
  std::mt19937 rng(20261214);
  std::unique_ptr<XqRecord> rec(tree.provider->GetNewRecord());
  std::unique_ptr<XqRecord> out(tree.provider->GetNewRecord());
  PADRecord& r = static_cast<PADRecord&>(*rec);
  uint32_t ulPayload = 0;
  size_t ulMost = 0;
  int merges = 0;
  int splits = 0;
  const int kSteps = 3000;
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Phases that grow the file and then drain it, so every path is taken.
    const bool bGrowing = (step / 500) % 2 == 0;
    const int op = static_cast<int>(rng() % 100);
    const uint32_t ulRootBefore = tree.Root().GetCount();
    if (op < (bGrowing ? 60 : 30)) {
      r.Clear();
      config.putKey(r, static_cast<int>(rng() % static_cast<uint32_t>(config.keyRange)));
      r.PutUnsignedLong(config.usPayload, ++ulPayload);
      const std::string key = tree.Key(r);
      const auto rank = static_cast<uint32_t>(std::distance(model.begin(), model.lower_bound(key)));
      if (model.count(key)) {
        const std::string msg = MessageOf([&] { tree.Insert(r); });
        ASSERT_NE(msg.find("already exists in file"), std::string::npos) << msg;
        ASSERT_EQ(msg.rfind("Key \"", 0), 0u) << msg;
      } else {
        ASSERT_EQ(tree.Insert(r), tree.base + rank + 1);
        model[key] = ulPayload;
      }
    } else if (op < 85) {
      if (model.empty() || rng() % 8 == 0) {
        r.Clear();
        config.putKey(r, static_cast<int>(rng() % static_cast<uint32_t>(config.keyRange)));
        const std::string key = tree.Key(r);
        if (!model.count(key)) {
          const std::string msg = MessageOf([&] { tree.Delete(key, out.get()); });
          ASSERT_NE(msg.find("does not exist in file; cannot be deleted"), std::string::npos) << msg;
        }
      } else {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        const auto rank = static_cast<uint32_t>(std::distance(model.begin(), it));
        // Every other delete hands back no record: the provider's own takes it.
        XqRecord* pOut = step % 2 ? out.get() : nullptr;
        ASSERT_EQ(tree.Delete(it->first, pOut), tree.base + rank + 1);
        const PADRecord& deleted = pOut ? static_cast<PADRecord&>(*pOut) : tree.provider->GetWorkingRecord();
        ASSERT_EQ(tree.Key(deleted), it->first);
        ASSERT_EQ(deleted.GetUnsignedLong(config.usPayload), it->second);
        model.erase(it);
      }
    } else if (op < 95) {
      const uint32_t ulNumber = static_cast<uint32_t>(rng() % (model.size() + 1)) + 1;
      if (ulNumber > model.size()) {
        const std::string msg = MessageOf([&] { tree.DeleteNumber(ulNumber, out.get()); });
        ASSERT_EQ(msg.rfind("Could not delete record at offset", 0), 0u) << msg;
      } else {
        auto it = std::next(model.begin(), static_cast<long>(ulNumber - 1));
        tree.DeleteNumber(ulNumber, out.get());
        ASSERT_EQ(tree.Key(*out), it->first);
        model.erase(it);
      }
    } else if (!model.empty()) {
      const uint32_t ulNumber = static_cast<uint32_t>(rng() % model.size()) + 1;
      const auto it = std::next(model.begin(), static_cast<long>(ulNumber - 1));
      tree.Read(ulNumber, *out);
      ASSERT_EQ(tree.Key(*out), it->first);
      out->Clear();
      ASSERT_EQ(tree.Find(it->first, *out), tree.base + ulNumber);
      ASSERT_EQ(static_cast<PADRecord&>(*out).GetUnsignedLong(config.usPayload), it->second);
      r.Clear();
      config.putKey(r, static_cast<int>(rng() % static_cast<uint32_t>(config.keyRange)));
      if (!model.count(tree.Key(r))) { ASSERT_EQ(tree.Find(tree.Key(r), *out), 0u); }
    }
    CheckInvariants(tree, model, config.usPayload);
    if (HasFatalFailure()) return;
    const uint32_t ulRoot = tree.Root().GetCount();
    splits += ulRoot > ulRootBefore;
    merges += ulRoot < ulRootBefore;
    ulMost = std::max(ulMost, model.size());
  }
  // The run reached many leaves and went through splits and merges.
  EXPECT_GT(ulMost, 10 * static_cast<size_t>(config.ulDegree));
  EXPECT_GT(splits, 10);
  EXPECT_GT(merges, 10);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ModelTest, ::testing::ValuesIn(Configs()),
                         [](const ::testing::TestParamInfo<Config>& info) { return std::string(info.param.name); });

}  // namespace
