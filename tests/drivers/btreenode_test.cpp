// B-tree node views over plain 4096-byte blocks: the searches and the record
// offsets they adjust, entry insertion and removal, split, merge and the two
// rotations, and the refusals that keep a view inside its block.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "xqbytes.h"
#include "xqbtreenode.h"
#include "xqrecordkey.h"
#include "xqtestsupport.h"

namespace {

using xqtest::MessageOf;

// 4-byte keys written big-endian, so byte order is number order.
std::string K(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

uint32_t BigEndian(const char* p) {
  uint32_t v = 0;
  for (int j = 0; j < 4; ++j) v = (v << 8) | static_cast<unsigned char>(p[j]);
  return v;
}

struct Block {
  std::vector<char> bytes = std::vector<char>(kXqBTreeBlockSize, '\0');
  XqBTreeNode Node(uint32_t k = 4) { return XqBTreeNode(bytes.data(), k); }
};

// child0, then (key, child) pairs; each child's local offset is the sum of
// the record counts (child number % 100) of the children on its left.
void Build(Block& b, uint32_t ulChild0, const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
  XqBTreeNode node = b.Node();
  node.SetCount(static_cast<uint32_t>(entries.size()));
  xqbytes::PutU32(b.bytes.data() + 8, 0);
  xqbytes::PutU32(b.bytes.data() + 12, ulChild0);
  uint32_t ulBefore = ulChild0 % 100;
  XqBTreeNodeEntry e = node.Begin();
  for (auto [key, child] : entries) {
    std::memcpy(e.GetKey(), K(key).data(), 4);
    e.SetLocalOffset(ulBefore);
    e.SetChild(child);
    ulBefore += child % 100;
    ++e;
  }
}

// "child@offset [key] child@offset ..."
std::string Show(const XqBTreeNode& node) {
  std::string s;
  for (uint32_t i = 0; i <= node.GetCount(); ++i) {
    const XqBTreeNodeEntry e = node.At(i);
    if (i > 0) s += " [" + std::to_string(BigEndian((e - 1).GetKey())) + "] ";
    s += std::to_string(e.GetLeftChild()) + "@" + std::to_string(e.GetLeftLocalOffset());
  }
  return s;
}

TEST(BTreeNodeTest, SearchesFindTheChildAndAdjustTheOffsetsRightOfIt) {
  Block b;
  // Children hold 5, 3, 4 and 2 records (child number % 100).
  Build(b, 105, {{10, 203}, {20, 304}, {30, 402}});
  XqBTreeNode node = b.Node();
  ASSERT_EQ(Show(node), "105@0 [10] 203@5 [20] 304@8 [30] 402@12");
  const std::string k5 = K(5), k10 = K(10), k25 = K(25), k99 = K(99);
  EXPECT_EQ(node.KeySearch(XqBTreeKey(k5.data(), 4)), node.At(0));
  EXPECT_EQ(node.KeySearch(XqBTreeKey(k10.data(), 4)), node.At(1));  // equal keys belong to the right
  EXPECT_EQ(node.KeySearch(XqBTreeKey(k99.data(), 4)), node.End());
  EXPECT_EQ(node.IncrementSearch(XqBTreeKey(k10.data(), 4)), node.At(1));
  EXPECT_EQ(Show(node), "105@0 [10] 203@5 [20] 304@9 [30] 402@13");
  node.DecrementSearch(XqBTreeKey(k10.data(), 4));
  node.IncreaseSearch(XqBTreeKey(k25.data(), 4), 40);
  EXPECT_EQ(Show(node), "105@0 [10] 203@5 [20] 304@8 [30] 402@52");
  node.DecreaseSequenceNumbers(node.At(2), node.End(), 40);
  // A record position equal to a child's local offset is that child's first.
  const uint32_t offsets[] = {0, 5, 8, 12};
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(node.SequenceNumberSearch(offsets[i]), node.At(i)) << i;
    if (i > 0) {
      EXPECT_EQ(node.SequenceNumberSearch(offsets[i] - 1), node.At(i - 1)) << i;
    }
  }
  EXPECT_EQ(node.SequenceNumberIncrementSearch(6), node.At(1));
  EXPECT_EQ(Show(node), "105@0 [10] 203@5 [20] 304@9 [30] 402@13");
  node.SequenceNumberDecrementSearch(6);
  EXPECT_EQ(Show(node), "105@0 [10] 203@5 [20] 304@8 [30] 402@12");

  // Keys compare as unsigned bytes; an empty node sends everything to child 0.
  Block high;
  Build(high, 100, {{0x80000000u, 101}});
  const std::string k7f = K(0x7FFFFFFFu);
  EXPECT_EQ(high.Node().KeySearch(XqBTreeKey(k7f.data(), 4)), high.Node().At(0));
  Block empty;
  Build(empty, 7, {});
  EXPECT_EQ(empty.Node().IncrementSearch(XqBTreeKey(k7f.data(), 4)).GetLeftChild(), 7u);
  EXPECT_EQ(empty.Node().SequenceNumberSearch(1000), empty.Node().End());
}

TEST(BTreeNodeTest, InsertAndRemoveEntriesMoveTheRestByOneStride) {
  Block b;
  Build(b, 105, {{10, 203}, {30, 402}});
  XqBTreeNode node = b.Node();
  std::string k20 = K(20);
  node.InsertEntry(node.At(1), k20.data());
  node.At(1).SetLocalOffset(7);
  node.At(1).SetChild(999);
  EXPECT_EQ(Show(node), "105@0 [10] 203@5 [20] 999@7 [30] 402@8");
  node.RemoveEntry(node.At(1));
  EXPECT_EQ(Show(node), "105@0 [10] 203@5 [30] 402@8");
  EXPECT_EQ(std::string(node.End().GetPosition(), 12), std::string(12, '\0'));  // the freed slot is zeroed

  // A record key writes its comparable form; its length must be the node's.
  XqRecordKeyNumeric<int32_t> key(-1);
  node.InsertEntry(node.At(0), key);
  EXPECT_EQ(std::string(node.At(0).GetKey(), 4), std::string("\x7f\xff\xff\xff", 4));
  XqRecordKeyNumeric<double> wide(1.0);
  EXPECT_EQ(MessageOf([&] { node.InsertEntry(node.At(0), wide); }), "Key has length 8, but the node's keys have length 4");
}

TEST(BTreeNodeTest, SplitMovesTheUpperHalfAndRebasesItsOffsets) {
  Block n, parent, sibling;
  // Five keys; children hold 1..6 records.
  Build(n, 101, {{10, 102}, {20, 103}, {30, 104}, {40, 105}, {50, 106}});
  Build(parent, 7, {{5, 900}, {90, 11}});
  // N is the child right of key 5: its local offset in the parent is 7.
  XqBTreeNode node = n.Node();
  XqBTreeNode p = parent.Node();
  XqBTreeNode s = sibling.Node();
  node.Split(p.At(1), p, s);
  p.At(1).SetChild(555);
  EXPECT_EQ(Show(node), "101@0 [10] 102@1 [20] 103@3");
  EXPECT_EQ(Show(s), "104@0 [40] 105@4 [50] 106@9");
  // The new separator's offset: N's offset + the 6 records N keeps.
  EXPECT_EQ(Show(p), "7@0 [5] 900@7 [30] 555@13 [90] 11@7");
  EXPECT_EQ(std::string(node.End().GetPosition(), 3 * 12), std::string(3 * 12, '\0'));

  Block one, parent2, sibling2;
  Build(one, 101, {{10, 102}});
  Build(parent2, 7, {});
  const std::vector<char> before = one.bytes;
  XqBTreeNode p2 = parent2.Node();
  XqBTreeNode s2 = sibling2.Node();
  EXPECT_EQ(MessageOf([&] { one.Node().Split(p2.At(0), p2, s2); }), "Cannot split node; too few entries");
  EXPECT_EQ(one.bytes, before);
}

TEST(BTreeNodeTest, MergeAndRotationsKeepEveryOffsetCountingRecordsOnTheLeft) {
  // Parent: L (3 records under it: 1 + 2) | key 50 | R (3 + 4 records).
  auto setup = [](Block& l, Block& r, Block& parent) {
    Build(l, 101, {{20, 102}});
    Build(r, 103, {{60, 104}});
    Build(parent, 3, {{50, 7}});
  };
  {
    Block l, r, parent;
    setup(l, r, parent);
    XqBTreeNode L = l.Node(), R = r.Node(), P = parent.Node();
    L.Merge(P.At(0), P, R);
    EXPECT_EQ(Show(L), "101@0 [20] 102@1 [50] 103@3 [60] 104@6");
    EXPECT_EQ(P.GetCount(), 0u);
    EXPECT_EQ(R.GetCount(), 0u);
  }
  {
    Block l, r, parent;
    setup(l, r, parent);
    XqBTreeNode L = l.Node(), R = r.Node(), P = parent.Node();
    L.RotateLeft(P.At(0), R);
    EXPECT_EQ(Show(L), "101@0 [20] 102@1 [50] 103@3");
    EXPECT_EQ(Show(R), "104@0");
    EXPECT_EQ(Show(P), "3@0 [60] 7@6");
  }
  {
    Block l, r, parent;
    setup(l, r, parent);
    XqBTreeNode L = l.Node(), R = r.Node(), P = parent.Node();
    L.RotateRight(P.At(0), R);
    EXPECT_EQ(Show(L), "101@0");
    EXPECT_EQ(Show(R), "102@0 [50] 103@2 [60] 104@5");
    EXPECT_EQ(Show(P), "3@0 [20] 7@1");
    // Giving from a node with no key would read outside its entries.
    EXPECT_EQ(MessageOf([&] { L.RotateRight(P.At(0), R); }), "Cannot rotate from a node without keys");
  }
}

TEST(BTreeNodeTest, ViewsStayInsideTheirBlock) {
  Block b;
  xqbytes::PutU32(b.bytes.data(), 341);  // 340 entries of 12 bytes fit 4080 bytes
  EXPECT_EQ(MessageOf([&] { b.Node(); }),
            "Damaged index node: it claims 341 keys, but a node holds at most 340 keys of 4 bytes");
  xqbytes::PutU32(b.bytes.data(), 340);
  XqBTreeNode full = b.Node();
  std::string key = K(1);
  EXPECT_EQ(MessageOf([&] { full.InsertEntry(full.End(), key.data()); }),
            "Cannot insert an entry: a node of 340 keys has no room for 1 more");
  EXPECT_EQ(XqBTreeNode::GetMinimumDegree(4), 170u);
  EXPECT_EQ(XqBTreeNode::GetMinimumDegree(1012), 2u);
  EXPECT_EQ(XqBTreeNode::GetMinimumDegree(1013), 1u);
  EXPECT_EQ(XqBTreeNode::GetMaximumKeys(64), 55u);
}

}  // namespace
