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

#include "xqbytes.h"
#include "padleaf.h"
#include "padprovider.h"
#include "xqfilemapping.h"
#include "xqstring.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

// Tree, Plain and the create test make new files with kCreateFlags; Reopen and the recovery tests
// open files that already exist with kOpenFlags.
constexpr int32_t kCreateFlags = 0x1b;  // read, write, create, truncate
constexpr int32_t kOpenFlags = 0x303;   // read, write, share read and write

// Fields laid out one after another from offset 0.
void Lay(vecXqFields& fields, const std::vector<std::pair<char, int16_t>>& defs) {
  // Offsets add up the widths that GetFieldWidth returns, not the requested lengths; each field is
  // named "f" plus its index, so the fields are f0, f1 and so on.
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

// Turns a brace list into the XqVector of key field numbers that the provider's constructor takes.
XqVector<uint16_t> Fields(std::initializer_list<uint16_t> list) {
  XqVector<uint16_t> v;
  for (uint16_t u : list) v.push_back(u);
  return v;
}

// One layout of the model run: its fields, key fields, the field that holds
// the payload, the leaf length and how a key number becomes key values.
struct Config {
  // Used as the test's instance name, so it must be a valid identifier.
  const char* name;
  std::vector<std::pair<char, int16_t>> defs;
  // Indices into defs; the provider's key is built from these fields in this order.
  std::vector<uint16_t> keyFields;
  // Receives a running counter, so each stored record can be matched to the model's value.
  uint16_t usPayload;
  uint32_t ulLeafLength;
  // Checked against GetDegree, which the leaf tests bear out as (L − 8) / (2 · record length);
  // with L = 2048 and a 498-byte record that is 2040 / 996 = 2.
  uint32_t ulDegree;
  // Key numbers are drawn from 0 to keyRange − 1, so repeats, and with them duplicate inserts,
  // happen often.
  int keyRange;
  std::function<void(PADRecord&, int)> putKey;
};

// A provider over a new data file and an index file holding one bottom node
// (node 0, block 1) as the root, with the index's side of every operation:
// the searches that adjust the root's offsets and their undo on failure.
struct Tree {
  // base stands for the records before this node, so an insert or delete at rank r reports base +
  // r + 1. With the default of 5, the first record is 6.
  Tree(const xqtest::TempDir& dir, const Config& config, uint32_t ulBase = 5) : base(ulBase) {
    Lay(fields, config.defs);
    templ = std::make_unique<PADRecord>(&fields, nullptr, PADRecord::GetImageLength(fields));
    XqVector<uint16_t> keys;
    for (uint16_t u : config.keyFields) keys.push_back(u);
    // The provider's leaf length comes from the config; the key length is only known after
    // construction, which is why k is read afterwards.
    provider = std::make_unique<PADClusteredProvider>(dir.Path("t.xqf").c_str(), kCreateFlags, keys, *templ,
                                                      config.ulLeafLength);
    k = provider->GetKeyLength();
    // The index file is 8192 bytes; its second 4096-byte block (offset 4096) is the root node that
    // Root wraps.
    index = std::make_unique<XqFileMapping>(dir.Path("t.xqx").c_str(), kCreateFlags, 8192);
    view = std::make_unique<XqFileView>(index.get(), 0, 8192, false);
    // Leaves the root with one child, leaf 0, before any record arrives.
    provider->InitializeLeaves(Root().Begin());
  }
  ~Tree() {
    // The view is released before the mapping it lies in, and both before the provider.
    view.reset();
    index.reset();
    provider.reset();
  }

  // Built anew on each call over the mapped block, so it always reflects the counts and offsets
  // the provider last wrote.
  XqBTreeNode Root() { return XqBTreeNode(view->GetData() + 4096, k); }
  std::string Key(const XqRecord& r) {
    // The create test refuses keys over 1012 bytes, so 1024 bytes hold any key.
    char buffer[1024];
    provider->ExtractKey(r, buffer);
    return std::string(buffer, k);
  }

  uint32_t Insert(const XqRecord& r) {
    const std::string key = Key(r);
    XqBTreeKey bkey(key.data(), k);
    XqBTreeNode root = Root();
    // The search raises the root's offsets for the new record before the provider knows whether
    // the insert succeeds.
    XqBTreeNodeEntry p = root.IncrementSearch(bkey);
    XqLeafEntrySelector s{&bkey, &root, &p, base};
    try {
      return provider->InsertIntoLeaf(r, s);
    } catch (XqException&) {
      // Undoes only the offset increase. A split the provider already made stays, as the split
      // test shows after a duplicate key.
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
    // Converts a 1-based record number to the 0-based position that the sequence search expects.
    const uint32_t n = ulNumber - 1;
    XqBTreeNode root = Root();
    XqBTreeNodeEntry p = root.SequenceNumberDecrementSearch(n);
    XqBTreeKey none;
    XqLeafEntrySelector s{&none, &root, &p, base};
    // The position within the leaf is the global position minus the records in the children before
    // it.
    provider->DeleteFromLeaf(pOut, n - p.GetLeftLocalOffset(), s);
  }
  uint32_t Find(const std::string& key, XqRecord& out) {
    XqBTreeKey bkey(key.data(), k);
    XqBTreeNode root = Root();
    XqBTreeNodeEntry p = root.KeySearch(bkey);
    XqLeafEntrySelector s{&bkey, &root, &p, base};
    // Returns 0 when the key is absent; otherwise base plus the record's 1-based rank.
    return provider->GetRecordFromLeaf(out, s);
  }
  void Read(uint32_t ulNumber, XqRecord& out) {
    const uint32_t n = ulNumber - 1;
    // A plain search, unlike DeleteNumber's: reading changes no offsets.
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
  // L, R and d are read back from the provider rather than the config, so the checks hold for any
  // layout.
  const uint32_t L = pv.GetLeafLength();
  const uint32_t R = pv.GetRecordLength();
  const uint32_t d = pv.GetDegree();
  const uint32_t nLeaves = pv.GetNumberOfLeaves();
  ASSERT_GE(nLeaves, 1u);
  // Free leaves at the end are cut off, so the file is exactly as long as the number of leaves
  // times L.
  ASSERT_EQ(pv.GetMapping().GetFileLength(), static_cast<uint64_t>(nLeaves) * L);
  XqFileView file(&pv.GetMapping(), 0, nLeaves * L, true);
  const char* pFile = file.GetData();
  auto leaf = [&](uint32_t j) { return pFile + static_cast<size_t>(j) * L; };

  std::set<uint32_t> inUse, free;
  for (uint32_t j = 0; j < nLeaves; ++j) {
    // Every leaf begins with a 4-byte tag; any other value means the file is damaged.
    if (std::memcmp(leaf(j), "LEAF", 4) == 0)
      inUse.insert(j);
    else if (std::memcmp(leaf(j), "FREE", 4) == 0)
      free.insert(j);
    else
      FAIL() << "leaf " << j << " has no tag";
  }
  ASSERT_TRUE(inUse.count(0));
  // Releasing the last leaf shortens the file, so the file never ends in a free leaf.
  ASSERT_TRUE(inUse.count(nLeaves - 1)) << "the last leaf is free";

  std::set<uint32_t> chain;
  // A free leaf's bytes 4 to 8 link to the next free leaf, and 0xFFFFFFFF ends the list; the same
  // bytes in an in-use leaf hold its record count.
  for (uint32_t j = pv.GetFirstFreeLeaf(), prev = 0; j != 0xFFFFFFFFu; j = xqbytes::GetU32(leaf(j) + 4)) {
    ASSERT_LT(j, nLeaves);
    // The list must rise strictly: TakeLeaf hands out the lowest free leaf, and the damage test
    // shows a backward link is refused.
    ASSERT_TRUE(chain.empty() || j > prev) << "free list not ascending";
    ASSERT_TRUE(free.count(j)) << "leaf " << j << " on the free list is not FREE";
    chain.insert(j);
    prev = j;
  }
  // Free leaves reachable from the list must be exactly the leaves tagged FREE: none lost, none
  // extra.
  ASSERT_EQ(chain, free);

  std::vector<uint32_t> walk;
  // Bookmarks visit the in-use leaves in file order and skip free ones.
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
  // A node with c separators has c + 1 children, so i runs to c inclusive.
  for (uint32_t i = 0; i <= c; ++i) {
    const XqBTreeNodeEntry e = root.At(i);
    const uint32_t child = e.GetLeftChild();
    ASSERT_TRUE(inUse.count(child)) << "child " << i << " is leaf " << child;
    ASSERT_TRUE(children.insert(child).second) << "leaf " << child << " appears twice";
    // A child's local offset is the sum of the record counts of the children to its left; Read and
    // DeleteNumber rely on it.
    ASSERT_EQ(e.GetLeftLocalOffset(), ulBefore) << "local offset of child " << i;
    const uint32_t cnt = xqbytes::GetU32(leaf(child) + 4);
    ASSERT_LE(cnt, 2 * d);
    // A leaf holds at most 2d records, and at least d unless it is the only child.
    if (c > 0) { ASSERT_GE(cnt, d) << "leaf " << child << " underfull"; }
    // Bytes after the last record must be zero, because split, delete and merge clear what they
    // vacate.
    for (size_t b = 8 + static_cast<size_t>(cnt) * R; b < L; ++b) ASSERT_EQ(leaf(child)[b], 0) << "leaf " << child;
    // Child i lies between the key of entry i − 1 and that of entry i, so the first child has no
    // lower separator.
    const std::string separator = i > 0 ? std::string((e - 1).GetKey(), tree.k) : std::string();
    for (uint32_t r = 0; r < cnt; ++r) {
      rec->ReadFromBuffer(leaf(child) + 8 + static_cast<size_t>(r) * R);
      const std::string key = tree.Key(*rec);
      if (bAny) { ASSERT_LT(lastKey, key) << "keys out of order in leaf " << child; }
      if (i > 0 && r == 0) { ASSERT_LE(separator, key) << "separator above the first key of child " << i; }
      ASSERT_NE(it, model.end()) << "more records than the model";
      ASSERT_EQ(key, it->first);
      // The payload proves the record in the leaf is the one the model stored for that key, not an
      // older one.
      ASSERT_EQ(rec->GetUnsignedLong(usPayload), it->second);
      ++it;
      lastKey = key;
      bAny = true;
    }
    // Every key in child i must lie below the next separator; with no records yet, lastKey stays
    // empty and still compares below it.
    if (i < c) { ASSERT_LT(lastKey, std::string(e.GetKey(), tree.k)) << "separator " << i + 1 << " not above child " << i; }
    ulBefore += cnt;
  }
  ASSERT_EQ(it, model.end()) << "fewer records than the model";
  ASSERT_EQ(children, inUse);
  ASSERT_EQ(children.count(0), 1u);
  // A split never moves the lowest keys away from leaf 0, and leaf 0 is never released.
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
         // Key number n takes text n % 8 and short n / 8 − 30, so each of the 500 numbers gives a
         // distinct pair; shorts run from −30 to 32.
         r.PutAlpha(0, texts[n % 8]);
         r.PutShort(1, static_cast<int16_t>(n / 8 - 30));
       }},
      {"LongKeyDegree8", {{'I', 4}, {'W', 4}, {'A', 246}}, {0}, 1, 4096, 8, 3000,
       [](PADRecord& r, int n) { r.PutLong(0, n); }},
  };
}

// Lets gtest print the config by name in failure messages.
void PrintTo(const Config& config, std::ostream* os) { *os << config.name; }

class ModelTest : public ::testing::TestWithParam<Config> {};

TEST_P(ModelTest, RandomInsertsAndDeletesKeepEveryInvariant) {
  const Config& config = GetParam();
  xqtest::TempDir dir("padmodel");
  Tree tree(dir, config);
  ASSERT_EQ(tree.provider->GetDegree(), config.ulDegree);
  std::map<std::string, uint32_t> model;
  // A fixed seed makes every run take the same steps, so a failure at "step N" can be reproduced.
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
    // Inserts take 60% of steps while growing and 30% while draining; deletes by key go up to 85,
    // deletes by number up to 95, and the rest are reads.
    if (op < (bGrowing ? 60 : 30)) {
      r.Clear();
      config.putKey(r, static_cast<int>(rng() % static_cast<uint32_t>(config.keyRange)));
      r.PutUnsignedLong(config.usPayload, ++ulPayload);
      const std::string key = tree.Key(r);
      // The new key's rank among existing keys is the count below it, which gives the expected
      // record number base + rank + 1.
      const auto rank = static_cast<uint32_t>(std::distance(model.begin(), model.lower_bound(key)));
      if (model.count(key)) {
        const std::string msg = MessageOf([&] { tree.Insert(r); });
        ASSERT_NE(msg.find("already exists in file"), std::string::npos) << msg;
        // rfind with position 0 matches only at the start, so the message must begin with the
        // quoted key.
        ASSERT_EQ(msg.rfind("Key \"", 0), 0u) << msg;
      } else {
        ASSERT_EQ(tree.Insert(r), tree.base + rank + 1);
        model[key] = ulPayload;
      }
    } else if (op < 85) {
      // One delete in eight, and every delete on an empty model, uses a random key that may be
      // absent; only the absent case is checked.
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
        // With no output record, the deleted record is left in the provider's working record.
        const PADRecord& deleted = pOut ? static_cast<PADRecord&>(*pOut) : tree.provider->GetWorkingRecord();
        ASSERT_EQ(tree.Key(deleted), it->first);
        ASSERT_EQ(deleted.GetUnsignedLong(config.usPayload), it->second);
        model.erase(it);
      }
    } else if (op < 95) {
      // Numbers run from 1 to size + 1; the extra number lies past the last record and must be
      // refused.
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
      // Find on the key that Read returned must report the same number, base + ulNumber.
      ASSERT_EQ(tree.Find(it->first, *out), tree.base + ulNumber);
      ASSERT_EQ(static_cast<PADRecord&>(*out).GetUnsignedLong(config.usPayload), it->second);
      r.Clear();
      config.putKey(r, static_cast<int>(rng() % static_cast<uint32_t>(config.keyRange)));
      // A random key that the model lacks must not be found.
      if (!model.count(tree.Key(r))) { ASSERT_EQ(tree.Find(tree.Key(r), *out), 0u); }
    }
    CheckInvariants(tree, model, config.usPayload);
    // CheckInvariants stops at its first ASSERT failure; stopping here keeps later steps from
    // piling errors on a broken file.
    if (HasFatalFailure()) return;
    const uint32_t ulRoot = tree.Root().GetCount();
    // The root gains a separator on each split and loses one on each merge, so counting those
    // changes counts both.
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

namespace {

// A provider over a new data file of 2048-byte leaves and an I key (d = 4).
struct Plain {
  // Record I4 plus A200: 205 bytes, so d = (2048 − 8) / 410 = 4.
  explicit Plain(const xqtest::TempDir& dir, uint32_t ulLeafLength = 2048) {
    Lay(fields, {{'I', 4}, {'A', 200}});
    templ = std::make_unique<PADRecord>(&fields, nullptr, PADRecord::GetImageLength(fields));
    provider = std::make_unique<PADClusteredProvider>(dir.Path("p.xqf").c_str(), kCreateFlags, Fields({0}), *templ,
                                                      ulLeafLength);
  }
  std::vector<uint32_t> Chain() {
    std::vector<uint32_t> chain;
    // The view covers the whole current file, so it must be rebuilt after the file grows or
    // shrinks.
    XqFileView file(&provider->GetMapping(), 0, provider->GetMapping().GetFileLength(), true);
    for (uint32_t j = provider->GetFirstFreeLeaf(); j != 0xFFFFFFFFu;
         j = xqbytes::GetU32(file.GetData() + static_cast<size_t>(j) * provider->GetLeafLength() + 4))
      chain.push_back(j);
    return chain;
  }
  vecXqFields fields;
  std::unique_ptr<PADRecord> templ;
  std::unique_ptr<PADClusteredProvider> provider;
};

TEST(PADProviderTest, ReleasedLeavesChainAscendingAreReusedLowestFirstAndTheTailIsCut) {
  xqtest::TempDir dir("padfree");
  Plain p(dir);
  PADClusteredProvider& pv = *p.provider;
  std::vector<char> block(4096, 0);
  pv.InitializeLeaves(XqBTreeNode(block.data(), 4).Begin());
  // A fresh file holds only leaf 0, so each TakeLeaf appends the next leaf: 1 through 11, 12
  // leaves in all.
  for (uint32_t j = 1; j < 12; ++j) ASSERT_EQ(pv.TakeLeaf(), j);
  ASSERT_EQ(pv.GetMapping().GetFileLength(), 12u * 2048);
  // Released in the order 5, 2, 9 but chained in ascending order.
  pv.ReleaseLeaf(5);
  pv.ReleaseLeaf(2);
  pv.ReleaseLeaf(9);
  EXPECT_EQ(p.Chain(), (std::vector<uint32_t>{2, 5, 9}));
  // Finds the first FREE leaf at or after leaf 3.
  EXPECT_EQ(pv.GetNextLeafOfType("FREE", 3), 5u);
  EXPECT_EQ(pv.TakeLeaf(), 2u);
  EXPECT_EQ(p.Chain(), (std::vector<uint32_t>{5, 9}));
  // Releasing a leaf that is already free is refused.
  EXPECT_EQ(MessageOf([&] { pv.ReleaseLeaf(9); }).find("leaf 9 is released twice") != std::string::npos, true);
  // Leaf 0 is the first child of every root, so it is never released.
  EXPECT_NE(MessageOf([&] { pv.ReleaseLeaf(0); }).find("leaf 0 would be released"), std::string::npos);
  pv.ReleaseLeaf(10);
  EXPECT_EQ(p.Chain(), (std::vector<uint32_t>{5, 9, 10}));
  // The last leaf goes with the free leaves before it; the list forgets them.
  pv.ReleaseLeaf(11);
  EXPECT_EQ(pv.GetNumberOfLeaves(), 9u);
  EXPECT_EQ(pv.GetMapping().GetFileLength(), 9u * 2048);
  EXPECT_EQ(p.Chain(), (std::vector<uint32_t>{5}));
  // Leaf 8 is now last, so releasing it shrinks the file again; leaf 5 is not at the end and stays
  // free.
  pv.ReleaseLeaf(8);
  EXPECT_EQ(pv.GetNumberOfLeaves(), 8u);
  EXPECT_EQ(p.Chain(), (std::vector<uint32_t>{5}));
  EXPECT_EQ(pv.TakeLeaf(), 5u);
  EXPECT_EQ(pv.GetFirstFreeLeaf(), 0xFFFFFFFFu);
  EXPECT_EQ(pv.TakeLeaf(), 8u);  // nothing free: the file grows
  EXPECT_EQ(pv.GetMapping().GetFileLength(), 9u * 2048);
}

}  // namespace

namespace {

// Stores the provider's header and reads it into a provider opened on the
// same data file with the same template; returns the opened provider.
std::unique_ptr<PADClusteredProvider> Reopen(Plain& p, const xqtest::TempDir& dir, const std::string& header) {
  // The 8192 passed here is replaced by the header's leaf length, as the 2048 read back below
  // shows.
  auto opened =
      std::make_unique<PADClusteredProvider>(dir.Path("p.xqf").c_str(), kOpenFlags, Fields({0}), *p.templ, 8192);
  opened->Read(header.data(), static_cast<uint32_t>(header.size()));
  return opened;
}

TEST(PADProviderTest, HeaderRoundTripAndEveryRefusal) {
  xqtest::TempDir dir("padheader");
  Plain p(dir);
  std::vector<char> block(4096, 0);
  p.provider->InitializeLeaves(XqBTreeNode(block.data(), 4).Begin());
  p.provider->TakeLeaf();
  p.provider->TakeLeaf();
  p.provider->ReleaseLeaf(1);
  // 4044 bytes are offered; Store reports how many it used.
  std::string header(4044, '\0');
  const uint32_t ulLength = p.provider->Store(header.data(), 4044);
  // The 28-byte name with its terminator, a 4-byte version, five 4-byte values (d, k, L, first
  // free, key field count), and 2 bytes for each key field.
  ASSERT_EQ(ulLength, 28u + 4 + 20 + 2);
  // Name, version 540, d 4, k 4, L 2048, first free 1, one key field: field 0.
  EXPECT_EQ(header.substr(0, 54), std::string("PAD Clustered Leaf Provider\0\x1c\x02\0\0\x04\0\0\0\x04\0\0\0"
                                              "\0\x08\0\0\x01\0\0\0\x01\0\0\0\0\0", 54));
  header.resize(ulLength);
  auto opened = Reopen(p, dir, header);
  EXPECT_EQ(opened->GetDegree(), 4u);
  EXPECT_EQ(opened->GetLeafLength(), 2048u);
  // Leaves 0 and 2 are in use and leaf 1 is free, so the file holds 3 leaves.
  EXPECT_EQ(opened->GetNumberOfLeaves(), 3u);
  EXPECT_EQ(opened->GetFirstFreeLeaf(), 1u);
  EXPECT_EQ(opened->GetVersion(), 540);
  // Read alone does not make the provider ready; MakeReady, used in the recovery tests, does.
  EXPECT_FALSE(opened->IsReady());
  opened.reset();

  // Offsets in the header: 28 version, 32 degree, 36 key length, 40 leaf length, 44 first free
  // leaf, 48 key field count, 52 key fields.
  auto patched = [&](size_t ulAt, uint32_t ulValue) {
    std::string h = header;
    xqbytes::PutU32(h.data() + ulAt, ulValue);
    return h;
  };
  const std::string sPrefix = "The data file \"" + dir.Path("p.xqf") + "\" is damaged: ";
  struct Case {
    std::string header;
    std::string message;
  } cases[] = {
      {patched(28, 541),
       "Header is for a version 541 \"PAD Clustered Leaf Provider\" leaf provider, but we need a version 540 \"PAD "
       "Clustered Leaf Provider\" leaf provider"},
      {"PAD Clustered Leaf Provideq" + header.substr(27),
       "Header is for a \"PAD Clustered Leaf Provideq\" leaf provider, but we are loading a \"PAD Clustered Leaf "
       "Provider\" leaf provider"},
      {header.substr(0, 20), "Header is damaged: the leaf provider's name has no end"},
      {header.substr(0, 40), "The leaf provider's header is cut off"},
      {patched(32, 5), "Calculated leaf degree is 4, but header indicates a degree of 5"},
      {patched(36, 8), "Key has length 4, but index on disk thinks the key has length 8"},
      {patched(40, 3000), "The index header gives a leaf length of 3000, not a power of two from 2048 to 1073741824"},
      {[&] {
         // A 4096-byte leaf length needs d = (4096 − 8) / 410 = 9 so the degree check passes and
         // the length check is reached; 3 · 2048 = 6144 bytes then fail.
         std::string h = patched(40, 4096);
         xqbytes::PutU32(h.data() + 32, 9);
         return h;
       }(),
       sPrefix + "6144 bytes are not a whole number of 4096-byte leaves"},
      {patched(44, 3), sPrefix + "the first free leaf 3 is not one of its leaves 1 to 2"},
      {patched(48, 40000), "The index header names 40000 key fields, but the record has 2 fields"},
      {patched(48, 2), "The leaf provider's header is cut off in its 2 key fields"},
      {header.substr(0, 52) + std::string("\x07\0", 2), "The index header names key field 7, but the record has 2 fields"},
      // Fields of the record, but not the key the provider was made with.
      {header.substr(0, 52) + std::string("\x01\0", 2),
       "The index header names field 1 as key field 1, but the structure's key field 1 is field 0"},
      {[&] {
         // Two key fields, 0 and 1, both exist in the record, so only the count differs from the
         // provider's one-field key.
         std::string h = patched(48, 2);
         return h.substr(0, 52) + std::string("\0\0\x01\0", 4);
       }(),
       "The index header names 2 key fields, but the structure's key has 1"},
  };
  // Each damaged header must fail with exactly its message, so the checks are told apart as well
  // as made.
  for (const Case& c : cases) EXPECT_EQ(MessageOf([&] { Reopen(p, dir, c.header); }), c.message);
}

TEST(PADProviderTest, OlderLayoutIsWidenedAndWrittenBack) {
  xqtest::TempDir dir("pad530");
  vecXqFields fields;
  Lay(fields, std::vector<std::pair<char, int16_t>>(8, {'A', 3}));  // 8 fields: 2 bytes of padding
  PADRecord templ(&fields, nullptr, PADRecord::GetImageLength(fields));
  // Eight 3-byte fields give 24 bytes; the image length is 25.
  ASSERT_EQ(templ.GetBufferLength(), 25u);
  {
    // Made only to create the data file; it is closed at the end of the block before the file is
    // opened again.
    PADClusteredProvider created(dir.Path("o.xqf").c_str(), kCreateFlags, Fields({0}), templ, 2048);
  }
  // d = 2040 / (2 * 27) = 37 for the padded record.
  std::string header("PAD Clustered Leaf Provider\0\x12\x02\0\0\x25\0\0\0\x03\0\0\0\0\x08\0\0\xff\xff\xff\xff\x01\0\0\0\0\0",
                     54);
  // The header read next sets the leaf length, so 8192 here is not used.
  PADClusteredProvider opened(dir.Path("o.xqf").c_str(), kOpenFlags, Fields({0}), templ, 8192);
  // The created file's leaf 0 is zero bytes until an index formats it.
  XqFileView leaf(&opened.GetMapping(), 0, 8, false);
  // Gives leaf 0 its tag and a count of 0 before the header is read.
  std::memcpy(leaf.GetData(), "LEAF\0\0\0\0", 8);
  opened.Read(header.data(), static_cast<uint32_t>(header.size()));
  // The older layout uses 27 bytes per record, so records read from its leaves are widened to that
  // length.
  EXPECT_EQ(opened.GetVersion(), 530);
  EXPECT_EQ(opened.GetRecordLength(), 27u);
  EXPECT_EQ(opened.GetDegree(), 37u);
  std::unique_ptr<XqRecord> rec(opened.GetNewRecord());
  EXPECT_EQ(static_cast<PADRecord&>(*rec).GetBufferLength(), 27u);
  std::string stored(100, '\0');
  stored.resize(opened.Store(stored.data(), 100));
  // Store writes the version it read back, so an older file keeps the older header.
  EXPECT_EQ(stored, header);
}

// Writes leaves with the given tags and record counts (L bytes each).
void WriteLeaves(const std::string& path, uint32_t L, const std::vector<std::pair<const char*, uint32_t>>& leaves) {
  std::string bytes;
  for (auto [tag, count] : leaves) {
    std::string leafBytes(L, '\0');
    std::memcpy(leafBytes.data(), tag, 4);
    // For FREE leaves the same field is the free list link, which is why callers pass 0xFFFFFFFF.
    xqbytes::PutU32(leafBytes.data() + 4, count);
    bytes += leafBytes;
  }
  xqtest::WriteFile(path, bytes);
}

TEST(PADProviderTest, SettingsAreRecoveredFromTheDataFileAlone) {
  xqtest::TempDir dir("padready");
  vecXqFields fields;
  Lay(fields, {{'I', 4}, {'A', 200}});
  PADRecord templ(&fields, nullptr, PADRecord::GetImageLength(fields));
  const std::string path = dir.Path("r.xqf");
  auto open = [&] { return std::make_unique<PADClusteredProvider>(path.c_str(), kOpenFlags, Fields({0}), templ, 8192); };

  WriteLeaves(path, 8192, {{"LEAF", 0}, {"FREE", 0xFFFFFFFF}, {"LEAF", 0}});
  auto pv = open();
  // The file is 3 · 8192 bytes and each 8192-byte stride starts with a tag.
  EXPECT_EQ(pv->GuessLeafLength(), 8192u);
  pv->MakeReady();
  EXPECT_TRUE(pv->IsReady());
  EXPECT_EQ(pv->GetFirstFreeLeaf(), 1u);
  EXPECT_EQ(pv->GetNumberOfLeaves(), 3u);
  // R = 205, so (8192 − 8) / 410 = 19.
  EXPECT_EQ(pv->GetDegree(), (8192u - 8) / (2 * 205));
  EXPECT_EQ(pv->GetFirstLeafBookmark(), 0u);
  // Leaf 1 is free, so the bookmark walk goes from 0 straight to 2 and then ends.
  EXPECT_EQ(pv->GetNextLeafBookmark(0), 2u);
  EXPECT_EQ(pv->GetNextLeafBookmark(2), 0xFFFFFFFFu);
  pv.reset();

  // The smallest size whose every stride starts with a tag wins.
  WriteLeaves(path, 2048, {{"LEAF", 0}, {"FREE", 0xFFFFFFFF}});
  pv = open();
  pv->MakeReady();
  EXPECT_EQ(pv->GetLeafLength(), 2048u);
  EXPECT_EQ(pv->GetFirstFreeLeaf(), 1u);  // a free last leaf is still found
  pv.reset();

  xqtest::WriteFile(path, "");
  // An empty file has no stride to test and the guess is 8192.
  EXPECT_EQ(open()->GuessLeafLength(), 8192u);
  const std::string kNotPad = "Could not find any acceptable leaf size; file \"" + path + "\" is probably not a PAD file";
  // 3000 zero bytes: no stride starts with a tag, and 3000 is not a whole number of any
  // power-of-two leaf length from 2048.
  xqtest::WriteFile(path, std::string(3000, '\0'));
  EXPECT_EQ(MessageOf([&] { open()->MakeReady(); }), kNotPad);
  WriteLeaves(path, 8192, {{"LEAX", 0}});
  EXPECT_EQ(MessageOf([&] { open()->MakeReady(); }), kNotPad);
  // Both strides carry tags, but leaf 0 must be in use.
  WriteLeaves(path, 8192, {{"FREE", 0xFFFFFFFF}, {"LEAF", 0}});
  EXPECT_EQ(MessageOf([&] { open()->MakeReady(); }),
            "The data file \"" + path + "\" is damaged: leaf 0 is not tagged \"LEAF\"");
}

TEST(PADProviderTest, OlderLayoutIsDetectedFromTwoRecordsOutOfOrder) {
  xqtest::TempDir dir("paddetect");
  vecXqFields fields;
  Lay(fields, std::vector<std::pair<char, int16_t>>(8, {'A', 3}));  // 25 bytes, 27 in the older layout
  PADRecord templ(&fields, nullptr, PADRecord::GetImageLength(fields));
  const std::string path = dir.Path("d.xqf");
  // The same two records are written once at a 25-byte stride and once at a 27-byte stride;
  // MakeReady must infer which one was used.
  for (uint32_t R : {25u, 27u}) {
    std::string leaf(8192, '\0');
    // Tag LEAF and a count of 2.
    std::memcpy(leaf.data(), "LEAF\x02\0\0\0", 8);
    std::memcpy(leaf.data() + 8, "bbb", 3);
    // The second record starts at 8 + R, so only the right stride reads "bbb" before "ccc" in key
    // order.
    std::memcpy(leaf.data() + 8 + R, "ccc", 3);
    leaf[8 + 24] = leaf[8 + R + 24] = static_cast<char>(0xFF);  // every field present
    xqtest::WriteFile(path, leaf);
    PADClusteredProvider pv(path.c_str(), kOpenFlags, Fields({0}), templ, 8192);
    pv.MakeReady();
    EXPECT_EQ(pv.GetVersion(), R == 25 ? 540 : 530);
    EXPECT_EQ(pv.GetRecordLength(), R);
    std::unique_ptr<XqRecord> rec(pv.GetNewRecord());
    // Position 1 is the second record, which reads "ccc" only if the stride was inferred
    // correctly.
    pv.GetRecordFromLeaf(*rec, 0, 1);
    char s[4];
    EXPECT_STREQ(rec->GetAlpha(0, s, 4, false), "ccc");
  }
}

}  // namespace

namespace {

// d = 2: an I key, a payload and filler to 498 bytes in 2048-byte leaves.
Config SmallLeaves() {
  // 2040 / (2 · 498) = 2, so four records fill a leaf; keys are drawn from 0 to 99.
  return {"small", {{'I', 4}, {'W', 4}, {'A', 489}}, {0}, 1, 2048, 2, 100, [](PADRecord& r, int n) { r.PutLong(0, n); }};
}

struct Placement {
  explicit Placement(const char* sPrefix) : dir(sPrefix), tree(dir, SmallLeaves()), rec(Make()), out(Make()) {}
  std::unique_ptr<PADRecord> Make() { return std::unique_ptr<PADRecord>(static_cast<PADRecord*>(tree.provider->GetNewRecord())); }
  uint32_t Insert(int key) {
    rec->Clear();
    rec->PutLong(0, key);
    // The payload is three times the key, so a record's origin is clear from the record alone.
    rec->PutUnsignedLong(1, static_cast<uint32_t>(key) * 3);
    return tree.Insert(*rec);
  }
  std::string KeyOf(int key) {
    rec->Clear();
    rec->PutLong(0, key);
    return tree.Key(*rec);
  }
  uint32_t Delete(int key) { return tree.Delete(KeyOf(key), out.get()); }
  // The root's children as "count@local offset" between their separators.
  std::string Shape() {
    // For example "3@0 [N:30] 2@3": a leaf of 3 records at offset 0, separator key 30, then a leaf
    // of 2 at offset 3.
    std::string s;
    XqBTreeNode root = tree.Root();
    for (uint32_t i = 0; i <= root.GetCount(); ++i) {
      const XqBTreeNodeEntry e = root.At(i);
      if (i > 0) {
        XqString key;
        tree.provider->DumpKey((e - 1).GetKey(), key);
        s += std::string(" [") + key.GetCString() + "] ";
      }
      s += std::to_string(tree.provider->GetNumberOfRecordsInLeaf(e.GetLeftChild())) + "@" +
           std::to_string(e.GetLeftLocalOffset());
    }
    return s;
  }
  xqtest::TempDir dir;
  Tree tree;
  std::unique_ptr<PADRecord> rec;
  std::unique_ptr<PADRecord> out;
};

}  // namespace

namespace {

TEST(PADPlacementTest, FirstInsertAndTheOnlyRecord) {
  Placement t("padfirst");
  // An empty leaf has no match, so Find reports 0.
  EXPECT_EQ(t.tree.Find(t.KeyOf(7), *t.out), 0u);  // an empty leaf
  EXPECT_EQ(t.Insert(7), 6u);                      // the first record, after the 5 before the node
  EXPECT_EQ(t.tree.Find(t.KeyOf(8), *t.out), 0u);  // above every key
  EXPECT_EQ(t.Delete(7), 6u);
  EXPECT_EQ(t.Shape(), "0@0");
  EXPECT_EQ(t.Insert(7), 6u);
  // The number is 1-based, so record 2 is position 1, and leaf 0 holds only 1 record.
  EXPECT_EQ(MessageOf([&] { t.tree.Read(2, *t.out); }), "Could not read record at offset 1 of leaf 0; only 1 records in leaf");
  // The provider's own record may be the one inserted.
  PADRecord& own = t.tree.provider->GetWorkingRecord();
  own.Clear();
  own.PutLong(0, 3);
  // 3 sorts below 7, so the working record goes in at rank 0 and again reports 6.
  EXPECT_EQ(t.tree.Insert(own), 6u);
  t.tree.Read(1, *t.out);
  EXPECT_EQ(t.out->GetLong(0), 3);
}

TEST(PADPlacementTest, AFullLeafSplitsBeforeTheInsertOnTheNewKeysSide) {
  Placement t("padsplit");
  for (int key : {10, 20, 30, 40}) t.Insert(key);
  EXPECT_EQ(t.Shape(), "4@0");
  // The full leaf of 2d = 4 records splits into 10,20 | 30,40; 15 goes left at rank 1: 5 + 1 + 1 =
  // 7.
  EXPECT_EQ(t.Insert(15), 7u);  // below the new leaf's first key: the old leaf takes it
  EXPECT_EQ(t.Shape(), "3@0 [N:30] 2@3");
  for (int key : {50, 60}) t.Insert(key);
  EXPECT_EQ(t.Shape(), "3@0 [N:30] 4@3");
  // Keys 10..50 and 60 sit below 55, so rank 6 gives 12; the right leaf 30,40,50,60 splits into
  // 30,40 | 50,60.
  EXPECT_EQ(t.Insert(55), 12u);  // at or above the new leaf's first key: the new leaf takes it
  EXPECT_EQ(t.Shape(), "3@0 [N:30] 2@3 [N:50] 3@5");
  // A key that is present fails; the split made for it stays.
  t.Insert(70);
  EXPECT_EQ(t.Shape(), "3@0 [N:30] 2@3 [N:50] 4@5");
  EXPECT_EQ(MessageOf([&] { t.Insert(60); }), "Key \"N:60\" already exists in file");
  // Leaf 50,55,60,70 was full, so it split into 50,55 | 60,70 before the duplicate was detected;
  // the offsets were restored.
  EXPECT_EQ(t.Shape(), "3@0 [N:30] 2@3 [N:50] 2@5 [N:60] 2@7");
}

TEST(PADPlacementTest, DeletesBorrowFromTheRightOrMergeIntoTheLeft) {
  Placement t("padmerge");
  for (int key : {10, 20, 30, 40, 15}) t.Insert(key);
  ASSERT_EQ(t.Shape(), "3@0 [N:30] 2@3");
  t.Insert(35);
  EXPECT_EQ(t.Delete(15), 7u);
  // Deleting 15 leaves 2 records, which is d, so no rebalance is needed.
  ASSERT_EQ(t.Shape(), "2@0 [N:30] 3@2");
  // d records and a right neighbour of d + 1: its first record moves left.
  EXPECT_EQ(t.Delete(10), 6u);
  EXPECT_EQ(t.Shape(), "2@0 [N:35] 2@2");
  // Keys are 20, 30, 35, 40, so 30 is rank 1: 5 + 1 + 1 = 7.
  EXPECT_EQ(t.tree.Find(t.KeyOf(30), *t.out), 7u);
  // An absent key fails after the rebalancing it caused.
  EXPECT_EQ(MessageOf([&] { t.Delete(25); }), "Key \"N:25\" does not exist in file; cannot be deleted");
  // Both leaves held d = 2, so the delete merged them into one leaf before finding that 25 was
  // absent.
  EXPECT_EQ(t.Shape(), "4@0");
  EXPECT_EQ(t.tree.provider->GetNumberOfLeaves(), 1u);  // the emptied last leaf was cut off
  t.Insert(50);
  // Leaf 20,30,35,40 was full, so inserting 50 split it into 20,30 | 35,40,50.
  ASSERT_EQ(t.Shape(), "2@0 [N:35] 3@2");
  t.Delete(20);
  ASSERT_EQ(t.Shape(), "2@0 [N:40] 2@2");
  // The last child of d records merges into its left neighbour of d: deleting
  // by position lands at the given place + d.
  t.tree.DeleteNumber(4, t.out.get());
  EXPECT_EQ(t.out->GetLong(0), 50);
  // 50 was record 4: position 1 in the right leaf; after merging behind the left leaf's 2 records
  // it sits at position 3 in leaf 0.
  EXPECT_EQ(t.Shape(), "3@0");
  EXPECT_EQ(MessageOf([&] { t.tree.DeleteNumber(4, t.out.get()); }),
            "Could not delete record at offset 3 of leaf 0; only 3 records in leaf");
}

TEST(PADPlacementTest, DamagedLeavesAreRefused) {
  Placement t("paddamage");
  for (int key : {10, 20, 30, 40, 50}) t.Insert(key);
  const std::string sPrefix = "The data file \"" + t.dir.Path("t.xqf") + "\" is damaged: ";
  XqFileMapping& data = t.tree.provider->GetMapping();
  auto poke = [&](uint32_t ulOffset, const char* pBytes) {
    XqFileView view(&data, ulOffset, 4, false);
    std::memcpy(view.GetData(), pBytes, 4);
  };
  // A leaf's record count sits at bytes 4 to 8; a count above 2d is refused on read, insert and
  // count alike.
  poke(4, "\xE7\x03\0\0");  // leaf 0 claims 999 records
  EXPECT_EQ(MessageOf([&] { t.tree.Read(1, *t.out); }), sPrefix + "leaf 0 claims 999 records, but holds at most 4");
  EXPECT_EQ(MessageOf([&] { t.Insert(5); }), sPrefix + "leaf 0 claims 999 records, but holds at most 4");
  EXPECT_EQ(MessageOf([&] { t.tree.provider->GetNumberOfRecordsInLeaf(0); }),
            sPrefix + "leaf 0 claims 999 records, but holds at most 4");
  poke(4, "\x03\0\0\0");
  // Leaf 1 starts at byte 2048.
  poke(2048, "LEAX");
  EXPECT_EQ(MessageOf([&] { t.Delete(40); }), sPrefix + "leaf 1 is not tagged \"LEAF\"");
  poke(2048, "LEAF");
  // Points the first child at a leaf beyond the file, so any search that reaches it fails.
  t.tree.Root().Begin().SetChild(57);
  EXPECT_EQ(MessageOf([&] { t.tree.Find(t.KeyOf(40), *t.out); }), sPrefix + "leaf 57 is named, but the file has 2 leaves");
  t.tree.Root().Begin().SetChild(1);
  // With child 1 restored, 40 is found at rank 3 among 10..50: 5 + 3 + 1 = 9.
  EXPECT_EQ(t.tree.Find(t.KeyOf(40), *t.out), 9u);

  // A free list that runs backwards or into a leaf in use is not followed.
  t.tree.provider->TakeLeaf();
  t.tree.provider->TakeLeaf();
  // Leaf 3 is still last and in use, so leaf 2 stays on the free list rather than being cut off.
  t.tree.provider->ReleaseLeaf(2);
  // A free leaf's link must point to a higher leaf; a link back to 1 is refused.
  poke(2 * 2048 + 4, "\x01\0\0\0");
  EXPECT_EQ(MessageOf([&] { t.tree.provider->TakeLeaf(); }), sPrefix + "free leaf 2 links to leaf 1");
  poke(2 * 2048 + 4, "\xff\xff\xff\xff");
  // The link ends the list, but the leaf is tagged as in use.
  poke(2 * 2048, "LEAF");
  EXPECT_EQ(MessageOf([&] { t.tree.provider->TakeLeaf(); }), sPrefix + "leaf 2 on the free list is not tagged \"FREE\"");

  // A record of another length never reaches a leaf.
  vecXqFields other;
  Lay(other, {{'I', 4}});
  PADRecord small(&other, nullptr, PADRecord::GetImageLength(other));
  EXPECT_EQ(MessageOf([&] { t.tree.Insert(small); }), "Record has 5 bytes, but the leaves hold records of 498 bytes");
}

TEST(PADPlacementTest, LayoutsTheFormatCannotHoldAreRefusedAtCreation) {
  xqtest::TempDir dir("padcreate");
  const std::string path = dir.Path("c.xqf");
  auto create = [&](std::vector<std::pair<char, int16_t>> defs, uint32_t L) {
    vecXqFields fields;
    Lay(fields, defs);
    PADRecord templ(&fields, nullptr, PADRecord::GetImageLength(fields));
    PADClusteredProvider pv(path.c_str(), kCreateFlags, Fields({0}), templ, L);
  };
  // A 1012-byte key is exactly the limit and is accepted.
  EXPECT_EQ(MessageOf([&] { create({{'A', 1012}}, 8192); }), xqtest::kNoException);
  EXPECT_EQ(MessageOf([&] { create({{'A', 1013}}, 8192); }),
            "Key of 1013 bytes is longer than the 1012 bytes an index key may have");
  EXPECT_EQ(MessageOf([&] { create({{'I', 4}, {'A', 1100}}, 2048); }),
            "Records of 1105 bytes are too long for leaves of 2048 bytes");
  EXPECT_EQ(MessageOf([&] { create({{'I', 4}}, 3000); }), "Leaf length 3000 is not a power of two from 2048 to 1073741824");
  EXPECT_EQ(MessageOf([&] {
              vecXqFields fields;
              Lay(fields, {{'I', 4}});
              // The image length is given directly as 5; the failure comes from the key field.
              PADRecord templ(&fields, nullptr, 5);
              PADClusteredProvider pv(path.c_str(), kCreateFlags, Fields({3}), templ, 2048);
            }),
            "Key field 3 is not a field of the record's 1 fields");
}

}  // namespace

namespace {

TEST(PADLeafTest, SearchInsertDeleteSplitAndMergeInsideTheMapping) {
  xqtest::TempDir dir("padleaf");
  Plain p(dir);  // R = 205, d = 4
  PADClusteredProvider& pv = *p.provider;
  std::vector<char> block(4096, 0);
  pv.InitializeLeaves(XqBTreeNode(block.data(), 4).Begin());
  const uint32_t ulOther = pv.TakeLeaf();
  // PADLeaf works on a leaf inside the mapping, identified by leaf number, leaf length and record
  // length.
  PADLeaf a(&pv.GetMapping(), 0, 2048, pv.GetRecordLength(), false);
  PADLeaf b(&pv.GetMapping(), ulOther, 2048, pv.GetRecordLength(), false);
  std::unique_ptr<PADRecord> rec(static_cast<PADRecord*>(pv.GetNewRecord()));
  auto key = [&](int32_t v) {
    rec->Clear();
    rec->PutLong(0, v);
    char buffer[1024];
    pv.ExtractKey(*rec, buffer);
    return std::string(buffer, 4);
  };
  auto put = [&](uint32_t p, int32_t v) {
    // Only the key is written into rec; put then inserts that record at position p.
    key(v);
    a.InsertRecord(p, *rec);
  };
  const std::string k30 = key(30);
  rec->PutLong(0, 99);
  // On an empty leaf FindRecord returns 0 and leaves rec unchanged.
  EXPECT_EQ(a.FindRecord(k30.data(), *rec, pv), 0u);
  EXPECT_EQ(rec->GetLong(0), 99);  // an empty leaf leaves the record alone
  put(0, 10);
  put(1, 30);
  put(1, 20);
  put(3, 50);
  // Records end up as 10, 20, 30, 40, 50: five records, one more than 2d, which still fits
  // physically since 2040 / 205 is 9.
  put(3, 40);
  // Returns the position of the first record whose key is not below the searched key: 30 is at
  // index 2.
  EXPECT_EQ(a.FindRecord(k30.data(), *rec, pv), 2u);
  EXPECT_EQ(rec->GetLong(0), 30);
  const std::string k60 = key(60);
  // 60 is above every key, so the result is the count, 5, and rec holds the last record compared.
  EXPECT_EQ(a.FindRecord(k60.data(), *rec, pv), 5u);
  EXPECT_EQ(rec->GetLong(0), 50);  // the last record probed

  a.Split(b);  // 5 records: 2 stay, 3 move
  EXPECT_EQ(a.GetCount(), 2u);
  EXPECT_EQ(b.GetCount(), 3u);
  // Split clears the bytes it vacates in the source leaf.
  EXPECT_EQ(std::string(a.GetRecord(2), 3 * 205), std::string(3 * 205, '\0'));
  b.LoadRecord(0, *rec);
  EXPECT_EQ(rec->GetLong(0), 30);
  // DeleteRecord copies the removed record into rec and clears the freed slot at the end.
  b.DeleteRecord(2, *rec);
  EXPECT_EQ(rec->GetLong(0), 50);
  EXPECT_EQ(std::string(b.GetRecord(2), 205), std::string(205, '\0'));
  // Merge appends b's records to a and empties b.
  a.Merge(b);
  EXPECT_EQ(a.GetCount(), 4u);
  EXPECT_EQ(b.GetCount(), 0u);
  EXPECT_EQ(std::string(b.GetRecord(0), 2 * 205), std::string(2 * 205, '\0'));
  for (uint32_t i = 0; i < 4; ++i) {
    a.LoadRecord(i, *rec);
    EXPECT_EQ(rec->GetLong(0), static_cast<int32_t>(10 * (i + 1)));
  }
  while (a.GetCount() > 0) a.DeleteRecord(0, *rec);
  // 2040 = 2048 − 8: with no records, everything after the 8-byte header is zero.
  EXPECT_EQ(std::string(a.GetRecord(0), 2040), std::string(2040, '\0'));
}

}  // namespace
