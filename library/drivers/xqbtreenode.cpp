// Node-level operations of the B+-tree index: searches that adjust record
// offsets on the way, entry insertion and removal, split, merge, rotations.
// Every move is a block move inside the mapped node blocks.
#include "xqbtreenode.h"

#include "xqexcept.h"
#include "xqrecordkey.h"

namespace {

constexpr const char* kClass = "XqBTreeNode";

}  // namespace

// The view copies nothing: every read and write goes straight to the block at pBlock. A key of at
// most 4072 bytes leaves room for at least one entry, so GetCapacity is never 0. For k = 32 it is
// 4080 / 40 = 102 entries, one more than the 101 keys that t = 51 allows.
XqBTreeNode::XqBTreeNode(char* pBlock, uint32_t ulKeyLength) try : m_pBlock(pBlock), m_ulKeyLength(ulKeyLength) {
  if (pBlock == nullptr) XqGenerateException("null pointer: pBlock", kClass);
  if (ulKeyLength > kXqBTreeBlockSize - kXqBTreeNodeHeader - 8)
    XqGenerateException("Key length %u does not fit a node", kClass, ulKeyLength);
  // The count comes from the block itself. Checking it against the capacity, not against 2t - 1,
  // keeps every entry from Begin to End inside the 4096 bytes; the degree is left to the index.
  if (GetCount() > GetCapacity(ulKeyLength))
    XqGenerateException("Damaged index node: it claims %u keys, but a node holds at most %u keys of %u bytes", kClass,
                        GetCount(), GetCapacity(ulKeyLength), ulKeyLength);
}
XQ_CATCH("XqBTreeNode()", kClass)

void XqBTreeNode::CheckRoom(uint32_t ulAdded, const char* sOperation) const {
  // The sum is widened to 64 bits so that a large ulAdded, such as the right node's count plus one
  // from Merge, cannot wrap past the check.
  if (static_cast<uint64_t>(GetCount()) + ulAdded > GetCapacity(m_ulKeyLength))
    XqGenerateException("Cannot %s: a node of %u keys has no room for %u more", kClass, sOperation, GetCount(),
                        ulAdded);
}

// Adds llDelta to the local offsets of from and every later entry.
XqBTreeNodeEntry XqBTreeNode::Adjust(XqBTreeNodeEntry from, int64_t llDelta) {
  // Each offset is added to in 64 bits and stored truncated to 32, so a -1 is applied modulo 2^32.
  // Returning from unchanged lets the adjusting searches hand back the entry they found.
  const XqBTreeNodeEntry end = End();
  for (XqBTreeNodeEntry e = from; e != end; ++e)
    e.SetLocalOffset(static_cast<uint32_t>(static_cast<int64_t>(e.GetLocalOffset()) + llDelta));
  return from;
}

// ---- Searches -------------------------------------------------------------------------

// The first entry whose key is above the key (keys ascend in a node), by
// bisection: the same entry a scan from the first one finds.
XqBTreeNodeEntry XqBTreeNode::KeySearch(const XqBTreeKey& key) const {
  XqBTreeNodeEntry first = Begin();
  uint32_t ulCount = GetCount();
  while (ulCount > 0) {
    const uint32_t ulHalf = ulCount / 2;
    const XqBTreeNodeEntry middle = first + static_cast<ptrdiff_t>(ulHalf);
    // A key equal to the searched one counts as below it, so an equal key leads right. Over keys
    // 10, 20, 30, a search for 20 takes middle 20 and moves to index 2 with one key left. It finds
    // 30 above and returns the entry of 30, whose left child holds the keys from 20 on.
    if ((*middle).Compare(key) <= 0) {
      first = middle + 1;
      ulCount -= ulHalf + 1;
    } else {
      ulCount = ulHalf;
    }
  }
  return first;
}

// The descent enters the found entry's left child, whose offset is untouched. Only the children
// right of it, which count the records left of them, shift by the one record leaving this subtree
// (or, below, entering it).
XqBTreeNodeEntry XqBTreeNode::DecrementSearch(const XqBTreeKey& key) try { return Adjust(KeySearch(key), -1); }
XQ_CATCH("DecrementSearch()", kClass)

XqBTreeNodeEntry XqBTreeNode::IncrementSearch(const XqBTreeKey& key) try { return Adjust(KeySearch(key), 1); }
XQ_CATCH("IncrementSearch()", kClass)

XqBTreeNodeEntry XqBTreeNode::IncreaseSearch(const XqBTreeKey& key, uint32_t ulAmount) try {
  return Adjust(KeySearch(key), ulAmount);
}
XQ_CATCH("IncreaseSearch()", kClass)

XqBTreeNodeEntry XqBTreeNode::SequenceNumberSearch(uint32_t n) const {
  const XqBTreeNodeEntry end = End();
  XqBTreeNodeEntry e = Begin();
  while (e != end && e.GetLocalOffset() <= n) ++e;
  return e;
}

XqBTreeNodeEntry XqBTreeNode::SequenceNumberDecrementSearch(uint32_t n) try {
  return Adjust(SequenceNumberSearch(n), -1);
}
XQ_CATCH("SequenceNumberDecrementSearch()", kClass)

XqBTreeNodeEntry XqBTreeNode::SequenceNumberIncrementSearch(uint32_t n) try {
  return Adjust(SequenceNumberSearch(n), 1);
}
XQ_CATCH("SequenceNumberIncrementSearch()", kClass)

// ---- Entries --------------------------------------------------------------------------

void XqBTreeNode::InsertEntry(XqBTreeNodeEntry position, const XqRecordKey& key) try {
  // A key object of another length would write past the slot or leave part of it unwritten, so it
  // is refused before anything moves.
  if (key.GetComparableKeyLength() != m_ulKeyLength)
    XqGenerateException("Key has length %u, but the node's keys have length %u", kClass, key.GetComparableKeyLength(),
                        m_ulKeyLength);
  CheckRoom(1, "insert an entry");
  const XqBTreeNodeEntry end = End();
  // The room check comes first so that the shift stays inside the block. The key at position and
  // everything after it move one stride up, over overlapping bytes, hence memmove. The pair after
  // the new key keeps the old entry's bytes until the caller sets its child and offset.
  std::memmove(position.GetPosition() + position.GetStride(), position.GetPosition(),
               static_cast<size_t>(end.GetPosition() - position.GetPosition()));
  key.GetComparableKey(position.GetKey());
  SetCount(GetCount() + 1);
}
XQ_CATCH("InsertEntry()", kClass)

void XqBTreeNode::InsertEntry(XqBTreeNodeEntry position, const char* pKey) try {
  CheckRoom(1, "insert an entry");
  const XqBTreeNodeEntry end = End();
  std::memmove(position.GetPosition() + position.GetStride(), position.GetPosition(),
               static_cast<size_t>(end.GetPosition() - position.GetPosition()));
  std::memmove(position.GetKey(), pKey, m_ulKeyLength);
  SetCount(GetCount() + 1);
}
XQ_CATCH("InsertEntry()", kClass)

void XqBTreeNode::RemoveEntry(XqBTreeNodeEntry position) try {
  const XqBTreeNodeEntry end = End();
  // End() itself is refused, as it has no key to remove.
  if (!(position < end) || position < Begin())
    XqGenerateException("Cannot remove an entry outside a node of %u keys", kClass, GetCount());
  const XqBTreeNodeEntry next = position + 1;
  // The key at position and the pair right of it go; the pair left of it, and with it the child
  // left of that key, stays.
  std::memmove(position.GetPosition(), next.GetPosition(), static_cast<size_t>(end.GetPosition() - next.GetPosition()));
  // The old last slot now repeats the entry moved down, so it is zeroed.
  std::memset((end - 1).GetPosition(), 0, position.GetStride());
  SetCount(GetCount() - 1);
}
XQ_CATCH("RemoveEntry()", kClass)

void XqBTreeNode::DecreaseSequenceNumbers(XqBTreeNodeEntry first, XqBTreeNodeEntry last, uint32_t ulAmount) {
  for (XqBTreeNodeEntry e = first; e != last; ++e) e.SetLocalOffset(e.GetLocalOffset() - ulAmount);
}

void XqBTreeNode::IncreaseSequenceNumbers(XqBTreeNodeEntry first, XqBTreeNodeEntry last, uint32_t ulAmount) {
  for (XqBTreeNodeEntry e = first; e != last; ++e) e.SetLocalOffset(e.GetLocalOffset() + ulAmount);
}

// ---- Split, merge, rotations ------------------------------------------------------------

void XqBTreeNode::Split(XqBTreeNodeEntry position, XqBTreeNode& parent, XqBTreeNode& sibling) try {
  const uint32_t c = GetCount();
  if (c < 2) XqGenerateException("Cannot split node; too few entries", kClass);
  // Both checks come before any byte moves, so a refused split leaves all three nodes as they
  // were.
  parent.CheckRoom(1, "split a node into its parent");
  const uint32_t k = m_ulKeyLength;
  const uint32_t ulStride = k + 8;
  const XqBTreeNodeEntry oldEnd = End();
  // With c = 5, m is entry index 2. This node keeps the first two keys, m's key goes up, and the
  // sibling takes the r = 2 keys after it, with m's child as its child 0.
  const XqBTreeNodeEntry m = Begin() + static_cast<ptrdiff_t>(c / 2);
  const uint32_t r = c - c / 2 - 1;
  const uint32_t ulBase = m.GetLocalOffset();

  SetCount(c / 2);
  // m's pair becomes the sibling's header pair; the entries after m follow.
  std::memmove(sibling.m_pBlock + 8, m.GetPosition() + k, static_cast<size_t>(r) * ulStride + 8);
  sibling.SetCount(r);
  sibling.DecreaseSequenceNumbers(sibling.Begin(), sibling.End(), ulBase);
  // DecreaseSequenceNumbers covers entries only, so the header pair, still holding ulBase, is set
  // to 0 here.
  xqbytes::PutU32(sibling.m_pBlock + 8, 0);

  // m's key moves up into the parent at position.
  const XqBTreeNodeEntry parentEnd = parent.End();
  std::memmove(position.GetPosition() + ulStride, position.GetPosition(),
               static_cast<size_t>(parentEnd.GetPosition() - position.GetPosition()));
  std::memmove(position.GetKey(), m.GetKey(), k);
  parent.SetCount(parent.GetCount() + 1);
  // The new entry's offset is where the sibling starts within the parent's subtree: a split node
  // at offset 40 whose m had offset 17 gives 57. Later parent entries keep their offsets, since
  // the subtree's records do not change.
  position.SetLocalOffset(position.GetLeftLocalOffset() + ulBase);

  std::memset(m.GetPosition(), 0, static_cast<size_t>(oldEnd.GetPosition() - m.GetPosition()));
}
XQ_CATCH("Split()", kClass)

void XqBTreeNode::Merge(XqBTreeNodeEntry separator, XqBTreeNode& parent, XqBTreeNode& right) try {
  const uint32_t cR = right.GetCount();
  // There must be room for the separator's key and all cR keys of right, checked before anything
  // moves.
  CheckRoom(cR + 1, "merge nodes");
  const uint32_t k = m_ulKeyLength;
  const uint32_t ulStride = k + 8;
  const XqBTreeNodeEntry oldEnd = End();
  std::memmove(oldEnd.GetKey(), separator.GetKey(), k);
  std::memmove(oldEnd.GetPosition() + k, right.m_pBlock + 8, static_cast<size_t>(cR) * ulStride + 8);
  SetCount(GetCount() + cR + 1);
  // d is the number of records in this node. A separator offset of 70 over a left offset of 40
  // gives 30, so right's offsets 0 and 12 become 30 and 42; the 0 comes through the copied header
  // pair.
  const uint32_t d = separator.GetLocalOffset() - separator.GetLeftLocalOffset();
  IncreaseSequenceNumbers(oldEnd, End(), d);
  if (parent.GetCount() > 0) parent.RemoveEntry(separator);
  right.SetCount(0);
  // right is left with no keys and a 0 header offset; the parent no longer names it.
  xqbytes::PutU32(right.m_pBlock + 8, 0);
}
XQ_CATCH("Merge()", kClass)

void XqBTreeNode::RotateLeft(XqBTreeNodeEntry separator, XqBTreeNode& right) try {
  if (right.GetCount() == 0) XqGenerateException("Cannot rotate from a node without keys", kClass);
  CheckRoom(1, "rotate a key into a node");
  const uint32_t k = m_ulKeyLength;
  const XqBTreeNodeEntry newEntry = End();
  const XqBTreeNodeEntry first = right.Begin();
  std::memmove(newEntry.GetKey(), separator.GetKey(), k);
  newEntry.SetChild(first.GetLeftChild());
  // This is read before the separator's offset changes below. The difference is the number of
  // records in this node, so the moved child starts after all of them.
  newEntry.SetLocalOffset(separator.GetLocalOffset() - separator.GetLeftLocalOffset());
  SetCount(GetCount() + 1);

  // These are the records in right's child 0, which moves across. With separator 20 over left 10
  // and right's offsets 3 and 8, the new entry here gets 10, the separator 23, and right's offsets
  // become 0 and 5.
  const uint32_t ulMoved = first.GetLocalOffset();
  std::memmove(separator.GetKey(), first.GetKey(), k);
  separator.SetLocalOffset(separator.GetLocalOffset() + ulMoved);

  // After the decrease, the first entry's offset is 0, like the header pair's. Removing that entry
  // therefore drops only its key and a duplicate pair.
  first.SetLeftChild(first.GetChild());
  right.DecreaseSequenceNumbers(right.Begin(), right.End(), ulMoved);
  if (right.GetCount() > 0) right.RemoveEntry(right.Begin());
}
XQ_CATCH("RotateLeft()", kClass)

void XqBTreeNode::RotateRight(XqBTreeNodeEntry separator, XqBTreeNode& right) try {
  if (GetCount() == 0) XqGenerateException("Cannot rotate from a node without keys", kClass);
  right.CheckRoom(1, "rotate a key into a node");
  const uint32_t k = m_ulKeyLength;
  const uint32_t ulStride = k + 8;
  const XqBTreeNodeEntry last = End() - 1;

  const XqBTreeNodeEntry first = right.Begin();
  const XqBTreeNodeEntry rightEnd = right.End();
  std::memmove(first.GetPosition() + ulStride, first.GetPosition(),
               static_cast<size_t>(rightEnd.GetPosition() - first.GetPosition()));
  std::memmove(first.GetKey(), separator.GetKey(), k);
  // The new first entry takes right's old child 0 under the separator's key; its offset is filled
  // in once z is known.
  first.SetChild(first.GetLeftChild());
  first.SetLocalOffset(0);
  right.SetCount(right.GetCount() + 1);

  first.SetLeftChild(last.GetChild());
  // z, the records in this node's last child, is computed before the separator's offset changes.
  // Separator 30 over left 10 with last offset 14 gives z = 6, so right's offsets 0, 4 become 0,
  // 6, 10 and the separator's becomes 24.
  const uint32_t z = (separator.GetLocalOffset() - separator.GetLeftLocalOffset()) - last.GetLocalOffset();
  right.IncreaseSequenceNumbers(right.Begin(), right.End(), z);

  std::memmove(separator.GetKey(), last.GetKey(), k);
  separator.SetLocalOffset(separator.GetLeftLocalOffset() + last.GetLocalOffset());
  // The last key and its child leave this node only after both were read.
  RemoveEntry(last);
}
XQ_CATCH("RotateRight()", kClass)
